/*
 * Reads numbers and enum lists out of pin texts, and prepares text for messages. parseInteger and
 * parseReal both go through parseWhole, which trims, checks the sign and accepts a number only if
 * from_chars consumes the whole text. parseEnumList splits on commas and uses parseInteger to
 * decide which side of an item is its value. quote, shortName and oneLine work on bytes but leave
 * UTF-8 sequences whole. Nothing is shared between calls, and text that is no number comes back as
 * nullopt, not as an exception.
 */
#include "pxhost/core/pin_text.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <algorithm>
#include <type_traits>

namespace pxhost {
namespace {

// The cast matters: std::isspace is undefined for a negative char, which a byte from 0x80 up can
// be.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The power of ten of the first nonzero digit of a decimal that from_chars
// found out of range: above 0 it was too large, below too small. Only the
// sign matters, so a long exponent is clamped.
int64_t leadingExponent(const char *first, const char *last) {
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    const char *p = first;
    if (p != last && *p == '-') ++p;
    const char *whole = p;
    while (p != last && digit(*p)) ++p;
    const int64_t wholeDigits = p - whole;
    int64_t lead = 0;
    bool found = false;
    for (const char *q = whole; q != p && !found; ++q)
        if (*q != '0') {
            // "1234" gives 4 - 1 - 0 = 3, and "0012" gives 4 - 1 - 2 = 1.
            lead = wholeDigits - 1 - (q - whole);
            found = true;
        }
    if (p != last && *p == '.') {
        ++p;
        for (int64_t k = 1; p != last && digit(*p); ++p, ++k)
            if (!found && *p != '0') {
                // In "0.005" the 5 is the third decimal, so lead is -3.
                lead = -k;
                found = true;
            }
    }
    int64_t exponent = 0;
    if (p != last && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negative = p != last && *p == '-';
        if (p != last && (*p == '-' || *p == '+')) ++p;
        // Clamping after each digit, not at the end, keeps exponent * 10 within int64_t for any
        // number of digits.
        for (; p != last && digit(*p); ++p) exponent = std::min<int64_t>(exponent * 10 + (*p - '0'), 1'000'000'000);
        if (negative) exponent = -exponent;
    }
    // "0.001e-400" gives -3 - 400 = -403, too small; "123e400" gives 2 + 400 = 402, too large.
    return lead + exponent;
}

template <typename T> std::optional<T> parseWhole(const std::string &text, bool *outOfRange, bool *tooSmall) {
    const std::string t = trim(text);
    const char *first = t.data();
    const char *last = t.data() + t.size();
    // One '+' may stand for the sign, not "+-5": a sign is given once.
    if (first != last && *first == '+') {
        // from_chars takes a leading '-' but not a '+', so the '+' is stepped over here.
        ++first;
        if (first != last && (*first == '-' || *first == '+')) return std::nullopt;
    }
    if (outOfRange != nullptr) *outOfRange = false;
    if (tooSmall != nullptr) *tooSmall = false;
    T value{};
    const auto [end, error] = std::from_chars(first, last, value);
    // from_chars moves `end` past the number even when it is out of range, so "1e999x" is refused
    // here as no number and not reported as out of range.
    if (first == last || end != last) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Integers skip this branch: one beyond either end of the type is out of range.
        if constexpr (std::is_floating_point_v<T>) {
            // A decimal nearer zero than the smallest subnormal rounds to
            // zero, as every other decimal rounds to its nearest number.
            if (leadingExponent(first, last) < 0) {
                if (tooSmall != nullptr) *tooSmall = true;
                // The sign is kept, so "-1e-400" reads as -0.0 with tooSmall set and outOfRange
                // left false.
                return *first == '-' ? -T(0) : T(0);
            }
        }
        if (outOfRange != nullptr) *outOfRange = true;
        return std::nullopt;
    }
    if (error != std::errc()) return std::nullopt;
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

// "9223372036854775808", one above the largest int64_t, gives nullopt with *outOfRange true.
std::optional<int64_t> parseInteger(const std::string &text, bool *outOfRange) {
    return parseWhole<int64_t>(text, outOfRange, nullptr);
}

// from_chars also reads "inf" and "nan", so the result need not be finite.
std::optional<double> parseReal(const std::string &text, bool *outOfRange, bool *tooSmall) {
    return parseWhole<double>(text, outOfRange, tooSmall);
}

std::string quote(const std::string &text, size_t limit) {
    size_t end = text.size();
    bool cut = false;
    // `limit` counts bytes of the input, not of the output, where a control byte takes four
    // characters. text[end] is the first byte dropped; if it continues a character, the cut would
    // split it. With limit 64 and a two-byte character at 63 and 64, end moves back to 63.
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
    // An empty text or a trailing comma gives one last empty item, which is skipped below. After
    // the last item start becomes size() + 1, which ends the loop.
    while (start <= typeDetail.size()) {
        size_t comma = typeDetail.find(',', start);
        if (comma == std::string::npos) comma = typeDetail.size();
        const std::string item = typeDetail.substr(start, comma - start);
        // An empty item uses up no number: "A,,B" gives A = 0 and B = 1.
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
                // The right side is tried first, so "1=2" is label "1" with value 2. If neither
                // side is an integer that fits int32_t, the whole item stays the label and takes
                // the next number.
                if (const auto v = parseInteger(right); fits(v)) {
                    choice.label = left;
                    choice.value = static_cast<int32_t>(*v);
                } else if (const auto w = parseInteger(left); fits(w)) {
                    choice.label = right;
                    choice.value = static_cast<int32_t>(*w);
                }
            }
            // Numbering goes on from an explicit value, so "Off=5,On" gives On = 6. At INT32_MAX
            // it stays there, since adding one would overflow.
            next = choice.value < INT32_MAX ? choice.value + 1 : INT32_MAX;
            choices.push_back(choice);
        }
        start = comma + 1;
    }
    return choices;
}

std::string shortName(const std::string &text, size_t limit) {
    if (text.size() <= limit || limit < 16) return text;
    const auto boundary = [&](size_t at) {
        while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
        return at;
    };
    // With limit 160 the tail is 40 bytes and the head 160 - 40 - 3 = 117. Both cuts move back to
    // a character boundary, so the head may lose a few bytes and the tail gain a few.
    const size_t tail = limit / 4;
    const size_t head = boundary(limit - tail - 3);
    const size_t from = boundary(text.size() - tail);
    return text.substr(0, head) + "..." + text.substr(from);
}

std::string oneLine(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, because a negative char would pass the test for control bytes and UTF-8 text
        // would be escaped.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n' || c == '\r') {
            out += ' ';
        } else if (u < 0x20 || u == 0x7f) {
            // Room for the backslash, the x, two digits and the terminating null.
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
