// A slew limiter: "Signal Out" follows "Signal In", moving at most 10 V in
// the "Time (s)" it is given. Written as an outside author writes a module
// on the installed kit, with a plain model of its own (slew_model.cpp) that
// the validator holds it to.
#ifndef SLEW_LIMITER_SLEW_H
#define SLEW_LIMITER_SLEW_H

#include <cstdint>

#include "px_sdk2/PXModule_base.h"
#include "px_sdk2/PXPin.h"

extern "C" void PX_CDECL processSlew(void *object, int32_t start, int32_t count);

class Slew : public PXModule_base {
public:
    enum Pin : int32_t { kSignalIn = 0, kTime = 1, kSignalOut = 2, kPinCount = 3 };
    static const char *const kId;

    Slew(PXHostCallback callback, intptr_t hostData) : PXModule_base(callback, hostData) {}

    void open() override;
    bool getPinProperties(int32_t index, PXPinProperties *properties) override;
    void render(int32_t start, int32_t count);

    // One frame: `level` moved toward `target` by at most one step, for a
    // time `time` (1.0 = 10 s) at `rate` Hz. The model does the same sums.
    static float next(float level, float target, float time, float rate);

private:
    float *signalIn = nullptr;
    float *timeIn = nullptr;
    float *signalOut = nullptr;
    float level = 0.0f;
};

#endif
