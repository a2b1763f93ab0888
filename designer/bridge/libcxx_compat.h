// Included ahead of every source of the wasm build: emscripten's C++
// library (Debian's 3.1.6) lacks two C++20/17 pieces the native code uses.
// Each is filled in only when the library does not have it.
#ifndef DESIGNER_BRIDGE_LIBCXX_COMPAT_H
#define DESIGNER_BRIDGE_LIBCXX_COMPAT_H

#ifdef __cplusplus
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>
#include <type_traits>

namespace std {

#if !defined(__cpp_lib_bit_cast)
template <class To, class From>
requires(sizeof(To) == sizeof(From) && is_trivially_copyable_v<To> && is_trivially_copyable_v<From>) constexpr To
    bit_cast(const From &from) noexcept {
    return __builtin_bit_cast(To, from);
}
#endif

// from_chars for double, as the standard one reads it: no leading white
// space or '+', decimal or "inf"/"nan", the end pointer after the number,
// out of range when the value does not fit (the target then unchanged).
// The library declares only the integer forms.
#if !defined(__cpp_lib_to_chars)
inline from_chars_result from_chars(const char *first, const char *last, double &value) {
    if (first == last || *first == '+' || *first == ' ' || (*first >= '\t' && *first <= '\r'))
        return {first, errc::invalid_argument};
    std::string text(first, last);
    // strtod would read hexadecimal; the general format stops at the x.
    const size_t sign = text[0] == '-' ? 1 : 0;
    if (text.size() > sign + 1 && text[sign] == '0' && (text[sign + 1] == 'x' || text[sign + 1] == 'X'))
        text.resize(sign + 1);
    char *end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return {first, errc::invalid_argument};
    const char *stop = first + (end - text.c_str());
    if (errno == ERANGE) return {stop, errc::result_out_of_range};
    value = parsed;
    return {stop, errc{}};
}

// to_chars of a double in the fixed or general format with a precision, as
// "%.*f" and "%.*g" write it ("C" locale: the only one this build has).
inline to_chars_result to_chars(char *first, char *last, double value, chars_format format, int precision) {
    const char *spec = format == chars_format::fixed ? "%.*f" : format == chars_format::general ? "%.*g" : nullptr;
    if (spec == nullptr || last <= first) return {last, errc::value_too_large};
    const int n = std::snprintf(first, static_cast<size_t>(last - first), spec, precision, value);
    if (n < 0 || n >= last - first) return {last, errc::value_too_large};
    return {first + n, errc{}};
}

// The shortest to_chars of a float or a double (no format given), as the
// standard defines it: the fewest significant digits that read back to the
// same value, written fixed or scientific, whichever is shorter (fixed on a
// tie), "inf", "-inf" and "nan" as they stand.
namespace px_compat {
template <typename T> to_chars_result shortest(char *first, char *last, T value) {
    std::string out;
    if (value != value) {
        out = std::signbit(value) ? "-nan" : "nan";
    } else if (value == std::numeric_limits<T>::infinity()) {
        out = "inf";
    } else if (value == -std::numeric_limits<T>::infinity()) {
        out = "-inf";
    } else if (value == T(0)) {
        out = std::signbit(value) ? "-0" : "0";
    } else {
        char text[64];
        const int most = std::numeric_limits<T>::max_digits10;
        for (int p = 0; p < most; ++p) {
            std::snprintf(text, sizeof text, "%.*e", p, static_cast<double>(value));
            if (static_cast<T>(std::strtod(text, nullptr)) == value) break;
        }
        // text: [-]d[.ddd]e[+-]xx
        std::string t(text);
        const bool negative = t[0] == '-';
        if (negative) t.erase(0, 1);
        const size_t e = t.find('e');
        const int exponent = std::atoi(t.c_str() + e + 1);
        std::string digits = t.substr(0, e);
        digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
        const int n = static_cast<int>(digits.size());
        std::string fixed;
        if (exponent >= n - 1) {
            // A whole number is written with its exact digits, as the
            // standard library does, not the shortest ones padded with zeros.
            char whole[400];
            std::snprintf(whole, sizeof whole, "%.0f", std::fabs(static_cast<double>(value)));
            fixed = whole;
        } else if (exponent >= 0)
            fixed = digits.substr(0, static_cast<size_t>(exponent + 1)) + "." +
                    digits.substr(static_cast<size_t>(exponent + 1));
        else fixed = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
        std::string scientific = digits.substr(0, 1);
        if (n > 1) scientific += "." + digits.substr(1);
        char ex[16];
        std::snprintf(ex, sizeof ex, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
        scientific += ex;
        out = (negative ? "-" : "") + (fixed.size() <= scientific.size() ? fixed : scientific);
    }
    if (static_cast<size_t>(last - first) < out.size()) return {last, errc::value_too_large};
    std::memcpy(first, out.data(), out.size());
    return {first + out.size(), errc{}};
}
} // namespace px_compat

inline to_chars_result to_chars(char *first, char *last, float value) {
    return px_compat::shortest(first, last, value);
}
inline to_chars_result to_chars(char *first, char *last, double value) {
    return px_compat::shortest(first, last, value);
}
#endif

} // namespace std
#endif

#endif
