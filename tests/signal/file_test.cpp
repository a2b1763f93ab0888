// Files as inputs: what pxhost writes comes back bit for bit (its WAV and
// CSV; FLAC and AIFF through libsndfile), the WAV variants pxhost's own
// reader takes, the damaged and hostile files it refuses in one line, the
// channels, a file shorter than the render, and a file at another rate.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "pxhost/core/errors.h"
#include "pxhost/output/output.h"
#include "pxhost/signal/file_readers.h"
#include "pxhost/signal/resampler.h"
#include "pxhost/signal/signal.h"

namespace {

namespace fs = std::filesystem;
using namespace pxhost::signal;
using pxhost::UsageError;

// Each test gets a fresh directory, and signal texts such as "two.wav#2" are resolved against it.
// Tests put files there with writeWithPxhost() or write(), then either play them through
// openSignal() with read(), collect the error line with refusal(), or call a reader directly on
// path().
class SignalFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock count sets the directory's name apart from the one an earlier test made, so
        // files that share a name, such as two.wav or long.wav, do not meet across tests.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        m_dir = fs::temp_directory_path() / ("pxhost_signal_" + std::to_string(now));
        fs::create_directories(m_dir);
    }
    void TearDown() override {
        // The overload with an error code does not throw for a file system error, so a directory
        // that cannot be removed does not fail a test whose checks have passed.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string path(const std::string &name) const { return (m_dir / name).string(); }

    void write(const std::string &name, const std::string &bytes) const {
        // Binary mode matters on Windows, where text mode would turn each \n into \r\n and so
        // change both WAV bytes and the line ends that the CSV cases spell out.
        std::ofstream out(m_dir / name, std::ios::binary);
        out << bytes;
    }

    // Channel-major samples through one of pxhost's own writers.
    void writeWithPxhost(const std::string &name, double rate, const std::vector<std::vector<float>> &channels) const {
        using namespace pxhost::output;
        // The suffix alone chooses the writer: .csv takes the CSV one, and any other name goes to
        // makeAudioOutput(). The length check comes first because substr() would throw if its
        // start wrapped round for a name shorter than four characters.
        const bool csv = name.size() > 4 && name.substr(name.size() - 4) == ".csv";
        auto sink = csv ? makeCsvOutput(path(name)) : makeAudioOutput(path(name));
        RenderInfo info;
        info.settings.sampleRate = rate;
        info.settings.blockSize = 1000;
        // The first channel sets the length for the whole file, so there must be at least one
        // channel and none may be shorter than the first; the block loop reads that many samples
        // from each.
        info.settings.frames = channels[0].size();
        // The tests select columns by these names: the first is "Env Out", and the later ones are
        // numbered from their position, so the second is "Out 2".
        for (size_t c = 0; c < channels.size(); ++c)
            info.outputNames.push_back(c == 0 ? "Env Out" : "Out " + std::to_string(c + 1));
        sink->begin(info);
        // Blocks of 1000 frames with a shorter last one: 2500 frames go out as 1000, 1000 and 500.
        // The step must equal the blockSize announced in begin().
        for (uint64_t done = 0; done < info.settings.frames; done += 1000) {
            const auto n = static_cast<int32_t>(std::min<uint64_t>(1000, info.settings.frames - done));
            std::vector<const float *> at;
            for (const auto &c : channels) at.push_back(c.data() + done);
            sink->block(done, n, at.data(), nullptr);
        }
        // The order is begin(), the blocks, finish(), then the commit of the sink's file. A test
        // opens the file only after this helper has returned.
        sink->finish(RenderFacts{});
        commitAll({sink->file()});
    }

    // Plays a signal the way a render would and returns exactly the frames asked for. The file
    // must be at the given rate unless resample is set, or openSignal() throws and the test fails.
    // The last open option is the size limit in MB; the 0 given here lets the file of
    // ChannelsFilesAndLimits through that a limit of 1 refuses.
    std::vector<float> read(const std::string &text, uint64_t frames, double rate = 48000.0, bool resample = false,
                            std::vector<std::string> *warnings = nullptr) const {
        auto source = openSignal(parseSignal(text, "in", m_dir.string()), OpenOptions{rate, frames, resample, 0}, "in");
        std::vector<float> out(static_cast<size_t>(frames));
        for (uint64_t done = 0; done < frames; done += 512)
            source->fill(out.data() + done, static_cast<int32_t>(std::min<uint64_t>(512, frames - done)));
        // Taken after the last fill. The assignment replaces whatever the caller's vector held, so
        // one vector can serve several reads.
        if (warnings != nullptr) *warnings = source->warnings();
        return out;
    }

    // Returns the message with which a signal is refused, having checked the two rules that hold
    // for each refusal here: it is a single line, and it starts with the input it concerns. No
    // frame is pulled, so the refusal has to come while parsing or opening, before a render could
    // start.
    std::string refusal(const std::string &text, OpenOptions options = {48000.0, 1000, false, 0}) const {
        try {
            openSignal(parseSignal(text, "--input In", m_dir.string()), options, "--input In");
        } catch (const UsageError &e) {
            const std::string m = e.what();
            EXPECT_EQ(m.find('\n'), std::string::npos) << m;
            // rfind() with position 0 can match at the very start only, so this tests a prefix
            // without searching the rest of the message.
            EXPECT_EQ(m.rfind("--input In: ", 0), 0u) << m;
            return m;
        }
        // Reached when nothing was thrown. The empty string returned next contains none of the
        // expected fragments, so the caller's own check fails as well and shows which one it was.
        ADD_FAILURE() << "opened: " << text;
        return "";
    }

    fs::path m_dir;
};

// Its one caller is compiled only with PXHOST_TEST_SNDFILE; without the attribute the other builds
// could warn of an unused function.
[[maybe_unused]] std::string slurpFile(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Samples are compared as bit patterns because float equality is wrong here in both directions: a
// NaN never equals itself, and -0 equals 0 although the bits differ. Comparing the vectors also
// compares their lengths.
std::vector<uint32_t> bits(const std::vector<float> &v) {
    std::vector<uint32_t> b;
    for (float f : v) b.push_back(std::bit_cast<uint32_t>(f));
    return b;
}

// Values that test a reader: both signs, full scale and beyond, the
// smallest subnormal, -0, infinities, NaNs with payloads.
std::vector<float> awkward(size_t n) {
    // These fifteen come first, so a test has to ask for at least 15 values to cover them all.
    const uint32_t specials[] = {0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, 0x3F800000,
                                 0xBF800000, 0x41200000, 0x7F7FFFFF, 0x7F800000, 0xFF800000,
                                 0x7FC00000, 0xFFC00000, 0x7FA12345, 0xFFC00001, 0x3DCCCCCD};
    std::vector<float> v;
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        if (i < std::size(specials)) v.push_back(std::bit_cast<float>(specials[i]));
        else {
            // A linear congruential step in unsigned arithmetic, where overflow wraps by
            // definition. It starts from the same number in each call, so the tests see the same
            // values on every run. Read as signed and divided by 2^31 the result lies within -1 to
            // 1, and the factor 1.3 carries some values past full scale.
            x = x * 1664525u + 1013904223u;
            v.push_back(static_cast<float>(static_cast<int32_t>(x)) / 2147483648.0f * 1.3f);
        }
    }
    return v;
}

// The second channel is a constant, so a reader that took the wrong channel, or mixed up the
// interleaving, could not pass. Without a # the first channel is read.
TEST_F(SignalFiles, PxhostsWavComesBackBitForBit) {
    const std::vector<float> a = awkward(3000), b(3000, -0.25f);
    writeWithPxhost("two.wav", 48000.0, {a, b});
    EXPECT_EQ(bits(read("two.wav", 3000)), bits(a));
    EXPECT_EQ(bits(read("two.wav#1", 3000)), bits(a));
    EXPECT_EQ(bits(read("two.wav#2", 3000)), bits(b));
    // pxhost's own reader, which the Windows build has alone, too.
    const FileSamples own = readWav(path("two.wav"), "two.wav", "2", [](double) { return uint64_t{5000}; });
    // The callback gives the number of frames wanted. It asks for 5000 and the file holds 3000, so
    // the file's own length has to win, with no padding added by the reader.
    EXPECT_EQ(own.rate, 48000.0);
    EXPECT_EQ(own.channels, 2);
    EXPECT_EQ(own.frames, 3000u);
    EXPECT_EQ(bits(own.samples), bits(b));
}

// A column can be chosen by name or by its number among the signal columns, which leaves out the
// frame and time columns: #2 and #Out 2 are the same one.
TEST_F(SignalFiles, PxhostsCsvComesBackBitForBit) {
    const std::vector<float> a = awkward(2500), b(2500, 0.125f);
    writeWithPxhost("env.csv", 44100.0, {a, b});
    EXPECT_EQ(bits(read("env.csv", 2500, 44100.0)), bits(a));
    EXPECT_EQ(bits(read("env.csv#Env Out", 2500, 44100.0)), bits(a));
    EXPECT_EQ(bits(read("env.csv#Out 2", 2500, 44100.0)), bits(b));
    EXPECT_EQ(bits(read("env.csv#2", 2500, 44100.0)), bits(b));
    // refusal() opens at 48000 Hz while this file is at 44100 Hz. That the message is about the
    // column shows that the choice of column is settled before the rates are compared.
    EXPECT_NE(refusal("env.csv#Env Ot")
                  .find("no column is called \"Env Ot\"; did you mean \"Env Out\"? (its 2 signal "
                        "columns: \"Env Out\", \"Out 2\", or a number from 1)"),
              std::string::npos);
    EXPECT_NE(refusal("env.csv#3").find("env.csv: it has 2 channels, so #3 names none (give #1 to #2)"),
              std::string::npos);
}

// The rate from the times alone: every row bounds it, so a long CSV at
// another rate is refused and a short one at the render's is taken.
TEST_F(SignalFiles, TheCsvsRateFromItsTimes) {
    writeWithPxhost("at44.csv", 44100.0, {std::vector<float>(5000, 0.5f)});
    EXPECT_NE(refusal("at44.csv")
                  .find("at44.csv: the file is at 44100 Hz and the render at 48000 Hz; render at 44100 Hz "
                        "or add --resample"),
              std::string::npos);
    // 1/12345 s has no finite decimal form, so the times in the file are rounded. The rate still
    // has to come out as the whole number 12345.
    writeWithPxhost("odd.csv", 12345.0, {std::vector<float>(20000, 0.5f)});
    EXPECT_NE(refusal("odd.csv").find("the file is at 12345 Hz"), std::string::npos);
    // Three rows are enough to settle a rate this low: the times are 0, 0.001 and 0.002 s.
    writeWithPxhost("short.csv", 1000.0, {std::vector<float>(3, 0.5f)});
    EXPECT_NE(refusal("short.csv").find("the file is at 1000 Hz"), std::string::npos);
    EXPECT_EQ(read("short.csv", 3, 1000.0), std::vector<float>(3, 0.5f));
}

TEST_F(SignalFiles, CsvsThatPxhostDidNotWrite) {
    const struct {
        const char *name, *text, *message;
    } cases[] = {
        {"empty.csv", "", "the file is empty"},
        {"other.csv", "a,b,c\n1,2,3\n", "not a CSV pxhost wrote"},
        {"volts.csv", "frame,time (s),Env Out (V)\n0,0,1\n", "its column \"Env Out (V)\" is not in sample values"},
        {"none.csv", "frame,time (s)\n0,0\n", "has no signal column"},
        {"gap.csv", "frame,time (s),A (sample; 1.0 = 10 V)\n0,0,1\n2,0.1,1\n", "line 3: frame 2 where frame 1 belongs"},
        {"fields.csv", "frame,time (s),A (sample; 1.0 = 10 V)\n0,0,1,2\n", "line 2: 4 fields where the header has 3"},
        {"value.csv", "frame,time (s),A (sample; 1.0 = 10 V)\n0,0,one\n", "line 2: \"one\" is no sample value"},
        {"time.csv", "frame,time (s),A (sample; 1.0 = 10 V)\n0,soon,1\n", "the time \"soon\" is no number"},
        {"inf.csv", "frame,time (s),A (sample; 1.0 = 10 V)\n0,0,1\n1,inf,1\n", "line 3: the time \"inf\" is no number"},
        {"nan.csv", "frame,time (s),A (sample; 1.0 = 10 V)\n0,nan,1\n", "line 2: the time \"nan\" is no number"},
        {"slow.csv", "frame,time (s),A (sample; 1.0 = 10 V)\n0,0,1\n1,1e300,1\n",
         "slow.csv: its time column gives a rate of 1e-300 Hz, which no render runs at (1.175494351e-38 Hz to 10000000 Hz)"},
        {"fast.csv", "frame,time (s),A (sample; 1.0 = 10 V)\n0,0,1\n1,0.00000001,1\n",
         "a rate of 100000000 Hz, which no render"},
        {"apart.csv", "frame,time (s),A (sample; 1.0 = 10 V)\n0,0,1\n1,0.001,1\n2,0.5,1\n",
         "line 4: the time 0.5 s fits no rate that the rows before it allow"},
    };
    for (const auto &c : cases) {
        write(c.name, c.text);
        // The file is opened a second time only if the check fails, to print the message that came
        // instead.
        EXPECT_NE(refusal(c.name).find(c.message), std::string::npos) << c.name << ": " << refusal(c.name);
    }
    // Two columns of one name (a patch that wrote an output twice) are
    // told apart by number only.
    write("twice.csv", "frame,time (s),A (sample; 1.0 = 10 V),A (sample; 1.0 = 10 V)\n0,0,1,2\n");
    EXPECT_NE(refusal("twice.csv#A")
                  .find("twice.csv: columns 1 and 2 are both called \"A\": name the one meant by "
                        "its number (twice.csv#1)"),
              std::string::npos)
        << refusal("twice.csv#A");
    // The number settles what the name could not. A single row at time 0 says nothing about the
    // rate, so the file opens at 1000 Hz without resampling.
    EXPECT_EQ(read("twice.csv#2", 1, 1000.0), std::vector<float>{2.0f});
    // The header field is quoted because the name holds a comma, and a doubled quote inside it
    // stands for one, so the column is called A, "B". The lines end in \r\n, and the \r must not
    // become part of the last value.
    write("crlf.csv", "frame,time (s),\"A, \"\"B\"\" (sample; 1.0 = 10 V)\"\r\n0,0.000,0.5\r\n1,0.001,-nan\r\n");
    const std::vector<float> v = read("crlf.csv#A, \"B\"", 2, 1000.0);
    EXPECT_EQ(v[0], 0.5f);
    // Compared by its bits, since a NaN is unequal to everything; the minus sign of -nan has to
    // survive as the sign bit.
    EXPECT_EQ(std::bit_cast<uint32_t>(v[1]), 0xFFC00000u);
}

TEST_F(SignalFiles, AShorterFileIsSilentAfterItsEndAndSaysWhen) {
    writeWithPxhost("half.wav", 48000.0, {std::vector<float>(24000, 0.3f)});
    std::vector<std::string> warnings;
    // The render is twice as long as the file: 24000 frames at 48000 Hz end at 0.5 s, and the
    // other 24000 must be exact zeros.
    const std::vector<float> v = read("half.wav", 48000, 48000.0, false, &warnings);
    EXPECT_EQ(std::count(v.begin(), v.begin() + 24000, 0.3f), 24000);
    EXPECT_EQ(std::count(v.begin() + 24000, v.end(), 0.0f), 24000);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "half.wav ends at 0.5 s (frame 24000 of the render's 48000); after that the input is silent");
    // A render that ends exactly where the file does gets no warning. read() overwrites the
    // vector, so the earlier warning cannot linger in it.
    read("half.wav", 24000, 48000.0, false, &warnings);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(SignalFiles, ChannelsFilesAndLimits) {
    writeWithPxhost("two.wav", 48000.0, {std::vector<float>(100, 0.1f), std::vector<float>(100, 0.2f)});
    EXPECT_NE(refusal("two.wav#3").find("two.wav: it has 2 channels, so #3 names none (give #1 to #2)"),
              std::string::npos);
    EXPECT_NE(refusal("two.wav#Left").find("two.wav: a sound file's channels are numbered, not named"),
              std::string::npos);
    EXPECT_NE(refusal("missing.wav").find("missing.wav: no such file (looked for "), std::string::npos);
    // The folder's name ends in .wav, so it passes for a sound file by name and has to be refused
    // for what it is.
    fs::create_directories(m_dir / "folder.wav");
    EXPECT_NE(refusal("folder.wav").find("a folder, not a file"), std::string::npos);
    writeWithPxhost("big.wav", 48000.0, {std::vector<float>(300000, 0.1f)});
    // At four bytes a sample, 300000 samples make about 1.2 MB, which the message rounds up to 2
    // MB. The limit goes by the size of the file, so it refuses even a render that wants 10
    // frames.
    EXPECT_NE(refusal("big.wav", OpenOptions{48000.0, 10, false, 1})
                  .find("big.wav: the file is 2 MB, more than the limit of 1 MB"),
              std::string::npos);
    EXPECT_EQ(read("big.wav", 10)[9], 0.1f);
}

// A file many chunks long plays as it reads whole, bit for bit, across the
// chunks it is read in, at its rate and resampled; the CSV's second pass
// finds the rows the first one checked.
TEST_F(SignalFiles, ALongFileIsReadInPiecesAsItWouldBeWhole) {
    // 100003 is a multiple of neither the 1000 frames written at a time nor the 512 read, so both
    // end on a short block: 195 reads of 512 leave 163 frames. The awkward values are in the
    // second channel, so an offset lost between two chunks would show.
    const std::vector<float> a = awkward(100003), b(100003, -0.5f);
    writeWithPxhost("long.wav", 48000.0, {b, a});
    writeWithPxhost("long.csv", 48000.0, {b, a});
    EXPECT_EQ(bits(read("long.wav#2", 100003)), bits(a));
    EXPECT_EQ(bits(read("long.csv#2", 100003)), bits(a));
    // A wish for 2^40 frames is far more than the file holds, so this returns the whole channel.
    const FileSamples whole = readWav(path("long.wav"), "long.wav", "2", [](double) { return uint64_t{1} << 40; });
    std::vector<float> finite = whole.samples;
    // The resampler weighs neighbouring samples together, so a NaN or an infinity would spread
    // over the frames around it and hide what is compared. The values up to 1.3 beyond the
    // specials stay as they are.
    for (float &f : finite)
        if (!std::isfinite(f) || std::fabs(f) > 2.0f) f = 0.25f;
    writeWithPxhost("finite.wav", 44100.0, {finite});
    // The reference is the same resampler fed from memory. It is filled 700 frames at a time where
    // read() uses 512, so equal bits also show that the block size does not matter. The 100000
    // output frames span 91875 input frames, fewer than the file has, so its end is not reached.
    Resampler fromMemory(finite.data(), finite.size(), 44100.0, 48000.0);
    std::vector<float> expected(100000);
    for (size_t done = 0; done < expected.size(); done += 700)
        fromMemory.fill(expected.data() + done, static_cast<int32_t>(std::min<size_t>(700, expected.size() - done)));
    EXPECT_EQ(bits(read("finite.wav", 100000, 48000.0, true)), bits(expected));
}

#if !defined(_WIN32)
// A stream is refused at once, in one line, without waiting for a writer.
TEST_F(SignalFiles, AStreamIsRefusedWithoutWaiting) {
    // Nothing ever opens the other end, so an ordinary blocking open for reading would hang the
    // test here instead of failing it.
    ASSERT_EQ(::mkfifo(path("fifo.wav").c_str(), 0600), 0);
    EXPECT_NE(refusal("fifo.wav").find("fifo.wav: a FIFO or pipe; pxhost reads a signal from a regular file"),
              std::string::npos);
    EXPECT_NE(refusal("-").find("-: standard input is a stream"), std::string::npos);
}
#endif

// Only the render's frames are read and kept, whatever the file holds.
TEST_F(SignalFiles, OnlyTheRendersFramesAreKept) {
    writeWithPxhost("long.wav", 48000.0, {std::vector<float>(100000, 0.1f)});
    const FileSamples s = readWav(path("long.wav"), "long.wav", "", [](double) { return uint64_t{10}; });
    EXPECT_EQ(s.samples.size(), 10u);
    // The capacity is checked beside the size because a reader that reserved room for the whole
    // file and then shrank the vector would still report a size of 10. The frames field keeps the
    // file's true length, whatever was kept of it.
    EXPECT_EQ(s.samples.capacity(), 10u);
    EXPECT_EQ(s.frames, 100000u);
}

TEST_F(SignalFiles, AFileAtAnotherRateIsRefusedUnlessResampled) {
    writeWithPxhost("voice.wav", 44100.0, {std::vector<float>(44100, 0.5f)});
    EXPECT_NE(refusal("voice.wav")
                  .find("--input In: voice.wav: the file is at 44100 Hz and the render at 48000 Hz; "
                        "render at 44100 Hz or add --resample"),
              std::string::npos);
    std::vector<std::string> warnings;
    // One second of sound becomes 48000 frames at the render's rate, so half of the 96000 are
    // silent. Frame 24000 lies in the middle of the sound, far from both ends, and frame 95999
    // deep in the silence.
    const std::vector<float> v = read("voice.wav", 96000, 48000.0, true, &warnings);
    EXPECT_EQ(v[24000], 0.5f); // DC stays DC
    EXPECT_EQ(v[95999], 0.0f);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "voice.wav ends at 1 s (frame 48000 of the render's 96000); after that the input is silent");
    writeWithPxhost("voice.csv", 44100.0, {std::vector<float>(44100, 0.5f)});
    EXPECT_EQ(read("voice.csv", 48000, 48000.0, true)[24000], 0.5f);
    // From 2000000 Hz down to 48000 Hz is a ratio of almost 42. Resampling is allowed in these
    // options, so the refusal is about the distance between the rates.
    writeWithPxhost("fast.wav", 2000000.0, {std::vector<float>(100, 0.5f)});
    EXPECT_NE(refusal("fast.wav", OpenOptions{48000.0, 10, true, 0}).find("too far to resample"), std::string::npos);
}

// --- WAV files of every kind pxhost reads -------------------------------------

std::string le(uint64_t v, int bytes) {
    std::string s;
    // Low byte first: le(0x4000, 2) gives 00 40, and higher bytes that do not fit are dropped. A
    // 64-bit value may not be shifted by 64 or more, so bytes past the eighth are plain zeros;
    // le(0, 10) relies on that to make ten bytes of data.
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xFF : 0);
    return s;
}

// A RIFF chunk: a four-character id, the size and the body. A claimed size of zero or more is
// written in place of the real one while the body stays as it is, which is how the damaged files
// lie about their length.
std::string chunk(const std::string &id, const std::string &body, int64_t claimed = -1) {
    std::string s = id + le(claimed < 0 ? body.size() : static_cast<uint64_t>(claimed), 4) + body;
    // Chunks start on even offsets. The padding byte is not counted in the size: "abc" claims 3
    // bytes and takes up 4.
    if (body.size() % 2 == 1) s += '\0';
    return s;
}

std::string fmtBody(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits, uint32_t align = 0) {
    // The bytes in a frame, 6 for two channels of 24 bits. Passing a value other than 0 overrides
    // it, either to make a wrong header or because the division falls short: 12 bits mono would
    // give 1 byte where a sample takes 2.
    if (align == 0) align = channels * bits / 8;
    // These are the 16 bytes of a plain format chunk. The byte rate is a 32-bit product and wraps
    // for the absurd rate of 4000000000 Hz, which is harmless as that file is meant to be refused.
    return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * align, 4) + le(align, 2) + le(bits, 2);
}

// The extensible form adds a size field of 22 and then that many bytes: 2 for the valid bits, 4
// more, and the 16 of the GUID, whose first two carry the actual format tag.
std::string extensible(uint32_t subtype, uint32_t channels, uint32_t rate, uint32_t bits, uint32_t valid) {
    // The length 14 is given because the bytes contain zeros, at the first of which a plain C
    // string would end.
    std::string guid = le(subtype, 2) + std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    return fmtBody(0xFFFE, channels, rate, bits) + le(22, 2) + le(valid, 2) + le(3, 4) + guid;
}

// The RIFF size leaves out its own eight-byte header but counts the four letters WAVE, hence the
// 4.
std::string riff(const std::string &chunks) { return "RIFF" + le(4 + chunks.size(), 4) + "WAVE" + chunks; }

struct Variant {
    const char *name;
    // A std::string keeps its length apart from its bytes, so the zeros that fill these files do
    // not cut them short.
    std::string file;
    std::vector<float> channel2; // the second channel's samples
};

// Each variant holds two channels; the second is checked.
std::vector<Variant> variants() {
    // What the integer variants must decode to, each divided by its own full scale. In 16 bits
    // 0x4000 / 0x8000 is 0.5, 0xC000 is -0.5 and 0x8000 is -1; in 8 bits 0xC0 is (192 - 128) / 128
    // = 0.5. The first channel is silent, so reading it by mistake gives the wrong samples.
    const std::vector<float> halves = {0.5f, -0.5f, -1.0f};
    std::vector<Variant> v;
    // 8-bit is unsigned, 128 the middle.
    v.push_back(
        {"pcm8",
         riff(chunk("fmt ", fmtBody(1, 2, 8000, 8)) + chunk("data", std::string("\x00\xC0\x00\x40\x00\x00", 6))),
         halves});
    v.push_back({"pcm16",
                 riff(chunk("fmt ", fmtBody(1, 2, 8000, 16)) +
                      chunk("data", le(0, 2) + le(0x4000, 2) + le(0, 2) + le(0xC000, 2) + le(0, 2) + le(0x8000, 2))),
                 halves});
    // The body "abc" is padded to four bytes. A reader that skipped just the three it claims would
    // look for the next id one byte early and miss the format chunk.
    v.push_back(
        {"pcm24 with a padded odd chunk first",
         riff(chunk("junk", "abc") + chunk("fmt ", fmtBody(1, 2, 8000, 24)) +
              chunk("data", le(0, 3) + le(0x400000, 3) + le(0, 3) + le(0xC00000, 3) + le(0, 3) + le(0x800000, 3))),
         halves});
    v.push_back({"pcm32",
                 riff(chunk("fmt ", fmtBody(1, 2, 8000, 32)) +
                      chunk("data", le(0, 4) + le(0x40000000, 4) + le(0, 4) + le(0xC0000000, 4) + le(0, 4) +
                                        le(0x80000000, 4))),
                 halves});
    // Float samples are taken as they are: the infinity and the smallest subnormal must come
    // through with their bits unchanged. The LIST chunk between format and data has to be skipped.
    v.push_back({"float32 with a LIST chunk",
                 riff(chunk("fmt ", fmtBody(3, 2, 8000, 32)) + chunk("LIST", "INFOsome") +
                      chunk("data", le(0, 4) + le(0x3F000000, 4) + le(0, 4) + le(0x7F800000, 4) + le(0, 4) +
                                        le(0x00000001, 4))),
                 {0.5f, std::bit_cast<float>(0x7F800000u), std::bit_cast<float>(1u)}});
    // Doubles are rounded to the nearest float, so the double 0.1 becomes 0.1f, and -2 shows that
    // nothing is clipped to full scale.
    v.push_back({"float64",
                 riff(chunk("fmt ", fmtBody(3, 2, 8000, 64)) +
                      chunk("data", le(0, 8) + le(std::bit_cast<uint64_t>(0.1), 8) + le(0, 8) +
                                        le(std::bit_cast<uint64_t>(-2.0), 8))),
                 {0.1f, -2.0f}});
    // The 24 valid bits sit at the top of each 32-bit sample, so the scale is that of 32 bits:
    // 0x40000000 / 2^31 is 0.5.
    v.push_back({"extensible pcm24 in 32",
                 riff(chunk("fmt ", extensible(1, 2, 8000, 32, 24)) +
                      chunk("data", le(0, 4) + le(0x40000000, 4) + le(0, 4) + le(0xC0000000, 4))),
                 {0.5f, -0.5f}});
    v.push_back({"extensible float",
                 riff(chunk("fmt ", extensible(3, 2, 8000, 32, 32)) + chunk("data", le(0, 4) + le(0x3F000000, 4))),
                 {0.5f}});
    return v;
}

TEST_F(SignalFiles, WavVariantsThatPxhostReads) {
    for (const Variant &v : variants()) {
        write("v.wav", v.file);
        // The wish for 100 frames is more than any variant holds, so the samples that come back
        // are the whole second channel.
        const FileSamples own = readWav(path("v.wav"), "v.wav", "2", [](double) { return uint64_t{100}; });
        EXPECT_EQ(own.rate, 8000.0) << v.name;
        EXPECT_EQ(bits(own.samples), bits(v.channel2)) << v.name;
#if defined(PXHOST_TEST_SNDFILE)
        // libsndfile, which the native pxhost reads with, gives the same.
        const FileSamples lib = readSoundFile(path("v.wav"), "v.wav", "2", [](double) { return uint64_t{100}; });
        EXPECT_EQ(bits(lib.samples), bits(v.channel2)) << v.name;
#endif
    }
}

// Damaged and hostile headers: one line each, nothing allocated from what
// they claim.
TEST_F(SignalFiles, HostileWavFilesAreRefusedInOneLine) {
    // A correct mono format chunk of 24 bytes, header included, for the cases whose damage lies
    // elsewhere.
    const std::string fmt16 = chunk("fmt ", fmtBody(1, 1, 8000, 16));
    // The numbers in the messages follow from the bytes. For "cut in the header", the 12 bytes of
    // the RIFF header and the 8 of the chunk's leave 10 of the first 30 for a body that claims 16.
    // For "huge data", 0xFFFFFFF0 is 4294967280, against the 10 bytes that are there.
    const struct {
        const char *name;
        std::string file;
        const char *message;
    } cases[] = {
        {"empty", "", "0 bytes, too short for a WAV file"},
        {"no WAVE", "RIFF" + le(4, 4) + "AVI ", "not a WAV file"},
        {"RF64", "RF64" + le(4, 4) + "WAVE", "a RF64 file"},
        {"no chunks", riff(""), "no format chunk"},
        {"no data", riff(fmt16), "no data chunk"},
        {"data first", riff(chunk("data", le(0, 2)) + fmt16), "its samples come before its format chunk"},
        {"zero channels", riff(chunk("fmt ", fmtBody(1, 0, 8000, 16, 2)) + chunk("data", le(0, 2))),
         "the header gives 0 channels"},
        {"rate 0", riff(chunk("fmt ", fmtBody(1, 1, 0, 16)) + chunk("data", le(0, 2))), "a sample rate of 0 Hz"},
        {"absurd rate", riff(chunk("fmt ", fmtBody(1, 1, 4000000000u, 16)) + chunk("data", le(0, 2))),
         "a sample rate of 4000000000 Hz"},
        {"huge data", riff(fmt16 + chunk("data", le(0, 10), 0xFFFFFFF0)),
         "its \"data\" chunk claims 4294967280 bytes but the file has 10"},
        {"huge chunk", riff(chunk("LIST", "abcd", 0x7FFFFFFF) + fmt16), "its \"LIST\" chunk claims 2147483647 bytes"},
        {"cut in the header", riff(fmt16).substr(0, 30), "chunk claims 16 bytes but the file has 10"},
        {"short fmt", riff(chunk("fmt ", le(1, 2) + le(1, 2) + le(8000, 4)) + chunk("data", "")),
         "has 8 bytes, fewer than 16"},
        {"12 bits", riff(chunk("fmt ", fmtBody(1, 1, 8000, 12, 2)) + chunk("data", le(0, 2))),
         "12-bit PCM, which pxhost does not read"},
        {"16-bit float", riff(chunk("fmt ", fmtBody(3, 1, 8000, 16)) + chunk("data", le(0, 2))), "16-bit float"},
        {"ADPCM", riff(chunk("fmt ", fmtBody(2, 1, 8000, 4, 1)) + chunk("data", le(0, 2))),
         "WAV format 2 (compressed)"},
        {"block align", riff(chunk("fmt ", fmtBody(1, 2, 8000, 16, 3)) + chunk("data", le(0, 6))),
         "3 bytes a frame for 2 channels of 16 bits"},
        {"big block align", riff(chunk("fmt ", fmtBody(1, 65535, 8000, 16, 65535)) + chunk("data", le(0, 6))),
         "the file is damaged"},
        {"extensible, short", riff(chunk("fmt ", fmtBody(0xFFFE, 1, 8000, 16) + le(0, 2)) + chunk("data", "")),
         "too short for the format's GUID"},
        {"extensible, other GUID",
         riff(chunk("fmt ", fmtBody(0xFFFE, 1, 8000, 16) + le(22, 2) + le(16, 2) + le(0, 4) + std::string(16, 'x')) +
              chunk("data", "")),
         "a sub-format other than PCM or float"},
        {"extensible, valid bits", riff(chunk("fmt ", extensible(1, 1, 8000, 16, 24)) + chunk("data", le(0, 2))),
         "24 valid bits in samples of 16"},
    };
    for (const auto &c : cases) {
        write("bad.wav", c.file);
        try {
            // The callback wants 2^40 frames, so it sets no useful bound: the reader has to hold
            // the header's claims against the real size of the file. Called directly, the reader
            // starts its message with the file's name and without the input's.
            readWav(path("bad.wav"), "bad.wav", "", [](double) { return uint64_t{1} << 40; });
            ADD_FAILURE() << "read: " << c.name;
        } catch (const UsageError &e) {
            const std::string m = e.what();
            EXPECT_EQ(m.rfind("bad.wav: ", 0), 0u) << c.name << ": " << m;
            EXPECT_NE(m.find(c.message), std::string::npos) << c.name << ": " << m;
            EXPECT_EQ(m.find('\n'), std::string::npos) << m;
        }
#if defined(PXHOST_TEST_SNDFILE)
        // libsndfile may take some of them (a file cut short, read as far as
        // it goes); it must refuse the rest in one line and never keep more
        // than the file holds.
        try {
            const FileSamples s =
                readSoundFile(path("bad.wav"), "bad.wav", "", [](double) { return uint64_t{1} << 40; });
            EXPECT_LE(s.samples.size(), c.file.size()) << c.name;
        } catch (const UsageError &e) {
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
        }
#endif
    }
}

#if defined(PXHOST_TEST_SNDFILE)
// FLAC (24-bit PCM, so values on its grid) and AIFF (float) as pxhost
// writes them, read back through libsndfile.
TEST_F(SignalFiles, FlacAndAiffComeBack) {
    std::vector<float> grid;
    // The remainder runs from 0 to 16777214, so the numerator stays within ±8388607: each value is
    // a whole number of 24-bit steps, strictly inside full scale, and exact in a float. The
    // largest product, 4999 * 7919, fits an int.
    for (int i = 0; i < 5000; ++i) grid.push_back(static_cast<float>((i * 7919 % 16777215) - 8388607) / 8388608.0f);
    writeWithPxhost("g.flac", 48000.0, {grid, std::vector<float>(5000, 0.5f)});
    EXPECT_EQ(bits(read("g.flac", 5000)), bits(grid));
    EXPECT_EQ(read("g.flac#2", 5000)[4999], 0.5f);
    const std::vector<float> a = awkward(4000);
    writeWithPxhost("a.aiff", 48000.0, {a});
    EXPECT_EQ(bits(read("a.aiff", 4000)), bits(a));
    // A header that claims 2^36 - 1 frames, on a file cut to 4 KB: what is
    // there plays, then silence, said to end where it did (and what is read
    // is what came, not what was claimed).
    writeWithPxhost("one.flac", 48000.0, {std::vector<float>(48000, 0.25f)});
    std::string flac = slurpFile(path("one.flac"));
    // The offsets patched below are those of a FLAC stream that begins with this marker, so the
    // test stops here if the file is anything else.
    ASSERT_EQ(flac.compare(0, 4, "fLaC"), 0);
    // FLAC's total frame count is a 36-bit field: the low four bits of byte 21 and the four bytes
    // after it. The OR leaves the upper half of byte 21 alone, as it belongs to the bits per
    // sample.
    flac[21] = static_cast<char>(flac[21] | 0x0F);
    for (int i = 22; i < 26; ++i) flac[static_cast<size_t>(i)] = static_cast<char>(0xFF);
    write("lying.flac", flac.substr(0, 4096));
    std::vector<std::string> warnings;
    // The render is ten times as long as the sound that was encoded, so its last frame is silent
    // however much of the cut file can be decoded.
    const std::vector<float> lying = read("lying.flac", 480000, 48000.0, false, &warnings);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("lying.flac ends at "), std::string::npos) << warnings[0];
    EXPECT_EQ(lying[0], 0.25f);
    EXPECT_EQ(lying.back(), 0.0f);
    // It starts with the right marker and nothing valid follows, so recognising the marker is not
    // enough to open it.
    write("noise.flac", "fLaC not really");
    EXPECT_NE(refusal("noise.flac").find("noise.flac: cannot read it as a sound file: "), std::string::npos);
}
#endif

} // namespace
