// Seconds and frames in words, for the render's messages and its summary.
#ifndef PXHOST_OUTPUT_FRAME_TEXT_H
#define PXHOST_OUTPUT_FRAME_TEXT_H

#include <cstdint>
#include <string>

namespace pxhost::output {

// "2.001655 s": seconds to the microsecond, trailing zeros dropped.
std::string secondsText(double seconds);
// "frame 88273 (2.001655 s)"
std::string frameText(uint64_t frame, double sampleRate);

} // namespace pxhost::output

#endif
