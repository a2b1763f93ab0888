#include "pxhost/core/pin_text.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>

namespace pxhost {
namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

template <typename T> std::optional<T> parseWhole(const std::string &text, bool *outOfRange) {
    const std::string t = trim(text);
    const char *first = t.data();
    const char *last = t.data() + t.size();
    if (first != last && *first == '+') ++first;
    T value{};
    const auto [end, error] = std::from_chars(first, last, value);
    if (outOfRange != nullptr) *outOfRange = first != last && error == std::errc::result_out_of_range;
    if (first == last || error != std::errc() || end != last) return std::nullopt;
    return value;
}

} // namespace

std::string trim(const std::string &text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && isSpace(text[first])) ++first;
    while (last > first && isSpace(text[last - 1])) --last;
    return text.substr(first, last - first);
}

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<int64_t> parseInteger(const std::string &text, bool *outOfRange) {
    return parseWhole<int64_t>(text, outOfRange);
}

std::optional<double> parseReal(const std::string &text, bool *outOfRange) {
    return parseWhole<double>(text, outOfRange);
}

std::string quote(const std::string &text, size_t limit) {
    size_t end = text.size();
    bool cut = false;
    if (end > limit) {
        end = limit;
        // Back off to the start of a UTF-8 sequence.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        cut = true;
    }
    std::string out = "\"";
    for (size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + (cut ? "...\"" : "\"");
}

std::vector<EnumChoice> parseEnumList(const std::string &typeDetail) {
    std::vector<EnumChoice> choices;
    int32_t next = 0;
    size_t start = 0;
    while (start <= typeDetail.size()) {
        size_t comma = typeDetail.find(',', start);
        if (comma == std::string::npos) comma = typeDetail.size();
        const std::string item = typeDetail.substr(start, comma - start);
        if (!trim(item).empty()) {
            // "Off=0" is label=value; "1=1 (Env off)" puts the value first.
            // Whichever side is an integer is the value.
            EnumChoice choice;
            choice.label = trim(item);
            choice.value = next;
            const size_t eq = item.find('=');
            if (eq != std::string::npos) {
                const std::string left = trim(item.substr(0, eq));
                const std::string right = trim(item.substr(eq + 1));
                auto fits = [](std::optional<int64_t> v) { return v && *v >= INT32_MIN && *v <= INT32_MAX; };
                if (const auto v = parseInteger(right); fits(v)) {
                    choice.label = left;
                    choice.value = static_cast<int32_t>(*v);
                } else if (const auto w = parseInteger(left); fits(w)) {
                    choice.label = right;
                    choice.value = static_cast<int32_t>(*w);
                }
            }
            next = choice.value < INT32_MAX ? choice.value + 1 : INT32_MAX;
            choices.push_back(choice);
        }
        start = comma + 1;
    }
    return choices;
}

std::string oneLine(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n' || c == '\r') {
            out += ' ';
        } else if (u < 0x20 || u == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace pxhost
