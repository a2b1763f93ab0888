// Drives one module instance through a scenario, in the host's order, and
// feeds the output to the sinks.
#ifndef PXHOST_CLI_RENDER_H
#define PXHOST_CLI_RENDER_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pxhost/output/output.h"
#include "pxhost/cli/render_checks.h"
#include "pxhost/scenario/scenario.h"
#include "pxhost/core/module_library.h"

namespace pxhost::cli {

// Where the module's run goes as it happens: to the sinks when the module
// runs in pxhost itself, over the channel to pxhost when it runs in a child.
class RenderFeed {
public:
    virtual ~RenderFeed() = default;
    virtual void begin(const RenderInfo &info) = 0;
    virtual void block(uint64_t firstFrame, int32_t frames, const float *const *channels, const float *gate) = 0;
    virtual void traceLine(const std::string &text) = 0;
    // What the module is asked to do next ("opening the instance"), for
    // the line that reports a hang or a crash; also called right after each
    // call into the module that may have forked.
    virtual void doing(const char * /*what*/) {}
};

// The sinks as a feed, with the progress line on a terminal.
class SinkFeed final : public RenderFeed {
public:
    explicit SinkFeed(const std::vector<std::unique_ptr<OutputSink>> &sinks) : m_sinks(sinks) {}
    void begin(const RenderInfo &info) override;
    void block(uint64_t firstFrame, int32_t frames, const float *const *channels, const float *gate) override;
    void traceLine(const std::string &text) override;
    void end(); // the progress line cleared

private:
    const std::vector<std::unique_ptr<OutputSink>> &m_sinks;
    std::optional<Progress> m_progress;
};

// Creates and sets up the instance of `library`, opens it at the start
// clock, announces the inputs' initial status, runs the blocks with the
// events at their frames and closes it; `trace` records all host traffic
// for the feed's traceLine, `wantsStages` runs the envelope's model beside
// the module. Throws UsageError for bad input, RunError (or the host core's
// HostError) when the module fails.
RenderFacts driveModule(const ModuleLibrary &library, const std::string &modulePath, const Scenario &scenario,
                        RenderFeed &feed, bool trace, bool wantsStages);

// Finishes every sink and moves every file into place, or none, then prints
// the warnings. Throws RunError, or UnsoundOutput for output it wrote but
// cannot vouch for.
void finishRender(const std::vector<std::unique_ptr<OutputSink>> &sinks, const RenderFacts &facts);

struct RenderLimits {
    double timeoutSeconds = 0; // 0: none
};

// The whole render. Where processes can be made, the module runs in a child
// of its own and pxhost alone writes the outputs; elsewhere in pxhost.
void render(const std::string &modulePath, const Scenario &scenario,
            const std::vector<std::unique_ptr<OutputSink>> &sinks, bool trace, const RenderLimits &limits = {});

} // namespace pxhost::cli

#endif
