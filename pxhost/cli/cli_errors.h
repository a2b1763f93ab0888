// The two ways a pxhost command fails, told apart by their exit status.
#ifndef PXHOST_CLI_CLI_ERRORS_H
#define PXHOST_CLI_CLI_ERRORS_H

#include <stdexcept>
#include <string>

namespace pxhost::cli {

// Something the user gave us is wrong: a file, a flag, a value. Exit 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The module or the machine let us down while running. Exit 1.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr int kExitRunFailure = 1;
constexpr int kExitUsage = 2;

} // namespace pxhost::cli

#endif
