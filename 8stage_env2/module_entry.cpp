// The library's exported entry points.
#include <new>

#include "eight_stage_env2.h"

#if defined(_WIN32)
#include <windows.h>

// The library's instance handle, recorded at load; nothing reads it.
static HINSTANCE g_libraryInstance = nullptr;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD, LPVOID) {
    g_libraryInstance = instance;
    return TRUE;
}
#endif

extern "C" {

// The version is written before the index is checked, so a call with an index other than 0 still
// gets it along with the 0 result; the id, name and about text are set for index 0 alone.
PX_EXPORT int32_t PX_CDECL getModuleProperties(int32_t index, PXModuleInfo *info) {
    info->frameworkVersion = PX_FRAMEWORK_VERSION;
    if (index != 0) return 0;
    info->id = EightStageEnv2::kId;
    info->name = EightStageEnv2::kName;
    info->about = EightStageEnv2::kAbout;
    return 1;
}

PX_EXPORT PXModuleInterface *PX_CDECL makeModule(int32_t index, int32_t type, PXHostCallback callback,
                                                 intptr_t hostData) {
    if (index != 0 || type != 1) return nullptr;
    // A failed allocation gives null here, not std::bad_alloc thrown through a C interface.
    auto *module = new (std::nothrow) EightStageEnv2(callback, hostData);
    return module != nullptr ? module->interfaceRecord() : nullptr;
}

} // extern "C"
