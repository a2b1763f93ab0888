// Signals streamed into a module's signal inputs, as the host writes the
// buffer of an input patched to a running output, block by block; and the
// check that feeds them (streaming-inputs).
//
// The generators are the validator's own and small: integer noise, exact
// levels and squares, so that a seed gives the same samples on every
// platform, and a session can be played twice alike.
#ifndef PXHOST_VALIDATE_STREAMING_H
#define PXHOST_VALIDATE_STREAMING_H

#include <cstdint>
#include <string>
#include <vector>

#include "pxhost/validate/validate.h"

namespace pxhost::validate {

struct StreamSignal {
    enum Kind : int32_t {
        Silence,  // 0.0 throughout
        Dc,       // `level` throughout
        Noise,    // white, uniform from `low` to `high`
        Square,   // 1.0 and -1.0 (10 V and -10 V), `halfPeriod` frames each
        NanBurst, // noise as above, but frames [burstFrom, burstFrom + burstFrames)
                  // are NaN, infinite or noise, at random
    };
    Kind kind = Silence;
    float level = 0.0f;
    float low = -1.0f, high = 1.0f;
    int64_t halfPeriod = 1;
    int64_t burstFrom = 0, burstFrames = 0;

    // Whether the signal moves from frame to frame: it is announced
    // ST_RUNNING then, else ST_ONE_SHOT where it begins.
    bool changes() const { return kind != Silence && kind != Dc; }
};

struct StreamSegment {
    uint64_t from = 0;   // the session's frame it starts at
    uint64_t frames = 0; // its length; the last segment goes on for good
    StreamSignal signal;
    uint32_t seed = 1;   // of its noise
};

// "white noise from -10 V to 10 V", "a full-scale square, 10 V and -10 V,
// at 187.5 Hz", with a NaN burst's place in seconds.
std::string describeSegment(const StreamSegment &segment, float sampleRate);

// One input's signal, segment after segment.
class SignalStream {
public:
    explicit SignalStream(std::vector<StreamSegment> segments);
    // The next `frames` samples; no allocation.
    void fill(float *out, int32_t frames);
    const StreamSegment &segmentAt(uint64_t frame) const;
    // The frame of the first NaN or infinite sample written so far, or
    // UINT64_MAX.
    uint64_t firstNonFinite() const { return m_firstNonFinite; }

private:
    float next(const StreamSegment &segment, uint64_t position);
    std::vector<StreamSegment> m_segments;
    size_t m_index = 0;
    uint64_t m_position = 0; // within the segment
    uint32_t m_noise = 1;    // xorshift32 state
    uint64_t m_firstNonFinite = UINT64_MAX;
};

// The check: every signal input streamed, alone and all together.
void checkStreamingInputs(CheckContext &context);

} // namespace pxhost::validate

#endif
