#include "pxhost/core/pin_descriptions.h"

#include <cstring>

namespace pxhost {

namespace {
std::string text(const char *s) { return s ? std::string(s) : std::string(); }
} // namespace

bool readPinDescriptions(const std::function<bool(int32_t, PXPinProperties &)> &describe, int32_t pinCount,
                         std::vector<PinInfo> &pins) {
    std::vector<PinInfo> described;
    // The framework repeats the last description it was given, and only when
    // that one takes a pin itself: a skipped last description repeats nothing.
    bool lastRepeats = false;
    for (int32_t i = 0;; ++i) {
        PXPinProperties p;
        std::memset(&p, 0, sizeof p);
        if (!describe(i, p)) break;
        // Cut short in silence, a module's pin table would read as whole.
        if (i == kMaxPinDescriptions) return false;
        lastRepeats = descriptionTakesPin(p.flags) && (p.flags & IO_REPEAT_LAST) != 0;
        if (!descriptionTakesPin(p.flags)) continue;
        PinInfo pin;
        pin.description = i;
        pin.variable = p.variable;
        pin.direction = p.direction;
        pin.datatype = p.datatype;
        pin.flags = p.flags;
        pin.name = text(p.name);
        pin.defaultText = text(p.default_text);
        pin.hasTypeDetail = p.type_detail != nullptr;
        pin.typeDetail = text(p.type_detail);
        if (pin.datatype == DT_ENUM) pin.unit = PX_UNIT_ENUM;
        described.push_back(pin);
    }

    const auto count = pinCount < 0 ? static_cast<int32_t>(described.size()) : pinCount;
    pins.clear();
    for (int32_t k = 0; k < count; ++k) {
        PinInfo pin;
        if (k < static_cast<int32_t>(described.size())) {
            pin = described[static_cast<size_t>(k)];
        } else if (lastRepeats) {
            pin = described.back();
            pin.repeated = true;
            pin.variable = nullptr;
        } else {
            pin.datatype = -1; // no description: the module never initialises it
            pin.description = -1;
        }
        pin.index = k;
        pins.push_back(pin);
    }
    return true;
}

} // namespace pxhost
