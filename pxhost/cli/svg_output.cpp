// A plot to read at a glance: the output over time in seconds, the gate in a
// strip under it, the events as dashed lines and the output's status
// announcements as marks. Long renders keep the minimum and maximum of each
// pixel column, so the file stays small and no peak is lost.
#include <algorithm>
#include <cmath>
#include <limits>

#include "pxhost/cli/output.h"
#include "pxhost/cli/pin_values.h"

namespace pxhost::cli {
namespace {

// Gathers the output channels and the gate while a render runs, then draws them as one SVG
// document. begin() picks the storage from the render's length, block() fills it, and finish() has
// document() build the whole text before writing and closing the file. document() first settles
// the level ranges, because the grid and the curves must use the same scale, then appends the
// parts from back to front: grids, panel frames, events, gate, outputs, legend. begin() must run
// before the first block, as it sizes the series that block() writes into.
constexpr double kWidth = 1000, kHeight = 500;
constexpr double kLeft = 72, kRight = 976;             // plot area, x
constexpr double kTop = 48, kBottom = 344;             // output panel, y
constexpr double kPlotTop = kTop + 8, kPlotBottom = kBottom - 8; // where its level range goes
constexpr double kGateTop = 368, kGateBottom = 424;    // gate strip, y
// One column per unit of plot width, 976 - 72 = 904.
constexpr int kColumns = static_cast<int>(kRight - kLeft);
const char *const kColours[] = {"#1f5fa8", "#c0392b", "#27874a", "#7d3c98", "#b9770e"};

// Escapes text for element content and for attributes in double quotes, the only quotes the markup
// here puts around them. The apostrophe can therefore stay as it is.
std::string xml(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Coordinates are rounded to a tenth of a unit, which keeps the path text short.
std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

std::string tickLabel(double v) {
    char text[32];
    // Grid values come from adding a step again and again, so the zero line may arrive as a tiny
    // remainder; it is labelled 0 instead of something like 1e-17.
    std::snprintf(text, sizeof text, "%g", std::fabs(v) < 1e-12 ? 0.0 : v);
    return text;
}

// 1, 2 or 5 times a power of ten, near range / count.
double niceStep(double range, int count) {
    const double raw = range / count;
    // The power of ten at or below the raw step, which leaves f between 1 and 10. A range of 48 in
    // 10 parts gives raw 4.8, power 1, f 4.8 and a step of 5. The range must be above zero for the
    // logarithm.
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / power;
    return (f < 1.5 ? 1.0 : f < 3.5 ? 2.0 : f < 7.5 ? 5.0 : 10.0) * power;
}

const char *statusName(int32_t status) {
    switch (status) {
    case ST_STATIC: return "ST_STATIC";
    case ST_ONE_SHOT: return "ST_ONE_SHOT";
    case ST_RUNNING: return "ST_RUNNING";
    default: return "status ?";
    }
}

// Min and max of one pixel column, and which came first, so that the line
// through the column runs the way the signal did.
struct Column {
    // The limits start inverted so that the first value replaces them. A column holding only
    // +infinity still ends with min equal to max, because min keeps its starting value.
    float min = std::numeric_limits<float>::infinity();
    float max = -std::numeric_limits<float>::infinity();
    uint64_t minAt = 0, maxAt = 0;
    bool any = false;
    void add(float v, uint64_t frame) {
        // A column that gets nothing but not-a-number keeps any false, and path() breaks the line
        // there.
        if (std::isnan(v)) return;
        any = true;
        // Two separate tests, not an else: the first value of a column has to set both limits. The
        // strict comparisons keep the earliest frame of each extreme.
        if (v < min) { min = v; minAt = frame; }
        if (v > max) { max = v; maxAt = frame; }
    }
};

// One signal, kept per sample when it is short and per column otherwise.
struct Series {
    // Only one of the two vectors is filled in a render, so range() can walk both without asking
    // which mode is on.
    std::vector<float> samples;
    std::vector<Column> columns;
};

class SvgOutput final : public OutputSink {
public:
    explicit SvgOutput(const std::string &path) : m_file(path) {}

    void begin(const RenderInfo &info) override {
        m_info = info;
        m_frames = info.settings.frames;
        // Up to 1808 frames, two per column, are kept one by one; from 1809 on only the column
        // limits are stored and memory no longer grows with the length.
        m_perSample = m_frames <= static_cast<uint64_t>(2 * kColumns);
        m_series.assign(info.outputNames.size() + 1, Series{}); // the last is the gate
        for (Series &s : m_series) {
            if (m_perSample) s.samples.reserve(static_cast<size_t>(m_frames));
            else s.columns.assign(kColumns, Column{});
        }
    }

    void block(uint64_t first, int32_t frames, const float *const *channels, const float *gate) override {
        for (size_t c = 0; c < m_series.size(); ++c) {
            // The series after the last output is the gate, which comes through its own pointer
            // and not in the channels array.
            const float *v = c + 1 < m_series.size() ? channels[c] : gate;
            // A null pointer leaves the series empty; path() then returns an empty string.
            if (v == nullptr) continue;
            Series &s = m_series[c];
            if (m_perSample) {
                // Samples are appended without looking at first, so blocks must arrive in order
                // and without gaps for the index to equal the frame.
                s.samples.insert(s.samples.end(), v, v + frames);
                continue;
            }
            for (int32_t i = 0; i < frames; ++i) {
                const uint64_t f = first + static_cast<uint64_t>(i);
                // Multiplying before dividing spreads the frames evenly over the columns. With
                // 9040 frames, frame 10 falls in column 1 and frame 9039 in column 903, the last
                // one. The frame must stay below m_frames, or the index runs past the end.
                s.columns[static_cast<size_t>(f * kColumns / m_frames)].add(v[i], f);
            }
        }
    }

    void finish(const RenderFacts &facts) override {
        std::string svg = document(facts);
        std::fwrite(svg.data(), 1, svg.size(), m_file.stream());
        // Closes the file but does not commit it; file() gives the caller access to the same
        // object.
        m_file.close();
    }
    OutputFile *file() override { return &m_file; }

private:
    // Frame 0 lies on the left edge and m_frames on the right one: of 9040 frames, 4520 maps to 72
    // + 452 = 524. The argument is a double because the time grid asks for positions between
    // frames.
    double x(double frame) const { return kLeft + frame / static_cast<double>(m_frames) * (kRight - kLeft); }

    // Only widens the limits it is given, so the caller's starting values are the smallest range
    // possible. Infinities are left out, as they would make the scale useless.
    static void range(const Series &s, double &lo, double &hi) {
        for (float v : s.samples)
            if (std::isfinite(v)) { lo = std::min(lo, double(v)); hi = std::max(hi, double(v)); }
        for (const Column &c : s.columns) {
            if (!c.any) continue;
            if (std::isfinite(c.min)) lo = std::min(lo, double(c.min));
            if (std::isfinite(c.max)) hi = std::max(hi, double(c.max));
            // Both limits are tried for both ends, since one of them may be infinite. A column
            // with -infinity and -3 has only its maximum finite, and lo must still come down to
            // -3.
            if (std::isfinite(c.max)) lo = std::min(lo, double(c.max));
            if (std::isfinite(c.min)) hi = std::max(hi, double(c.min));
        }
    }

    // The polyline of one series inside [top, bottom] for values [lo, hi];
    // not-a-number breaks the line, infinities are pinned to the edge.
    std::string path(const Series &s, double lo, double hi, double top, double bottom) const {
        auto y = [&](float v) {
            // hi must be above lo. Callers start from 0 and 1 and only widen, so the difference is
            // at least 1.
            const double t = (static_cast<double>(v) - lo) / (hi - lo);
            // SVG's y axis points down, hence the subtraction from bottom. The clamp is what pins
            // infinities, just outside the range, where they differ from a value at the limit.
            return bottom - std::clamp(t, -0.02, 1.02) * (bottom - top);
        };
        std::string d;
        bool open = false;
        auto point = [&](double px, double py) {
            // After a break the next point starts a new subpath with M, so no line is drawn across
            // the gap.
            d += (open ? " L" : " M") + num(px) + "," + num(py);
            open = true;
        };
        if (m_perSample) {
            for (size_t f = 0; f < s.samples.size(); ++f) {
                const float v = s.samples[f];
                if (std::isnan(v)) { open = false; continue; }
                point(x(double(f)), y(v));
                // Each sample is held for its whole frame: two points at the same height, from f
                // to f + 1. The next sample's first point shares this x and makes the vertical
                // step.
                point(x(double(f + 1)), y(v));
            }
        } else {
            for (size_t c = 0; c < s.columns.size(); ++c) {
                const Column &col = s.columns[c];
                if (!col.any) { open = false; continue; }
                // The half puts the point in the middle of its pixel column.
                const double px = kLeft + static_cast<double>(c) + 0.5;
                const bool minFirst = col.minAt <= col.maxAt;
                point(px, y(minFirst ? col.min : col.max));
                // A flat column needs one point only; a second would lie on the first.
                if (col.min != col.max) point(px, y(minFirst ? col.max : col.min));
            }
        }
        return d;
    }

    std::string document(const RenderFacts &facts) const {
        const size_t outputs = m_series.size() - 1;
        // Zero and one are in view whatever the signal, which also rules out an empty range for a
        // silent output. All outputs share this one scale.
        double lo = 0.0, hi = 1.0;
        for (size_t c = 0; c < outputs; ++c) range(m_series[c], lo, hi);
        const double yStep = niceStep(hi - lo, 5);
        // Widens the range outward to whole steps. For -0.3 to 1 the step is 0.2, lo becomes -0.4
        // and hi stays 1. The 1e-9 keeps a limit already on a step from moving one further through
        // rounding.
        lo = std::floor(lo / yStep + 1e-9) * yStep;
        hi = std::ceil(hi / yStep - 1e-9) * yStep;
        double gLo = 0.0, gHi = 1.0;
        range(m_series.back(), gLo, gHi);

        std::string s;
        s.reserve(64 * 1024);
        s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" + num(kHeight) +
             "\" viewBox=\"0 0 " + num(kWidth) + " " + num(kHeight) +
             "\" font-family=\"Helvetica, Arial, sans-serif\" font-size=\"12\">\n";
        s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
        std::string title = m_info.moduleName;
        if (!m_info.scenarioName.empty())
            title += "  \xe2\x80\x94  " + std::filesystem::path(m_info.scenarioName).filename().string();
        s += "<text x=\"" + num(kLeft) + "\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" + xml(title) + "</text>\n";
        char rate[64];
        std::snprintf(rate, sizeof rate, "%g Hz, %llu frames", m_info.settings.sampleRate,
                      static_cast<unsigned long long>(m_frames));
        s += "<text x=\"" + num(kRight) + "\" y=\"22\" text-anchor=\"end\" fill=\"#555\">" + rate + "</text>\n";

        // Level grid and axis.
        s += "<g stroke=\"#e4e4e4\" stroke-width=\"1\">\n";
        // The slack on the end test makes up for rounding in the repeated addition, which could
        // otherwise lose the top line. The label loop below must step in the same way.
        for (double v = lo; v <= hi + yStep * 1e-6; v += yStep) {
            // The same mapping as y() in path() with these panel limits; a change to one without
            // the other would shift the curves against the grid.
            const double py = kPlotBottom - (v - lo) / (hi - lo) * (kPlotBottom - kPlotTop);
            s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(py) + "\" x2=\"" + num(kRight) + "\" y2=\"" + num(py) + "\"/>\n";
        }
        s += "</g>\n<g text-anchor=\"end\" fill=\"#333\">\n";
        for (double v = lo; v <= hi + yStep * 1e-6; v += yStep) {
            const double py = kPlotBottom - (v - lo) / (hi - lo) * (kPlotBottom - kPlotTop);
            s += "<text x=\"" + num(kLeft - 6) + "\" y=\"" + num(py + 4) + "\">" + tickLabel(v) + "</text>\n";
        }
        s += "</g>\n";
        s += "<text transform=\"translate(18," + num((kTop + kBottom) / 2) +
             ") rotate(-90)\" text-anchor=\"middle\" fill=\"#333\">level</text>\n";

        // Time grid and axis, in seconds.
        const double seconds = static_cast<double>(m_frames) / m_info.settings.sampleRate;
        const double tStep = niceStep(seconds, 10);
        s += "<g stroke=\"#e4e4e4\" stroke-width=\"1\">\n";
        // Steps in seconds, while x() takes frames, hence the product with the sample rate. One
        // second gives a step of 0.1 and eleven lines, from 0 to 1.
        for (double t = 0; t <= seconds * (1 + 1e-9); t += tStep) {
            const double px = x(t * m_info.settings.sampleRate);
            s += "<line x1=\"" + num(px) + "\" y1=\"" + num(kTop) + "\" x2=\"" + num(px) + "\" y2=\"" + num(kBottom) + "\"/>\n";
            s += "<line x1=\"" + num(px) + "\" y1=\"" + num(kGateTop) + "\" x2=\"" + num(px) + "\" y2=\"" + num(kGateBottom) + "\"/>\n";
        }
        s += "</g>\n<g text-anchor=\"middle\" fill=\"#333\">\n";
        for (double t = 0; t <= seconds * (1 + 1e-9); t += tStep)
            s += "<text x=\"" + num(x(t * m_info.settings.sampleRate)) + "\" y=\"" + num(kGateBottom + 18) + "\">" +
                 tickLabel(t) + "</text>\n";
        s += "</g>\n<text x=\"" + num((kLeft + kRight) / 2) + "\" y=\"" + num(kGateBottom + 40) +
             "\" text-anchor=\"middle\" fill=\"#333\">time (s)</text>\n";

        // Frames of the panels.
        s += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(kTop) + "\" width=\"" + num(kRight - kLeft) + "\" height=\"" +
             num(kBottom - kTop) + "\" fill=\"none\" stroke=\"#888\"/>\n";
        s += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(kGateTop) + "\" width=\"" + num(kRight - kLeft) +
             "\" height=\"" + num(kGateBottom - kGateTop) + "\" fill=\"none\" stroke=\"#888\"/>\n";

        // Events: one dashed line per pixel column, labelled where there is room.
        s += "<g stroke=\"#e67e22\" stroke-width=\"1\" stroke-dasharray=\"4,3\">\n";
        // Labels are collected aside and written in a group of their own, as inside this one they
        // would inherit the dashed stroke.
        std::string labels;
        // Far to the left of the plot, so the first event passes both distance tests.
        double lastLine = -1e9, labelEnd = -1e9;
        for (const ResolvedEvent &e : m_info.events) {
            const double px = x(double(e.frame));
            // Measured from the last line drawn, not from the last event, so a dense run still
            // gets a line per pixel. An event placed before the last line is skipped as well.
            if (px - lastLine >= 1.0) {
                s += "<line x1=\"" + num(px) + "\" y1=\"" + num(kTop) + "\" x2=\"" + num(px) + "\" y2=\"" +
                     num(kGateBottom) + "\"><title>frame " + std::to_string(e.frame) + ": " + xml(e.label) +
                     "</title></line>\n";
                lastLine = px;
            }
            // An estimate of 6 units per byte at font size 10, not a measured width; characters of
            // several bytes count as wider.
            const double width = 6.0 * static_cast<double>(e.label.size());
            // Wants a gap of 4 after the previous label and an end before the right edge. A
            // 10-byte label for x 100 covers 103 to 163, so the next one must start beyond 167. A
            // label left out does not take its line with it.
            if (px + 3 > labelEnd + 4 && px + 3 + width < kRight) {
                labels += "<text x=\"" + num(px + 3) + "\" y=\"" + num(kTop + 12) + "\">" + xml(e.label) + "</text>\n";
                labelEnd = px + 3 + width;
            }
        }
        s += "</g>\n<g fill=\"#b35806\" font-size=\"10\">\n" + labels + "</g>\n";

        // Gate strip.
        if (!m_info.gateName.empty()) {
            // The gate is scaled to its own range, so a large output level does not flatten it.
            const std::string d = path(m_series.back(), gLo, gHi, kGateTop + 6, kGateBottom - 4);
            s += "<path d=\"" + d + "\" fill=\"none\" stroke=\"#444\" stroke-width=\"1.5\"/>\n";
            s += "<text x=\"" + num(kLeft - 6) + "\" y=\"" + num((kGateTop + kGateBottom) / 2 + 4) +
                 "\" text-anchor=\"end\" fill=\"#333\">" + xml(m_info.gateName) + "</text>\n";
        } else {
            s += "<text x=\"" + num((kLeft + kRight) / 2) + "\" y=\"" + num((kGateTop + kGateBottom) / 2 + 4) +
                 "\" text-anchor=\"middle\" fill=\"#888\">(no gate input)</text>\n";
        }

        // Output curves, their status marks and the legend.
        for (size_t c = 0; c < outputs; ++c) {
            // The colours repeat after five outputs: the sixth gets the first colour again.
            const char *colour = kColours[c % (sizeof kColours / sizeof kColours[0])];
            s += "<path d=\"" + path(m_series[c], lo, hi, kPlotTop, kPlotBottom) + "\" fill=\"none\" stroke=\"" + colour +
                 "\" stroke-width=\"1.6\" stroke-linejoin=\"round\"/>\n";
            double lastMark = -1e9;
            for (const Instance::Announcement &a : facts.announcements) {
                if (a.pin != facts.outputPins[c]) continue;
                const double px = x(double(a.frame));
                // Marks closer than 3 units to the last one drawn are left out, for each output on
                // its own, since lastMark starts anew with the output.
                if (px - lastMark < 3.0) continue;
                lastMark = px;
                // The triangle reaches from 346 to 354, in the gap between the output panel and
                // the gate strip.
                const double py = kBottom + 2;
                s += "<path d=\"M" + num(px) + "," + num(py) + " l-4,8 h8 z\" fill=\"" + colour + "\"><title>frame " +
                     std::to_string(a.frame) + ": " + statusName(a.status) + "</title></path>\n";
            }
            const double ly = kTop - 10;
            const double lx = kLeft + 320 + 150 * static_cast<double>(c);
            s += "<line x1=\"" + num(lx) + "\" y1=\"" + num(ly - 4) + "\" x2=\"" + num(lx + 18) + "\" y2=\"" + num(ly - 4) +
                 "\" stroke=\"" + colour + "\" stroke-width=\"2\"/>\n";
            s += "<text x=\"" + num(lx + 22) + "\" y=\"" + num(ly) + "\">" + xml(m_info.outputNames[c]) + "</text>\n";
        }
        const double kx = kRight - 250;
        s += "<g font-size=\"11\" fill=\"#555\"><line x1=\"" + num(kx) + "\" y1=\"" + num(kTop - 14) + "\" x2=\"" +
             num(kx + 16) + "\" y2=\"" + num(kTop - 14) +
             "\" stroke=\"#e67e22\" stroke-dasharray=\"4,3\"/><text x=\"" + num(kx + 20) + "\" y=\"" + num(kTop - 10) +
             "\">event</text><path d=\"M" + num(kx + 80) + "," + num(kTop - 18) +
             " l-4,8 h8 z\" fill=\"#1f5fa8\"/><text x=\"" + num(kx + 88) + "\" y=\"" + num(kTop - 10) +
             "\">output status announced</text></g>\n";
        s += "</svg>\n";
        return s;
    }

    OutputFile m_file;
    RenderInfo m_info;
    uint64_t m_frames = 1;
    bool m_perSample = true;
    std::vector<Series> m_series;
};

} // namespace

std::unique_ptr<OutputSink> makeSvgOutput(const std::string &path) { return std::make_unique<SvgOutput>(path); }

} // namespace pxhost::cli
