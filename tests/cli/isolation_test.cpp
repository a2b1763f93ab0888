// Modules with habits that would reach pxhost's outputs, fake its success or
// hold it hostage if they ran in its process: each runs in a child, and
// pxhost alone writes, commits, cleans up and decides the exit status.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <clocale>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "pxhost_run.h"

namespace {

using pxtest::lines;
using pxtest::Result;
using pxtest::slurp;
namespace fs = std::filesystem;

std::string quoted(const char *path) { return std::string("'") + path + "'"; }

class Isolation : public pxtest::PxhostRun {
protected:
    // Started without a shell, with `env` added, so that a signal reaches
    // pxhost alone and at its defaults.
    pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(dir().c_str()) != 0) ::_exit(127);
            const int out = ::open((m_root / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open((m_root / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            for (int sig : {SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
            for (const std::string &e : env) ::putenv(const_cast<char *>(e.c_str()));
            std::vector<char *> argv{const_cast<char *>("pxhost")};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(PXHOST_BIN, argv.data());
            ::_exit(127);
        }
        return pid;
    }

    // The exit status, or -signal; pxhost killed (and -SIGKILL returned) if it
    // has not ended within `seconds`.
    static int waitFor(pid_t pid, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int raw = 0;
        while (::waitpid(pid, &raw, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &raw, 0);
                return -SIGKILL;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    }

    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(dir())) names.insert(e.path().filename().string());
        return names;
    }

    // Processes of `group` that still run (a zombie waiting for its reaper
    // runs no more).
    static size_t runningIn(pid_t group) {
        size_t n = 0;
        for (const auto &e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = slurp(e.path() / "stat");
            const size_t paren = stat.rfind(')');
            if (paren == std::string::npos) continue;
            char state = 0;
            long ppid = 0, pgrp = 0;
            if (std::sscanf(stat.c_str() + paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 && pgrp == group &&
                state != 'Z')
                ++n;
        }
        return n;
    }

    // A process that is gone or a zombie waiting for its reaper.
    static bool gone(pid_t pid) {
        const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty()) return ::kill(pid, 0) != 0;
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
    }
};

// A module's printing, also with its standard streams closed, never reaches
// pxhost's outputs on stdout; it is said once, as a warning.
TEST_F(Isolation, PrintingStaysOutOfTheOutputs) {
    for (const char *module : {PRINT_PXP, CLOSE_STDIO_PXP}) {
        const Result csv = run(std::string("render ") + quoted(module) + " --frames 20000 --block-size 64 --csv -");
        EXPECT_EQ(csv.status, 0) << csv.err;
        const auto rows = lines(csv.out);
        ASSERT_EQ(rows.size(), 20001u) << module;
        EXPECT_EQ(rows[0].rfind("frame,", 0), 0u);
        EXPECT_EQ(csv.out.find("debug"), std::string::npos) << module;
        if (std::string(module) == PRINT_PXP) {
            ASSERT_EQ(lines(csv.err).size(), 1u) << csv.err;
            EXPECT_EQ(csv.err.rfind("pxhost: warning: the module printed ", 0), 0u) << csv.err;
            EXPECT_NE(csv.err.find("\"debug: call 1\""), std::string::npos) << csv.err;
        } else {
            EXPECT_EQ(csv.err, ""); // it printed into closed streams: nothing arrived
        }

        const Result wav = run(std::string("render ") + quoted(module) + " --frames 20000 --audio -");
        EXPECT_EQ(wav.status, 0) << wav.err;
        EXPECT_EQ(wav.out.size(), 20000u * 4 + 58u) << module; // a float WAV: its header, a fact chunk
        EXPECT_EQ(wav.out.find("debug"), std::string::npos) << module;
    }
    const Result json = run(std::string("render ") + quoted(PRINT_PXP) + " --frames 2000 --json");
    EXPECT_EQ(json.status, 0) << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out); // throws on anything else in it
    EXPECT_NE(doc.dump().find("the module printed"), std::string::npos) << json.out;
}

// Started with a standard stream closed, pxhost never opens an output on its
// number: its own warning goes nowhere instead of into the file.
TEST_F(Isolation, ClosedStandardStreamsTakeNoOutput) {
    for (const char *closing : {"2>&-", ">&- 2>&-", "<&- >&- 2>&-"}) {
        const std::string command = "cd '" + dir().string() +
                                    "' && '" PXHOST_BIN "' render '" ENVELOPE_PXP "' --frames 1000 --csv a.csv " +
                                    closing;
        EXPECT_EQ(std::system(command.c_str()), 0) << closing;
        EXPECT_EQ(read("a.csv").rfind("frame,", 0), 0u) << closing << ": " << read("a.csv").substr(0, 80);
        EXPECT_EQ(lines(read("a.csv")).size(), 1001u) << closing;
    }
    // Every command: validate's report file too.
    const std::string command = "cd '" + dir().string() +
                                "' && '" PXHOST_BIN "' validate '" ENVELOPE_PXP
                                "' --only module-info --junit j.xml >&-";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read("j.xml").rfind("<?xml", 0), 0u) << read("j.xml").substr(0, 80);
}

// A module that sets a locale with a decimal comma changes nothing pxhost
// writes: the same bytes as without the locale.
TEST_F(Isolation, TheModulesLocaleChangesNoNumber) {
    const fs::path locales = m_root / "locales";
    fs::create_directories(locales);
    const std::string make = "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "localedef cannot make de_DE.UTF-8 here";
    const std::string args =
        std::string("render ") + quoted(LOCALE_PXP) + " --frames 3000 --summary --csv c.csv --plot p.svg --trace t.txt";
    const Result plain = run(args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string csv = read("c.csv"), svg = read("p.svg"), trace = read("t.txt");
    const Result localised = run(args, "LOCPATH='" + locales.string() + "' '" PXHOST_BIN "'");
    ASSERT_EQ(localised.status, 0) << localised.err;
    EXPECT_EQ(localised.out, plain.out);
    EXPECT_EQ(read("c.csv"), csv);
    EXPECT_EQ(read("p.svg"), svg);
    EXPECT_EQ(read("t.txt"), trace);
    EXPECT_NE(plain.out.find("(0.022676 s)"), std::string::npos) << plain.out; // the peak's time, with a point
}

// However the module ends the process before the render is complete (or
// cuts pxhost off from it, or writes on its channel), it is exit 1 with one line, and no file or
// temporary is left.
TEST_F(Isolation, TheModulesEndIsNeverASuccess) {
    const struct {
        const char *name, *module, *env, *says;
    } cases[] = {
        {"_exit(0)", UNDERSCORE_EXIT_PXP, "PX_FIXTURE_STATUS=0",
         "the module ended the process (exit status 0) while processing the block from frame 256"},
        {"_exit(3)", UNDERSCORE_EXIT_PXP, "PX_FIXTURE_STATUS=3",
         "the module ended the process (exit status 3) while processing the block from frame 256"},
        {"SIGSEGV handler", SEGV_EXITS_PXP, "",
         "the module ended the process (exit status 0) while processing the block from frame 256"},
        {"closed descriptors", CLOSE_DESCRIPTORS_PXP, "",
         "the module closed or replaced pxhost's channel to it (a descriptor it did not open) while opening the instance"},
        // A stray line on the channel is the module's fault, said as such,
        // not a claim of gigabytes believed until memory runs out.
        {"writes to the channel", WRITE_CHANNEL_PXP, "",
         "the module wrote to pxhost's channel to it (descriptor 3, which it did not open) while processing the block "
         "from frame "},
    };
    for (const auto &c : cases) {
        write("o.csv", "the user's file\n");
        const Result r = run(std::string("render ") + quoted(c.module) +
                                 " --frames 100000 --block-size 64 --csv o.csv --audio o.wav --plot o.svg",
                             std::string(c.env) + " '" PXHOST_BIN "'");
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << c.name << ": " << r.err;
        EXPECT_EQ(files(), std::set<std::string>{"o.csv"}) << c.name;
        EXPECT_EQ(read("o.csv"), "the user's file\n") << c.name;
    }
}

// A module that ignores SIGINT and SIGTERM and blocks every signal while it
// runs still cannot keep a render from stopping: pxhost dies of the signal,
// its child with it, and nothing is left.
TEST_F(Isolation, SignalsStopARenderWhateverTheModuleDoes) {
    for (const int sig : {SIGINT, SIGTERM}) {
        const pid_t pid =
            spawn({"render", SIGNALS_PXP, "--frames", "100000000", "--block-size", "64", "--csv", "o.csv"});
        ASSERT_GT(pid, 0);
        bool writing = false;
        for (int i = 0; i < 5000 && !writing; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (const std::string &name : files()) writing = writing || name.find(".pxhost-tmp") != std::string::npos;
        }
        EXPECT_TRUE(writing);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(pid, sig);
        EXPECT_EQ(waitFor(pid, 10), -sig) << slurp(m_root / "stderr");
        EXPECT_EQ(files(), std::set<std::string>{});
        // No process of the render is left running.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(runningIn(pid), 0u) << "a process of pxhost's is left in group " << pid;
    }
}

// Past --timeout the module is killed, one line says where it was, exit 1:
// one that blocks its signals, the envelope busy on a long render, and a
// destructor that never returns.
TEST_F(Isolation, TheTimeLimitSaysWhereTheModuleWas) {
    const struct {
        const char *args, *says;
    } cases[] = {
        {"render '" SIGNALS_PXP "' --frames 100000000 --block-size 64 --csv o.csv --timeout 0.5",
         "the module did not finish within the time limit of 0.5 s (--timeout): it was processing the block from frame "},
        {"render '" ENVELOPE_PXP "' --frames 1000000000 --audio o.wav --timeout 0.5",
         "the module did not finish within the time limit of 0.5 s (--timeout): it was processing the block from frame "},
        {"render '" HANG_IN_DESTRUCTOR_PXP "' --frames 1000 --csv o.csv --timeout 0.5",
         "the module did not finish within the time limit of 0.5 s (--timeout): it was closing the instance (opcode 1); it "
         "was killed; no output file was written"},
        {"info '" HANG_IN_DESTRUCTOR_PXP "' --timeout 0.5",
         "the module did not finish within the time limit of 0.5 s (--timeout): it was closing the instance (opcode 1); it "
         "was killed"},
        {"info '" HANG_IN_DESTRUCTOR_PXP "' --json --timeout 0.5", "it was closing the instance (opcode 1)"},
    };
    for (const auto &c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const Result r = run(c.args);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, 1) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_LT(took, 5.0) << c.args;
        EXPECT_EQ(files(), std::set<std::string>{}) << c.args;
    }
}

// A limit longer than the clock can count to is no limit at all, never one
// taken as already past.
TEST_F(Isolation, ATimeLimitBeyondTheClockNeverFires) {
    for (const std::string limit : {"1e10", "1e300"}) {
        const Result r = run("render '" ENVELOPE_PXP "' --frames 1000 --csv o.csv --timeout " + limit);
        EXPECT_EQ(r.status, 0) << limit << ": " << r.err;
        EXPECT_EQ(lines(read("o.csv")).size(), 1001u) << limit;
        const Result info = run("info '" ENVELOPE_PXP "' --timeout " + limit);
        EXPECT_EQ(info.status, 0) << limit << ": " << info.err;
    }
}

// A module that forks in open(): the copy that returns into pxhost's code
// ends there, so the render is written once; a copy that stays in the
// module is killed with the render's process group.
TEST_F(Isolation, AForkedCopyNeverWritesAndNeverOutlivesTheRender) {
    const Result r = run("render '" FORK_PXP "' --frames 50000 --csv o.csv --trace t.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    const auto rows = lines(read("o.csv"));
    EXPECT_EQ(rows.size(), 50001u);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string &l) { return l.rfind("frame,", 0) == 0; }),
              1);
    EXPECT_EQ(files(), (std::set<std::string>{"o.csv", "t.txt"}));

    // Also a copy that left the group for a session of its own.
    for (const std::string leaves : {"", "PX_FIXTURE_SETSID=1"}) {
        fs::remove(dir() / "linger.pid");
        std::vector<std::string> env{"PX_FIXTURE_LINGER=" + (dir() / "linger.pid").string()};
        if (!leaves.empty()) env.push_back(leaves);
        const pid_t pid = spawn({"render", FORK_PXP, "--frames", "5000", "--csv", "p.csv"}, env);
        EXPECT_EQ(waitFor(pid, 10), 0) << slurp(m_root / "stderr");
        const pid_t copy = static_cast<pid_t>(std::atol(read("linger.pid").c_str()));
        ASSERT_GT(copy, 0);
        bool ended = false;
        for (int i = 0; i < 200 && !ended; ++i) {
            ended = gone(copy);
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(ended) << "the module's forked copy " << copy << " outlived the render " << leaves;
        if (!ended) ::kill(copy, SIGKILL);
        EXPECT_EQ(lines(read("p.csv")).size(), 5001u);
    }

    // Past a bound on its processes the module's group is killed: the
    // render fails in one line and none of them is left.
    const pid_t many = spawn({"render", FORK_MANY_PXP, "--frames", "100000000", "--block-size", "64", "--csv", "m.csv"},
                             {"PX_FIXTURE_LINGER=" + (dir() / "group").string()});
    EXPECT_EQ(waitFor(many, 20), 1);
    const std::string err = slurp(m_root / "stderr");
    EXPECT_NE(err.find("pxhost: the module started more than 64 processes ("), std::string::npos) << err;
    EXPECT_EQ(lines(err).size(), 1u) << err;
    const pid_t group = static_cast<pid_t>(std::atol(read("group").c_str()));
    ASSERT_GT(group, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runningIn(group), 0u) << "a helper of the module's outlived the render";
    if (runningIn(group) != 0) ::kill(-group, SIGKILL);
    EXPECT_EQ(files().count("m.csv"), 0u);
}

} // namespace
