// The test signals, and the arithmetic they and the resampler share: sine,
// Bessel I0, exact phase. Nothing here touches a file or the C library's
// transcendental functions, so the designer's WebAssembly build can compile
// this file alone and get the same bits as pxhost natively and on Windows.
#ifndef PXHOST_SIGNAL_GENERATORS_H
#define PXHOST_SIGNAL_GENERATORS_H

#include <cstdint>
#include <vector>

#include "pxhost/signal/signal.h"

namespace pxhost::signal {

// 64-bit counts to double and back through int64_t: on 32-bit x86 these
// conversions go through the x87 unit, exactly, and the unsigned forms would
// add a correction there too. Counts of frames stay far below 2^63.
inline double countToDouble(uint64_t n) { return static_cast<double>(static_cast<int64_t>(n)); }
inline uint64_t wholeToCount(double x) { return static_cast<uint64_t>(static_cast<int64_t>(x)); }

// sin(2 pi x) for x in cycles (any finite x), in double, from + - * / and
// floor alone: the cycle's fraction is taken exactly, folded into an eighth
// of a turn and summed as a Taylor series (error below 1e-16).
double sinCycles(double cycles);

// The modified Bessel function of the first kind, order 0, by its power
// series (for the Kaiser window, |x| up to a few tens).
double besselI0(double x);

// The fraction of a cycle, in [0, 1), at frame `n` of a signal of
// `frequency` Hz sampled at `rate` Hz: the exact product n * frequency
// (as two doubles) reduced by the rate with fmod, which is exact, so frame
// 10^9 is as precise as frame 1.
double phaseAt(uint64_t n, double frequency, double rate);

// The lowest frequency of `kind` that its generator computes exactly at
// `rate`, 0 for any positive one. The saw's and square's phase near a jump
// is off by up to some 3 x 10^-16 of a cycle (the anchor's rounding and the
// sum of a span's steps), which is that over f / rate frames in where the
// jump falls between two frames: at 10^-8 of the rate that is 3 x 10^-8 of
// a frame, and a sample beside the jump is still the float nearest the
// exact one or the one beside it; at 10^-14 of the rate a jump would land
// frames away. The sine, the impulse and the rest hold at any frequency.
double lowestExactFrequency(SignalSpec::Kind kind, double rate);

// The highest frequency of a gate or pulse of `duty` at `rate`: the one
// whose shorter part, high or low, lasts one frame. Above it the edges of a
// part, each at its nearest frame, could fall on the same frame, and a
// period would lose its high (or low) part altogether.
double highestPulseFrequency(double duty, double rate);

// One of the test signals as sample values (10 V is 1.0), frame by frame
// from frame 0. Every sample is computed from the frame's number, not from
// the one before, so nothing drifts over a long render.
//
// gate and pulse are not band-limited: each sample is one of two levels,
// exactly, so that a module sees a jump from one frame to the next. Period
// k rises at the frame nearest k * rate / f and falls at the frame nearest
// (k + duty) * rate / f, each edge computed from k itself.
//
// sine, saw and square take the exact phase (phaseAt) only at anchor
// frames, the multiples of kAnchorSpan; a frame k past its anchor is
// computed from the anchor and k alone. saw and square add k times the
// cycles per frame to the anchor's phase; the sine adds the angle by
// sin(a + b) = sin a cos b + cos a sin b, with the sine and cosine of k
// cycles-per-frame in a table made once, when the generator is made. The
// anchors are absolute frame numbers, so a sample does not depend on where
// a block begins, and the frames of a span are independent of each other,
// so the loop over them vectorises (IEEE operations in SIMD lanes give the
// bits they give one at a time).
class Generator {
public:
    // A generator kind (not a file) that generatorProblem (signal.h) passed.
    Generator(const SignalSpec &spec, double rate);

    // The next `frames` samples. No allocation, no system call.
    void fill(float *out, int32_t frames);

    uint64_t position() const { return m_position; }

    // Frames from one exact phase to the next: the phase of a frame inside
    // a span is off by at most some 10^-13 of a cycle (the rounding of the
    // cycles per frame, times up to 1023), far under what a float shows.
    static constexpr int32_t kAnchorSpan = 1024;

private:
    enum class Shape { Sine, Saw, Square };
    template <Shape shape> void fillPeriodic(float *out, int32_t frames);
    double anchorPhase(uint64_t anchor);
    float noiseAt(uint64_t n) const;
    uint64_t impulseFrame(uint64_t k) const;
    uint64_t edgeFrame(uint64_t k, double part) const;
    static uint64_t later(uint64_t before, uint64_t edge);
    void fillPulse(float *out, int32_t frames);

    SignalSpec::Kind m_kind;
    double m_frequency;
    double m_rate;
    double m_volts;                    // the amplitude or level
    double m_step;                     // frequency / rate: cycles per frame
    uint64_t m_seedKey;                // noise
    float m_level;                     // dc and impulse, as a sample value
    double m_offset;                   // noise, in volts
    double m_duty;                     // gate and pulse
    float m_low = 0.0f, m_high = 0.0f; // gate and pulse, as sample values
    double m_scale;                    // sine, saw and square: volts to sample values
    // sine: cos and sin of k * m_step cycles for k below kAnchorSpan, the
    // cosines first.
    std::vector<double> m_turns;
    uint64_t m_position = 0;
    uint64_t m_anchor = ~uint64_t{0}; // the last anchor frame whose phase was taken
    double m_anchorPhase = 0.0;
    double m_anchorSine = 0.0, m_anchorCosine = 0.0; // sine: at the anchor, as sample values
    uint64_t m_nextImpulse = 0;                      // frame of impulse m_impulse
    uint64_t m_impulse = 0;
    bool m_impulsesDone = false;
    // gate and pulse: the current period, its falling edge and the next
    // period's rising edge.
    uint64_t m_period = 0;
    uint64_t m_fall = 0, m_nextRise = 0;
};

} // namespace pxhost::signal

#endif
