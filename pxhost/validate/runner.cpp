// Running the checks: the library loaded and an instance made in a child
// process first, then each check in a child of its own where there are any,
// timed by the parent, so that a crash, a sanitizer report, an exit or a
// hang, even while loading, becomes that check's failure and the others
// still run.
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include "pxhost/core/instance.h"
#include "pxhost/core/pin_text.h"
#include "pxhost/validate/allocations.h"
#include "pxhost/validate/module_model.h"
#include "pxhost/validate/session.h"
#include "pxhost/validate/validate.h"

#include <csignal>
#if defined(_WIN32)
#include <windows.h>
#endif
#if !defined(_WIN32)
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#define PXHOST_VALIDATE_FORK 1
#else
#define PXHOST_VALIDATE_FORK 0
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PXHOST_VALIDATE_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(PXHOST_VALIDATE_LSAN)
#define PXHOST_VALIDATE_LSAN 1
#endif
#if defined(PXHOST_VALIDATE_LSAN) && !defined(_WIN32)
#include <sanitizer/lsan_interface.h>
#else
#undef PXHOST_VALIDATE_LSAN
#endif

namespace pxhost::validate {
namespace {

uint64_t nameHash(const char *name) {
    uint64_t h = 1469598103934665603ull;
    for (const char *p = name; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    return h;
}

// The exception's type as written in the source: "std::runtime_error".
std::string typeName(const std::type_info &type) {
#if defined(__GNUG__)
    int status = 0;
    char *plain = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (plain != nullptr) {
        std::string name = plain;
        std::free(plain);
        return name;
    }
#endif
    return type.name();
}

// " in session 3, at frame 1200" for what the whereabouts hold.
std::string placeOf(const Whereabouts &where) {
    std::string s;
    const int64_t session = where.session.load(), frame = where.frame.load();
    if (session >= 0) s += " in session " + std::to_string(session);
    if (frame >= 0) s += std::string(session >= 0 ? "," : "") + " at frame " + std::to_string(frame);
    if (s.empty()) {
        switch (where.stage.load()) {
        case Whereabouts::Loading: return " while the library was loading";
        case Whereabouts::Instantiating: return " while an instance was being made";
        default: return " before its first session";
        }
    }
    return s;
}

// The check that comes first in every run: the library loads and an instance
// can be made and described. Its failure is the first check's.
void probeModule(CheckContext &ctx) {
    ctx.where().stage = Whereabouts::Instantiating;
    const PXMakeModuleFn make = ctx.library().makeModule();
    // The record looked at directly first, so that the cause is named.
    auto silent = [](PXModuleInterface *, int32_t, int32_t, int32_t, void *, float) -> intptr_t { return 0; };
    PXModuleInterface *record = make(0, 1, silent, 0);
    if (record == nullptr) throw CheckFailure("makeModule(0, 1) made no instance");
    if (record->magic != PX_MODULE_MAGIC) {
        char magic[16];
        std::snprintf(magic, sizeof magic, "0x%08x", static_cast<unsigned>(record->magic));
        throw CheckFailure(std::string("the record makeModule(0, 1) returned holds ") + magic +
                           " where the module magic PXPL belongs");
    }
    if (record->dispatcher == nullptr)
        throw CheckFailure("the record makeModule(0, 1) returned has a null dispatcher, so the host cannot speak to it");
    record->dispatcher(record, modClose, 0, 0, nullptr, 0.0f);
    try {
        Instance instance(ctx.library());
        (void)ModuleModel::of(ctx.library(), instance);
    } catch (const HostError &e) {
        throw CheckFailure(std::string("the module would not make an instance: ") + e.what());
    }
}

const Check kProbe{"load-and-instantiate", "the library loads and makes an instance", probeModule};

// Loads the library for a check run in this process or a child; throws
// CheckFailure naming why it cannot.
ModuleLibrary loadFor(const std::string &path, Whereabouts &where) {
    where.stage = Whereabouts::Loading;
    try {
        ModuleLibrary library = ModuleLibrary::load(path);
        where.stage = Whereabouts::Checking;
        return library;
    } catch (const LoadError &e) {
        where.stage = Whereabouts::NotLoadable;
        throw CheckFailure(std::string("the library would not load: ") + e.what());
    }
}

CheckResult runWith(const Check &check, const ModuleLibrary &library, const Options &options, Whereabouts &where,
                    const std::function<void(const std::string &)> &progress) {
    CheckContext context(library, options, check.name, where);
    context.progress = progress;
    CheckResult result;
    auto thrown = [&](const std::string &what) {
        const bool fromModule = where.inModule.load() != 0;
        result.status = CheckResult::Fail;
        result.message = (fromModule ? "the module threw an exception across the boundary (" + what + ")"
                                     : "the check stopped: " + what) +
                         placeOf(where) + " of seed " + std::to_string(options.seed);
    };
    try {
        check.run(context);
        result.status = CheckResult::Pass;
    } catch (const CheckFailure &e) {
        result.status = CheckResult::Fail;
        result.message = e.what();
        result.session = e.session;
        result.frame = e.frame;
    } catch (const CheckSkipped &e) {
        result.status = CheckResult::Skip;
        result.message = e.what();
    } catch (const HostError &e) {
        result.status = CheckResult::Fail;
        result.message = std::string("the host could not go on: ") + e.what() + placeOf(where);
    } catch (const std::exception &e) {
        thrown(typeName(typeid(e)) + ": " + e.what());
    } catch (...) {
        thrown("not a standard exception");
    }
    where.inModule = 0;
    allocations::setCounting(false); // a call that threw never came back to stop it
    if (result.status == CheckResult::Fail && result.session < 0 && context.inSession()) {
        result.session = where.session.load();
        result.frame = where.frame.load();
    }
    result.message = oneLine(result.message);
    result.note = oneLine(context.note);
    for (const std::string &w : context.warnings) result.warnings.push_back(oneLine(w));
    result.stats = context.stats;
    return result;
}

// The time limit for checks run in this process (where there are no child
// processes, or on request): a thread that, when a session runs past it,
// says which check hung and ends the process, as nothing else can stop a
// call that never returns.
class Watchdog {
public:
    Watchdog(const Whereabouts &where, unsigned seconds) : m_where(where), m_timeout(std::chrono::seconds(seconds)) {
        m_thread = std::thread([this] { watch(); });
    }
    ~Watchdog() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    // A check or one of its sessions begins: the time starts again.
    void restart(const char *check) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_check = check;
        m_deadline = std::chrono::steady_clock::now() + m_timeout;
    }
    void pause() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_check = nullptr;
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            m_wake.wait_for(lock, std::chrono::milliseconds(100));
            if (m_stop || m_check == nullptr || std::chrono::steady_clock::now() < m_deadline) continue;
            std::fprintf(stderr,
                         "pxhost: validate: FAIL %s: hung: a session ran past the time limit of %lld s (--timeout)%s; "
                         "the checks run in this process, so the run ends here\n",
                         m_check, static_cast<long long>(m_timeout.count()), placeOf(m_where).c_str());
            std::fflush(nullptr);
            std::_Exit(1);
        }
    }

    const Whereabouts &m_where;
    const std::chrono::seconds m_timeout;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::chrono::steady_clock::time_point m_deadline{};
    const char *m_check = nullptr;
    bool m_stop = false;
    std::thread m_thread;
};

// The check running in this process, for a module that calls exit() in it:
// that is the check's failure, never a run that ends as a success.
std::atomic<const char *> g_checkInProcess{nullptr};
const Whereabouts *g_whereInProcess = nullptr;

void exitDuringCheck() {
    const char *check = g_checkInProcess.load();
    if (check == nullptr) return;
    std::fprintf(stderr,
                 "pxhost: validate: FAIL %s: the module ended the process itself: it called exit()%s; the checks run "
                 "in this process, so the run ends here\n",
                 check, g_whereInProcess ? placeOf(*g_whereInProcess).c_str() : "");
    std::fflush(nullptr);
    std::_Exit(1);
}

#if defined(_WIN32)
// Where checks cannot have processes of their own, a crash in one still
// names it and fails the run, instead of a silent end.
[[noreturn]] void crashedDuringCheck(const char *check, const std::string &what) {
    std::fprintf(stderr, "pxhost: validate: FAIL %s: crashed with %s%s; the checks run in this process, so the run ends here\n",
                 check, what.c_str(), g_whereInProcess ? placeOf(*g_whereInProcess).c_str() : "");
    std::fflush(nullptr);
    std::_Exit(1);
}

LONG WINAPI unhandledDuringCheck(EXCEPTION_POINTERS *info) {
    const char *check = g_checkInProcess.load();
    if (check == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    char code[32];
    std::snprintf(code, sizeof code, "exception 0x%08lx",
                  static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
    crashedDuringCheck(check, code);
}

void signalDuringCheck(int sig) {
    const char *check = g_checkInProcess.load();
    if (check == nullptr) std::_Exit(128 + sig);
    crashedDuringCheck(check, "signal " + std::to_string(sig));
}

void catchCrashes() {
    SetUnhandledExceptionFilter(unhandledDuringCheck);
    for (int sig : {SIGSEGV, SIGILL, SIGFPE, SIGABRT}) std::signal(sig, signalDuringCheck);
}
#else
void catchCrashes() {} // a crash in-process ends the run under the debugger it is meant for
#endif

// A check run in this process: the library loaded here, once.
class InProcess {
public:
    InProcess(const std::string &path, Whereabouts &where) : m_path(path), m_where(where) {}
    ~InProcess() { g_checkInProcess = nullptr; }
    CheckResult run(const Check &check, const Options &options) {
        static const bool registered = (catchCrashes(), std::atexit(exitDuringCheck) == 0);
        (void)registered;
        g_whereInProcess = &m_where;
        if (!m_watchdog) m_watchdog = std::make_unique<Watchdog>(m_where, options.timeoutSeconds);
        m_watchdog->restart(check.name);
        g_checkInProcess = check.name;
        struct Done {
            ~Done() { g_checkInProcess = nullptr; }
        } done;
        CheckResult r;
        if (!m_library) {
            try {
                m_library.emplace(loadFor(m_path, m_where));
            } catch (const CheckFailure &e) {
                r.status = CheckResult::Fail;
                r.message = e.what();
                m_watchdog->pause();
                return r;
            }
        }
        r = runWith(check, *m_library, options, m_where,
                    [this, name = check.name](const std::string &) { m_watchdog->restart(name); });
        m_watchdog->pause();
        return r;
    }

private:
    std::string m_path;
    Whereabouts &m_where;
    std::optional<ModuleLibrary> m_library;
    std::unique_ptr<Watchdog> m_watchdog;
};

#if PXHOST_VALIDATE_FORK
int g_reportFd = -1;

void writeAll(int fd, const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Registered in the child only: the module called exit() (the child itself
// leaves by _exit).
void noteExit() {
    if (g_reportFd >= 0) writeAll(g_reportFd, "X\n");
}

std::string serialise(const CheckResult &r) {
    std::ostringstream out;
    out << "R " << static_cast<int>(r.status) << ' ' << r.stats.sessions << ' ' << r.stats.events << ' '
        << r.stats.frames << ' ' << r.session << ' ' << r.frame << '\n';
    out << "M " << r.message << '\n';
    if (!r.note.empty()) out << "N " << r.note << '\n';
    for (const std::string &w : r.warnings) out << "W " << w << '\n';
    out << "E\n";
    return out.str();
}

[[noreturn]] void childMain(const Check &check, const std::string &path, const Options &options, Whereabouts &where,
                            int fd) {
    g_reportFd = fd;
    std::atexit(noteExit);
    auto progress = [fd](const std::string &line) { writeAll(fd, "S " + line + "\n"); };
    CheckResult r;
    try {
        const ModuleLibrary library = loadFor(path, where);
        r = runWith(check, library, options, where, progress);
#if defined(PXHOST_VALIDATE_LSAN)
        if (r.status != CheckResult::Fail && __lsan_do_recoverable_leak_check() != 0) {
            r.status = CheckResult::Fail;
            r.message = "memory was leaked (the leak report is above)";
        }
#endif
    } catch (const CheckFailure &e) {
        r.status = CheckResult::Fail;
        r.message = oneLine(e.what());
    }
    writeAll(fd, serialise(r));
    ::close(fd);
    std::fflush(nullptr);
    ::_exit(0);
}

using Clock = std::chrono::steady_clock;

class Children {
public:
    Children() {
        void *p = ::mmap(nullptr, sizeof(Whereabouts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) m_where = new (p) Whereabouts;
    }
    ~Children() {
        if (m_where) ::munmap(m_where, sizeof(Whereabouts));
    }
    bool usable() const { return m_where != nullptr; }
    Whereabouts &where() { return *m_where; }

    CheckResult run(const Check &check, const std::string &path, const Options &options,
                    const std::function<void(int64_t)> &onSession);

private:
    Whereabouts *m_where = nullptr;
};

CheckResult Children::run(const Check &check, const std::string &path, const Options &options,
                          const std::function<void(int64_t)> &onSession) {
    Whereabouts &where = *m_where;
    where.reset();
    CheckResult failed;
    failed.status = CheckResult::Fail;
    int fds[2];
    if (::pipe(fds) != 0) {
        failed.message = std::string("the validator could not make a pipe: ") + std::strerror(errno);
        return failed;
    }
    std::fflush(nullptr); // or the child would write out what is buffered again
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        failed.message = std::string("the validator could not start a process: ") + std::strerror(errno);
        return failed;
    }
    if (pid == 0) {
        ::close(fds[0]);
#if defined(__linux__)
        // However validate ends, even killed outright, its check ends with
        // it: a module hung in a loop is not left spinning on its own.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1); // it ended before the line above
#else
        (void)parent;
#endif
        childMain(check, path, options, where, fds[1]);
    }
    ::close(fds[1]);

    // The parent reads what the child says and times it: every session
    // starts the clock again; a child past its time is killed, and told
    // apart as slow (calls still coming back) or hung (none for a second).
    const auto timeout = std::chrono::seconds(options.timeoutSeconds);
    auto deadline = Clock::now() + timeout;
    auto lastReturn = Clock::now();
    uint64_t returnsSeen = 0;
    std::string received, pending;
    bool open = true, timedOut = false, reaped = false;
    int status = 0;
    while (!reaped) {
        if (open) {
            pollfd p{fds[0], POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready > 0) {
                char buffer[4096];
                const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
                if (n > 0) {
                    pending.append(buffer, static_cast<size_t>(n));
                    size_t eol;
                    while ((eol = pending.find('\n')) != std::string::npos) {
                        const std::string line = pending.substr(0, eol);
                        pending.erase(0, eol + 1);
                        if (line.rfind("S ", 0) == 0) {
                            deadline = Clock::now() + timeout;
                            if (onSession) onSession(std::strtoll(line.c_str() + 2, nullptr, 10));
                        }
                        received += line + "\n";
                    }
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    open = false;
                }
            }
        } else {
            ::usleep(20000);
        }
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            reaped = true;
            break;
        }
        const auto now = Clock::now();
        const uint64_t returns = where.returns.load();
        if (returns != returnsSeen) {
            returnsSeen = returns;
            lastReturn = now;
        }
        if (now >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            timedOut = true;
            reaped = true;
        }
    }
    // What is left in the pipe after the child ended.
    if (open) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) pending.append(buffer, static_cast<size_t>(n));
        received += pending;
    }
    ::close(fds[0]);

    CheckResult result;
    bool reported = false, exited = false;
    std::istringstream lines(received);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "X") {
            exited = true;
        } else if (line.rfind("R ", 0) == 0) {
            std::istringstream fields(line.substr(2));
            int s = 0;
            fields >> s >> result.stats.sessions >> result.stats.events >> result.stats.frames >> result.session >>
                result.frame;
            result.status = static_cast<CheckResult::Status>(s);
        } else if (line.rfind("M ", 0) == 0) {
            result.message = line.substr(2);
        } else if (line.rfind("N ", 0) == 0) {
            result.note = line.substr(2);
        } else if (line.rfind("W ", 0) == 0) {
            result.warnings.push_back(line.substr(2));
        } else if (line == "E") {
            reported = true;
        }
    }

    const std::string place = placeOf(where);
    const std::string ofSeed = where.session.load() >= 0 ? " of seed " + std::to_string(options.seed) : "";
    auto fail = [&](const std::string &message) {
        result.status = CheckResult::Fail;
        result.message = message;
        result.session = where.session.load();
        result.frame = where.frame.load();
    };
    if (timedOut) {
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastReturn);
        if (quiet * 2 < timeout && quiet < std::chrono::seconds(2))
            fail("too slow: a session ran past the time limit of " + std::to_string(options.timeoutSeconds) +
                 " s (--timeout), the module still returning from its calls, stopped" + place + ofSeed +
                 "; the real-time check measures its speed");
        else
            fail("hung: a call into the module did not return for " + std::to_string(quiet.count() / 1000) +
                 " s (the limit is " + std::to_string(options.timeoutSeconds) + " s, --timeout), killed" + place +
                 ofSeed);
    } else if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        fail(std::string("crashed with signal ") + std::to_string(sig) + " (" + strsignal(sig) + ")" + place + ofSeed);
    } else if (exited) {
        fail("the module ended the process itself: it called exit(" +
             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")" + place + ofSeed);
    } else if (!reported) {
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#if defined(PXHOST_VALIDATE_LSAN)
        fail("the check's process ended with status " + std::to_string(code) + place + ofSeed +
             "; a sanitizer report is above, or the module ended the process");
#else
        fail("the module ended the process with status " + std::to_string(code) + " (_exit or similar)" + place +
             ofSeed);
#endif
    }
    return result;
}
#endif

} // namespace

CheckContext::CheckContext(const ModuleLibrary &library, const Options &options, const char *checkName,
                           Whereabouts &where)
    : m_library(library), m_options(options), m_name(checkName), m_where(where) {}

uint64_t CheckContext::sessionSeed(uint64_t index) const {
    return mixSeed(mixSeed(m_options.seed, nameHash(m_name)), index);
}

void CheckContext::beginSession(uint64_t index) {
    m_session = index;
    m_inSession = true;
    m_where.session = static_cast<int64_t>(index);
    m_where.frame = -1;
    ++stats.sessions;
    if (progress) progress(std::to_string(index));
}

std::vector<Report> runChecks(const std::string &modulePath, const Options &options,
                              const std::function<void(const Report &)> &onReport,
                              const std::function<void(const Check &, int64_t session)> &onProgress) {
    std::vector<const Check *> chosen;
    if (options.only.empty()) {
        for (const Check &c : checks()) chosen.push_back(&c);
    } else {
        for (const std::string &name : options.only)
            if (const Check *c = findCheck(name)) chosen.push_back(c);
    }
    std::vector<Report> reports;
    if (chosen.empty()) return reports;

    Whereabouts local;
    InProcess here(modulePath, local);
#if PXHOST_VALIDATE_FORK
    Children children;
    const bool isolate = options.isolate && children.usable();
#endif
    auto runOne = [&](const Check &check) -> CheckResult {
        if (onProgress) onProgress(check, -1);
#if PXHOST_VALIDATE_FORK
        if (isolate)
            return children.run(check, modulePath, options, [&](int64_t session) {
                if (onProgress) onProgress(check, session);
            });
#endif
        return here.run(check, options);
    };

    auto add = [&](const Check *check, CheckResult result) {
        reports.push_back(Report{check, std::move(result), options.seed});
        if (onReport) onReport(reports.back());
    };
    // A module that will not load or make an instance fails the first check
    // with the cause; the others would only repeat it.
    CheckResult probe = runOne(kProbe);
    if (probe.status == CheckResult::Fail) {
#if PXHOST_VALIDATE_FORK
        probe.notLoadable = (isolate ? children.where() : local).stage.load() == Whereabouts::NotLoadable;
#else
        probe.notLoadable = local.stage.load() == Whereabouts::NotLoadable;
#endif
        probe.message = "the module cannot be loaded and instantiated: " + probe.message;
        probe.stats = {};
        add(chosen.front(), probe);
        for (size_t i = 1; i < chosen.size(); ++i) {
            CheckResult skipped;
            skipped.status = CheckResult::Skip;
            skipped.message = std::string("the module cannot be instantiated (see ") + chosen.front()->name + ")";
            add(chosen[i], skipped);
        }
        return reports;
    }
    for (const Check *check : chosen) add(check, runOne(*check));
    return reports;
}

std::string formatReport(const Report &report) {
    const std::string name = report.check->name;
    std::string line;
    switch (report.result.status) {
    case CheckResult::Pass:
        line = "PASS " + name + (report.result.note.empty() ? "" : ": " + report.result.note);
        break;
    case CheckResult::Fail:
        line = "FAIL " + name + ": " + report.result.message + "; rerun with --seed " + std::to_string(report.seed) +
               " --only " + name;
        break;
    case CheckResult::Skip: line = "SKIP " + name + ": " + report.result.message; break;
    }
    for (const std::string &w : report.result.warnings) line += "\nWARN " + name + ": " + w;
    return line;
}

bool allocationCountingAvailable(std::string &whyNot) {
    if (allocations::available()) return true;
    whyNot = allocations::unavailableReason();
    return false;
}

} // namespace pxhost::validate
