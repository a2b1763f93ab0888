// The framework's help for the code every module repeats: the pin table,
// process functions written as members, the held output and its sleep.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "px_sdk2/PXHeldOutput.h"
#include "px_sdk2/PXModule_base.h"
#include "px_sdk2/PXPinTable.h"

namespace {

// A host that answers nothing and counts the module's sleep requests.
int g_sleeps = 0;
// The callback is a plain function without an object of its own, so the count has to be a global;
// a test resets it before each measurement.
intptr_t PX_CDECL countingHost(PXModuleInterface *, int32_t opcode, int32_t, int32_t, void *, float) {
    if (opcode == hostSleep) ++g_sleeps;
    return 0;
}

// Each member logs its own number with its arguments, so a test can tell which one a process
// function reached. The module also gives the held output something to send its sleep request
// through.
class TwoWays : public PXModule_base {
public:
    TwoWays() : PXModule_base(countingHost, 0) {}
    void first(int32_t start, int32_t count) { calls.push_back({1, start, count}); }
    void second(int32_t start, int32_t count) { calls.push_back({2, start, count}); }
    struct Call {
        int which, start, count;
    };
    std::vector<Call> calls;
    PXHeldOutput held;
};

// The table is constexpr so that a range can be worked out from it at compile time. The first and
// last rows give no type detail, which the tests use as the case of a field left alone.
constexpr PXPinSpec kTable[] = {
    {"In", DR_IN, DT_FSAMPLE, "0", nullptr, PX_UNIT_VOLTS},
    {"Time", DR_IN, DT_FSAMPLE, "2", "10,0.5,10,0.5", PX_UNIT_SECONDS},
    {"Mode", DR_IN, DT_ENUM, "1", "A=0,B=1", PX_UNIT_ENUM},
    {"Out", DR_OUT, DT_FSAMPLE, "0", nullptr, PX_UNIT_VOLTS},
};

TEST(PinTable, DescribesEachRowAndLeavesWhatItDoesNotGive) {
    int a = 0, b = 0, c = 0, d = 0;
    void *const variables[4] = {&a, &b, &c, &d};
    static const char kCallers[] = "caller's";
    for (int32_t i = 0; i < 4; ++i) {
        PXPinProperties p;
        // Every byte is set to 0x5A, so a 32-bit field that the call does not write reads
        // 0x5A5A5A5A afterwards.
        std::memset(&p, 0x5A, sizeof p);
        // This pointer is compared when a row has no type detail, so it needs a real value to be
        // recognised by, not the fill pattern.
        p.type_detail = kCallers;
        ASSERT_TRUE(pxDescribePin(kTable, variables, i, &p));
        EXPECT_EQ(p.variable, variables[i]);
        EXPECT_EQ(p.direction, kTable[i].direction);
        EXPECT_EQ(p.datatype, kTable[i].datatype);
        EXPECT_EQ(p.name, kTable[i].name);
        EXPECT_EQ(p.default_text, kTable[i].defaultText);
        EXPECT_EQ(p.type_detail, kTable[i].typeDetail != nullptr ? kTable[i].typeDetail : kCallers) << i;
        EXPECT_EQ(p.flags, 0x5A5A5A5A);
        EXPECT_EQ(p.reserved, 0x5A5A5A5A);
    }
    // 4 is the row count and so the first index outside. For each of these the call returns false
    // and must not write a single byte.
    for (int32_t i : {4, 5, -1, std::numeric_limits<int32_t>::min()}) {
        PXPinProperties p, untouched;
        std::memset(&p, 0x5A, sizeof p);
        std::memcpy(&untouched, &p, sizeof p);
        EXPECT_FALSE(pxDescribePin(kTable, variables, i, &p)) << i;
        EXPECT_EQ(std::memcmp(&p, &untouched, sizeof p), 0) << i;
    }
}

// The numbers may come in either order: "10,0.5,10,0.5" gives low 0.5 and high 10. Without two
// leading numbers the range falls back to -10 to 10 with given false, so a caller can tell the
// fallback from a table that really says "-10,10".
TEST(PinTable, PanelRangeComesFromTheFirstTwoNumbers) {
    struct Case {
        PXPinSpec pin;
        bool given;
        double low, high;
    } cases[] = {
        {kTable[1], true, 0.5, 10.0},
        {{"x", DR_IN, DT_FSAMPLE, "0", "-10,10", PX_UNIT_VOLTS}, true, -10.0, 10.0},
        {{"x", DR_IN, DT_FSAMPLE, "0", "0,10,0,10", PX_UNIT_VOLTS}, true, 0.0, 10.0},
        {kTable[0], false, -10.0, 10.0},                                                   // none given
        {kTable[2], false, -10.0, 10.0},                                                   // an enum's labels
        {{"x", DR_IN, DT_FSAMPLE, "0", "10", PX_UNIT_VOLTS}, false, -10.0, 10.0},          // one number
        {{"x", DR_IN, DT_FSAMPLE, "0", "ten,0", PX_UNIT_VOLTS}, false, -10.0, 10.0},       // not a number
        {{"x", DR_IN, DT_FSAMPLE, "0", "2.25,-0.75", PX_UNIT_SECONDS}, true, -0.75, 2.25}, // either order
    };
    for (const Case &c : cases) {
        const PXPinRange r = pxPanelRange(c.pin);
        EXPECT_EQ(r.given, c.given) << c.pin.typeDetail;
        EXPECT_EQ(r.low, c.low) << c.pin.typeDetail;
        EXPECT_EQ(r.high, c.high) << c.pin.typeDetail;
    }
    static_assert(pxPanelRange(kTable[1]).low == 0.5, "a table's range is known when it compiles");
}

TEST(ProcessMembers, RunTheirMemberOnTheModuleTheHostNames) {
    TwoWays module;
    constexpr PXProcessFn first = processFunctionOf<&TwoWays::first>;
    constexpr PXProcessFn second = processFunctionOf<&TwoWays::second>;
    // Each member has to get a function of its own, since setProcessFunction sees a change of
    // function only if the addresses differ.
    EXPECT_NE(first, second);
    module.setProcessFunction(makeProcessFunctionHandle(first));
    // The record is fetched once, but its process slot is read again at each call, so the second
    // call below must reach the newly set member.
    PXModuleInterface *record = module.interfaceRecord();
    record->process(record->object, 3, 61);
    module.setProcessFunction(makeProcessFunctionHandle(second));
    // A count of 0 is passed on as it is; the member still runs and has to cope with an empty
    // range itself.
    record->process(record->object, 0, 0);
    ASSERT_EQ(module.calls.size(), 2u);
    EXPECT_EQ(module.calls[0].which, 1);
    EXPECT_EQ(module.calls[0].start, 3);
    EXPECT_EQ(module.calls[0].count, 61);
    EXPECT_EQ(module.calls[1].which, 2);
    EXPECT_EQ(module.getProcessFunction().function, processFunctionOf<&TwoWays::second>);
}

TEST(Settings, AreReadThroughAConstModule) {
    // The object is const, so this test stops compiling if either getter loses its const.
    const TwoWays module;
    static_assert(std::is_same_v<decltype(module.getSampleRate()), float>);
    EXPECT_EQ(module.getSampleRate(), 44100.0f);
    EXPECT_EQ(module.getBlockSize(), 1024);
}

// Block size 8: sleep is asked for from the call that completes eight
// frames of the one value on, and a new value counts a block again.
TEST(HeldOutput, SleepsOnceABlockOfTheValueIsWritten) {
    TwoWays module;
    PXHeldOutput &held = module.held;
    float buffer[12];
    auto write = [&](int32_t start, int32_t count) {
        g_sleeps = 0;
        // The buffer is passed two floats in, so frames 0 to 7 land in elements 2 to 9, and the
        // two elements on each side show any write outside the range.
        held.write(module, buffer + 2, start, count);
        return g_sleeps;
    };
    std::fill(std::begin(buffer), std::end(buffer), -1.0f);
    EXPECT_TRUE(held.hold(0.25f, 8));
    // 3 + 4 = 7 frames are still one short of the block of 8; the single frame after them
    // completes it and brings the first request.
    EXPECT_EQ(write(0, 3), 0);
    EXPECT_EQ(write(3, 4), 0);
    EXPECT_EQ(write(7, 1), 1);
    EXPECT_EQ(write(0, 2), 1); // and on every call after
    EXPECT_EQ(buffer[0], -1.0f);
    EXPECT_EQ(buffer[1], -1.0f);
    for (int i = 2; i < 10; ++i) EXPECT_EQ(buffer[i], 0.25f) << i;
    EXPECT_EQ(buffer[10], -1.0f); // only the call's own frames
    EXPECT_EQ(buffer[11], -1.0f);

    EXPECT_FALSE(held.hold(0.25f, 8)); // the same value: the count stands
    EXPECT_EQ(write(0, 1), 1);
    EXPECT_TRUE(held.hold(-0.0f, 8)); // other bits are a new value
    // A new value starts the count at 8 again. Seven frames leave 1, and the calls with a count of
    // 0 or -1 must not move it.
    EXPECT_EQ(held.framesToSleep(), 8);
    EXPECT_EQ(write(0, 7), 0);
    EXPECT_EQ(write(0, 0), 0);  // nothing written, nothing asked
    EXPECT_EQ(write(0, -1), 0); //
    EXPECT_EQ(held.framesToSleep(), 1);
    // The count goes back to a full block although the value is the same, so it again takes 7 + 1
    // frames until sleep is asked for.
    held.restart(8);
    EXPECT_EQ(write(0, 7), 0);
    EXPECT_EQ(write(0, 1), 1);
    // Minus zero equals zero under ==, so only the sign bit shows that the value was written
    // unchanged.
    EXPECT_TRUE(std::signbit(buffer[2]));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(held.hold(nan, 8));
    // NaN never equals itself under ==. Compared that way, each call would restart the count and
    // the module would never get to sleep.
    EXPECT_FALSE(held.hold(nan, 8)); // a NaN held is still the same value
    g_sleeps = 0;
    // Eight frames would complete the block, but with no buffer nothing is written, so no sleep
    // may be asked for.
    held.write(module, nullptr, 0, 8); // no buffer from the host
    EXPECT_EQ(g_sleeps, 0);
}

} // namespace
