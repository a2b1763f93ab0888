// What a render's child sends pxhost, as bytes: the render's description
// before the first block and its facts after the last. Both ends are the
// same program, so records of plain fields travel as they lie in memory.
#ifndef PXHOST_RENDER_RENDER_WIRE_H
#define PXHOST_RENDER_RENDER_WIRE_H

#include <string>

#include "pxhost/output/output.h"

namespace pxhost::render::wire {

// The host's shared terms (the scenario, the outputs, the errors) are
// pxhost::cli's.
using namespace pxhost::cli;


std::string encode(const RenderInfo &info);
std::string encode(const RenderFacts &facts);
// Throw RunError when the bytes end early.
RenderInfo decodeInfo(const char *data, size_t size);
RenderFacts decodeFacts(const char *data, size_t size);

} // namespace pxhost::render::wire

#endif
