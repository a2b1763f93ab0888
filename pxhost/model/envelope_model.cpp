/*
 * Turns pin changes into the state of an envelope engine and has reference::process render samples
 * from it. A gate edge goes through statusChange to gateOn or gateOff, which load the stage and
 * targets and put the envelope function back in place. Rendering then adds the host requests it
 * raised to the same count of function changes, and to one of sleeps.
 */
#include "pxhost/model/envelope_model.h"

namespace pxhost::model {
namespace {

constexpr int32_t kGate = 0, kRateScale = 3, kOverallLevel = 4;
// Rates and levels alternate from pin 6 on: stage 1 reads rate pin 6 and level pin 7, stage 7
// reads 18 and 19, and stage 8 reads rate pin 20 alone.
int32_t ratePin(int32_t s) { return 4 + 2 * s; }
int32_t levelPin(int32_t s) { return 5 + 2 * s; }
bool isNaN(float x) { return x != x; }

} // namespace

EnvelopeModel::EnvelopeModel(float sampleRate, int32_t blockSize) : m_sampleRate(sampleRate) {
    m_engine.blockSize = blockSize;
    m_engine.staticCount = blockSize;
    m_engine.heldInstalled = false;
}

void EnvelopeModel::statusChange(int32_t pin, const Inputs &inputs) {
    // The first call, whatever its pin, only primes the model and leaves the engine as
    // constructed.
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
    if (inputs.sample(kGate) > 0.0f)
        gateOn(inputs);
    else
        gateOff(inputs);
}

void EnvelopeModel::gateOn(const Inputs &inputs) {
    float secs = 10.0f * inputs.sample(kRateScale);
    // An input of 0.02 gives 0.2 s and is raised to 0.5 s. NaN is below nothing, so it is tested
    // apart.
    if (secs < 0.5f || isNaN(secs)) secs = 0.5f;
    const float rateSamples = m_sampleRate * secs;
    for (int32_t s = 1; s <= 8; ++s) {
        float rate = inputs.sample(ratePin(s));
        if (rate > 1.0f) rate = 1.0f;
        // A rate of 1 would divide by zero below. At 48000 Hz and 1 s, a rate of 0.5 gives a step
        // of 1/24000.
        if (rate == 1.0f || isNaN(rate))
            m_engine.steps[s] = 1.0f;
        else
            m_engine.steps[s] = static_cast<float>(1.0 / ((1.0 - static_cast<double>(rate)) *
                                                          static_cast<double>(rateSamples)));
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
    // An engine at rest, in stage 0, stays there when the gate falls.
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

void EnvelopeModel::process(float *out, int32_t start, int32_t count, reference::HostLog *log) {
    reference::HostLog &into = log != nullptr ? *log : m_log;
    // Cleared first, so that the loop below counts the requests of this call alone.
    into.requests.clear();
    reference::process(m_engine, out, start, count, &into);
    for (const reference::HostRequest &r : into.requests) {
        if (r.kind == reference::HostRequest::Sleep) ++m_sleepRequests;
        if (r.kind == reference::HostRequest::InstallHeld) ++m_functionChanges;
    }
}

} // namespace pxhost::model
