// The validator's sessions: a script of blocks and events, replayed on an
// instance while a monitor watches every call the host makes into it.
#ifndef PXHOST_VALIDATE_SESSION_H
#define PXHOST_VALIDATE_SESSION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pxhost/core/instance.h"
#include "pxhost/core/status_truth.h"
#include "pxhost/model/reference_model.h"
#include "pxhost/validate/module_model.h"
#include "pxhost/validate/process_state.h"
#include "pxhost/validate/validate.h"

namespace pxhost::validate {

// splitmix64: small, and the same sequence on every compiler (the standard
// distributions are not), so a seed reproduces a session anywhere.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t next();
    uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(next() % n); }
    int32_t between(int32_t lo, int32_t hi) { // inclusive
        return lo + static_cast<int32_t>(below(static_cast<uint32_t>(hi - lo) + 1u));
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    float uniform(float lo, float hi) { return static_cast<float>(lo + (hi - lo) * unit()); }
    bool chance(double p) { return unit() < p; }
    template <typename T> const T &pick(const std::vector<T> &v) { return v[below(static_cast<uint32_t>(v.size()))]; }

private:
    uint64_t m_state;
};

uint64_t mixSeed(uint64_t a, uint64_t b);

struct ScriptEvent {
    enum Kind : int32_t { Value, Enum, Status, Raw } kind = Value;
    int32_t position = 0; // frame within its block
    int32_t pin = 0;
    float value = 0.0f;
    int16_t enumValue = 0;
    int32_t status = ST_ONE_SHOT;
    PXEvent raw{};
};

struct ScriptStep {
    enum Kind : int32_t { Block, Direct } kind = Block;
    int32_t frames = 0;           // Block: its length
    int32_t start = 0, count = 0; // Direct: one process call made outside any block
    std::vector<ScriptEvent> events;
};

using Script = std::vector<ScriptStep>;

// What the monitor watches for; a violation throws CheckFailure.
struct Watch {
    // Each call writes exactly its frames of each output, nothing else; an
    // output announced ST_STATIC before the call may leave frames that hold
    // the static value already.
    bool ownership = false;
    bool sleep = false;        // sleep only after a block size of one output value
    bool finite = false;       // every output sample finite
    bool reference = false;    // the module's model agrees, call by call (a model that follows any session)
    bool record = false;       // keep every written sample of the first output
    bool hostCalls = false;    // the module's calls into the host keep to the contract
    bool allocations = false;  // process calls allocate nothing
    bool processState = false; // locale, signal dispositions and mask as the host left them, after every call
    bool statuses = false;     // every output status announcement true of the samples that follow it
    const OutputCapture *output = nullptr; // process calls and events write nothing to stdout or stderr
};

struct SessionSetup {
    float sampleRate = 44100.0f;
    int32_t blockSize = 1024;
    uint32_t startClock = 0;
    bool keepAwake = false; // InstanceOptions::keepAwake
    Watch watch;
};

class Monitor;

// Hands the step's events to the instance, at their frames in the block
// that starts now.
void schedule(Instance &instance, const ScriptStep &step);

// One instance of the module, opened, with a monitor attached.
class Session {
public:
    Session(CheckContext &context, const ModuleModel &model, const SessionSetup &setup);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void open(); // opcode 0, then the host's initial statuses
    void play(const ScriptStep &step);
    void play(const Script &script);
    void close();

    Instance &instance() { return *m_instance; }
    Monitor &monitor() { return *m_monitor; }
    const SessionSetup &setup() const { return m_setup; }

private:
    CheckContext &m_context;
    const ModuleModel &m_model;
    SessionSetup m_setup;
    std::unique_ptr<Instance> m_instance;
    std::unique_ptr<Monitor> m_monitor;
};

class Monitor : public InstanceObserver {
public:
    Monitor(Instance &instance, const ModuleModel &model, const SessionSetup &setup, CheckContext &context);

    // The model starts here: call right after open.
    void startModel();

    void beforeProcess(Instance &instance, int32_t start, int32_t count) override;
    void afterProcess(Instance &instance, int32_t start, int32_t count) override;
    void beforeEvent(Instance &instance, const PXEvent &event) override;
    void afterEvent(Instance &instance, const PXEvent &event) override;

    // Written samples of the first output, in call order (Watch::record).
    const std::vector<uint32_t> &recording() const { return m_recording; }
    // Absolute frame after the last write of a value other than 0.0 to the
    // first output (0 if none), and the last value written.
    uint64_t restSince() const { return m_restSince; }
    float lastValue() const { return m_lastValue; }
    uint64_t events() const { return m_events; }

    [[noreturn]] void fail(const std::string &what, uint64_t frame) const;
    // Watch::processState: the state every call must leave as it is, and
    // the check of it after a call (`call` names it in the failure).
    void keepState(const ProcessState &state) { m_state = state; }
    void expectState(const std::string &call, uint64_t frame);

private:
    struct Run {
        uint32_t bits = 0;
        uint64_t length = 0;
    };

    Instance &m_instance;
    const ModuleModel &m_model;
    const SessionSetup &m_setup;
    CheckContext &m_context;
    std::unique_ptr<model::CallFollower> m_reference;
    // Per output: the frames the call does not own, and those it owns where
    // it may leave them as they are (see m_leaveAlone).
    std::vector<std::vector<float>> m_saved;
    // Per output, what the module last announced on it (Watch::ownership):
    // under ST_STATIC a call may leave its frames as they are where they hold
    // the static value, the sample at the announcement's frame.
    struct Hold {
        int32_t status = -1; // none yet
        uint64_t frame = 0;
        bool valueKnown = false;
        uint32_t bits = 0;
        uint64_t heard = 0; // the hear() that took it
    };
    std::vector<Hold> m_holds;
    std::vector<uint8_t> m_leaveAlone; // per output: ST_STATIC as the call began
    size_t m_heard = 0;                // announcements taken into m_holds
    uint64_t m_hearing = 0;            // hear() calls so far
    size_t m_heardBefore = 0;          // the announcements made before the call
    std::vector<uint64_t> m_inputHashes;
    std::vector<Run> m_runs; // per output: the latest run of one value
    std::vector<uint32_t> m_recording;
    std::unique_ptr<StatusTruth> m_truth;      // Watch::statuses
    std::vector<const float *> m_truthSamples; // per output, the call's buffer
    // The module's calls into the host since the last look: contract
    // breaches fail (or warn), a call that came back is a sign of life.
    void afterModuleCall(Instance &instance);
    void fillCanaries(Instance &instance, int32_t start, int32_t count);
    // Watch::ownership: the latest announcement on each output, from the
    // instance's announcements up to `upTo`.
    void hear(Instance &instance, size_t upTo);
    void checkLeftAlone(Instance &instance, int32_t lo, int32_t hi, const char *range);
    void checkSleepRequest(Instance &instance, uint64_t before, const char *where, uint64_t frame);

    void expectNoOutput(const std::string &call, uint64_t frame);

    ProcessState m_state, m_stateNow;
    uint64_t m_outputBefore = 0;
    uint64_t m_sleepBefore = 0;
    uint64_t m_sleepBeforeEvent = 0;
    uint64_t m_allocationsBefore = 0;
    size_t m_breachesSeen = 0;
    uint64_t m_restSince = 0;
    float m_lastValue = 0.0f;
    uint64_t m_events = 0;
};

// The frame bits, for messages: "0.5 (0x3f000000)".
std::string describeSample(float x);

} // namespace pxhost::validate

#endif
