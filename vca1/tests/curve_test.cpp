// The curve at the points that tell, through both of the module's paths:
// a streamed gain (the moving kernels, in vector lanes and in the scalar
// frames after them) and a static one (the held value).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "vca_fixture.h"

namespace {

using vcatest::VcaHost;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int16_t kLin = Vca::kLinear, kExp = Vca::kExponential;

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// "Audio Out" for constant inputs, streamed (each frame of a block the
// same, the kernels' lanes and tail alike) or static (the held value).
float through(bool streamed, float audio, float gainSample, float level, int16_t response) {
    VcaHost v(vcatest::blocksOf(19));
    v.host.setEnum(Vca::kResponse, response);
    if (streamed) {
        v.stream(Vca::kAudioIn, [audio](uint64_t) { return audio; });
        v.stream(Vca::kGainIn, [gainSample](uint64_t) { return gainSample; });
        v.stream(Vca::kLevel, [level](uint64_t) { return level; });
    } else {
        v.host.setValue(Vca::kAudioIn, audio);
        v.host.setValue(Vca::kGainIn, gainSample);
        v.host.setValue(Vca::kLevel, level);
    }
    v.start();
    EXPECT_EQ(v.installed(), streamed ? vcaProcessMoving : vcaProcessHeld);
    const std::vector<float> out = v.render(19, 19);
    for (float x : out) EXPECT_EQ(bits(x), bits(out.front())) << "a constant input gave a moving output";
    return out.front();
}

struct Point {
    const char *name;
    float gainSample; // "Gain In", 10 V is 1.0
    int16_t response;
    float gain; // expected, exactly
};

void PrintTo(const Point &p, std::ostream *os) { *os << p.name; }

class VcaCurve : public ::testing::TestWithParam<Point> {};

// With audio and level at 10 V the output is the gain itself.
TEST_P(VcaCurve, GainAtTheTellingPoints) {
    const Point &p = GetParam();
    EXPECT_EQ(bits(Vca::gainOf(p.gainSample, p.response)), bits(p.gain));
    for (bool streamed : {true, false})
        EXPECT_EQ(bits(through(streamed, 1.0f, p.gainSample, 1.0f, p.response)), bits(p.gain))
            << (streamed ? "streamed" : "static");
}

// NaN: IEEE 754's maximumNumber(NaN, 0 V) is 0 V, the number over the NaN,
// and the clamp takes it so: a NaN gain voltage is silence, not a NaN.
INSTANTIATE_TEST_SUITE_P(
    Points, VcaCurve,
    ::testing::Values(Point{"Linear0V", 0.0f, kLin, 0.0f}, Point{"Linear5V", 0.5f, kLin, 0.5f},
                      Point{"Linear10V", 1.0f, kLin, 1.0f}, Point{"LinearBelow0V", -0.3f, kLin, 0.0f},
                      Point{"LinearMinusZero", -0.0f, kLin, 0.0f}, Point{"LinearAbove10V", 1.7f, kLin, 1.0f},
                      Point{"LinearInfinite", kInf, kLin, 1.0f}, Point{"LinearNaN", kNaN, kLin, 0.0f},
                      Point{"Exponential0V", 0.0f, kExp, 0.0f}, Point{"Exponential1V", 0.1f, kExp, 1.0f / 1023.0f},
                      Point{"Exponential5V", 0.5f, kExp, 31.0f / 1023.0f}, Point{"Exponential10V", 1.0f, kExp, 1.0f},
                      Point{"ExponentialBelow0V", -0.3f, kExp, 0.0f}, Point{"ExponentialAbove10V", 1.7f, kExp, 1.0f},
                      Point{"ExponentialNaN", kNaN, kExp, 0.0f},
                      // A value off the list is Linear.
                      Point{"OffTheList", 0.25f, 7, 0.25f}),
    [](const auto &test) { return std::string(test.param.name); });

// Between whole volts: within a few float steps of (2^g - 1) / 1023 over
// the whole range, give or take what 2^g - 1 loses in float near 0 V (a
// float step of 1.0, over 1023), and about 6 dB a volt in the upper half.
TEST(VcaCurve, ExponentialFollowsTwoToTheVolts) {
    for (int32_t i = 0; i <= 100000; ++i) {
        const float sample = static_cast<float>(i) / 100000.0f;
        const double volts = static_cast<double>(sample * 10.0f);
        const double exact = (std::exp2(volts) - 1.0) / 1023.0;
        const double got = Vca::gainOf(sample, kExp);
        const double step = exact > 0.0 ? std::ldexp(1.0, std::ilogb(exact) - 23) : 0.0; // a float step there
        ASSERT_LE(std::fabs(got - exact), 4.0 * step + 0x1p-23 / 1023.0) << "at " << volts << " V";
    }
    for (int32_t v = 5; v <= 10; ++v) {
        const double db = 20.0 * std::log10(static_cast<double>(Vca::gainOf(static_cast<float>(v) / 10.0f, kExp)) /
                                            static_cast<double>(Vca::gainOf(static_cast<float>(v - 1) / 10.0f, kExp)));
        EXPECT_GT(db, 6.0) << v << " V";
        EXPECT_LT(db, 6.4) << v << " V";
    }
}

struct Product {
    const char *name;
    float audio, gainSample, level;
    float out;
};

void PrintTo(const Product &p, std::ostream *os) { *os << p.name; }

class VcaOutput : public ::testing::TestWithParam<Product> {};

// Audio Out = Audio In x (gain x Level), and +0.0 whenever one of the three
// is 0, whatever the others are.
TEST_P(VcaOutput, IsTheProductOrSilence) {
    const Product &p = GetParam();
    for (bool streamed : {true, false}) {
        const float got = through(streamed, p.audio, p.gainSample, p.level, kLin);
        if (p.out != p.out) EXPECT_NE(got, got) << (streamed ? "streamed" : "static");
        else EXPECT_EQ(bits(got), bits(p.out)) << (streamed ? "streamed" : "static") << ": " << got;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VcaOutput,
                         ::testing::Values(Product{"Product", 0.3f, 0.7f, -0.5f, 0.3f * (0.7f * -0.5f)},
                                           Product{"LevelUnclamped", 0.5f, 1.0f, 3.0f, 1.5f},
                                           Product{"NegativeAudio", -0.75f, 0.5f, 1.0f, -0.375f},
                                           Product{"SilentAudioInfiniteLevel", 0.0f, 0.5f, kInf, 0.0f},
                                           Product{"MinusZeroAudio", -0.0f, 0.5f, 1.0f, 0.0f},
                                           Product{"ZeroGainInfiniteAudio", kInf, 0.0f, 1.0f, 0.0f},
                                           Product{"ZeroGainNaNAudio", kNaN, -1.0f, 1.0f, 0.0f},
                                           Product{"ZeroLevelNegativeAudio", -1.0f, 0.5f, 0.0f, 0.0f},
                                           Product{"NaNAudio", kNaN, 0.5f, 1.0f, kNaN},
                                           Product{"NaNLevel", 1.0f, 0.5f, kNaN, kNaN},
                                           Product{"InfiniteLevel", 1.0f, 0.5f, kInf, kInf}),
                         [](const auto &test) { return std::string(test.param.name); });

} // namespace
