// The one symbol an LV2 plugin binary exports, compiled into each module's
// plugin: the module's own entry points (linked in, and hidden) and the
// kinds of its pins, which the build passes as PX_LV2_PIN_KINDS.
#include "px_lv2/bridge.h"

#ifndef PX_LV2_PIN_KINDS
#define PX_LV2_PIN_KINDS ""
#endif

extern "C" {
int32_t PX_CDECL getModuleProperties(int32_t index, PXModuleInfo *info);
PXModuleInterface *PX_CDECL makeModule(int32_t index, int32_t type, PXHostCallback callback, intptr_t hostData);

LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
    static const px_lv2::ModuleEntry entry{getModuleProperties, makeModule, PX_LV2_PIN_KINDS};
    return px_lv2::descriptor(entry, index);
}
}
