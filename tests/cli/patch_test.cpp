// Signals fed into inputs and patches of modules, through the pxhost binary:
// a patch renders what the modules rendered one after the other by hand
// render, its failures name the module, and its mistakes are refused in
// one line before anything is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "pxhost_run.h"

namespace {

namespace fs = std::filesystem;
using pxtest::lines;
using pxtest::Result;

class Patch : public pxtest::PxhostRun {
protected:
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(dir())) names.insert(e.path().filename().string());
        return names;
    }
    // One column of a CSV that pxhost wrote, by the name in its header.
    std::vector<std::string> column(const std::string &file, const std::string &name) const {
        const std::vector<std::string> rows = lines(read(file));
        std::vector<std::string> values;
        if (rows.empty()) return values;
        std::vector<std::string> head = split(rows[0]);
        size_t at = head.size();
        for (size_t i = 0; i < head.size(); ++i)
            if (head[i] == name + " (sample; 1.0 = 10 V)") at = i;
        EXPECT_LT(at, head.size()) << file << " has no column " << name << ": " << rows[0];
        if (at == head.size()) return values;
        for (size_t r = 1; r < rows.size(); ++r) values.push_back(split(rows[r]).at(at));
        return values;
    }
    static std::vector<std::string> split(const std::string &row) {
        std::vector<std::string> cells;
        size_t from = 0;
        for (size_t comma; (comma = row.find(',', from)) != std::string::npos; from = comma + 1)
            cells.push_back(row.substr(from, comma - from));
        cells.push_back(row.substr(from));
        return cells;
    }
    // The modules are found beside pxhost, in the build tree, as a user's
    // are; whatever the environment's search path says.
    Result render(const std::string &args) const {
        return run("render " + args, "env -u PXHOST_MODULE_PATH '" PXHOST_BIN "'");
    }
};

// The envelope of a scenario with its gate, and a second module fed by it.
std::string envelopeModule(const std::string &name = "env") {
    return R"j({"name": ")j" + name + R"j(", "module": "8stage_env1.pxp",
               "pins": {"Rate Scale (Secs)": 0.5, "Sustain Point": 3},
               "events": [{"at": 0, "pin": "Gate In", "value": 10}, {"at": "0.6s", "pin": "Gate In", "value": 0}]})j";
}

// pxhost opens an input file once, itself, before anything is written:
// what the module's process reads is that file, whatever the path names in
// another process (/dev/fd/N, /dev/stdin), and a stream is refused in one
// line at once, not waited on (a FIFO without a writer blocked the render
// past --timeout).
TEST_F(Patch, InputFilesAreOpenedOnceByPxhost) {
    const std::string source = "render '" ENVELOPE_PXP "' --frames 2000 --at '0:Gate In=10' ";
    ASSERT_EQ(run(source + "--audio g.wav").status, 0);
    const std::string env = "render '" ENVELOPE_PXP "' --frames 3000 --at '0:Gate In=10' ";
    const Result byName = run(env + "--input 'Rate 1=g.wav' --csv named.csv");
    ASSERT_EQ(byName.status, 0) << byName.err;
    EXPECT_NE(byName.err.find("g.wav ends at "), std::string::npos) << byName.err;
    // A path without the file's extension is read as a sound file.
    for (const char *how :
         {"--input 'Rate 1=/dev/fd/3' 3<", "--input 'Rate 1=/dev/fd/5' 5<", "--input 'Rate 1=/dev/stdin' <"}) {
        const Result r = run(env + "--csv o.csv " + how + "g.wav");
        EXPECT_EQ(r.status, 0) << how << ": " << r.err;
        EXPECT_TRUE(read("o.csv") == read("named.csv")) << how;
        fs::remove(dir() / "o.csv");
    }
    ASSERT_EQ(::mkfifo((dir() / "fifo.wav").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir() / "fifo.csv").c_str(), 0600), 0);
    const struct {
        std::string args, says;
    } refused[] = {
        {"--timeout 2 --input 'Rate 1=fifo.wav'",
         "fifo.wav: a FIFO or pipe; pxhost reads a signal from a regular file"},
        {"--timeout 2 --input 'Rate 1=fifo.csv'",
         "fifo.csv: a FIFO or pipe; pxhost reads a signal from a regular file"},
        {"--input 'Rate 1=/dev/stdin' < /dev/null", "/dev/stdin: a character device; pxhost reads"},
        {"--input 'Rate 1=-' < g.wav", "-: standard input is a stream; pxhost reads a signal from a regular file"},
    };
    for (const auto &c : refused) {
        const Result r = run(env + "--csv o.csv " + c.args);
        EXPECT_EQ(r.status, 2) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << c.args << ": " << r.err;
        EXPECT_FALSE(fs::exists(dir() / "o.csv")) << c.args;
    }
    const Result piped = run("render '" ENVELOPE_PXP "' --frames 3000 --input 'Rate 1=/dev/stdin' --csv o.csv",
                             "cat g.wav | '" PXHOST_BIN "'");
    EXPECT_EQ(piped.status, 2) << piped.err;
}

#ifdef VCA_PXP
// The patch of the envelope and the VCA is, sample for sample, the two
// rendered one after the other: the envelope's CSV fed into the VCA's input
// as a file. Blocks that do not divide the render, and a start clock that
// wraps, so that the copy and the status handover meet every edge; a
// sustain long enough that the envelope sleeps in it and is woken by the
// gate's fall, so that the VCA must hear it running again; and the
// envelope at rest at 0 V when the render starts, wired into Level, which
// the VCA reads once when it is announced static: it must hold the
// envelope's 0 V then, not Level's default of 10 V.
TEST_F(Patch, EnvelopeIntoVcaEqualsTheTwoRenderedByHand) {
    struct Case {
        int block;
        const char *startClock;
        const char *gateOn, *gateOff;
        int frames;
        const char *into; // the VCA's input the envelope feeds; the other is at 10 V
    };
    for (const Case c :
         {Case{64, "0", "0", "0.6s", 48000, "Gain In"}, Case{1000, "4294960000", "0", "0.6s", 48000, "Gain In"},
          Case{1, "0", "0", "0.6s", 48000, "Gain In"}, Case{1024, "0", "0", "2s", 144000, "Gain In"},
          Case{64, "0", "0.1s", "0.6s", 48000, "Level"}, Case{1, "0", "0.1s", "0.6s", 48000, "Level"},
          Case{1000, "4294960000", "0.1s", "0.6s", 48000, "Level"}}) {
        const std::string at = std::string(c.into) + ", block " + std::to_string(c.block) + ", gate on at " + c.gateOn +
                               ", off at " + c.gateOff;
        const std::string settings = R"j("frames": )j" + std::to_string(c.frames) +
                                     R"j(, "sample_rate": 48000, "block_size": )j" + std::to_string(c.block) +
                                     R"j(, "start_clock": )j" + c.startClock;
        const std::string envelope = R"j("pins": {"Rate Scale (Secs)": 0.5, "Sustain Point": 3},
            "events": [{"at": ")j" + std::string(c.gateOn) +
                                     R"j(", "pin": "Gate In", "value": 10}, {"at": ")j" + c.gateOff +
                                     R"j(", "pin": "Gate In", "value": 0}])j";
        const std::string other = std::string(c.into) == "Level" ? "Gain In" : "Level";
        const std::string vcaPins = R"j("inputs": {"Audio In": "sine:220Hz:5V"}, "pins": {")j" + other + R"j(": 10})j";
        write("p.json", R"j({"patch": 1, )j" + settings +
                            R"j(, "modules": [{"name": "env", "module": "8stage_env1.pxp", )j" + envelope + R"j(},
            {"name": "vca", "module": "vca1.pxp", )j" +
                            vcaPins + R"j(}],
            "wires": [{"from": "env/Env Out", "to": "vca/)j" +
                            c.into + R"j("}],
            "outputs": ["vca/Audio Out", "env/Env Out"]})j");
        write("env.json", R"j({"format": 3, )j" + settings + ", " + envelope + "}");
        write("vca.json", R"j({"format": 3, )j" + settings + ", " + vcaPins + "}");
        const Result patch = render("p.json --csv patch.csv");
        ASSERT_EQ(patch.status, 0) << at << ": " << patch.err;
        const Result env = render("8stage_env1.pxp env.json --csv env.csv");
        ASSERT_EQ(env.status, 0) << at << ": " << env.err;
        const Result vca =
            render("vca1.pxp vca.json --input '" + std::string(c.into) + "=env.csv#Env Out' --csv vca.csv");
        ASSERT_EQ(vca.status, 0) << at << ": " << vca.err;
        EXPECT_EQ(column("patch.csv", "env/Env Out"), column("env.csv", "Env Out")) << at;
        const std::vector<std::string> byPatch = column("patch.csv", "vca/Audio Out");
        const std::vector<std::string> byHand = column("vca.csv", "Audio Out");
        ASSERT_EQ(byPatch.size(), byHand.size()) << at;
        size_t differ = 0;
        while (differ < byHand.size() && byPatch[differ] == byHand[differ]) ++differ;
        EXPECT_EQ(differ, byHand.size()) << at << ": frame " << differ << " differs first";
        // Not silence that equals silence: the tone comes through the gain.
        EXPECT_GT(std::set<std::string>(byPatch.begin(), byPatch.end()).size(), 1000u) << at;
    }
}

// A status stamped inside a process call reaches the wire's destination at
// its own frame: the slew limiter says one-shot at the frame its 64-frame
// glide arrives, and the VCA behind it, reading Level once when told, holds
// the glide's end, as the two rendered one after the other by hand do. The
// arrival on a call's last frame, on its first, inside it, and in blocks of
// one; the glide down again arrives inside a call. A stamp past the call's
// last frame is said of its module.
TEST_F(Patch, AStampInsideACallReachesTheWireAtItsFrame) {
    for (const auto &[block, gateAt] : {std::pair{64, 128}, {64, 129}, {64, 100}, {1, 100}, {1000, 500}}) {
        const std::string at = "block " + std::to_string(block) + ", the glide from frame " + std::to_string(gateAt);
        const std::string settings =
            R"j("frames": 4000, "sample_rate": 48000, "block_size": )j" + std::to_string(block);
        const std::string slew = R"j("events": [{"at": )j" + std::to_string(gateAt) +
                                 R"j(, "pin": "In", "value": 10}, {"at": )j" + std::to_string(gateAt + 1000) +
                                 R"j(, "pin": "In", "value": 2.5}])j";
        const std::string vcaPins = R"j("inputs": {"Audio In": "sine:220Hz:5V"}, "pins": {"Gain In": 10})j";
        write("p.json", R"j({"patch": 1, )j" + settings +
                            R"j(, "modules": [{"name": "slew", "module": ")j" SLEW_PXP R"j(", )j" + slew +
                            R"j(}, {"name": "vca", "module": "vca1.pxp", )j" + vcaPins + R"j(}],
            "wires": [{"from": "slew/Out", "to": "vca/Level"}], "outputs": ["vca/Audio Out"]})j");
        write("slew.json", R"j({"format": 3, )j" + settings + ", " + slew + "}");
        write("vca.json", R"j({"format": 3, )j" + settings + ", " + vcaPins + "}");
        const Result patch = render("p.json --csv patch.csv");
        ASSERT_EQ(patch.status, 0) << at << ": " << patch.err;
        EXPECT_EQ(patch.err, "") << at;
        ASSERT_EQ(render("'" SLEW_PXP "' slew.json --csv slew.csv").status, 0) << at;
        const Result vca = render("vca1.pxp vca.json --input 'Level=slew.csv#Out' --csv vca.csv");
        ASSERT_EQ(vca.status, 0) << at << ": " << vca.err;
        const std::vector<std::string> byPatch = column("patch.csv", "vca/Audio Out");
        const std::vector<std::string> byHand = column("vca.csv", "Audio Out");
        ASSERT_EQ(byPatch.size(), byHand.size()) << at;
        size_t differ = 0;
        while (differ < byHand.size() && byPatch[differ] == byHand[differ]) ++differ;
        EXPECT_EQ(differ, byHand.size()) << at << ": frame " << differ << " differs first";
    }
    write(
        "p.json",
        R"j({"patch": 1, "frames": 1000, "block_size": 64, "modules": [{"name": "slew", "module": ")j" SLEW_STAMPS_LATE_PXP
        R"j(", "events": [{"at": 100, "pin": "In", "value": 10}]},
        {"name": "vca", "module": "vca1.pxp", "inputs": {"Audio In": "sine"}}],
        "wires": [{"from": "slew/Out", "to": "vca/Level"}], "outputs": ["vca/Audio Out"]})j");
    const Result late = render("p.json --csv o.csv");
    EXPECT_EQ(late.status, 0) << late.err;
    EXPECT_NE(late.err.find("pxhost: warning: slew: the module stamped ST_ONE_SHOT on slew/Out 1 frame past the last "
                            "frame of the call it was made in, at frame 128 (0.002902 s); the host took it from the "
                            "call's first frame"),
              std::string::npos)
        << late.err;
}

// A block of a patch with more outputs than writev takes pieces at once
// (IOV_MAX, 1024 on Linux) still reaches pxhost whole: every column of the
// CSV is the VCA's tone, the last as the first.
TEST_F(Patch, MoreOutputsThanOneWriteTakes) {
    const int count = 1100;
    std::string modules, outputs;
    for (int i = 0; i < count; ++i) {
        // Appended piece by piece: GCC 12 takes a literal + a string for an
        // overlapping copy (-Wrestrict).
        const std::string name = std::string("v").append(std::to_string(i));
        if (i > 0) {
            modules += ", ";
            outputs += ", ";
        }
        modules += R"j({"name": ")j";
        modules += name;
        modules += R"j(", "module": "vca1.pxp", "inputs": {"Audio In": "sine", "Gain In": "dc:5V"}})j";
        outputs += '"';
        outputs += name;
        outputs += "/Audio Out\"";
    }
    write("p.json", R"j({"patch": 1, "frames": 300, "block_size": 128, "modules": [)j" + modules + "], \"outputs\": [" +
                        outputs + "]}");
    const Result r = render("p.json --csv o.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> first = column("o.csv", "v0/Audio Out");
    EXPECT_EQ(first.size(), 300u);
    EXPECT_EQ(column("o.csv", "v" + std::to_string(count - 1) + "/Audio Out"), first);
    EXPECT_GT(std::set<std::string>(first.begin(), first.end()).size(), 100u);
}

// The shipped patches render, with the modules found by name.
TEST_F(Patch, EveryExamplePatchRenders) {
    int patches = 0;
    for (const auto &entry : fs::directory_iterator(EXAMPLES_DIR "/patches")) {
        if (entry.path().extension() != ".json") continue;
        ++patches;
        const Result r = render(entry.path().string() + " --csv o.csv");
        EXPECT_EQ(r.status, 0) << entry.path() << ": " << r.err;
        EXPECT_EQ(r.err, "") << entry.path();
    }
    EXPECT_GE(patches, 1);
}
#endif

// The wired pin hears what the host passes on: static at the announcement
// of the inputs (the source had not said running by then), the source's
// announcements on that output at their frames, and static at the first
// frame the source sleeps through.
TEST_F(Patch, WiredInputHearsTheSourcesStatuses) {
    write("p.json", R"j({"patch": 1, "seconds": 2, "block_size": 100, "modules": [)j" + envelopeModule() + R"j(,
        {"name": "env2", "module": "8stage_env1.pxp"}], "wires": [{"from": "env/Env Out", "to": "env2/Rate 1"}]})j");
    const Result r = render("p.json --trace t.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> said, heard; // "CLOCK STATUS"
    long long slept = -1;
    for (const std::string &line : lines(read("t.txt"))) {
        const std::string clock =
            line.substr(line.find(": ") + 2, line.find(' ', line.find(": ") + 2) - line.find(": ") - 2);
        const size_t value = line.find("value1=");
        if (line.rfind("env: ", 0) == 0 && line.find("hostSetPinStatus index=5 ") != std::string::npos)
            said.push_back(clock + " " + line.substr(line.find(" value=") + 7, 1));
        if (line.rfind("env: ", 0) == 0 && line.find("hostSleep") != std::string::npos && slept < 0)
            slept = std::stoll(clock);
        if (line.rfind("env2: ", 0) == 0 && line.find("EV_PIN_STATUS") != std::string::npos &&
            line.substr(line.size() - 10) == " pointer=6")
            heard.push_back(clock + " " + line.substr(value + 7, 1));
    }
    // One-shot while the envelope opens, running as the gate rises.
    ASSERT_EQ(said, (std::vector<std::string>{"0 1", "0 2"})) << read("t.txt").substr(0, 3000);
    ASSERT_GT(slept, 0);
    const long long asleep = (slept / 100 + 1) * 100; // its call covered the rest of that block
    EXPECT_EQ(heard, (std::vector<std::string>{"0 0", "0 2", std::to_string(asleep) + " 0"}));
}

#if defined(VCA_PXP)
// A source whose output belies its word: a status its samples break (the
// VCA behind it takes it at its word, its gain frozen), a sleep while its
// buffer holds a glide. The render says which module's output it was,
// though that output is no channel of the render; --strict fails it, the
// files written.
TEST_F(Patch, AnOutputThatBeliesItsModuleIsSaidOfIt) {
    const struct {
        const char *module, *pin, *said;
    } cases[] = {
        {LIES_STATIC_PXP, "Env Out",
         "pxhost: warning: liar/Env Out announced ST_STATIC (the output stays constant) at frame 100 (0.002083 s), "
         "but it changed at frame 101 (0.002104 s), from 0.00125 V to 0.0025 V"},
        {SLEW_SLEEPS_PXP, "Out",
         "pxhost: warning: liar/Out: the module asked to sleep at frame 192 (0.004 s) while its buffer held more "
         "than one value, from 4.53125 V to 10 V; the host repeats the buffer while the module sleeps"},
    };
    for (const auto &c : cases) {
        const std::string gate = std::string(c.pin) == "Out" ? "In" : "Gate In";
        write("p.json", R"j({"patch": 1, "frames": 4000, "sample_rate": 48000, "block_size": 64, "modules": [
            {"name": "liar", "module": ")j" +
                            std::string(c.module) + R"j(", "events": [{"at": 100, "pin": ")j" + gate +
                            R"j(", "value": 10}]},
            {"name": "vca", "module": "vca1.pxp", "inputs": {"Audio In": "sine:220Hz:5V"}}],
            "wires": [{"from": "liar/)j" +
                            c.pin + R"j(", "to": "vca/Gain In"}], "outputs": ["vca/Audio Out"]})j");
        const Result r = render("p.json --csv o.csv");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        const Result strict = render("p.json --csv o.csv --strict");
        EXPECT_EQ(strict.status, 3) << strict.err;
        EXPECT_NE(strict.err.find(c.said), std::string::npos) << strict.err;
        EXPECT_TRUE(fs::exists(dir() / "o.csv"));
    }
}
#endif

// A module that fails in a patch fails the render as it would alone, the
// line naming it; nothing is written.
TEST_F(Patch, FailureNamesTheModule) {
    struct Case {
        const char *module;
        const char *flags;
        const char *said;
    };
    const Case cases[] = {
        {CRASH_PXP, "", "bad: the module crashed while processing the block from frame "},
        {EXIT_PXP, "", "bad: the module ended the process (exit status 0) while processing the block from frame "},
        {THROW_PXP, "",
         "bad: the module threw a C++ exception across its boundary: \"fixture failure at call 200\" while processing the block from frame "},
        {SLOW_PXP, "--frames 100000000 --block-size 64 --timeout 0.5",
         "bad: the module did not finish within the time limit of 0.5 s (--timeout): it was processing the block from "},
        {OTHER_THREAD_PXP, "", "bad: the module called the host from a thread of its own"},
    };
    for (const Case &c : cases) {
        fs::remove_all(dir());
        fs::create_directories(dir());
        write("p.json", std::string(R"j({"patch": 1, "frames": 100000, "block_size": 64, "modules": [)j") +
                            envelopeModule() + R"j(, {"name": "bad", "module": ")j" + c.module + R"j("}],
                "wires": [{"from": "bad/Out", "to": "env/Rate 1"}], "outputs": ["env/Env Out", "bad/Out"]})j");
        const Result r = render(std::string("p.json --csv o.csv --audio o.wav ") + c.flags);
        EXPECT_EQ(r.status, 1) << c.module << ": " << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.module << ": " << r.err;
        EXPECT_EQ(files(), std::set<std::string>{"p.json"}) << c.module;
    }
}

// Mistakes in a patch, each one line with the JSON path and the nearest
// name, refused before anything is written (exit 2).
TEST_F(Patch, MistakesAreRefusedInOneLine) {
    const std::string env = envelopeModule(), env2 = envelopeModule("env2");
    struct Case {
        std::string name, body, said;
    };
    std::vector<Case> cases = {
        {"loop", "[" + env + "," + env2 + R"j(], "wires": [{"from": "env/Env Out", "to": "env2/Rate 1"},
                 {"from": "env2/Env Out", "to": "env/Rate 2"}])j",
         "p.json: /wires: env/Env Out \xe2\x86\x92 env2/Rate 1, env2/Env Out \xe2\x86\x92 env/Rate 2 form a loop; "
         "a patch has no feedback"},
        {"loop onto itself", "[" + env + R"j(], "wires": [{"from": "env/Env Out", "to": "env/Rate 1"}])j",
         "p.json: /wires: env/Env Out \xe2\x86\x92 env/Rate 1 forms a loop"},
        {"unknown module", "[" + env + "," + env2 + R"j(], "wires": [{"from": "evn/Env Out", "to": "env2/Rate 1"}])j",
         "p.json: /wires/0/from: the patch has no module named \"evn\" (did you mean \"env\"?); its modules: \"env\", "
         "\"env2\""},
        {"unknown output", "[" + env + "," + env2 + R"j(], "wires": [{"from": "env/EnvOut", "to": "env2/Rate 1"}])j",
         "p.json: /wires/0/from: env has no output \"EnvOut\" (did you mean \"Env Out\"?); its outputs: \"Env Out\""},
        {"unknown input", "[" + env + "," + env2 + R"j(], "wires": [{"from": "env/Env Out", "to": "env2/Rate1"}])j",
         "p.json: /wires/0/to: env2 has no signal input \"Rate1\" (did you mean \"Rate 1\"?)"},
        {"into an output", "[" + env + "," + env2 + R"j(], "wires": [{"from": "env/Env Out", "to": "env2/Env Out"}])j",
         "p.json: /wires/0/to: pin \"Env Out\" of env2 is an output"},
        {"into a list pin",
         "[" + env + "," + env2 + R"j(], "wires": [{"from": "env/Env Out", "to": "env2/Sustain Point"}])j",
         "p.json: /wires/0/to: pin \"Sustain Point\" of env2 is an input of a list of values"},
        {"unknown written output", "[" + env + R"j(], "outputs": ["env/Env"])j",
         "p.json: /outputs/0: env has no output \"Env\" (did you mean \"Env Out\"?)"},
        {"an output written twice", "[" + env + R"j(], "outputs": ["env/Env Out", "env/env out"])j",
         "p.json: /outputs/1: \"env/env out\" is written already (p.json: /outputs/0); name each output once"},
        {"no outputs", "[" + env + R"j(], "outputs": [])j",
         "p.json: /outputs: expected a list of the outputs to write [\"vca/Audio Out\", ...], not an empty list"},
        {"no slash", "[" + env + R"j(], "outputs": ["Env Out"])j",
         "p.json: /outputs/0: expected MODULE/PIN, e.g. \"env/Env Out\", not \"Env Out\""},
        {"two wires into a pin", "[" + env + "," + env2 + "," + envelopeModule("env3") + R"j(],
                 "wires": [{"from": "env/Env Out", "to": "env3/Rate 1"}, {"from": "env2/Env Out", "to": "env3/rate 1"}])j",
         "p.json: /wires/1/to: env3/Rate 1 is fed by the wire from env/Env Out (p.json: /wires/0) already"},
        {"a wire and a signal",
         "[" + env + R"j(, {"name": "env2", "module": "8stage_env1.pxp", "inputs": {"Rate 1": "dc:1V"}}],
                 "wires": [{"from": "env/Env Out", "to": "env2/Rate 1"}])j",
         "env2: p.json: /modules/1/inputs/Rate 1: pin \"Rate 1\" is fed by the wire from env/Env Out (p.json: /wires/0) "
         "already; an input takes one wire or signal"},
        {"a wire and a value", "[" + env + R"j(, {"name": "env2", "module": "8stage_env1.pxp", "pins": {"Rate 1": 1}}],
                 "wires": [{"from": "env/Env Out", "to": "env2/Rate 1"}])j",
         "env2: p.json: /modules/1/pins/Rate 1: pin \"Rate 1\" is fed by the wire from env/Env Out (p.json: /wires/0), "
         "so it takes no value: drop one of them"},
        {"same name", "[" + env + "," + env + "]", "p.json: /modules/1/name: \"env\" names /modules/0 too"},
        {"bad name", R"j([{"name": "env 1", "module": "8stage_env1.pxp"}])j",
         "p.json: /modules/0/name: a module needs a name of letters, digits, _ and - (\"env\"), not \"env 1\""},
        {"unknown module field", R"j([{"name": "env", "module": "8stage_env1.pxp", "pin": {}}])j",
         "p.json: /modules/0/pin: unknown field (known: name, module, pins, events, inputs)"},
        {"missing library", R"j([{"name": "env", "module": "nowhere.pxp"}])j", "p.json: /modules/0/module: "},
        {"bad pin in a module", R"j([{"name": "env", "module": "8stage_env1.pxp", "pins": {"Gate": 10}}])j",
         "env: p.json: /modules/0/pins/Gate: unknown pin \"Gate\" (did you mean \"Gate In\"?)"},
        {"bad event time",
         R"j([{"name": "env", "module": "8stage_env1.pxp", "events": [{"at": "1x", "pin": 0, "value": 1}]}])j",
         "p.json: /modules/0/events/0/at: a time is"},
        // Text of any length is echoed short.
        {"long name", R"j([{"name": ")j" + std::string(1 << 20, 'a') + R"j(", "module": "8stage_env1.pxp"}])j",
         "p.json: /modules/0/name: a module's name is at most 64 characters, not 1048576 (\"" + std::string(64, 'a') +
             "...\")"},
        {"long library", R"j([{"name": "env", "module": ")j" + std::string(1 << 20, 'a') + R"j("}])j",
         "p.json: /modules/0/module: a library's path is at most 4096 bytes, not 1048576 (\"" + std::string(64, 'a') +
             "...\")"},
        {"long file name",
         R"j([{"name": "env", "module": "8stage_env1.pxp", "inputs": {"Rate 1": ")j" + std::string(1 << 20, 'a') +
             R"j(.wav"}}])j",
         "p.json: /modules/0/inputs/Rate 1: " + std::string(117, 'a') + "..." + std::string(36, 'a') + ".wav: "},
        // Read as strictly as a scenario: nothing dropped or cut without a word.
        {"modules twice", "[" + env + "], \"modules\": [" + env2 + "]", "p.json: /modules: given twice"},
        {"pins twice", R"j([{"name": "env", "module": "8stage_env1.pxp", "pins": {"Rate 1": 1}, "pins": {}}])j",
         "p.json: /modules/0/pins: given twice"},
        {"\\u0000 in a library", R"j([{"name": "env", "module": "8stage_env1.pxp\u0000evil"}])j",
         "p.json: /modules/0/module: \"8stage_env1.pxp\\x00evil\" holds a NUL character (\\u0000)"},
        {"\\u0000 in a file name",
         R"j([{"name": "env", "module": "8stage_env1.pxp", "inputs": {"Rate 1": "g.wav\u0000x"}}])j",
         "p.json: /modules/0/inputs/Rate 1: \"g.wav\\x00x\" holds a NUL character"},
    };
    // Nested without end, where a value of the patch or of a module's
    // scenario belongs: refused as it is read, not copied or printed.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The pointer to the first array past 32 levels, `levels` into the file.
    const auto past32 = [](std::string pointer, int levels) {
        for (int i = levels; i <= 32; ++i) pointer += "/0";
        return pointer + ": nested more than 32 levels deep";
    };
    for (const std::string field : {"pins", "events", "inputs"})
        cases.push_back({"deep " + field,
                         R"j([{"name": "env", "module": "8stage_env1.pxp", ")j" + field + "\": " + deep + "}]",
                         past32("p.json: /modules/0/" + field, 4)});
    for (const std::string field : {"seconds", "wires", "outputs"})
        cases.push_back({"deep " + field, "[" + env + "], \"" + field + "\": " + deep, past32("p.json: /" + field, 2)});
    for (const Case &c : cases) {
        write("p.json", R"j({"patch": 1, "frames": 30000, "modules": )j" + c.body + "}");
        const Result r = render("p.json --csv o.csv");
        EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("pxhost: " + c.said), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << c.name << ": " << r.err;
        EXPECT_LT(r.err.size(), 1000u) << c.name << ": a line of any size is told short";
        EXPECT_EQ(files(), std::set<std::string>{"p.json"}) << c.name;
    }
    // What belongs to one module's render has no place beside a patch.
    write("p.json", R"j({"patch": 1, "frames": 1000, "modules": [)j" + env + "]}");
    write("s.json", R"j({"format": 2})j");
    for (const auto &[args, said] : std::vector<std::pair<std::string, std::string>>{
             {"p.json s.json",
              "p.json: a patch holds its modules' pins, events and inputs, so render takes no scenario"},
             {"p.json --set 'Gate In=1'", "--set: p.json is a patch"},
             {"p.json --input 'env/Gate In=dc:1V'", "--input: p.json is a patch"},
             {"p.json --frames 0", "--frames: the length must be 1 to"}}) {
        const Result r = render(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find(said), std::string::npos) << args << ": " << r.err;
    }
    write("p.json", R"j({"patch": 2, "modules": []})j");
    EXPECT_NE(render("p.json").err.find("p.json: /patch: unknown patch format 2 (this pxhost reads \"patch\": 1)"),
              std::string::npos);
}

// A patch's modules and signal files are found from its folder first, and
// the render's settings, the flags over the file's, are every module's.
TEST_F(Patch, PathsFromThePatchsFolderAndSettingsForAll) {
    fs::create_directories(dir() / "sub");
    fs::copy_file(ENVELOPE_PXP, dir() / "sub" / "own.pxp");
    write("sub/p.json", R"j({"patch": 1, "frames": 500, "sample_rate": 1000, "block_size": 7, "modules": [)j"
                        R"j({"name": "env", "module": "8stage_env1.pxp"}, {"name": "env2", "module": "own.pxp",
                            "events": [{"at": 0, "pin": "Gate In", "value": 10}]}]})j");
    Result r = render("sub/p.json --csv o.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(read("o.csv")).size(), 501u);
    EXPECT_EQ(lines(read("o.csv"))[0], "frame,time (s),env2/Env Out (sample; 1.0 = 10 V)");
    // The flags win; a time in seconds follows the rate.
    r = render("sub/p.json --sample-rate 2000 --seconds 1 --json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"frames\": 2000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"name\": \"env2/Env Out\""), std::string::npos) << r.out;
    // Both modules ran: the second's output rose.
    EXPECT_NE(r.out.find("\"constant\": false"), std::string::npos) << r.out;
}

// Signals fed into inputs: the scenario's, from its own folder; a flag's in
// its place; the mistakes one line each, before any file exists.
TEST_F(Patch, SignalsIntoInputs) {
    fs::create_directories(dir() / "sub");
    ASSERT_EQ(run("render '" ENVELOPE_PXP "' --frames 300 --at '0:Gate In=10' --set 'Rate Scale (Secs)=0.5' "
                  "--csv sub/g.csv")
                  .status,
              0);
    // The envelope's own output as the next one's Rate 1, read beside the
    // scenario; the flag's constant signal in its place renders otherwise.
    write("sub/s.json", R"j({"format": 3, "frames": 300, "inputs": {"Rate 1": "g.csv#Env Out"},
                            "events": [{"at": 0, "pin": "Gate In", "value": 10}]})j");
    Result fromFile = run("render '" ENVELOPE_PXP "' sub/s.json --csv a.csv");
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    Result fromFlag = run("render '" ENVELOPE_PXP "' sub/s.json --input 'rate 1=dc:0V' --csv b.csv");
    ASSERT_EQ(fromFlag.status, 0) << fromFlag.err;
    Result plain = run("render '" ENVELOPE_PXP "' --frames 300 --at '0:Gate In=10' --csv c.csv");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(read("a.csv"), read("b.csv"));
    EXPECT_EQ(read("b.csv"), read("c.csv"));
    // A file at another rate than the render's: refused, or resampled when
    // asked to be.
    ASSERT_EQ(run("render '" ENVELOPE_PXP "' --frames 300 --at '0:Gate In=10' --audio sub/g.wav").status, 0);
    const std::string at48k = "render '" ENVELOPE_PXP "' --sample-rate 48000 --frames 300 --input 'Rate 1=sub/g.wav'";
    const Result refused = run(at48k);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("g.wav: the file is at 44100 Hz and the render at 48000 Hz"), std::string::npos)
        << refused.err;
    EXPECT_EQ(run(at48k + " --resample").status, 0);
    fs::remove(dir() / "sub" / "g.wav");

    struct Case {
        std::string args, said;
    };
    const std::vector<Case> cases = {
        {"--input 'Rate1=dc:1V'", "--input \"Rate1=dc:1V\": unknown pin \"Rate1\" (did you mean \"Rate 1\"?)"},
        {"--input 'Env Out=dc:1V'", "--input \"Env Out=dc:1V\": pin \"Env Out\" is an output"},
        {"--input 'Release Stage=dc:1V'", "pin \"Release Stage\" takes one of a list of values, not a signal"},
        {"--input 'Rate 1=dc:1V' --set 'Rate 1=2'",
         "--set \"Rate 1=2\": pin \"Rate 1\" is fed by the signal \"dc:1V\" (--input \"Rate 1=dc:1V\"), so it takes no "
         "value: drop one of them"},
        {"--input 'Rate 1=dc:1V' --at '10:Rate 1=2'", "--at \"10:Rate 1=2\": pin \"Rate 1\" is fed by the signal"},
        {"--input 'Rate 1=dc:1V' --input 'rate 1=dc:2V'", "--input \"rate 1=dc:2V\": pin \"Rate 1\" is fed twice"},
        {"--input 'Rate 1'", "--input \"Rate 1\": expected PIN=SIGNAL"},
        {"--input 'Rate 1=missing.wav'", "missing.wav"},
        // The signal's file is an input: no output may write over it.
        {"--input 'Rate 1=a.csv#Env Out' --trace a.csv", "a.csv"},
    };
    for (const Case &c : cases) {
        const Result r = run("render '" ENVELOPE_PXP "' --frames 300 --csv o.csv --audio o.wav " + c.args);
        EXPECT_EQ(r.status, 2) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << c.args << ": " << r.err;
        EXPECT_EQ(files(), (std::set<std::string>{"a.csv", "b.csv", "c.csv", "sub"})) << c.args;
    }
}

// A gate given as a signal is announced as a gate module announces its
// output: a one-shot at each change, the level before the render 0 V, so
// that the envelope, which acts on its gate's status changes, starts at
// each rise and releases at each fall exactly as with a value event at
// those frames; high from frame 0, it starts there as '--at 0:...' does.
// Announced running, as a file column not marked a gate is, it is never a
// change and the envelope rests.
TEST_F(Patch, AGateSignalActsAsEventsAtItsEdges) {
    const int rate = 48000, frames = 48000, period = 12000, high = 6000; // gate:4Hz:10V at 48 kHz
    std::string csv = "frame,time (s),Gate In (sample; 1.0 = 10 V)\n";
    std::string events;
    for (int f = 0; f < frames; ++f) {
        const bool on = f % period < high;
        char row[64];
        std::snprintf(row, sizeof row, "%d,%.6f,%s\n", f, static_cast<double>(f) / rate, on ? "1" : "0");
        csv += row;
        if (f % period == 0 || f % period == high)
            events += " --at '" + std::to_string(f) + ":Gate In=" + (on ? "10" : "0") + "'";
    }
    write("gate.csv", csv);
    const std::string settings = " --sample-rate 48000 --frames 48000 --set 'Rate Scale (Secs)=0.5'";
    const Result byEvents = run("render '" ENVELOPE_PXP "'" + settings + events + " --csv events.csv");
    ASSERT_EQ(byEvents.status, 0) << byEvents.err;
    const Result resting = run("render '" ENVELOPE_PXP "'" + settings + " --csv resting.csv");
    ASSERT_EQ(resting.status, 0) << resting.err;
    const std::vector<std::string> started = column("events.csv", "Env Out");
    ASSERT_NE(started, column("resting.csv", "Env Out"));
    write("p.json", R"j({"patch": 1, "frames": 48000, "sample_rate": 48000, "modules": [{"name": "env",
        "module": "8stage_env1.pxp", "pins": {"Rate Scale (Secs)": 0.5}, "inputs": {"Gate In": "gate:4Hz:10V"}}],
        "outputs": ["env/Env Out"]})j");

    struct Case {
        std::string args, column, expected;
    };
    const std::vector<Case> cases = {
        {"'" ENVELOPE_PXP "'" + settings + " --input 'Gate In=gate:4Hz:10V'", "Env Out", "events.csv"},
        {"'" ENVELOPE_PXP "'" + settings + " --input 'Gate In=gate.csv#Gate In:gate'", "Env Out", "events.csv"},
        {"'" ENVELOPE_PXP "'" + settings + " --input 'Gate In=gate.csv#1:gate'", "Env Out", "events.csv"},
        {"p.json", "env/Env Out", "events.csv"},
        {"'" ENVELOPE_PXP "'" + settings + " --input 'Gate In=gate.csv#Gate In'", "Env Out", "resting.csv"},
    };
    for (const Case &c : cases) {
        const Result r = run("render " + c.args + " --csv o.csv");
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        const std::vector<std::string> got = column("o.csv", c.column), want = column(c.expected, "Env Out");
        ASSERT_EQ(got.size(), want.size()) << c.args;
        size_t differ = 0;
        while (differ < want.size() && got[differ] == want[differ]) ++differ;
        EXPECT_EQ(differ, want.size()) << c.args << ": frame " << differ << " differs first from " << c.expected;
    }
    // A file is marked a gate after its channel; a mark in its place is
    // refused, not taken for a path.
    const Result unmarked = run("render '" ENVELOPE_PXP "' --frames 10 --input 'Gate In=gate.csv:gate'");
    EXPECT_EQ(unmarked.status, 2) << unmarked.err;
    EXPECT_NE(unmarked.err.find("gate.csv#1:gate"), std::string::npos) << unmarked.err;
}

// A file that is a link leading back to itself is called that, not missing:
// a signal's file, a module, a scenario, a patch's module in its folder.
TEST_F(Patch, ALoopOfLinksIsCalledSo) {
    fs::create_directories(dir() / "sub");
    for (const char *name : {"loop.wav", "loop.pxp", "loop.json", "sub/loop.pxp"})
        fs::create_symlink(fs::path(name).filename(), dir() / name);
    write("sub/p.json", R"j({"patch": 1, "frames": 100, "modules": [{"name": "env", "module": "loop.pxp"}]})j");
    const std::string loop = "a loop of symbolic links (a link that leads back to itself)";
    for (const auto &[args, said] : std::vector<std::pair<std::string, std::string>>{
             {"'" ENVELOPE_PXP "' --frames 100 --input 'Rate 1=loop.wav'", "loop.wav: " + loop + ", not a file"},
             {"./loop.pxp --frames 100", "./loop.pxp: " + loop + ", not a module library"},
             {"'" ENVELOPE_PXP "' loop.json", "loop.json: cannot read the scenario file: " + loop},
             {"sub/p.json", "sub/loop.pxp: " + loop + ", not a module library"}}) {
        const Result r = render(args + " --csv o.csv");
        EXPECT_EQ(r.status, 2) << args << ": " << r.err;
        EXPECT_NE(r.err.find(said), std::string::npos) << args << ": " << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << args << ": " << r.err;
        EXPECT_FALSE(fs::exists(dir() / "o.csv")) << args;
    }
}

} // namespace
