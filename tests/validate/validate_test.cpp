// The validator held to its word: each broken fixture fails the check for
// its fault, naming the seed and frame; our envelope passes every check; a
// crash, an exit or a hang in one check still lets the others report, and
// one while loading fails the first check and skips the rest.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pxhost/validate/allocations.h"
#include "pxhost/validate/streaming.h"
#include "pxhost/validate/validate.h"

namespace {

using pxhost::ModuleLibrary;
namespace v = pxhost::validate;

std::map<std::string, v::CheckResult> run(const char *path, v::Options options) {
    std::map<std::string, v::CheckResult> results;
    for (const v::Report &r : v::runChecks(path, options)) results[r.check->name] = r.result;
    return results;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VALIDATE_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VALIDATE_TEST_SANITIZED 1
#endif
// A crash as the validator reports it: the signal, or under a sanitizer,
// which catches the signal itself, its report and exit.
#if defined(VALIDATE_TEST_SANITIZED)
#define CRASHED "the check's process ended with status 1"
#define CRASHED_LOADING "the check's process ended with status 1 while the library was loading"
#else
#define CRASHED "crashed with signal 11"
#define CRASHED_LOADING "crashed with signal 11 (Segmentation fault) while the library was loading"
#endif

bool countsAllocations() {
    std::string why;
    return v::allocationCountingAvailable(why);
}

std::string describe(const std::map<std::string, v::CheckResult> &results) {
    std::string all;
    for (const auto &[name, r] : results)
        all += name +
               (r.status == v::CheckResult::Pass   ? " PASS"
                : r.status == v::CheckResult::Skip ? " SKIP "
                                                   : " FAIL ") +
               r.message + "\n";
    return all;
}

TEST(Validator, OurEnvelopePassesEveryCheck) {
    v::Options options;
    options.seed = 20240607;
    options.iterations = 6;
    const auto results = run(ENVELOPE_PXP, options);
    ASSERT_EQ(results.size(), v::checks().size());
    for (const auto &[name, r] : results) {
        const bool skippable = name == "no-allocation-in-process" && !countsAllocations();
        EXPECT_EQ(r.status, skippable ? v::CheckResult::Skip : v::CheckResult::Pass) << describe(results);
        EXPECT_TRUE(r.warnings.empty()) << name << ": " << describe(results);
    }
    EXPECT_NE(results.at("real-time").note.find("real-time factor "), std::string::npos) << describe(results);
}

// A status stamped at any frame of its process call holds from that frame:
// the slew limiter's one-shot at the frame its glide arrives, wherever that
// falls in a call, is true of the samples after it and no breach.
TEST(Validator, AStampInsideItsCallHoldsFromItsFrame) {
    v::Options options;
    options.seed = 31;
    options.iterations = 6;
    options.only = {"statuses-true", "host-calls", "rates-and-block-sizes"};
    const auto results = run(SLEW_PXP, options);
    for (const auto &[name, r] : results) EXPECT_EQ(r.status, v::CheckResult::Pass) << describe(results);
    EXPECT_EQ(results.size(), 3u);
}

// An output announced ST_STATIC may keep, in the frames of a call, what the
// module wrote there before, where that is the static value: the follower
// that writes only the positions its buffer does not hold the value at
// passes the frame, status and session checks.
TEST(Validator, FramesLeftAloneUnderStaticHoldingItsValuePass) {
    v::Options options;
    options.seed = 29;
    options.iterations = 6;
    options.only = {"process-writes-own-frames", "statuses-true", "rates-and-block-sizes", "hostile-inputs",
                    "host-calls"};
    const auto results = run(STATIC_FOLLOWER_PXP, options);
    for (const auto &[name, r] : results) EXPECT_EQ(r.status, v::CheckResult::Pass) << describe(results);
    EXPECT_EQ(results.size(), 5u);
}

struct BrokenCase {
    const char *fixture;
    const char *path;
    const char *check;
    const char *says;            // part of the failure message
    bool stoppedByClock = false; // its frame depends on the machine's speed
};

class BrokenFixture : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenFixture, FailsTheMatchingCheckWithSeedSessionAndFrame) {
    const BrokenCase &c = GetParam();
    if (std::string(c.check) == "no-allocation-in-process" && !countsAllocations())
        GTEST_SKIP() << "this build cannot count allocations";
    v::Options options;
    options.seed = 77;
    options.iterations = 3;
    options.timeoutSeconds = 2;
    options.only = {c.check, "module-info", "pin-descriptions"};
    const auto results = run(c.path, options);
    const v::CheckResult &r = results.at(c.check);
    ASSERT_EQ(r.status, v::CheckResult::Fail) << describe(results);
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("seed 77"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("session "), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("at frame "), std::string::npos) << r.message;
    EXPECT_GE(r.session, 0) << r.message;
    EXPECT_GE(r.frame, 0) << r.message;
    // The totals count the frames played up to the fault, the failing
    // call's among them, also when the call was one the check made itself.
    // (A check whose process crashed or hung sent no totals back.)
    if (r.stats.sessions > 0) {
        EXPECT_GE(r.stats.sessions, static_cast<uint64_t>(r.session) + 1) << r.message;
        EXPECT_GE(r.stats.frames, static_cast<uint64_t>(r.frame)) << r.message;
    }
    // The fault is in processing; the library-level checks still pass.
    EXPECT_EQ(results.at("module-info").status, v::CheckResult::Pass) << describe(results);
    EXPECT_EQ(results.at("pin-descriptions").status, v::CheckResult::Pass) << describe(results);

    // The same seed finds the same fault in the same session and frame.
    options.only = {c.check};
    const v::CheckResult again = run(c.path, options).at(c.check);
    EXPECT_EQ(again.session, r.session) << again.message;
    if (!c.stoppedByClock) {
        EXPECT_EQ(again.frame, r.frame) << again.message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Validator, BrokenFixture,
    ::testing::Values(
        BrokenCase{"overrun", OVERRUN_PXP, "process-writes-own-frames", "which the call does not own"},
        // Announces ST_STATIC, then leaves frames that hold the value before
        // the change.
        BrokenCase{"static_stale", STATIC_STALE_PXP, "process-writes-own-frames",
                   " of output \"Out\" (pin 1) as it was, "},
        BrokenCase{"restless", RESTLESS_PXP, "sleep-buffer-constant",
                   "asked for sleep in a process call while the buffer of output \"Env Out\" (pin 1), "},
        BrokenCase{"drowsy", DROWSY_PXP, "sleep-buffer-constant",
                   "asked for sleep from its event handler while the buffer of output \"Env Out\" (pin 1), "},
        // Statuses the samples that follow them belie.
        BrokenCase{"lies_static", LIES_STATIC_PXP, "statuses-true",
                   "announced ST_STATIC (the output stays constant) at frame "},
        BrokenCase{"lies_one_shot", LIES_ONE_SHOT_PXP, "statuses-true",
                   "announced ST_ONE_SHOT (the output changes once, then stays) at frame "},
        BrokenCase{"nan", NAN_PXP, "finite-output-and-rest", "nan (0x"},
        BrokenCase{"infinite", INFINITE_PXP, "finite-output-and-rest",
                   "output \"Env Out\" (pin 1) is inf (0x7f800000) although"},
        // A 64-frame glide and a sleep at the end of the call it arrives in:
        // the buffer the host repeats holds the glide.
        BrokenCase{"slew_sleeps", SLEW_SLEEPS_PXP, "sleep-buffer-constant",
                   "asked for sleep in a process call while the buffer of output \"Out\" (pin 1), "},
        // Stamps a frame outside the call, on either side of it.
        BrokenCase{"slew_stamps_late", SLEW_STAMPS_LATE_PXP, "host-calls",
                   "hostSetPinStatus stamped ST_ONE_SHOT on output \"Out\" (pin 1) 1 frame past the last frame of "
                   "the call it was made in"},
        BrokenCase{"slew_stamps_early", SLEW_STAMPS_EARLY_PXP, "host-calls",
                   "hostSetPinStatus stamped ST_ONE_SHOT on output \"Out\" (pin 1) 1 frame before the first frame "
                   "of the call it was made in"},
        BrokenCase{"sleeps_a_frame_early", SLEEPS_A_FRAME_EARLY_PXP, "sleep-buffer-constant",
                   "asked for sleep in a process call while the buffer of output \"Env Out\" (pin 1), "},
        BrokenCase{"stream_sleeps_a_frame_early", SLEEPS_A_FRAME_EARLY_PXP, "streaming-inputs",
                   "asked for sleep in a process call while the buffer of output \"Env Out\" (pin 1), "},
        BrokenCase{"stray_status", STRAY_STATUS_PXP, "host-calls",
                   "hostSetPinStatus named pin index 2, outside its 2 pins"},
        BrokenCase{"negative_status", NEGATIVE_STATUS_PXP, "host-calls", "hostSetPinStatus named pin index -1"},
        BrokenCase{"past_event", PAST_EVENT_PXP, "host-calls", "stamped an event 1 frame before the current clock"},
        BrokenCase{"unknown_status", UNKNOWN_STATUS_PXP, "host-calls",
                   "hostSetPinStatus announced status 99 on output \"Env Out\" (pin 1), which the host does not know"},
        BrokenCase{"handler_swap", HANDLER_SWAP_PXP, "host-calls",
                   "changed its interface record's eventHandler after makeModule returned"},
        BrokenCase{"linked_event", LINKED_EVENT_PXP, "host-calls",
                   "hostAddEvent handed over an event whose link is not null"},
        BrokenCase{"allocating", ALLOCATING_PXP, "no-allocation-in-process", "allocated memory"},
        BrokenCase{"prints", PRINTS_PXP, "no-output-in-process",
                   " wrote 18 bytes to standard output or standard error (\"follower: level "},
        BrokenCase{"locale", LOCALE_PXP, "process-state",
                   "open (dispatcher opcode 0) changed the process locale from "},
        BrokenCase{
            "ignores_signals", IGNORES_SIGNALS_PXP, "process-state",
            "open (dispatcher opcode 0) changed the handling of signal 2 (Interrupt) from the default to ignored"},
        BrokenCase{"thread_locale", THREAD_LOCALE_PXP, "process-state",
                   ") changed the calling thread's locale (uselocale)"},
        // Rules broken only after a while: the checks made for them play one
        // session longer than any other check plays an instance.
        BrokenCase{"prints_late", PRINTS_LATE_PXP, "no-output-in-process",
                   ") wrote 30 bytes to standard output or standard error (\"follower: 8"},
        BrokenCase{"prints_late_in_event", PRINTS_LATE_IN_EVENT_PXP, "no-output-in-process",
                   "its event handler wrote "},
        BrokenCase{"handler_late", HANDLER_LATE_PXP, "process-state",
                   ") changed the handling of signal 10 (User defined signal 1) from the default to a handler"},
        BrokenCase{"mask_late", MASK_LATE_PXP, "process-state",
                   ") changed the signal mask (blocked signal 12 (User defined signal 2))"},
        BrokenCase{"locale_late", LOCALE_LATE_PXP, "process-state",
                   ") changed the process locale from \"C\" to \"C.UTF-8\" (setlocale)"},
        BrokenCase{"blocks_signals", BLOCKS_SIGNALS_PXP, "process-state",
                   ") changed the signal mask (blocked signal 1 (Hangup), signal 2 (Interrupt)"},
        BrokenCase{"fragile", FRAGILE_PXP, "hostile-inputs", CRASHED},
        BrokenCase{"stubborn", STUBBORN_PXP, "hostile-inputs", "hung: a call into the module did not return"},
        BrokenCase{"slow", SLOW_PXP, "rates-and-block-sizes", "too slow: a session ran past the time limit", true},
        BrokenCase{"exits", EXITS_PXP, "host-calls", "the module ended the process itself: it called exit(0)"},
        // Its forged reports and progress lines are not the validator's: the
        // time limit still ends the check (hung, or too slow on a machine so
        // loaded that the session had not long begun).
        BrokenCase{"forges_reports", FORGES_REPORTS_PXP, "host-calls", "--timeout)", true},
        BrokenCase{"throws", THROWS_PXP, "host-calls",
                   "the module threw an exception across the boundary (std::runtime_error: the follower gave up)"},
        // Streamed inputs: the rules of the other checks hold while the host
        // writes the inputs' buffers itself.
        BrokenCase{"stream_writes_input", STREAM_WRITES_INPUT_PXP, "streaming-inputs",
                   ") wrote into the buffer of input \"Signal In\" (pin 0): the sample at "},
        BrokenCase{"stream_nan_crash", STREAM_NAN_CRASH_PXP, "streaming-inputs", CRASHED},
        BrokenCase{"stream_divides", STREAM_DIVIDES_PXP, "streaming-inputs", "\"Signal Out\" is nan V at "},
        BrokenCase{"stream_eager_sleep", STREAM_EAGER_SLEEP_PXP, "streaming-inputs",
                   "asleep, it holds \"Signal Out\" at "},
        BrokenCase{"stream_running_status", STREAM_RUNNING_STATUS_PXP, "streaming-inputs",
                   "hostSetPinStatus announced status 3 on output \"Signal Out\" (pin 2)"},
        BrokenCase{"stream_overrun", OVERRUN_PXP, "streaming-inputs", " of output \"Env Out\" (pin 1)"}),
    [](const auto &param) { return std::string(param.param.fixture); });

// What the streaming check says beside its rules: a NaN burst may leave
// the output NaN, and a module without signal inputs has nothing to take.
TEST(Validator, TheStreamingCheckPassesWhatItAllowsAndSaysSo) {
    const struct {
        const char *path, *note;
    } cases[] = {
        {STREAM_SCALER_PXP, "; after a NaN burst the output was NaN or infinite in "},
        {STREAM_NO_SIGNAL_INPUT_PXP,
         "the module has no signal input (DT_FSAMPLE, DR_IN), so there is nothing to stream"},
    };
    for (const auto &c : cases) {
        v::Options options;
        options.seed = 12;
        options.iterations = 3;
        options.only = {"streaming-inputs"};
        const v::CheckResult r = run(c.path, options).at("streaming-inputs");
        EXPECT_EQ(r.status, v::CheckResult::Pass) << c.path << ": " << r.message;
        EXPECT_NE(r.note.find(c.note), std::string::npos) << r.note;
        EXPECT_TRUE(r.warnings.empty()) << c.path;
    }
}

// The streaming check's signals are what its messages call them, segment
// after segment, the same in any blocks and without allocating: the
// squares exactly full scale for their half periods from their first
// frame, the noise within the panel's range, the NaN burst within its
// frames alone, over noise that is otherwise the plain noise of its seed.
TEST(Validator, TheStreamedSignalsAreWhatTheirMessagesSay) {
    const float rate = 44100.0f;
    std::vector<v::StreamSegment> segments;
    uint64_t from = 0;
    auto add = [&](v::StreamSignal signal, uint64_t frames) {
        v::StreamSegment s;
        s.from = from;
        s.frames = frames;
        s.signal = signal;
        segments.push_back(s);
        from += frames;
    };
    add(v::StreamSignal::square(3, rate), 600);
    add(v::StreamSignal::dc(0.25f), 300);
    add(v::StreamSignal::noise(0.0f, 1.0f, 9), 5000);
    v::StreamSignal burst = v::StreamSignal::noise(-1.0f, 1.0f, 9);
    burst.burstFrom = 700;
    burst.burstFrames = 90;
    add(burst, 2000);
    add(v::StreamSignal::square(317, rate), 3000);
    add(v::StreamSignal::silence(), 500);
    const std::string said[] = {"a full-scale square, 10 V and -10 V, at 7350 Hz",
                                "DC 2.5 V",
                                "white noise from 0 V to 10 V",
                                "white noise from -10 V to 10 V with a burst of NaN and infinite samples from "
                                "0.14966 s to 0.151701 s",
                                "a full-scale square, 10 V and -10 V, at 69.558 Hz",
                                "silence (0 V)"};
    for (size_t k = 0; k < segments.size(); ++k) EXPECT_EQ(v::describeSegment(segments[k], rate), said[k]);

    auto play = [&](int32_t block) {
        v::SignalStream stream(segments, rate);
        std::vector<float> out(static_cast<size_t>(from));
        const bool counting = v::allocations::available();
        const uint64_t before = v::allocations::count();
        if (counting) v::allocations::setCounting(true);
        for (uint64_t done = 0; done < from; done += static_cast<uint64_t>(block))
            stream.fill(out.data() + done,
                        static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(block), from - done)));
        if (counting) v::allocations::setCounting(false);
        EXPECT_EQ(v::allocations::count(), before) << "in blocks of " << block;
        EXPECT_GE(stream.firstNonFinite(), segments[3].from + 700);
        EXPECT_LT(stream.firstNonFinite(), segments[3].from + 790);
        return out;
    };
    const std::vector<float> s = play(64);
    for (int32_t block : {1, 7, 4096}) {
        const std::vector<float> t = play(block);
        EXPECT_EQ(std::memcmp(s.data(), t.data(), s.size() * sizeof(float)), 0) << "in blocks of " << block;
    }
    for (uint64_t n = 0; n < 600; ++n) ASSERT_EQ(s[n], n / 3 % 2 == 0 ? 1.0f : -1.0f) << "frame " << n;
    for (uint64_t n = 600; n < 900; ++n) ASSERT_EQ(s[n], 0.25f) << "frame " << n;
    for (uint64_t n = 900; n < 5900; ++n) ASSERT_TRUE(s[n] >= 0.0f && s[n] <= 1.0f) << "frame " << n;
    v::SignalStream plain({{0, 0, v::StreamSignal::noise(-1.0f, 1.0f, 9)}}, rate);
    std::vector<float> noise(2000);
    plain.fill(noise.data(), 2000);
    size_t replaced = 0;
    for (size_t i = 0; i < 2000; ++i) {
        const float x = s[5900 + i];
        if (std::isfinite(x)) {
            ASSERT_EQ(x, noise[i]) << "frame " << 5900 + i;
            continue;
        }
        ASSERT_TRUE(i >= 700 && i < 790) << "frame " << 5900 + i;
        ++replaced;
    }
    EXPECT_GT(replaced, 20u);
    EXPECT_LT(replaced, 70u);
    for (uint64_t n = 7900; n < 10900; ++n) ASSERT_EQ(s[n], (n - 7900) / 317 % 2 == 0 ? 1.0f : -1.0f) << "frame " << n;
    for (uint64_t n = 10900; n < from; ++n) ASSERT_EQ(s[n], 0.0f) << "frame " << n;
}

// Every check watches the shared state around every call into the module:
// the real-time check, ten seconds at 48000 Hz, sees what each of these
// does after two (or ten), and names the call, the frame and its time.
TEST(Validator, AnyCheckThatRunsLongEnoughSeesTheSharedStateBroken) {
    const struct {
        const char *path, *says, *when;
    } cases[] = {
        {PRINTS_LATE_PXP, "a process call wrote 31 bytes to standard output or standard error (\"follower: 48",
         " s at 48000 Hz) of session 0 of seed 6; that is I/O on the audio thread"},
        {PRINTS_LATE_IN_EVENT_PXP, "its event handler wrote ", " s at 48000 Hz) of session 0 of seed 6; that is I/O"},
        {MASK_LATE_PXP, "a process call changed the signal mask (blocked signal 12 (User defined signal 2))",
         " s at 48000 Hz) of session 0 of seed 6; the host's locale and signals are its own"},
        {LOCALE_LATE_PXP, "a process call changed the process locale from \"C\" to \"C.UTF-8\"",
         " s at 48000 Hz) of session 0 of seed 6; the host's locale and signals are its own"},
        // Looked at every 1024 calls: named by the calls between.
        {HANDLER_LATE_PXP,
         "a process call or event changed the handling of signal 10 (User defined signal 1) from the default to a "
         "handler (sigaction), one of the module's process calls and events 1025 to 2048 (looked at every 1024 and at "
         "the check's end), the first, at frame ",
         " s at 48000 Hz) of session 0 of seed 6; the host's locale"},
    };
    for (const auto &c : cases) {
        v::Options options;
        options.seed = 6;
        options.only = {"real-time", "pin-descriptions"};
        const auto results = run(c.path, options);
        const v::CheckResult &r = results.at("real-time");
        ASSERT_EQ(r.status, v::CheckResult::Fail) << c.path << "\n" << describe(results);
        EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
        EXPECT_NE(r.message.find(c.when), std::string::npos) << r.message;
        EXPECT_GE(r.frame, 96000 - 64) << r.message; // the first frame of the call that did it, or later
        EXPECT_EQ(results.at("pin-descriptions").status, v::CheckResult::Pass) << describe(results);
    }
}

// Once a check has hung, the later ones run with a short time limit and
// say so: a module that hangs in every check costs one full limit.
TEST(Validator, AfterAHangTheLaterChecksRunWithAShortenedTimeLimit) {
    v::Options options;
    options.seed = 2;
    options.iterations = 3;
    options.timeoutSeconds = 4;
    options.only = {"module-info", "real-time", "instances", "rates-and-block-sizes", "pin-descriptions"};
    const std::vector<v::Report> reports = v::runChecks(SPINS_LATE_PXP, options);
    ASSERT_EQ(reports.size(), 5u);
    std::string all;
    for (const v::Report &r : reports) all += v::formatReport(r) + "\n";
    EXPECT_EQ(reports[0].result.status, v::CheckResult::Pass) << all;
    EXPECT_EQ(reports[1].result.status, v::CheckResult::Fail) << all;
    EXPECT_NE(reports[1].result.message.find("hung: a call into the module did not return for "), std::string::npos)
        << all;
    EXPECT_NE(reports[1].result.message.find(" s (the limit is 4 s, --timeout), killed in session 0"),
              std::string::npos)
        << all;
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(reports[i].result.status, v::CheckResult::Fail) << all;
        EXPECT_NE(reports[i].result.message.find(
                      " s (the limit is 1 s, shortened from 4 s (--timeout) after real-time hung), killed in session "),
                  std::string::npos)
            << all;
    }
    EXPECT_EQ(reports[4].result.status, v::CheckResult::Pass) << all;
    EXPECT_EQ(reports[4].result.note, "run with a time limit of 1 s a session, shortened from 4 s (--timeout) after "
                                      "real-time hung")
        << all;
}

TEST(Validator, AModuleSlowerThanRealTimeFailsTheRealTimeCheck) {
    v::Options options;
    options.seed = 9;
    options.only = {"real-time"};
    const v::CheckResult slow = run(SLOW_PXP, options).at("real-time");
    ASSERT_EQ(slow.status, v::CheckResult::Fail) << slow.message;
    EXPECT_NE(slow.message.find("slower than real time: real-time factor 0."), std::string::npos) << slow.message;
    EXPECT_NE(slow.message.find("session 0 of seed 9"), std::string::npos) << slow.message;
}

TEST(Validator, AStampFarAheadIsAWarningNotAFailure) {
    v::Options options;
    options.seed = 4;
    options.iterations = 3;
    options.only = {"host-calls"};
    const v::CheckResult r = run(FAR_EVENT_PXP, options).at("host-calls");
    EXPECT_EQ(r.status, v::CheckResult::Pass) << r.message;
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_NE(r.warnings[0].find("2147483653 frames ahead, 2^31 or more"), std::string::npos) << r.warnings[0];
    EXPECT_NE(r.warnings[0].find("of seed 4"), std::string::npos) << r.warnings[0];
}

TEST(Validator, WritingPastTheInfoRecordFailsModuleInfo) {
    v::Options options;
    options.only = {"module-info", "pin-descriptions"};
    const auto results = run(INFO_OVERRUN_PXP, options);
    const v::CheckResult &r = results.at("module-info");
    ASSERT_EQ(r.status, v::CheckResult::Fail) << describe(results);
    EXPECT_NE(r.message.find("getModuleProperties(0) wrote 64 bytes past the end of the module information record"),
              std::string::npos)
        << r.message;
    EXPECT_EQ(results.at("pin-descriptions").status, v::CheckResult::Pass) << describe(results);
}

// One frame short of a buffer is short: the module asks for sleep with
// block size - 1 frames of its new value out, which both checks that watch
// for sleep refuse, saying so.
TEST(Validator, ASleepOneFrameShortOfTheBufferFails) {
    for (const char *check : {"sleep-buffer-constant", "streaming-inputs"}) {
        v::Options options;
        options.seed = 31;
        options.iterations = 3;
        options.only = {check};
        const v::CheckResult r = run(SLEEPS_A_FRAME_EARLY_PXP, options).at(check);
        ASSERT_EQ(r.status, v::CheckResult::Fail) << check << ": " << r.message;
        std::smatch m;
        const std::regex said("the buffer of .*, ([0-9]+) frames, holds more than one value: only its last ([0-9]+) "
                              "frames are one");
        ASSERT_TRUE(std::regex_search(r.message, m, said)) << r.message;
        EXPECT_EQ(std::stol(m[2]) + 1, std::stol(m[1])) << r.message;
    }
}

// The first index past the pins is asked for too: a module that writes the
// host's record there, though it answers that there is no such pin, fails.
TEST(Validator, WritingTheRecordJustPastThePinsFailsPinDescriptions) {
    v::Options options;
    options.only = {"pin-descriptions"};
    const v::CheckResult r = run(DESCRIBES_PAST_THE_LIST_PXP, options).at("pin-descriptions");
    ASSERT_EQ(r.status, v::CheckResult::Fail) << r.message;
    EXPECT_NE(r.message.find("modGetPinProperties(2) past the list answered 0 and wrote the record"), std::string::npos)
        << r.message;
}

// Whatever stops the module loading or making an instance: the first check
// chosen fails with the cause, the others are skipped, nothing hangs.
TEST(Validator, AModuleThatCannotBeInstantiatedFailsTheFirstCheckAndSkipsTheRest) {
    const struct {
        const char *path;
        const char *says;
    } cases[] = {
        {NULL_DISPATCHER_PXP, "the record makeModule(0, 1) returned has a null dispatcher"},
        {CRASH_ON_LOAD_PXP, CRASHED_LOADING},
        {HANG_ON_LOAD_PXP, "hung: a call into the module did not return"},
        {__FILE__, "the library would not load: "},
    };
    for (const auto &c : cases) {
        v::Options options;
        options.timeoutSeconds = 1;
        options.only = {"dispatcher-opcodes", "module-info", "real-time"};
        const std::vector<v::Report> reports = v::runChecks(c.path, options);
        ASSERT_EQ(reports.size(), 3u) << c.path;
        EXPECT_STREQ(reports[0].check->name, "dispatcher-opcodes");
        EXPECT_EQ(reports[0].result.status, v::CheckResult::Fail) << c.path;
        EXPECT_NE(reports[0].result.message.find("the module cannot be loaded and instantiated: "), std::string::npos)
            << reports[0].result.message;
        EXPECT_NE(reports[0].result.message.find(c.says), std::string::npos) << reports[0].result.message;
        for (size_t i = 1; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].result.status, v::CheckResult::Skip) << c.path << " " << reports[i].check->name;
            EXPECT_NE(reports[i].result.message.find("(see dispatcher-opcodes)"), std::string::npos)
                << reports[i].result.message;
        }
    }
}

#if defined(__linux__)
// Processes whose /proc file `file` ("maps", "cmdline") holds `text`.
int processesWith(const std::string &text, const char *file) {
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends while its file is read (ESRCH) is not left.
        try {
            std::ifstream in(entry.path() / file, std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (content.find(text) != std::string::npos) ++n;
        } catch (const std::exception &) {}
    }
    return n;
}

// Gone, or going: a process killed a moment ago may still be listed.
bool noneLeft(const std::string &text, const char *file) {
    for (int i = 0; i < 200; ++i) {
        if (processesWith(text, file) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A module that starts processes fails the check that first sees it, the
// rest are not run (each would start more), and nothing it started is left:
// not the copies of a fork, not a helper that would outlive the run.
TEST(Validator, AModuleThatStartsProcessesFailsOnceAndLeavesNoneBehind) {
    const struct {
        const char *path, *failing, *says, *skip;
    } cases[] = {
        {FORKS_IN_OPEN_PXP, "module-info",
         "the module started a process of its own (a fork, or a program run with "
         "system() or the like) in its dispatcher (opcode 0)",
         "not run: the module starts processes of its own (see module-info)"},
        {FORKS_IN_PROCESS_PXP, "instances", ") in a process call in session ",
         "not run: the module starts processes of its own (see instances)"},
        {SPAWNS_HELPER_PXP, "module-info", ") in its dispatcher (opcode 0)",
         "not run: the module starts processes of its own (see module-info)"},
    };
    // Other tests load the same fixtures at the same time: this one runs a
    // copy of its own, so that the processes it looks for are its own.
    const std::filesystem::path own =
        std::filesystem::temp_directory_path() / ("px-validate-processes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(own);
    for (const auto &fixture : cases) {
        auto c = fixture;
        const std::string copy = (own / std::filesystem::path(fixture.path).filename()).string();
        std::filesystem::copy_file(fixture.path, copy, std::filesystem::copy_options::overwrite_existing);
        c.path = copy.c_str();
        v::Options options;
        options.timeoutSeconds = 2;
        options.iterations = 2;
        options.only = {"module-info", "instances", "host-calls"};
        const auto started = std::chrono::steady_clock::now();
        const std::vector<v::Report> reports = v::runChecks(c.path, options);
        // The helper sleeps 40 s: the run did not wait for it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.path;
        ASSERT_EQ(reports.size(), 3u) << c.path;
        bool failed = false;
        for (const v::Report &r : reports) {
            if (r.check->name == std::string(c.failing)) {
                failed = true;
                EXPECT_EQ(r.result.status, v::CheckResult::Fail) << r.result.message;
                EXPECT_NE(r.result.message.find(c.says), std::string::npos) << r.result.message;
            } else if (failed) {
                EXPECT_EQ(r.result.status, v::CheckResult::Skip) << r.check->name << ": " << r.result.message;
                EXPECT_EQ(r.result.message, c.skip);
            } else {
                EXPECT_EQ(r.result.status, v::CheckResult::Pass) << r.check->name << ": " << r.result.message;
            }
        }
        EXPECT_TRUE(failed) << c.path;
        EXPECT_TRUE(noneLeft(c.path, "maps")) << c.path << ": a copy of a check's process is left";
        EXPECT_TRUE(noneLeft("40.0172", "cmdline")) << c.path << ": the helper is left";
    }
    std::filesystem::remove_all(own);
}
#endif

// A fault in the library's destructors fails the check whose process
// unloaded it, by that phase; the checks after it end without unloading,
// so that a hang there costs one time limit.
TEST(Validator, AFaultWhileTheLibraryUnloadsIsNamedSo) {
    const struct {
        const char *path, *says;
    } cases[] = {
        {HANGS_AT_UNLOAD_PXP, "hung: a call into the module did not return for "},
#if defined(VALIDATE_TEST_SANITIZED)
        {CRASHES_AT_UNLOAD_PXP, "the check's process ended with status 1"},
#else
        {CRASHES_AT_UNLOAD_PXP, "crashed with signal 11 (Segmentation fault)"},
#endif
        {EXITS_AT_UNLOAD_PXP, "the module ended the process itself: it called exit(3)"},
    };
    for (const auto &c : cases) {
        v::Options options;
        options.timeoutSeconds = 1;
        options.iterations = 2;
        options.only = {"module-info", "pin-descriptions", "host-calls"};
        const auto results = run(c.path, options);
        const v::CheckResult &r = results.at("module-info");
        ASSERT_EQ(r.status, v::CheckResult::Fail) << describe(results);
        EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
        EXPECT_NE(r.message.find(" while the library was unloading, after the check itself had passed"),
                  std::string::npos)
            << r.message;
        EXPECT_EQ(results.at("pin-descriptions").status, v::CheckResult::Pass) << describe(results);
        EXPECT_EQ(results.at("host-calls").status, v::CheckResult::Pass) << describe(results);
    }
}

// A module that closes every descriptor it did not open takes the
// validator's report channel with it: said so, not taken for an exit.
TEST(Validator, AModuleClosingTheReportChannelIsNamed) {
    v::Options options;
    options.only = {"module-info", "instances"};
    const std::vector<v::Report> reports = v::runChecks(CLOSES_DESCRIPTORS_PXP, options);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].result.status, v::CheckResult::Fail);
    EXPECT_NE(
        reports[0].result.message.find("the module closed or replaced the validator's report channel (descriptor "),
        std::string::npos)
        << reports[0].result.message;
    EXPECT_NE(reports[0].result.message.find(") in its dispatcher (opcode 0)"), std::string::npos)
        << reports[0].result.message;
    EXPECT_EQ(reports[1].result.status, v::CheckResult::Skip);
    EXPECT_EQ(reports[1].result.message, "not run: the module closes descriptors it did not open (see module-info)");
}

TEST(Validator, TheReferenceCheckSkipsOtherModules) {
    v::Options options;
    options.only = {"matches-reference"};
    const v::CheckResult r = run(NAN_PXP, options).at("matches-reference");
    EXPECT_EQ(r.status, v::CheckResult::Skip);
    EXPECT_NE(r.message.find("JTB_8stageEnv1"), std::string::npos);
}

#ifdef PXHOST_BIN
// The command line as a user sees it: lines, totals and exit status.
struct Outcome {
    int status;
    std::string out;
};

Outcome pxhost(const std::string &arguments) {
    const std::string command = std::string(PXHOST_BIN) + " " + arguments + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    Outcome o{-1, {}};
    if (pipe == nullptr) return o;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) o.out.append(buffer, n);
    const int raw = pclose(pipe);
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return o;
}

std::string lastLine(const std::string &text, const char *notStarting = "pxhost:") {
    std::string last;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(from, end - from);
        if (!line.empty() && line.rfind(notStarting, 0) != 0) last = line;
        from = end + 1;
    }
    return last;
}

TEST(ValidateCommand, PrintsOneLinePerCheckAndTheTotals) {
    // A check named twice runs once.
    Outcome good = pxhost(std::string("validate ") + ENVELOPE_PXP +
                          " --iterations 2 --seed 3 --only module-info,clock-wrap --only module-info");
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_NE(good.out.find("PASS module-info\nPASS clock-wrap\n"), std::string::npos) << good.out;
    EXPECT_EQ(lastLine(good.out), "2 passed, 0 failed") << good.out;

    EXPECT_EQ(good.out.find("running "), std::string::npos) << "progress on a pipe: " << good.out;

    Outcome bad =
        pxhost(std::string("validate ") + NAN_PXP + " --iterations 2 --only finite-output-and-rest,matches-reference");
    EXPECT_EQ(bad.status, 1) << bad.out;
    EXPECT_NE(bad.out.find("FAIL finite-output-and-rest: "), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("; rerun with --seed 1 --only finite-output-and-rest\n"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("SKIP matches-reference: "), std::string::npos) << bad.out;
    EXPECT_EQ(lastLine(bad.out), "0 passed, 1 failed") << bad.out;
}

// The checks that hold a module to its model run in full only where the
// validator has one, found by the module's id: another module with a
// "Gate In" (here a gate follower whose fault lies elsewhere) gets the
// finite-output part, a note that says what was left out, and a SKIP of
// the reference with the reason.
TEST(Validator, ModelChecksOnlyWhereTheModelIsKnown) {
    v::Options options;
    options.iterations = 2;
    options.only = {"finite-output-and-rest", "matches-reference"};
    const auto other = run(RESTLESS_PXP, options);
    const v::CheckResult &rest = other.at("finite-output-and-rest");
    EXPECT_EQ(rest.status, v::CheckResult::Pass) << describe(other);
    EXPECT_NE(rest.note.find("holds none for TEST_brokenFollower"), std::string::npos) << rest.note;
    const v::CheckResult &reference = other.at("matches-reference");
    EXPECT_EQ(reference.status, v::CheckResult::Skip) << describe(other);
    EXPECT_NE(reference.message.find("no model of TEST_brokenFollower"), std::string::npos) << reference.message;

    const auto envelope = run(ENVELOPE_PXP, options);
    EXPECT_EQ(envelope.at("finite-output-and-rest").status, v::CheckResult::Pass) << describe(envelope);
    EXPECT_EQ(envelope.at("finite-output-and-rest").note, "") << describe(envelope);
    EXPECT_EQ(envelope.at("matches-reference").status, v::CheckResult::Pass) << describe(envelope);
}

// --only takes one list a time: the module named after it is the module.
TEST(ValidateCommand, OnlyBeforeTheModule) {
    for (const std::string &args : {std::string("--only module-info,instances ") + ENVELOPE_PXP,
                                    std::string("--only module-info --only instances ") + ENVELOPE_PXP}) {
        const Outcome o = pxhost("validate " + args);
        EXPECT_EQ(o.status, 0) << args << "\n" << o.out;
        EXPECT_NE(o.out.find("PASS module-info\nPASS instances\n"), std::string::npos) << args << "\n" << o.out;
    }
}

TEST(ValidateCommand, BadInputIsOneLineAndStatusTwo) {
    const struct {
        std::string arguments, says;
    } cases[] = {
        {"validate /nonexistent/module.pxp", "no such module library"},
        {std::string("validate ") + ENVELOPE_PXP + " --only no-such-check", "no check named 'no-such-check'"},
        {std::string("validate ") + ENVELOPE_PXP + " --iterations 0", "iterations"},
        {std::string("validate ") + ENVELOPE_PXP + " --seed banana", "seed"},
        // Not taken for the largest seed, which a rerun hint would then name.
        {std::string("validate ") + ENVELOPE_PXP + " --seed -1",
         "--seed takes a whole number, 0 to 18446744073709551615, not '-1'"},
        {std::string("validate ") + ENVELOPE_PXP + " --seed 18446744073709551616", "not '18446744073709551616'"},
        {std::string("validate ") + ENVELOPE_PXP + " --timeout 0", "timeout"},
        {std::string("validate ") + __FILE__, "not a module library"},
        {std::string("validate ") + ENVELOPE_PXP + " --junit /nonexistent/folder/results.xml", "results.xml"},
    };
    for (const auto &c : cases) {
        const Outcome o = pxhost(c.arguments);
        EXPECT_EQ(o.status, 2) << c.arguments << "\n" << o.out;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "more than one line: " << o.out;
    }
}
// What a module prints goes to standard error, never among the results on
// standard output: the JSON document stays whole.
TEST(ValidateCommand, AModulesPrintingNeverReachesTheResults) {
    const std::string command = std::string(PXHOST_BIN) + " validate " + PRINTS_PXP +
                                " --json --seed 3 --iterations 2 --only module-info,no-output-in-process 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << out;
    EXPECT_EQ(j["checks"][0]["status"], "pass") << out;
    EXPECT_EQ(j["checks"][1]["status"], "fail") << out;
}

// The JUnit file never overwrites the module, however it is named, and
// does not share standard output with the results.
TEST(ValidateCommand, JunitIsRefusedWhereItWouldDestroyOrMix) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(::testing::TempDir()) / ("validate-junit-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path module = folder / "m.pxp";
    fs::copy_file(ENVELOPE_PXP, module);
    fs::create_symlink("m.pxp", folder / "link.xml");
    const std::string m = module.string();
    const struct {
        std::string junit, says;
    } cases[] = {
        {m, "--junit " + m + ": is the module library"},
        {(folder / "link.xml").string(), "link.xml: is the module library"},
        {(folder / "." / "m.pxp").string(), "is the module library"},
        {"''", "--junit \"\": an empty file name; name a file"},
        {"-", "--junit -: standard output carries the results; give --junit a file"},
        {"/dev/stdout", "--junit /dev/stdout: standard output carries the results"},
    };
    for (const auto &c : cases) {
        const Outcome o = pxhost("validate " + m + " --only module-info --junit " + c.junit);
        EXPECT_EQ(o.status, 2) << c.junit << "\n" << o.out;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "more than one line: " << o.out;
    }
    std::ifstream original(ENVELOPE_PXP, std::ios::binary), kept(module, std::ios::binary);
    std::ostringstream a, b;
    a << original.rdbuf();
    b << kept.rdbuf();
    EXPECT_TRUE(a.str() == b.str()) << "the module was overwritten";
    fs::remove_all(folder);
}

TEST(ValidateCommand, JsonAndJunitCarryEveryCheck) {
    const std::string junit = ::testing::TempDir() + "validate_junit.xml";
    std::remove(junit.c_str());
    const Outcome o =
        pxhost(std::string("validate ") + STRAY_STATUS_PXP +
               " --json --seed 8 --iterations 2 --only module-info,host-calls,matches-reference --junit " + junit);
    EXPECT_EQ(o.status, 1) << o.out;
    const std::string doc = o.out.substr(0, o.out.rfind("pxhost:"));
    const nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << o.out;
    ASSERT_EQ(j["checks"].size(), 3u) << o.out;
    const struct {
        const char *name, *status;
    } expected[] = {{"module-info", "pass"}, {"host-calls", "fail"}, {"matches-reference", "skip"}};
    for (size_t i = 0; i < 3; ++i) {
        const nlohmann::json &c = j["checks"][i];
        EXPECT_EQ(c["name"], expected[i].name) << c.dump();
        EXPECT_EQ(c["status"], expected[i].status) << c.dump();
        EXPECT_EQ(c["seed"], 8) << c.dump();
        for (const char *key : {"message", "session", "frame"}) EXPECT_TRUE(c.contains(key)) << key << c.dump();
    }
    const nlohmann::json &failed = j["checks"][1];
    EXPECT_TRUE(failed["session"].is_number_integer()) << failed.dump();
    EXPECT_TRUE(failed["frame"].is_number_integer()) << failed.dump();
    EXPECT_EQ(failed["rerun"], "--seed 8 --only host-calls") << failed.dump();
    EXPECT_EQ(j["totals"]["failed"], 1) << o.out;

    std::ifstream in(junit);
    ASSERT_TRUE(in.good()) << junit;
    std::stringstream xml;
    xml << in.rdbuf();
    const std::string x = xml.str();
    EXPECT_NE(x.find("<testsuite name=\"pxhost validate "), std::string::npos) << x;
    EXPECT_NE(x.find("tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\""), std::string::npos) << x;
    EXPECT_NE(x.find("<testcase classname=\"pxhost.validate\" name=\"host-calls\""), std::string::npos) << x;
    EXPECT_NE(x.find("<failure message=\"hostSetPinStatus named pin index 2"), std::string::npos) << x;
    EXPECT_NE(x.find("<skipped message=\""), std::string::npos) << x;
    std::remove(junit.c_str());
}

// Checks run in this process (as on Windows) are timed by a thread of the
// validator's: a hang ends the run with the check named, never a hung run.
TEST(ValidateCommand, AHangOrAnExitInProcessEndsTheRunAsAFailureNamingTheCheck) {
    const struct {
        const char *path, *check, *says;
    } cases[] = {
        {STUBBORN_PXP, "hostile-inputs", "hung: a session ran past the time limit of 1 s (--timeout) in session "},
        {EXITS_PXP, "host-calls", "the module ended the process itself: it called exit() in session "},
        // Past the C library's fork: the copy ends at its first return into
        // the validator, and the original sees it has a child.
        {FORKS_IN_PROCESS_PXP, "host-calls", "the module started a process of its own (fork) in session "},
    };
    for (const auto &c : cases) {
        const Outcome o = pxhost(std::string("validate ") + c.path +
                                 " --in-process --timeout 1 --seed 5 --iterations 3 --only module-info," + c.check);
        EXPECT_EQ(o.status, 1) << o.out;
        EXPECT_NE(o.out.find("PASS module-info\n"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find(std::string("FAIL ") + c.check + ": " + c.says), std::string::npos) << o.out;
    }
}

// The module's texts are read into a guarded record: a module writing past
// it is named, not a crash of the tool.
TEST(InfoCommand, AModuleWritingPastItsInfoRecordIsOneLineAndStatusOne) {
    for (const char *command : {"info ", "render "}) {
        const Outcome o = pxhost(command + std::string(INFO_OVERRUN_PXP));
        EXPECT_EQ(o.status, 1) << command << o.out;
        EXPECT_NE(o.out.find("wrote 64 bytes past the end of the module information record"), std::string::npos)
            << command << o.out;
        EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << command << "more than one line: " << o.out;
    }
}

#if defined(__linux__)
// The processes validate runs a check in, as the kernel lists them.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
}

// However validate ends, killed outright included, the process of the check
// it was running ends with it: a hung module is not left spinning.
TEST(ValidateCommand, ItsCheckProcessEndsWithIt) {
    for (const int sig : {SIGTERM, SIGKILL}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(PXHOST_BIN, "pxhost", "validate", STUBBORN_PXP, "--timeout", "60", "--only", "hostile-inputs",
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        // Well into the hang: the same check process for a while.
        std::vector<pid_t> children, before;
        for (int i = 0, same = 0; i < 1000 && same < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            children = childrenOf(pid);
            same = children.size() == 1 && children == before ? same + 1 : 0;
            before = children;
        }
        ASSERT_EQ(children.size(), 1u) << "signal " << sig;
        ::kill(pid, sig);
        int raw = 0;
        ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            gone = ::kill(children[0], 0) != 0;
        }
        EXPECT_TRUE(gone) << "signal " << sig << ": the check's process " << children[0] << " still runs";
        if (!gone) ::kill(children[0], SIGKILL);
    }
}
#endif
#endif

} // namespace
