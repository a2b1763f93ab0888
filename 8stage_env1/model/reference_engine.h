// A per-frame reference for the envelope engine, kept deliberately naive:
// one frame at a time, the state in a plain struct, every rule written out in
// the order the engine applies it. The module's engine is optimised (runs of
// frames, vector lanes); the tests, the validator and the plot compare it against this, bit
// for bit, sample by sample.
//
// Header-only and self-contained: the C++ standard library and nothing else.
#ifndef PXHOST_MODEL_REFERENCE_ENGINE_H
#define PXHOST_MODEL_REFERENCE_ENGINE_H

#include <cstdint>
#include <limits>
#include <vector>

namespace pxhost::model::reference {

// Everything the engine reads or writes, named after the module's fields.
struct EngineState {
    float level = 0.0f;       // outputLevel
    int32_t stage = 0;        // 0 at rest, 1 to 8 running, anything else writes 0.0
    int32_t holding = 0;      // nonzero: stages 1 to 7 keep the level
    int16_t sustainStage = 0; // stage whose completion starts the hold; 0 never matches
    float steps[9] = {};      // steps[1] to steps[8]; [0] unused
    float targets[8] = {};    // targets[1] to targets[7]; [0] unused
    float attackFraction = 0.0f;
    int32_t staticCount = 0; // frames left before processHeld asks for sleep

    // What the module's process-function switching keeps: whether processHeld
    // is the installed function, and the block size that a fresh install of
    // it loads into staticCount.
    bool heldInstalled = false;
    int32_t blockSize = 1024;
};

// One request that reached the host, in order.
struct HostRequest {
    enum Kind : int32_t { InstallHeld, Sleep } kind;
    // Buffer position at the time of the request: the frame being worked
    // (whose sample is not yet written) for a hold, start + count for a
    // request made after the block.
    int32_t position;
    // Fields as the host could see them during the request.
    float level;
    int32_t stage;
    int32_t holding;
    float attackFraction;
    int32_t staticCount;
};

// A change of stage or hold, for pictures of the envelope: from buffer
// position `position` on, the envelope is in `stage` (holding when set).
struct StageMark {
    int32_t position;
    int32_t stage;
    int32_t holding;
};

struct HostLog {
    std::vector<HostRequest> requests;
    bool recordStages = false; // fill `stages` too
    std::vector<StageMark> stages;
};

namespace detail {

inline void note(const EngineState &s, HostLog *log, HostRequest::Kind kind, int32_t position) {
    if (log == nullptr) return;
    log->requests.push_back(HostRequest{kind, position, s.level, s.stage, s.holding, s.attackFraction, s.staticCount});
}

// Installing processHeld: a fresh install restarts the sleep count and tells
// the host; asking for the function already installed does nothing.
inline void installHeld(EngineState &s, HostLog *log, int32_t position) {
    if (s.heldInstalled) return;
    s.heldInstalled = true;
    s.staticCount = s.blockSize;
    note(s, log, HostRequest::InstallHeld, position);
}

} // namespace detail

// The work of one frame at buffer position p (for the log only).
inline void stepFrame(EngineState &s, HostLog *log, int32_t p) {
    const int32_t st = s.stage;
    if (st >= 1 && st <= 7) {
        if (s.holding != 0) return;
        const float target = s.targets[st];
        float level = s.level;
        if (st == 1) {
            // The attack only adds, and clamps from above.
            level = level + s.steps[1];
            if (level > target) level = target;
            s.level = level;
            // Undefined quotient for a zero target: count the attack as done.
            s.attackFraction = target == 0.0f ? 1.0f : s.level / target;
        } else if (target > level) {
            level = level + s.steps[st];
            if (level >= target) level = target;
            s.level = level;
        } else {
            // Also taken when the target equals the level, or either is NaN.
            level = level - s.steps[st];
            if (!(level > target)) level = target;
            s.level = level;
        }
        // Exact comparison on the stored level; NaN completes.
        if (!(s.level < target || s.level > target)) {
            if (s.sustainStage == st) {
                s.holding = 1;
                detail::installHeld(s, log, p);
            } else {
                s.stage = st + 1;
            }
        }
    } else if (st == 8) {
        const float level = s.level - s.steps[8];
        if (!(level >= 0.0f)) {
            // Below zero (or NaN): the envelope has finished.
            s.level = 0.0f;
            s.stage = 0;
            s.attackFraction = 0.0f;
        } else {
            s.level = level; // exactly 0.0 is written and finishes next frame
        }
    } else {
        s.level = 0.0f;
    }
}

// processEnvelope: writes out[start] to out[start + count - 1].
inline void processEnvelope(EngineState &s, float *out, int32_t start, int32_t count, HostLog *log = nullptr) {
    for (int32_t p = start; p < start + count; ++p) {
        const int32_t stage = s.stage, holding = s.holding;
        stepFrame(s, log, p);
        out[p] = s.level;
        // The frame that completes a stage still belongs to it.
        if (log != nullptr && log->recordStages && (s.stage != stage || s.holding != holding))
            log->stages.push_back(StageMark{p + 1, s.stage, s.holding});
    }
    // A block that ends at rest hands over to processHeld.
    if (s.stage == 0 && s.level == 0.0f) detail::installHeld(s, log, start + (count > 0 ? count : 0));
}

// processHeld: the block, then the frames counted toward sleep.
inline void processHeld(EngineState &s, float *out, int32_t start, int32_t count, HostLog *log = nullptr) {
    processEnvelope(s, out, start, count, log);
    // Saturates rather than overflow in a hold that outlasts 2^31 frames.
    const int64_t left = static_cast<int64_t>(s.staticCount) - count;
    s.staticCount =
        left < std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::min() : static_cast<int32_t>(left);
    if (s.staticCount <= 0) detail::note(s, log, HostRequest::Sleep, start + (count > 0 ? count : 0));
}

// The function the host would call next.
inline void process(EngineState &s, float *out, int32_t start, int32_t count, HostLog *log = nullptr) {
    if (s.heldInstalled) processHeld(s, out, start, count, log);
    else processEnvelope(s, out, start, count, log);
}

} // namespace pxhost::model::reference

#endif
