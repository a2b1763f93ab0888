// libFuzzer target: what a user types into `pxhost render`. The input is a
// scenario file's text, then the command line's words, each after a NUL
// byte. The words are parsed by the render command's own flag definitions;
// the file and the flags are read, checked and resolved against the
// envelope's pins, linked in, as render does before it runs anything.
//
// Besides crashes and sanitizer reports it aborts when a refusal is not one
// short line (the error path echoes what it was given), when a resolved
// scenario breaks a bound the reader promises, or when an event's label,
// typed back, is not the value it labels.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "8stage_env1/eight_stage_env.h"
#include "pxhost/core/errors.h"
#include "pxhost/scenario/scenario_flags.h"

extern "C" int32_t PX_CDECL getModuleProperties(int32_t index, PXModuleInfo *info);
extern "C" PXModuleInterface *PX_CDECL makeModule(int32_t index, int32_t type, PXHostCallback callback,
                                                  intptr_t hostData);

namespace {

using namespace pxhost;
using namespace pxhost::scenario;

const std::vector<PinInfo> &pins() {
    static const std::vector<PinInfo> table = [] {
        const ModuleLibrary library = ModuleLibrary::linked(&getModuleProperties, &makeModule);
        Instance probe(library);
        return probe.pins();
    }();
    return table;
}

[[noreturn]] void fault(const char *what, const std::string &detail) {
    std::fprintf(stderr, "scenario_fuzzer: %s: %.2000s\n", what, detail.c_str());
    std::abort();
}

void checkMessage(const std::string &m) {
    if (m.find('\n') != std::string::npos || m.find('\r') != std::string::npos) fault("message of two lines", m);
    // The longest honest message lists the envelope's twenty inputs.
    if (m.size() > 1000) fault("message too long", m);
}

bool sameSample(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void readAll(const std::string &text, const std::vector<std::string> &words) {
    CLI::App app{"fuzz", "pxhost"};
    CLI::App *render = app.add_subcommand("render");
    ScenarioFlags flags;
    addScenarioFlags(*render, flags);
    std::vector<const char *> argv{"pxhost", "render"};
    for (const std::string &w : words) argv.push_back(w.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::Error &) {
        return; // the argument library's own wording; pxhost wraps it
    }

    Scenario s;
    RenderSettings settings;
    ResolvedScenario resolved;
    try {
        s = applyFlags(text.empty() ? Scenario{} : parseScenario(text, "fuzz.json"), flags);
        settings = settingsOf(s);
        resolved = resolveScenario(s, pins(), settings);
    } catch (const UsageError &e) {
        checkMessage(e.what());
        return;
    }
    for (const std::string &w : s.warnings) checkMessage(w);
    for (const std::string &w : resolved.warnings) checkMessage(w);

    if (!(settings.sampleRate > 0.0) || !std::isnormal(static_cast<float>(settings.sampleRate)) ||
        static_cast<double>(static_cast<float>(settings.sampleRate)) != settings.sampleRate)
        fault("sample rate", std::to_string(settings.sampleRate));
    if (settings.frames == 0 || settings.frames > kMaxRenderFrames) fault("length", std::to_string(settings.frames));
    if (settings.blockSize < 1 || settings.blockSize > kMaxBlockSize)
        fault("block size", std::to_string(settings.blockSize));
    if (resolved.events.size() > static_cast<size_t>(kMaxScenarioEvents)) fault("events", "over the bound");
    for (const ResolvedEvent &e : resolved.events) {
        if (e.frame >= settings.frames) fault("event past the end", e.label);
        const PinInfo &pin = pins().at(static_cast<size_t>(e.value.pin));
        const size_t eq = displayName(pin).size();
        if (e.label.compare(0, eq, displayName(pin)) != 0 || e.label[eq] != '=') fault("label", e.label);
        PinValue back;
        try {
            back = parsePinValue(pin, nlohmann::json(e.label.substr(eq + 1)), PlainNumbers::Volts, "label");
        } catch (const UsageError &error) {
            fault("label does not read back", e.label + ": " + error.what());
        }
        if (back.isEnum != e.value.isEnum || back.enumValue != e.value.enumValue ||
            !sameSample(back.sample, e.value.sample))
            fault("label reads back as another value", e.label);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    size_t at = input.find('\0');
    const std::string text = input.substr(0, at);
    std::vector<std::string> words;
    while (at != std::string::npos) {
        const size_t next = input.find('\0', at + 1);
        words.push_back(input.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next;
    }
    readAll(text, words);
    return 0;
}
