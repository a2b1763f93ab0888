// The module's face toward the host: the record, the dispatcher and the
// switching of process functions, driven through the host core.
#include <gtest/gtest.h>

#include <cstring>

#include "test_module.h"

namespace {

using pxhost::TraceEntry;
using pxtest::Desc;
using pxtest::Harness;
using pxtest::TestModule;
using pxtest::TestModuleConfig;

TEST(Construction, RecordIsCompleteAndTheHostIsNotCalled) {
    Harness h({});
    // The record is read as the host holds it, so these checks cover what a host would find right
    // after construction and set-up.
    const PXModuleInterface &r = *h.host.record();
    EXPECT_EQ(r.magic, 0x5058504C);
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.hostData, reinterpret_cast<intptr_t>(&h.host));
    // A process function is called with this field as its argument, so it must hold the address of
    // the PXModule_base part. The expected pointer is cast to the base before the two are
    // compared.
    EXPECT_EQ(r.object, static_cast<PXModule_base *>(&h.module()));
    EXPECT_EQ(r.reserved0, 0);
    EXPECT_EQ(r.dispatcher, &dispatcherEntry);
    EXPECT_EQ(r.process, &processIdle);
    EXPECT_EQ(r.eventHandler, &eventEntry);
    for (int32_t word : r.reserved1) EXPECT_EQ(word, 0);

    const ProcessFunctionHandle handle = h.module().getProcessFunction();
    EXPECT_EQ(handle.function, &processIdle);
    // The OR is zero only if all three words are zero, so one comparison covers them.
    EXPECT_EQ(handle.word1 | handle.word2 | handle.word3, 0);
    // The host has set the instance up (opcodes 2, 3 and 6); the module has
    // not called it back, not even to announce processIdle.
    EXPECT_TRUE(h.host.trace().hostCalls().empty());
}

TEST(Construction, DefaultsAndAModuleWithoutCallback) {
    TestModule m(nullptr, 0);
    EXPECT_EQ(m.getSampleRate(), 44100.0f);
    EXPECT_EQ(m.getBlockSize(), 1024);
    // With a null callback there is nothing to ask, and each of these calls must come back as 0
    // instead of jumping through the null pointer.
    for (int32_t opcode : {0, 1, 3, 4, 7, 8, 10, 14, 19, 22})
        EXPECT_EQ(m.callHost(opcode, 1, 2), 0) << "opcode " << opcode;
    EXPECT_EQ(m.SampleClock(), 0u);

    m.config.descriptions = pxtest::descs(3);
    // Three descriptions are ready, yet open stops after its request for index 0 and creates no
    // pins. Code that uses pins() must therefore allow for null even after open.
    m.open();
    EXPECT_EQ(m.pins(), nullptr);
    EXPECT_EQ(m.requests, std::vector<int32_t>{0});
}

TEST(Dispatcher, SampleRateAndBlockSizeAreStoredAsSent) {
    Harness h({});
    // The sample rate travels in the float argument and the block size in the value argument. A
    // rate of 0.1 shows that no range is enforced, and as a float is stored as a float, exact
    // equality holds.
    h.host.dispatch(modSetSampleRate, 0, 0, nullptr, 0.1f);
    EXPECT_EQ(h.module().getSampleRate(), 0.1f);
    h.host.dispatch(modSetBlockSize, 0, 256);
    EXPECT_EQ(h.module().getBlockSize(), 256);
}

// One dispatcher call and the hook records it must leave, in order. The pointer argument is kept
// as an integer so that the table can hold plain numbers; it is cast at the call.
struct DispatchCase {
    const char *name;
    int32_t opcode;
    int32_t index;
    int32_t value;
    intptr_t ptr;
    std::vector<std::string> hooks;
};

class DispatcherTable : public testing::TestWithParam<DispatchCase> {};

// Opcodes without an action return 0 and change nothing; 8 and 12 reach
// their hooks; every other opcode, a negative one included, is unused.
TEST_P(DispatcherTable, ResultHooksAndNothingElse) {
    const DispatchCase &c = GetParam();
    Harness h({});
    PXModuleInterface before;
    // The copy is taken bytewise so that the memcmp after the call covers the whole record,
    // reserved words and padding included.
    std::memcpy(&before, h.host.record(), sizeof before);
    // Set-up has already put entries in the trace. They are cleared so that the check for host
    // calls at the end sees only what this one dispatch causes.
    h.host.trace().clear();

    pxtest::AssertCapture capture;
    EXPECT_EQ(h.host.dispatch(c.opcode, c.index, c.value, reinterpret_cast<void *>(c.ptr), 2.5f), 0);
    EXPECT_EQ(h.module().hooks, c.hooks);
    EXPECT_TRUE(capture.reports.empty());
    EXPECT_EQ(std::memcmp(&before, h.host.record(), sizeof before), 0);
    EXPECT_EQ(h.module().getSampleRate(), 44100.0f);
    // This is the host's block size from set-up, not the 1024 a module starts with, so a fall back
    // to the default would show here too.
    EXPECT_EQ(h.module().getBlockSize(), 64);
    EXPECT_EQ(h.module().pins(), nullptr);
    EXPECT_TRUE(h.host.trace().hostCalls().empty());
}

// For opcode 8 the index decides: 0 and -1 reach only the general hook, while 3 also reaches the
// indexed one, after it. For opcode 12 the hook takes value before index: index 4, value 9 and
// pointer 4660 are logged as (9,4,4660).
INSTANTIATE_TEST_SUITE_P(Opcodes, DispatcherTable,
                         testing::Values(DispatchCase{"Op4", 4, 1, 2, 3, {}}, DispatchCase{"Op5", 5, 1, 2, 3, {}},
                                         DispatchCase{"Op9", 9, 1, 2, 3, {}}, DispatchCase{"Op11", 11, 1, 2, 3, {}},
                                         DispatchCase{"Op14", 14, 1, 2, 3, {}},
                                         DispatchCase{"OpMinus1", -1, 1, 2, 3, {}},
                                         DispatchCase{"OpMinus2147483648", INT32_MIN, 0, 0, 0, {}},
                                         DispatchCase{"Op8Index0", 8, 0, 5, 0, {"onDispatch8"}},
                                         DispatchCase{"Op8IndexNegative", 8, -1, 5, 0, {"onDispatch8"}},
                                         DispatchCase{"Op8Index3", 8, 3, 5, 0, {"onDispatch8", "onDispatch8Index(3)"}},
                                         DispatchCase{"Op12", 12, 4, 9, 4660, {"onDispatch12(9,4,4660)"}}),
                         [](const auto &testInfo) { return std::string(testInfo.param.name); });

// The flags and direction the host's record holds before the call, and whether the check must
// report them.
struct PatchStoreCase {
    const char *name;
    int32_t flags;
    int32_t direction;
    bool reported;
};

class PatchStoreRule : public testing::TestWithParam<PatchStoreCase> {};

// The check runs over the host's record as it stands after the module's
// answer, also when the module describes nothing at that index and leaves
// the record as the host gave it.
TEST_P(PatchStoreRule, CheckedOnTheHostsRecord) {
    const PatchStoreCase &c = GetParam();
    TestModuleConfig config;
    // One description means that index 0 is described and index 1 is not, which gives the test
    // both answers from one module.
    config.descriptions = pxtest::descs(1);
    Harness h(config);
    PXPinProperties p{};
    p.flags = c.flags;
    p.direction = c.direction;
    // 77 is a marker: if the module wrote to the record for the undescribed index, the marker
    // would be gone.
    p.datatype = 77;

    pxtest::AssertCapture capture;
    EXPECT_EQ(h.host.dispatch(modGetPinProperties, 1, 0, &p), 0);
    EXPECT_EQ(capture.reports.size(), c.reported ? 1u : 0u);
    EXPECT_EQ(p.flags, c.flags);
    EXPECT_EQ(p.datatype, 77);

    // The same record is now filled for the described index: the result turns to 1 and the marker
    // gives way to the described type. This shows that the 0 above came from the index and not
    // from the record passed in.
    EXPECT_EQ(h.host.dispatch(modGetPinProperties, 0, 0, &p), 1);
    EXPECT_EQ(p.datatype, DT_FSAMPLE);
}

// A report needs all of these: the patch-store flag, the input direction, and neither the private
// nor the UI-communication flag. IO_UI_WITH_PIN alone does not exempt a pin, as the second row
// shows.
INSTANTIATE_TEST_SUITE_P(
    Flags, PatchStoreRule,
    testing::Values(PatchStoreCase{"PatchStoreInput", IO_PATCH_STORE, DR_IN, true},
                    PatchStoreCase{"PatchStoreWithUiPinOnly", IO_PATCH_STORE | IO_UI_WITH_PIN, DR_IN, true},
                    PatchStoreCase{"PatchStorePrivate", IO_PATCH_STORE | IO_PRIVATE, DR_IN, false},
                    PatchStoreCase{"PatchStoreUi", IO_PATCH_STORE | IO_UI_COMMUNICATION, DR_IN, false},
                    PatchStoreCase{"PatchStoreOutput", IO_PATCH_STORE, DR_OUT, false},
                    PatchStoreCase{"NotStored", IO_PRIVATE | IO_REPEAT_LAST, DR_IN, false}),
    [](const auto &testInfo) { return std::string(testInfo.param.name); });

TEST(Dispatcher, CloseRunsCloseThenTheDestructorAndReturns1) {
    // The log is shared by all test modules in the process, so entries left by earlier tests must
    // go first.
    pxtest::lifecycleLog().clear();
    Harness h({});
    h.host.trace().clear();
    // The destructor runs inside this call, so h.module() must not be used below; the rest of the
    // test reads only the log, the trace and the host.
    h.host.close();
    EXPECT_EQ(pxtest::lifecycleLog(), (std::vector<std::string>{"close", "destructor"}));
    ASSERT_EQ(h.host.trace().entries.size(), 1u);
    const TraceEntry &e = h.host.trace().entries[0];
    EXPECT_EQ(e.kind, TraceEntry::Dispatch);
    EXPECT_EQ(e.opcode, modClose);
    EXPECT_EQ(e.result, 1);
    EXPECT_EQ(h.host.record(), nullptr);
}

// The handle of the first module has to be checked before the second dispatch, because that call
// refills the same record. A caller that needs the contents for longer has to copy them.
TEST(Dispatcher, ProcessFunctionInfoIsOneRecordThatTheLatestCallFills) {
    Harness first({});
    Harness second({});
    const intptr_t a = first.host.dispatch(modGetProcessFunctionInfo);
    EXPECT_EQ(reinterpret_cast<const ProcessFunctionInfo *>(a)->handle, first.module().handleAddress());
    const intptr_t b = second.host.dispatch(modGetProcessFunctionInfo);
    ASSERT_EQ(a, b);
    const auto *info = reinterpret_cast<const ProcessFunctionInfo *>(b);
    EXPECT_EQ(info->count, 1);
    EXPECT_EQ(info->handleSize, static_cast<int32_t>(sizeof(ProcessFunctionHandle)));
    EXPECT_EQ(info->handle, second.module().handleAddress());
    EXPECT_EQ(info->reserved, 0);
}

// A handle put in place first, the one set over it, and whether that counts as a change.
struct SwitchCase {
    const char *name;
    ProcessFunctionHandle installed;
    ProcessFunctionHandle next;
    bool changes;
};

class ProcessFunctionSwitch : public testing::TestWithParam<SwitchCase> {};

// A real change is stored whole, reaches the slot, and then (with the slot
// already holding it) is announced exactly once; an equal handle is neither
// stored nor announced.
TEST_P(ProcessFunctionSwitch, AnnouncesOnlyARealChangeAfterTheSlotChanged) {
    const SwitchCase &c = GetParam();
    Harness h({});
    // Installing the starting handle can itself be a change from processIdle and be announced, so
    // the trace is cleared after it.
    h.module().setProcessFunction(c.installed);
    h.host.trace().clear();

    h.module().setProcessFunction(c.next);
    const ProcessFunctionHandle now = h.module().getProcessFunction();
    // When nothing changes, the installed handle must survive whole. In the null-over-null row the
    // words must still read 1, 2, 3 and not 4, 5, 6.
    const ProcessFunctionHandle &expected = c.changes ? c.next : c.installed;
    EXPECT_EQ(std::memcmp(&now, &expected, sizeof now), 0);
    EXPECT_EQ(h.host.record()->process, expected.function);

    const auto calls = h.host.trace().hostCalls();
    ASSERT_EQ(calls.size(), c.changes ? 1u : 0u);
    if (c.changes) {
        EXPECT_EQ(calls[0].opcode, hostProcessFunctionChanged);
        EXPECT_EQ(calls[0].index | calls[0].value, 0);
        EXPECT_EQ(calls[0].ptr, 0);
        // The announcement is matched with the new function, which the slot must already hold at
        // that moment, since a host may read the slot while it handles the call.
        EXPECT_EQ(calls[0].function, c.next.function);
    }
}

const PXProcessFn A = &TestModule::processA;
const PXProcessFn B = &TestModule::processB;

// With a function set, a difference in any one of the words tried makes a new handle, even if the
// function is the same. Two null functions count as equal whatever their words hold.
INSTANTIATE_TEST_SUITE_P(Handles, ProcessFunctionSwitch,
                         testing::Values(SwitchCase{"SameHandle", {A, 0, 0, 0}, {A, 0, 0, 0}, false},
                                         SwitchCase{"OtherFunction", {A, 0, 0, 0}, {B, 0, 0, 0}, true},
                                         SwitchCase{"SameFunctionOtherWord1", {A, 0, 0, 0}, {A, 1, 0, 0}, true},
                                         SwitchCase{"SameFunctionOtherWord3", {A, 0, 0, 0}, {A, 0, 0, 9}, true},
                                         SwitchCase{
                                             "NullOverNullOtherWords", {nullptr, 1, 2, 3}, {nullptr, 4, 5, 6}, false},
                                         SwitchCase{"FunctionOverNull", {nullptr, 0, 0, 0}, {A, 0, 0, 0}, true}),
                         [](const auto &testInfo) { return std::string(testInfo.param.name); });

TEST(ProcessIdle, RunsBeforeOpenAndLeavesTheBuffersAlone) {
    TestModuleConfig config;
    config.descriptions = {Desc{DT_FSAMPLE, 0, true, DR_OUT}, Desc{DT_FSAMPLE}};
    Harness h(config);
    // Each pin gets its own ramp: frame 5 is 5 on pin 0 and 105 on pin 1. Silence, a constant or a
    // copy from one pin to the other would therefore all be noticed.
    for (int32_t pin : {0, 1})
        for (int32_t i = 0; i < 64; ++i) h.host.buffer(pin)[i] = static_cast<float>(i + 100 * pin);
    // The module has not been opened, so the slot still holds processIdle, and the host can run a
    // block without a null check or a special case.
    h.host.runBlock(64);

    const auto &entries = h.host.trace().entries;
    // back() on an empty vector is undefined, so the test has to stop here if nothing was traced.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().kind, TraceEntry::Process);
    EXPECT_EQ(entries.back().function, &processIdle);
    for (int32_t pin : {0, 1})
        for (int32_t i = 0; i < 64; ++i) ASSERT_EQ(h.host.buffer(pin)[i], static_cast<float>(i + 100 * pin));
}

} // namespace
