// What a render's child sends pxhost, as bytes: the render's description
// before the first block and its facts after the last. Both ends are the
// same program, so records of plain fields travel as they lie in memory.
#ifndef PXHOST_RENDER_RENDER_WIRE_H
#define PXHOST_RENDER_RENDER_WIRE_H

#include <string>

#include "pxhost/output/output.h"

namespace pxhost::render::wire {

std::string encode(const output::RenderInfo &info);
std::string encode(const output::RenderFacts &facts);
// Throw RunError when the bytes end early.
output::RenderInfo decodeInfo(const char *data, size_t size);
output::RenderFacts decodeFacts(const char *data, size_t size);

} // namespace pxhost::render::wire

#endif
