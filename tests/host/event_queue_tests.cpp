// The host core's event queue: the order in which it hands out events
// (against a plain sorted list of them, with the module adding its own while
// it runs), the bound on what the module may queue, and a large schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_module.h"

namespace {

using pxhost::Instance;
using pxhost::TraceEntry;
using pxtest::Harness;
using pxtest::TestModule;
using pxtest::TestModuleConfig;

void *callPointer() {
    PXModuleCall operation = &TestModule::scheduled;
    void *pointer = nullptr;
    std::memcpy(&pointer, &operation, sizeof pointer);
    return pointer;
}

// An EV_CALL event that names itself in value1.
PXEvent callEvent(int32_t id) { return PXEvent{0, EV_CALL, id, 0, callPointer(), nullptr}; }

TestModuleConfig running() {
    TestModuleConfig config;
    config.descriptions = pxtest::descs(1);
    config.openWith = &TestModule::processA;
    return config;
}

// What the module queues on its n-th process call (`count` frames) or n-th
// event: offsets from its clock, the same for the host and the model. A
// process call queues into frames it covers, at its own clock and past its
// end; an event at its own clock and a little later.
std::vector<uint32_t> additions(uint64_t seed, bool fromProcess, uint64_t n, int32_t count) {
    std::mt19937_64 random(seed * 1000003u + n * 2 + (fromProcess ? 1 : 0));
    std::vector<uint32_t> offsets;
    const auto how = random() % 8;
    const size_t many = how < 4 ? 0 : how < 7 ? 1 : 3;
    for (size_t i = 0; i < many; ++i) {
        const auto pick = random() % 3;
        if (pick == 0) offsets.push_back(0);
        else if (fromProcess && pick == 1)
            offsets.push_back(static_cast<uint32_t>(random() % static_cast<uint64_t>(count)));
        else offsets.push_back(static_cast<uint32_t>(random() % 150));
    }
    return offsets;
}

// "e<id>@<clock>" for an event, "p<start>+<count>@<clock>" for a process call.
std::string eventMark(int64_t id, uint64_t clock) {
    std::string s = "e";
    s += std::to_string(id);
    s += '@';
    s += std::to_string(clock);
    return s;
}

std::string processMark(int64_t start, int64_t count, uint64_t clock) {
    std::string s = "p";
    s += std::to_string(start);
    s += '+';
    s += std::to_string(count);
    s += '@';
    s += std::to_string(clock);
    return s;
}

constexpr int32_t kFirstModuleId = 1000000;
constexpr int32_t kModuleEventsAtMost = 3000; // keeps chains of events finite

// The queue as the host first kept it: one vector sorted by (frame,
// sequence), the front erased at each delivery, driven by the same block
// splitting. Records deliveries and process calls as the host's trace does.
class SortedListModel {
public:
    explicit SortedListModel(uint64_t seed) : m_seed(seed) {}

    void schedule(uint64_t frame, int32_t id) { insert(std::max(frame, m_callFrame), id); }

    void runBlock(int32_t frames) {
        const uint64_t end = m_done + static_cast<uint64_t>(frames);
        int32_t position = 0;
        for (;;) {
            while (!m_queue.empty() && m_queue.front().frame < end &&
                   m_queue.front().frame <= m_done + static_cast<uint64_t>(position)) {
                const Entry next = m_queue.front();
                m_queue.erase(m_queue.begin());
                m_callFrame = next.frame;
                log.push_back(eventMark(next.id, next.frame));
                moduleQueues(false, m_events++, 0);
            }
            if (position >= frames) break;
            int32_t to = frames;
            if (!m_queue.empty() && m_queue.front().frame < end)
                to = static_cast<int32_t>(m_queue.front().frame - m_done);
            m_callFrame = m_done + static_cast<uint64_t>(position);
            log.push_back(processMark(position, to - position, m_callFrame));
            moduleQueues(true, m_processCalls++, to - position);
            position = to;
        }
        m_done = end;
        m_callFrame = end;
    }

    std::vector<std::string> log;

private:
    struct Entry {
        uint64_t frame;
        uint64_t sequence;
        int32_t id;
    };

    void insert(uint64_t frame, int32_t id) {
        const Entry e{frame, m_sequence++, id};
        m_queue.insert(std::upper_bound(m_queue.begin(), m_queue.end(), e,
                                        [](const Entry &a, const Entry &b) {
                                            return a.frame != b.frame ? a.frame < b.frame : a.sequence < b.sequence;
                                        }),
                       e);
    }

    void moduleQueues(bool fromProcess, uint64_t n, int32_t count) {
        for (uint32_t offset : additions(m_seed, fromProcess, n, count))
            if (m_nextModuleId < kFirstModuleId + kModuleEventsAtMost) insert(m_callFrame + offset, m_nextModuleId++);
    }

    uint64_t m_seed;
    std::vector<Entry> m_queue;
    uint64_t m_sequence = 0;
    uint64_t m_done = 0;
    uint64_t m_callFrame = 0;
    uint64_t m_events = 0;
    uint64_t m_processCalls = 0;
    int32_t m_nextModuleId = kFirstModuleId;
};

std::vector<std::string> hostLog(const pxhost::Trace &trace) {
    std::vector<std::string> out;
    for (const TraceEntry &e : trace.entries) {
        if (e.kind == TraceEntry::Event) out.push_back(eventMark(e.event.value1, e.clock));
        else if (e.kind == TraceEntry::Process) out.push_back(processMark(e.start, e.count, e.clock));
    }
    return out;
}

// Random schedules between blocks of random length, many events sharing a
// frame, some for frames already done, while the module queues its own from
// process calls (into frames they covered too) and from events.
TEST(EventQueue, DeliversInTheOrderOfASortedList) {
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        std::mt19937_64 random(seed);
        const int32_t blockSize = seed % 3 == 0 ? 1 : seed % 3 == 1 ? 7 : 64;

        TestModuleConfig config = running();
        uint64_t processCalls = 0, events = 0;
        int32_t nextModuleId = kFirstModuleId;
        auto queue = [&](TestModule &m, bool fromProcess, uint64_t n, int32_t count) {
            const uint32_t clock = m.SampleClock();
            for (uint32_t offset : additions(seed, fromProcess, n, count)) {
                if (nextModuleId >= kFirstModuleId + kModuleEventsAtMost) break;
                ASSERT_EQ(m.queueEvent(clock + offset, EV_CALL, nextModuleId++, 0, callPointer()), 1);
            }
        };
        config.onProcess = [&](TestModule &m, int32_t, int32_t count) { queue(m, true, processCalls++, count); };
        config.onCall = [&](TestModule &m) { queue(m, false, events++, 0); };
        Harness h(config, pxtest::tracedOptions(1, blockSize));
        h.host.open();
        h.host.trace().clear();
        pxtest::AssertCapture capture;

        SortedListModel model(seed);
        int32_t nextHostId = 1;
        uint64_t done = 0;
        for (int block = 0; block < 60; ++block) {
            const auto scheduled = random() % 6;
            for (uint64_t i = 0; i < scheduled; ++i) {
                // A few frames only, so that many events meet at one; some have passed.
                const uint64_t frame = done + random() % 12 * 10;
                const uint64_t at = frame >= 30 ? frame - 30 : 0;
                h.host.scheduleEvent(at, callEvent(nextHostId));
                model.schedule(at, nextHostId++);
            }
            const auto frames = static_cast<int32_t>(1 + random() % static_cast<uint64_t>(blockSize));
            h.host.runBlock(frames);
            model.runBlock(frames);
            done += static_cast<uint64_t>(frames);
        }

        const std::vector<std::string> got = hostLog(h.host.trace());
        ASSERT_EQ(got, model.log) << "seed " << seed << ", block size " << blockSize;
        EXPECT_GT(nextModuleId, kFirstModuleId) << "seed " << seed; // the module did take part
        EXPECT_TRUE(capture.reports.empty()) << "seed " << seed;    // each at its time stamp
        EXPECT_TRUE(h.host.breaches().empty()) << "seed " << seed;
    }
}

// Past the bound hostAddEvent answers 0 and the event is gone; the first
// refusal is recorded, later ones are not. What the host schedules does not
// count, and what has been delivered frees its place.
TEST(EventQueue, RefusesModuleEventsPastTheBoundAndRecordsItOnce) {
    constexpr uint32_t kBound = 8;
    TestModuleConfig config = running();
    std::vector<intptr_t> answers;
    config.onProcess = [&](TestModule &m, int32_t, int32_t) {
        // Eleven ahead on each of the first two process calls, for after them.
        if (m.processCalls.size() > 2) return;
        for (int i = 0; i < 11; ++i)
            answers.push_back(
                m.queueEvent(m.SampleClock() + 100 + static_cast<uint32_t>(i), EV_CALL, i, 0, callPointer()));
    };
    auto options = pxtest::tracedOptions(1, 64);
    options.moduleEventBound = kBound;
    Harness h(config, options);
    h.host.open();
    for (int32_t i = 0; i < 20; ++i) h.host.scheduleEvent(300, callEvent(-1 - i));

    h.host.runBlock(64); // the first call: 8 taken, 3 refused
    h.host.runBlock(64); // the second: 8 still waiting, all 11 refused
    ASSERT_EQ(answers.size(), 22u);
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], i < kBound ? 1 : 0) << "call " << i;
    ASSERT_EQ(h.host.breaches().size(), 1u);
    EXPECT_EQ(h.host.breaches()[0].kind, Instance::Breach::EventQueueFull);
    EXPECT_EQ(h.host.breaches()[0].frame, 0u);
    EXPECT_EQ(h.host.breaches()[0].detail, kBound);
    EXPECT_FALSE(h.host.breaches()[0].warning());

    h.host.run(64 * 8);
    EXPECT_EQ(h.module().scheduledRuns.size(), kBound + 20);
    // Delivered, they no longer count.
    answers.clear();
    for (uint32_t i = 0; i < kBound; ++i)
        answers.push_back(h.module().queueEvent(h.module().SampleClock() + i, EV_CALL, 0, 0, callPointer()));
    EXPECT_EQ(answers, std::vector<intptr_t>(kBound, 1));
    EXPECT_EQ(h.host.breaches().size(), 1u);
}

// A schedule of a few hundred thousand events, mostly in frame order with
// stretches out of order, many at one frame and some for frames done, fed
// while the queue drains: each goes out once, at its frame, the ones at one
// frame in the order they were scheduled.
TEST(EventQueue, DeliversALargeScheduleInOrder) {
    struct Seen : pxhost::InstanceObserver {
        std::vector<std::pair<int32_t, uint32_t>> events; // id, clock
        void beforeEvent(Instance &host, const PXEvent &e) override {
            events.emplace_back(e.value1, host.sampleClock());
        }
    } seen;
    pxhost::InstanceOptions options;
    options.pinCount = 1;
    options.blockSize = 1024;
    Harness h(running(), options);
    h.host.setObserver(&seen);
    h.host.open();

    struct Expected {
        uint64_t frame;
        int32_t id;
    };
    std::vector<Expected> expected;
    std::mt19937_64 random(7);
    uint64_t cursor = 8192; // the in-order part runs ahead of the clock
    int32_t id = 0;
    constexpr uint64_t kBlocks = 300;
    for (uint64_t block = 0; block < kBlocks; ++block) {
        const uint64_t done = block * 1024;
        for (int i = 0; i < 1000; ++i) {
            uint64_t frame = 0;
            if (random() % 4 != 0) {
                cursor += random() % 3; // ahead in order, often at the same frame
                frame = cursor;
            } else {
                frame = done + random() % 4096; // anywhere near, passed frames too
                frame = frame >= 2048 ? frame - 2048 : 0;
            }
            h.host.scheduleEvent(frame, callEvent(id));
            expected.push_back({std::max(frame, done), id++});
        }
        h.host.runBlock(1024);
    }
    uint64_t last = 0;
    for (const Expected &e : expected) last = std::max(last, e.frame);
    if (last >= h.host.framesDone()) h.host.run(last + 1 - h.host.framesDone());

    std::stable_sort(expected.begin(), expected.end(),
                     [](const Expected &a, const Expected &b) { return a.frame < b.frame; });
    ASSERT_EQ(seen.events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(seen.events[i].first, expected[i].id) << "delivery " << i;
        ASSERT_EQ(seen.events[i].second, static_cast<uint32_t>(expected[i].frame)) << "delivery " << i;
    }
    EXPECT_EQ(h.module().scheduledRuns.size(), expected.size());
}

} // namespace
