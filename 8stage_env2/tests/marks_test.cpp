// The second envelope's marks as its registered model gives them to the
// plot and the designer: a stage that an event cuts short says where it
// would have ended with no event, and that is where the same render with
// the events after the stage's start left out begins its next stretch,
// on a frame at which the module's Env Out is at the stage's target.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "envelope2_fixture.h"
#include "pxhost/model/reference_model.h"

namespace {

using env2test::curvePin;
using env2test::levelPin;
using env2test::ratePin;

constexpr int32_t kGate = 0, kRateScale = 3, kEnvOut = 5;

struct Setting {
    int32_t pin;
    float value;
};
struct EnumSetting {
    int32_t pin;
    int16_t value;
};
struct Gate {
    uint64_t frame;
    float value;
};

struct Marked {
    std::vector<pxhost::model::Annotation> marks;
    std::vector<float> env;
};

// At 1000 Hz with Rate Scale 0.5 s, a stage at Rate 0 V takes 500 frames per 10 V.
Marked render(const std::vector<Setting> &values, const std::vector<EnumSetting> &enums, const std::vector<Gate> &gates,
              uint64_t frames, int32_t block) {
    pxhost::InstanceOptions options;
    options.sampleRate = 1000.0f;
    options.blockSize = block;
    pxhost::Instance host(env2test::linkedLibrary(), options);
    const pxhost::model::ReferenceModel *model = pxhost::model::findReferenceModel(EightStageEnv2::kId, host.pins());
    EXPECT_NE(model, nullptr);
    if (model == nullptr) return {};
    const std::unique_ptr<pxhost::model::Annotator> annotator = model->annotator(host);
    annotator->markHeldEnds();
    host.setObserver(annotator.get());
    host.setValue(kRateScale, 0.05f);
    for (const Setting &s : values) host.setValue(s.pin, s.value);
    for (const EnumSetting &s : enums) host.setEnum(s.pin, s.value);
    host.open();
    host.announceInitialStatus();
    for (const Gate &g : gates) host.scheduleValue(g.frame, kGate, g.value);
    Marked out;
    for (uint64_t done = 0; done < frames;) {
        const auto n = static_cast<int32_t>(std::min<uint64_t>(frames - done, static_cast<uint64_t>(block)));
        host.runBlock(n);
        out.env.insert(out.env.end(), host.buffer(kEnvOut), host.buffer(kEnvOut) + n);
        done += static_cast<uint64_t>(n);
    }
    EXPECT_TRUE(annotator->matches());
    out.marks = annotator->annotations();
    host.setObserver(nullptr);
    return out;
}

TEST(Envelope2Marks, AStageCutShortSaysWhereItWouldHaveEndedAsTheModuleRunsIt) {
    using pxhost::model::Annotation;
    struct Case {
        const char *name;
        std::vector<Setting> values;
        std::vector<EnumSetting> enums;
        std::vector<Gate> gates;
        int32_t stage; // the stage cut short
        int32_t block;
    };
    const Case cases[] = {
        {"a straight attack, the gate falling", {}, {}, {{0, 1.0f}, {200, 0.0f}}, 1, 64},
        {"a curved attack at velocity 6 V",
         {{curvePin(1), 0.7f}, {EightStageEnv2::kVelocityPin, 0.6f}, {ratePin(1), -0.3f}},
         {},
         {{3, 1.0f}, {150, 0.0f}},
         1,
         7},
        {"a falling curve on a loop's first pass",
         {{curvePin(2), -0.5f}, {ratePin(1), 0.8f}, {levelPin(2), 0.2f}},
         {{EightStageEnv2::kLoopStartPin, 2}, {EightStageEnv2::kLoopEndPin, 3}},
         {{0, 1.0f}, {250, 0.0f}},
         2,
         1},
        {"a curved release, a gate from the current level",
         {{curvePin(8), 0.4f}, {ratePin(1), 0.9f}, {ratePin(8), -0.5f}},
         {{EightStageEnv2::kRetriggerPin, 1}, {1, 1}},
         {{0, 1.0f}, {100, 0.0f}, {400, 1.0f}},
         8,
         64},
    };
    for (const Case &c : cases) {
        const Marked cut = render(c.values, c.enums, c.gates, 3000, c.block);
        size_t at = cut.marks.size();
        for (size_t i = 0; i < cut.marks.size(); ++i) {
            if (cut.marks[i].heldEnd == 0) continue;
            EXPECT_EQ(at, cut.marks.size()) << c.name << ": a second stretch cut short, at " << cut.marks[i].begin;
            at = i;
        }
        ASSERT_LT(at, cut.marks.size()) << c.name << ": no stretch says it was cut short";
        const Annotation &mark = cut.marks[at];
        EXPECT_EQ(mark.number, c.stage) << c.name;
        EXPECT_EQ(mark.kind, Annotation::Moving) << c.name;
        ASSERT_LT(at + 1, cut.marks.size()) << c.name;
        EXPECT_GT(mark.heldEnd, cut.marks[at + 1].begin) << c.name;

        // The same with no gate after the stage began.
        std::vector<Gate> before;
        for (const Gate &g : c.gates)
            if (g.frame <= mark.begin) before.push_back(g);
        const Marked held = render(c.values, c.enums, before, 3000, c.block);
        size_t same = 0;
        while (same < held.marks.size() && held.marks[same].begin != mark.begin) ++same;
        ASSERT_LT(same + 1, held.marks.size()) << c.name << ": the held render has no stretch at " << mark.begin;
        EXPECT_EQ(held.marks[same].number, c.stage) << c.name;
        EXPECT_EQ(held.marks[same].heldEnd, 0u) << c.name;
        EXPECT_EQ(held.marks[same + 1].begin, mark.heldEnd) << c.name;
        ASSERT_LT(mark.heldEnd, held.env.size()) << c.name;
        const float target = c.stage == 8 ? 0.0f : mark.target;
        EXPECT_EQ(held.env[static_cast<size_t>(mark.heldEnd)], target) << c.name;
    }
}

} // namespace
