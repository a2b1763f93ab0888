/* The fixed-layout boundary between the host and a module library.
 *
 * Everything that crosses between the host and a module is declared here,
 * once: the records, the function slots and the codes. Records hold
 * fixed-width integers and address-sized fields only; the static_asserts at
 * the end pin sizes and offsets for builds with 32-bit addresses, which is
 * what the 32-bit host uses. A build with wider addresses lays the
 * address-sized fields out naturally.
 *
 * Every function slot is a plain C function with the C calling convention.
 * Host calls and dispatcher calls return an address-sized integer, so that
 * the answers that are addresses fit on every build.
 */
#ifndef PX_SDK2_PX_BOUNDARY_H
#define PX_SDK2_PX_BOUNDARY_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define PX_CDECL __cdecl
#else
#define PX_CDECL
#endif

#if defined(_WIN32)
#define PX_EXPORT __declspec(dllexport)
#else
#define PX_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PXModuleInterface PXModuleInterface;
typedef struct PXEvent PXEvent;

/* The host callback. record: the calling module's interface record.
 * opcode, index, value: 32-bit integers; ptr: an address or an address-sized
 * integer; opt: a float (0 in every call this library makes).
 * Returns an address-sized integer (an address for hostGetPinBuffer). */
typedef intptr_t(PX_CDECL *PXHostCallback)(PXModuleInterface *record, int32_t opcode, int32_t index, int32_t value,
                                           void *ptr, float opt);

/* Dispatcher entry: takes the record, returns an address-sized integer
 * (an address for modGetProcessFunctionInfo). */
typedef intptr_t(PX_CDECL *PXDispatcherFn)(PXModuleInterface *record, int32_t opcode, int32_t index, int32_t value,
                                           void *ptr, float opt);

/* Process function: module object address (the record's `object`), the start
 * offset into the block's pin buffers and the frame count, both in samples.
 * It must write nothing outside [start, start + count) of its output buffers,
 * and every frame inside them, but where an output announced ST_STATIC
 * before the call holds that value from the module's own earlier writes
 * (docs/writing-a-module.md, section 5); a count of 0 or less writes
 * nothing. */
typedef void(PX_CDECL *PXProcessFn)(void *object, int32_t start, int32_t count);

/* Event entry: module object address (not the record) and an event that is
 * the host's and valid only for the duration of the call. */
typedef void(PX_CDECL *PXEventFn)(void *object, PXEvent *event);

/* Filled by getModuleProperties. The record is the host's: the module writes
 * id, name, about (index 0 only) and frameworkVersion (always), nothing else.
 * The strings are constants of the library, valid while it is loaded. */
typedef struct PXModuleInfo {
    const char *id;
    const char *name;
    const char *about;
    int32_t notWritten[2]; /* never written by the module */
    int32_t frameworkVersion;
} PXModuleInfo;

/* Embedded in every module object; makeModule returns its address and the
 * host keeps only that. The module writes it in its constructor and later
 * only `process`. Valid until dispatcher opcode 1 (modClose) returns. */
struct PXModuleInterface {
    int32_t magic;     /* PX_MODULE_MAGIC */
    int32_t version;   /* 1 */
    intptr_t hostData; /* makeModule's hostData, kept for the host */
    void *object;      /* the module object: first argument of process and eventHandler */
    intptr_t reserved0;
    PXDispatcherFn dispatcher;
    PXProcessFn process; /* read it afresh for every process call */
    PXEventFn eventHandler;
    int32_t reserved1[4];
};

/* Names a process function: its address and three words that are 0
 * throughout this library. Two handles are equal when their functions are
 * equal and either the function is null or words 1 to 3 are equal too. */
typedef struct ProcessFunctionHandle {
    PXProcessFn function;
    int32_t word1;
    int32_t word2;
    int32_t word3;
} ProcessFunctionHandle;

/* Returned by modGetProcessFunctionInfo. One record for the whole library,
 * overwritten by every opcode 13 of every instance: read it before sending
 * opcode 13 again. */
typedef struct ProcessFunctionInfo {
    int32_t count;      /* 1 */
    int32_t handleSize; /* sizeof(ProcessFunctionHandle) */
    ProcessFunctionHandle *handle;
    int32_t reserved; /* 0 */
} ProcessFunctionInfo;

/* One pin's description. Through modGetPinProperties the record is the
 * host's and is passed as it comes; the texts are constants of the library. */
typedef struct PXPinProperties {
    void *variable;    /* module variable that the host keeps current, or null */
    int32_t direction; /* DR_IN, DR_OUT */
    int32_t datatype;  /* DT_* */
    const char *name;
    const char *default_text;
    const char *type_detail; /* may be null */
    int32_t flags;           /* IO_* */
    int32_t reserved;
} PXPinProperties;

/* A timed event. Handed to the host with hostAddEvent (valid only during that
 * call: the host copies it) and to the module through the event entry, while
 * the host's sample clock equals time_stamp. */
struct PXEvent {
    uint32_t time_stamp;
    int32_t kind; /* EV_* */
    int32_t value1;
    int32_t value2;
    void *pointer; /* an address, or an integer held in an address-sized field */
    void *link;    /* null in every event a module builds; modules never read it */
};

/* The exported entry points, under these undecorated names. */
typedef int32_t(PX_CDECL *PXGetModulePropertiesFn)(int32_t index, PXModuleInfo *info);
typedef PXModuleInterface *(PX_CDECL *PXMakeModuleFn)(int32_t index, int32_t type, PXHostCallback callback,
                                                      intptr_t hostData);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Codes. Plain integer constants; the fields that hold them are int32_t. */
enum {
    PX_MODULE_MAGIC = 0x5058504C, /* "PXPL" */
    PX_FRAMEWORK_VERSION = 2230,

    /* host callback opcodes */
    hostSetPinStatus = 0,
    hostIsPinConnected = 1,
    hostGetSampleClock = 3,
    hostSendPinMessage = 4,
    hostGetPinBuffer = 7,
    hostGetBlockStartClock = 8,
    hostSleep = 10,
    hostGetPinCount = 14,
    hostAddEvent = 19,
    hostProcessFunctionChanged = 22,

    /* dispatcher opcodes */
    modOpen = 0,
    modClose = 1,
    modSetSampleRate = 2,
    modSetBlockSize = 3,
    modGetPinProperties = 6,
    modGetProcessFunctionInfo = 13,

    /* pin statuses */
    ST_STATIC = 0,
    ST_ONE_SHOT = 1,
    ST_RUNNING = 2,

    /* datatypes */
    DT_ENUM = 0,
    DT_FSAMPLE = 5,

    /* directions */
    DR_IN = 0,
    DR_OUT = 1,

    /* pin flags */
    IO_REPEAT_LAST = 0x8,
    IO_PRIVATE = 0x100,
    IO_UI_COMMUNICATION = 0x400,
    IO_UI_WITH_PIN = 0x8000,
    IO_PATCH_STORE = 0x10000,

    /* event kinds */
    EV_PIN_STATUS = 0,
    EV_DATA = 2,
    EV_CALL = 21
};

#if UINTPTR_MAX == 0xFFFFFFFFu
#if defined(__cplusplus)
#define PX_STATIC_ASSERT static_assert
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define PX_STATIC_ASSERT _Static_assert
#else
/* C99 has no _Static_assert: a negative array size stops the build instead. */
#define PX_STATIC_ASSERT_CAT2(a, b) a##b
#define PX_STATIC_ASSERT_CAT(a, b) PX_STATIC_ASSERT_CAT2(a, b)
#define PX_STATIC_ASSERT(condition, message)                                                                           \
    typedef char PX_STATIC_ASSERT_CAT(px_static_assert_line_, __LINE__)[(condition) ? 1 : -1]
#endif
PX_STATIC_ASSERT(sizeof(PXModuleInfo) == 24, "PXModuleInfo size");
PX_STATIC_ASSERT(offsetof(PXModuleInfo, id) == 0, "PXModuleInfo.id");
PX_STATIC_ASSERT(offsetof(PXModuleInfo, name) == 4, "PXModuleInfo.name");
PX_STATIC_ASSERT(offsetof(PXModuleInfo, about) == 8, "PXModuleInfo.about");
PX_STATIC_ASSERT(offsetof(PXModuleInfo, notWritten) == 12, "PXModuleInfo.notWritten");
PX_STATIC_ASSERT(offsetof(PXModuleInfo, frameworkVersion) == 20, "PXModuleInfo.frameworkVersion");

PX_STATIC_ASSERT(sizeof(PXModuleInterface) == 48, "PXModuleInterface size");
PX_STATIC_ASSERT(offsetof(PXModuleInterface, magic) == 0, "PXModuleInterface.magic");
PX_STATIC_ASSERT(offsetof(PXModuleInterface, version) == 4, "PXModuleInterface.version");
PX_STATIC_ASSERT(offsetof(PXModuleInterface, hostData) == 8, "PXModuleInterface.hostData");
PX_STATIC_ASSERT(offsetof(PXModuleInterface, object) == 12, "PXModuleInterface.object");
PX_STATIC_ASSERT(offsetof(PXModuleInterface, reserved0) == 16, "PXModuleInterface.reserved0");
PX_STATIC_ASSERT(offsetof(PXModuleInterface, dispatcher) == 20, "PXModuleInterface.dispatcher");
PX_STATIC_ASSERT(offsetof(PXModuleInterface, process) == 24, "PXModuleInterface.process");
PX_STATIC_ASSERT(offsetof(PXModuleInterface, eventHandler) == 28, "PXModuleInterface.eventHandler");
PX_STATIC_ASSERT(offsetof(PXModuleInterface, reserved1) == 32, "PXModuleInterface.reserved1");

PX_STATIC_ASSERT(sizeof(ProcessFunctionHandle) == 16, "ProcessFunctionHandle size");
PX_STATIC_ASSERT(offsetof(ProcessFunctionHandle, function) == 0, "ProcessFunctionHandle.function");
PX_STATIC_ASSERT(offsetof(ProcessFunctionHandle, word1) == 4, "ProcessFunctionHandle.word1");
PX_STATIC_ASSERT(offsetof(ProcessFunctionHandle, word2) == 8, "ProcessFunctionHandle.word2");
PX_STATIC_ASSERT(offsetof(ProcessFunctionHandle, word3) == 12, "ProcessFunctionHandle.word3");

PX_STATIC_ASSERT(sizeof(ProcessFunctionInfo) == 16, "ProcessFunctionInfo size");
PX_STATIC_ASSERT(offsetof(ProcessFunctionInfo, count) == 0, "ProcessFunctionInfo.count");
PX_STATIC_ASSERT(offsetof(ProcessFunctionInfo, handleSize) == 4, "ProcessFunctionInfo.handleSize");
PX_STATIC_ASSERT(offsetof(ProcessFunctionInfo, handle) == 8, "ProcessFunctionInfo.handle");
PX_STATIC_ASSERT(offsetof(ProcessFunctionInfo, reserved) == 12, "ProcessFunctionInfo.reserved");

PX_STATIC_ASSERT(sizeof(PXPinProperties) == 32, "PXPinProperties size");
PX_STATIC_ASSERT(offsetof(PXPinProperties, variable) == 0, "PXPinProperties.variable");
PX_STATIC_ASSERT(offsetof(PXPinProperties, direction) == 4, "PXPinProperties.direction");
PX_STATIC_ASSERT(offsetof(PXPinProperties, datatype) == 8, "PXPinProperties.datatype");
PX_STATIC_ASSERT(offsetof(PXPinProperties, name) == 12, "PXPinProperties.name");
PX_STATIC_ASSERT(offsetof(PXPinProperties, default_text) == 16, "PXPinProperties.default_text");
PX_STATIC_ASSERT(offsetof(PXPinProperties, type_detail) == 20, "PXPinProperties.type_detail");
PX_STATIC_ASSERT(offsetof(PXPinProperties, flags) == 24, "PXPinProperties.flags");
PX_STATIC_ASSERT(offsetof(PXPinProperties, reserved) == 28, "PXPinProperties.reserved");

PX_STATIC_ASSERT(sizeof(PXEvent) == 24, "PXEvent size");
PX_STATIC_ASSERT(offsetof(PXEvent, time_stamp) == 0, "PXEvent.time_stamp");
PX_STATIC_ASSERT(offsetof(PXEvent, kind) == 4, "PXEvent.kind");
PX_STATIC_ASSERT(offsetof(PXEvent, value1) == 8, "PXEvent.value1");
PX_STATIC_ASSERT(offsetof(PXEvent, value2) == 12, "PXEvent.value2");
PX_STATIC_ASSERT(offsetof(PXEvent, pointer) == 16, "PXEvent.pointer");
PX_STATIC_ASSERT(offsetof(PXEvent, link) == 20, "PXEvent.link");
#endif

#endif /* PX_SDK2_PX_BOUNDARY_H */
