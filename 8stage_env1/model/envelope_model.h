// A plain model of the whole eight-stage envelope, to hold the module to:
// the gate handling written out step by step, and the per-frame reference
// engine that the engine tests use. It follows the host's calls one by one
// (an observer feeds it), so the two see the same events at the same frames.
#ifndef PXHOST_MODEL_ENVELOPE_MODEL_H
#define PXHOST_MODEL_ENVELOPE_MODEL_H

#include <cstdint>
#include <functional>

#include "8stage_env1/model/reference_engine.h"

namespace pxhost::model {

class EnvelopeModel {
public:
    // The state right after open: at rest, processEnvelope installed.
    EnvelopeModel(float sampleRate, int32_t blockSize);

    // The pin values at the current sample clock, as the module would read them.
    struct Inputs {
        std::function<float(int32_t pin)> sample;
        int16_t sustainPoint = 0;
        int16_t releaseStage = 8;
    };
    // A status change of pin `pin` reached the module.
    void statusChange(int32_t pin, const Inputs &inputs);
    // One process call through whichever function is installed. `log`, when
    // given, receives the call's host requests (and stage marks, if it asks
    // for them) in place of the model's own. `known`: the samples the model
    // is expected to write (the module's, when following it); while they
    // are plainly the running stage's next steps the model checks them
    // against its rule in a short loop instead of stepping frame by frame.
    // The output and the state are the model's either way.
    void process(float *out, int32_t start, int32_t count, reference::HostLog *log = nullptr,
                 const float *known = nullptr);

    void setSampleRate(float sampleRate) { m_sampleRate = sampleRate; }

    const reference::EngineState &engine() const { return m_engine; }
    uint64_t sleepRequests() const { return m_sleepRequests; }
    uint64_t functionChanges() const { return m_functionChanges; }
    uint64_t runningAnnouncements() const { return m_running; }

private:
    void gateOn(const Inputs &inputs);
    void gateOff(const Inputs &inputs);
    void installEnvelope();

    reference::EngineState m_engine;
    reference::HostLog m_log;
    float m_sampleRate;
    int32_t m_primed = 0;
    uint64_t m_sleepRequests = 0;
    uint64_t m_functionChanges = 0;
    uint64_t m_running = 0;
};

} // namespace pxhost::model

#endif
