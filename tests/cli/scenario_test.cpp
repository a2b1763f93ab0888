// What a user types into `pxhost render`: values in volts or samples, times
// in frames or seconds, the scenario format, and the bounds on all of it.
// Values and times are read against the envelope's real pin table; the kinds
// of file are given to the pxhost binary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <variant>

#include "pxhost/core/errors.h"
#include "pxhost/scenario/scenario.h"
#include "pxhost/core/units.h"
#include "pxhost_run.h"

namespace fs = std::filesystem;
using namespace pxhost;
using namespace pxhost::scenario;

namespace {

// Pin table that read() resolves against. It is built on the first call and kept for the rest of
// the process, so each row of the value, time and bound tables doesn't load the module again. The
// lambda returns the table by value, so the returned reference stays valid after the library and
// the probe instance are gone.
const std::vector<PinInfo> &envelopePins() {
    static const std::vector<PinInfo> pins = [] {
        const ModuleLibrary library = ModuleLibrary::load(ENVELOPE_PXP);
        Instance probe(library);
        return probe.pins();
    }();
    return pins;
}

// What a successful read() yields. There are two separate lists of warnings: `warnings` holds
// those left in the Scenario by parsing and flags, such as the format 1 notice, while
// `resolved.warnings` holds those found against the pin table, such as a value off the panel. A
// test has to look in the right one.
struct Read {
    RenderSettings settings;
    ResolvedScenario resolved;
    std::vector<std::string> warnings;
};

// The scenario text with the flags applied, resolved; or the message.
std::variant<Read, std::string> read(const std::string &text, const ScenarioFlags &flags = {}) {
    // Only a UsageError becomes a message. An exception of another type escapes to gtest and fails
    // the test, so an internal error can't pass for a refusal.
    try {
        // Empty text stands for a command line without a scenario file: the flags then apply to a
        // default Scenario. The name "s.json" is the prefix the expected messages carry for
        // anything found in the file.
        const Scenario s = applyFlags(text.empty() ? Scenario{} : parseScenario(text, "s.json"), flags);
        Read r;
        r.settings = settingsOf(s);
        // The settings come first because resolving needs them: a time in seconds becomes a frame
        // through the sample rate, and is then held against the length of the render.
        r.resolved = resolveScenario(s, envelopePins(), r.settings);
        r.warnings = s.warnings;
        return r;
    } catch (const UsageError &e) {
        return std::string(e.what());
    }
}

// A message a user sees: one short line (the longest lists the pins).
void expectMessage(const std::variant<Read, std::string> &got, const std::string &wanted, const std::string &context) {
    // A failed ASSERT returns from this helper alone, not from the calling test, so the caller's
    // loop goes on with its next row. It also guards the std::get below, which would throw on a
    // variant that holds a Read.
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << context << ": read without an error";
    const std::string &m = std::get<std::string>(got);
    // A fragment is enough, so a table row can give the whole message or just the part that
    // matters to it.
    EXPECT_NE(m.find(wanted), std::string::npos) << context << ": " << m;
    EXPECT_EQ(m.find('\n'), std::string::npos) << context << ": " << m;
    // The bound catches input echoed at full length. The failure output is cut to the same 600
    // characters, since some inputs are 10 MB of text.
    EXPECT_LT(m.size(), 600u) << context << ": " << m.substr(0, 600);
}

// --- Values ------------------------------------------------------------------

struct ValueCase {
    // Matched as a JSON key, so it has to be spelled as a pin name the envelope knows.
    const char *pin;
    // Pasted into the document unquoted, so a text value brings its own quotes: "10" is a JSON
    // number, "\"10\"" a JSON string.
    const char *json; // the value as written in a file of `format`
    int format;
    // Compared for signal pins alone; a row for a pin with labels leaves it out or at 0.
    float sample; // expected, when `error` is null
    const char *error = nullptr;
};

// One sample unit is 10 V, so in format 2 a plain -2.5 is -0.25f, while in format 1 a plain 0.5 is
// already the sample 0.5f. At the small end, "1e-44" volts is 1e-45 as a sample, which is nearer
// to the smallest subnormal float (about 1.4e-45) than to 0 and so becomes denorm_min. At the
// large end, 3.4028235e39 V divides down to the largest float and 3.4028236e39 V is refused.
const ValueCase kValues[] = {
    {"Gate In", "10", 2, 1.0f},
    {"Gate In", "\"10V\"", 2, 1.0f},
    {"Gate In", "\" 10 V \"", 2, 1.0f},
    {"Gate In", "\"-2.5 v\"", 2, -0.25f},
    {"Gate In", "\"10\"", 2, 1.0f},
    // The host reads the default text "2" as 0.2f; so does a typed 2.
    {"Rate Scale (Secs)", "2", 2, 0.2f},
    {"Overall Level", "\"1.0 sample\"", 2, 1.0f},
    {"Overall Level", "\"0.2 sample\"", 2, 0.2f},
    {"Level 1", "\"-inf\"", 2, -std::numeric_limits<float>::infinity()},
    {"Level 1", "\"inf V\"", 2, std::numeric_limits<float>::infinity()},
    {"Level 1", "3.4e39", 2, 3.4e38f},
    // Format 1: plain numbers are sample values; a unit still says what it is.
    {"Gate In", "1", 1, 1.0f},
    {"Gate In", "0.5", 1, 0.5f},
    {"Gate In", "\"10 V\"", 1, 1.0f},
    {"Gate In", "\"10 mV\"", 2, 0,
     "pin \"Gate In\" takes volts (10, \"10 V\"), a sample value (\"1.0 sample\"), "
     "\"nan\", \"inf\" or \"-inf\", not \"10 mV\" (the units are V and sample)"},
    {"Gate In", "\"loud\"", 2, 0,
     "takes volts (10, \"10 V\"), a sample value (\"1.0 sample\"), \"nan\", \"inf\" "
     "or \"-inf\", not \"loud\""},
    {"Gate In", "true", 2, 0, "not true"},
    // Every decimal that rounds to a finite float is that float: the
    // largest, as pxhost writes it, in volts and as a sample value.
    {"Level 1", "3.4028235e38", 1, std::numeric_limits<float>::max()},
    {"Level 1", "\"3.4028235e+39 V\"", 2, std::numeric_limits<float>::max()},
    {"Level 1", "-3.4028235e39", 2, -std::numeric_limits<float>::max()},
    {"Level 1", "\"3.40282356e38 sample\"", 2, std::numeric_limits<float>::max()},
    {"Level 1", "\"3.4028236e38 sample\"", 2, 0, "does not fit a 32-bit float sample"},
    {"Level 1", "3.4028236e39", 2, 0, "does not fit a 32-bit float sample"},
    // Nearer 0 than the smallest float: 0, as it rounds (with a warning).
    {"Level 1", "1e-400", 2, 0.0f},
    {"Level 1", "\"1e-400\"", 2, 0.0f},
    {"Level 1", "\"-1e-400 V\"", 2, -0.0f},
    {"Level 1", "\"1e-44\"", 2, std::numeric_limits<float>::denorm_min()},
    {"Level 1", "\"-inf V\"", 2, -std::numeric_limits<float>::infinity()},
    // One sign: "+5" is 5, "+-5" a slip.
    {"Level 1", "\"+5\"", 2, 0.5f},
    {"Level 1", "\"+-5\"", 2, 0,
     "takes volts (10, \"10 V\"), a sample value (\"1.0 sample\"), \"nan\", \"inf\" or "
     "\"-inf\", not \"+-5\""},
    {"Level 1", "\"-+5 V\"", 2, 0, "not \"-+5 V\""},
    {"Level 1", "3.5e39", 2, 0,
     "3.5e+39 does not fit a 32-bit float sample (at most 3.4028235e+39 V, 3.4028235e+38 sample)"},
    {"Level 1", "\"3.5e38 sample\"", 2, 0, "\"3.5e38 sample\" does not fit a 32-bit float sample"},
    {"Level 1", "\"1e400\"", 2, 0, "\"1e400\" does not fit a 32-bit float sample"},
    {"Sustain Point", "\"Off\"", 2, 0},
    {"Sustain Point", "\"3 V\"", 2, 0, "pin \"Sustain Point\" takes one of its labels (\"Off\", \"1\""},
    // An integer is a value of the list, as the panel offers them.
    {"Sustain Point", "8", 2, 0, "pin \"Sustain Point\" has no value 8; its values are 0 \"Off\", 1 \"1\""},
    {"Release Stage", "\"0\"", 2, 0, "pin \"Release Stage\" has no value 0; its values are 1 \"1 (Env off)\""},
    {"Release Stage", "-1", 2, 0, "has no value -1"},
};

// Each row becomes a document that sets a single pin, for example { "format": 2, "pins": { "Gate
// In": "10V" } }, and is read without flags.
TEST(ScenarioValues, VoltsSamplesAndUnitsAsWritten) {
    for (const ValueCase &c : kValues) {
        const std::string text = std::string("{ \"format\": ") + std::to_string(c.format) + ", \"pins\": { \"" + c.pin +
                                 "\": " + c.json + " } }";
        const auto got = read(text);
        if (c.error != nullptr) {
            expectMessage(got, c.error, text);
            continue;
        }
        // The std::get after << runs only when the assertion fails, and then the variant does hold
        // the message. On success gtest skips the streamed part, so it can't throw.
        ASSERT_TRUE(std::holds_alternative<Read>(got)) << text << ": " << std::get<std::string>(got);
        // The document sets one pin, so its value is the first entry. at() throws on an empty
        // list, which fails the test instead of reading out of bounds.
        const PinValue &v = std::get<Read>(got).resolved.initial.at(0);
        // The one accepted row for a pin with labels is "Off", whose value is 0; another such row
        // would need an expected value of its own here. Samples are compared exactly, infinities
        // included, but -0.0f equals 0.0f, so the sign of a zero isn't checked.
        if (v.isEnum) EXPECT_EQ(v.enumValue, 0) << text;
        else EXPECT_EQ(v.sample, c.sample) << text;
    }
}

// What pxhost writes for a float reads back as that float: volts as the
// summary and the JSON write them, sample values as the CSV does, in files
// of both formats and on the command line; and the limits a refusal names
// are themselves accepted.
TEST(ScenarioValues, WhatPxhostWritesReadsBack) {
    // Both ends of the range, the smallest normal and subnormal floats, one subnormal between
    // them, and decimals with no exact binary form. NaN can't join this list, because it compares
    // unequal to itself and EXPECT_EQ would fail even on a correct round trip.
    const float floats[] = {std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::min(),
                            0.1f,
                            -0.2f,
                            1.0f,
                            3e-39f,
                            1e38f,
                            123456.79f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (const float f : floats) {
        const std::string volts = formatVoltsWithUnit(f), sample = shortestFloat(f);
        // The same float in three spellings: volts with the unit, a sample value with its unit,
        // and a plain format 1 number. JSON has no literal for infinity, so in format 1 the
        // infinite values are written as quoted text.
        const std::string texts[] = {"{ \"format\": 2, \"pins\": { \"Level 1\": \"" + volts + "\" } }",
                                     "{ \"format\": 2, \"pins\": { \"Level 1\": \"" + sample + " sample\" } }",
                                     std::isfinite(f)
                                         ? "{ \"format\": 1, \"pins\": { \"Level 1\": " + sample + " } }"
                                         : "{ \"format\": 1, \"pins\": { \"Level 1\": \"" + sample + "\" } }"};
        for (const std::string &text : texts) {
            const auto got = read(text);
            ASSERT_TRUE(std::holds_alternative<Read>(got)) << text << ": " << std::get<std::string>(got);
            EXPECT_EQ(std::get<Read>(got).resolved.initial.at(0).sample, f) << text;
        }
        // The same volts text once more through --set, with no file behind it, so that the command
        // line is held to the same round trip.
        ScenarioFlags flags;
        flags.sets = {"Level 1=" + volts};
        const auto got = read("", flags);
        ASSERT_TRUE(std::holds_alternative<Read>(got)) << volts << ": " << std::get<std::string>(got);
        EXPECT_EQ(std::get<Read>(got).resolved.initial.at(0).sample, f) << volts;
    }
    // 1e40 V is 1e39 as a sample, beyond the largest float, so this is refused with a message that
    // names both limits.
    const auto refused = read(R"j({ "format": 2, "pins": { "Level 1": "1e40" } })j");
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    const std::string &m = std::get<std::string>(refused);
    // Cuts the two limits out of "(at most 3.4028235e+39 V, 3.4028235e+38 sample)". Each search
    // starts where the one before it ended, and a search that starts at npos finds nothing, so
    // checking `close` alone covers all three.
    const size_t at = m.find("(at most "), comma = m.find(", ", at), close = m.find(')', comma);
    ASSERT_NE(close, std::string::npos) << m;
    // The 9 is the length of "(at most " and the 2 that of ", ", which leaves "3.4028235e+39 V"
    // and "3.4028235e+38 sample". Each keeps its unit, so both go into the same format 2 document
    // and both must give the largest float.
    for (const std::string &limit : {m.substr(at + 9, comma - at - 9), m.substr(comma + 2, close - comma - 2)}) {
        const auto got = read("{ \"format\": 2, \"pins\": { \"Level 1\": \"" + limit + "\" } }");
        ASSERT_TRUE(std::holds_alternative<Read>(got)) << limit << ": " << std::get<std::string>(got);
        EXPECT_EQ(std::get<Read>(got).resolved.initial.at(0).sample, std::numeric_limits<float>::max()) << limit;
    }
}

// A value the panel does not offer is given to the module as it is, with
// one line a pin naming the panel's range (the pin's own, or the host's
// default); a number that rounds to 0 says so.
TEST(ScenarioValues, OffThePanelOrTooSmallIsAWarning) {
    // The file and the flags both set "Rate Scale (Secs)" off its range, at 0.1 V and 20 V, and
    // two of the three "Level 1" events are off theirs. That gives two pins with more than one
    // offending value, while "Level 2=5" is in range and must stay silent.
    ScenarioFlags flags;
    flags.sets = {"Rate Scale (Secs)=20", "Level 2=5"};
    flags.ats = {"0:Level 1=100", "1:Level 1=-inf V", "2:Level 1=10", "3:Rate 1=1e-400"};
    const auto got = read(R"j({ "format": 2, "pins": { "Rate Scale (Secs)": "0.1" } })j", flags);
    ASSERT_TRUE(std::holds_alternative<Read>(got)) << std::get<std::string>(got);
    const Read &r = std::get<Read>(got);
    // Entry 0 is the file's 0.1 V and entry 1 the flag's 20 V: the flag is added after the file's
    // value and doesn't replace it in the list. 20 V arrives as 2.0f, not clamped to the panel's
    // 10 V.
    EXPECT_EQ(r.resolved.initial.at(1).sample, 2.0f);
    EXPECT_EQ(r.resolved.events.at(0).value.sample, 10.0f);
    // The whole list is compared, so order and count matter as well as the wording. The rounding
    // notice comes first, then one line for each pin off its range, which names the first
    // offending value and counts the rest.
    const std::vector<std::string> wanted = {
        "--at \"3:Rate 1=1e-400\": \"1e-400\" is nearer 0 than the smallest 32-bit float sample (1e-44 V, 1e-45 "
        "sample) and is read as 0 V",
        "s.json: /pins/Rate Scale (Secs): 0.1 V is outside the panel's range for \"Rate Scale (Secs)\", 0.5 to 10 V; the "
        "module is given it as it is (and 1 more of its values)",
        "--at \"0:Level 1=100\": 100 V is outside the panel's range for \"Level 1\", -10 to 10 V (the host's "
        "default); the module is given it as it is (and 1 more of its values)"};
    EXPECT_EQ(r.resolved.warnings, wanted);
    // Values exactly on an end of the range count as inside it: 10 and -10 V for a level, 0.5 V
    // for the rate scale.
    flags = {};
    flags.sets = {"Level 1=10", "Level 2=-10", "Rate Scale (Secs)=0.5", "Gate In=0"};
    const auto inRange = read("", flags);
    ASSERT_TRUE(std::holds_alternative<Read>(inRange)) << std::get<std::string>(inRange);
    EXPECT_TRUE(std::get<Read>(inRange).resolved.warnings.empty());
}

// The command line speaks volts whatever the file's format, and an event's
// label reads as it would be typed.
TEST(ScenarioValues, FlagsAreVoltsAndLabelsReadBack) {
    // The file is format 1 and the flags give bare numbers, so a flag read by the file's rule
    // would show: "Rate Scale (Secs)=1" must become 0.1f (1 V), not 1.0f.
    ScenarioFlags flags;
    flags.sets = {"Rate Scale (Secs)=1", "Overall Level=0.5 sample"};
    flags.ats = {"0:Gate In=10", "1:Release Stage=1 (Env off)"};
    const auto got = read(R"j({ "format": 1, "pins": { "Level 1": 0.5 } })j", flags);
    ASSERT_TRUE(std::holds_alternative<Read>(got)) << std::get<std::string>(got);
    const Read &r = std::get<Read>(got);
    // The file's pin comes first, then the two --set values in the order given, which is what the
    // indexes below rely on.
    ASSERT_EQ(r.resolved.initial.size(), 3u);
    EXPECT_EQ(r.resolved.initial[0].sample, 0.5f);
    EXPECT_EQ(r.resolved.initial[1].sample, 0.1f);
    EXPECT_EQ(r.resolved.initial[2].sample, 0.5f);
    ASSERT_EQ(r.resolved.events.size(), 2u);
    EXPECT_EQ(r.resolved.events[0].value.sample, 1.0f);
    EXPECT_EQ(r.resolved.events[0].label, "Gate In=10");
    EXPECT_EQ(r.resolved.events[1].label, "Release Stage=1 (Env off)");
    // The format 1 notice belongs to the file, so it appears once, however many flags follow.
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_NE(r.warnings[0].find("s.json: format 1: plain numbers are read as sample values (1.0 is 10 V)"),
              std::string::npos)
        << r.warnings[0];
}

// A flag overrides the file's value for a pin; the same pin set twice by the
// flags is refused, as a setting given twice is.
TEST(ScenarioValues, FlagOverridesTheFileButNotItself) {
    ScenarioFlags flags;
    flags.sets = {"Gate In=5"};
    const auto got = read(R"j({ "format": 2, "pins": { "Gate In": 10 } })j", flags);
    ASSERT_TRUE(std::holds_alternative<Read>(got)) << std::get<std::string>(got);
    // The file's 10 V is still in the list ahead of the flag, so the value that counts is the last
    // one: 5 V, or 0.5f.
    EXPECT_EQ(std::get<Read>(got).resolved.initial.back().sample, 0.5f);
    // Pin names match without regard to case, so these two name one pin. The message quotes each
    // flag as typed and the pin by its own name.
    flags.sets = {"Gate In=5", "gate in=10"};
    expectMessage(read("", flags), "--set \"gate in=10\": pin \"Gate In\" is set twice (also --set \"Gate In=5\")",
                  "set twice");
}

// --- Times ---------------------------------------------------------------------

struct TimeCase {
    // Pasted in as it stands, like ValueCase::json: a bare 11025 is a JSON number, and a time with
    // a unit carries its own quotes.
    const char *at; // JSON
    const char *rate;
    uint64_t frame;
    const char *error = nullptr;
};

// A time in seconds is multiplied by the rate: 250 ms is 0.25 * 44100 = 11025 frames, or 12000 at
// 48000 Hz, and 0.1 ms is 4.41 frames. A plain number is a frame at either rate. The rows give no
// length, so the default of 10 s sets the end: at 44100 Hz that is 441000 frames, and 441000
// itself is the first frame refused. 18446744073709551615 is the largest 64-bit unsigned value,
// which must be refused and not wrap round.
const TimeCase kTimes[] = {
    // Frames stay frames, seconds stay put when the rate changes.
    {"11025", "44100", 11025},
    {"11025", "48000", 11025},
    {"\"250ms\"", "44100", 11025},
    {"\"250ms\"", "48000", 12000},
    {"\"1.5s\"", "44100", 66150},
    {"\"1.5 s\"", "48000", 72000},
    {"\"66150\"", "48000", 66150},
    {"11025.0", "44100", 11025},
    // The nearest frame, halves away from zero: 4.41 -> 4, 0.5 -> 1.
    {"\"0.1ms\"", "44100", 4},
    {"\"0.125s\"", "4", 1},
    {"\"0s\"", "44100", 0},
    {"1.5", "44100", 0,
     "/events/0/at: a time is a whole number of frames (11025) or seconds with a unit "
     "(\"1.5s\", \"250ms\"), not 1.5"},
    {"\"1.5\"", "44100", 0, "a time is a whole number of frames"},
    {"\"1.5 min\"", "44100", 0, "a time is a whole number of frames"},
    {"\"nan s\"", "44100", 0, "a time is a whole number of frames"},
    {"-1", "44100", 0, "/events/0/at: the time must not be negative"},
    {"\"-1ms\"", "44100", 0, "the time must not be negative"},
    {"\"10s\"", "44100", 0,
     "/events/0/at: \"10s\" is frame 441000 at 44100 Hz, past the end of the render "
     "(441000 frames, the last is 440999)"},
    {"\"1e300s\"", "44100", 0, "\"1e300s\" is past the end of the render"},
    {"441000", "44100", 0, "frame 441000 is past the end of the render"},
    {"18446744073709551615", "44100", 0, "past the end of the render"},
    {"[[[0]]]", "44100", 0,
     "/events/0/at: a time is a whole number of frames (11025) or seconds with a unit "
     "(\"1.5s\", \"250ms\"), not an array"},
};

// The event's pin and value are the same valid pair in every row, so a refusal can come only from
// the time or the rate.
TEST(ScenarioTimes, FramesOrSecondsAtTheRendersRate) {
    for (const TimeCase &c : kTimes) {
        const std::string text = std::string("{ \"format\": 2, \"sample_rate\": ") + c.rate +
                                 ", \"events\": [ { \"at\": " + c.at + ", \"pin\": \"Gate In\", \"value\": 10 } ] }";
        const auto got = read(text);
        if (c.error != nullptr) {
            expectMessage(got, c.error, text);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Read>(got)) << text << ": " << std::get<std::string>(got);
        EXPECT_EQ(std::get<Read>(got).resolved.events.at(0).frame, c.frame) << text;
    }
}

// The flag splits TIME from PIN=VALUE at a colon and then reads the time as the file does. The
// rate comes from a flag here too, so 1.5s is 1.5 * 48000 = 72000, while the bare 66150 stays as
// it is.
TEST(ScenarioTimes, AtFlagTakesTheSameTimes) {
    ScenarioFlags flags;
    flags.sampleRate = "48000";
    flags.ats = {"1.5s:Gate In=10", "250 ms:Gate In=0", "66150:Gate In=10"};
    const auto got = read("", flags);
    ASSERT_TRUE(std::holds_alternative<Read>(got)) << std::get<std::string>(got);
    const auto &events = std::get<Read>(got).resolved.events;
    ASSERT_EQ(events.size(), 3u);
    // Events come back in the order given, not sorted by time: frame 72000 stands before frame
    // 12000.
    EXPECT_EQ(events[0].frame, 72000u);
    EXPECT_EQ(events[1].frame, 12000u);
    EXPECT_EQ(events[2].frame, 66150u);
    // With a fraction and no unit, 1.5 could be neither a frame nor clearly seconds, so it is
    // refused and not rounded.
    flags.ats = {"1.5:Gate In=10"};
    expectMessage(read("", flags), "--at \"1.5:Gate In=10\": a time is a whole number of frames", "1.5");
    flags.ats = {"Gate In=10"};
    expectMessage(read("", flags), "--at \"Gate In=10\": expected TIME:PIN=VALUE", "no time");
}

// --- Format ----------------------------------------------------------------------

struct FormatCase {
    // A whole document, unlike the value and time tables, because the format field itself is what
    // varies.
    const char *text;
    const char *error; // null: read as format 2 or 3, no warning
};

// Without a format, a plain 10 for a signal pin could be 10 V (1.0f) or the sample 10.0 (100 V),
// so the file is refused. "Sustain Point" and "Release Stage" take values from a list, where volts
// and samples play no part, so a file that sets just those reads without one.
const FormatCase kFormats[] = {
    {R"j({ "pins": { "Gate In": 10 } })j",
     "s.json: /pins/Gate In: the file sets the signal pin \"Gate In\" but does not say its format: add \"format\": 2 "
     "if its values are volts, or \"format\": 1 if they are sample values"},
    {R"j({ "events": [ { "at": 0, "pin": 0, "value": "10 V" } ] })j",
     "s.json: /events/0: the file sets the signal pin"},
    {R"j({ "pins": { "Sustain Point": 3, "Release Stage": "8" }, "frames": 10 })j", nullptr},
    {R"j({ "format": 2 })j", nullptr},
    {R"j({ "format": 3 })j", nullptr},
    {R"j({ "format": 3, "pins": { "Gate In": 10 }, "inputs": { "Rate 1": "dc:5V" } })j", nullptr},
    {R"j({ "format": 4 })j", "s.json: /format: unknown format 4 (this pxhost reads format 3, values in volts with "
                             "signals into inputs; format 2, values in volts; and format 1, sample values)"},
    // Signals into inputs came with format 3: an older file that has them
    // was written for a newer pxhost, or without a format at all.
    {R"j({ "format": 2, "inputs": { "Gate In": "dc:5V" } })j",
     "s.json: /inputs: signals into inputs are read from files of \"format\": 3 on: write \"format\": 3 (values in "
     "volts, as in format 2)"},
    {R"j({ "inputs": { "Gate In": "dc:5V" } })j", "s.json: /inputs: signals into inputs are read from files of"},
    {R"j({ "format": 3, "inputs": { "Gate In": 5 } })j",
     "s.json: /inputs/Gate In: an input is a signal as text (\"sine:220Hz:5V\""},
    {R"j({ "format": 3, "inputs": [ "dc:5V" ] })j",
     "s.json: /inputs: expected an object of pin names and signals, not an array"},
    {R"j({ "format": "2" })j", "s.json: /format: unknown format \"2\""},
    {R"j({ "format": 2, "format": 2 })j", "s.json: /format: given twice"},
};

// An accepted row must also read without a warning. Format 1 always brings its notice, as the
// tests above show, so it has no accepted row here.
TEST(ScenarioFormat, MarkedUnmarkedAndUnknown) {
    for (const FormatCase &c : kFormats) {
        const auto got = read(c.text);
        if (c.error != nullptr) {
            expectMessage(got, c.error, c.text);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Read>(got)) << c.text << ": " << std::get<std::string>(got);
        EXPECT_TRUE(std::get<Read>(got).warnings.empty()) << c.text;
    }
}

// --- Bounds ------------------------------------------------------------------------

std::string repeat(const std::string &s, size_t n) {
    std::string out;
    // One caller asks for a million copies, so the full size is reserved up front to spare the
    // string its repeated growth.
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// `text` is a std::string and not a char pointer because some documents hold NUL bytes and others
// are built at run time. Failures are reported by `name`, as a text may be 10 MB long.
struct BoundCase {
    std::string name;
    std::string text;
    const char *sampleRate; // a flag, or null
    const char *error;
};

TEST(ScenarioBounds, RefusedInOneShortLine) {
    // 100000 arrays inside one another: code that recurses once per level could run out of stack,
    // in reading the value as much as in freeing it or in printing it for the message.
    const std::string deep = repeat("[", 100000) + repeat("]", 100000);
    const std::string huge(10'000'000, 'x');
    // Texts with NUL bytes give their length, since a string built from a bare literal would end
    // at the first one. In "nul_after_the_document" the JSON takes 29 bytes, so the NUL is byte 30
    // counted from 1, and 29 + 1 + 7 for "garbage" makes the 37. In "too_many_events" a million
    // events are followed by an empty one, whose index 1000000 is the first past the limit; the
    // count is what must be reported, not its missing fields.
    const BoundCase cases[] = {
        // Nesting where a value belongs, in each place one can stand.
        {"deep_frames", "{ \"frames\": " + deep + " }", nullptr,
         "s.json: /frames: expected an integer length in frames, not an array"},
        {"deep_pin_value", "{ \"format\": 2, \"pins\": { \"Gate In\": " + deep + " } }", nullptr,
         "s.json: /pins/Gate In: a pin value is a number or text, not an array"},
        {"deep_event_pin", "{ \"events\": [ { \"at\": 0, \"pin\": " + deep + ", \"value\": 1 } ] }", nullptr,
         "s.json: /events/0/pin: a pin is named by its name or its index, not an array"},
        {"deep_root", deep, nullptr, "s.json: /: expected a JSON object with the scenario's fields, not an array"},
        // Text of any size is echoed cut short.
        {"long_value", "{ \"format\": 2, \"pins\": { \"Gate In\": \"" + huge + "\" } }", nullptr,
         "not \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\""},
        {"long_key", "{ \"" + huge + "\": 1 }", nullptr, "s.json: /xxxxxxxx"},
        {"long_pin_name", "{ \"format\": 2, \"pins\": { \"" + huge + "\": 1 } }", nullptr, "unknown pin \"xxxx"},
        {"long_bad_token", "{ \"frames\": \"" + huge + "\n\" }", nullptr,
         "s.json: not valid JSON: parse error at line"},
        {"utf16_with_mark", std::string("\xff\xfe{\0}\0", 6), nullptr,
         "s.json: the file is UTF-16 text, not UTF-8: save it as UTF-8"},
        {"utf16_big_endian_unmarked", std::string("\0{\0}", 4), nullptr, "s.json: the file is UTF-16 text, not UTF-8"},
        {"utf16_little_endian_unmarked", std::string("{\0}\0", 4), nullptr,
         "s.json: the file is UTF-16 text, not UTF-8"},
        // JSON holds no NUL byte; the parser would stop at one and take
        // the file for complete.
        {"nul_after_the_document", std::string("{ \"format\": 2, \"frames\": 10 }\0garbage", 37), nullptr,
         "s.json: byte 30 is a NUL byte (0x00): a scenario is JSON text"},
        {"nul_in_a_value", std::string("{ \"format\": 2, \"pins\": { \"Gate In\": \"1\0\" } }", 44), nullptr,
         "is a NUL byte (0x00)"},
        {"only_nul_bytes", std::string(64, '\0'), nullptr,
         "s.json: byte 1 is a NUL byte (0x00): a scenario is JSON text, and this file holds nothing but NUL bytes"},
        {"control_bytes", "{ \"format\": 2, \"pins\": { \"Gate In\": \"a\\u001bb\" } }", nullptr, "not \"a\\x1bb\""},
        // \u0000 would end a file or pin name where the module or the file
        // system reads it, the rest unread.
        {"nul_in_a_file_name", "{ \"format\": 3, \"inputs\": { \"Gate In\": \"a.wav\\u0000evil\" } }", nullptr,
         "s.json: /inputs/Gate In: \"a.wav\\x00evil\" holds a NUL character (\\u0000)"},
        {"nul_in_a_pin_name", "{ \"format\": 2, \"pins\": { \"Gate\\u0000In\": 1 } }", nullptr,
         "s.json: /pins/Gate\\x00In: \"Gate\\x00In\" holds a NUL character"},
        {"nul_in_an_event", "{ \"events\": [ { \"at\": 0, \"pin\": \"Gate In\\u0000\", \"value\": 1 } ] }", nullptr,
         "s.json: /events/0/pin: \"Gate In\\x00\" holds a NUL character"},
        // The events a scenario may hold.
        {"too_many_events",
         "{ \"events\": [" + repeat("{ \"at\": 0, \"pin\": 0, \"value\": 0 },", 1'000'000) + "{ } ] }", nullptr,
         "s.json: /events/1000000: more than 1000000 events, the most a scenario may hold"},
        {"too_many_pin_values",
         "{ \"pins\": {" +
             [] {
                 std::string keys;
                 // The loop includes 65536, so it writes 65537 keys, p0 to p65536, and the last of
                 // them is the first over the limit. Each key ends in a comma, which is why one
                 // more key follows the lambda.
                 for (int i = 0; i <= 65536; ++i) keys += "\"p" + std::to_string(i) + "\": 0,";
                 return keys;
             }() +
             "\"last\": 0 } }",
         nullptr, "s.json: /pins/p65536: more than 65536 pin values, the most a scenario may hold"},
        // Rates the module would not see as they are, and lengths of no frame.
        {"rate_zero", "{}", "0",
         "--sample-rate: the sample rate must be above 0 and a normal 32-bit float, "
         "1.1754944e-38 Hz to 10000000 Hz, not 0"},
        {"rate_underflows_to_zero", "{}", "1e-46", "not 1e-46"},
        {"rate_subnormal", "{}", "1e-40", "not 1e-40"},
        {"rate_nan", "{}", "nan", "not nan"},
        {"rate_too_high", "{}", "1e8", "10000000 Hz, not 100000000"},
        {"default_length_no_frame", "{}", "0.01",
         "--sample-rate: the default length of 10 s is shorter than one frame at 0.01 Hz; give the length with "
         "--frames or --seconds"},
        {"seconds_no_frame", "{ \"seconds\": 1e-9 }", nullptr,
         "s.json: /seconds: 1e-09 s is shorter than one frame at 44100 Hz"},
        {"seconds_too_long", "{ \"seconds\": 1e9 }", nullptr,
         "s.json: /seconds: 1000000000 s is 44100000000000 frames at 44100 Hz, more than a render's 4294967296 "
         "frames (one turn of the 32-bit sample clock)"},
        {"frames_longest", "{ \"frames\": 4294967296 }", nullptr, nullptr},
        {"frames_too_long", "{ \"frames\": 4294967297 }", nullptr,
         "s.json: /frames: the length must be 1 to 4294967296"},
        {"frames_zero", "{ \"frames\": 0 }", nullptr, "s.json: /frames: the length must be 1"},
        {"frames_huge", "{ \"frames\": 18446744073709551615 }", nullptr,
         "length in frames 18446744073709551615 is too large"},
        {"duplicate_event_field", "{ \"events\": [ { \"at\": 0, \"at\": 1 } ] }", nullptr,
         "s.json: /events/0/at: given twice"},
        // A pin set twice in the file, however it is spelled.
        {"duplicate_pin", "{ \"format\": 2, \"pins\": { \"Gate In\": 1, \"Gate In\": 2 } }", nullptr,
         "s.json: /pins/Gate In: pin \"Gate In\" is set twice (also s.json: /pins/Gate In); set it once"},
        {"pin_by_name_and_index", "{ \"format\": 2, \"pins\": { \" gate in\": 1, \"0\": 2 } }", nullptr,
         "s.json: /pins/0: pin \"Gate In\" is set twice (also s.json: /pins/ gate in)"},
    };
    for (const BoundCase &c : cases) {
        // New flags for each row, so that a sample rate from one case can't carry over into the
        // next.
        ScenarioFlags flags;
        // A null rate leaves the flag unset, and the default of 44100 Hz applies: 1e9 s is then
        // 44100000000000 frames, and 1e-9 s far less than one.
        if (c.sampleRate != nullptr) flags.sampleRate = c.sampleRate;
        const auto got = read(c.text, flags);
        // The one accepted row is the longest length, 4294967296 frames. read() stops at the
        // resolved scenario, so nothing of that length is rendered.
        if (c.error == nullptr) {
            EXPECT_TRUE(std::holds_alternative<Read>(got)) << c.name << ": " << std::get<std::string>(got);
            continue;
        }
        expectMessage(got, c.error, c.name);
    }
}

// The pins' sample buffers stay within their bound, named in one line.
TEST(ScenarioBounds, PinStorage) {
    // A sample is a 4-byte float, so 64 pins of 2^20 frames take 64 * 4 MB = 256 MB, which is
    // exactly the bound and still allowed. One pin more is refused below.
    EXPECT_NO_THROW(checkPinStorage(21, 1 << 20, "--block-size"));
    EXPECT_NO_THROW(checkPinStorage(64, 1 << 20, "--block-size"));
    // Caught by hand and not with EXPECT_THROW, because the text of the message is checked too.
    // ADD_FAILURE reports the case where nothing is thrown.
    try {
        checkPinStorage(65, 1 << 20, "--block-size");
        ADD_FAILURE() << "65 pins of 2^20 frames accepted";
    } catch (const UsageError &e) {
        EXPECT_STREQ(e.what(), "--block-size: 65 pins of 1048576 frames need more than the 256 MB of sample "
                               "buffers a render may use; give a smaller block size");
    }
}

// --- Files, through the pxhost binary ------------------------------------------------

// pxhost render of the envelope in a folder of its own (see PxhostRun).
class ScenarioFiles : public pxtest::PxhostRun {
protected:
    using Result = pxtest::Result;
    // Hides the base class's run() and puts the render command and the module in front of `args`,
    // which stay shell text, so a test can add a redirection. The timeout turns a read that blocks
    // or never ends into a failure: it stops pxhost after 20 s and exits with 124, not the status
    // a test expects.
    Result run(const std::string &args) const {
        return PxhostRun::run("render '" ENVELOPE_PXP "' " + args, "timeout 20 '" PXHOST_BIN "'");
    }
};

// What is not a regular file is named for what it is, and never read: a FIFO
// without a writer would hang a reader, /dev/zero never ends.
TEST_F(ScenarioFiles, OnlyRegularFilesOrStandardInput) {
    fs::create_directory(dir() / "folder");
    ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0600), 0);
    // 16 bytes of JSON and 1048576 spaces, so just over 1 MB and still a valid scenario. The same
    // file can therefore show both the refusal at a limit of 1 and the success at 2.
    write("big.json", "{ \"frames\": 10 }" + std::string(1 << 20, ' '));
    write("locked.json", "{}");
    // Takes every permission away, so that opening the file fails for an ordinary user.
    fs::permissions(dir() / "locked.json", fs::perms::none);
    struct Case {
        std::string args;
        const char *message;
    };
    // A message that ends in a newline gives the whole line; the one for --sample-rate gives just
    // its start, as the range that follows is checked in the bounds test. Standard input has to
    // meet the same size limit as a named file.
    const Case cases[] = {
        {"folder", "pxhost: folder: cannot read the scenario file: it is a folder\n"},
        {"fifo", "pxhost: fifo: cannot read the scenario file: it is a FIFO (named pipe), not a regular file; to "
                 "read a pipe, give - and redirect it to standard input\n"},
        {"/dev/zero",
         "pxhost: /dev/zero: cannot read the scenario file: it is a character device, not a regular file\n"},
        {"none.json", "pxhost: none.json: cannot read the scenario file: no such file\n"},
        {"big.json --max-scenario-mb 1",
         "pxhost: big.json: the scenario is larger than 1 MB, the limit (raise it with --max-scenario-mb)\n"},
        {"- --max-scenario-mb 1 < big.json",
         "pxhost: standard input: the scenario is larger than 1 MB, the limit (raise it with --max-scenario-mb)\n"},
        {"big.json --max-scenario-mb 0", "pxhost: --max-scenario-mb: the limit must be 1 to 4096 MB, not 0\n"},
        {"--frames 1.5s",
         "pxhost: --frames: expected a whole number of frames (--seconds takes seconds), not \"1.5s\"\n"},
        {"--sample-rate 1e-46", "pxhost: --sample-rate: the sample rate must be above 0 and a normal 32-bit float"},
        {"--seconds 1e400",
         "pxhost: --seconds: \"1e400\" is too large for a number pxhost reads (at most about 1.8e308)\n"},
    };
    for (const Case &c : cases) {
        const Result r = run(c.args);
        // 2 is the status for input pxhost refuses. It also tells a refusal from a run the timeout
        // had to stop.
        EXPECT_EQ(r.status, 2) << c.args << ": " << r.err;
        // Compares as much of stderr as the expected message is long. If stderr is shorter, substr
        // returns what there is and the comparison fails without throwing.
        EXPECT_EQ(r.err.substr(0, std::string(c.message).size()), c.message) << c.args;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
    }
    // Root reads a file whatever its permissions, so this check would fail where the tests run as
    // root, as they often do in containers.
    if (::geteuid() != 0) {
        const Result r = run("locked.json");
        EXPECT_EQ(r.err, "pxhost: locked.json: cannot read the scenario file: permission denied\n");
    }
    // Within the raised limit the same file reads.
    EXPECT_EQ(run("big.json --max-scenario-mb 2").status, 0);
}

// "-" reads the scenario from standard input; a format 1 file renders the
// same samples as its format 2 form in volts, after one warning line.
TEST_F(ScenarioFiles, StandardInputAndFormatOne) {
    // At 4 Hz the numbers stay small: 6 frames are 1.5 s. The rate scale of 0.1 is a sample value
    // here and equals the 1 V in v2.json.
    write("v1.json", R"j({ "format": 1, "sample_rate": 4, "frames": 6, "pins": { "Rate Scale (Secs)": 0.1 },
        "events": [ { "at": 0, "pin": "Gate In", "value": 1 }, { "at": 2, "pin": "Gate In", "value": 0 } ] })j");
    // The same scenario in volts: "10 V" is the sample 1, and "500ms" at 4 Hz is 0.5 * 4 = frame
    // 2, where v1.json has its second event.
    write("v2.json", R"j({ "format": 2, "sample_rate": 4, "frames": 6, "pins": { "Rate Scale (Secs)": 1 },
        "events": [ { "at": 0, "pin": "Gate In", "value": "10 V" }, { "at": "500ms", "pin": "Gate In", "value": 0 } ] })j");
    const Result v1 = run("v1.json --csv v1.csv");
    EXPECT_EQ(v1.status, 0) << v1.err;
    // All of stderr is compared, so a second warning would fail the test as well.
    EXPECT_EQ(v1.err, "pxhost: warning: v1.json: format 1: plain numbers are read as sample values (1.0 is 10 V); "
                      "write volts and \"format\": 2 to keep the file as it is meant\n");
    // The shell opens v2.json after the cd into the test's folder, so the relative name works for
    // the redirection just as it does for --csv.
    const Result v2 = run("- --csv v2.csv < v2.json");
    EXPECT_EQ(v2.status, 0) << v2.err;
    EXPECT_EQ(v2.err, "");
    // Inside the fixture read() is the member that returns a file's bytes; it hides the function
    // of the same name that resolves a scenario.
    const std::string csv1 = read("v1.csv");
    // Shows that the CSV has content before the two are compared. A file that isn't there reads as
    // an empty string, so without this check two renders that wrote nothing would count as equal.
    EXPECT_NE(csv1.find("0.25"), std::string::npos) << csv1;
    EXPECT_EQ(csv1, read("v2.csv"));
}

} // namespace
