// What pxhost render writes: it never destroys a file the user has, leaves
// nothing behind however the render ends, and writes formats that read back
// exactly. The pxhost binary is run as a user runs it; the sinks and the
// commit are also driven in process where a case needs a fault pxhost
// cannot be made to meet from outside.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(PXHOST_TEST_SNDFILE)
#include <sndfile.h>
#endif

#include "pxhost/core/errors.h"
#include "pxhost/output/output.h"
#include "pxhost/output/xml_text.h"
#include "pxhost_run.h"

namespace fs = std::filesystem;
using namespace pxhost::output;
using pxhost::RunError;

namespace {

using pxtest::lines;
using pxtest::Result;
using pxtest::slurp;

std::vector<std::string> split(const std::string &row) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t comma; (comma = row.find(',', start)) != std::string::npos; start = comma + 1)
        fields.push_back(row.substr(start, comma - start));
    fields.push_back(row.substr(start));
    return fields;
}

const std::string kModule = "'" ENVELOPE_PXP "'";

// pxhost run in a folder of its own (see PxhostRun).
class Output : public pxtest::PxhostRun {
protected:
    // Starts pxhost without a shell, so that a signal reaches it alone.
    pid_t spawn(const std::vector<std::string> &args) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(dir().c_str()) != 0) ::_exit(127);
            const int out = ::open((m_root / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open((m_root / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char *> argv{const_cast<char *>("pxhost")};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(PXHOST_BIN, argv.data());
            ::_exit(127);
        }
        return pid;
    }

    // Every entry under the folder, links and folders included, by its
    // path relative to it.
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto &e : fs::recursive_directory_iterator(dir()))
            names.insert(e.path().lexically_relative(dir()).string());
        return names;
    }
};

// --- Never destroy what the user has ---------------------------------------

struct RefusedCase {
    const char *name;
    std::function<void(const fs::path &)> setUp; // in the work folder, beside m.pxp and s.json
    std::string args;                            // after "render ./m.pxp s.json"
    const char *message;
};

class Refused : public Output, public ::testing::WithParamInterface<RefusedCase> {};

// Exit 2, one line naming the fault, and every file in the folder as it was.
TEST_P(Refused, ExitsTwoAndTouchesNothing) {
    const RefusedCase &c = GetParam();
    fs::copy_file(ENVELOPE_PXP, dir() / "m.pxp");
    write("s.json", R"j({ "frames": 100 })j");
    write("old.csv", "the user's file\n");
    fs::create_directory(dir() / "sub");
    c.setUp(dir());
    std::map<std::string, std::string> before;
    std::error_code loop; // a link that leads back to itself is no file
    for (const std::string &f : files())
        if (fs::is_regular_file(dir() / f, loop)) before[f] = read(f);
    const std::set<std::string> listing = files();

    const Result r = run("render ./m.pxp s.json " + c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("pxhost: ", 0), 0u) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(files(), listing);
    for (const auto &[name, text] : before) EXPECT_EQ(read(name), text) << name;
}

void nothing(const fs::path &) {}

const RefusedCase kRefused[] = {
    {"module_through_a_link", [](const fs::path &d) { fs::create_symlink("m.pxp", d / "link.pxp"); }, "--csv link.pxp",
     "--csv link.pxp: is the module library (./m.pxp)"},
    {"module_by_its_hard_link", [](const fs::path &d) { fs::create_hard_link(d / "m.pxp", d / "hard"); },
     "--plot o.svg --audio hard.wav --trace hard", "--trace hard: is the module library"},
    {"scenario_spelled_otherwise", nothing, "--trace sub/../s.json", "--trace sub/../s.json: is the scenario file"},
    {"scenario_through_a_linked_folder", [](const fs::path &d) { fs::create_directory_symlink(".", d / "here"); },
     "--csv ./here/s.json", "is the scenario file (s.json)"},
    {"new_file_twice", nothing, "--csv o.csv --trace sub/../o.csv",
     "--trace sub/../o.csv: the same file is given twice (also --csv o.csv)"},
    {"existing_file_twice_through_a_link", [](const fs::path &d) { fs::create_symlink("old.csv", d / "l.csv"); },
     "--csv old.csv --plot l.csv", "--plot l.csv: the same file is given twice"},
    {"standard_output_twice", nothing, "--csv - --trace /dev/stdout",
     "--trace /dev/stdout: the same file is given twice"},
    {"standard_output_and_the_summary", nothing, "--summary --csv -", "cannot carry the summary too"},
    {"standard_output_and_the_json_summary", nothing, "--json --trace -", "cannot carry the JSON summary too"},
    {"dangling_link", [](const fs::path &d) { fs::create_symlink("missing.csv", d / "d.csv"); }, "--csv d.csv",
     "--csv d.csv: is a symbolic link to a file that does not exist"},
    {"link_loop", [](const fs::path &d) { fs::create_symlink("loop.csv", d / "loop.csv"); }, "--csv loop.csv",
     "--csv loop.csv: a loop of symbolic links (a link that leads back to itself); remove the link"},
    {"folder", nothing, "--csv sub", "sub: is a folder"},
    {"unknown_audio_extension", nothing, "--csv o.csv --audio o.mp3",
     "o.mp3: pxhost does not write \".mp3\" files; audio files end in .wav"},
    {"audio_without_extension", nothing, "--wav out", "out: pxhost does not write files without an extension"},
#if defined(PXHOST_TEST_SNDFILE)
    // Its chunk sizes are 32 bits, as a WAV's are: a longer file would be
    // written with a header that wrapped around.
    {"aiff_past_4_gib", nothing, "--frames 1073741824 --audio o.aiff",
     "o.aiff: an AIFF file holds at most 4 GiB of samples; this render needs 4096 MiB"},
#endif
    // An empty name, as an unset shell variable gives, is no "not given".
    {"empty_name", nothing, "--csv o.csv --plot ''", "--plot \"\": an empty file name; name a file"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Refused, ::testing::ValuesIn(kRefused),
                         [](const auto &param) { return std::string(param.param.name); });

// A device, a FIFO and standard output are written in place and stay what
// they are; a link is written through and stays a link.
TEST_F(Output, DevicesFifosStandardOutputAndLinksStayWhatTheyAre) {
    const std::string render = "render " + kModule + " --sample-rate 4 --frames 6 ";
    Result r = run(render + "--csv - --trace /dev/stderr");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).size(), 7u) << r.out;
    EXPECT_EQ(r.out.rfind("frame,time (s),Env Out", 0), 0u) << r.out;
    EXPECT_NE(r.err.find("modOpen(0)"), std::string::npos) << r.err;

    r = run(render + "--csv /dev/null --audio /dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    ASSERT_EQ(::mkfifo((dir() / "pipe.csv").c_str(), 0644), 0);
    std::string piped;
    std::thread reader([&] { piped = slurp(dir() / "pipe.csv"); });
    r = run(render + "--csv pipe.csv");
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(piped).size(), 7u) << piped;
    EXPECT_TRUE(fs::is_fifo(dir() / "pipe.csv"));

    fs::create_directory(dir() / "real");
    write("real/out.csv", "old\n");
    fs::create_symlink("real/out.csv", dir() / "link.csv");
    r = run(render + "--csv link.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir() / "link.csv"));
    EXPECT_EQ(lines(read("real/out.csv")).size(), 7u);
    EXPECT_EQ(files(), (std::set<std::string>{"pipe.csv", "real", "real/out.csv", "link.csv"}));
}

// Every target is checked before any is replaced; a replaced file keeps its
// permissions, and nothing else is left beside it.
TEST_F(Output, CommitReplacesAllOrNothing) {
    write("a.csv", "old a\n");
    ::chmod((dir() / "a.csv").c_str(), 0640);
    {
        OutputFile a((dir() / "a.csv").string()), b((dir() / "b.csv").string());
        std::fputs("new a\n", a.stream());
        std::fputs("new b\n", b.stream());
        fs::create_directory(dir() / "b.csv"); // in the way since the render began
        EXPECT_THROW(commitAll({&a, &b}), RunError);
    }
    EXPECT_EQ(read("a.csv"), "old a\n");
    EXPECT_EQ(files(), (std::set<std::string>{"a.csv", "b.csv"}));

    fs::remove(dir() / "b.csv");
    {
        OutputFile a((dir() / "a.csv").string()), b((dir() / "b.csv").string());
        std::fputs("new a\n", a.stream());
        std::fputs("new b\n", b.stream());
        commitAll({&a, &b});
    }
    EXPECT_EQ(read("a.csv"), "new a\n");
    EXPECT_EQ(read("b.csv"), "new b\n");
    EXPECT_EQ(fs::status(dir() / "a.csv").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(files(), (std::set<std::string>{"a.csv", "b.csv"}));
}

// --- Nothing left behind, however the render ends ---------------------------

struct FailureCase {
    const char *name;
    const char *module;
    const char *message;
};

class ModuleFailure : public Output, public ::testing::WithParamInterface<FailureCase> {};

// The module fails after a good part of every file is written: exit 1, one
// line, no file or temporary left and the user's earlier file intact.
TEST_P(ModuleFailure, ExitsOneAndLeavesOnlyWhatWasThere) {
    const FailureCase &c = GetParam();
    write("o.csv", "the user's file\n");
    const Result r = run(std::string("render '") + c.module +
                         "' --frames 1000000 --csv o.csv --audio o.wav --plot o.svg --trace o.txt");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("pxhost: ", 0), 0u) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files(), std::set<std::string>{"o.csv"});
    EXPECT_EQ(read("o.csv"), "the user's file\n");
}

const FailureCase kFailures[] = {
    {"crash", CRASH_PXP,
     "pxhost: the module crashed while processing the block from frame 203776 (4.620771 s): SIGSEGV"},
    {"throw", THROW_PXP,
     "pxhost: the module threw a C++ exception across its boundary: \"fixture failure at call 200\" while processing "
     "the block from frame 203776 (4.620771 s); no output file was written"},
    {"throw_int", THROW_INT_PXP,
     "pxhost: the module threw a C++ exception across its boundary: an exception that is not a std::exception while "
     "processing the block from frame 203776 (4.620771 s); no output file was written"},
    {"exit", EXIT_PXP, "the module ended the process (exit status 0)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ModuleFailure, ::testing::ValuesIn(kFailures),
                         [](const auto &param) { return std::string(param.param.name); });

class Interrupted : public Output, public ::testing::WithParamInterface<int> {};

// Killed while writing: the process dies of the signal (a shell reports 130
// or 143), its temporaries are gone and the earlier file is as it was.
TEST_P(Interrupted, DiesOfTheSignalAndLeavesOnlyWhatWasThere) {
    const int sig = GetParam();
    write("o.csv", "the user's file\n");
    const pid_t pid = spawn({"render", ENVELOPE_PXP, "--sample-rate", "192000", "--frames", "50000000", "--csv",
                             "o.csv", "--audio", "o.wav"});
    ASSERT_GT(pid, 0);
    // Wait until the render has written a good part of a temporary.
    bool writing = false;
    for (int i = 0; i < 20000 && !writing; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (const auto &e : fs::directory_iterator(dir())) {
            std::error_code ec;
            if (e.path().string().find(".pxhost-tmp") != std::string::npos && fs::file_size(e.path(), ec) > (4u << 20))
                writing = true;
        }
    }
    EXPECT_TRUE(writing);
    ::kill(pid, sig);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == sig) << "status " << raw << ": " << slurp(m_root / "stderr");
    EXPECT_EQ(files(), std::set<std::string>{"o.csv"});
    EXPECT_EQ(read("o.csv"), "the user's file\n");
}

// The signals that end a process by default, as a terminal, a batch system
// or a timer sends them.
INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGUSR1, SIGXCPU),
                         [](const auto &param) {
                             const char *name = sigabbrev_np(param.param);
                             return std::string("SIG") + (name != nullptr ? name : "UNKNOWN");
                         });

// The folder an output goes in is held open: moved while the render runs,
// it takes the finished file, and no temporary is left anywhere.
TEST_F(Output, AFolderMovedMidRenderTakesTheFile) {
    fs::create_directory(dir() / "a");
    // 2 ms a process call: a render of about half a second.
    const pid_t pid = spawn({"render", SLOW_PXP, "--frames", "16000", "--block-size", "64", "--csv", "a/o.csv"});
    ASSERT_GT(pid, 0);
    bool writing = false;
    for (int i = 0; i < 5000 && !writing; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir() / "a", ec))
            writing = writing || e.path().string().find(".pxhost-tmp") != std::string::npos;
    }
    EXPECT_TRUE(writing);
    fs::rename(dir() / "a", dir() / "b");
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << slurp(m_root / "stderr");
    EXPECT_EQ(files(), (std::set<std::string>{"b", "b/o.csv"}));
    EXPECT_EQ(lines(read("b/o.csv")).size(), 16001u);
}

// Removed while the render runs, the folder takes the unfinished file with
// it: the render fails saying so in one line, and nothing is left behind.
TEST_F(Output, AFolderRemovedMidRenderIsSaidSo) {
    fs::create_directory(dir() / "a");
    const pid_t pid = spawn({"render", SLOW_PXP, "--frames", "16000", "--block-size", "64", "--csv", "a/o.csv"});
    ASSERT_GT(pid, 0);
    bool writing = false;
    for (int i = 0; i < 5000 && !writing; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir() / "a", ec))
            writing = writing || e.path().string().find(".pxhost-tmp") != std::string::npos;
    }
    ASSERT_TRUE(writing);
    fs::remove_all(dir() / "a");
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    const std::string err = slurp(m_root / "stderr");
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << err;
    EXPECT_EQ(err, "pxhost: a/o.csv: its folder was removed while the render ran; nothing was written\n");
    EXPECT_EQ(files(), std::set<std::string>{});
}

// A replaced file keeps its owner and group (as root, who can give it
// back), and one with other hard links is replaced with a warning that the
// other names keep the old content.
TEST_F(Output, AReplacedFileKeepsItsOwnerAndSaysWhenLinksPart) {
    write("o.csv", "old\n");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir() / "o.csv").c_str(), 65534, 65534), 0);
        const Result r = run("render " + kModule + " --frames 10 --at '0:Gate In=10' --csv o.csv");
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(::stat((dir() / "o.csv").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    write("l.csv", "old\n");
    fs::create_hard_link(dir() / "l.csv", dir() / "other.csv");
    const Result r = run("render " + kModule + " --frames 10 --at '0:Gate In=10' --csv l.csv");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "pxhost: warning: l.csv: has 2 hard links; it is replaced by a new file, and its other names keep "
                     "the old content\n");
    EXPECT_EQ(lines(read("l.csv")).size(), 11u);
    EXPECT_EQ(read("other.csv"), "old\n");
}

// Names and paths the system cannot take are refused before the render, in
// one line that says so, never as a folder that does not exist.
TEST_F(Output, NamesAndPathsTooLongAreRefusedFirst) {
    std::string deep;
    while (deep.size() < 4200) deep += "folder/";
    const struct {
        std::string path, says;
    } cases[] = {
        {std::string(256, 'a'), "is 256 bytes long; a file or folder name has at most 255 bytes"},
        {std::string(300, 'b') + "/o.csv", "is 300 bytes long; a file or folder name has at most 255 bytes"},
        {deep + "o.csv", "the path is 4205 bytes long; this system takes paths of at most 4095 bytes"},
    };
    for (const auto &c : cases) {
        const Result r = run("render " + kModule + " --frames 10 --csv " + c.path);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("does not exist"), std::string::npos) << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(files(), std::set<std::string>{});
    }
}

// A name as long as the file system allows is written, though its
// temporary's name carries more.
TEST_F(Output, TheLongestNameIsWritten) {
    const std::string name = std::string(251, 'a') + ".csv";
    const Result r = run("render " + kModule + " --frames 10 --at '0:Gate In=10' --csv " + name);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files(), std::set<std::string>{name});
}

// A file size limit (ulimit -f) is a write that fails like a full disk: one
// line with the cause, and the earlier file as it was.
TEST_F(Output, FileSizeLimitIsAFailedWriteWithItsCause) {
    write("o.csv", "the user's file\n");
    const std::string command = "cd '" + dir().string() + "' && ulimit -f 512 && '" PXHOST_BIN "' render " + kModule +
                                " --seconds 60 --csv o.csv --plot o.svg 2>'" + (m_root / "stderr").string() + "'";
    const int raw = std::system(command.c_str());
    const std::string err = slurp(m_root / "stderr");
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << "status " << raw << ": " << err;
    EXPECT_NE(err.find("pxhost: o.csv: cannot write the output file: File too large"), std::string::npos) << err;
    EXPECT_EQ(lines(err).size(), 1u) << err;
    EXPECT_EQ(files(), std::set<std::string>{"o.csv"});
    EXPECT_EQ(read("o.csv"), "the user's file\n");
}

// --- The CSV ----------------------------------------------------------------

RenderInfo infoFor(double rate, uint64_t frames, std::vector<std::string> names) {
    RenderInfo info;
    info.settings.sampleRate = rate;
    info.settings.blockSize = 1000;
    info.settings.frames = frames;
    info.outputNames = std::move(names);
    return info;
}

// Channel-major samples through a sink, in blocks of 1000, committed.
void renderThrough(OutputSink &sink, const RenderInfo &info, const std::vector<std::vector<float>> &channels) {
    sink.begin(info);
    for (uint64_t done = 0; done < info.settings.frames; done += 1000) {
        const auto n = static_cast<int32_t>(std::min<uint64_t>(1000, info.settings.frames - done));
        std::vector<const float *> at;
        for (const auto &c : channels) at.push_back(c.data() + done);
        sink.block(done, n, at.data(), nullptr);
    }
    sink.finish(RenderFacts{});
    commitAll({sink.file()});
}

uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }

// Every value reads back to the same bits with strtof: specials, every kind
// of NaN and random bit patterns. A signalling NaN, which strtof can only
// read as quiet, still carries its exact sign and payload in its text.
TEST_F(Output, CsvValuesReadBackBitIdentical) {
    const uint32_t specials[] = {0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007FFFFF, 0x00800000, 0x7F7FFFFF,
                                 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7FC00001, 0xFFFFFFFF,
                                 0x7F800001, 0xFFA12345, 0x3F800000, 0x3DCCCCCD, 0x3EAAAAAB, 0x37397C9D};
    std::vector<std::vector<float>> channels(2);
    std::mt19937 rng(12345);
    for (uint32_t s : specials) {
        channels[0].push_back(std::bit_cast<float>(s));
        channels[1].push_back(std::bit_cast<float>(~s));
    }
    while (channels[0].size() < 300000) {
        channels[0].push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
        // runs of one value, as a held output gives
        channels[1].push_back(channels[1].size() % 7 ? channels[1].back()
                                                     : std::bit_cast<float>(static_cast<uint32_t>(rng())));
    }
    const std::string path = (dir() / "v.csv").string();
    auto sink = makeCsvOutput(path);
    renderThrough(*sink, infoFor(44100, channels[0].size(), {"A", "B, b"}), channels);

    const auto rows = lines(read("v.csv"));
    ASSERT_EQ(rows.size(), channels[0].size() + 1);
    EXPECT_EQ(rows[0], "frame,time (s),A (sample; 1.0 = 10 V),\"B, b (sample; 1.0 = 10 V)\"");
    for (size_t i = 1; i < rows.size(); ++i) {
        const size_t frame = i - 1;
        const auto f = split(rows[i]);
        ASSERT_EQ(f.size(), 4u) << rows[i];
        ASSERT_EQ(f[0], std::to_string(frame)) << rows[i];
        char time[32];
        std::snprintf(time, sizeof time, "%.6f", static_cast<double>(frame) / 44100.0);
        ASSERT_EQ(f[1], time) << rows[i];
        for (size_t c = 0; c < 2; ++c) {
            const uint32_t want = bitsOf(channels[c][frame]);
            const bool signalling = (want & 0x7FC00000u) == 0x7F800000u && (want & 0x003FFFFFu) != 0;
            if (signalling) {
                char text[32];
                std::snprintf(text, sizeof text, "%snan(0x%x)", want >> 31 ? "-" : "", want & 0x7FFFFFu);
                ASSERT_EQ(f[2 + c], text) << rows[i];
            } else {
                ASSERT_EQ(bitsOf(std::strtof(f[2 + c].c_str(), nullptr)), want) << rows[i] << " column " << c;
            }
        }
    }
}

// The time column at a few rates: rounded to a tenth of a frame or finer.
TEST_F(Output, CsvTimeColumnAtOtherRates) {
    const struct {
        double rate;
        std::vector<std::string> times;
    } cases[] = {{4, {"0.00", "0.25", "0.50", "0.75", "1.00", "1.25"}},
                 {1, {"0.0", "1.0", "2.0", "3.0", "4.0", "5.0"}},
                 {2.5, {"0.00", "0.40", "0.80", "1.20", "1.60", "2.00"}},
                 {48000, {"0.000000", "0.000021", "0.000042", "0.000063", "0.000083", "0.000104"}}};
    for (const auto &c : cases) {
        const std::string path = (dir() / "t.csv").string();
        auto sink = makeCsvOutput(path);
        renderThrough(*sink, infoFor(c.rate, 6, {"A"}), {std::vector<float>(6, 0.0f)});
        const auto rows = lines(read("t.csv"));
        std::vector<std::string> times;
        for (size_t i = 1; i < rows.size(); ++i) times.push_back(split(rows[i])[1]);
        EXPECT_EQ(times, c.times) << "at " << c.rate << " Hz";
    }
}

// --- Audio ------------------------------------------------------------------

// A WAV is the same bytes every time, a header written out by hand here,
// and soxi reads it without a word on stderr; it goes to a pipe as well.
TEST_F(Output, WavIsReproducibleAndPlain) {
    const std::string render = "render " + kModule + " --sample-rate 48000 --frames 5000 --at '10:Gate In=1' ";
    ASSERT_EQ(run(render + "--audio a.wav").status, 0);
    ASSERT_EQ(run(render + "--wav b.WAV").status, 0);
    const Result piped = run(render + "--audio -");
    ASSERT_EQ(piped.status, 0) << piped.err;
    const std::string a = read("a.wav");
    EXPECT_EQ(a, read("b.WAV"));
    EXPECT_EQ(a, piped.out);
    ASSERT_EQ(a.size(), 58u + 4u * 5000u);
    const unsigned char header[58] = {'R', 'I',  'F',  'F', 0x52, 0x4E, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                                      ' ', 18,   0,    0,   0,    3,    0,   1,   0,   0x80, 0xBB, 0,   0,   0x00, 0xEE,
                                      2,   0,    4,    0,   32,   0,    0,   0,   'f', 'a',  'c',  't', 4,   0,    0,
                                      0,   0x88, 0x13, 0,   0,    'd',  'a', 't', 'a', 0x20, 0x4E, 0,   0};
    EXPECT_EQ(a.substr(0, 58), std::string(reinterpret_cast<const char *>(header), 58));
    if (std::system("command -v soxi >/dev/null 2>&1") != 0) GTEST_SKIP() << "soxi is not installed";
    const std::string soxi =
        "soxi '" + (dir() / "a.wav").string() + "' >/dev/null 2>'" + (m_root / "soxi").string() + "'";
    EXPECT_EQ(std::system(soxi.c_str()), 0);
    EXPECT_EQ(slurp(m_root / "soxi"), "");
}

#if defined(PXHOST_TEST_SNDFILE)
std::vector<float> readAudio(const fs::path &path, SF_INFO &info) {
    info = SF_INFO{};
    SNDFILE *f = sf_open(path.string().c_str(), SFM_READ, &info);
    if (f == nullptr) return {};
    std::vector<float> samples(static_cast<size_t>(info.frames * info.channels));
    sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    samples.resize(static_cast<size_t>(sf_readf_float(f, samples.data(), info.frames) * info.channels));
    sf_close(f);
    return samples;
}

// The extension picks the format: WAV and AIFF hold the floats exactly,
// FLAC 24-bit PCM (said in one line), clipped beyond full scale; the same
// render gives the same bytes every time.
TEST_F(Output, AudioFormatFollowsTheExtension) {
    std::vector<std::vector<float>> channels(2);
    for (int i = 0; i < 150000; ++i) {
        channels[0].push_back(static_cast<float>(i) / 50000.0f - 1.2f); // -1.2 to 1.8
        channels[1].push_back(std::sin(static_cast<float>(i) * 0.01f) * 0.5f);
    }
    const struct {
        const char *file;
        int format;
        bool exact;
    } cases[] = {{"o.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
                 {"o.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, true},
                 {"o.AIF", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, true},
                 {"o.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, false}};
    for (const auto &c : cases) {
        std::string first;
        for (int pass = 0; pass < 2; ++pass) {
            ::testing::internal::CaptureStderr();
            auto sink = makeAudioOutput((dir() / c.file).string());
            renderThrough(*sink, infoFor(44100, channels[0].size(), {"A", "B"}), channels);
            const std::string note = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(note.find("24-bit PCM") != std::string::npos, !c.exact) << c.file << ": " << note;
            if (pass == 0) first = read(c.file);
            else EXPECT_EQ(read(c.file), first) << c.file;
        }
        SF_INFO info{};
        const std::vector<float> got = readAudio(dir() / c.file, info);
        EXPECT_EQ(info.format, c.format) << c.file;
        EXPECT_EQ(info.channels, 2) << c.file;
        ASSERT_EQ(got.size(), 2 * channels[0].size()) << c.file;
        for (size_t i = 0; i < got.size(); ++i) {
            const float want = channels[i % 2][i / 2];
            if (c.exact) ASSERT_EQ(bitsOf(got[i]), bitsOf(want)) << c.file << " sample " << i;
            else ASSERT_NEAR(got[i], std::clamp(want, -1.0f, 1.0f), 1.0 / (1 << 22)) << c.file << " sample " << i;
        }
    }
    EXPECT_EQ(files(), (std::set<std::string>{"o.wav", "o.aiff", "o.AIF", "o.flac"}));
}
#endif

// A module's texts go into the plot and the JUnit file as they are: what
// UTF-8 or XML cannot hold becomes U+FFFD (or is dropped, for a control
// character), so the file stays well-formed; good characters pass as they are.
TEST(XmlText, KeepsTheFileWellFormedWhateverTheTextHolds) {
    const std::string bad = "\xEF\xBF\xBD";
    const struct {
        const char *name;
        std::string in, out;
    } cases[] = {
        {"specials", "<a & \"b\">", "&lt;a &amp; &quot;b&quot;&gt;"},
        {"controls", "a\x01\x1b[2Jb\tc", "a[2Jb\tc"},
        {"good UTF-8", "V \xE2\x86\x92 \xF0\x9F\x8E\xB9 \xC3\xA9", "V \xE2\x86\x92 \xF0\x9F\x8E\xB9 \xC3\xA9"},
        {"stray bytes",
         "a\xFF\xFE"
         "b\x80",
         "a" + bad + bad + "b" + bad},
        {"cut short at the end", "a\xE2\x82", "a" + bad + bad},
        {"overlong", "\xC0\xAF\xE0\x80\xAF", bad + bad + bad + bad + bad},
        {"surrogate", "\xED\xA0\x80", bad + bad + bad},
        {"not characters", "\xEF\xBF\xBE\xEF\xBF\xBF", bad + bad + bad + bad + bad + bad},
        {"past U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad},
    };
    for (const auto &c : cases) EXPECT_EQ(pxhost::output::xml(c.in), c.out) << c.name;
}

} // namespace
