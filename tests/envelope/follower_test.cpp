// The follower's record of stages, against what the module's output shows.
#include <gtest/gtest.h>

#include "envelope_fixture.h"
#include "pxhost/model/envelope_follower.h"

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
        EXPECT_EQ(before(6), 0.0f);                // at rest from there on
        EXPECT_EQ(before(4), f.stretches[3].target); // the hold, on stage 3's target
    }
}

TEST(EnvelopeFollower, OnlyTheEnvelopeIsFollowed) {
    Envelope e;
    EXPECT_TRUE(pxhost::model::EnvelopeFollower::follows("JTB_8stageEnv1", e.host));
    EXPECT_FALSE(pxhost::model::EnvelopeFollower::follows("SomeOtherModule", e.host));
}

} // namespace
