/*
 * Runs a module over a scenario's blocks and hands what it produces to the output sinks.
 * driveModule does the rendering against a RenderFeed, without knowing whether that is SinkFeed,
 * which calls the sinks directly, or ChannelFeed, which sends messages from a child process. In
 * the isolated build the child drives the module and the parent decodes its messages into a
 * SinkFeed; otherwise everything runs in one process. A feed gets begin() before any block, blocks
 * in frame order, and the facts come only after the instance is closed. Both paths end in
 * finishRender, which commits the files, so an exception before that commits none.
 */
#include "pxhost/cli/render.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "pxhost/output/cleanup.h"
#include "pxhost/core/errors.h"
#include "pxhost/cli/load_module.h"
#include "pxhost/cli/module_process.h"
#include "pxhost/cli/render_checks.h"
#include "pxhost/cli/render_wire.h"
#include "pxhost/core/units.h"

namespace pxhost::cli {
namespace {

// Sent by driveModule and compared by renderInChild, so both must use this one constant: a
// differing text would leave the parent without its description of the current block.
constexpr const char *kRunningBlocks = "running the blocks";

// The input drawn under the output in the plot: the first signal input with
// "gate" in its name.
int32_t findGate(const std::vector<PinInfo> &pins) {
    // Names are compared in lower case and the first match in pin order wins. An enum input is
    // passed over even with "gate" in its name, since it has no sample buffer to draw.
    for (const PinInfo &pin : pins)
        if (pin.direction == DR_IN && pin.datatype == DT_FSAMPLE && lower(pin.name).find("gate") != std::string::npos)
            return pin.index;
    // Callers test for a negative index and then do without the gate name, the gate samples and
    // the start hint.
    return -1;
}

// Passes the host's calls on to the frame guard and to the envelope's
// follower, if any, and notes the frames in which no process call was made
// (the module asleep). The guard puts the frames a call does not own back
// before anyone else reads them.
class CallWatch final : public InstanceObserver {
public:
    // Borrowed, like the follower; either may be null, and both must outlive the time this object
    // is the instance's observer.
    InstanceObserver *guard = nullptr;
    model::EnvelopeFollower *follower = nullptr;
    // Half-open frame ranges [first, second), in ascending order and without overlap, because each
    // one starts at `covered`.
    std::vector<std::pair<uint64_t, uint64_t>> idle;
    // The end of the frames that process calls have reached so far; it never goes back.
    uint64_t covered = 0;

    void beforeProcess(Instance &i, int32_t start, int32_t count) override {
        // The follower goes first here and second in afterProcess, which makes the guard the
        // innermost pair around the module's call.
        if (follower != nullptr) follower->beforeProcess(i, start, count);
        if (guard != nullptr) guard->beforeProcess(i, start, count);
    }
    void afterProcess(Instance &i, int32_t start, int32_t count) override {
        if (guard != nullptr) guard->afterProcess(i, start, count);
        if (follower != nullptr) follower->afterProcess(i, start, count);
        // A call for no frames covers nothing, so it must not end an idle stretch.
        if (count <= 0) return;
        // `start` counts from the block's first frame and framesDone() supplies the frames before
        // it; a negative start is taken as 0.
        const uint64_t begin = i.framesDone() + static_cast<uint64_t>(std::max(start, 0));
        // With `covered` at 128, a call of 64 frames that begins at frame 256 notes [128, 256) as
        // idle and moves `covered` to 320. A call that begins at or before `covered` adds no
        // stretch.
        if (begin > covered) idle.emplace_back(covered, begin);
        covered = std::max(covered, begin + static_cast<uint64_t>(count));
    }
    void beforeEvent(Instance &i, const PXEvent &e) override {
        // For events the guard goes first both before and after, unlike the process calls.
        if (guard != nullptr) guard->beforeEvent(i, e);
        if (follower != nullptr) follower->beforeEvent(i, e);
    }
    void afterEvent(Instance &i, const PXEvent &e) override {
        if (guard != nullptr) guard->afterEvent(i, e);
        if (follower != nullptr) follower->afterEvent(i, e);
    }
};

// Carries trace text from the instance's record to the feed. It holds references only, so it must
// not outlive either.
class TraceFeed {
public:
    TraceFeed(Instance &instance, RenderFeed &feed) : m_instance(instance), m_feed(feed) {}
    // Sends at once whether or not the instance is tracing; only flush() looks at that switch.
    void line(const std::string &text) { m_feed.traceLine(text); }
    // Hands on what the core recorded since the last flush, so the record
    // does not grow with the length of the render.
    void flush() {
        Trace &trace = m_instance.trace();
        if (!trace.enabled) return;
        for (const TraceEntry &e : trace.entries) line(formatTraceEntry(e));
        // Without this the next flush would send the same entries again.
        trace.clear();
    }

private:
    Instance &m_instance;
    RenderFeed &m_feed;
};

// An output that never moved, and when the module has a gate that the
// scenario never changed, how to start it: the module takes the first
// status change after open for the host's announcement of its pins, so a
// gate that is high from the start does nothing.
std::string stillOutputWarning(const RenderInfo &info, const RenderFacts &facts, const ResolvedScenario &resolved,
                               int32_t gate) {
    // Gathers the channels that stayed constant into one line; outputNames and stats run in
    // parallel by channel.
    std::string names;
    for (size_t c = 0; c < facts.stats.size(); ++c) {
        if (!facts.stats[c].constant()) continue;
        names += (names.empty() ? "" : ", ") + info.outputNames[c] + " stays at " + formatVoltsWithUnit(facts.stats[c].first);
    }
    if (names.empty()) return "";
    // The length in seconds is frames over sample rate: 22050 frames at 44100 give 0.5. The cast
    // keeps the division from being done in integers, should the rate be one.
    std::string line = names + " for all " + std::to_string(info.settings.frames) + " frames (" +
                       secondsText(static_cast<double>(info.settings.frames) / info.settings.sampleRate) + ")";
    if (gate < 0) return line;
    // Any event on the gate pin drops the hint, whatever value it sets. A gate set only through
    // the initial values still gets it, as that alone does not start the envelope.
    for (const ResolvedEvent &e : resolved.events)
        if (e.value.pin == gate) return line;
    return line + ": the envelope starts when " + info.gateName + " changes, e.g. --at '0:" + info.gateName +
           "=10'; a gate already high when the module opens does not start it";
}

} // namespace

void SinkFeed::begin(const RenderInfo &info) {
    for (const auto &sink : m_sinks) sink->begin(info);
    // Made only after every sink has begun, so a sink that throws in begin() leaves no progress
    // display behind.
    m_progress.emplace(info.settings.frames, info.settings.sampleRate);
}

void SinkFeed::block(uint64_t firstFrame, int32_t frames, const float *const *channels, const float *gate) {
    for (const auto &sink : m_sinks) sink->block(firstFrame, frames, channels, gate);
    // Progress is the end of the block: one of 64 frames from frame 128 reports 192.
    if (m_progress) m_progress->update(firstFrame + static_cast<uint64_t>(frames));
}

void SinkFeed::traceLine(const std::string &text) {
    for (const auto &sink : m_sinks) sink->traceLine(text);
}

void SinkFeed::end() {
    // Does nothing when begin() was never reached, so callers may call it after an early failure
    // too.
    if (m_progress) m_progress->clear();
}

// Takes the module from reading its information to closing the instance. Each stage is named
// through out.doing() before it starts, so the feed already knows the stage if the module does not
// come back from it. Faults that make the render meaningless are thrown; NaN, infinities and the
// guard's findings are returned in `unsound`, so the files are still written.
RenderFacts driveModule(const ModuleLibrary &library, const std::string &modulePath, const Scenario &scenario,
                        RenderFeed &out, bool trace, bool wantsStages) {
    const RenderSettings settings = settingsOf(scenario);
    out.doing("reading the module information");
    const ModuleInfoRead infoRead = library.readModuleInfo(0);
    // Checked before `info` and `result` are used, since neither can be relied on after an
    // overrun.
    if (infoRead.overran()) throw RunError(modulePath + ": the module is broken: " + infoRead.fault(0));
    const PXModuleInfo moduleInfo = infoRead.info;
    const int32_t offered = infoRead.result;
    if (offered == 0) throw UsageError(modulePath + ": the library offers no module at index 0");

    InstanceOptions options;
    options.sampleRate = static_cast<float>(settings.sampleRate);
    options.blockSize = settings.blockSize;
    // Names where the block size was given, for the storage check's message. The callback below
    // holds this string by reference, so it is declared before the instance and outlives it.
    const std::string blockWhere = scenario.blockSize ? scenario.blockSize.where : std::string("the block size");
    options.checkStorage = [&blockWhere](uint64_t n, int32_t block) { checkPinStorage(n, block, blockWhere); };
    options.startClock = settings.startClock;
    options.trace = trace;
    options.traceProcess = trace;
    options.guardFrames = kGuardFrames;
    options.guardBits = kCanaryBits;
    out.doing("making the instance (makeModule) and reading its pins");
    Instance instance(library, options);
    out.doing("setting the pins' initial values");
    TraceFeed feed(instance, out);
    const std::string clock = std::to_string(settings.startClock);
    // These two calls were made before the feed existed, so their lines are written by hand,
    // stamped with the start clock. They go out ahead of the first flush to stand before the
    // core's own entries, and they reach the feed before begin().
    feed.line(clock + " entry getModuleProperties(0) -> " + std::to_string(offered) + " id=" +
              (moduleInfo.id ? moduleInfo.id : "(null)") + " frameworkVersion=" +
              std::to_string(moduleInfo.frameworkVersion));
    feed.line(clock + " entry makeModule(0, 1) -> record");

    const std::vector<PinInfo> &pins = instance.pins();
    const ResolvedScenario resolved = resolveScenario(scenario, pins, settings);
    // The initial values are set before open(), so the module finds them when it opens and
    // startValues below reads them back.
    for (const PinValue &v : resolved.initial) {
        if (v.isEnum) instance.setEnum(v.pin, v.enumValue);
        else instance.setValue(v.pin, v.sample);
    }

    RenderInfo info;
    // The name falls back to the id, and then to the path, when the module leaves its strings
    // null.
    info.moduleName = moduleInfo.name ? moduleInfo.name : (moduleInfo.id ? moduleInfo.id : modulePath);
    info.scenarioName = scenario.source;
    info.settings = settings;
    info.events = resolved.events;
    RenderFacts facts;
    facts.warnings = resolved.warnings;
    for (const PinInfo &pin : pins) {
        // An output without a buffer has no samples to read, so it gets no channel. outputPins and
        // outputNames grow together: position c in both is output channel c.
        if (pin.direction == DR_OUT && pin.datatype == DT_FSAMPLE && instance.buffer(pin.index) != nullptr) {
            facts.outputPins.push_back(pin.index);
            info.outputNames.push_back(displayName(pin));
        }
    }
    const int32_t gate = findGate(pins);
    // The pin's index serves as its position in `pins`.
    if (gate >= 0) info.gateName = displayName(pins[static_cast<size_t>(gate)]);
    info.pins = pins;
    // Every pin gets an entry, outputs too, so that startValues can be looked up by pin index. A
    // sample output keeps the default 0, as its value is not read here.
    for (const PinInfo &pin : pins) {
        PinValue v;
        v.pin = pin.index;
        v.isEnum = pin.datatype == DT_ENUM;
        if (v.isEnum) v.enumValue = instance.enumValue(pin.index);
        else if (pin.direction == DR_IN) v.sample = instance.value(pin.index);
        info.startValues.push_back(v);
    }
    out.begin(info);
    FrameGuard guard(facts.outputPins, info.outputNames, settings.sampleRate);
    // One entry per channel must exist before the loop, which scans into stats[c].
    facts.stats.assign(facts.outputPins.size(), ChannelStats{});

    CallWatch watch;
    watch.guard = &guard;
    std::optional<model::EnvelopeFollower> follower;
    // The follower is made only when an output wants the stages and it knows this module;
    // otherwise stagesFollowed stays false.
    if (wantsStages && moduleInfo.id != nullptr && model::EnvelopeFollower::follows(moduleInfo.id, instance)) {
        follower.emplace(instance);
        watch.follower = &*follower;
    }
    // Set before open(), so that nothing the module does from opening onwards goes unobserved.
    instance.setObserver(&watch);
    out.doing("opening the instance (opcode 0)");
    instance.open();
    out.doing("announcing the inputs' initial status");
    instance.announceInitialStatus();
    out.doing(kRunningBlocks);
    // All events are handed over before the first block, each with its frame in the render.
    for (const ResolvedEvent &e : resolved.events) {
        if (e.value.isEnum) instance.scheduleEnum(e.frame, e.value.pin, e.value.enumValue);
        else instance.scheduleValue(e.frame, e.value.pin, e.value.sample);
    }
    // Sends what opening and announcing recorded, ahead of the first block.
    feed.flush();

    std::vector<const float *> channels(facts.outputPins.size());
    uint64_t done = 0;
    while (done < settings.frames) {
        // The last block may be shorter: 1000 frames in blocks of 512 run as 512 and 488.
        const auto frames = static_cast<int32_t>(
            std::min<uint64_t>(settings.frames - done, static_cast<uint64_t>(settings.blockSize)));
        instance.runBlock(frames);
        // `done` is still the first frame of the block just run; it moves on only at the end of
        // the loop.
        guard.checkZones(instance, done);
        for (size_t c = 0; c < channels.size(); ++c) {
            // The buffer is asked for again in each block, so nothing here relies on the address
            // staying the same.
            channels[c] = instance.buffer(facts.outputPins[c]);
            scanBlock(facts.stats[c], done, channels[c], frames);
        }
        const float *gateSamples = gate >= 0 ? instance.buffer(gate) : nullptr;
        out.block(done, frames, channels.data(), gateSamples);
        feed.flush();
        done += static_cast<uint64_t>(frames);
    }
    out.doing("closing the instance (opcode 1)");
    instance.close();
    out.doing("checking what the module did");
    // Detached only after close(), so the calls made while closing are still watched.
    instance.setObserver(nullptr);
    feed.flush();

    // Keeps the announcements for pins that have a channel, in their original order.
    for (const Instance::Announcement &a : instance.announcements())
        if (std::find(facts.outputPins.begin(), facts.outputPins.end(), a.pin) != facts.outputPins.end())
            facts.announcements.push_back(a);
    facts.sleepRequests = instance.sleepRequests();
    facts.asleep = std::move(watch.idle);
    // A module asleep at the end makes no later call to close the stretch, so the tail is added
    // here: covered up to 800 of 1000 frames gives [800, 1000). With no process call at all this
    // is the whole render.
    if (watch.covered < settings.frames) facts.asleep.emplace_back(watch.covered, settings.frames);
    if (follower) {
        facts.stagesFollowed = true;
        facts.stagesMatch = follower->matches();
        facts.stagesPartAt = follower->firstMismatch();
        facts.stagesPin = model::EnvelopeFollower::kEnvOut;
        facts.stages = follower->stretches();
    }

    // A breach the host refused means the render is not what the module
    // meant: no file. One it only warns of is said and the render stands.
    size_t refused = 0;
    const Instance::Breach *firstRefused = nullptr;
    for (const Instance::Breach &b : instance.breaches()) {
        if (b.warning()) continue;
        // Counts every refused breach but keeps the first: three of them are reported as the first
        // "and 2 more breaches".
        if (refused++ == 0) firstRefused = &b;
    }
    // Tested before the breaches, so a call from another thread is the error reported when both
    // occurred.
    if (const uint64_t calls = instance.otherThreadCalls(); calls > 0)
        throw RunError("the module called the host from a thread of its own (" + std::to_string(calls) +
                       (calls == 1 ? " call" : " calls") +
                       "); the host answers only on the thread that drives the module, so it refused; no file written");
    if (firstRefused != nullptr)
        throw RunError(describeBreach(*firstRefused, settings.sampleRate) +
                       (refused > 1 ? " (and " + std::to_string(refused - 1) + " more breaches)" : "") +
                       "; no file written");
    for (const Instance::Breach &b : instance.breaches()) {
        if (!b.warning()) continue;
        facts.warnings.push_back(describeBreach(b, settings.sampleRate));
        break; // one line is enough to look into it
    }
    if (const std::string still = stillOutputWarning(info, facts, resolved, gate); !still.empty())
        facts.warnings.push_back(still);
    // The guard's finding comes first, then each channel with non-finite samples, joined by "; ".
    std::string unsound = guard.fault();
    for (size_t c = 0; c < facts.stats.size(); ++c) {
        const ChannelStats &st = facts.stats[c];
        if (st.finite()) continue;
        unsound += (unsound.empty() ? "" : "; ") + info.outputNames[c] + " holds " + std::to_string(st.nans) +
                   " NaN and " + std::to_string(st.infinities) + " infinite samples, the first at " +
                   frameText(st.firstNonFinite, settings.sampleRate);
    }
    // Not thrown here, because finishRender must first commit the files and print the summary; it
    // then throws UnsoundOutput with this text.
    if (!unsound.empty()) facts.unsound = unsound + "; the output is unsound (the files are written)";
    return facts;
}

void finishRender(const std::vector<std::unique_ptr<OutputSink>> &sinks, const RenderFacts &facts) {
    // Files first, all moved into place together; the summary last, so that
    // it is printed only for a render whose files all exist.
    std::vector<OutputFile *> files;
    // Each file must be complete before any is renamed: if finish() throws for the second, the
    // first has not been moved either.
    for (const auto &sink : sinks) {
        if (OutputFile *f = sink->file()) {
            sink->finish(facts);
            files.push_back(f);
        }
    }
    commitAll(files);
    for (const auto &sink : sinks)
        if (sink->file() == nullptr) sink->finish(facts);

    // Warnings and the unsound error come after the commit and the summary, so they withhold
    // neither.
    for (const std::string &w : facts.warnings) warn(w);
    if (!facts.unsound.empty()) throw UnsoundOutput(facts.unsound);
}

} // namespace pxhost::cli

namespace pxhost::cli {
namespace {

// One sink that wants the stages is enough to have the follower run.
bool anyWantsStages(const std::vector<std::unique_ptr<OutputSink>> &sinks) {
    return std::any_of(sinks.begin(), sinks.end(), [](const auto &sink) { return sink->wantsStages(); });
}

#if PXHOST_ISOLATED

// The feed in the child: everything goes over the channel to pxhost.
class ChannelFeed final : public RenderFeed {
public:
    // `sendGate` says whether any sink in the parent reads the gate.
    ChannelFeed(ChildChannel &channel, bool sendGate) : m_channel(channel), m_sendGate(sendGate) {}
    void begin(const RenderInfo &info) override {
        // Kept for block(), which gets only an array of pointers without its length.
        m_channelCount = info.outputNames.size();
        m_channel.send(Message::Begin, wire::encode(info));
    }
    void block(uint64_t firstFrame, int32_t frames, const float *const *channels, const float *gate) override {
        // Leaves the gate's samples out of the message when no sink would read them.
        if (!m_sendGate) gate = nullptr;
        // The block's 16-byte header, with its fields at offsets 0, 8, 12 and 14. The parent reads
        // them from those offsets, so a change here needs the same change there.
        struct {
            uint64_t firstFrame;
            int32_t frames;
            uint16_t channels;
            uint16_t hasGate;
        } head{firstFrame, frames, 0, gate != nullptr};
        m_parts.clear();
        m_parts.push_back({&head, sizeof head});
        const size_t bytes = static_cast<size_t>(frames) * sizeof(float);
        // iovec has no const form of its pointer, hence the casts. The samples are listed in
        // place, channel after channel, with the gate last.
        for (size_t c = 0; c < m_channelCount; ++c) m_parts.push_back({const_cast<float *>(channels[c]), bytes});
        if (gate != nullptr) m_parts.push_back({const_cast<float *>(gate), bytes});
        // The first part points at `head` itself, so a field set now is still sent, as long as
        // that happens before sendParts.
        head.channels = static_cast<uint16_t>(m_channelCount);
        m_channel.sendParts(Message::Block, m_parts.data(), static_cast<int>(m_parts.size()));
        // Reports the frames done apart from the block message, for the parent's description of
        // where the module is.
        m_channel.count(firstFrame + static_cast<uint64_t>(frames));
    }
    void traceLine(const std::string &text) override { m_channel.send(Message::Trace, text); }
    // Sent without the terminating zero; the receiver goes by the size.
    void doing(const char *what) override { m_channel.send(Message::Doing, what, std::strlen(what)); }

private:
    ChildChannel &m_channel;
    bool m_sendGate;
    std::vector<iovec> m_parts;
    size_t m_channelCount = 0;
};

// The module is loaded and driven in the child only, while the sinks stay in the parent. What the
// sinks want is therefore asked beforehand and passed on as flags.
void renderInChild(const std::string &modulePath, const Scenario &scenario,
                   const std::vector<std::unique_ptr<OutputSink>> &sinks, bool trace, const RenderLimits &limits) {
    const bool wantsStages = anyWantsStages(sinks);
    const bool wantsGate =
        std::any_of(sinks.begin(), sinks.end(), [](const auto &sink) { return sink->wantsGate(); });
    ModuleProcess process(limits.timeoutSeconds, "; no output file was written");
    process.start([&](ChildChannel &channel) {
        ChannelFeed feed(channel, wantsGate);
        feed.doing("loading the library");
        // Never unloaded: the process ends with it, and the library's own
        // destructors (which may hang or crash) are no part of the render.
        const auto *library = new ModuleLibrary(loadModule(modulePath));
        const RenderFacts facts = driveModule(*library, modulePath, scenario, feed, trace, wantsStages);
        // The last message of a complete run. If driveModule throws, it is not sent and `facts`
        // stays empty in the parent.
        channel.send(Message::Facts, wire::encode(facts));
    });

    SinkFeed out(sinks);
    std::optional<RenderFacts> facts;
    size_t channelCount = 0;
    // Stands in until the Begin message brings the real rate, which comes before the child reports
    // running the blocks.
    double rate = 44100.0;
    std::vector<const float *> channels;
    const char *bytes = nullptr;
    size_t size = 0;
    Message kind{};
    while (process.next(kind, bytes, size)) {
        switch (kind) {
        case Message::Begin: {
            const RenderInfo info = wire::decodeInfo(bytes, size);
            channelCount = info.outputNames.size();
            channels.resize(channelCount);
            rate = info.settings.sampleRate;
            out.begin(info);
            break;
        }
        case Message::Doing:
            // Blocks wait in the child's buffer; the frames done come at once.
            if (std::string_view(bytes, size) == kRunningBlocks)
                process.describe = [&process, &rate] {
                    // Worked out when the description is asked for, so it names the block then
                    // being processed and not the one at the time of this message.
                    return "processing the block from " + frameText(process.counted(), rate);
                };
            break;
        case Message::Block: {
            uint64_t first = 0;
            int32_t frames = 0;
            uint16_t count = 0, hasGate = 0;
            // The header must be there in full before its fields are copied out.
            if (size < 16) throw RunError("the render's child sent a broken block");
            std::memcpy(&first, bytes, 8);
            std::memcpy(&frames, bytes + 8, 4);
            std::memcpy(&count, bytes + 12, 2);
            std::memcpy(&hasGate, bytes + 14, 2);
            // Header plus four bytes per sample: two channels and a gate of 64 frames need 16 + 3
            // * 64 * 4 = 784 bytes.
            const size_t need = 16 + (static_cast<size_t>(count) + (hasGate ? 1 : 0)) * static_cast<size_t>(frames) * 4;
            if (count != channelCount || frames <= 0 || size != need)
                throw RunError("the render's child sent a broken block");
            const auto *samples = reinterpret_cast<const float *>(bytes + 16);
            // Channel c starts c * frames samples in, and the gate follows the last channel. The
            // pointers lead into the message itself; nothing is copied.
            for (size_t c = 0; c < channelCount; ++c) channels[c] = samples + c * static_cast<size_t>(frames);
            const float *gate = hasGate ? samples + channelCount * static_cast<size_t>(frames) : nullptr;
            out.block(first, frames, channels.data(), gate);
            break;
        }
        case Message::Trace: out.traceLine(std::string(bytes, size)); break;
        case Message::Facts: facts = wire::decodeFacts(bytes, size); break;
        default: break;
        }
    }
    // Comes before the test for missing facts, so an error thrown here takes precedence over the
    // general message below.
    process.finish();
    out.end();
    if (!facts) throw RunError("the module's process ended its run without the render's results; no output file was written");
    // Put ahead of the render's own warnings, so finishRender issues it first.
    if (const std::string printed = process.printedWarning(); !printed.empty())
        facts->warnings.insert(facts->warnings.begin(), printed);
    finishRender(sinks, *facts);
}

#else

void renderInProcess(const std::string &modulePath, const Scenario &scenario,
                     const std::vector<std::unique_ptr<OutputSink>> &sinks, bool trace, const RenderLimits &limits) {
    // Lives until this function returns, so the limit also spans loading the module and finishing
    // the files.
    const InProcessTimeLimit limit(limits.timeoutSeconds, "; no output file was written");
    // From loading the module to the last rename: a module that crashes,
    // throws where nothing catches or ends the process leaves no file.
    const cleanup::ModuleGuard moduleGuard;
    // Declared after the time limit and the guard, so it is destroyed before them and both are
    // still in place while the library goes.
    const ModuleLibrary library = loadModule(modulePath);
    SinkFeed out(sinks);
    RenderFacts facts;
    try {
        facts = driveModule(library, modulePath, scenario, out, trace, anyWantsStages(sinks));
    } catch (...) {
        // Clears the progress display before the error travels on to whoever prints it.
        out.end();
        throw;
    }
    out.end();
    finishRender(sinks, facts);
}

#endif

} // namespace

void render(const std::string &modulePath, const Scenario &scenario,
            const std::vector<std::unique_ptr<OutputSink>> &sinks, bool trace, const RenderLimits &limits) {
#if PXHOST_ISOLATED
    // The build decides the path; the sinks get the same sequence of calls from either one.
    renderInChild(modulePath, scenario, sinks, trace, limits);
#else
    renderInProcess(modulePath, scenario, sinks, trace, limits);
#endif
}

} // namespace pxhost::cli
