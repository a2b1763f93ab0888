// Module code run in a child process, so that nothing the module does
// (printing, a changed locale or signal mask, exit, a crash, a fork, a hang)
// reaches pxhost's own outputs or keeps it from ending. pxhost alone opens,
// writes and commits the files, handles the signals and the time limit, and
// kills the child's process group when it is done with it. Where there is
// no fork (Windows) the child is pxhost.exe started again with the same
// command line and a hidden argument first (the channel's handles): it
// parses the command as pxhost did and runs the module's part of it.
#ifndef PXHOST_RENDER_MODULE_PROCESS_H
#define PXHOST_RENDER_MODULE_PROCESS_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pxhost/isolate/channel.h"
#include "pxhost/isolate/child.h"
#include "pxhost/isolate/watchdog.h"

#if !defined(_WIN32)
#include <sys/types.h>
#include <sys/uio.h>
#endif

namespace pxhost::render {

// The kinds of message on the channel from the child; each is a header of
// kind and length, then the bytes.
enum class Message : uint32_t {
    Doing = 1, // text: what the module is asked to do now
    Begin,     // the render's description
    Block,     // one block of samples
    Trace,     // one trace line
    Facts,     // what the render found, after the last block
    Text,      // a command's printed result (info)
    Failure,   // status and one line: the child's run ended in an error
    Done,      // nothing more: the child's work is complete
    Subject    // text: what the lines about a failure begin with from now on ("vca: ")
};

// "2.5" for a time limit in a message.
std::string secondsNumber(double seconds);

// The child's end of the channel. A copy of the child that the module
// forked never gets past it: every call checks that it runs in the process
// that was started, and a copy ends there (_exit), before it writes.
class ChildChannel {
public:
#if !defined(_WIN32)
    using ProcessId = pid_t;
#else
    using ProcessId = unsigned long;
#endif
    ChildChannel(isolate::ChannelWriter::Handle fd, int lostStatus, ProcessId self, std::atomic<uint64_t> *counter)
        : m_writer(fd, lostStatus), m_self(self), m_counter(counter) {}
    // A number pxhost reads at once, without waiting for the channel (the
    // frames done, for a line about a crash mid-block).
    void count(uint64_t value) { m_counter->store(value, std::memory_order_relaxed); }
    // Ends a forked copy; nothing else.
    void checkpoint() const;
    void send(Message kind, const void *data, size_t size);
    void send(Message kind, const std::string &bytes) { send(kind, bytes.data(), bytes.size()); }
    // One message of several parts, with no copy of large parts.
    void sendParts(Message kind, const iovec *parts, int count);
    // Small messages wait in a buffer; a Doing, a Failure and Done go out
    // at once.
    void flush();

private:
    isolate::ChannelWriter m_writer;
    ProcessId m_self;
    std::atomic<uint64_t> *m_counter;
};

class ModuleProcess {
public:
    // `timeoutSeconds` bounds the child's whole run (0: no bound);
    // `aftermath` ends a line about the child's failure ("; no output file
    // was written").
    ModuleProcess(double timeoutSeconds, std::string aftermath);
    ~ModuleProcess(); // the child's process group killed, the child reaped
    ModuleProcess(const ModuleProcess &) = delete;
    ModuleProcess &operator=(const ModuleProcess &) = delete;

    // Descriptors above 3 that the child keeps open (the input files pxhost
    // opened for it), set before start. A child started again (Windows)
    // opens its inputs again by path, as the command it parses names them:
    // pxhost takes only regular files as inputs, never a stream whose bytes
    // it would have read already, so the child reads what pxhost checked.
    void keep(std::vector<int> descriptors);
    // A word the child's run takes from pxhost beside the command line, set
    // before start: where the child is started again (Windows) it has not
    // made what pxhost made from the command (the outputs), and reads what
    // it needs of it here (carried()).
    void carry(std::string word) { m_carry = std::move(word); }
    // In a child started again for a ModuleProcess (Windows): the word
    // pxhost carried; elsewhere nothing.
    static const std::string *carried();
    // Forks (Windows: starts the child and, in it, runs `body` and never
    // returns); `body` runs in the child with standard input on /dev/null, its
    // standard output and error read by pxhost, no descriptor of pxhost's
    // but the channel and those kept, the signals at their defaults, and in a process group
    // of its own. An exception out of `body` is sent as a Failure.
    void start(const std::function<void(ChildChannel &)> &body);

    // The next message, its `size` bytes at `data` (8-byte aligned, valid
    // until the next call); a Doing
    // also becomes the text of lines about a failure from now on. Returns
    // false after Done. Throws RunError (UsageError for the child's bad-input
    // failures) when the child fails, ends or hangs first, after the child
    // is gone and what the module printed is said.
    bool next(Message &kind, const char *&data, size_t &size);
    // Blocks are expected from now on, none larger than `largestBytes`
    // (before this, a block is a corrupt channel).
    void expectBlocks(uint64_t largestBytes);
    // After Done: the group killed, the child reaped.
    void finish();
    // One line about what the module printed, or "" when it printed nothing.
    std::string printedWarning() const;

    // The child's ChildChannel::count, as it is now.
    uint64_t counted() const { return m_counter != nullptr ? m_counter->load(std::memory_order_relaxed) : 0; }

    // What the child is doing, in more detail than its last Doing (which
    // clears it): used in its place while set.
    std::function<std::string()> describe;
    // What a line about a failure begins with, in place of the last Subject
    // (a Doing clears it too): the instance of a patch that runs now.
    std::function<std::string()> describeSubject;

private:
    [[noreturn]] void fail(const std::string &line, bool usage = false);
    void stop() noexcept; // the child's group killed, the child reaped
    [[noreturn]] void ended(int status);
    [[noreturn]] void timedOut();
    [[noreturn]] void corrupt(const std::string &what);
    size_t more(char *to, size_t room);
    size_t fill(char *to, size_t room);
    void drainPrinted();
    std::string doingNow() const;
    std::string subjectNow() const;

    double m_timeout;
    std::string m_aftermath;
    std::chrono::steady_clock::time_point m_deadline;
    isolate::Child m_child;
#if !defined(_WIN32)
    std::chrono::steady_clock::time_point m_nextCount{}; // of the group's processes
    std::optional<int> m_endedStatus;                    // the child ended with bytes still unread
    int m_channel = -1, m_printed = -1;
    std::atomic<uint64_t> *m_counter = nullptr; // shared with the child
#else
    struct ChildShared *m_shared = nullptr;
    std::atomic<uint64_t> *m_counter = nullptr; // m_shared's
    HANDLE m_mapping = nullptr, m_channel = nullptr, m_printed = nullptr, m_input = nullptr;
    std::thread m_printedReader, m_inputWriter;
    mutable std::mutex m_printedMutex;
    std::atomic<bool> m_timedOut{false};
    std::unique_ptr<isolate::Watchdog> m_watchdog; // kills the job at the time limit
#endif
    std::string m_carry;
    std::string m_channelName; // the channel as the child's code sees it, for a line
    std::vector<int> m_keep;
    uint64_t m_largestBlock = 0; // the largest block a render's child sends (expectBlocks)
    isolate::ChannelReader m_reader;
    std::string m_doing = "loading the library";
    std::string m_subject;
    std::string m_printedStart; // the first bytes the module printed
    uint64_t m_printedBytes = 0, m_printedLines = 0;
};

#if defined(_WIN32)
// What a child started again tells pxhost at once, in memory both map: the
// count (ChildChannel::count), a signal it died of.
struct ChildShared {
    std::atomic<uint64_t> counter{0};
    std::atomic<int32_t> signal{0};
};

// In main, before the command line is parsed: takes the hidden argument a
// ModuleProcess starts its child with, if it is there (true), off argv.
bool takeChildArgument(int &argc, char **argv);
// In that child, the command having ended before it reached the module's
// run (which ends the process itself): says so to pxhost; `status` back.
int childStopped(int status);
#endif

} // namespace pxhost::render

#endif
