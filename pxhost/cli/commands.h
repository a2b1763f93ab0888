// The pxhost subcommands. Each lives in its own file and registers itself on
// the top-level app; main.cpp lists them, so a new subcommand is one line.
#ifndef PXHOST_CLI_COMMANDS_H
#define PXHOST_CLI_COMMANDS_H

#include <CLI/CLI.hpp>

namespace pxhost::cli {

void addInfoCommand(CLI::App &app);
void addRenderCommand(CLI::App &app);
void addValidateCommand(CLI::App &app); // pxhost/validate

// --timeout SECONDS on `cmd`: a positive number of seconds, into `seconds`
// (left at 0, no limit, when not given).
void addTimeoutOption(CLI::App &cmd, double &seconds);

// Builds the top-level app, lets `registerCommands` add the subcommands,
// parses the command line and runs the chosen one. Returns the exit status:
// 0, 1 when the module fails while running, 2 for bad input (one line on
// stderr naming the fault).
int runCli(int argc, const char *const *argv, void (*registerCommands)(CLI::App &));

} // namespace pxhost::cli

#endif
