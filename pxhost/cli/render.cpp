#include "pxhost/cli/render.h"

#include <algorithm>

#include "pxhost/cli/cli_errors.h"
#include "pxhost/cli/load_module.h"

namespace pxhost::cli {
namespace {

// The input drawn under the output in the plot: the first signal input with
// "gate" in its name.
int32_t findGate(const std::vector<PinInfo> &pins) {
    for (const PinInfo &pin : pins)
        if (pin.direction == DR_IN && pin.datatype == DT_FSAMPLE && lower(pin.name).find("gate") != std::string::npos)
            return pin.index;
    return -1;
}

class TraceFeed {
public:
    TraceFeed(Instance &instance, const std::vector<std::unique_ptr<OutputSink>> &sinks)
        : m_instance(instance), m_sinks(sinks) {}
    void line(const std::string &text) {
        for (const auto &sink : m_sinks) sink->traceLine(text);
    }
    // Hands on what the core recorded since the last flush, so the record
    // does not grow with the length of the render.
    void flush() {
        Trace &trace = m_instance.trace();
        if (!trace.enabled) return;
        for (const TraceEntry &e : trace.entries) line(formatTraceEntry(e));
        trace.clear();
    }

private:
    Instance &m_instance;
    const std::vector<std::unique_ptr<OutputSink>> &m_sinks;
};

} // namespace

void render(const std::string &modulePath, const Scenario &scenario,
            const std::vector<std::unique_ptr<OutputSink>> &sinks, bool trace) {
    const RenderSettings settings = settingsOf(scenario);

    const ModuleLibrary library = loadModule(modulePath);
    const ModuleInfoRead infoRead = library.readModuleInfo(0);
    if (infoRead.overran()) throw RunError(modulePath + ": the module is broken: " + infoRead.fault(0));
    const PXModuleInfo moduleInfo = infoRead.info;
    const int32_t offered = infoRead.result;
    if (offered == 0) throw UsageError(modulePath + ": the library offers no module at index 0");

    InstanceOptions options;
    options.sampleRate = static_cast<float>(settings.sampleRate);
    options.blockSize = settings.blockSize;
    options.startClock = settings.startClock;
    options.trace = trace;
    options.traceProcess = trace;
    Instance instance(library, options);
    TraceFeed feed(instance, sinks);
    const std::string clock = std::to_string(settings.startClock);
    feed.line(clock + " entry getModuleProperties(0) -> " + std::to_string(offered) + " id=" +
              (moduleInfo.id ? moduleInfo.id : "(null)") + " frameworkVersion=" +
              std::to_string(moduleInfo.frameworkVersion));
    feed.line(clock + " entry makeModule(0, 1) -> record");

    const std::vector<PinInfo> &pins = instance.pins();
    const ResolvedScenario resolved = resolveScenario(scenario, pins, settings);
    for (const PinValue &v : resolved.initial) {
        if (v.isEnum) instance.setEnum(v.pin, v.enumValue);
        else instance.setValue(v.pin, v.sample);
    }

    RenderInfo info;
    info.moduleName = moduleInfo.name ? moduleInfo.name : (moduleInfo.id ? moduleInfo.id : modulePath);
    info.scenarioName = scenario.source;
    info.settings = settings;
    info.events = resolved.events;
    RenderFacts facts;
    for (const PinInfo &pin : pins) {
        if (pin.direction == DR_OUT && pin.datatype == DT_FSAMPLE && instance.buffer(pin.index) != nullptr) {
            facts.outputPins.push_back(pin.index);
            info.outputNames.push_back(displayName(pin));
        }
    }
    const int32_t gate = findGate(pins);
    if (gate >= 0) info.gateName = displayName(pins[static_cast<size_t>(gate)]);
    for (const auto &sink : sinks) sink->begin(info);

    instance.open();
    instance.announceInitialStatus();
    for (const ResolvedEvent &e : resolved.events) {
        if (e.value.isEnum) instance.scheduleEnum(e.frame, e.value.pin, e.value.enumValue);
        else instance.scheduleValue(e.frame, e.value.pin, e.value.sample);
    }
    feed.flush();

    std::vector<const float *> channels(facts.outputPins.size());
    uint64_t done = 0;
    while (done < settings.frames) {
        const auto frames = static_cast<int32_t>(
            std::min<uint64_t>(settings.frames - done, static_cast<uint64_t>(settings.blockSize)));
        instance.runBlock(frames);
        for (size_t c = 0; c < channels.size(); ++c) channels[c] = instance.buffer(facts.outputPins[c]);
        const float *gateSamples = gate >= 0 ? instance.buffer(gate) : nullptr;
        for (const auto &sink : sinks) sink->block(done, frames, channels.data(), gateSamples);
        feed.flush();
        done += static_cast<uint64_t>(frames);
    }
    instance.close();
    feed.flush();

    for (const Instance::Announcement &a : instance.announcements())
        if (std::find(facts.outputPins.begin(), facts.outputPins.end(), a.pin) != facts.outputPins.end())
            facts.announcements.push_back(a);
    facts.sleepRequests = instance.sleepRequests();

    // Files first, all moved into place together; the summary last, so that
    // it is printed only for a render whose files all exist.
    std::vector<OutputFile *> files;
    for (const auto &sink : sinks) {
        if (OutputFile *f = sink->file()) {
            sink->finish(facts);
            files.push_back(f);
        }
    }
    commitAll(files);
    for (const auto &sink : sinks)
        if (sink->file() == nullptr) sink->finish(facts);
}

} // namespace pxhost::cli
