// The engine as the host drives it: stage by stage, the single-precision
// ramps, holds, the end at rest, and when sleep is asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "envelope_fixture.h"

using namespace envtest;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kStep = static_cast<float>(1.0 / 88200.0); // rate 0 at the defaults

bool same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

} // namespace

// Every step 1.0 (every rate 1.0), overall level 1.0 unless given, the gate
// held on. Frame by frame: the output and the stage after the frame.
struct StepCase {
    const char *name;
    std::array<float, 7> targets;
    int16_t sustain;
    float overall;
    std::vector<float> outputs;
    std::vector<int32_t> stages;
    size_t heldAfter;    // frame after which processHeld is installed
    float firstFraction; // attackFraction after the first frame
};
void PrintTo(const StepCase &c, std::ostream *os) { *os << c.name; }

class EnvelopeStepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(EnvelopeStepTest, FrameByFrame) {
    const StepCase &c = GetParam();
    ASSERT_EQ(c.outputs.size(), c.stages.size());
    Envelope e;
    e.setRates(1.0f);
    e.setLevels(c.targets);
    e.host.setValue(kOverall, c.overall);
    e.host.setEnum(kSustain, c.sustain);
    e.start();
    e.gate(0, 1.0f);

    const size_t frames = c.outputs.size() + 3; // and then it stays put
    for (size_t k = 0; k < frames; ++k) {
        const std::string at = "frame " + std::to_string(k);
        e.host.runBlock(1);
        const size_t i = std::min(k, c.outputs.size() - 1);
        EXPECT_PRED2(same, e.host.buffer(kOut)[0], c.outputs[i]) << at;
        EXPECT_EQ(e.env().stage, c.stages[i]) << at;
        EXPECT_EQ(e.installed() == &processHeld, k >= c.heldAfter) << at;
        if (k == 0) {
            EXPECT_EQ(e.env().attackFraction, c.firstFraction) << at;
        }
    }
    EXPECT_EQ(e.env().holding, c.sustain != 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeStepTest,
    ::testing::Values(
        // Targets equal to the level pass in one frame each; stage 8 from 1.0
        // reaches exactly 0.0, stays, and ends a frame later.
        StepCase{"AllOne",
                 {1, 1, 1, 1, 1, 1, 1},
                 0,
                 1.0f,
                 {1, 1, 1, 1, 1, 1, 1, 0, 0},
                 {2, 3, 4, 5, 6, 7, 8, 8, 0},
                 8,
                 1.0f},
        // The first step overshoots and is clamped; stage 8 ends in one frame.
        StepCase{"AllHalf",
                 {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
                 0,
                 1.0f,
                 {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0},
                 {2, 3, 4, 5, 6, 7, 8, 0},
                 7,
                 1.0f},
        StepCase{"AllThreeQuarters",
                 {0.75f, 0.75f, 0.75f, 0.75f, 0.75f, 0.75f, 0.75f},
                 0,
                 1.0f,
                 {0.75f, 0.75f, 0.75f, 0.75f, 0.75f, 0.75f, 0.75f, 0},
                 {2, 3, 4, 5, 6, 7, 8, 0},
                 7,
                 1.0f},
        StepCase{"UpAndDown",
                 {1, 1, 0.5f, 0.5f, 1, 0.5f, 1},
                 0,
                 1.0f,
                 {1, 1, 0.5f, 0.5f, 1, 0.5f, 1, 0, 0},
                 {2, 3, 4, 5, 6, 7, 8, 8, 0},
                 8,
                 1.0f},
        StepCase{"AttackTo2.5",
                 {2.5f, 2.5f, 2.5f, 2.5f, 2.5f, 2.5f, 2.5f},
                 0,
                 1.0f,
                 {1, 2, 2.5f, 2.5f, 2.5f, 2.5f, 2.5f, 2.5f, 2.5f, 1.5f, 0.5f, 0},
                 {1, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 0},
                 11,
                 0.4f},
        // The hold begins in the third frame and lasts.
        StepCase{"SustainAt3", {1, 0.5f, 1, 0.5f, 1, 0.5f, 1}, 3, 1.0f, {1, 0.5f, 1}, {2, 3, 3}, 2, 1.0f},
        StepCase{"SustainAt1", {1, 0.5f, 1, 0.5f, 1, 0.5f, 1}, 1, 1.0f, {1}, {1}, 0, 1.0f},
        // A zero target: one frame at 0.0, the attack counted complete.
        StepCase{"ZeroAttackTarget",
                 {0, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
                 0,
                 1.0f,
                 {0, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0},
                 {2, 3, 4, 5, 6, 7, 8, 0},
                 7,
                 1.0f},
        StepCase{"OverallLevelZero",
                 {1, 0.5f, 1, 0.5f, 1, 0.5f, 1},
                 0,
                 0.0f,
                 {0, 0, 0, 0, 0, 0, 0, 0},
                 {2, 3, 4, 5, 6, 7, 8, 0},
                 7,
                 1.0f},
        // Below zero: the first step rises, the clamp brings it down.
        StepCase{"NegativeAttackTarget",
                 {-1, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
                 0,
                 1.0f,
                 {-1, 0, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0},
                 {2, 2, 3, 4, 5, 6, 7, 8, 0},
                 8,
                 1.0f},
        // A target that is not a number ends its stage at once; the next
        // stage's clamp brings the level back.
        StepCase{"NaNTarget",
                 {1, 0.5f, kNaN, 0.5f, 0.5f, 0.5f, 0.5f},
                 0,
                 1.0f,
                 {1, 0.5f, kNaN, 0.5f, 0.5f, 0.5f, 0.5f, 0},
                 {2, 3, 4, 5, 6, 7, 8, 0},
                 7,
                 1.0f},
        // A level that is not a number ends stage 8 at once.
        StepCase{"NaNIntoStage8",
                 {1, 1, 1, 1, 1, 1, kNaN},
                 0,
                 1.0f,
                 {1, 1, 1, 1, 1, 1, kNaN, 0},
                 {2, 3, 4, 5, 6, 7, 8, 0},
                 7,
                 1.0f}),
    [](const auto &testCase) {
        std::string name = testCase.param.name;
        for (char &ch : name)
            if (ch == '.') ch = '_';
        return name;
    });

// At 44100 with "Rate Scale (Secs)" 0.2, rateSamples is 88200 and a rate of 0
// steps by 1/88200 rounded to float. Single-precision accumulation makes a
// unit ramp take 74 frames more than rateSamples, the fall from 1.0 to 0.5
// 51 more than half of it.
TEST(EnvelopeEngine, SinglePrecisionRampLengths) {
    Envelope e;
    for (int32_t s = 3; s <= 7; ++s) {
        e.host.setValue(ratePin(s), 1.0f); // one frame each at 1.0
        e.host.setValue(levelPin(s), 1.0f);
    }
    e.start();
    const size_t g = 1000; // mid-block
    e.gate(g, 1.0f);

    std::vector<float> out = e.render(g + 88200 + 74, 1024);
    EXPECT_EQ(out[g], kStep);
    EXPECT_EQ(out.back(), 1.0f);
    EXPECT_LT(out[out.size() - 2], 1.0f);
    EXPECT_EQ(e.env().stage, 2);
    EXPECT_EQ(e.env().attackFraction, 1.0f);

    out = e.render(44100 + 51, 1024);
    EXPECT_EQ(out[0], 1.0f - kStep);
    EXPECT_EQ(out.back(), 0.5f);
    EXPECT_GT(out[out.size() - 2], 0.5f);
    EXPECT_EQ(e.env().stage, 3);

    out = e.render(5, 1024); // stages 3 to 7
    EXPECT_EQ(out, std::vector<float>(5, 1.0f));
    EXPECT_EQ(e.env().stage, 8);

    out = e.render(88200 + 74, 1024);
    EXPECT_EQ(out[0], 1.0f - kStep);
    EXPECT_EQ(out.back(), 0.0f);
    EXPECT_GT(out[out.size() - 2], 0.0f);
    EXPECT_EQ(e.env().stage, 0);
    EXPECT_EQ(e.env().attackFraction, 0.0f);
}

TEST(EnvelopeEngine, SinglePrecisionRampLengthsByHand) {
    // The same counts from plain float arithmetic, as a check on the numbers.
    float level = 0.0f;
    int frames = 0;
    while (level < 1.0f) level = std::min(level + kStep, 1.0f), ++frames;
    EXPECT_EQ(frames, 88200 + 74);
    for (level = 1.0f, frames = 0; level > 0.5f; ++frames) level = std::max(level - kStep, 0.5f);
    EXPECT_EQ(frames, 44100 + 51);
}

// The same envelope comes out bit for bit whatever the block length and
// however events split the blocks.
TEST(EnvelopeEngine, OutputIndependentOfBlockLength) {
    auto render = [](int32_t block) {
        pxhost::InstanceOptions options;
        options.sampleRate = 2000.0f; // short stages
        Envelope e(options);
        const float rates[8] = {0.3f, -0.5f, 0.9f, 0.0f, 0.6f, 0.2f, 0.99f, 0.1f};
        for (int32_t s = 1; s <= 8; ++s) e.host.setValue(ratePin(s), rates[s - 1]);
        e.setLevels({1.0f, 0.3f, 0.8f, 0.1f, 0.9f, 0.4f, 0.6f});
        e.host.setValue(kOverall, 0.9f);
        e.host.setEnum(kSustain, 5);
        e.start();
        e.gate(100, 1.0f);
        e.host.scheduleValue(3000, levelPin(2), 0.5f); // no effect on the run
        e.gate(30000, 0.0f);                           // from the hold
        e.gate(36001, 1.0f);                           // retrigger while releasing
        e.gate(36777, 0.0f);                           // during the attack
        return e.render(60000, block);
    };
    const std::vector<float> reference = render(1024);
    ASSERT_GT(*std::max_element(reference.begin(), reference.end()), 0.5f);
    for (int32_t block : {1, 13, 100, 1000}) {
        const std::vector<float> out = render(block);
        ASSERT_EQ(out.size(), reference.size());
        for (size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], reference[k]) << "block " << block << ", frame " << k;
    }
}

TEST(EnvelopeEngine, WritesExactlyItsFrames) {
    pxhost::InstanceOptions options;
    options.guardFrames = 8;
    options.guardBits = std::bit_cast<uint32_t>(7.0f);
    options.blockSize = 64;
    Envelope e(options);
    e.host.setValue(kOut, 7.0f);
    e.start();
    const float *guarded = e.host.guardedBuffer(kOut);
    auto written = [&] {
        std::vector<int> w;
        for (int k = 0; k < 8 + 64 + 8; ++k) w.push_back(guarded[k] != 7.0f);
        return w;
    };
    std::vector<int> expected(8 + 64 + 8, 0);
    expected[8] = 1; // open's one sample
    EXPECT_EQ(written(), expected);

    e.host.process(0, 0); // nothing written, but at rest: processHeld all the same
    e.host.process(5, -3);
    EXPECT_EQ(written(), expected);
    EXPECT_EQ(e.installed(), &processHeld);

    e.host.process(10, 5);
    for (int k = 10; k < 15; ++k) expected[static_cast<size_t>(8 + k)] = 1;
    EXPECT_EQ(written(), expected);
    EXPECT_EQ(e.host.processFunctionChanges(), 2u); // open, and processHeld once
}

// A stage outside 1 to 8 (a "Release Stage" beyond its list) writes zeros and
// keeps the engine installed, so the envelope never sleeps there.
TEST(EnvelopeEngine, StageOutsideTheListWritesZeros) {
    Envelope e;
    e.host.setEnum(kRelease, 9);
    e.start();
    e.gate(0, 1.0f);
    e.gate(10, 0.0f);
    const std::vector<float> out = e.render(4096, 1024);
    EXPECT_GT(out[9], 0.0f);
    EXPECT_EQ(std::vector<float>(out.begin() + 10, out.end()), std::vector<float>(out.size() - 10, 0.0f));
    EXPECT_EQ(e.env().stage, 9);
    EXPECT_EQ(e.env().outputLevel, 0.0f);
    EXPECT_EQ(e.installed(), &processEnvelope);
    EXPECT_EQ(e.host.sleepRequests(), 0u);
}

TEST(EnvelopeSleep, AtRestAfterOpen) {
    pxhost::InstanceOptions options;
    options.trace = true;
    Envelope e(options);
    e.start();
    const uint64_t changes = e.host.processFunctionChanges();

    e.host.runBlock(1024); // engine, then processHeld after the block
    EXPECT_EQ(e.installed(), &processHeld);
    EXPECT_EQ(e.host.processFunctionChanges(), changes + 1);
    EXPECT_EQ(e.host.sleepRequests(), 0u);

    e.host.runBlock(1024); // a whole block of 0.0 written through processHeld
    EXPECT_EQ(e.host.sleepRequests(), 1u);
    EXPECT_TRUE(e.host.asleep());
    const uint64_t calls = e.host.processCalls();
    e.host.runBlock(1024);
    EXPECT_EQ(e.host.processCalls(), calls);

    // An event that changes nothing wakes it; the rest of that block asks again.
    e.host.scheduleValue(3 * 1024 + 300, ratePin(1), 0.5f);
    e.host.runBlock(1024);
    EXPECT_EQ(e.host.sleepRequests(), 2u);
    EXPECT_EQ(e.host.processFunctionChanges(), changes + 1); // processHeld was never asked for twice
    for (const pxhost::TraceEntry &call : e.host.trace().hostCalls(hostSleep)) {
        EXPECT_EQ(call.index, 0);
        EXPECT_EQ(call.value, 0);
        EXPECT_EQ(call.ptr, 0);
        EXPECT_EQ(call.opt, 0.0f);
    }
    std::vector<float> out(e.host.buffer(kOut), e.host.buffer(kOut) + 1024);
    EXPECT_EQ(out, std::vector<float>(1024, 0.0f));
}

TEST(EnvelopeSleep, HoldSleepsAfterAWholeBlockOfTheHeldLevel) {
    pxhost::InstanceOptions options;
    options.trace = true;
    Envelope e(options);
    e.setRates(1.0f);
    e.host.setEnum(kSustain, 2);
    e.start();
    e.gate(300, 1.0f); // held at 0.5 from frame 301
    // An event on another pin splits the next block at 1524: the hold has
    // written 1024 frames only when the second part ends.
    e.host.scheduleValue(1524, levelPin(3), 0.2f);

    e.host.runBlock(1024);
    EXPECT_EQ(e.installed(), &processHeld);
    EXPECT_EQ(e.host.sleepRequests(), 0u);
    e.host.runBlock(1024);
    ASSERT_EQ(e.host.sleepRequests(), 1u);
    EXPECT_EQ(e.host.trace().hostCalls(hostSleep)[0].clock, 1524u);
    std::vector<float> out(e.host.buffer(kOut), e.host.buffer(kOut) + 1024);
    EXPECT_EQ(out, std::vector<float>(1024, 0.5f));
    EXPECT_TRUE(e.host.asleep());
}

// Switched off while asleep in a hold, the output drops to 0.0 with
// processHeld still installed: sleep must wait for a whole block of 0.0.
TEST(EnvelopeSleep, SwitchedOffInAHoldWritesAWholeBlockBeforeSleeping) {
    Envelope e;
    e.setRates(1.0f);
    e.host.setEnum(kSustain, 1);
    e.start();
    e.gate(0, 1.0f);
    e.host.run(2 * 1024);
    ASSERT_TRUE(e.host.asleep());
    ASSERT_EQ(e.host.sleepRequests(), 1u);

    e.host.scheduleEnum(2 * 1024 + 300, kRelease, 1);
    e.host.runBlock(1024);
    EXPECT_EQ(e.installed(), &processHeld);
    EXPECT_EQ(e.host.sleepRequests(), 1u);
    const float *out = e.host.buffer(kOut);
    EXPECT_EQ(out[299], 1.0f);
    EXPECT_EQ(out[300], 0.0f);

    e.host.runBlock(1024);
    EXPECT_EQ(e.host.sleepRequests(), 2u);
    EXPECT_EQ(std::vector<float>(out, out + 1024), std::vector<float>(1024, 0.0f));
}

// Whatever the events do, a sleeping envelope has left its constant output
// in every sample of the buffer that the host keeps.
TEST(EnvelopeSleep, AsleepOnlyOverAConstantBuffer) {
    constexpr int32_t kBlock = 256;
    for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
        const std::string where = "seed " + std::to_string(seed);
        std::mt19937 random(seed);
        pxhost::InstanceOptions options;
        options.blockSize = kBlock;
        options.sampleRate = 1000.0f;
        Envelope e(options);
        e.host.setValue(kRateScale, 0.0f); // rateSamples 500
        e.start();

        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
        const float rates[] = {0.0f, 0.9f, 0.99f, 1.0f, -1.0f};
        uint64_t sleeps = 0;
        for (uint64_t block = 0; block < 400; ++block) {
            const uint64_t base = block * kBlock;
            for (int n = pick(3); n > 0; --n) {
                const uint64_t at = base + static_cast<uint64_t>(pick(kBlock));
                switch (pick(6)) {
                case 0:
                case 1: e.gate(at, pick(2) ? 1.0f : 0.0f); break;
                case 2: e.host.scheduleEnum(at, kSustain, static_cast<int16_t>(pick(8))); break;
                case 3: e.host.scheduleEnum(at, kRelease, static_cast<int16_t>(1 + pick(8))); break;
                case 4: e.host.scheduleValue(at, ratePin(1 + pick(8)), rates[pick(5)]); break;
                default: e.host.scheduleValue(at, levelPin(1 + pick(7)), 0.25f * static_cast<float>(pick(5))); break;
                }
            }
            const uint64_t before = e.host.sleepRequests();
            e.host.runBlock(kBlock);
            if (e.host.sleepRequests() > before) ++sleeps;
            if (!e.host.asleep()) continue;
            const float level = e.env().outputLevel;
            const float *out = e.host.buffer(kOut);
            for (int32_t k = 0; k < kBlock; ++k)
                ASSERT_EQ(out[k], level) << where << ", block " << block << ", sample " << k;
        }
        EXPECT_GT(sleeps, 10u) << where; // the check above did run
    }
}
