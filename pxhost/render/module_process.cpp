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

} // namespace pxhost::render

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include "pxhost/core/instance.h"
#include "pxhost/core/module_library.h"
#include "pxhost/core/pin_text.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
#include "pxhost/scenario/scenario.h"
#endif

namespace pxhost::render {
namespace {

// The child's status when its channel went bad under it (the module closed
// or replaced descriptors it did not open).
constexpr int kLostChannel = 121;
// The status of a failure report whose line says what the module did
// wrong, to be followed by what it was doing then (which pxhost's end
// knows best: the block under way).
constexpr int32_t kModuleThrew = 1001;
// A limit longer than this can never be reached, and converted to the
// clock's nanoseconds it would overflow into one already past: none.
constexpr double kLongestTimeout = 1e9;
// The most a message other than a block may claim: what the module is
// doing and whom a failure concerns are short texts; a record (the render's
// description or results, a trace line, a failure's line, info's text) is
// large only for a large patch or a long render.
constexpr uint64_t kLongestShortText = 1 << 20;
constexpr uint64_t kLargestRecord = uint64_t{1} << 32;
// What is kept of the module's printing, for the warning.
constexpr size_t kPrintedKept = 4096;

// Closes every descriptor above `fd` but those in `keep` (sorted, each

ChildChannel *g_channel = nullptr; // the child's, for std::terminate

// The child's end, with nothing of pxhost's run on the way out: not the
// library's destructors, nor what the C runtime keeps for exit().
[[noreturn]] void leave(int status) {
#if !defined(_WIN32)
    ::_exit(status);
#else
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    std::abort(); // never reached
#endif
}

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
        sendFailure(*g_channel, kModuleThrew, "the module threw a C++ exception across its boundary: " + what);
    leave(kExitRunFailure);
}

std::string signalText(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
#if !defined(_WIN32)
    case SIGBUS: return "SIGBUS (bus error)";
#endif
    case SIGFPE: return "SIGFPE (arithmetic fault, e.g. an integer division by zero)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (it aborted)";
#if !defined(_WIN32)
    case SIGKILL: return "SIGKILL";
    default: {
        const char *name = ::strsignal(sig);
        return "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string());
    }
#else
    default: return "signal " + std::to_string(sig);
#endif
    }
}

// The child's run: `body`, then Done, or the failure it threw.
void runBody(ChildChannel &out, const std::function<void(ChildChannel &)> &body) {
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
    } catch (const RunError &e) {
        failure(kExitRunFailure, e.what());
    } catch (const std::bad_alloc &) {
        failure(kExitRunFailure, "out of memory");
    } catch (const std::exception &e) {
        // pxhost's own code throws only the kinds above: any other came
        // out of a call into the module.
        failure(kModuleThrew,
                std::string("the module threw a C++ exception across its boundary: \"") + e.what() + "\"");
    }
    out.flush();
}

} // namespace

// --- The child's end ----------------------------------------------------------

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
    : m_timeout(timeoutSeconds < kLongestTimeout ? timeoutSeconds : 0), m_aftermath(std::move(aftermath)),
      m_reader(
          static_cast<uint32_t>(Message::Subject),
          [this](uint32_t kind) {
              // A block no larger than the render's blocks, a text or record
              // within bounds.
              const auto k = static_cast<Message>(kind);
              return k == Message::Block                            ? m_largestBlock
                     : k == Message::Doing || k == Message::Subject ? kLongestShortText
                                                                    : kLargestRecord;
          },
          [this](char *to, size_t room) { return more(to, room); }) {}

std::string ModuleProcess::doingNow() const { return describe ? describe() : m_doing; }
std::string ModuleProcess::subjectNow() const { return describeSubject ? describeSubject() : m_subject; }

std::string ModuleProcess::printedWarning() const {
    if (m_printedBytes == 0) return "";
    std::string first = m_printedStart.substr(0, m_printedStart.find('\n'));
    const uint64_t lines = m_printedLines + (m_printedStart.empty() || m_printedStart.back() == '\n' ? 0 : 1);
    return "the module printed " + std::to_string(m_printedBytes) + (m_printedBytes == 1 ? " byte" : " bytes") + " (" +
           std::to_string(lines) + (lines == 1 ? " line" : " lines") +
           ") on its standard output or error, kept out of pxhost's outputs; the first: " + quote(first, 120);
}

void ModuleProcess::fail(const std::string &what, bool usage) {
    const std::string line = subjectNow() + what;
    stop();
    drainPrinted();
    if (const std::string printed = printedWarning(); !printed.empty()) warn(printed);
    if (usage) throw UsageError(line);
    throw RunError(line);
}

void ModuleProcess::timedOut() {
    fail("the module did not finish within the time limit of " + secondsNumber(m_timeout) + " s (--timeout): it was " +
         doingNow() + "; it was killed" + m_aftermath);
}

void ModuleProcess::corrupt(const std::string &what) {
    // pxhost's own code in the child writes whole messages and opens no
    // path that could name the channel, so bytes that are no message of
    // its are the module's (or a process it started) writing to a
    // descriptor it did not open.
    fail("the module wrote to pxhost's channel to it (" + m_channelName + ", which it did not open) while " +
         doingNow() + ": " + what + m_aftermath);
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
            if (size < sizeof status)
                corrupt("a failure report of " + std::to_string(size) + " bytes, too short for one");
            std::memcpy(&status, data, sizeof status);
            const std::string line(data + sizeof status, size - sizeof status);
            if (status == kModuleThrew) fail(line + " while " + doingNow() + m_aftermath);
            fail(line, status == kExitUsage);
        }
        case Message::Done: return false;
        default: return true;
        }
    }
}

} // namespace pxhost::render

#if !defined(_WIN32)

namespace pxhost::render {
namespace {

// The channel's number in the child; everything above it is closed.
constexpr int kChannelFd = 3;
// The processes the child's group may hold: a module that forks a helper
// or two is tolerated (they are killed with the group at the end); beyond
// this the group is killed and the run fails, so that a module forking in
// a loop cannot fill the machine. Counted every kCountEvery.
constexpr size_t kProcessBound = 64;
constexpr auto kCountEvery = std::chrono::milliseconds(200);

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
    struct sigaction dfl {};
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

} // namespace

void ChildChannel::checkpoint() const {
    if (::getpid() != m_self) ::_exit(0);
}

const std::string *ModuleProcess::carried() { return nullptr; }

void ModuleProcess::stop() noexcept {
    m_child.killGroup();
    m_child.reap();
}

ModuleProcess::~ModuleProcess() {
    stop();
    output::cleanup::watchChild(-1);
    if (m_channel >= 0) ::close(m_channel);
    if (m_printed >= 0) ::close(m_printed);
    if (m_counter != nullptr) ::munmap(m_counter, sizeof *m_counter);
}

void ModuleProcess::keep(std::vector<int> descriptors) {
    std::sort(descriptors.begin(), descriptors.end());
    descriptors.erase(std::unique(descriptors.begin(), descriptors.end()), descriptors.end());
    for (const int fd : descriptors)
        if (fd <= kChannelFd)
            throw RunError("descriptor " + std::to_string(fd) + " cannot be kept for the module's process");
    m_keep = std::move(descriptors);
}

void ModuleProcess::start(const std::function<void(ChildChannel &)> &body) {
    void *shared =
        ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        throw RunError(std::string("cannot share memory with a child process: ") + std::strerror(errno));
    m_counter = new (shared) std::atomic<uint64_t>(0);
    m_channelName = "descriptor " + std::to_string(kChannelFd);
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
        runBody(out, body);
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
        m_deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(m_timeout));
}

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

void ModuleProcess::ended(int status) {
    m_child.markReaped();
    // pxhost's child ends only after whole messages; one cut short by a
    // normal end was never one of pxhost's.
    if (const std::optional<std::string> cut = m_reader.cutShort();
        cut && WIFEXITED(status) && WEXITSTATUS(status) == 0)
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
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) timedOut();
            wait = static_cast<int>(std::min<long long>(wait, left));
        }
        pollfd fds[2] = {{atEnd ? -1 : m_channel, POLLIN, 0}, {m_printed, POLLIN, 0}};
        const int ready = ::poll(fds, 2, atEnd ? std::min(wait, 20) : wait);
        if (ready < 0 && errno != EINTR)
            fail(std::string("cannot wait for the module's process: ") + std::strerror(errno));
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

void ModuleProcess::finish() {
    stop();
    output::cleanup::watchChild(-1);
    drainPrinted();
}

} // namespace pxhost::render

#else
#include <cstdint>

namespace pxhost::render {
namespace {

// The hidden argument, first on the child's command line, then the
// channel's write end, the shared memory's mapping, the pipe for what the
// module prints (handles the child inherits, as numbers) and the word
// pxhost carried.
constexpr const char *kChildArgument = "--pxhost-module-process";

struct ChildRequest {
    HANDLE channel = nullptr, mapping = nullptr, printed = nullptr;
    std::string carry;
};
std::optional<ChildRequest> g_request;
ChildShared *g_childShared = nullptr;

HANDLE handleOf(const char *text) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(text, nullptr, 10)));
}
std::string handleText(HANDLE h) { return std::to_string(reinterpret_cast<uintptr_t>(h)); }

std::string systemError(const std::string &what, unsigned long error) {
    return what + " (error " + std::to_string(error) + ")";
}

// A crash ends the child at once, by its exception code for pxhost to
// name, never through the system's crash dialog or a debugger.
LONG WINAPI crashed(EXCEPTION_POINTERS *info) {
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_CONTINUE_SEARCH;
}

// abort() and raise(): the signal is kept where pxhost reads it.
void signalled(int sig) {
    if (g_childShared != nullptr) g_childShared->signal.store(sig);
    TerminateProcess(GetCurrentProcess(), 3);
}

// This process's own command line with `hidden` after the program's name:
// the rest as it came, so that the child parses what pxhost parsed, in the
// system's own characters.
std::wstring childCommand(const std::wstring &hidden) {
    const wchar_t *line = GetCommandLineW();
    const wchar_t *p = line;
    if (*p == L'"') {
        ++p;
        while (*p != 0 && *p != L'"') ++p;
        if (*p != 0) ++p;
    } else {
        while (*p != 0 && *p != L' ' && *p != L'\t') ++p;
    }
    return std::wstring(line, p) + L" " + hidden + std::wstring(p);
}

[[noreturn]] void runChild(const std::function<void(ChildChannel &)> &body) {
    const ChildRequest &request = *g_request;
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    void *view = MapViewOfFile(request.mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(ChildShared));
    if (view == nullptr) leave(kLostChannel);
    g_childShared = static_cast<ChildShared *>(view); // made by pxhost
    // Until now standard output and error were NUL: what this process said
    // while it parsed the command again pxhost has said already. From here
    // on they are the pipe pxhost reads, for what the module prints.
    std::fflush(nullptr);
    const int printed = _open_osfhandle(reinterpret_cast<intptr_t>(request.printed), _O_WRONLY | _O_BINARY);
    if (printed >= 0) {
        _dup2(printed, 1);
        _dup2(printed, 2);
    }
    SetStdHandle(STD_OUTPUT_HANDLE, request.printed);
    SetStdHandle(STD_ERROR_HANDLE, request.printed);
    SetUnhandledExceptionFilter(crashed);
    for (int sig : {SIGSEGV, SIGILL, SIGFPE, SIGABRT}) std::signal(sig, signalled);
    ChildChannel out(request.channel, kLostChannel, GetCurrentProcessId(), &g_childShared->counter);
    runBody(out, body);
    std::fflush(nullptr);
    leave(0);
}

} // namespace

bool takeChildArgument(int &argc, char **argv) {
    if (argc < 6 || std::strcmp(argv[1], kChildArgument) != 0) return false;
    ChildRequest request;
    request.channel = handleOf(argv[2]);
    request.mapping = handleOf(argv[3]);
    request.printed = handleOf(argv[4]);
    request.carry = argv[5];
    g_request = std::move(request);
    for (int i = 6; i <= argc; ++i) argv[i - 5] = argv[i]; // argv[argc] is null
    argc -= 5;
    return true;
}

int childStopped(int status) {
    if (g_request) {
        ChildChannel out(g_request->channel, kLostChannel, GetCurrentProcessId(), nullptr);
        sendFailure(out, kExitRunFailure,
                    "pxhost's process for the module ended (exit status " + std::to_string(status) +
                        ") before it ran the module: the command read again did not come to it");
    }
    return status;
}

void ChildChannel::checkpoint() const {}

const std::string *ModuleProcess::carried() { return g_request ? &g_request->carry : nullptr; }

void ModuleProcess::stop() noexcept {
    m_watchdog.reset(); // never fires from here on
    m_child.killGroup();
}

ModuleProcess::~ModuleProcess() {
    stop();
    if (m_printedReader.joinable()) m_printedReader.join();
    if (m_inputWriter.joinable()) m_inputWriter.join();
    if (m_channel != nullptr) CloseHandle(m_channel);
    if (m_printed != nullptr) CloseHandle(m_printed);
    if (m_shared != nullptr) UnmapViewOfFile(m_shared);
    if (m_mapping != nullptr) CloseHandle(m_mapping);
}

// The child opens its input files again by path (see the header): there
// is no descriptor to keep.
void ModuleProcess::keep(std::vector<int>) {}

void ModuleProcess::start(const std::function<void(ChildChannel &)> &body) {
    if (g_request) runChild(body);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, sizeof(ChildShared), nullptr);
    void *view =
        m_mapping != nullptr ? MapViewOfFile(m_mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(ChildShared)) : nullptr;
    if (view == nullptr) throw RunError(systemError("cannot share memory with a child process", GetLastError()));
    m_shared = new (view) ChildShared;
    m_counter = &m_shared->counter;

    // Each pipe's read end is pxhost's alone; the write ends, standard
    // input and NUL are the child's, closed here once it has them.
    std::vector<HANDLE> childs;
    auto closeChilds = [&childs] {
        for (HANDLE h : childs)
            if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        childs.clear();
    };
    auto pipe = [&](HANDLE &readEnd, HANDLE &writeEnd, DWORD size) {
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, size)) {
            const unsigned long error = GetLastError();
            closeChilds();
            throw RunError(systemError("cannot make a pipe", error));
        }
    };
    HANDLE channelEnd = nullptr, printedEnd = nullptr, input = nullptr;
    pipe(m_channel, channelEnd, 1 << 20);
    childs.push_back(channelEnd);
    SetHandleInformation(m_channel, HANDLE_FLAG_INHERIT, 0);
    pipe(m_printed, printedEnd, 0);
    childs.push_back(printedEnd);
    SetHandleInformation(m_printed, HANDLE_FLAG_INHERIT, 0);
    // Standard input: NUL, or what pxhost read from its own (a scenario
    // on -), for the child's reading of the same command.
    const std::optional<std::string> &inputText = scenario::standardInputText();
    if (inputText) {
        pipe(input, m_input, 0);
        SetHandleInformation(m_input, HANDLE_FLAG_INHERIT, 0);
    } else {
        input =
            CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    }
    childs.push_back(input);
    HANDLE null =
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    childs.push_back(null);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = null;
    startup.hStdError = null;
    std::wstring self(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0 || n >= self.size()) {
        const unsigned long error = GetLastError();
        closeChilds();
        throw RunError(systemError("cannot name pxhost's own program to start it again", error));
    }
    self.resize(n);
    std::wstring hidden = isolate::quoted(kChildArgument);
    for (const std::string &arg : {handleText(channelEnd), handleText(m_mapping), handleText(printedEnd), m_carry})
        hidden += L" " + isolate::quoted(arg);
    output::cleanup::installHandlers();
    const std::optional<isolate::Child::Failure> failure = m_child.start(self, childCommand(hidden), startup);
    closeChilds();
    m_channelName = "handle " + handleText(channelEnd);
    if (failure) {
        static const char *const kWhat[] = {"cannot make a job object for the module's process",
                                            "cannot start the process that runs the module",
                                            "cannot put the module's process in its job object"};
        throw RunError(systemError(kWhat[failure->step], failure->error));
    }

    m_printedReader = std::thread([this] {
        char chunk[1 << 14];
        DWORD got = 0;
        while (ReadFile(m_printed, chunk, sizeof chunk, &got, nullptr) && got > 0) {
            const std::lock_guard<std::mutex> lock(m_printedMutex);
            m_printedBytes += got;
            m_printedLines += static_cast<uint64_t>(std::count(chunk, chunk + got, '\n'));
            if (m_printedStart.size() < kPrintedKept)
                m_printedStart.append(chunk, std::min<size_t>(got, kPrintedKept - m_printedStart.size()));
        }
    });
    if (m_input != nullptr)
        m_inputWriter = std::thread([this, text = *inputText] {
            const char *p = text.data();
            size_t left = text.size();
            DWORD written = 0;
            while (left > 0 &&
                   WriteFile(m_input, p, static_cast<DWORD>(std::min<size_t>(left, 1 << 20)), &written, nullptr)) {
                p += written;
                left -= written;
            }
            CloseHandle(m_input);
        });
    if (m_timeout > 0) {
        m_watchdog = std::make_unique<isolate::Watchdog>([this] {
            m_timedOut = true;
            m_child.killGroup();
        });
        m_watchdog->arm(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(m_timeout)));
    }
}

// The reader of what the module printed ends with the last process that
// could write to it: the child, killed by now.
void ModuleProcess::drainPrinted() {
    if (m_printedReader.joinable()) m_printedReader.join();
}

void ModuleProcess::ended(int status) {
    const auto code = static_cast<unsigned long>(static_cast<DWORD>(status));
    if (const std::optional<std::string> cut = m_reader.cutShort(); cut && code == 0) corrupt(*cut);
    const std::string doing = doingNow();
    if (const int32_t sig = m_shared->signal.load(); sig != 0)
        fail("the module crashed while " + doing + ": " + signalText(sig) + m_aftermath);
    if (const std::optional<std::string> crash = isolate::exceptionText(code))
        fail("the module crashed while " + doing + ": " + *crash + m_aftermath);
    if (code == kLostChannel)
        fail("the module closed or replaced pxhost's channel to it (a handle it did not open) while " + doing +
             m_aftermath);
    fail("the module ended the process (exit status " + std::to_string(code) + ") while " + doing +
         "; that is a failure" + m_aftermath);
}

size_t ModuleProcess::more(char *to, size_t room) { return fill(to, room); }

size_t ModuleProcess::fill(char *to, size_t room) {
    DWORD got = 0;
    while (ReadFile(m_channel, to, static_cast<DWORD>(std::min<size_t>(room, size_t{1} << 30)), &got, nullptr))
        if (got > 0) return got;
    // The channel ended: the child is gone, killed at the time limit, or
    // its code closed the handle and the child may yet end.
    for (int quiet = 0; !m_child.waitEnd(20);)
        if (++quiet > 50) // a second of a closed channel, and the child still there
            fail("the module closed pxhost's channel to it (a handle it did not open) while " + doingNow() +
                 m_aftermath);
    if (m_timedOut) timedOut();
    ended(static_cast<int>(m_child.exitCode()));
}

void ModuleProcess::finish() {
    stop();
    drainPrinted();
}

} // namespace pxhost::render
#endif
