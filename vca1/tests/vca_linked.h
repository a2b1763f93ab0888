// JTB_Vca1's code linked into a program under entry points of the program's
// own (the module's library keeps its real ones), for the tests, the
// signature tool and the benchmark.
#ifndef TESTS_VCA_VCA_LINKED_H
#define TESTS_VCA_VCA_LINKED_H

#include <cstdint>

#include "pxhost/core/module_library.h"
#include "vca1/vca.h"

namespace vcatest {

extern "C" inline int32_t PX_CDECL linkedProperties(int32_t index, PXModuleInfo *info) {
    info->frameworkVersion = PX_FRAMEWORK_VERSION;
    if (index != 0) return 0;
    info->id = Vca::kId;
    info->name = Vca::kName;
    info->about = Vca::kAbout;
    return 1;
}

extern "C" inline PXModuleInterface *PX_CDECL linkedMake(int32_t index, int32_t type, PXHostCallback callback,
                                                         intptr_t hostData) {
    if (index != 0 || type != 1) return nullptr;
    return (new Vca(callback, hostData))->interfaceRecord();
}

inline const pxhost::ModuleLibrary &linkedLibrary() {
    static const pxhost::ModuleLibrary library = pxhost::ModuleLibrary::linked(linkedProperties, linkedMake);
    return library;
}

} // namespace vcatest

#endif
