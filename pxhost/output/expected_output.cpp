// A render held to a file of the output it should give: each channel
// compared with the same channel of an expected CSV (by the output's name)
// or sound file (by its number), frame by frame, within a tolerance in
// volts. The first frame outside it fails the render, with both values and
// the largest difference over the whole render.
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "pxhost/core/errors.h"
#include "pxhost/core/units.h"
#include "pxhost/output/frame_text.h"
#include "pxhost/output/output.h"
#include "pxhost/signal/file_readers.h"

namespace pxhost::output {
namespace {

bool isCsv(const std::string &path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char &c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == ".csv";
}

class ExpectedOutput final : public OutputSink {
public:
    ExpectedOutput(std::string path, std::string name, double toleranceVolts)
        : m_path(std::move(path)), m_name(std::move(name)), m_tolerance(toleranceVolts / kVoltsPerSampleUnit) {
        // Refused before the module runs, and nothing written: a file that
        // is not there is bad input.
        (void)signal::openInputFile(m_path, m_name);
    }

    void begin(const RenderInfo &info) override {
        m_rate = info.settings.sampleRate;
        m_names = info.outputNames;
        m_expected.clear();
        const uint64_t frames = info.settings.frames;
        for (size_t c = 0; c < m_names.size(); ++c) {
            const std::string number = std::to_string(c + 1);
            if (isCsv(m_path)) {
                // One row more than the render, to tell a longer file.
                m_expected.push_back(signal::readCsv(m_path, m_name, m_names[c], frames + 1, m_rate));
            } else {
                auto wanted = [frames](double) { return frames + 1; };
#if defined(PXHOST_HAVE_SNDFILE)
                m_expected.push_back(signal::readSoundFile(m_path, m_name, number, wanted));
#else
                m_expected.push_back(signal::readWav(m_path, m_name, number, wanted));
#endif
            }
            if (m_expected.back().rate != m_rate)
                throw UsageError(m_name + ": the expected output is at " + signal::rateText(m_expected.back().rate) +
                                 " and the render at " + signal::rateText(m_rate) + "; render at the file's rate");
        }
        m_largest.assign(m_names.size(), Difference{});
        m_first = Difference{};
    }

    void block(uint64_t firstFrame, int32_t frames, const float *const *channels, const float *) override {
        for (size_t c = 0; c < m_expected.size(); ++c) {
            const std::vector<float> &want = m_expected[c].samples;
            for (int32_t i = 0; i < frames; ++i) {
                const uint64_t frame = firstFrame + static_cast<uint64_t>(i);
                if (frame >= want.size()) break; // the length is compared at the end
                const float got = channels[c][i], expected = want[static_cast<size_t>(frame)];
                if (std::isnan(got) && std::isnan(expected)) continue;
                // A NaN on one side only is as far off as can be.
                const double d = std::isnan(got) || std::isnan(expected)
                                     ? INFINITY
                                     : std::fabs(static_cast<double>(got) - static_cast<double>(expected));
                if (!(d <= m_tolerance) && !m_first.found) m_first = {true, frame, c, got, expected, d};
                if (d > m_largest[c].difference || (std::isinf(d) && !m_largest[c].found))
                    m_largest[c] = {true, frame, c, got, expected, d};
            }
        }
        m_rendered = firstFrame + static_cast<uint64_t>(frames);
    }

    void finish(const RenderFacts &) override {
        for (size_t c = 0; c < m_expected.size(); ++c) {
            const uint64_t has = m_expected[c].frames;
            if (has != m_rendered)
                throw RunError("the output differs from " + m_name + ": it holds " + counted(has, "frame") + " of " +
                               m_names[c] + ", the render " + counted(m_rendered, "frame") +
                               "; render as many frames as the file holds");
        }
        if (!m_first.found) return;
        const Difference *largest = &m_largest[0];
        for (const Difference &d : m_largest)
            if (d.difference > largest->difference) largest = &d;
        throw RunError("the output differs from " + m_name + " at " + frameText(m_first.frame, m_rate) + ": " +
                       m_names[m_first.channel] + " is " + volts(m_first.got) + " where the file has " +
                       volts(m_first.expected) + "; the largest difference is " + voltsDifference(*largest) + ", of " +
                       m_names[largest->channel] + " at " + frameText(largest->frame, m_rate) + " (tolerance " +
                       toleranceText() + ")");
    }

private:
    struct Difference {
        bool found = false;
        uint64_t frame = 0;
        size_t channel = 0;
        float got = 0.0f, expected = 0.0f;
        double difference = 0.0; // in sample values
    };

    static std::string volts(float sample) { return formatVoltsWithUnit(sample); }
    static std::string voltsDifference(const Difference &d) {
        if (std::isinf(d.difference)) return "a NaN on one side";
        char text[64];
        std::snprintf(text, sizeof text, "%.9g V", d.difference * kVoltsPerSampleUnit);
        return text;
    }
    std::string toleranceText() const {
        if (m_tolerance == 0.0) return "0 V: bit for bit";
        char text[64];
        std::snprintf(text, sizeof text, "%.9g V", m_tolerance * kVoltsPerSampleUnit);
        return text;
    }

    std::string m_path, m_name;
    double m_tolerance; // in sample values
    double m_rate = 0.0;
    std::vector<std::string> m_names;
    std::vector<signal::FileSamples> m_expected;
    std::vector<Difference> m_largest;
    Difference m_first;
    uint64_t m_rendered = 0;
};

} // namespace

std::unique_ptr<OutputSink> makeExpectedOutput(const std::string &path, const std::string &name,
                                               double toleranceVolts) {
    return std::make_unique<ExpectedOutput>(path, name, toleranceVolts);
}

} // namespace pxhost::output
