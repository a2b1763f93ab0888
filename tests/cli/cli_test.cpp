// The pxhost binary run end to end. Expected outputs come from the envelope's
// worked numbers and from small cases worked out by hand, never from the
// module's own code.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pxhost_run.h"

#if defined(PXHOST_TEST_WAV)
#include <sndfile.h>
#endif

namespace fs = std::filesystem;

namespace {

using pxtest::lines;
using pxtest::Result;
using pxtest::slurp;

// pxhost run in a folder of its own (see PxhostRun).
class Pxhost : public pxtest::PxhostRun {
protected:
    // The envelope's column of a CSV, as text (after the frame and the time).
    std::vector<std::string> csvColumn(const std::string &name) const {
        // A missing or empty file is reported with EXPECT and returned as an empty vector, because
        // gtest's ASSERT macros need a function that returns void. Callers therefore check the
        // size before they index the result.
        auto rows = lines(read(name));
        EXPECT_FALSE(rows.empty());
        if (rows.empty()) return {};
        EXPECT_EQ(rows.front(), "frame,time (s),Env Out (sample; 1.0 = 10 V)");
        std::vector<std::string> values;
        for (size_t i = 1; i < rows.size(); ++i) {
            // Row 0 is the header, so row i must carry frame i - 1. The value is what follows the
            // second comma: in "2,0.5,1" the first comma is at 1, the second at 3, and the value
            // is "1". It stays text so that a test can check the exact digits printed.
            const size_t comma = rows[i].find(',');
            EXPECT_EQ(rows[i].substr(0, comma), std::to_string(i - 1));
            values.push_back(rows[i].substr(rows[i].find(',', comma + 1) + 1));
        }
        return values;
    }

    // Bare names in a set, so that a test can compare the whole folder with what it expects,
    // whatever order the directory is read in. A leftover temporary then shows up as an extra
    // name.
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir())) names.insert(entry.path().filename().string());
        return names;
    }
};

// The single quotes keep a path with spaces as one argument of the command line. ENVELOPE_PXP must
// be a string literal, since it is joined to the quotes by literal concatenation.
const std::string kModule = "'" ENVELOPE_PXP "'";

// Parses in single precision, so comparisons are made between floats. Text that is not a number
// gives 0 here, which is why exact values are compared as text instead.
float number(const std::string &text) { return std::strtof(text.c_str(), nullptr); }

// --- The worked numbers ---------------------------------------------------

struct AttackCase {
    int blockSize;
    // Wider than 32 bits on purpose: start clocks go up to 4294967295, which a signed 32-bit int
    // cannot hold.
    long long startClock;
    int gateFrame;
};

class WorkedAttack : public Pxhost, public ::testing::WithParamInterface<AttackCase> {};

// At 44100 Hz with "Rate Scale (Secs)" at its default (0.2, two seconds) the
// step is 1/88200 in single precision, and the attack reaches exactly 1.0
// 88200 + 74 frames after the gate, whatever the blocks and the clock.
TEST_P(WorkedAttack, ReachesOneAtFrame88273AfterTheGate) {
    const AttackCase c = GetParam();
    // The gate's own frame already holds the first step, so step number 88274 lands 88273 frames
    // after it, hence the - 1. With the gate at frame 100 the peak is frame 88373.
    const int peak = c.gateFrame + 88200 + 74 - 1;
    // Rendering peak + 10 frames leaves nine after the peak, so that v[peak + 1] exists.
    const Result r = run("render " + kModule + " --frames " + std::to_string(peak + 10) + " --block-size " +
                         std::to_string(c.blockSize) + " --start-clock " + std::to_string(c.startClock) + " --at '" +
                         std::to_string(c.gateFrame) + ":Gate In=10' --csv out.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto v = csvColumn("out.csv");
    // The checks below index v directly, so a wrong length has to end the test here.
    ASSERT_EQ(v.size(), static_cast<size_t>(peak + 10));
    // Before the gate the output must be exactly 0. With the gate at frame 0 the loop has nothing
    // to check.
    for (int f = 0; f < c.gateFrame; ++f) ASSERT_EQ(v[f], "0") << "frame " << f;
    EXPECT_EQ(v[c.gateFrame], "1.1337868e-05"); // 1/88200 as a float, the shortest text that reads back
    // The rise must be strict, so a repeated or dropped frame at a block boundary or at the
    // clock's wrap fails. ASSERT stops at the first bad frame instead of printing tens of
    // thousands of failures.
    for (int f = c.gateFrame + 1; f < peak; ++f) ASSERT_LT(number(v[f - 1]), number(v[f])) << "frame " << f;
    EXPECT_LT(number(v[peak - 1]), 1.0f);
    // The text "1" demands exactly 1.0, not a value close to it. Together with the check on the
    // frame before, it fixes the first frame that reaches the top.
    EXPECT_EQ(v[peak], "1");
    // Stage 2 falls toward 0.5 from the next frame on.
    EXPECT_LT(number(v[peak + 1]), 1.0f);
    // One frame later the fall may only be a small step. A jump straight to the next level, 0.5,
    // would pass the check above but not this one.
    EXPECT_GT(number(v[peak + 1]), 0.999f);
}

// The cases put the gate at the start of a block, inside one (frame 100 of 1000, or frame 300,
// which is 44 frames into a block of 64) and in blocks of a single frame. The last case starts at
// clock 4294917295, so frame 50001 has clock 0, well before the peak at frame 88573.
INSTANTIATE_TEST_SUITE_P(BlocksAndClocks, WorkedAttack,
                         ::testing::Values(AttackCase{1024, 0, 0}, AttackCase{1000, 0, 100}, AttackCase{1, 0, 7},
                                           // the clock wraps in the middle of the attack
                                           AttackCase{64, 4294967295LL - 50000, 300}));

// Held at stage 1, then released: stage 8 falls from 1.0 in 88200 + 74
// frames, the last of which is 0.0.
TEST_F(Pxhost, WorkedReleaseFromTheSustainedPeak) {
    // The peak comes at frame 88273, so the level is held until the gate falls at 100000. The
    // release then ends at 188273, and 190000 frames leave a tail in which the output must stay at
    // 0.
    write("s.json", R"j({ "format": 2, "frames": 190000, "pins": { "Sustain Point": 1 },
        "events": [ { "at": 0, "pin": "Gate In", "value": 10 },
                    { "at": 100000, "pin": "Gate In", "value": 0 } ] })j");
    const Result r = run("render " + kModule + " s.json --csv out.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto v = csvColumn("out.csv");
    ASSERT_EQ(v.size(), 190000u);
    EXPECT_EQ(v[88273], "1");
    EXPECT_EQ(v[99999], "1");
    // The release already shows in the frame its event is stamped with, as the attack does. That
    // makes 100000 + 88273 the last of its 88274 frames.
    EXPECT_LT(number(v[100000]), 1.0f);
    EXPECT_GT(number(v[100000 + 88272]), 0.0f);
    EXPECT_EQ(v[100000 + 88273], "0");
    EXPECT_EQ(v[189999], "0");
}

// --- Small cases worked out by hand ----------------------------------------

struct HandCase {
    // Becomes part of the gtest name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    const char *scenario;
    // One text per frame, so the count must equal the scenario's "frames".
    std::vector<std::string> expected;
};

class HandWorked : public Pxhost, public ::testing::WithParamInterface<HandCase> {};

TEST_P(HandWorked, OutputsTheWorkedFrames) {
    const HandCase &c = GetParam();
    write("s.json", c.scenario);
    const Result r = run("render " + kModule + " s.json --csv out.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing whole vectors checks the number of frames as well as their values, and an
    // unreadable CSV fails too because it comes back empty.
    EXPECT_EQ(csvColumn("out.csv"), c.expected);
}

// Every rate of 10 V (1.0) gives a step of 1.0 per frame. Levels at their
// defaults: 1.0 and 0.5 alternately. With 4 Hz and "Rate Scale (Secs)" 1 V
// (one second) a rate of 0 gives a step of 0.25.
#define ALL_RATES_ONE                                                                                                  \
    R"j("Rate 1": 10, "Rate 2": 10, "Rate 3": 10, "Rate 4": 10, "Rate 5": 10, "Rate 6": 10, "Rate 7": 10, "Rate 8": 10)j"
// The raw strings need the delimiter j because "Rate Scale (Secs)" contains a closing parenthesis
// followed by a quote, which would end a plain raw string. In the retrigger case the release has
// fallen to 0.5 at frame 7, and the gate at frame 8 must give 0.25, not 0.75: the attack does not
// go on from the current level. With two events at frame 2, off then on ends in 0.25, 0.5; the
// other order would leave the gate off and end in 0.25, 0.
const HandCase kHandCases[] = {
    {"every_stage_in_one_frame",
     R"j({ "format": 2, "frames": 12, "pins": { )j" ALL_RATES_ONE R"j( },
          "events": [ { "at": 2, "pin": "Gate In", "value": 10 } ] })j",
     {"0", "0", "1", "0.5", "1", "0.5", "1", "0.5", "1", "0", "0", "0"}},
    {"sustain_label_off_is_no_hold",
     R"j({ "format": 2, "frames": 12, "pins": { )j" ALL_RATES_ONE R"j(, "Sustain Point": "Off" },
          "events": [ { "at": 2, "pin": "gate in", "value": 10 } ] })j",
     {"0", "0", "1", "0.5", "1", "0.5", "1", "0.5", "1", "0", "0", "0"}},
    {"sustain_at_stage_3_then_release",
     R"j({ "format": 2, "frames": 11, "pins": { )j" ALL_RATES_ONE R"j(, "Sustain Point": 3 },
          "events": [ { "at": 2, "pin": 0, "value": 10 }, { "at": 8, "pin": "Gate In", "value": 0 } ] })j",
     {"0", "0", "1", "0.5", "1", "1", "1", "1", "0", "0", "0"}},
    {"target_2_5_takes_three_frames",
     R"j({ "format": 2, "frames": 5, "pins": { )j" ALL_RATES_ONE R"j(, "Level 1": 25, "Sustain Point": "1" },
          "events": [ { "at": 0, "pin": "Gate In", "value": 10 } ] })j",
     {"1", "2", "2.5", "2.5", "2.5"}},
    {"release_during_the_attack",
     R"j({ "format": 2, "sample_rate": 4, "frames": 6, "pins": { "Rate Scale (Secs)": 1 },
          "events": [ { "at": 0, "pin": "Gate In", "value": 10 }, { "at": 2, "pin": "Gate In", "value": 0 } ] })j",
     {"0.25", "0.5", "0.25", "0", "0", "0"}},
    {"retrigger_during_the_release",
     R"j({ "format": 2, "sample_rate": 4, "frames": 11, "pins": { "Rate Scale (Secs)": 1, "Sustain Point": 1 },
          "events": [ { "at": 0, "pin": "Gate In", "value": 10 }, { "at": 6, "pin": "Gate In", "value": 0 },
                      { "at": 8, "pin": "Gate In", "value": 10 } ] })j",
     {"0.25", "0.5", "0.75", "1", "1", "1", "0.75", "0.5", "0.25", "0.5", "0.75"}},
    {"release_stage_1_switches_off",
     R"j({ "format": 2, "sample_rate": 4, "frames": 7, "pins": { "Rate Scale (Secs)": 1 },
          "events": [ { "at": 0, "pin": "Gate In", "value": 10 },
                      { "at": 2, "pin": "Release Stage", "value": "1 (Env off)" },
                      { "at": 4, "pin": "Gate In", "value": 0 }, { "at": 5, "pin": "Gate In", "value": 10 } ] })j",
     {"0.25", "0.5", "0", "0", "0", "0", "0"}},
    {"nan_gate_is_gate_off_and_prints_nan_free",
     R"j({ "format": 2, "sample_rate": 4, "frames": 4, "pins": { "Rate Scale (Secs)": 1 },
          "events": [ { "at": 0, "pin": "Gate In", "value": 10 }, { "at": 2, "pin": "Gate In", "value": "nan" } ] })j",
     {"0.25", "0.5", "0.25", "0"}},
    {"events_at_one_frame_in_listed_order",
     R"j({ "format": 2, "sample_rate": 4, "frames": 4, "pins": { "Rate Scale (Secs)": 1 },
          "events": [ { "at": 0, "pin": "Gate In", "value": 10 }, { "at": 2, "pin": "Gate In", "value": 0 },
                      { "at": 2, "pin": "Gate In", "value": 10 } ] })j",
     {"0.25", "0.5", "0.25", "0.5"}},
};
#undef ALL_RATES_ONE

// The lambda names each test after its case. Without it gtest would number them, and inserting a
// case would shift the names after it.
INSTANTIATE_TEST_SUITE_P(Cases, HandWorked, ::testing::ValuesIn(kHandCases),
                         [](const auto &param) { return std::string(param.param.name); });

// Flags set what a file would, override its settings, and add to its lists.
TEST_F(Pxhost, FlagsOverrideAndExtendTheScenario) {
    // "Rate 1" comes from the file alone, so stage 1 reaches 1.0 in a single frame only if the
    // flags add to the file's pins. The block size of 3 also stays, which puts both gate events,
    // at frames 2 and 8, on the last frame of a block.
    write("s.json", R"j({ "format": 2, "frames": 1000, "block_size": 3, "pins": { "Rate 1": 10 } })j");
    // The flags also vary the spelling: another case, spaces around the name, a unit with and
    // without a space, a sample value of 1.0 for 10 V, and pins given by index. Index 10 is Rate
    // 3, the one rate not named here; '8:0=0' sets pin 0 to 0 at frame 8.
    const Result r = run("render " + kModule +
                         " s.json --frames 11 --set 'RATE 2=10' --set 10=10 --set ' rate 4 =10 V' "
                         "--set 'Rate 5=10V' --set 'Rate 6=1.0 sample' --set 'Rate 7=10' --set 'Rate 8=10' "
                         "--set 'Sustain Point=3' --at '2:Gate In=10' --at '8:0=0' --csv out.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    // The same frames as the hand case sustain_at_stage_3_then_release: a file, or flags over a
    // file, must give one result.
    EXPECT_EQ(csvColumn("out.csv"),
              (std::vector<std::string>{"0", "0", "1", "0.5", "1", "1", "1", "1", "0", "0", "0"}));
}

// The clock wraps at 2^32: the output is the same as from clock 0, and the
// events are stamped with the wrapped clock.
TEST_F(Pxhost, StartClockWrapsAt2To32) {
    const std::string args = " --sample-rate 4 --frames 12 --block-size 5 --set 'Rate Scale (Secs)=1' "
                             "--at '3:Gate In=10' --at '9:Gate In=0' --csv out.csv";
    ASSERT_EQ(run("render " + kModule + args).status, 0);
    // Both renders write out.csv, so the first must be read before the second replaces it.
    const auto fromZero = csvColumn("out.csv");
    // 4294967291 is 2^32 - 5, so with blocks of 5 the second block starts at clock 0. The gate at
    // frame 3 is stamped 4294967294, and the one at frame 9 wraps to 4.
    const Result r = run("render " + kModule + args + " --start-clock 4294967291 --trace trace.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(csvColumn("out.csv"), fromZero);
    const std::string trace = read("trace.txt");
    EXPECT_NE(trace.find("4294967294 event EV_PIN_STATUS time_stamp=4294967294 value1=1"), std::string::npos);
    // The leading line break makes 4 the whole clock at the start of its line, not the last digit
    // of a longer one.
    EXPECT_NE(trace.find("\n4 event EV_PIN_STATUS time_stamp=4 value1=1"), std::string::npos);
}

// The host's order: creation and set-up, open, the inputs' static status in
// index order, then the events, and close at the end.
TEST_F(Pxhost, TraceFollowsTheHostOrder) {
    const Result r = run("render " + kModule + " --frames 2048 --at '100:Gate In=10' --trace trace.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    // With an output option given, standard output stays empty; the summary belongs to a render
    // without one.
    EXPECT_EQ(r.out, "");
    const auto t = lines(read("trace.txt"));
    ASSERT_GT(t.size(), 30u);
    // Gives the first line that contains the text, or -1 when there is none, so a missing call
    // fails the order checks below instead of passing unnoticed.
    auto position = [&](const std::string &needle) {
        for (size_t i = 0; i < t.size(); ++i)
            if (t[i].find(needle) != std::string::npos) return static_cast<long>(i);
        return -1L;
    };
    EXPECT_NE(t[0].find("getModuleProperties(0) -> 1"), std::string::npos);
    EXPECT_NE(t[1].find("makeModule(0, 1)"), std::string::npos);
    EXPECT_NE(t[2].find("modSetSampleRate(2)"), std::string::npos);
    EXPECT_NE(t[3].find("modSetBlockSize(3) index=0 value=1024"), std::string::npos);
    // The pins are 0 to 20, so index 21 is one past the last, and the result 0 ends the
    // descriptions.
    const long lastDescription = position("modGetPinProperties(6) index=21 value=0 opt=0 -> 0");
    const long open = position("modOpen(0)");
    ASSERT_GT(lastDescription, 3);
    ASSERT_GT(open, lastDescription);
    // Twenty inputs (pin 5 is the output), ST_STATIC, at clock 0, in order.
    long at = open;
    // Moving `at` forward makes each pin's line come after the one before it, so the loop checks
    // the order and not just presence. The text for pin 1 also matches pins 10 to 19, but the
    // search returns the first match, which is pin 1 when the order holds.
    for (int pin = 0; pin <= 20; ++pin) {
        if (pin == 5) continue;
        const long p = position("0 event EV_PIN_STATUS time_stamp=0 value1=0 value2=0 pointer=" + std::to_string(pin));
        ASSERT_GT(p, at) << "pin " << pin;
        at = p;
    }
    EXPECT_GT(position("100 event EV_PIN_STATUS time_stamp=100 value1=1 value2=0 pointer=0"), at);
    EXPECT_NE(t.back().find("modClose(1)"), std::string::npos);
}

TEST_F(Pxhost, SummaryWithoutOutputOptions) {
    const Result r = run("render " + kModule + " --frames 88300 --at '0:Gate In=10'");
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 tests for a prefix. At 44100 Hz, 88300 frames are 2.002268 s and frame
    // 88273 is at 2.001655 s. The final value has just begun to fall from 10 V, so only its first
    // digits are fixed.
    EXPECT_EQ(r.out.rfind("Env Out: 88300 frames (2.002268 s), peak 10 V at frame 88273 (2.001655 s), final 9.99", 0),
              0u)
        << r.out;
    // One string spans both announcements, so they must stand next to each other and in this
    // order, although both belong to frame 0.
    EXPECT_NE(r.out.find("\n  frame 0 (0 s): announced one-shot (ST_ONE_SHOT): the output will change once and then "
                         "stay\n  frame 0 (0 s): announced running (ST_RUNNING): "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nThe module never asked to sleep.\n"), std::string::npos) << r.out;
    // Without output options a render leaves nothing in its folder.
    EXPECT_EQ(files(), std::set<std::string>{});
}

TEST_F(Pxhost, InfoShowsIdentityAndPins) {
    const Result r = run("info " + kModule);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("id:                JTB_8stageEnv1\n"), std::string::npos);
    EXPECT_NE(r.out.find("name:              JTB 8-stage Envelope 1\n"), std::string::npos);
    EXPECT_NE(r.out.find("framework version: 2230\n"), std::string::npos);
    EXPECT_NE(r.out.find("pins:              21\n"), std::string::npos);
    // Names as render matches them, ranges in volts (in seconds for the
    // pin the module's table reads as seconds), enum values with their
    // labels; the texts as given are in --json.
    const std::string table = r.out.substr(r.out.find("\nindex"));
    EXPECT_EQ(table.find('"'), std::string::npos) << table;
    // The runs of spaces are part of the check: they fix the width and alignment of the columns.
    // EXPECT lets the remaining rows be checked after one fails.
    for (const char *row :
         {"    0  Gate In            in   DT_FSAMPLE  0 V (0 sample)    -10 to 10 V (default)",
          "    1  Sustain Point      in   DT_ENUM     0 (Off)           0 (Off), 1, 2, 3, 4, 5, 6, 7",
          "    2  Release Stage      in   DT_ENUM     8                 1 (Env off), 2, 3, 4, 5, 6, 7, 8",
          "    3  Rate Scale (Secs)  in   DT_FSAMPLE  2 s               0.5 to 10 s ",
          "    5  Env Out            out  DT_FSAMPLE  0 V (0 sample)    -  "})
        EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
}

#if defined(PXHOST_TEST_WAV)
TEST_F(Pxhost, WavHoldsTheSameFloatsAsTheCsv) {
    const Result r = run("render " + kModule +
                         " --sample-rate 4 --frames 6 --set 'Rate Scale (Secs)=1' "
                         "--at '0:Gate In=10' --at '2:Gate In=0' --wav out.wav --csv out.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    // libsndfile requires the format field to be 0 when a file is opened for reading, hence the
    // zeroed struct.
    SF_INFO info{};
    SNDFILE *f = sf_open((dir() / "out.wav").string().c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 4);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // The buffer below holds six samples, one per frame because the file is mono, so the length
    // has to be settled first.
    ASSERT_EQ(info.frames, 6);
    std::vector<float> samples(6);
    EXPECT_EQ(sf_readf_float(f, samples.data(), 6), 6);
    sf_close(f);
    // These are the frames of the hand case release_during_the_attack. Multiples of 0.25 are exact
    // in binary, so the floats can be compared for equality.
    EXPECT_EQ(samples, (std::vector<float>{0.25f, 0.5f, 0.25f, 0.0f, 0.0f, 0.0f}));
}
#endif

// A long render keeps one min/max pair per pixel column.
TEST_F(Pxhost, PlotOfALongRenderStaysSmall) {
    // 120 seconds at 44100 Hz are 5292000 frames. Even one byte per frame would go far past the
    // 100 KiB allowed below.
    const Result r =
        run("render " + kModule + " --seconds 120 --at '0:Gate In=10' --at '2000000:Gate In=0' --plot p.svg");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = read("p.svg");
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    // The closing tag and its line break are seven characters; finding them at the end shows that
    // the file was written to completion.
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_LT(svg.size(), 100u * 1024u);
    EXPECT_NE(svg.find("Gate In=0"), std::string::npos);
    EXPECT_NE(svg.find("time (s)"), std::string::npos);
}

// The shipped examples stay valid scenarios that render.
TEST_F(Pxhost, EveryExampleRenders) {
    // Counted because the loop would pass without a single check if the folder held no scenarios.
    // The bound below is a minimum, so adding an example needs no change here.
    int examples = 0;
    for (const auto &entry : fs::directory_iterator(EXAMPLES_DIR)) {
        if (entry.path().extension() != ".json") continue;
        ++examples;
        const Result r = run("render " + kModule + " '" + entry.path().string() + "'");
        EXPECT_EQ(r.status, 0) << entry.path() << ": " << r.err;
        EXPECT_EQ(r.out.rfind("Env Out: ", 0), 0u) << entry.path();
    }
    EXPECT_GE(examples, 5);
}

// --- Bad input --------------------------------------------------------------

struct BadCase {
    const char *name;
    const char *scenario; // written to s.json when not null
    std::string args;
    const char *message;
    // 2 where the command line, the scenario or the library itself is refused, and 1 in the case
    // where a loaded module creates no instance.
    int status;
#if defined(PXHOST_TEST_WAV)
    // A case that leaves this out asks for every kind of output, so that a file left behind by any
    // of them is noticed. Cases about the output paths themselves replace it.
    const char *outputs = " --csv o.csv --plot o.svg --trace o.txt --wav o.wav";
#else
    const char *outputs = " --csv o.csv --plot o.svg --trace o.txt";
#endif
};

class BadInput : public Pxhost, public ::testing::WithParamInterface<BadCase> {};

// One line naming the fault, the status, and none of the four requested
// files (nor a temporary) left behind.
TEST_P(BadInput, OneLineExitStatusAndNoFileLeft) {
    const BadCase &c = GetParam();
    std::set<std::string> before;
    // Written for every case, though only foreign_library loads it, so that the expected folder
    // differs only by s.json.
    write("junk.pxp", "this is not a library\n");
    before.insert("junk.pxp");
    if (c.scenario != nullptr) {
        write("s.json", c.scenario);
        before.insert("s.json");
    }
    const Result r = run(c.args + c.outputs);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Only a part of the message is given in the table; the checks after it cover the prefix and
    // the single line.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("pxhost: ", 0), 0u) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(files(), before);
}

// Built from kModule during static initialisation, which follows the order of definition within a
// source file. It must therefore stay below kModule and above the table that uses it.
const std::string kRender = "render " + kModule;
// A valid scenario, so that in the cases using it the output path is the only fault.
const char *const kGate =
    R"j({ "format": 2, "events": [ { "at": 0, "pin": "Gate In", "value": 10 } ], "frames": 100 })j";

// Several cases sit just past a limit: clock 4294967296 is 2^32, frame 100 of a 100-frame render
// follows the last frame, 99, and pin 21 follows the last index, 20. 40000 exceeds the 32767 of a
// signed 16-bit value, and 1e40 the float maximum of about 3.4e38. In same_file_twice the paths
// differ as text, "o.csv" and "./o.csv", so comparing the strings alone would not find the clash.
const BadCase kBadCases[] = {
    {"missing_library", nullptr, "render nothere.pxp", "nothere.pxp: no such module library", 2},
    {"foreign_library", nullptr, "render ./junk.pxp", "./junk.pxp: neither a Linux (ELF) nor a Windows (PE) library",
     2},
    {"no_entry_points", nullptr, "render '" NO_ENTRY_PXP "'", "missing entry point getModuleProperties", 2},
    {"module_creates_nothing", nullptr, "render '" NULL_MODULE_PXP "' --frames 10",
     "makeModule(0, 1) created no instance", 1},
    {"missing_scenario", nullptr, kRender + " none.json", "none.json: cannot read the scenario file", 2},
    {"json_syntax", "{ \"frames\": 10, }", kRender + " s.json", "s.json: not valid JSON: parse error at line 1", 2},
    {"json_not_object", "[1, 2]", kRender + " s.json", "s.json: /: expected a JSON object", 2},
    {"unknown_field", R"j({ "frame": 10 })j", kRender + " s.json", "s.json: /frame: unknown field", 2},
    {"block_size_type", R"j({ "block_size": "big" })j", kRender + " s.json", "s.json: /block_size: expected an integer",
     2},
    {"block_size_zero_in_file", R"j({ "block_size": 0 })j", kRender + " s.json",
     "s.json: /block_size: the block size must be 1", 2},
    {"block_size_negative_flag", nullptr, kRender + " --block-size -4", "--block-size: the block size must be 1", 2},
    {"frames_zero", nullptr, kRender + " --frames 0", "--frames: the length must be 1", 2},
    {"seconds_negative", nullptr, kRender + " --seconds -1", "--seconds: the length must be a positive number", 2},
    {"frames_and_seconds", R"j({ "frames": 10, "seconds": 1 })j", kRender + " s.json",
     "s.json: /seconds: give the length as frames or as seconds", 2},
    {"sample_rate_zero", nullptr, kRender + " --sample-rate 0", "--sample-rate: the sample rate must be above 0", 2},
    {"start_clock_too_big", nullptr, kRender + " --start-clock 4294967296",
     "--start-clock: the start clock must be 0 to 4294967295", 2},
    {"event_at_negative", R"j({ "events": [ { "at": -1, "pin": "Gate In", "value": 10 } ] })j", kRender + " s.json",
     "s.json: /events/0/at: the time must not be negative", 2},
    {"event_without_value", R"j({ "events": [ { "at": 1, "pin": "Gate In" } ] })j", kRender + " s.json",
     "s.json: /events/0: event without \"value\"", 2},
    {"event_past_the_end", R"j({ "frames": 100, "events": [ { "at": 100, "pin": "Gate In", "value": 1 } ] })j",
     kRender + " s.json", "s.json: /events/0/at: frame 100 is past the end of the render (100 frames", 2},
    {"unknown_pin_in_file", R"j({ "pins": { "Gate": 1 } })j", kRender + " s.json",
     "s.json: /pins/Gate: unknown pin \"Gate\" (did you mean \"Gate In\"?); valid pins: 0 \"Gate In\", 1 \"Sustain Point\"",
     2},
    // Case, spaces and punctuation aside, and a prefix: the pin meant.
    {"pin_without_its_space", nullptr, kRender + " --set 'level1=5'",
     "--set \"level1=5\": unknown pin \"level1\" (did you mean \"Level 1\"?); valid pins:", 2},
    {"pin_by_its_first_words", nullptr, kRender + " --at '0:Rate Scale=2'",
     "unknown pin \"Rate Scale\" (did you mean \"Rate Scale (Secs)\"?)", 2},
    {"pin_far_from_any", nullptr, kRender + " --set 'Volume=5'", "unknown pin \"Volume\"; valid pins:", 2},
    {"sign_twice", nullptr, kRender + " --set 'Level 1=+-5'", "takes volts (10, \"10 V\"), a sample value", 2},
    {"plot_as_png", kGate, kRender + " s.json",
     "--plot o.png: pxhost writes the plot as SVG only (.svg), not \".png\"; "
     "name it .svg",
     2, " --csv o.csv --plot o.png"},
    {"plot_without_extension", kGate, kRender + " s.json",
     "--plot plot: pxhost writes the plot as SVG only (.svg), not a "
     "file without an extension",
     2, " --plot plot --csv o.csv"},
    {"unknown_pin_index", R"j({ "events": [ { "at": 0, "pin": 21, "value": 1 } ] })j", kRender + " s.json",
     "s.json: /events/0: unknown pin \"21\"; valid pins: 0 \"Gate In\"", 2},
    {"output_pin", R"j({ "pins": { "Env Out": 1 } })j", kRender + " s.json",
     "pin \"Env Out\" is an output and cannot be set", 2},
    {"sample_from_word", R"j({ "format": 2, "pins": { "Rate 1": "fast" } })j", kRender + " s.json",
     "s.json: /pins/Rate 1: pin \"Rate 1\" takes volts (10, \"10 V\"), a sample value (\"1.0 sample\"), \"nan\", \"inf\" "
     "or \"-inf\", not \"fast\"",
     2},
    {"sample_too_big", R"j({ "format": 2, "pins": { "Rate 1": 1e40 } })j", kRender + " s.json",
     "does not fit a 32-bit float sample", 2},
    {"enum_unknown_label", R"j({ "pins": { "Sustain Point": "Of" } })j", kRender + " s.json",
     "pin \"Sustain Point\" takes one of its labels (\"Off\", \"1\"", 2},
    {"enum_too_big", R"j({ "pins": { "Release Stage": 40000 } })j", kRender + " s.json",
     "40000 does not fit the 16-bit enum pin", 2},
    {"enum_fraction", R"j({ "pins": { "Release Stage": 2.5 } })j", kRender + " s.json",
     "pin \"Release Stage\" takes one of its labels", 2},
    {"set_without_value", nullptr, kRender + " --set 'Gate In'", "--set \"Gate In\": expected PIN=VALUE", 2},
    {"at_bad_frame", nullptr, kRender + " --at 'x:Gate In=10'",
     "--at \"x:Gate In=10\": a time is a whole number of frames", 2},
    {"unknown_flag", nullptr, kRender + " --loud", "--loud", 2},
    {"output_into_missing_folder", kGate, kRender + " s.json", "nofolder/o.csv: cannot create the output file", 2,
     " --plot o.svg --trace o.txt --csv nofolder/o.csv"},
    {"same_file_twice", kGate, kRender + " s.json", "./o.csv: the same file is given twice", 2,
     " --csv o.csv --trace o.txt --plot ./o.csv"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadInput, ::testing::ValuesIn(kBadCases),
                         [](const auto &param) { return std::string(param.param.name); });

} // namespace
