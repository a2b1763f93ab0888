// Marks the host's own work done inside a call the module makes into it.
// Allocation counting (the validator's real-time-safety check) charges a
// process call with what the module allocates, not with the host's queue or
// its records growing while the module calls back.
#ifndef PXHOST_CORE_HOST_WORK_H
#define PXHOST_CORE_HOST_WORK_H

#include <atomic>
#include <cstdint>

namespace pxhost {

inline std::atomic<int32_t> hostWorkDepth{0};

struct HostWork {
    HostWork() { hostWorkDepth.fetch_add(1, std::memory_order_relaxed); }
    ~HostWork() { hostWorkDepth.fetch_sub(1, std::memory_order_relaxed); }
    HostWork(const HostWork &) = delete;
    HostWork &operator=(const HostWork &) = delete;
};

} // namespace pxhost

#endif
