// One module instance driven as the host contract says: creation and set-up,
// pin storage, the sample clock, events delivered at their time stamps by
// splitting blocks, process-function changes and sleep.
#ifndef PXHOST_CORE_INSTANCE_H
#define PXHOST_CORE_INSTANCE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "px_sdk2/PXPinTable.h"
#include "px_sdk2/px_boundary.h"
#include "pxhost/core/module_library.h"
#include "pxhost/core/pin_descriptions.h"
#include "pxhost/core/trace.h"

namespace pxhost {

// The pin statuses the host knows, by name ("ST_RUNNING"); null for any
// other code, which a module may not announce.
const char *statusName(int32_t status);
inline bool knownStatus(int32_t status) { return statusName(status) != nullptr; }

struct InstanceOptions {
    float sampleRate = 44100.0f;
    int32_t blockSize = 1024;
    uint32_t startClock = 0;
    // Pins to create; below 0 means one per description that takes a pin.
    int32_t pinCount = -1;
    // When set, hostGetPinCount answers this instead of the number of pins
    // (to drive a module with a count it must survive, such as a negative one).
    std::optional<int32_t> pinCountAnswer;
    // Floats of guard zone before and after every sample buffer.
    int32_t guardFrames = 0;
    // The bits of every guard float, written as bits so that a signalling
    // NaN stays one.
    uint32_t guardBits = 0;
    // Called with the pin count and block size before any sample buffer is
    // allocated, to refuse a size the caller will not have (by throwing).
    std::function<void(uint64_t pins, int32_t blockSize)> checkStorage;
    bool trace = false;        // record host calls and events
    bool traceProcess = false; // record process calls too
    // Events the module may have waiting in the queue from hostAddEvent;
    // past that, hostAddEvent refuses (returns 0) and the first refusal is
    // recorded as a breach. 2^20 is an event at every frame for 20 s at
    // 48 kHz, far more than a module keeps ahead for its own pins, and caps
    // what a module flooding the queue costs the host at about 90 MB.
    uint32_t moduleEventBound = 1u << 20;
    // The host goes on calling a module that asked for sleep (the request
    // is counted all the same): what the module writes then is what it
    // would have put out had it been awake, for comparison with what a
    // host repeats while it sleeps.
    bool keepAwake = false;
};

class Instance;

// Follows the calls the host makes into the module, one by one: validators
// fill canaries before a process call and check them after it, and models
// of a module step along. The defaults do nothing.
class InstanceObserver {
public:
    virtual ~InstanceObserver() = default;
    virtual void beforeProcess(Instance &, int32_t /*start*/, int32_t /*count*/) {}
    virtual void afterProcess(Instance &, int32_t /*start*/, int32_t /*count*/) {}
    virtual void beforeEvent(Instance &, const PXEvent &) {}
    virtual void afterEvent(Instance &, const PXEvent &) {}
};

// Thrown when the module does not take part (makeModule gives null, ...).
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Instance {
public:
    // Creates the instance (makeModule 0, 1), sends the sample rate and the
    // block size, reads every pin description and allocates pin storage; the
    // inputs take their defaults. The instance is not opened yet.
    Instance(const ModuleLibrary &library, const InstanceOptions &options = {});
    ~Instance(); // closes (opcode 1) unless closed
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    // Opcode 0 with the sample clock at the start clock.
    void open();
    // One status event per input pin, in index order, at the current clock:
    // the host's announcement of its pins' initial state. ST_STATIC, but
    // ST_RUNNING for a streamed pin, and the status set with
    // setInitialStatus, streamed or not, where one was.
    void announceInitialStatus();
    void setInitialStatus(int32_t pin, int32_t status);

    // A streamed input: a signal the host writes into the pin's buffer
    // itself, block by block (through buffer(pin), before runBlock), as it
    // does for a running input. Value changes no longer fill the buffer.
    void setStreamed(int32_t pin, bool streamed = true);
    bool streamed(int32_t pin) const;
    // Opcode 1; the record is gone afterwards.
    void close();

    // Runs one block of `frames` (1 to the block size), delivering every
    // event due in it at its frame; the clock then advances by `frames`.
    // Process calls are skipped while the module sleeps (hostSleep) until an
    // event is delivered to it. An event the module queues during a process
    // call for a frame that call covered goes out right after it, with the
    // clock at its time stamp.
    void runBlock(int32_t frames);
    // Runs whole blocks until `frames` more frames are done.
    void run(uint64_t frames);

    // Host events, at an absolute frame counted from the start clock. A
    // value change takes effect from that frame on; the status event is
    // delivered while the clock equals start clock + frame. Events at one
    // frame go in the order they were added; a frame that has passed counts
    // as the current one. Events the module hands over with hostAddEvent
    // join the same queue at their time stamps, read forward from the clock
    // at the call, modulo 2^32, up to options().moduleEventBound of them
    // waiting at a time.
    void scheduleValue(uint64_t frame, int32_t pin, float value, int32_t status = ST_ONE_SHOT);
    void scheduleEnum(uint64_t frame, int32_t pin, int16_t value, int32_t status = ST_ONE_SHOT);
    void scheduleStatus(uint64_t frame, int32_t pin, int32_t status);
    void scheduleEvent(uint64_t frame, const PXEvent &event);

    // Pin values right now (before open: the initial values).
    void setValue(int32_t pin, float value); // whole buffer
    void setEnum(int32_t pin, int16_t value);
    float value(int32_t pin) const;
    int16_t enumValue(int32_t pin) const;

    // Direct host calls and dispatcher calls, as the host would make them.
    intptr_t dispatch(int32_t opcode, int32_t index = 0, int32_t value = 0, void *ptr = nullptr, float opt = 0.0f);
    void deliver(PXEvent event);                // at the current clock, wakes the instance
    void process(int32_t start, int32_t count); // one process call, whatever the sleep state

    PXModuleInterface *record() const { return m_record; }
    // The record as makeModule returned it: the module may change only its
    // process slot afterwards.
    const PXModuleInterface &recordAsMade() const { return m_recordAsMade; }
    const std::vector<PinInfo> &pins() const { return m_pins; }
    // What the module's model knows of how a pin's values read (PXPinUnit).
    void setDisplayUnit(int32_t pin, int32_t unit);
    int32_t findPin(const std::string &name) const; // -1 if none
    float *buffer(int32_t pin);                     // the block's samples, null for other pins
    const float *guardedBuffer(int32_t pin) const;  // including the guard zones
    // How far into each guard zone of the pin the module wrote: from the
    // first changed float before the buffer to its start, and from its end
    // to the first changed float after it; 0 where a zone holds guardBits
    // throughout. Writes the zones back to guardBits.
    struct GuardDamage {
        int32_t before = 0, after = 0;
    };
    GuardDamage checkGuardZones(int32_t pin);
    const InstanceOptions &options() const { return m_options; }

    uint32_t sampleClock() const { return m_clock; }
    uint32_t blockStartClock() const { return m_blockStart; }
    uint64_t framesDone() const { return m_frame; }
    // Absolute frame of the process call under way (or the last one): the
    // frame its position `start` stands for, the one SampleClock() names.
    uint64_t callFrame() const { return m_callFrame; }
    bool asleep() const { return m_asleep; }
    bool opened() const { return m_opened; }
    uint64_t sleepRequests() const { return m_sleepRequests; }
    uint64_t processCalls() const { return m_processCalls; }
    uint64_t processFunctionChanges() const { return m_processFunctionChanges; }
    // The frame the last sleep request holds from: the frame after the
    // process call that asked, or the frame of the event it asked in.
    uint64_t sleepRequestFrame() const { return m_sleepFrame; }
    // Last status the module announced for each pin, and every announcement.
    int32_t announcedStatus(int32_t pin) const;
    struct Announcement {
        // Absolute frame the status holds from: the frame its stamp names,
        // which is one of the frames of the call it was made in (a process
        // call's first to its last; an event's or another call's own). A
        // stamp outside them is a breach, and the status taken from the
        // call's first frame.
        uint64_t frame;
        int32_t pin;
        int32_t status;
        uint32_t from; // the sample clock the module stamped it with
    };
    const std::vector<Announcement> &announcements() const { return m_announcements; }

    // Calls of the module's that break the host contract. The host refuses
    // or ignores them (nothing is acted on) and records them here, so that a
    // render can fail and the validator can name the frame.
    struct Breach {
        enum Kind : int32_t {
            StatusPinOutOfRange, // hostSetPinStatus on an index outside the pins; detail: the index
            EventInPast,         // hostAddEvent stamped before the current clock; detail: frames behind
            EventQueueFull,      // hostAddEvent past the queue's bound; detail: the bound
            EventFarAhead,       // a stamp 2^31 or more ahead: allowed, but its order is ambiguous
            UnknownStatus,       // hostSetPinStatus with a status the host does not know; detail: the status
            EventLinked,         // hostAddEvent with a non-null link; detail: the link as an integer
            StatusStampOutside,  // hostSetPinStatus stamped outside the call's frames; detail: the stamp
                                 // less the call's first clock, signed; frames: the call's
        } kind;
        uint64_t frame; // absolute frame of the call
        int64_t detail;
        int32_t pin = -1;    // the pin a status named (UnknownStatus, StatusStampOutside)
        int32_t status = -1; // the status it announced (StatusStampOutside)
        int32_t frames = 0;  // the frames of the call it was made in (StatusStampOutside)
        // The host acted on the call as it stands (kept the status, queued
        // the event): a render keeps its files and says so. The others were
        // refused or ignored.
        bool warning() const {
            return kind == EventFarAhead || kind == UnknownStatus || kind == EventLinked || kind == StatusStampOutside;
        }
    };
    // The first kBreachRecordLimit breaches; breachCount() counts them all.
    const std::vector<Breach> &breaches() const { return m_breaches; }
    uint64_t breachCount() const { return m_breachCount; }
    // Host calls made from a thread other than the one that made this
    // instance and drives it. The host's state is that thread's alone, so
    // such a call is refused (answered 0) and only counted, without a lock.
    uint64_t otherThreadCalls() const { return m_otherThreadCalls.load(std::memory_order_relaxed); }
    static constexpr size_t kBreachRecordLimit = 256;

    Trace &trace() { return m_trace; }
    // Told of every process call and every delivered event; null for none.
    // The observer must outlive the instance's calls.
    void setObserver(InstanceObserver *observer) { m_observer = observer; }
    // Answer to hostIsPinConnected; every pin is connected unless set.
    void setConnected(bool connected) { m_connected = connected; }

    // The host callback; the record's hostData names the instance.
    static intptr_t PX_CDECL pxaudioMaster(PXModuleInterface *record, int32_t opcode, int32_t index, int32_t value,
                                           void *ptr, float opt);

private:
    struct Pending {
        uint64_t frame;
        uint64_t sequence;
        enum Kind : int32_t { Status, Value, Enum, Raw } kind;
        int32_t pin;
        float value;
        int16_t enumValue;
        bool fromModule; // counted against the module's bound until delivered
        PXEvent event;
    };

    void recordBreach(const Breach &breach);
    intptr_t answer(int32_t opcode, int32_t index, int32_t value, void *ptr, float opt);
    void readDescriptions();
    void allocatePins();
    void publishVariable(int32_t pin);
    void enqueue(Pending pending);
    bool enqueueFromModule(Pending pending); // false when refused at the bound
    bool queueEmpty() const { return m_runHead == m_run.size() && m_heap.empty(); }
    uint64_t nextFrame() const; // of the next event; the queue holds one
    Pending popPending();
    void fillFrom(int32_t pin, int32_t position, float value);
    void deliverPending(const Pending &pending, int32_t position);
    // The pin's storage, guard zones included; null for pins without a buffer.
    const float *storage(int32_t pin) const;

    InstanceOptions m_options;
    PXModuleInterface *m_record = nullptr;
    PXModuleInterface m_recordAsMade{};
    std::vector<PinInfo> m_pins;
    std::vector<std::vector<float>> m_storage; // per pin, guard zones included
    std::vector<float> m_values;               // current input value per pin
    std::vector<int16_t> m_enums;
    std::vector<int32_t> m_statuses;
    std::vector<int32_t> m_initialStatus; // per pin, for announceInitialStatus; -1 unset
    std::vector<uint8_t> m_streamed;      // per pin: the host writes the buffer
    std::vector<Announcement> m_announcements;
    std::vector<Breach> m_breaches;
    uint64_t m_breachCount = 0;
    std::thread::id m_owner = std::this_thread::get_id();
    std::atomic<uint64_t> m_otherThreadCalls{0};
    // The queue, delivered in (frame, sequence) order. Events that do not
    // fall before the last one of the run are appended to it (a scenario
    // lists its events in frame order, so that is nearly all of them) and
    // taken from its head; the others wait in slots, their keys in a binary
    // heap. The next event is the earlier of the run's head and the heap's
    // top. Scheduling and delivery cost O(log n) at most, O(1) in order.
    std::vector<Pending> m_run;
    size_t m_runHead = 0;
    struct HeapKey {
        uint64_t frame;
        uint64_t sequence;
        uint32_t slot; // in m_slots
    };
    std::vector<HeapKey> m_heap;
    std::vector<Pending> m_slots; // the heap's events; a slot is reused once delivered
    std::vector<uint32_t> m_freeSlots;
    uint32_t m_moduleEvents = 0; // queued with hostAddEvent, not yet delivered
    bool m_queueFullRecorded = false;
    std::vector<int32_t> m_refill; // inputs whose whole buffer takes the new value next block
    uint64_t m_sequence = 0;
    uint32_t m_clock = 0;
    uint32_t m_blockStart = 0;
    uint64_t m_frame = 0;     // absolute frames done since the start clock
    uint64_t m_callFrame = 0; // absolute frame of the current call
    int32_t m_callCount = 0;  // frames of the process call under way; 0 outside one
    uint64_t m_sleepFrame = 0;
    bool m_opened = false;
    bool m_asleep = false;
    bool m_connected = true;
    uint64_t m_sleepRequests = 0;
    uint64_t m_processCalls = 0;
    uint64_t m_processFunctionChanges = 0;
    Trace m_trace;
    InstanceObserver *m_observer = nullptr;
};

} // namespace pxhost

#endif
