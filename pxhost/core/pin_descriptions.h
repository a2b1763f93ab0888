// A module's pin descriptions read as the framework turns them into pins:
// shared by the host core, which drives the module, and by the hosts that
// only need to know its pins before they drive it (the LV2 bridge, and the
// tool that writes a bundle's description).
#ifndef PXHOST_CORE_PIN_DESCRIPTIONS_H
#define PXHOST_CORE_PIN_DESCRIPTIONS_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "px_sdk2/PXPinTable.h"
#include "px_sdk2/px_boundary.h"

namespace pxhost {

// One pin as the host sees it, from the module's description.
struct PinInfo {
    int32_t index = 0;       // host pin index
    int32_t description = 0; // the description it came from
    bool repeated = false;   // filled by IO_REPEAT_LAST, no module variable
    void *variable = nullptr;
    int32_t direction = DR_IN;
    int32_t datatype = DT_FSAMPLE;
    int32_t flags = 0;
    std::string name;
    std::string defaultText;
    std::string typeDetail;
    bool hasTypeDetail = false;
    // How a person reads its values (PXPinUnit): an enum by its labels, a
    // signal in volts unless the module's model says seconds. The host reads
    // no unit from the module; it is for what pxhost prints.
    int32_t unit = PX_UNIT_VOLTS;
};

// A module that keeps answering descriptions is cut off here.
constexpr int32_t kMaxPinDescriptions = 4096;

// Whether a description gets a pin (a user-interface one only with
// IO_UI_WITH_PIN).
inline bool descriptionTakesPin(int32_t flags) {
    return (flags & IO_UI_COMMUNICATION) == 0 || (flags & IO_UI_WITH_PIN) != 0;
}

// Writes what a host keeps current in a pin's variable: a signal pin's
// buffer address, an enum pin's 16-bit value; nothing for a pin without
// one.
inline void publishPinVariable(const PinInfo &pin, float *buffer, int16_t enumValue) {
    if (pin.variable == nullptr) return;
    if (pin.datatype == DT_FSAMPLE) std::memcpy(pin.variable, &buffer, sizeof buffer);
    else if (pin.datatype == DT_ENUM) std::memcpy(pin.variable, &enumValue, sizeof enumValue);
}

// Asks `describe(i, record)` (modGetPinProperties, the record cleared) for
// descriptions 0, 1, ... until it answers false, and makes `pinCount` pins
// of them as the framework does (below 0: one per description that takes a
// pin). False when the module answered more than kMaxPinDescriptions.
bool readPinDescriptions(const std::function<bool(int32_t, PXPinProperties &)> &describe, int32_t pinCount,
                         std::vector<PinInfo> &pins);

} // namespace pxhost

#endif
