// px_lv2: a px_sdk2 module as an LV2 plugin. One bridge for every module:
// the plugin's ports come from the module's pins (port_layout.h), the
// module runs in a RealtimeHost in blocks of its own size, whatever the
// LV2 host's run sizes, and is told of its inputs as pxhost tells it.
#ifndef PX_LV2_BRIDGE_H
#define PX_LV2_BRIDGE_H

#include <cstdint>

#include <lv2/core/lv2.h>

#include "px_sdk2/px_boundary.h"

namespace px_lv2 {

// What a module's plugin binary hands the bridge: its two entry points and
// the kinds of its signal pins ("Gate In=gate|Env Out=cv").
struct ModuleEntry {
    PXGetModulePropertiesFn getModuleProperties;
    PXMakeModuleFn makeModule;
    const char *pinKinds;
};

// The block size when the bundle's px_lv2.conf names none.
constexpr int32_t kDefaultBlockSize = 1024;

// Descriptor 0 is the audio bundle's plugin, 1 the CV bundle's; null past
// them, and for a module that offers no module at index 0.
const LV2_Descriptor *descriptor(const ModuleEntry &entry, uint32_t index);

} // namespace px_lv2

#endif
