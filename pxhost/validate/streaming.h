// Signals streamed into a module's signal inputs, as the host writes the
// buffer of an input patched to a running output, block by block; and the
// check that feeds them (streaming-inputs).
//
// The signals are pxhost's test signals (pxhost/signal): silence, dc,
// noise and the pulse, a hard square, each the same bits on every platform
// from its parameters and seed, so that a session can be played twice
// alike. A NaN burst is the validator's own: noise with NaN and infinite
// samples laid over part of it.
#ifndef PXHOST_VALIDATE_STREAMING_H
#define PXHOST_VALIDATE_STREAMING_H

#include <cstdint>
#include <string>
#include <vector>

#include "pxhost/signal/generators.h"
#include "pxhost/signal/signal.h"
#include "pxhost/validate/validate.h"

namespace pxhost::validate {

struct StreamSignal {
    signal::SignalSpec spec; // silence by default
    // Frames [burstFrom, burstFrom + burstFrames) of the segment are NaN,
    // infinite or the signal's own sample, at random (none when 0).
    int64_t burstFrom = 0, burstFrames = 0;

    static StreamSignal silence();
    static StreamSignal dc(float level);
    // White noise from `low` to `high`, in sample values.
    static StreamSignal noise(float low, float high, uint32_t seed);
    // 1.0 and -1.0 (10 V and -10 V), `halfPeriod` frames each, starting high.
    static StreamSignal square(int64_t halfPeriod, float sampleRate);

    // Whether the signal moves from frame to frame: it is announced
    // ST_RUNNING then, else ST_ONE_SHOT where it begins.
    bool changes() const { return !spec.constant(); }
};

struct StreamSegment {
    uint64_t from = 0;   // the session's frame it starts at
    uint64_t frames = 0; // its length; the last segment goes on for good
    StreamSignal signal;
};

// "white noise from -10 V to 10 V", "a full-scale square, 10 V and -10 V,
// at 187.5 Hz", with a NaN burst's place in seconds.
std::string describeSegment(const StreamSegment &segment, float sampleRate);

// One input's signal, segment after segment.
class SignalStream {
public:
    SignalStream(std::vector<StreamSegment> segments, float sampleRate);
    // The next `frames` samples; no allocation.
    void fill(float *out, int32_t frames);
    const StreamSegment &segmentAt(uint64_t frame) const;
    // The frame of the first NaN or infinite sample written so far, or
    // UINT64_MAX.
    uint64_t firstNonFinite() const { return m_firstNonFinite; }

private:
    void burst(const StreamSegment &segment, float *out, int32_t frames);
    std::vector<StreamSegment> m_segments;
    std::vector<signal::Generator> m_generators; // per segment, each from the segment's frame 0
    size_t m_index = 0;
    uint64_t m_position = 0; // within the segment
    uint32_t m_burst = 1;    // xorshift32 state of the segment's burst
    uint64_t m_firstNonFinite = UINT64_MAX;
};

// The check: every signal input streamed, alone and all together.
void checkStreamingInputs(CheckContext &context);

} // namespace pxhost::validate

#endif
