/*
 * Takes snapshots of process-wide state, words the first difference between two of them, and puts
 * a snapshot back; apart from that, it diverts standard output and error into a temporary file. A
 * caller captures before and after a call, compares the two and restores the first. On Windows
 * only the process locale is covered and the output capture does nothing.
 */
#include "pxhost/validate/process_state.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <iostream>

#if !defined(_WIN32)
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

std::string signalName(int sig) {
    const char *name = strsignal(sig);
    return "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string());
}

std::string handlerName(void *handler) {
    if (handler == reinterpret_cast<void *>(SIG_DFL)) return "the default";
    if (handler == reinterpret_cast<void *>(SIG_IGN)) return "ignored";
    return "a handler";
}
#endif

} // namespace

void ProcessState::capture(ProcessState &into) {
    const char *name = std::setlocale(LC_ALL, nullptr);
    // Copied at once, because a later setlocale may overwrite the string it returned.
    into.locale.assign(name ? name : "");
#if !defined(_WIN32)
    into.threadLocale = uselocale(static_cast<locale_t>(0));
    // Indexed by signal number, so entry 0 stays unused and unknown.
    into.actions.resize(kSignals);
    for (int sig = 1; sig < kSignals; ++sig) {
        struct sigaction sa{};
        Action &a = into.actions[static_cast<size_t>(sig)];
        // A null new action only reads the disposition. The call fails for numbers the C library
        // keeps to itself; those stay unknown and are passed over when comparing and restoring.
        a.known = ::sigaction(sig, nullptr, &sa) == 0;
        if (!a.known) continue;
        // The two handler members may share storage, and SA_SIGINFO tells which one is in use.
        a.handler = (sa.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void *>(sa.sa_sigaction)
                                                     : reinterpret_cast<void *>(sa.sa_handler);
        a.flags = sa.sa_flags & ~kIgnoredFlags;
    }
    // With a null set the first argument is ignored, so this only reads the calling thread's mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &into.mask);
#endif
}

// Checks in a fixed order and returns at the first kind of difference: process locale, thread
// locale, signal dispositions, then mask. Only the mask's text gathers several signals.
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
        const int was = sigismember(&before.mask, sig), is = sigismember(&after.mask, sig);
        if (was == is || was < 0 || is < 0) continue;
        std::string &list = is ? blocked : unblocked;
        int &n = is ? nBlocked : nUnblocked;
        // Counts each changed signal but names only the first three: five blocked signals give
        // three names and "and 2 more".
        if (n++ < 3) list += (list.empty() ? "" : ", ") + signalName(sig);
    }
    auto listed = [](const std::string &list, int n) {
        return list + (n > 3 ? " and " + std::to_string(n - 3) + " more" : "");
    };
    if (nBlocked > 0 || nUnblocked > 0)
        return "the signal mask (" +
               (nBlocked > 0 ? "blocked " + listed(blocked, nBlocked) : std::string()) +
               (nBlocked > 0 && nUnblocked > 0 ? "; " : "") +
               (nUnblocked > 0 ? "unblocked " + listed(unblocked, nUnblocked) : std::string()) + ")";
#endif
    return "";
}

void restore(const ProcessState &state) {
    std::setlocale(LC_ALL, state.locale.c_str());
#if !defined(_WIN32)
    uselocale(state.threadLocale);
    for (size_t sig = 1; sig < state.actions.size(); ++sig) {
        const ProcessState::Action &a = state.actions[sig];
        if (!a.known) continue;
        struct sigaction sa{};
        if ((a.flags & SA_SIGINFO) != 0) {
            void (*action)(int, siginfo_t *, void *) = nullptr;
            // The bytes are copied because the handler was stored as an object pointer and is
            // needed as a function pointer.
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
    // SIG_SETMASK replaces the whole mask, undoing both added and removed signals.
    pthread_sigmask(SIG_SETMASK, &state.mask, nullptr);
#endif
}

#if !defined(_WIN32)
OutputCapture::OutputCapture() {
    // Text buffered before the capture must reach the real streams now, or it would later be
    // flushed into the file and counted as the module's.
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
    // Both descriptors are duplicates of one open file and share its offset, so output and error
    // text follow each other instead of overwriting. If any step fails, the streams are put back
    // and m_file becomes -1, which makes active() false.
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
    // Outside the test above, since a failed constructor can leave these open with m_file at -1.
    if (m_savedOut >= 0) ::close(m_savedOut);
    if (m_savedErr >= 0) ::close(m_savedErr);
}

uint64_t OutputCapture::size() const {
    std::cout.flush();
    std::clog.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    struct stat st{};
    if (m_file < 0 || ::fstat(m_file, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// Does not flush, so call size() first. If size() gave 100 before a call and 140 after, bytes(100,
// 64) returns the 40 new bytes.
std::string OutputCapture::bytes(uint64_t from, size_t limit) const {
    std::string text(limit, '\0');
    // pread leaves the shared file offset alone; a seek and read would move the place where the
    // next output lands.
    const ssize_t n = m_file < 0 ? -1 : ::pread(m_file, text.data(), limit, static_cast<off_t>(from));
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}
#else
OutputCapture::OutputCapture() {}
OutputCapture::~OutputCapture() {}
uint64_t OutputCapture::size() const { return 0; }
std::string OutputCapture::bytes(uint64_t, size_t) const { return {}; }
#endif

} // namespace pxhost::validate
