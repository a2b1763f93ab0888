// Naming pins and turning user values into what a pin holds.
#ifndef PXHOST_SCENARIO_PIN_VALUES_H
#define PXHOST_SCENARIO_PIN_VALUES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pxhost/core/instance.h"
#include "pxhost/core/pin_text.h"

namespace pxhost::scenario {

// A value for one pin, ready for the instance.
struct PinValue {
    int32_t pin = -1;
    bool isEnum = false;
    float sample = 0.0f;   // DT_FSAMPLE
    int16_t enumValue = 0; // DT_ENUM
};

// What a signal value written without a unit means: volts, as on the host's
// panel, or (in scenario files of format 1) a sample value.
enum class PlainNumbers { Volts, Samples };

// "Gate In   " -> "Gate In"; what pxhost prints and matches on.
std::string displayName(const PinInfo &pin);

// A pin named by its name (surrounding white space and case ignored) or by
// its index. Throws UsageError naming `where` and listing the valid pins;
// output pins are refused. `ref` is a JSON string or integer.
int32_t resolveInputPin(const std::vector<PinInfo> &pins, const nlohmann::json &ref, const std::string &where);

// A pin value from a JSON number or text. A signal pin takes volts ("10",
// "10V", "10 V"), a sample value with the unit word ("1.0 sample"), "nan",
// "inf" or "-inf"; a number without a unit is read as `plain` says. An enum
// pin takes a label of its list or an integer. Throws UsageError naming
// `where`.
// Every decimal is read as the float it rounds to; one too large for a
// float is refused, and one nearer 0 than the smallest float is read as 0,
// with `note` (when given) set to a line that says so.
PinValue parsePinValue(const PinInfo &pin, const nlohmann::json &value, PlainNumbers plain, const std::string &where,
                       std::string *note = nullptr);

// The values a signal input's control on the host's panel offers, as
// samples: the first two numbers of its datatype extra text, or without
// them -10 V to 10 V. None for other pins.
struct PanelRange {
    float low = -1.0f, high = 1.0f;
    bool fromPin = false;         // from the pin's datatype extra, not the default
    int32_t unit = PX_UNIT_VOLTS; // the pin's, for describeRange
};
std::optional<PanelRange> panelRange(const PinInfo &pin);
// "0.5 to 10 V", "0.5 to 10 s" for a pin read as seconds.
std::string describeRange(const PanelRange &range);

// The input pin a mistyped name most likely meant ("Level1" -> "Level 1",
// "Gate" -> "Gate In"), or "" when none is close.
std::string nearestPinName(const std::vector<PinInfo> &pins, const std::string &typed);

// A short form of a value for labels, as a person would type it back: volts
// for a signal ("10", "nan"), the label for an enum ("Off").
std::string describeValue(const PinInfo &pin, const PinValue &value);

// "%.9g" of a float, with "nan", "inf" and "-inf", locale-independent.
std::string formatSample(float value);
// The shortest text that reads back to the same float, with "nan", "inf"
// and "-inf".
std::string shortestFloat(float value);

// A JSON value a user gave, for a one-line message: numbers, true, false and
// null as written, text quoted and cut short, and a container by its kind.
std::string describeJson(const nlohmann::json &value);

} // namespace pxhost::scenario

#endif
