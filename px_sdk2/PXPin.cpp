#include "PXPin.h"

#include <cstring>

#include "PXModule_base.h"
#include "px_assert.h"

namespace {
// Unused where the checks are compiled out.
[[maybe_unused]] constexpr const char *kSource = "px_sdk2/PXPin";
} // namespace

PXPin::~PXPin() {}

void PXPin::initialise(PXModule_base *module, int32_t index, int32_t datatype, void *variable) {
    m_module = module;
    m_index = index;
    m_datatype = datatype;
    m_variable = variable;
    m_status = ST_STATIC;
    m_ownValue = 0;
    if (variable != nullptr) return; // the host keeps the module's variable current

    switch (datatype) {
    case DT_ENUM: // 16-bit value
    case 4:       // 8-bit value
    case 6:       // 32-bit values
    case 8: m_variable = &m_ownValue; break;
    case DT_FSAMPLE:
        m_ownValue = static_cast<uintptr_t>(module->callHost(hostGetPinBuffer, m_index));
        m_variable = &m_ownValue;
        break;
    default: // no storage
        break;
    }
}

float PXPin::currentSample() {
    PX_ASSERT(kSource, m_datatype == DT_FSAMPLE);
    // Any other pin holds no buffer address (or none at all): reading one
    // would dereference a small integer or null.
    if (m_datatype != DT_FSAMPLE) return 0.0f;
    const auto blockStart = static_cast<uint32_t>(m_module->callHost(hostGetBlockStartClock, m_index));
    const uint32_t clock = m_module->SampleClock();
    const float *buffer = nullptr;
    std::memcpy(&buffer, m_variable, sizeof buffer);
    return buffer[static_cast<uint32_t>(clock - blockStart)];
}

intptr_t PXPin::sendStatus(uint32_t sampleclock, int32_t status) {
    return m_module->callHost(hostSetPinStatus, m_index, status,
                              reinterpret_cast<void *>(static_cast<uintptr_t>(sampleclock)));
}

void PXPin::receiveStatus(int32_t status) {
    m_status = status;
    m_module->onPinStatusChange(this);
    if (status == ST_ONE_SHOT) m_status = ST_STATIC;
}

bool PXPin::hasConnection() { return m_module->callHost(hostIsPinConnected, m_index) != 0; }

intptr_t PXPin::sendMessage(uint32_t sampleclock, int32_t value) {
    PX_ASSERT(kSource, sampleclock >= m_module->SampleClock());
    return m_module->callHost(hostSendPinMessage, m_index, value,
                              reinterpret_cast<void *>(static_cast<uintptr_t>(sampleclock)));
}
