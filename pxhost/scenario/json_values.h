// A signal value in the JSON that pxhost prints: volts, as on the host's
// panel, and the buffer's sample value. JSON has no NaN or infinity, so
// those are the strings the scenario format takes: "nan", "inf", "-inf".
#ifndef PXHOST_SCENARIO_JSON_VALUES_H
#define PXHOST_SCENARIO_JSON_VALUES_H

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "pxhost/scenario/pin_values.h"
#include "pxhost/core/units.h"

namespace pxhost::scenario {

// The shortest text that reads back to the same float: "0.2" for 0.2f.
inline std::string shortestSample(float sample) {
    if (!std::isfinite(sample)) return formatSample(sample);
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, sample);
    return std::string(text, result.ptr);
}

// The shortest texts that read back to the same float, as numbers.
inline nlohmann::json signalJson(float sample) {
    if (!std::isfinite(sample)) return {{"volts", formatVolts(sample)}, {"sample", formatSample(sample)}};
    return {{"volts", leadingReal(formatVolts(sample).c_str())},
            {"sample", leadingReal(shortestSample(sample).c_str())}};
}

// A document as pxhost prints it: indented, one per line. Module texts
// need not be UTF-8; what is not is replaced.
inline std::string jsonText(const nlohmann::json &doc) {
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace pxhost::scenario

#endif
