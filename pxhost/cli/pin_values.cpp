/*
 * Turns what a user wrote, in JSON or on a command line, into an input pin and a value that pin
 * can hold, and turns values back into text for messages. A caller first finds the pin with
 * resolveInputPin, which lets through inputs of the sample and enum datatypes only, then gives
 * that pin to parsePinValue, which reads volts or sample values for one kind and labels or
 * integers for the other. The parsers keep no state. Bad input leaves them as a UsageError that
 * starts with the caller's place in the file or command.
 */
#include "pxhost/cli/pin_values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "pxhost/cli/cli_errors.h"
#include "pxhost/core/units.h"

namespace pxhost::cli {
namespace {

// Puts the index before the quoted name, as in 0 "Gate In", because either of them is accepted
// back as a reference. Outputs are left out, so the indexes listed may have gaps.
std::string validInputs(const std::vector<PinInfo> &pins) {
    std::string list;
    for (const PinInfo &pin : pins) {
        if (pin.direction != DR_IN) continue;
        if (!list.empty()) list += ", ";
        list += std::to_string(pin.index) + " " + quote(displayName(pin));
    }
    return list.empty() ? "none" : list;
}

// Matches the whole trimmed text, so these words take no unit: "nan V" is not special and goes on
// to the number parser.
std::optional<float> specialSample(const std::string &text) {
    const std::string t = lower(trim(text));
    if (t == "nan") return std::numeric_limits<float>::quiet_NaN();
    if (t == "inf" || t == "+inf") return std::numeric_limits<float>::infinity();
    if (t == "-inf") return -std::numeric_limits<float>::infinity();
    return std::nullopt;
}

const char *const kSignalWanted =
    "volts (10, \"10 V\"), a sample value (\"1.0 sample\"), \"nan\", \"inf\" or \"-inf\"";

// Gives the limit in both units, since the user may have written either. It never returns, so
// callers need no value after it.
[[noreturn]] void tooLarge(const std::string &what, const std::string &where) {
    throw UsageError(where + ": " + what + " does not fit a 32-bit float sample (at most " +
                     formatVolts(std::numeric_limits<float>::max()) + " V, " +
                     formatSample(std::numeric_limits<float>::max()) + " sample)");
}

// `number` in volts or as a sample value; `what` is how the user wrote it.
float toSample(double number, bool volts, const std::string &what, const std::string &where) {
    // The limit is worked out in double and in the user's own unit, so the test comes before the
    // narrowing to float. Without it a finite number such as 1e300 could reach the module as
    // infinity. Numbers that are not finite skip the test and are converted as they are.
    const double largest = volts ? voltsFromSample(std::numeric_limits<float>::max())
                                 : static_cast<double>(std::numeric_limits<float>::max());
    if (std::isfinite(number) && std::fabs(number) > largest) tooLarge(what, where);
    return volts ? sampleFromVolts(number) : static_cast<float>(number);
}

[[noreturn]] void notASignal(const PinInfo &pin, const std::string &what, const std::string &where) {
    throw UsageError(where + ": pin " + quote(displayName(pin)) + " takes " + kSignalWanted + ", not " + what);
}

// Splits the text at its trailing letters: "10 V" gives "10 " and the unit "v", while "1e3" ends
// in a digit and has no unit. A written unit overrides `plain`, which decides only for a bare
// number.
float parseSignalText(const PinInfo &pin, const std::string &text, PlainNumbers plain, const std::string &where) {
    if (auto special = specialSample(text)) return *special;
    const std::string t = trim(text);
    size_t split = t.size();
    while (split > 0 && std::isalpha(static_cast<unsigned char>(t[split - 1])) != 0) --split;
    const std::string unit = lower(t.substr(split));
    bool volts = plain == PlainNumbers::Volts;
    // Text that is all letters, such as "loud", has split at 0 and gets the plain message. The
    // hint about units is kept for text with something before the letters, such as "5 mV".
    if (unit == "v") volts = true;
    else if (unit == "sample") volts = false;
    else if (!unit.empty() && split > 0) notASignal(pin, quote(text) + " (the units are V and sample)", where);
    else if (!unit.empty()) notASignal(pin, quote(text), where);
    // Tested before the missing number, so that a number too big to parse is reported as too large
    // and not as something that is no number.
    bool outOfRange = false;
    const auto number = parseReal(t.substr(0, split), &outOfRange);
    if (outOfRange) tooLarge(quote(text), where);
    if (!number) notASignal(pin, quote(text), where);
    return toSample(*number, volts, quote(text), where);
}

float parseSignal(const PinInfo &pin, const nlohmann::json &value, PlainNumbers plain, const std::string &where) {
    if (value.is_number())
        return toSample(value.get<double>(), plain == PlainNumbers::Volts, describeJson(value), where);
    if (value.is_string()) return parseSignalText(pin, value.get_ref<const std::string &>(), plain, where);
    notASignal(pin, describeJson(value), where);
}

// Checks the range before the cast, which would otherwise wrap: 65537 would become 1 and choose a
// value nobody asked for.
int16_t checkedEnum(const PinInfo &pin, int64_t value, const std::string &where) {
    if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max())
        throw UsageError(where + ": " + std::to_string(value) + " does not fit the 16-bit enum pin " +
                         quote(displayName(pin)));
    return static_cast<int16_t>(value);
}

int16_t parseEnum(const PinInfo &pin, const nlohmann::json &value, const std::string &where) {
    const auto choices = parseEnumList(pin.typeDetail);
    auto labels = [&] {
        std::string list;
        for (const EnumChoice &c : choices) list += (list.empty() ? "" : ", ") + quote(c.label);
        return list.empty() ? std::string("none listed") : list;
    };
    // An integer is one of the list's values: the host's panel offers no
    // other, and a value off the list drives the module where it was never
    // meant to go. A pin without a list takes any 16-bit integer.
    auto listed = [&](int64_t v) {
        // The 16-bit range is tested first, so the comparison with the list works on the narrowed
        // value without a wrapped number passing for a listed one.
        const int16_t e = checkedEnum(pin, v, where);
        if (choices.empty() || std::any_of(choices.begin(), choices.end(), [e](const EnumChoice &c) { return c.value == e; }))
            return e;
        std::string values;
        for (const EnumChoice &c : choices)
            values += (values.empty() ? "" : ", ") + std::to_string(c.value) + " " + quote(c.label);
        throw UsageError(where + ": pin " + quote(displayName(pin)) + " has no value " + std::to_string(v) +
                         "; its values are " + values);
    };
    if (value.is_number_integer()) {
        // An unsigned JSON number above INT64_MAX would turn negative in get<int64_t>. INT64_MAX
        // stands in for it here and is far outside 16 bits, so this call throws.
        if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            return checkedEnum(pin, INT64_MAX, where);
        return listed(value.get<int64_t>());
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // A whole number written as a float counts as an integer: 2.0 is taken as 2, while 2.5
        // falls through to the error at the end. The bound keeps the cast to int64_t defined.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e9) return listed(static_cast<int64_t>(d));
    }
    if (value.is_string()) {
        // Labels are tried before integers, so a label "2" wins over the value 2. When two labels
        // are equal apart from case and outer space, the first one is taken.
        const std::string wanted = lower(trim(value.get_ref<const std::string &>()));
        for (const EnumChoice &c : choices)
            if (lower(trim(c.label)) == wanted) return checkedEnum(pin, c.value, where);
        if (auto integer = parseInteger(wanted)) return listed(*integer);
    }
    throw UsageError(where + ": pin " + quote(displayName(pin)) + " takes one of its labels (" + labels() +
                     ") or an integer, not " + describeJson(value));
}

} // namespace

std::string displayName(const PinInfo &pin) { return trim(pin.name); }

// Names come before indexes: the string "3" means a pin named 3 if there is one, otherwise the pin
// at position 3. A JSON integer is an index straight away.
int32_t resolveInputPin(const std::vector<PinInfo> &pins, const nlohmann::json &ref, const std::string &where) {
    const PinInfo *found = nullptr;
    std::string asText;
    if (ref.is_string()) {
        asText = ref.get<std::string>();
        const std::string wanted = lower(trim(asText));
        for (const PinInfo &pin : pins) {
            // The first match ends the search whatever its direction, so an output that shares its
            // name with a later input is the one found, and is then refused. The later pin can
            // still be reached by its index.
            if (lower(displayName(pin)) == wanted) {
                found = &pin;
                break;
            }
        }
        if (found == nullptr) {
            if (auto index = parseInteger(asText); index && *index >= 0 && *index < static_cast<int64_t>(pins.size()))
                found = &pins[static_cast<size_t>(*index)];
        }
    } else if (ref.is_number_integer() && !(ref.is_number_unsigned() && ref.get<uint64_t>() > INT64_MAX)) {
        const auto index = ref.get<int64_t>();
        asText = std::to_string(index);
        if (index >= 0 && index < static_cast<int64_t>(pins.size())) found = &pins[static_cast<size_t>(index)];
    } else {
        throw UsageError(where + ": a pin is named by its name or its index, not " + describeJson(ref));
    }
    // The three tests go from unknown to output to datatype, and each needs the one before it.
    // Past them the pin is an input that parsePinValue can fill.
    if (found == nullptr)
        throw UsageError(where + ": unknown pin " + quote(asText) + "; valid pins: " + validInputs(pins));
    if (found->direction != DR_IN)
        throw UsageError(where + ": pin " + quote(displayName(*found)) +
                         " is an output and cannot be set; valid pins: " + validInputs(pins));
    if (found->datatype != DT_FSAMPLE && found->datatype != DT_ENUM)
        throw UsageError(where + ": pin " + quote(displayName(*found)) + " has datatype " +
                         std::to_string(found->datatype) + ", which pxhost cannot set");
    return found->index;
}

PinValue parsePinValue(const PinInfo &pin, const nlohmann::json &value, PlainNumbers plain, const std::string &where) {
    PinValue result;
    result.pin = pin.index;
    // Whatever is not an enum is read as a signal, so the pin should have passed resolveInputPin's
    // datatype test first.
    if (pin.datatype == DT_ENUM) {
        result.isEnum = true;
        result.enumValue = parseEnum(pin, value, where);
    } else {
        result.sample = parseSignal(pin, value, plain, where);
    }
    return result;
}

// An enum value without a label in the pin's list is shown as its number. Signals are shown in
// volts, not as the sample value stored.
std::string describeValue(const PinInfo &pin, const PinValue &value) {
    if (!value.isEnum) return formatVolts(value.sample);
    for (const EnumChoice &c : parseEnumList(pin.typeDetail))
        if (c.value == value.enumValue) return c.label;
    return std::to_string(value.enumValue);
}

std::string formatSample(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[32];
    // Nine significant digits are enough to read the same float back; 0.1f gives 0.100000001. The
    // longest such text, sign and exponent included, fits well within the 32 bytes.
    auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9);
    if (error != std::errc()) return "nan";
    return std::string(text, end);
}

// Arrays and objects are named and not dumped, so a misplaced block of JSON cannot flood a
// one-line error. Numbers, booleans and null appear as JSON text.
std::string describeJson(const nlohmann::json &value) {
    switch (value.type()) {
    case nlohmann::json::value_t::string: return quote(value.get_ref<const std::string &>());
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::binary: return "binary data";
    case nlohmann::json::value_t::discarded: return "nothing";
    default: return value.dump();
    }
}

} // namespace pxhost::cli
