#include "pxhost/cli/pin_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "pxhost/cli/cli_errors.h"

namespace pxhost::cli {
namespace {

std::string inQuotes(const std::string &text) { return "\"" + text + "\""; }

std::string validInputs(const std::vector<PinInfo> &pins) {
    std::string list;
    for (const PinInfo &pin : pins) {
        if (pin.direction != DR_IN) continue;
        if (!list.empty()) list += ", ";
        list += std::to_string(pin.index) + " " + inQuotes(displayName(pin));
    }
    return list.empty() ? "none" : list;
}

std::optional<float> specialSample(const std::string &text) {
    const std::string t = lower(trim(text));
    if (t == "nan") return std::numeric_limits<float>::quiet_NaN();
    if (t == "inf" || t == "+inf") return std::numeric_limits<float>::infinity();
    if (t == "-inf") return -std::numeric_limits<float>::infinity();
    return std::nullopt;
}

float toSample(double value, const std::string &where) {
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        throw UsageError(where + ": " + std::to_string(value) + " does not fit a 32-bit float sample");
    return static_cast<float>(value);
}

const char *kSampleWanted = "a number, \"nan\", \"inf\" or \"-inf\"";

float parseSample(const PinInfo &pin, const nlohmann::json &value, bool fromText, const std::string &where) {
    if (value.is_number()) return toSample(value.get<double>(), where);
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        if (auto special = specialSample(text)) return *special;
        if (fromText) {
            bool outOfRange = false;
            if (const auto number = parseReal(text, &outOfRange)) return toSample(*number, where);
            if (outOfRange) throw UsageError(where + ": " + trim(text) + " does not fit a 32-bit float sample");
        }
        throw UsageError(where + ": pin " + inQuotes(displayName(pin)) + " takes " + kSampleWanted + ", not " +
                         inQuotes(text));
    }
    throw UsageError(where + ": pin " + inQuotes(displayName(pin)) + " takes " + kSampleWanted + ", not " +
                     value.dump());
}

int16_t checkedEnum(const PinInfo &pin, int64_t value, const std::string &where) {
    if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max())
        throw UsageError(where + ": " + std::to_string(value) + " does not fit the 16-bit enum pin " +
                         inQuotes(displayName(pin)));
    return static_cast<int16_t>(value);
}

int16_t parseEnum(const PinInfo &pin, const nlohmann::json &value, const std::string &where) {
    const auto choices = parseEnumList(pin.typeDetail);
    auto labels = [&] {
        std::string list;
        for (const EnumChoice &c : choices) list += (list.empty() ? "" : ", ") + inQuotes(c.label);
        return list.empty() ? std::string("none listed") : list;
    };
    if (value.is_number_integer()) return checkedEnum(pin, value.get<int64_t>(), where);
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e9)
            return checkedEnum(pin, static_cast<int64_t>(d), where);
    }
    if (value.is_string()) {
        const std::string wanted = lower(trim(value.get<std::string>()));
        for (const EnumChoice &c : choices)
            if (lower(trim(c.label)) == wanted) return checkedEnum(pin, c.value, where);
        if (auto integer = parseInteger(wanted)) return checkedEnum(pin, *integer, where);
    }
    throw UsageError(where + ": pin " + inQuotes(displayName(pin)) + " takes one of its labels (" + labels() +
                     ") or an integer, not " + (value.is_string() ? inQuotes(value.get<std::string>()) : value.dump()));
}

} // namespace

std::string displayName(const PinInfo &pin) { return trim(pin.name); }

int32_t resolveInputPin(const std::vector<PinInfo> &pins, const nlohmann::json &ref, const std::string &where) {
    const PinInfo *found = nullptr;
    std::string asText;
    if (ref.is_string()) {
        asText = ref.get<std::string>();
        const std::string wanted = lower(trim(asText));
        for (const PinInfo &pin : pins) {
            if (lower(displayName(pin)) == wanted) {
                found = &pin;
                break;
            }
        }
        if (found == nullptr) {
            if (auto index = parseInteger(asText); index && *index >= 0 && *index < static_cast<int64_t>(pins.size()))
                found = &pins[static_cast<size_t>(*index)];
        }
    } else if (ref.is_number_integer()) {
        const auto index = ref.get<int64_t>();
        asText = std::to_string(index);
        if (index >= 0 && index < static_cast<int64_t>(pins.size())) found = &pins[static_cast<size_t>(index)];
    } else {
        throw UsageError(where + ": a pin is named by its name or its index, not " + ref.dump());
    }
    if (found == nullptr)
        throw UsageError(where + ": unknown pin " + inQuotes(asText) + "; valid pins: " + validInputs(pins));
    if (found->direction != DR_IN)
        throw UsageError(where + ": pin " + inQuotes(displayName(*found)) +
                         " is an output and cannot be set; valid pins: " + validInputs(pins));
    if (found->datatype != DT_FSAMPLE && found->datatype != DT_ENUM)
        throw UsageError(where + ": pin " + inQuotes(displayName(*found)) + " has datatype " +
                         std::to_string(found->datatype) + ", which pxhost cannot set");
    return found->index;
}

PinValue parsePinValue(const PinInfo &pin, const nlohmann::json &value, bool fromText, const std::string &where) {
    PinValue result;
    result.pin = pin.index;
    if (pin.datatype == DT_ENUM) {
        result.isEnum = true;
        result.enumValue = parseEnum(pin, value, where);
    } else {
        result.sample = parseSample(pin, value, fromText, where);
    }
    return result;
}

std::string describeValue(const PinInfo &pin, const PinValue &value) {
    if (!value.isEnum) return formatSample(value.sample);
    for (const EnumChoice &c : parseEnumList(pin.typeDetail))
        if (c.value == value.enumValue) return c.label;
    return std::to_string(value.enumValue);
}

std::string formatSample(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9);
    if (error != std::errc()) return "nan";
    return std::string(text, end);
}

} // namespace pxhost::cli
