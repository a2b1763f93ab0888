// Drives one module instance through a scenario, in the host's order, and
// feeds the output to the sinks.
#ifndef PXHOST_CLI_RENDER_H
#define PXHOST_CLI_RENDER_H

#include <memory>
#include <string>
#include <vector>

#include "pxhost/cli/output.h"
#include "pxhost/cli/scenario.h"

namespace pxhost::cli {

// Loads the library, creates and sets up the instance, opens it at the
// start clock, announces the inputs' initial status, runs the blocks with
// the events at their frames, closes it, then finishes every sink and moves
// every file into place, or none. `trace` records all host traffic for the
// sinks' traceLine. Throws UsageError for bad input, RunError (or the host
// core's HostError) when the module fails.
void render(const std::string &modulePath, const Scenario &scenario,
            const std::vector<std::unique_ptr<OutputSink>> &sinks, bool trace);

} // namespace pxhost::cli

#endif
