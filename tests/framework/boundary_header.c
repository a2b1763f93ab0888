/* The boundary header compiled as C: every record and slot type is used
 * once, so that a declaration that C (or one of its standards) rejects, or
 * a record whose 32-bit layout moves, fails the build here. */
#include "px_sdk2/px_boundary.h"
#include "px_sdk2/px_reference_model.h"

int px_boundary_compile_check(void);

static intptr_t PX_CDECL host(PXModuleInterface *record, int32_t opcode, int32_t index, int32_t value, void *ptr,
                              float opt) {
    (void)record;
    (void)index;
    (void)value;
    (void)ptr;
    (void)opt;
    return opcode == hostGetPinCount ? 1 : 0;
}

int px_boundary_compile_check(void) {
    PXModuleInfo info = {0};
    PXModuleInterface record = {0};
    ProcessFunctionHandle handle = {0};
    ProcessFunctionInfo functions = {0};
    PXPinProperties properties = {0};
    PXEvent event = {0};
    PXHostCallback callback = host;
    PXGetModulePropertiesFn getModuleProperties = 0;
    PXMakeModuleFn makeModule = 0;
    PXReferenceModel model = {0};
    PXGetReferenceModelFn getReferenceModel = 0;

    record.magic = PX_MODULE_MAGIC;
    record.process = handle.function;
    functions.handle = &handle;
    properties.flags = IO_REPEAT_LAST | IO_UI_COMMUNICATION | IO_UI_WITH_PIN;
    event.kind = EV_CALL;
    info.frameworkVersion = PX_FRAMEWORK_VERSION;
    model.version = PX_REFERENCE_MODEL_VERSION;
    return model.version + (getReferenceModel == 0) + (int)callback(&record, hostGetPinCount, 0, 0, 0, 0.0f) +
           (getModuleProperties == 0) + (makeModule == 0) + (functions.handle != 0) + properties.flags + event.kind +
           info.frameworkVersion;
}
