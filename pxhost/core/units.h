// The host's panel shows signal values in volts: 10 V is the sample value
// 1.0. Everything a person types or reads about a signal pin is in volts;
// buffers and CSV columns hold sample values.
#ifndef PXHOST_CORE_UNITS_H
#define PXHOST_CORE_UNITS_H

#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pxhost {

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
    char text[40];
    // "%g" of one digit writes 10 as "1e+01"; a reading of ordinary size
    // (up to sixteen whole digits, as a person types it) waits for the
    // digits that write it plainly.
    const bool plain = volts == 0.0 || (std::abs(volts) >= 1e-4 && std::abs(volts) < 1e16);
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, volts);
        if (plain && std::strchr(text, 'e') != nullptr) continue;
        if (sampleFromVolts(std::strtod(text, nullptr)) == sample) break;
    }
    return text;
}

// formatVolts with its unit, as a reading is shown and typed back: "2 V",
// and "nan V", "inf V", "-inf V" too, so that no reading stands without one.
inline std::string formatVoltsWithUnit(float sample) { return formatVolts(sample) + " V"; }

} // namespace pxhost

#endif
