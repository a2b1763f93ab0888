// The test signals, and the arithmetic they and the resampler share: sine,
// Bessel I0, exact phase. Nothing here touches a file or the C library's
// transcendental functions, so the designer's WebAssembly build can compile
// this file alone and get the same bits as pxhost natively and on Windows.
#ifndef PXHOST_SIGNAL_GENERATORS_H
#define PXHOST_SIGNAL_GENERATORS_H

#include <cstdint>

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

// One of the test signals as sample values (10 V is 1.0), frame by frame
// from frame 0. Every sample is computed from the frame's number, not from
// the one before, so nothing drifts over a long render.
class Generator {
public:
    // A generator kind (not a file) that generatorProblem (signal.h) passed.
    Generator(const SignalSpec &spec, double rate);

    // The next `frames` samples. No allocation, no system call.
    void fill(float *out, int32_t frames);

    uint64_t position() const { return m_position; }

private:
    float sineAt(uint64_t n) const;
    float sawAt(uint64_t n) const;
    float squareAt(uint64_t n) const;
    float noiseAt(uint64_t n) const;
    uint64_t impulseFrame(uint64_t k) const;

    SignalSpec::Kind m_kind;
    double m_frequency;
    double m_rate;
    double m_volts;     // the amplitude or level
    double m_step;      // frequency / rate: cycles per frame
    uint64_t m_seedKey; // noise
    float m_level;      // dc and impulse, as a sample value
    uint64_t m_position = 0;
    uint64_t m_nextImpulse = 0; // frame of impulse m_impulse
    uint64_t m_impulse = 0;
    bool m_impulsesDone = false;
};

} // namespace pxhost::signal

#endif
