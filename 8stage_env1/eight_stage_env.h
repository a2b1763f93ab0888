// JTB_8stageEnv1: an eight-stage envelope generator.
#ifndef EIGHTSTAGE_ENV1_EIGHT_STAGE_ENV_H
#define EIGHTSTAGE_ENV1_EIGHT_STAGE_ENV_H

#include <cstdint>

#include "px_sdk2/PXModule_base.h"
#include "px_sdk2/PXPin.h"
#include "px_sdk2/PXPinTable.h"

extern "C" {
// The envelope's two process functions; object is the EightStageEnv.
void PX_CDECL processEnvelope(void *object, int32_t start, int32_t count);
// processEnvelope, then counts frames toward a sleep request.
void PX_CDECL processHeld(void *object, int32_t start, int32_t count);
}

class EightStageEnv : public PXModule_base {
public:
    static constexpr int32_t kPinCount = 21;
    static constexpr int32_t kGatePin = 0;
    static constexpr int32_t kRateScalePin = 3;
    static constexpr int32_t kOverallLevelPin = 4;
    static constexpr int32_t kEnvOutPin = 5;

    static const char *const kId;
    static const char *const kName;
    static const char *const kAbout;

    // The pins, by index. "Rate Scale (Secs)" is read as seconds: its
    // reading in volts is the seconds a stage at rate 0 takes.
    static constexpr PXPinSpec kPins[kPinCount] = {
        {"Gate In                        ", DR_IN, DT_FSAMPLE, "0", nullptr, PX_UNIT_VOLTS},
        {"Sustain Point", DR_IN, DT_ENUM, "0", "Off=0,1=1,2=2,3=3,4=4,5=5,6=6,7=7", PX_UNIT_ENUM},
        {"Release Stage", DR_IN, DT_ENUM, "8", "1=1 (Env off),2=2,3=3,4=4,5=5,6=6,7=7,8=8", PX_UNIT_ENUM},
        {"Rate Scale (Secs)", DR_IN, DT_FSAMPLE, "2", "10,0.5,10,0.5", PX_UNIT_SECONDS},
        {"Overall Level", DR_IN, DT_FSAMPLE, "10", nullptr, PX_UNIT_VOLTS},
        {"Env Out", DR_OUT, DT_FSAMPLE, "0", nullptr, PX_UNIT_VOLTS},
        {"Rate 1", DR_IN, DT_FSAMPLE, "0", nullptr, PX_UNIT_VOLTS},
        {"Level 1", DR_IN, DT_FSAMPLE, "10", nullptr, PX_UNIT_VOLTS},
        {"Rate 2", DR_IN, DT_FSAMPLE, "0", nullptr, PX_UNIT_VOLTS},
        {"Level 2", DR_IN, DT_FSAMPLE, "5", nullptr, PX_UNIT_VOLTS},
        {"Rate 3", DR_IN, DT_FSAMPLE, "0", nullptr, PX_UNIT_VOLTS},
        {"Level 3", DR_IN, DT_FSAMPLE, "10", nullptr, PX_UNIT_VOLTS},
        {"Rate 4", DR_IN, DT_FSAMPLE, "0", nullptr, PX_UNIT_VOLTS},
        {"Level 4", DR_IN, DT_FSAMPLE, "5", nullptr, PX_UNIT_VOLTS},
        {"Rate 5", DR_IN, DT_FSAMPLE, "0", nullptr, PX_UNIT_VOLTS},
        {"Level 5", DR_IN, DT_FSAMPLE, "10", nullptr, PX_UNIT_VOLTS},
        {"Rate 6", DR_IN, DT_FSAMPLE, "0", nullptr, PX_UNIT_VOLTS},
        {"Level 6", DR_IN, DT_FSAMPLE, "5", nullptr, PX_UNIT_VOLTS},
        {"Rate 7", DR_IN, DT_FSAMPLE, "0", nullptr, PX_UNIT_VOLTS},
        {"Level 7", DR_IN, DT_FSAMPLE, "10", nullptr, PX_UNIT_VOLTS},
        {"Rate 8", DR_IN, DT_FSAMPLE, "0", nullptr, PX_UNIT_VOLTS},
    };

    EightStageEnv(PXHostCallback callback, intptr_t hostData) : PXModule_base(callback, hostData) {}
    ~EightStageEnv() override {}

    void onPinStatusChange(PXPin *pin) override;
    void open() override;
    bool getPinProperties(int32_t index, PXPinProperties *properties) override;

    // The engine: writes frames [start, start + count) of "Env Out".
    void renderEnvelope(int32_t start, int32_t count);
    void renderHeld(int32_t start, int32_t count);

    float &stageStep(int32_t s) { return s == 8 ? stage8Step : stageSettings[s - 1].step; }
    float &stageTarget(int32_t s) { return stageSettings[s - 1].target; }

    // The envelope's state, shared by the gate handling and the engine; the
    // pin buffers and the two enumerated values are kept current by the host
    // through the variables the pin descriptions name.
    float *gateIn;
    float *rate1, *level1, *rate2, *level2, *rate3, *level3, *rate4, *level4;
    float *rate5, *level5, *rate6, *level6, *rate7, *level7, *rate8;
    // Null until the host publishes the buffer, so that open can tell a
    // host that gave "Env Out" no buffer and skip its write.
    float *envOut = nullptr;
    float outputLevel;
    float *rateScale;
    int32_t staticCount; // frames left before processHeld asks for sleep
    int32_t stage;       // 0 at rest, 1 to 8 running
    float *overallLevel;
    float levelScale;
    struct StageSetting {
        float step;       // per-frame move toward the target, positive
        float target;     // level at which the stage ends
    } stageSettings[7];   // stages 1 to 7
    float stage8Step;     // stage 8 falls below zero and has no target
    float rateSamples;    // frames in which a rate of 0 moves the level by 1.0
    int16_t sustainPoint; // 0 off, else the stage to hold at
    int16_t releaseStage; // 1 envelope off, else the stage to jump to at gate off
    int32_t holding;
    int32_t primed;
    int16_t sustainStage;
    float attackFraction; // outputLevel / stageTarget(1) during the attack

    // The engine's analysis of the last exact run it met, kept so that the
    // next block of the same run skips it (envelope_engine.cpp). It holds for
    // every level of one sign and binade moved by one step toward one target,
    // and is checked against all three on every use, so it needs no reset
    // when the gate handling changes the state.
    struct RunMemo {
        uint32_t signature = 0xffffffffu; // the level's sign and exponent bits, and the bound
        uint32_t change = 0;              // bits of the signed step
        uint32_t target = 0;              // bits of the target (0.0 in stage 8)
        uint32_t parity = 0;              // a level with this bit set needs a frame by hand
        uint32_t d = 0;                   // ulps per frame
        uint32_t reciprocal = 0;          // with shift: floor(x / d) = x * reciprocal >> shift
        uint32_t shift = 0;
        uint32_t flip = 0;            // position: (bits ^ flip) & 0x7fffff, growing by d a frame
        int64_t startMin = INT64_MAX; // positions from which the first frame may run
        int64_t end = 0;              // the last position a run may reach
        float delta = 0.0f;           // the exact per-frame change
    } runMemo;

private:
    template <int KindNumber> void renderInStage(int32_t start, int32_t count, float step, float target);
    void beginHold(float *out, int32_t count, float level);
    void renderRuns(int32_t start, int32_t count);
    void renderHeldInGeneral(int32_t start, int32_t count);
    void countHeld(int32_t count);
    void gateOn();
    void gateOff();
    void install(PXProcessFn function);
};

#endif
