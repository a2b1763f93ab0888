// A render scenario: settings, initial pin values and timed pin changes, as
// read from a JSON file and the command line, and then resolved against the
// pins of a module.
#ifndef PXHOST_CLI_SCENARIO_H
#define PXHOST_CLI_SCENARIO_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pxhost/cli/pin_values.h"
#include "pxhost/core/instance.h"

namespace pxhost::cli {

// A pin setting before the module's pins are known. `where` names its
// source for messages: a JSON path in a file, or the flag that gave it.
struct PinAssignment {
    nlohmann::json pin;   // name or index
    nlohmann::json value; // as written
    bool fromText = false; // command-line text: numbers arrive as strings
    std::string where;
};

struct ScenarioEvent {
    uint64_t at = 0; // frame counted from the start clock
    PinAssignment assignment;
    std::string where; // of the frame, for "past the end"
};

// A setting, and where it was given ("file.json: /block_size", "--frames").
template <typename T> struct Setting {
    std::optional<T> value;
    std::string where;
    void set(T v, std::string from) {
        value = v;
        where = std::move(from);
    }
    explicit operator bool() const { return value.has_value(); }
    const T &operator*() const { return *value; }
};

struct Scenario {
    std::string source; // the file name, or empty
    Setting<double> sampleRate;
    Setting<int64_t> blockSize;
    Setting<int64_t> frames;
    Setting<double> seconds;
    Setting<int64_t> startClock;
    std::vector<PinAssignment> pins;
    std::vector<ScenarioEvent> events;
};

// The settings a render runs with, checked.
struct RenderSettings {
    double sampleRate = 44100.0;
    int32_t blockSize = 1024;
    uint64_t frames = 441000;
    uint32_t startClock = 0;
};

struct ResolvedEvent {
    uint64_t frame = 0;
    PinValue value;
    std::string label; // "Gate In=1"
};

struct ResolvedScenario {
    std::vector<PinValue> initial;      // in the order given; later ones win
    std::vector<ResolvedEvent> events;  // in the order listed
};

// Reads and checks a scenario file. Throws UsageError "FILE: /json/path: ...".
Scenario loadScenario(const std::string &path);
Scenario parseScenario(const std::string &text, const std::string &source);

// "PIN=VALUE" and "FRAME:PIN=VALUE" from the command line.
PinAssignment parseSetFlag(const std::string &flag);
ScenarioEvent parseAtFlag(const std::string &flag);

// Defaults filled in and every setting checked (positive block size and
// length, sample rate, start clock within 32 bits).
RenderSettings settingsOf(const Scenario &scenario);

// Names and values checked against the module's pins; events at or past
// the end are refused.
ResolvedScenario resolveScenario(const Scenario &scenario, const std::vector<PinInfo> &pins,
                                 const RenderSettings &settings);

} // namespace pxhost::cli

#endif
