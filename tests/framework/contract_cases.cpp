/*
 * Builds the table of broken contracts that the checked and the unchecked suite both run. Each
 * entry pairs the text and source of one framework check with a lambda that sets up its own
 * Harness, breaks that check once and then tests what the framework did anyway. Entries share no
 * module or host, so they can run in any order. A lambda has to trip just its own check, since the
 * checked suite demands exactly one report, and may test only results that also hold when the
 * checks are compiled out.
 */
#include "contract_cases.h"

#include <gtest/gtest.h>

#include "test_module.h"

namespace pxtest {
namespace {

// Without an extension: the checked suite compares these with the report as they stand and adds
// .cpp itself to find the source line.
constexpr const char *kBase = "px_sdk2/PXModule_base";
constexpr const char *kPin = "px_sdk2/PXPin";

void *asPointer(intptr_t value) { return reinterpret_cast<void *>(value); }

TestModuleConfig twoPins() {
    TestModuleConfig config;
    config.descriptions = {Desc{DT_FSAMPLE}, Desc{DT_ENUM}};
    return config;
}

// A start clock above 0 leaves room for a time stamp that has already passed, such as 99 at clock
// 100.
pxhost::InstanceOptions at(uint32_t clock) {
    auto options = tracedOptions();
    options.startClock = clock;
    return options;
}

void neverSentOpcode(int32_t opcode) {
    Harness h({});
    EXPECT_EQ(h.host.dispatch(opcode, 1, 2), 0);
    EXPECT_TRUE(h.module().hooks.empty());
}

} // namespace

// The names become test name suffixes in both suites, so each must be unique and hold no spaces or
// punctuation.
std::vector<ContractCase> contractCases() {
    return {
        {"Opcode7", "false", kBase, [] { neverSentOpcode(7); }},
        {"Opcode10", "false", kBase, [] { neverSentOpcode(10); }},
        {"PatchStoredInputPin",
         "(((PXPinProperties*)ptr)->flags & IO_PATCH_STORE) == 0 || "
         "(((PXPinProperties*)ptr)->flags & IO_PRIVATE) != 0 || "
         "((PXPinProperties*)ptr)->direction == DR_OUT || "
         "( ( (PXPinProperties*)ptr)->flags & IO_UI_COMMUNICATION) != 0",
         kBase,
         [] {
             Harness h(twoPins());
             // Flagged only now: the host asked for every description while
             // it was set up.
             h.module().config.descriptions[0].flags = IO_PATCH_STORE;
             PXPinProperties p{};
             EXPECT_EQ(h.host.dispatch(modGetPinProperties, 0, 0, &p), 1);
             EXPECT_EQ(p.flags, IO_PATCH_STORE);
         }},
        {"PinStatusBeforeOpen", "m_pins != 0", kBase,
         [] {
             Harness h(twoPins());
             // Stamp 0 is the clock here; another value would trip the delivery clock check as
             // well and make two reports.
             h.host.deliver(PXEvent{0, EV_PIN_STATUS, ST_RUNNING, 0, asPointer(0), nullptr});
             EXPECT_TRUE(h.module().statusChanges.empty());
             EXPECT_EQ(h.module().pins(), nullptr);
         }},
        {"PinStatusPastLastPin", "index >= 0 && index < m_pinCount", kBase,
         [] {
             Harness h(twoPins());
             h.host.open();
             h.host.deliver(PXEvent{0, EV_PIN_STATUS, ST_RUNNING, 0, asPointer(2), nullptr});
             EXPECT_TRUE(h.module().statusChanges.empty());
             // The pins that exist are untouched and still answer.
             h.host.deliver(PXEvent{0, EV_PIN_STATUS, ST_RUNNING, 0, asPointer(1), nullptr});
             ASSERT_EQ(h.module().statusChanges.size(), 1u);
             EXPECT_EQ(h.module().pins()[1].status(), ST_RUNNING);
         }},
        {"EventAtAnotherClock", "e->time_stamp == SampleClock()", kBase,
         [] {
             Harness h({}, at(500));
             h.host.deliver(PXEvent{501, EV_DATA, 7, 8, nullptr, nullptr});
             // Delivered all the same.
             ASSERT_EQ(h.module().dataEvents.size(), 1u);
             EXPECT_EQ(h.module().dataEvents[0].timeStamp, 501u);
         }},
        {"EventQueuedForThePast", "p_time_stamp >= SampleClock()", kBase,
         [] {
             Harness h({}, at(100));
             EXPECT_EQ(h.module().queueEvent(99, EV_DATA, 1, 2, nullptr), 1);
             const auto added = h.host.trace().hostCalls(hostAddEvent);
             ASSERT_EQ(added.size(), 1u);
             EXPECT_EQ(added[0].event.time_stamp, 99u);
         }},
        {"CurrentSampleOfEnumPin", "m_datatype == DT_FSAMPLE", kPin,
         [] {
             Harness h(twoPins());
             h.host.open();
             EXPECT_EQ(h.module().pins()[1].currentSample(), 0.0f);
         }},
        {"MessageForThePast", "sampleclock >= m_module->SampleClock()", kPin,
         [] {
             Harness h(twoPins(), at(100));
             h.host.open();
             h.host.trace().clear();
             h.module().pins()[0].sendMessage(99, 42);
             const auto sent = h.host.trace().hostCalls(hostSendPinMessage);
             ASSERT_EQ(sent.size(), 1u);
             EXPECT_EQ(sent[0].value, 42);
             // The message's time stamp travels in the pointer argument and its value in the value
             // argument, so the late stamp arrives unchanged.
             EXPECT_EQ(sent[0].ptr, 99);
         }},
    };
}

} // namespace pxtest
