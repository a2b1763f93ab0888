// The render command's flags that make up its scenario: the settings, --set,
// --at and the scenario size limit, taken as text and read by the scenario's
// own rules, so that a flag and a file say the same thing the same way.
#ifndef PXHOST_SCENARIO_SCENARIO_FLAGS_H
#define PXHOST_SCENARIO_SCENARIO_FLAGS_H

#include <CLI/CLI.hpp>

#include "pxhost/scenario/scenario.h"

namespace pxhost::scenario {

// Adds the flags to `cmd`; their values land in `flags`, which must outlive
// the parse.
void addScenarioFlags(CLI::App &cmd, ScenarioFlags &flags);

// The rule for values and times, for the command's help footer.
extern const char *const kScenarioRules;

} // namespace pxhost::scenario

#endif
