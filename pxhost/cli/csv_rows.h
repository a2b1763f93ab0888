// The text of pxhost's CSV, put together in memory: a header line, then one
// row per frame with the frame index, its time in seconds and every output
// channel's sample value. The render's CSV file and the designer page's CSV
// download are both written by this code, so the two are the same bytes.
// Nothing here touches a file.
#ifndef PXHOST_CLI_CSV_ROWS_H
#define PXHOST_CLI_CSV_ROWS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pxhost::cli {

// The volts of the sample value 1.0 ("10"), for headers and help texts.
std::string voltsOfOneSample();

namespace csv_detail {

// Short texts are copied as one fixed-size block (a few vector moves, no
// call) into a buffer with room to spare, and the pointer advanced by
// their length.
constexpr size_t kBlock = 24;
constexpr size_t kValueMax = 24; // "-1.17549435e-38", "-nan(0x7fffff)"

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

} // namespace pxhost::cli

#endif
