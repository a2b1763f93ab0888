// What a module shares with the host and must leave as it found it: the
// process's locale and the calling thread's, the signals' dispositions and
// the signal mask; and standard output and error, which a process call
// must not write to (I/O on the audio path). Taken around calls into the
// module, never inside one.
#ifndef PXHOST_VALIDATE_PROCESS_STATE_H
#define PXHOST_VALIDATE_PROCESS_STATE_H

#include <cstdint>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#if !defined(_WIN32)
#include <csignal>
#include <locale.h>
#endif

namespace pxhost::validate {

struct ProcessState {
    std::string locale; // setlocale(LC_ALL, nullptr)
#if !defined(_WIN32)
    locale_t threadLocale = nullptr; // uselocale(0): LC_GLOBAL_LOCALE unless the thread has one
    struct Action {
        bool known = false; // sigaction answered for this signal
        void *handler = nullptr;
        int flags = 0;
    };
    std::vector<Action> actions; // by signal number
    sigset_t mask{};
#endif
    // Fills `into` with the state now; reuses its storage.
    static void capture(ProcessState &into);
};

// "the process locale from \"C\" to \"C.UTF-8\"" and the like, for the first
// differences; empty when there are none.
std::string describeChange(const ProcessState &before, const ProcessState &after);
// Puts back the locale, the dispositions and the mask, so that the
// validator's own text and timing are not the module's.
void restore(const ProcessState &state);

// Standard output and error sent to a file of the validator's for as long
// as the capture lives (on POSIX systems), so that a call that writes to
// either can be told by the file's size.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;
    bool active() const { return m_file >= 0; }
    // The bytes written so far, C and C++ streams flushed first.
    uint64_t size() const;
    // Up to `limit` bytes from `from` on, as written.
    std::string bytes(uint64_t from, size_t limit) const;

private:
    int m_file = -1;
    int m_savedOut = -1, m_savedErr = -1;
};

#if !defined(_WIN32)
// The same state, watched around every call into the module in every check
// of a check's own process, so that a module that breaks the rules only
// after a while (seconds of sound, thousands of calls) fails the check that
// ran it that long, not only the checks made for the rules, whose sessions
// are shorter. After every process call and event: the locale, the thread's
// locale, the signal mask and the size of what standard output and error
// hold (a few system calls); the signals' dispositions, some 64 calls of
// sigaction, only every kDispositionsEvery of them and at the check's end.
// After any other call the state as it is becomes the host's: what open()
// or the library's loading may change is the process-state check's to judge.
class CallWatch {
public:
    static constexpr uint64_t kDispositionsEvery = 1024;

    struct Where {
        int64_t session = -1, frame = -1;
        float sampleRate = 0.0f;
        uint64_t seed = 0;
    };
    // `state`: watch the locale and the signals; `output`: what standard
    // output and error hold.
    CallWatch(bool state, bool output);
    // After a call outside the audio path. Empty, or what a process call or
    // event changed since the last look at the dispositions.
    std::string afterOtherCall(const Where &where);
    // After a process call or an event; empty, or what it changed or wrote.
    std::string afterAudioCall(bool event, const Where &where);
    // At the check's end: the dispositions once more.
    std::string atEnd(const Where &where);

private:
    std::string dispositions(const Where &where, const char *until);
    void rebase();
    struct OutputMark {
        uint64_t size = 0; // the offset of standard output
        bool known = false;
    };
    static OutputMark outputNow(bool flushStreams);

    bool m_state, m_output;
    ProcessState m_host, m_now; // m_host: dispositions as of the last look
    sigset_t m_mask{}, m_maskNow{};
    OutputMark m_outputMark;
    bool m_outputFile = false;
    uint64_t m_audioCalls = 0; // process calls and events so far
    uint64_t m_sinceLook = 0;  // of them since the dispositions were last looked at
    uint64_t m_lookedAt = 0;   // the count then
    Where m_lookedWhere;       // and where the check was
};
#endif

} // namespace pxhost::validate

#endif
