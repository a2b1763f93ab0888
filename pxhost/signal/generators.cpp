#include "pxhost/signal/generators.h"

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

// polyBLEP: the step's residual over one frame on each side of a jump of
// -2 at phase 0 (Valimaki's two-sample polynomial), for dt < 1/2.
double polyBlep(double t, double dt) {
    if (t < dt) {
        t /= dt;
        return t + t - t * t - 1.0;
    }
    if (t > 1.0 - dt) {
        t = (t - 1.0) / dt;
        return t * t + t + t + 1.0;
    }
    return 0.0;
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

Generator::Generator(const SignalSpec &spec, double rate)
    : m_kind(spec.kind), m_frequency(spec.frequencyHz), m_rate(rate), m_volts(spec.amplitudeVolts),
      m_step(spec.frequencyHz / rate), m_seedKey(mix(spec.seed)), m_level(sample(spec.amplitudeVolts)) {}

float Generator::sineAt(uint64_t n) const { return sample(m_volts * sinCycles(phaseAt(n, m_frequency, m_rate))); }

// Rising through 0 V at frame 0, as the sine does, to +A at half a period,
// where it falls back to -A.
float Generator::sawAt(uint64_t n) const {
    const double x = phaseAt(n, m_frequency, m_rate);
    const double y = x < 0.5 ? x + 0.5 : x - 0.5;
    return sample(m_volts * (2.0 * y - 1.0 - polyBlep(y, m_step)));
}

// +A for the first half of each period, -A for the second, as the sine's
// sign; its rising edge is at frame 0, so frame 0 is the edge's middle, 0 V.
float Generator::squareAt(uint64_t n) const {
    const double x = phaseAt(n, m_frequency, m_rate);
    const double y = x < 0.5 ? x + 0.5 : x - 0.5;
    const double naive = x < 0.5 ? 1.0 : -1.0;
    return sample(m_volts * (naive + polyBlep(x, m_step) - polyBlep(y, m_step)));
}

// 53 random bits to [0, 1), then to [-A, A).
float Generator::noiseAt(uint64_t n) const {
    const uint64_t bits = mix(m_seedKey + (n + 1) * 0x9E3779B97F4A7C15ull);
    const double u = countToDouble(bits >> 11) * (1.0 / 9007199254740992.0);
    return sample(m_volts * (2.0 * u - 1.0));
}

// Impulse k at the frame nearest k * rate / frequency, each from k itself.
uint64_t Generator::impulseFrame(uint64_t k) const {
    const double at = countToDouble(k) * m_rate / m_frequency;
    if (!(at < 9.0e18)) return ~uint64_t{0}; // beyond any render: a frequency of 1e-300 Hz
    const double whole = std::floor(at);
    return wholeToCount(whole) + (at - whole >= 0.5 ? 1u : 0u);
}

void Generator::fill(float *out, int32_t frames) {
    const uint64_t first = m_position;
    switch (m_kind) {
    case SignalSpec::Kind::Sine:
        for (int32_t i = 0; i < frames; ++i) out[i] = sineAt(first + static_cast<uint64_t>(i));
        break;
    case SignalSpec::Kind::Saw:
        for (int32_t i = 0; i < frames; ++i) out[i] = sawAt(first + static_cast<uint64_t>(i));
        break;
    case SignalSpec::Kind::Square:
        for (int32_t i = 0; i < frames; ++i) out[i] = squareAt(first + static_cast<uint64_t>(i));
        break;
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
    case SignalSpec::Kind::Silence:
    case SignalSpec::Kind::File:
        for (int32_t i = 0; i < frames; ++i) out[i] = 0.0f;
        break;
    }
    m_position = first + static_cast<uint64_t>(frames);
}

} // namespace pxhost::signal
