// Whether a stream is a terminal a person reads: the progress lines go only
// there, and audio never does.
#ifndef PXHOST_OUTPUT_TERMINAL_H
#define PXHOST_OUTPUT_TERMINAL_H

#include <cstdio>

namespace pxhost::output {

bool isTerminal(int fd);
bool isTerminal(std::FILE *stream);

} // namespace pxhost::output

#endif
