#include "gain.h"

const char *const Gain::kId = "Template_Gain1";
const char *const Gain::kName = "Template Gain";
const char *const Gain::kAbout = "Version 1.0.0\nA module template for the Pyxwerk host.";

namespace {
constexpr PXProcessFn processMoving = processFunctionOf<&Gain::renderMoving>;
constexpr PXProcessFn processConstant = processFunctionOf<&Gain::renderConstant>;
} // namespace

// The host asks for the descriptions many times, on every instance, and must
// get the same answer each time: constant texts, the same variables.
bool Gain::getPinProperties(int32_t index, PXPinProperties *properties) {
    void *const variables[kPinCount] = {&signalIn, &gainIn, &invert, &signalOut};
    return pxDescribePin(kPins, variables, index, properties);
}

void Gain::open() {
    PXModule_base::open(); // creates the pins
    install(processConstant);
    heldOut.restart(getBlockSize());
    // The output takes one new value and keeps it.
    if (pinCount() == kPinCount) pinAt(kSignalOut)->sendStatus(SampleClock(), ST_ONE_SHOT);
}

void Gain::install(PXProcessFn function) {
    // setProcessFunction tells the host only of a real change.
    if (function == processConstant && m_processFunction.function != processConstant) heldOut.restart(getBlockSize());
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
        heldOut.restart(getBlockSize());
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
    // The host repeats the output buffer while the module sleeps: heldOut
    // asks for sleep only when every position of it holds this value.
    heldOut.hold(signalIn[start] * gainIn[start] * sign(), getBlockSize());
    heldOut.write(*this, signalOut, start, count);
}
