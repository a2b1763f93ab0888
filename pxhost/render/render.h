// Drives one module instance through a scenario, or the instances of a
// patch together, in the host's order, and feeds the output to the sinks.
#ifndef PXHOST_RENDER_RENDER_H
#define PXHOST_RENDER_RENDER_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pxhost/output/output.h"
#include "pxhost/render/render_checks.h"
#include "pxhost/scenario/scenario.h"
#include "pxhost/core/module_library.h"
#include "pxhost/render/core/drive.h"

namespace pxhost::render {

// Where the module's run goes as it happens: to the sinks when the module
// runs in pxhost itself, over the channel to pxhost when it runs in a child.
class RenderFeed : public DriveSteps {
public:
    virtual void begin(const output::RenderInfo &info) = 0;
    virtual void block(uint64_t firstFrame, int32_t frames, const float *const *channels, const float *gate) = 0;
    virtual void traceLine(const std::string &text) = 0;
    // doing(): what the module is asked to do next ("opening the
    // instance"), for the line that reports a hang or a crash; also called
    // right after each call into the module that may have forked.
    // In a patch: the instance that what follows concerns ("vca: "), or ""
    // for the patch as a whole; for the line that reports a failure.
    virtual void subject(const std::string & /*prefix*/) {}
    // In a patch, before each instance's block: its index in
    // RenderInfo::instanceNames and the block's first frame. Costs no more
    // than a store: it comes once an instance and block.
    virtual void running(size_t /*instance*/, uint64_t /*firstFrame*/) {}
};

// What the render is doing while it runs the blocks, as RenderFeed::doing
// says it.
inline constexpr const char *kRunningBlocks = "running the blocks";
// RenderFeed::running's instance and frame, as one number a child shares
// with pxhost: frame * kPatchCountBase + instance. A patch holds fewer
// instances.
inline constexpr uint64_t kPatchCountBase = 4096;

// The sinks as a feed, with the progress line on a terminal.
class SinkFeed final : public RenderFeed {
public:
    explicit SinkFeed(const std::vector<std::unique_ptr<output::OutputSink>> &sinks) : m_sinks(sinks) {}
    void begin(const output::RenderInfo &info) override;
    void block(uint64_t firstFrame, int32_t frames, const float *const *channels, const float *gate) override;
    void traceLine(const std::string &text) override;
    // In pxhost's own process the crash and time-limit lines name the
    // module too (output::cleanup::setSubject).
    void subject(const std::string &prefix) override;
    void running(size_t instance, uint64_t) override;
    void end(); // the progress line cleared
    // What a line about a failure begins with now: the patch's instance.
    std::string subjectNow() const {
        if (m_running && m_instance < m_instances.size()) return m_instances[m_instance] + ": ";
        return m_subject;
    }

private:
    const std::vector<std::unique_ptr<output::OutputSink>> &m_sinks;
    std::optional<Progress> m_progress;
    std::vector<std::string> m_instances;
    std::vector<std::string> m_prefixes; // "vca: ", by instance
    std::string m_subject;
    size_t m_instance = 0;
    bool m_running = false;
};

// Creates and sets up the instance of `library`, opens it at the start
// clock, announces the inputs' initial status, runs the blocks with the
// events at their frames and closes it; `trace` records all host traffic
// for the feed's traceLine, `wantsAnnotations` runs the module's model beside
// it for the marks the plot and the summary show. Throws UsageError for bad input, RunError (or the host core's
// HostError) when the module fails.
output::RenderFacts driveModule(const ModuleLibrary &library, const std::string &modulePath,
                                const scenario::Scenario &scenario, RenderFeed &feed, bool trace,
                                bool wantsAnnotations);

// Pieces the renders of a module and of a patch share: every pin's value
// as the render starts, and why the output is unsound ("" when it is not).
std::vector<scenario::PinValue> startValues(Instance &instance);
std::string unsoundOutput(const std::string &guardFault, const output::RenderInfo &info,
                          const output::RenderFacts &facts);

// Finishes every sink and moves every file into place, or none, then prints
// the warnings. Throws RunError, or UnsoundOutput for output it wrote but
// cannot vouch for.
// With `strict`, a strict warning (RenderFacts::strictWarnings) fails as
// unsound output does, the files written all the same.
void finishRender(const std::vector<std::unique_ptr<output::OutputSink>> &sinks, const output::RenderFacts &facts,
                  bool strict = false);

struct RenderLimits {
    double timeoutSeconds = 0; // 0: none
    bool strict = false;       // finishRender's `strict`
};

// The whole render. Where processes can be made, the module runs in a child
// of its own and pxhost alone writes the outputs; elsewhere in pxhost.
void render(const std::string &modulePath, const scenario::Scenario &scenario,
            const std::vector<std::unique_ptr<output::OutputSink>> &sinks, bool trace, const RenderLimits &limits = {});

// The same for any driver: `drive` loads what it runs and drives it, with
// the feed as driveModule takes it; `wantsAnnotations` and the feed's gate are
// the sinks'. The module runs in a child process, on every system.
using RenderDriver = std::function<output::RenderFacts(RenderFeed &feed, bool wantsAnnotations)>;
void renderWith(const RenderDriver &drive, const std::vector<std::unique_ptr<output::OutputSink>> &sinks,
                const RenderLimits &limits = {});

} // namespace pxhost::render

#endif
