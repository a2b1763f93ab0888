// The module's engine against the per-frame reference, bit for bit, on
// random envelopes: random and tie-prone steps, stalling steps, levels in many
// binades, targets on and across binade edges, NaN and infinities, holds and
// sustain at every stage, random block sizes and splits of blocks.
//
// ENGINE_FUZZ_FRAMES sets the frames to run (default a few million),
// ENGINE_FUZZ_SEED the seed; a failure prints both, with the scenario.
#include <bit>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "engine_harness.h"

using enginetest::EngineHarness;
using pxhost::model::reference::EngineState;

namespace {

uint64_t envNumber(const char *name, uint64_t fallback) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 0);
}

const uint64_t kSeed = envNumber("ENGINE_FUZZ_SEED", 0x8e57a6e1u);
const uint64_t kFrames = envNumber("ENGINE_FUZZ_FRAMES", 4'000'000);

// splitmix64: the same numbers on every compiler and library.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t next() {
        uint64_t z = (m_state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    int32_t range(int32_t lo, int32_t hi) { // inclusive
        return lo + static_cast<int32_t>(next() % static_cast<uint64_t>(hi - lo + 1));
    }
    bool chance(int percent) { return range(0, 99) < percent; }
    float unit() { return static_cast<float>(next() >> 40) * 0x1p-24f; } // [0, 1)
    // A float with a random mantissa and an exponent in [lo, hi].
    float binade(int32_t lo, int32_t hi, bool negative = false) {
        const auto e = static_cast<uint32_t>(range(lo, hi) + 127);
        const auto mantissa = static_cast<uint32_t>(next() & 0x7fffffu);
        return std::bit_cast<float>((negative ? 0x80000000u : 0u) | e << 23 | mantissa);
    }

private:
    uint64_t m_state;
};

float ulpOf(float r) {
    const uint32_t e = (std::bit_cast<uint32_t>(r) >> 23) & 0xffu;
    if (e == 0xff) return 1.0f;
    if (e <= 23) return std::bit_cast<float>(1u << (e == 0 ? 0 : e - 1));
    return std::bit_cast<float>((e - 23) << 23);
}

float powerOfTwo(int32_t e) { return std::bit_cast<float>(static_cast<uint32_t>(e + 127) << 23); }

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// What a scenario leans toward.
enum class Mix { Mixed, Ties, Stalls, Crossings, Specials };

struct MixName {
    Mix mix;
    const char *name;
};

void PrintTo(const MixName &m, std::ostream *os) { *os << m.name; }

class Generator {
public:
    Generator(uint64_t seed, Mix mix) : m_rng(seed), m_mix(mix) {}
    Rng &rng() { return m_rng; }

    float level() {
        Rng &r = m_rng;
        switch (r.range(0, 11)) {
        case 0: return 0.0f;
        case 1: return r.chance(50) ? -0.0f : 1.0f;
        case 2: return powerOfTwo(r.range(-30, 4)) * (r.chance(20) ? -1.0f : 1.0f);
        case 3: { // just below a power of two
            const float p = powerOfTwo(r.range(-30, 4));
            return p - ulpOf(p) * 0.5f * static_cast<float>(r.range(1, 8));
        }
        case 4: return r.binade(-8, 0, true);
        case 5:
            if (m_mix == Mix::Specials) {
                const float specials[] = {
                    kNaN, kInf, -kInf, 1e-40f, -1e-42f, std::numeric_limits<float>::max(), 0x1p-100f, 0x1.8p-101f};
                return specials[r.range(0, 7)];
            }
            [[fallthrough]];
        default: return r.binade(-40, 6);
        }
    }

    float target(float level) {
        Rng &r = m_rng;
        switch (r.range(0, 13)) {
        case 0: return 0.0f;
        case 1: return level;
        case 2: return level + ulpOf(level) * static_cast<float>(r.range(-3, 3));
        case 3: return powerOfTwo(r.range(-30, 4)) * (r.chance(20) ? -1.0f : 1.0f);
        case 4: return r.binade(-10, 1, true);
        case 5: return 1.0f;
        case 6:
            if (m_mix == Mix::Specials) {
                const float specials[] = {kNaN, kInf, -kInf, -0.0f, 1e-41f, std::numeric_limits<float>::max()};
                return specials[r.range(0, 5)];
            }
            [[fallthrough]];
        default: return r.binade(-12, 3);
        }
    }

    // A step for a stage that starts near `from` and heads for `to`.
    float step(float from, float to) {
        Rng &r = m_rng;
        float scale = r.chance(50) ? from : to;
        if (!(scale == scale) || scale == kInf || scale == -kInf || scale == 0.0f) scale = 1.0f;
        // Somewhere on the way, so that ties and stalls bite in a binade the
        // ramp passes through.
        scale = scale * powerOfTwo(-r.range(0, 3));
        const float ulp = ulpOf(scale);
        int kind = r.range(0, 9);
        if (m_mix == Mix::Ties && r.chance(70)) kind = 0;
        if (m_mix == Mix::Stalls && r.chance(60)) kind = 1;
        if (m_mix == Mix::Crossings && r.chance(70)) kind = 2;
        if (m_mix == Mix::Specials && r.chance(40)) kind = 9;
        switch (kind) {
        case 0: { // remainder exactly half an ulp
            const int32_t j = r.range(0, 1 << r.range(0, 14));
            return (static_cast<float>(j) + 0.5f) * ulp;
        }
        case 1: { // at or below half an ulp: the level may not move at all
            const float fractions[] = {0.5f, 0.25f, 0.4999999f, r.unit() * 0.5f, 0.5000001f};
            return ulp * fractions[r.range(0, 4)];
        }
        case 2: // a few frames per binade
            return std::abs(scale) * powerOfTwo(-r.range(1, 6)) * (1.0f + r.unit());
        case 3: {
            const float whole[] = {1.0f, 0.5f, 2.0f, 0.25f, 3.0f};
            return whole[r.range(0, 4)];
        }
        case 4: // a whole number of ulps
            return ulp * static_cast<float>(r.range(1, 1 << r.range(0, 16)));
        case 9: {
            const float specials[] = {0.0f, -0.0f, kNaN, kInf, -kInf, 1e-42f, -0.001f, 1e30f, -r.binade(-20, -4)};
            return specials[r.range(0, 8)];
        }
        default: // a rate-like step: a stage of tens to millions of frames
            return r.binade(-22, -5);
        }
    }

    EngineState state() {
        Rng &r = m_rng;
        EngineState s;
        s.level = level();
        float from = s.level;
        for (int32_t i = 1; i <= 7; ++i) {
            s.targets[i] = target(from);
            s.steps[i] = step(from, s.targets[i]);
            from = s.targets[i];
        }
        s.steps[8] = step(from, 0.0f);
        s.stage = r.chance(92) ? r.range(1, 8) : (r.chance(50) ? 0 : r.range(-2, 12));
        s.holding = r.chance(10) ? 1 : 0;
        s.sustainStage = static_cast<int16_t>(r.chance(40) ? 0 : r.range(1, 8));
        s.attackFraction = r.chance(50) ? 0.0f : r.unit();
        s.heldInstalled = r.chance(25);
        const int32_t sizes[] = {1, 2, 3, 7, 16, 64, 100, 128, 1000, 1024, 4096};
        s.blockSize = r.chance(80) ? sizes[r.range(0, 10)] : r.range(1, 4096);
        s.staticCount = r.chance(70) ? s.blockSize : r.range(-10, 3 * s.blockSize);
        return s;
    }

private:
    Rng m_rng;
    Mix m_mix;
};

// Runs `frames` frames of host blocks, each split into one to four calls at
// random frames, with now and then a jump to another stage between blocks.
std::string drive(EngineHarness &h, Generator &g, uint64_t frames) {
    Rng &r = g.rng();
    const int32_t block = h.state().blockSize;
    uint64_t done = 0;
    while (done < frames) {
        if (r.chance(3)) h.restart(r.range(1, 8), static_cast<int16_t>(r.chance(50) ? 0 : r.range(1, 7)));
        const int32_t length = r.chance(70) ? block : r.range(1, block);
        int32_t position = 0;
        const int32_t pieces = r.chance(60) ? 1 : r.range(2, 4);
        for (int32_t k = 0; k < pieces; ++k) {
            const int32_t count = k + 1 == pieces ? length - position : r.range(0, length - position);
            const std::string diff = h.call(position, count);
            if (!diff.empty())
                return "after " + std::to_string(done + static_cast<uint64_t>(position)) + " frames, " + diff;
            position += count;
        }
        if (r.chance(2)) {
            const std::string diff = h.call(r.range(0, block), 0);
            if (!diff.empty()) return "empty call: " + diff;
        }
        done += static_cast<uint64_t>(length);
    }
    return {};
}

class RandomEnvelopes : public ::testing::TestWithParam<MixName> {};

TEST_P(RandomEnvelopes, MatchTheReferenceBitForBit) {
    const Mix mix = GetParam().mix;
    const uint64_t budget = kFrames / 5;
    uint64_t used = 0;
    for (uint64_t scenario = 0; used < budget; ++scenario) {
        const uint64_t seed = kSeed * 0x100000001b3u + static_cast<uint64_t>(mix) * 0x10000000u + scenario;
        Generator g(seed, mix);
        const EngineState initial = g.state();
        const auto frames = static_cast<uint64_t>(g.rng().range(1, 30000));
        EngineHarness h(initial);
        const std::string diff = drive(h, g, frames);
        ASSERT_TRUE(diff.empty()) << "ENGINE_FUZZ_SEED=" << kSeed << ", " << GetParam().name << " scenario " << scenario
                                  << " (generator seed " << seed << "): " << diff << "\nstarting from "
                                  << enginetest::describe(initial);
        used += frames;
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, RandomEnvelopes,
                         ::testing::Values(MixName{Mix::Mixed, "mixed"}, MixName{Mix::Ties, "ties"},
                                           MixName{Mix::Stalls, "stalls"}, MixName{Mix::Crossings, "crossings"},
                                           MixName{Mix::Specials, "specials"}),
                         [](const ::testing::TestParamInfo<MixName> &p) { return std::string(p.param.name); });

// States picked by hand for the paths the random ones reach only by luck.
struct Case {
    const char *name;
    int32_t stage;
    float level;
    float step;
    float target;
    int16_t sustainStage;
};

EngineState stateFor(const Case &c) {
    EngineState s;
    s.level = c.level;
    s.stage = c.stage;
    s.sustainStage = c.sustainStage;
    for (int32_t i = 1; i <= 8; ++i) s.steps[i] = c.step;
    for (int32_t i = 1; i <= 7; ++i) s.targets[i] = c.target;
    s.blockSize = 1024;
    s.staticCount = 1024;
    return s;
}

const Case kCases[] = {
    // Ties: remainder exactly half an ulp of the level's binade.
    {"tie from an odd level", 1, 1.0f + 0x1p-23f, 3.5f * 0x1p-23f, 2.0f, 0},
    {"tie from an even level", 1, 1.0f, 3.5f * 0x1p-23f, 2.0f, 0},
    {"tie of half an ulp, even level: stalls", 2, 1.0f, 0x1p-24f, 1.5f, 0},
    {"tie of half an ulp, odd level: one move, then stalls", 2, 1.0f + 0x1p-23f, 0x1p-24f, 1.5f, 0},
    {"falling tie across 1.0", 2, 1.25f, 5.5f * 0x1p-23f, 0.75f, 0},
    // Binade edges.
    {"rise onto a power of two", 2, 2.0f - 0x1p-20f, 0x1p-23f, 4.0f, 0},
    // 2 + 3u falling by 1.375u: the third frame's exact result lies below
    // 2.0, where the grid is u/2, and rounds to 2 - u/2, not to 2.0.
    {"fall onto a power of two", 3, 2.0f + 3.0f * 0x1p-22f, 1.375f * 0x1p-22f, 1.0f, 0},
    {"fall onto a power of two, halving the step's remainder", 3, 2.0f + 0x1p-21f, 0x1p-23f, 1.0f, 0},
    {"fall from exactly a power of two", 3, 2.0f, 3.0f * 0x1p-23f, 1.0f, 0},
    {"stage 8 through every binade to zero", 8, 1.0f, 0x1p-10f, 0.0f, 0},
    {"stage 8 reaching exactly zero", 8, 1.0f, 0.25f, 0.0f, 0},
    {"stall below half an ulp in stage 8", 8, 1024.0f, 0x1p-15f, 0.0f, 0},
    // Targets met, overshot, equal; holds.
    {"attack meets its target and holds", 1, 0.0f, 0x1p-12f, 0.75f, 1},
    {"attack target below the first step", 1, 0.0f, 0.5f, 0.125f, 0},
    {"attack target of zero", 1, 0.0f, 0.001f, 0.0f, 0},
    {"attack target of -1", 1, 0.0f, 0.001f, -1.0f, 0},
    {"target equal to the level", 4, 0.5f, 0.001f, 0.5f, 0},
    {"hold at stage 7", 7, 0.3f, 0.0007f, 0.9f, 7},
    {"sustain at stage 8 never matches", 8, 0.3f, 0.0007f, 0.9f, 8},
    {"crossing zero upward", 2, -0.5f, 0.0009765625f, 0.5f, 0},
    {"crossing zero downward", 2, 0.5f, 0.0009765625f, -0.5f, 0},
    // Out-of-range values.
    {"NaN target", 1, 0.25f, 0.001f, kNaN, 0},
    {"NaN step", 3, 0.25f, kNaN, 0.5f, 0},
    {"NaN level in stage 8", 8, kNaN, 0.001f, 0.0f, 0},
    {"infinite step", 2, 0.25f, kInf, 0.5f, 0},
    {"infinite target: the level grows to infinity", 2, 1e37f, 1e36f, kInf, 0},
    {"-infinity stalls in the attack", 1, -kInf, 1.0f, 0.5f, 0},
    {"negative step in the attack", 1, 0.5f, -0.001f, 0.75f, 0},
    {"zero step", 5, 0.5f, 0.0f, 0.75f, 0},
    {"subnormal level and step", 2, 1e-40f, 1e-44f, 1e-39f, 0},
    {"tiny level below the fast range", 2, 0x1p-110f, 0x1p-125f, 0x1p-100f, 0},
    {"largest binade", 2, 0x1p127f, 0x1p104f, std::numeric_limits<float>::max(), 0},
    {"stage 9", 9, 0.5f, 0.001f, 0.5f, 0},
    {"stage 0 with a level", 0, 0.5f, 0.001f, 0.5f, 0},
};

TEST(EngineCases, MatchTheReferenceOverRandomSplits) {
    for (const Case &c : kCases) {
        for (uint64_t trial = 0; trial < 4; ++trial) {
            Generator g(kSeed + trial, Mix::Mixed);
            EngineState s = stateFor(c);
            s.heldInstalled = trial == 3;
            EngineHarness h(s);
            const std::string diff = drive(h, g, 20000);
            ASSERT_TRUE(diff.empty()) << c.name << ", trial " << trial << ": " << diff;
        }
    }
}

// The reference itself, on the worked examples of the engine's behaviour, so
// that agreeing with it means something.
TEST(ReferenceEngine, FollowsTheWorkedExamples) {
    const float step = static_cast<float>(1.0 / 88200.0);
    { // the attack takes 74 frames more than rateSamples and ends on 1.0
        EngineState s = stateFor({"", 1, 0.0f, step, 1.0f, 0});
        std::vector<float> out(88200 + 74);
        pxhost::model::reference::processEnvelope(s, out.data(), 0, static_cast<int32_t>(out.size()));
        EXPECT_EQ(out.back(), 1.0f);
        EXPECT_LT(out[out.size() - 2], 1.0f);
        EXPECT_EQ(s.stage, 2);
        EXPECT_EQ(s.attackFraction, 1.0f);
    }
    { // stage 8 from 1.0: 74 frames more than rateSamples, the last one 0.0
        EngineState s = stateFor({"", 8, 1.0f, step, 0.0f, 0});
        std::vector<float> out(88200 + 74);
        pxhost::model::reference::processEnvelope(s, out.data(), 0, static_cast<int32_t>(out.size()));
        EXPECT_EQ(s.stage, 0);
        EXPECT_GT(out[out.size() - 2], 0.0f);
        EXPECT_EQ(out.back(), 0.0f);
    }
    { // steps of 1.0, targets 1, 1, 0.5, 0.5, 1, 0.5, 1, sustain at 3
        EngineState s = stateFor({"", 1, 0.0f, 1.0f, 1.0f, 0});
        const float targets[] = {1.0f, 1.0f, 0.5f, 0.5f, 1.0f, 0.5f, 1.0f};
        for (int32_t i = 0; i < 7; ++i) s.targets[i + 1] = targets[i];
        float out[6];
        pxhost::model::reference::processEnvelope(s, out, 0, 6);
        EXPECT_EQ(std::vector<float>(out, out + 6), std::vector<float>(targets, targets + 6));
        EXPECT_EQ(s.stage, 7);
    }
    { // sustain at stage 3; staticCount 2048 over blocks of 1024
        EngineState s = stateFor({"", 1, 0.0f, 1.0f, 1.0f, 3});
        s.targets[2] = 0.5f;
        s.blockSize = 2048;
        std::vector<float> out(1024);
        pxhost::model::reference::HostLog log;
        pxhost::model::reference::process(s, out.data(), 0, 1024, &log);
        EXPECT_EQ(out[0], 1.0f);
        EXPECT_EQ(out[1], 0.5f);
        EXPECT_EQ(out[1023], 1.0f);
        ASSERT_EQ(log.requests.size(), 1u);
        EXPECT_EQ(log.requests[0].kind, pxhost::model::reference::HostRequest::InstallHeld);
        EXPECT_EQ(log.requests[0].position, 2);
        EXPECT_EQ(s.staticCount, 2048);
        pxhost::model::reference::process(s, out.data(), 0, 1024, &log);
        EXPECT_EQ(s.staticCount, 1024);
        EXPECT_EQ(log.requests.size(), 1u);
        pxhost::model::reference::process(s, out.data(), 0, 1024, &log);
        pxhost::model::reference::process(s, out.data(), 0, 1024, &log);
        ASSERT_EQ(log.requests.size(), 3u);
        EXPECT_EQ(log.requests[1].kind, pxhost::model::reference::HostRequest::Sleep);
        EXPECT_EQ(log.requests[2].kind, pxhost::model::reference::HostRequest::Sleep);
        EXPECT_EQ(s.stage, 3);
        EXPECT_EQ(s.holding, 1);
    }
}

} // namespace
