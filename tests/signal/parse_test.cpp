// The signal's text: every accepted form with what it means, and every
// refused one with the words of its one-line message.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pxhost/core/errors.h"
#include "pxhost/signal/signal.h"

namespace {

using pxhost::UsageError;
using pxhost::signal::parseSignal;
using pxhost::signal::SignalSpec;
using Kind = SignalSpec::Kind;

// Drives parseSignal with tables of texts and checks either the SignalSpec it returns or the
// UsageError it throws. The generator tables compare kind, frequency, volts and the rest for exact
// equality, the file table checks how a path is joined to a base directory and split from its
// channel, and the refusal table checks parts of the message. A new spelling or rule is added as a
// row; the loops below each table need no change. Only the last test writes to the disk, because
// there the answer depends on whether a file exists.
struct Accepted {
    const char *text;
    Kind kind;
    // In Hz after scaling, so 1.5kHz is 1500.0. It is 0.0 for kinds that take no frequency, and
    // also for a bare impulse, which does accept one.
    double frequency;
    // In volts after scaling, so 250mV is 0.25. Only dc may go below zero.
    double volts;
    // Stays 1 where no seed is given, even for kinds that refuse one.
    uint64_t seed;
};

TEST(SignalParse, GeneratorsWithTheirDefaultsAndUnits) {
    // Parameters may come in either order, and kind and parameter names in any case. The extremes
    // are deliberate: 5e-324 is the smallest positive double and must not be taken for zero, and
    // 18446744073709551615 is the largest uint64_t, which a detour through double or a signed type
    // would spoil.
    const Accepted cases[] = {
        {"sine", Kind::Sine, 440.0, 5.0, 1},
        {"SINE:220Hz", Kind::Sine, 220.0, 5.0, 1},
        {"sine:220Hz:2V", Kind::Sine, 220.0, 2.0, 1},
        {"sine:2V:220Hz", Kind::Sine, 220.0, 2.0, 1},
        {"Sine:+1e3Hz:250mV", Kind::Sine, 1000.0, 0.25, 1},
        {"sine:5e-324Hz", Kind::Sine, 5e-324, 5.0, 1},
        {"saw:1.5kHz", Kind::Saw, 1500.0, 5.0, 1},
        {"square:500mV", Kind::Square, 440.0, 0.5, 1},
        {"square:0V", Kind::Square, 440.0, 0.0, 1},
        {"noise", Kind::Noise, 0.0, 5.0, 1},
        {"noise:seed=7:2V", Kind::Noise, 0.0, 2.0, 7},
        {"NOISE:SEED=18446744073709551615", Kind::Noise, 0.0, 5.0, 18446744073709551615ull},
        {"impulse", Kind::Impulse, 0.0, 5.0, 1},
        {"impulse:2Hz:10V", Kind::Impulse, 2.0, 10.0, 1},
        {"dc", Kind::Dc, 0.0, 5.0, 1},
        {"dc:-2.5V", Kind::Dc, 0.0, -2.5, 1},
        {"dc:-1e38V", Kind::Dc, 0.0, -1e38, 1},
        {"silence", Kind::Silence, 0.0, 0.0, 1},
    };
    for (const Accepted &c : cases) {
        const SignalSpec s = parseSignal(c.text, "--input");
        EXPECT_EQ(s.kind, c.kind) << c.text;
        // Exact equality, with no tolerance: a change to the unit scaling that rounds differently
        // fails here.
        EXPECT_EQ(s.frequencyHz, c.frequency) << c.text;
        EXPECT_EQ(s.amplitudeVolts, c.volts) << c.text;
        EXPECT_EQ(s.seed, c.seed) << c.text;
        // The spec keeps the text as it was written, capitals included, not a normalised form.
        EXPECT_EQ(s.text, c.text);
        // The kind decides, not the values: square:0V never leaves zero and still must not report
        // itself constant.
        EXPECT_EQ(s.constant(), c.kind == Kind::Dc || c.kind == Kind::Silence) << c.text;
    }
}

TEST(SignalParse, GateAndPulseWithTheirDutyAndOffset) {
    const struct {
        const char *text;
        Kind kind;
        // The duty is a fraction, not a percentage: 25% is 0.25 and 0.5% is 0.005. Unset, it is
        // 0.5, which the noise row expects too although noise refuses a duty. An offset may be
        // negative where these kinds' amplitude may not.
        double frequency, volts, offset, duty;
    } cases[] = {
        {"gate", Kind::Gate, 440.0, 5.0, 0.0, 0.5},
        {"gate:2Hz:10V:duty=25%", Kind::Gate, 2.0, 10.0, 0.0, 0.25},
        {"PULSE:DUTY=0.5%:1kHz", Kind::Pulse, 1000.0, 5.0, 0.0, 0.005},
        {"pulse:2V:offset=-500mV", Kind::Pulse, 440.0, 2.0, -0.5, 0.5},
        {"noise:5V:offset=5V", Kind::Noise, 0.0, 5.0, 5.0, 0.5},
    };
    for (const auto &c : cases) {
        const SignalSpec s = parseSignal(c.text, "--input");
        EXPECT_EQ(s.kind, c.kind) << c.text;
        EXPECT_EQ(s.frequencyHz, c.frequency) << c.text;
        EXPECT_EQ(s.amplitudeVolts, c.volts) << c.text;
        EXPECT_EQ(s.offsetVolts, c.offset) << c.text;
        EXPECT_EQ(s.duty, c.duty) << c.text;
        EXPECT_FALSE(s.constant()) << c.text;
    }
}

TEST(SignalParse, AnythingElseIsAFileWithItsChannel) {
    namespace fs = std::filesystem;
    // Built with fs::path, as the expected paths are, so the comparison holds whichever separator
    // the platform uses.
    const std::string base = (fs::path("scenes") / "a").string();
    const struct {
        const char *text;
        std::string path;
        // The text after the #, kept as a string even when it is a number, and empty when there is
        // no #.
        const char *channel;
    } cases[] = {
        {"voice.wav", (fs::path(base) / "voice.wav").string(), ""},
        {"voice.wav#2", (fs::path(base) / "voice.wav").string(), "2"},
        {"env.csv#Env Out", (fs::path(base) / "env.csv").string(), "Env Out"},
        {"take:1.wav", (fs::path(base) / "take:1.wav").string(), ""},
        {"sine.wav", (fs::path(base) / "sine.wav").string(), ""},
        {"./dc", (fs::path(base) / "./dc").string(), ""},
        {"saw2.wav", (fs::path(base) / "saw2.wav").string(), ""},
        {"triangle", (fs::path(base) / "triangle").string(), ""},
    };
    for (const auto &c : cases) {
        const SignalSpec s = parseSignal(c.text, "--input", base);
        EXPECT_EQ(s.kind, Kind::File) << c.text;
        EXPECT_EQ(s.path, c.path) << c.text;
        EXPECT_EQ(s.channel, c.channel) << c.text;
    }
    // An absolute path must ignore the base; the file need not exist for this.
    const std::string absolute = fs::absolute("x.wav").string();
    EXPECT_EQ(parseSignal(absolute, "--input", base).path, absolute);
    EXPECT_EQ(parseSignal("x.wav", "--input").path, "x.wav");
    // The colon after a drive letter must not be read as the start of a generator's parameters.
    for (const char *drive : {"C:\\sounds\\x.wav", "d:/x.wav", "D:x"}) {
        EXPECT_EQ(parseSignal(drive, "--input").kind, Kind::File) << drive;
        EXPECT_EQ(parseSignal(drive, "--input").channel, "") << drive;
    }
}

TEST(SignalParse, RefusedInOneLineNamingTheFault) {
    const struct {
        const char *text;
        // A fragment that must occur somewhere in the message, not the whole of it. For the joint
        // limit, a sample is a tenth of the voltage (5 V gives 0.5): 3e39V and 1e39V give 3e38 and
        // 1e38, each within a float's 3.4e38, but their sum of 4e38 is not.
        const char *message;
    } cases[] = {
        {"", "no signal given"},
        {"sien:220Hz", "no signal kind is called \"sien\"; did you mean \"sine:220Hz\"?"},
        {"squre", "did you mean \"square\"?"},
        {"Nois:2V", "did you mean \"noise:2V\"?"},
        {"triangle:220Hz", "no signal kind is called \"triangle\" (the kinds: sine, saw"},
        {"sine220Hz", "after a colon; did you mean \"sine:220Hz\"?"},
        {"sine:220", "the number 220 has no unit: write 220Hz for a frequency, 220V or 220mV"},
        {"dc:-3", "the number -3 has no unit"},
        {"sine:220HzHz", "has two units: write 220Hz"},
        {"dc:2VV", "has two units: write 2V"},
        {"dc:2mVV", "has two units: write 2mV"},
        {"sine:2VHz", "has two units: write 2V"},
        {"sine:5Vrms", "has no unit pxhost knows (\"Vrms\")"},
        {"sine:5W", "has no unit pxhost knows (\"W\")"},
        {"sine:loud", "\"loud\" is no parameter"},
        {"sine:220Hz:440Hz", "the frequency is given twice (440Hz is the second)"},
        {"saw:5V:1V", "the amplitude is given twice"},
        {"sine:0Hz", "the frequency must be a positive, finite number of Hz, not 0Hz"},
        {"sine:-5Hz", "must be a positive, finite number of Hz"},
        {"sine:nanHz", "must be a positive, finite number of Hz"},
        {"square:infkHz", "must be a positive, finite number of Hz"},
        {"sine:1e400Hz", "must be a positive, finite number of Hz"},
        {"sine:1e-400Hz", "must be a positive, finite number of Hz, not 1e-400Hz (below the smallest positive double"},
        {"sine:-1e-400Hz", "must be a positive, finite number of Hz, not -1e-400Hz"},
        {"dc:5MV", "\"5MV\": units are case-sensitive and M is mega, which pxhost does not take: write 5mV (pxhost "
                   "takes Hz, kHz, V and mV, written so)"},
        {"sine:220HZ", "units are case-sensitive: write 220Hz (pxhost takes"},
        {"sine:1KHZ", "units are case-sensitive: write 1kHz"},
        {"sine:1khz", "units are case-sensitive: write 1kHz"},
        {"dc:5v", "units are case-sensitive: write 5V"},
        {"sine:1MHz", "has no unit pxhost knows (\"MHz\")"},
        {"sine:1mHz", "has no unit pxhost knows (\"mHz\")"},
        {"sine:220hzHz", "has two units: write 220Hz"},
        {"dc:nanV", "the amplitude must be a finite voltage"},
        {"dc:-infV", "the amplitude must be a finite voltage"},
        {"dc:4e39V", "beyond what a sample holds"},
        {"dc:1e400mV", "the amplitude must be a finite voltage"},
        {"sine:-5V", "the amplitude of sine is its peak, 0 V or more (-5V); only dc takes a negative level"},
        {"silence:5V", "silence takes no parameters"},
        {"silence:220Hz", "silence takes no frequency, nor any other parameter"},
        {"silence:x", "silence takes no parameters"},
        {"dc:440Hz", "dc takes no frequency"},
        {"noise:440Hz", "noise takes no frequency"},
        {"sine:seed=3", "only noise takes a seed"},
        {"noise:seed=x", "is no seed"},
        {"noise:seed=-1", "is no seed"},
        {"noise:seed=18446744073709551616", "is no seed"},
        {"noise:seed=1:seed=2", "the seed is given twice"},
        {"square:duty=25%", "only gate and pulse take a duty"},
        {"gate:duty=0%", "is no duty: a duty is the part of each period at the high level, more than 0 %"},
        {"gate:duty=100%", "is no duty"},
        {"gate:duty=25", "is no duty"},
        {"gate:duty=25%%", "is no duty"},
        {"gate:duty=nan%", "is no duty"},
        {"gate:duty=25%:duty=30%", "the duty is given twice (duty=30% is the second)"},
        {"sine:offset=1V", "only noise, gate and pulse take an offset"},
        {"dc:offset=1V", "only noise, gate and pulse take an offset (dc's level is its amplitude"},
        {"noise:offset=5", "is no offset: an offset is a voltage"},
        {"noise:offset=5Hz", "is no offset"},
        {"noise:offset=nanV", "the offset must be a finite voltage"},
        {"noise:offset=1V:offset=2V", "the offset is given twice"},
        {"noise:3e39V:offset=1e39V", "the offset and the amplitude together reach beyond what a sample holds"},
        {"sine::5V", "an empty parameter"},
        {"sine:", "an empty parameter"},
        {"voice.wav#", "no channel after the #"},
        {"voice.wav#0", "channels are counted from 1"},
        {"#2", "no file before the #"},
    };
    for (const auto &c : cases) {
        try {
            parseSignal(c.text, "--input In");
            // Not fatal, so the remaining rows still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const UsageError &e) {
            const std::string m = e.what();
            // rfind from position 0 can match only at the very start, so this is a test for the
            // prefix: the caller's label, then a colon.
            EXPECT_EQ(m.rfind("--input In: ", 0), 0u) << m;
            EXPECT_NE(m.find(c.message), std::string::npos) << c.text << ": " << m;
            EXPECT_EQ(m.find('\n'), std::string::npos) << m;
        }
    }
}

// A word near a kind is a file when a file of that name is there.
TEST(SignalParse, AWordNearAKindIsAFileThatExists) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "pxhost_signal_parse_near";
    fs::create_directories(dir);
    {
        // An empty file will do, since parsing only has to find it. It is closed before remove_all
        // because Windows will not delete an open file.
        std::FILE *f = std::fopen((dir / "sines").string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    EXPECT_EQ(parseSignal("sines", "--input", dir.string()).kind, Kind::File);
    // The same word without the directory finds no file and is taken for a misspelt sine.
    EXPECT_THROW(parseSignal("sines", "--input"), UsageError);
    fs::remove_all(dir);
}

} // namespace
