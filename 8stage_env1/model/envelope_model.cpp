#include "8stage_env1/model/envelope_model.h"

#include <cstring>

namespace pxhost::model {
namespace {

constexpr int32_t kGate = 0, kRateScale = 3, kOverallLevel = 4;
int32_t ratePin(int32_t s) { return 4 + 2 * s; }
int32_t levelPin(int32_t s) { return 5 + 2 * s; }
bool isNaN(float x) { return x != x; }

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The frames from `start` on that the samples `known` show in a plain
// stretch of a running stage: a stage 1 to 8, no hold, and each sample the
// one reference::stepFrame writes from the one before, with no stage
// completing or hold beginning. They are written to `out` and the level
// (and the attack's fraction, which the attack sets each frame) left as
// the last of them leaves it; nothing else of the state changes in such a
// frame. Returns how many; the per-frame engine takes over at the first
// frame that is not one of them. The same operations as stepFrame's, in
// the same order, but with the stage's target and step held in locals and
// one test of the stage for the whole run rather than for each frame.
int32_t plainRun(reference::EngineState &s, const float *known, float *out, int32_t start, int32_t count) {
    if (s.heldInstalled || s.holding != 0) return 0;
    const int32_t st = s.stage, end = start + count;
    float level = s.level;
    int32_t p = start;
    if (st == 1) {
        const float target = s.targets[1], step = s.steps[1];
        for (; p < end; ++p) {
            float l = level + step;
            if (l > target) l = target;
            if (!(l < target || l > target) || !sameBits(l, known[p])) break;
            out[p] = l;
            level = l;
        }
        if (p > start) s.attackFraction = target == 0.0f ? 1.0f : level / target;
    } else if (st >= 2 && st <= 7) {
        const float target = s.targets[st], step = s.steps[st];
        for (; p < end; ++p) {
            float l = level;
            if (target > l) {
                l = l + step;
                if (l >= target) l = target;
            } else {
                l = l - step;
                if (!(l > target)) l = target;
            }
            if (!(l < target || l > target) || !sameBits(l, known[p])) break;
            out[p] = l;
            level = l;
        }
    } else if (st == 8) {
        const float step = s.steps[8];
        for (; p < end; ++p) {
            const float l = level - step;
            if (!(l >= 0.0f) || !sameBits(l, known[p])) break;
            out[p] = l;
            level = l;
        }
    }
    s.level = level;
    return p - start;
}

} // namespace

EnvelopeModel::EnvelopeModel(float sampleRate, int32_t blockSize) : m_sampleRate(sampleRate) {
    m_engine.blockSize = blockSize;
    m_engine.staticCount = blockSize;
    m_engine.heldInstalled = false;
}

void EnvelopeModel::statusChange(int32_t pin, const Inputs &inputs) {
    if (!(m_primed > 0)) {
        m_primed = 1;
        return;
    }
    if (inputs.releaseStage < 2) {
        // Envelope off: at rest at once, the process function kept; the
        // module counts a whole block of the new output before any sleep.
        m_engine.sustainStage = 0;
        m_engine.holding = 0;
        m_engine.stage = 0;
        m_engine.level = 0.0f;
        m_engine.staticCount = m_engine.blockSize;
        return;
    }
    if (pin != kGate) return;
    if (inputs.sample(kGate) > 0.0f) gateOn(inputs);
    else gateOff(inputs);
}

void EnvelopeModel::gateOn(const Inputs &inputs) {
    float secs = 10.0f * inputs.sample(kRateScale);
    if (secs < 0.5f || isNaN(secs)) secs = 0.5f;
    const float rateSamples = m_sampleRate * secs;
    for (int32_t s = 1; s <= 8; ++s) {
        float rate = inputs.sample(ratePin(s));
        if (rate > 1.0f) rate = 1.0f;
        if (rate == 1.0f || isNaN(rate)) m_engine.steps[s] = 1.0f;
        else
            m_engine.steps[s] =
                static_cast<float>(1.0 / ((1.0 - static_cast<double>(rate)) * static_cast<double>(rateSamples)));
    }
    const float levelScale = inputs.sample(kOverallLevel);
    for (int32_t s = 1; s <= 7; ++s) m_engine.targets[s] = inputs.sample(levelPin(s)) * levelScale;
    m_engine.stage = 1;
    m_engine.sustainStage = inputs.sustainPoint;
    m_engine.level = 0.0f;
    m_engine.holding = 0;
    ++m_running;
    installEnvelope();
}

void EnvelopeModel::gateOff(const Inputs &inputs) {
    if (m_engine.stage > 0) m_engine.stage = inputs.releaseStage;
    for (int32_t s = 1; s <= 7; ++s) m_engine.targets[s] = m_engine.targets[s] * m_engine.attackFraction;
    m_engine.sustainStage = 0;
    m_engine.holding = 0;
    installEnvelope();
}

void EnvelopeModel::installEnvelope() {
    // Only a real change of function reaches the host.
    if (m_engine.heldInstalled) ++m_functionChanges;
    m_engine.heldInstalled = false;
}

void EnvelopeModel::process(float *out, int32_t start, int32_t count, reference::HostLog *log, const float *known) {
    reference::HostLog &into = log != nullptr ? *log : m_log;
    into.requests.clear();
    // A plain run at the call's start needs processEnvelope's loop for none
    // of its frames: the rest of the call is then what that loop would do
    // from the frame after it (processHeld is never installed in one).
    const int32_t run = known != nullptr && count > 0 ? plainRun(m_engine, known, out, start, count) : 0;
    reference::process(m_engine, out, start + run, count - run, &into);
    for (const reference::HostRequest &r : into.requests) {
        if (r.kind == reference::HostRequest::Sleep) ++m_sleepRequests;
        if (r.kind == reference::HostRequest::InstallHeld) ++m_functionChanges;
    }
}

} // namespace pxhost::model
