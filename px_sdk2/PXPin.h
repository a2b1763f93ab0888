// A pin of one module instance: its module, index, datatype, status and the
// place where its value lives.
#ifndef PX_SDK2_PXPIN_H
#define PX_SDK2_PXPIN_H

#include <cstdint>

#include "px_boundary.h"

class PXModule_base;

class PXPin {
public:
    // Gives no member a value: open initialises every pin that gets a description.
    PXPin() {}
    virtual ~PXPin();

    PXPin(const PXPin &) = delete;
    PXPin &operator=(const PXPin &) = delete;

    void initialise(PXModule_base *module, int32_t index, int32_t datatype, void *variable);

    // The pin's sample at the current sample clock; ask only while the clock
    // lies within the pin's current buffer (as during event delivery).
    float currentSample();
    // Announces a status to the host; m_status is left as it is.
    intptr_t sendStatus(uint32_t sampleclock, int32_t status);
    // A status the host delivered: stored, handed to the module's
    // onPinStatusChange, and a one-shot falls back to static afterwards.
    void receiveStatus(int32_t status);
    bool hasConnection();
    intptr_t sendMessage(uint32_t sampleclock, int32_t value);

    void *variable() const { return m_variable; }
    PXModule_base *module() const { return m_module; }
    int32_t index() const { return m_index; }
    int32_t status() const { return m_status; }
    int32_t datatype() const { return m_datatype; }
    uintptr_t ownValue() const { return m_ownValue; }
    const void *ownStorage() const { return &m_ownValue; }

private:
    void *m_variable;
    PXModule_base *m_module;
    int32_t m_index;
    int32_t m_status;
    int32_t m_datatype;
    // Own storage when the description names no variable: a 16-, 8- or
    // 32-bit value, or a sample buffer's address (address-sized for that).
    uintptr_t m_ownValue;
};

#endif // PX_SDK2_PXPIN_H
