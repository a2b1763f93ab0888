// The scan that runs on every gate port every run: where the port's level
// first changes. A gate is held for thousands of frames, so nearly every
// scan reads the whole run and finds nothing.
#ifndef PX_LV2_GATE_SCAN_H
#define PX_LV2_GATE_SCAN_H

#include <cstdint>

namespace px_lv2 {

// A gate's level as pxhost compares it: a NaN after a NaN is no change.
inline bool sameLevel(float a, float b) { return a == b || (a != a && b != b); }

// The first frame in [from, to) whose sample is not the same level as
// `level`, or `to`.
int32_t unchangedUntil(const float *samples, int32_t from, int32_t to, float level);

} // namespace px_lv2

#endif
