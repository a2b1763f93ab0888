// What the process undoes when it ends before a render's files are in place:
// temporaries are removed and replaced files put back, on SIGINT, SIGTERM,
// SIGHUP, SIGPIPE and the other signals that end a process by default (the
// signal is then raised again, so the exit status is the signal's; SIGXFSZ
// is ignored, so that a file size limit is a failed write), on a crash while
// the module runs, and on an exit() called
// from inside the module. The handlers only read fixed slots and call
// unlink, rename, write and _exit, which are safe in a signal handler.
#ifndef PXHOST_OUTPUT_CLEANUP_H
#define PXHOST_OUTPUT_CLEANUP_H

#include <string>

namespace pxhost::output::cleanup {

// Until forget(slot): remove `path` if the process ends abnormally, or, when
// `restoreTo` is given, rename `path` back to `restoreTo` (a replaced file's
// backup). Installs the termination handlers on first use. Returns a slot,
// or -1 when every slot is taken (the path is then simply not covered).
// Slots are set and cleared by the thread that renders.
// With `folder` (a descriptor of an open folder, POSIX), both are names in
// that folder, reached through it wherever the folder has moved.
int remember(const std::string &path, const std::string &restoreTo = std::string(), int folder = -1);
// The termination handlers alone (remember installs them too); for outputs
// written in place, which have nothing to undo but must see a failed write.
void installHandlers();
void forget(int slot) noexcept;

// The process group of the child that runs the module (its leader's pid),
// killed with SIGKILL by the handlers before they undo the files, so that
// nothing of the module's outlives pxhost; -1 for none.
void watchChild(int processGroup) noexcept;
// In that child: every slot forgotten without undoing it (the files are the
// parent's), and no group watched.
void disown() noexcept;

// Armed for the time pxhost runs module code in its own process (where
// there are no child processes to run it in): a crash (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT), std::terminate (an exception escaping the module
// where nothing catches it) or exit() called by the module undo the files,
// print one line and end the process with status 1.
class ModuleGuard {
public:
    ModuleGuard();
    ~ModuleGuard();
    ModuleGuard(const ModuleGuard &) = delete;
    ModuleGuard &operator=(const ModuleGuard &) = delete;
};

// What the lines about a module's crash, exit or hang in pxhost's own
// process begin with: the module of a patch that runs ("amp: "); null or ""
// for none. The text must stay as it is while it is set.
void setSubject(const char *prefix) noexcept;
const char *subject() noexcept; // "" when none is set

// Undoes every remembered path now (what the handlers do); for tests.
void undoAll() noexcept;

// What reached std::terminate, in a message's words: the exception's own
// text where it is a std::exception.
std::string terminateCause();

} // namespace pxhost::output::cleanup

#endif
