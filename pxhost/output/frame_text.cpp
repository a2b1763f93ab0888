/*
 * Words times and frame numbers for messages; frameText divides frame by rate and leaves the
 * trimming to secondsText.
 */
#include "pxhost/output/frame_text.h"

#include "pxhost/core/units.h"

namespace pxhost::output {

std::string secondsText(double seconds) {
    std::string s = fixedText(seconds, 6);
    // Only zeros after a point may go: "100" would become "1".
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
    }
    // A tiny negative that rounds to zero is trimmed to "-0".
    if (s == "-0") s = "0";
    return s + " s";
}

std::string frameText(uint64_t frame, double sampleRate) {
    return "frame " + std::to_string(frame) + " (" + secondsText(static_cast<double>(frame) / sampleRate) + ")";
}

} // namespace pxhost::output
