// The second envelope's own features, driven through the host core with
// its code linked in: the curve against its formula's exact value, loops
// against sustain and release, free running, the retrigger modes,
// velocity, and the triggers' lengths and the clocks their statuses are
// stamped with (as the module stamps them, whatever the host makes of it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "envelope2_fixture.h"

namespace {

using env2test::curvePin;
using env2test::levelPin;
using env2test::ratePin;

constexpr int32_t kGate = 0, kSustain = 1, kRelease = 2, kRateScale = 3;
constexpr int32_t kEnvOut = 5, kStageOut = EightStageEnv2::kStageOutPin, kEndOut = EightStageEnv2::kEndOutPin;

struct Rendered {
    std::vector<float> env, stage, end;
};

struct Env2 {
    pxhost::Instance host;

    explicit Env2(float sampleRate = 1000.0f, int32_t blockSize = 64)
        : host(env2test::linkedLibrary(), options(sampleRate, blockSize)) {
        // Stages at rate 0 V take 0.5 s per 10 V: 500 frames at 1000 Hz.
        host.setValue(kRateScale, 0.05f);
    }
    static pxhost::InstanceOptions options(float sampleRate, int32_t blockSize) {
        pxhost::InstanceOptions o;
        o.sampleRate = sampleRate;
        o.blockSize = blockSize;
        return o;
    }
    void start() {
        host.open();
        host.announceInitialStatus();
    }
    void rates(float r) {
        for (int32_t s = 1; s <= 8; ++s) host.setValue(ratePin(s), r);
    }
    Rendered render(uint64_t frames, int32_t block) {
        Rendered r;
        while (frames > 0) {
            const auto n = static_cast<int32_t>(std::min<uint64_t>(frames, static_cast<uint64_t>(block)));
            host.runBlock(n);
            r.env.insert(r.env.end(), host.buffer(kEnvOut), host.buffer(kEnvOut) + n);
            r.stage.insert(r.stage.end(), host.buffer(kStageOut), host.buffer(kStageOut) + n);
            r.end.insert(r.end.end(), host.buffer(kEndOut), host.buffer(kEndOut) + n);
            frames -= static_cast<uint64_t>(n);
        }
        return r;
    }
};

// The documented curve, exactly: L0 + (T - L0) * (1 + k) x / (1 - k + 2 k x).
double exactCurve(double from, double target, double k, double x) {
    return from + (target - from) * ((1.0 + k) * x / (1.0 - k + 2.0 * k * x));
}

TEST(Envelope2Curve, EachStageFollowsItsFormulaWithinTheDocumentedErrorAndEndsOnItsTarget) {
    struct Case {
        float curve;  // volts / 10
        float rate;   // stage 1's and stage 2's
        float level2; // stage 2 falls to it from 1.0
    };
    const Case cases[] = {
        {1.0f, 0.0f, 0.25f}, {0.5f, 0.3f, 0.0f}, {-0.5f, -1.0f, 0.5f}, {-1.0f, 0.0f, 0.1f}, {0.01f, 0.5f, 0.9f}};
    for (const Case &c : cases) {
        Env2 e;
        e.rates(c.rate);
        e.host.setValue(curvePin(1), c.curve);
        e.host.setValue(curvePin(2), c.curve);
        e.host.setValue(levelPin(2), c.level2);
        e.host.setEnum(kSustain, 2);
        e.start();
        e.host.scheduleValue(0, kGate, 1.0f);
        const Rendered r = e.render(6000, 37);

        const double k = static_cast<double>(c.curve) * 0.95;
        const float step = static_cast<float>(1.0 / ((1.0 - static_cast<double>(c.rate)) * 500.0));
        struct Stage {
            double from, to;
        };
        size_t frame = 0;
        for (const Stage st : {Stage{0.0, 1.0}, Stage{1.0, static_cast<double>(c.level2)}}) {
            const float dx = step / static_cast<float>(std::fabs(st.to - st.from));
            double previous = st.from;
            for (int32_t i = 1;; ++i, ++frame) {
                ASSERT_LT(frame, r.env.size());
                const float x = static_cast<float>(i) * dx;
                if (!(x < 1.0f)) {
                    // The last frame is the target itself, with a Stage Out trigger.
                    EXPECT_EQ(r.env[frame], static_cast<float>(st.to)) << "curve " << c.curve << " frame " << frame;
                    EXPECT_EQ(r.stage[frame], 1.0f);
                    ++frame;
                    break;
                }
                const double want = exactCurve(st.from, st.to, k, static_cast<double>(x));
                // The documented bound: 6 x 2^-24 of the stage's height and
                // half an ulp of the level.
                EXPECT_NEAR(r.env[frame], want, 6.0 * 0x1p-24 * std::fabs(st.to - st.from) + 0x1p-25)
                    << "curve " << c.curve << " frame " << frame;
                // Monotone toward the target.
                EXPECT_GE((r.env[frame] - previous) * (st.to - st.from), 0.0) << "frame " << frame;
                previous = r.env[frame];
                EXPECT_EQ(r.stage[frame], 0.0f);
            }
        }
        // Held at Level 2 from there on.
        EXPECT_EQ(r.env.back(), c.level2);
    }
}

TEST(Envelope2Curve, OppositeCurvesAreMirrorImages) {
    // f_k(x) + f_-k(1 - x) = 1: a rise bent by +c retraces, backwards, a
    // rise bent by -c.
    for (double k : {0.95, 0.5, 0.1}) {
        for (double x = 0.0; x <= 1.0; x += 1.0 / 64.0)
            EXPECT_NEAR(exactCurve(0, 1, k, x) + exactCurve(0, 1, -k, 1.0 - x), 1.0, 1e-12);
    }
}

// Every stage at rate 10 V moves 10 V per frame: each stage takes one frame.
struct OneFrameStages : Env2 {
    OneFrameStages() { rates(1.0f); }
};

TEST(Envelope2Loop, WhileTheGateIsHeldTheLoopRunsInPlaceOfTheSustainThenReleases) {
    OneFrameStages e;
    e.host.setEnum(EightStageEnv2::kLoopStartPin, 2);
    e.host.setEnum(EightStageEnv2::kLoopEndPin, 3);
    e.host.setEnum(kSustain, 3); // ignored while the loop is in force
    e.start();
    e.host.scheduleValue(0, kGate, 1.0f);
    e.host.scheduleValue(9, kGate, 0.0f);
    const Rendered r = e.render(16, 5);
    // Level 1 1.0, then 2 (0.5) and 3 (1.0) again and again; the gate's
    // fall at frame 9 jumps to stage 8, which falls from 1.0 by 1.0 a frame.
    const std::vector<float> env = {1.0f, 0.5f, 1.0f, 0.5f, 1.0f, 0.5f, 1.0f, 0.5f, 1.0f, 0.0f, 0.0f, 0, 0, 0, 0, 0};
    EXPECT_EQ(r.env, env);
    // At 1000 Hz a trigger is one frame long: a stage ends in every frame
    // until the rest; End Out at each pass's end and at the envelope's.
    const std::vector<float> stage = {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0};
    const std::vector<float> end = {0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(r.stage, stage);
    EXPECT_EQ(r.end, end);
}

TEST(Envelope2Loop, ALoopEndingAtStage8StartsItsFirstStageFromZero) {
    OneFrameStages e;
    e.host.setEnum(EightStageEnv2::kLoopStartPin, 7);
    e.host.setEnum(EightStageEnv2::kLoopEndPin, 8);
    e.start();
    e.host.scheduleValue(0, kGate, 1.0f);
    const Rendered r = e.render(12, 64);
    // Stages 1 to 7 (1.0, 0.5, 1.0, 0.5, 1.0, 0.5, 1.0), 8 (0.0 then the
    // end, 0.0), and 7 again from 0.0: up by 1.0.
    const std::vector<float> env = {1.0f, 0.5f, 1.0f, 0.5f, 1.0f, 0.5f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    EXPECT_EQ(r.env, env);
    EXPECT_EQ(r.end[8], 1.0f);
    EXPECT_EQ(r.end[11], 1.0f);
}

TEST(Envelope2FreeRun, WithALoopItRunsFromOpenWithoutAGateAndTheGateOnlyRestartsIt) {
    OneFrameStages e;
    e.host.setEnum(EightStageEnv2::kLoopStartPin, 1);
    e.host.setEnum(EightStageEnv2::kLoopEndPin, 2);
    e.host.setEnum(EightStageEnv2::kFreeRunPin, 1);
    e.host.setValue(levelPin(1), 0.8f);
    e.start();
    e.host.scheduleValue(5, kGate, 1.0f);
    e.host.scheduleValue(7, kGate, 0.0f); // does nothing
    const Rendered r = e.render(10, 3);
    // From 0 to 0.8, 0.5, 0.8 (stage 1 from 0.5 now), ...; the gate at
    // frame 5 restarts from 0 V (0.8 in one frame), and its fall is ignored.
    const std::vector<float> env = {0.8f, 0.5f, 0.8f, 0.5f, 0.8f, 0.8f, 0.5f, 0.8f, 0.5f, 0.8f};
    EXPECT_EQ(r.env, env);
}

TEST(Envelope2FreeRun, WithoutALoopItWaitsForTheGate) {
    OneFrameStages e;
    e.host.setEnum(EightStageEnv2::kFreeRunPin, 1);
    e.start();
    const Rendered r = e.render(100, 64);
    for (float v : r.env) EXPECT_EQ(v, 0.0f);
}

TEST(Envelope2Retrigger, EachModeOnAGateDuringTheRelease) {
    struct Case {
        int16_t mode;
        const char *name;
    };
    for (const Case c :
         {Case{EightStageEnv2::kFromZero, "From zero"}, Case{EightStageEnv2::kFromCurrent, "From current"},
          Case{EightStageEnv2::kIgnoreWhileRunning, "Ignore while running"}}) {
        Env2 e;
        e.host.setEnum(EightStageEnv2::kRetriggerPin, c.mode);
        e.start();
        e.host.scheduleValue(0, kGate, 1.0f);
        e.host.scheduleValue(300, kGate, 0.0f); // in the attack, at 0.6
        e.host.scheduleValue(400, kGate, 1.0f); // falling in stage 8
        const Rendered r = e.render(420, 64);
        const float step = static_cast<float>(1.0 / 500.0);
        const float before = r.env[399];
        ASSERT_GT(before, 0.3f);
        const float want = c.mode == EightStageEnv2::kFromZero      ? step
                           : c.mode == EightStageEnv2::kFromCurrent ? before + step
                                                                    : before - step;
        EXPECT_EQ(r.env[400], want) << c.name;
    }
}

TEST(Envelope2Retrigger, FromCurrentLevelFallsTowardALowerLevel1) {
    Env2 e;
    e.host.setEnum(EightStageEnv2::kRetriggerPin, EightStageEnv2::kFromCurrent);
    e.host.setEnum(kSustain, 1);
    e.host.setValue(levelPin(1), 0.3f);
    e.start();
    e.host.scheduleValue(0, kGate, 1.0f);
    e.host.scheduleValue(400, levelPin(1), 0.1f);
    e.host.scheduleValue(400, kGate, 0.9f); // a second rise, holding at 0.3
    const Rendered r = e.render(600, 64);
    EXPECT_EQ(r.env[399], 0.3f);
    EXPECT_EQ(r.env[400], 0.3f - static_cast<float>(1.0 / 500.0));
    EXPECT_EQ(r.env.back(), 0.1f);
}

TEST(Envelope2Retrigger, AFallDuringAReattackScalesTheReleaseDownNeverUp) {
    // Falling from 0.3 toward a Level 1 of almost 0 V, level / target is
    // enormous; the release levels stay within what they are set to.
    struct Case {
        float level1, shareAtMost;
    };
    for (const Case c : {Case{1e-30f, 1.0f}, Case{0.1f, 1.0f}, Case{-0.2f, 0.0f}}) {
        Env2 e;
        e.host.setEnum(EightStageEnv2::kRetriggerPin, EightStageEnv2::kFromCurrent);
        e.host.setEnum(kSustain, 1);
        e.host.setEnum(kRelease, 3); // on to Level 3 (1.0), scaled
        e.host.setValue(levelPin(1), 0.3f);
        e.host.setValue(ratePin(3), 1.0f);
        e.start();
        e.host.scheduleValue(0, kGate, 1.0f);
        e.host.scheduleValue(400, levelPin(1), c.level1);
        e.host.scheduleValue(400, kGate, 1.0f);
        e.host.scheduleValue(410, kGate, 0.0f);
        const Rendered r = e.render(3000, 64);
        for (size_t f = 410; f < r.env.size(); ++f) {
            ASSERT_TRUE(std::isfinite(r.env[f])) << "Level 1 " << c.level1 << ", frame " << f;
            ASSERT_LE(std::fabs(r.env[f]), 1.0f) << "Level 1 " << c.level1 << ", frame " << f;
        }
        // Stage 3's level, 1.0 times the share: at most the share's bound.
        EXPECT_LE(r.env[411], c.shareAtMost + 1e-6f) << "Level 1 " << c.level1;
    }
}

TEST(Envelope2Velocity, ScalesTheLevelsReadAtTheGate) {
    struct Case {
        float velocity, held;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case c :
         {Case{1.0f, 1.0f}, Case{0.5f, 0.5f}, Case{0.0f, 0.0f}, Case{1.5f, 1.0f}, Case{-0.5f, 0.0f}, Case{nan, 1.0f}}) {
        OneFrameStages e;
        e.host.setValue(EightStageEnv2::kVelocityPin, c.velocity);
        e.host.setEnum(kSustain, 1);
        e.start();
        e.host.scheduleValue(0, kGate, 1.0f);
        e.host.scheduleValue(5, EightStageEnv2::kVelocityPin, 0.25f); // read at the next gate only
        const Rendered r = e.render(10, 64);
        EXPECT_EQ(r.env.back(), c.held) << "velocity " << c.velocity;
    }
}

TEST(Envelope2Triggers, OneMillisecondAndAtLeastAFrameStampedAtTheirFrames) {
    struct Case {
        float sampleRate;
        int32_t frames; // of one trigger
    };
    for (const Case c : {Case{44100.0f, 45}, Case{48000.0f, 48}, Case{1000.0f, 1}, Case{1.0f, 1}, Case{1500.5f, 2}}) {
        Env2 e(c.sampleRate, 16);
        e.rates(1.0f);
        e.host.setValue(ratePin(1), 0.0f); // stage 1 takes a while, the others a frame each
        e.host.setValue(kRateScale, 0.0f);
        e.host.setEnum(kSustain, 3);
        e.start();
        const uint32_t clock0 = e.host.sampleClock();
        e.host.scheduleValue(0, kGate, 1.0f);
        const auto frames = static_cast<uint64_t>(c.sampleRate * 0.5f) + 200;
        const Rendered r = e.render(frames, 16);
        // Stage 1 ends at frame a, stage 2 at a + 1, stage 3 (the hold) at a + 2.
        size_t a = 0;
        while (a < r.env.size() && r.env[a] != 1.0f) ++a;
        ASSERT_LT(a + 2 + static_cast<size_t>(c.frames), r.stage.size()) << c.sampleRate;
        for (size_t f = 0; f < r.stage.size(); ++f) {
            const bool high = f >= a && f < a + 2 + static_cast<size_t>(c.frames);
            EXPECT_EQ(r.stage[f], high ? 1.0f : 0.0f) << c.sampleRate << " Hz, frame " << f;
            EXPECT_EQ(r.end[f], 0.0f);
        }
        // One rise, stamped at frame a's clock; the fall's ST_STATIC at the
        // first call that starts low, at its first frame.
        std::vector<pxhost::Instance::Announcement> said;
        for (const auto &s : e.host.announcements())
            if (s.pin == kStageOut) said.push_back(s);
        ASSERT_EQ(said.size(), 3u) << c.sampleRate; // open's ST_STATIC, the rise, the fall
        EXPECT_EQ(said[1].status, ST_RUNNING);
        EXPECT_EQ(said[1].from, clock0 + static_cast<uint32_t>(a));
        EXPECT_EQ(said[2].status, ST_STATIC);
        const uint64_t low = a + 2 + static_cast<uint64_t>(c.frames);
        EXPECT_EQ(said[2].from, clock0 + static_cast<uint32_t>((low + 15) / 16 * 16));
    }
}

// A trigger output is left as it is only where it holds 0 V from the
// module's own writes at the same address: right after open (whatever the
// host's buffer held) and in a buffer the host has moved, every frame of a
// call is written, while the envelope runs a straight stage.
TEST(Envelope2Triggers, WrittenAfterOpenAndWhereTheHostMovedTheBuffer) {
    for (const int32_t pin : {kStageOut, kEndOut}) {
        Env2 e(1000.0f, 64);
        std::fill_n(e.host.buffer(pin), 64, 0.5f);
        e.start();
        e.host.scheduleValue(0, kGate, 1.0f);
        const Rendered r = e.render(128, 64); // stage 1 for 500 frames
        for (size_t f = 0; f < r.env.size(); ++f)
            ASSERT_EQ(pin == kStageOut ? r.stage[f] : r.end[f], 0.0f) << "pin " << pin << ", frame " << f;
        std::vector<float> moved(64, 0.5f);
        EightStageEnv2 &env = env2test::envelopeOf(e.host);
        (pin == kStageOut ? env.stageOut : env.endOut) = moved.data();
        e.host.runBlock(64);
        for (size_t f = 0; f < moved.size(); ++f) EXPECT_EQ(moved[f], 0.0f) << "pin " << pin << ", frame " << f;
        EXPECT_GT(env.outputLevel, 0.0f); // still in stage 1
    }
}

} // namespace
