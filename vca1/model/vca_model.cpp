/*
 * Computes the expected output of a gain stage one frame at a time, and tracks when that output is
 * constant. Status events decide between a held and a moving state, and a change of state or of
 * held value is logged as an announcement. Process calls write the samples and, while held, count
 * down to sleep requests. Events and process calls share that state, so they must arrive in the
 * order the module gets them.
 */
#include "vca1/model/vca_model.h"

#include <cmath>
#include <cstring>
#include <iterator>

namespace pxhost::model {

bool isVcaModule(std::string_view id, const std::vector<PinInfo> &pins) {
    static const char *const kPins[] = {"Audio In", "Gain In", "Response", "Level", "Audio Out"};
    // The count is checked first, so the loop can index kPins by pin position.
    if (id != "JTB_Vca1" || pins.size() != std::size(kPins)) return false;
    for (size_t k = 0; k < pins.size(); ++k) {
        std::string_view name = pins[k].name;
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        const bool output = k == VcaModel::kAudioOut, isEnum = k == VcaModel::kResponse;
        if (name != kPins[k] || pins[k].direction != (output ? DR_OUT : DR_IN) ||
            pins[k].datatype != (isEnum ? DT_ENUM : DT_FSAMPLE))
            return false;
    }
    return true;
}

float VcaModel::exp2(float v) {
    const float whole = std::nearbyint(v); // ties to even, as the module's rounding
    const float f = v - whole;             // exact: -0.5 to 0.5
    const float c[] = {1.0f,           0x1.62e430p-1f,  0x1.ebfbdcp-3f, 0x1.c6aed6p-5f,
                       0x1.3b2cc4p-7f, 0x1.5f44dcp-10f, 0x1.4258d6p-13f};
    float p = c[6];
    // Horner's scheme from the highest coefficient down. For v = 2.5, whole is 2 and f is 0.5, so
    // the polynomial's value near 1.414 is scaled by 4.
    for (int k = 5; k >= 0; --k) {
        p = p * f;
        p = p + c[k];
    }
    return std::ldexp(p, static_cast<int>(whole));
}

float VcaModel::gain(float gainSample, int16_t response) {
    float x = gainSample;
    // Negated because a comparison with NaN is false: x <= 0.0f would let NaN through.
    if (!(x > 0.0f)) x = 0.0f; // below 0 V, -0 and NaN
    if (x > 1.0f) x = 1.0f;
    if (response != kExponential) return x;
    const float volts = x * 10.0f;
    const float power = exp2(volts);
    const float less = power - 1.0f;
    // At 10 V this is (1024 - 1) / 1023, exactly 1.
    return less / 1023.0f;
}

float VcaModel::sample(float audio, float gainSample, float level, int16_t response) {
    const float g = gain(gainSample, response);
    // The zero tests come before the product, since 0 times infinity or NaN would give NaN.
    if (audio == 0.0f) return 0.0f;
    if (g == 0.0f) return 0.0f;
    if (level == 0.0f) return 0.0f;
    const float scale = g * level;
    const float product = audio * scale;
    return product + 0.0f; // a -0.0 is written as 0.0
}

VcaModel::VcaModel(int32_t blockSize) : m_blockSize(blockSize), m_framesToSleep(blockSize) {}

void VcaModel::statusChange(int32_t pin, int32_t status, uint64_t frame, float a, float g, float l, int16_t response) {
    // The framework drops a status for a pin it did not make; the module
    // ignores one for its output.
    if (pin < 0 || pin >= kAudioOut) return;
    m_status[pin] = status;

    const bool audioRuns = m_status[kAudioIn] == ST_RUNNING;
    const bool gainRuns = m_status[kGainIn] == ST_RUNNING;
    const bool levelRuns = m_status[kLevel] == ST_RUNNING;
    bool silent = false;
    // A zero input that isn't running silences the output even while the others run; a running one
    // may leave zero on the next frame.
    if (!audioRuns && a == 0.0f) silent = true;
    if (!gainRuns && gain(g, response) == 0.0f) silent = true;
    if (!levelRuns && l == 0.0f) silent = true;
    if (silent) hold(0.0f, frame);
    else if (!audioRuns && !gainRuns && !levelRuns) hold(sample(a, g, l, response), frame);
    else move(frame);

    // A one-shot falls back to static once the module has seen it.
    if (status == ST_ONE_SHOT) m_status[pin] = ST_STATIC;
}

void VcaModel::hold(float value, uint64_t frame) {
    // Compares bits, so a held NaN equals itself and isn't announced again.
    if (!m_held || std::memcmp(&value, &m_heldValue, sizeof value) != 0) {
        m_announcements.push_back(Announcement{frame, ST_ONE_SHOT});
        m_framesToSleep = m_blockSize;
    }
    if (!m_held) ++m_functionChanges;
    m_held = true;
    m_heldValue = value;
}

void VcaModel::move(uint64_t frame) {
    if (m_held) {
        m_announcements.push_back(Announcement{frame, ST_RUNNING});
        ++m_functionChanges;
    }
    m_held = false;
}

void VcaModel::process(const float *a, const float *g, const float *l, int16_t response, float *out, int32_t start,
                       int32_t count) {
    for (int32_t p = start; p < start + count; ++p) out[p] = sample(a[p], g[p], l[p], response);
    if (!m_held || count <= 0) return;
    // Sleep once a block size of frames of the held value is written, and
    // in every held call after that.
    m_framesToSleep = m_framesToSleep > count ? m_framesToSleep - count : 0;
    // With a block size of 64, calls of 40 and 24 frames leave 24, then 0: the second call asks
    // for sleep.
    if (m_framesToSleep == 0) ++m_sleepRequests;
}

} // namespace pxhost::model
