/*
 * Runs one module instance in blocks, without threads of its own. The constructor makes the
 * instance, reads its pins and gives each signal pin a buffer; after that the cycle is nextBlock,
 * changes to pins, then runSplit until the block is used up. m_frame counts frames across blocks,
 * m_position within the block, and runSplit moves both together. The module calls back through
 * pxaudioMaster, also from inside process or an event handler, and m_callFrame tells answer which
 * frame such a call belongs to.
 */
#include "px_lv2/realtime_host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "pxhost/core/units.h"

namespace px_lv2 {

namespace {
void *indexAsPointer(int32_t index) { return reinterpret_cast<void *>(static_cast<intptr_t>(index)); }
} // namespace

RealtimeHost::RealtimeHost(PXMakeModuleFn makeModule, float sampleRate, int32_t blockSize) : m_blockSize(blockSize) {
    if (blockSize <= 0) throw std::runtime_error("the block size must be positive");
    // The host's own address goes along as host data; pxaudioMaster reads it back from the record
    // to find this object.
    m_record = makeModule(0, 1, &RealtimeHost::pxaudioMaster, reinterpret_cast<intptr_t>(this));
    if (m_record == nullptr) throw std::runtime_error("makeModule(0, 1) created no instance");
    if (m_record->magic != PX_MODULE_MAGIC || m_record->dispatcher == nullptr) {
        m_record = nullptr;
        throw std::runtime_error("makeModule returned no module record");
    }
    dispatch(modSetSampleRate, 0, 0, nullptr, sampleRate);
    dispatch(modSetBlockSize, 0, blockSize);
    const auto describe = [this](int32_t i, PXPinProperties &p) {
        return dispatch(modGetPinProperties, i, 0, &p) != 0;
    };
    if (!pxhost::readPinDescriptions(describe, -1, m_pins)) {
        // A constructor that throws gets no destructor call, so the module has to be closed here.
        dispatch(modClose);
        m_record = nullptr;
        throw std::runtime_error("the module describes too many pins");
    }

    const size_t n = m_pins.size();
    size_t signals = 0;
    for (const pxhost::PinInfo &pin : m_pins) signals += pin.datatype == DT_FSAMPLE ? 1 : 0;
    // One block of memory for all signal pins: 3 pins at 64 frames take 192 floats, with buffers
    // starting at 0, 64 and 128. It must not be resized later, as m_buffers and m_outputs keep
    // addresses into it.
    m_storage.assign(signals * static_cast<size_t>(blockSize), 0.0f);
    m_buffers.assign(n, nullptr);
    m_values.assign(n, 0.0f);
    m_enums.assign(n, 0);
    m_refill.assign(n, 0);
    m_refills.assign(n, 0);
    m_statuses.assign(n, ST_STATIC);
    m_outputOf.assign(n, -1);
    size_t next = 0;
    for (size_t k = 0; k < n; ++k) {
        const pxhost::PinInfo &pin = m_pins[k];
        if (pin.datatype == DT_FSAMPLE) {
            m_buffers[k] = m_storage.data() + next * static_cast<size_t>(blockSize);
            ++next;
            // Inputs start at their default text, read as volts: 10 V is 1.0.
            const float initial =
                pin.direction == DR_IN ? pxhost::sampleFromVolts(pxhost::leadingReal(pin.defaultText.c_str())) : 0.0f;
            std::fill_n(m_buffers[k], blockSize, initial);
            m_values[k] = initial;
            if (pin.direction == DR_OUT) {
                m_outputOf[k] = static_cast<int32_t>(m_outputs.size());
                m_outputs.push_back(
                    Output{reinterpret_cast<uintptr_t>(m_buffers[k]), 0.0f, pin.variable, m_buffers[k]});
            }
        } else if (pin.datatype == DT_ENUM) {
            m_enums[k] = static_cast<int16_t>(std::strtol(pin.defaultText.c_str(), nullptr, 10));
        }
        publish(static_cast<int32_t>(k));
    }
}

RealtimeHost::~RealtimeHost() {
    if (m_record != nullptr) dispatch(modClose);
}

void RealtimeHost::open() { dispatch(modOpen); }

intptr_t RealtimeHost::dispatch(int32_t opcode, int32_t index, int32_t value, void *ptr, float opt) {
    if (m_record == nullptr) return 0;
    PXModuleInterface *record = m_record;
    // Cleared before the call, so a second close, or a dispatch made while the module is closing,
    // returns 0 and does not reach the record again.
    if (opcode == modClose) m_record = nullptr;
    return record->dispatcher(record, opcode, index, value, ptr, opt);
}

void RealtimeHost::publish(int32_t k) {
    pxhost::publishPinVariable(m_pins[static_cast<size_t>(k)], buffer(k), m_enums[static_cast<size_t>(k)]);
}

// Call it once the block is used up: runSplit stops at the block's end and does not start a new
// one. m_frame runs on.
void RealtimeHost::nextBlock() {
    m_position = 0;
    m_blockStart = clockAt(m_frame);
    // Only the pins marked, most blocks none: a block's start costs the
    // same whatever the module's number of pins.
    for (size_t i = 0; i < m_refillCount; ++i) {
        const auto k = static_cast<size_t>(m_refills[i]);
        std::fill_n(m_buffers[k], m_blockSize, m_values[k]);
        m_refill[k] = 0;
    }
    m_refillCount = 0;
}

// Overwrites the whole buffer, frames already played included, and sends the module no event;
// changeValue is the one that does. A refill still marked does no harm, since it writes this same
// value.
void RealtimeHost::setValue(int32_t pin, float sample) {
    const auto k = static_cast<size_t>(pin);
    m_values[k] = sample;
    if (m_buffers[k] != nullptr) std::fill_n(m_buffers[k], m_blockSize, sample);
}

void RealtimeHost::setEnum(int32_t pin, int16_t value) {
    m_enums[static_cast<size_t>(pin)] = value;
    publish(pin);
}

void RealtimeHost::fillFrom(int32_t pin, float sample) { holdFrom(pin, sample, m_position); }

void RealtimeHost::holdFrom(int32_t pin, float sample, int32_t from) {
    const auto k = static_cast<size_t>(pin);
    m_values[k] = sample;
    if (m_buffers[k] == nullptr) return;
    // The rest of this block; the frames before `from` are consumed (or
    // about to be, with what they hold), so the whole buffer takes the
    // value from the next block on.
    std::fill(m_buffers[k] + std::min(from, m_blockSize), m_buffers[k] + m_blockSize, sample);
    // The flag keeps a pin from being listed twice, so m_refills, with one place a pin, cannot
    // overflow. With blocks of 64, a value held from 40 fills 40 to 63 now, and 0 to 63 at the
    // next nextBlock.
    if (m_refill[k] == 0) m_refills[m_refillCount++] = static_cast<int32_t>(k);
    m_refill[k] = 1;
}

void RealtimeHost::changeValue(int32_t pin, float sample) {
    fillFrom(pin, sample);
    // Sent after the buffer is filled, so that a module reading the pin in its handler finds the
    // new value.
    deliverStatus(pin, ST_ONE_SHOT);
}

void RealtimeHost::changeEnum(int32_t pin, int16_t value) {
    setEnum(pin, value);
    deliverStatus(pin, ST_ONE_SHOT);
}

void RealtimeHost::deliverStatus(int32_t pin, int32_t status) {
    // Set first, as the handler may ask for the clock or queue events, and both count from this
    // frame.
    m_callFrame = m_frame;
    deliver(PXEvent{clockAt(m_frame), EV_PIN_STATUS, status, 0, indexAsPointer(pin), nullptr});
}

void RealtimeHost::deliver(PXEvent event) {
    if (m_record == nullptr || m_record->eventHandler == nullptr) return;
    // Cleared before the handler runs: if the handler asks for sleep again, that request stands.
    m_asleep = false; // an event wakes a sleeping instance
    m_record->eventHandler(m_record->object, &event);
}

namespace {
float *atPosition(uintptr_t address, int32_t position) {
    return reinterpret_cast<float *>(address + static_cast<uintptr_t>(position) * sizeof(float));
}
} // namespace

void RealtimeHost::holdOutputs(int32_t from, int32_t to) {
    // A sleeping module's outputs hold one value in every frame of their
    // buffers (it asks for sleep only then): the frames it does not write
    // get it, wherever they are.
    for (const Output &o : m_outputs) std::fill(atPosition(o.address, from), atPosition(o.address, to), o.last);
}

void RealtimeHost::process(int32_t from, int32_t to) {
    if (to <= from || m_record == nullptr) return;
    if (m_asleep) {
        holdOutputs(from, to);
        return;
    }
    m_callFrame = m_frame + static_cast<uint64_t>(from - m_position);
    PXProcessFn fn = m_record->process; // read afresh: the module may have switched
    ++m_processCalls;
    if (fn == nullptr) return;
    fn(m_record->object, from, to - from);
    keepLastValues(to);
}

// Plays up to `frames` frames, cut at the block's end, and splits them where the module's own
// events fall due. At frame 1000 with 64 frames to go and an event for 1020, it processes 0 to 20,
// delivers the event, then processes 20 to 64.
void RealtimeHost::runSplit(int32_t frames) {
    const int32_t end = std::min(m_position + frames, m_blockSize);
    const uint64_t endFrame = m_frame + static_cast<uint64_t>(end - m_position);
    for (;;) {
        // The module's events due by now, each with the clock at its frame
        // (one queued during a call for a frame that call covered goes out
        // right after it).
        while (m_queued > 0 && m_queue[0].frame <= m_frame) {
            // Copied out and removed before delivery, because the handler may queue further events
            // and so shift the queue.
            const Pending next = m_queue[0];
            std::move(m_queue.begin() + 1, m_queue.begin() + static_cast<std::ptrdiff_t>(m_queued), m_queue.begin());
            --m_queued;
            m_callFrame = next.frame;
            deliver(next.event);
        }
        // Tested after the events, so those due exactly at the end go out in this call, and a call
        // with no frames left still delivers what is due.
        if (m_position >= end) break;
        int32_t to = end;
        if (m_queued > 0 && m_queue[0].frame < endFrame)
            to = m_position + static_cast<int32_t>(m_queue[0].frame - m_frame);
        process(m_position, to);
        m_frame += static_cast<uint64_t>(to - m_position);
        m_position = to;
    }
    m_callFrame = m_frame;
}

bool RealtimeHost::queueFromModule(const PXEvent &event) {
    // Stamps are read forward from the clock, modulo 2^32; from 2^31 ahead
    // on they name a frame that has passed, which the contract forbids.
    const uint32_t ahead = event.time_stamp - clockAt(m_callFrame);
    if (ahead >= 0x80000000u || m_queued == kModuleEventCapacity) {
        ++m_droppedEvents;
        return false;
    }
    Pending p{m_callFrame + ahead, m_sequence++, event};
    // Events are stored and delivered singly, so the copy keeps no pointer to another one.
    p.event.link = nullptr;
    size_t at = m_queued;
    // Strictly later events move up, so events for the same frame stay in the order they were
    // queued. With 10, 20, 20 waiting, a new 15 goes in second and a new 20 last.
    while (at > 0 && m_queue[at - 1].frame > p.frame) {
        m_queue[at] = m_queue[at - 1];
        --at;
    }
    m_queue[at] = p;
    ++m_queued;
    return true;
}

intptr_t PX_CDECL RealtimeHost::pxaudioMaster(PXModuleInterface *record, int32_t opcode, int32_t index, int32_t value,
                                              void *ptr, float) {
    if (record == nullptr) return 0;
    auto *self = reinterpret_cast<RealtimeHost *>(record->hostData);
    return self != nullptr ? self->answer(opcode, index, value, ptr) : 0;
}

intptr_t RealtimeHost::answer(int32_t opcode, int32_t index, int32_t value, void *ptr) {
    const bool validPin = index >= 0 && static_cast<size_t>(index) < m_pins.size();
    switch (opcode) {
    case hostSetPinStatus:
        if (!validPin) return 0;
        m_statuses[static_cast<size_t>(index)] = value;
        if (m_outputOf[static_cast<size_t>(index)] >= 0)
            m_outputs[static_cast<size_t>(m_outputOf[static_cast<size_t>(index)])].announcedStatic = value == ST_STATIC;
        return 0;
    case hostIsPinConnected: return 1;
    case hostGetSampleClock: return static_cast<intptr_t>(clockAt(m_callFrame));
    case hostGetPinBuffer: return validPin ? reinterpret_cast<intptr_t>(buffer(index)) : 0;
    case hostGetBlockStartClock: return static_cast<intptr_t>(m_blockStart);
    // Takes effect at the next process call, which then only holds the outputs; deliver ends the
    // sleep.
    case hostSleep: m_asleep = true; return 0;
    case hostGetPinCount: return static_cast<intptr_t>(m_pins.size());
    case hostAddEvent: {
        if (ptr == nullptr) return 0;
        PXEvent e;
        // A copy, so the module may reuse its event as soon as this call returns.
        std::memcpy(&e, ptr, sizeof e);
        return queueFromModule(e) ? 1 : 0;
    }
    default: return 0;
    }
}

} // namespace px_lv2
