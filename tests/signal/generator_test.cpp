// The generators' values at frames where they are known exactly, their
// bounds, and that nothing drifts or depends on how the render cuts its
// blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "pxhost/core/errors.h"
#include "pxhost/signal/generators.h"
#include "pxhost/signal/signal.h"

namespace {

using namespace pxhost::signal;

std::vector<float> render(const std::string &text, double rate, uint64_t frames, int32_t block = 4096) {
    auto source = openSignal(parseSignal(text, "test"), OpenOptions{rate, frames, false, 0}, "test");
    std::vector<float> out(static_cast<size_t>(frames));
    for (uint64_t done = 0; done < frames; done += static_cast<uint64_t>(block))
        source->fill(out.data() + done,
                     static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(block), frames - done)));
    return out;
}

TEST(SignalArithmetic, SineMatchesTheLibraryOverManyTurns) {
    double worst = 0.0;
    for (int i = -200000; i <= 200000; ++i) {
        const double x = i * 0.0001237;
        worst = std::max(worst, std::fabs(sinCycles(x) - std::sin(2.0 * 3.14159265358979323846 * x)));
    }
    EXPECT_LT(worst, 1e-13); // the library's own argument 2 pi x is rounded
    EXPECT_EQ(sinCycles(0.25), 1.0);
    EXPECT_EQ(sinCycles(0.75), -1.0);
    EXPECT_EQ(sinCycles(0.5), 0.0);
}

TEST(SignalArithmetic, BesselI0) {
    EXPECT_EQ(besselI0(0.0), 1.0);
    EXPECT_NEAR(besselI0(1.0), 1.2660658777520082, 1e-15);
    EXPECT_NEAR(besselI0(9.0) / 1093.5883545113745, 1.0, 1e-14);
}

// n * f mod rate, taken exactly: frame 10^12 is placed as precisely as frame 1.
TEST(SignalArithmetic, PhaseIsExactFarIntoARender) {
    EXPECT_EQ(phaseAt(100000000025ull, 480.0, 48000.0), 0.25);
    EXPECT_EQ(phaseAt(1000000000000ull, 440.0, 44100.0),
              static_cast<double>((1000000000000ull * 440) % 44100) / 44100.0);
    // 440 + 1/128 Hz: n * f needs 56 bits, more than a double holds; the
    // product's rounding error is carried, so the phase is still exact.
    const uint64_t n = 987654321987ull;
    EXPECT_EQ(phaseAt(n, 440.0078125, 48000.0), static_cast<double>((n * 56321) % 6144000) / 6144000.0);
}

TEST(SignalGenerators, SineAtItsQuarterPeriods) {
    const std::vector<float> s = render("sine:480Hz:5V", 48000.0, 200);
    const float expected[] = {0.0f, 0.5f, 0.0f, -0.5f, 0.0f};
    for (int q = 0; q < 5; ++q) {
        EXPECT_EQ(s[static_cast<size_t>(25 * q)], expected[q]) << "frame " << 25 * q;
        EXPECT_FALSE(std::signbit(s[static_cast<size_t>(50 * (q % 3))])) << "no negative zero";
    }
    EXPECT_EQ(s[12], static_cast<float>(5.0 * std::sin(2.0 * 3.14159265358979323846 * 0.12) / 10.0));
}

TEST(SignalGenerators, SawAndSquareFollowTheSine) {
    const std::vector<float> saw = render("saw:480Hz:5V", 48000.0, 100);
    EXPECT_EQ(saw[0], 0.0f);   // rising through 0 V
    EXPECT_EQ(saw[25], 0.25f); // half way up
    EXPECT_EQ(saw[50], 0.0f);  // the middle of the jump from +A to -A
    EXPECT_EQ(saw[75], -0.25f);
    EXPECT_GT(saw[49], 0.45f);
    EXPECT_LT(saw[51], -0.45f);

    const std::vector<float> square = render("square:480Hz:5V", 48000.0, 100);
    EXPECT_EQ(square[0], 0.0f); // the rising edge's middle
    EXPECT_EQ(square[25], 0.5f);
    EXPECT_EQ(square[50], 0.0f);
    EXPECT_EQ(square[75], -0.5f);
}

// Band-limited: the edges are spread over the frames beside them, the rest
// is at +-A exactly, and nothing goes beyond A.
TEST(SignalGenerators, SawAndSquareAreBandLimitedAndBounded) {
    for (const char *kind : {"saw", "square"})
        for (double f : {20.0, 440.0, 1000.0, 5000.0, 11000.0, 12000.0, 17000.0, 23000.0}) {
            const std::string text = std::string(kind) + ":" + std::to_string(f) + "Hz:5V";
            const std::vector<float> s = render(text, 48000.0, 48000);
            float low = 0.0f, high = 0.0f;
            double sum = 0.0;
            for (float v : s) low = std::min(low, v), high = std::max(high, v), sum += v;
            EXPECT_LE(high, 0.5f) << text;
            EXPECT_GE(low, -0.5f) << text;
            if (f <= 1000.0) {
                EXPECT_GT(high, 0.45f) << text;
            }
            EXPECT_NEAR(sum / 48000.0, 0.0, 0.01) << text;
        }
    const std::vector<float> square = render("square:1000Hz:5V", 48000.0, 48000);
    const std::set<float> values(square.begin(), square.end());
    EXPECT_GT(values.size(), 2u) << "a naive square has two values";
    EXPECT_EQ(square[12], 0.5f);
    EXPECT_EQ(square[36], -0.5f);
}

// Impulse k at the frame nearest k * rate / f, each placed from k: over
// 10^7 frames (in odd blocks) none has moved.
TEST(SignalGenerators, ImpulsesWithoutDrift) {
    const uint64_t frames = 10000000;
    auto source = openSignal(parseSignal("impulse:7Hz:10V", "t"), OpenOptions{48000.0, frames, false, 0}, "t");
    std::vector<float> block(4099);
    uint64_t k = 0, count = 0;
    bool ok = true;
    for (uint64_t done = 0; done < frames && ok; done += block.size()) {
        const auto n = static_cast<int32_t>(std::min<uint64_t>(block.size(), frames - done));
        source->fill(block.data(), n);
        for (int32_t i = 0; i < n; ++i) {
            const uint64_t frame = done + static_cast<uint64_t>(i);
            const uint64_t expected = (2 * k * 48000 + 7) / 14; // round(k * 48000 / 7)
            if (frame == expected) {
                ok = ok && block[static_cast<size_t>(i)] == 1.0f;
                ++k, ++count;
            } else ok = ok && block[static_cast<size_t>(i)] == 0.0f;
            if (!ok) {
                ADD_FAILURE() << "frame " << frame << " is " << block[static_cast<size_t>(i)] << ", impulse " << k
                              << " belongs at " << expected;
                break;
            }
        }
    }
    EXPECT_EQ(count, (frames * 7 - 1) / 48000 + 1);
}

// The sine takes the exact phase only every Generator::kAnchorSpan frames
// and reaches the frames between by an angle added from a table: over 10^7
// frames (in odd blocks, so that they cross the anchors anywhere) every
// sample is the float of the sine of its own frame's exact phase, or the
// one beside it, or, where the sine crosses zero and a float's steps are
// finer than the double sum's rounding, within 10^-14 of it. At 440 Hz a
// crossing falls exactly on every 600th frame; at 440 + 1/128 Hz, n * f
// needs more than a double's 53 bits.
TEST(SignalGenerators, TheSineFollowsTheExactPhaseWithoutDrift) {
    const uint64_t frames = 10000000;
    const double rate = 48000.0;
    for (const auto &[text, f] : {std::pair{"sine:440Hz:5V", 440.0}, {"sine:440.0078125Hz:5V", 440.0078125}}) {
        auto source = openSignal(parseSignal(text, "t"), OpenOptions{rate, frames, false, 0}, "t");
        std::vector<float> block(4099);
        uint64_t wrong = 0, firstWrong = 0;
        for (uint64_t done = 0; done < frames; done += block.size()) {
            const auto n = static_cast<int32_t>(std::min<uint64_t>(block.size(), frames - done));
            source->fill(block.data(), n);
            for (int32_t i = 0; i < n; ++i) {
                const uint64_t frame = done + static_cast<uint64_t>(i);
                const double exact = 5.0 * sinCycles(phaseAt(frame, f, rate)) / 10.0;
                const float got = block[static_cast<size_t>(i)], nearest = static_cast<float>(exact + 0.0);
                const bool beside = got == std::nextafter(nearest, 1.0f) || got == std::nextafter(nearest, -1.0f);
                if (got != nearest && !beside && std::fabs(got - exact) > 1e-14 && wrong++ == 0) firstWrong = frame;
            }
        }
        EXPECT_EQ(wrong, 0u) << text << ", first at frame " << firstWrong;
    }
}

// Where k * rate / f falls halfway between two frames, impulse k takes the
// later one: at 8000 Hz and 3200 Hz every odd impulse is on a tie (2.5 k).
TEST(SignalGenerators, AnImpulseOnATieTakesTheLaterFrame) {
    const std::vector<float> s = render("impulse:3200Hz:10V", 8000.0, 1000, 7);
    std::vector<uint64_t> at;
    for (uint64_t n = 0; n < s.size(); ++n)
        if (s[static_cast<size_t>(n)] != 0.0f) at.push_back(n);
    ASSERT_EQ(at.size(), 400u);
    for (uint64_t k = 0; k < at.size(); ++k)
        ASSERT_EQ(at[static_cast<size_t>(k)], (5 * k + 1) / 2) << "impulse " << k; // 2.5 k, ties up
    EXPECT_EQ(at[1], 3u);
}

TEST(SignalGenerators, OneImpulseWithoutAFrequency) {
    for (const char *text : {"impulse:2V", "impulse:1e-300Hz:2V"}) {
        const std::vector<float> s = render(text, 44100.0, 50000, 999);
        EXPECT_EQ(s[0], 0.2f) << text;
        EXPECT_EQ(std::count(s.begin(), s.end(), 0.0f), 49999) << text;
    }
}

TEST(SignalGenerators, NoiseIsUniformAndItsSeedsRepeat) {
    const std::vector<float> a = render("noise:5V:seed=7", 48000.0, 1000000);
    double sum = 0.0, squares = 0.0;
    float low = 1.0f, high = -1.0f;
    for (float v : a) sum += v, squares += static_cast<double>(v) * v, low = std::min(low, v), high = std::max(high, v);
    EXPECT_GE(low, -0.5f);
    EXPECT_LE(high, 0.5f);
    EXPECT_LT(low, -0.4999f);
    EXPECT_GT(high, 0.4999f);
    EXPECT_NEAR(sum / 1e6, 0.0, 0.002);             // 3.4 standard errors
    EXPECT_NEAR(squares / 1e6, 0.25 / 3.0, 0.0005); // uniform: A^2 / 3
    EXPECT_EQ(a, render("noise:seed=7", 48000.0, 1000000, 333));
    const std::vector<float> b = render("noise:seed=8", 48000.0, 1000);
    EXPECT_NE(std::vector<float>(a.begin(), a.begin() + 1000), b);
    EXPECT_EQ(render("noise", 48000.0, 100), render("noise:seed=1", 48000.0, 100));
}

// An offset moves the noise and nothing else: without one it is the bits
// of plain noise, with one the same draws about the offset.
TEST(SignalGenerators, NoiseAboutAnOffset) {
    EXPECT_EQ(render("noise:5V:seed=3:offset=0V", 48000.0, 10000), render("noise:5V:seed=3", 48000.0, 10000));
    const std::vector<float> a = render("noise:5V:seed=3:offset=5V", 48000.0, 200000);
    const std::vector<float> plain = render("noise:5V:seed=3", 48000.0, 200000);
    double sum = 0.0;
    for (size_t n = 0; n < a.size(); ++n) {
        sum += a[n];
        ASSERT_GE(a[n], 0.0f) << "frame " << n;
        ASSERT_LE(a[n], 1.0f) << "frame " << n;
        ASSERT_NEAR(a[n], plain[n] + 0.5f, 1e-7f) << "frame " << n;
    }
    EXPECT_NEAR(sum / 200000.0, 0.5, 0.003);
}

// Period k of a gate or pulse rises at the frame nearest k * rate / f and
// falls at the one nearest (k + duty) * rate / f, a half frame rounded up:
// here held to those frames in whole numbers, a million frames on, with
// periods that are no whole number of frames, and at the fastest each takes
// (a frame for its shorter part). Every sample is one of the two levels.
TEST(SignalGenerators, GateAndPulseEdgesAtTheirNearestFrames) {
    const struct {
        const char *text;
        uint64_t rate;
        uint64_t hz;          // a whole frequency, so that the edges are exact fractions
        uint64_t dutyPercent; // so is the duty
        float high, low;
    } cases[] = {
        {"gate:2Hz:10V:duty=25%", 48000, 2, 25, 1.0f, 0.0f},
        {"gate:7Hz:2V:duty=30%", 48000, 7, 30, 0.2f, 0.0f},
        {"pulse:3Hz:5V", 44100, 3, 50, 0.5f, -0.5f},
        {"pulse:13Hz:3V:duty=99%:offset=1V", 44100, 13, 99, 0.4f, -0.2f},
        {"gate:7Hz:2V:duty=30%:offset=-1V", 48000, 7, 30, 0.1f, -0.1f},
        {"pulse:24kHz:1V", 48000, 24000, 50, 0.1f, -0.1f},
        {"gate:12kHz:1V:duty=25%", 48000, 12000, 25, 0.1f, 0.0f},
        {"gate:4410Hz:1V:duty=90%", 44100, 4410, 90, 0.1f, 0.0f},
        {"gate:17640Hz:1V", 44100, 17640, 50, 0.1f, 0.0f}, // edges at half frames, rounded up
    };
    const uint64_t frames = 1000000;
    for (const auto &c : cases) {
        const std::vector<float> s = render(c.text, static_cast<double>(c.rate), frames, 999);
        // The frame nearest x = a / b is floor((2a + b) / 2b).
        auto nearest = [](uint64_t a, uint64_t b) { return (2 * a + b) / (2 * b); };
        uint64_t k = 0;
        for (uint64_t n = 0; n < frames; ++n) {
            while (nearest((k + 1) * c.rate, c.hz) <= n) ++k;
            const bool high = n < nearest((100 * k + c.dutyPercent) * c.rate, 100 * c.hz);
            ASSERT_EQ(s[static_cast<size_t>(n)], high ? c.high : c.low) << c.text << ", frame " << n;
        }
    }
}

TEST(SignalGenerators, AGateOrPulseFasterThanAFramePerPartIsRefusedAtOpen) {
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"pulse:24001Hz", "24001 Hz is above the highest frequency of a pulse of duty 50 % at 48000 Hz, 24000 Hz"},
        {"gate:12001Hz:duty=25%",
         "of a gate of duty 25 % at 48000 Hz, 12000 Hz, where its shorter part lasts one frame"},
        {"gate:4801Hz:duty=90%", "of a gate of duty 90 % at 48000 Hz, 4800 Hz"},
    };
    for (const auto &c : cases) {
        try {
            openSignal(parseSignal(c.text, "--input In"), OpenOptions{48000.0, 100, false, 0}, "--input In");
            ADD_FAILURE() << c.text;
        } catch (const pxhost::UsageError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(SignalGenerators, DcAndSilence) {
    for (const auto &[text, value] :
         {std::pair{"dc", 0.5f}, {"dc:-2.5V", -0.25f}, {"dc:1V", 0.1f}, {"silence", 0.0f}}) {
        const std::vector<float> s = render(text, 44100.0, 10000, 77);
        EXPECT_EQ(std::count(s.begin(), s.end(), value), 10000) << text;
    }
}

TEST(SignalGenerators, TheSameBitsInAnyBlocks) {
    for (const char *text : {"sine:440Hz", "saw:3kHz:2V", "square:1234.5Hz", "noise:seed=3", "impulse:100Hz",
                             "gate:7Hz:duty=30%", "pulse:1234.5Hz:duty=90%"}) {
        const std::vector<float> whole = render(text, 44100.0, 20000, 20000);
        for (int32_t block : {1, 7, 64, 4096})
            EXPECT_EQ(render(text, 44100.0, 20000, block), whole) << text << " in " << block;
    }
}

TEST(SignalGenerators, AFrequencyAtHalfTheRateIsRefusedAtOpen) {
    for (const char *text : {"sine:24kHz", "saw:30000Hz", "square:24000Hz", "impulse:24kHz"}) {
        try {
            openSignal(parseSignal(text, "--input In"), OpenOptions{48000.0, 100, false, 0}, "--input In");
            ADD_FAILURE() << text;
        } catch (const pxhost::UsageError &e) {
            EXPECT_NE(std::string(e.what()).find("is at or above half the sample rate (24000 Hz at 48000 Hz)"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_NO_THROW(openSignal(parseSignal("sine:23999Hz", "t"), OpenOptions{48000.0, 100, false, 0}, "t"));
}

// A saw's or square's jump is placed from its phase, whose rounding is some
// 10^-16 of a cycle: below 10^-8 of the rate that is no longer a fraction
// of a frame (at 10^-14 Hz the square stayed 0 V for 122 frames, at
// 10^-305 Hz the saw was NaN), so those are refused; at the lowest taken
// the square is +A from frame 1 and the saw is its exact ramp.
TEST(SignalGenerators, SawAndSquareBelowTheirLowestFrequencyAreRefused) {
    for (const char *text :
         {"square:1e-14Hz", "square:1e-16Hz", "square:1e-20Hz", "saw:1e-305Hz", "saw:5e-324Hz", "square:0.00047Hz"}) {
        try {
            openSignal(parseSignal(text, "--input In"), OpenOptions{48000.0, 100, false, 0}, "--input In");
            ADD_FAILURE() << text;
        } catch (const pxhost::UsageError &e) {
            EXPECT_NE(std::string(e.what()).find("is below the lowest frequency of a "), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("at 48000 Hz, 0.00048 Hz (10^-8 of the rate)"), std::string::npos)
                << e.what();
        }
    }
    const uint64_t frames = 300000;
    const std::vector<float> square = render("square:0.00048Hz:5V", 48000.0, frames);
    EXPECT_EQ(square[0], 0.0f);
    EXPECT_EQ(std::count(square.begin() + 1, square.end(), 0.5f), static_cast<std::ptrdiff_t>(frames - 1));
    const std::vector<float> saw = render("saw:0.00048Hz:5V", 48000.0, frames);
    for (uint64_t n = 0; n < frames; n += 997)
        EXPECT_EQ(saw[static_cast<size_t>(n)], static_cast<float>(static_cast<double>(n) * 0.00048 / 48000.0))
            << "frame " << n;
}

// The sine and the impulse take any positive frequency below half the
// rate, and every kind the largest amplitude a sample holds: right there
// too, never NaN, never beyond the amplitude.
TEST(SignalGenerators, TheExtremesTheyTakeAreRight) {
    // sin x is x in a double below 10^-8: the sample is A/10 * 2 pi n f / rate.
    const std::vector<float> slow = render("sine:1e-30Hz:3e39V", 48000.0, 5000);
    for (uint64_t n = 0; n < 5000; n += 7)
        EXPECT_FLOAT_EQ(slow[static_cast<size_t>(n)],
                        static_cast<float>(3e38 * 6.283185307179586 * (static_cast<double>(n) * 1e-30 / 48000.0)))
            << "frame " << n;
    for (const char *text : {"sine:5e-324Hz:3e39V", "impulse:5e-324Hz:3e39V"}) {
        const std::vector<float> s = render(text, 48000.0, 5000);
        EXPECT_EQ(std::count(s.begin() + 1, s.end(), 0.0f), 4999) << text;
    }
    // Sampled at its zero crossings a sine this near half the rate is near
    // 0 throughout; what is asserted is that nothing leaves the bounds.
    const double belowHalf = std::nextafter(24000.0, 0.0);
    for (const char *kind : {"sine", "saw", "square", "impulse"})
        for (const char *volts : {"5V", "3.4e39V", "1e-40V"}) {
            const std::string text = std::string(kind) + ":" + std::to_string(belowHalf) + "Hz:" + volts;
            SignalSpec spec = parseSignal(text, "t");
            spec.frequencyHz = belowHalf;
            auto source = openSignal(spec, OpenOptions{48000.0, 20000, false, 0}, "t");
            std::vector<float> s(20000);
            source->fill(s.data(), 20000);
            const float peak = static_cast<float>(spec.amplitudeVolts / 10.0);
            EXPECT_EQ(std::count_if(s.begin(), s.end(), [&](float v) { return !(std::fabs(v) <= peak); }), 0) << text;
        }
}

} // namespace
