/*
 * Records the process's locale, signal actions and signal mask, tells in words what differs
 * between two such records, and puts an earlier one back. OutputCapture points descriptors 1 and 2
 * at one unnamed temporary file, so that what was written to them can be counted and read.
 * CallWatch builds on such a record: rebase takes the baseline, afterAudioCall compares against
 * it, and each check returns a fault text, or an empty string when nothing is found. The full look
 * at the signal actions is made once in a batch of calls, so atEnd must follow the last call to
 * cover an unfinished batch.
 */
#include "pxhost/validate/process_state.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iostream>

#if !defined(_WIN32)
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pxhost::validate {
namespace {

#if !defined(_WIN32)
#if defined(SA_RESTORER)
constexpr int kIgnoredFlags = SA_RESTORER; // the C library's own, set with every handler
#else
constexpr int kIgnoredFlags = 0;
#endif
#if defined(NSIG)
constexpr int kSignals = NSIG;
#else
constexpr int kSignals = 65;
#endif

// strsignal may return null, in which case the number stands alone. Its text is copied at once, as
// a later call may overwrite it.
std::string signalName(int sig) {
    const char *name = strsignal(sig);
    return "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string());
}

// Tells only the kind of handling, so a swap of one function for another reads "from a handler to
// a handler".
std::string handlerName(void *handler) {
    if (handler == reinterpret_cast<void *>(SIG_DFL)) return "the default";
    if (handler == reinterpret_cast<void *>(SIG_IGN)) return "ignored";
    return "a handler";
}
#endif

} // namespace

void ProcessState::capture(ProcessState &into) {
    // A null locale asks without setting. The returned text belongs to the C library and a later
    // setlocale may overwrite it, hence the copy.
    const char *name = std::setlocale(LC_ALL, nullptr);
    into.locale.assign(name ? name : "");
#if !defined(_WIN32)
    into.threadLocale = uselocale(static_cast<locale_t>(0));
    // Indexed by signal number, so entry 0 stays unused.
    into.actions.resize(kSignals);
    for (int sig = 1; sig < kSignals; ++sig) {
        struct sigaction sa {};
        Action &a = into.actions[static_cast<size_t>(sig)];
        // A null new action only queries. A number the C library refuses is marked unknown, and
        // both describeChange and restore then pass over it.
        a.known = ::sigaction(sig, nullptr, &sa) == 0;
        if (!a.known) continue;
        // The two handler members may share storage, and SA_SIGINFO tells which one is in use.
        a.handler = (sa.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void *>(sa.sa_sigaction)
                                                    : reinterpret_cast<void *>(sa.sa_handler);
        // The library's own flag is dropped, so that a comparison sees only flags a caller chose.
        a.flags = sa.sa_flags & ~kIgnoredFlags;
    }
    // With a null set nothing is blocked and the "how" argument is ignored; this reads the calling
    // thread's mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &into.mask);
#endif
}

// Reports the first kind of difference found, in the order locale, thread locale, signal actions,
// mask, and returns an empty string if there is none. The wording is a phrase that callers place
// after "changed".
std::string describeChange(const ProcessState &before, const ProcessState &after) {
    if (before.locale != after.locale)
        return "the process locale from \"" + before.locale + "\" to \"" + after.locale + "\" (setlocale)";
#if !defined(_WIN32)
    if (before.threadLocale != after.threadLocale) return "the calling thread's locale (uselocale)";
    for (size_t sig = 1; sig < before.actions.size() && sig < after.actions.size(); ++sig) {
        const ProcessState::Action &a = before.actions[sig], &b = after.actions[sig];
        if (!a.known || !b.known || (a.handler == b.handler && a.flags == b.flags)) continue;
        const int n = static_cast<int>(sig);
        if (a.handler == b.handler) return "the flags of " + signalName(n) + "'s handling (sigaction)";
        return "the handling of " + signalName(n) + " from " + handlerName(a.handler) + " to " +
               handlerName(b.handler) + " (sigaction)";
    }
    std::string blocked, unblocked;
    int nBlocked = 0, nUnblocked = 0;
    for (int sig = 1; sig < kSignals; ++sig) {
        // sigismember gives -1 for a number it does not accept, and such a signal is left out.
        const int was = sigismember(&before.mask, sig), is = sigismember(&after.mask, sig);
        if (was == is || was < 0 || is < 0) continue;
        std::string &list = is ? blocked : unblocked;
        int &n = is ? nBlocked : nUnblocked;
        // Names the first three signals but counts them all: with five newly blocked, three are
        // listed and "and 2 more" follows.
        if (n++ < 3) list += (list.empty() ? "" : ", ") + signalName(sig);
    }
    auto listed = [](const std::string &list, int n) {
        return list + (n > 3 ? " and " + std::to_string(n - 3) + " more" : "");
    };
    if (nBlocked > 0 || nUnblocked > 0)
        return "the signal mask (" + (nBlocked > 0 ? "blocked " + listed(blocked, nBlocked) : std::string()) +
               (nBlocked > 0 && nUnblocked > 0 ? "; " : "") +
               (nUnblocked > 0 ? "unblocked " + listed(unblocked, nUnblocked) : std::string()) + ")";
#endif
    return "";
}

// Needs a state filled by capture, and acts on the calling thread for the thread locale and the
// mask.
void restore(const ProcessState &state) {
    std::setlocale(LC_ALL, state.locale.c_str());
#if !defined(_WIN32)
    uselocale(state.threadLocale);
    for (size_t sig = 1; sig < state.actions.size(); ++sig) {
        const ProcessState::Action &a = state.actions[sig];
        if (!a.known) continue;
        struct sigaction sa {};
        if ((a.flags & SA_SIGINFO) != 0) {
            void (*action)(int, siginfo_t *, void *) = nullptr;
            // The handler is kept as a plain pointer, and copying its bytes turns it back into a
            // function pointer of the type the flags call for.
            std::memcpy(&action, &a.handler, sizeof action);
            sa.sa_sigaction = action;
        } else {
            void (*handler)(int) = nullptr;
            std::memcpy(&handler, &a.handler, sizeof handler);
            sa.sa_handler = handler;
        }
        sa.sa_flags = a.flags;
        sigemptyset(&sa.sa_mask);
        ::sigaction(static_cast<int>(sig), &sa, nullptr);
    }
    // SIG_SETMASK replaces the whole mask, which undoes both added and removed signals.
    pthread_sigmask(SIG_SETMASK, &state.mask, nullptr);
#endif
}

#if !defined(_WIN32)
OutputCapture::OutputCapture() {
    // Text already buffered must reach the old destination before the descriptors are switched, or
    // it would count as captured.
    std::cout.flush();
    std::clog.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE *file = std::tmpfile();
    if (file == nullptr) return;
    m_file = ::dup(fileno(file));
    std::fclose(file); // the descriptor keeps the unnamed file
    m_savedOut = ::dup(1);
    m_savedErr = ::dup(2);
    // If any step fails, the streams are put back as far as possible and m_file becomes -1, which
    // the other methods read as "no capture".
    if (m_file < 0 || ::dup2(m_file, 1) < 0 || ::dup2(m_file, 2) < 0) {
        if (m_savedOut >= 0) ::dup2(m_savedOut, 1);
        if (m_savedErr >= 0) ::dup2(m_savedErr, 2);
        if (m_file >= 0) ::close(m_file);
        m_file = -1;
    }
}

OutputCapture::~OutputCapture() {
    if (m_file >= 0) {
        (void)size(); // flushed into the file, not onto the streams put back
        ::dup2(m_savedOut, 1);
        ::dup2(m_savedErr, 2);
        ::close(m_file);
    }
    if (m_savedOut >= 0) ::close(m_savedOut);
    if (m_savedErr >= 0) ::close(m_savedErr);
}

// Flushes first, so the size includes text still waiting in the buffers. Gives 0 without a
// capture.
uint64_t OutputCapture::size() const {
    std::cout.flush();
    std::clog.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    struct stat st {};
    if (m_file < 0 || ::fstat(m_file, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// Does not flush, so call size first to see buffered text. pread leaves the file offset alone; the
// offset is shared with descriptors 1 and 2, and moving it would misplace the next write. A short
// read shortens the result, and a failed one empties it.
std::string OutputCapture::bytes(uint64_t from, size_t limit) const {
    std::string text(limit, '\0');
    const ssize_t n = m_file < 0 ? -1 : ::pread(m_file, text.data(), limit, static_cast<off_t>(from));
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// --- CallWatch -----------------------------------------------------------

namespace {

// ", at frame 96000 (2 s at 48000 Hz) of session 3 of seed 5"
std::string placeText(const CallWatch::Where &where) {
    // A negative frame or session leaves its part out, and a rate of 0 leaves out the seconds,
    // which are found by dividing by it.
    std::string text;
    if (where.frame >= 0) {
        text += ", at frame " + std::to_string(where.frame);
        if (where.sampleRate > 0.0f) {
            char seconds[64];
            std::snprintf(seconds, sizeof seconds, " (%.6g s at %g Hz)",
                          static_cast<double>(where.frame) / static_cast<double>(where.sampleRate),
                          static_cast<double>(where.sampleRate));
            text += seconds;
        }
    }
    if (where.session >= 0)
        text += " of session " + std::to_string(where.session) + " of seed " + std::to_string(where.seed);
    return text;
}

constexpr const char *kTheHostsOwn =
    "; the host's locale and signals are its own, the module must leave them as they are";

} // namespace

CallWatch::CallWatch(bool state, bool output) : m_state(state), m_output(output) { rebase(); }

CallWatch::OutputMark CallWatch::outputNow(bool flushStreams) {
    // The C++ streams write into the C library's buffers (synchronised with
    // stdio, as the host leaves them), and what waits there is told without
    // a lock: flushed only when there is something, or after a call that may
    // leave a line half written.
    if (flushStreams || __fpending(stdout) > 0 || __fpending(stderr) > 0) {
        std::cout.flush();
        std::clog.flush();
        std::fflush(stdout);
        std::fflush(stderr);
    }
    // Standard output and error share one file and its offset, which every
    // write moves on: a cheaper question than the file's size.
    OutputMark mark;
    // Seeking by 0 from the current place only asks for the offset; it fails on a pipe, and the
    // mark is then unknown.
    const off_t at = ::lseek(1, 0, SEEK_CUR);
    mark.known = at >= 0;
    mark.size = mark.known ? static_cast<uint64_t>(at) : 0;
    return mark;
}

// Makes the present state the new baseline, so whatever changed before this point is no longer
// reported.
void CallWatch::rebase() {
    if (m_state) {
        ProcessState::capture(m_host);
        m_mask = m_host.mask;
    }
    if (m_output) {
        // Forces a flush, so that text left in the buffers by earlier work is not charged to the
        // next call.
        m_outputMark = outputNow(true);
        // Only a file tells what was written by its offset (a terminal or a
        // pipe does not have one, or does not move it).
        struct stat st {};
        m_outputFile = ::fstat(1, &st) == 0 && S_ISREG(st.st_mode);
    }
    m_sinceLook = 0;
    m_lookedAt = m_audioCalls;
}

std::string CallWatch::dispositions(const Where &where, const char *until) {
    std::string fault;
    // Skipped when no call has been made since the last look. A change found here can come from
    // any call of the batch, so the message gives a range: last look at call 200 and now at 264
    // gives 201 to 264.
    if (m_state && m_sinceLook > 0) {
        ProcessState::capture(m_now);
        const std::string change = describeChange(m_host, m_now);
        if (!change.empty()) {
            // Put back so that the same change is not found again at the next look.
            restore(m_host);
            fault = "a process call or event changed " + change + ", one of the module's process calls and events " +
                    std::to_string(m_lookedAt + 1) + " to " + std::to_string(m_audioCalls) + " (looked at every " +
                    std::to_string(kDispositionsEvery) + " and " + until + "), the first" + placeText(m_lookedWhere) +
                    ", the last" + placeText(where) + kTheHostsOwn;
        }
    }
    m_sinceLook = 0;
    m_lookedAt = m_audioCalls;
    m_lookedWhere = where;
    return fault;
}

std::string CallWatch::afterOtherCall(const Where &where) {
    // Must come before rebase, which overwrites the baseline and clears the count of calls not yet
    // looked at.
    std::string fault = dispositions(where, "before any other call");
    rebase();
    m_lookedWhere = where;
    return fault;
}

std::string CallWatch::afterAudioCall(bool event, const Where &where) {
    ++m_audioCalls;
    const char *call = event ? "its event handler" : "a process call";
    if (m_state) {
        const char *name = std::setlocale(LC_ALL, nullptr);
        pthread_sigmask(SIG_BLOCK, nullptr, &m_maskNow);
        // These three are cheap enough to ask after every call, while the signal actions take one
        // query per signal and wait for the batch.
        if (std::strcmp(name ? name : "", m_host.locale.c_str()) != 0 ||
            uselocale(static_cast<locale_t>(0)) != m_host.threadLocale ||
            std::memcmp(&m_maskNow, &m_mask, sizeof m_mask) != 0) {
            ProcessState::capture(m_now);
            const std::string change = describeChange(m_host, m_now);
            restore(m_host);
            return std::string(call) + " changed " + change + ", the module's process call or event " +
                   std::to_string(m_audioCalls) + placeText(where) + kTheHostsOwn;
        }
        if (++m_sinceLook >= kDispositionsEvery) {
            std::string fault = dispositions(where, "at the check's end");
            if (!fault.empty()) return fault;
        }
    }
    if (m_output) {
        const OutputMark now = outputNow(false);
        const OutputMark before = m_outputMark;
        // Moved on before the comparison, so reported bytes are not counted again for the next
        // call.
        m_outputMark = now;
        if (m_outputFile && now.known && before.known && now.size > before.size) {
            const uint64_t n = now.size - before.size;
            // Quotes at most 48 bytes: an offset going from 100 to 160 is reported as 60 bytes,
            // with the first 48 shown and "..." after them.
            std::string text(static_cast<size_t>(std::min<uint64_t>(n, 48)), '\0');
            const ssize_t got = ::pread(1, text.data(), text.size(), static_cast<off_t>(before.size));
            text.resize(got > 0 ? static_cast<size_t>(got) : 0);
            // Keeps the quotation on one line and its quotes matched: a newline becomes '|', other
            // control characters and '"' become '?'. The unsigned cast keeps bytes from 0x80 up
            // from counting as control characters.
            for (char &c : text)
                if (static_cast<unsigned char>(c) < 0x20 || c == '"') c = c == '\n' ? '|' : '?';
            return std::string(call) + " wrote " + std::to_string(n) + (n == 1 ? " byte" : " bytes") +
                   " to standard output or standard error (\"" + text + (n > 48 ? "..." : "") + "\")" +
                   ", the module's process call or event " + std::to_string(m_audioCalls) + placeText(where) +
                   "; that is I/O on the audio thread, which can wait as long as the terminal or pipe takes";
        }
    }
    return "";
}

// Looks at the calls made since the last full look, which may be too few to have set one off.
std::string CallWatch::atEnd(const Where &where) { return dispositions(where, "at the check's end"); }
#else
// On Windows nothing is redirected, and the size and bytes read as empty.
OutputCapture::OutputCapture() {}
OutputCapture::~OutputCapture() {}
uint64_t OutputCapture::size() const { return 0; }
std::string OutputCapture::bytes(uint64_t, size_t) const { return {}; }
#endif

} // namespace pxhost::validate
