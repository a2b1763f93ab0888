/*
 * Steps a model of the envelope beside a running instance and records its changes as a list of
 * stretches. Events feed the model pin changes, process calls advance it over the same frames, and
 * both add to the list through one routine. They share the model's state, so calls must arrive in
 * the host's order. The first sample that differs clears the agreement flag for good, while
 * recording goes on.
 */
#include "8stage_env1/model/envelope_follower.h"

#include <algorithm>
#include <cstring>

namespace pxhost::model {

EnvelopeFollower::EnvelopeFollower(const Instance &instance)
    : m_model(instance.options().sampleRate, instance.options().blockSize),
      m_out(static_cast<size_t>(instance.options().blockSize), 0.0f) {
    // A rest stretch at frame 0 keeps the list from being empty; a change at frame 0 replaces it.
    m_stretches.push_back(Stretch{});
}

void EnvelopeFollower::mark(uint64_t frame, int32_t stage, bool holding, float level) {
    // Targets and steps change only with events, so the state after the call
    // holds them for every stage the call went through.
    const reference::EngineState &e = m_model.engine();
    Stretch s;
    s.begin = frame;
    s.stage = stage >= 1 && stage <= 8 ? stage : 0;
    s.holding = holding && s.stage >= 1 && s.stage <= 7;
    // targets ends at index 7, so stage 8 must not index it.
    s.target = s.stage >= 1 && s.stage <= 7 ? e.targets[s.stage] : 0.0f;
    s.step = s.stage >= 1 && !s.holding ? e.steps[s.stage] : 0.0f;
    s.level = level;
    // Several changes at one frame (an event, then the frame's own step):
    // the last one is what the frame shows.
    if (!m_stretches.empty() && m_stretches.back().begin == frame) m_stretches.pop_back();
    m_stretches.push_back(s);
}

void EnvelopeFollower::afterEvent(Instance &inst, const PXEvent &event) {
    if (event.kind != EV_PIN_STATUS) return;
    const auto pin = static_cast<int32_t>(reinterpret_cast<intptr_t>(event.pointer));
    const int32_t blockSize = inst.options().blockSize;
    // With a block of 64, an event 64 frames after the block's start reads sample 63.
    const uint32_t position =
        std::min<uint32_t>(inst.sampleClock() - inst.blockStartClock(), static_cast<uint32_t>(blockSize - 1));
    EnvelopeModel::Inputs inputs;
    inputs.sample = [&inst, position](int32_t p) { return inst.buffer(p)[position]; };
    inputs.sustainPoint = inst.enumValue(1);
    inputs.releaseStage = inst.enumValue(2);
    // Copied because statusChange alters the engine in place: a retrigger at level 0.6 resets the
    // level to 0.0, and before.level still gives the stretch its 0.6.
    const reference::EngineState before = m_model.engine();
    m_model.statusChange(pin, inputs);
    const reference::EngineState &after = m_model.engine();
    if (after.stage != before.stage || after.holding != before.holding || after.level != before.level ||
        std::memcmp(after.targets, before.targets, sizeof after.targets) != 0 ||
        std::memcmp(after.steps, before.steps, sizeof after.steps) != 0)
        mark(inst.framesDone() + position, after.stage, after.holding != 0, before.level);
}

void EnvelopeFollower::afterProcess(Instance &inst, int32_t start, int32_t count) {
    const int32_t blockSize = inst.options().blockSize;
    if (start < 0 || count <= 0 || start > blockSize - count) return;
    reference::HostLog log;
    log.recordStages = true;
    // The model is stepped by its own log so that stage marks carry frames.
    const float levelBefore = m_model.engine().level;
    const float *module = inst.buffer(kEnvOut);
    m_model.process(m_out.data(), start, count, &log, m_matches ? module : nullptr);
    const uint64_t base = inst.framesDone();
    for (const reference::StageMark &m : log.stages) {
        // A mark's position is one past the frame that completed the stage: a mark at 10 takes its
        // level from m_out[9].
        const float level = m.position > start ? m_out[static_cast<size_t>(m.position - 1)] : levelBefore;
        mark(base + static_cast<uint64_t>(m.position), m.stage, m.holding != 0, level);
    }
    if (!m_matches) return;
    for (int32_t p = start; p < start + count; ++p) {
        // Bits are compared, so 0.0 and -0.0 count as different.
        if (std::memcmp(&module[p], &m_out[static_cast<size_t>(p)], sizeof(float)) != 0) {
            m_matches = false;
            m_firstMismatch = base + static_cast<uint64_t>(p);
            return;
        }
    }
}

} // namespace pxhost::model
