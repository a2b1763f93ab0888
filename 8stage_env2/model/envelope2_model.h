// A plain model of the second envelope: every frame worked out one by one,
// the gate handling written out step by step, and the host requests the
// module makes (process-function changes, sleep). pxhost's validator holds
// the module to it bit for bit; the engine's runs and vector curves must
// come out as these single frames do.
#ifndef EIGHTSTAGE_ENV2_MODEL_ENVELOPE2_MODEL_H
#define EIGHTSTAGE_ENV2_MODEL_ENVELOPE2_MODEL_H

#include <cstdint>
#include <functional>
#include <optional>

namespace pxhost::model {

class Envelope2Model {
public:
    static constexpr int32_t kEnvOut = 5, kStageOut = 34, kEndOut = 35;

    // The pin values at the current sample clock, as the module reads them.
    struct Inputs {
        std::function<float(int32_t pin)> sample;
        int16_t sustainPoint = 0, releaseStage = 8, loopStart = 0, loopEnd = 0, freeRun = 0, retrigger = 0;
    };

    // The state right after open, with the inputs open saw (a free-running
    // loop starts there).
    Envelope2Model(float sampleRate, int32_t blockSize, const Inputs &atOpen);

    void statusChange(int32_t pin, const Inputs &inputs);
    // One process call through whichever function is installed; writes
    // frames [start, start + count) of the three outputs.
    void process(float *env, float *stageOut, float *endOut, int32_t start, int32_t count);

    int32_t stage() const { return m_stage; }
    bool holding() const { return m_holding != 0; }
    float level() const { return m_level; }
    float target(int32_t s) const { return s >= 1 && s <= 7 ? m_target[s] : 0.0f; }
    uint64_t sleepRequests() const { return m_sleepRequests; }
    uint64_t functionChanges() const { return m_functionChanges; }
    uint64_t runningAnnouncements() const { return m_running; }
    uint64_t stageTriggers() const { return m_stagePulse.fires; }
    uint64_t endTriggers() const { return m_endPulse.fires; }
    // Whether a loop is in force, and its stages.
    bool looping() const { return m_looping != 0; }
    int32_t loopFrom() const { return m_loopFrom; }
    int32_t loopTo() const { return m_loopTo; }

    // The frames the stage in force takes to its end, counting the frame
    // that ends it, were no event to come: stepped by the model itself, so
    // that a curved stage, a stage started from another level and scaled
    // levels come out as the module runs them. None for a stage holding,
    // at rest, or not ended within `limit` frames (a straight stage whose
    // level has stopped moving never ends).
    std::optional<uint64_t> framesToStageEnd(uint64_t limit) const;

    // The millisecond trigger's length in frames at a sample rate.
    static int32_t pulseLength(float sampleRate);

private:
    enum Function { Envelope, Held };
    struct Pulse {
        int32_t left = 0;
        int32_t running = 0;
        uint64_t fires = 0;
    };
    void readStages(const Inputs &in);
    void gateOn(const Inputs &in);
    void gateOff(const Inputs &in);
    void install(Function f);
    void frame(float &env, float &stageOut, float &endOut);
    float curve(int32_t s, float target, float x) const;
    void fire(Pulse &p) const;
    static float emit(Pulse &p);
    void countHeld(int32_t count);
    void settle();
    void block(float *env, float *stageOut, float *endOut, int32_t start, int32_t count);

    float m_sampleRate;
    int32_t m_blockSize;
    Function m_function = Envelope;
    int32_t m_primed = 0, m_stage = 0, m_holding = 0, m_sustainStage = 0;
    int32_t m_staticCount;
    float m_level = 0.0f, m_attackFraction = 0.0f;
    float m_step[9] = {}, m_target[9] = {};
    float m_a[9] = {}, m_b[9] = {}, m_c[9] = {};
    int32_t m_curved[9] = {}, m_mirrored[9] = {};
    int32_t m_loopFrom = 0, m_loopTo = 0, m_looping = 0, m_freeRunning = 0, m_attackUp = 1;
    float m_segFrom = 0.0f, m_segDx = 0.0f;
    int32_t m_segFrames = 0, m_segFresh = 1;
    Pulse m_stagePulse, m_endPulse;
    int32_t m_pulseFrames = 1;
    uint64_t m_sleepRequests = 0, m_functionChanges = 0, m_running = 0;
};

} // namespace pxhost::model

#endif
