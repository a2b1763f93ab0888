// Events: delivery by kind, and the events a module hands to the host,
// driven through the host core.
#include <gtest/gtest.h>

#include <cstring>

#include "test_module.h"

namespace {

using pxtest::Desc;
using pxtest::Harness;
using pxtest::TestModule;
using pxtest::TestModuleConfig;

// An event's pointer field also carries plain integers, such as a pin index; this puts one there
// without going through a narrower type.
void *asPointer(intptr_t value) { return reinterpret_cast<void *>(value); }

// After open, the valid pin indexes are 0 and 1. The cases below rely on 2 being the first one
// outside.
TestModuleConfig twoPins() {
    TestModuleConfig config;
    config.descriptions = pxtest::descs(2);
    return config;
}

class DataEvent : public testing::TestWithParam<uint32_t> {};

// The hook sees the time stamp, value1 and only the low 16 bits of value2.
TEST_P(DataEvent, PassesTheLow16BitsOfValue2) {
    auto options = pxtest::tracedOptions();
    options.startClock = 7000;
    Harness h({}, options);
    // The parameter is unsigned so that patterns with the top bit set can be written as they are;
    // the event field is signed and takes the same bits.
    const auto value2 = static_cast<int32_t>(GetParam());
    // The event's own stamp of 0 does not survive: the host delivers it at its start clock plus
    // the offset, 7000 + 5 = 7005.
    h.host.scheduleEvent(5, PXEvent{0, EV_DATA, -123, value2, asPointer(99), nullptr});
    h.host.runBlock(64);

    const auto &seen = h.module().dataEvents;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].timeStamp, 7005u);
    EXPECT_EQ(seen[0].value, -123);
    // The cast back to 16 unsigned bits keeps sign extension out of the comparison: 0xFFFF8001
    // must arrive as 0x8001.
    EXPECT_EQ(static_cast<uint16_t>(seen[0].value16), GetParam() & 0xFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Values2, DataEvent, testing::Values(0x00001234u, 0x7FFF0001u, 0xFFFF8001u));

class IgnoredKind : public testing::TestWithParam<int32_t> {};

TEST_P(IgnoredKind, DoesNothing) {
    Harness h(twoPins());
    h.host.open();
    h.host.trace().clear();
    pxtest::AssertCapture capture;
    // The other fields would set pin 1 to ST_RUNNING if this were a pin status event. That is why
    // pin 1 is the one checked for still being static.
    h.host.deliver(PXEvent{0, GetParam(), ST_RUNNING, 1, asPointer(1), nullptr});

    const TestModule &m = h.module();
    EXPECT_TRUE(m.statusChanges.empty());
    EXPECT_TRUE(m.dataEvents.empty());
    EXPECT_TRUE(m.scheduledRuns.empty());
    EXPECT_EQ(m.pins()[1].status(), ST_STATIC);
    EXPECT_TRUE(capture.reports.empty());
    // Only the check of the delivery clock asks the host anything.
    const auto calls = h.host.trace().hostCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].opcode, hostGetSampleClock);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IgnoredKind, testing::Values(1, 3, 20, 22, -1));

class PinIndexOutside : public testing::TestWithParam<intptr_t> {};

// An index outside the pins open created is reported and dropped, with the
// whole address-sized field taken as the index.
TEST_P(PinIndexOutside, IsReportedAndIgnored) {
    Harness h(twoPins());
    h.host.open();
    pxtest::AssertCapture capture;
    h.host.deliver(PXEvent{0, EV_PIN_STATUS, ST_RUNNING, 0, asPointer(GetParam()), nullptr});
    ASSERT_EQ(capture.reports.size(), 1u);
    EXPECT_EQ(capture.reports[0].expression, "index >= 0 && index < m_pinCount");
    EXPECT_TRUE(h.module().statusChanges.empty());
    EXPECT_EQ(h.module().pins()[0].status(), ST_STATIC);
}

// 2 is the first index past the end and -1 the first before the start. The last value has all its
// low 32 bits clear, so a narrowing cast would turn it into a valid index; where pointers have 32
// bits it cannot be expressed, and 3 takes its place.
INSTANTIATE_TEST_SUITE_P(Indexes, PinIndexOutside,
                         testing::Values(intptr_t{2}, intptr_t{-1}, INTPTR_MAX,
                                         // Cut to 32 bits this would be pin 0.
                                         sizeof(intptr_t) > 4 ? static_cast<intptr_t>(INT64_C(1) << 32) : intptr_t{3}));

TEST(ScheduleCall, RunsTheOperationOnceOnThisModuleAtItsTime) {
    TestModuleConfig config;
    config.openWith = &TestModule::processA;
    config.onProcess = [](TestModule &m, int32_t, int32_t) {
        // The current call is already in the list when this hook runs, so the condition holds for
        // the first call only. Without it, every later process call would schedule another run.
        if (m.processCalls.size() == 1) {
            EXPECT_EQ(m.scheduleCall(m.SampleClock() + 70, &TestModule::scheduled), 1);
        }
    };
    auto options = pxtest::tracedOptions();
    options.startClock = 300;
    Harness h(config, options);
    h.host.open();
    pxtest::AssertCapture capture;
    h.host.run(192);

    const auto added = h.host.trace().hostCalls(hostAddEvent);
    ASSERT_EQ(added.size(), 1u);
    const PXEvent &e = added[0].event;
    EXPECT_EQ(e.time_stamp, 370u);
    EXPECT_EQ(e.kind, EV_CALL);
    EXPECT_EQ(e.value1, 0);
    EXPECT_EQ(e.value2, 0);
    PXModuleCall operation = nullptr;
    // The operation is carried as raw bytes in the event's pointer field, so it is copied back
    // into its own type before it is compared.
    std::memcpy(&operation, &e.pointer, sizeof operation);
    EXPECT_EQ(operation, &TestModule::scheduled);
    EXPECT_EQ(e.link, nullptr);

    EXPECT_EQ(h.module().scheduledRuns, std::vector<uint32_t>{370});
    // Split at it: the second block's process calls meet at frame 70.
    ASSERT_GE(h.module().processCalls.size(), 3u);
    // The clock starts at 300 and the call is due at 370, frame 70 of the run. The first block
    // takes 64 frames, which leaves 70 - 64 = 6 before the split; the next process call starts at
    // 6.
    EXPECT_EQ(h.module().processCalls[1].count, 6);
    EXPECT_EQ(h.module().processCalls[2].start, 6);
    EXPECT_TRUE(capture.reports.empty());
}

// The host's clock, the stamp handed over, and whether both checks must report it.
struct QueueCase {
    const char *name;
    uint32_t clock;
    uint32_t stamp;
    bool reported;
};

class TimeStampNotPassed : public testing::TestWithParam<QueueCase> {};

// Both checks that a time stamp has not passed compare unsigned; the call
// goes out to the host either way.
TEST_P(TimeStampNotPassed, ComparesUnsigned) {
    const QueueCase &c = GetParam();
    auto options = pxtest::tracedOptions();
    options.startClock = c.clock;
    Harness h(twoPins(), options);
    h.host.open();
    h.host.trace().clear();
    pxtest::AssertCapture capture;

    EXPECT_EQ(h.module().queueEvent(c.stamp, EV_DATA, 11, 12, asPointer(13)), 1);
    h.module().pins()[1].sendMessage(c.stamp, 14);
    // Two paths are checked with the same stamp, the module's queueEvent and the pin's
    // sendMessage, so a passed stamp gives two reports, in the order of the calls.
    ASSERT_EQ(capture.reports.size(), c.reported ? 2u : 0u);
    if (c.reported) {
        EXPECT_EQ(capture.reports[0].expression, "p_time_stamp >= SampleClock()");
        EXPECT_EQ(capture.reports[1].expression, "sampleclock >= m_module->SampleClock()");
    }

    const auto added = h.host.trace().hostCalls(hostAddEvent);
    ASSERT_EQ(added.size(), 1u);
    const PXEvent &e = added[0].event;
    EXPECT_EQ(e.time_stamp, c.stamp);
    EXPECT_EQ(e.kind, EV_DATA);
    EXPECT_EQ(e.value1, 11);
    EXPECT_EQ(e.value2, 12);
    EXPECT_EQ(e.pointer, asPointer(13));
    EXPECT_EQ(e.link, nullptr);
    // The pin's message must also reach the host exactly once, reported or not.
    EXPECT_EQ(h.host.trace().hostCalls(hostSendPinMessage).size(), 1u);
}

// 0x80000005 would be negative as a signed number, but unsigned it lies after 5 and passes. From
// 0xFFFFFFF0 the stamp 3 is only 19 frames ahead across the wrap, yet a plain comparison finds it
// smaller and reports it.
INSTANTIATE_TEST_SUITE_P(Stamps, TimeStampNotPassed,
                         testing::Values(QueueCase{"Now", 100, 100, false}, QueueCase{"Later", 100, 101, false},
                                         QueueCase{"Passed", 100, 99, true},
                                         QueueCase{"FarAheadAboveTheSignBit", 5, 0x80000005u, false},
                                         QueueCase{"JustPastTheWrapCountsAsPassed", 0xFFFFFFF0u, 3, true}),
                         [](const auto &testInfo) { return std::string(testInfo.param.name); });

} // namespace
