// Running the checks: each in a child process where there are any, with a
// watchdog per session, so that a crash, a sanitizer report or a hang
// becomes that check's failure and the others still run.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <sstream>

#include "pxhost/core/instance.h"
#include "pxhost/validate/session.h"
#include "pxhost/validate/validate.h"

#if !defined(_WIN32)
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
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

std::string oneLine(std::string s) {
    for (char &c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

CheckResult runWith(const Check &check, const ModuleLibrary &library, const Options &options,
                    const std::function<void(const std::string &)> &progress) {
    CheckContext context(library, options, check.name);
    context.progress = progress;
    CheckResult result;
    try {
        check.run(context);
        result.status = CheckResult::Pass;
    } catch (const CheckFailure &e) {
        result.status = CheckResult::Fail;
        result.message = e.what();
    } catch (const CheckSkipped &e) {
        result.status = CheckResult::Skip;
        result.message = e.what();
    } catch (const HostError &e) {
        result.status = CheckResult::Fail;
        result.message = std::string("the host could not go on: ") + e.what();
    } catch (const std::exception &e) {
        result.status = CheckResult::Fail;
        result.message = std::string("the check stopped: ") + e.what();
    }
    result.message = oneLine(result.message);
    result.stats = context.stats;
    return result;
}

#if PXHOST_VALIDATE_FORK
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

CheckResult runInChild(const Check &check, const ModuleLibrary &library, const Options &options) {
    int fds[2];
    if (::pipe(fds) != 0) return runWith(check, library, options, {});
    std::fflush(nullptr); // or the child would write out what is buffered again
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return runWith(check, library, options, {});
    }
    if (pid == 0) {
        ::close(fds[0]);
        const unsigned seconds = options.sessionSeconds;
        auto progress = [fd = fds[1], seconds](const std::string &line) {
            writeAll(fd, "S " + line + "\n");
            ::alarm(seconds);
        };
        ::alarm(seconds);
        CheckResult r = runWith(check, library, options, progress);
#if defined(PXHOST_VALIDATE_LSAN)
        if (r.status != CheckResult::Fail && __lsan_do_recoverable_leak_check() != 0) {
            r.status = CheckResult::Fail;
            r.message = "memory was leaked (the leak report is above)";
        }
#endif
        ::alarm(0);
        std::ostringstream out;
        out << "R " << static_cast<int>(r.status) << ' ' << r.stats.sessions << ' ' << r.stats.events << ' '
            << r.stats.frames << '\n'
            << r.message;
        writeAll(fds[1], out.str());
        ::close(fds[1]);
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    // The last session the child began, for the message.
    std::string session = "before its first session";
    CheckResult result;
    std::istringstream lines(received);
    std::string line;
    bool reported = false;
    while (std::getline(lines, line)) {
        if (line.rfind("S ", 0) == 0) {
            session = "in session " + line.substr(2);
        } else if (line.rfind("R ", 0) == 0) {
            std::istringstream fields(line.substr(2));
            int s = 0;
            fields >> s >> result.stats.sessions >> result.stats.events >> result.stats.frames;
            result.status = static_cast<CheckResult::Status>(s);
            std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
            result.message = rest;
            reported = true;
            break;
        }
    }
    const std::string rerun = " of seed " + std::to_string(options.seed) + " (rerun with --seed " +
                              std::to_string(options.seed) + " --only " + check.name + ")";
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        result.status = CheckResult::Fail;
        if (sig == SIGALRM)
            result.message = "hung: no session may run longer than " + std::to_string(options.sessionSeconds) +
                             " s, stopped " + session + rerun;
        else
            result.message = std::string("crashed with signal ") + std::to_string(sig) + " (" + strsignal(sig) + ") " +
                             session + rerun;
    } else if (!reported || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) {
        result.status = CheckResult::Fail;
        result.message = "the check's process ended with status " +
                         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " + session + rerun +
                         "; a sanitizer report or an abort is above";
    }
    return result;
}
#endif

} // namespace

CheckContext::CheckContext(const ModuleLibrary &library, const Options &options, const char *checkName)
    : m_library(library), m_options(options), m_name(checkName) {}

uint64_t CheckContext::sessionSeed(uint64_t index) const {
    return mixSeed(mixSeed(m_options.seed, nameHash(m_name)), index);
}

void CheckContext::beginSession(uint64_t index) {
    m_session = index;
    ++stats.sessions;
    if (progress) progress(std::to_string(index));
}

CheckResult runCheckHere(const Check &check, const ModuleLibrary &library, const Options &options) {
    return runWith(check, library, options, {});
}

std::vector<Report> runChecks(const ModuleLibrary &library, const Options &options,
                              const std::function<void(const Report &)> &onReport) {
    std::vector<const Check *> chosen;
    if (options.only.empty()) {
        for (const Check &c : checks()) chosen.push_back(&c);
    } else {
        for (const std::string &name : options.only)
            if (const Check *c = findCheck(name)) chosen.push_back(c);
    }
    std::vector<Report> reports;
    for (const Check *check : chosen) {
#if PXHOST_VALIDATE_FORK
        CheckResult result = options.isolate ? runInChild(*check, library, options)
                                             : runWith(*check, library, options, {});
#else
        CheckResult result = runWith(*check, library, options, {});
#endif
        reports.push_back(Report{check, result});
        if (onReport) onReport(reports.back());
    }
    return reports;
}

std::string formatReport(const Report &report) {
    switch (report.result.status) {
    case CheckResult::Pass: return std::string("PASS ") + report.check->name;
    case CheckResult::Fail: return std::string("FAIL ") + report.check->name + ": " + report.result.message;
    case CheckResult::Skip: return std::string("SKIP ") + report.check->name + ": " + report.result.message;
    }
    return {};
}

} // namespace pxhost::validate
