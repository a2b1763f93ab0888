#include "eight_stage_env.h"

#include <cmath>

const char *const EightStageEnv::kId = "JTB_8stageEnv1";
const char *const EightStageEnv::kName = "JTB 8-stage Envelope 1";
const char *const EightStageEnv::kAbout = "Version 1.1.0\nBy JTB, for the Pyxwerk host.";

namespace {

bool isNaN(float x) { return x != x; }

} // namespace

bool EightStageEnv::getPinProperties(int32_t index, PXPinProperties *properties) {
    void *const variables[kPinCount] = {
        &gateIn, &sustainPoint, &releaseStage, &rateScale, &overallLevel, &envOut, &rate1,
        &level1, &rate2,        &level2,       &rate3,     &level3,       &rate4,  &level4,
        &rate5,  &level5,       &rate6,        &level6,    &rate7,        &level7, &rate8,
    };
    return pxDescribePin(kPins, variables, index, properties);
}

void EightStageEnv::install(PXProcessFn function) {
    // Sleep may be asked for only once a whole block of the constant output
    // has been written, since the host repeats the buffer while asleep.
    // processHeld counts only the frames it runs itself, all of them
    // constant; the host runs consecutive frames at consecutive buffer
    // positions, however it splits a block at events, so a block size of
    // them has rewritten every position of the buffer. The count starts
    // when processHeld is newly installed, and again when "Release Stage" 1
    // drops the output to 0.0 with processHeld kept (onPinStatusChange).
    if (m_processFunction.function == function) return;
    if (function == processHeld) staticCount = getBlockSize();
    setProcessFunction(makeProcessFunctionHandle(function));
}

void EightStageEnv::open() {
    install(processEnvelope);
    PXModule_base::open();

    stage = 0;
    sustainStage = 0;
    outputLevel = 0.0f;
    attackFraction = 0.0f;
    staticCount = getBlockSize();
    if (envOut != nullptr) envOut[0] = 0.0f;

    primed = 0;
    if (pinCount() > kEnvOutPin) pinAt(kEnvOutPin)->sendStatus(SampleClock(), ST_ONE_SHOT);
}

void EightStageEnv::onPinStatusChange(PXPin *pin) {
    // Every pin is read by index below; with fewer pins there is nothing safe to do.
    if (pinCount() < kPinCount) return;

    // The first status change after open is only the host's cue.
    if (!(primed > 0)) {
        primed = 1;
        return;
    }
    if (releaseStage < 2) { // "1=1 (Env off)"
        sustainStage = 0;
        holding = 0;
        stage = 0;
        outputLevel = 0.0f;
        // The output drops to 0.0 without a change of process function: an
        // envelope asleep in a hold must write a whole block of it first.
        staticCount = getBlockSize();
        return;
    }
    if (pin->index() != kGatePin) return;

    const float gate = pinAt(kGatePin)->currentSample();
    if (gate > 0.0f) gateOn();
    else gateOff();
}

void EightStageEnv::gateOn() {
    float secs = 10.0f * pinAt(kRateScalePin)->currentSample();
    if (secs < 0.5f || isNaN(secs)) secs = 0.5f;
    rateSamples = getSampleRate() * secs;

    for (int32_t s = 1; s <= 8; ++s) {
        float rate = pinAt(4 + 2 * s)->currentSample();
        if (rate > 1.0f) rate = 1.0f;
        // Evaluated in double, rounded once when stored.
        stageStep(s) =
            (rate == 1.0f || isNaN(rate))
                ? 1.0f
                : static_cast<float>(1.0 / ((1.0 - static_cast<double>(rate)) * static_cast<double>(rateSamples)));
    }

    levelScale = pinAt(kOverallLevelPin)->currentSample();
    for (int32_t s = 1; s <= 7; ++s) stageTarget(s) = pinAt(5 + 2 * s)->currentSample() * levelScale;

    stage = 1;
    sustainStage = sustainPoint;
    outputLevel = 0.0f;
    holding = 0;
    pinAt(kEnvOutPin)->sendStatus(SampleClock(), ST_RUNNING);
    install(processEnvelope);
}

void EightStageEnv::gateOff() {
    if (stage > 0) stage = releaseStage;
    for (int32_t s = 1; s <= 7; ++s) stageTarget(s) = stageTarget(s) * attackFraction;
    sustainStage = 0;
    holding = 0;
    install(processEnvelope);
}

// renderEnvelope and renderHeld, the engine, are in envelope_engine.cpp.
