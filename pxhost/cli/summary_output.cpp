// The render at a glance, one line per output pin: length, peak, final
// value, status announcements and sleep requests.
#include <cmath>

#include "pxhost/cli/output.h"
#include "pxhost/cli/pin_values.h"

namespace pxhost::cli {
namespace {

// Folds each block of a render into per-output figures and prints them as text once the render is
// over. begin() sizes one record per output name, block() updates peak, last value and
// not-a-number count, and finish() joins these with the announcements and the sleep count in the
// facts. begin() has to come first, since the later calls loop over the records it made. Names,
// records, channel pointers and facts.outputPins share one index.
const char *statusName(int32_t status) {
    switch (status) {
    case ST_STATIC: return "ST_STATIC";
    case ST_ONE_SHOT: return "ST_ONE_SHOT";
    case ST_RUNNING: return "ST_RUNNING";
    default: return "ST_?";
    }
}

// Long runs of announcements are cut, the line stays readable.
constexpr size_t kMaxListedStatuses = 16;

class SummaryOutput final : public OutputSink {
public:
    explicit SummaryOutput(std::FILE *out) : m_out(out) {}

    void begin(const RenderInfo &info) override {
        m_names = info.outputNames;
        m_frames = info.settings.frames;
        m_channels.assign(m_names.size(), Channel{});
    }

    void block(uint64_t firstFrame, int32_t frames, const float *const *channels, const float *) override {
        for (size_t c = 0; c < m_channels.size(); ++c) {
            Channel &ch = m_channels[c];
            for (int32_t i = 0; i < frames; ++i) {
                const float v = channels[c][i];
                // Counted apart and kept out of the peak: every comparison with a not-a-number is
                // false, so as a peak it could never be replaced.
                if (std::isnan(v)) {
                    ++ch.nans;
                } else if (!ch.seen || std::fabs(v) > std::fabs(ch.peak)) {
                    ch.seen = true;
                    // Keeps the sign and, through the strict comparison, the earliest frame: 0.5,
                    // -0.8, 0.8 gives -0.8 at frame 1. A silent output reports 0 at its first
                    // frame.
                    ch.peak = v;
                    ch.peakFrame = firstFrame + static_cast<uint64_t>(i);
                }
            }
            // The final value is taken as it is, not-a-number included; an empty block leaves the
            // earlier one.
            if (frames > 0) ch.last = channels[c][frames - 1];
        }
    }

    void finish(const RenderFacts &facts) override {
        for (size_t c = 0; c < m_channels.size(); ++c) {
            const Channel &ch = m_channels[c];
            std::string line = m_names[c] + ": " + std::to_string(m_frames) + " frames";
            if (ch.seen)
                line += ", peak " + formatSample(ch.peak) + " at frame " + std::to_string(ch.peakFrame);
            line += ", final " + formatSample(ch.last);
            if (ch.nans > 0) line += ", " + std::to_string(ch.nans) + " nan";
            line += ", status";
            size_t listed = 0, total = 0;
            for (const Instance::Announcement &a : facts.announcements) {
                if (a.pin != facts.outputPins[c]) continue;
                if (listed < kMaxListedStatuses) {
                    line += ' ';
                    line += statusName(a.status);
                    line += '@';
                    line += std::to_string(a.frame);
                    ++listed;
                }
                // Counts past the limit too, so 20 announcements list 16 and end in "(+4 more)".
                ++total;
            }
            if (total == 0) line += " unchanged";
            if (total > listed) line += " (+" + std::to_string(total - listed) + " more)";
            line += ", " + std::to_string(facts.sleepRequests) + " sleep requests\n";
            std::fputs(line.c_str(), m_out);
        }
        // Without outputs the loop prints nothing, so the frame and sleep counts get a line of
        // their own.
        if (m_channels.empty())
            std::fprintf(m_out, "%llu frames, no output pins, %llu sleep requests\n",
                         static_cast<unsigned long long>(m_frames),
                         static_cast<unsigned long long>(facts.sleepRequests));
        std::fflush(m_out);
    }

private:
    struct Channel {
        bool seen = false;
        float peak = 0.0f;
        uint64_t peakFrame = 0;
        float last = 0.0f;
        uint64_t nans = 0;
    };
    std::FILE *m_out;
    std::vector<std::string> m_names;
    std::vector<Channel> m_channels;
    uint64_t m_frames = 0;
};

} // namespace

std::unique_ptr<OutputSink> makeSummaryOutput(std::FILE *out) { return std::make_unique<SummaryOutput>(out); }

} // namespace pxhost::cli
