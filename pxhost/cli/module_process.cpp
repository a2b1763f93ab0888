#include "pxhost/cli/module_process.h"

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "pxhost/output/cleanup.h"
#include "pxhost/core/errors.h"

namespace pxhost::cli {

std::string secondsNumber(double seconds) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, seconds);
    return std::string(text, result.ptr);
}

// Shared by the watchdog thread and the destructor, with `stop` guarded by `mutex`. It lives on
// the heap so that the thread's reference holds, and the destructor joins before it is freed.
struct InProcessTimeLimit::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};

InProcessTimeLimit::InProcessTimeLimit(double seconds, std::string aftermath) {
    // Written as a negation so that NaN also means no limit. m_state then stays null and the
    // destructor has nothing to join.
    if (!(seconds > 0)) return;
    m_state = std::make_unique<State>();
    State &state = *m_state;
    // `seconds` and `aftermath` are captured by value, because the constructor's parameters are
    // gone by the time the thread uses them.
    state.thread = std::thread([&state, seconds, aftermath] {
        std::unique_lock<std::mutex> lock(state.mutex);
        // The predicate is tested before the first wait too, so a destructor that was quicker than
        // this thread is not missed, and a spurious wake does not count as the limit reached.
        if (state.wake.wait_for(lock, std::chrono::duration<double>(seconds), [&state] { return state.stop; })) return;
        // The mutex is still held here: a destructor that starts now blocks at its lock until the
        // process is gone, and pxhost cannot go on to report success over undone files.
        cleanup::undoAll();
        const std::string line = std::string("pxhost: ") + cleanup::subject() +
                                 "the module did not finish within the time limit of " +
                                 secondsNumber(seconds) + " s (--timeout)" + aftermath + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        // _Exit runs no destructors or exit handlers, which could get entangled with the call that
        // is still stuck in the other thread. It need not write out stdio buffers either, hence
        // the flush before it.
        std::_Exit(kExitRunFailure);
    });
}

InProcessTimeLimit::~InProcessTimeLimit() {
    if (!m_state) return;
    {
        // Without the lock, the flag and the notify could fall between the thread's test of `stop`
        // and its sleep, and the join would then last until the limit ended the process.
        const std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stop = true;
    }
    m_state->wake.notify_all();
    m_state->thread.join();
}

} // namespace pxhost::cli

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
#include "pxhost/isolate/child.h"

namespace pxhost::cli {
namespace {

// The channel's number in the child; everything above it is closed.
constexpr int kChannelFd = 3;
// The child's status when its channel went bad under it (the module closed
// or replaced descriptors it did not open).
constexpr int kLostChannel = 121;
constexpr size_t kSmallMessage = 1 << 18;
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
// A count walks through the whole of /proc, so it is not made at each read of the channel.
constexpr auto kCountEvery = std::chrono::milliseconds(200);

// Sent as raw bytes, which works because both ends are the same program on the same machine.
// `size` counts the payload without its padding.
struct Header {
    uint32_t kind;
    uint32_t unused; // keeps the payload on 8 bytes
    uint64_t size;   // a block of many channels may pass 4 GiB
};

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
    cleanup::disown();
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

// The payload is the status as four raw bytes, then the text without a terminator; next takes it
// apart in the same way.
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
    const std::string what = cleanup::terminateCause();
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
    // A forked copy shares the descriptor and has its own copy of the unsent buffer, so letting it
    // go on would put duplicate bytes into the stream. Its exit status does not matter, as the
    // parent judges the run by the pid it started.
    if (::getpid() != m_self) ::_exit(0);
}

void ChildChannel::writeAll(const iovec *parts, int count) {
    // writev takes at most IOV_MAX pieces (a block of a patch with a
    // thousand outputs has more), and may write fewer bytes than asked:
    // the pieces go in batches, each resumed where the last write ended.
    static const int kMostPieces = [] {
        const long most = ::sysconf(_SC_IOV_MAX);
        return most > 0 ? static_cast<int>(std::min<long>(most, 1 << 20)) : 16; // 16: POSIX's least
    }();
    m_pieces.assign(parts, parts + count);
    size_t first = 0;
    while (first < m_pieces.size()) {
        const int batch = static_cast<int>(std::min<size_t>(m_pieces.size() - first, static_cast<size_t>(kMostPieces)));
        const ssize_t n = ::writev(m_fd, m_pieces.data() + first, batch);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::_exit(kLostChannel);
        }
        auto done = static_cast<size_t>(n);
        while (first < m_pieces.size() && done >= m_pieces[first].iov_len) done -= m_pieces[first++].iov_len;
        if (first < m_pieces.size()) {
            m_pieces[first].iov_base = static_cast<char *>(m_pieces[first].iov_base) + done;
            m_pieces[first].iov_len -= done;
        }
    }
}

void ChildChannel::flush() {
    checkpoint();
    if (m_buffer.empty()) return;
    const iovec part{m_buffer.data(), m_buffer.size()};
    writeAll(&part, 1);
    // clear keeps the capacity, so the next messages need no new allocation.
    m_buffer.clear();
}

void ChildChannel::sendParts(Message kind, const iovec *parts, int count) {
    checkpoint();
    size_t size = 0;
    for (int i = 0; i < count; ++i) size += parts[i].iov_len;
    // Every payload starts on 8 bytes, so that the parent reads samples
    // and counters in place.
    const size_t padded = (size + 7) & ~size_t{7};
    const Header header{static_cast<uint32_t>(kind), 0, size};
    static const char zeros[8] = {};
    if (m_buffer.capacity() == 0) m_buffer.reserve(kSmallMessage);
    if (sizeof header + padded <= kSmallMessage) {
        if (m_buffer.size() + sizeof header + padded > kSmallMessage) flush();
        const char *h = reinterpret_cast<const char *>(&header);
        m_buffer.insert(m_buffer.end(), h, h + sizeof header);
        for (int i = 0; i < count; ++i) {
            const char *p = static_cast<const char *>(parts[i].iov_base);
            m_buffer.insert(m_buffer.end(), p, p + parts[i].iov_len);
        }
        m_buffer.insert(m_buffer.end(), zeros, zeros + (padded - size));
    } else {
        flush();
        m_message.clear();
        m_message.push_back({const_cast<Header *>(&header), sizeof header});
        m_message.insert(m_message.end(), parts, parts + count);
        if (padded != size) m_message.push_back({const_cast<char *>(zeros), padded - size});
        writeAll(m_message.data(), static_cast<int>(m_message.size()));
    }
    if (kind == Message::Doing || kind == Message::Failure || kind == Message::Done) flush();
}

void ChildChannel::send(Message kind, const void *data, size_t size) {
    const iovec part{const_cast<void *>(data), size};
    // An empty message has no parts, so `data` may be null, as it is for Done.
    sendParts(kind, &part, size > 0 ? 1 : 0);
}

// --- pxhost's end -------------------------------------------------------------

ModuleProcess::ModuleProcess(double timeoutSeconds, std::string aftermath)
    : m_timeout(timeoutSeconds), m_aftermath(std::move(aftermath)) {}

ModuleProcess::~ModuleProcess() {
    m_child.killGroup();
    m_child.reap();
    cleanup::watchChild(-1);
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
    cleanup::installHandlers();
    isolate::adoptOrphans();
    const int error = m_child.start([&] {
        ::close(channel[0]);
        ::close(printed[0]);
        becomeChild(channel[1], printed[1], m_keep);
        ChildChannel out(kChannelFd, ::getpid(), m_counter);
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
    cleanup::watchChild(m_child.pid());
    ::close(channel[1]);
    ::close(printed[1]);
    m_channel = channel[0];
    m_printed = printed[0];
    ::fcntl(m_channel, F_SETFL, ::fcntl(m_channel, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_printed, F_SETFL, ::fcntl(m_printed, F_GETFL) | O_NONBLOCK);
    m_buffer.resize(1 << 20);
    if (m_timeout > 0)
        m_deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(m_timeout));
}

std::string ModuleProcess::doingNow() const { return describe ? describe() : m_doing; }
std::string ModuleProcess::subjectNow() const { return describeSubject ? describeSubject() : m_subject; }

// Reads until the pipe is empty or closed. It has to be called while the module runs, because a
// full pipe would block the module in its next print. Everything is counted but just the start is
// kept, so a module that prints without end does not use up memory.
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
            // From now on poll ignores this entry and further calls return at once.
            m_printed = -1;
        }
        return;
    }
}

std::string ModuleProcess::printedWarning() const {
    if (m_printedBytes == 0) return "";
    std::string first = m_printedStart.substr(0, m_printedStart.find('\n'));
    // A last line without a newline counts too: "a\nb" has one newline and gives 2 lines.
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
    if (m_inMessage && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        corrupt("a message claimed " + std::to_string(m_claimed) + " bytes and the channel ended before they came");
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

void ModuleProcess::fill() {
    if (m_head > 0 && m_head == m_tail) m_head = m_tail = 0;
    if (m_tail == m_buffer.size()) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_head, m_tail - m_head);
        m_tail -= m_head;
        m_head = 0;
    }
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
            const ssize_t n = ::read(m_channel, m_buffer.data() + m_tail, m_buffer.size() - m_tail);
            if (n > 0) {
                m_tail += static_cast<size_t>(n);
                return;
            }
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
            const ssize_t n = ::read(m_channel, m_buffer.data() + m_tail, m_buffer.size() - m_tail);
            if (n > 0) {
                m_tail += static_cast<size_t>(n);
                m_endedStatus = *status; // reaped: kept for when the rest is read
                return;
            }
            ended(*status);
        }
        if (atEnd && ++quiet > 50) // a second of a closed channel, and the child still there
            fail("the module closed pxhost's channel to it (a descriptor it did not open) while " + doingNow() +
                 m_aftermath);
    }
}

void ModuleProcess::readExact(void *to, size_t n) {
    auto *out = static_cast<char *>(to);
    while (n > 0) {
        if (m_head == m_tail) {
            // The child is already reaped, so fill has nothing left to wait for. The rest of the
            // pipe is read without waiting; an end of file, or an empty pipe still held open by a
            // forked copy, means that the message will not be completed.
            if (m_endedStatus) {
                m_head = m_tail = 0;
                const ssize_t got = ::read(m_channel, m_buffer.data(), m_buffer.size());
                if (got <= 0) ended(*m_endedStatus);
                m_tail = static_cast<size_t>(got);
                continue;
            }
            fill();
            continue;
        }
        // For a header of 16 bytes with 10 in the buffer, the first round copies 10, fill brings
        // more, and the next copies 6.
        const size_t take = std::min(n, m_tail - m_head);
        std::memcpy(out, m_buffer.data() + m_head, take);
        m_head += take;
        out += take;
        n -= take;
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
        Header header{};
        readExact(&header, sizeof header);
        // Nothing is allocated for a message before its header is believed:
        // a kind pxhost sends, a block no larger than the render's blocks,
        // a text or record within bounds.
        const uint32_t k = header.kind;
        if (k < static_cast<uint32_t>(Message::Doing) || k > static_cast<uint32_t>(Message::Subject) ||
            header.unused != 0)
            corrupt("bytes that are no message of pxhost's came where the next message belonged");
        kind = static_cast<Message>(k);
        const bool shortText = kind == Message::Doing || kind == Message::Subject;
        const uint64_t most = kind == Message::Block ? m_largestBlock : shortText ? kLongestShortText : kLargestRecord;
        if (header.size > most)
            corrupt("a message claimed " + std::to_string(header.size) + " bytes, more than any of its kind (" +
                    std::to_string(most) + ")");
        size = static_cast<size_t>(header.size);
        const size_t padded = (size + 7) & ~size_t{7};
        if (m_tail - m_head >= padded) {
            // Whole in the buffer, on 8 bytes (every message is a multiple
            // of 8 long): read in place, no copy.
            data = m_buffer.data() + m_head;
            m_head += padded;
        } else {
            // The room grows with the bytes that came, never ahead of them
            // by more than it already holds.
            m_inMessage = true;
            m_claimed = padded;
            for (size_t got = 0; got < padded;) {
                const size_t want = std::min(padded, std::max(got * 2, size_t{1} << 20));
                if (m_payload.size() < want / 8) m_payload.resize(want / 8);
                readExact(reinterpret_cast<char *>(m_payload.data()) + got, want - got);
                got = want;
            }
            m_inMessage = false;
            data = reinterpret_cast<const char *>(m_payload.data());
        }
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
    cleanup::watchChild(-1);
    drainPrinted();
}

} // namespace pxhost::cli

#endif
