// Every host call, dispatcher call, event and process call, in order, one
// per line, each starting with its sample clock.
#include "pxhost/output/output.h"

namespace pxhost::output {
namespace {

class TraceOutput final : public OutputSink {
public:
    explicit TraceOutput(const std::string &path) : m_file(path) {}
    void begin(const RenderInfo &) override {}
    void block(uint64_t, int32_t, const float *const *, const float *) override {}
    void traceLine(const std::string &line) override {
        std::fwrite(line.data(), 1, line.size(), m_file.stream());
        std::fputc('\n', m_file.stream());
    }
    void finish(const RenderFacts &) override { m_file.close(); }
    OutputFile *file() override { return &m_file; }

private:
    OutputFile m_file;
};

} // namespace

std::unique_ptr<OutputSink> makeTraceOutput(const std::string &path) { return std::make_unique<TraceOutput>(path); }

} // namespace pxhost::output
