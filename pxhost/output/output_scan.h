// What a render's output did, gathered block by block as it is written: the
// summary, the warnings and the exit status are read from it.
#ifndef PXHOST_OUTPUT_OUTPUT_SCAN_H
#define PXHOST_OUTPUT_OUTPUT_SCAN_H

#include <cstdint>

namespace pxhost::output {

struct ChannelStats {
    uint64_t frames = 0;
    float first = 0.0f; // the first frame's sample
    float last = 0.0f;
    // Over every sample but NaN; +inf and -inf until one is seen.
    float min = __builtin_inff();
    float max = -__builtin_inff();
    // The sample of largest magnitude and the first frame it is at.
    bool seen = false;
    float peak = 0.0f;
    uint64_t peakFrame = 0;
    uint64_t nans = 0;
    uint64_t infinities = 0;
    uint64_t firstNonFinite = 0; // frame, when nans + infinities > 0

    // Never left the first frame's value (and never NaN).
    bool constant() const { return frames > 0 && nans == 0 && min == max; }
    bool finite() const { return nans == 0 && infinities == 0; }
};

// Adds `n` samples of frames `firstFrame` on. Vectorised: a render pays
// little for it beside the module's own cost for the same frames.
void scanBlock(ChannelStats &stats, uint64_t firstFrame, const float *samples, int32_t n);

} // namespace pxhost::output

#endif
