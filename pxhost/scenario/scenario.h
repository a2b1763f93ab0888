// A render scenario: settings, initial pin values and timed pin changes, as
// read from a JSON file and the command line, and then resolved against the
// pins of a module.
//
// Signal values are volts unless they say otherwise ("1.0 sample"); a file
// of "format": 1 reads plain numbers as sample values. From "format": 3 on a
// file may also feed signals into inputs ("inputs"). Times are frames when
// they are integers and seconds with "s" or "ms", turned into the nearest
// frame at the render's sample rate.
#ifndef PXHOST_SCENARIO_SCENARIO_H
#define PXHOST_SCENARIO_SCENARIO_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pxhost/scenario/pin_values.h"
#include "pxhost/core/instance.h"

namespace pxhost::scenario {

// The bounds a user can meet, each refused in one line before anything of
// its size is allocated.
// The newest scenario format, the one that reads "inputs"; every earlier one
// is read too.
constexpr int kScenarioFormat = 3;
constexpr int64_t kMaxScenarioEvents = 1'000'000; // file and --at together
constexpr int64_t kMaxPinSettings = 65536;        // "pins" and --set together
// One turn of the host's 32-bit sample clock: every frame of a render has a
// clock value of its own.
constexpr uint64_t kMaxRenderFrames = uint64_t{1} << 32;
constexpr int64_t kMaxBlockSize = 1 << 20;
constexpr double kMaxSampleRate = 10'000'000.0;
constexpr int64_t kDefaultScenarioLimitMb = 64; // raised with --max-scenario-mb
constexpr int64_t kMaxScenarioLimitMb = 4096;
// Sample buffers of all pins together, in floats (256 MB).
constexpr uint64_t kMaxPinStorageFloats = uint64_t{1} << 26;

// A time as written: a frame, or seconds that become a frame once the
// sample rate is known.
struct TimeSpec {
    bool inSeconds = false;
    uint64_t frame = 0;
    double seconds = 0.0;
    std::string text; // as written, for messages
};

// A pin setting before the module's pins are known. `where` names its
// source for messages: a JSON path in a file, or the flag that gave it.
struct PinAssignment {
    nlohmann::json pin;   // name or index
    nlohmann::json value; // as written
    PlainNumbers plain = PlainNumbers::Volts;
    bool fromFile = false;
    std::string where;
};

// A signal fed into an input pin: "inputs" in a file, --input on the command
// line. The signal stays text here; the render reads it as a signal.
struct InputAssignment {
    nlohmann::json pin;  // name or index
    std::string signal;  // as written: "sine:220Hz:5V", "env.csv#Env Out"
    std::string baseDir; // a relative file is taken from here ("" the working folder)
    bool fromFile = false;
    std::string where;
};

struct ScenarioEvent {
    TimeSpec at; // counted from the start clock
    PinAssignment assignment;
    // Events of a file keep their index, not a text, so that a long list
    // costs little; a flag's event has its `assignment.where`.
    size_t index = 0;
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

// The output a render should give, from a file, and how near it must come.
struct Expectation {
    std::string file;          // as written
    std::string baseDir;       // the folder a relative name is read from
    double toleranceVolts = 0; // 0: bit for bit
    std::string where;         // "file.json: /expect"
};

struct Scenario {
    std::string source; // the file name, "standard input", or empty
    int format = 0;     // as the file says; 0 when it does not
    Setting<double> sampleRate;
    Setting<int64_t> blockSize;
    Setting<int64_t> frames;
    Setting<double> seconds;
    Setting<int64_t> startClock;
    std::vector<PinAssignment> pins;
    std::vector<ScenarioEvent> events;
    std::vector<InputAssignment> inputs;
    bool resample = false;             // a signal file at another rate is resampled
    std::optional<Expectation> expect; // "expect": the render is held to it
    std::vector<std::string> warnings; // one line each, for stderr
    std::string folder;                // the file's folder, for the signal files it names
    std::string pointerBase;           // where the scenario stands in its file ("/modules/0" in a patch)
};

// The settings a render runs with, checked.
struct RenderSettings {
    double sampleRate = 44100.0; // exactly the 32-bit float the module is given
    int32_t blockSize = 1024;
    uint64_t frames = 441000;
    uint32_t startClock = 0;
};

struct ResolvedEvent {
    uint64_t frame = 0;
    PinValue value;
    std::string label; // "Gate In=10"
};

// A signal input and what feeds it, resolved against the module's pins.
struct ResolvedInput {
    int32_t pin = -1;
    std::string signal; // as written
    std::string baseDir;
    std::string where;
};

// A pin that something other than the scenario feeds (a wire of a patch),
// and the words for it in messages ("the wire from env/Env Out (p.json:
// /wires/0)").
struct FedPin {
    int32_t pin = -1;
    std::string what;
};

struct ResolvedScenario {
    std::vector<PinValue> initial;     // in the order given; later ones win
    std::vector<ResolvedEvent> events; // in the order listed
    std::vector<ResolvedInput> inputs; // one a pin; a flag's in place of the file's
    // One line each, for stderr: values off the panel's range (one line a
    // pin), numbers too small for a float.
    std::vector<std::string> warnings;
};

// Reads and checks a scenario file ("-" is standard input): a regular file
// of at most `limitMb` MB. Throws UsageError "FILE: /json/path: ...".
Scenario loadScenario(const std::string &path, int64_t limitMb = kDefaultScenarioLimitMb);
// `folder` is where the signal files it names are found; `pointerBase` is
// where the scenario stands in a larger file, for messages.
Scenario parseScenario(const std::string &text, const std::string &source, const std::string &folder = "",
                       const std::string &pointerBase = "");
// The bytes of a file a render reads ("-" is standard input), by the
// scenario's rules: a regular file of at most `limitMb` MB. `kind` names it
// in messages ("scenario", "patch"); `shownName` receives the name messages
// give it. Throws UsageError.
// What readInputText read from standard input ("-"), once it has: a process
// that reads the same command line again (the module's, on Windows) is
// given it on its own standard input.
std::optional<std::string> &standardInputText();
std::string readInputText(const std::string &path, int64_t limitMb, const std::string &kind,
                          std::string *shownName = nullptr);

// "PIN=VALUE" and "TIME:PIN=VALUE" from the command line.
PinAssignment parseSetFlag(const std::string &flag);
// "PIN=SIGNAL" of --input.
InputAssignment parseInputFlag(const std::string &flag);
ScenarioEvent parseAtFlag(const std::string &flag);

// The render command's scenario flags as typed; unset when not given.
struct ScenarioFlags {
    std::optional<std::string> sampleRate, blockSize, frames, seconds, startClock, maxScenarioMb;
    std::vector<std::string> sets, ats, inputs;
    bool resample = false;
};

// The scenario file (none when `path` is empty) with the flags applied:
// they override its settings, and --set and --at add to its lists.
Scenario scenarioFromFlags(const std::string &path, const ScenarioFlags &flags);
// The largest scenario file the flags allow (--max-scenario-mb), in MB.
int64_t scenarioLimitMb(const ScenarioFlags &flags);
// The same for a scenario already read (--max-scenario-mb aside).
Scenario applyFlags(Scenario scenario, const ScenarioFlags &flags);

// Defaults filled in and every setting checked (positive block size and
// length, sample rate, start clock within 32 bits).
RenderSettings settingsOf(const Scenario &scenario);

// Names, values and times checked against the module's pins and the
// settings; events at or past the end are refused, and so is a file without
// "format" that sets a signal pin. A signal value off the panel's range is
// given to the module as it is, with a warning. An input takes a signal
// only when it is a signal input; a pin fed by a signal, or one of `fed`,
// takes no value and no other signal.
ResolvedScenario resolveScenario(const Scenario &scenario, const std::vector<PinInfo> &pins,
                                 const RenderSettings &settings, const std::vector<FedPin> &fed = {});

// The sample buffers of `pins` pins of `blockSize` frames within
// kMaxPinStorageFloats; throws UsageError naming the block size otherwise.
// For a host to call before it allocates them.
void checkPinStorage(uint64_t pins, int32_t blockSize, const std::string &where);

} // namespace pxhost::scenario

#endif
