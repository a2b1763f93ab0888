// The page's sound: the envelope's "Env Out" wired into the VCA's "Gain In",
// a tone in its "Audio In", "Audio Out" heard. The same patch `pxhost
// render` takes (the page writes it as JSON), driven as pxhost drives a
// patch: the envelope's block first, then the wire's samples and statuses
// into the VCA, the VCA's inputs announced once its first block's samples
// are in. So the page's sound is pxhost's, sample for sample.
#ifndef DESIGNER_BRIDGE_SOUND_H
#define DESIGNER_BRIDGE_SOUND_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "8stage_env1/model/envelope_follower.h"
#include "pxhost/model/reference_model.h"
#include "pxhost/core/instance.h"
#include "pxhost/core/module_library.h"
#include "pxhost/render/core/drive.h"
#include "pxhost/scenario/scenario.h"
#include "pxhost/signal/generators.h"

namespace designer {

// The VCA's code linked into the page, under entry points of the page's own
// (the envelope's are the library's getModuleProperties and makeModule).
const pxhost::ModuleLibrary &vcaLibrary();

// Notes the frames of the current block in which the instance made no
// process call (it slept), which a wire from it holds at its last sample;
// and passes the calls on to a follower, if any.
class IdleWatch final : public pxhost::InstanceObserver {
public:
    pxhost::InstanceObserver *follower = nullptr;
    std::vector<std::pair<int32_t, int32_t>> blockIdle;

    void beginBlock() {
        blockIdle.clear();
        m_covered = 0;
    }
    void endBlock(int32_t frames) {
        if (m_covered < frames) blockIdle.emplace_back(m_covered, frames);
    }
    void beforeProcess(pxhost::Instance &i, int32_t start, int32_t count) override {
        if (follower != nullptr) follower->beforeProcess(i, start, count);
    }
    void afterProcess(pxhost::Instance &i, int32_t start, int32_t count) override;
    void beforeEvent(pxhost::Instance &i, const PXEvent &e) override {
        if (follower != nullptr) follower->beforeEvent(i, e);
    }
    void afterEvent(pxhost::Instance &i, const PXEvent &e) override {
        if (follower != nullptr) follower->afterEvent(i, e);
    }

private:
    int32_t m_covered = 0;
};

// The patch's two instances, made and set up; start() opens them, block()
// runs one block of both.
class SoundDrive {
public:
    // `envelope`: the envelope's instance with its scenario applied, not yet
    // opened; `tone` the "Audio In" signal as the patch writes it
    // ("sine:220Hz:5V"); `level` the VCA's Level as a sample value;
    // `moduleId` the envelope's, for the model that follows its stages.
    SoundDrive(std::unique_ptr<pxhost::Instance> envelope, pxhost::scenario::ResolvedScenario resolved,
               const pxhost::scenario::RenderSettings &settings, const std::string &tone, float level,
               const std::string &moduleId);
    ~SoundDrive();
    SoundDrive(const SoundDrive &) = delete;
    SoundDrive &operator=(const SoundDrive &) = delete;

    void start();
    void block(int32_t frames);

    // A new tone from the next block on (a note played live at its pitch).
    void setTone(const std::string &tone);
    // The VCA's Level from the next block on (a note's velocity).
    void setLevel(float level);

    pxhost::Instance &envelope() { return *m_env; }
    pxhost::Instance &vca() { return *m_vca; }
    const float *out() { return m_vca->buffer(m_audioOut); }
    const float *envOut() { return m_env->buffer(m_envOut); }
    // The envelope's current stage (0 at rest), negative while it holds.
    int32_t stage() const;

private:
    std::unique_ptr<pxhost::Instance> m_env;
    pxhost::scenario::ResolvedScenario m_resolved;
    double m_sampleRate;
    std::unique_ptr<pxhost::Instance> m_vca;
    IdleWatch m_watch;
    // The first envelope's stages from its follower, any other's from its
    // registered model's marks.
    std::optional<pxhost::model::EnvelopeFollower> m_follower;
    std::unique_ptr<pxhost::model::Annotator> m_annotator;
    std::optional<pxhost::render::Wire> m_wire;
    std::unique_ptr<pxhost::signal::Generator> m_tone;
    int32_t m_envOut = -1; // the envelope's first signal output, whichever envelope it is
    int32_t m_audioIn = -1, m_gainIn = -1, m_level = -1, m_audioOut = -1;
    size_t m_envStarted = 0;
    bool m_announced = false;
};

} // namespace designer

#endif
