/*
 * Moves an output toward its input by a bounded step per frame. getPinProperties hands out the
 * addresses of the three sample pointers that render reads through, and open installs processSlew,
 * which casts its object back to Slew and calls render. The level kept between calls lets a ramp
 * continue across split blocks.
 */
#include "slew.h"

#include <cmath>

const char *const Slew::kId = "Example_Slew1";

namespace {

struct PinText {
    const char *name;
    int32_t direction;
    const char *defaultText;
    const char *typeDetail;
};

const PinText kPins[Slew::kPinCount] = {
    {"Signal In", DR_IN, "0", nullptr},
    {"Time (s)", DR_IN, "0.1", "10,0,10,0"},
    {"Signal Out", DR_OUT, "0", nullptr},
};

} // namespace

bool Slew::getPinProperties(int32_t index, PXPinProperties *properties) {
    if (index < 0 || index >= kPinCount) return false;
    void *const variables[kPinCount] = {&signalIn, &timeIn, &signalOut};
    properties->variable = variables[index];
    properties->direction = kPins[index].direction;
    properties->datatype = DT_FSAMPLE;
    properties->name = kPins[index].name;
    properties->default_text = kPins[index].defaultText;
    if (kPins[index].typeDetail != nullptr) properties->type_detail = kPins[index].typeDetail;
    return true;
}

void Slew::open() {
    PXModule_base::open();
    setProcessFunction(makeProcessFunctionHandle(processSlew));
    // It may change at any frame: running, and it never sleeps.
    if (pinCount() == kPinCount) pinAt(kSignalOut)->sendStatus(SampleClock(), ST_RUNNING);
}

float Slew::next(float level, float target, float time, float rate) {
    // A value that is not finite counts as 0 V, and a time under one frame
    // jumps: the output stays finite whatever comes in.
    if (!std::isfinite(target)) target = 0.0f;
    // A time of 0.1 at 48000 Hz gives 48000 frames for a change of 1.0 (10 V), so each frame moves
    // at most 1/48000.
    const float frames = std::isfinite(time) ? time * 10.0f * rate : 0.0f;
    // Zero and negative times end here too, which keeps the division below from seeing them.
    if (!(frames > 1.0f)) return target;
    const float step = 1.0f / frames;
    const float difference = target - level;
    if (difference > step) return level + step;
    if (difference < -step) return level - step;
    // Within one step the target itself is returned, so the output lands exactly and never
    // overshoots.
    return target;
}

void Slew::render(int32_t start, int32_t count) {
    if (pinCount() != kPinCount) return;
    const float rate = getSampleRate();
    float l = level;
    for (int32_t i = start; i < start + count; ++i) {
        l = next(l, signalIn[i], timeIn[i], rate);
        signalOut[i] = l;
    }
    level = l;
}

extern "C" void PX_CDECL processSlew(void *object, int32_t start, int32_t count) {
    static_cast<Slew *>(object)->render(start, count);
}
