// Running the checks: the library loaded and an instance made in a child
// process first, then each check in a child of its own where there are any,
// timed by the parent, so that a crash, a sanitizer report, an exit or a
// hang, even while loading, becomes that check's failure and the others
// still run.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include "pxhost/core/host_work.h"
#include "pxhost/core/instance.h"
#include "pxhost/core/module_returns.h"
#include "pxhost/core/pin_text.h"
#include "pxhost/isolate/child.h"
#include "pxhost/isolate/watchdog.h"
#include "pxhost/validate/allocations.h"
#include "pxhost/validate/module_model.h"
#include "pxhost/validate/process_state.h"
#include "pxhost/validate/session.h"
#include "pxhost/validate/validate.h"
#include "pxhost/model/model_library.h"

#include <csignal>
#if defined(_WIN32)
#include <windows.h>
#endif
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// " in session 3, at frame 1200" for what the whereabouts hold, or the
// phase the check's process was in outside its sessions.
std::string placeOf(const Whereabouts &where) {
    switch (where.stage.load()) {
    case Whereabouts::Loading: return " while the library was loading";
    case Whereabouts::Instantiating: return " while an instance was being made";
    case Whereabouts::Opening: return " while the first instance was opened and run";
    case Whereabouts::Unloading: return " while the library was unloading";
    default: break;
    }
    std::string s;
    const int64_t session = where.session.load(), frame = where.frame.load();
    if (session >= 0) s += " in session " + std::to_string(session);
    if (frame >= 0) s += std::string(session >= 0 ? "," : "") + " at frame " + std::to_string(frame);
    return s.empty() ? " before its first session" : s;
}

// The check that comes first in every run: the library loads and an instance
// can be made and described. Its failure is the first check's.
void probeModule(CheckContext &ctx) {
    ctx.where().stage = Whereabouts::Instantiating;
    const PXMakeModuleFn make = ctx.library().makeModule();
    // The record looked at directly first, so that the cause is named.
    auto silent = [](PXModuleInterface *, int32_t, int32_t, int32_t, void *, float) -> intptr_t { return 0; };
    PXModuleInterface *record = make(0, 1, silent, 0);
    returnedFromModule(ModuleCode::MakeModule);
    if (record == nullptr) throw CheckFailure("makeModule(0, 1) made no instance");
    if (record->magic != PX_MODULE_MAGIC) {
        char magic[16];
        std::snprintf(magic, sizeof magic, "0x%08x", static_cast<unsigned>(record->magic));
        throw CheckFailure(std::string("the record makeModule(0, 1) returned holds ") + magic +
                           " where the module magic PXPL belongs");
    }
    if (record->dispatcher == nullptr)
        throw CheckFailure(
            "the record makeModule(0, 1) returned has a null dispatcher, so the host cannot speak to it");
    record->dispatcher(record, modClose, 0, 0, nullptr, 0.0f);
    returnedFromModule(ModuleCode::Dispatcher, modClose);
    try {
        Instance instance(ctx.library());
        (void)ModuleModel::of(ctx.library(), instance);
        // Opened and run a little, so that what a module does to the
        // process there (starting processes above all) is found before
        // every check repeats it.
        ctx.where().stage = Whereabouts::Opening;
        instance.open();
        instance.announceInitialStatus();
        instance.run(4u * static_cast<uint64_t>(instance.options().blockSize));
        instance.close();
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
                    const std::function<void(const std::string &)> &progress,
                    const ProcessState *beforeLoading = nullptr) {
    where.stage = Whereabouts::Checking;
    CheckContext context(library, options, check.name, where);
    context.progress = progress;
    context.beforeLoading = beforeLoading;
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
    Watchdog(const Whereabouts &where, unsigned seconds)
        : m_where(where), m_timeout(std::chrono::seconds(seconds)), m_dog([this] { expired(); }) {}
    // A check or one of its sessions begins: the time starts again.
    void restart(const char *check) {
        m_check = check;
        m_dog.arm(m_timeout);
    }
    void pause() { m_dog.disarm(); }

private:
    void expired() const {
        std::fprintf(stderr,
                     "pxhost: validate: FAIL %s: hung: a session ran past the time limit of %lld s (--timeout)%s; "
                     "the checks run in this process, so the run ends here\n",
                     m_check.load(), static_cast<long long>(m_timeout.count()), placeOf(m_where).c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }

    const Whereabouts &m_where;
    const std::chrono::seconds m_timeout;
    std::atomic<const char *> m_check{nullptr};
    isolate::Watchdog m_dog; // last: its thread reads the rest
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
    std::fprintf(stderr,
                 "pxhost: validate: FAIL %s: crashed with %s%s; the checks run in this process, so the run ends here\n",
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

#if !defined(_WIN32)
// Tells a copy made by a fork from the process that marked itself, after
// every call into the module: where the kernel wipes a page in every copy
// (MADV_WIPEONFORK) by one load, else by the pid, a system call.
class Origin {
public:
    void mark() {
        m_pid = ::getpid();
#if defined(MADV_WIPEONFORK)
        void *p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED && ::madvise(p, 4096, MADV_WIPEONFORK) == 0) {
            m_page = static_cast<volatile unsigned char *>(p);
            m_page[0] = 1;
        } else if (p != MAP_FAILED) {
            ::munmap(p, 4096);
        }
#endif
    }
    bool isCopy() const { return m_page != nullptr ? m_page[0] == 0 : ::getpid() != m_pid; }

private:
    pid_t m_pid = 0;
    volatile unsigned char *m_page = nullptr;
};

// The calls after which the host looks at its descriptors and children:
// not process calls and events, which stay as cheap as the audio path asks.
bool outsideAudioPath(ModuleCode code) { return code != ModuleCode::Process && code != ModuleCode::EventHandler; }

// A module that forks while checks run in this process: its copy ends
// before it runs on (in the C library's fork, or at its first return into
// the validator's code), and the original ends the run as that check's
// failure.
Origin g_inProcessOrigin;
std::atomic<bool> g_forkedInProcess{false};

void forkedInProcessOriginal() {
    if (g_checkInProcess.load() != nullptr) g_forkedInProcess = true;
}
void forkedInProcessCopy() {
    if (g_checkInProcess.load() != nullptr) ::_exit(0);
}

// A fork past the C library's is seen by its child process, which this
// process has none of otherwise (left unreaped: the module's to wait for).
bool hasChildProcess() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

void returnedInProcess(ModuleCode code, int32_t) {
    if (g_checkInProcess.load() == nullptr) return; // between checks, or after them
    if (g_inProcessOrigin.isCopy()) ::_exit(0);
    if (!g_forkedInProcess.load() && !(outsideAudioPath(code) && hasChildProcess())) return;
    std::fprintf(stderr,
                 "pxhost: validate: FAIL %s: the module started a process of its own (fork)%s; the checks run in "
                 "this process, so the run ends here\n",
                 g_checkInProcess.load(), g_whereInProcess ? placeOf(*g_whereInProcess).c_str() : "");
    std::fflush(nullptr);
    std::_Exit(1);
}

void watchForks() {
    g_inProcessOrigin.mark();
    ::pthread_atfork(nullptr, forkedInProcessOriginal, forkedInProcessCopy);
    moduleReturnHook = returnedInProcess;
}
#else
void watchForks() {}
#endif

// A check run in this process: the library loaded here, once.
class InProcess {
public:
    InProcess(const std::string &path, Whereabouts &where) : m_path(path), m_where(where) {}
    ~InProcess() { g_checkInProcess = nullptr; }
    // `shownAs`: the check a failure that ends the run is named after.
    CheckResult run(const Check &check, const Options &options, const char *shownAs = nullptr) {
        static const bool registered = (catchCrashes(), watchForks(), std::atexit(exitDuringCheck) == 0);
        (void)registered;
        g_whereInProcess = &m_where;
        if (!m_watchdog) m_watchdog = std::make_unique<Watchdog>(m_where, options.timeoutSeconds);
        const char *name = shownAs != nullptr ? shownAs : check.name;
        m_watchdog->restart(name);
        g_checkInProcess = name;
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
                    [this, name](const std::string &) { m_watchdog->restart(name); });
        m_watchdog->pause();
        return r;
    }

private:
    std::string m_path;
    Whereabouts &m_where;
    std::optional<ModuleLibrary> m_library;
    std::unique_ptr<Watchdog> m_watchdog;
};

// --- what a check's process says, and how its end is judged ------------
//
// The same on every platform: the lines a check's process writes into its
// report channel, each led by the run's token, and what the parent makes of
// them and of the way the process ended.

constexpr size_t kMaxLine = 3800; // a line and its token stay within one atomic pipe write

std::string callText(int32_t call, int32_t opcode) {
    switch (static_cast<ModuleCode>(call)) {
    case ModuleCode::Loading: return " while the library was loading";
    case ModuleCode::ModuleInfo: return " in getModuleProperties";
    case ModuleCode::MakeModule: return " in makeModule";
    case ModuleCode::Dispatcher: return " in its dispatcher (opcode " + std::to_string(opcode) + ")";
    case ModuleCode::Process: return " in a process call";
    case ModuleCode::EventHandler: return " in its event handler";
    case ModuleCode::Unloading: return " while the library was unloading";
    }
    return "";
}

using Clock = std::chrono::steady_clock;

std::string drawToken() {
    std::random_device random;
    char text[32];
    std::snprintf(text, sizeof text, "px%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
    return text;
}

// The lines the parent takes from the report channel: only those led by the
// token; every one restarts the check's clock (`onLine`), and a session line
// is passed on.
class ReportReader {
public:
    ReportReader(const std::string &token, std::function<void()> onLine, std::function<void(int64_t)> onSession)
        : m_lead(token + " "), m_onLine(std::move(onLine)), m_onSession(std::move(onSession)) {}
    void feed(const char *data, size_t n) {
        m_pending.append(data, n);
        // A module's bytes without a line break are dropped but for what
        // could be the start of a line of the validator's.
        if (m_pending.size() > 4 * kMaxLine && m_pending.find('\n') == std::string::npos)
            m_pending.erase(0, m_pending.size() - kMaxLine);
        size_t eol;
        while ((eol = m_pending.find('\n')) != std::string::npos) {
            std::string line = m_pending.substr(0, eol);
            m_pending.erase(0, eol + 1);
            if (line.rfind(m_lead, 0) != 0) continue; // not the validator's
            line.erase(0, m_lead.size());
            if (m_onLine) m_onLine();
            if (line.rfind("S ", 0) == 0 && m_onSession) m_onSession(std::strtoll(line.c_str() + 2, nullptr, 10));
            lines.push_back(std::move(line));
        }
    }
    std::vector<std::string> lines;

private:
    std::string m_lead;
    std::function<void()> m_onLine;
    std::function<void(int64_t)> m_onSession;
    std::string m_pending;
};

// How a check's process ended, as the parent saw it.
struct ChildEnd {
    bool timedOut = false;
    std::chrono::milliseconds quiet{0}; // since a call into the module last came back
    std::string crash;                  // "signal 11 (Segmentation fault)"; empty when it did not crash
    long long exitCode = -1;            // its exit status; -1 when it did not exit
    bool outlived = false;              // processes the module started were left when it ended
    std::string channel;                // the report channel as the child knew it: "descriptor 5"
};

// The check's result from what its process said and how it ended.
CheckResult judgeChild(const std::vector<std::string> &lines, const Whereabouts &where, const Options &options,
                       const ChildEnd &end) {
    CheckResult result;
    bool reported = false, exited = false;
    std::string crashReported;
    for (const std::string &line : lines) {
        if (line == "X") {
            exited = true;
        } else if (line.rfind("K ", 0) == 0) {
            crashReported = line.substr(2);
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
    const std::string crash = !crashReported.empty() ? crashReported : end.crash;

    const bool unloading = where.stage.load() == Whereabouts::Unloading;
    // After a report, only a fault while the library unloaded is still the
    // check's; the check's own failure comes first.
    const bool faultAfterReport = reported && unloading && result.status != CheckResult::Fail;
    const std::string place = placeOf(where) + (faultAfterReport ? ", after the check itself had passed" : "");
    const std::string ofSeed =
        where.session.load() >= 0 && !unloading ? " of seed " + std::to_string(options.seed) : "";
    auto fail = [&](const std::string &message) {
        result.status = CheckResult::Fail;
        result.message = message;
        result.session = where.session.load();
        result.frame = where.frame.load();
    };
    const int fault = where.fault.load();
    const std::string call = callText(where.faultCall.load(), where.faultOpcode.load());
    if (fault == Whereabouts::Forked) {
        fail("the module started a process of its own (a fork, or a program run with system() or the like)" + call +
             place + ofSeed + "; it was stopped, and no further check is run");
        result.stopsRun = "starts processes of its own";
    } else if (fault == Whereabouts::ChannelLost && !reported) {
        fail("the module closed or replaced the validator's report channel (" + end.channel + ")" + call + place +
             ofSeed + ", so the check's result was lost; a module must leave alone the descriptors it did not open");
        result.stopsRun = "closes descriptors it did not open";
    } else if (reported && !faultAfterReport) {
        // The report stands.
    } else if (end.timedOut) {
        const auto timeout = std::chrono::seconds(options.timeoutSeconds);
        const std::string limit =
            std::to_string(options.timeoutSeconds) + " s" +
            (options.hungBefore.empty() ? std::string(", --timeout")
                                        : ", shortened from " + std::to_string(options.givenTimeoutSeconds) +
                                              " s (--timeout) after " + options.hungBefore + " hung");
        if (!unloading && end.quiet * 2 < timeout && end.quiet < std::chrono::seconds(2)) {
            fail("too slow: a session ran past the time limit of " +
                 (options.hungBefore.empty() ? std::to_string(options.timeoutSeconds) + " s (--timeout)" : limit) +
                 ", the module still returning from its calls, stopped" + place + ofSeed +
                 "; the real-time check measures its speed");
        } else {
            // In whole seconds, but under a second (a limit shortened to 1 s).
            char quiet[32];
            if (end.quiet < std::chrono::seconds(1))
                std::snprintf(quiet, sizeof quiet, "%.1f", static_cast<double>(end.quiet.count()) / 1000.0);
            else std::snprintf(quiet, sizeof quiet, "%lld", static_cast<long long>(end.quiet.count() / 1000));
            fail("hung: a call into the module did not return for " + std::string(quiet) + " s (the limit is " + limit +
                 "), killed" + place + ofSeed);
            result.hung = !unloading;
        }
    } else if (!crash.empty()) {
        fail("crashed with " + crash + place + ofSeed);
    } else if (exited) {
        fail("the module ended the process itself: it called exit(" + std::to_string(end.exitCode) + ")" + place +
             ofSeed);
    } else if (!reported || end.exitCode > 0) {
#if defined(PXHOST_VALIDATE_LSAN)
        fail("the check's process ended with status " + std::to_string(end.exitCode) + place + ofSeed +
             "; a sanitizer report is above, or the module ended the process");
#else
        fail("the module ended the process with status " + std::to_string(end.exitCode) + " (_exit or similar)" +
             place + ofSeed);
#endif
    }
    if (end.outlived && result.status != CheckResult::Fail) {
        fail("the module left processes running when its check ended (in the check's process group: a helper "
             "started with system() or fork); they were killed, and no further check is run");
        result.stopsRun = "starts processes that outlive its checks";
    }
    return result;
}

// A check's time: every line of its process starts the clock again; a child
// past its time is killed, and told apart as slow (calls still coming back)
// or hung (none for a second).
class CheckClock {
public:
    explicit CheckClock(unsigned timeoutSeconds) : m_timeout(std::chrono::seconds(timeoutSeconds)) {}
    void restart() { m_deadline = Clock::now() + m_timeout; }
    // Notes whether a call came back since the last look; true once the
    // time is up.
    bool up(const Whereabouts &where) {
        const auto now = Clock::now();
        const uint64_t returns = where.returns.load();
        if (returns != m_returnsSeen) {
            m_returnsSeen = returns;
            m_lastReturn = now;
        }
        return now >= m_deadline;
    }
    std::chrono::milliseconds quiet() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_lastReturn);
    }

private:
    const std::chrono::seconds m_timeout;
    Clock::time_point m_deadline = Clock::now() + m_timeout;
    Clock::time_point m_lastReturn = Clock::now();
    uint64_t m_returnsSeen = 0;
};

// The report a check's process sends, line by line (`send` adds the token).
void sendReportWith(const CheckResult &r, void (*send)(const std::string &)) {
    std::ostringstream fields;
    fields << "R " << static_cast<int>(r.status) << ' ' << r.stats.sessions << ' ' << r.stats.events << ' '
           << r.stats.frames << ' ' << r.session << ' ' << r.frame;
    send(fields.str());
    send("M " + r.message);
    if (!r.note.empty()) send("N " + r.note);
    for (const std::string &w : r.warnings) send("W " + w);
    send("E");
}

#if PXHOST_VALIDATE_FORK
// --- a check's own process ---------------------------------------------
//
// The child tells the parent what it found through a pipe of its own:
// made close-on-exec, so that no program a module starts holds it open,
// and read only while the child lives, so that a helper of the module's
// that outlives it cannot hold the check up. Every line is written in one
// piece, led by a line break and by a token drawn for the run: whatever a
// module writes into the descriptors it inherited, from any thread, is not
// taken for a report. A module is trusted code, and this keeps its
// mistakes out of the results, not an attacker, who could read the token.

struct ChildState {
    pid_t pid = -1; // the check's process as it started
    Origin origin;  // tells a copy of it
    int fd = -1;    // the report pipe's write end
    dev_t dev{};
    ino_t ino{};
    std::string token;
    Whereabouts *where = nullptr;
    uint64_t seed = 0;
    bool forked = false;        // the module forked: told by the fork handler
    bool leaving = false;       // the child's own exit(), after its report
    CallWatch *watch = nullptr; // while the check runs
    // A fault the watch found where it could not end the check at once (a
    // call made while the stack unwinds, or from a destructor): it fails
    // the check when it ends, unless the check failed of itself.
    CheckFailure pending{""};
};
ChildState g_child;

void writeAll(int fd, const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

bool channelIntact() {
    struct stat st {};
    return ::fstat(g_child.fd, &st) == 0 && st.st_dev == g_child.dev && st.st_ino == g_child.ino;
}

// Ends the check's process from inside, the fault left for the parent in
// the memory both share: nothing more can be said through the pipe, or a
// copy of the process must not run on.
[[noreturn]] void endWith(Whereabouts::Fault fault, int32_t call, int32_t opcode) {
    Whereabouts &w = *g_child.where;
    int32_t seen = Whereabouts::NoFault;
    // The fork handler names no call: the first return after it does.
    if (w.fault.compare_exchange_strong(seen, fault) || (seen == fault && w.faultCall.load() < 0)) {
        w.faultCall = call;
        w.faultOpcode = opcode;
    }
    ::_exit(0);
}

void send(const std::string &kindAndText) {
    if (g_child.origin.isCopy()) endWith(Whereabouts::Forked, -1, -1); // only the check's process reports
    if (!channelIntact()) endWith(Whereabouts::ChannelLost, -1, -1);
    std::string line = "\n" + g_child.token + " " + kindAndText;
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    line += '\n';
    writeAll(g_child.fd, line);
}

// After every return from the module's code: a copy made by a fork goes
// no further into the validator's code, the original ends the check, and a
// report channel the module closed or replaced is named, not waited for
// (after a process call or an event, at the next line sent).
void watchCall(ModuleCode code) {
    const HostWork host; // the watch's own work is not the module's allocation
    const Whereabouts &w = *g_child.where;
    const CallWatch::Where at{w.session.load(std::memory_order_relaxed), w.frame.load(std::memory_order_relaxed),
                              w.sampleRate.load(std::memory_order_relaxed), g_child.seed};
    const bool audio = !outsideAudioPath(code);
    const std::string fault =
        audio ? g_child.watch->afterAudioCall(code == ModuleCode::EventHandler, at) : g_child.watch->afterOtherCall(at);
    if (fault.empty() || g_child.pending.what()[0] != '\0') return;
    const CheckFailure failure(fault, at.session, at.frame);
    // A process call or an event comes back into the host's audio path,
    // which a failure may unwind; a dispatcher call may be a destructor's.
    if (audio && std::uncaught_exceptions() == 0) throw failure;
    g_child.pending = failure;
}

void returnedInChild(ModuleCode code, int32_t opcode) {
    const auto call = static_cast<int32_t>(code);
    if (g_child.origin.isCopy()) endWith(Whereabouts::Forked, call, opcode);
    if (g_child.forked || g_child.where->fault.load(std::memory_order_relaxed) != Whereabouts::NoFault)
        endWith(Whereabouts::Forked, call, opcode);
    // A program the module ran in the background (system("... &")) is this
    // process's child too, as it takes in orphans of its descendants. Looked
    // for after every call, one system call: a fork that bypasses the C
    // library's handlers is otherwise told only by its copy, which a loaded
    // machine may run after the original has gone on to later calls.
    if (hasChildProcess()) endWith(Whereabouts::Forked, call, opcode);
    if (g_child.watch != nullptr) watchCall(code);
    if (!outsideAudioPath(code)) return;
    if (!channelIntact()) endWith(Whereabouts::ChannelLost, call, opcode);
}

// The C library's fork runs these: the copy ends before it returns into
// the module, the original notes it (and says so even if the call that
// forked never returns).
void forkedOriginal() {
    g_child.forked = true;
    int32_t none = Whereabouts::NoFault;
    if (g_child.where != nullptr) g_child.where->fault.compare_exchange_strong(none, Whereabouts::Forked);
}
void forkedCopy() { ::_exit(0); }

// Registered in the child only: the module called exit() (the child itself
// leaves by exit() only after its report, with `leaving` set).
void noteExit() {
    if (!g_child.leaving && ::getpid() == g_child.pid) send("X");
}

void sendReport(const CheckResult &r) { sendReportWith(r, send); }

[[noreturn]] void childMain(const Check &check, const std::string &path, const Options &options, Whereabouts &where,
                            int fd, const std::string &token, bool unload, int capture) {
    g_child.pid = ::getpid();
    g_child.seed = options.seed;
    g_child.origin.mark();
    g_child.fd = fd;
    g_child.token = token;
    g_child.where = &where;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        g_child.dev = st.st_dev;
        g_child.ino = st.st_ino;
    }
    // What the module prints to standard output or error goes to a file of
    // the parent's, which passes it on to its standard error (never among
    // the results, or into the JSON document, on stdout): its size tells
    // the watch below what a call wrote.
    if (capture >= 0) {
        ::dup2(capture, 1);
        ::dup2(capture, 2);
        ::close(capture);
    } else {
        ::dup2(2, 1);
    }
#if defined(__linux__)
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    ::pthread_atfork(nullptr, forkedOriginal, forkedCopy);
    moduleReturnHook = returnedInChild;
    std::atexit(noteExit);
    auto progress = [](const std::string &line) { send("S " + line); };
    CheckResult r;
    std::optional<ModuleLibrary> library;
    ProcessState beforeLoading;
    ProcessState::capture(beforeLoading);
    try {
        library.emplace(loadFor(path, where));
        // The checks made for a rule watch it themselves, with the call named.
        CallWatch watch(std::strcmp(check.name, "process-state") != 0,
                        capture >= 0 && std::strcmp(check.name, "no-output-in-process") != 0);
        g_child.watch = &watch;
        r = runWith(check, *library, options, where, progress, &beforeLoading);
        g_child.watch = nullptr;
        const Whereabouts &w = where;
        const std::string atEnd = watch.atEnd({w.session.load(), w.frame.load(), w.sampleRate.load(), options.seed});
        if (g_child.pending.what()[0] == '\0' && !atEnd.empty())
            g_child.pending = CheckFailure(atEnd, w.session.load(), w.frame.load());
        if (r.status != CheckResult::Fail && g_child.pending.what()[0] != '\0') {
            r.status = CheckResult::Fail;
            r.message = oneLine(g_child.pending.what());
            r.session = g_child.pending.session;
            r.frame = g_child.pending.frame;
        }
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
    sendReport(r);
    std::fflush(nullptr);
    if (!unload) ::_exit(0);
    // The library's destructors are the module's code too: unloaded here,
    // and whatever the C library keeps for the end run by exit(), so that a
    // crash, a hang or an exit there fails this check, by its name.
    where.stage = Whereabouts::Unloading;
    library.reset();
    g_child.leaving = true;
    std::exit(0);
}

// The process group of the check under way, for a signal that ends
// validate: the check and everything the module started end with it.
volatile sig_atomic_t g_checkGroup = 0;

void endCheckGroupAndDie(int sig) {
    if (g_checkGroup > 0) ::kill(-static_cast<pid_t>(g_checkGroup), SIGKILL);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

// Installed while checks run, where nothing else handles the signal.
class GroupOnSignals {
public:
    GroupOnSignals() {
        for (size_t i = 0; i < std::size(kSignals); ++i) {
            struct sigaction old {};
            ::sigaction(kSignals[i], nullptr, &old);
            m_installed[i] = old.sa_handler == SIG_DFL && (old.sa_flags & SA_SIGINFO) == 0;
            if (!m_installed[i]) continue;
            struct sigaction sa {};
            sa.sa_handler = endCheckGroupAndDie;
            sigemptyset(&sa.sa_mask);
            ::sigaction(kSignals[i], &sa, nullptr);
        }
    }
    ~GroupOnSignals() { undo(); }
    GroupOnSignals(const GroupOnSignals &) = delete;
    GroupOnSignals &operator=(const GroupOnSignals &) = delete;
    // The dispositions as they were; in a check's process too, so that the
    // module finds what the host had.
    void undo() const {
        for (size_t i = 0; i < std::size(kSignals); ++i) {
            if (!m_installed[i]) continue;
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(kSignals[i], &dfl, nullptr);
        }
    }

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    bool m_installed[std::size(kSignals)] = {};
};

class Children {
public:
    Children() : m_token(drawToken()) {
        void *p = ::mmap(nullptr, sizeof(Whereabouts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) m_where = new (p) Whereabouts;
    }
    ~Children() {
        if (m_where) ::munmap(m_where, sizeof(Whereabouts));
    }
    bool usable() const { return m_where != nullptr; }
    Whereabouts &where() { return *m_where; }

    // `unload`: the child unloads the library after its report, so that a
    // fault in the library's destructors fails this check.
    CheckResult run(const Check &check, const std::string &path, const Options &options,
                    const std::function<void(int64_t)> &onSession, bool unload);

private:
    Whereabouts *m_where = nullptr;
    std::string m_token;
    GroupOnSignals m_signals;
};

// The report pipe of one check's process: the read end the parent's, not
// waited on; the write end the child's.
struct ReportPipe {
    int read = -1, write = -1;
    ~ReportPipe() {
        for (const int fd : {read, write})
            if (fd >= 0) ::close(fd);
    }
    // Returns the errno of a pipe that could not be made, or 0.
    int make() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        read = fds[0];
        write = fds[1];
        ::fcntl(read, F_SETFL, ::fcntl(read, F_GETFL) | O_NONBLOCK);
        return 0;
    }
    void closeWrite() {
        ::close(write);
        write = -1;
    }
};

// The child's standard output and error: a file the parent reads and passes
// on to its own standard error, also after a crash. Where no such file can be
// made, the child writes to the parent's standard error itself.
class PrintedFile {
public:
    PrintedFile() {
        if (std::FILE *file = std::tmpfile()) {
            m_childEnd = ::fcntl(fileno(file), F_DUPFD_CLOEXEC, 3);
            std::fclose(file); // the descriptor keeps the unnamed file
            if (m_childEnd >= 0) m_readEnd = ::fcntl(m_childEnd, F_DUPFD_CLOEXEC, 3);
            if (m_readEnd < 0) closeChildEnd();
        }
    }
    ~PrintedFile() {
        closeChildEnd();
        closeReadEnd();
    }
    PrintedFile(const PrintedFile &) = delete;
    PrintedFile &operator=(const PrintedFile &) = delete;
    int childEnd() const { return m_childEnd; } // -1 where there is no file
    void closeChildEnd() {
        if (m_childEnd >= 0) ::close(m_childEnd);
        m_childEnd = -1;
    }
    void closeReadEnd() {
        if (m_readEnd >= 0) ::close(m_readEnd);
        m_readEnd = -1;
    }
    // What the child wrote since the last call, to standard error.
    void passOn() {
        if (m_readEnd < 0) return;
        char buffer[4096];
        for (ssize_t n; (n = ::pread(m_readEnd, buffer, sizeof buffer, m_passedOn)) > 0;) {
            m_passedOn += n;
            writeAll(2, std::string(buffer, static_cast<size_t>(n)));
        }
    }

private:
    int m_childEnd = -1, m_readEnd = -1;
    off_t m_passedOn = 0;
};

// Reads what the child says and passes on what it printed until it ends,
// or kills its group when its time is up. The pipe is read while the child
// lives and once more after it ended, never to its end: a process the
// module started may hold it open.
ChildEnd watchToEnd(isolate::Child &child, int reportEnd, ReportReader &reader, PrintedFile &printed, CheckClock &clock,
                    const Whereabouts &where) {
    auto readAvailable = [&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(reportEnd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            reader.feed(buffer, static_cast<size_t>(n));
        }
    };
    ChildEnd end;
    int status = 0;
    for (;;) {
        pollfd p{reportEnd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) readAvailable();
        printed.passOn();
        if (const std::optional<int> ended = child.ended()) {
            status = *ended;
            break;
        }
        if (clock.up(where)) {
            child.killGroup();
            status = child.wait();
            end.timedOut = true;
            break;
        }
    }
    readAvailable();
    printed.passOn();
    end.quiet = clock.quiet();
    if (!end.timedOut && WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        end.crash = "signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    end.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return end;
}

CheckResult Children::run(const Check &check, const std::string &path, const Options &options,
                          const std::function<void(int64_t)> &onSession, bool unload) {
    Whereabouts &where = *m_where;
    where.reset();
    CheckResult failed;
    failed.status = CheckResult::Fail;
    ReportPipe pipe;
    if (const int error = pipe.make(); error != 0) {
        failed.message = std::string("the validator could not make a pipe: ") + std::strerror(error);
        return failed;
    }
    const std::string channel = "descriptor " + std::to_string(pipe.write);
    PrintedFile printed;
    isolate::Child child;
    const int error = child.start([&] {
        ::close(pipe.read);
        printed.closeReadEnd();
        m_signals.undo();
        childMain(check, path, options, where, pipe.write, m_token, unload, printed.childEnd());
    });
    if (error != 0) {
        failed.message = std::string("the validator could not start a process: ") + std::strerror(error);
        return failed;
    }
    printed.closeChildEnd();
    g_checkGroup = child.pid();
    pipe.closeWrite();

    CheckClock clock(options.timeoutSeconds);
    ReportReader reader(
        m_token, [&] { clock.restart(); }, onSession);
    ChildEnd end = watchToEnd(child, pipe.read, reader, printed, clock, where);
    // Whatever is left of the check's group was started by the module and
    // outlived its check: it ends now.
    end.outlived = child.groupAlive();
    child.killGroup();
    g_checkGroup = 0;
    end.channel = channel;
    return judgeChild(reader.lines, where, options, end);
}
#define PXHOST_VALIDATE_CHILDREN 1
#endif

#if defined(_WIN32)
// --- a check's own process, on Windows ----------------------------------
//
// pxhost.exe starts itself again with the argument below first, naming the
// check, the run's options and two inherited handles: the report pipe's
// write end and a mapping of the Whereabouts both processes read. The child
// is put in a job object of its own before it runs: nothing it starts can
// run beside it (one active process), and it ends with everything in the
// job when the check ends, times out or validate itself ends (the job is
// closed with it). The report lines are those of the POSIX children.

constexpr const char *kCheckProcessArgument = "--pxhost-validate-check-process";

struct WinChild {
    HANDLE channel = nullptr;
    std::string token;
    Whereabouts *where = nullptr;
    bool leaving = false; // the child's own exit(), after its report
};
WinChild g_winChild;

void winSend(const std::string &kindAndText) {
    DWORD flags = 0;
    if (!GetHandleInformation(g_winChild.channel, &flags)) {
        if (g_winChild.where != nullptr) {
            int32_t none = Whereabouts::NoFault;
            g_winChild.where->fault.compare_exchange_strong(none, Whereabouts::ChannelLost);
        }
        TerminateProcess(GetCurrentProcess(), 0);
    }
    std::string line = "\n" + g_winChild.token + " " + kindAndText;
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    line += '\n';
    const char *p = line.data();
    DWORD left = static_cast<DWORD>(line.size());
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(g_winChild.channel, p, left, &written, nullptr) || written == 0) return;
        p += written;
        left -= written;
    }
}

// The module called exit() (the child leaves by exit() only after its
// report, with `leaving` set).
void winNoteExit() {
    if (!g_winChild.leaving) winSend("X");
}

// A crash ends the child at once, by its exception code for the parent to
// name, never through the system's crash dialog or debugger.
LONG WINAPI winCrashed(EXCEPTION_POINTERS *info) {
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_CONTINUE_SEARCH;
}

void winSignalled(int sig) {
    const char *name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGILL ? "SIGILL" : sig == SIGFPE ? "SIGFPE" : "SIGABRT";
    winSend("K signal " + std::to_string(sig) + " (" + name + ")");
    TerminateProcess(GetCurrentProcess(), 3);
}

std::string handleText(HANDLE h) { return std::to_string(reinterpret_cast<uintptr_t>(h)); }

const Check *checkNamed(const std::string &name) {
    if (name == kProbe.name) return &kProbe;
    return findCheck(name);
}

class Children {
public:
    Children() : m_token(drawToken()) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, sizeof(Whereabouts), nullptr);
        if (m_mapping == nullptr) return;
        void *p = MapViewOfFile(m_mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Whereabouts));
        if (p != nullptr) m_where = new (p) Whereabouts;
        wchar_t self[32768];
        const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
        if (n > 0 && n < 32768) m_self.assign(self, n);
    }
    ~Children() {
        if (m_where) UnmapViewOfFile(m_where);
        if (m_mapping) CloseHandle(m_mapping);
    }
    Children(const Children &) = delete;
    Children &operator=(const Children &) = delete;
    bool usable() const { return m_where != nullptr && !m_self.empty(); }
    Whereabouts &where() { return *m_where; }

    CheckResult run(const Check &check, const std::string &path, const Options &options,
                    const std::function<void(int64_t)> &onSession, bool unload);

private:
    HANDLE m_mapping = nullptr;
    Whereabouts *m_where = nullptr;
    std::wstring m_self;
    std::string m_token;
};

// The check's command line: the check, the run's options and the two
// inherited handles.
std::wstring checkCommand(const Check &check, const std::string &path, const Options &options, bool unload,
                          HANDLE report, HANDLE mapping, const std::string &token) {
    std::wstring command = isolate::quoted("pxhost");
    for (const std::string &arg :
         {std::string(kCheckProcessArgument), std::string(check.name), std::to_string(options.seed),
          std::to_string(options.iterations), std::string(unload ? "1" : "0"), handleText(report), handleText(mapping),
          token, path})
        command += L" " + isolate::quoted(arg);
    if (!options.modelPath.empty()) command += L" " + isolate::quoted(options.modelPath);
    return command;
}

// As on POSIX: every line restarts the clock, a child past its time is
// ended with its job, slow told apart from hung by the calls that come
// back; the pipe is read while the child lives and once after.
ChildEnd watchToEnd(isolate::Child &child, HANDLE readEnd, ReportReader &reader, CheckClock &clock,
                    const Whereabouts &where) {
    auto readAvailable = [&] {
        char buffer[4096];
        for (;;) {
            DWORD available = 0, got = 0;
            if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
            if (!ReadFile(readEnd, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr) ||
                got == 0)
                return;
            reader.feed(buffer, got);
        }
    };
    ChildEnd end;
    for (;;) {
        const bool ended = child.waitEnd(50);
        readAvailable();
        if (ended) break;
        if (clock.up(where)) {
            child.killGroup();
            end.timedOut = true;
            break;
        }
    }
    readAvailable();
    const DWORD code = child.exitCode();
    end.quiet = clock.quiet();
    if (const std::optional<std::string> crash = isolate::exceptionText(code); crash && !end.timedOut)
        end.crash = *crash;
    end.exitCode = code >= 0xC0000000u ? -1 : static_cast<long long>(code);
    return end;
}

CheckResult Children::run(const Check &check, const std::string &path, const Options &options,
                          const std::function<void(int64_t)> &onSession, bool unload) {
    Whereabouts &where = *m_where;
    where.reset();
    CheckResult failed;
    failed.status = CheckResult::Fail;
    auto lastError = [](const char *what, unsigned long error) {
        return std::string("the validator could not ") + what + " (error " + std::to_string(error) + ")";
    };
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        failed.message = lastError("make a pipe", GetLastError());
        return failed;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // What the module prints to standard output goes to standard error,
    // never among the results (or into the JSON document) on stdout.
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    isolate::Child child;
    const std::optional<isolate::Child::Failure> failure =
        child.start(m_self, checkCommand(check, path, options, unload, writeEnd, m_mapping, m_token), startup);
    CloseHandle(writeEnd);
    if (failure) {
        static const char *const kWhat[] = {"make a job object for the check", "start a process",
                                            "put the check's process in its job object"};
        failed.message = lastError(kWhat[failure->step], failure->error);
        CloseHandle(readEnd);
        return failed;
    }

    CheckClock clock(options.timeoutSeconds);
    ReportReader reader(
        m_token, [&] { clock.restart(); }, onSession);
    ChildEnd end = watchToEnd(child, readEnd, reader, clock, where);
    CloseHandle(readEnd);
    end.channel = "handle " + handleText(writeEnd);
    CheckResult result = judgeChild(reader.lines, where, options, end);
    // The check's own process is the job's first; any other is the module's.
    const bool refused = child.processRefused();
    if ((refused || child.processesStarted() > 1) && result.stopsRun.empty()) {
        result.status = CheckResult::Fail;
        result.message = std::string("the module started a process of its own (CreateProcess, system() or the "
                                     "like)") +
                         (refused ? ", which the check's job object refused" : ", ended with the check") +
                         placeOf(where) + "; no further check is run";
        result.session = where.session.load();
        result.frame = where.frame.load();
        result.stopsRun = "starts processes of its own";
    }
    return result;
}
#define PXHOST_VALIDATE_CHILDREN 1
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

unsigned timeoutAfterHang(unsigned timeoutSeconds) {
    return std::min(timeoutSeconds, std::clamp(timeoutSeconds / 4, 1u, 3u));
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
#if defined(PXHOST_VALIDATE_CHILDREN)
    Children children;
    const bool isolate = options.isolate && children.usable();
#endif
    // The library's unloading is checked in every check's process until it
    // fails once; after that the others end without it, so that a hang
    // there costs one time limit, not one a check.
    bool unload = true;
    Options current = options; // the time limit shortened once a check hangs
    auto runOne = [&](const Check &check, bool unloading, const char *shownAs = nullptr) -> CheckResult {
        if (onProgress) onProgress(check, -1);
#if defined(PXHOST_VALIDATE_CHILDREN)
        if (isolate)
            return children.run(
                check, modulePath, current,
                [&](int64_t session) {
                    if (onProgress) onProgress(check, session);
                },
                unloading);
#else
        (void)unloading;
#endif
        return here.run(check, current, shownAs);
    };
    auto stage = [&] {
#if defined(PXHOST_VALIDATE_CHILDREN)
        return (isolate ? children.where() : local).stage.load();
#else
        return local.stage.load();
#endif
    };

    auto add = [&](const Check *check, CheckResult result) {
        reports.push_back(Report{check, std::move(result), options.seed});
        if (onReport) onReport(reports.back());
    };
    auto skipRest = [&](size_t from, const std::string &why) {
        for (size_t i = from; i < chosen.size(); ++i) {
            CheckResult skipped;
            skipped.status = CheckResult::Skip;
            skipped.message = why;
            add(chosen[i], skipped);
        }
    };
    // A module that will not load or make an instance fails the first check
    // with the cause; the others would only repeat it. So does one that
    // starts processes or closes the validator's channel once opened. A
    // fault of its own in opening or running is left to the checks.
    CheckResult probe = runOne(kProbe, false, chosen.front()->name);
    const int32_t probeStage = stage();
    if (probe.status == CheckResult::Fail && (probeStage != Whereabouts::Opening || !probe.stopsRun.empty())) {
        const bool opened = probeStage == Whereabouts::Opening;
        probe.notLoadable = probeStage == Whereabouts::NotLoadable;
        if (!opened) probe.message = "the module cannot be loaded and instantiated: " + probe.message;
        probe.stats = {};
        const std::string why =
            opened ? "not run: the module " + probe.stopsRun + " (see " + chosen.front()->name + ")"
                   : std::string("the module cannot be instantiated (see ") + chosen.front()->name + ")";
        add(chosen.front(), probe);
        skipRest(1, why);
        return reports;
    }
    for (size_t i = 0; i < chosen.size(); ++i) {
        CheckResult result = runOne(*chosen[i], unload);
        if (result.status == CheckResult::Fail && stage() == Whereabouts::Unloading) unload = false;
        if (result.status == CheckResult::Pass && !current.hungBefore.empty())
            result.note += (result.note.empty() ? "" : "; ") + std::string("run with a time limit of ") +
                           std::to_string(current.timeoutSeconds) + " s a session, shortened from " +
                           std::to_string(current.givenTimeoutSeconds) + " s (--timeout) after " + current.hungBefore +
                           " hung";
        if (result.hung && current.hungBefore.empty() &&
            current.timeoutSeconds > timeoutAfterHang(options.timeoutSeconds)) {
            current.hungBefore = chosen[i]->name;
            current.givenTimeoutSeconds = options.timeoutSeconds;
            current.timeoutSeconds = timeoutAfterHang(options.timeoutSeconds);
        }
        const std::string stops = result.stopsRun;
        add(chosen[i], std::move(result));
        if (!stops.empty()) {
            skipRest(i + 1, "not run: the module " + stops + " (see " + chosen[i]->name + ")");
            break;
        }
    }
    return reports;
}

int runCheckProcess(int argc, char **argv) {
#if defined(_WIN32)
    if (argc < 2 || std::strcmp(argv[1], kCheckProcessArgument) != 0) return -1;
    if (argc != 10 && argc != 11) return 2;
    const Check *check = checkNamed(argv[2]);
    if (check == nullptr) return 2;
    Options options;
    options.seed = std::strtoull(argv[3], nullptr, 10);
    options.iterations = static_cast<int32_t>(std::strtol(argv[4], nullptr, 10));
    const bool unload = argv[5][0] == '1';
    const auto handleArg = [](const char *text) {
        return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(text, nullptr, 10)));
    };
    g_winChild.channel = handleArg(argv[6]);
    void *shared = MapViewOfFile(handleArg(argv[7]), FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Whereabouts));
    if (shared == nullptr) return 2;
    Whereabouts &where = *static_cast<Whereabouts *>(shared);
    g_winChild.where = &where;
    g_winChild.token = argv[8];
    const std::string path = argv[9];

    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(winCrashed);
    for (int sig : {SIGSEGV, SIGILL, SIGFPE, SIGABRT}) std::signal(sig, winSignalled);
    std::atexit(winNoteExit);
    auto progress = [](const std::string &line) { winSend("S " + line); };
    CheckResult r;
    std::optional<ModuleLibrary> library;
    ProcessState beforeLoading;
    try {
        // The parent loaded and checked the model already: a fault here is
        // one of this process. Loaded first, as in the parent, so that the
        // module's loading is what the state is compared with.
        if (argc == 11) {
            options.modelPath = argv[10];
            (void)model::loadModelLibrary(options.modelPath);
        }
        ProcessState::capture(beforeLoading);
        library.emplace(loadFor(path, where));
        r = runWith(*check, *library, options, where, progress, &beforeLoading);
    } catch (const LoadError &e) {
        r.status = CheckResult::Fail;
        r.message = oneLine(e.what());
    } catch (const CheckFailure &e) {
        r.status = CheckResult::Fail;
        r.message = oneLine(e.what());
    }
    sendReportWith(r, winSend);
    std::fflush(nullptr);
    if (!unload) std::_Exit(0);
    // The library's destructors are the module's code too: unloaded here,
    // and what the C runtime keeps for the end run by exit(), so that a
    // crash, a hang or an exit there fails this check, by its name.
    where.stage = Whereabouts::Unloading;
    library.reset();
    g_winChild.leaving = true;
    std::exit(0);
#else
    (void)argc;
    (void)argv;
    return -1;
#endif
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
