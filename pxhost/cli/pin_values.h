// Naming pins and turning user values into what a pin holds.
#ifndef PXHOST_CLI_PIN_VALUES_H
#define PXHOST_CLI_PIN_VALUES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pxhost/core/instance.h"
#include "pxhost/core/pin_text.h"

namespace pxhost::cli {

// A value for one pin, ready for the instance.
struct PinValue {
    int32_t pin = -1;
    bool isEnum = false;
    float sample = 0.0f;  // DT_FSAMPLE
    int16_t enumValue = 0; // DT_ENUM
};

// "Gate In   " -> "Gate In"; what pxhost prints and matches on.
std::string displayName(const PinInfo &pin);

// A pin named by its name (surrounding white space and case ignored) or by
// its index. Throws UsageError naming `where` and listing the valid pins;
// output pins are refused. `ref` is a JSON string or integer.
int32_t resolveInputPin(const std::vector<PinInfo> &pins, const nlohmann::json &ref,
                        const std::string &where);

// A pin value from JSON (a number, "nan", "inf", "-inf", or for an enum a
// label or an integer) or, when `fromText` is set, from command-line text
// held in a JSON string. Throws UsageError naming `where`.
PinValue parsePinValue(const PinInfo &pin, const nlohmann::json &value, bool fromText,
                       const std::string &where);

// A short form of a value for labels: "1", "nan", "Off".
std::string describeValue(const PinInfo &pin, const PinValue &value);

// "%.9g" of a float, with "nan", "inf" and "-inf", locale-independent.
std::string formatSample(float value);

} // namespace pxhost::cli

#endif
