// The host's panel shows signal values in volts: 10 V is the sample value
// 1.0. Everything a person types or reads about a signal pin is in volts;
// buffers and CSV columns hold sample values.
#ifndef PXHOST_CORE_UNITS_H
#define PXHOST_CORE_UNITS_H

#include <cstdio>
#include <cstdlib>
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
    // At least the integer digits, so that 10 V reads "10", not "1e+01".
    const double magnitude = volts < 0 ? -volts : volts;
    int fewest = 1;
    for (double p = 10.0; p <= magnitude && fewest < 15; p *= 10.0) ++fewest;
    for (int digits = fewest; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, volts);
        if (sampleFromVolts(std::strtod(text, nullptr)) == sample) break;
    }
    return text;
}

} // namespace pxhost

#endif
