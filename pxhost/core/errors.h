// The ways a pxhost command ends other than success, told apart by their
// exit status.
#ifndef PXHOST_CORE_ERRORS_H
#define PXHOST_CORE_ERRORS_H

#include <stdexcept>
#include <string>

namespace pxhost {

// Something the user gave us is wrong: a file, a flag, a value. Exit 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The module or the machine let us down while running. Exit 1.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The render finished and its files are written, but what the module put
// out cannot be trusted (NaN or infinite samples, writes outside its
// frames). Exit 3, so that a script sees it without reading stderr.
struct UnsoundOutput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr int kExitRunFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnsound = 3;

// One line on stderr, "pxhost: warning: TEXT", line breaks folded.
void warn(const std::string &text);

} // namespace pxhost

#endif
