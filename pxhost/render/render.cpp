/*
 * Renders a module's output into a set of sinks, with the module's code running in a child process
 * and the sinks staying in the parent. The driver (driveModule for a single module) runs in the
 * child against a ChannelFeed, which turns the feed calls into messages. The parent loop in
 * renderInChild decodes them and replays begin, block and trace calls on a SinkFeed. Begin has to
 * come before the first block, because blocks are checked against the channel count it brings. The
 * RenderFacts come once the driver returns, and finishRender uses them to finish the sinks, commit
 * the files and decide whether the render throws.
 */
#include "pxhost/render/render.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "pxhost/output/cleanup.h"
#include "pxhost/core/errors.h"
#include "pxhost/render/load_module.h"
#include "pxhost/render/module_process.h"
#include "pxhost/render/module_run.h"
#include "pxhost/render/render_checks.h"
#include "pxhost/render/render_wire.h"
#include "pxhost/core/units.h"
#include "pxhost/signal/signal.h"

namespace pxhost::render {

using output::ChannelStats;
using output::commitAll;
using output::frameText;
using output::OutputFile;
using output::OutputSink;
using output::RenderFacts;
using output::RenderInfo;
using output::secondsText;
using scenario::displayName;
using scenario::PinValue;
using scenario::RenderSettings;
using scenario::ResolvedEvent;
using scenario::ResolvedScenario;
using scenario::Scenario;

namespace {

// An output that never moved, and when the module has a gate that the
// scenario never changed, how to make it act: a module takes the first
// status change after open for the host's announcement of its pins, so a
// gate that is high from the start does nothing.
std::string stillOutputWarning(const RenderInfo &info, const RenderFacts &facts, const ResolvedScenario &resolved,
                               int32_t gate) {
    // Collects the outputs whose statistics say they held one value; stats and outputNames share
    // the channel index.
    std::string names;
    for (size_t c = 0; c < facts.stats.size(); ++c) {
        if (!facts.stats[c].constant()) continue;
        names += (names.empty() ? "" : ", ") + info.outputNames[c] + " stays at " +
                 formatVoltsWithUnit(facts.stats[c].first);
    }
    if (names.empty()) return "";
    std::string line = names + " for all " + counted(info.settings.frames, "frame") + " (" +
                       secondsText(static_cast<double>(info.settings.frames) / info.settings.sampleRate) + ")";
    // A negative gate means there is none the scenario could change, so the advice about the gate
    // is left off.
    if (gate < 0) return line;
    // One event on the gate is enough to drop the advice: the scenario did change it, and the
    // output stood still all the same.
    for (const ResolvedEvent &e : resolved.events)
        if (e.value.pin == gate) return line;
    return line + ": a gate acts when " + info.gateName + " changes, e.g. --at '0:" + info.gateName +
           "=10'; a gate already high when the module opens is not a change";
}

} // namespace

// Resetting m_running makes subjectNow return this prefix again instead of the last instance's
// name. The pointer handed on is taken from the member, not the parameter, so the text outlives
// this call.
void SinkFeed::subject(const std::string &prefix) {
    m_subject = prefix;
    m_running = false;
    output::cleanup::setSubject(m_subject.c_str());
}

// Comes before every instance's block, so a repeat of the same instance returns at once. After
// subject() has cleared m_running, the same instance is set again. An index past m_prefixes leaves
// the cleanup subject as it was.
void SinkFeed::running(size_t instance, uint64_t) {
    if (m_running && instance == m_instance) return;
    m_instance = instance;
    m_running = true;
    if (instance < m_prefixes.size()) output::cleanup::setSubject(m_prefixes[instance].c_str());
}

// All prefixes are built before running() hands out pointers into them, so growth of the vector
// cannot move a string in use. The progress clock starts only after the sinks have begun.
void SinkFeed::begin(const RenderInfo &info) {
    m_instances = info.instanceNames;
    m_prefixes.clear();
    for (const std::string &name : m_instances) m_prefixes.push_back(name + ": ");
    for (const auto &sink : m_sinks) sink->begin(info);
    m_progress.emplace(info.settings.frames, info.settings.sampleRate);
}

void SinkFeed::block(uint64_t firstFrame, int32_t frames, const float *const *channels, const float *gate) {
    for (const auto &sink : m_sinks) sink->block(firstFrame, frames, channels, gate);
    // Progress counts the frames finished, so a block of 64 from frame 128 reports 192.
    if (m_progress) m_progress->update(firstFrame + static_cast<uint64_t>(frames));
}

void SinkFeed::traceLine(const std::string &text) {
    for (const auto &sink : m_sinks) sink->traceLine(text);
}

void SinkFeed::end() {
    // The subject may point into this object's strings, so it is dropped here while they still
    // exist.
    output::cleanup::setSubject(nullptr);
    if (m_progress) m_progress->clear();
}

// The order matters: setUp gives the pins and resolved events that RenderInfo is made of, begin
// tells the feed the outputs before any block, and the statistics gathered over the blocks are
// judged only after finish. Warnings keep that order too: the scenario's first, then the run's,
// then the one about still outputs.
RenderFacts driveModule(const ModuleLibrary &library, const std::string &modulePath, const Scenario &scenario,
                        RenderFeed &out, bool trace, bool wantsAnnotations) {
    const RenderSettings settings = settingsOf(scenario);
    ModuleRun run(library, modulePath, "", out, trace);
    run.setUp(scenario, settings, {}, wantsAnnotations);
    Instance &instance = run.instance();
    const std::vector<PinInfo> &pins = instance.pins();
    const ResolvedScenario &resolved = run.resolved();

    RenderInfo info;
    info.moduleName = run.moduleName();
    info.scenarioName = scenario.source;
    info.settings = settings;
    info.events = resolved.events;
    RenderFacts facts;
    facts.warnings = resolved.warnings;
    for (const PinInfo &pin : pins) {
        // Only float sample outputs that have a buffer become channels. outputPins and outputNames
        // grow together, so index c means the same output in both, and later in facts.stats and
        // the channel pointers.
        if (pin.direction == DR_OUT && pin.datatype == DT_FSAMPLE && instance.buffer(pin.index) != nullptr) {
            facts.outputPins.push_back(pin.index);
            info.outputNames.push_back(displayName(pin));
        }
    }
    const int32_t gate = run.gate();
    // gateName stays empty when the module has no gate, which run.gate() tells with a negative
    // index.
    if (gate >= 0) info.gateName = displayName(pins[static_cast<size_t>(gate)]);
    info.pins = pins;
    info.startValues = startValues(instance);
    out.begin(info);
    facts.stats.assign(facts.outputPins.size(), ChannelStats{});

    run.start();
    // The parent compares this text with kRunningBlocks to switch its failure line over to the
    // shared frame counter, so both sides must use the same constant.
    out.doing(kRunningBlocks);
    std::vector<const float *> channels(facts.outputPins.size());
    forEachBlock(settings.frames, settings.blockSize, [&](uint64_t done, int32_t frames) {
        run.runBlock(done, frames);
        // Buffer pointers are fetched after the block has run, so the loop does not rely on a
        // buffer keeping its address from block to block.
        for (size_t c = 0; c < channels.size(); ++c) {
            channels[c] = instance.buffer(facts.outputPins[c]);
            scanBlock(facts.stats[c], done, channels[c], frames);
        }
        const float *gateSamples = gate >= 0 ? instance.buffer(gate) : nullptr;
        out.block(done, frames, channels.data(), gateSamples);
        // Flushed after the block is sent, so the trace lines of a block follow its samples.
        run.flushTrace();
    });
    run.close();

    RunResult result = run.finish();
    // Keeps only announcements about pins that are rendered as channels. The sort below is stable,
    // so two for the same frame stay in the order they were made.
    for (const Instance::Announcement &a : result.announcements)
        if (std::find(facts.outputPins.begin(), facts.outputPins.end(), a.pin) != facts.outputPins.end())
            facts.announcements.push_back(a);
    // In the frames they hold from: one call may stamp several, in any order.
    std::stable_sort(
        facts.announcements.begin(), facts.announcements.end(),
        [](const Instance::Announcement &a, const Instance::Announcement &b) { return a.frame < b.frame; });
    facts.sleepRequests = result.sleepRequests;
    facts.movingSleeps = result.movingSleeps;
    facts.asleep = std::move(result.asleep);
    // Without annotations the fields keep their defaults, and facts.annotated tells the sinks
    // which case it is.
    if (result.annotated) {
        facts.annotated = true;
        facts.annotationsMatch = result.annotationsMatch;
        facts.annotationsPartAt = result.annotationsPartAt;
        facts.annotationsPin = result.annotationsPin;
        facts.annotations = std::move(result.annotations);
        facts.annotationWords = std::move(result.annotationWords);
        facts.loopsAndTriggers = std::move(result.loopsAndTriggers);
    }
    facts.warnings.insert(facts.warnings.end(), result.warnings.begin(), result.warnings.end());
    facts.strictWarnings = result.strictWarnings;
    if (result.lie) facts.lies.push_back(*result.lie);
    // A gate a signal feeds is no gate the scenario could change.
    const int32_t settableGate = gate >= 0 && instance.streamed(gate) ? -1 : gate;
    if (const std::string still = stillOutputWarning(info, facts, resolved, settableGate); !still.empty())
        facts.warnings.push_back(still);
    // Needs the statistics of the whole run, so it cannot move ahead of the block loop.
    facts.unsound = unsoundOutput(result.guardFault, info, facts);
    return facts;
}

// Gives one entry for each pin, in the order of instance.pins(). An output that is no enum has no
// value set before the render, so its entry keeps the PinValue default.
std::vector<PinValue> startValues(Instance &instance) {
    std::vector<PinValue> values;
    for (const PinInfo &pin : instance.pins()) {
        PinValue v;
        v.pin = pin.index;
        v.isEnum = pin.datatype == DT_ENUM;
        if (v.isEnum) v.enumValue = instance.enumValue(pin.index);
        else if (pin.direction == DR_IN) v.sample = instance.value(pin.index);
        values.push_back(v);
    }
    return values;
}

// Puts the guard's fault first, then one clause for each channel with samples that are not finite,
// joined by semicolons. A channel with 2 NaN and 1 infinity gives "holds 2 NaN and 1 infinite
// samples" and the frame of the first.
std::string unsoundOutput(const std::string &guardFault, const RenderInfo &info, const RenderFacts &facts) {
    std::string unsound = guardFault;
    for (size_t c = 0; c < facts.stats.size(); ++c) {
        const ChannelStats &st = facts.stats[c];
        if (st.finite()) continue;
        unsound += (unsound.empty() ? "" : "; ") + info.outputNames[c] + " holds " + std::to_string(st.nans) +
                   " NaN and " + std::to_string(st.infinities) + " infinite samples, the first at " +
                   frameText(st.firstNonFinite, info.settings.sampleRate);
    }
    // The closing words are added only when there is something to report, because callers take an
    // empty string to mean no fault was found.
    return unsound.empty() ? unsound : unsound + "; the output is unsound (the files are written)";
}

void finishRender(const std::vector<std::unique_ptr<OutputSink>> &sinks, const RenderFacts &facts, bool strict) {
    // Files first, all moved into place together; the summary last, so that
    // it is printed only for a render whose files all exist.
    std::vector<OutputFile *> files;
    // If finishing a file sink throws here, commitAll is not reached and no file is moved into
    // place.
    for (const auto &sink : sinks) {
        if (OutputFile *f = sink->file()) {
            sink->finish(facts);
            files.push_back(f);
        }
    }
    commitAll(files);
    for (const auto &sink : sinks)
        if (sink->file() == nullptr) sink->finish(facts);

    // Warnings are printed before either throw, so a failing render still shows them. Unsound
    // output is reported ahead of strict warnings when both apply.
    for (const std::string &w : facts.warnings) warn(w);
    if (!facts.unsound.empty()) throw UnsoundOutput(facts.unsound);
    if (strict && !facts.strictWarnings.empty())
        throw UnsoundOutput("--strict fails the render: " + std::to_string(facts.strictWarnings.size()) +
                            (facts.strictWarnings.size() == 1 ? " warning" : " warnings") +
                            " about the module's output (the files are written)");
}

} // namespace pxhost::render

namespace pxhost::render {
namespace {

// One sink asking is enough, since a single run of the module serves them all.
bool anyWantsAnnotations(const std::vector<std::unique_ptr<OutputSink>> &sinks) {
    return std::any_of(sinks.begin(), sinks.end(), [](const auto &sink) { return sink->wantsAnnotations(); });
}

// The feed in the child: everything goes over the channel to pxhost.
class ChannelFeed final : public RenderFeed {
public:
    ChannelFeed(ChildChannel &channel, bool sendGate) : m_channel(channel), m_sendGate(sendGate) {}
    void begin(const RenderInfo &info) override {
        // Kept because block() gets a bare array of pointers with no length of its own.
        m_channelCount = info.outputNames.size();
        m_patch = !info.instanceNames.empty();
        m_channel.send(Message::Begin, wire::encode(info));
    }
    void block(uint64_t firstFrame, int32_t frames, const float *const *channels, const float *gate) override {
        // With no sink wanting the gate it is left out of the message, which saves four bytes a
        // frame.
        if (!m_sendGate) gate = nullptr;
        // The fields take 8 + 4 + 2 + 2 = 16 bytes, and the parent reads them by offset, so a
        // change here needs the same change in its Block case. With 64 frames, 2 channels and a
        // gate the message is 16 + 3 * 256 = 784 bytes.
        struct {
            uint64_t firstFrame;
            int32_t frames;
            uint16_t channels;
            uint16_t hasGate;
        } head{firstFrame, frames, 0, gate != nullptr};
        m_parts.clear();
        // This part points at head rather than copying it, so the channel count filled in below
        // still goes out. For the same reason head must live until sendParts returns.
        m_parts.push_back({&head, sizeof head});
        const size_t bytes = static_cast<size_t>(frames) * sizeof(float);
        // iovec holds a pointer to non-const data even for sending, hence the cast.
        for (size_t c = 0; c < m_channelCount; ++c) m_parts.push_back({const_cast<float *>(channels[c]), bytes});
        if (gate != nullptr) m_parts.push_back({const_cast<float *>(gate), bytes});
        head.channels = static_cast<uint16_t>(m_channelCount);
        m_channel.sendParts(Message::Block, m_parts.data(), static_cast<int>(m_parts.size()));
        // For a single module the shared counter holds the frames done. In a patch running() owns
        // it, and a plain frame number here would be unpacked wrongly.
        if (!m_patch) m_channel.count(firstFrame + static_cast<uint64_t>(frames));
    }
    void traceLine(const std::string &text) override { m_channel.send(Message::Trace, text); }
    void doing(const char *what) override { m_channel.send(Message::Doing, what, std::strlen(what)); }
    void subject(const std::string &prefix) override { m_channel.send(Message::Subject, prefix); }
    void running(size_t instance, uint64_t firstFrame) override {
        // Frame 128 and instance 3 give 128 * 4096 + 3 = 524291. The parent gets them back by
        // division and remainder, which holds only while the instance index is below
        // kPatchCountBase.
        m_channel.count(firstFrame * kPatchCountBase + instance);
    }

private:
    ChildChannel &m_channel;
    bool m_sendGate;
    bool m_patch = false;
    std::vector<iovec> m_parts;
    size_t m_channelCount = 0;
};

// The parent's side of a render: starts the child, replays its messages on the sinks, and finishes
// them once the child has ended and its facts are in.
void renderInChild(const RenderDriver &drive, const std::vector<std::unique_ptr<OutputSink>> &sinks,
                   const RenderLimits &limits) {
    bool wantsAnnotations = anyWantsAnnotations(sinks);
    bool wantsGate = std::any_of(sinks.begin(), sinks.end(), [](const auto &sink) { return sink->wantsGate(); });
    ModuleProcess process(limits.timeoutSeconds, "; no output file was written");
    // A child started again has no sinks: what they want comes from pxhost.
    process.carry(std::string(wantsAnnotations ? "s" : "") + (wantsGate ? "g" : ""));
    // Carried flags replace the ones computed from the sinks, and this must come before start,
    // whose function reads both variables by reference.
    if (const std::string *asked = ModuleProcess::carried()) {
        wantsAnnotations = asked->find('s') != std::string::npos;
        wantsGate = asked->find('g') != std::string::npos;
    }
    // The input files pxhost opened: the child reads them through the same
    // descriptors, and opens no path of its own.
    process.keep(signal::openedDescriptors());
    process.start([&](ChildChannel &channel) {
        ChannelFeed feed(channel, wantsGate);
        const RenderFacts facts = drive(feed, wantsAnnotations);
        // Sent only after the driver returns, so a run cut short leaves the parent without facts.
        channel.send(Message::Facts, wire::encode(facts));
    });

    SinkFeed out(sinks);
    std::optional<RenderFacts> facts;
    size_t channelCount = 0;
    double rate = 44100.0;
    std::vector<std::string> instances;
    std::vector<const float *> channels;
    const char *bytes = nullptr;
    size_t size = 0;
    Message kind{};
    // The sample pointers made below lead into the message just received, so they are used up
    // within the same pass.
    while (process.next(kind, bytes, size)) {
        switch (kind) {
        // The channel count, rate and instance names kept here are what the later Doing and Block
        // messages are read with. The largest block expected counts a gate whether or not one is
        // sent, and a negative block size is taken as 0 so that the unsigned product does not
        // become huge.
        case Message::Begin: {
            const RenderInfo info = wire::decodeInfo(bytes, size);
            channelCount = info.outputNames.size();
            channels.resize(channelCount);
            rate = info.settings.sampleRate;
            instances = info.instanceNames;
            // 16 bytes of head, then each channel and the gate.
            process.expectBlocks(16 + (static_cast<uint64_t>(channelCount) + 1) *
                                          static_cast<uint64_t>(std::max(info.settings.blockSize, 0)) * sizeof(float));
            out.begin(info);
            break;
        }
        case Message::Doing:
            // Blocks wait in the child's buffer; the frames done come at once.
            if (std::string_view(bytes, size) == kRunningBlocks && instances.empty())
                process.describe = [&process, &rate] {
                    return "processing the block from " + frameText(process.counted(), rate);
                };
            // In a patch, the instance whose block it is, with its first frame.
            if (std::string_view(bytes, size) == kRunningBlocks && !instances.empty()) {
                // Undoes the packing of ChannelFeed::running: 524291 / 4096 is frame 128, and the
                // remainder 3 is the instance.
                process.describe = [&process, &rate] {
                    return "processing the block from " + frameText(process.counted() / kPatchCountBase, rate);
                };
                process.describeSubject = [&process, &instances] {
                    const uint64_t k = process.counted() % kPatchCountBase;
                    // A number outside the known instances gives no prefix instead of reading past
                    // the vector.
                    return k < instances.size() ? instances[static_cast<size_t>(k)] + ": " : std::string();
                };
            }
            break;
        case Message::Block: {
            uint64_t first = 0;
            int32_t frames = 0;
            uint16_t count = 0, hasGate = 0;
            // Checked before the head is read, so the copies below stay inside the message.
            if (size < 16) throw RunError("the render's child sent a broken block");
            std::memcpy(&first, bytes, 8);
            std::memcpy(&frames, bytes + 8, 4);
            std::memcpy(&count, bytes + 12, 2);
            std::memcpy(&hasGate, bytes + 14, 2);
            const size_t need = 16 + (static_cast<size_t>(count) + (hasGate ? 1 : 0)) * static_cast<size_t>(frames) * 4;
            // The size must match exactly, because the channel pointers are worked out from count
            // and frames alone. A negative frame count makes need meaningless, but is refused here
            // by its own test.
            if (count != channelCount || frames <= 0 || size != need)
                throw RunError("the render's child sent a broken block");
            const auto *samples = reinterpret_cast<const float *>(bytes + 16);
            // Channels lie one after another, not interleaved: with 64 frames, channel 1 starts at
            // sample 64. The gate, if sent, follows the last channel.
            for (size_t c = 0; c < channelCount; ++c) channels[c] = samples + c * static_cast<size_t>(frames);
            const float *gate = hasGate ? samples + channelCount * static_cast<size_t>(frames) : nullptr;
            out.block(first, frames, channels.data(), gate);
            break;
        }
        case Message::Trace: out.traceLine(std::string(bytes, size)); break;
        case Message::Facts: facts = wire::decodeFacts(bytes, size); break;
        // Kinds without a case here, such as Subject, change nothing in this loop.
        default: break;
        }
    }
    process.finish();
    // Clears the progress line before finishRender prints warnings to the terminal.
    out.end();
    if (!facts)
        throw RunError("the module's process ended its run without the render's results; no output file was written");
    // Goes in front, so it is printed ahead of the warnings the run itself gathered.
    if (const std::string printed = process.printedWarning(); !printed.empty())
        facts->warnings.insert(facts->warnings.begin(), printed);
    finishRender(sinks, *facts, limits.strict);
}

} // namespace

// Passes straight on to renderInChild, which lies in the unnamed namespace and cannot be called
// from other files.
void renderWith(const RenderDriver &drive, const std::vector<std::unique_ptr<OutputSink>> &sinks,
                const RenderLimits &limits) {
    renderInChild(drive, sinks, limits);
}

void render(const std::string &modulePath, const Scenario &scenario,
            const std::vector<std::unique_ptr<OutputSink>> &sinks, bool trace, const RenderLimits &limits) {
    // Capturing by reference is fine here, as renderWith returns only after the driver has done
    // its work.
    renderWith(
        [&](RenderFeed &feed, bool wantsAnnotations) {
            // Announced before the load, so that a hang or crash while loading is reported as
            // such.
            feed.doing("loading the library");
            // Never unloaded: the process ends with it, and the library's own
            // destructors (which may hang or crash) are no part of the render.
            const auto *library = new ModuleLibrary(loadModule(modulePath));
            return driveModule(*library, modulePath, scenario, feed, trace, wantsAnnotations);
        },
        sinks, limits);
}

} // namespace pxhost::render
