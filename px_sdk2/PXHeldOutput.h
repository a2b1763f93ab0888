// An output held at one value: written, its frames counted, and sleep asked
// for once the host may repeat the buffer.
//
// While a module sleeps the host reads the same output buffer again and
// again, so sleep is allowed only once every position of the buffer holds
// the one value: a block size of consecutive frames written with it. The
// host runs consecutive frames at consecutive buffer positions however it
// splits a block, so counting frames is enough. Whether the value stays
// until the next event (no running input that the output follows) is the
// module's to know: install the process function that writes a held output
// only then.
#ifndef PX_SDK2_PXHELDOUTPUT_H
#define PX_SDK2_PXHELDOUTPUT_H

#include <cstdint>
#include <cstring>

#include "PXModule_base.h"

class PXHeldOutput {
public:
    // A value to hold. A new one (other bits: a NaN held is still the same
    // value) must fill a whole block again before sleep; true when it is new.
    bool hold(float value, int32_t blockSize) {
        if (std::memcmp(&value, &m_value, sizeof value) == 0) return false;
        m_value = value;
        m_framesToSleep = blockSize;
        return true;
    }
    // Counts a whole block again, the value kept: when the output may have
    // been something else since it last held this value.
    void restart(int32_t blockSize) { m_framesToSleep = blockSize; }

    float value() const { return m_value; }
    // The frames still to write before sleep is allowed.
    int32_t framesToSleep() const { return m_framesToSleep; }

    // Frames [start, start + count) of `buffer` get the value; once a block
    // size of them is written, every call asks the host for sleep. A count
    // of 0 or less, or no buffer, writes nothing and asks nothing.
    void write(PXModule_base &module, float *buffer, int32_t start, int32_t count) {
        if (count <= 0 || buffer == nullptr) return;
        float *out = buffer + start;
        const float value = m_value;
        for (int32_t i = 0; i < count; ++i) out[i] = value;
        m_framesToSleep = m_framesToSleep > count ? m_framesToSleep - count : 0;
        if (m_framesToSleep == 0) module.callHost(hostSleep);
    }

private:
    float m_value = 0.0f;
    int32_t m_framesToSleep = 0;
};

#endif // PX_SDK2_PXHELDOUTPUT_H
