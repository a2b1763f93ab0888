#include "pxhost/signal/generators.h"

#include <algorithm>
#include <cmath>

namespace pxhost::signal {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// 1/n!, folded at compile time by IEEE division (the same bits on every
// compiler and target).
constexpr double inverseFactorial(int n) {
    double f = 1.0;
    for (int i = 2; i <= n; ++i) f *= i;
    return 1.0 / f;
}

// |a| <= pi/4: the next term of either series is below 1e-19.
double sinSeries(double a) {
    const double a2 = a * a;
    double s = -inverseFactorial(19);
    s = s * a2 + inverseFactorial(17);
    s = s * a2 - inverseFactorial(15);
    s = s * a2 + inverseFactorial(13);
    s = s * a2 - inverseFactorial(11);
    s = s * a2 + inverseFactorial(9);
    s = s * a2 - inverseFactorial(7);
    s = s * a2 + inverseFactorial(5);
    s = s * a2 - inverseFactorial(3);
    return a + a * a2 * s;
}

double cosSeries(double a) {
    const double a2 = a * a;
    double c = inverseFactorial(20);
    c = c * a2 - inverseFactorial(18);
    c = c * a2 + inverseFactorial(16);
    c = c * a2 - inverseFactorial(14);
    c = c * a2 + inverseFactorial(12);
    c = c * a2 - inverseFactorial(10);
    c = c * a2 + inverseFactorial(8);
    c = c * a2 - inverseFactorial(6);
    c = c * a2 + inverseFactorial(4);
    c = c * a2 - inverseFactorial(2);
    return 1.0 + a2 * c;
}

// Veltkamp's split and Dekker's product: p + e == a * b exactly, without a
// fused multiply-add (which the build forbids and not every target has).
void split(double a, double &hi, double &lo) {
    const double c = 134217729.0 * a; // 2^27 + 1
    hi = c - (c - a);
    lo = a - hi;
}

void twoProduct(double a, double b, double &p, double &e) {
    p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// x less the whole number nearest it (|x| < 2^51), in [-1/2, 1/2], exactly:
// adding 1.5 * 2^52 leaves no bits below the units, so the sum less the
// constant is x rounded to the nearest whole number, floor's work without
// the C library's floor (which does not vectorise without SSE4.1).
double offNearest(double x) {
    constexpr double kRound = 6755399441055744.0; // 1.5 * 2^52
    return x - ((x + kRound) - kRound);
}

// 2 max(z, 0), exactly: z + |z|. |z| is the larger of z and -z, a choice
// between two doubles, which gcc makes with maxpd in a vectorised loop; it
// keeps a branch for a choice against a constant (max(z, 0.0)), and
// std::fabs takes the x87 unit in the 32-bit Windows build.
double twicePositivePart(double z) {
    const double minus = -z;
    const double size = z < minus ? minus : z;
    return z + size;
}

// The polyBLEP residual (Valimaki's two-frame polynomial) of a jump of -2
// at t = +-1/2, t the phase less its nearest whole number, for dt < 1/2
// cycles a frame (`inverseDt` is 1 / dt): (b + 1)^2 in the frame before the
// jump, b frames to it, and -(1 - a)^2 in the frame after it, a frames
// since it, each 0 beyond its frame. The halves of the positive parts are
// taken once, as the quarter of the difference (exact, a power of two).
double residual(double t, double inverseDt) {
    const double a = (t + 0.5) * inverseDt;
    const double b = (t - 0.5) * inverseDt;
    const double before = twicePositivePart(b + 1.0), after = twicePositivePart(1.0 - a);
    return (before * before - after * after) * 0.25;
}

// sin(2 pi x) for 0 <= x < 2^51 cycles, without a branch: x less its
// nearest whole number is t in [-1/2, 1/2]; sin(2 pi t) has the sign of t
// and the size of sin(2 pi v), v = min(|t|, 1/2 - |t|) in [0, 1/4] (both
// exact), a Taylor series to degree 19 (the next term is below 3e-16 at
// pi/2).
double sinOfPhase(double x) {
    const double t = offNearest(x);
    // |t| by a choice, not std::fabs: the 32-bit Windows build would take
    // fabs from the x87 unit for an argument passed on the stack.
    const double minus = -t;
    const double m = t < 0.0 ? minus : t;
    const double half = 0.5 - m;
    const double v = half < m ? half : m;
    const double a = v * kTwoPi;
    const double a2 = a * a;
    // Estrin's scheme over pairs of terms, in a^4: half the chain of
    // dependent operations of Horner's, so that the frames of a vector
    // overlap in the processor rather than wait for each other.
    const double a4 = a2 * a2;
    const double p0 = -inverseFactorial(3) + inverseFactorial(5) * a2;
    const double p1 = -inverseFactorial(7) + inverseFactorial(9) * a2;
    const double p2 = -inverseFactorial(11) + inverseFactorial(13) * a2;
    const double p3 = -inverseFactorial(15) + inverseFactorial(17) * a2;
    const double s = p0 + a4 * (p1 + a4 * (p2 + a4 * (p3 - a4 * inverseFactorial(19))));
    return std::copysign(a + a * a2 * s, t);
}

// SplitMix64's finaliser: a counter through it is white, and frame n's
// value needs no state from frame n - 1.
uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Volts to a sample value, one rounding to float; +0.0 turns -0 into 0, so
// that a zero crossing has the bits of silence.
float sample(double volts) { return static_cast<float>(volts / 10.0 + 0.0); }

// A value already in sample units to float; +0.0 as in sample().
float toSample(double value) { return static_cast<float>(value + 0.0); }

} // namespace

double sinCycles(double cycles) {
    const double f = cycles - std::floor(cycles); // exact
    const double q = std::floor(f * 4.0 + 0.5);   // the nearest quarter, 0 to 4
    const double a = (f - q * 0.25) * kTwoPi;     // the subtraction is exact: |a| <= pi/4
    switch (static_cast<int>(q) & 3) {
    case 0: return sinSeries(a);
    case 1: return cosSeries(a);
    case 2: return -sinSeries(a);
    default: return -cosSeries(a);
    }
}

double besselI0(double x) {
    const double h = 0.25 * x * x;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 500; ++k) {
        term *= h / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

double phaseAt(uint64_t n, double frequency, double rate) {
    double p, e;
    twoProduct(countToDouble(n), frequency, p, e);
    double r = std::fmod(p, rate) + e;
    if (r < 0.0) r += rate;
    else if (r >= rate) r -= rate;
    const double x = r / rate;
    return x < 1.0 ? x : 0.0;
}

double lowestExactFrequency(SignalSpec::Kind kind, double rate) {
    const bool jumps = kind == SignalSpec::Kind::Saw || kind == SignalSpec::Kind::Square;
    return jumps ? rate * 1e-8 : 0.0;
}

// With a margin of 10^-12 for the rounding of the duty from what was
// written: at 90 % the low part is 1 - 0.9 of a period, a hair under 0.1 in
// double, and 4410 Hz at 44.1 kHz is meant to be a frame of it.
double highestPulseFrequency(double duty, double rate) {
    return rate * (duty < 0.5 ? duty : 1.0 - duty) * (1.0 + 1e-12);
}

Generator::Generator(const SignalSpec &spec, double rate)
    : m_kind(spec.kind), m_frequency(spec.frequencyHz), m_rate(rate), m_volts(spec.amplitudeVolts),
      m_step(spec.frequencyHz / rate), m_seedKey(mix(spec.seed)), m_level(sample(spec.amplitudeVolts)),
      m_offset(spec.offsetVolts), m_duty(spec.duty), m_scale(spec.amplitudeVolts / 10.0) {
    if (m_kind == SignalSpec::Kind::Gate || m_kind == SignalSpec::Kind::Pulse) {
        const double low = m_kind == SignalSpec::Kind::Gate ? 0.0 : -m_volts;
        m_low = sample(spec.offsetVolts + low);
        m_high = sample(spec.offsetVolts + m_volts);
        m_fall = later(0, edgeFrame(0, m_duty));
        m_nextRise = later(m_fall, edgeFrame(1, 0.0));
    }
    if (m_kind == SignalSpec::Kind::Sine) {
        m_turns.resize(2 * static_cast<size_t>(kAnchorSpan));
        // Each from the exact phase of k frames, so that the table adds
        // no error of its own beside the series'.
        for (int32_t k = 0; k < kAnchorSpan; ++k) {
            const double x = phaseAt(static_cast<uint64_t>(k), m_frequency, m_rate);
            m_turns[static_cast<size_t>(k)] = sinOfPhase(x + 0.25);
            m_turns[static_cast<size_t>(kAnchorSpan + k)] = sinOfPhase(x);
        }
    }
}

// Once a span, not once a block: in blocks of 64 the sine's two series
// would cost about as much as its samples.
double Generator::anchorPhase(uint64_t anchor) {
    if (anchor != m_anchor) {
        m_anchorPhase = phaseAt(anchor, m_frequency, m_rate);
        m_anchor = anchor;
        if (m_kind == SignalSpec::Kind::Sine) {
            m_anchorSine = m_scale * sinOfPhase(m_anchorPhase);
            m_anchorCosine = m_scale * sinOfPhase(m_anchorPhase + 0.25);
        }
    }
    return m_anchorPhase;
}

// The sine: 0 V at frame 0, rising. The saw rises through 0 V at frame 0,
// as the sine does, to +A at half a period, where it falls back to -A. The
// square is +A for the first half of each period, -A for the second, as the
// sine's sign; its rising edge is at frame 0, so frame 0 is the edge's
// middle, 0 V.
template <Generator::Shape shape> void Generator::fillPeriodic(float *out, int32_t frames) {
    const double dt = m_step, inverseDt = 1.0 / m_step;
    for (int32_t i = 0; i < frames;) {
        const uint64_t n = m_position + static_cast<uint64_t>(i);
        const uint64_t anchor = n & ~static_cast<uint64_t>(kAnchorSpan - 1);
        const int32_t k0 = static_cast<int32_t>(n - anchor);
        const int32_t count = std::min(frames - i, kAnchorSpan - k0);
        const double x0 = anchorPhase(anchor);
        float *o = out + i;
        if constexpr (shape == Shape::Sine) {
            // sin(a + b) = sin a cos b + cos a sin b: the anchor's sine and
            // cosine (scaled to sample values) with the table's for k.
            const double s0 = m_anchorSine, c0 = m_anchorCosine;
            const double *cosK = m_turns.data() + k0, *sinK = m_turns.data() + kAnchorSpan + k0;
            for (int32_t j = 0; j < count; ++j) o[j] = toSample(s0 * cosK[j] + c0 * sinK[j]);
        } else {
            for (int32_t j = 0; j < count; ++j) {
                const double x = x0 + static_cast<double>(k0 + j) * dt;
                const double t = offNearest(x);
                if constexpr (shape == Shape::Saw) {
                    o[j] = toSample(m_scale * ((t + t) - residual(t, inverseDt)));
                } else {
                    // A saw (2t) less the saw half a period behind (2u,
                    // u = t -+ 1/2): +1 for the first half period, -1 for
                    // the second, each jump with its saw's residual. u is
                    // exact but for what a t near 0 holds below 2^-54 of a
                    // cycle, some 10^-9 of a frame at the lowest frequency
                    // taken (lowestExactFrequency).
                    const double half = std::copysign(0.5, t);
                    const double u = t - half;
                    o[j] = toSample(m_scale * ((half + half) - residual(t, inverseDt) + residual(u, inverseDt)));
                }
            }
        }
        i += count;
    }
}

// 53 random bits to [0, 1), then to [-A, A) about the offset in double,
// which the rounding to float may take to +A itself. An offset of 0 adds
// nothing, not even to the sign of a zero (which sample() makes +0 anyway),
// so noise without one is the bits it always was.
float Generator::noiseAt(uint64_t n) const {
    const uint64_t bits = mix(m_seedKey + (n + 1) * 0x9E3779B97F4A7C15ull);
    const double u = countToDouble(bits >> 11) * (1.0 / 9007199254740992.0);
    return sample(m_offset + m_volts * (2.0 * u - 1.0));
}

// Impulse k at the frame nearest k * rate / frequency, each from k itself.
uint64_t Generator::impulseFrame(uint64_t k) const {
    const double at = countToDouble(k) * m_rate / m_frequency;
    if (!(at < 9.0e18)) return ~uint64_t{0}; // beyond any render: a frequency of 1e-300 Hz
    const double whole = std::floor(at);
    return wholeToCount(whole) + (at - whole >= 0.5 ? 1u : 0u);
}

// The frame nearest (k + part) * rate / f: a period's rise (part 0) or
// fall (part duty). Beyond any render for a frequency so low that the
// quotient overflows: then the signal stays where it is for good.
uint64_t Generator::edgeFrame(uint64_t k, double part) const {
    const double at = (countToDouble(k) + part) * m_rate / m_frequency;
    if (!(at < 9.0e18)) return ~uint64_t{0};
    const double whole = std::floor(at);
    return wholeToCount(whole) + (at - whole >= 0.5 ? 1u : 0u);
}

// `edge`, or the frame after `before` where the two would meet: a part
// within the margin of highestPulseFrequency, a hair under a frame, whose
// edges round to one frame, still lasts one. Never past the end of time.
uint64_t Generator::later(uint64_t before, uint64_t edge) {
    if (edge > before) return edge;
    return before == ~uint64_t{0} ? before : before + 1;
}

// The high level from each rise to its fall, the low one from the fall to
// the next rise, written a run at a time.
void Generator::fillPulse(float *out, int32_t frames) {
    for (int32_t i = 0; i < frames;) {
        const uint64_t n = m_position + static_cast<uint64_t>(i);
        while (n >= m_nextRise) {
            ++m_period;
            m_fall = later(m_nextRise, edgeFrame(m_period, m_duty));
            m_nextRise = later(m_fall, edgeFrame(m_period + 1, 0.0));
        }
        const bool high = n < m_fall;
        const uint64_t end = high ? m_fall : m_nextRise;
        const uint64_t left = static_cast<uint64_t>(frames - i);
        const auto count = static_cast<int32_t>(end - n < left ? end - n : left);
        const float level = high ? m_high : m_low;
        for (int32_t j = 0; j < count; ++j) out[i + j] = level;
        i += count;
    }
}

void Generator::fill(float *out, int32_t frames) {
    const uint64_t first = m_position;
    switch (m_kind) {
    case SignalSpec::Kind::Sine: fillPeriodic<Shape::Sine>(out, frames); break;
    case SignalSpec::Kind::Saw: fillPeriodic<Shape::Saw>(out, frames); break;
    case SignalSpec::Kind::Square: fillPeriodic<Shape::Square>(out, frames); break;
    case SignalSpec::Kind::Noise:
        for (int32_t i = 0; i < frames; ++i) out[i] = noiseAt(first + static_cast<uint64_t>(i));
        break;
    case SignalSpec::Kind::Impulse: {
        const uint64_t end = first + static_cast<uint64_t>(frames);
        for (int32_t i = 0; i < frames; ++i) out[i] = 0.0f;
        while (!m_impulsesDone && m_nextImpulse < end) {
            if (m_nextImpulse >= first) out[m_nextImpulse - first] = m_level;
            if (m_frequency == 0.0) m_impulsesDone = true;
            else m_nextImpulse = impulseFrame(++m_impulse);
        }
        break;
    }
    case SignalSpec::Kind::Dc:
        for (int32_t i = 0; i < frames; ++i) out[i] = m_level;
        break;
    case SignalSpec::Kind::Gate:
    case SignalSpec::Kind::Pulse: fillPulse(out, frames); break;
    case SignalSpec::Kind::Silence:
    case SignalSpec::Kind::File:
        for (int32_t i = 0; i < frames; ++i) out[i] = 0.0f;
        break;
    }
    m_position = first + static_cast<uint64_t>(frames);
}

} // namespace pxhost::signal
