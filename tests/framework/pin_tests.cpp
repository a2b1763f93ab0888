// Pins: how open turns descriptions into pins, what each pin stores, and
// the pin operations, driven through the host core.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <tuple>
#include <utility>

#include "test_module.h"

// Counts the pin arrays alive (pin_array_tracker.cpp).
int liveNothrowArrays();

namespace {

using pxhost::TraceEntry;
using pxtest::Desc;
using pxtest::Harness;
using pxtest::TestModule;
using pxtest::TestModuleConfig;

// Counts up from 0 and includes the last number: upTo(4) is 0, 1, 2, 3, 4, and upTo(-1) would be
// empty.
std::vector<int32_t> upTo(int32_t last) {
    std::vector<int32_t> out(static_cast<size_t>(last + 1));
    std::iota(out.begin(), out.end(), 0);
    return out;
}

// Appends b to its own copy of a, so that the cases below can write a request list as a run plus
// its tail: upTo(5) + {4} is 0 to 5, then 4.
std::vector<int32_t> operator+(std::vector<int32_t> a, const std::vector<int32_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Harness options for a host that answers hostGetPinCount with `count`.
pxhost::InstanceOptions answering(int32_t count) {
    // A negative count goes into pinCountAnswer, with pinCount at 0. Passed on as pinCount, -1
    // would be the same as the default of tracedOptions.
    auto options = pxtest::tracedOptions(count < 0 ? 0 : count);
    if (count < 0) options.pinCountAnswer = count;
    return options;
}

std::vector<Desc> envelopeLike() {
    // 21 descriptions with variables, sample streams and enumerations mixed.
    std::vector<Desc> out = pxtest::descs(21, DT_FSAMPLE, true);
    // Descriptions 0, 3, 6 and so on up to 18 become enumerations. All 21 keep their module
    // variable, so no pin made from this list asks the host for a buffer.
    for (size_t k = 0; k < out.size(); k += 3) out[k].datatype = DT_ENUM;
    out[5].direction = DR_OUT;
    return out;
}

// All three descriptions name module variables, so a buffer request in the trace can only come
// from a pin that repeats the last one.
std::vector<Desc> threeThenRepeat(int32_t lastFlags) {
    std::vector<Desc> out = {Desc{DT_FSAMPLE, 0, true}, Desc{DT_ENUM, 0, true}, Desc{DT_FSAMPLE, lastFlags, true}};
    return out;
}

std::vector<Desc> withUiPin(int32_t flags) {
    std::vector<Desc> out = {Desc{DT_FSAMPLE}, Desc{DT_ENUM, flags}, Desc{6}};
    return out;
}

struct CreationCase {
    const char *name;
    std::vector<Desc> descriptions;
    int32_t hostCount;
    // The indexes getPinProperties is asked for, in order, including a refused one and the second
    // request for the last one.
    std::vector<int32_t> requests;
    // The description each initialised pin comes from, -1 for a repeated one.
    std::vector<int32_t> sources;
    // True when pins() must stay null. This differs from having no pins: with a host count of 3
    // and no descriptions, the array is there and pinCount is 0.
    bool noArray;
};

class PinCreation : public testing::TestWithParam<CreationCase> {};

TEST_P(PinCreation, RequestsPinsAndHostTraffic) {
    const CreationCase &c = GetParam();
    TestModuleConfig config;
    config.descriptions = c.descriptions;
    Harness h(config, answering(c.hostCount));
    TestModule &m = h.module();
    m.requests.clear();
    h.host.trace().clear();
    pxtest::AssertCapture capture;

    h.host.open();

    EXPECT_EQ(m.requests, c.requests);
    EXPECT_TRUE(capture.reports.empty());
    EXPECT_EQ(m.pins() == nullptr, c.noArray);
    // Fatal on a mismatch, because the loop over the pins below indexes pins() by the length of
    // sources.
    ASSERT_EQ(m.pinCount(), static_cast<int32_t>(c.sources.size()));

    // The open, then the pin count, then one buffer request per sample pin
    // without a module variable, in index order: nothing else.
    std::vector<std::string> expected = {"dispatch 0", "call 14"};
    for (size_t k = 0; k < c.sources.size(); ++k) {
        const int32_t source = c.sources[k];
        // The test for -1 comes first, before source is used as an index. A repeated pin asks for
        // a buffer even where its description names a variable: in RepeatLastFillsToTheCount pins
        // 0 to 2 ask for none, and pins 3 to 9 give "call 7 3" to "call 7 9".
        const bool ownBuffer = source < 0 || (c.descriptions[static_cast<size_t>(source)].datatype == DT_FSAMPLE &&
                                              !c.descriptions[static_cast<size_t>(source)].variable);
        if (ownBuffer) expected.push_back(std::string("call 7 ").append(std::to_string(k)));
    }
    std::vector<std::string> traffic;
    for (const TraceEntry &e : h.host.trace().entries) {
        std::string line = e.kind == TraceEntry::Dispatch ? "dispatch" : "call";
        line += ' ';
        line += std::to_string(e.opcode);
        // Only buffer requests carry their index into the text. The expected lines write the
        // opcode as 7, so they hold only while hostGetPinBuffer has that value.
        if (e.kind == TraceEntry::HostCall && e.opcode == hostGetPinBuffer) {
            line += ' ';
            line += std::to_string(e.index);
        }
        traffic.push_back(line);
    }
    EXPECT_EQ(traffic, expected);

    for (size_t k = 0; k < c.sources.size(); ++k) {
        const std::string at = "pin " + std::to_string(k);
        const PXPin &pin = m.pins()[k];
        EXPECT_EQ(pin.index(), static_cast<int32_t>(k)) << at;
        EXPECT_EQ(pin.module(), &m) << at;
        EXPECT_EQ(pin.status(), ST_STATIC) << at;
        const int32_t source = c.sources[k];
        if (source >= 0) {
            const Desc &d = c.descriptions[static_cast<size_t>(source)];
            EXPECT_EQ(pin.datatype(), d.datatype) << at;
            EXPECT_EQ(pin.variable(), d.variable ? m.variableAddress(source) : pin.ownStorage()) << at;
            if (d.variable) {
                EXPECT_EQ(pin.ownValue(), 0u) << at;
            }
        } else {
            // A repeated pin does not share the module variable of its description: it is a sample
            // pin whose own storage holds the address of its own host buffer.
            EXPECT_EQ(pin.datatype(), DT_FSAMPLE) << at;
            EXPECT_EQ(pin.variable(), pin.ownStorage()) << at;
            EXPECT_EQ(pin.ownValue(), reinterpret_cast<uintptr_t>(h.host.buffer(static_cast<int32_t>(k)))) << at;
            // Two null pointers would pass the comparison above, so a missing buffer needs a check
            // of its own.
            EXPECT_NE(pin.ownValue(), 0u) << at;
        }
    }
}

// With a count of 0 or less, or no descriptions, only 0 is asked for. Otherwise the requests go
// one past the last description reached, which is then asked for again. Count5With21 stops at 5,
// though description 5 exists, because five pins are taken. RepeatLastFillsToTheCount is refused
// at 3 and asks for 2 again, whose flag fills pins 3 to 9, seven repeats for a count of 10. If the
// last description is itself skipped, nothing is repeated and two pins remain.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, PinCreation,
    testing::Values(
        CreationCase{"Count21With21", envelopeLike(), 21, upTo(21) + std::vector<int32_t>{20}, upTo(20), false},
        CreationCase{"Count0", envelopeLike(), 0, {0}, {}, true},
        CreationCase{"CountNegative", envelopeLike(), -1, {0}, {}, true},
        CreationCase{"Count5With21", envelopeLike(), 5, upTo(5) + std::vector<int32_t>{4}, upTo(4), false},
        CreationCase{"NoDescriptions", {}, 3, {0}, {}, false},
        CreationCase{"RepeatLastFillsToTheCount",
                     threeThenRepeat(IO_REPEAT_LAST),
                     10,
                     {0, 1, 2, 3, 2},
                     upTo(2) + std::vector<int32_t>(7, -1),
                     false},
        CreationCase{"RepeatLastOnASkippedDescription",
                     threeThenRepeat(IO_REPEAT_LAST | IO_UI_COMMUNICATION),
                     10,
                     {0, 1, 2, 3, 2},
                     {0, 1},
                     false},
        CreationCase{
            "RepeatTheOnlyDescription", {Desc{DT_FSAMPLE, IO_REPEAT_LAST, true}}, 4, {0, 1, 0}, {0, -1, -1, -1}, false},
        CreationCase{"UiCommunicationTakesNoPin", withUiPin(IO_UI_COMMUNICATION), 3, {0, 1, 2, 3, 2}, {0, 2}, false},
        CreationCase{"SkippedDescriptionLeavesItsPinToTheNext",
                     withUiPin(IO_UI_COMMUNICATION),
                     2,
                     {0, 1, 2, 3, 2},
                     {0, 2},
                     false},
        CreationCase{"UiCommunicationWithPin",
                     withUiPin(IO_UI_COMMUNICATION | IO_UI_WITH_PIN),
                     3,
                     {0, 1, 2, 3, 2},
                     {0, 1, 2},
                     false}),
    [](const auto &testInfo) { return std::string(testInfo.param.name); });

TEST(PinStorage, OwnStorageFollowsTheDatatype) {
    TestModuleConfig config;
    // Descriptions are numbered like their datatypes, so pin k has datatype k and k serves as both
    // below.
    for (int32_t datatype = 0; datatype <= 9; ++datatype) config.descriptions.push_back(Desc{datatype});
    Harness h(config, pxtest::tracedOptions(10));
    h.host.trace().clear();
    h.host.open();

    const TestModule &m = h.module();
    for (int32_t k = 0; k <= 9; ++k) {
        const std::string at = "datatype " + std::to_string(k);
        const PXPin &pin = m.pins()[k];
        EXPECT_EQ(pin.datatype(), k) << at;
        // Without a module variable, datatypes 0, 4, 5, 6 and 8 get the pin's own storage as their
        // variable; the other five of 0 to 9 get none.
        const bool stored = k == 0 || k == 4 || k == 5 || k == 6 || k == 8;
        EXPECT_EQ(pin.variable(), stored ? pin.ownStorage() : nullptr) << at;
        if (k == DT_FSAMPLE) EXPECT_EQ(pin.ownValue(), reinterpret_cast<uintptr_t>(h.host.buffer(k))) << at;
        else EXPECT_EQ(pin.ownValue(), 0u) << at;
    }
    const auto buffers = h.host.trace().hostCalls(hostGetPinBuffer);
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].index, DT_FSAMPLE);
}

TEST(PinStorage, ASecondOpenReleasesTheEarlierPins) {
    TestModuleConfig config;
    config.descriptions = pxtest::descs(2);
    const int before = liveNothrowArrays();
    {
        Harness h(config);
        h.host.open();
        EXPECT_EQ(liveNothrowArrays(), before + 1);
        h.host.open();
        // An array leaked by the second open would make this before + 2.
        EXPECT_EQ(liveNothrowArrays(), before + 1);
        EXPECT_EQ(h.module().pinCount(), 2);
        h.host.close();
        // Checked before the harness goes out of scope, so the release has to come from close.
        EXPECT_EQ(liveNothrowArrays(), before);
    }
    // A module that was never opened has no pins to release.
    Harness h(config);
    h.host.trace().clear();
    h.host.close();
    EXPECT_EQ(liveNothrowArrays(), before);
    EXPECT_TRUE(h.host.trace().hostCalls().empty());
}

struct ReceiveCase {
    const char *name;
    int32_t status;
    int32_t value2;
    // The status the handler sees, followed by the one left once the block has run.
    int32_t inside;
    int32_t after;
};

class ReceiveStatus : public testing::TestWithParam<ReceiveCase> {};

// Through an EV_PIN_STATUS event at its frame: a one-shot is in force only
// while the handler runs; value2 plays no part.
TEST_P(ReceiveStatus, HoldsWhileTheHandlerRunsOrForGood) {
    const ReceiveCase &c = GetParam();
    TestModuleConfig config;
    config.descriptions = pxtest::descs(2);
    Harness h(config);
    h.host.open();
    // The event carries the pin index, 1, in its pointer field and the status in value1, so pin 0
    // must stay static.
    h.host.scheduleEvent(3,
                         PXEvent{0, EV_PIN_STATUS, c.status, c.value2, reinterpret_cast<void *>(intptr_t{1}), nullptr});
    pxtest::AssertCapture capture;
    h.host.runBlock(64);

    const auto &changes = h.module().statusChanges;
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].index, 1);
    EXPECT_EQ(changes[0].statusInside, c.inside);
    EXPECT_EQ(changes[0].clock, 3u);
    EXPECT_EQ(h.module().pins()[1].status(), c.after);
    EXPECT_EQ(h.module().pins()[0].status(), ST_STATIC);
    EXPECT_TRUE(capture.reports.empty());
}

INSTANTIATE_TEST_SUITE_P(Statuses, ReceiveStatus,
                         testing::Values(ReceiveCase{"OneShot", ST_ONE_SHOT, 0, ST_ONE_SHOT, ST_STATIC},
                                         ReceiveCase{"OneShotValue2Set", ST_ONE_SHOT, 0x7FFF, ST_ONE_SHOT, ST_STATIC},
                                         ReceiveCase{"Running", ST_RUNNING, 0, ST_RUNNING, ST_RUNNING},
                                         ReceiveCase{"RunningValue2Set", ST_RUNNING, -1, ST_RUNNING, ST_RUNNING},
                                         ReceiveCase{"Static", ST_STATIC, 5, ST_STATIC, ST_STATIC}),
                         [](const auto &testInfo) { return std::string(testInfo.param.name); });

class CurrentSample : public testing::TestWithParam<uint32_t> {};

// Read while a status event is delivered 10 frames into the block: element
// 10 of the pin's buffer, whether the buffer is the pin's own or the
// module's variable, and also when the clock wraps inside the block.
TEST_P(CurrentSample, ReadsTheBufferAtTheClock) {
    TestModuleConfig config;
    config.descriptions = {Desc{DT_FSAMPLE}, Desc{DT_FSAMPLE, 0, true}};
    std::vector<float> read;
    std::vector<std::string> calls;
    config.onStatus = [&](TestModule &m, PXPin &) {
        for (int32_t k : {0, 1}) read.push_back(m.pins()[k].currentSample());
    };
    auto options = pxtest::tracedOptions();
    options.startClock = GetParam();
    Harness h(config, options);
    h.host.open();
    // Each value tells its pin and element: element 10 holds 10 on pin 0 and 110 on pin 1.
    for (int32_t pin : {0, 1})
        for (int32_t i = 0; i < 64; ++i) h.host.buffer(pin)[i] = static_cast<float>(i + 100 * pin);
    h.host.trace().clear();
    h.host.scheduleStatus(10, 0, ST_RUNNING);
    h.host.runBlock(64);

    EXPECT_EQ(read, (std::vector<float>{10.0f, 110.0f}));
    // Per read: the pin's block start clock, then the sample clock.
    std::vector<std::pair<int32_t, int32_t>> reads;
    // Passes over the host calls made before the first pin is read, then keeps each one, so an
    // extra call during or after the reads fails the comparison.
    for (const TraceEntry &e : h.host.trace().hostCalls())
        if (e.opcode == hostGetBlockStartClock || !reads.empty()) reads.emplace_back(e.opcode, e.index);
    EXPECT_EQ(reads, (std::vector<std::pair<int32_t, int32_t>>{{hostGetBlockStartClock, 0},
                                                               {hostGetSampleClock, 0},
                                                               {hostGetBlockStartClock, 1},
                                                               {hostGetSampleClock, 0}}));
}

// 0xFFFFFFFB is 5 below the wrap: at frame 10 the clock reads 5, and 5 minus the block's start
// clock is 10 again in 32-bit unsigned arithmetic.
INSTANTIATE_TEST_SUITE_P(StartClocks, CurrentSample, testing::Values(0u, 1000u, 0xFFFFFFFBu));

TEST(PinOperations, StatusConnectionAndMessageReachTheHost) {
    TestModuleConfig config;
    config.descriptions = pxtest::descs(3);
    auto options = pxtest::tracedOptions();
    // Matches the time stamp given to sendMessage below, so that the message is due at the current
    // clock; the trace shows that clock being read before the message goes out.
    options.startClock = 40;
    Harness h(config, options);
    h.host.open();
    PXPin &pin = h.module().pins()[2];
    h.host.trace().clear();

    EXPECT_EQ(pin.sendStatus(77, ST_RUNNING), 0);
    // The announced status goes to the host alone; the pin's own stays as it was.
    EXPECT_EQ(pin.status(), ST_STATIC);
    EXPECT_EQ(h.host.announcedStatus(2), ST_RUNNING);
    // Asked once in each state: hasConnection puts the question to the host on each call, so the
    // trace below holds hostIsPinConnected twice.
    h.host.setConnected(false);
    EXPECT_FALSE(pin.hasConnection());
    h.host.setConnected(true);
    EXPECT_TRUE(pin.hasConnection());
    pxtest::AssertCapture capture;
    EXPECT_EQ(pin.sendMessage(40, -5), 0);
    EXPECT_TRUE(capture.reports.empty());

    std::vector<std::tuple<int32_t, int32_t, int32_t, intptr_t>> calls;
    for (const TraceEntry &e : h.host.trace().hostCalls()) calls.emplace_back(e.opcode, e.index, e.value, e.ptr);
    EXPECT_EQ(calls,
              (std::vector<std::tuple<int32_t, int32_t, int32_t, intptr_t>>{{hostSetPinStatus, 2, ST_RUNNING, 77},
                                                                            {hostIsPinConnected, 2, 0, 0},
                                                                            {hostIsPinConnected, 2, 0, 0},
                                                                            {hostGetSampleClock, 0, 0, 0},
                                                                            {hostSendPinMessage, 2, -5, 40}}));
}

} // namespace
