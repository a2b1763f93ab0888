/*
 * Replaces the program's malloc family with wrappers that tally a call and then forward it to the
 * C library. A caller turns counting on, runs the code of interest, turns it off and reads the
 * total; nothing here resets the tally, so the difference between two readings is what tells. The
 * flag and the tally are atomics shared by the whole process, so allocations on another thread can
 * be counted in that window too. Where the wrappers are not compiled in, the functions remain and
 * the total stays 0.
 */
#include "pxhost/validate/allocations.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "pxhost/core/host_work.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define PXHOST_ALLOC_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PXHOST_ALLOC_SANITIZED 1
#endif

#if defined(__GLIBC__) && !defined(PXHOST_ALLOC_SANITIZED) && !defined(_WIN32)
#define PXHOST_ALLOC_COUNTING 1
#else
#define PXHOST_ALLOC_COUNTING 0
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_count{0};

#if PXHOST_ALLOC_COUNTING
inline void noteAllocation() {
    // Runs inside every allocation of the program, so it must neither allocate nor lock. Relaxed
    // order is enough, since no other data is published through these atomics.
    if (g_counting.load(std::memory_order_relaxed) && pxhost::hostWorkDepth.load(std::memory_order_relaxed) == 0)
        g_count.fetch_add(1, std::memory_order_relaxed);
}
#endif
} // namespace

namespace pxhost::validate::allocations {

bool available() { return PXHOST_ALLOC_COUNTING != 0; }

const char *unavailableReason() {
#if defined(PXHOST_ALLOC_SANITIZED)
    return "a sanitizer build replaces malloc itself, so the validator cannot count the module's allocations";
#elif defined(_WIN32)
    return "the validator counts allocations by replacing the C library's malloc, which its Windows build does not do";
#else
    return "allocation counting needs the GNU C library";
#endif
}

void setCounting(bool on) { g_counting.store(on, std::memory_order_relaxed); }
uint64_t count() { return g_count.load(std::memory_order_relaxed); }

} // namespace pxhost::validate::allocations

#if PXHOST_ALLOC_COUNTING
// The C library's own entry points, which stay reachable under these names.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);

void *malloc(size_t size) noexcept {
    noteAllocation();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) noexcept {
    noteAllocation();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) noexcept {
    noteAllocation();
    return __libc_realloc(p, size);
}
void *memalign(size_t alignment, size_t size) noexcept {
    noteAllocation();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) noexcept {
    noteAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    // A power of two has a single bit set: 32 & 31 is 0 and passes, 24 & 23 is 16 and is refused,
    // before anything is counted.
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return 22; // EINVAL
    noteAllocation();
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr && size != 0) return 12; // ENOMEM
    *out = p;
    return 0;
}
} // extern "C"
#endif
