// What the host sees of the envelope before it runs: identity, pin table,
// state layout, and the traffic of open.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <type_traits>

#include "envelope_fixture.h"

using namespace envtest;

namespace {

// A module made without a host, for the calls that need none.
struct Bare {
    // A null host callback is enough for calls that don't reach back to the host. The result may
    // be null, since makeModule answers null for arguments it refuses.
    PXModuleInterface *record = makeModule(0, 1, nullptr, 0);
    // Dereferences the record's envelope without a check, so a test may use it only when the
    // module was really made.
    EightStageEnv &env() { return *envelopeOf(record); }
    ~Bare() {
        // The module is given up through its own dispatcher with modClose, as a host would do it.
        // The check keeps a failed makeModule from turning into a null call here.
        if (record != nullptr) record->dispatcher(record, modClose, 0, 0, nullptr, 0.0f);
    }
};

} // namespace

TEST(EnvelopeIdentity, ModuleInformationForIndexZeroOnly) {
    PXModuleInfo info;
    // A known non-zero pattern makes untouched fields recognisable: whatever still equals the copy
    // in before was not written.
    std::memset(&info, 0x5A, sizeof info);
    const PXModuleInfo before = info;

    // Index 1 is refused with 0, yet the framework version is filled in all the same. The id, name
    // and about pointers are compared as values and must still hold the pattern.
    EXPECT_EQ(getModuleProperties(1, &info), 0);
    EXPECT_EQ(info.frameworkVersion, 2230);
    EXPECT_EQ(info.id, before.id);
    EXPECT_EQ(info.name, before.name);
    EXPECT_EQ(info.about, before.about);

    EXPECT_EQ(getModuleProperties(0, &info), 1);
    EXPECT_STREQ(info.id, "JTB_8stageEnv1");
    EXPECT_STREQ(info.name, "JTB 8-stage Envelope 1");
    // Even a successful call leaves these bytes alone, so they still carry the 0x5A pattern.
    EXPECT_EQ(std::memcmp(info.notWritten, before.notWritten, sizeof info.notWritten), 0);

    // "Version 1.1.0", one line feed, one line of credit.
    const std::string about = info.about;
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test.
    ASSERT_EQ(about.rfind("Version 1.1.0\n", 0), 0u) << about;
    // The prefix already holds one line feed, so first and last being the same place means there
    // is no second one, not even at the end.
    EXPECT_EQ(about.find('\n'), about.rfind('\n'));
    // The prefix is 14 characters long, so at least one character of credit must follow it.
    EXPECT_GT(about.size(), std::string("Version 1.1.0\n").size());
    EXPECT_EQ(about.find('\r'), std::string::npos);
}

TEST(EnvelopeIdentity, MakeModuleOnlyForIndexZeroTypeOne) {
    // Each refused call has just one argument wrong: the type in the first, the index in the other
    // two.
    EXPECT_EQ(makeModule(0, 2, nullptr, 0), nullptr);
    EXPECT_EQ(makeModule(1, 1, nullptr, 0), nullptr);
    EXPECT_EQ(makeModule(-1, 1, nullptr, 0), nullptr);

    Bare bare;
    ASSERT_NE(bare.record, nullptr);
    EXPECT_EQ(bare.record->magic, PX_MODULE_MAGIC);
    // A fresh module starts with the idle function; processEnvelope takes its place when the
    // module is opened.
    EXPECT_EQ(bare.record->process, &processIdle);
}

TEST(EnvelopePins, TableAsDescribed) {
    struct Row {
        const char *name;
        int32_t direction;
        int32_t datatype;
        const char *defaultText;
        const char *typeDetail; // null: none
    };
    // The row number is the pin index. Stage 8 has a rate but no level, so the table ends at index
    // 20 with "Rate 8".
    const Row rows[21] = {
        {"Gate In                        ", DR_IN, DT_FSAMPLE, "0", nullptr},
        {"Sustain Point", DR_IN, DT_ENUM, "0", "Off=0,1=1,2=2,3=3,4=4,5=5,6=6,7=7"},
        {"Release Stage", DR_IN, DT_ENUM, "8", "1=1 (Env off),2=2,3=3,4=4,5=5,6=6,7=7,8=8"},
        {"Rate Scale (Secs)", DR_IN, DT_FSAMPLE, "2", "10,0.5,10,0.5"},
        {"Overall Level", DR_IN, DT_FSAMPLE, "10", nullptr},
        {"Env Out", DR_OUT, DT_FSAMPLE, "0", nullptr},
        {"Rate 1", DR_IN, DT_FSAMPLE, "0", nullptr},
        {"Level 1", DR_IN, DT_FSAMPLE, "10", nullptr},
        {"Rate 2", DR_IN, DT_FSAMPLE, "0", nullptr},
        {"Level 2", DR_IN, DT_FSAMPLE, "5", nullptr},
        {"Rate 3", DR_IN, DT_FSAMPLE, "0", nullptr},
        {"Level 3", DR_IN, DT_FSAMPLE, "10", nullptr},
        {"Rate 4", DR_IN, DT_FSAMPLE, "0", nullptr},
        {"Level 4", DR_IN, DT_FSAMPLE, "5", nullptr},
        {"Rate 5", DR_IN, DT_FSAMPLE, "0", nullptr},
        {"Level 5", DR_IN, DT_FSAMPLE, "10", nullptr},
        {"Rate 6", DR_IN, DT_FSAMPLE, "0", nullptr},
        {"Level 6", DR_IN, DT_FSAMPLE, "5", nullptr},
        {"Rate 7", DR_IN, DT_FSAMPLE, "0", nullptr},
        {"Level 7", DR_IN, DT_FSAMPLE, "10", nullptr},
        {"Rate 8", DR_IN, DT_FSAMPLE, "0", nullptr},
    };
    Bare bare;
    EightStageEnv &e = bare.env();
    // Listed by pin index, in step with rows, which is not the order of the fields in the object:
    // envOut is pin 5 but lies behind rate8 in memory. The element type is void * because the
    // variables have different types.
    void *const variables[21] = {&e.gateIn, &e.sustainPoint, &e.releaseStage, &e.rateScale, &e.overallLevel, &e.envOut,
                                 &e.rate1,  &e.level1,       &e.rate2,        &e.level2,    &e.rate3,        &e.level3,
                                 &e.rate4,  &e.level4,       &e.rate5,        &e.level5,    &e.rate6,        &e.level6,
                                 &e.rate7,  &e.level7,       &e.rate8};
    // "Gate In" is 7 characters and the padding 24 blanks. Checking the length here catches an
    // edit that trims the literal in the table above.
    ASSERT_EQ(std::strlen(rows[0].name), 31u);

    for (int32_t i = 0; i < 21; ++i) {
        const std::string at = "pin " + std::to_string(i);
        const Row &row = rows[i];

        PXPinProperties p;
        // Starting from zero, the null type detail and the zero flags and reserved word expected
        // below show that nothing else was put there.
        std::memset(&p, 0, sizeof p);
        ASSERT_TRUE(e.getPinProperties(i, &p)) << at;
        EXPECT_EQ(p.variable, variables[i]) << at;
        EXPECT_EQ(p.direction, row.direction) << at;
        EXPECT_EQ(p.datatype, row.datatype) << at;
        EXPECT_STREQ(p.name, row.name) << at;
        EXPECT_STREQ(p.default_text, row.defaultText) << at;
        if (row.typeDetail != nullptr) EXPECT_STREQ(p.type_detail, row.typeDetail) << at;
        else EXPECT_EQ(p.type_detail, nullptr) << at;
        EXPECT_EQ(p.flags, 0) << at;
        EXPECT_EQ(p.reserved, 0) << at;

        // The caller's flags, reserved word and (but for pins 1 to 3)
        // datatype-extra text stay as they came.
        PXPinProperties q;
        // The zeroed pass can't tell a field left alone from one set to zero. A non-zero fill can,
        // so the same pin is asked for a second time.
        std::memset(&q, 0xA5, sizeof q);
        const PXPinProperties before = q;
        ASSERT_TRUE(e.getPinProperties(i, &q)) << at;
        EXPECT_EQ(q.flags, before.flags) << at;
        EXPECT_EQ(q.reserved, before.reserved) << at;
        // Pins 1 to 3 supply a text of their own, so their pointer is bound to change and is left
        // out.
        if (row.typeDetail == nullptr) {
            EXPECT_EQ(q.type_detail, before.type_detail) << at;
        }
    }
}

TEST(EnvelopePins, IndexesOutsideTheTableWriteNothing) {
    Bare bare;
    // 21 is the first index past the table, whose last is 20. The negative values catch a check
    // that tests the upper end alone.
    for (const int32_t index : {21, 22, 1000, -1, INT_MIN}) {
        PXPinProperties p;
        std::memset(&p, 0x3C, sizeof p);
        const PXPinProperties before = p;
        EXPECT_FALSE(bare.env().getPinProperties(index, &p)) << index;
        // Compares the whole structure, so a field written before the index is refused would show
        // up too.
        EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0) << index;
    }
}

TEST(EnvelopePins, HostSeesTheSameTableThroughTheDispatcher) {
    Envelope e;
    ASSERT_EQ(e.host.pins().size(), 21u);
    EXPECT_EQ(e.host.findPin("Gate In" + std::string(24, ' ')), 0);
    EXPECT_EQ(e.host.findPin("Gate In"), -1); // never trimmed
    for (const pxhost::PinInfo &pin : e.host.pins()) {
        // Comparing two conditions for equality tests both directions: kOut must be an output, and
        // no other pin may be one. The next two lines work the same way.
        EXPECT_EQ(pin.direction == DR_OUT, pin.index == kOut) << pin.index;
        EXPECT_EQ(pin.datatype == DT_ENUM, pin.index == kSustain || pin.index == kRelease) << pin.index;
        EXPECT_EQ(pin.hasTypeDetail, pin.index >= 1 && pin.index <= 3) << pin.index;
    }
}

TEST(EnvelopeState, FieldsInTheirDeclaredOrder) {
    // Checked at compile time. Pins that carry a sample stream are held as float pointers, while
    // the two enum pins are held by value as 16-bit integers.
    static_assert(std::is_same_v<decltype(EightStageEnv::gateIn), float *>);
    static_assert(std::is_same_v<decltype(EightStageEnv::envOut), float *>);
    static_assert(std::is_same_v<decltype(EightStageEnv::outputLevel), float>);
    static_assert(std::is_same_v<decltype(EightStageEnv::staticCount), int32_t>);
    static_assert(std::is_same_v<decltype(EightStageEnv::stage), int32_t>);
    static_assert(std::is_same_v<decltype(EightStageEnv::levelScale), float>);
    static_assert(std::is_same_v<decltype(EightStageEnv::rateSamples), float>);
    static_assert(std::is_same_v<decltype(EightStageEnv::sustainPoint), int16_t>);
    static_assert(std::is_same_v<decltype(EightStageEnv::releaseStage), int16_t>);
    static_assert(std::is_same_v<decltype(EightStageEnv::holding), int32_t>);
    static_assert(std::is_same_v<decltype(EightStageEnv::primed), int32_t>);
    static_assert(std::is_same_v<decltype(EightStageEnv::sustainStage), int16_t>);
    static_assert(std::is_same_v<decltype(EightStageEnv::attackFraction), float>);

    Bare bare;
    EightStageEnv &e = bare.env();
    // Addresses of the fields in the order they must have in memory. Steps, targets and the
    // remaining fields are appended below, which gives 23 + 14 + 1 + 7 = 45 entries.
    std::vector<const void *> order = {
        &e.gateIn, &e.rate1,       &e.level1,    &e.rate2,       &e.level2, &e.rate3,        &e.level3,    &e.rate4,
        &e.level4, &e.rate5,       &e.level5,    &e.rate6,       &e.level6, &e.rate7,        &e.level7,    &e.rate8,
        &e.envOut, &e.outputLevel, &e.rateScale, &e.staticCount, &e.stage,  &e.overallLevel, &e.levelScale};
    for (int32_t s = 1; s <= 7; ++s) {
        order.push_back(&e.stageStep(s));
        order.push_back(&e.stageTarget(s));
    }
    // Stage 8 has a step but no target, so it stands alone after the seven pairs.
    order.push_back(&e.stageStep(8));
    // The casts give the braced list a single element type; without them it would mix pointers to
    // float, int16_t and int32_t and would not compile.
    for (const void *field : {static_cast<const void *>(&e.rateSamples), static_cast<const void *>(&e.sustainPoint),
                              static_cast<const void *>(&e.releaseStage), static_cast<const void *>(&e.holding),
                              static_cast<const void *>(&e.primed), static_cast<const void *>(&e.sustainStage),
                              static_cast<const void *>(&e.attackFraction)})
        order.push_back(field);

    // Strictly rising addresses prove the order but still allow gaps between fields.
    for (size_t k = 1; k < order.size(); ++k)
        EXPECT_LT(reinterpret_cast<uintptr_t>(order[k - 1]), reinterpret_cast<uintptr_t>(order[k])) << "field " << k;
    // The steps and targets are one run of floats: step, target, step, ...
    for (int32_t s = 1; s <= 7; ++s) {
        // Exact adjacency, which the order check doesn't give: step s lies 2(s - 1) floats after
        // step 1, so step 8 lies 14 floats after it.
        EXPECT_EQ(&e.stageTarget(s), &e.stageStep(s) + 1) << s;
        EXPECT_EQ(&e.stageStep(s + 1), &e.stageTarget(s) + 1) << s;
    }
}

TEST(EnvelopeOpen, InstallsEngineThenCreatesPinsThenAnnouncesOneShot) {
    pxhost::InstanceOptions options;
    // A clock other than zero shows that the announcement further down takes its time from the
    // host.
    options.startClock = 5000;
    options.trace = true;
    Envelope e(options);
    // Marks the output buffer before open, so that the single zero written by open can be told
    // from samples it left alone.
    e.host.setValue(kOut, 7.0f);
    // Drops the calls made while the instance was being set up, so the list below holds those of
    // open alone.
    e.host.trace().clear();

    e.host.open();

    std::vector<int32_t> opcodes;
    for (const pxhost::TraceEntry &call : e.host.trace().hostCalls()) opcodes.push_back(call.opcode);
    // The order matters as well as the set: the clock is asked for before the status is sent,
    // because the status carries that time.
    const std::vector<int32_t> expected = {hostProcessFunctionChanged, hostGetPinCount, hostGetSampleClock,
                                           hostSetPinStatus};
    EXPECT_EQ(opcodes, expected);

    ASSERT_EQ(e.host.announcements().size(), 1u);
    EXPECT_EQ(e.host.announcements()[0].pin, kOut);
    EXPECT_EQ(e.host.announcements()[0].status, ST_ONE_SHOT);
    EXPECT_EQ(e.host.announcements()[0].from, 5000u);

    EXPECT_EQ(e.installed(), &processEnvelope);
    EXPECT_EQ(e.env().stage, 0);
    EXPECT_EQ(e.env().sustainStage, 0);
    EXPECT_EQ(e.env().outputLevel, 0.0f);
    EXPECT_EQ(e.env().attackFraction, 0.0f);
    EXPECT_EQ(e.env().primed, 0);
    EXPECT_EQ(e.host.buffer(kOut)[0], 0.0f);
    EXPECT_EQ(e.host.buffer(kOut)[1], 7.0f); // only the first sample
}

// A host that creates fewer pins than described: open touches no missing
// pin, and status changes are dropped rather than read past the pins.
class EnvelopeFewerPins : public ::testing::TestWithParam<int32_t> {};

TEST_P(EnvelopeFewerPins, OpenAndStatusChangesTouchNoMissingPin) {
    pxhost::InstanceOptions options;
    options.pinCount = GetParam();
    Envelope e(options);
    // kOut is index 5, so the output exists from a count of 6 upward.
    const bool hasOut = GetParam() > kOut;
    if (hasOut) e.host.setValue(kOut, 7.0f);

    e.host.open();
    EXPECT_EQ(e.env().pinCount(), GetParam());
    EXPECT_EQ(e.env().envOut != nullptr, hasOut);
    EXPECT_EQ(e.host.announcements().size(), hasOut ? 1u : 0u);
    if (hasOut) {
        EXPECT_EQ(e.host.buffer(kOut)[0], 0.0f);
    }

    // Two rounds of a status change on every pin, the gate high: enough to
    // prime and then start a complete envelope.
    if (GetParam() > kGate) e.host.setValue(kGate, 1.0f);
    // The pin index travels in the event's pointer argument, cast to void * by way of intptr_t.
    // With fewer than 21 pins these events must have no effect.
    for (int round = 0; round < 2; ++round)
        for (int32_t pin = 0; pin < GetParam(); ++pin)
            e.host.deliver(PXEvent{e.host.sampleClock(), EV_PIN_STATUS, ST_ONE_SHOT, 0,
                                   reinterpret_cast<void *>(static_cast<intptr_t>(pin)), nullptr});
    // Without an output pin there is no buffer to render into. With one, the envelope has not
    // started and must give silence.
    if (hasOut) {
        const std::vector<float> out = e.render(16, 16);
        EXPECT_EQ(out, std::vector<float>(16, 0.0f));
    }
    // Had the events been acted on, the first round would have set primed and the second would
    // have started a stage.
    EXPECT_EQ(e.env().primed, 0);
    EXPECT_EQ(e.env().stage, 0);
    EXPECT_EQ(e.host.announcements().size(), hasOut ? 1u : 0u);
}

// 5 is the largest count without the output pin, 6 the smallest with it, and 20 lacks just the
// last pin.
INSTANTIATE_TEST_SUITE_P(PinCounts, EnvelopeFewerPins, ::testing::Values(0, 3, 5, 6, 20));
