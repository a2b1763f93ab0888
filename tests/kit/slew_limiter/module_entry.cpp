/*
 * Exposes Slew as the library's one module through two C entry points: one describes it by index,
 * the other makes an instance and hands back its interface record, or null if it can't.
 */
#include <new>

#include "slew.h"

extern "C" {

PX_EXPORT int32_t PX_CDECL getModuleProperties(int32_t index, PXModuleInfo *info) {
    // Filled in before the index check, so a refused index still reports the framework version.
    info->frameworkVersion = PX_FRAMEWORK_VERSION;
    if (index != 0) return 0;
    info->id = Slew::kId;
    info->name = "Slew Limiter";
    info->about = "Version 1.0.0\nA slew limiter, written on the installed kit.";
    return 1;
}

PX_EXPORT PXModuleInterface *PX_CDECL makeModule(int32_t index, int32_t type, PXHostCallback callback,
                                                 intptr_t hostData) {
    if (index != 0 || type != 1) return nullptr;
    auto *module = new (std::nothrow) Slew(callback, hostData);
    return module != nullptr ? module->interfaceRecord() : nullptr;
}

} // extern "C"
