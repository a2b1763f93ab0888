// A child process that nothing it does can keep from ending: it runs in a
// process group of its own, dies with its parent (where the system can say
// so), and is ended with everything it started by killing the group. What
// runs in it, and how the parent talks with it, is the caller's.
#ifndef PXHOST_ISOLATE_CHILD_H
#define PXHOST_ISOLATE_CHILD_H

#include <cstddef>
#include <functional>
#include <optional>

#if !defined(_WIN32)
#define PXHOST_ISOLATE_FORK 1
#include <sys/types.h>
#else
#define PXHOST_ISOLATE_FORK 0
#include <string>
#include <windows.h>
#endif

namespace pxhost::isolate {

#if PXHOST_ISOLATE_FORK

class Child {
public:
    Child() = default;
    ~Child(); // the group killed, the child reaped
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Forks, with this process's buffered output written out first (or the
    // child would write it again). In the child, once it leads a group of
    // its own and is bound to die with this process, `body` runs; the child
    // ends (_exit(0)) should it return. Returns 0, or the errno of a fork
    // that failed.
    int start(const std::function<void()> &body);

    pid_t pid() const { return m_pid; }
    bool started() const { return m_pid > 0; }
    bool reaped() const { return m_reaped; }

    // The child's wait status once it has ended (it is reaped then), or
    // nothing while it runs.
    std::optional<int> ended();
    // Waits for the child's end: its wait status.
    int wait();
    // The child's wait status, known from elsewhere (a waitpid of the caller's).
    void markReaped() { m_reaped = true; }

    // Every process of the group, and the child should it have left it,
    // killed; once.
    void killGroup() noexcept;
    // The child, and every process of its group that was orphaned and came
    // to this process as their subreaper, waited for once killed: none is
    // left behind as a zombie of a system whose first process does not reap.
    void reap() noexcept;
    // Some process of the group is still there.
    bool groupAlive() const;
    // The processes of the group that have not ended, from /proc; 0 where
    // there is no /proc.
    size_t groupSize() const;

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    bool m_killed = false;
};

// This process takes in the orphans of its descendants (Linux), so that a
// process a child started and left behind is still one to wait for.
void adoptOrphans();

#else

// Where there is no fork: this program started again, with a command line
// of its own, in a job object: nothing it starts can run beside it (one
// active process), and it ends with everything in the job when the job is
// closed, which this process's end does too.
class Child {
public:
    // What could not be done, and the system's error code.
    struct Failure {
        enum Step { MakeJob, Start, Assign } step;
        unsigned long error;
    };

    Child() = default;
    ~Child(); // the job closed: whatever is left in it ends
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Starts `program` (this program's file) with `command`, the handles
    // marked inheritable passed on, standard input, output and error as
    // `startup` says; it runs only once it is in the job.
    std::optional<Failure> start(const std::wstring &program, std::wstring command, STARTUPINFOW &startup);

    // Waits up to `milliseconds` for the child's end; true once it has ended.
    bool waitEnd(unsigned long milliseconds);
    // Ends every process of the job, and waits for the child.
    void killGroup() noexcept;
    // The child's exit code, once it has ended.
    unsigned long exitCode() const;
    // The processes the job took in, the child's included, and whether it
    // refused one past its limit; looked at once the child has ended.
    int processesStarted();
    bool processRefused();

private:
    void readJobMessages();
    HANDLE m_job = nullptr, m_port = nullptr, m_process = nullptr;
    int m_newProcesses = 0;
    bool m_refused = false;
};

// One argument as the C runtime splits a command line back into argv.
std::wstring quoted(const std::string &arg);

// A child's exit code that is an exception's (a crash): "exception
// 0xc0000005 (access violation)"; nothing for any other code.
std::optional<std::string> exceptionText(unsigned long code);

#endif

} // namespace pxhost::isolate

#endif
