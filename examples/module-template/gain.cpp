#include "gain.h"

#include <cstring>

const char *const Gain::kId = "Template_Gain1";
const char *const Gain::kName = "Template Gain";
const char *const Gain::kAbout = "Version 1.0.0\nA module template for the Pyxwerk host.";

namespace {

struct PinText {
    const char *name;
    int32_t direction;
    int32_t datatype;
    const char *defaultText; // volts for a signal: "10" is the sample value 1.0
    const char *typeDetail;  // a signal's panel range, an enum's labels; null for none
};

const PinText kPins[Gain::kPinCount] = {
    {"Signal In", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Gain", DR_IN, DT_FSAMPLE, "10", "10,0,10,0"},
    {"Invert", DR_IN, DT_ENUM, "0", "Off=0,On=1"},
    {"Signal Out", DR_OUT, DT_FSAMPLE, "0", nullptr},
};

// Equal bits: a NaN held on the output is still the same value.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

// The host asks for the descriptions many times, on every instance, and must
// get the same answer each time: constant texts, the same variables.
bool Gain::getPinProperties(int32_t index, PXPinProperties *properties) {
    if (index < 0 || index >= kPinCount) return false;
    void *const variables[kPinCount] = {&signalIn, &gainIn, &invert, &signalOut};
    const PinText &pin = kPins[index];
    properties->variable = variables[index];
    properties->direction = pin.direction;
    properties->datatype = pin.datatype;
    properties->name = pin.name;
    properties->default_text = pin.defaultText;
    if (pin.typeDetail != nullptr) properties->type_detail = pin.typeDetail;
    return true;
}

void Gain::open() {
    PXModule_base::open(); // creates the pins
    install(processConstant);
    framesToSleep = getBlockSize();
    // The output takes one new value and keeps it.
    if (pinCount() == kPinCount) pinAt(kSignalOut)->sendStatus(SampleClock(), ST_ONE_SHOT);
}

void Gain::install(PXProcessFn function) {
    // setProcessFunction tells the host only of a real change.
    if (function == processConstant && m_processFunction.function != processConstant) framesToSleep = getBlockSize();
    setProcessFunction(makeProcessFunctionHandle(function));
}

// Runs at the sample clock of the change; the next process call starts there.
void Gain::onPinStatusChange(PXPin *pin) {
    if (pinCount() != kPinCount || pin->index() == kSignalOut) return;
    const bool moving = pinAt(kSignalIn)->status() == ST_RUNNING || pinAt(kGainIn)->status() == ST_RUNNING;
    PXPin *out = pinAt(kSignalOut);
    if (moving) {
        if (m_processFunction.function != processMoving) out->sendStatus(SampleClock(), ST_RUNNING);
        install(processMoving);
    } else {
        // A new constant: it must fill a whole block again before sleep.
        out->sendStatus(SampleClock(), ST_ONE_SHOT);
        install(processConstant);
        framesToSleep = getBlockSize();
    }
}

void Gain::renderMoving(int32_t start, int32_t count) {
    const float *in = signalIn + start;
    const float *gain = gainIn + start;
    float *out = signalOut + start;
    const float s = sign();
    for (int32_t i = 0; i < count; ++i) out[i] = in[i] * gain[i] * s;
}

void Gain::renderConstant(int32_t start, int32_t count) {
    if (count <= 0) return;
    const float value = signalIn[start] * gainIn[start] * sign();
    float *out = signalOut + start;
    for (int32_t i = 0; i < count; ++i) out[i] = value;
    // The host repeats the output buffer while the module sleeps, so sleep
    // only when every position of it holds this value: a block size of
    // consecutive frames written alike.
    if (!sameBits(value, heldValue)) framesToSleep = getBlockSize();
    heldValue = value;
    framesToSleep = framesToSleep > count ? framesToSleep - count : 0;
    if (framesToSleep == 0) callHost(hostSleep);
}

extern "C" {
void PX_CDECL processMoving(void *object, int32_t start, int32_t count) {
    static_cast<Gain *>(object)->renderMoving(start, count);
}
void PX_CDECL processConstant(void *object, int32_t start, int32_t count) {
    static_cast<Gain *>(object)->renderConstant(start, count);
}
}
