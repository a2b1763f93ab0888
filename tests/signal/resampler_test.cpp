// The resampler: a sine keeps its frequency, level and phase through it (in
// the passband), what lies above the lower rate's half is gone (the
// stopband), DC stays DC, and a long run has not drifted.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <utility>
#include <cmath>
#include <vector>

#include "pxhost/signal/generators.h"
#include "pxhost/signal/resampler.h"
#include "pxhost/signal/signal.h"

namespace {

using namespace pxhost::signal;

std::vector<float> sine(double frequency, double rate, uint64_t frames) {
    SignalSpec spec;
    spec.kind = SignalSpec::Kind::Sine;
    spec.frequencyHz = frequency;
    spec.amplitudeVolts = 5.0;
    Generator g(spec, rate);
    std::vector<float> out(static_cast<size_t>(frames));
    g.fill(out.data(), static_cast<int32_t>(frames));
    return out;
}

std::vector<float> resample(const std::vector<float> &in, double from, double to, uint64_t frames) {
    Resampler r(in.data(), in.size(), from, to);
    std::vector<float> out(static_cast<size_t>(frames));
    for (uint64_t done = 0; done < frames; done += 1000)
        r.fill(out.data() + done, static_cast<int32_t>(std::min<uint64_t>(1000, frames - done)));
    return out;
}

// The largest difference, away from the ends, from the sine of the same
// frequency, level and phase at the target rate.
double worstError(double frequency, double from, double to) {
    const std::vector<float> out =
        resample(sine(frequency, from, static_cast<uint64_t>(from / 2)), from, to, static_cast<uint64_t>(to / 2));
    double worst = 0.0;
    for (size_t m = out.size() / 4; m < out.size() * 3 / 4; ++m) {
        const double expected = 0.5 * std::sin(2.0 * 3.14159265358979323846 * frequency * static_cast<double>(m) / to);
        worst = std::max(worst, std::fabs(out[m] - expected));
    }
    return worst / 0.5;
}

TEST(SignalResampler, APassbandSineKeepsItsFrequencyLevelAndPhase) {
    const struct {
        double from, to, frequency;
    } cases[] = {
        {44100, 48000, 100},  {44100, 48000, 1000},   {44100, 48000, 10000}, {44100, 48000, 17600},
        {48000, 44100, 1000}, {48000, 44100, 17600},  {16000, 48000, 5000},  {96000, 48000, 15000},
        {8000, 44100, 3000},  {192000, 44100, 17000}, {44100, 44101, 5000},
    };
    for (const auto &c : cases) {
        const double e = worstError(c.frequency, c.from, c.to);
        // 0.4 of the lower rate and below: within 1e-4 of the sine (-80 dB,
        // 0.001 dB of level).
        EXPECT_LT(e, 1e-4) << c.frequency << " Hz from " << c.from << " to " << c.to;
    }
}

TEST(SignalResampler, TheStopbandIsGone) {
    const struct {
        double from, to, frequency;
    } cases[] = {{96000, 48000, 24500},
                 {96000, 48000, 30000},
                 {96000, 48000, 45000},
                 {48000, 44100, 23000},
                 {192000, 44100, 60000}};
    for (const auto &c : cases) {
        const std::vector<float> out = resample(sine(c.frequency, c.from, static_cast<uint64_t>(c.from / 2)), c.from,
                                                c.to, static_cast<uint64_t>(c.to / 2));
        float peak = 0.0f;
        for (size_t m = out.size() / 4; m < out.size() * 3 / 4; ++m) peak = std::max(peak, std::fabs(out[m]));
        EXPECT_LT(peak / 0.5f, 1e-4f) << c.frequency << " Hz from " << c.from << " to " << c.to; // -80 dB
    }
}

TEST(SignalResampler, DcStaysDc) {
    for (const auto &[from, to] :
         {std::pair{44100.0, 48000.0}, {48000.0, 44100.0}, {8000.0, 96000.0}, {96000.0, 22050.0}}) {
        const std::vector<float> out =
            resample(std::vector<float>(20000, 0.3f), from, to, static_cast<uint64_t>(10000 * to / from));
        const size_t middle = out.size() / 2;
        for (size_t m = middle; m < middle + 100; ++m) ASSERT_EQ(out[m], 0.3f) << from << " to " << to << " at " << m;
    }
}

// Output m is placed at m * from / to by integers: the ten-millionth
// sample is as exact as the first. A slow sine through 10^7 frames.
TEST(SignalResampler, NoDriftOverALongRun) {
    const double from = 44100, to = 48000, f = 997;
    const uint64_t last = 10000000;
    const auto first = static_cast<uint64_t>(std::floor(static_cast<double>(last - 100) * from / to)) - 100;
    std::vector<float> in(static_cast<size_t>(first + 400));
    SignalSpec spec;
    spec.kind = SignalSpec::Kind::Sine;
    spec.frequencyHz = f;
    spec.amplitudeVolts = 5.0;
    Generator g(spec, from);
    g.fill(in.data(), static_cast<int32_t>(in.size()));
    Resampler r(in.data(), in.size(), from, to);
    std::vector<float> skip(1 << 16), tail(100);
    for (uint64_t done = 0; done < last - 100; done += skip.size())
        r.fill(skip.data(), static_cast<int32_t>(std::min<uint64_t>(skip.size(), last - 100 - done)));
    r.fill(tail.data(), 100);
    for (size_t i = 0; i < 100; ++i) {
        const double m = static_cast<double>(last - 100 + static_cast<uint64_t>(i));
        const double cycles = std::fmod(f * m, to) / to;
        EXPECT_NEAR(tail[i], 0.5 * std::sin(2.0 * 3.14159265358979323846 * cycles), 1e-4) << "frame " << m;
    }
}

// A source pulled in pieces of any size, as a file is read, gives the same
// bits as the whole source in memory: down, up, and at rates that are not
// whole numbers.
TEST(SignalResampler, APulledSourceIsTheSameBitsAsOneInMemory) {
    const std::vector<float> in = sine(3000.0, 96000.0, 50000);
    for (const auto &[from, to] : {std::pair{96000.0, 48000.0}, std::pair{96000.0, 3000.0}, std::pair{8000.0, 44100.0},
                                   std::pair{44100.5, 48000.0}}) {
        const uint64_t frames = static_cast<uint64_t>(static_cast<double>(in.size()) * to / from) + 500;
        const std::vector<float> whole = resample(in, from, to, frames);
        size_t at = 0, piece = 1;
        Resampler pulled(
            [&](float *out, size_t n) {
                piece = piece * 7 % 1999 + 1; // 8, 57, ...: pieces of every size
                const size_t k = std::min({n, piece, in.size() - at});
                std::copy(in.begin() + static_cast<std::ptrdiff_t>(at),
                          in.begin() + static_cast<std::ptrdiff_t>(at + k), out);
                at += k;
                return k;
            },
            from, to);
        std::vector<float> out(static_cast<size_t>(frames));
        for (uint64_t done = 0; done < frames; done += 333)
            pulled.fill(out.data() + done, static_cast<int32_t>(std::min<uint64_t>(333, frames - done)));
        EXPECT_TRUE(
            std::equal(out.begin(), out.end(), whole.begin(),
                       [](float x, float y) { return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y); }))
            << from << " Hz to " << to << " Hz";
    }
}

TEST(SignalResampler, SilenceAroundTheFile) {
    const std::vector<float> out = resample(std::vector<float>(100, 0.3f), 44100, 48000, 2000);
    EXPECT_EQ(out[1999], 0.0f);
    EXPECT_GT(out[50], 0.29f);
}

} // namespace
