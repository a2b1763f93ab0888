#include "PXModule_base.h"

#include <cstring>
#include <new>

#include "PXPin.h"
#include "px_assert.h"

namespace {

// Unused where the checks are compiled out.
[[maybe_unused]] constexpr const char *kSource = "px_sdk2/PXModule_base";

// One record for the whole library: every opcode 13 overwrites it.
ProcessFunctionInfo g_processFunctionInfo = {0, 0, nullptr, 0};

PXModule_base *moduleOf(void *object) { return static_cast<PXModule_base *>(object); }

} // namespace

extern "C" {

intptr_t PX_CDECL dispatcherEntry(PXModuleInterface *record, int32_t opcode, int32_t index, int32_t value, void *ptr,
                                  float opt) {
    return moduleOf(record->object)->dispatch(opcode, index, value, ptr, opt);
}

void PX_CDECL eventEntry(void *object, PXEvent *event) { moduleOf(object)->handleEvent(event); }

void PX_CDECL processIdle(void *, int32_t, int32_t) {}

} // extern "C"

bool operator==(const ProcessFunctionHandle &a, const ProcessFunctionHandle &b) {
    if (a.function != b.function) return false;
    return a.function == nullptr || (a.word1 == b.word1 && a.word2 == b.word2 && a.word3 == b.word3);
}

PXModule_base::PXModule_base(PXHostCallback callback, intptr_t hostData) {
    m_pins = nullptr;
    m_pinCount = 0;
    pxaudioMaster = callback;

    // Must come before the assignments below: it gives the reserved fields, which nothing else
    // here sets, their 0.
    std::memset(&m_interface, 0, sizeof m_interface);
    m_interface.magic = PX_MODULE_MAGIC;
    m_interface.version = 1;
    m_interface.hostData = hostData;
    m_interface.object = this;
    m_interface.dispatcher = dispatcherEntry;
    m_interface.eventHandler = eventEntry;

    // The host is not told of processIdle: nothing has been opened yet.
    m_processFunction = makeProcessFunctionHandle(processIdle);
    // Slot and handle must name the same function: setProcessFunction compares only the handle and
    // would otherwise skip a needed update.
    m_interface.process = processIdle;

    m_sampleRate = 44100.0f;
    m_blockSize = 1024;
}

PXModule_base::~PXModule_base() { delete[] m_pins; }

void PXModule_base::onPinStatusChange(PXPin *) {}

void PXModule_base::handleEvent(PXEvent *e) {
    PX_ASSERT(kSource, e->time_stamp == SampleClock());
    switch (e->kind) {
    case EV_PIN_STATUS: {
        // The whole address-sized field is the index: cutting it to 32 bits
        // first would let a wide value alias a valid pin.
        const intptr_t index = reinterpret_cast<intptr_t>(e->pointer);
        // An index outside the initialised pins would reach memory the module
        // does not own: report it and drop the event.
        if (m_pins != nullptr) {
            PX_ASSERT(kSource, index >= 0 && index < m_pinCount);
            if (index < 0 || index >= m_pinCount) return;
        }
        if (PXPin *pin = pinAt(static_cast<int32_t>(index))) pin->receiveStatus(e->value1);
        break;
    }
    case EV_DATA:
        onDataEvent(e->time_stamp, e->value1, static_cast<int16_t>(static_cast<uint16_t>(e->value2 & 0xFFFF)));
        break;
    case EV_CALL: {
        PXModuleCall operation = nullptr;
        static_assert(sizeof operation == sizeof e->pointer);
        std::memcpy(&operation, &e->pointer, sizeof operation);
        if (operation != nullptr) operation(this);
        break;
    }
    default: break;
    }
}

intptr_t PXModule_base::dispatch(int32_t opcode, int32_t index, int32_t value, void *ptr, float opt) {
    switch (static_cast<uint32_t>(opcode)) {
    case modOpen: open(); return 0;
    case modClose:
        close();
        delete this;
        return 1;
    case modSetSampleRate: setSampleRate(opt); return 0;
    case modSetBlockSize: setBlockSize(value); return 0;
    case modGetPinProperties: {
        const intptr_t result = getPinProperties(index, static_cast<PXPinProperties *>(ptr)) ? 1 : 0;
        // A pin stored with the patch must be private, an output, or a
        // user-interface communication pin.
        // The expression's text is the assertion's report, spaces and all:
        // the formatter leaves it as it stands.
        // clang-format off
        PX_ASSERT(kSource, (((PXPinProperties*)ptr)->flags & IO_PATCH_STORE) == 0 || (((PXPinProperties*)ptr)->flags & IO_PRIVATE) != 0 || ((PXPinProperties*)ptr)->direction == DR_OUT || ( ( (PXPinProperties*)ptr)->flags & IO_UI_COMMUNICATION) != 0);
        // clang-format on
        return result;
    }
    case 7:
    case 10:
        // Never to be sent to a module.
        PX_ASSERT(kSource, false);
        return 0;
    case 8:
        onDispatch8();
        if (index > 0) onDispatch8Index(index);
        return 0;
    case 12: onDispatch12(value, index, ptr); return 0;
    case modGetProcessFunctionInfo:
        g_processFunctionInfo.count = 1;
        g_processFunctionInfo.handleSize = static_cast<int32_t>(sizeof(ProcessFunctionHandle));
        g_processFunctionInfo.handle = &m_processFunction;
        g_processFunctionInfo.reserved = 0;
        return reinterpret_cast<intptr_t>(&g_processFunctionInfo);
    default: // 4, 5, 9, 11 and every other opcode
        return 0;
    }
}

void PXModule_base::open() {
    const auto count = static_cast<int32_t>(callHost(hostGetPinCount));
    if (count > 0) {
        // A second open replaces the earlier pins rather than leaking them.
        delete[] m_pins;
        m_pinCount = 0;
        m_pins = new (std::nothrow) PXPin[static_cast<size_t>(count)];
    }

    PXPinProperties properties;
    auto request = [&](int32_t i) {
        std::memset(&properties, 0, sizeof properties);
        return getPinProperties(i, &properties);
    };
    auto takesPin = [&] {
        return (properties.flags & IO_UI_COMMUNICATION) == 0 || (properties.flags & IO_UI_WITH_PIN) != 0;
    };

    int32_t i = 0;
    int32_t j = 0;
    bool answered = request(0);
    while (answered && j < count) {
        if (takesPin()) {
            if (m_pins != nullptr) m_pins[j].initialise(this, j, properties.datatype, properties.variable);
            ++j;
        }
        ++i;
        answered = request(i);
    }

    if (i > 0) {
        request(i - 1);
        if (takesPin() && (properties.flags & IO_REPEAT_LAST) != 0 && j < count) {
            for (; j < count; ++j) {
                if (m_pins != nullptr) m_pins[j].initialise(this, j, properties.datatype, nullptr);
            }
        }
    }
    if (m_pins != nullptr && count > 0) m_pinCount = j;
}

void PXModule_base::close() {}
void PXModule_base::spareHook(int32_t, int32_t) {}
void PXModule_base::setSampleRate(float sampleRate) { m_sampleRate = sampleRate; }
void PXModule_base::setBlockSize(int32_t blockSize) { m_blockSize = blockSize; }
float PXModule_base::getSampleRate() const { return m_sampleRate; }
int32_t PXModule_base::getBlockSize() const { return m_blockSize; }
bool PXModule_base::getPinProperties(int32_t, PXPinProperties *) { return false; }
bool PXModule_base::spareQueryA(int32_t) { return false; }
bool PXModule_base::spareQueryB(int32_t) { return false; }
void PXModule_base::onDispatch8() {}
void PXModule_base::onDispatch8Index(int32_t) {}
void PXModule_base::onDataEvent(uint32_t, int32_t, int16_t) {}
void PXModule_base::onDispatch12(int32_t, int32_t, void *) {}

intptr_t PXModule_base::callHost(int32_t opcode, int32_t index, int32_t value, void *ptr, float opt) {
    // Without a callback, open therefore sees 0 pins and SampleClock stays at 0.
    if (pxaudioMaster == nullptr) return 0;
    return pxaudioMaster(&m_interface, opcode, index, value, ptr, opt);
}

uint32_t PXModule_base::SampleClock() { return static_cast<uint32_t>(callHost(hostGetSampleClock)); }

void PXModule_base::setProcessFunction(ProcessFunctionHandle handle) {
    // Two null functions count as equal whatever their words, so such a call changes nothing.
    if (m_processFunction == handle) return;
    m_processFunction = handle;
    m_interface.process = handle.function;
    // Only after the slot changed: the host's next process call uses it.
    callHost(hostProcessFunctionChanged);
}

ProcessFunctionHandle PXModule_base::getProcessFunction() const { return m_processFunction; }

PXPin *PXModule_base::pinAt(int32_t index) {
    PX_ASSERT(kSource, m_pins != 0);
    if (m_pins == nullptr) return nullptr;
    return &m_pins[index];
}

intptr_t PXModule_base::queueEvent(uint32_t p_time_stamp, int32_t kind, int32_t value1, int32_t value2, void *pointer) {
    PX_ASSERT(kSource, p_time_stamp >= SampleClock());
    PXEvent event;
    event.time_stamp = p_time_stamp;
    event.kind = kind;
    event.value1 = value1;
    event.value2 = value2;
    event.pointer = pointer;
    event.link = nullptr;
    // The host copies what it keeps: the record lives only for this call.
    return callHost(hostAddEvent, 0, 0, &event);
}

// The address travels in the event's pointer field; handleEvent copies it back and calls it with
// the module. A null operation is queued too, but does nothing on delivery.
intptr_t PXModule_base::scheduleCall(uint32_t p_time_stamp, PXModuleCall operation) {
    void *pointer = nullptr;
    static_assert(sizeof pointer == sizeof operation);
    std::memcpy(&pointer, &operation, sizeof pointer);
    return queueEvent(p_time_stamp, EV_CALL, 0, 0, pointer);
}
