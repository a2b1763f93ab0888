// Text for XML attributes and content, for the plot's SVG and the
// validator's JUnit file: module texts may hold anything.
#ifndef PXHOST_OUTPUT_XML_TEXT_H
#define PXHOST_OUTPUT_XML_TEXT_H

#include <string>

namespace pxhost::output {

// The specials escaped (the apostrophe needs none: attributes are written
// in double quotes), the control characters XML cannot hold dropped.
inline std::string xml(const std::string &s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') out += c;
        }
    }
    return out;
}

} // namespace pxhost::output

#endif
