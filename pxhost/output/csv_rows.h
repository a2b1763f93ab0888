// The text of pxhost's CSV, put together in memory: a header line, then one
// row per frame with the frame index, its time in seconds and every output
// channel's sample value. The render's CSV file and the designer page's CSV
// download are both written by this code, so the two are the same bytes.
// Nothing here touches a file. The row loop is in this header so that it
// is compiled into each caller's own loop, as fast as a sink of its own.
#ifndef PXHOST_OUTPUT_CSV_ROWS_H
#define PXHOST_OUTPUT_CSV_ROWS_H

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pxhost::output {

namespace csv_detail {

// Short texts are copied as one fixed-size block (a few vector moves, no
// call) into a buffer with room to spare, and the pointer advanced by
// their length.
constexpr size_t kBlock = 24;
constexpr size_t kValueMax = 24; // "-1.17549435e-38", "-nan(0x7fffff)"
constexpr size_t kSlack = 64;

inline char *putText(char *p, const char *text, size_t length) {
    std::memcpy(p, text, kBlock);
    return p + length;
}

// "00" to "99", for two digits at a time.
inline constexpr char kPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                 "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                 "8081828384858687888990919293949596979899";

// The shortest round-trip text; a NaN other than the plain quiet one keeps
// its sign and payload as "nan(0x...)", which strtof reads back.
inline char *putSample(char *p, float value) {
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

// The frame's time in seconds, rounded to a tenth of a frame or finer
// (6 decimals at 44100 Hz), so every row has its own time. For a whole
// sample rate the rounding is exact integer arithmetic, carried from row to
// row without a division.
class TimeColumn {
public:
    void start(double rate);
    void seek(uint64_t frame);
    char *put(char *p);

private:
    void advance();

    double m_rate = 1.0;
    int m_decimals = 0;
    bool m_whole = false;
    uint64_t m_frame = 0, m_R = 1, m_scale = 1, m_seconds = 0, m_r = 0;
    uint64_t m_stepQuotient = 0, m_stepRemainder = 0, m_quotient = 0, m_remainder = 0;
    char m_secondsText[kBlock] = {};
    size_t m_secondsLength = 0;
};

// The frame number as decimal text, counted up in place.
class FrameColumn {
public:
    void seek(uint64_t frame);
    char *put(char *p, uint64_t frame);

private:
    char m_digits[kBlock] = {};
    size_t m_length = 0;
    uint64_t m_next = ~uint64_t{0};
};

// A channel's last value and its text: held and resting outputs repeat.
struct LastValue {
    bool known = false;
    uint32_t bits = 0;
    char text[kValueMax] = {};
    size_t length = 0;
};

inline void TimeColumn::seek(uint64_t frame) {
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

inline void FrameColumn::seek(uint64_t frame) {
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

class CsvRows {
public:
    // The header line, newline included; each name gets the values' unit.
    static std::string header(const std::vector<std::string> &outputNames);

    // A render at `sampleRate` with `channels` output channels, from frame 0.
    void start(double sampleRate, size_t channels);

    // The bytes a buffer needs past the point where rows stop being added:
    // the longest row and the block copies that may reach beyond its end.
    size_t rowRoom() const { return m_rowRoom; }

    // Writes the rows of frames `firstFrame + i` for i from `next` up to
    // `frames` at `p`, where `channels[c][i]` is channel c's value, and
    // stops early once `p` reaches `limit` (rowRoom() bytes must follow
    // it). Returns the end of the text; `next` is the first row not written.
    char *put(char *p, const char *limit, uint64_t firstFrame, int32_t &next, int32_t frames,
              const float *const *channels);

private:
    size_t m_channels = 0;
    size_t m_rowRoom = 0;
    uint64_t m_nextFrame = 0;
    csv_detail::FrameColumn m_frame;
    csv_detail::TimeColumn m_time;
    std::vector<csv_detail::LastValue> m_last;
};

inline char *CsvRows::put(char *p, const char *limit, uint64_t firstFrame, int32_t &next, int32_t frames,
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
            csv_detail::LastValue &last = m_last[c];
            const uint32_t bits = std::bit_cast<uint32_t>(value);
            if (bits != last.bits || !last.known) {
                last.known = true;
                last.bits = bits;
                last.length = static_cast<size_t>(csv_detail::putSample(last.text, value) - last.text);
            }
            p = csv_detail::putText(p, last.text, last.length);
        }
        *p++ = '\n';
        ++i;
        if (p >= limit) break;
    }
    next = i;
    m_nextFrame = firstFrame + static_cast<uint64_t>(i);
    return p;
}

} // namespace pxhost::output

#endif
