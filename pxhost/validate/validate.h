// pxhost validate: named checks of a module library against the host
// contract, each run apart from the others so that a crash or a hang in one
// cannot hide the rest.
#ifndef PXHOST_VALIDATE_VALIDATE_H
#define PXHOST_VALIDATE_VALIDATE_H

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
    std::string message; // why it failed or was skipped; one line
    Stats stats;
};

// Thrown inside a check for a fault of the module; the message names it,
// with the seed, session and frame that reproduce it.
struct CheckFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Thrown inside a check that does not apply to the module.
struct CheckSkipped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    uint64_t seed = 1;
    int32_t iterations = 20; // sessions per randomised check
    std::vector<std::string> only; // check names; empty for all
    // Run each check in a child process (POSIX). Off, they run in this one.
    bool isolate = true;
    // A session running longer than this counts as hung (child processes only).
    unsigned sessionSeconds = 60;
};

// Handed to a check while it runs.
class CheckContext {
public:
    CheckContext(const ModuleLibrary &library, const Options &options, const char *checkName);
    const ModuleLibrary &library() const { return m_library; }
    const Options &options() const { return m_options; }
    const char *checkName() const { return m_name; }
    // The seed of session `index` of this check: the run's seed, the check
    // and the index, so any session can be rerun alone.
    uint64_t sessionSeed(uint64_t index) const;
    // A session begins: counted, the watchdog rearmed, the parent told.
    void beginSession(uint64_t index);
    uint64_t currentSession() const { return m_session; }
    Stats stats;
    // Set by the runner in a child process: receives progress lines.
    std::function<void(const std::string &)> progress;

private:
    const ModuleLibrary &m_library;
    const Options &m_options;
    const char *m_name;
    uint64_t m_session = 0;
};

struct Check {
    const char *name;
    const char *summary; // what it checks, one line
    void (*run)(CheckContext &context); // throws CheckFailure or CheckSkipped
};

const std::vector<Check> &checks();
const Check *findCheck(const std::string &name);

// Runs one check here and now, turning its outcome into a result.
CheckResult runCheckHere(const Check &check, const ModuleLibrary &library, const Options &options);

struct Report {
    const Check *check;
    CheckResult result;
};

// Runs the chosen checks (Options::only, else all), each in a child process
// when Options::isolate is set and the platform has them, and hands each
// report to `onReport` as it comes in.
std::vector<Report> runChecks(const ModuleLibrary &library, const Options &options,
                              const std::function<void(const Report &)> &onReport = {});

// "PASS name", "FAIL name: why", "SKIP name: why".
std::string formatReport(const Report &report);

} // namespace pxhost::validate

#endif
