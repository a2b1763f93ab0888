// A gain stage: "Signal Out" is "Signal In" times "Gain", inverted when
// "Invert" is on. Small, but it does what every module does: describes its
// pins, picks its process function from the inputs' statuses, and sleeps
// while its output is constant.
#ifndef TEMPLATE_GAIN_GAIN_H
#define TEMPLATE_GAIN_GAIN_H

#include <cstdint>

#include "px_sdk2/PXHeldOutput.h"
#include "px_sdk2/PXModule_base.h"
#include "px_sdk2/PXPin.h"
#include "px_sdk2/PXPinTable.h"

class Gain : public PXModule_base {
public:
    enum Pin : int32_t { kSignalIn = 0, kGainIn = 1, kInvert = 2, kSignalOut = 3, kPinCount = 4 };

    static const char *const kId;
    static const char *const kName;
    static const char *const kAbout;

    Gain(PXHostCallback callback, intptr_t hostData) : PXModule_base(callback, hostData) {}

    void open() override;
    bool getPinProperties(int32_t index, PXPinProperties *properties) override;
    void onPinStatusChange(PXPin *pin) override;

    // The process functions, installed as processFunctionOf<&Gain::...>.
    // Some input changes from sample to sample: multiply frame by frame.
    void renderMoving(int32_t start, int32_t count);
    // Every input is constant: write the one product, and sleep once a
    // whole block of it is in the output buffer.
    void renderConstant(int32_t start, int32_t count);

    // The pins: what the host reads of each, and the unit it is shown in.
    static constexpr PXPinSpec kPins[kPinCount] = {
        {"Signal In", DR_IN, DT_FSAMPLE, "0", nullptr, PX_UNIT_VOLTS},
        {"Gain", DR_IN, DT_FSAMPLE, "10", "10,0,10,0", PX_UNIT_VOLTS},
        {"Invert", DR_IN, DT_ENUM, "0", "Off=0,On=1", PX_UNIT_ENUM},
        {"Signal Out", DR_OUT, DT_FSAMPLE, "0", nullptr, PX_UNIT_VOLTS},
    };

private:
    void install(PXProcessFn function);
    float sign() const { return invert != 0 ? -1.0f : 1.0f; }

    // Kept current by the host through the variables the descriptions name:
    // the buffers' addresses, and the enum's value.
    float *signalIn = nullptr;
    float *gainIn = nullptr;
    int16_t invert = 0;
    float *signalOut = nullptr;

    PXHeldOutput heldOut; // what renderConstant writes, and its frames toward sleep
};

#endif
