// JTB_Vca1 as pxhost's tools see it. Its matches-reference plays sessions
// of its own: the host streams random signals into the three signal inputs,
// switches their statuses and "Response" and splits the blocks, with the
// module held to vca1/model/vca_model.h bit for bit: output, sleep
// requests, process-function changes and statuses announced on "Audio Out".
#include <algorithm>
#include <bit>
#include <cstdio>
#include <iterator>
#include <string>

#include "pxhost/model/reference_model.h"
#include "pxhost/validate/script.h"
#include "pxhost/validate/session.h"
#include "vca1/model/vca_model.h"

namespace pxhost::model {
namespace {

using validate::blockSizes;
using validate::CheckContext;
using validate::CheckFailure;
using validate::Rng;
using validate::sampleRates;

constexpr int32_t kInputs[] = {VcaModel::kAudioIn, VcaModel::kGainIn, VcaModel::kLevel};

// What the host writes into one input's buffer: while static, one value;
// while running, a signal of one of a few shapes, in the panel's range or,
// in sessions that ask for it, with NaN, infinities and huge and subnormal
// values mixed in.
class Source {
public:
    enum Shape { Noise, Sweep, Steps };

    // Static from now on, at a value drawn for this pin.
    void settle(Rng &rng, int32_t pin, bool hostile) {
        running = false;
        value = draw(rng, pin, hostile);
    }
    // Running from now on, in a new shape.
    void start(Rng &rng, int32_t pin, bool hostile) {
        running = true;
        m_pin = pin;
        m_hostile = hostile;
        m_shape = static_cast<Shape>(rng.below(3));
        m_lo = pin == VcaModel::kGainIn ? -0.2f : -1.2f;
        m_hi = 1.2f;
        m_at = rng.uniform(m_lo, m_hi);
        // A sweep crosses the range in 20 to 20000 frames.
        m_step = (m_hi - m_lo) / static_cast<float>(rng.between(20, 20000));
        m_left = 0;
        value = m_at;
    }
    float next(Rng &rng) {
        if (!running) return value;
        if (m_hostile && rng.chance(0.01)) return special(rng);
        switch (m_shape) {
        case Noise: return rng.uniform(m_lo, m_hi);
        case Sweep:
            m_at = m_at + m_step;
            if (m_at > m_hi || m_at < m_lo) {
                m_step = -m_step;
                m_at = m_at + m_step + m_step;
            }
            return m_at;
        case Steps:
            if (m_left <= 0) {
                m_at = draw(rng, m_pin, false);
                m_left = rng.between(1, 3000);
            }
            --m_left;
            return m_at;
        }
        return 0.0f;
    }

    bool running = false;
    float value = 0.0f;

private:
    static float special(Rng &rng) {
        static const uint32_t kSpecial[] = {0x7fc00000u, 0xffc00000u, 0x7f800000u, 0xff800000u, 0x7f7fffffu,
                                            0x00000001u, 0x80000001u, 0x00800000u, 0x80000000u, 0x7149f2cau};
        return std::bit_cast<float>(kSpecial[rng.below(std::size(kSpecial))]);
    }
    // The values that tell: 0 V, 5 V, 10 V and either side, the default
    // level, and anything in between.
    static float draw(Rng &rng, int32_t pin, bool hostile) {
        if (hostile && rng.chance(0.1)) return special(rng);
        static const float kExact[] = {0.0f, -0.0f, 0.5f, 1.0f, -1.0f, 1.5f, -0.25f, 0x1.fffffep-1f, 1e-30f};
        if (pin == VcaModel::kLevel && rng.chance(0.4)) return 1.0f;
        if (rng.chance(0.3)) return kExact[rng.below(std::size(kExact))];
        return rng.uniform(pin == VcaModel::kGainIn ? -0.2f : -1.2f, 1.2f);
    }

    Shape m_shape = Noise;
    int32_t m_pin = 0;
    bool m_hostile = false;
    float m_lo = -1.0f, m_hi = 1.0f, m_at = 0.0f, m_step = 0.0f;
    int32_t m_left = 0;
};

// Steps the model along every call the host makes into the module, and
// compares after each.
class Follower : public InstanceObserver {
public:
    Follower(CheckContext &ctx, Instance &inst, float sampleRate, int32_t blockSize)
        : m_ctx(ctx), m_model(blockSize), m_out(static_cast<size_t>(blockSize)), m_rate(sampleRate),
          m_blockSize(blockSize), m_changesAtStart(inst.processFunctionChanges()), m_sleepAtStart(inst.sleepRequests()),
          m_seen(inst.announcements().size()) {}

    void beforeProcess(Instance &inst, int32_t start, int32_t) override {
        m_ctx.where().frame = static_cast<int64_t>(inst.framesDone()) + std::clamp(start, 0, m_blockSize);
        m_ctx.where().inModule = 1;
    }
    void beforeEvent(Instance &inst, const PXEvent &) override {
        m_ctx.where().frame = static_cast<int64_t>(frameNow(inst));
        m_ctx.where().inModule = 1;
    }

    void afterProcess(Instance &inst, int32_t start, int32_t count) override {
        returned();
        if (start < 0 || count <= 0 || start > m_blockSize - count) return;
        const uint64_t base = inst.framesDone();
        m_model.process(inst.buffer(VcaModel::kAudioIn), inst.buffer(VcaModel::kGainIn), inst.buffer(VcaModel::kLevel),
                        inst.enumValue(VcaModel::kResponse), m_out.data(), start, count);
        const float *module = inst.buffer(VcaModel::kAudioOut);
        for (int32_t p = start; p < start + count; ++p) {
            const float a = module[p], b = m_out[static_cast<size_t>(p)];
            if (std::bit_cast<uint32_t>(a) != std::bit_cast<uint32_t>(b) && !(a != a && b != b))
                fail("Audio Out is " + describeSample(a) + " where the reference gives " + describeSample(b) +
                         " (Audio In " + describeSample(inst.buffer(VcaModel::kAudioIn)[p]) + ", Gain In " +
                         describeSample(inst.buffer(VcaModel::kGainIn)[p]) + ", Level " +
                         describeSample(inst.buffer(VcaModel::kLevel)[p]) + ", Response " +
                         std::to_string(inst.enumValue(VcaModel::kResponse)) + ")",
                     base + static_cast<uint64_t>(p));
        }
        char range[64];
        std::snprintf(range, sizeof range, "process(%d, %d)", start, count);
        const uint64_t end = base + static_cast<uint64_t>(start + count);
        if (inst.sleepRequests() - m_sleepAtStart != m_model.sleepRequests())
            fail(std::string(range) + (inst.sleepRequests() - m_sleepAtStart > m_model.sleepRequests()
                                           ? " asked for sleep where the reference does not"
                                           : " did not ask for sleep where the reference does"),
                 end);
        compareHostCalls(inst, range, end);
    }

    void afterEvent(Instance &inst, const PXEvent &event) override {
        returned();
        ++events;
        const uint64_t frame = frameNow(inst);
        if (event.kind == EV_PIN_STATUS) {
            const auto pin = static_cast<int32_t>(reinterpret_cast<intptr_t>(event.pointer));
            const uint32_t position =
                std::min<uint32_t>(inst.sampleClock() - inst.blockStartClock(), static_cast<uint32_t>(m_blockSize - 1));
            m_model.statusChange(pin, event.value1, frame, inst.buffer(VcaModel::kAudioIn)[position],
                                 inst.buffer(VcaModel::kGainIn)[position], inst.buffer(VcaModel::kLevel)[position],
                                 inst.enumValue(VcaModel::kResponse));
        }
        if (inst.sleepRequests() - m_sleepAtStart != m_model.sleepRequests())
            fail("the event handler asked for sleep; the reference asks only after a process call", frame);
        compareHostCalls(inst, "a status change of pin " + std::to_string(reinterpret_cast<intptr_t>(event.pointer)),
                         frame);
    }

    [[noreturn]] void fail(const std::string &what, uint64_t frame) const {
        char where[160];
        std::snprintf(where, sizeof where, ", at frame %llu (%g Hz, block size %d); session %llu of seed %llu",
                      static_cast<unsigned long long>(frame), static_cast<double>(m_rate), m_blockSize,
                      static_cast<unsigned long long>(m_ctx.currentSession()),
                      static_cast<unsigned long long>(m_ctx.options().seed));
        throw CheckFailure(what + where, static_cast<int64_t>(m_ctx.currentSession()), static_cast<int64_t>(frame));
    }

    uint64_t events = 0;

private:
    static uint64_t frameNow(const Instance &inst) {
        return inst.framesDone() + (inst.sampleClock() - inst.blockStartClock());
    }
    void returned() {
        m_ctx.where().inModule = 0;
        m_ctx.where().returns.fetch_add(1, std::memory_order_relaxed);
    }
    void compareHostCalls(Instance &inst, const std::string &call, uint64_t frame) {
        if (inst.processFunctionChanges() - m_changesAtStart != m_model.functionChanges())
            fail(call + " changed the process function where the reference does not, or the other way round", frame);
        const auto &all = inst.announcements();
        for (; m_seen < all.size(); ++m_seen) {
            const Instance::Announcement &a = all[m_seen];
            const size_t k = m_compared++;
            const auto &expected = m_model.announcements();
            const char *name = statusName(a.status) ? statusName(a.status) : "an unknown status";
            if (a.pin != VcaModel::kAudioOut)
                fail(call + " announced " + name + " on pin " + std::to_string(a.pin) + ", not on Audio Out", a.frame);
            if (k >= expected.size())
                fail(call + " announced " + name + " on Audio Out where the reference announces nothing", a.frame);
            if (a.status != expected[k].status || a.frame != expected[k].frame)
                fail(call + " announced " + name + " on Audio Out at frame " + std::to_string(a.frame) +
                         " where the reference announces " + statusName(expected[k].status) + " at frame " +
                         std::to_string(expected[k].frame),
                     a.frame);
        }
        if (m_compared < m_model.announcements().size())
            fail(call + " announced nothing on Audio Out where the reference announces " +
                     statusName(m_model.announcements()[m_compared].status),
                 frame);
    }

    CheckContext &m_ctx;
    VcaModel m_model;
    std::vector<float> m_out;
    float m_rate;
    int32_t m_blockSize;
    uint64_t m_changesAtStart, m_sleepAtStart;
    size_t m_seen;         // of the instance's announcements, since open
    size_t m_compared = 0; // of the model's
};

// One status or value change, at a frame of the block.
struct Change {
    int32_t position;
    int32_t pin;    // an input, or "Response"
    int32_t status; // for an input: ST_RUNNING starts a signal, the others settle it
    int16_t response;
};

void session(CheckContext &ctx, Rng &rng) {
    const float rate = rng.pick(sampleRates());
    const int32_t bs = rng.chance(0.7) ? rng.pick(blockSizes()) : rng.between(1, 4096);
    const bool hostile = rng.chance(0.3);
    // Changes about every `gap` frames: some sessions switch almost every
    // block, others leave time for holds and sleep.
    static const double kGaps[] = {30.0, 300.0, 3000.0, 30000.0};
    const double gap = kGaps[rng.below(4)];
    const auto frames = static_cast<uint64_t>(rng.between(50000, 300000));

    InstanceOptions options;
    options.sampleRate = rate;
    options.blockSize = bs;
    options.guardFrames = 16;
    Instance inst(ctx.library(), options);
    Source sources[3];
    for (int32_t k = 0; k < 3; ++k) {
        const int32_t pin = kInputs[k];
        inst.setStreamed(pin);
        if (rng.chance(0.5)) sources[k].start(rng, pin, hostile);
        else sources[k].settle(rng, pin, hostile);
        // A static stream is announced as such, as a host does for a signal
        // that holds.
        inst.setInitialStatus(pin, sources[k].running ? ST_RUNNING : ST_STATIC);
    }
    auto pickResponse = [&]() -> int16_t {
        if (hostile && rng.chance(0.1)) return static_cast<int16_t>(rng.next());
        return static_cast<int16_t>(rng.below(2));
    };
    inst.setEnum(VcaModel::kResponse, pickResponse());
    // The first frame's samples, which the initial statuses are read at.
    for (int32_t k = 0; k < 3; ++k) inst.buffer(kInputs[k])[0] = sources[k].next(rng);

    inst.open();
    Follower follower(ctx, inst, rate, bs);
    inst.setObserver(&follower);
    inst.announceInitialStatus();
    bool first = true;

    std::vector<Change> changes;
    uint64_t done = 0;
    while (done < frames) {
        int32_t n = rng.chance(0.5) ? bs : rng.chance(0.3) ? rng.between(1, std::min(bs, 8)) : rng.between(1, bs);
        n = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(n), frames - done));
        changes.clear();
        const double expected = n / gap;
        int32_t count = static_cast<int32_t>(expected);
        if (rng.chance(expected - count)) ++count;
        if (rng.chance(0.05)) ++count; // on the first or the last frame, now and then
        for (int32_t i = 0; i < std::min(count, 8); ++i) {
            Change c{};
            const double where = rng.unit();
            c.position = where < 0.05 ? 0 : where < 0.1 ? n - 1 : rng.between(0, n - 1);
            // The first frame of the session is streamed already, for the
            // initial statuses.
            if (first && c.position == 0) continue;
            if (rng.chance(0.2)) {
                c.pin = VcaModel::kResponse;
                c.response = pickResponse();
            } else {
                c.pin = kInputs[rng.below(3)];
                static const int32_t kStatus[] = {ST_RUNNING, ST_RUNNING, ST_ONE_SHOT, ST_STATIC};
                c.status = kStatus[rng.below(4)];
            }
            changes.push_back(c);
        }
        std::stable_sort(changes.begin(), changes.end(),
                         [](const Change &x, const Change &y) { return x.position < y.position; });

        // The buffers as the host streams them: each change takes effect
        // from its frame on, when the module is told of it.
        float *buffers[3];
        for (int32_t k = 0; k < 3; ++k) buffers[k] = inst.buffer(kInputs[k]);
        size_t next = 0;
        for (int32_t p = 0; p < n; ++p) {
            for (; next < changes.size() && changes[next].position == p; ++next) {
                const Change &c = changes[next];
                const uint64_t at = done + static_cast<uint64_t>(p);
                if (c.pin == VcaModel::kResponse) {
                    inst.scheduleEnum(at, c.pin, c.response);
                    continue;
                }
                const int32_t k = c.pin == VcaModel::kAudioIn ? 0 : c.pin == VcaModel::kGainIn ? 1 : 2;
                // Now and then the same state announced again.
                const bool again = rng.chance(0.15) && (c.status == ST_RUNNING) == sources[k].running;
                if (!again && c.status == ST_RUNNING) sources[k].start(rng, c.pin, hostile);
                if (!again && c.status != ST_RUNNING) sources[k].settle(rng, c.pin, hostile);
                inst.scheduleStatus(at, c.pin, c.status);
            }
            for (int32_t k = 0; k < 3; ++k) {
                // The first frame was written before open, for the initial statuses.
                if (first && p == 0) continue;
                buffers[k][p] = sources[k].next(rng);
            }
        }
        first = false;
        inst.runBlock(n);
        done += static_cast<uint64_t>(n);
    }
    ctx.stats.frames += done;
    ctx.stats.events += follower.events;
    inst.setObserver(nullptr);
}

class VcaReference final : public ReferenceModel {
public:
    std::string_view moduleId() const override { return "JTB_Vca1"; }
    bool describes(std::string_view id, const std::vector<PinInfo> &pins) const override {
        return isVcaModule(id, pins);
    }
    bool playsOwnSessions() const override { return true; }
    void checkSessions(CheckContext &ctx) const override {
        for (int32_t k = 0; k < ctx.options().iterations; ++k) {
            ctx.beginSession(static_cast<uint64_t>(k));
            Rng rng(ctx.sessionSeed(static_cast<uint64_t>(k)));
            session(ctx, rng);
        }
    }
};

} // namespace

PX_REGISTER_REFERENCE_MODEL(VcaReference);

} // namespace pxhost::model
