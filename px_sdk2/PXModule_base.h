// The framework base class of every module, and the entry functions whose
// addresses stand in the interface record.
#ifndef PX_SDK2_PXMODULE_BASE_H
#define PX_SDK2_PXMODULE_BASE_H

#include <cstdint>

#include "px_boundary.h"

class PXPin;
class PXModule_base;

// An operation that an EV_CALL event runs on its module. A plain function
// rather than a pointer-to-member: the event carries one address, and a
// pointer-to-member takes two words on some compilers.
using PXModuleCall = void (*)(PXModule_base *module);

extern "C" {
// Reads the record's `object` and returns that module's dispatch(...).
intptr_t PX_CDECL dispatcherEntry(PXModuleInterface *record, int32_t opcode, int32_t index, int32_t value, void *ptr,
                                  float opt);
// object is the module (the record's `object`), not the record.
void PX_CDECL eventEntry(void *object, PXEvent *event);
// The framework's process function until a module installs its own: does
// nothing and leaves every buffer untouched.
void PX_CDECL processIdle(void *object, int32_t start, int32_t count);
}

bool operator==(const ProcessFunctionHandle &a, const ProcessFunctionHandle &b);

class PXModule_base {
public:
    PXModule_base(PXHostCallback callback, intptr_t hostData);

    // Virtual slots, in the host's slot order; the defaults do nothing.
    virtual ~PXModule_base();                   // 0
    virtual void onPinStatusChange(PXPin *pin); // 1
    virtual void handleEvent(PXEvent *e);       // 2
    virtual intptr_t dispatch(int32_t opcode, int32_t index, int32_t value, void *ptr,
                              float opt);                                         // 3
    virtual void open();                                                          // 4
    virtual void close();                                                         // 5
    virtual void spareHook(int32_t a, int32_t b);                                 // 6
    virtual void setSampleRate(float sampleRate);                                 // 7
    virtual void setBlockSize(int32_t blockSize);                                 // 8
    virtual float getSampleRate() const;                                          // 9
    virtual int32_t getBlockSize() const;                                         // 10
    virtual bool getPinProperties(int32_t index, PXPinProperties *properties);    // 11
    virtual bool spareQueryA(int32_t a);                                          // 12
    virtual bool spareQueryB(int32_t a);                                          // 13
    virtual void onDispatch8();                                                   // 14
    virtual void onDispatch8Index(int32_t index);                                 // 15
    virtual void onDataEvent(uint32_t timeStamp, int32_t value, int16_t value16); // 16
    virtual void onDispatch12(int32_t value, int32_t index, void *ptr);           // 17

    PXModule_base(const PXModule_base &) = delete;
    PXModule_base &operator=(const PXModule_base &) = delete;

    // The module's only road to the host; 0 without a callback.
    intptr_t callHost(int32_t opcode, int32_t index = 0, int32_t value = 0, void *ptr = nullptr, float opt = 0.0f);
    // The host's current sample clock; during an event it equals the event's time stamp.
    uint32_t SampleClock();

    // Installs a process function. Tells the host (after the slot changed)
    // only when the handle differs from the installed one.
    void setProcessFunction(ProcessFunctionHandle handle);
    ProcessFunctionHandle getProcessFunction() const;

    // Element `index` of m_pins; the index must be below the pin count.
    PXPin *pinAt(int32_t index);
    // The number of pins that the last open created (0 before open).
    int32_t pinCount() const { return m_pinCount; }

    // Hands an event to the host for delivery at p_time_stamp.
    intptr_t queueEvent(uint32_t p_time_stamp, int32_t kind, int32_t value1, int32_t value2, void *pointer);
    // Runs `operation` on this module at p_time_stamp, through an EV_CALL event.
    intptr_t scheduleCall(uint32_t p_time_stamp, PXModuleCall operation);

    PXModuleInterface *interfaceRecord() { return &m_interface; }

protected:
    PXHostCallback pxaudioMaster;
    PXModuleInterface m_interface;
    float m_sampleRate;
    int32_t m_blockSize;
    PXPin *m_pins;
    ProcessFunctionHandle m_processFunction;
    // Guards event delivery against pin indexes outside the array.
    int32_t m_pinCount;
};

// A handle naming `function`, with its three further words 0.
inline ProcessFunctionHandle makeProcessFunctionHandle(PXProcessFn function) {
    return ProcessFunctionHandle{function, 0, 0, 0};
}

// A module's process function written as a member, void render(int32_t
// start, int32_t count): processFunctionOf<&MyModule::render> is the plain
// function of the host's shape that runs it on its module, one per member,
// so that no member needs an extern "C" wrapper of its own. Its address is
// the same wherever it is named in the library, so it compares equal to the
// installed one.
template <class Method> struct PXProcessMethod;
template <class Module> struct PXProcessMethod<void (Module::*)(int32_t, int32_t)> { using type = Module; };

template <auto Render> void PX_CDECL pxProcessMember(void *object, int32_t start, int32_t count) {
    using Module = typename PXProcessMethod<decltype(Render)>::type;
    // The record's object is the PXModule_base part of the module.
    (static_cast<Module *>(static_cast<PXModule_base *>(object))->*Render)(start, count);
}

template <auto Render> inline constexpr PXProcessFn processFunctionOf = &pxProcessMember<Render>;

#endif // PX_SDK2_PXMODULE_BASE_H
