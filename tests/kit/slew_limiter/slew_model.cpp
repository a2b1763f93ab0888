// The slew limiter written plainly, for pxhost validate --model: the output
// frame by frame from the inputs, with none of the module's framework. Its
// sums are the module's, so the two agree bit for bit.
#include <cmath>

#include "px_sdk2/px_reference_model.h"

class SlewModel {
public:
    static constexpr const char *kId = "Example_Slew1";
    static constexpr int32_t kPinCount = 3;
    static constexpr float kTolerance = 0.0f; // volts: bit for bit

    SlewModel(float sampleRate, int32_t) : m_rate(sampleRate) {}

    void frame(const float *inputs, float *outputs) {
        float target = inputs[0], time = inputs[1];
        if (!std::isfinite(target)) target = 0.0f;
        const float frames = std::isfinite(time) ? time * 10.0f * m_rate : 0.0f;
        if (!(frames > 1.0f)) {
            m_level = target;
        } else {
            const float step = 1.0f / frames;
            if (target - m_level > step) m_level = m_level + step;
            else if (target - m_level < -step) m_level = m_level - step;
            else m_level = target;
        }
        outputs[2] = m_level;
    }

private:
    float m_rate;
    float m_level = 0.0f;
};

PX_EXPORT_REFERENCE_MODEL(SlewModel)
