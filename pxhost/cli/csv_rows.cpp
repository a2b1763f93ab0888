// Values are the shortest text that reads back to the same float (NaN
// payloads included); each column keeps the text it wrote last and changes
// only what changed, so that a row costs a few block copies.
#include "pxhost/cli/csv_rows.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "pxhost/core/units.h"

namespace pxhost::cli {
namespace csv_detail {
namespace {

constexpr size_t kSlack = 64;

char *putText(char *p, const char *text, size_t length) {
    std::memcpy(p, text, kBlock);
    return p + length;
}

// "00" to "99", for two digits at a time.
constexpr char kPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                          "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                          "8081828384858687888990919293949596979899";

std::string csvField(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// The shortest round-trip text; a NaN other than the plain quiet one keeps
// its sign and payload as "nan(0x...)", which strtof reads back.
char *putSample(char *p, float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0) {
        if (bits & 0x80000000u) *p++ = '-';
        p = std::copy_n("nan", 3, p);
        const uint32_t payload = bits & 0x007FFFFFu;
        if (payload == 0x00400000u) return p;
        p = std::copy_n("(0x", 3, p);
        p = std::to_chars(p, p + 8, payload, 16).ptr;
        *p++ = ')';
        return p;
    }
    return std::to_chars(p, p + kValueMax, value).ptr;
}

} // namespace

void TimeColumn::start(double rate) {
    m_rate = rate;
    m_decimals = 0;
    for (double unit = 1.0; unit < 10.0 * rate && m_decimals < 17; unit *= 10.0) ++m_decimals;
    m_whole = rate >= 1.0 && rate <= 1e8 && rate == std::floor(rate);
    m_frame = 0;
    if (!m_whole) return;
    uint64_t scale = 1;
    for (int i = 0; i < m_decimals; ++i) scale *= 10;
    m_R = static_cast<uint64_t>(rate);
    m_scale = scale;
    // fraction = round(r * scale / R) = floor((2 r scale + R) / 2R)
    m_stepQuotient = (2 * scale) / (2 * m_R);
    m_stepRemainder = (2 * scale) % (2 * m_R);
    seek(0);
}

void TimeColumn::seek(uint64_t frame) {
    m_frame = frame;
    if (!m_whole) return;
    m_seconds = frame / m_R;
    m_r = frame % m_R;
    const uint64_t numerator = 2 * m_r * m_scale + m_R;
    m_quotient = numerator / (2 * m_R);
    m_remainder = numerator % (2 * m_R);
    char *end = std::to_chars(m_secondsText, m_secondsText + sizeof m_secondsText, m_seconds).ptr;
    m_secondsLength = static_cast<size_t>(end - m_secondsText);
}

inline char *TimeColumn::put(char *p) {
    if (!m_whole) {
        const double t = static_cast<double>(m_frame) / m_rate;
        const auto fixed = std::to_chars(p, p + 48, t, std::chars_format::fixed, m_decimals);
        ++m_frame;
        // Only a time past 10^40 s (a rate far below 1 Hz) needs more.
        return fixed.ec == std::errc() ? fixed.ptr : std::to_chars(p, p + 48, t).ptr;
    }
    p = putText(p, m_secondsText, m_secondsLength);
    *p++ = '.';
    uint64_t q = m_quotient;
    int i = m_decimals;
    for (; i >= 2; i -= 2) {
        std::memcpy(p + i - 2, kPairs + 2 * (q % 100), 2);
        q /= 100;
    }
    if (i == 1) p[0] = static_cast<char>('0' + q % 10);
    p += m_decimals;
    advance();
    return p;
}

inline void TimeColumn::advance() {
    ++m_frame;
    if (++m_r == m_R) {
        seek(m_frame);
        return;
    }
    m_quotient += m_stepQuotient;
    m_remainder += m_stepRemainder;
    if (m_remainder >= 2 * m_R) {
        m_remainder -= 2 * m_R;
        ++m_quotient;
    }
}

void FrameColumn::seek(uint64_t frame) {
    m_length = static_cast<size_t>(std::to_chars(m_digits, m_digits + sizeof m_digits, frame).ptr - m_digits);
    m_next = frame;
}

inline char *FrameColumn::put(char *p, uint64_t frame) {
    if (frame != m_next) seek(frame);
    p = putText(p, m_digits, m_length);
    ++m_next;
    size_t i = m_length;
    while (i > 0 && m_digits[i - 1] == '9') m_digits[--i] = '0';
    if (i > 0) {
        ++m_digits[i - 1];
    } else { // 99..9 + 1
        m_digits[0] = '1';
        m_digits[m_length++] = '0';
    }
    return p;
}

} // namespace csv_detail

using namespace csv_detail;

std::string CsvRows::header(const std::vector<std::string> &outputNames) {
    // The unit of the values is named in the header: sample values, as a
    // downstream module reads them, with the volts of 1.0 beside it.
    const std::string unit = " (sample; 1.0 = " + voltsOfOneSample() + " V)";
    std::string header = "frame,time (s)";
    for (const std::string &name : outputNames) {
        header += ',';
        header += csvField(name + unit);
    }
    header += "\n";
    return header;
}

void CsvRows::start(double sampleRate, size_t channels) {
    m_channels = channels;
    m_last.assign(channels, LastValue{});
    // frame, time, values, newline; then what block copies may overrun
    m_rowRoom = kBlock + 1 + 48 + (kValueMax + 1) * channels + 1 + kSlack;
    m_frame = FrameColumn{};
    m_time.start(sampleRate);
    m_nextFrame = 0;
}

char *CsvRows::put(char *p, const char *limit, uint64_t firstFrame, int32_t &next, int32_t frames,
                   const float *const *channels) {
    int32_t i = next;
    if (i < frames && firstFrame + static_cast<uint64_t>(i) != m_nextFrame)
        m_time.seek(firstFrame + static_cast<uint64_t>(i));
    while (i < frames) {
        p = m_frame.put(p, firstFrame + static_cast<uint64_t>(i));
        *p++ = ',';
        p = m_time.put(p);
        for (size_t c = 0; c < m_channels; ++c) {
            *p++ = ',';
            const float value = channels[c][i];
            LastValue &last = m_last[c];
            const uint32_t bits = std::bit_cast<uint32_t>(value);
            if (bits != last.bits || !last.known) {
                last.known = true;
                last.bits = bits;
                last.length = static_cast<size_t>(putSample(last.text, value) - last.text);
            }
            p = putText(p, last.text, last.length);
        }
        *p++ = '\n';
        ++i;
        if (p >= limit) break;
    }
    next = i;
    m_nextFrame = firstFrame + static_cast<uint64_t>(i);
    return p;
}

std::string voltsOfOneSample() {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, voltsFromSample(1.0f)).ptr);
}

} // namespace pxhost::cli
