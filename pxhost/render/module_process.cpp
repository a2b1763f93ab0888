#include "pxhost/render/module_process.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "pxhost/output/cleanup.h"
#include "pxhost/core/errors.h"

namespace pxhost::render {

std::string secondsNumber(double seconds) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, seconds);
    return std::string(text, result.ptr);
}

InProcessTimeLimit::InProcessTimeLimit(double seconds, std::string aftermath) {
    if (!(seconds > 0)) return;
    m_watchdog = std::make_unique<isolate::Watchdog>([seconds, aftermath] {
        output::cleanup::undoAll();
        const std::string line = std::string("pxhost: ") + output::cleanup::subject() +
                                 "the module did not finish within the time limit of " +
                                 secondsNumber(seconds) + " s (--timeout)" + aftermath + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(kExitRunFailure);
    });
    m_watchdog->arm(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
}

InProcessTimeLimit::~InProcessTimeLimit() = default;

} // namespace pxhost::render

#if PXHOST_ISOLATED

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pxhost/output/cleanup.h"
#include "pxhost/core/errors.h"
#include "pxhost/core/instance.h"
#include "pxhost/core/module_library.h"
#include "pxhost/core/pin_text.h"

namespace pxhost::render {
namespace {

// The channel's number in the child; everything above it is closed.
constexpr int kChannelFd = 3;
// The child's status when its channel went bad under it (the module closed
// or replaced descriptors it did not open).
constexpr int kLostChannel = 121;
// The most a message other than a block may claim: what the module is
// doing and whom a failure concerns are short texts; a record (the render's
// description or results, a trace line, a failure's line, info's text) is
// large only for a large patch or a long render.
constexpr uint64_t kLongestShortText = 1 << 20;
constexpr uint64_t kLargestRecord = uint64_t{1} << 32;
// What is kept of the module's printing, for the warning.
constexpr size_t kPrintedKept = 4096;
// The processes the child's group may hold: a module that forks a helper
// or two is tolerated (they are killed with the group at the end); beyond
// this the group is killed and the run fails, so that a module forking in
// a loop cannot fill the machine. Counted every kCountEvery.
constexpr size_t kProcessBound = 64;
constexpr auto kCountEvery = std::chrono::milliseconds(200);

// Closes every descriptor above `fd` but those in `keep` (sorted, each
// above `fd`).
void closeAbove(int fd, const std::vector<int> &keep) {
    int from = fd + 1;
    auto closeRange = [](int low, int high) { // [low, high]
#if defined(__linux__) && defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
        if (::close_range(static_cast<unsigned>(low), static_cast<unsigned>(high), 0) == 0) return;
#endif
        const long open = std::min(::sysconf(_SC_OPEN_MAX), 1L << 16);
        for (long other = low; other <= high && other < open; ++other) ::close(static_cast<int>(other));
    };
    for (const int kept : keep) {
        if (kept > from) closeRange(from, kept - 1);
        from = std::max(from, kept + 1);
    }
    closeRange(from, std::numeric_limits<int>::max());
}

// Everything the child inherits that is pxhost's: the signal handlers that
// would undo the parent's files, the blocked signals, the descriptors.
void becomeChild(int channel, int printed, const std::vector<int> &keep) {
    output::cleanup::disown();
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != 0) {
        ::dup2(null, 0);
        ::close(null);
    }
    ::dup2(printed, 1);
    ::dup2(printed, 2);
    if (channel != kChannelFd) {
        if (::dup3(channel, kChannelFd, O_CLOEXEC) < 0) ::_exit(kLostChannel);
    }
    closeAbove(kChannelFd, keep);
}

ChildChannel *g_channel = nullptr; // the child's, for std::terminate

void sendFailure(ChildChannel &out, int32_t status, const std::string &line) {
    std::string bytes(reinterpret_cast<const char *>(&status), sizeof status);
    bytes += line;
    out.send(Message::Failure, bytes);
    out.flush();
}

// An exception that leaves the module where nothing catches it (through a C
// boundary, a noexcept function or a thread of the module's) ends in
// std::terminate: said as such instead of the runtime's own words.
[[noreturn]] void onTerminate() {
    const std::string what = output::cleanup::terminateCause();
    if (g_channel != nullptr)
        sendFailure(*g_channel, kExitRunFailure, "the module threw a C++ exception across its boundary: " + what);
    ::_exit(kExitRunFailure);
}

std::string signalText(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic fault, e.g. an integer division by zero)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (it aborted)";
    case SIGKILL: return "SIGKILL";
    default: {
        const char *name = ::strsignal(sig);
        return "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string());
    }
    }
}

} // namespace

// --- The child's end ----------------------------------------------------------

void ChildChannel::checkpoint() const {
    if (::getpid() != m_self) ::_exit(0);
}

void ChildChannel::flush() {
    checkpoint();
    m_writer.flush();
}

void ChildChannel::sendParts(Message kind, const iovec *parts, int count) {
    checkpoint();
    m_writer.send(static_cast<uint32_t>(kind), parts, count,
                  kind == Message::Doing || kind == Message::Failure || kind == Message::Done);
}

void ChildChannel::send(Message kind, const void *data, size_t size) {
    const iovec part{const_cast<void *>(data), size};
    sendParts(kind, &part, size > 0 ? 1 : 0);
}

// --- pxhost's end -------------------------------------------------------------

ModuleProcess::ModuleProcess(double timeoutSeconds, std::string aftermath)
    : m_timeout(timeoutSeconds), m_aftermath(std::move(aftermath)),
      m_reader(
          static_cast<uint32_t>(Message::Subject),
          [this](uint32_t kind) {
              // A block no larger than the render's blocks, a text or record
              // within bounds.
              const auto k = static_cast<Message>(kind);
              return k == Message::Block                              ? m_largestBlock
                     : k == Message::Doing || k == Message::Subject ? kLongestShortText
                                                                      : kLargestRecord;
          },
          [this](char *to, size_t room) { return more(to, room); }) {}

ModuleProcess::~ModuleProcess() {
    m_child.killGroup();
    m_child.reap();
    output::cleanup::watchChild(-1);
    if (m_channel >= 0) ::close(m_channel);
    if (m_printed >= 0) ::close(m_printed);
    if (m_counter != nullptr) ::munmap(m_counter, sizeof *m_counter);
}

void ModuleProcess::keep(std::vector<int> descriptors) {
    std::sort(descriptors.begin(), descriptors.end());
    descriptors.erase(std::unique(descriptors.begin(), descriptors.end()), descriptors.end());
    for (const int fd : descriptors)
        if (fd <= kChannelFd) throw RunError("descriptor " + std::to_string(fd) + " cannot be kept for the module's process");
    m_keep = std::move(descriptors);
}

void ModuleProcess::start(const std::function<void(ChildChannel &)> &body) {
    void *shared = ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw RunError(std::string("cannot share memory with a child process: ") + std::strerror(errno));
    m_counter = new (shared) std::atomic<uint64_t>(0);
    int channel[2], printed[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) throw RunError(std::string("cannot make a pipe: ") + std::strerror(errno));
    if (::pipe2(printed, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        throw RunError(std::string("cannot make a pipe: ") + std::strerror(error));
    }
#if defined(F_SETPIPE_SZ)
    (void)::fcntl(channel[1], F_SETPIPE_SZ, 1 << 20); // fewer turns; the default is fine too
#endif
    output::cleanup::installHandlers();
    isolate::adoptOrphans();
    const int error = m_child.start([&] {
        ::close(channel[0]);
        ::close(printed[0]);
        becomeChild(channel[1], printed[1], m_keep);
        ChildChannel out(kChannelFd, kLostChannel, ::getpid(), m_counter);
        g_channel = &out;
        std::set_terminate(onTerminate);
        auto failure = [&out](int32_t status, const std::string &line) { sendFailure(out, status, line); };
        try {
            body(out);
            out.send(Message::Done, nullptr, 0);
        } catch (const UsageError &e) {
            failure(kExitUsage, e.what());
        } catch (const LoadError &e) {
            failure(kExitUsage, e.what());
        } catch (const HostError &e) {
            failure(kExitRunFailure, std::string("module failed: ") + e.what());
        } catch (const std::bad_alloc &) {
            failure(kExitRunFailure, "out of memory");
        } catch (const std::exception &e) {
            failure(kExitRunFailure, e.what());
        }
        out.flush();
    });
    if (error != 0) {
        for (int fd : {channel[0], channel[1], printed[0], printed[1]}) ::close(fd);
        throw RunError(std::string("cannot start the process that runs the module: ") + std::strerror(error));
    }
    output::cleanup::watchChild(m_child.pid());
    ::close(channel[1]);
    ::close(printed[1]);
    m_channel = channel[0];
    m_printed = printed[0];
    ::fcntl(m_channel, F_SETFL, ::fcntl(m_channel, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_printed, F_SETFL, ::fcntl(m_printed, F_GETFL) | O_NONBLOCK);
    if (m_timeout > 0)
        m_deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(m_timeout));
}

std::string ModuleProcess::doingNow() const { return describe ? describe() : m_doing; }
std::string ModuleProcess::subjectNow() const { return describeSubject ? describeSubject() : m_subject; }

void ModuleProcess::drainPrinted() {
    if (m_printed < 0) return;
    char chunk[1 << 14];
    for (;;) {
        const ssize_t n = ::read(m_printed, chunk, sizeof chunk);
        if (n > 0) {
            const auto got = static_cast<size_t>(n);
            m_printedBytes += got;
            m_printedLines += static_cast<uint64_t>(std::count(chunk, chunk + got, '\n'));
            if (m_printedStart.size() < kPrintedKept)
                m_printedStart.append(chunk, std::min(got, kPrintedKept - m_printedStart.size()));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) { // every writer gone
            ::close(m_printed);
            m_printed = -1;
        }
        return;
    }
}

std::string ModuleProcess::printedWarning() const {
    if (m_printedBytes == 0) return "";
    std::string first = m_printedStart.substr(0, m_printedStart.find('\n'));
    const uint64_t lines = m_printedLines + (m_printedStart.empty() || m_printedStart.back() == '\n' ? 0 : 1);
    return "the module printed " + std::to_string(m_printedBytes) + (m_printedBytes == 1 ? " byte" : " bytes") +
           " (" + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
           ") on its standard output or error, kept out of pxhost's outputs; the first: " + quote(first, 120);
}

void ModuleProcess::fail(const std::string &what, bool usage) {
    const std::string line = subjectNow() + what;
    m_child.killGroup();
    m_child.reap();
    drainPrinted();
    if (const std::string printed = printedWarning(); !printed.empty()) warn(printed);
    if (usage) throw UsageError(line);
    throw RunError(line);
}

void ModuleProcess::ended(int status) {
    m_child.markReaped();
    // pxhost's child ends only after whole messages; one cut short by a
    // normal end was never one of pxhost's.
    if (const std::optional<std::string> cut = m_reader.cutShort(); cut && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        corrupt(*cut);
    const std::string doing = doingNow();
    if (WIFSIGNALED(status))
        fail("the module crashed while " + doing + ": " + signalText(WTERMSIG(status)) + m_aftermath);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == kLostChannel)
        fail("the module closed or replaced pxhost's channel to it (a descriptor it did not open) while " + doing +
             m_aftermath);
    fail("the module ended the process (exit status " + std::to_string(code) + ") while " + doing +
         "; that is a failure" + m_aftermath);
}

void ModuleProcess::timedOut() {
    fail("the module did not finish within the time limit of " + secondsNumber(m_timeout) + " s (--timeout): it was " +
         doingNow() + "; it was killed" + m_aftermath);
}

size_t ModuleProcess::more(char *to, size_t room) {
    if (m_endedStatus) {
        const ssize_t got = ::read(m_channel, to, room);
        if (got <= 0) ended(*m_endedStatus);
        return static_cast<size_t>(got);
    }
    return fill(to, room);
}

size_t ModuleProcess::fill(char *to, size_t room) {
    bool atEnd = false;
    for (int quiet = 0;;) {
        const auto now = std::chrono::steady_clock::now();
        // Also while the channel is never empty: a module may be slow, not stuck.
        if (m_timeout > 0 && now >= m_deadline) timedOut();
        if (now >= m_nextCount) {
            m_nextCount = now + kCountEvery;
            if (const size_t n = m_child.groupSize(); n > kProcessBound)
                fail("the module started more than " + std::to_string(kProcessBound) + " processes (" +
                     std::to_string(n) + " at once) while " + doingNow() + "; they were killed" + m_aftermath);
        }
        if (!atEnd) {
            const ssize_t n = ::read(m_channel, to, room);
            if (n > 0) return static_cast<size_t>(n);
            if (n == 0) atEnd = true;
            else if (errno != EAGAIN && errno != EINTR) atEnd = true;
        }
        int wait = 100;
        if (m_timeout > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) timedOut();
            wait = static_cast<int>(std::min<long long>(wait, left));
        }
        pollfd fds[2] = {{atEnd ? -1 : m_channel, POLLIN, 0}, {m_printed, POLLIN, 0}};
        const int ready = ::poll(fds, 2, atEnd ? std::min(wait, 20) : wait);
        if (ready < 0 && errno != EINTR) fail(std::string("cannot wait for the module's process: ") + std::strerror(errno));
        if (fds[1].revents != 0) drainPrinted();
        if (ready > 0 && fds[0].revents != 0) continue;
        // Quiet for a while, or the channel closed: has the child ended? A
        // copy the module forked may hold the channel open after it.
        if (const std::optional<int> status = m_child.ended()) {
            // What it wrote before it ended is read first.
            const ssize_t n = ::read(m_channel, to, room);
            if (n > 0) {
                m_endedStatus = *status; // reaped: kept for when the rest is read
                return static_cast<size_t>(n);
            }
            ended(*status);
        }
        if (atEnd && ++quiet > 50) // a second of a closed channel, and the child still there
            fail("the module closed pxhost's channel to it (a descriptor it did not open) while " + doingNow() +
                 m_aftermath);
    }
}

void ModuleProcess::corrupt(const std::string &what) {
    // pxhost's own code in the child writes whole messages and opens no
    // path that could name the channel, so bytes that are no message of
    // its are the module's (or a process it started) writing to a
    // descriptor it did not open.
    fail("the module wrote to pxhost's channel to it (descriptor " + std::to_string(kChannelFd) +
         ", which it did not open) while " + doingNow() + ": " + what + m_aftermath);
}

void ModuleProcess::expectBlocks(uint64_t largestBytes) { m_largestBlock = largestBytes; }

bool ModuleProcess::next(Message &kind, const char *&data, size_t &size) {
    for (;;) {
        isolate::ChannelReader::Frame frame;
        try {
            frame = m_reader.next();
        } catch (const isolate::CorruptChannel &e) {
            corrupt(e.what());
        }
        kind = static_cast<Message>(frame.kind);
        data = frame.data;
        size = frame.size;
        switch (kind) {
        case Message::Doing:
            m_doing.assign(data, size);
            describe = nullptr;
            describeSubject = nullptr;
            return true;
        case Message::Subject:
            m_subject.assign(data, size);
            describeSubject = nullptr;
            continue;
        case Message::Failure: {
            int32_t status = 0;
            if (size < sizeof status) corrupt("a failure report of " + std::to_string(size) + " bytes, too short for one");
            std::memcpy(&status, data, sizeof status);
            const std::string line(data + sizeof status, size - sizeof status);
            fail(line, status == kExitUsage);
        }
        case Message::Done: return false;
        default: return true;
        }
    }
}

void ModuleProcess::finish() {
    m_child.killGroup();
    m_child.reap();
    output::cleanup::watchChild(-1);
    drainPrinted();
}

} // namespace pxhost::render

#endif
