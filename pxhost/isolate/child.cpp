#include "pxhost/isolate/child.h"

#if PXHOST_ISOLATE_FORK

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace pxhost::isolate {

namespace {

// Calls `each(pid, state, ppid, pgrp)` for every process /proc shows; none
// where there is no /proc.
template <class Each> void eachProcess(Each each) {
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr) return;
    char path[300], stat[512];
    while (const dirent *e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t got = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (got <= 0) continue;
        stat[got] = '\0';
        // "pid (name) state ppid pgrp ...": the name may hold anything but
        // ends at the last parenthesis.
        const char *end = std::strrchr(stat, ')');
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (end != nullptr && std::sscanf(end + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3)
            each(static_cast<pid_t>(std::atol(e->d_name)), state, ppid, pgrp);
    }
    ::closedir(proc);
}

// What a child started and left behind outside its group (a process that
// called setsid() or setpgid() and was orphaned) comes to this process, its
// subreaper, and is not reached by the group's kill: killed and waited for
// here, round by round, as each one's own orphans come in turn.
void killAdopted() noexcept {
    const long self = ::getpid(), ownGroup = ::getpgrp();
    for (int round = 0; round < 64; ++round) {
        pid_t found[256];
        size_t n = 0;
        eachProcess([&](pid_t pid, char state, long ppid, long pgrp) {
            if (ppid == self && pgrp != ownGroup && state != 'Z' && n < std::size(found)) found[n++] = pid;
        });
        if (n == 0) return;
        for (size_t i = 0; i < n; ++i) ::kill(found[i], SIGKILL);
        for (size_t i = 0; i < n; ++i)
            while (::waitpid(found[i], nullptr, 0) < 0 && errno == EINTR) {}
    }
}

} // namespace

Child::~Child() {
    killGroup();
    reap();
}

int Child::start(const std::function<void()> &body) {
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) {
        ::setpgid(0, 0);
#if defined(__linux__)
        // However the parent ends, even killed outright, the child ends with
        // it: a module hung in a loop is not left spinning on its own.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        if (::getppid() != parent) ::_exit(1); // it ended before the line above
        body();
        ::_exit(0);
    }
    m_pid = pid;
    m_reaped = false;
    m_killed = false;
    (void)::setpgid(pid, pid); // also here, so that the group exists before any kill
    return 0;
}

std::optional<int> Child::ended() {
    if (m_pid <= 0 || m_reaped) return std::nullopt;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return std::nullopt;
    m_reaped = true;
    return status;
}

int Child::wait() {
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
    m_reaped = true;
    return status;
}

void Child::killGroup() noexcept {
    if (m_pid <= 0 || m_killed) return;
    m_killed = true;
    ::kill(-m_pid, SIGKILL);
    if (!m_reaped) ::kill(m_pid, SIGKILL); // should it have left the group
}

void Child::reap() noexcept {
    if (m_pid <= 0) return;
    int status = 0;
    if (!m_reaped) {
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
        m_reaped = true;
    }
    if (m_killed) {
        while (::waitpid(-m_pid, &status, 0) > 0 || errno == EINTR) {}
        killAdopted();
    }
}

bool Child::groupAlive() const { return m_pid > 0 && ::kill(-m_pid, 0) == 0; }

size_t Child::groupSize() const {
    size_t n = 0;
    eachProcess([&](pid_t, char state, long, long pgrp) {
        if (pgrp == m_pid && state != 'Z') ++n;
    });
    return n;
}

void adoptOrphans() {
#if defined(__linux__)
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
}

} // namespace pxhost::isolate

#endif
