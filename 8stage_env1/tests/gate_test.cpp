// The envelope's answer to status changes: priming, gate on and off, the
// parameters read at gate on, release jumps and the switched-off envelope.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "envelope_fixture.h"

using namespace envtest;

namespace {

uint32_t bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

size_t runningAnnouncements(const pxhost::Instance &host) {
    size_t n = 0;
    for (const auto &a : host.announcements()) n += a.pin == kOut && a.status == ST_RUNNING;
    return n;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

} // namespace

TEST(EnvelopePriming, FirstStatusChangeAfterOpenIsSwallowed) {
    Envelope e;
    e.host.open();
    e.gate(0, 1.0f); // the first change, though the gate rises
    std::vector<float> out = e.render(64, 64);
    EXPECT_EQ(out, std::vector<float>(64, 0.0f));
    EXPECT_EQ(e.env().primed, 1);
    EXPECT_EQ(e.env().stage, 0);
    EXPECT_EQ(runningAnnouncements(e.host), 0u);

    e.gate(70, 1.0f); // the next change of "Gate In" starts it
    out = e.render(64, 64);
    EXPECT_EQ(out[5], 0.0f);
    EXPECT_EQ(out[6], static_cast<float>(1.0 / 88200.0));
    EXPECT_EQ(e.env().stage, 1);
    EXPECT_EQ(runningAnnouncements(e.host), 1u);
}

// Gate on is a value above 0.0; anything else, not-a-number too, is gate off.
class EnvelopeGateTest : public ::testing::TestWithParam<float> {};

TEST_P(EnvelopeGateTest, OnlyPositiveValuesAreGateOn) {
    const float value = GetParam();
    const bool on = value > 0.0f;
    Envelope e;
    e.start();
    e.gate(0, 1.0f);
    e.gate(100, value);
    const std::vector<float> out = e.render(110, 64);
    EXPECT_EQ(runningAnnouncements(e.host), on ? 2u : 1u);
    EXPECT_EQ(e.env().stage, on ? 1 : 8);
    const float step = static_cast<float>(1.0 / 88200.0);
    if (on) EXPECT_EQ(out[100], step);        // restarted from 0.0
    else EXPECT_EQ(out[100], out[99] - step); // released by the stage 8 step
}

INSTANTIATE_TEST_SUITE_P(Values, EnvelopeGateTest,
                         ::testing::Values(1.0f, std::numeric_limits<float>::denorm_min(),
                                           std::numeric_limits<float>::infinity(), 0.0f, -0.0f, -1.0f, kNaN));

TEST(EnvelopeGateOn, ReadsEveryPinOnceAtTheEventsClock) {
    pxhost::InstanceOptions options;
    options.trace = true;
    Envelope e(options);
    const float rates[8] = {0.0f, 0.5f, -1.0f, 0.75f, 1.0f, 1.5f, kNaN, 0.001f};
    for (int32_t s = 1; s <= 8; ++s) e.host.setValue(ratePin(s), rates[s - 1]);
    e.setLevels({0.9f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f});
    e.host.setValue(kOverall, 3.0f);
    e.host.setEnum(kSustain, 4);
    e.start();

    // Mid-block, after new values of "Level 1" and "Rate Scale (Secs)" at
    // the same frame: the reads see the sample at the event's position.
    const uint64_t at = 1024 + 476;
    e.host.scheduleValue(at, levelPin(1), 0.1f);
    e.host.scheduleValue(at, kRateScale, 0.2f);
    e.host.run(1024);
    e.host.setValue(kRateScale, 9.0f); // what the block had before the change
    e.host.setValue(levelPin(1), 9.0f);
    e.host.trace().clear();
    e.gate(at, 1.0f);
    e.host.runBlock(1024);

    // Host calls after the gate's event (from its first pin read on: a
    // checked framework asks for the clock first): each pin's sample, in
    // this order, then the stamped status and the change of process function.
    const auto &entries = e.host.trace().entries;
    size_t k = entries.size();
    while (k > 0 && !(entries[k - 1].kind == pxhost::TraceEntry::Event && entries[k - 1].event.pointer == nullptr)) --k;
    ASSERT_GT(k, 0u);
    std::vector<int32_t> reads;
    std::vector<int32_t> opcodes;
    for (size_t i = k; i < entries.size(); ++i) {
        if (entries[i].kind != pxhost::TraceEntry::HostCall) continue;
        if (opcodes.empty() && entries[i].opcode != hostGetBlockStartClock) continue;
        EXPECT_EQ(entries[i].clock, at);
        opcodes.push_back(entries[i].opcode);
        if (entries[i].opcode == hostGetBlockStartClock) reads.push_back(entries[i].index);
    }
    const std::vector<int32_t> order = {0, 3, 6, 8, 10, 12, 14, 16, 18, 20, 4, 7, 9, 11, 13, 15, 17, 19};
    EXPECT_EQ(reads, order);
    std::vector<int32_t> expected;
    for (size_t i = 0; i < order.size(); ++i) {
        expected.push_back(hostGetBlockStartClock);
        expected.push_back(hostGetSampleClock);
    }
    expected.insert(expected.end(), {hostGetSampleClock, hostSetPinStatus, hostProcessFunctionChanged});
    EXPECT_EQ(opcodes, expected);
    EXPECT_EQ(e.host.announcements().back().from, at);

    // secs = 10 x 0.2 = 2, so rateSamples = 88200; each step is
    // 1 / ((1 - rate) x rateSamples), worked in double and rounded once.
    const EightStageEnv &env = e.env();
    EXPECT_EQ(env.rateSamples, 88200.0f);
    const float expectedSteps[8] = {static_cast<float>(1.0 / 88200.0),
                                    static_cast<float>(1.0 / 44100.0),
                                    static_cast<float>(1.0 / 176400.0),
                                    static_cast<float>(1.0 / 22050.0),
                                    1.0f,
                                    1.0f,
                                    1.0f,
                                    0.0f};
    for (int32_t s = 1; s <= 7; ++s) EXPECT_EQ(e.env().stageStep(s), expectedSteps[s - 1]) << "stage " << s;
    // Rate 0.001f: the double evaluation gives 0x373e6885, single precision
    // throughout would give 0x373e6884.
    EXPECT_EQ(bits(e.env().stageStep(8)), 0x373e6885u);

    EXPECT_EQ(env.levelScale, 3.0f);
    const float levels[7] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
    for (int32_t s = 1; s <= 7; ++s) EXPECT_EQ(e.env().stageTarget(s), levels[s - 1] * 3.0f) << "stage " << s;
    EXPECT_EQ(env.sustainStage, 4);
    EXPECT_EQ(env.holding, 0);
    EXPECT_EQ(env.stage, 1);
    EXPECT_EQ(e.installed(), &processEnvelope);
}

// "Rate Scale (Secs)" times ten is the stage time in seconds, never below 0.5.
TEST(EnvelopeGateOn, RateScaleBoundedBelowOnly) {
    const struct {
        float rateScale;
        float rateSamples;
    } cases[] = {{0.2f, 88200.0f},  {0.02f, 22050.0f},           {0.0f, 22050.0f}, {-3.0f, 22050.0f}, {kNaN, 22050.0f},
                 {0.05f, 22050.0f}, {100.0f, 44100.0f * 1000.0f}};
    for (const auto &c : cases) {
        Envelope e;
        e.host.setValue(kRateScale, c.rateScale);
        e.start();
        e.gate(0, 1.0f);
        e.host.runBlock(1);
        EXPECT_EQ(e.env().rateSamples, c.rateSamples) << c.rateScale;
        EXPECT_EQ(e.env().stageStep(1), static_cast<float>(1.0 / static_cast<double>(c.rateSamples))) << c.rateScale;
    }
}

// Every step 1.0, levels 3, 1, 4, 2, 5, 3, 6: integer ramps, easy to follow.
struct ReleaseCase {
    const char *name;
    int16_t sustain;
    int16_t release; // set while the envelope runs: read at gate off
    uint64_t gateOff;
    std::vector<float> expected;
};
void PrintTo(const ReleaseCase &c, std::ostream *os) { *os << c.name; }

class EnvelopeReleaseTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(EnvelopeReleaseTest, JumpsToTheReleaseStageFromTheCurrentLevel) {
    const ReleaseCase &c = GetParam();
    Envelope e;
    e.setRates(1.0f);
    e.setLevels({3.0f, 1.0f, 4.0f, 2.0f, 5.0f, 3.0f, 6.0f});
    e.host.setValue(kOverall, 1.0f);
    e.host.setEnum(kSustain, c.sustain);
    e.start();
    e.gate(0, 1.0f);
    e.host.scheduleEnum(1, kRelease, c.release);
    e.gate(c.gateOff, 0.0f);

    const std::vector<float> out = e.render(c.expected.size() + 5, 7);
    std::vector<float> expected = c.expected;
    expected.resize(out.size(), 0.0f);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(e.env().stage, 0);
    EXPECT_EQ(e.installed(), &processHeld);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeReleaseTest,
    ::testing::Values(
        // Hold at the end of stage 6 (level 3), back to stage 3 at frame 20.
        ReleaseCase{"BackFromSustain6To3", 6, 3, 20, {1, 2, 3, 2, 1, 2, 3, 4, 3, 2, 3, 4, 5, 4, 3, 3, 3, 3, 3,
                                                      3, 4, 3, 2, 3, 4, 5, 4, 3, 4, 5, 6, 5, 4, 3, 2, 1, 0, 0}},
        // No hold; released during stage 3 (level 2) forward to stage 7.
        ReleaseCase{"ForwardFromStage3To7", 0, 7, 6, {1, 2, 3, 2, 1, 2, 3, 4, 5, 6, 5, 4, 3, 2, 1, 0, 0}},
        // Released during stage 5 (level 3) back to stage 2.
        ReleaseCase{"BackFromStage5To2", 0, 2, 11, {1, 2, 3, 2, 1, 2, 3, 4, 3, 2, 3, 2, 1, 2, 3, 4, 3,
                                                    2, 3, 4, 5, 4, 3, 4, 5, 6, 5, 4, 3, 2, 1, 0, 0}}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// Sample rate 8 and "Rate Scale (Secs)" 0 make rateSamples 4: every rate-0
// step is 0.25 and the levels below stay exact.
struct AttackReleaseCase {
    const char *name;
    int16_t release;
    std::vector<uint64_t> gateOffs;
    float targetScale; // the targets after the gate offs, over those at gate on
    std::vector<float> expected;
};
void PrintTo(const AttackReleaseCase &c, std::ostream *os) { *os << c.name; }

class EnvelopeAttackReleaseTest : public ::testing::TestWithParam<AttackReleaseCase> {};

TEST_P(EnvelopeAttackReleaseTest, GateOffDuringAttackScalesTheTargets) {
    const AttackReleaseCase &c = GetParam();
    pxhost::InstanceOptions options;
    options.sampleRate = 8.0f;
    Envelope e(options);
    e.host.setValue(kRateScale, 0.0f);
    e.host.setEnum(kRelease, c.release);
    e.start();
    e.gate(0, 1.0f);
    for (uint64_t f : c.gateOffs) e.gate(f, 0.0f);

    const std::vector<float> out = e.render(c.expected.size() + 3, 3);
    std::vector<float> expected = c.expected;
    expected.resize(out.size(), 0.0f);
    EXPECT_EQ(out, expected);
    const float levels[7] = {1.0f, 0.5f, 1.0f, 0.5f, 1.0f, 0.5f, 1.0f}; // the pins' defaults
    for (int32_t s = 1; s <= 7; ++s) EXPECT_EQ(e.env().stageTarget(s), levels[s - 1] * c.targetScale) << s;
    EXPECT_EQ(e.env().attackFraction, 0.0f); // stage 8 has ended
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeAttackReleaseTest,
    ::testing::Values(
        // Half way up: every target halves, release 3 walks the halved path.
        AttackReleaseCase{
            "HalfWayToStage3", 3, {2}, 0.5f, {0.25f, 0.5f, 0.5f, 0.25f, 0.5f, 0.25f, 0.5f, 0.25f, 0.0f, 0.0f}},
        // A second gate off scales by the same fraction again.
        AttackReleaseCase{"TwiceToStage3",
                          3,
                          {2, 4},
                          0.25f,
                          {0.25f, 0.5f, 0.5f, 0.25f, 0.25f, 0.125f, 0.25f, 0.125f, 0.25f, 0.0f, 0.0f}},
        // Release 8: straight down from the level reached.
        AttackReleaseCase{"HalfWayToStage8", 8, {2}, 0.5f, {0.25f, 0.5f, 0.25f, 0.0f, 0.0f}}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

TEST(EnvelopeGateOn, RetriggerFromAHoldRestartsFromZeroWithFreshPins) {
    pxhost::InstanceOptions options;
    options.sampleRate = 8.0f; // rateSamples 4, steps of 0.25 at rate 0
    Envelope e(options);
    e.host.setValue(kRateScale, 0.0f);
    e.host.setEnum(kSustain, 3);
    e.start();
    e.gate(0, 1.0f);
    // While holding: new values wait for the next gate on.
    e.host.scheduleValue(9, ratePin(1), 0.5f); // step 0.5
    e.host.scheduleEnum(9, kSustain, 0);
    e.gate(10, 0.7f);

    const std::vector<float> out = e.render(32, 5);
    const std::vector<float> expected = {
        0.25f, 0.5f, 0.75f, 1.0f, 0.75f, 0.5f, 0.75f, 1.0f, 1.0f,  1.0f,              // hold at stage 3 from frame 7
        0.5f,  1.0f,                                                                  // the new attack
        0.75f, 0.5f, 0.75f, 1.0f, 0.75f, 0.5f, 0.75f, 1.0f, 0.75f, 0.5f, 0.75f, 1.0f, // stages 2 to 7
        0.75f, 0.5f, 0.25f, 0.0f, 0.0f,  0.0f, 0.0f,  0.0f};                          // stage 8
    EXPECT_EQ(out, expected);
    ASSERT_EQ(runningAnnouncements(e.host), 2u);
    EXPECT_EQ(e.host.announcements().back().from, 10u);
    EXPECT_EQ(e.env().holding, 0);
}

TEST(EnvelopeGateOff, WhileHoldingResumesWithTheEngine) {
    Envelope e;
    e.setRates(1.0f);
    e.host.setValue(ratePin(8), 0.0f);
    e.host.setEnum(kSustain, 2);
    e.start();
    e.gate(0, 1.0f);
    e.host.runBlock(16);
    EXPECT_EQ(e.env().holding, 1);
    EXPECT_EQ(e.installed(), &processHeld);

    e.gate(20, 0.0f);
    e.host.runBlock(8);
    EXPECT_EQ(e.env().holding, 0);
    EXPECT_EQ(e.env().sustainStage, 0);
    EXPECT_EQ(e.env().stage, 8);
    EXPECT_EQ(e.installed(), &processEnvelope);
    EXPECT_EQ(e.host.buffer(kOut)[3], 0.5f); // still held
    EXPECT_EQ(e.host.buffer(kOut)[4], 0.5f - static_cast<float>(1.0 / 88200.0));
}

TEST(EnvelopeGateOff, AtRestStaysAtRest) {
    Envelope e;
    e.host.setEnum(kRelease, 5);
    e.start();
    e.host.runBlock(8);
    EXPECT_EQ(e.installed(), &processHeld);
    const uint64_t changes = e.host.processFunctionChanges();
    e.gate(15, 0.0f); // the block's last frame: no jump to stage 5 from rest
    e.host.runBlock(8);
    EXPECT_EQ(e.env().stage, 0);
    EXPECT_EQ(std::vector<float>(e.host.buffer(kOut), e.host.buffer(kOut) + 8), std::vector<float>(8, 0.0f));
    // processEnvelope from the event on, processHeld again after the block.
    EXPECT_EQ(e.host.processFunctionChanges(), changes + 2);
    EXPECT_EQ(e.installed(), &processHeld);
}

TEST(EnvelopeOff, ReleaseStageOneSwitchesOffOnAnyStatusChange) {
    pxhost::InstanceOptions options;
    options.trace = true;
    Envelope e(options);
    e.start();
    e.gate(0, 1.0f);
    std::vector<float> out = e.render(100, 64);
    ASSERT_EQ(e.env().stage, 1);
    const float step1 = e.env().stageStep(1);
    const float target2 = e.env().stageTarget(2);
    const uint64_t changes = e.host.processFunctionChanges();

    // The change of "Release Stage" itself is a status change.
    e.host.scheduleEnum(110, kRelease, 1);
    out = e.render(20, 20);
    EXPECT_GT(out[9], 0.0f);
    EXPECT_EQ(out[10], 0.0f);
    EXPECT_EQ(e.env().stage, 0);
    EXPECT_EQ(e.env().outputLevel, 0.0f);
    EXPECT_EQ(e.env().attackFraction, out[9]); // the level reached, over a target of 1.0
    EXPECT_EQ(e.env().stageStep(1), step1);
    EXPECT_EQ(e.env().stageTarget(2), target2);
    // Nothing changed the process function then; the engine does at the
    // end of the block, found at rest.
    EXPECT_EQ(e.host.processFunctionChanges(), changes + 1);
    EXPECT_EQ(e.installed(), &processHeld);

    // The gate is ignored while "Release Stage" is 1.
    const size_t running = runningAnnouncements(e.host);
    e.gate(130, 0.0f);
    e.gate(131, 1.0f);
    out = e.render(20, 20);
    EXPECT_EQ(out, std::vector<float>(20, 0.0f));
    EXPECT_EQ(runningAnnouncements(e.host), running);

    // Back to 8: that change does nothing by itself, the next rise starts.
    e.host.scheduleEnum(150, kRelease, 8);
    e.gate(155, 1.0f);
    out = e.render(20, 20);
    EXPECT_EQ(out[14], 0.0f);
    EXPECT_EQ(out[15], step1);
    EXPECT_EQ(runningAnnouncements(e.host), running + 1);
}
