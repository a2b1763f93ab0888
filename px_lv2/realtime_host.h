// A module instance driven from an audio thread: everything it needs is
// allocated when it is made, and from open on no call allocates, locks or
// enters the system. The host's side of the contract as pxhost's core keeps
// it (the sample clock, the block start, status events delivered at their
// frames, sleep), without its records: it answers every thread, keeps no
// trace and holds the module's own events in a bounded queue.
#ifndef PX_LV2_REALTIME_HOST_H
#define PX_LV2_REALTIME_HOST_H

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "px_sdk2/px_boundary.h"
#include "pxhost/core/pin_descriptions.h"

namespace px_lv2 {

class RealtimeHost {
public:
    // The events the module may have waiting (hostAddEvent); past that
    // hostAddEvent answers 0 and the event is dropped, counted in
    // droppedEvents(). A module keeps a few ahead for its own pins.
    static constexpr size_t kModuleEventCapacity = 256;

    // Makes the instance (makeModule 0, 1), sends the sample rate and the
    // block size, reads the pins and allocates their storage: inputs at
    // their defaults. Throws std::runtime_error when the module does not
    // take part. Not opened yet.
    RealtimeHost(PXMakeModuleFn makeModule, float sampleRate, int32_t blockSize);
    ~RealtimeHost(); // closes (opcode 1)
    RealtimeHost(const RealtimeHost &) = delete;
    RealtimeHost &operator=(const RealtimeHost &) = delete;

    const std::vector<pxhost::PinInfo> &pins() const { return m_pins; }
    int32_t blockSize() const { return m_blockSize; }
    // Opcode 0 at clock 0 (the module allocates its pins here).
    void open();

    // From here on, real-time safe. Positions count from the block's start.
    float *buffer(int32_t pin) { return m_buffers[static_cast<size_t>(pin)]; }
    // The outputs with samples, numbered from 0 in pin order; -1 for a pin
    // that is none.
    int32_t outputSlot(int32_t pin) const { return m_outputOf[static_cast<size_t>(pin)]; }
    // Where the module writes output `slot` from the current position until
    // the next call: into `frames` (frames[0] at the current position, as
    // far as the block or the run goes), true; or into its own buffer from
    // the current position on, false, for the caller to copy. Its own when
    // `frames` is null, when the module reads the address only once (a pin
    // without a variable), when `frames` gives the very address the module
    // last wrote at (there it may leave alone frames it wrote before, which
    // the caller may have overwritten since: its own buffer the host never
    // writes but to repeat a sleeping module's value), and while the
    // output's latest announcement is ST_STATIC: the module may leave it
    // alone, as long as the address stays, and a copy costs less than its
    // writing it again wherever the caller's frames fall.
    bool writeInto(int32_t slot, float *frames) {
        Output &o = m_outputs[static_cast<size_t>(slot)];
        auto address = reinterpret_cast<uintptr_t>(o.own);
        bool into = false;
        if (frames != nullptr && o.variable != nullptr && !o.announcedStatic) {
            // Position p of the block lands on frames[p - position]. Kept as a
            // number: the address itself may lie before `frames`, and only the
            // module's positions, all within the frames given, make pointers.
            const uintptr_t at =
                reinterpret_cast<uintptr_t>(frames) - static_cast<uintptr_t>(m_position) * sizeof(float);
            if (at != o.address) {
                address = at;
                into = true;
            }
        }
        if (address != o.address) {
            o.address = address;
            std::memcpy(o.variable, &address, sizeof address);
        }
        return into;
    }
    int32_t position() const { return m_position; }
    uint64_t frame() const { return m_frame; } // absolute frames done
    // Begins the next block when the current one is full: the block start
    // clock moves, and inputs changed in the last block hold their value in
    // the whole buffer.
    void nextBlockIfFull() {
        if (m_position >= m_blockSize) nextBlock();
    }

    // Values set without an event, before the inputs are announced.
    void setValue(int32_t pin, float sample);
    void setEnum(int32_t pin, int16_t value);
    // A value change at the current position: stored, then the pin's status
    // event delivered (ST_ONE_SHOT).
    void changeValue(int32_t pin, float sample);
    void changeEnum(int32_t pin, int16_t value);
    // `sample` from buffer position `from` to the block's end, and in the
    // whole buffer from the next block on; no event. For a static input
    // whose changes the caller tells itself: the frames after `from` need
    // no filling until its next change.
    void holdFrom(int32_t pin, float sample, int32_t from);
    // A status event for `pin` at the current position.
    void deliverStatus(int32_t pin, int32_t status);

    // Runs the next `frames` of the block (at most what is left of it):
    // process calls split at the module's own events, which are delivered
    // at their frames; none while the module sleeps.
    void run(int32_t frames) {
        // Most runs: one call, no event of the module's due before the end,
        // awake. The loop's steps for it, inline.
        if (m_queued != 0 || m_asleep || frames <= 0 || frames > m_blockSize - m_position || m_record == nullptr ||
            m_record->process == nullptr) {
            runSplit(frames);
            return;
        }
        const int32_t from = m_position;
        m_callFrame = m_frame;
        ++m_processCalls;
        m_record->process(m_record->object, from, frames);
        keepLastValues(from + frames);
        m_frame += static_cast<uint64_t>(frames);
        m_position = from + frames;
        m_callFrame = m_frame;
        // What the call queued for a frame it covered, or for the next.
        if (m_queued != 0) runSplit(0);
    }

    bool asleep() const { return m_asleep; }
    uint64_t processCalls() const { return m_processCalls; }
    uint64_t droppedEvents() const { return m_droppedEvents; }

    static intptr_t PX_CDECL pxaudioMaster(PXModuleInterface *record, int32_t opcode, int32_t index, int32_t value,
                                           void *ptr, float opt);

private:
    struct Pending {
        uint64_t frame;
        uint64_t sequence;
        PXEvent event;
    };

    void nextBlock();
    intptr_t dispatch(int32_t opcode, int32_t index = 0, int32_t value = 0, void *ptr = nullptr, float opt = 0.0f);
    intptr_t answer(int32_t opcode, int32_t index, int32_t value, void *ptr);
    void deliver(PXEvent event);
    void process(int32_t from, int32_t to);
    void runSplit(int32_t frames);
    void keepLastValues(int32_t end) {
        for (Output &o : m_outputs)
            o.last = *reinterpret_cast<const float *>(o.address + static_cast<uintptr_t>(end - 1) * sizeof(float));
    }
    void publish(int32_t pin);
    void fillFrom(int32_t pin, float sample);
    void holdOutputs(int32_t from, int32_t to);
    bool queueFromModule(const PXEvent &event);
    uint32_t clockAt(uint64_t frame) const { return static_cast<uint32_t>(frame); }

    // An output as the module writes it: the address in its variable
    // (position 0 of the block there) and the value of its latest frame.
    struct Output {
        uintptr_t address;
        float last;
        void *variable;
        float *own;
        bool announcedStatic = false;
    };

    PXModuleInterface *m_record = nullptr;
    int32_t m_blockSize;
    std::vector<pxhost::PinInfo> m_pins;
    std::vector<float> m_storage;   // every signal pin's block, one after another
    std::vector<float *> m_buffers; // per pin, null for pins without samples
    std::vector<float> m_values;    // per pin: the value a changed input holds
    std::vector<int16_t> m_enums;
    std::vector<uint8_t> m_refill;  // per pin: the whole buffer takes m_values at the next block
    std::vector<int32_t> m_refills; // the pins marked, m_refillCount of them (room for every pin)
    size_t m_refillCount = 0;
    std::vector<int32_t> m_statuses;
    std::vector<Output> m_outputs;
    std::vector<int32_t> m_outputOf;                     // per pin: its slot in m_outputs, -1 for none
    std::array<Pending, kModuleEventCapacity> m_queue{}; // by (frame, sequence), m_queued of them
    size_t m_queued = 0;
    uint64_t m_sequence = 0;
    uint64_t m_droppedEvents = 0;
    uint64_t m_frame = 0;     // absolute frame of the current position
    uint64_t m_callFrame = 0; // absolute frame the clock reads
    uint32_t m_blockStart = 0;
    int32_t m_position = 0;
    bool m_asleep = false;
    uint64_t m_processCalls = 0;
};

} // namespace px_lv2

#endif
