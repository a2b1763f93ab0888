// The time limit of code that runs in this process, where there is no child
// to kill: a thread that, when a deadline passes, runs what ends the process,
// as nothing else stops a call that never returns. Arming and disarming take
// a lock and nothing more; neither belongs on an audio path.
#ifndef PXHOST_ISOLATE_WATCHDOG_H
#define PXHOST_ISOLATE_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace pxhost::isolate {

class Watchdog {
public:
    // `expired` runs on the watchdog's thread, with arm and disarm held off,
    // and ends the process.
    explicit Watchdog(std::function<void()> expired);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // The deadline is `after` from now, in place of any before.
    void arm(std::chrono::steady_clock::duration after);
    void disarm();

private:
    void watch();

    std::function<void()> m_expired;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::chrono::steady_clock::time_point m_deadline{};
    bool m_armed = false;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace pxhost::isolate

#endif
