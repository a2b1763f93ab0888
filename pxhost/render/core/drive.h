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

// Opens the instance, announces its inputs' initial status (each of
// `wires`, the instance's wired inputs, as its source stands then) and
// queues the scenario's events: the order the host contract gives.
void startInstance(Instance &instance, const scenario::ResolvedScenario &resolved, std::span<Wire *const> wires = {},
                   DriveSteps *steps = nullptr);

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
    // Once `to` has opened, and the source has opened and announced its own
    // inputs: the input's initial status, running if the source said so by then.
    void open(Instance &to);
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
