// The second envelope driven through the host core with its code linked in.
#ifndef EIGHTSTAGE_ENV2_TESTS_ENVELOPE2_FIXTURE_H
#define EIGHTSTAGE_ENV2_TESTS_ENVELOPE2_FIXTURE_H

#include <new>

#include "8stage_env2/eight_stage_env2.h"
#include "pxhost/core/instance.h"
#include "pxhost/core/module_library.h"

namespace env2test {

// Answers as getModuleProperties does in module_entry.cpp; a change to one belongs in the other,
// or linked runs and loaded ones part ways.
inline int32_t PX_CDECL linkedProperties(int32_t index, PXModuleInfo *info) {
    info->frameworkVersion = PX_FRAMEWORK_VERSION;
    if (index != 0) return 0;
    info->id = EightStageEnv2::kId;
    info->name = EightStageEnv2::kName;
    info->about = EightStageEnv2::kAbout;
    return 1;
}

inline PXModuleInterface *PX_CDECL linkedMake(int32_t index, int32_t type, PXHostCallback callback, intptr_t hostData) {
    if (index != 0 || type != 1) return nullptr;
    auto *module = new (std::nothrow) EightStageEnv2(callback, hostData);
    return module != nullptr ? module->interfaceRecord() : nullptr;
}

// Built on the first call and shared by later ones, in whichever source file they stand.
inline const pxhost::ModuleLibrary &linkedLibrary() {
    static const pxhost::ModuleLibrary library = pxhost::ModuleLibrary::linked(linkedProperties, linkedMake);
    return library;
}

// Neither cast is checked at run time: the host must hold an EightStageEnv2.
inline EightStageEnv2 &envelopeOf(pxhost::Instance &host) {
    return *static_cast<EightStageEnv2 *>(static_cast<PXModule_base *>(host.record()->object));
}

constexpr int32_t ratePin(int32_t stage) { return 4 + 2 * stage; }
// Rates and levels alternate from pin 6: stage 1 has 6 and 7, stage 7 has 18 and 19. Stage 8 has a
// rate, 20, but no level: 21 is Curve 1.
constexpr int32_t levelPin(int32_t stage) { return 5 + 2 * stage; }
constexpr int32_t curvePin(int32_t stage) { return EightStageEnv2::kCurvePin1 + stage - 1; }

} // namespace env2test

#endif
