// JTB_8stageEnv2: the eight-stage envelope with a curve for each stage,
// loops, free running, retrigger modes, velocity and stage triggers. Its
// first 21 pins are the first envelope's, with the same indices, defaults
// and meanings.
#ifndef EIGHTSTAGE_ENV2_EIGHT_STAGE_ENV2_H
#define EIGHTSTAGE_ENV2_EIGHT_STAGE_ENV2_H

#include <cstdint>

#include "px_sdk2/PXModule_base.h"
#include "px_sdk2/PXPin.h"

extern "C" {
// The envelope's two process functions; object is the EightStageEnv2.
void PX_CDECL processEnvelope2(void *object, int32_t start, int32_t count);
// processEnvelope2, then counts constant frames toward a sleep request.
void PX_CDECL processHeld2(void *object, int32_t start, int32_t count);
}

class EightStageEnv2 : public PXModule_base {
public:
    static constexpr int32_t kPinCount = 36;
    static constexpr int32_t kGatePin = 0;
    static constexpr int32_t kRateScalePin = 3;
    static constexpr int32_t kOverallLevelPin = 4;
    static constexpr int32_t kEnvOutPin = 5;
    static constexpr int32_t kCurvePin1 = 21; // "Curve 1" to "Curve 8": 21 to 28
    static constexpr int32_t kLoopStartPin = 29;
    static constexpr int32_t kLoopEndPin = 30;
    static constexpr int32_t kFreeRunPin = 31;
    static constexpr int32_t kRetriggerPin = 32;
    static constexpr int32_t kVelocityPin = 33;
    static constexpr int32_t kStageOutPin = 34;
    static constexpr int32_t kEndOutPin = 35;

    // "Retrigger" values.
    static constexpr int16_t kFromZero = 0;
    static constexpr int16_t kFromCurrent = 1;
    static constexpr int16_t kIgnoreWhileRunning = 2;

    // A curve's bend k is the pin's value (10 V = 1.0) times this; the
    // stage's ends then have slopes (1 + k) / (1 - k) and its inverse.
    static constexpr float kBendScale = 0.95f;

    static const char *const kId;
    static const char *const kName;
    static const char *const kAbout;

    EightStageEnv2(PXHostCallback callback, intptr_t hostData) : PXModule_base(callback, hostData) {}
    ~EightStageEnv2() override {}

    void onPinStatusChange(PXPin *pin) override;
    void open() override;
    bool getPinProperties(int32_t index, PXPinProperties *properties) override;

    // The engine: writes frames [start, start + count) of "Env Out", and of
    // the trigger outputs where they may not be left as they are.
    void renderEnvelope(int32_t start, int32_t count);
    void renderHeld(int32_t start, int32_t count);

    float &stageStep(int32_t s) { return s == 8 ? stage8Step : stageSettings[s - 1].step; }
    float &stageTarget(int32_t s) { return stageSettings[s - 1].target; }

    // What a common call reads, first and together, so that it touches as
    // few cache lines as the first envelope's does: the outputs' buffers,
    // where the trigger outputs may be left as they are (below), and the
    // state that tells a hold or the rest.
    float *envOut = nullptr;
    float *stageOut = nullptr;
    float *endOut = nullptr;
    // Both trigger outputs quiet and announced ST_STATIC before the call to
    // come, their buffers these two, holding 0.0 at positions
    // [0, quietUpTo): a call within them writes "Env Out" alone. 0 when not.
    float *quietStage = nullptr;
    float *quietEnd = nullptr;
    int32_t quietUpTo = 0;
    // The envelope's state, shared by the gate handling and the engine; the
    // first envelope's fields keep its names and meanings.
    float outputLevel = 0.0f;
    int32_t staticCount = 0; // frames left before processHeld2 asks for sleep
    int32_t stage = 0;       // 0 at rest, 1 to 8 running
    int32_t holding = 0;

    // The other pin buffers and the enumerated values, kept current by the
    // host through the variables the pin descriptions name (the outputs'
    // too). Null until the host publishes a buffer.
    float *gateIn = nullptr;
    float *rateIn[9] = {};  // "Rate 1" to "Rate 8" at 1 to 8
    float *levelIn[8] = {}; // "Level 1" to "Level 7" at 1 to 7
    float *curveIn[9] = {};
    float *rateScale = nullptr;
    float *overallLevel = nullptr;
    float *velocityIn = nullptr;
    int16_t sustainPoint = 0;
    int16_t releaseStage = 8;
    int16_t loopStartPin = 0;
    int16_t loopEndPin = 0;
    int16_t freeRunPin = 0;
    int16_t retriggerPin = 0;

    float levelScale = 0.0f;
    struct StageSetting {
        float step;   // per-frame move toward the target, positive
        float target; // level at which the stage ends
    } stageSettings[7] = {};
    float stage8Step = 0.0f;
    float rateSamples = 0.0f;
    int32_t primed = 0;
    int16_t sustainStage = 0;
    float attackFraction = 0.0f;

    // Taken at gate on (and at open when free running).
    // g(y) = a y / (b + c y) with a = 1 + |k|, b = 1 - |k|, c = 2 |k|: a sum of
    // positive terms below, so no cancellation. A positive k bends the
    // stage as L0 + (T - L0) g(x), a negative one as its mirror image,
    // T - (T - L0) g(1 - x).
    struct Bend {
        float a = 1.0f, b = 1.0f, c = 0.0f;
        int32_t curved = 0;   // k != 0
        int32_t mirrored = 0; // k < 0
    } bend[9];
    int32_t loopFrom = 0; // the loop in force for this envelope, 0 none
    int32_t loopTo = 0;
    int32_t looping = 0;     // 1 while reaching loopTo's end goes on with loopFrom
    int32_t freeRunning = 0; // a free-running loop: the gate's fall does nothing
    int32_t attackUp = 1;    // stage 1 only rises (a start from zero)

    // The curved stage under way: its start level, its phase step and the
    // frames it has run; `fresh` until its first frame sets them.
    struct Segment {
        float from = 0.0f;
        float dx = 0.0f;
        int32_t frames = 0;
        int32_t fresh = 1;
    } segment;

    // A trigger output: high for `left` more frames. `running` from the
    // ST_RUNNING that a rise announces until the first call that starts
    // low announces ST_STATIC at its first frame: a stamp that holds
    // whether a host takes it at its frame or at the call's start.
    struct Pulse {
        int32_t left = 0;
        int32_t running = 0;
        uint32_t fires = 0; // triggers so far, to tell a call in which one came and went
    } stagePulse, endPulse;
    int32_t pulseFrames = 1; // 1 ms, at least one frame

    // A trigger output's positions [0, upTo) of `buffer` hold 0.0 from the
    // module's own writes. The host never writes into an output's buffer,
    // so under ST_STATIC a call may leave those frames as they are; a new
    // address holds nothing of ours. Null without the pins to announce on.
    struct Quiet {
        float *buffer = nullptr;
        int32_t upTo = 0;
    } stageQuiet, endQuiet;

    // The first envelope's analysis of the last exact linear run, with the
    // same meaning (envelope2_engine.cpp).
    struct RunMemo {
        uint32_t signature = 0xffffffffu;
        uint32_t change = 0;
        uint32_t target = 0;
        uint32_t parity = 0;
        uint32_t d = 0;
        uint32_t reciprocal = 0;
        uint32_t shift = 0;
        uint32_t flip = 0;
        int64_t startMin = INT64_MAX;
        int64_t end = 0;
        float delta = 0.0f;
    } runMemo;

private:
    // The frames [start, start + count) of both trigger outputs are left as
    // they are (count > 0).
    bool triggersLeft(int32_t start, int32_t count) const {
        // One test for the three, as this is on every common call's path.
        const uintptr_t moved = (reinterpret_cast<uintptr_t>(stageOut) ^ reinterpret_cast<uintptr_t>(quietStage)) |
                                (reinterpret_cast<uintptr_t>(endOut) ^ reinterpret_cast<uintptr_t>(quietEnd));
        const bool within = static_cast<uint64_t>(static_cast<uint32_t>(start)) + static_cast<uint32_t>(count) <=
                            static_cast<uint32_t>(quietUpTo);
        return (moved == 0) & within;
    }
    void settlePulses();
    // stageStatic, endStatic: the output was under ST_STATIC as the call
    // began (before settlePulses).
    void renderRuns(int32_t start, int32_t count, bool stageStatic, bool endStatic);
    void renderInGeneral(int32_t start, int32_t count);
    void renderRampWide(int32_t start, int32_t count, float target);
    void quietTriggers(int32_t start, int32_t count, bool stageStatic, bool endStatic);
    void noteQuiet();
    void renderHeldInGeneral(int32_t start, int32_t count);
    void renderHeldWide(int32_t start, int32_t count, float value);
    void countHeld(int32_t count);
    void readStages();
    void gateOn();
    void gateOff();
    void install(PXProcessFn function);
    bool buffersPresent() const;
};

#endif
