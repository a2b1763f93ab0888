// The follower's record of stages, against what the module's output shows.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "envelope_fixture.h"
#include "8stage_env1/model/envelope_follower.h"
#include "8stage_env1/model/envelope_model.h"

namespace {

using envtest::Envelope;
using Stretch = pxhost::model::EnvelopeFollower::Stretch;

struct Followed {
    std::vector<float> out;
    std::vector<Stretch> stretches;
    bool matches;
};

// Gate on at frame 10, off at `off` (0: never), sustain at stage 3, rates
// fast enough that every stage takes a few hundred frames.
Followed follow(uint64_t off, int32_t block) {
    pxhost::InstanceOptions options;
    options.blockSize = block;
    Envelope e(options);
    pxhost::model::EnvelopeFollower follower(e.host);
    e.host.setObserver(&follower);
    e.host.setValue(envtest::kRateScale, 0.05f); // 0.5 s, the shortest
    e.setRates(0.99f);
    e.host.setEnum(envtest::kSustain, 3);
    e.start();
    e.gate(10, 1.0f);
    if (off != 0) e.gate(off, 0.0f);
    Followed f;
    f.out = e.render(20000, block);
    f.stretches = follower.stretches();
    f.matches = follower.matches();
    return f;
}

TEST(EnvelopeFollower, StagesBeginWhereTheOutputTurns) {
    for (int32_t block : {1, 64, 1024}) {
        const Followed f = follow(8000, block);
        ASSERT_TRUE(f.matches) << "block " << block;
        std::vector<int32_t> stages;
        for (const Stretch &s : f.stretches) stages.push_back(s.holding ? 100 + s.stage : s.stage);
        EXPECT_EQ(stages, (std::vector<int32_t>{0, 1, 2, 3, 103, 8, 0})) << "block " << block;
        ASSERT_EQ(f.stretches.size(), 7u);
        EXPECT_EQ(f.stretches[1].begin, 10u);
        EXPECT_EQ(f.stretches[5].begin, 8000u); // the release, at the gate's fall
        // A stage's first sample moves by its step from the level before it,
        // and the stage before ends on its target.
        auto before = [&f](size_t k) { return f.out[static_cast<size_t>(f.stretches[k].begin) - 1]; };
        for (size_t k = 2; k <= 3; ++k) {
            const Stretch &s = f.stretches[k];
            EXPECT_EQ(before(k), f.stretches[k - 1].target) << "stage " << s.stage;
            EXPECT_EQ(s.level, before(k));
            EXPECT_NE(f.out[static_cast<size_t>(s.begin)], before(k));
        }
        EXPECT_EQ(before(6), 0.0f);                  // at rest from there on
        EXPECT_EQ(before(4), f.stretches[3].target); // the hold, on stage 3's target
    }
}

// The follower hands the model the module's samples to step from; the
// model's output and state must be its own whatever they are: the same
// samples, or with one changed (the module gone wrong) in a rising stage,
// a falling one, the release or the rest.
TEST(EnvelopeModel, SteppingFromKnownSamplesWritesTheModelsOwn) {
    using pxhost::model::EnvelopeModel;
    constexpr int32_t kBlock = 64, kFrames = 94 * kBlock;
    // Let go in the attack (its fraction carried into the release) or later.
    for (const auto &[sustain, gateOff] : {std::pair<int16_t, int32_t>{0, 320}, {0, 4224}, {4, 4224}}) {
        for (int32_t damaged : {-1, 100, 1500, 4300, 5990}) {
            EnvelopeModel plain(48000.0f, kBlock), stepped(48000.0f, kBlock);
            float gate = 1.0f;
            EnvelopeModel::Inputs in;
            in.sample = [&gate](int32_t pin) {
                if (pin == envtest::kGate) return gate;
                if (pin == envtest::kRateScale) return 0.05f;
                if (pin == 4) return 1.0f; // Overall Level
                // The Rates, each stage a few hundred frames; the Levels up and down.
                if (pin >= 6 && pin % 2 == 0) return 0.99f - 0.002f * static_cast<float>(pin);
                return pin % 4 == 1 ? 0.9f : 0.3f;
            };
            in.sustainPoint = sustain;
            for (EnvelopeModel *m : {&plain, &stepped}) {
                m->statusChange(envtest::kGate, in); // the host's announcement
                m->statusChange(envtest::kGate, in);
            }
            std::vector<float> a(kFrames), b(kFrames);
            for (int32_t at = 0; at < kFrames; at += kBlock) {
                if (at == gateOff) {
                    gate = 0.0f;
                    plain.statusChange(envtest::kGate, in);
                    stepped.statusChange(envtest::kGate, in);
                }
                plain.process(a.data() + at, 0, kBlock);
                std::vector<float> known(a.begin() + at, a.begin() + at + kBlock);
                if (damaged >= at && damaged < at + kBlock)
                    known[static_cast<size_t>(damaged - at)] =
                        std::nextafter(known[static_cast<size_t>(damaged - at)], 2.0f);
                stepped.process(b.data() + at, 0, kBlock, nullptr, known.data());
                const pxhost::model::reference::EngineState &x = plain.engine(), &y = stepped.engine();
                ASSERT_TRUE(std::bit_cast<uint32_t>(x.level) == std::bit_cast<uint32_t>(y.level) &&
                            x.stage == y.stage && x.holding == y.holding && x.attackFraction == y.attackFraction &&
                            x.staticCount == y.staticCount && x.heldInstalled == y.heldInstalled)
                    << "sustain " << sustain << ", off at " << gateOff << ", damaged " << damaged << ", after frame "
                    << at + kBlock;
            }
            for (int32_t i = 0; i < kFrames; ++i)
                ASSERT_EQ(std::bit_cast<uint32_t>(a[static_cast<size_t>(i)]),
                          std::bit_cast<uint32_t>(b[static_cast<size_t>(i)]))
                    << "sustain " << sustain << ", off at " << gateOff << ", damaged " << damaged << ", frame " << i;
        }
    }
}

TEST(EnvelopeFollower, OnlyTheEnvelopeIsFollowed) {
    Envelope e;
    EXPECT_TRUE(pxhost::model::EnvelopeFollower::follows("JTB_8stageEnv1", e.host));
    EXPECT_FALSE(pxhost::model::EnvelopeFollower::follows("SomeOtherModule", e.host));
}

} // namespace
