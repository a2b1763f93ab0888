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

} // namespace pxhost::validate

#endif
