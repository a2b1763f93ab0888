// The second envelope as pxhost's tools see it: the validator's per-call
// watch against the plain model (all three outputs, sleep requests,
// process-function changes, ST_RUNNING on "Env Out"), its rest after the
// gate (none for a free-running loop), and the stages, loop passes and
// triggers that the plot and the summary show.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "8stage_env2/model/envelope2_model.h"
#include "px_sdk2/PXPinTable.h"
#include "pxhost/model/reference_model.h"

namespace pxhost::model {
namespace {

constexpr int32_t kPinCount = 36;
constexpr int32_t kSustain = 1, kRelease = 2, kLoopStart = 29, kLoopEnd = 30, kFreeRun = 31, kRetrigger = 32;
constexpr int32_t kOutputs[] = {Envelope2Model::kEnvOut, Envelope2Model::kStageOut, Envelope2Model::kEndOut};
constexpr const char *kOutputNames[] = {"Env Out", "Stage Out", "End Out"};

const char *const kPins[kPinCount] = {
    "Gate In",  "Sustain Point", "Release Stage", "Rate Scale (Secs)", "Overall Level", "Env Out",
    "Rate 1",   "Level 1",       "Rate 2",        "Level 2",           "Rate 3",        "Level 3",
    "Rate 4",   "Level 4",       "Rate 5",        "Level 5",           "Rate 6",        "Level 6",
    "Rate 7",   "Level 7",       "Rate 8",        "Curve 1",           "Curve 2",       "Curve 3",
    "Curve 4",  "Curve 5",       "Curve 6",       "Curve 7",           "Curve 8",       "Loop Start",
    "Loop End", "Free Run",      "Retrigger",     "Velocity In",       "Stage Out",     "End Out"};

std::string_view trimmed(std::string_view name) {
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    return name;
}

bool isEnvelope2(std::string_view id, const std::vector<PinInfo> &pins) {
    if (id != "JTB_8stageEnv2" || pins.size() != kPinCount) return false;
    for (size_t k = 0; k < pins.size(); ++k) {
        const bool isEnum = k == 1 || k == 2 || (k >= 29 && k <= 32);
        const bool isOut = k == 5 || k == 34 || k == 35;
        if (trimmed(pins[k].name) != kPins[k] || pins[k].direction != (isOut ? DR_OUT : DR_IN) ||
            pins[k].datatype != (isEnum ? DT_ENUM : DT_FSAMPLE))
            return false;
    }
    return true;
}

uint32_t positionOf(const Instance &inst) {
    return std::min<uint32_t>(inst.sampleClock() - inst.blockStartClock(),
                              static_cast<uint32_t>(inst.options().blockSize - 1));
}

Envelope2Model::Inputs inputsAt(Instance &inst, uint32_t position) {
    Envelope2Model::Inputs in;
    in.sample = [&inst, position](int32_t p) { return inst.buffer(p)[position]; };
    in.sustainPoint = inst.enumValue(kSustain);
    in.releaseStage = inst.enumValue(kRelease);
    in.loopStart = inst.enumValue(kLoopStart);
    in.loopEnd = inst.enumValue(kLoopEnd);
    in.freeRun = inst.enumValue(kFreeRun);
    in.retrigger = inst.enumValue(kRetrigger);
    return in;
}

bool sameSample(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (a != a && b != b);
}

// The model beside every call, compared bit for bit after each.
class SessionFollower final : public CallFollower {
public:
    explicit SessionFollower(Instance &inst)
        : m_model(inst.options().sampleRate, inst.options().blockSize, inputsAt(inst, positionOf(inst))),
          m_blockSize(inst.options().blockSize), m_changesAtStart(inst.processFunctionChanges()),
          m_sleepAtStart(inst.sleepRequests()), m_seen(inst.announcements().size()) {
        for (auto &o : m_out) o.assign(static_cast<size_t>(m_blockSize), 0.0f);
    }

    void beforeProcess(Instance &inst, int32_t, int32_t) override { m_sleepBefore = inst.sleepRequests(); }

    std::optional<Disagreement> afterProcess(Instance &inst, int32_t start, int32_t count, int32_t lo, int32_t hi,
                                             const std::string &call) override {
        const uint64_t base = inst.framesDone();
        m_model.process(m_out[0].data(), m_out[1].data(), m_out[2].data(), start, count);
        for (size_t k = 0; k < 3; ++k) {
            const float *buf = inst.buffer(kOutputs[k]);
            for (int32_t p = lo; p < hi; ++p) {
                float a;
                std::memcpy(&a, buf + p, sizeof a);
                const float b = m_out[k][static_cast<size_t>(p)];
                if (!sameSample(a, b))
                    return Disagreement{std::string(kOutputNames[k]) + " is " + describeSample(a) +
                                            " where the reference gives " + describeSample(b) + " (reference stage " +
                                            std::to_string(m_model.stage()) + ")",
                                        base + static_cast<uint64_t>(p)};
            }
        }
        if (inst.sleepRequests() - m_sleepAtStart != m_model.sleepRequests()) {
            const bool asked = inst.sleepRequests() > m_sleepBefore;
            return Disagreement{call + (asked ? " asked for sleep where the reference does not"
                                              : " did not ask for sleep where the reference does"),
                                base + static_cast<uint64_t>(hi)};
        }
        if (inst.processFunctionChanges() - m_changesAtStart != m_model.functionChanges())
            return Disagreement{
                call + " changed the process function where the reference does not, or the other way round",
                base + static_cast<uint64_t>(hi)};
        return std::nullopt;
    }

    std::optional<Disagreement> afterEvent(Instance &inst, const PXEvent &event) override {
        if (event.kind != EV_PIN_STATUS) return std::nullopt;
        const auto pin = static_cast<int32_t>(reinterpret_cast<intptr_t>(event.pointer));
        const uint32_t position = positionOf(inst);
        m_model.statusChange(pin, inputsAt(inst, position));
        const uint64_t frame = inst.framesDone() + position;
        const auto &all = inst.announcements();
        for (; m_seen < all.size(); ++m_seen)
            if (all[m_seen].pin == Envelope2Model::kEnvOut && all[m_seen].status == ST_RUNNING) ++m_running;
        if (m_running != m_model.runningAnnouncements())
            return Disagreement{"announced ST_RUNNING on Env Out " + std::to_string(m_running) +
                                    " times where the reference does " + std::to_string(m_model.runningAnnouncements()),
                                frame};
        if (inst.processFunctionChanges() - m_changesAtStart != m_model.functionChanges())
            return Disagreement{"a status change of pin " + std::to_string(pin) +
                                    " changed the process function where the reference does not, or the other way "
                                    "round",
                                frame};
        return std::nullopt;
    }

private:
    Envelope2Model m_model;
    std::vector<float> m_out[3];
    int32_t m_blockSize;
    uint64_t m_changesAtStart, m_sleepAtStart, m_sleepBefore = 0;
    size_t m_seen;
    uint64_t m_running = 0;
};

// The model's stages as the plot's stretches, with its loops and the
// triggers it fires. A loop's pass back to its first stage begins a new
// stretch, numbered as that stage, and so does every gate the model takes,
// also one that restarts the stage it was in. The marks hold while the
// model gives all three outputs as the module does.
class StageAnnotator final : public Annotator {
public:
    explicit StageAnnotator(const Instance &instance)
        : m_rate(instance.options().sampleRate), m_blockSize(instance.options().blockSize) {
        m_marks.marked = true;
        m_marks.triggerPins = {Envelope2Model::kStageOut, Envelope2Model::kEndOut};
    }

    void beforeProcess(Instance &inst, int32_t, int32_t) override { ensure(inst); }
    void beforeEvent(Instance &inst, const PXEvent &) override { ensure(inst); }
    void afterEvent(Instance &inst, const PXEvent &event) override {
        if (event.kind != EV_PIN_STATUS || !m_model) return;
        const auto pin = static_cast<int32_t>(reinterpret_cast<intptr_t>(event.pointer));
        const uint64_t gates = m_model->runningAnnouncements();
        const uint32_t position = positionOf(inst);
        // The stage in force as it was, in case this event cuts it short:
        // for its first stretch alone, whose end the designer moves, so that
        // a loop cut again and again costs no more than one pass.
        const bool moving = m_markHeldEnds && m_firstOfNumber && m_annotations.back().kind == Annotation::Moving &&
                            m_annotations.back().number == m_model->stage() && !m_model->holding();
        std::optional<Envelope2Model> before;
        if (moving) before.emplace(*m_model);
        m_model->statusChange(pin, inputsAt(inst, position));
        const bool restarted = m_model->runningAnnouncements() != gates;
        if (restarted) m_restarted = true;
        if (before && (restarted || m_model->stage() != before->stage())) {
            // Where it would have ended with no event: the frame that ends
            // it begins the next stretch, as the marks count a stage's end.
            const std::optional<uint64_t> left = before->framesToStageEnd(kHeldLimit);
            if (left) m_annotations.back().heldEnd = inst.framesDone() + position + *left - 1;
        }
    }
    void afterProcess(Instance &inst, int32_t start, int32_t count) override {
        if (!m_model || count <= 0 || start < 0 || start + count > m_blockSize) return;
        const uint64_t base = inst.framesDone() + static_cast<uint64_t>(start);
        const float *module[3];
        for (size_t k = 0; k < 3; ++k) module[k] = inst.buffer(kOutputs[k]);
        float out[3];
        for (int32_t i = 0; i < count; ++i) {
            const uint64_t frame = base + static_cast<uint64_t>(i);
            const int32_t stageBefore = m_model->stage();
            const uint64_t stageFires = m_model->stageTriggers(), endFires = m_model->endTriggers();
            const float before = m_model->level();
            m_model->process(&out[0], &out[1], &out[2], 0, 1);
            for (size_t k = 0; k < 3 && m_matches; ++k)
                if (module[k] != nullptr && !sameSample(out[k], module[k][start + i])) {
                    m_matches = false;
                    m_firstMismatch = frame;
                }
            if (m_model->stageTriggers() != stageFires)
                m_marks.triggers.push_back({frame, Envelope2Model::kStageOut, stageBefore});
            if (m_model->endTriggers() != endFires)
                m_marks.triggers.push_back({frame, Envelope2Model::kEndOut, stageBefore});
            // End Out fires at the end of the envelope and at each wrap of a
            // loop; only a wrap goes on at a stage.
            const bool wrapped = m_model->endTriggers() != endFires && m_model->stage() != 0;
            followLoop(frame, wrapped);

            const int32_t stage = m_model->stage();
            const Annotation::Kind kind = stage == 0           ? Annotation::Rest
                                          : m_model->holding() ? Annotation::Holding
                                                               : Annotation::Moving;
            if (m_annotations.empty() || m_annotations.back().number != stage || m_annotations.back().kind != kind ||
                wrapped || m_restarted) {
                Annotation a;
                a.begin = frame;
                a.number = stage;
                a.kind = kind;
                a.from = before;
                a.target = m_model->target(stage);
                a.namesTarget = stage >= 1 && stage <= 7 && kind == Annotation::Moving;
                m_annotations.push_back(a);
                const uint32_t bit = uint32_t{1} << (stage & 15);
                m_firstOfNumber = kind == Annotation::Moving && (m_movedStages & bit) == 0;
                if (kind == Annotation::Moving) m_movedStages |= bit;
            }
            m_restarted = false;
        }
    }

    const std::vector<Annotation> &annotations() const override { return m_annotations; }
    bool matches() const override { return m_matches; }
    uint64_t firstMismatch() const override { return m_firstMismatch; }
    int32_t pin() const override { return Envelope2Model::kEnvOut; }
    LoopsAndTriggers loopsAndTriggers() const override { return m_marks; }
    void markHeldEnds() override { m_markHeldEnds = true; }
    void keepCurrentOnly() override {
        if (m_annotations.size() > 1) m_annotations.erase(m_annotations.begin(), m_annotations.end() - 1);
        if (m_marks.loops.size() > 1) m_marks.loops.erase(m_marks.loops.begin(), m_marks.loops.end() - 1);
        m_marks.wraps.clear();
        m_marks.triggers.clear();
    }

private:
    void ensure(Instance &inst) {
        if (!m_model) m_model = std::make_unique<Envelope2Model>(m_rate, 1, inputsAt(inst, positionOf(inst)));
    }
    // A loop runs while one is in force and the envelope is in its stages;
    // it is left when the gate falls (the release is no pass), when a gate
    // restarts the envelope, and when the envelope stops.
    void followLoop(uint64_t frame, bool wrapped) {
        const int32_t stage = m_model->stage(), from = m_model->loopFrom(), to = m_model->loopTo();
        const bool inLoop = m_model->looping() && stage >= from && stage <= to && stage != 0;
        if (m_inLoop) {
            LoopMark &loop = m_marks.loops.back();
            if (!inLoop || m_restarted || loop.from != from || loop.to != to) {
                loop.end = frame;
                loop.open = false;
                m_inLoop = false;
            }
        }
        if (!m_inLoop && inLoop) {
            LoopMark loop;
            loop.begin = frame;
            loop.from = from;
            loop.to = to;
            loop.low = loop.high = m_model->target(from); // 0 V for stage 8
            for (int32_t s = from + 1; s <= to; ++s) {
                const float t = m_model->target(s);
                loop.low = std::min(loop.low, t);
                loop.high = std::max(loop.high, t);
            }
            loop.open = true;
            m_marks.loops.push_back(loop);
            m_inLoop = true;
        }
        if (!m_inLoop) return;
        if (wrapped) m_marks.wraps.push_back(frame);
        m_marks.loops.back().end = frame + 1;
    }

    // The longest a cut stage is followed on to find its end: longer than
    // the designer's renders, whose ghost handles it gives.
    static constexpr uint64_t kHeldLimit = uint64_t{1} << 25;

    float m_rate;
    int32_t m_blockSize;
    std::unique_ptr<Envelope2Model> m_model;
    std::vector<Annotation> m_annotations;
    LoopsAndTriggers m_marks;
    bool m_inLoop = false, m_restarted = false;
    // The stages that have had a Moving stretch, and whether the last
    // stretch is the first of its number.
    uint32_t m_movedStages = 0;
    bool m_firstOfNumber = false, m_markHeldEnds = false;
    bool m_matches = true;
    uint64_t m_firstMismatch = 0;
};

class Envelope2Reference final : public ReferenceModel {
public:
    std::string_view moduleId() const override { return "JTB_8stageEnv2"; }
    bool describes(std::string_view id, const std::vector<PinInfo> &pins) const override {
        return isEnvelope2(id, pins);
    }
    void panelRange(std::string_view pin, float &low, float &) const override {
        if (pin == "Rate Scale (Secs)" || pin == "Velocity In") low = 0.0f;
    }
    std::string_view gatePin() const override { return "Gate In"; }
    // Rate Scale reads as seconds, as on the first envelope's panel.
    std::optional<int32_t> displayUnit(std::string_view pin) const override {
        if (pin == "Rate Scale (Secs)") return PX_UNIT_SECONDS;
        return std::nullopt;
    }

    // As for the first envelope: every stage from the release stage on
    // crosses at most 2.0, stage 8 at most 1.0 (velocity only lowers the
    // levels). A curved stage takes its straight time rounded up to a frame.
    // A free-running loop does not come to rest after the gate: none is
    // given for it. Nor with Retrigger "Ignore while running": the last
    // rise may have been ignored, and the stages in force be an earlier
    // gate's (a free-running loop among them), which these pins do not tell.
    std::optional<uint64_t> framesToRest(const std::vector<PinInfo> &, const std::map<int32_t, float> &values,
                                         const std::map<int32_t, int16_t> &enums, float sampleRate,
                                         int32_t blockSize) const override {
        auto enumAt = [&](int32_t pin, int16_t fallback) {
            const auto it = enums.find(pin);
            return it == enums.end() ? fallback : it->second;
        };
        auto valueAt = [&](int32_t pin, float fallback) {
            const auto it = values.find(pin);
            return it == values.end() ? fallback : it->second;
        };
        const int16_t from = enumAt(kLoopStart, 0), to = enumAt(kLoopEnd, 0);
        if (enumAt(kFreeRun, 0) == 1 && from >= 1 && from <= 8 && to >= from && to <= 8) return std::nullopt;
        if (enumAt(kRetrigger, 0) == 2) return std::nullopt;
        const double secs = std::max(0.5, 10.0 * static_cast<double>(valueAt(3, 0.2f)));
        const double rateSamples = static_cast<double>(sampleRate) * secs;
        const int32_t release = enumAt(kRelease, 8);
        double frames = 2.0 * blockSize + 4.0;
        for (int32_t s = std::max<int32_t>(release, 1); s <= 8; ++s) {
            const double rate = std::min(1.0, static_cast<double>(valueAt(4 + 2 * s, 0.0f)));
            const double step = rate >= 1.0 ? 1.0 : 1.0 / ((1.0 - rate) * rateSamples);
            frames += (s == 8 ? 1.0 : 2.0) / (0.75 * step) + 3.0;
        }
        return static_cast<uint64_t>(std::ceil(frames));
    }

    std::unique_ptr<CallFollower> follower(Instance &instance) const override {
        return std::make_unique<SessionFollower>(instance);
    }
    int32_t annotatedPin() const override { return Envelope2Model::kEnvOut; }
    std::unique_ptr<Annotator> annotator(const Instance &instance) const override {
        return std::make_unique<StageAnnotator>(instance);
    }
    AnnotationWords annotationWords() const override {
        return {"stage", "sustain",
                "sustain: the gate is held, and the envelope holds its level at the end of the sustain stage until "
                "the gate falls; a loop begins its first stage again at the end of its last",
                "the second envelope's model"};
    }
};

} // namespace

PX_REGISTER_REFERENCE_MODEL(Envelope2Reference);

} // namespace pxhost::model
