/*
 * Keeps a fixed table of files to delete or rename back if the process ends before its output is
 * complete. remember fills a slot and forget empties it; the signal, exit and terminate handlers
 * kill the watched child and then walk the table. Termination signals are handled from the first
 * installHandlers on, whereas crashes, exits and uncaught exceptions are handled only while a
 * ModuleGuard lives. Handlers can interrupt the code that changes the table, so its state passes
 * through atomics and the order of the stores matters.
 */
#include "pxhost/output/cleanup.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace pxhost::output::cleanup {
namespace {

// A render has a handful of files (outputs, and during the commit one backup
// each); the slots are fixed so that a handler never allocates.
constexpr int kSlots = 64;

// One file to undo: with `restoreTo` set, `path` is renamed back to it, otherwise `path` is
// deleted. The strings are the slot's own copies and may be read only while `used` is 1.
struct Slot {
    std::atomic<int> used{0};
    char *path = nullptr;
    char *restoreTo = nullptr;
    int folder = -1; // names in it, when set
};

Slot g_slots[kSlots];
std::atomic<bool> g_armed{false};
std::atomic<int> g_childGroup{-1};
std::atomic<bool> g_undone{false};
std::atomic<const char *> g_subject{nullptr};

// Writes straight to descriptor 2, because stdio may hold a lock or allocate and so cannot be used
// in a signal handler.
void writeError(const char *text) noexcept {
    const size_t n = std::strlen(text);
#if defined(_WIN32)
    (void)_write(2, text, static_cast<unsigned>(n));
#else
    ssize_t ignored = ::write(2, text, n);
    (void)ignored;
#endif
}

void undoSlot(const Slot &s) noexcept {
#if defined(_WIN32)
    if (s.restoreTo != nullptr) MoveFileExA(s.path, s.restoreTo, MOVEFILE_REPLACE_EXISTING);
    else DeleteFileA(s.path);
#else
    // AT_FDCWD makes a relative path start from the current directory, as in a plain unlink or
    // rename.
    const int folder = s.folder >= 0 ? s.folder : AT_FDCWD;
    if (s.restoreTo != nullptr) (void)::renameat(folder, s.path, folder, s.restoreTo);
    else (void)::unlinkat(folder, s.path, 0);
#endif
}

void killChild() noexcept {
#if !defined(_WIN32)
    // Taking the group with an exchange means that one caller alone sends the signals. The test
    // for a positive value matters: kill with 0 would strike this process's own group.
    const int group = g_childGroup.exchange(-1);
    if (group > 0) {
        (void)::kill(-group, SIGKILL);
        (void)::kill(group, SIGKILL);
    }
#endif
}

// Async-signal-safe; runs once however many ways the process ends at once.
void undo() noexcept {
    killChild(); // first, so that nothing writes while the files are undone
    if (g_undone.exchange(true)) return;
    for (const Slot &s : g_slots)
        if (s.used.load(std::memory_order_acquire) == 1) undoSlot(s);
}

// "pxhost: the module crashed while running: SIGSEGV (invalid memory access)\n"
// put together without allocating.
void crashLine(int sig) noexcept {
    const char *name = "a signal";
    switch (sig) {
    case SIGSEGV: name = "SIGSEGV (invalid memory access)"; break;
    case SIGFPE: name = "SIGFPE (arithmetic fault, e.g. an integer division by zero)"; break;
    case SIGILL: name = "SIGILL (illegal instruction)"; break;
    case SIGABRT: name = "SIGABRT (it aborted)"; break;
#if defined(SIGBUS)
    case SIGBUS: name = "SIGBUS (bus error)"; break;
#endif
    default: break;
    }
    writeError("pxhost: ");
    writeError(subject());
    writeError("the module crashed while running: ");
    writeError(name);
    writeError("; no output file was written\n");
}

// Undoes before it prints, as the line says that no output was written. _Exit runs no exit hooks,
// so onExit does not report the same end again.
extern "C" void onCrash(int sig) {
    undo();
    crashLine(sig);
    std::_Exit(1);
}

// The order pairs each signal with its saved handler in g_savedCrash, by index.
const int kCrashSignals[] = {SIGSEGV, SIGFPE, SIGILL, SIGABRT,
#if defined(SIGBUS)
                             SIGBUS
#endif
};

#if defined(_WIN32)

extern "C" void onTerminationSignal(int sig) {
    undo();
    // The codes are 128 plus the signal, as a shell reports them: 130 for SIGINT (2), 143 for
    // SIGTERM (15).
    std::_Exit(sig == SIGINT ? 130 : 143);
}

void installTerminationHandlers() {
    for (int sig : {SIGINT, SIGTERM}) std::signal(sig, onTerminationSignal);
}

using SavedCrash = void (*)(int);
SavedCrash g_savedCrash[sizeof kCrashSignals / sizeof kCrashSignals[0]];

void armCrashHandlers() {
    for (size_t i = 0; i < std::size(kCrashSignals); ++i) g_savedCrash[i] = std::signal(kCrashSignals[i], onCrash);
}
void disarmCrashHandlers() {
    for (size_t i = 0; i < std::size(kCrashSignals); ++i) std::signal(kCrashSignals[i], g_savedCrash[i]);
}

#else

// Every signal whose default action ends the process and that someone
// other than the module sends: a terminal, a pipe reader gone, a timer, a
// batch system's CPU limit.
const int kTerminationSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGPIPE, SIGQUIT, SIGALRM,
                                   SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU};

extern "C" void onTerminationSignal(int sig) {
    undo();
    // Die of the signal itself, so the parent sees what ended us (a shell
    // reports 128 + the signal: 130 for SIGINT, 143 for SIGTERM).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    // The signal is blocked while its handler runs, so raise leaves it pending, and unblocking it
    // delivers it with the default action. The _Exit below is reached only if that did not end the
    // process.
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::_Exit(128 + sig);
}

void installTerminationHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    // Each handler blocks the whole set, so a second Ctrl-C or a SIGTERM cannot interrupt an undo
    // on the same thread.
    for (int sig : kTerminationSignals) sigaddset(&sa.sa_mask, sig);
    for (int sig : kTerminationSignals) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue; // nohup and friends: stay ignored
        sigaction(sig, &sa, nullptr);
    }
    // Past a file size limit (ulimit -f) the write fails with EFBIG, and the
    // render reports it as it does a full disk, instead of dying unexplained.
    std::signal(SIGXFSZ, SIG_IGN);
}

// A module that overflows its stack still reaches the handler.
alignas(16) char g_altStack[1 << 17];
struct sigaction g_savedCrash[std::size(kCrashSignals)];

void armCrashHandlers() {
    stack_t stack{};
    stack.ss_sp = g_altStack;
    stack.ss_size = sizeof g_altStack;
    // With the thread's own stack used up, a handler could not run on it, hence SA_ONSTACK below.
    // The alternate stack belongs to the calling thread alone, so the guard has to be made on the
    // thread that runs the module.
    sigaltstack(&stack, nullptr);
    struct sigaction sa {};
    sa.sa_handler = onCrash;
    sa.sa_flags = SA_ONSTACK;
    sigfillset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kCrashSignals); ++i) sigaction(kCrashSignals[i], &sa, &g_savedCrash[i]);
}
// The alternate stack stays registered, which holds because its memory is static.
void disarmCrashHandlers() {
    for (size_t i = 0; i < std::size(kCrashSignals); ++i) sigaction(kCrashSignals[i], &g_savedCrash[i], nullptr);
}

#endif

// Ends with 1 whatever status the module gave: a module that calls exit(0) is reported with "(exit
// status 0)" and still counts as a failure.
void endedByModule(const char *status) {
    undo();
    writeError("pxhost: ");
    writeError(subject());
    writeError("the module ended the process");
    if (status != nullptr) {
        writeError(" (exit status ");
        writeError(status);
        writeError(")");
    }
    writeError(" while running; that is a failure, and no output file was written\n");
    std::_Exit(1);
}

#if defined(__GLIBC__)
extern "C" void onExit(int status, void *) {
    // The hook cannot be taken back once registered, so the flag lets an ordinary exit outside a
    // guard pass.
    if (!g_armed.load()) return;
    char text[16];
    std::snprintf(text, sizeof text, "%d", status);
    endedByModule(text);
}
void registerExitHook() { on_exit(onExit, nullptr); }
#else
extern "C" void onExit() {
    if (g_armed.load()) endedByModule(nullptr);
}
void registerExitHook() { std::atexit(onExit); }
#endif

std::terminate_handler g_savedTerminate = nullptr;

// Ends the process before std::terminate could abort, so the SIGABRT handler does not add a second
// message.
[[noreturn]] void onTerminate() {
    const std::string what = terminateCause();
    undo();
    std::fprintf(stderr,
                 "pxhost: %sthe module threw a C++ exception across its boundary: %s; no output file was written\n",
                 subject(), what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace

// Only the pointer is kept, so the text must stay valid until another is set; handlers may read it
// at any moment.
void setSubject(const char *prefix) noexcept { g_subject.store(prefix, std::memory_order_release); }

const char *subject() noexcept {
    const char *s = g_subject.load(std::memory_order_acquire);
    return s != nullptr ? s : "";
}

std::string terminateCause() {
    if (std::exception_ptr e = std::current_exception()) {
        try {
            // Throwing it again is how the type and text of an exception_ptr are reached.
            std::rethrow_exception(e);
        } catch (const std::exception &x) {
            return std::string("\"") + x.what() + "\"";
        } catch (...) {}
        return "an exception that is not a std::exception";
    }
    return "no exception (std::terminate was called)";
}

void installHandlers() {
    // A static's initialiser runs once, even with several threads, so the handlers are installed a
    // single time.
    static const bool installed = (installTerminationHandlers(), true);
    (void)installed;
}

// Returns the slot for forget, or -1 when the table is full or a copy fails; the file is then not
// undone by the handlers. The search and the final store are separate steps, so calls must come
// from one thread at a time.
int remember(const std::string &path, const std::string &restoreTo, int folder) {
    installHandlers();
    for (int i = 0; i < kSlots; ++i) {
        Slot &s = g_slots[i];
        if (s.used.load(std::memory_order_relaxed) != 0) continue;
        s.path = strdup(path.c_str());
        s.restoreTo = restoreTo.empty() ? nullptr : strdup(restoreTo.c_str());
        if (s.path == nullptr || (!restoreTo.empty() && s.restoreTo == nullptr)) {
            std::free(s.path);
            std::free(s.restoreTo);
            s.path = s.restoreTo = nullptr;
            return -1;
        }
        s.folder = folder;
        // Stored last, with release: a handler that reads 1 also sees the finished paths and
        // folder.
        s.used.store(1, std::memory_order_release);
        return i;
    }
    return -1;
}

void forget(int slot) noexcept {
    if (slot < 0 || slot >= kSlots) return;
    Slot &s = g_slots[slot];
    // The slot is emptied before its strings are freed, so a handler arriving in between skips it.
    // Forgetting a slot twice does nothing the second time.
    if (s.used.exchange(0, std::memory_order_acq_rel) != 1) return;
    std::free(s.path);
    std::free(s.restoreTo);
    s.path = s.restoreTo = nullptr;
}

void watchChild(int processGroup) noexcept { g_childGroup.store(processGroup); }

// Drops the child and the slots without killing or undoing anything, so a handler that runs
// afterwards leaves the files as they are.
void disown() noexcept {
    g_childGroup.store(-1);
    for (Slot &s : g_slots) s.used.store(0, std::memory_order_relaxed);
}

// Unlike undo, this leaves the child alone and does not use up the single run of the handlers. The
// slots stay taken until forget.
void undoAll() noexcept {
    for (Slot &s : g_slots)
        if (s.used.load(std::memory_order_acquire) == 1) undoSlot(s);
}

// Guards must not overlap: the previous handlers are saved in globals, and a second guard would
// overwrite them with the first one's own.
ModuleGuard::ModuleGuard() {
    static const bool registered = (registerExitHook(), true);
    (void)registered;
    g_savedTerminate = std::set_terminate(onTerminate);
    armCrashHandlers();
    g_armed.store(true);
}

ModuleGuard::~ModuleGuard() {
    // Disarmed first, so that an exit from here on is no longer put down to the module.
    g_armed.store(false);
    disarmCrashHandlers();
    std::set_terminate(g_savedTerminate);
}

} // namespace pxhost::output::cleanup
