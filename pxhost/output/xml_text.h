// Text for XML attributes and content, for the plot's SVG and the
// validator's JUnit file: module texts may hold anything.
#ifndef PXHOST_OUTPUT_XML_TEXT_H
#define PXHOST_OUTPUT_XML_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace pxhost::output {

// The length of the well-formed UTF-8 sequence at `s[i]` of a character
// XML can hold, or 0: no overlong forms, surrogates, U+FFFE, U+FFFF or
// code points past U+10FFFF.
inline size_t xmlCharacterLength(const std::string &s, size_t i) {
    const auto byte = [&s](size_t at) { return static_cast<unsigned char>(s[at]); };
    const unsigned lead = byte(i);
    const size_t n = lead < 0x80                    ? 1
                     : lead >= 0xC2 && lead <= 0xDF ? 2
                     : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                    : 0;
    if (n == 0 || i + n > s.size()) return 0;
    uint32_t code = n == 1 ? lead : lead & (0xFFu >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF)
        return 0;
    return n;
}

// The specials escaped (the apostrophe needs none: attributes are written
// in double quotes), the control characters XML cannot hold dropped, and a
// byte that is no part of a UTF-8 character XML holds written as U+FFFD,
// so that the file stays well-formed whatever a module's texts hold.
inline std::string xml(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        const size_t n = xmlCharacterLength(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        ++i;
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
