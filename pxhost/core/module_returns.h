// A hook run each time the module's code returns to the host: after every
// call through the boundary, and after the library has been loaded or
// unloaded. The validator sets it to see at once what a module did to the
// process itself (a fork above all, whose copy must not go on into the
// host's own code); it is null otherwise, and costs the test of a pointer.
#ifndef PXHOST_CORE_MODULE_RETURNS_H
#define PXHOST_CORE_MODULE_RETURNS_H

#include <cstdint>

namespace pxhost {

enum class ModuleCode : int32_t { Loading, ModuleInfo, MakeModule, Dispatcher, Process, EventHandler, Unloading };

// `opcode` is the dispatcher's opcode; -1 for the other calls.
using ModuleReturnHook = void (*)(ModuleCode code, int32_t opcode);
inline ModuleReturnHook moduleReturnHook = nullptr;

inline void returnedFromModule(ModuleCode code, int32_t opcode = -1) {
    if (moduleReturnHook != nullptr) moduleReturnHook(code, opcode);
}

} // namespace pxhost

#endif
