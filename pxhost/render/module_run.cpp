#include "pxhost/render/module_run.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "pxhost/core/errors.h"
#include "pxhost/core/units.h"

namespace pxhost::render {

using scenario::checkPinStorage;
using scenario::displayName;
using scenario::FedPin;
using scenario::RenderSettings;
using scenario::ResolvedInput;
using scenario::Scenario;

// Passes the host's calls on to the frame guard and to the model's
// annotator, if any, and notes the frames in which no process call was made
// (the module asleep), over the whole render and within the current block.
// The guard puts the frames a call does not own back before anyone else
// reads them.
struct ModuleRun::Watch final : public InstanceObserver {
    InstanceObserver *guard = nullptr;
    InstanceObserver *follower = nullptr;
    std::vector<std::pair<uint64_t, uint64_t>> idle;
    uint64_t covered = 0;
    // Reserved for a block's worst case at set-up: no allocation per block.
    std::vector<std::pair<int32_t, int32_t>> blockIdle;
    int32_t blockCovered = 0;

    void beginBlock() {
        blockIdle.clear();
        blockCovered = 0;
    }
    void endBlock(int32_t frames) {
        if (blockCovered < frames) blockIdle.emplace_back(blockCovered, frames);
    }

    void beforeProcess(Instance &i, int32_t start, int32_t count) override {
        if (follower != nullptr) follower->beforeProcess(i, start, count);
        if (guard != nullptr) guard->beforeProcess(i, start, count);
    }
    void afterProcess(Instance &i, int32_t start, int32_t count) override {
        if (guard != nullptr) guard->afterProcess(i, start, count);
        if (follower != nullptr) follower->afterProcess(i, start, count);
        if (count <= 0) return;
        const int32_t from = std::max(start, 0);
        const uint64_t begin = i.framesDone() + static_cast<uint64_t>(from);
        if (begin > covered) idle.emplace_back(covered, begin);
        covered = std::max(covered, begin + static_cast<uint64_t>(count));
        if (from > blockCovered) blockIdle.emplace_back(blockCovered, from);
        blockCovered = std::max(blockCovered, from + count);
    }
    void beforeEvent(Instance &i, const PXEvent &e) override {
        if (guard != nullptr) guard->beforeEvent(i, e);
        if (follower != nullptr) follower->beforeEvent(i, e);
    }
    void afterEvent(Instance &i, const PXEvent &e) override {
        if (guard != nullptr) guard->afterEvent(i, e);
        if (follower != nullptr) follower->afterEvent(i, e);
    }
};

// A streamed input: a signal, or a wire from another run's output.
struct ModuleRun::Stream {
    int32_t pin = -1;
    std::unique_ptr<signal::SignalSource> signal;
    ModuleRun *source = nullptr;
    std::optional<Wire> wire;
    // A signal announced as a gate: a one-shot at each frame whose sample
    // differs from the one before, the frame before the render taken as
    // 0 V, so that a gate high from frame 0 starts there as an event at
    // frame 0 does. Static otherwise (a one-shot falls back to it).
    bool gate = false;
    float level = 0.0f;
};

ModuleRun::ModuleRun(const ModuleLibrary &library, std::string modulePath, std::string name, RenderFeed &feed,
                     bool trace)
    : m_library(library), m_modulePath(std::move(modulePath)), m_name(std::move(name)), m_feed(feed), m_trace(trace) {}

ModuleRun::~ModuleRun() {
    if (m_instance) m_instance->setObserver(nullptr);
}

std::string ModuleRun::pinName(int32_t pin) const {
    const std::string own = displayName(m_instance->pins()[static_cast<size_t>(pin)]);
    return m_name.empty() ? own : m_name + "/" + own;
}

const std::vector<std::pair<int32_t, int32_t>> &ModuleRun::blockIdle() const { return m_watch->blockIdle; }

void ModuleRun::trace(const std::string &line) { m_feed.traceLine(m_name.empty() ? line : m_name + ": " + line); }

void ModuleRun::flushTrace() {
    // What the core recorded since the last flush, so that the record does
    // not grow with the length of the render.
    Trace &t = m_instance->trace();
    if (!t.enabled) return;
    for (const TraceEntry &e : t.entries) trace(formatTraceEntry(e));
    t.clear();
}

void ModuleRun::make(const RenderSettings &settings, const Scenario &scenario) {
    m_settings = settings;
    m_feed.doing("reading the module information");
    const ModuleInfoRead infoRead = m_library.readModuleInfo(0);
    if (infoRead.overran()) throw RunError(m_modulePath + ": the module is broken: " + infoRead.fault(0));
    const PXModuleInfo moduleInfo = infoRead.info;
    const int32_t offered = infoRead.result;
    if (offered == 0) throw UsageError(m_modulePath + ": the library offers no module at index 0");
    m_moduleId = moduleInfo.id != nullptr ? moduleInfo.id : "";
    m_moduleName = moduleInfo.name ? moduleInfo.name : (moduleInfo.id ? moduleInfo.id : m_modulePath);

    InstanceOptions options;
    options.sampleRate = static_cast<float>(settings.sampleRate);
    options.blockSize = settings.blockSize;
    m_blockWhere = scenario.blockSize ? scenario.blockSize.where : std::string("the block size");
    options.checkStorage = [this](uint64_t n, int32_t block) { checkPinStorage(n, block, m_blockWhere); };
    options.startClock = settings.startClock;
    options.trace = m_trace;
    options.traceProcess = m_trace;
    options.guardFrames = kGuardFrames;
    options.guardBits = kCanaryBits;
    m_feed.doing("making the instance (makeModule) and reading its pins");
    m_instance = std::make_unique<Instance>(m_library, options);
    model::markDisplayUnits(m_moduleId, *m_instance);
    m_feed.doing("setting the pins' initial values");
    const std::string clock = std::to_string(settings.startClock);
    trace(clock + " entry getModuleProperties(0) -> " + std::to_string(offered) +
          " id=" + (moduleInfo.id ? moduleInfo.id : "(null)") +
          " frameworkVersion=" + std::to_string(moduleInfo.frameworkVersion));
    trace(clock + " entry makeModule(0, 1) -> record");
}

void ModuleRun::prepare(const Scenario &scenario, const std::vector<FedPin> &fed, bool follow) {
    const RenderSettings &settings = m_settings;
    Instance &instance = *m_instance;
    const std::vector<PinInfo> &pins = instance.pins();
    m_resolved = resolveScenario(scenario, pins, settings, fed);
    applyInitialValues(instance, m_resolved);
    if (!m_resolved.inputs.empty()) m_feed.doing("opening the signals fed into inputs");
    for (const ResolvedInput &r : m_resolved.inputs) {
        signal::OpenOptions open;
        open.sampleRate = settings.sampleRate;
        open.frames = settings.frames;
        open.resample = scenario.resample;
        auto stream = std::make_unique<Stream>();
        stream->pin = r.pin;
        const signal::SignalSpec spec = signal::parseSignal(r.signal, r.where, r.baseDir);
        stream->signal = signal::openSignal(spec, open, r.where);
        stream->gate = spec.announcedAsGate();
        instance.setStreamed(r.pin);
        if (stream->gate) instance.setInitialStatus(r.pin, ST_STATIC);
        m_streams.push_back(std::move(stream));
    }

    std::vector<int32_t> outputs;
    std::vector<std::string> names;
    for (const PinInfo &pin : pins) {
        if (pin.direction == DR_IN && pin.datatype == DT_FSAMPLE && m_gate < 0 &&
            lower(pin.name).find("gate") != std::string::npos)
            m_gate = pin.index;
        if (pin.direction == DR_OUT && pin.datatype == DT_FSAMPLE && instance.buffer(pin.index) != nullptr) {
            outputs.push_back(pin.index);
            names.push_back(pinName(pin.index));
        }
    }
    m_guard = std::make_unique<FrameGuard>(outputs, names, settings.sampleRate);
    for (const int32_t pin : outputs) m_outputBuffers.push_back(instance.buffer(pin));
    m_outputPins = outputs;
    m_scanBuffers.resize(outputs.size());
    m_truth = std::make_unique<StatusTruth>(instance, std::move(outputs));
    m_watch = std::make_unique<Watch>();
    m_watch->guard = m_guard.get();
    m_watch->blockIdle.reserve(static_cast<size_t>(settings.blockSize) / 2 + 2);
    if (follow && !m_moduleId.empty())
        if (const model::ReferenceModel *reference = model::findReferenceModel(m_moduleId, instance.pins())) {
            m_follower = reference->annotator(instance);
            m_annotationWords = reference->annotationWords();
            m_watch->follower = m_follower.get();
        }
    instance.setObserver(m_watch.get());
}

void ModuleRun::connect(int32_t pin, ModuleRun &source, int32_t sourcePin) {
    auto stream = std::make_unique<Stream>();
    stream->pin = pin;
    stream->source = &source;
    stream->wire.emplace(pin, source.instance(), sourcePin);
    m_instance->setStreamed(pin);
    m_streams.push_back(std::move(stream));
}

void ModuleRun::start() {
    // The inputs are announced in the first block, once its samples are in.
    openInstance(*m_instance, m_resolved, &m_feed);
    m_announced = false;
    flushTrace();
}

void ModuleRun::fillStream(Stream &s, int32_t frames) {
    if (!s.signal) {
        s.wire->fill(*m_instance, s.source->blockIdle(), frames);
        return;
    }
    float *samples = m_instance->buffer(s.pin);
    s.signal->fill(samples, frames);
    if (!s.gate) return;
    const uint64_t first = m_instance->framesDone();
    for (int32_t i = 0; i < frames; ++i) {
        const float v = samples[i];
        // A NaN is a level like any other: NaN after NaN is no change.
        if (v == s.level || (std::isnan(v) && std::isnan(s.level))) continue;
        m_instance->scheduleStatus(first + static_cast<uint64_t>(i), s.pin, ST_ONE_SHOT);
        s.level = v;
    }
}

void ModuleRun::runBlock(uint64_t first, int32_t frames) {
    if (!m_announced)
        // A wired input is announced as its source stood once it had opened
        // and heard its own inputs: the sources run each block first.
        for (const auto &s : m_streams)
            if (s->wire) s->wire->open(*m_instance, s->source->m_startedAnnouncements);
    for (const auto &s : m_streams) fillStream(*s, frames);
    if (!m_announced) {
        announceInputs(*m_instance, &m_feed);
        m_feed.doing(kRunningBlocks);
        m_startedAnnouncements = m_instance->announcements().size();
        m_announced = true;
    }
    m_watch->beginBlock();
    const uint64_t sleepRequests = m_instance->sleepRequests(), calls = m_instance->processCalls();
    m_instance->runBlock(frames);
    m_watch->endBlock(frames);
    m_guard->checkZones(*m_instance, first);
    scanStatuses(first, frames);
    const bool slept = m_instance->sleepRequests() > sleepRequests && m_instance->asleep();
    m_repeatsMoving = (m_repeatsMoving && m_instance->processCalls() == calls) || (slept && checkSleepBuffers(frames));
}

void ModuleRun::scanStatuses(uint64_t first, int32_t frames) {
    // The buffers as the render passes them on, repeated while it sleeps;
    // but not a buffer that moves while it sleeps: that is the sleep's
    // fault, said once, and not a new one of each status before it.
    if (!m_repeatsMoving) {
        m_truth->scan(*m_instance, first, m_outputBuffers.data(), frames);
        return;
    }
    int32_t at = 0;
    const auto written = [&](int32_t until) {
        if (until <= at) return;
        for (size_t k = 0; k < m_outputBuffers.size(); ++k) m_scanBuffers[k] = m_outputBuffers[k] + at;
        m_truth->scan(*m_instance, first + static_cast<uint64_t>(at), m_scanBuffers.data(), until - at);
    };
    for (const auto &[from, until] : m_watch->blockIdle) {
        written(from);
        at = until;
    }
    written(frames);
}

bool ModuleRun::checkSleepBuffers(int32_t frames) {
    // Asleep at the end of the block, the module is not called again until
    // an event: the host passes on the buffers as they stand, so each must
    // be one value. Looked at only in a block in which it asked.
    for (size_t k = 0; k < m_outputBuffers.size(); ++k) {
        const float *samples = m_outputBuffers[k];
        const auto same = [&](float x) {
            return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(samples[0]) ||
                   (std::isnan(x) && std::isnan(samples[0]));
        };
        if (std::all_of(samples, samples + frames, same)) continue;
        if (m_movingSleeps++ > 0) return true;
        float low = samples[0], high = samples[0];
        for (int32_t i = 1; i < frames; ++i) {
            low = std::fmin(low, samples[i]);
            high = std::fmax(high, samples[i]);
        }
        m_movingSleep = pinName(m_outputPins[k]) + ": the module asked to sleep at " +
                        output::frameText(m_instance->sleepRequestFrame(), m_settings.sampleRate) +
                        " while its buffer held more than one value, from " + formatVoltsWithUnit(low) + " to " +
                        formatVoltsWithUnit(high) +
                        "; the host repeats the buffer while the module sleeps, so the output is not constant then";
        return true;
    }
    return false;
}

void ModuleRun::close() {
    m_feed.doing("closing the instance (opcode 1)");
    m_instance->close();
    m_feed.doing("checking what the module did");
    m_instance->setObserver(nullptr);
    flushTrace();
}

RunResult ModuleRun::finish() {
    Instance &instance = *m_instance;
    RunResult r;
    r.announcements = instance.announcements();
    r.sleepRequests = instance.sleepRequests();
    r.asleep = std::move(m_watch->idle);
    if (m_watch->covered < m_settings.frames) r.asleep.emplace_back(m_watch->covered, m_settings.frames);
    if (m_follower) {
        r.annotated = true;
        r.annotationsMatch = m_follower->matches();
        r.annotationsPartAt = m_follower->firstMismatch();
        r.annotationsPin = m_follower->pin();
        r.annotations = m_follower->annotations();
        r.annotationWords = m_annotationWords;
        r.loopsAndTriggers = m_follower->loopsAndTriggers();
    }

    // A breach the host refused means the render is not what the module
    // meant: no file. One it only warns of is said and the render stands.
    size_t refused = 0;
    const Instance::Breach *firstRefused = nullptr;
    for (const Instance::Breach &b : instance.breaches()) {
        if (b.warning()) continue;
        if (refused++ == 0) firstRefused = &b;
    }
    if (const uint64_t calls = instance.otherThreadCalls(); calls > 0)
        throw RunError("the module called the host from a thread of its own (" + std::to_string(calls) +
                       (calls == 1 ? " call" : " calls") +
                       "); the host answers only on the thread that drives the module, so it refused; no file written");
    if (firstRefused != nullptr)
        throw RunError(
            describeBreach(*firstRefused, m_settings.sampleRate, instance.pins()) +
            (refused > 1 ? " (and " + std::to_string(refused - 1) + (refused == 2 ? " more breach)" : " more breaches)")
                         : "") +
            "; no file written");
    const std::string prefix = m_name.empty() ? "" : m_name + ": ";
    for (const Instance::Breach &b : instance.breaches()) {
        if (!b.warning()) continue;
        const bool named = b.pin >= 0 && static_cast<size_t>(b.pin) < instance.pins().size();
        r.warnings.push_back(prefix +
                             describeBreach(b, m_settings.sampleRate, instance.pins(), named ? pinName(b.pin) : ""));
        break; // one line is enough to look into it
    }
    for (const auto &s : m_streams)
        if (s->signal)
            for (const std::string &w : s->signal->warnings()) r.warnings.push_back(prefix + w);
    r.lie = m_truth->lie();
    if (const auto &lie = m_truth->lie()) {
        const double rate = m_settings.sampleRate;
        r.strictWarnings.push_back(
            describeLie(*lie, pinName(lie->pin), [rate](uint64_t f) { return output::frameText(f, rate); }) +
            "; a module reading it takes it at its word");
    }
    r.movingSleeps = m_movingSleeps;
    if (m_movingSleeps > 0)
        r.strictWarnings.push_back(
            m_movingSleep + (m_movingSleeps == 1   ? ""
                             : m_movingSleeps == 2 ? " (and once more)"
                                                   : " (and " + std::to_string(m_movingSleeps - 1) + " more times)"));
    r.warnings.insert(r.warnings.end(), r.strictWarnings.begin(), r.strictWarnings.end());
    r.guardFault = m_guard->fault();
    return r;
}

} // namespace pxhost::render
