// The eight-stage envelope as pxhost's tools see it: the validator's
// per-call watch against the plain model, the rest after the gate falls,
// the panel's ranges, and the stages the plot and the summary label.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "8stage_env1/eight_stage_env.h"
#include "8stage_env1/model/envelope_follower.h"
#include "8stage_env1/model/envelope_model.h"
#include "8stage_env1/model/envelope_module.h"
#include "pxhost/model/reference_model.h"

namespace pxhost::model {
namespace {

constexpr int32_t kEnvOut = EnvelopeFollower::kEnvOut;
constexpr int32_t kSustainPoint = 1, kReleaseStage = 2;

// The result views the caller's characters, which must outlive it. A name of spaces alone becomes
// empty.
std::string_view trimmed(std::string_view name) {
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    return name;
}

// Gives the pin's own index, not its place in the list, and -1 when no name matches. Only the
// pin's side is trimmed, so `name` must come without trailing spaces.
int32_t findPin(const std::vector<PinInfo> &pins, std::string_view name) {
    for (const PinInfo &p : pins)
        if (trimmed(p.name) == name) return p.index;
    return -1;
}

EnvelopeModel::Inputs inputsAt(Instance &inst, uint32_t position) {
    EnvelopeModel::Inputs inputs;
    // The buffer is read when the function is called, not here, and `inst` is held by reference:
    // use the inputs while the instance lives and its buffers still hold this block.
    inputs.sample = [&inst, position](int32_t p) { return inst.buffer(p)[position]; };
    inputs.sustainPoint = inst.enumValue(kSustainPoint);
    inputs.releaseStage = inst.enumValue(kReleaseStage);
    return inputs;
}

// The model beside every call, compared bit for bit after each: Env Out,
// the sleep requests, the process-function changes and ST_RUNNING
// announced on Env Out, each counted from open.
class SessionFollower final : public CallFollower {
public:
    // The instance's counters are taken as baselines because the model's own start at zero; from
    // here on only differences are compared.
    explicit SessionFollower(Instance &inst)
        : m_model(inst.options().sampleRate, inst.options().blockSize),
          m_out(static_cast<size_t>(inst.options().blockSize), 0.0f), m_blockSize(inst.options().blockSize),
          m_changesAtStart(inst.processFunctionChanges()), m_sleepAtStart(inst.sleepRequests()),
          m_seen(inst.announcements().size()) {}

    // Serves only to word the sleep message: it tells whether this very call asked.
    void beforeProcess(Instance &inst, int32_t, int32_t) override { m_sleepBefore = inst.sleepRequests(); }

    // The model runs over the whole call, but only samples lo to hi - 1 are compared. Samples are
    // checked first, then sleep requests, then function changes, and the first disagreement is
    // returned.
    std::optional<Disagreement> afterProcess(Instance &inst, int32_t start, int32_t count, int32_t lo, int32_t hi,
                                             const std::string &call) override {
        const uint64_t base = inst.framesDone();
        // The module's samples are not passed in, so every frame goes through the reference
        // engine's own step.
        m_model.process(m_out.data(), start, count);
        const float *buf = inst.buffer(kEnvOut);
        for (int32_t p = lo; p < hi; ++p) {
            uint32_t a;
            std::memcpy(&a, buf + p, sizeof a);
            const uint32_t b = std::bit_cast<uint32_t>(m_out[static_cast<size_t>(p)]);
            // Two NaNs agree whatever their bits; otherwise the bits must be equal, so -0.0
            // against 0.0 is a disagreement.
            const bool bothNaN = std::bit_cast<float>(a) != std::bit_cast<float>(a) &&
                                 std::bit_cast<float>(b) != std::bit_cast<float>(b);
            if (a != b && !bothNaN)
                return Disagreement{"Env Out is " + describeSample(std::bit_cast<float>(a)) +
                                        " where the reference gives " + describeSample(std::bit_cast<float>(b)) +
                                        " (reference stage " + std::to_string(m_model.engine().stage) + ")",
                                    base + static_cast<uint64_t>(p)};
        }
        // Running totals are compared, not this call's share, so the two sides must have asked
        // equally often since the start.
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

    // Gives the model the same status change, with the pin values at the event's frame, then
    // compares what the change caused: ST_RUNNING announcements and function changes. Samples wait
    // for the next process call.
    std::optional<Disagreement> afterEvent(Instance &inst, const PXEvent &event) override {
        if (event.kind != EV_PIN_STATUS) return std::nullopt;
        const auto pin = static_cast<int32_t>(reinterpret_cast<intptr_t>(event.pointer));
        // The clamp keeps the index inside the pin buffers when the clock already stands at the
        // block's end.
        const uint32_t position =
            std::min<uint32_t>(inst.sampleClock() - inst.blockStartClock(), static_cast<uint32_t>(m_blockSize - 1));
        m_model.statusChange(pin, inputsAt(inst, position));

        const uint64_t frame = inst.framesDone() + position;
        const auto &all = inst.announcements();
        // m_seen carries over between events, so each announcement is counted once, including
        // those made during process calls since the last event.
        for (; m_seen < all.size(); ++m_seen)
            if (all[m_seen].pin == kEnvOut && all[m_seen].status == ST_RUNNING) ++m_running;
        // The model counts one announcement for each gate-on, a retrigger included.
        if (m_running != m_model.runningAnnouncements())
            return Disagreement{"announced ST_RUNNING on Env Out " + std::to_string(m_running) +
                                    " times where the reference does " + std::to_string(m_model.runningAnnouncements()),
                                frame};
        // A gate that falls during a sustain hold, for example, swaps processHeld for
        // processEnvelope, which the model counts as one change.
        if (inst.processFunctionChanges() - m_changesAtStart != m_model.functionChanges())
            return Disagreement{
                "a status change of pin " + std::to_string(pin) +
                    " changed the process function where the reference does not, or the other way round",
                frame};
        return std::nullopt;
    }

private:
    EnvelopeModel m_model;
    std::vector<float> m_out;
    int32_t m_blockSize;
    uint64_t m_changesAtStart, m_sleepAtStart, m_sleepBefore = 0;
    size_t m_seen;          // of the instance's announcements, since open
    uint64_t m_running = 0; // ST_RUNNING on Env Out among them
};

// The follower's stretches as the plot's stages: stage 1 drawn from 0 V
// whatever the level before it, stage 8 toward 0 V, the target named for
// stages 1 to 7 while they move.
class StageAnnotator final : public Annotator {
public:
    explicit StageAnnotator(const Instance &instance) : m_follower(instance) {}

    // All four observer calls are passed on, so the follower sees the session as if it were
    // attached itself.
    void beforeProcess(Instance &i, int32_t start, int32_t count) override {
        m_follower.beforeProcess(i, start, count);
    }
    void afterProcess(Instance &i, int32_t start, int32_t count) override { m_follower.afterProcess(i, start, count); }
    void beforeEvent(Instance &i, const PXEvent &e) override { m_follower.beforeEvent(i, e); }
    void afterEvent(Instance &i, const PXEvent &e) override { m_follower.afterEvent(i, e); }

    // The list is rebuilt on each call and returned by reference, so a later call overwrites what
    // an earlier one gave.
    const std::vector<Annotation> &annotations() const override {
        m_annotations.clear();
        for (const EnvelopeFollower::Stretch &st : m_follower.stretches()) {
            Annotation a;
            a.begin = st.begin;
            a.number = st.stage;
            a.kind = st.stage == 0 ? Annotation::Rest : st.holding ? Annotation::Holding : Annotation::Moving;
            // A gate-on restarts the level at 0.0, while st.level is the sample before it, which
            // on a retrigger may be 0.6.
            a.from = st.stage == 1 ? 0.0f : st.level;
            a.target = st.stage <= 7 ? st.target : 0.0f;
            a.namesTarget = st.stage >= 1 && st.stage <= 7 && !st.holding;
            m_annotations.push_back(a);
        }
        return m_annotations;
    }
    bool matches() const override { return m_follower.matches(); }
    uint64_t firstMismatch() const override { return m_follower.firstMismatch(); }
    int32_t pin() const override { return kEnvOut; }

private:
    EnvelopeFollower m_follower;
    mutable std::vector<Annotation> m_annotations;
};

// Holds no state of its own: what belongs to a session lives in the follower or annotator it
// creates, so one object can serve several instances.
class EnvelopeReference final : public ReferenceModel {
public:
    std::string_view moduleId() const override { return "JTB_8stageEnv1"; }
    bool describes(std::string_view id, const std::vector<PinInfo> &pins) const override {
        return isEnvelopeModule(id, pins);
    }

    // A time scale goes from 0 V, as the gate does.
    void panelRange(std::string_view pin, float &low, float &) const override {
        // Other pins keep the caller's range, and the upper bound is left alone even here.
        if (pin == "Rate Scale (Secs)") low = 0.0f;
    }
    std::string_view gatePin() const override { return "Gate In"; }
    // The module's own pin table says which pins read as seconds.
    std::optional<int32_t> displayUnit(std::string_view pin) const override {
        for (const PXPinSpec &spec : EightStageEnv::kPins) {
            std::string_view name = spec.name;
            while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
            // A pin in volts gives no unit, just as an unknown name does.
            if (name == pin && spec.unit != PX_UNIT_VOLTS) return spec.unit;
        }
        return std::nullopt;
    }

    // Every stage from the release stage on crosses at most 2.0 (from -1 to
    // 1), stage 8 at most 1.0, at a step that rounding may shorten by half
    // an ulp of a level of at most 1.0; that never takes away a quarter of
    // the smallest step there is (1 / (2 x 192000 x 10)).
    std::optional<uint64_t> framesToRest(const std::vector<PinInfo> &pins, const std::map<int32_t, float> &values,
                                         const std::map<int32_t, int16_t> &enums, float sampleRate,
                                         int32_t blockSize) const override {
        const int32_t scalePin = findPin(pins, "Rate Scale (Secs)");
        const int32_t releasePin = findPin(pins, "Release Stage");
        // Without these pins the stages cannot be timed, so the answer is one second and two
        // blocks: 48128 frames at 48000 Hz with a block of 64.
        if (scalePin < 0 || findPin(pins, "Rate 8") < 0)
            return static_cast<uint64_t>(sampleRate) + 2u * static_cast<uint64_t>(blockSize);
        // Follows gateOn's rule: ten seconds per unit and at least half a second, so 0.02 gives
        // 0.5 s and not 0.2 s. A NaN also ends up as 0.5.
        const double secs = std::max(0.5, 10.0 * values.at(scalePin));
        const double rateSamples = static_cast<double>(sampleRate) * secs;
        // With no release stage given, only stage 8 is counted.
        int32_t release = 8;
        if (releasePin >= 0 && enums.count(releasePin)) release = enums.at(releasePin);
        double frames = 2.0 * blockSize + 4.0;
        // A release stage below 1 counts from stage 1, which keeps the pin names looked up within
        // Rate 1 to Rate 8.
        for (int32_t s = std::max(release, 1); s <= 8; ++s) {
            const double rate =
                std::min(1.0, static_cast<double>(values.at(findPin(pins, "Rate " + std::to_string(s)))));
            // Rate 1 is handled apart because the quotient would divide by zero; a step of 1.0 is
            // what gateOn uses there too.
            const double step = rate >= 1.0 ? 1.0 : 1.0 / ((1.0 - rate) * rateSamples);
            // With rateSamples 48000 and rate 0.5 the step is 1/24000: stage 8 adds about 32002
            // frames and an earlier stage about 64002. The 2 extra frames leave room for
            // completion, as stage 8 writes an exact 0.0 and finishes one frame later.
            frames += (s == 8 ? 1.0 : 2.0) / (0.75 * step) + 2.0;
        }
        return static_cast<uint64_t>(std::ceil(frames));
    }

    // Each call starts a new model in its state right after open, so it must be made before the
    // instance has processed anything.
    std::unique_ptr<CallFollower> follower(Instance &instance) const override {
        return std::make_unique<SessionFollower>(instance);
    }

    int32_t annotatedPin() const override { return kEnvOut; }
    std::unique_ptr<Annotator> annotator(const Instance &instance) const override {
        return std::make_unique<StageAnnotator>(instance);
    }
    AnnotationWords annotationWords() const override {
        // The strings are matched by position. The two adjacent literals form one string, and a
        // comma between them would shift the last one.
        return {"stage", "sustain",
                "sustain: the gate is held, and the envelope holds its level at the end of the sustain stage until "
                "the gate falls",
                "the envelope's model"};
    }
};

} // namespace

PX_REGISTER_REFERENCE_MODEL(EnvelopeReference);

} // namespace pxhost::model
