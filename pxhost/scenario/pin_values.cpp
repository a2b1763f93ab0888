/*
 * Turns what a user wrote for a pin, as JSON or as text, into the value to set, and turns values
 * back into text for messages. resolveInputPin finds the pin and refuses outputs and datatypes
 * that cannot be set; parsePinValue then takes either the enum path, which checks the value
 * against the pin's list, or the signal path, which ends in a float sample. Bad input ends in a
 * UsageError that begins with the caller's `where`. A signal value too small for a float is no
 * error: it becomes 0, and the optional `note` says so.
 */
#include "pxhost/scenario/pin_values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "pxhost/core/errors.h"
#include "pxhost/scenario/nearest_name.h"
#include "pxhost/core/units.h"

namespace pxhost::scenario {
namespace {

// Gives index and name together, since a reference may use either; outputs are left out because
// they cannot be set.
std::string validInputs(const std::vector<PinInfo> &pins) {
    std::string list;
    for (const PinInfo &pin : pins) {
        if (pin.direction != DR_IN) continue;
        if (!list.empty()) list += ", ";
        list += std::to_string(pin.index) + " " + quote(displayName(pin));
    }
    return list.empty() ? "none" : list;
}

// Empty when the text is none of these words, and the caller then reads it as a number. Case and
// outer spaces do not matter.
std::optional<float> specialSample(const std::string &text) {
    const std::string t = lower(trim(text));
    if (t == "nan") return std::numeric_limits<float>::quiet_NaN();
    if (t == "inf" || t == "+inf") return std::numeric_limits<float>::infinity();
    if (t == "-inf") return -std::numeric_limits<float>::infinity();
    return std::nullopt;
}

const char *const kSignalWanted = "volts (10, \"10 V\"), a sample value (\"1.0 sample\"), \"nan\", \"inf\" or \"-inf\"";

// Half way between the largest float and 2^128: a decimal below it rounds
// to a finite float (at most the largest), one at it or above to infinity.
constexpr double kFloatRoundingLimit = 0x1.ffffffp127;

[[noreturn]] void tooLarge(const std::string &what, const std::string &where) {
    throw UsageError(where + ": " + what + " does not fit a 32-bit float sample (at most " +
                     formatVolts(std::numeric_limits<float>::max()) + " V, " +
                     shortestFloat(std::numeric_limits<float>::max()) + " sample)");
}

// `number` in volts or as a sample value, rounded to the nearest float: the
// text pxhost writes for a float reads back as that float. `what` is how the
// user wrote it; `tiny` says the text was nearer zero than any double.
float toSample(double number, bool volts, bool tiny, const std::string &what, const std::string &where,
               std::string *note) {
    const double sample = volts ? number / kVoltsPerSampleUnit : number;
    // A finite number beyond the limit is refused before the cast, which would make it infinity:
    // 1e39 as a sample value ends here. An infinity or NaN already in `sample` passes.
    if (std::isfinite(sample) && !(std::fabs(sample) < kFloatRoundingLimit)) tooLarge(what, where);
    const auto rounded = static_cast<float>(sample);
    // A written 0 gets no note; 1e-60 does, because it was not zero until it was rounded.
    if (note != nullptr && rounded == 0.0f && (tiny || number != 0.0))
        *note = where + ": " + what + " is nearer 0 than the smallest 32-bit float sample (" +
                formatVolts(std::numeric_limits<float>::denorm_min()) + " V, " +
                shortestFloat(std::numeric_limits<float>::denorm_min()) + " sample) and is read as 0 V";
    return rounded;
}

[[noreturn]] void notASignal(const PinInfo &pin, const std::string &what, const std::string &where) {
    throw UsageError(where + ": pin " + quote(displayName(pin)) + " takes " + kSignalWanted + ", not " + what);
}

// Reads a number with an optional unit after it. A unit in the text overrides `plain`, which
// decides for a bare number.
float parseSignalText(const PinInfo &pin, const std::string &text, PlainNumbers plain, const std::string &where,
                      std::string *note) {
    // Must come first: the split below would take "nan" for a unit with no number before it.
    if (auto special = specialSample(text)) return *special;
    const std::string t = trim(text);
    // Steps back over the letters at the end: "10 V" splits into "10 " and "V". The exponent of
    // "1e3" stays with the number, because the text ends in a digit.
    size_t split = t.size();
    while (split > 0 && std::isalpha(static_cast<unsigned char>(t[split - 1])) != 0) --split;
    const std::string unit = lower(t.substr(split));
    bool volts = plain == PlainNumbers::Volts;
    // A pin read as seconds takes its reading in seconds too: "2 s" is 2 V.
    const bool seconds = pin.unit == PX_UNIT_SECONDS;
    // An unknown unit after a number, as in "5 Hz", gets a message that lists the units. Letters
    // alone, as in "abc", leave `split` at 0 and get the general message.
    if (unit == "v" || (seconds && unit == "s")) volts = true;
    else if (unit == "sample") volts = false;
    else if (!unit.empty() && split > 0)
        notASignal(pin, quote(text) + (seconds ? " (the units are s, V and sample)" : " (the units are V and sample)"),
                   where);
    else if (!unit.empty()) notASignal(pin, quote(text), where);
    bool outOfRange = false, tiny = false;
    const auto number = parseReal(t.substr(0, split), &outOfRange, &tiny);
    // Asked before the missing number, so a text flagged as out of range is reported as too large
    // whatever parseReal returned for it.
    if (outOfRange) tooLarge(quote(text), where);
    if (!number) notASignal(pin, quote(text), where);
    return toSample(*number, volts, tiny, quote(text), where, note);
}

float parseSignal(const PinInfo &pin, const nlohmann::json &value, PlainNumbers plain, const std::string &where,
                  std::string *note) {
    // A JSON number carries no unit, so `plain` alone decides how it is read.
    if (value.is_number())
        return toSample(value.get<double>(), plain == PlainNumbers::Volts, false, describeJson(value), where, note);
    if (value.is_string()) return parseSignalText(pin, value.get_ref<const std::string &>(), plain, where, note);
    // Reached by null, true, false, arrays and objects.
    notASignal(pin, describeJson(value), where);
}

// Takes 64 bits so that the message can show the number as given: 40000 is refused, being above
// 32767.
int16_t checkedEnum(const PinInfo &pin, int64_t value, const std::string &where) {
    if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max())
        throw UsageError(where + ": " + std::to_string(value) + " does not fit the 16-bit enum pin " +
                         quote(displayName(pin)));
    return static_cast<int16_t>(value);
}

// Takes an integer, a float without a fraction, a label, or text holding an integer. Labels are
// tried before integer text, so a choice labelled "2" is picked by "2" whatever its value is.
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
        // Narrowed with a check before the list is searched; a bare cast would turn 65537 into 1
        // and could match a choice.
        const int16_t e = checkedEnum(pin, v, where);
        if (choices.empty() ||
            std::any_of(choices.begin(), choices.end(), [e](const EnumChoice &c) { return c.value == e; }))
            return e;
        std::string values;
        for (const EnumChoice &c : choices)
            values += (values.empty() ? "" : ", ") + std::to_string(c.value) + " " + quote(c.label);
        throw UsageError(where + ": pin " + quote(displayName(pin)) + " has no value " + std::to_string(v) +
                         "; its values are " + values);
    };
    if (value.is_number_integer()) {
        // Reading such a number as int64_t would wrap it to a negative one. INT64_MAX is far
        // outside 16 bits, so checkedEnum throws here and nothing is returned.
        if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            return checkedEnum(pin, INT64_MAX, where);
        return listed(value.get<int64_t>());
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2.0 counts as 2, while 2.5 goes on to the error at the end. The bound keeps the cast
        // within int64_t.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e9) return listed(static_cast<int64_t>(d));
    }
    if (value.is_string()) {
        const std::string wanted = lower(trim(value.get_ref<const std::string &>()));
        // The first of two equal labels wins, compared without case or outer spaces.
        for (const EnumChoice &c : choices)
            if (lower(trim(c.label)) == wanted) return checkedEnum(pin, c.value, where);
        // Goes through the list check like a JSON integer, so writing "7" as text does not get
        // round it.
        if (auto integer = parseInteger(wanted)) return listed(*integer);
    }
    throw UsageError(where + ": pin " + quote(displayName(pin)) + " takes one of its labels (" + labels() +
                     ") or an integer, not " + describeJson(value));
}

} // namespace

std::string displayName(const PinInfo &pin) { return trim(pin.name); }

// Finds a pin by name or by number and returns its index. Text is tried as a name first, so "2"
// means a pin named 2 if there is one, and otherwise the pin at position 2.
int32_t resolveInputPin(const std::vector<PinInfo> &pins, const nlohmann::json &ref, const std::string &where) {
    const PinInfo *found = nullptr;
    std::string asText;
    if (ref.is_string()) {
        asText = ref.get<std::string>();
        const std::string wanted = lower(trim(asText));
        // Outputs are searched too, so naming one gets the message that it cannot be set instead
        // of "unknown pin". The first of several pins with the same name wins.
        for (const PinInfo &pin : pins) {
            if (lower(displayName(pin)) == wanted) {
                found = &pin;
                break;
            }
        }
        if (found == nullptr) {
            // The number is a position in `pins`, from 0 to size - 1; what the function returns is
            // the index field of the pin found there.
            if (auto index = parseInteger(asText); index && *index >= 0 && *index < static_cast<int64_t>(pins.size()))
                found = &pins[static_cast<size_t>(*index)];
        }
    } else if (ref.is_number_integer() && !(ref.is_number_unsigned() && ref.get<uint64_t>() > INT64_MAX)) {
        // Unsigned numbers above INT64_MAX were kept out by the condition, so this cannot wrap to
        // a negative index.
        const auto index = ref.get<int64_t>();
        asText = std::to_string(index);
        if (index >= 0 && index < static_cast<int64_t>(pins.size())) found = &pins[static_cast<size_t>(index)];
    } else {
        throw UsageError(where + ": a pin is named by its name or its index, not " + describeJson(ref));
    }
    if (found == nullptr) {
        // A wrong number has no near spelling, so a guess is made for text alone.
        const std::string guess = ref.is_string() ? nearestPinName(pins, asText) : std::string();
        throw UsageError(where + ": unknown pin " + quote(asText) +
                         (guess.empty() ? "" : " (did you mean " + quote(guess) + "?)") +
                         "; valid pins: " + validInputs(pins));
    }
    if (found->direction != DR_IN)
        throw UsageError(where + ": pin " + quote(displayName(*found)) +
                         " is an output and cannot be set; valid pins: " + validInputs(pins));
    // parsePinValue treats whatever is not DT_ENUM as a signal, so other datatypes have to be
    // stopped here.
    if (found->datatype != DT_FSAMPLE && found->datatype != DT_ENUM)
        throw UsageError(where + ": pin " + quote(displayName(*found)) + " has datatype " +
                         std::to_string(found->datatype) + ", which pxhost cannot set");
    return found->index;
}

// Expects a pin that passed resolveInputPin. `isEnum` tells which of the two value fields was set;
// an enum leaves `note` untouched.
PinValue parsePinValue(const PinInfo &pin, const nlohmann::json &value, PlainNumbers plain, const std::string &where,
                       std::string *note) {
    PinValue result;
    result.pin = pin.index;
    if (pin.datatype == DT_ENUM) {
        result.isEnum = true;
        result.enumValue = parseEnum(pin, value, where);
    } else {
        result.sample = parseSignal(pin, value, plain, where, note);
    }
    return result;
}

// Empty for a pin that is no signal input. A signal input without two readable bounds still gets a
// range, with the limits PanelRange starts with and `fromPin` not set here.
std::optional<PanelRange> panelRange(const PinInfo &pin) {
    if (pin.datatype != DT_FSAMPLE || pin.direction != DR_IN) return std::nullopt;
    // The first two numbers of a signal pin's extra text bound its control.
    std::vector<double> numbers;
    // From "-5,5,linear" it reads -5 and 5 and stops before the word. After the last piece `from`
    // is size + 1, which ends the loop.
    for (size_t from = 0; pin.hasTypeDetail && from <= pin.typeDetail.size() && numbers.size() < 2;) {
        const size_t comma = std::min(pin.typeDetail.find(',', from), pin.typeDetail.size());
        const auto v = parseReal(pin.typeDetail.substr(from, comma - from));
        // A piece that is no finite number ends the search, so "5,x" yields one number and no
        // bounds.
        if (!v || !std::isfinite(*v)) break;
        numbers.push_back(*v);
        from = comma + 1;
    }
    PanelRange range;
    range.unit = pin.unit;
    if (numbers.size() == 2) {
        // The bounds may be written in either order: "10,0" gives 0 to 10.
        range.low = sampleFromVolts(std::min(numbers[0], numbers[1]));
        range.high = sampleFromVolts(std::max(numbers[0], numbers[1]));
        range.fromPin = true;
    }
    return range;
}

std::string describeRange(const PanelRange &range) {
    return formatVolts(range.low) + " to " + formatReading(range.high, range.unit);
}

std::string nearestPinName(const std::vector<PinInfo> &pins, const std::string &typed) {
    // Case, spaces and punctuation aside: "Level1", "gate", "Rate Scale".
    auto key = [](const std::string &text) {
        // A text of nothing but spaces and punctuation comes out empty, and nearestName then makes
        // no guess.
        std::string out;
        for (const char c : text)
            if (std::isalnum(static_cast<unsigned char>(c)) != 0)
                out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    std::vector<std::string> names;
    for (const PinInfo &pin : pins)
        if (pin.direction == DR_IN) names.push_back(displayName(pin));
    // The lambda captures nothing, which lets it pass as the plain function pointer nearestName
    // takes. The result is the pin's display name, not the stripped form used to compare.
    return nearestName(typed, names, key);
}

std::string describeValue(const PinInfo &pin, const PinValue &value) {
    if (!value.isEnum) return formatVolts(value.sample);
    for (const EnumChoice &c : parseEnumList(pin.typeDetail))
        if (c.value == value.enumValue) return c.label;
    // An enum value without a label in the pin's list is shown as its number.
    return std::to_string(value.enumValue);
}

std::string shortestFloat(float value) {
    if (!std::isfinite(value)) return formatSample(value);
    char text[32];
    // Without a precision, to_chars writes the fewest digits that read back to the same float:
    // "0.1" for 0.1f, where formatSample writes "0.100000001".
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string formatSample(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[32];
    // Nine significant digits are enough to tell any two 32-bit floats apart. The general format
    // drops trailing zeros, so 0.5 stays "0.5".
    auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9);
    if (error != std::errc()) return "nan";
    return std::string(text, end);
}

// Arrays and objects are named, not printed, which keeps an error message to one line however
// large the value is.
std::string describeJson(const nlohmann::json &value) {
    switch (value.type()) {
    case nlohmann::json::value_t::string: return quote(value.get_ref<const std::string &>());
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::binary: return "binary data";
    case nlohmann::json::value_t::discarded: return "nothing";
    // Numbers, true, false and null appear as JSON writes them.
    default: return value.dump();
    }
}

} // namespace pxhost::scenario
