// A plain model of JTB_Vca1, to hold the module to: the curve written out
// for one frame at a time, and the status handling step by step, in the
// order the module takes it. The module works in vector lanes, picks a
// kernel by which inputs move and holds a constant output without reading
// its inputs; the validator and the tests compare it against this, bit for
// bit, frame by frame, with its sleep requests, process-function changes
// and statuses.
#ifndef PXHOST_MODEL_VCA_MODEL_H
#define PXHOST_MODEL_VCA_MODEL_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "pxhost/core/instance.h"

namespace pxhost::model {

// Its id, and its five pins by name, direction and type.
bool isVcaModule(std::string_view id, const std::vector<PinInfo> &pins);

class VcaModel {
public:
    static constexpr int32_t kAudioIn = 0, kGainIn = 1, kResponse = 2, kLevel = 3, kAudioOut = 4;
    static constexpr int16_t kExponential = 1; // every other value of "Response" is Linear

    // The gain for a "Gain In" sample (10 V is 1.0): the voltage clamped to
    // 0 V to 10 V, a NaN counted as 0 V; Linear g / 10 V, Exponential
    // (2^g - 1) / 1023 with g in volts.
    static float gain(float gainSample, int16_t response);
    // "Audio Out" for one frame: 0.0 when the audio, the gain or the level is
    // 0, else audio * (gain * level), and 0.0 where that is -0.0.
    static float sample(float audio, float gainSample, float level, int16_t response);
    // 2^v for v from 0 to 10 with the module's polynomial: the nearest
    // whole number by nearbyint, the power of two by ldexp.
    static float exp2(float v);

    // The state right after open: the output held at 0.0, announced as a
    // one-shot, a whole block to write before the first sleep.
    explicit VcaModel(int32_t blockSize);

    // A status event for `pin` with `status` reached the module at absolute
    // frame `frame`, where the inputs' samples were a, g and l.
    void statusChange(int32_t pin, int32_t status, uint64_t frame, float a, float g, float l, int16_t response);
    // One process call of frames [start, start + count) of the buffers.
    void process(const float *a, const float *g, const float *l, int16_t response, float *out, int32_t start,
                 int32_t count);

    struct Announcement {
        uint64_t frame;
        int32_t status;
    };
    // The statuses announced on "Audio Out" since open, at the frames of
    // the events that caused them.
    const std::vector<Announcement> &announcements() const { return m_announcements; }
    uint64_t sleepRequests() const { return m_sleepRequests; }
    uint64_t functionChanges() const { return m_functionChanges; }
    bool held() const { return m_held; }

private:
    void hold(float value, uint64_t frame);
    void move(uint64_t frame);

    int32_t m_blockSize;
    int32_t m_status[kAudioOut] = {ST_STATIC, ST_STATIC, ST_STATIC, ST_STATIC}; // as the module's pins keep them
    bool m_held = true; // the held function installed, rather than the moving one
    float m_heldValue = 0.0f;
    int32_t m_framesToSleep;
    uint64_t m_sleepRequests = 0;
    uint64_t m_functionChanges = 0;
    std::vector<Announcement> m_announcements;
};

} // namespace pxhost::model

#endif
