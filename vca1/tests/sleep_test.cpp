// When the VCA's output is constant, what it announces on "Audio Out", and
// when it asks the host to sleep.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "vca_fixture.h"

namespace {

using vcatest::VcaHost;
using Announced = std::vector<std::pair<uint64_t, int32_t>>;

constexpr int32_t kBlock = 64;

// A signal that changes every frame and is never 0.
float wobble(uint64_t frame) { return 0.25f + static_cast<float>(frame % 7) * 0.0625f; }

// How a host could find the VCA: the inputs it streams, the values of the
// others; whether the module must sleep.
struct Situation {
    const char *name;
    bool audioStreams, gainStreams, levelStreams;
    float audio, gainSample, level; // of the pins that do not stream
    int16_t response;
    bool sleeps;
};

void PrintTo(const Situation &s, std::ostream *os) { *os << s.name; }

class VcaSleep : public ::testing::TestWithParam<Situation> {};

// A constant output sleeps after one block of it and stays asleep; a
// moving one never sleeps and is announced running.
TEST_P(VcaSleep, ExactlyWhenTheOutputIsConstant) {
    const Situation &s = GetParam();
    VcaHost v(vcatest::blocksOf(kBlock));
    v.host.setEnum(Vca::kResponse, s.response);
    v.host.setValue(Vca::kAudioIn, s.audio);
    v.host.setValue(Vca::kGainIn, s.gainSample);
    v.host.setValue(Vca::kLevel, s.level);
    if (s.audioStreams) v.stream(Vca::kAudioIn, wobble);
    if (s.gainStreams) v.stream(Vca::kGainIn, wobble);
    if (s.levelStreams) v.stream(Vca::kLevel, wobble);
    v.start();
    v.render(kBlock - 1, kBlock);
    EXPECT_EQ(v.host.sleepRequests(), 0u) << "asked for sleep before a whole block of the output was written";
    const std::vector<float> out = v.render(10 * kBlock, kBlock);
    EXPECT_EQ(v.host.asleep(), s.sleeps);
    EXPECT_EQ(v.installed(), s.sleeps ? vcaProcessHeld : vcaProcessMoving);
    // All at the start: the host announces its inputs one by one, and the
    // module answers each, so the last one stands.
    const Announced announced = v.announced();
    ASSERT_FALSE(announced.empty());
    for (const auto &[frame, status] : announced) EXPECT_EQ(frame, 0u);
    EXPECT_EQ(announced.back().second, s.sleeps ? ST_ONE_SHOT : ST_RUNNING);
    if (s.sleeps) {
        for (float x : out) ASSERT_EQ(x, out.front());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Situations, VcaSleep,
    ::testing::Values(Situation{"Defaults", false, false, false, 0.0f, 0.0f, 1.0f, Vca::kLinear, true},
                      Situation{"SilentInput", false, true, true, 0.0f, 0.0f, 1.0f, Vca::kLinear, true},
                      Situation{"GainAt0V", true, false, true, 0.0f, 0.0f, 1.0f, Vca::kExponential, true},
                      Situation{"GainBelow0V", true, false, false, 0.0f, -0.4f, 1.0f, Vca::kLinear, true},
                      Situation{"LevelAt0V", true, true, false, 0.0f, 0.0f, 0.0f, Vca::kLinear, true},
                      Situation{"AllStatic", false, false, false, 0.3f, 0.8f, -0.5f, Vca::kExponential, true},
                      Situation{"AudioMoves", true, false, false, 0.0f, 0.5f, 1.0f, Vca::kLinear, false},
                      Situation{"GainMoves", false, true, false, 0.5f, 0.0f, 1.0f, Vca::kExponential, false},
                      Situation{"LevelMoves", false, false, true, 0.5f, 0.5f, 0.0f, Vca::kLinear, false},
                      Situation{"AllMove", true, true, true, 0.0f, 0.0f, 0.0f, Vca::kLinear, false}),
    [](const auto &test) { return std::string(test.param.name); });

// The audio and the gain move; the gain settles mid-block (the output
// still moves), then the audio (the output settles: a one-shot from that
// frame, and sleep a whole block later); a repeated status that changes
// nothing neither announces nor restarts the count; a new level does both.
TEST(VcaStatuses, FollowTheInputs) {
    VcaHost v(vcatest::blocksOf(kBlock));
    constexpr uint64_t kGainSettles = 100, kAudioSettles = 230, kAgain = 250, kNewLevel = 400;
    v.stream(Vca::kAudioIn, [](uint64_t f) { return f < kAudioSettles ? wobble(f) : 0.25f; });
    v.stream(Vca::kGainIn, [](uint64_t f) { return f < kGainSettles ? wobble(f) : 0.5f; });
    v.host.scheduleStatus(kGainSettles, Vca::kGainIn, ST_STATIC);
    v.host.scheduleStatus(kAudioSettles, Vca::kAudioIn, ST_ONE_SHOT);
    v.host.scheduleStatus(kAgain, Vca::kAudioIn, ST_STATIC);
    v.start();
    const std::vector<float> first = v.render(kAudioSettles + kBlock - 1, 37);
    EXPECT_EQ(v.host.sleepRequests(), 0u);
    EXPECT_EQ(v.installed(), vcaProcessHeld);
    for (size_t f = kAudioSettles; f < first.size(); ++f) ASSERT_EQ(first[f], 0.125f) << f;
    for (size_t f = kGainSettles; f < kAudioSettles; ++f) ASSERT_EQ(first[f], wobble(f) * (0.5f * 1.0f)) << f;
    v.render(1, 37);
    EXPECT_EQ(v.host.sleepRequests(), 1u) << "no sleep a whole block after the output settled";
    EXPECT_TRUE(v.host.asleep());

    v.host.scheduleValue(kNewLevel, Vca::kLevel, 0.5f);
    v.render(kNewLevel + kBlock - 1 - v.host.framesDone(), kBlock);
    const uint64_t slept = v.host.sleepRequests();
    v.render(kBlock, kBlock);
    EXPECT_GT(v.host.sleepRequests(), slept);
    EXPECT_EQ(v.host.buffer(Vca::kAudioOut)[0], 0.0625f);
    const Announced expected{{0, ST_ONE_SHOT}, {0, ST_RUNNING}, {kAudioSettles, ST_ONE_SHOT}, {kNewLevel, ST_ONE_SHOT}};
    EXPECT_EQ(v.announced(), expected);
}

// The response switched while the gain moves changes the kernel, not the
// function or the status; switched while the output holds, it is a new
// value, announced.
TEST(VcaStatuses, AResponseSwitchKeepsTheFunction) {
    VcaHost v(vcatest::blocksOf(kBlock));
    v.stream(Vca::kGainIn, wobble);
    v.host.setValue(Vca::kAudioIn, 1.0f);
    v.host.scheduleEnum(70, Vca::kResponse, Vca::kExponential);
    v.start();
    const uint64_t changes = v.host.processFunctionChanges();
    const Announced announced = v.announced();
    const std::vector<float> out = v.render(3 * kBlock, 50);
    EXPECT_EQ(v.host.processFunctionChanges(), changes);
    EXPECT_EQ(out[69], Vca::gainOf(wobble(69), Vca::kLinear));
    EXPECT_EQ(out[70], Vca::gainOf(wobble(70), Vca::kExponential));
    EXPECT_EQ(v.announced(), announced);

    // Held: the gain settles, then a switch back is a new value.
    v.host.scheduleStatus(v.host.framesDone(), Vca::kGainIn, ST_STATIC);
    v.signals[Vca::kGainIn] = [](uint64_t) { return 0.5f; };
    v.render(kBlock, kBlock);
    v.host.scheduleEnum(v.host.framesDone() + 3, Vca::kResponse, Vca::kLinear);
    const std::vector<float> held = v.render(kBlock, kBlock);
    EXPECT_EQ(held[2], 31.0f / 1023.0f);
    EXPECT_EQ(held[3], 0.5f);
    EXPECT_EQ(v.announced().back(), std::make_pair(v.host.framesDone() - kBlock + 3, int32_t{ST_ONE_SHOT}));
}

} // namespace
