#include "pxhost/validate/streaming.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "pxhost/core/units.h"
#include "pxhost/validate/script.h"
#include "pxhost/validate/session.h"

namespace pxhost::validate {
namespace {

std::string volts(float sample) { return formatVoltsWithUnit(sample); }

std::string seconds(uint64_t frame, float sampleRate) {
    return generalText(static_cast<double>(frame) / static_cast<double>(sampleRate), 6) + " s";
}

// The burst's choices, frame by frame: which samples it replaces and with
// what.
uint32_t xorshift(uint32_t &state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// NaNs of both signs and with a payload, and the infinities; quiet NaNs
// only, as no arithmetic makes a signalling one.
constexpr uint32_t kNonFinite[] = {0x7fc00000u, 0xffc00000u, 0x7fc12345u, 0x7f800000u, 0xff800000u};

// Two NaNs count as equal whatever their sign or payload, and so do 0.0 and -0.0; a bitwise
// comparison would tell these apart.
bool same(float a, float b) { return a == b || (a != a && b != b); }

std::string quoted(const PinModel &pin) { return "\"" + pin.name + "\""; }

// Gives the last segment that starts at or before the frame: with starts 0, 1000 and 2500, frame
// 999 is in the first and 1000 in the second. A frame past the end gets the last segment. The list
// must be in order and not empty.
const StreamSegment &segmentAt(const std::vector<StreamSegment> &segments, uint64_t frame) {
    size_t i = 0;
    while (i + 1 < segments.size() && segments[i + 1].from <= frame) ++i;
    return segments[i];
}

} // namespace

StreamSignal StreamSignal::silence() { return {}; }

StreamSignal StreamSignal::dc(float level) {
    StreamSignal s;
    s.spec.kind = signal::SignalSpec::Kind::Dc;
    s.spec.amplitudeVolts = voltsFromSample(level); // exact, and back to `level` exactly
    return s;
}

// The generator's noise spans offset -+ amplitude: both exact in double
// for float ends, and its ends divided by 10 give `low` and `high` back.
StreamSignal StreamSignal::noise(float low, float high, uint32_t seed) {
    StreamSignal s;
    s.spec.kind = signal::SignalSpec::Kind::Noise;
    s.spec.offsetVolts = (voltsFromSample(low) + voltsFromSample(high)) * 0.5;
    s.spec.amplitudeVolts = (voltsFromSample(high) - voltsFromSample(low)) * 0.5;
    s.spec.seed = seed;
    return s;
}

// A pulse of duty 1/2 whose period is two half periods: each edge, at the
// frame nearest k * halfPeriod, is that frame.
StreamSignal StreamSignal::square(int64_t halfPeriod, float sampleRate) {
    StreamSignal s;
    s.spec.kind = signal::SignalSpec::Kind::Pulse;
    s.spec.amplitudeVolts = kVoltsPerSampleUnit;
    s.spec.duty = 0.5;
    s.spec.frequencyHz = static_cast<double>(sampleRate) / (2.0 * static_cast<double>(halfPeriod));
    return s;
}

std::string describeSegment(const StreamSegment &segment, float sampleRate) {
    using Kind = signal::SignalSpec::Kind;
    const StreamSignal &s = segment.signal;
    const signal::SignalSpec &spec = s.spec;
    std::string text;
    switch (spec.kind) {
    case Kind::Silence: text = "silence (0 V)"; break;
    case Kind::Dc: text = "DC " + volts(sampleFromVolts(spec.amplitudeVolts)); break;
    case Kind::Noise:
        text = "white noise from " + volts(sampleFromVolts(spec.offsetVolts - spec.amplitudeVolts)) + " to " +
               volts(sampleFromVolts(spec.offsetVolts + spec.amplitudeVolts));
        break;
    case Kind::Pulse:
        text = "a full-scale square, 10 V and -10 V, at " + generalText(spec.frequencyHz, 5) + " Hz";
        break;
    default: text = "?"; break;
    }
    if (s.burstFrames > 0) {
        const uint64_t from = segment.from + static_cast<uint64_t>(s.burstFrom);
        text += " with a burst of NaN and infinite samples from " + seconds(from, sampleRate) + " to " +
                seconds(from + static_cast<uint64_t>(s.burstFrames), sampleRate);
    }
    return text;
}

SignalStream::SignalStream(std::vector<StreamSegment> segments, float sampleRate) : m_segments(std::move(segments)) {
    if (m_segments.empty()) m_segments.emplace_back();
    m_generators.reserve(m_segments.size());
    for (const StreamSegment &segment : m_segments)
        m_generators.emplace_back(segment.signal.spec, static_cast<double>(sampleRate));
    m_burst = static_cast<uint32_t>(m_segments.front().signal.spec.seed) | 1u;
}

const StreamSegment &SignalStream::segmentAt(uint64_t frame) const { return validate::segmentAt(m_segments, frame); }

// Over the frames of the burst that `out` (the segment's from m_position
// on) holds, half the samples at random turn NaN or infinite.
void SignalStream::burst(const StreamSegment &segment, float *out, int32_t frames) {
    const StreamSignal &s = segment.signal;
    const auto from = static_cast<uint64_t>(s.burstFrom), to = static_cast<uint64_t>(s.burstFrom + s.burstFrames);
    for (int32_t i = 0; i < frames; ++i) {
        const uint64_t position = m_position + static_cast<uint64_t>(i);
        if (position < from || position >= to) continue;
        const uint32_t bits = xorshift(m_burst);
        if ((bits & 1u) == 0) continue;
        m_firstNonFinite = std::min(m_firstNonFinite, segment.from + position);
        out[i] = std::bit_cast<float>(kNonFinite[(bits >> 1) % (sizeof kNonFinite / sizeof kNonFinite[0])]);
    }
}

void SignalStream::fill(float *out, int32_t frames) {
    for (int32_t i = 0; i < frames;) {
        while (m_index + 1 < m_segments.size() && m_position >= m_segments[m_index].frames) {
            ++m_index;
            m_position = 0;
            m_burst = static_cast<uint32_t>(m_segments[m_index].signal.spec.seed) | 1u;
        }
        const StreamSegment &segment = m_segments[m_index];
        int32_t count = frames - i;
        if (m_index + 1 < m_segments.size())
            count = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(count), segment.frames - m_position));
        m_generators[m_index].fill(out + i, count);
        if (segment.signal.burstFrames > 0) burst(segment, out + i, count);
        m_position += static_cast<uint64_t>(count);
        i += count;
    }
}

namespace {

// A session: which inputs are streamed and with what, and the blocks and
// events the host plays around them.
struct Plan {
    std::vector<int32_t> streamed;                    // pins
    std::vector<std::vector<StreamSegment>> segments; // per streamed pin
    std::vector<int32_t> initialStatus;               // per streamed pin, at the host's announcement
    Script script;
    // The length of the longest stream; the script's blocks add up to exactly this.
    uint64_t frames = 0;
};

// Every kind of signal once, in a random order: silence, the panel's ends
// and two levels between them, noise, a fast square and one slow enough
// that a block size of one value passes in each half, a NaN burst.
std::vector<StreamSegment> planSegments(Rng &rng, const PinModel &pin, const SessionSetup &setup, uint64_t atLeast) {
    enum class Shape { Silence, Dc, Noise, FastSquare, SlowSquare, NanBurst };
    struct Choice {
        Shape shape;
        float level = 0.0f; // dc
    };
    const float low = pin.panelLow, high = pin.panelHigh;
    std::vector<Choice> kinds{{Shape::Silence}};
    for (float q : {0.0f, 1.0f, 0.25f, 0.75f}) kinds.push_back({Shape::Dc, low + (high - low) * q});
    kinds.push_back({Shape::Noise});
    kinds.push_back({Shape::FastSquare});
    kinds.push_back({Shape::SlowSquare});
    kinds.push_back({Shape::NanBurst});
    for (size_t i = kinds.size() - 1; i > 0; --i) std::swap(kinds[i], kinds[rng.below(static_cast<uint32_t>(i + 1))]);

    const auto bs = static_cast<int64_t>(setup.blockSize);
    std::vector<StreamSegment> segments;
    uint64_t from = 0;
    for (size_t i = 0; i < kinds.size() || from < atLeast; ++i) {
        StreamSegment segment;
        segment.from = from;
        Choice choice = i < kinds.size() ? kinds[i] : kinds[rng.below(static_cast<uint32_t>(kinds.size()))];
        const auto seed = static_cast<uint32_t>(rng.next());
        if (i >= kinds.size() && (choice.shape == Shape::FastSquare || choice.shape == Shape::SlowSquare))
            choice.shape = rng.chance(0.5) ? Shape::SlowSquare : Shape::FastSquare;
        int64_t frames = bs * rng.between(1, 3) + rng.between(0, 1500);
        StreamSignal &sig = segment.signal;
        switch (choice.shape) {
        case Shape::Silence: sig = StreamSignal::silence(); break;
        case Shape::Dc: sig = StreamSignal::dc(choice.level); break;
        case Shape::Noise: sig = StreamSignal::noise(low, high, seed); break;
        case Shape::FastSquare:
        case Shape::SlowSquare: {
            const int64_t halfPeriod =
                choice.shape == Shape::SlowSquare
                    ? 2 * bs + rng.between(static_cast<int32_t>(bs / 2), static_cast<int32_t>(bs)) + 40
                    : rng.between(1, 32);
            sig = StreamSignal::square(halfPeriod, setup.sampleRate);
            frames = std::max(frames, 5 * halfPeriod);
            break;
        }
        case Shape::NanBurst:
            sig = StreamSignal::noise(low, high, seed);
            sig.burstFrom = bs + rng.between(100, 1000);
            sig.burstFrames = std::max<int64_t>(bs * rng.between(2, 4), rng.between(16, 200));
            frames = sig.burstFrom + sig.burstFrames + bs + rng.between(100, 1000);
            break;
        }
        segment.frames = static_cast<uint64_t>(frames);
        from += segment.frames;
        segments.push_back(segment);
    }
    return segments;
}

Plan makePlan(Rng &rng, const ModuleModel &model, const SessionSetup &setup, std::vector<int32_t> streamed) {
    Plan plan;
    plan.streamed = std::move(streamed);
    const int32_t bs = setup.blockSize;
    for (int32_t pin : plan.streamed) {
        plan.segments.push_back(planSegments(rng, model.pins[static_cast<size_t>(pin)], setup, 0));
        plan.frames = std::max(plan.frames, plan.segments.back().back().from + plan.segments.back().back().frames);
    }
    // Every stream goes on with more of its kinds to the end.
    for (size_t j = 0; j < plan.streamed.size(); ++j) {
        std::vector<StreamSegment> &segs = plan.segments[j];
        const uint64_t end = segs.back().from + segs.back().frames;
        if (end >= plan.frames) continue;
        Rng more(rng.next());
        std::vector<StreamSegment> tail =
            planSegments(more, model.pins[static_cast<size_t>(plan.streamed[j])], setup, plan.frames - end);
        for (StreamSegment &s : tail) {
            s.from += end;
            segs.push_back(s);
        }
    }

    // A stream that starts constant is announced running or, as what feeds
    // it may say, static.
    for (const auto &segs : plan.segments)
        plan.initialStatus.push_back(!segs.front().signal.changes() && rng.chance(0.5) ? ST_STATIC : ST_RUNNING);

    std::vector<int32_t> held; // signal inputs the host sets by value
    for (int32_t pin : model.signalInputs)
        if (std::find(plan.streamed.begin(), plan.streamed.end(), pin) == plan.streamed.end()) held.push_back(pin);
    ScriptWriter writer(rng, model, bs, ScriptPolicy{});
    static const double kGaps[] = {300.0, 3000.0, 30000.0};
    const double meanGap = kGaps[rng.below(3)];

    // The truthful status of a streamed pin where it is re-announced.
    auto restated = [&](int32_t position, uint64_t at) {
        const size_t j = rng.below(static_cast<uint32_t>(plan.streamed.size()));
        ScriptEvent e;
        e.kind = ScriptEvent::Status;
        e.position = position;
        e.pin = plan.streamed[j];
        e.status = segmentAt(plan.segments[j], at).signal.changes() ? ST_RUNNING : ST_STATIC;
        return e;
    };
    auto randomEvent = [&](int32_t position, uint64_t at) {
        const double roll = rng.unit();
        if (roll < 0.3 && !model.enumInputs.empty()) {
            const int32_t pin = rng.pick(model.enumInputs);
            return ScriptWriter::setEnum(position, pin, writer.enumValue(model.pins[static_cast<size_t>(pin)]));
        }
        if (roll < 0.75 && !held.empty()) {
            const bool gate = model.gate >= 0 && std::find(held.begin(), held.end(), model.gate) != held.end();
            const int32_t pin = gate && rng.chance(0.5) ? model.gate : rng.pick(held);
            return ScriptWriter::set(position, pin, writer.signalValue(model.pins[static_cast<size_t>(pin)]));
        }
        return restated(position, at);
    };

    uint64_t done = 0;
    while (done < plan.frames) {
        ScriptStep step;
        const int32_t length = rng.chance(0.5)   ? bs
                               : rng.chance(0.3) ? rng.between(1, std::min(bs, 8))
                                                 : rng.between(1, bs);
        step.frames = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(length), plan.frames - done));
        const uint64_t end = done + static_cast<uint64_t>(step.frames);
        // Where a stream changes signal, what feeds it announces the change.
        for (size_t j = 0; j < plan.streamed.size(); ++j)
            for (size_t k = 1; k < plan.segments[j].size(); ++k) {
                const StreamSegment &s = plan.segments[j][k];
                if (s.from < done || s.from >= end) continue;
                ScriptEvent e;
                e.kind = ScriptEvent::Status;
                e.position = static_cast<int32_t>(s.from - done);
                e.pin = plan.streamed[j];
                e.status = s.signal.changes() ? ST_RUNNING : ST_ONE_SHOT;
                step.events.push_back(e);
            }
        if (rng.chance(0.08)) step.events.push_back(randomEvent(0, done));
        if (rng.chance(0.08)) step.events.push_back(randomEvent(step.frames - 1, end - 1));
        const double expected = step.frames / meanGap;
        int32_t n = static_cast<int32_t>(expected);
        if (rng.chance(expected - n)) ++n;
        for (int32_t i = 0; i < std::min(n, 8); ++i) {
            const int32_t at = rng.between(0, step.frames - 1);
            step.events.push_back(randomEvent(at, done + static_cast<uint64_t>(at)));
        }
        std::stable_sort(step.events.begin(), step.events.end(),
                         [](const ScriptEvent &a, const ScriptEvent &b) { return a.position < b.position; });
        done = end;
        plan.script.push_back(std::move(step));
    }
    return plan;
}

// What the module put out, frame by frame: each output's sample where the
// module was called for the frame, and the value it last wrote where it
// slept (which it holds, by asking for sleep, until the next event).
// Not the host's buffer: a block shorter than the block size rewrites only
// the start of it.
struct Recording {
    // Indexed by output, then by absolute frame of the session.
    std::vector<std::vector<float>> outputs;
    // One flag per frame, shared by the outputs: 1 where no process call covered it.
    std::vector<uint8_t> asleep;
    std::vector<uint64_t> sleepRequests; // the frames they were made at
};

// What a session found that the check allows but says.
struct Finding {
    bool nonFinite = false;
    // Describes the first such sample only; later ones in the session leave it as it is.
    std::string text;
};

// Watches one session beside the monitor (which it forwards every call
// to): the inputs' buffers left as the host wrote them, finite output while
// every input has been finite, the frames the module was called for, and
// its sleep requests.
class StreamWatch : public InstanceObserver {
public:
    StreamWatch(Instance &inst, Monitor &monitor, const ModuleModel &model, const SessionSetup &setup, const Plan &plan,
                const std::vector<SignalStream> &streams, Finding &finding)
        : m_monitor(monitor), m_model(model), m_setup(setup), m_plan(plan), m_streams(streams), m_finding(finding),
          m_guard(inst.options().guardFrames) {
        // The guard zones on both sides are copied too, so a write just outside the block is
        // noticed as well.
        const size_t whole = static_cast<size_t>(setup.blockSize + 2 * m_guard);
        m_inputs.assign(model.signalInputs.size(), std::vector<float>(whole));
        m_called.assign(static_cast<size_t>(setup.blockSize), 0);
        m_held.assign(model.outputs.size(), 0.0f);
    }

    // Must be called before each block is played: called and heldBefore speak of the block begun
    // last.
    void beginBlock() {
        std::fill(m_called.begin(), m_called.end(), uint8_t{0});
        m_heldBefore = m_held;
    }
    bool called(int32_t position) const { return m_called[static_cast<size_t>(position)] != 0; }
    // The last sample written to output k before this block.
    float heldBefore(size_t k) const { return m_heldBefore[k]; }
    const std::vector<uint64_t> &sleepRequests() const { return m_sleepRequests; }

    void beforeProcess(Instance &inst, int32_t start, int32_t count) override {
        m_monitor.beforeProcess(inst, start, count);
        for (size_t k = 0; k < m_model.signalInputs.size(); ++k) {
            const float *all = inst.guardedBuffer(m_model.signalInputs[k]);
            std::memcpy(m_inputs[k].data(), all, m_inputs[k].size() * sizeof(float));
        }
        m_sleepsBefore = inst.sleepRequests();
    }

    void afterProcess(Instance &inst, int32_t start, int32_t count) override {
        expectInputsKept(inst, start, count);
        m_monitor.afterProcess(inst, start, count);
        const int32_t bs = m_setup.blockSize;
        const int32_t lo = std::clamp(start, 0, bs);
        const int32_t hi = count > 0 ? static_cast<int32_t>(std::clamp<int64_t>(int64_t{start} + count, lo, bs)) : lo;
        const uint64_t base = inst.framesDone();
        for (int32_t p = lo; p < hi; ++p) m_called[static_cast<size_t>(p)] = 1;
        if (hi > lo)
            for (size_t k = 0; k < m_model.outputs.size(); ++k) m_held[k] = inst.buffer(m_model.outputs[k])[hi - 1];
        uint64_t poisoned = UINT64_MAX;
        for (const SignalStream &s : m_streams) poisoned = std::min(poisoned, s.firstNonFinite());
        for (int32_t out : m_model.outputs) {
            const float *buf = inst.buffer(out);
            for (int32_t p = lo; p < hi; ++p) {
                const float x = buf[p];
                if (std::isfinite(x)) continue;
                const uint64_t frame = base + static_cast<uint64_t>(p);
                if (frame < poisoned)
                    fail(quoted(m_model.pins[static_cast<size_t>(out)]) + " is " + volts(x) + " at " +
                             seconds(frame, m_setup.sampleRate) +
                             " although every input has been finite: " + inputsAt(inst, p, frame, false) +
                             "; finite input, within full scale, must give finite output",
                         frame);
                if (!m_finding.nonFinite) {
                    m_finding.nonFinite = true;
                    m_finding.text = quoted(m_model.pins[static_cast<size_t>(out)]) + " " + volts(x) + " at " +
                                     seconds(frame, m_setup.sampleRate) + " after a burst on " + burstSource(frame);
                }
                break;
            }
        }
        if (inst.sleepRequests() > m_sleepsBefore) m_sleepRequests.push_back(base + static_cast<uint64_t>(hi));
    }

    void beforeEvent(Instance &inst, const PXEvent &event) override {
        m_monitor.beforeEvent(inst, event);
        m_sleepsBefore = inst.sleepRequests();
    }
    void afterEvent(Instance &inst, const PXEvent &event) override {
        m_monitor.afterEvent(inst, event);
        // The clock need not start at 0, so only its distance from the block's start is added to
        // the frames done.
        if (inst.sleepRequests() > m_sleepsBefore)
            m_sleepRequests.push_back(inst.framesDone() + (inst.sampleClock() - inst.blockStartClock()));
    }

    // The streamed inputs at a frame of this block: each one's signal and
    // its sample there, three at most; `changing` only those that move.
    std::string inputsAt(Instance &inst, int32_t position, uint64_t frame, bool changing) const {
        std::string text;
        size_t named = 0, more = 0;
        for (size_t j = 0; j < m_plan.streamed.size(); ++j) {
            const StreamSegment &segment = m_streams[j].segmentAt(frame);
            if (changing && !segment.signal.changes()) continue;
            if (named == 3) {
                ++more;
                continue;
            }
            const int32_t pin = m_plan.streamed[j];
            text += std::string(named ? "; " : "") + quoted(m_model.pins[static_cast<size_t>(pin)]) + " carried " +
                    describeSegment(segment, m_setup.sampleRate) +
                    (segment.signal.changes() ? " (" + volts(inst.buffer(pin)[position]) + " there)" : "");
            ++named;
        }
        if (more > 0) text += "; and " + std::to_string(more) + " more";
        if (named == 0) text = changing ? "no streamed input was moving" : "no input was streamed";
        if (!changing && m_plan.streamed.size() < m_model.signalInputs.size())
            text += "; the other inputs at panel values";
        return text;
    }

    // A failure of this watch's own, which names the streams itself.
    bool namedStreams() const { return m_named; }

private:
    [[noreturn]] void fail(const std::string &what, uint64_t frame) {
        // Set before the monitor throws, so that play does not add the streams to a message that
        // has them already.
        m_named = true;
        m_monitor.fail(what, frame);
    }

    std::string burstSource(uint64_t frame) const {
        size_t first = 0;
        for (size_t j = 1; j < m_streams.size(); ++j)
            if (m_streams[j].firstNonFinite() < m_streams[first].firstNonFinite()) first = j;
        const int32_t pin = m_plan.streamed[first];
        return quoted(m_model.pins[static_cast<size_t>(pin)]) + " from " +
               seconds(std::min(frame, m_streams[first].firstNonFinite()), m_setup.sampleRate);
    }

    // The module reads its inputs; their buffers are the host's, passed to
    // every module patched to the same output.
    void expectInputsKept(Instance &inst, int32_t start, int32_t count) {
        const int32_t bs = m_setup.blockSize;
        for (size_t k = 0; k < m_model.signalInputs.size(); ++k) {
            const int32_t pin = m_model.signalInputs[k];
            const float *all = inst.guardedBuffer(pin);
            const std::vector<float> &was = m_inputs[k];
            if (std::memcmp(was.data(), all, was.size() * sizeof(float)) == 0) continue;
            size_t d = 0;
            while (std::memcmp(&was[d], &all[d], sizeof(float)) == 0) ++d;
            const int32_t position = static_cast<int32_t>(d) - m_guard;
            const uint64_t base = inst.framesDone();
            char call[64];
            std::snprintf(call, sizeof call, "process(%d, %d)", start, count);
            std::string what = std::string(call) + " wrote into the buffer of input " +
                               quoted(m_model.pins[static_cast<size_t>(pin)]) + " (pin " + std::to_string(pin) + ")";
            if (position < 0 || position >= bs) {
                what += position < 0 ? ", " + std::to_string(-position) + " floats before its start"
                                     : ", " + std::to_string(position - bs + 1) + " floats past its end";
                fail(what, base);
            }
            const uint64_t frame = base + static_cast<uint64_t>(position);
            const auto j = static_cast<size_t>(std::find(m_plan.streamed.begin(), m_plan.streamed.end(), pin) -
                                               m_plan.streamed.begin());
            what += ": the sample at " + seconds(frame, m_setup.sampleRate) + " was " + volts(was[d]) + " (" +
                    (j < m_plan.streamed.size() ? describeSegment(m_streams[j].segmentAt(frame), m_setup.sampleRate)
                                                : std::string("a value the host set")) +
                    ") and is now " + volts(all[d]) +
                    "; an input's buffer is the host's, passed on unchanged to every module patched to the same output";
            fail(what, frame);
        }
    }

    Monitor &m_monitor;
    const ModuleModel &m_model;
    const SessionSetup &m_setup;
    const Plan &m_plan;
    const std::vector<SignalStream> &m_streams;
    Finding &m_finding;
    std::vector<std::vector<float>> m_inputs; // per signal input, guard zones included
    std::vector<uint8_t> m_called;            // per buffer position, in this block
    std::vector<float> m_held, m_heldBefore;  // per output: the last sample written, and before this block
    std::vector<uint64_t> m_sleepRequests;
    uint64_t m_sleepsBefore = 0;
    int32_t m_guard;
    bool m_named = false;
};

// The frame of the last sleep request at or before `frame`.
uint64_t sleptAt(const std::vector<uint64_t> &requests, uint64_t frame) {
    const auto it = std::upper_bound(requests.begin(), requests.end(), frame);
    return it == requests.begin() ? 0 : *(it - 1);
}

// One session played through: as a host plays it, recording what the
// module puts out and holds; or kept awake, comparing what the module
// writes with what it held where it slept.
void play(CheckContext &ctx, const ModuleModel &model, const SessionSetup &setup, const Plan &plan, Recording *record,
          const Recording *compare, Finding &finding) {
    std::vector<SignalStream> streams;
    for (const auto &segments : plan.segments) streams.emplace_back(segments, setup.sampleRate);
    Session s(ctx, model, setup);
    Instance &inst = s.instance();
    StreamWatch watch(inst, s.monitor(), model, setup, plan, streams, finding);
    inst.setObserver(&watch);
    for (size_t j = 0; j < plan.streamed.size(); ++j) {
        inst.setStreamed(plan.streamed[j]);
        inst.setInitialStatus(plan.streamed[j], plan.initialStatus[j]);
    }
    if (record) record->outputs.assign(model.outputs.size(), {});
    bool comparing = compare != nullptr;
    auto fillBlock = [&](int32_t frames) {
        for (size_t j = 0; j < plan.streamed.size(); ++j) streams[j].fill(inst.buffer(plan.streamed[j]), frames);
    };
    // The rules of the other checks, broken here, fail with what the
    // streams carried at the frame.
    auto saying = [&](const auto &call, int32_t frames) {
        const uint64_t base = inst.framesDone();
        try {
            call();
        } catch (const CheckFailure &e) {
            if (watch.namedStreams() || e.frame < 0) throw;
            const auto p =
                static_cast<int32_t>(std::clamp<int64_t>(e.frame - static_cast<int64_t>(base), 0, int64_t{frames} - 1));
            const auto frame = static_cast<uint64_t>(e.frame);
            throw CheckFailure(std::string(e.what()) + "; at " + seconds(frame, setup.sampleRate) + " " +
                                   watch.inputsAt(inst, p, frame, false),
                               e.session, e.frame);
        }
    };
    // The first block is in the buffers when the inputs are announced.
    if (plan.script.empty()) return;
    fillBlock(plan.script.front().frames);
    saying([&] { s.open(); }, plan.script.front().frames);
    for (size_t i = 0; i < plan.script.size(); ++i) {
        const ScriptStep &step = plan.script[i];
        if (i > 0) fillBlock(step.frames);
        const uint64_t base = inst.framesDone();
        watch.beginBlock();
        saying([&] { s.play(step); }, step.frames);
        for (size_t k = 0; k < model.outputs.size(); ++k) {
            const float *buf = inst.buffer(model.outputs[k]);
            if (record) {
                // Calls write their frames in order: a frame slept through
                // holds the last one written before it.
                float held = watch.heldBefore(k);
                for (int32_t p = 0; p < step.frames; ++p) {
                    if (watch.called(p)) held = buf[p];
                    record->outputs[k].push_back(held);
                }
            }
            if (!comparing) continue;
            for (int32_t p = 0; p < step.frames && comparing; ++p) {
                const uint64_t frame = base + static_cast<uint64_t>(p);
                const float was = compare->outputs[k][static_cast<size_t>(frame)];
                if (same(was, buf[p])) continue;
                // Apart while both were called: not for this check to judge.
                if (!compare->asleep[static_cast<size_t>(frame)]) {
                    comparing = false;
                    break;
                }
                const uint64_t slept = sleptAt(compare->sleepRequests, frame);
                s.monitor().fail("asked for sleep at " + seconds(slept, setup.sampleRate) + " (frame " +
                                     std::to_string(slept) + ") while " + watch.inputsAt(inst, p, frame, true) +
                                     ": asleep, it holds " + quoted(model.pins[static_cast<size_t>(model.outputs[k])]) +
                                     " at " + volts(was) + " where the module, called, writes " + volts(buf[p]) +
                                     " at " + seconds(frame, setup.sampleRate) +
                                     "; a module may sleep only while its output stays as it is until the next event",
                                 frame);
            }
        }
        if (record)
            for (int32_t p = 0; p < step.frames; ++p) record->asleep.push_back(watch.called(p) ? 0 : 1);
    }
    if (record) record->sleepRequests = watch.sleepRequests();
    s.close();
}

ModuleModel modelOf(CheckContext &ctx) {
    try {
        // This instance serves only to read the model and is gone on return; each play opens its
        // own.
        Instance instance(ctx.library());
        return ModuleModel::of(ctx.library(), instance);
    } catch (const HostError &e) {
        // Turned into a CheckFailure so that a module refusing to start fails the check like any
        // other breach.
        throw CheckFailure(std::string("the module would not make an instance: ") + e.what());
    }
}

} // namespace

void checkStreamingInputs(CheckContext &ctx) {
    const ModuleModel model = modelOf(ctx);
    const auto inputs = static_cast<int32_t>(model.signalInputs.size());
    if (inputs == 0) {
        ctx.note = "the module has no signal input (DT_FSAMPLE, DR_IN), so there is nothing to stream";
        return;
    }
    // Sessions in pairs, one input alone and then all of them together,
    // every input alone at least once and the block sizes all met.
    const int32_t sessions =
        std::max({ctx.options().iterations, 2 * inputs, static_cast<int32_t>(blockSizes().size())});
    int32_t nonFinite = 0;
    std::string first;
    for (int32_t k = 0; k < sessions; ++k) {
        ctx.beginSession(static_cast<uint64_t>(k));
        Rng rng(ctx.sessionSeed(static_cast<uint64_t>(k)));
        SessionSetup setup;
        setup.sampleRate = sampleRates()[static_cast<size_t>(k) % sampleRates().size()];
        setup.blockSize = blockSizes()[static_cast<size_t>(k) * 7 % blockSizes().size()];
        setup.watch.ownership = true;
        setup.watch.sleep = true;
        setup.watch.hostCalls = true;
        std::vector<int32_t> streamed = model.signalInputs;
        if (k % 2 == 0) streamed = {model.signalInputs[static_cast<size_t>(k / 2 % inputs)]};
        const Plan plan = makePlan(rng, model, setup, streamed);

        Recording heard;
        Finding finding;
        play(ctx, model, setup, plan, &heard, nullptr, finding);
        if (!heard.sleepRequests.empty()) {
            SessionSetup awake = setup;
            awake.keepAwake = true;
            Finding again;
            play(ctx, model, awake, plan, nullptr, &heard, again);
        }
        if (finding.nonFinite && nonFinite++ == 0) first = finding.text + ", session " + std::to_string(k);
    }
    ctx.note = "silence, DC, white noise, full-scale squares and NaN bursts into " + std::to_string(inputs) +
               (inputs == 1 ? " signal input" : " signal inputs, each alone and all together,") + " in " +
               counted(static_cast<unsigned long long>(sessions), "session") + "; " +
               (nonFinite == 0 ? std::string("the output stayed finite through every NaN burst")
                               : "after a NaN burst the output was NaN or infinite in " + std::to_string(nonFinite) +
                                     " of them (first " + first + "), which the check allows");
}

} // namespace pxhost::validate
