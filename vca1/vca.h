// JTB_Vca1: a voltage-controlled amplifier. "Audio Out" is "Audio In" times
// the gain that "Gain In" sets on a linear or an exponential response, times
// "Level". Every input may run at audio rate; while the output is constant
// the module writes it without reading the inputs, and sleeps once a whole
// block of it is in the output buffer.
#ifndef VCA1_VCA_H
#define VCA1_VCA_H

#include <cstdint>

#include "px_sdk2/PXHeldOutput.h"
#include "px_sdk2/PXModule_base.h"
#include "px_sdk2/PXPin.h"
#include "px_sdk2/PXPinTable.h"

class Vca : public PXModule_base {
public:
    enum Pin : int32_t { kAudioIn = 0, kGainIn = 1, kResponse = 2, kLevel = 3, kAudioOut = 4, kPinCount = 5 };
    // "Response": any value but Exponential's is taken as Linear.
    enum Response : int16_t { kLinear = 0, kExponential = 1 };

    static const char *const kId;
    static const char *const kName;
    static const char *const kAbout;

    Vca(PXHostCallback callback, intptr_t hostData) : PXModule_base(callback, hostData) {}

    void open() override;
    bool getPinProperties(int32_t index, PXPinProperties *properties) override;
    void onPinStatusChange(PXPin *pin) override;

    // The process functions. Some input that matters changes from sample
    // to sample: the output frame by frame, through the kernel the inputs'
    // statuses chose.
    void renderMoving(int32_t start, int32_t count);
    // The output is constant: written, and sleep asked for once a whole
    // block of it is in the buffer.
    void renderHeld(int32_t start, int32_t count);

    // The pins, by index: what the host reads of each (a signal's default
    // in volts, "10" being the sample value 1.0; a signal's panel range, an
    // enum's labels) and the unit it is shown in.
    static constexpr PXPinSpec kPins[kPinCount] = {
        {"Audio In", DR_IN, DT_FSAMPLE, "0", nullptr, PX_UNIT_VOLTS},
        {"Gain In", DR_IN, DT_FSAMPLE, "0", "10,0,10,0", PX_UNIT_VOLTS},
        {"Response", DR_IN, DT_ENUM, "0", "Linear=0,Exponential=1", PX_UNIT_ENUM},
        {"Level", DR_IN, DT_FSAMPLE, "10", nullptr, PX_UNIT_VOLTS},
        {"Audio Out", DR_OUT, DT_FSAMPLE, "0", nullptr, PX_UNIT_VOLTS},
    };

    // The curve: the gain for a "Gain In" sample (10 V is 1.0). The voltage
    // is clamped to [0 V, 10 V], a NaN taken as 0 V (IEEE 754's
    // maximumNumber: the number wins over a NaN). Linear: g / 10 V.
    // Exponential: (2^g - 1) / 1023, g in volts.
    static float gainOf(float gainSample, int16_t response);
    // One output sample: +0.0 when the audio, the gain or the level is 0,
    // whatever the others are (infinite or NaN too), else
    // audio * (gain * level) + 0.0: never -0.0.
    static float sampleOf(float audio, float gainSample, float level, int16_t response);
    // 2^v for v in [0, 10], without libm: the nearest integer n by adding
    // and taking away 1.5 * 2^23, a fixed polynomial for 2^(v - n) on
    // [-0.5, 0.5], and n put into the exponent bits: the same operations
    // in the same order on every target, so the same bits.
    static float exp2Volts(float v);

    // Kept current by the host through the variables the descriptions
    // name: the buffers' addresses and the enum's value. Null until the
    // host publishes a buffer, so that a host that gave a pin none is
    // never written through.
    float *audioIn = nullptr;
    float *gainIn = nullptr;
    int16_t response = kLinear;
    float *levelIn = nullptr;
    float *audioOut = nullptr;

private:
    // What vcaProcessMoving runs, chosen when a status changes.
    enum Kernel : int32_t {
        kScaled,             // only "Audio In" moves: audio * a finite constant
        kLinearGain,         // the gain moves (linear), the level is constant and finite
        kExponentialGain,    // the gain moves (exponential), the level is constant and finite
        kLinearGainAndLevel, // the level moves too, or alone, or is infinite or NaN (linear)
        kExponentialGainAndLevel,
    };

    void hold(float value);
    void move(Kernel kernel, float factor);
    void install(PXProcessFn function);

    // The kernel's code: four lanes, eight where the machine has AVX2, or
    // the scalar loop alone.
    void (*m_run)(const float *a, const float *g, const float *l, float *out, int32_t n, float factor) = nullptr;
    float m_factor = 0.0f; // kScaled: gain * level; the gain kernels: the level
    PXHeldOutput m_output; // what vcaProcessHeld writes, and its frames toward sleep
    bool m_held = true;
};

// The two process functions as the host's slot holds them.
inline constexpr PXProcessFn vcaProcessMoving = processFunctionOf<&Vca::renderMoving>;
inline constexpr PXProcessFn vcaProcessHeld = processFunctionOf<&Vca::renderHeld>;

#endif
