// Counting the module's allocations while it processes, as real-time-safety
// checkers do: the program's malloc family is replaced by one that forwards
// to the C library's and counts while counting is on (glibc builds without a
// sanitizer, which replaces malloc itself).
#ifndef PXHOST_VALIDATE_ALLOCATIONS_H
#define PXHOST_VALIDATE_ALLOCATIONS_H

#include <cstdint>

namespace pxhost::validate::allocations {

bool available();
const char *unavailableReason();
// Counting applies only outside the host's own work (HostWork).
void setCounting(bool on);
uint64_t count();

} // namespace pxhost::validate::allocations

#endif
