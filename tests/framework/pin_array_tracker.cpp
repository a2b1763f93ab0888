// Pin arrays are the only nothrow array allocations in the framework tests;
// these replacements of the allocation functions count the live ones, so
// that a test sees an array released. A file of its own, so that no caller
// sees through them.
#include <cstdlib>
#include <new>

namespace {
int g_liveNothrowArrays = 0;
void *g_nothrowArrays[64];

void *allocate(std::size_t n) { return std::malloc(n ? n : 1); }
bool forget(void *p) {
    for (void *&slot : g_nothrowArrays) {
        if (slot == p && p != nullptr) {
            slot = nullptr;
            --g_liveNothrowArrays;
            return true;
        }
    }
    return false;
}
} // namespace

void *operator new(std::size_t n) {
    if (void *p = allocate(n)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return allocate(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    void *p = allocate(n);
    for (void *&slot : g_nothrowArrays) {
        if (slot == nullptr) {
            slot = p;
            ++g_liveNothrowArrays;
            break;
        }
    }
    return p;
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p) noexcept {
    forget(p);
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    forget(p);
    std::free(p);
}

int liveNothrowArrays() { return g_liveNothrowArrays; }
