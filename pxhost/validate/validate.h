// pxhost validate: named checks of a module library against the host
// contract, each run apart from the others so that a crash or a hang in one
// cannot hide the rest.
#ifndef PXHOST_VALIDATE_VALIDATE_H
#define PXHOST_VALIDATE_VALIDATE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pxhost/core/module_library.h"

namespace pxhost::validate {

// What a check ran, for the totals of a validation.
struct Stats {
    uint64_t sessions = 0;
    uint64_t events = 0; // events delivered to the module
    uint64_t frames = 0; // frames the host ran
    Stats &operator+=(const Stats &o) {
        sessions += o.sessions;
        events += o.events;
        frames += o.frames;
        return *this;
    }
};

struct CheckResult {
    enum Status { Pass, Fail, Skip } status = Pass;
    std::string message;               // why it failed or was skipped; one line
    std::string note;                  // a measurement worth printing with a pass too; one line
    std::vector<std::string> warnings; // allowed by the contract but worth a look
    // Where a failure happened: the session of the check and the absolute
    // frame of the session; -1 when the fault is not in one.
    int64_t session = -1;
    int64_t frame = -1;
    // The library would not load at all (no module code ran): the file is
    // not a library for this machine. Set on the first check's failure.
    bool notLoadable = false;
    // Set for a fault every further check would repeat at a cost (the
    // module starts processes, or closes the validator's report channel):
    // what the module does, "starts processes of its own"; the runner runs
    // no further check.
    std::string stopsRun;
    bool hung = false; // killed at the time limit with no call into the module coming back
    Stats stats;
};

// Thrown inside a check for a fault of the module; the message names it,
// with the seed, session and frame that reproduce it.
struct CheckFailure : std::runtime_error {
    explicit CheckFailure(const std::string &what, int64_t session_ = -1, int64_t frame_ = -1)
        : std::runtime_error(what), session(session_), frame(frame_) {}
    int64_t session;
    int64_t frame;
};
// Thrown inside a check that does not apply to the module.
struct CheckSkipped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where a check is, as far as the module is concerned: kept in memory the
// parent can read, so that it can tell a crash's session and frame, and a
// module that returns slowly from one that never returns.
struct Whereabouts {
    std::atomic<uint64_t> returns{0}; // calls into the module that came back
    std::atomic<int64_t> session{-1};
    std::atomic<int64_t> frame{-1};
    std::atomic<float> sampleRate{0.0f}; // of the instance called last, to tell the frame's time
    std::atomic<int32_t> inModule{0};    // a call into the module is under way
    std::atomic<int32_t> stage{0};       // Stage below
    enum Stage : int32_t { Starting, Loading, NotLoadable, Instantiating, Opening, Checking, Unloading };
    // What ended the check's process from inside (Fault below), and the
    // call into the module after which it was seen (a ModuleCode, -1 when
    // not known, and the dispatcher's opcode).
    std::atomic<int32_t> fault{0};
    std::atomic<int32_t> faultCall{-1};
    std::atomic<int32_t> faultOpcode{-1};
    enum Fault : int32_t { NoFault, Forked, ChannelLost };
    void reset() {
        returns = 0;
        session = -1;
        frame = -1;
        sampleRate = 0.0f;
        inModule = 0;
        stage = Starting;
        fault = NoFault;
        faultCall = -1;
        faultOpcode = -1;
    }
};

struct Options {
    uint64_t seed = 1;
    int32_t iterations = 20;       // sessions per randomised check
    std::vector<std::string> only; // check names; empty for all
    // Run each check in a child process (forked on POSIX; this program
    // started again on Windows, see runCheckProcess). Off, they run in this one.
    bool isolate = true;
    // A session running longer than this counts as hung: the parent kills
    // the check's process (child processes only).
    unsigned timeoutSeconds = 60;
    // An author's model library (pxhost validate --model), loaded already
    // in this process (model::loadModelLibrary); a check's process started
    // again (Windows) loads it too.
    std::string modelPath;
    // Set by runChecks once a check has hung: its name and the limit given,
    // timeoutSeconds being then the shorter one the later checks run with.
    std::string hungBefore;
    unsigned givenTimeoutSeconds = 0;
};

// The limit for the checks after one hung: a module that hangs once will
// likely hang in every check that reaches the same state, and each would
// cost the whole limit again. A session of a module that does not hang
// takes a fraction of a second.
unsigned timeoutAfterHang(unsigned timeoutSeconds);

struct ProcessState;

// Handed to a check while it runs.
class CheckContext {
public:
    CheckContext(const ModuleLibrary &library, const Options &options, const char *checkName, Whereabouts &where);
    const ModuleLibrary &library() const { return m_library; }
    const Options &options() const { return m_options; }
    const char *checkName() const { return m_name; }
    // The seed of session `index` of this check: the run's seed, the check
    // and the index, so any session can be rerun alone.
    uint64_t sessionSeed(uint64_t index) const;
    // A session begins: counted, the watchdog rearmed, the parent told.
    void beginSession(uint64_t index);
    uint64_t currentSession() const { return m_session; }
    bool inSession() const { return m_inSession; }
    Whereabouts &where() { return m_where; }
    Stats stats;
    std::string note;
    std::vector<std::string> warnings;
    // Set by the runner in a child process: receives progress lines.
    std::function<void(const std::string &)> progress;
    // Set by the runner in a child process: the state before the library
    // was loaded there, when nothing but its loading has run since.
    const ProcessState *beforeLoading = nullptr;

private:
    const ModuleLibrary &m_library;
    const Options &m_options;
    const char *m_name;
    Whereabouts &m_where;
    uint64_t m_session = 0;
    bool m_inSession = false;
};

struct Check {
    const char *name;
    const char *summary;                // what it checks, one line
    void (*run)(CheckContext &context); // throws CheckFailure or CheckSkipped
};

const std::vector<Check> &checks();
const Check *findCheck(const std::string &name);

struct Report {
    const Check *check;
    CheckResult result;
    uint64_t seed; // of the run, for the rerun hint
};

// Runs the chosen checks (Options::only, else all) on the module library at
// `modulePath`, each in a child process of its own when Options::isolate is
// set and the platform has them; the library is loaded and an instance made,
// opened and run in a child first, so that a module crashing or hanging
// while loading or making it, or starting processes, fails the first check
// and the rest are skipped. A check that finds the module starting processes
// (CheckResult::stopsRun) is the last one run. `onReport` gets each report as it
// comes in, `onProgress` the check that starts (session -1) and each
// session it begins.
std::vector<Report> runChecks(const std::string &modulePath, const Options &options,
                              const std::function<void(const Report &)> &onReport = {},
                              const std::function<void(const Check &, int64_t session)> &onProgress = {});

// On Windows a check's own process is the running program started again
// with arguments of the validator's: a program that calls runChecks with
// Options::isolate calls this first in main. It returns -1 when the
// arguments are not a check process's (always, elsewhere); else it runs the
// check, reports it to the parent and returns or ends the process.
int runCheckProcess(int argc, char **argv);

// "PASS name", "PASS name: note", "FAIL name: why; rerun with --seed S --only
// name", "SKIP name: why"; a warning adds a line "WARN name: what".
std::string formatReport(const Report &report);

// Allocation counting in process calls: whether this build can, and why not.
bool allocationCountingAvailable(std::string &whyNot);

} // namespace pxhost::validate

#endif
