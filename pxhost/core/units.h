// The host's panel shows signal values in volts: 10 V is the sample value
// 1.0. Everything a person types or reads about a signal pin is in volts;
// buffers and CSV columns hold sample values.
#ifndef PXHOST_CORE_UNITS_H
#define PXHOST_CORE_UNITS_H

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "px_sdk2/PXPinTable.h"

namespace pxhost {

// "1 frame", "3 frames": a count with its noun, plural but for one.
inline std::string counted(unsigned long long n, const char *noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// printf's "%.*f" and "%.*g" as they are in the C locale, whatever locale
// the process is in (a module may set one with a decimal comma).
inline std::string fixedText(double value, int decimals) {
    char text[400];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return result.ec == std::errc() ? std::string(text, result.ptr) : std::string("?");
}
inline std::string generalText(double value, int precision = 6) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, precision);
    return result.ec == std::errc() ? std::string(text, result.ptr) : std::string("?");
}

// The number at the start of `text` as strtod reads it in the C locale
// (white space and one '+' before it; what follows it ignored), or 0.
inline double leadingReal(const char *text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    if (*text == '+' && text[1] != '-') ++text;
    double value = 0.0;
    const auto result = std::from_chars(text, text + std::strlen(text), value);
    return result.ec == std::errc() || result.ec == std::errc::result_out_of_range ? value : 0.0;
}

constexpr double kVoltsPerSampleUnit = 10.0;

// The sample value a panel reading in volts stands for, rounded once to 32
// bits (the host reads a default text "2" as 0.2f the same way).
inline float sampleFromVolts(double volts) { return static_cast<float>(volts / kVoltsPerSampleUnit); }

// A sample value in volts, for reading; not rounded.
inline double voltsFromSample(float sample) { return static_cast<double>(sample) * kVoltsPerSampleUnit; }

// The shortest decimal of volts that reads back to exactly `sample`
// ("2" for 0.2f, "10" for 1.0f), with "nan", "inf" and "-inf".
inline std::string formatVolts(float sample) {
    if (sample != sample) return "nan";
    if (sample > 3.4028235e38f) return "inf";
    if (sample < -3.4028235e38f) return "-inf";
    const double volts = voltsFromSample(sample);
    std::string text;
    // "%g" of one digit writes 10 as "1e+01"; a reading of ordinary size
    // (up to sixteen whole digits, as a person types it) waits for the
    // digits that write it plainly.
    const bool plain = volts == 0.0 || (std::abs(volts) >= 1e-4 && std::abs(volts) < 1e16);
    for (int digits = 1; digits <= 17; ++digits) {
        text = generalText(volts, digits);
        if (plain && text.find('e') != std::string::npos) continue;
        if (sampleFromVolts(leadingReal(text.c_str())) == sample) break;
    }
    return text;
}

// formatVolts with its unit, as a reading is shown and typed back: "2 V",
// and "nan V", "inf V", "-inf V" too, so that no reading stands without one.
inline std::string formatVoltsWithUnit(float sample) { return formatVolts(sample) + " V"; }

// A signal pin's reading with the unit its pin is shown in (PXPinUnit):
// "2 V", or "2 s" for a pin read as seconds, whose reading in volts is the
// seconds.
inline std::string formatReading(float sample, int32_t unit) {
    return formatVolts(sample) + (unit == PX_UNIT_SECONDS ? " s" : " V");
}

} // namespace pxhost

#endif
