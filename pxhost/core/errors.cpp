/*
 * Reports a warning on stderr and lets the command continue.
 */
#include "pxhost/core/errors.h"

#include <cstdio>

#include "pxhost/core/pin_text.h"

namespace pxhost {

void warn(const std::string &text) {
    std::fprintf(stderr, "pxhost: warning: %s\n", oneLine(text).c_str());
    // Matters only where stderr is buffered.
    std::fflush(stderr);
}

} // namespace pxhost
