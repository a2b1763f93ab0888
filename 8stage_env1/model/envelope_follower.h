// Follows a running instance of the eight-stage envelope with its plain
// model and records where each stage begins, its target and its step: what
// the plot and the designer label. The model's samples are compared with the
// module's on every process call, and the record is to be shown only while
// they agree (`matches()`).
#ifndef PXHOST_MODEL_ENVELOPE_FOLLOWER_H
#define PXHOST_MODEL_ENVELOPE_FOLLOWER_H

#include <cstdint>
#include <string>
#include <vector>

#include "pxhost/core/instance.h"
#include "8stage_env1/model/envelope_model.h"
#include "8stage_env1/model/envelope_module.h"

namespace pxhost::model {

class EnvelopeFollower : public InstanceObserver {
public:
    // One stretch of the envelope: from `begin` on it is in `stage` until
    // the next stretch begins (or the render ends).
    struct Stretch {
        uint64_t begin = 0;   // absolute frame of its first sample
        int32_t stage = 0;    // 1 to 8 running, 0 at rest
        bool holding = false; // the sustain hold at the end of `stage`
        float target = 0.0f;  // the level it moves toward (0.0 for stage 8 and at rest)
        float step = 0.0f;    // the level's change per frame, before the clamp
        float level = 0.0f;   // the level it starts from (the sample before `begin`)
    };

    // Whether `instance` of the module with `moduleId` is the envelope this
    // model describes (isEnvelopeModule).
    static bool follows(const std::string &moduleId, const Instance &instance) {
        return isEnvelopeModule(moduleId, instance.pins());
    }

    // Attach before open (`instance.setObserver(&follower)`); the sample
    // rate and block size are the instance's.
    explicit EnvelopeFollower(const Instance &instance);

    void afterEvent(Instance &instance, const PXEvent &event) override;
    void afterProcess(Instance &instance, int32_t start, int32_t count) override;

    const std::vector<Stretch> &stretches() const { return m_stretches; }
    // The model's samples equalled the module's on every call so far.
    bool matches() const { return m_matches; }
    // The first frame where they did not (valid when !matches()).
    uint64_t firstMismatch() const { return m_firstMismatch; }

    static constexpr int32_t kEnvOut = 5;

private:
    void mark(uint64_t frame, int32_t stage, bool holding, float level);

    EnvelopeModel m_model;
    std::vector<float> m_out;
    std::vector<Stretch> m_stretches;
    bool m_matches = true;
    uint64_t m_firstMismatch = 0;
};

} // namespace pxhost::model

#endif
