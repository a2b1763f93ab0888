// The part of a render that needs no file, no process and no terminal: a
// resolved scenario applied to an instance, the instance started in the
// host's order, a render's frames cut into blocks, and a wire carried from
// one instance's output into another's input. pxhost's renders and the
// designer page drive their instances through it alone, so that the page's
// samples are pxhost's.
#ifndef PXHOST_RENDER_CORE_DRIVE_H
#define PXHOST_RENDER_CORE_DRIVE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pxhost/core/instance.h"
#include "pxhost/scenario/scenario.h"

namespace pxhost::render {

// Told what the module is asked to do next, for a host that reports where a
// module hung or crashed.
class DriveSteps {
public:
    virtual ~DriveSteps() = default;
    virtual void doing(const char * /*what*/) {}
};

// The pins' initial values the scenario resolved to, set before the
// instance opens.
void applyInitialValues(Instance &instance, const scenario::ResolvedScenario &resolved);

// The scenario's events, queued at their frames.
void scheduleEvents(Instance &instance, const scenario::ResolvedScenario &resolved);

class Wire;

// Opens the instance, announces its inputs' initial status and queues the
// scenario's events: the order the host contract gives.
void startInstance(Instance &instance, const scenario::ResolvedScenario &resolved, DriveSteps *steps = nullptr);

// startInstance in two steps, for an instance whose streamed inputs must
// hold their first block when it hears of them: a module may read an input
// at the announcement and hold it (a static one), so announcing a wire
// before the source's first samples are in would have it hold the pin's
// default. openInstance opens the instance and queues the scenario's
// events; announceInputs, called once the first block's samples are in the
// buffers (and each wire opened) and before the first process call,
// announces the inputs. The announcement is delivered at once and the
// events only within the block, so the module hears them in the contract's
// order.
void openInstance(Instance &instance, const scenario::ResolvedScenario &resolved, DriveSteps *steps = nullptr);
void announceInputs(Instance &instance, DriveSteps *steps = nullptr);

// Calls `block(first, frames)` for each block of a render of `total`
// frames in blocks of `blockSize`, the last one what is left.
template <typename Block> void forEachBlock(uint64_t total, int32_t blockSize, Block &&block) {
    uint64_t done = 0;
    while (done < total) {
        const auto frames = static_cast<int32_t>(std::min<uint64_t>(total - done, static_cast<uint64_t>(blockSize)));
        block(done, frames);
        done += static_cast<uint64_t>(frames);
    }
}

// Frames [first, second) of a block, counted from its start, in which an
// instance made no process call (it slept).
using IdleFrames = std::span<const std::pair<int32_t, int32_t>>;

// A wire from `source`'s output `sourcePin` into input `pin` of the
// instance it feeds: the samples copied block by block, the source's status
// announcements on that output passed on at their frames. While the source
// sleeps the wire holds its last sample and is static.
class Wire {
public:
    Wire(int32_t pin, Instance &source, int32_t sourcePin) : m_pin(pin), m_source(source), m_sourcePin(sourcePin) {}

    int32_t pin() const { return m_pin; }
    // Before the first block is filled and `to`'s inputs are announced, the
    // source having run its first block: the input's initial status, running
    // if the source said so in its first `sourceStarted` announcements (those
    // it made opening and hearing its own inputs announced). Those are not
    // passed on: the initial status stands for them, and a module that takes
    // the first change after open for the host's announcement must hear one.
    // The later ones, of its first block, are passed on at their frames.
    void open(Instance &to, size_t sourceStarted);
    // One block of `frames` into `to`'s buffer, after the source ran its
    // own; `sourceIdle` are the frames of that block it slept through.
    void fill(Instance &to, IdleFrames sourceIdle, int32_t frames);

private:
    int32_t m_pin;
    Instance &m_source;
    int32_t m_sourcePin;
    float m_held = 0.0f;         // the source's last sample, for the frames it sleeps through
    bool m_sourceIdle = false;   // the source was asleep at the end of the last block
    int32_t m_lastStatus = -1;   // the last status this pin was given
    int32_t m_sourceStatus = -1; // the last status the source announced on its output
    bool m_sleepStatic = false;  // m_lastStatus is the host's static for the source's sleep
    size_t m_seen = 0;           // the source's announcements passed on so far
};

} // namespace pxhost::render

#endif
