// One module instance of a render, driven block by block: set up from its
// scenario, started, run one block at a time beside others, and finished
// with what it did. A render of one module drives one of these; a patch
// drives one per module, in the order of its wires.
#ifndef PXHOST_RENDER_MODULE_RUN_H
#define PXHOST_RENDER_MODULE_RUN_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pxhost/render/render.h"
#include "pxhost/render/render_checks.h"
#include "pxhost/core/instance.h"
#include "pxhost/core/status_truth.h"
#include "pxhost/model/reference_model.h"
#include "pxhost/render/core/drive.h"
#include "pxhost/scenario/scenario.h"
#include "pxhost/signal/signal.h"

namespace pxhost::render {

// What one instance did, once it is closed.
struct RunResult {
    std::vector<Instance::Announcement> announcements; // every pin's, in order
    uint64_t sleepRequests = 0;
    std::vector<std::pair<uint64_t, uint64_t>> asleep; // frames without a process call
    bool annotated = false, annotationsMatch = false;  // RenderFacts::annotated, ...
    uint64_t annotationsPartAt = 0;
    int32_t annotationsPin = -1;
    std::vector<model::Annotation> annotations;
    model::AnnotationWords annotationWords;
    model::LoopsAndTriggers loopsAndTriggers;
    std::vector<std::string> warnings;       // contract warnings, the signals' notes
    std::vector<std::string> strictWarnings; // RenderFacts::strictWarnings, also in warnings
    std::optional<StatusTruth::Lie> lie;     // the first announcement its samples broke
    uint64_t movingSleeps = 0;               // RenderFacts::movingSleeps
    std::string guardFault;                  // writes outside its frames, or empty
};

class ModuleRun {
public:
    // `name` is the instance's name in a patch, "" for a render of one
    // module; its outputs are named "NAME/PIN" then.
    ModuleRun(const ModuleLibrary &library, std::string modulePath, std::string name, RenderFeed &feed, bool trace);
    ~ModuleRun();
    ModuleRun(const ModuleRun &) = delete;
    ModuleRun &operator=(const ModuleRun &) = delete;

    // Reads the module's information, makes the instance and reads its
    // pins, resolves the scenario against them (values, events, the signals
    // fed into inputs; `fed` are the pins wires feed) and opens the
    // signals. `follow` runs the module's model beside it where pxhost holds
    // one that marks its output. Throws UsageError for bad input, RunError for a
    // module that does not take part.
    void setUp(const scenario::Scenario &scenario, const scenario::RenderSettings &settings,
               const std::vector<scenario::FedPin> &fed, bool follow) {
        make(settings, scenario);
        prepare(scenario, fed, follow);
    }
    // setUp in two steps, so that a patch can name its wires' pins between
    // them: the instance made with its pins (`scenario` names the block
    // size's source), then the scenario resolved and the signals opened.
    void make(const scenario::RenderSettings &settings, const scenario::Scenario &scenario);
    void prepare(const scenario::Scenario &scenario, const std::vector<scenario::FedPin> &fed, bool follow);
    // After setUp: this run's input `pin` takes `source`'s output
    // `sourcePin`, block by block, with its status announcements; `source`
    // runs each block first.
    void connect(int32_t pin, ModuleRun &source, int32_t sourcePin);

    // Opens the instance and schedules the events.
    void start();
    // One block of `frames` from frame `first`: the streamed inputs
    // written, the instance run, its buffers' guard zones checked. Before
    // the first process call, with the first block's samples in, the
    // inputs' initial status is announced (a wired input as its source
    // stands).
    void runBlock(uint64_t first, int32_t frames);
    // Hands on the trace lines the core recorded since the last time.
    void flushTrace();
    // Closes the instance.
    void close();
    // What it did; throws RunError for a breach the host refused (no file
    // is written then).
    RunResult finish();

    Instance &instance() { return *m_instance; }
    const Instance &instance() const { return *m_instance; }
    const std::string &name() const { return m_name; }
    const std::string &modulePath() const { return m_modulePath; }
    // The module's name, from its information.
    const std::string &moduleName() const { return m_moduleName; }
    const std::string &moduleId() const { return m_moduleId; }
    const scenario::ResolvedScenario &resolved() const { return m_resolved; }
    // "Env Out", or "env/Env Out" in a patch.
    std::string pinName(int32_t pin) const;
    // The first signal input with "gate" in its name, or -1.
    int32_t gate() const { return m_gate; }
    bool followed() const { return m_follower != nullptr; }

    // Frames [first, second) of the last block, counted from its start, in
    // which no process call was made (the module asleep).
    const std::vector<std::pair<int32_t, int32_t>> &blockIdle() const;

private:
    struct Watch;
    struct Stream;
    void fillStream(Stream &stream, int32_t frames);
    void scanStatuses(uint64_t first, int32_t frames);
    // After a block at whose end the module sleeps, having asked in it:
    // whether an output's buffer holds more than one value (said once).
    bool checkSleepBuffers(int32_t frames);
    void trace(const std::string &line);

    const ModuleLibrary &m_library;
    std::string m_modulePath, m_name;
    RenderFeed &m_feed;
    bool m_trace;
    std::string m_moduleName, m_moduleId;
    scenario::RenderSettings m_settings;
    std::unique_ptr<Instance> m_instance;
    scenario::ResolvedScenario m_resolved;
    bool m_announced = false;
    // The instance's announcements up to and including its hearing of its
    // inputs' initial status: what a wire from it takes for its initial one.
    size_t m_startedAnnouncements = 0;
    std::unique_ptr<FrameGuard> m_guard;
    std::unique_ptr<StatusTruth> m_truth;       // the outputs' statuses held to their samples
    std::vector<const float *> m_outputBuffers; // per output the truth holds
    std::vector<int32_t> m_outputPins;          // their pins
    uint64_t m_movingSleeps = 0;                // blocks it fell asleep in with a buffer not one value
    std::string m_movingSleep;                  // the first of them, in words
    bool m_repeatsMoving = false;               // asleep since one of them, the buffers repeated
    std::vector<const float *> m_scanBuffers;   // m_outputBuffers from a frame of the block
    std::unique_ptr<Watch> m_watch;
    std::unique_ptr<model::Annotator> m_follower;
    model::AnnotationWords m_annotationWords;
    std::vector<std::unique_ptr<Stream>> m_streams;
    int32_t m_gate = -1;
    std::string m_blockWhere;
};

} // namespace pxhost::render

#endif
