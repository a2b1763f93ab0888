// The CSV text's set-up: the header, the columns' start. Values are the
// shortest text that reads back to the same float (NaN payloads included);
// each column keeps the text it wrote last and changes only what changed,
// so that a row costs a few block copies.
#include "pxhost/output/csv_rows.h"

#include <charconv>
#include <cmath>

#include "pxhost/core/units.h"

namespace pxhost::output {
namespace {

std::string csvField(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

} // namespace

namespace csv_detail {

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

} // namespace csv_detail

using csv_detail::FrameColumn;
using csv_detail::kBlock;
using csv_detail::kSlack;
using csv_detail::kValueMax;
using csv_detail::LastValue;

std::string CsvRows::header(const std::vector<std::string> &outputNames) {
    // The unit of the values is named in the header: sample values, as a
    // downstream module reads them, with the volts of 1.0 beside it.
    const std::string unit = " (sample; 1.0 = " + formatVolts(1.0f) + " V)";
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

} // namespace pxhost::output
