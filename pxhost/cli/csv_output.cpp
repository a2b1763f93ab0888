// One row per frame: the frame index and every output pin's value, "%.9g"
// so that a float reads back exactly.
#include <charconv>
#include <cmath>

#include "pxhost/cli/output.h"

namespace pxhost::cli {
namespace {

// Quotes a name only when a comma, quote or line break would split the field, and doubles inner
// quotes: a"b becomes "a""b". Other names pass unchanged.
std::string csvField(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Writes the value at p and returns the position past its last character, with no terminator.
// Every NaN becomes plain "nan", whatever its sign or payload.
char *putSample(char *p, float value) {
    if (std::isnan(value)) return std::copy_n("nan", 3, p);
    if (std::isinf(value)) return value > 0 ? std::copy_n("inf", 3, p) : std::copy_n("-inf", 4, p);
    return std::to_chars(p, p + 24, value, std::chars_format::general, 9).ptr;
}

class CsvOutput final : public OutputSink {
public:
    explicit CsvOutput(const std::string &path) : m_file(path) {}

    void begin(const RenderInfo &info) override {
        std::string header = "frame";
        for (const std::string &name : info.outputNames) {
            header += ',';
            header += csvField(name);
        }
        header += "\n";
        std::fputs(header.c_str(), m_file.stream());
        // Room for the longest row: 24 bytes cover a 20-digit frame index and the newline, 26
        // cover each comma and value. block() relies on this size, so begin() must run first.
        m_row.resize(24 + 26 * info.outputNames.size());
    }

    void block(uint64_t firstFrame, int32_t frames, const float *const *channels, const float *) override {
        // Recovers the pin count from the buffer size, as the extra 24 bytes are less than one
        // 26-byte share: two pins give 76 bytes, and 76 / 26 is 2.
        const size_t n = m_row.size() / 26;
        for (int32_t i = 0; i < frames; ++i) {
            char *p = m_row.data();
            p = std::to_chars(p, p + 24, firstFrame + static_cast<uint64_t>(i)).ptr;
            for (size_t c = 0; c < n; ++c) {
                *p++ = ',';
                p = putSample(p, channels[c][i]);
            }
            *p++ = '\n';
            std::fwrite(m_row.data(), 1, static_cast<size_t>(p - m_row.data()), m_file.stream());
        }
    }

    void finish(const RenderFacts &) override { m_file.close(); }
    OutputFile *file() override { return &m_file; }

private:
    OutputFile m_file;
    std::vector<char> m_row;
};

} // namespace

std::unique_ptr<OutputSink> makeCsvOutput(const std::string &path) { return std::make_unique<CsvOutput>(path); }

} // namespace pxhost::cli
