// Random scripts for the validator's sessions: block lengths, events at
// random frames (the first and last frame of a block among them) and the
// values they carry, from the panel's ranges or from anywhere.
#ifndef PXHOST_VALIDATE_SCRIPT_H
#define PXHOST_VALIDATE_SCRIPT_H

#include "pxhost/validate/session.h"

namespace pxhost::validate {

enum class Values {
    Panel,   // what the host's panel offers: signals in their ranges, enums of their lists
    Hostile, // not-a-number, infinities, huge and subnormal values, any enum value
    Mixed    // either, value by value
};

struct ScriptPolicy {
    Values values = Values::Panel;
    double meanGap = 5000.0;  // frames between events, on average
    double fullBlocks = 0.5;  // share of blocks of the whole block size
    bool oddStatuses = false; // statuses outside the three the host sends
    bool rawEvents = false;   // data events and kinds the module must ignore
    double fastRates = 0.5;   // share of rates from 0.9 to 1.0, so stages end soon
};

class ScriptWriter {
public:
    ScriptWriter(Rng &rng, const ModuleModel &model, int32_t blockSize, const ScriptPolicy &policy);

    float signalValue(const PinModel &pin);
    int16_t enumValue(const PinModel &pin);
    ScriptEvent randomEvent(int32_t position);
    int32_t blockLength();
    // Blocks with random events until `frames` more frames are scripted.
    void blocks(Script &script, uint64_t frames);
    // One block of `frames` without events.
    static ScriptStep quiet(int32_t frames);
    // A value event for `pin`, whatever its datatype.
    static ScriptEvent set(int32_t position, int32_t pin, float value);
    static ScriptEvent setEnum(int32_t position, int32_t pin, int16_t value);

    ScriptPolicy policy;

private:
    Values pickRange();
    Rng &m_rng;
    const ModuleModel &m_model;
    int32_t m_blockSize;
};

// The sample rates and block sizes the validator runs at.
const std::vector<float> &sampleRates();
const std::vector<int32_t> &blockSizes();

} // namespace pxhost::validate

#endif
