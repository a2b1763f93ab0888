#include "eight_stage_env2.h"

const char *const EightStageEnv2::kId = "JTB_8stageEnv2";
const char *const EightStageEnv2::kName = "JTB 8-stage Envelope 2";
const char *const EightStageEnv2::kAbout = "Version 1.0.0\nBy JTB, for the Pyxwerk host.";

namespace {

struct PinText {
    const char *name;
    int32_t direction;
    int32_t datatype;
    const char *defaultText;
    const char *typeDetail; // null: the caller's value stays
};

constexpr const char *kStageList = "Off=0,1=1,2=2,3=3,4=4,5=5,6=6,7=7,8=8";

// Pins 0 to 20 are the first envelope's, as it describes them.
const PinText kPins[EightStageEnv2::kPinCount] = {
    {"Gate In                        ", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Sustain Point", DR_IN, DT_ENUM, "0", "Off=0,1=1,2=2,3=3,4=4,5=5,6=6,7=7"},
    {"Release Stage", DR_IN, DT_ENUM, "8", "1=1 (Env off),2=2,3=3,4=4,5=5,6=6,7=7,8=8"},
    {"Rate Scale (Secs)", DR_IN, DT_FSAMPLE, "2", "10,0.5,10,0.5"},
    {"Overall Level", DR_IN, DT_FSAMPLE, "10", nullptr},
    {"Env Out", DR_OUT, DT_FSAMPLE, "0", nullptr},
    {"Rate 1", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Level 1", DR_IN, DT_FSAMPLE, "10", nullptr},
    {"Rate 2", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Level 2", DR_IN, DT_FSAMPLE, "5", nullptr},
    {"Rate 3", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Level 3", DR_IN, DT_FSAMPLE, "10", nullptr},
    {"Rate 4", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Level 4", DR_IN, DT_FSAMPLE, "5", nullptr},
    {"Rate 5", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Level 5", DR_IN, DT_FSAMPLE, "10", nullptr},
    {"Rate 6", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Level 6", DR_IN, DT_FSAMPLE, "5", nullptr},
    {"Rate 7", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Level 7", DR_IN, DT_FSAMPLE, "10", nullptr},
    {"Rate 8", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Curve 1", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Curve 2", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Curve 3", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Curve 4", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Curve 5", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Curve 6", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Curve 7", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Curve 8", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Loop Start", DR_IN, DT_ENUM, "0", kStageList},
    {"Loop End", DR_IN, DT_ENUM, "0", kStageList},
    {"Free Run", DR_IN, DT_ENUM, "0", "Off=0,On=1"},
    {"Retrigger", DR_IN, DT_ENUM, "0", "From zero=0,From current level=1,Ignore while running=2"},
    {"Velocity In", DR_IN, DT_FSAMPLE, "10", nullptr},
    {"Stage Out", DR_OUT, DT_FSAMPLE, "0", nullptr},
    {"End Out", DR_OUT, DT_FSAMPLE, "0", nullptr},
};

bool isNaN(float x) { return x != x; }

// 1 ms in frames, rounded up, and at least one frame.
int32_t millisecondFrames(float sampleRate) {
    const double frames = static_cast<double>(sampleRate) * 0.001;
    if (!(frames > 1.0)) return 1;
    if (frames > 1e6) return 1000000;
    auto n = static_cast<int32_t>(frames);
    if (static_cast<double>(n) < frames) ++n;
    return n;
}

} // namespace

bool EightStageEnv2::getPinProperties(int32_t index, PXPinProperties *properties) {
    if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(kPinCount)) return false;
    void *const variables[kPinCount] = {
        &gateIn,     &sustainPoint, &releaseStage, &rateScale,  &overallLevel, &envOut,
        &rateIn[1],  &levelIn[1],   &rateIn[2],    &levelIn[2], &rateIn[3],    &levelIn[3],
        &rateIn[4],  &levelIn[4],   &rateIn[5],    &levelIn[5], &rateIn[6],    &levelIn[6],
        &rateIn[7],  &levelIn[7],   &rateIn[8],    &curveIn[1], &curveIn[2],   &curveIn[3],
        &curveIn[4], &curveIn[5],   &curveIn[6],   &curveIn[7], &curveIn[8],   &loopStartPin,
        &loopEndPin, &freeRunPin,   &retriggerPin, &velocityIn, &stageOut,     &endOut,
    };
    const PinText &pin = kPins[index];
    properties->variable = variables[index];
    properties->direction = pin.direction;
    properties->datatype = pin.datatype;
    properties->name = pin.name;
    properties->default_text = pin.defaultText;
    if (pin.typeDetail != nullptr) properties->type_detail = pin.typeDetail;
    return true;
}

void EightStageEnv2::install(PXProcessFn function) {
    // As in the first envelope: the count of constant frames toward sleep
    // starts when processHeld2 is newly installed.
    if (m_processFunction.function == function) return;
    if (function == processHeld2) staticCount = getBlockSize();
    setProcessFunction(makeProcessFunctionHandle(function));
}

bool EightStageEnv2::buffersPresent() const {
    if (gateIn == nullptr || rateScale == nullptr || overallLevel == nullptr || velocityIn == nullptr) return false;
    for (int32_t s = 1; s <= 8; ++s)
        if (rateIn[s] == nullptr || curveIn[s] == nullptr || (s <= 7 && levelIn[s] == nullptr)) return false;
    return true;
}

void EightStageEnv2::open() {
    install(processEnvelope2);
    PXModule_base::open();

    stage = 0;
    sustainStage = 0;
    holding = 0;
    outputLevel = 0.0f;
    attackFraction = 0.0f;
    looping = 0;
    freeRunning = 0;
    stagePulse = Pulse{};
    endPulse = Pulse{};
    // The buffers hold the host's zeros, not ours: the first calls write.
    stageQuiet = Quiet{};
    endQuiet = Quiet{};
    quietStage = nullptr;
    quietEnd = nullptr;
    quietUpTo = 0;
    pulseFrames = millisecondFrames(getSampleRate());
    staticCount = getBlockSize();
    if (envOut != nullptr) envOut[0] = 0.0f;
    if (stageOut != nullptr) stageOut[0] = 0.0f;
    if (endOut != nullptr) endOut[0] = 0.0f;

    primed = 0;
    if (pinCount() < kPinCount) return;
    pinAt(kStageOutPin)->sendStatus(SampleClock(), ST_STATIC);
    pinAt(kEndOutPin)->sendStatus(SampleClock(), ST_STATIC);
    // A free-running loop starts at once, from 0 V, with the pins as they
    // stand now; without a loop Free Run waits for the gate like Off.
    const bool loopSet = loopStartPin >= 1 && loopStartPin <= 8 && loopEndPin >= loopStartPin && loopEndPin <= 8;
    if (freeRunPin == 1 && loopSet && buffersPresent()) {
        readStages();
        stage = 1;
        attackUp = 1;
        segment.fresh = 1;
        pinAt(kEnvOutPin)->sendStatus(SampleClock(), ST_RUNNING);
        return;
    }
    pinAt(kEnvOutPin)->sendStatus(SampleClock(), ST_ONE_SHOT);
}

void EightStageEnv2::onPinStatusChange(PXPin *pin) {
    if (pinCount() < kPinCount) return;
    if (!(primed > 0)) {
        primed = 1;
        return;
    }
    if (releaseStage < 2) { // "1=1 (Env off)"
        sustainStage = 0;
        holding = 0;
        stage = 0;
        outputLevel = 0.0f;
        looping = 0;
        freeRunning = 0;
        staticCount = getBlockSize();
        return;
    }
    if (pin->index() != kGatePin) return;

    const float gate = pinAt(kGatePin)->currentSample();
    if (gate > 0.0f) gateOn();
    else gateOff();
}

// The rates, levels, curves, velocity and loop, read once, as the first
// envelope reads its pins at gate on. Every pin is read at the same frame
// of its buffer, the gate's: the host is asked for that frame once, where
// reading each pin through its PXPin asks it twice a pin (a note's gate
// handling would otherwise cost more than a block of its output).
void EightStageEnv2::readStages() {
    const uint32_t at = SampleClock() - static_cast<uint32_t>(callHost(hostGetBlockStartClock, kGatePin));
    float secs = 10.0f * rateScale[at];
    if (secs < 0.5f || isNaN(secs)) secs = 0.5f;
    rateSamples = getSampleRate() * secs;

    for (int32_t s = 1; s <= 8; ++s) {
        float r = rateIn[s][at];
        if (r > 1.0f) r = 1.0f;
        stageStep(s) =
            (r == 1.0f || isNaN(r))
                ? 1.0f
                : static_cast<float>(1.0 / ((1.0 - static_cast<double>(r)) * static_cast<double>(rateSamples)));
    }

    // Velocity scales the levels; at 10 V it multiplies them by exactly 1.
    float velocity = velocityIn[at];
    if (isNaN(velocity) || velocity > 1.0f) velocity = 1.0f;
    if (velocity < 0.0f) velocity = 0.0f;
    levelScale = overallLevel[at];
    for (int32_t s = 1; s <= 7; ++s) {
        stageTarget(s) = levelIn[s][at] * levelScale;
        if (velocity != 1.0f) stageTarget(s) = stageTarget(s) * velocity;
    }

    for (int32_t s = 1; s <= 8; ++s) {
        float v = curveIn[s][at];
        if (isNaN(v)) v = 0.0f;
        if (v > 1.0f) v = 1.0f;
        if (v < -1.0f) v = -1.0f;
        const float k = v * kBendScale;
        const float size = k < 0.0f ? -k : k;
        bend[s].curved = k != 0.0f ? 1 : 0;
        bend[s].mirrored = k < 0.0f ? 1 : 0;
        bend[s].a = 1.0f + size;
        bend[s].b = 1.0f - size;
        bend[s].c = 2.0f * size;
    }

    const bool loopSet = loopStartPin >= 1 && loopStartPin <= 8 && loopEndPin >= loopStartPin && loopEndPin <= 8;
    loopFrom = loopSet ? loopStartPin : 0;
    loopTo = loopSet ? loopEndPin : 0;
    looping = loopSet ? 1 : 0;
    freeRunning = loopSet && freeRunPin == 1 ? 1 : 0;
    // A loop replaces the sustain: the envelope never holds while it loops.
    sustainStage = loopSet ? 0 : sustainPoint;
    pulseFrames = millisecondFrames(getSampleRate());
}

void EightStageEnv2::gateOn() {
    if (retriggerPin == kIgnoreWhileRunning && stage != 0) return;
    const bool fromCurrent = retriggerPin == kFromCurrent && stage != 0;
    readStages();
    stage = 1;
    if (!fromCurrent) outputLevel = 0.0f;
    attackUp = fromCurrent ? 0 : 1;
    holding = 0;
    segment.fresh = 1;
    pinAt(kEnvOutPin)->sendStatus(SampleClock(), ST_RUNNING);
    install(processEnvelope2);
}

void EightStageEnv2::gateOff() {
    // A free-running loop goes on; only a new gate restarts it.
    if (freeRunning != 0) return;
    if (stage > 0) {
        stage = releaseStage;
        segment.fresh = 1;
    }
    for (int32_t s = 1; s <= 7; ++s) stageTarget(s) = stageTarget(s) * attackFraction;
    sustainStage = 0;
    holding = 0;
    looping = 0;
    install(processEnvelope2);
}
