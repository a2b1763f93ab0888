/*
 * Plays scripted steps on a module instance and checks what the module does in each call. Session
 * makes the Instance, hangs a Monitor on it as observer, and expects open(), then play(), then
 * close(). The monitor's before hooks note counters and paint the output buffers; its after hooks
 * compare, put the buffers back and report the first broken rule by throwing CheckFailure. Between
 * calls the monitor remembers, for each output, how long its value has been constant and which
 * status was last announced, because the sleep and ST_STATIC rules reach across calls.
 */
#include "pxhost/validate/session.h"

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "pxhost/core/pin_text.h"
#include "pxhost/core/units.h"
#include "pxhost/validate/allocations.h"

namespace pxhost::validate {
namespace {

// Signalling NaNs: arithmetic never makes one, so a frame that still holds
// one after a call was not written by it.
constexpr uint32_t kOutside = 0x7fa0c0deu;   // frames the call does not own
constexpr uint32_t kUnwritten = 0x7fbadbadu; // frames it owns, before the call
constexpr uint32_t kGuard = 0x7f8dead1u;     // the zones around every buffer
// Frames on each side of a buffer, so a guarded buffer of 512 frames spans 544.
constexpr int32_t kGuardFrames = 16;

// Works on the bits of each word, so a change from 0 to -0 or from one NaN to another counts. Xor
// and multiplication by an odd number are both reversible modulo 2^64, so a change to a single
// word always changes the result; changes to several words could in principle cancel out.
uint64_t hashWords(const float *p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) {
        uint32_t w;
        std::memcpy(&w, p + i, sizeof w);
        h = (h ^ w) * 1099511628211ull;
    }
    return h;
}

// Copied as bytes because passing a signalling NaN about as a float may quieten it on some
// processors, and the canaries are compared bit for bit.
void putBits(float *p, uint32_t bits) { std::memcpy(p, &bits, sizeof bits); }
uint32_t getBits(const float *p) {
    uint32_t u;
    std::memcpy(&u, p, sizeof u);
    return u;
}

// The frames [lo, hi) of a block of `blockSize` that process(start, count)
// owns; empty for a call of no frames or fewer.
std::pair<int32_t, int32_t> ownedFrames(int32_t start, int32_t count, int32_t blockSize) {
    // Both ends are clamped into the block, and the sum is taken in 64 bits so that extreme
    // arguments cannot overflow. In a block of 512, process(500, 100) owns [500, 512), process(-4,
    // 10) owns [0, 6), and a start of 600 gives the empty [512, 512).
    const int32_t lo = std::clamp(start, 0, blockSize);
    const int32_t hi =
        count > 0 ? static_cast<int32_t>(std::clamp<int64_t>(int64_t{start} + count, lo, blockSize)) : lo;
    return {lo, hi};
}

// The first field of the record, but the process slot, that differs from
// what makeModule returned; null when none does.
const char *recordChange(const PXModuleInterface &made, const PXModuleInterface &now) {
    if (now.magic != made.magic) return "magic";
    if (now.version != made.version) return "version";
    if (now.hostData != made.hostData) return "hostData";
    if (now.object != made.object) return "object";
    if (now.reserved0 != made.reserved0) return "reserved0";
    if (now.dispatcher != made.dispatcher) return "dispatcher";
    if (now.eventHandler != made.eventHandler) return "eventHandler";
    if (std::memcmp(now.reserved1, made.reserved1, sizeof now.reserved1) != 0) return "reserved1";
    return nullptr;
}

// Equality as a listener to the value would see it: 0 and -0 are the same, and any NaN matches any
// other. The canary tests compare raw bits instead, since there one NaN must be told from another.
bool sameValue(uint32_t a, uint32_t b) {
    if (a == b) return true;
    const float x = std::bit_cast<float>(a), y = std::bit_cast<float>(b);
    return x == y || (x != x && y != y);
}

// A pin as a person finds it on the panel: by name, the index after it.
std::string pinNamed(const ModuleModel &model, const char *kind, int32_t pin) {
    // An index outside the model's pins gives no name, as in "output (pin 99)", so a message about
    // a bad index can still be built.
    const std::string name = pin >= 0 && static_cast<size_t>(pin) < model.pins.size()
                                 ? "\"" + model.pins[static_cast<size_t>(pin)].name + "\" "
                                 : std::string();
    return std::string(kind) + " " + name + "(pin " + std::to_string(pin) + ")";
}

// "10 V (0x3f800000)".
std::string voltsAndBits(uint32_t bits) {
    char hex[16];
    std::snprintf(hex, sizeof hex, " (0x%08x)", bits);
    return formatVoltsWithUnit(std::bit_cast<float>(bits)) + hex;
}

} // namespace

std::string describeSample(float x) { return model::describeSample(x); }

// One step of SplitMix64: the state moves on by a fixed odd number and a mixed copy of it is
// returned. The additions and multiplications are meant to wrap. Changing any constant changes
// what every recorded seed replays.
uint64_t Rng::next() {
    uint64_t z = (m_state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Multiplying b first makes the order of the arguments matter, so (1, 2) and (2, 1) give different
// seeds. With b at 0 the result is simply the second draw of an Rng started from a.
uint64_t mixSeed(uint64_t a, uint64_t b) {
    Rng r(a ^ (b * 0x9e3779b97f4a7c15ull));
    r.next();
    return r.next();
}

// --- Session -------------------------------------------------------------

void schedule(Instance &inst, const ScriptStep &step) {
    // Positions count from the start of the block about to run: with 1024 frames done, position 5
    // is frame 1029. The events must therefore be scheduled before runBlock() moves the count on.
    const uint64_t at = inst.framesDone();
    for (const ScriptEvent &e : step.events) {
        const uint64_t frame = at + static_cast<uint64_t>(e.position);
        switch (e.kind) {
        case ScriptEvent::Value: inst.scheduleValue(frame, e.pin, e.value, e.status); break;
        case ScriptEvent::Enum: inst.scheduleEnum(frame, e.pin, e.enumValue, e.status); break;
        case ScriptEvent::Status: inst.scheduleStatus(frame, e.pin, e.status); break;
        case ScriptEvent::Raw: inst.scheduleEvent(frame, e.raw); break;
        }
    }
}

Session::Session(CheckContext &context, const ModuleModel &model, const SessionSetup &setup)
    : m_context(context), m_model(model), m_setup(setup) {
    InstanceOptions options;
    options.sampleRate = setup.sampleRate;
    options.blockSize = setup.blockSize;
    options.startClock = setup.startClock;
    options.keepAwake = setup.keepAwake;
    options.guardFrames = kGuardFrames;
    options.guardBits = kGuard;
    // Captured before the instance exists, so that whatever makeModule and the set-up calls change
    // in the process shows up against it.
    ProcessState before;
    if (setup.watch.processState) ProcessState::capture(before);
    try {
        // A module that refuses to be made is a finding about the module, so the host's error is
        // turned into a CheckFailure.
        m_instance = std::make_unique<Instance>(context.library(), options);
    } catch (const HostError &e) {
        throw CheckFailure(std::string("the module would not make an instance: ") + e.what());
    }
    m_monitor = std::make_unique<Monitor>(*m_instance, m_model, m_setup, m_context);
    // The monitor needs a finished instance, so the calls made while constructing it pass
    // unobserved. The single expectState() below covers them together, at frame 0.
    m_instance->setObserver(m_monitor.get());
    if (setup.watch.processState) {
        m_monitor->keepState(before);
        m_monitor->expectState("making an instance (makeModule, the sample rate, the block size, the descriptions)", 0);
    }
}

Session::~Session() {
    // Events reach the totals here, once for the whole session, also when a failure ended it
    // early. Frames are added by play() as it goes.
    m_context.stats.events += m_monitor->events();
    // Closing is part of the session: a fault there is reported like any other.
    if (m_instance) m_instance->setObserver(nullptr);
}

// The order matters: the process state is compared right after the module's open, then the
// reference follower is made, so that it is in place for whatever announceInitialStatus() brings
// about.
void Session::open() {
    m_instance->open();
    if (m_setup.watch.processState) m_monitor->expectState("open (dispatcher opcode 0)", m_instance->framesDone());
    m_monitor->startModel();
    m_instance->announceInitialStatus();
}

void Session::close() {
    // Detached first, so the close call runs without the hooks. The process state is the one thing
    // still checked, by asking the monitor directly.
    m_instance->setObserver(nullptr);
    m_instance->close();
    if (m_setup.watch.processState) m_monitor->expectState("close (dispatcher opcode 1)", m_instance->framesDone());
}

void Session::play(const ScriptStep &step) {
    Instance &inst = *m_instance;
    // The frames are counted before the module runs them, so that a fault
    // found in a call leaves the frames it was given in the totals; a call
    // made directly counts as a block does.
    if (step.kind == ScriptStep::Direct) {
        // A direct call may carry a count of zero or less, which adds nothing; cast to unsigned, a
        // count of -1 would add nearly 2^64 frames. Its start and count reach process() as they
        // are, and the step's events are not scheduled.
        if (step.count > 0) m_context.stats.frames += static_cast<uint64_t>(step.count);
        inst.process(step.start, step.count);
        return;
    }
    schedule(inst, step);
    m_context.stats.frames += static_cast<uint64_t>(step.frames);
    inst.runBlock(step.frames);
}

void Session::play(const Script &script) {
    for (const ScriptStep &step : script) play(step);
}

// --- Monitor -------------------------------------------------------------

Monitor::Monitor(Instance &instance, const ModuleModel &model, const SessionSetup &setup, CheckContext &context)
    : m_instance(instance), m_model(model), m_setup(setup), m_context(context) {
    const size_t bs = static_cast<size_t>(setup.blockSize);
    // This and the other per-output vectors are indexed by place in model.outputs, not by pin
    // number. m_inputHashes goes by place in model.signalInputs in the same way.
    m_saved.assign(model.outputs.size(), std::vector<float>(bs));
    // The buffers start as 0.0 throughout, which is one value a block long.
    m_runs.assign(model.outputs.size(), Run{0u, static_cast<uint64_t>(setup.blockSize)});
    m_inputHashes.assign(model.signalInputs.size(), 0);
    m_holds.assign(model.outputs.size(), Hold{});
    m_leaveAlone.assign(model.outputs.size(), 0);
    // Made before open, so that the announcements open makes are held too.
    if (setup.watch.statuses) {
        m_truth = std::make_unique<StatusTruth>(instance, model.outputs);
        m_truthSamples.resize(model.outputs.size());
    }
}

// Without a reference, or with the check switched off, m_reference stays empty and the hooks skip
// the comparison.
void Monitor::startModel() {
    if (m_setup.watch.reference && m_model.reference != nullptr) m_reference = m_model.reference->follower(m_instance);
}

// Does not return: it throws, which is why the cases in afterModuleCall() that end in it have no
// break. The session number and seed are added to the text so that the run can be repeated.
void Monitor::fail(const std::string &what, uint64_t frame) const {
    char where[160];
    std::snprintf(where, sizeof where, ", at frame %llu (%g Hz, block size %d); session %llu of seed %llu",
                  static_cast<unsigned long long>(frame), static_cast<double>(m_setup.sampleRate), m_setup.blockSize,
                  static_cast<unsigned long long>(m_context.currentSession()),
                  static_cast<unsigned long long>(m_context.options().seed));
    throw CheckFailure(what + where, static_cast<int64_t>(m_context.currentSession()), static_cast<int64_t>(frame));
}

void Monitor::afterModuleCall(Instance &inst) {
    // Cleared before any check can throw, and whether or not host calls are watched, so that a
    // failure below is not taken for time spent inside the module.
    Whereabouts &where = m_context.where();
    where.inModule = 0;
    where.returns.fetch_add(1, std::memory_order_relaxed);
    if (!m_setup.watch.hostCalls) return;
    // The frame kept in the whereabouts is signed, so it is held at 0 or above before it becomes
    // an unsigned frame number.
    if (const uint64_t calls = inst.otherThreadCalls(); calls > 0)
        fail("the module called the host from a thread of its own (" + std::to_string(calls) +
                 (calls == 1 ? " call" : " calls") + "); the host answers only on the thread that drives the module",
             static_cast<uint64_t>(std::max<int64_t>(0, m_context.where().frame.load())));
    if (const PXModuleInterface *record = inst.record()) {
        // Compared with the copy kept from makeModule after each observed call, so a change is
        // reported at the call that made it.
        const char *field = recordChange(inst.recordAsMade(), *record);
        if (field != nullptr)
            fail(std::string("the module changed its interface record's ") + field +
                     " after makeModule returned; only the process slot may change",
                 static_cast<uint64_t>(std::max<int64_t>(0, m_context.where().frame.load())));
    }
    const auto &all = inst.breaches();
    // The list keeps growing over the session and m_breachesSeen is the place reached in it, so
    // each breach is judged once. A failing one throws before the index moves on.
    for (; m_breachesSeen < all.size(); ++m_breachesSeen) {
        const Instance::Breach &b = all[m_breachesSeen];
        switch (b.kind) {
        case Instance::Breach::StatusPinOutOfRange:
            // A module without pins gets its own wording, because size() - 1 would wrap to a huge
            // number. With 3 pins the text reads "3 pins (0 to 2)".
            fail("hostSetPinStatus named pin index " + std::to_string(b.detail) + ", outside its " +
                     (inst.pins().empty() ? std::string("pins (it has none)")
                                          : std::to_string(inst.pins().size()) + " pins (0 to " +
                                                std::to_string(inst.pins().size() - 1) + ")"),
                 b.frame);
        case Instance::Breach::EventInPast:
            fail("hostAddEvent stamped an event " + counted(static_cast<unsigned long long>(b.detail), "frame") +
                     " before the current clock; stamps start at the clock",
                 b.frame);
        case Instance::Breach::EventQueueFull:
            fail("hostAddEvent queued more events than the host holds (" + std::to_string(b.detail) + ")", b.frame);
        case Instance::Breach::UnknownStatus:
            fail("hostSetPinStatus announced status " + std::to_string(b.detail) + " on " +
                     pinNamed(m_model,
                              b.pin >= 0 && static_cast<size_t>(b.pin) < m_model.pins.size() &&
                                      m_model.pins[static_cast<size_t>(b.pin)].direction == DR_OUT
                                  ? "output"
                                  : "pin",
                              b.pin) +
                     ", which the host does not know (ST_STATIC 0, ST_ONE_SHOT 1, ST_RUNNING 2)",
                 b.frame);
        case Instance::Breach::EventLinked:
            fail("hostAddEvent handed over an event whose link is not null; the link is the host's, and null in "
                 "every event a module builds",
                 b.frame);
        case Instance::Breach::StatusStampOutside: {
            const bool before = b.detail < 0;
            // The detail is the stamp's offset from the call's first frame. In a call of 64 frames
            // the offsets 0 to 63 are good, 64 is 1 frame past the last and -3 is 3 frames before
            // the first.
            const auto by = static_cast<unsigned long long>(before ? -b.detail : b.detail - b.frames + 1);
            const PinModel *pin = b.pin >= 0 && static_cast<size_t>(b.pin) < m_model.pins.size()
                                      ? &m_model.pins[static_cast<size_t>(b.pin)]
                                      : nullptr;
            const char *status = statusName(b.status);
            fail(std::string("hostSetPinStatus stamped ") + (status != nullptr ? status : "a status") + " on " +
                     pinNamed(m_model, pin != nullptr && pin->direction == DR_OUT ? "output" : "pin", b.pin) + " " +
                     counted(by, "frame") + (before ? " before the first frame" : " past the last frame") +
                     " of the call it was made in (a call of " +
                     counted(static_cast<unsigned long long>(b.frames), "frame") +
                     "); a status holds from a frame of its call: SampleClock() + i for i from 0 to count - 1 in a "
                     "process call, SampleClock() in an event handler",
                 b.frame);
        }
        case Instance::Breach::EventFarAhead:
            // A warning, not a failure, so the session goes on. It is added only while the list is
            // empty, which keeps a module that does this at every event from filling it.
            if (m_context.warnings.empty()) {
                char text[200];
                std::snprintf(text, sizeof text,
                              "hostAddEvent stamped an event %lld frames ahead, 2^31 or more, where a host reading "
                              "the clock's order modulo 2^32 may take it for the past; at frame %llu, session %llu "
                              "of seed %llu",
                              static_cast<long long>(b.detail), static_cast<unsigned long long>(b.frame),
                              static_cast<unsigned long long>(m_context.currentSession()),
                              static_cast<unsigned long long>(m_context.options().seed));
                m_context.warnings.push_back(text);
            }
            break;
        }
    }
}

void Monitor::expectState(const std::string &call, uint64_t frame) {
    ProcessState::capture(m_stateNow);
    const std::string change = describeChange(m_state, m_stateNow);
    if (change.empty()) return;
    // Put back before fail() throws, or the message and everything run after it would work under
    // the module's locale or signals.
    restore(m_state);
    fail(call + " changed " + change +
             "; the host's locale and signals are its own, the module must leave them as "
             "they are",
         frame);
}

// Needs watch.output to be set, and m_outputBefore to come from the before hook of the same call.
// The count only shows that bytes arrived during the call, so nothing else may print between the
// two hooks.
void Monitor::expectNoOutput(const std::string &call, uint64_t frame) {
    const uint64_t now = m_setup.watch.output->size();
    if (now <= m_outputBefore) return;
    const uint64_t n = now - m_outputBefore;
    fail(call + " wrote " + std::to_string(n) + (n == 1 ? " byte" : " bytes") +
             " to standard output or standard error (" + quote(m_setup.watch.output->bytes(m_outputBefore, 200), 48) +
             "); that is I/O on the audio thread, which can wait as long as the terminal or pipe takes",
         frame);
}

// A request shows as a rise in the instance's counter since before the call. A run goes on across
// blocks, so with a block size of 256 a length of 100 means the older 156 frames of the buffer are
// not known to hold the same value, and the request fails.
void Monitor::checkSleepRequest(Instance &inst, uint64_t before, const char *where, uint64_t frame) {
    if (!m_setup.watch.sleep || inst.sleepRequests() <= before) return;
    const auto bs = static_cast<uint64_t>(m_setup.blockSize);
    for (size_t k = 0; k < m_model.outputs.size(); ++k)
        if (m_runs[k].length < bs)
            fail(std::string("asked for sleep ") + where + " while the buffer of " +
                     pinNamed(m_model, "output", m_model.outputs[k]) + ", " + counted(bs, "frame") +
                     ", holds more than one value: only its last " + counted(m_runs[k].length, "frame") +
                     " are one; the host repeats the whole buffer while the module sleeps, so a module may ask "
                     "for sleep only when every frame of it holds one value",
                 frame);
}

void Monitor::beforeProcess(Instance &inst, int32_t start, int32_t count) {
    m_sleepBefore = inst.sleepRequests();
    // Called ahead of fillCanaries(), so the reference sees the output buffers before they are
    // painted over.
    if (m_reference) m_reference->beforeProcess(inst, start, count);
    Whereabouts &where = m_context.where();
    where.frame = static_cast<int64_t>(inst.framesDone()) + std::clamp(start, 0, m_setup.blockSize);
    where.sampleRate.store(m_setup.sampleRate, std::memory_order_relaxed);
    if (m_setup.watch.ownership) fillCanaries(inst, start, count);
    if (m_setup.watch.output) m_outputBefore = m_setup.watch.output->size();
    where.inModule = 1;
    // Last, so that only the module's call is counted.
    if (m_setup.watch.allocations) {
        m_allocationsBefore = allocations::count();
        allocations::setCounting(true);
    }
}

// Prepares the buffers so that afterProcess() can tell what the call touched. In a block of 8,
// process(2, 3) finds frames 2 to 4 painted kUnwritten and frames 0, 1 and 5 to 7 painted
// kOutside. Outputs held at ST_STATIC keep their own samples in the owned frames.
void Monitor::fillCanaries(Instance &inst, int32_t start, int32_t count) {
    const int32_t bs = m_setup.blockSize;
    const size_t whole = static_cast<size_t>(bs + 2 * kGuardFrames);
    // Inputs cannot be painted, as the module has to read them, so a hash stands in. It spans the
    // guard zones too, so a write just beside an input buffer is noticed as well.
    for (size_t k = 0; k < m_model.signalInputs.size(); ++k)
        m_inputHashes[k] = hashWords(inst.guardedBuffer(m_model.signalInputs[k]), whole);
    const auto [lo, hi] = ownedFrames(start, count, bs);
    // The announcements so far, the module's open and event handlers' among
    // them: an output announced ST_STATIC keeps its frames as the module left
    // them, and those it leaves alone must hold the static value already.
    const size_t heard = inst.announcements().size();
    hear(inst, heard);
    // Marks where this call's own announcements will begin, for checkLeftAlone().
    m_heardBefore = heard;
    for (size_t k = 0; k < m_model.outputs.size(); ++k) {
        float *buf = inst.buffer(m_model.outputs[k]);
        const bool leave = m_holds[k].status == ST_STATIC;
        m_leaveAlone[k] = leave ? 1 : 0;
        for (int32_t p = 0; p < bs; ++p) {
            if (p >= lo && p < hi) {
                // Kept without painting: the module may rely on this sample staying, and the copy
                // later shows whether the call rewrote it.
                if (leave) m_saved[k][static_cast<size_t>(p)] = buf[p];
                else putBits(buf + p, kUnwritten);
            } else {
                // Saved because these samples belong to other calls of the block; afterProcess()
                // puts them back once it has seen that the paint is intact.
                m_saved[k][static_cast<size_t>(p)] = buf[p];
                putBits(buf + p, kOutside);
            }
        }
    }
}

void Monitor::hear(Instance &inst, size_t upTo) {
    const auto &all = inst.announcements();
    // Each run of hear() has its own number, stored in the hold, which tells announcements taken
    // together from those of an earlier run.
    ++m_hearing;
    for (; m_heard < upTo; ++m_heard) {
        const Instance::Announcement &a = all[m_heard];
        const auto at = std::find(m_model.outputs.begin(), m_model.outputs.end(), a.pin);
        // Announcements on pins that are not outputs are passed over; there is no buffer to hold
        // them to.
        if (at == m_model.outputs.end()) continue;
        // Within one run, ST_RUNNING stamped at frame 40 followed by ST_STATIC stamped at 30
        // leaves the hold at 40; with equal stamps the later announcement wins. A new hold starts
        // with its value unknown.
        Hold &h = m_holds[static_cast<size_t>(at - m_model.outputs.begin())];
        // A later call's announcement replaces an earlier one's, whatever
        // their frames (a call made outside any block goes over frames again);
        // within one call the latest by frame, as a call may stamp out of
        // order.
        if (h.status < 0 || h.heard != m_hearing || a.frame >= h.frame)
            h = Hold{a.status, a.frame, false, 0, m_hearing};
    }
}

// An output announced ST_STATIC before the call may keep frames of the call
// as they were, up to its next announcement: those must hold the value the
// status holds (the sample at its frame). A frame that holds what it held
// before the call and something else is one the module left stale.
void Monitor::checkLeftAlone(Instance &inst, int32_t lo, int32_t hi, const char *range) {
    const uint64_t callFrame = inst.callFrame();
    // Turns a session frame into a buffer position, kept within the call. With the call's first
    // frame 1000 at position 10 and hi at 64, frame 1005 is position 15, frame 990 gives 10 and
    // frame 1100 gives 64.
    const auto position = [&](uint64_t frame) {
        if (frame <= callFrame) return lo;
        return static_cast<int32_t>(
            std::min<uint64_t>(static_cast<uint64_t>(lo) + (frame - callFrame), static_cast<uint64_t>(hi)));
    };
    const auto &all = inst.announcements();
    for (size_t k = 0; k < m_model.outputs.size(); ++k) {
        if (m_leaveAlone[k] == 0) continue;
        const int32_t pin = m_model.outputs[k];
        const Hold &h = m_holds[k];
        int32_t until = hi;
        // The old status covers the call only up to the first new announcement on the pin, so the
        // earliest one is sought, whatever order they were made in.
        for (size_t i = m_heardBefore; i < all.size(); ++i)
            if (all[i].pin == pin) until = std::min(until, position(all[i].frame));
        const float *buf = inst.buffer(pin);
        uint32_t held = h.bits;
        if (!h.valueKnown) {
            // Announced at this call's first frame (in open, or in the event
            // handler just before): the status holds that frame's value.
            const int32_t at = position(h.frame);
            // Nothing to compare with when the hold began before this call and its value was not
            // read then, or when a new announcement takes over at or before the hold's own frame.
            if (h.frame < callFrame || at >= until) continue;
            held = getBits(buf + at);
        }
        for (int32_t p = lo; p < until; ++p) {
            const uint32_t bits = getBits(buf + p);
            // Different bits mean the call wrote the frame, which is not this check's concern. The
            // same bits count as left alone, even if the module wrote them again, and are fine
            // when they equal the held value. A frame still at 0.5 under a static 0 fails.
            if (bits != getBits(&m_saved[k][static_cast<size_t>(p)]) || sameValue(bits, held)) continue;
            fail(std::string(range) + " left frame " + std::to_string(p) + " of " + pinNamed(m_model, "output", pin) +
                     " as it was, " + voltsAndBits(bits) + ", under the ST_STATIC announced at frame " +
                     std::to_string(h.frame) + ", which holds " + voltsAndBits(held) +
                     "; a call may leave a frame of an output unwritten only while the output is announced "
                     "ST_STATIC and the frame holds that value from the module's own earlier writes",
                 callFrame + static_cast<uint64_t>(p - lo));
        }
    }
}

void Monitor::afterProcess(Instance &inst, int32_t start, int32_t count) {
    uint64_t allocated = 0;
    if (m_setup.watch.allocations) {
        // Switched off before anything else, so that the strings built by the checks are not
        // charged to the module.
        allocations::setCounting(false);
        allocated = allocations::count() - m_allocationsBefore;
    }
    afterModuleCall(inst);
    const int32_t bs = m_setup.blockSize;
    // The session frame at position 0 of the buffer, so position p is reported as base + p.
    const uint64_t base = inst.framesDone();
    const auto [lo, hi] = ownedFrames(start, count, bs);
    char range[64];
    std::snprintf(range, sizeof range, "process(%d, %d)", start, count);
    if (m_setup.watch.output) expectNoOutput(range, base + static_cast<uint64_t>(lo));
    if (m_setup.watch.processState) expectState(range, base + static_cast<uint64_t>(lo));
    if (allocated > 0)
        fail(std::string(range) + " allocated memory " + std::to_string(allocated) +
                 (allocated == 1 ? " time" : " times") + " (malloc or new); a process call must not allocate",
             base + static_cast<uint64_t>(lo));

    if (m_setup.watch.ownership) {
        const size_t whole = static_cast<size_t>(bs + 2 * kGuardFrames);
        for (size_t k = 0; k < m_model.outputs.size(); ++k) {
            const int32_t pin = m_model.outputs[k];
            const Instance::GuardDamage damage = inst.checkGuardZones(pin);
            if (damage.before > 0)
                fail(std::string(range) + " wrote " + counted(static_cast<unsigned long long>(damage.before), "float") +
                         " before the start of the buffer of " + pinNamed(m_model, "output", pin),
                     base);
            // The reported frame takes damage.after as a distance from the end: in a block of 64,
            // a value of 3 gives base + 66.
            if (damage.after > 0)
                fail(std::string(range) + " wrote past the end of the buffer of " + pinNamed(m_model, "output", pin) +
                         " (block size " + std::to_string(bs) + ")",
                     base + static_cast<uint64_t>(bs + damage.after - 1));
            float *buf = inst.buffer(pin);
            for (int32_t p = 0; p < bs; ++p) {
                const uint32_t bits = getBits(buf + p);
                if (p >= lo && p < hi) {
                    // Outputs held at ST_STATIC were not painted, so they pass here and are left
                    // to checkLeftAlone().
                    if (bits == kUnwritten)
                        fail(std::string(range) + " left frame " + std::to_string(p) + " of " +
                                 pinNamed(m_model, "output", pin) + " unwritten",
                             base + static_cast<uint64_t>(p));
                } else if (bits != kOutside) {
                    fail(std::string(range) + " wrote frame " + std::to_string(p) + " of " +
                             pinNamed(m_model, "output", pin) + ", which the call does not own",
                         base + static_cast<uint64_t>(p));
                }
            }
            // Restored only after the test above, since the paint is what reveals a stray write.
            // Without it the rest of the block would keep the canary values.
            for (int32_t p = 0; p < bs; ++p)
                if (p < lo || p >= hi) buf[p] = m_saved[k][static_cast<size_t>(p)];
        }
        // Must come before hear(), which overwrites the statuses that were in force when the call
        // began.
        checkLeftAlone(inst, lo, hi, range);
        // This call's announcements; a static value is known once a call
        // has written (or kept) the frame it was announced at.
        hear(inst, inst.announcements().size());
        const uint64_t callFrame = inst.callFrame();
        for (size_t k = 0; k < m_model.outputs.size(); ++k) {
            Hold &h = m_holds[k];
            if (h.status != ST_STATIC || h.valueKnown || h.frame < callFrame) continue;
            // With lo at 10 and the call starting at frame 1010, a status stamped at 1020 is read
            // from position 20. A stamp at or past hi stays unknown and is tried again after the
            // next call.
            const uint64_t at = static_cast<uint64_t>(lo) + (h.frame - callFrame);
            if (at >= static_cast<uint64_t>(hi)) continue;
            h.bits = getBits(inst.buffer(m_model.outputs[k]) + at);
            h.valueKnown = true;
        }
        // A hash tells that something changed but not where, so the failure names the start of the
        // block.
        for (size_t k = 0; k < m_model.signalInputs.size(); ++k)
            if (hashWords(inst.guardedBuffer(m_model.signalInputs[k]), whole) != m_inputHashes[k])
                fail(std::string(range) + " wrote into the buffer of " +
                         pinNamed(m_model, "input", m_model.signalInputs[k]),
                     base);
    }

    for (size_t k = 0; k < m_model.outputs.size(); ++k) {
        const int32_t pin = m_model.outputs[k];
        const float *buf = inst.buffer(pin);
        Run &run = m_runs[k];
        for (int32_t p = lo; p < hi; ++p) {
            const float x = buf[p];
            if (m_setup.watch.finite && !std::isfinite(x))
                fail(pinNamed(m_model, "output", pin) + " is " + describeSample(x) +
                         " although every input lies in the panel's range",
                     base + static_cast<uint64_t>(p));
            const uint32_t bits = std::bit_cast<uint32_t>(x);
            // Values count as equal by sameValue(), so a stretch mixing 0 and -0, or different
            // NaNs, is one run. Any other change starts again at 1, and the run carries on from
            // call to call.
            if (run.length > 0 && sameValue(bits, run.bits)) {
                ++run.length;
            } else {
                run.bits = bits;
                run.length = 1;
            }
            // The recording, the rest point and the last value follow the first output alone.
            if (k == 0) {
                if (m_setup.watch.record) m_recording.push_back(bits);
                // The frame after the latest non-zero sample: one at frame 499 sets 500. A NaN
                // counts as non-zero, -0 as zero.
                if (x != 0.0f) m_restSince = base + static_cast<uint64_t>(p) + 1;
                m_lastValue = x;
            }
        }
    }
    // Placed after the loop because the runs must include the frames this call has just written.
    checkSleepRequest(inst, m_sleepBefore, "in a process call", base + static_cast<uint64_t>(hi));
    if (m_truth && hi > lo) {
        // Each pointer is moved on by lo, so index 0 is the first frame the call owns, matching
        // the frame passed to scan().
        for (size_t k = 0; k < m_model.outputs.size(); ++k) m_truthSamples[k] = inst.buffer(m_model.outputs[k]) + lo;
        m_truth->scan(inst, base + static_cast<uint64_t>(lo), m_truthSamples.data(), hi - lo);
        if (const auto &lie = m_truth->lie())
            fail(describeLie(*lie, pinNamed(m_model, "output", lie->pin),
                             [](uint64_t f) { return "frame " + std::to_string(f); }) +
                     "; a status is a promise the host acts on (a module reading the pin stops reading its "
                     "samples), so it must be true of every frame until the next announcement",
                 lie->frame);
    }

    // Comes last, when the buffers are restored and the module's own rules have held.
    if (m_reference)
        if (const auto d = m_reference->afterProcess(inst, start, count, lo, hi, range)) fail(d->what, d->frame);
}

// Lighter than beforeProcess(): no buffers are painted and allocations are not counted around an
// event handler.
void Monitor::beforeEvent(Instance &inst, const PXEvent &) {
    m_sleepBeforeEvent = inst.sleepRequests();
    if (m_setup.watch.output) m_outputBefore = m_setup.watch.output->size();
    Whereabouts &where = m_context.where();
    where.frame = static_cast<int64_t>(inst.framesDone() + (inst.sampleClock() - inst.blockStartClock()));
    where.sampleRate.store(m_setup.sampleRate, std::memory_order_relaxed);
    where.inModule = 1;
}

void Monitor::afterEvent(Instance &inst, const PXEvent &event) {
    afterModuleCall(inst);
    if (m_setup.watch.output || m_setup.watch.processState) {
        // The module's clock can start anywhere, so its distance from the block's start is added
        // to the frames done: with 1000 done, a block starting at clock 5000 and the clock at
        // 5030, the event is at frame 1030.
        const uint64_t frame = inst.framesDone() + (inst.sampleClock() - inst.blockStartClock());
        if (m_setup.watch.output) expectNoOutput("its event handler", frame);
        if (m_setup.watch.processState) expectState("its event handler", frame);
    }
    // A handler's request is judged by the runs left from earlier process calls, as no frames are
    // taken in here.
    checkSleepRequest(inst, m_sleepBeforeEvent, "from its event handler",
                      inst.framesDone() + (inst.sampleClock() - inst.blockStartClock()));
    // Counted after the checks above, so an event that fails one of them is not in the total.
    ++m_events;
    if (m_reference)
        if (const auto d = m_reference->afterEvent(inst, event)) fail(d->what, d->frame);
}

} // namespace pxhost::validate
