// The host core's side of the contract: blocks split at events, the
// wrapping sample clock, events a module queues, sleep, the process slot,
// the variables it keeps current, and loading a library file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_module.h"

namespace {

using pxhost::TraceEntry;
using pxtest::Desc;
using pxtest::Harness;
using pxtest::TestModule;
using pxtest::TestModuleConfig;

constexpr uint32_t kNearWrap = 0xFFFFFFFFu - 39; // 40 frames before the clock wraps

// Deliveries and process calls in order: "e<clock>" for an event,
// "p<start>+<count>@<clock>" for a process call.
std::string traffic(const pxhost::Trace &trace) {
    std::string out;
    for (const TraceEntry &e : trace.entries) {
        if (e.kind == TraceEntry::Event) {
            out += " e" + std::to_string(e.clock);
        } else if (e.kind == TraceEntry::Process) {
            out += " p" + std::to_string(e.start) + "+" + std::to_string(e.count) + "@" + std::to_string(e.clock);
        }
    }
    return out.empty() ? out : out.substr(1);
}

TestModuleConfig running(std::vector<Desc> descriptions = pxtest::descs(2)) {
    TestModuleConfig config;
    config.descriptions = std::move(descriptions);
    config.openWith = &TestModule::processA;
    return config;
}

pxhost::InstanceOptions startingAt(uint32_t clock) {
    auto options = pxtest::tracedOptions();
    options.startClock = clock;
    return options;
}

// Every process call sees the clock of its first frame.
void expectProcessClocks(TestModule &m, const pxhost::Trace &trace) {
    std::vector<uint32_t> host;
    for (const TraceEntry &e : trace.entries)
        if (e.kind == TraceEntry::Process) host.push_back(e.clock);
    std::vector<uint32_t> module;
    for (const auto &call : m.processCalls) module.push_back(call.clock);
    EXPECT_EQ(module, host);
}

struct SplitCase {
    const char *name;
    std::vector<uint64_t> frames; // status events on pin 0
    const char *expected;         // over two blocks of 64
};

class BlockSplitting : public testing::TestWithParam<SplitCase> {};

TEST_P(BlockSplitting, ProcessesUpToEachEventAndDeliversItAtItsClock) {
    const SplitCase &c = GetParam();
    Harness h(running());
    h.host.open();
    for (uint64_t frame : c.frames) h.host.scheduleStatus(frame, 0, ST_RUNNING);
    h.host.trace().clear();
    pxtest::AssertCapture capture;
    h.host.run(128);

    EXPECT_EQ(traffic(h.host.trace()), c.expected);
    EXPECT_EQ(h.module().statusChanges.size(), c.frames.size());
    expectProcessClocks(h.module(), h.host.trace());
    EXPECT_TRUE(capture.reports.empty()); // every event came at its time stamp
}

INSTANTIATE_TEST_SUITE_P(
    Events, BlockSplitting,
    testing::Values(SplitCase{"None", {}, "p0+64@0 p0+64@64"}, SplitCase{"FirstFrame", {0}, "e0 p0+64@0 p0+64@64"},
                    SplitCase{"LastFrame", {63}, "p0+63@0 e63 p63+1@63 p0+64@64"},
                    SplitCase{"SharedFrameThenLater", {40, 10, 10}, "p0+10@0 e10 e10 p10+30@10 e40 p40+24@40 p0+64@64"},
                    SplitCase{"NextBlocksFirstFrame", {64}, "p0+64@0 e64 p0+64@64"},
                    SplitCase{"LastFrameOfTheRun", {127}, "p0+64@0 p0+63@64 e127 p63+1@127"}),
    [](const auto &testInfo) { return std::string(testInfo.param.name); });

TEST(SampleClock, WrapsPast2To32WithEventsAndReadsOnEitherSide) {
    TestModuleConfig config = running();
    std::vector<float> read;
    std::vector<uint32_t> blockStarts;
    config.onStatus = [&](TestModule &m, PXPin &) {
        read.push_back(m.pins()[1].currentSample());
        blockStarts.push_back(static_cast<uint32_t>(m.callHost(hostGetBlockStartClock, 1)));
    };
    Harness h(config, startingAt(kNearWrap));
    h.host.open();
    for (int32_t i = 0; i < 64; ++i) h.host.buffer(1)[i] = static_cast<float>(i);
    // The last one opens the second block, whose buffer it reads.
    for (uint64_t frame : {39, 40, 50, 64}) h.host.scheduleStatus(frame, 0, ST_RUNNING);
    h.host.trace().clear();
    pxtest::AssertCapture capture;
    h.host.run(128);

    EXPECT_EQ(traffic(h.host.trace()),
              "p0+39@4294967256 e4294967295 p39+1@4294967295 e0 p40+10@0 e10 p50+14@10 e24 p0+64@24");
    EXPECT_EQ(read, (std::vector<float>{39.0f, 40.0f, 50.0f, 0.0f}));
    EXPECT_EQ(blockStarts, (std::vector<uint32_t>{kNearWrap, kNearWrap, kNearWrap, 24}));
    EXPECT_EQ(h.host.blockStartClock(), 24u);
    EXPECT_EQ(h.host.sampleClock(), 88u);
    expectProcessClocks(h.module(), h.host.trace());
    EXPECT_TRUE(capture.reports.empty());
}

enum class QueuedFrom { BetweenBlocks, FirstProcessCall, EventAtFrame10 };

struct AddEventCase {
    const char *name;
    uint32_t startClock;
    QueuedFrom from;
    uint32_t offset; // from the clock at the queueing call
    uint32_t stamp;
    const char *expected; // over two blocks of 64
    // The framework's own check compares unsigned, so a stamp past the
    // wrap counts as passed there; the host delivers it all the same.
    size_t reports = 0;
};

class AddEvent : public testing::TestWithParam<AddEventCase> {};

// An event the module hands over goes out at its time stamp, splitting the
// block where that lies ahead; one for frames a process call already
// covered goes out right after that call, still at its stamp.
TEST_P(AddEvent, IsDeliveredAtItsTimeStamp) {
    const AddEventCase &c = GetParam();
    TestModuleConfig config = running();
    auto queue = [offset = c.offset](TestModule &m) {
        EXPECT_EQ(m.queueEvent(m.SampleClock() + offset, EV_DATA, 5, 6, nullptr), 1);
    };
    if (c.from == QueuedFrom::FirstProcessCall)
        config.onProcess = [&](TestModule &m, int32_t, int32_t) {
            if (m.processCalls.size() == 1) queue(m);
        };
    if (c.from == QueuedFrom::EventAtFrame10) config.onStatus = [&](TestModule &m, PXPin &) { queue(m); };
    Harness h(config, startingAt(c.startClock));
    h.host.open();
    if (c.from == QueuedFrom::EventAtFrame10) h.host.scheduleStatus(10, 0, ST_RUNNING);
    h.host.trace().clear();
    pxtest::AssertCapture capture;
    if (c.from == QueuedFrom::BetweenBlocks) queue(h.module());
    h.host.run(128);

    EXPECT_EQ(traffic(h.host.trace()), c.expected);
    ASSERT_EQ(h.module().dataEvents.size(), 1u);
    EXPECT_EQ(h.module().dataEvents[0].timeStamp, c.stamp);
    EXPECT_EQ(capture.reports.size(), c.reports);
}

INSTANTIATE_TEST_SUITE_P(Sources, AddEvent,
                         testing::Values(AddEventCase{"BetweenBlocks", 0, QueuedFrom::BetweenBlocks, 5, 5,
                                                      "p0+5@0 e5 p5+59@5 p0+64@64"},
                                         AddEventCase{"FromProcessIntoTheNextBlock", 0, QueuedFrom::FirstProcessCall,
                                                      100, 100, "p0+64@0 p0+36@64 e100 p36+28@100"},
                                         AddEventCase{"FromProcessIntoCoveredFrames", 0, QueuedFrom::FirstProcessCall,
                                                      10, 10, "p0+64@0 e10 p0+64@64"},
                                         AddEventCase{"FromProcessAtItsOwnClock", 0, QueuedFrom::FirstProcessCall, 0, 0,
                                                      "p0+64@0 e0 p0+64@64"},
                                         AddEventCase{"FromAnEventLaterInTheBlock", 0, QueuedFrom::EventAtFrame10, 3,
                                                      13, "p0+10@0 e10 p10+3@10 e13 p13+51@13 p0+64@64"},
                                         AddEventCase{"FromAnEventAtItsOwnClock", 0, QueuedFrom::EventAtFrame10, 0, 10,
                                                      "p0+10@0 e10 e10 p10+54@10 p0+64@64"},
                                         AddEventCase{"AcrossTheWrap", kNearWrap, QueuedFrom::FirstProcessCall, 100, 60,
                                                      "p0+64@4294967256 p0+36@24 e60 p36+28@60", 1}),
                         [](const auto &testInfo) { return std::string(testInfo.param.name); });

// A status holds from the frame its stamp names, when that is one of the
// frames of the call it comes in: a process call's first to its last, an
// event's own. Any other stamp is a breach, and the status is taken from
// the call's first frame.
struct StampCase {
    const char *name;
    uint32_t startClock;
    int32_t blockSize;
    bool inEvent;       // stamped in the handler of the status event at frame 100, else in the call from there
    int64_t offset;     // from the call's first clock; kLast is its last frame, kPast one after that
    uint64_t frame;     // the announcement's
    int64_t breachedBy; // the breach's detail, or 0 for none
};
constexpr int64_t kLast = 1000, kPast = 1001;

class StatusStamps : public testing::TestWithParam<StampCase> {};

TEST_P(StatusStamps, HoldFromTheirFrameWithinTheCall) {
    const StampCase &c = GetParam();
    TestModuleConfig config = running({Desc{DT_FSAMPLE, 0, true, DR_OUT}, Desc{DT_FSAMPLE}});
    static int64_t s_offset;
    static bool s_inEvent, s_heard;
    s_offset = c.offset;
    s_inEvent = c.inEvent;
    s_heard = false;
    const auto stamp = [](TestModule &m, int32_t count) {
        const int64_t at = s_offset == kLast ? count - 1 : s_offset == kPast ? count : s_offset;
        m.pinAt(0)->sendStatus(m.SampleClock() + static_cast<uint32_t>(at), ST_ONE_SHOT);
    };
    config.onStatus = [stamp](TestModule &m, PXPin &pin) {
        if (pin.index() != 1) return;
        s_heard = true;
        if (s_inEvent) stamp(m, 1);
    };
    config.onProcess = [stamp](TestModule &m, int32_t, int32_t count) {
        if (!s_inEvent && s_heard) stamp(m, count);
        s_heard = false;
    };
    pxhost::InstanceOptions options = startingAt(c.startClock);
    options.blockSize = c.blockSize;
    Harness h(config, options);
    h.host.open();
    h.host.scheduleStatus(100, 1, ST_RUNNING);
    h.host.run(256);
    ASSERT_FALSE(h.host.announcements().empty());
    const pxhost::Instance::Announcement &a = h.host.announcements().back();
    EXPECT_EQ(a.frame, c.frame);
    EXPECT_EQ(a.status, ST_ONE_SHOT);
    if (c.breachedBy == 0) {
        EXPECT_TRUE(h.host.breaches().empty());
    } else {
        ASSERT_EQ(h.host.breaches().size(), 1u);
        const pxhost::Instance::Breach &b = h.host.breaches()[0];
        EXPECT_EQ(b.kind, pxhost::Instance::Breach::StatusStampOutside);
        EXPECT_TRUE(b.warning());
        EXPECT_EQ(b.frame, 100u);
        EXPECT_EQ(b.detail, c.breachedBy);
        EXPECT_EQ(b.pin, 0);
        EXPECT_EQ(b.status, ST_ONE_SHOT);
    }
}

INSTANTIATE_TEST_SUITE_P(Instance, StatusStamps,
                         ::testing::Values(
                             // The call from the event at 100 to the block's end at 128.
                             StampCase{"FirstFrameOfTheCall", 0, 64, false, 0, 100, 0},
                             StampCase{"InsideTheCall", 0, 64, false, 13, 113, 0},
                             StampCase{"LastFrameOfTheCall", 0, 64, false, kLast, 127, 0},
                             StampCase{"BlockOfOne", 0, 1, false, kLast, 100, 0},
                             StampCase{"ReadAcrossTheWrap", 0xFFFFFFFFu - 109, 64, false, kLast, 127, 0},
                             StampCase{"BeforeTheCall", 0, 64, false, -1, 100, -1},
                             StampCase{"PastTheCall", 0, 64, false, kPast, 100, 28},
                             StampCase{"PastABlockOfOne", 0, 1, false, kPast, 100, 1},
                             StampCase{"InAnEventAtItsClock", 0, 64, true, 0, 100, 0},
                             StampCase{"InAnEventAFrameLater", 0, 64, true, kPast, 100, 1}),
                         [](const auto &testInfo) { return std::string(testInfo.param.name); });

TEST(Sleep, NoProcessCallUntilAnEventAndTheOutputKeepsItsSamples) {
    TestModuleConfig config = running({Desc{DT_FSAMPLE, 0, true, DR_OUT}, Desc{DT_FSAMPLE}});
    config.onProcess = [](TestModule &m, int32_t start, int32_t count) {
        float *out = m.sampleVariable(0);
        for (int32_t i = start; i < start + count; ++i) out[i] = 7.0f;
        if (m.processCalls.size() == 2) m.callHost(hostSleep);
    };
    Harness h(config);
    h.host.open();
    h.host.trace().clear();
    h.host.run(4 * 64);
    EXPECT_TRUE(h.host.asleep());
    EXPECT_EQ(h.host.sleepRequests(), 1u);
    EXPECT_EQ(traffic(h.host.trace()), "p0+64@0 p0+64@64");
    for (int32_t i = 0; i < 64; ++i) ASSERT_EQ(h.host.buffer(0)[i], 7.0f);

    // Nothing for the frames before the event; it wakes the module, whose
    // process calls go on from its frame.
    h.host.scheduleStatus(4 * 64 + 20, 1, ST_RUNNING);
    h.host.trace().clear();
    h.host.run(2 * 64);
    EXPECT_FALSE(h.host.asleep());
    EXPECT_EQ(traffic(h.host.trace()), "e276 p20+44@276 p0+64@320");
}

// Kept awake, the host counts the request and calls the module all the same.
TEST(Sleep, AnInstanceKeptAwakeIsCalledOnAfterItsRequest) {
    TestModuleConfig config = running({Desc{DT_FSAMPLE, 0, true, DR_OUT}, Desc{DT_FSAMPLE}});
    config.onProcess = [](TestModule &m, int32_t, int32_t) { m.callHost(hostSleep); };
    pxhost::InstanceOptions options = pxtest::tracedOptions();
    options.keepAwake = true;
    Harness h(config, options);
    h.host.open();
    h.host.trace().clear();
    h.host.run(3 * 64);
    EXPECT_FALSE(h.host.asleep());
    EXPECT_EQ(h.host.sleepRequests(), 3u);
    EXPECT_EQ(traffic(h.host.trace()), "p0+64@0 p0+64@64 p0+64@128");
}

TEST(ProcessSlot, IsReadAfreshForEveryCall) {
    TestModuleConfig config = running();
    // The first call switches to B: it runs to its end as A, the next call
    // is B's. The event at frame 30 of the third block switches back.
    config.onProcess = [](TestModule &m, int32_t, int32_t) {
        if (m.processCalls.size() == 1) m.setProcessFunction(makeProcessFunctionHandle(&TestModule::processB));
    };
    config.onStatus = [](TestModule &m, PXPin &) {
        m.setProcessFunction(makeProcessFunctionHandle(&TestModule::processA));
    };
    Harness h(config);
    h.host.open();
    h.host.scheduleStatus(2 * 64 + 30, 0, ST_RUNNING);
    h.host.run(4 * 64);

    std::string tags;
    for (const auto &call : h.module().processCalls) tags += call.tag;
    EXPECT_EQ(tags, "ABBAA");
    EXPECT_EQ(h.host.processFunctionChanges(), 3u); // open, then the two switches
    std::vector<PXProcessFn> announced;
    for (const TraceEntry &e : h.host.trace().hostCalls(hostProcessFunctionChanged)) announced.push_back(e.function);
    EXPECT_EQ(announced,
              (std::vector<PXProcessFn>{&TestModule::processA, &TestModule::processB, &TestModule::processA}));
}

TEST(PinVariables, HoldTheBufferAddressesAndTheCurrentEnumValue) {
    std::vector<Desc> descriptions = {Desc{DT_FSAMPLE, 0, true}, Desc{DT_ENUM, 0, true},
                                      Desc{DT_FSAMPLE, 0, true, DR_OUT}};
    descriptions[1].defaultText = "3";
    TestModuleConfig config = running(descriptions);
    std::vector<int16_t> enumInProcess;
    std::vector<std::pair<int16_t, float>> atStatus;
    config.onProcess = [&](TestModule &m, int32_t, int32_t) { enumInProcess.push_back(m.enumVariable(1)); };
    config.onStatus = [&](TestModule &m, PXPin &pin) {
        atStatus.emplace_back(m.enumVariable(1), m.pins()[0].currentSample());
        (void)pin;
    };
    Harness h(config);
    TestModule &m = h.module();
    // Set before the module is opened.
    EXPECT_EQ(m.sampleVariable(0), h.host.buffer(0));
    EXPECT_EQ(m.sampleVariable(2), h.host.buffer(2));
    EXPECT_EQ(m.enumVariable(1), 3);

    h.host.open();
    h.host.scheduleEnum(5, 1, 6);
    h.host.scheduleValue(9, 0, 0.25f);
    h.host.run(128);
    EXPECT_EQ(enumInProcess, (std::vector<int16_t>{3, 6, 6, 6}));
    EXPECT_EQ(atStatus, (std::vector<std::pair<int16_t, float>>{{6, 0.0f}, {6, 0.25f}}));
    EXPECT_EQ(m.sampleVariable(0), h.host.buffer(0));
    for (int32_t i = 0; i < 64; ++i) ASSERT_EQ(h.host.buffer(0)[i], 0.25f) << i;
}

// A streamed input is announced as running and keeps what the host writes
// into its buffer; a value change still reaches the module as a status.
TEST(PinVariables, AStreamedInputKeepsTheHostsSamples) {
    TestModuleConfig config = running({Desc{DT_FSAMPLE, 0, true}, Desc{DT_FSAMPLE, 0, true}});
    Harness h(config);
    h.host.setStreamed(0);
    h.host.setInitialStatus(1, ST_ONE_SHOT);
    h.host.open();
    h.host.announceInitialStatus();
    ASSERT_EQ(h.module().statusChanges.size(), 2u);
    EXPECT_EQ(h.module().statusChanges[0].statusInside, ST_RUNNING);
    EXPECT_EQ(h.module().statusChanges[1].statusInside, ST_ONE_SHOT);
    for (int32_t i = 0; i < 64; ++i) h.host.buffer(0)[i] = static_cast<float>(i);
    h.host.scheduleValue(10, 0, 0.5f);
    h.host.run(64);
    for (int32_t i = 0; i < 64; ++i) ASSERT_EQ(h.host.buffer(0)[i], static_cast<float>(i)) << i;
    EXPECT_EQ(h.module().statusChanges.size(), 3u);
    EXPECT_THROW(h.host.setStreamed(5), pxhost::HostError);
}

TEST(ModuleLibrary, LoadsAModuleFileAndDrivesAnInstance) {
    const auto library = pxhost::ModuleLibrary::load(PX_ENVELOPE_LIBRARY);
    PXModuleInfo info{};
    ASSERT_EQ(library.getModuleProperties()(0, &info), 1);
    EXPECT_EQ(info.frameworkVersion, PX_FRAMEWORK_VERSION);
    EXPECT_NE(info.id, nullptr);

    pxhost::InstanceOptions options;
    options.trace = true;
    pxhost::Instance host(library, options);
    host.open();
    host.run(1024);
    EXPECT_FALSE(host.trace().hostCalls(hostGetPinCount).empty());
    host.close();
    EXPECT_EQ(host.record(), nullptr);
}

TEST(ModuleLibrary, FailuresNameTheFileAndTheFault) {
    const auto message = [](const std::string &path) {
        try {
            pxhost::ModuleLibrary::load(path);
        } catch (const pxhost::LoadError &e) {
            return std::string(e.what());
        }
        return std::string("(loaded)");
    };
    const std::string missing = "/nonexistent/module.pxp";
    EXPECT_EQ(message(missing).rfind(missing + ": ", 0), 0u);
    const std::string notModule = message(PX_NOT_A_MODULE);
    EXPECT_NE(notModule.find("missing entry point getModuleProperties"), std::string::npos) << notModule;

    // A library that makes no instance.
    const auto none = pxhost::ModuleLibrary::linked(
        pxtest::testGetModuleProperties,
        [](int32_t, int32_t, PXHostCallback, intptr_t) -> PXModuleInterface * { return nullptr; });
    EXPECT_THROW(pxhost::Instance{none}, pxhost::HostError);
}

} // namespace

// A write into a guard zone is measured from the buffer's edge, whatever
// else is written, and the zones are put back for the next call.
TEST(GuardZones, TellHowFarAWriteReachedAndAreWrittenBack) {
    struct Case {
        int32_t offset; // from the buffer's first frame; the block is 64
        pxhost::Instance::GuardDamage expected;
    };
    const Case cases[] = {{-1, {1, 0}}, {-16, {16, 0}}, {64, {0, 1}}, {79, {0, 16}}, {0, {0, 0}}, {63, {0, 0}}};
    auto options = pxtest::tracedOptions();
    options.guardFrames = 16;
    options.guardBits = 0x7fa5c3e1u;
    Harness h(running({Desc{DT_FSAMPLE, 0, true, DR_OUT}}), options);
    for (const Case &c : cases) {
        h.host.buffer(0)[c.offset] = 0.5f;
        const auto damage = h.host.checkGuardZones(0);
        EXPECT_EQ(damage.before, c.expected.before) << "offset " << c.offset;
        EXPECT_EQ(damage.after, c.expected.after) << "offset " << c.offset;
        const auto again = h.host.checkGuardZones(0);
        EXPECT_EQ(again.before + again.after, 0) << "offset " << c.offset;
    }
    // Both zones at once, each counted from its own edge.
    h.host.buffer(0)[-3] = h.host.buffer(0)[-2] = h.host.buffer(0)[70] = 1.0f;
    const auto both = h.host.checkGuardZones(0);
    EXPECT_EQ(both.before, 3);
    EXPECT_EQ(both.after, 7);
    EXPECT_EQ(h.host.checkGuardZones(1).before, 0); // no such pin: nothing to check
}
