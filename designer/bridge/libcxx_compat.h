// Included ahead of every source of the wasm build: emscripten's C++
// library (Debian's 3.1.6) lacks two C++20/17 pieces the native code uses.
// Each is filled in only when the library does not have it.
#ifndef DESIGNER_BRIDGE_LIBCXX_COMPAT_H
#define DESIGNER_BRIDGE_LIBCXX_COMPAT_H

#ifdef __cplusplus
#include <bit>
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
    requires(sizeof(To) == sizeof(From) && is_trivially_copyable_v<To> && is_trivially_copyable_v<From>)
constexpr To bit_cast(const From &from) noexcept {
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

// to_chars of a float in the general format with a precision: "%.*g".
inline to_chars_result to_chars(char *first, char *last, float value, chars_format format, int precision) {
    if (format != chars_format::general || last <= first) return {last, errc::value_too_large};
    const int n = std::snprintf(first, static_cast<size_t>(last - first), "%.*g", precision, static_cast<double>(value));
    if (n < 0 || n >= last - first) return {last, errc::value_too_large};
    return {first + n, errc{}};
}
#endif

} // namespace std
#endif

#endif
