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

#endif

} // namespace pxhost::isolate

#endif
