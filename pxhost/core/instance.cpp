#include "instance.h"
#include "units.h"
#include "host_work.h"
#include "module_returns.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pxhost {
namespace {

void *indexAsPointer(int32_t index) { return reinterpret_cast<void *>(static_cast<intptr_t>(index)); }

} // namespace

const char *statusName(int32_t status) {
    switch (status) {
    case ST_STATIC: return "ST_STATIC";
    case ST_ONE_SHOT: return "ST_ONE_SHOT";
    case ST_RUNNING: return "ST_RUNNING";
    default: return nullptr;
    }
}

Instance::Instance(const ModuleLibrary &library, const InstanceOptions &options) : m_options(options) {
    if (options.blockSize <= 0) throw HostError("block size must be positive");
    if (options.guardFrames < 0) throw HostError("guard zone must not be negative");
    m_trace.enabled = options.trace;
    m_trace.process = options.traceProcess;
    m_clock = options.startClock;
    m_blockStart = options.startClock;

    if (library.makeModule() == nullptr) throw HostError("library has no makeModule");
    m_record = library.makeModule()(0, 1, &Instance::pxaudioMaster, reinterpret_cast<intptr_t>(this));
    returnedFromModule(ModuleCode::MakeModule);
    if (m_record == nullptr) throw HostError("makeModule(0, 1) created no instance");
    if (m_record->magic != PX_MODULE_MAGIC || m_record->dispatcher == nullptr) {
        const bool magic = m_record->magic == PX_MODULE_MAGIC;
        m_record = nullptr; // not a record we can speak to, nor safely close
        throw HostError(magic ? "makeModule returned a record with a null dispatcher"
                              : "makeModule returned a record without the module magic");
    }
    m_recordAsMade = *m_record;

    // From here the module exists: a set-up that fails closes it again, as
    // the destructor of a half-built instance never runs.
    try {
        dispatch(modSetSampleRate, 0, 0, nullptr, options.sampleRate);
        dispatch(modSetBlockSize, 0, options.blockSize);
        readDescriptions();
        allocatePins();
    } catch (...) {
        close();
        throw;
    }
}

Instance::~Instance() { close(); }

void Instance::readDescriptions() {
    const auto describe = [this](int32_t i, PXPinProperties &p) {
        return dispatch(modGetPinProperties, i, 0, &p) != 0;
    };
    if (!readPinDescriptions(describe, m_options.pinCount, m_pins))
        throw HostError("the module describes more than " + std::to_string(kMaxPinDescriptions) +
                        " pins (getPinProperties answers every index), the most a host reads");
}

void Instance::allocatePins() {
    const size_t n = m_pins.size();
    if (m_options.checkStorage) m_options.checkStorage(n, m_options.blockSize);
    m_storage.resize(n);
    m_values.assign(n, 0.0f);
    m_enums.assign(n, 0);
    m_statuses.assign(n, ST_STATIC);
    m_refill.reserve(n * 4);
    const auto guard = static_cast<size_t>(m_options.guardFrames);
    const auto block = static_cast<size_t>(m_options.blockSize);
    for (size_t k = 0; k < n; ++k) {
        const PinInfo &pin = m_pins[k];
        if (pin.datatype == DT_FSAMPLE) {
            // Inputs start at their default text, read as volts: 10 V is 1.0.
            const float initial = pin.direction == DR_IN ? sampleFromVolts(leadingReal(pin.defaultText.c_str())) : 0.0f;
            m_storage[k].resize(guard + block + guard);
            float *const all = m_storage[k].data();
            for (size_t i = 0; i < guard; ++i) {
                std::memcpy(all + i, &m_options.guardBits, sizeof(float));
                std::memcpy(all + guard + block + i, &m_options.guardBits, sizeof(float));
            }
            std::fill_n(all + guard, block, initial);
            m_values[k] = initial;
        } else if (pin.datatype == DT_ENUM) {
            m_enums[k] = static_cast<int16_t>(std::strtol(pin.defaultText.c_str(), nullptr, 10));
        }
        publishVariable(static_cast<int32_t>(k));
    }
}

void Instance::publishVariable(int32_t k) {
    publishPinVariable(m_pins[static_cast<size_t>(k)], buffer(k), m_enums[static_cast<size_t>(k)]);
}

void Instance::open() {
    m_callFrame = m_frame;
    dispatch(modOpen);
    m_opened = true;
}

void Instance::announceInitialStatus() {
    for (const PinInfo &pin : m_pins) {
        // A pin the module described nothing for was never made by it.
        if (pin.direction != DR_IN || pin.description < 0) continue;
        const auto k = static_cast<size_t>(pin.index);
        int32_t status = streamed(pin.index) ? ST_RUNNING : ST_STATIC;
        if (k < m_initialStatus.size() && m_initialStatus[k] >= 0) status = m_initialStatus[k];
        PXEvent e{m_clock, EV_PIN_STATUS, status, 0, indexAsPointer(pin.index), nullptr};
        deliver(e);
    }
}

void Instance::setInitialStatus(int32_t pin, int32_t status) {
    if (pin < 0 || static_cast<size_t>(pin) >= m_pins.size()) throw HostError("no such pin");
    if (m_initialStatus.size() < m_pins.size()) m_initialStatus.resize(m_pins.size(), -1);
    m_initialStatus[static_cast<size_t>(pin)] = status;
}

void Instance::setStreamed(int32_t pin, bool on) {
    if (pin < 0 || static_cast<size_t>(pin) >= m_pins.size() || m_pins[static_cast<size_t>(pin)].direction != DR_IN ||
        m_pins[static_cast<size_t>(pin)].datatype != DT_FSAMPLE)
        throw HostError("only a signal input can be streamed");
    if (m_streamed.size() < m_pins.size()) m_streamed.resize(m_pins.size(), 0);
    m_streamed[static_cast<size_t>(pin)] = on ? 1 : 0;
    if (on) std::erase(m_refill, pin);
}

bool Instance::streamed(int32_t pin) const {
    return pin >= 0 && static_cast<size_t>(pin) < m_streamed.size() && m_streamed[static_cast<size_t>(pin)] != 0;
}

void Instance::close() {
    if (m_record == nullptr) return;
    dispatch(modClose);
    m_record = nullptr;
}

intptr_t Instance::dispatch(int32_t opcode, int32_t index, int32_t value, void *ptr, float opt) {
    if (m_record == nullptr) return 0;
    PXModuleInterface *record = m_record;
    if (opcode == modClose) m_record = nullptr;
    // Entered before the call, so that the host calls the module makes while
    // it runs follow it; the result is filled in afterwards.
    size_t entry = 0;
    if (m_trace.enabled) {
        TraceEntry e{};
        e.kind = TraceEntry::Dispatch;
        e.clock = m_clock;
        e.opcode = opcode;
        e.index = index;
        e.value = value;
        e.ptr = reinterpret_cast<intptr_t>(ptr);
        e.opt = opt;
        entry = m_trace.entries.size();
        m_trace.entries.push_back(e);
    }
    const intptr_t result = record->dispatcher(record, opcode, index, value, ptr, opt);
    returnedFromModule(ModuleCode::Dispatcher, opcode);
    if (m_trace.enabled && entry < m_trace.entries.size()) m_trace.entries[entry].result = result;
    return result;
}

void Instance::deliver(PXEvent event) {
    if (m_record == nullptr || m_record->eventHandler == nullptr) return;
    m_asleep = false; // an event wakes a sleeping instance
    if (m_trace.enabled) {
        TraceEntry e{};
        e.kind = TraceEntry::Event;
        e.clock = m_clock;
        e.event = event;
        m_trace.entries.push_back(e);
    }
    if (m_observer != nullptr) m_observer->beforeEvent(*this, event);
    m_record->eventHandler(m_record->object, &event);
    returnedFromModule(ModuleCode::EventHandler);
    if (m_observer != nullptr) m_observer->afterEvent(*this, event);
}

void Instance::process(int32_t start, int32_t count) {
    if (m_record == nullptr) return;
    // Read the slot afresh: the module may have switched functions.
    PXProcessFn fn = m_record->process;
    ++m_processCalls;
    if (m_trace.enabled && m_trace.process) {
        TraceEntry e{};
        e.kind = TraceEntry::Process;
        e.clock = m_clock;
        e.function = fn;
        e.start = start;
        e.count = count;
        m_trace.entries.push_back(e);
    }
    if (m_observer != nullptr) m_observer->beforeProcess(*this, start, count);
    if (fn != nullptr) {
        m_callCount = std::max(count, 0);
        fn(m_record->object, start, count);
        m_callCount = 0;
        returnedFromModule(ModuleCode::Process);
    }
    if (m_observer != nullptr) m_observer->afterProcess(*this, start, count);
}

void Instance::runBlock(int32_t frames) {
    if (frames <= 0 || frames > m_options.blockSize) throw HostError("block length out of range");
    m_blockStart = m_clock;
    for (int32_t pin : m_refill) std::fill_n(buffer(pin), m_options.blockSize, m_values[static_cast<size_t>(pin)]);
    m_refill.clear();

    auto span = [&](int32_t from, int32_t to) {
        if (to <= from) return;
        m_clock = m_blockStart + static_cast<uint32_t>(from);
        m_callFrame = m_frame + static_cast<uint64_t>(from);
        if (!m_asleep) process(from, to - from);
    };

    // Split the block at every event due in it. Events the module queues
    // while this runs (from a process call or from an event) join the queue
    // and are split at in turn; one due at the block's end frame belongs to
    // the next block, whose first frame that is.
    const uint64_t end = m_frame + static_cast<uint64_t>(frames);
    int32_t position = 0;
    for (;;) {
        while (!queueEmpty() && nextFrame() < end && nextFrame() <= m_frame + static_cast<uint64_t>(position)) {
            const Pending pending = popPending();
            deliverPending(pending, position);
        }
        if (position >= frames) break;
        int32_t to = frames;
        if (!queueEmpty() && nextFrame() < end) to = static_cast<int32_t>(nextFrame() - m_frame);
        span(position, to);
        position = to;
    }

    m_frame += static_cast<uint64_t>(frames);
    m_clock = m_options.startClock + static_cast<uint32_t>(m_frame);
    m_callFrame = m_frame;
}

void Instance::run(uint64_t frames) {
    while (frames > 0) {
        const auto n = static_cast<int32_t>(std::min<uint64_t>(frames, static_cast<uint64_t>(m_options.blockSize)));
        runBlock(n);
        frames -= static_cast<uint64_t>(n);
    }
}

void Instance::deliverPending(const Pending &pending, int32_t position) {
    // The clock reads the event's own frame while it is delivered. That is
    // `position`, except for an event the module queued during a process call
    // for a frame that call had already covered: it goes out right after the
    // call, still at its time stamp, the frames since then being done.
    const uint64_t frame = std::min(pending.frame, m_frame + static_cast<uint64_t>(position));
    m_clock = m_blockStart + static_cast<uint32_t>(frame - m_frame);
    m_callFrame = frame;
    switch (pending.kind) {
    case Pending::Value: fillFrom(pending.pin, position, pending.value); break;
    case Pending::Enum:
        m_enums[static_cast<size_t>(pending.pin)] = pending.enumValue;
        publishVariable(pending.pin);
        break;
    default: break;
    }
    if (pending.kind == Pending::Raw) {
        deliver(pending.event);
    } else {
        PXEvent e{m_clock, EV_PIN_STATUS, pending.event.value1, 0, indexAsPointer(pending.pin), nullptr};
        deliver(e);
    }
}

void Instance::fillFrom(int32_t pin, int32_t position, float value) {
    const auto k = static_cast<size_t>(pin);
    m_values[k] = value;
    if (m_pins[k].datatype != DT_FSAMPLE || streamed(pin)) return;
    float *samples = buffer(pin);
    // The rest of this block's buffer; the whole buffer stays at the new
    // value for every later block, as the frames before `position` have
    // been consumed already.
    std::fill(samples + position, samples + m_options.blockSize, value);
    m_refill.push_back(pin);
}

namespace {

// Delivery order: by frame, then by the order of adding. Sequences are
// unique, so this is a strict order and every queue that follows it hands
// out the events in one and the same order.
template <typename A, typename B> bool deliveredBefore(const A &a, const B &b) {
    return a.frame != b.frame ? a.frame < b.frame : a.sequence < b.sequence;
}

// std's heap functions keep the greatest element on top: here the event
// delivered last, so that the top is the next one.
struct DeliveredLater {
    template <typename K> bool operator()(const K &a, const K &b) const { return deliveredBefore(b, a); }
};

// The run's delivered head is dropped once it is at least this long and at
// least half the run, so that a run fed while it drains stays bounded, at
// constant cost per event.
constexpr size_t kRunCompaction = 4096;

} // namespace

void Instance::enqueue(Pending pending) {
    // A frame that has passed is taken as the current one: the host cannot
    // deliver into frames it has processed.
    pending.frame = std::max(pending.frame, m_callFrame);
    pending.sequence = m_sequence++;
    if (m_runHead == m_run.size()) {
        m_run.clear();
        m_runHead = 0;
    }
    // A later sequence sorts after the run's last event at the same frame.
    if (m_run.empty() || pending.frame >= m_run.back().frame) {
        m_run.push_back(pending);
    } else {
        // The heap moves keys only; the event waits in a slot.
        uint32_t slot = 0;
        if (m_freeSlots.empty()) {
            slot = static_cast<uint32_t>(m_slots.size());
            m_slots.push_back(pending);
        } else {
            slot = m_freeSlots.back();
            m_freeSlots.pop_back();
            m_slots[slot] = pending;
        }
        m_heap.push_back(HeapKey{pending.frame, pending.sequence, slot});
        std::push_heap(m_heap.begin(), m_heap.end(), DeliveredLater{});
    }
}

bool Instance::enqueueFromModule(Pending pending) {
    if (m_moduleEvents >= m_options.moduleEventBound) {
        // Once: a module that floods the queue would fill the record too.
        if (!m_queueFullRecorded)
            recordBreach(Breach{Breach::EventQueueFull, m_callFrame, static_cast<int64_t>(m_options.moduleEventBound)});
        m_queueFullRecorded = true;
        return false;
    }
    pending.fromModule = true;
    ++m_moduleEvents;
    enqueue(pending);
    return true;
}

uint64_t Instance::nextFrame() const {
    if (m_runHead == m_run.size()) return m_heap.front().frame;
    if (m_heap.empty() || deliveredBefore(m_run[m_runHead], m_heap.front())) return m_run[m_runHead].frame;
    return m_heap.front().frame;
}

Instance::Pending Instance::popPending() {
    Pending next;
    if (m_runHead < m_run.size() && (m_heap.empty() || deliveredBefore(m_run[m_runHead], m_heap.front()))) {
        next = m_run[m_runHead++];
        if (m_runHead >= kRunCompaction && 2 * m_runHead >= m_run.size()) {
            m_run.erase(m_run.begin(), m_run.begin() + static_cast<std::ptrdiff_t>(m_runHead));
            m_runHead = 0;
        }
    } else {
        std::pop_heap(m_heap.begin(), m_heap.end(), DeliveredLater{});
        const uint32_t slot = m_heap.back().slot;
        m_heap.pop_back();
        next = m_slots[slot];
        if (m_heap.empty()) {
            m_slots.clear();
            m_freeSlots.clear();
        } else {
            m_freeSlots.push_back(slot);
        }
    }
    if (next.fromModule) --m_moduleEvents;
    return next;
}

void Instance::scheduleValue(uint64_t frame, int32_t pin, float value, int32_t status) {
    Pending p{};
    p.frame = frame;
    p.kind = Pending::Value;
    p.pin = pin;
    p.value = value;
    p.event.value1 = status;
    enqueue(p);
}

void Instance::scheduleEnum(uint64_t frame, int32_t pin, int16_t value, int32_t status) {
    Pending p{};
    p.frame = frame;
    p.kind = Pending::Enum;
    p.pin = pin;
    p.enumValue = value;
    p.event.value1 = status;
    enqueue(p);
}

void Instance::scheduleStatus(uint64_t frame, int32_t pin, int32_t status) {
    Pending p{};
    p.frame = frame;
    p.kind = Pending::Status;
    p.pin = pin;
    p.event.value1 = status;
    enqueue(p);
}

void Instance::scheduleEvent(uint64_t frame, const PXEvent &event) {
    Pending p{};
    p.frame = std::max(frame, m_frame);
    p.kind = Pending::Raw;
    p.event = event;
    p.event.time_stamp = m_options.startClock + static_cast<uint32_t>(p.frame);
    enqueue(p);
}

void Instance::setValue(int32_t pin, float value) {
    const auto k = static_cast<size_t>(pin);
    m_values[k] = value;
    if (m_pins[k].datatype == DT_FSAMPLE) std::fill_n(buffer(pin), m_options.blockSize, value);
}

void Instance::setEnum(int32_t pin, int16_t value) {
    m_enums[static_cast<size_t>(pin)] = value;
    publishVariable(pin);
}

float Instance::value(int32_t pin) const { return m_values[static_cast<size_t>(pin)]; }
int16_t Instance::enumValue(int32_t pin) const { return m_enums[static_cast<size_t>(pin)]; }

void Instance::setDisplayUnit(int32_t pin, int32_t unit) {
    if (pin >= 0 && pin < static_cast<int32_t>(m_pins.size())) m_pins[static_cast<size_t>(pin)].unit = unit;
}

int32_t Instance::findPin(const std::string &name) const {
    for (const PinInfo &pin : m_pins)
        if (pin.name == name) return pin.index;
    return -1;
}

const float *Instance::storage(int32_t pin) const {
    if (pin < 0 || static_cast<size_t>(pin) >= m_storage.size() || m_storage[static_cast<size_t>(pin)].empty())
        return nullptr;
    return m_storage[static_cast<size_t>(pin)].data();
}

float *Instance::buffer(int32_t pin) {
    // The storage is this instance's own, and this accessor is not const.
    float *const all = const_cast<float *>(storage(pin));
    return all ? all + m_options.guardFrames : nullptr;
}

const float *Instance::guardedBuffer(int32_t pin) const { return storage(pin); }

Instance::GuardDamage Instance::checkGuardZones(int32_t pin) {
    GuardDamage damage;
    float *const all = const_cast<float *>(storage(pin));
    if (all == nullptr) return damage;
    const int32_t guard = m_options.guardFrames;
    float *const after = all + guard + m_options.blockSize;
    const auto intact = [this](const float *f) {
        uint32_t bits;
        std::memcpy(&bits, f, sizeof bits);
        return bits == m_options.guardBits;
    };
    for (int32_t i = 0; i < guard && damage.before == 0; ++i)
        if (!intact(all + i)) damage.before = guard - i;
    for (int32_t i = 0; i < guard && damage.after == 0; ++i)
        if (!intact(after + i)) damage.after = i + 1;
    for (int32_t i = 0; i < guard; ++i) {
        std::memcpy(all + i, &m_options.guardBits, sizeof(float));
        std::memcpy(after + i, &m_options.guardBits, sizeof(float));
    }
    return damage;
}

int32_t Instance::announcedStatus(int32_t pin) const { return m_statuses[static_cast<size_t>(pin)]; }

intptr_t PX_CDECL Instance::pxaudioMaster(PXModuleInterface *record, int32_t opcode, int32_t index, int32_t value,
                                          void *ptr, float opt) {
    if (record == nullptr) return 0;
    auto *self = reinterpret_cast<Instance *>(record->hostData);
    if (self == nullptr) return 0;
    if (std::this_thread::get_id() != self->m_owner) {
        self->m_otherThreadCalls.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    const intptr_t result = self->answer(opcode, index, value, ptr, opt);
    if (self->m_trace.enabled) {
        TraceEntry e{};
        e.kind = TraceEntry::HostCall;
        e.clock = self->m_clock;
        e.opcode = opcode;
        e.index = index;
        e.value = value;
        e.ptr = reinterpret_cast<intptr_t>(ptr);
        e.opt = opt;
        e.result = result;
        if (opcode == hostAddEvent && ptr != nullptr) std::memcpy(&e.event, ptr, sizeof e.event);
        // What the slot holds when the module says it changed.
        if (opcode == hostProcessFunctionChanged) e.function = record->process;
        self->m_trace.entries.push_back(e);
    }
    return result;
}

void Instance::recordBreach(const Breach &breach) {
    // A module that breaks the contract on every call must not grow the
    // record with the render: the first ones say what and where.
    if (m_breaches.size() < kBreachRecordLimit) m_breaches.push_back(breach);
    ++m_breachCount;
}

intptr_t Instance::answer(int32_t opcode, int32_t index, int32_t value, void *ptr, float) {
    const bool validPin = index >= 0 && static_cast<size_t>(index) < m_pins.size();
    switch (opcode) {
    case hostSetPinStatus: {
        const HostWork hostWork;
        if (!validPin) {
            // Dropped: there is no such pin to hold a status.
            recordBreach(Breach{Breach::StatusPinOutOfRange, m_callFrame, index});
            return 0;
        }
        // Kept as it stands, so that a render shows what the module said.
        if (!knownStatus(value)) recordBreach(Breach{Breach::UnknownStatus, m_callFrame, value, index});
        // The stamp names one of the call's frames, read forward from its
        // first (modulo 2^32, as the clock wraps): a process call covers its
        // count of them, an event or any other call its own frame alone.
        // Frames before the call have been passed on already and frames
        // after it are no call's yet, so a stamp there is a breach; the host
        // takes the status from the call's first frame, as one stamped there.
        const auto stamp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ptr));
        const uint32_t offset = stamp - m_clock;
        const auto frames = static_cast<uint32_t>(std::max(m_callCount, 1));
        uint64_t frame = m_callFrame;
        if (offset < frames) {
            frame += offset;
        } else {
            Breach b{Breach::StatusStampOutside, m_callFrame, static_cast<int32_t>(offset), index};
            b.status = value;
            b.frames = static_cast<int32_t>(frames);
            recordBreach(b);
        }
        m_statuses[static_cast<size_t>(index)] = value;
        m_announcements.push_back(Announcement{frame, index, value, stamp});
        return 0;
    }
    case hostIsPinConnected: return m_connected ? 1 : 0;
    case hostGetSampleClock: return static_cast<intptr_t>(m_clock);
    case hostSendPinMessage: return 0;
    case hostGetPinBuffer: return validPin ? reinterpret_cast<intptr_t>(buffer(index)) : 0;
    case hostGetBlockStartClock: return static_cast<intptr_t>(m_blockStart);
    case hostSleep:
        m_asleep = !m_options.keepAwake;
        ++m_sleepRequests;
        m_sleepFrame = m_callFrame + static_cast<uint64_t>(m_callCount);
        return 0;
    case hostGetPinCount:
        if (m_options.pinCountAnswer) return static_cast<intptr_t>(*m_options.pinCountAnswer);
        return static_cast<intptr_t>(m_pins.size());
    case hostAddEvent: {
        if (ptr == nullptr) return 0;
        const HostWork hostWork;
        Pending p{};
        p.kind = Pending::Raw;
        std::memcpy(&p.event, ptr, sizeof p.event);
        // The link is the host's own field; the event goes out without it.
        if (p.event.link != nullptr) {
            recordBreach(Breach{Breach::EventLinked, m_callFrame,
                                static_cast<int64_t>(reinterpret_cast<intptr_t>(p.event.link))});
            p.event.link = nullptr;
        }
        // Time stamps are read forward from the current clock, modulo 2^32.
        // From 2^31 ahead on that reading is ambiguous: a stamp naming a
        // frame this instance has already run is one in the past, which the
        // contract forbids, and is refused; any other is taken as far ahead,
        // as it says, with a warning.
        const uint32_t ahead = p.event.time_stamp - m_clock;
        if (ahead >= 0x80000000u) {
            const uint64_t behind = 0x100000000ull - ahead;
            if (behind <= m_callFrame) {
                recordBreach(Breach{Breach::EventInPast, m_callFrame, static_cast<int64_t>(behind)});
                return 0;
            }
            recordBreach(Breach{Breach::EventFarAhead, m_callFrame, static_cast<int64_t>(ahead)});
        }
        p.frame = m_callFrame + ahead;
        if (!enqueueFromModule(p)) return 0;
        return 1;
    }
    case hostProcessFunctionChanged: ++m_processFunctionChanges; return 0;
    default: return 0;
    }
}

} // namespace pxhost
