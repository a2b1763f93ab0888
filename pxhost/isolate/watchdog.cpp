#include "pxhost/isolate/watchdog.h"

#include <utility>

namespace pxhost::isolate {

Watchdog::Watchdog(std::function<void()> expired) : m_expired(std::move(expired)) {
    m_thread = std::thread([this] { watch(); });
}

Watchdog::~Watchdog() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void Watchdog::arm(std::chrono::steady_clock::duration after) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_deadline = std::chrono::steady_clock::now() + after;
        m_armed = true;
    }
    m_wake.notify_all();
}

void Watchdog::disarm() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_armed = false;
}

void Watchdog::watch() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        if (!m_armed) {
            m_wake.wait(lock);
            continue;
        }
        // Woken early by a deadline moved on, or by nothing at all: looked
        // at again either way.
        m_wake.wait_until(lock, m_deadline);
        if (m_stop || !m_armed || std::chrono::steady_clock::now() < m_deadline) continue;
        m_expired();
        m_armed = false; // should it have let the process go on
    }
}

} // namespace pxhost::isolate
