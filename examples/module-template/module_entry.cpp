// The library's two exported entry points: C linkage, C calling convention,
// undecorated names, and no exception ever leaves them.
#include <new>

#include "gain.h"

extern "C" {

PX_EXPORT int32_t PX_CDECL getModuleProperties(int32_t index, PXModuleInfo *info) {
    info->frameworkVersion = PX_FRAMEWORK_VERSION; // always, whatever the index
    if (index != 0) return 0;
    info->id = Gain::kId;
    info->name = Gain::kName;
    info->about = Gain::kAbout;
    return 1;
}

PX_EXPORT PXModuleInterface *PX_CDECL makeModule(int32_t index, int32_t type, PXHostCallback callback,
                                                 intptr_t hostData) {
    if (index != 0 || type != 1) return nullptr;
    auto *module = new (std::nothrow) Gain(callback, hostData);
    return module != nullptr ? module->interfaceRecord() : nullptr;
}

} // extern "C"
