// A module's pins written once, as a table: what the host reads of each pin
// (its description) and how a person reads its value (the display unit).
// getPinProperties answers from the table, and tools that show or bridge a
// module's pins read the same rows.
#ifndef PX_SDK2_PXPINTABLE_H
#define PX_SDK2_PXPINTABLE_H

#include <cstddef>
#include <cstdint>

#include "px_boundary.h"

// How a pin's value is shown. The host reads none of it: it is for the
// module's documentation and for the tools around the host.
enum PXPinUnit : int32_t {
    PX_UNIT_VOLTS = 0,   // a signal in the panel's volts: 10 V is the sample value 1.0
    PX_UNIT_SECONDS = 1, // a signal read as seconds: its panel reading in volts is the seconds (1 V is 1 s)
    PX_UNIT_ENUM = 2,    // an enumerated value, shown by its label
};

// One row: one pin's description, in the host's own texts.
struct PXPinSpec {
    const char *name;
    int32_t direction;       // DR_IN, DR_OUT
    int32_t datatype;        // DT_FSAMPLE, DT_ENUM
    const char *defaultText; // a signal's default in volts ("10" is 1.0), an enum's value
    // A signal's panel range ("10,0.5,10,0.5": from 0.5 to 10, the first two
    // numbers), an enum's labels ("Off=0,On=1"); null for none, and then
    // the record's type_detail is left as the caller passed it.
    const char *typeDetail;
    int32_t unit; // PXPinUnit
};

// A signal pin's panel range, in its display unit (volts, or seconds for a
// seconds pin), from the first two numbers of its typeDetail.
struct PXPinRange {
    bool given = false; // false: the host's default, -10 to 10
    double low = -10.0;
    double high = 10.0;
};

namespace px_pin_table_detail {
// A plain decimal ("0.5", "-10", "2.25") as the table writes them; what is
// not one ends the number there. The digits are gathered as a whole number
// and divided once by an exact power of ten, so that the result is the
// double nearest the text (for up to 15 digits).
constexpr const char *parseDecimal(const char *p, double &value, bool &ok) {
    double sign = 1.0;
    if (*p == '-' || *p == '+') sign = *p++ == '-' ? -1.0 : 1.0;
    double digitsValue = 0.0, scale = 1.0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) digitsValue = digitsValue * 10.0 + (*p - '0');
    if (*p == '.')
        for (++p; *p >= '0' && *p <= '9'; ++p, ++digits, scale *= 10.0) digitsValue = digitsValue * 10.0 + (*p - '0');
    ok = digits > 0 && digits <= 15;
    value = sign * (digitsValue / scale);
    return p;
}
} // namespace px_pin_table_detail

constexpr PXPinRange pxPanelRange(const PXPinSpec &pin) {
    PXPinRange range;
    if (pin.datatype != DT_FSAMPLE || pin.typeDetail == nullptr) return range;
    double a = 0.0, b = 0.0;
    bool ok = false;
    const char *p = px_pin_table_detail::parseDecimal(pin.typeDetail, a, ok);
    if (!ok || *p != ',') return range;
    px_pin_table_detail::parseDecimal(p + 1, b, ok);
    if (!ok) return range;
    range.given = true;
    range.low = a < b ? a : b;
    range.high = a < b ? b : a;
    return range;
}

// Answers getPinProperties from row `index` of `table`, with the module
// variable `variables[index]`: writes variable, direction, datatype, name,
// default_text, and type_detail where the row gives one; flags and the
// rest stay as the caller passed them. False, and nothing written, for an
// index past the table (negative ones included).
template <size_t N>
bool pxDescribePin(const PXPinSpec (&table)[N], void *const (&variables)[N], int32_t index,
                   PXPinProperties *properties) {
    if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(N)) return false;
    const PXPinSpec &pin = table[index];
    properties->variable = variables[index];
    properties->direction = pin.direction;
    properties->datatype = pin.datatype;
    properties->name = pin.name;
    properties->default_text = pin.defaultText;
    if (pin.typeDetail != nullptr) properties->type_detail = pin.typeDetail;
    return true;
}

#endif // PX_SDK2_PXPINTABLE_H
