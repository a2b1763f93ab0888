// The CSV file of a render: the rows (csv_rows.h) are put together in a
// large buffer and written many at once.
#include <cstdio>

#include "pxhost/output/csv_rows.h"
#include "pxhost/output/output.h"

namespace pxhost::output {
namespace {

constexpr size_t kChunk = 1 << 20;

class CsvOutput final : public OutputSink {
public:
    explicit CsvOutput(const std::string &path) : m_file(path) {}

    void begin(const RenderInfo &info) override {
        const std::string header = CsvRows::header(info.outputNames);
        m_rows.start(info.settings.sampleRate, info.outputNames.size());
        m_buffer.resize(kChunk + m_rows.rowRoom());
        std::fwrite(header.data(), 1, header.size(), m_file.stream());
        m_fill = 0;
    }

    void block(uint64_t firstFrame, int32_t frames, const float *const *channels, const float *) override {
        char *const limit = m_buffer.data() + kChunk;
        int32_t next = 0;
        while (next < frames) {
            char *p = m_rows.put(m_buffer.data() + m_fill, limit, firstFrame, next, frames, channels);
            m_fill = static_cast<size_t>(p - m_buffer.data());
            if (p >= limit) flush();
        }
    }

    void finish(const RenderFacts &) override {
        flush();
        m_file.close();
    }
    OutputFile *file() override { return &m_file; }

private:
    void flush() {
        if (m_fill == 0) return;
        // The stream's own buffer is smaller than a chunk, so this goes
        // straight to the file; a full disk stops the render at once.
        if (std::fwrite(m_buffer.data(), 1, m_fill, m_file.stream()) != m_fill) m_file.close();
        m_fill = 0;
    }

    OutputFile m_file;
    std::vector<char> m_buffer;
    size_t m_fill = 0;
    CsvRows m_rows;
};

} // namespace

std::unique_ptr<OutputSink> makeCsvOutput(const std::string &path) { return std::make_unique<CsvOutput>(path); }

} // namespace pxhost::output
