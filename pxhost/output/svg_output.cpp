// A plot a person reads at a glance: the output in volts over time in
// seconds; where the module's model marks stretches of it (stages, say),
// each one's number where it begins and a bar for how long it took; the
// gate in a lane under it with its levels; every event as a dashed line saying what changed; the output's
// status announcements and the stretches the module slept; and a legend in
// plain words. Long renders keep the minimum and maximum of each pixel
// column, so the file stays small and no peak is lost.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include "pxhost/core/errors.h"
#include "pxhost/output/output.h"
#include "pxhost/scenario/pin_values.h"
#include "pxhost/output/xml_text.h"
#include "pxhost/core/units.h"

namespace pxhost::output {

using scenario::describeValue;
using scenario::displayName;
using scenario::PinValue;
using scenario::ResolvedEvent;

namespace {

// The picture is laid out in these fixed units, and y grows downward: title, event labels, output
// panel (78 to 358), the stretches' lane, the gate lane, then the legend. Only the width is fixed;
// the height is worked out in document() from the legend's length. Moving one band means checking
// its neighbours, since nothing here stops them overlapping.
constexpr double kWidth = 1000;
constexpr double kLeft = 80, kRight = 976;           // plot area, x
constexpr double kEventRow = 46, kEventRowStep = 12; // event label rows, baselines
constexpr int kEventRows = 3;
constexpr double kTop = 78, kBottom = 358; // output panel, y
// Where its level range goes: room above and below for the stretches' numbers.
constexpr double kPlotTop = kTop + 24, kPlotBottom = kBottom - 22;
// Bars fill 376 to 392 and the two label rows have baselines 404 and 416. A third row would land
// at 428, exactly on the top of the gate lane, so raising kLaneRows means moving the gate lane and
// the legend down too.
constexpr double kLaneTop = 376, kLaneBar = 16;         // the stretches' lane: bars, then two rows of labels
constexpr double kLaneBelow = kLaneTop + kLaneBar + 12; // baseline of the first of them
constexpr int kLaneRows = 2;
constexpr double kGateTop = 428, kGateBottom = 478; // gate lane, y, with no loop or trigger rows over it
constexpr double kLegendTop = 536, kLegendLine = 15;
constexpr double kLoopRow = 26, kTriggerRow = 14; // a model's loop and trigger rows, over the gate lane
// One column for each unit of x, 976 - 80 = 896. path() places column c at kLeft + c + 0.5 and
// relies on this equality; a different count would stretch or squeeze long renders against the
// axis, which is drawn through x().
constexpr int kColumns = static_cast<int>(kRight - kLeft);
const char *const kColours[] = {"#1f5fa8", "#c0392b", "#27874a", "#7d3c98", "#b9770e"};
const char *const kEventColour = "#d35400";
const char *const kLoopColour = "#a04000";

std::string num(double v) { return fixedText(v, 1); }

// The axis loops reach zero by adding steps, so rounding can leave something like -5e-17 there.
// Snapping it to 0 keeps such a figure, or a minus sign, off the label.
std::string tickLabel(double v) { return generalText(std::fabs(v) < 1e-12 ? 0.0 : v); }

// Characters, counting each UTF-8 sequence once.
size_t characters(const std::string &text) {
    size_t n = 0;
    // Continuation bytes have the bit pattern 10xxxxxx and are skipped, so the three bytes of an
    // arrow count as one character. The text is not checked for being valid UTF-8.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// A generous estimate of a label's width, so that estimated room is real
// room in the common sans-serif fonts.
double textWidth(const std::string &text, double fontSize) {
    // Every character is taken as 0.6 of the font size: "asleep" at size 10 counts as 6 * 6 = 36
    // units. All the decisions on whether a label fits rest on this figure, so lowering it lets
    // labels overlap.
    return 0.6 * fontSize * static_cast<double>(characters(text));
}

// 1, 2 or 5 times a power of ten, near range / count.
double niceStep(double range, int count) {
    // The range must be above zero, or the logarithm has no finite value. A range of 15 with count
    // 5 gives raw 3, power 1 and f 3, so the step is 2 and the axis gets a few more steps than
    // asked for; count is a wish, not a limit.
    const double raw = range / count;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / power;
    return (f < 1.5 ? 1.0 : f < 3.5 ? 2.0 : f < 7.5 ? 5.0 : 10.0) * power;
}

// "2002 ms", "1.16 ms", "0.02 ms".
std::string milliseconds(uint64_t frames, double rate) {
    const double ms = static_cast<double>(frames) / rate * 1000.0;
    return fixedText(ms, ms >= 100 ? 0 : ms >= 10 ? 1 : 2) + " ms";
}

std::string seconds(uint64_t frame, double rate) { return generalText(static_cast<double>(frame) / rate, 4) + " s"; }

std::string framesText(uint64_t frames) { return std::to_string(frames) + (frames == 1 ? " frame" : " frames"); }

// What an output status announcement tells a user, in a word and in a line.
struct StatusWords {
    const char *word;
    const char *meaning;
    const char *colour;
};
// The words and meanings are string literals, so the struct can be copied and kept freely.
// statusMarks() puts them into the SVG without escaping, so they must stay free of markup
// characters such as < and &.
StatusWords statusWords(int32_t status) {
    switch (status) {
    case ST_STATIC: return {"static", "the module announced that its output stays where it is", "#7f8c8d"};
    case ST_ONE_SHOT:
        return {"one-shot", "the module announced that its output will change once and then stay", "#8e44ad"};
    case ST_RUNNING:
        return {"running", "the module announced that its output keeps changing, so the host keeps calling it",
                "#1f5fa8"};
    default: return {"status ?", "the module announced a status the host does not know", "#555555"};
    }
}

// Min and max of one pixel column, and which came first, so that the line
// through the column runs the way the signal did.
struct Column {
    // The infinities make the first real value lower than min and higher than max at once. They
    // can't serve as a sign of an empty column, because a signal may hold infinities itself; `any`
    // tells the two apart.
    float min = std::numeric_limits<float>::infinity();
    float max = -std::numeric_limits<float>::infinity();
    uint64_t minAt = 0, maxAt = 0;
    bool any = false;
    void add(float v, uint64_t frame) {
        if (std::isnan(v)) return;
        any = true;
        // Two separate tests, not an else, because the first value has to set both ends. The
        // strict comparisons keep the earliest frame of equal values: for 3, 1, 5, 1 the minimum
        // is the 1 at the second frame and the maximum the 5 at the third, so the line is drawn
        // downward to upward.
        if (v < min) {
            min = v;
            minAt = frame;
        }
        if (v > max) {
            max = v;
            maxAt = frame;
        }
    }
};

// One signal, kept per sample when it is short and per column otherwise.
struct Series {
    // Only one of the two vectors is filled in a render. SvgOutput::begin() makes that choice once
    // for all series, and m_perSample says which one to read.
    std::vector<float> samples;
    std::vector<Column> columns;
};

// The finite range of a series, as sample values.
void range(const Series &s, double &lo, double &hi) {
    // lo and hi are widened, never reset, so the caller's starting values matter. document()
    // starts at 0 and 1 and calls this for one output after another to get a common range;
    // gateLane() starts with lo above hi and can tell from that order that nothing finite was
    // found. Infinities are left out because one of them would make the scale useless.
    for (float v : s.samples)
        if (std::isfinite(v)) {
            lo = std::min(lo, double(v));
            hi = std::max(hi, double(v));
        }
    for (const Column &c : s.columns) {
        if (!c.any) continue;
        for (float v : {c.min, c.max})
            if (std::isfinite(v)) {
                lo = std::min(lo, double(v));
                hi = std::max(hi, double(v));
            }
    }
}

// Labels in a row keep apart: `fits` says whether [from, to] is clear of the
// ones placed so far.
struct Row {
    // Far left of the picture, so the first label in a row fits wherever it starts.
    double end = -1e9;
    // Only the right edge of the last label is remembered, so labels must be offered from left to
    // right. A new one needs 6 units of air. The caller sets `end` itself once it has really
    // placed the label.
    bool fits(double from) const { return from >= end + 6; }
};

// Collects a render in memory and writes the whole picture at the end. begin() must come first, as
// it sizes the series; block() fills them; finish() has document() draw everything. Nothing can be
// drawn earlier, because the level scale depends on the last sample as much as on the first. The
// drawing methods are const and share a scale and a vertical offset that document() works out
// before calling them.
class SvgOutput final : public OutputSink {
public:
    // The name is taken as it is; makeSvgOutput() checks the extension before it gets here.
    explicit SvgOutput(const std::string &path) : m_file(path) {}

    bool wantsAnnotations() const override { return true; }
    bool wantsGate() const override { return true; }
    void begin(const RenderInfo &info) override {
        m_info = info;
        // At least one frame, because x(), the column index in block() and the time axis all
        // divide by this count or by a length made from it.
        m_frames = std::max<uint64_t>(info.settings.frames, 1);
        // Up to 1792 frames each sample is at least half a unit wide and is drawn as itself. From
        // 1793 on, there are two or more frames to most columns and only their extremes are kept,
        // so memory no longer grows with the length of the render.
        m_perSample = m_frames <= static_cast<uint64_t>(2 * kColumns);
        // Outputs come first, in the order of outputNames, and the gate is last. levelAt(),
        // gateLane() and document() all depend on this order, and the extra entry exists even when
        // there is no gate.
        m_series.assign(info.outputNames.size() + 1, Series{}); // the last is the gate
        for (Series &s : m_series) {
            if (m_perSample) s.samples.reserve(static_cast<size_t>(m_frames));
            else s.columns.assign(kColumns, Column{});
        }
    }

    void block(uint64_t first, int32_t frames, const float *const *channels, const float *gate) override {
        for (size_t c = 0; c < m_series.size(); ++c) {
            const float *v = c + 1 < m_series.size() ? channels[c] : gate;
            // A channel that isn't there leaves its series empty. path() then returns an empty
            // string and range() changes nothing, so no later step needs a check of its own.
            if (v == nullptr) continue;
            Series &s = m_series[c];
            if (m_perSample) {
                // Samples are appended without looking at `first`, so here the position in the
                // vector is the frame number. That holds only while blocks arrive in order,
                // without gaps or repeats, from frame 0.
                s.samples.insert(s.samples.end(), v, v + frames);
                continue;
            }
            for (int32_t i = 0; i < frames; ++i) {
                const uint64_t f = first + static_cast<uint64_t>(i);
                // Whole-number scaling spreads the frames evenly over the columns: of 48000
                // frames, number 24000 goes to column 448 and number 47999 to column 895, the
                // last. The index stays inside the vector only for frames below m_frames, so a
                // render must not deliver more than it announced in begin().
                s.columns[static_cast<size_t>(f * kColumns / m_frames)].add(v[i], f);
            }
        }
    }

    void finish(const RenderFacts &facts) override {
        // The text is complete before the first byte is written, since the height in the opening
        // tag is known only once the legend has been wrapped.
        std::string svg = document(facts);
        std::fwrite(svg.data(), 1, svg.size(), m_file.stream());
        m_file.close();
    }
    OutputFile *file() override { return &m_file; }

private:
    double rate() const { return m_info.settings.sampleRate; }
    // The gate lane and everything under it make room for the rows of a
    // model's loops and triggers, where it marks any.
    double gateTop() const { return kGateTop + m_marksRoom; }
    double gateBottom() const { return kGateBottom + m_marksRoom; }
    double legendTop() const { return kLegendTop + m_marksRoom; }
    // Maps frame edges, not centres: frame 0 is the left edge of the panel and m_frames the right
    // one, so sample f covers x(f) to x(f + 1). Of 1000 frames, number 250 lies at 80 + 0.25 * 896
    // = 304. Nothing is clamped, so callers cut off ends that lie beyond the render themselves.
    double x(double frame) const { return kLeft + frame / static_cast<double>(m_frames) * (kRight - kLeft); }
    // The output panel's y of a level in volts.
    double yVolts(double volts) const {
        // Uses m_lo and m_hi, so it is right only after document() has set them. With a range of 0
        // to 10 V, a level of 5 V gives 336 - 0.5 * 234 = 219. The clamp lets a level overshoot by
        // two percent of the height, under 5 units, which keeps it inside the panel's frame.
        const double t = (volts - m_lo) / (m_hi - m_lo);
        return kPlotBottom - std::clamp(t, -0.02, 1.02) * (kPlotBottom - kPlotTop);
    }

    // The polyline of one series inside [top, bottom] for sample values
    // [lo, hi]; not-a-number breaks the line, infinities are pinned to the edge.
    std::string path(const Series &s, double lo, double hi, double top, double bottom) const {
        // The clamp is what pins an infinity to just past the edge instead of putting "inf" into
        // the path data. It can't help with not-a-number, which is why both loops below filter
        // that out first. hi must be greater than lo.
        auto y = [&](float v) {
            const double t = (static_cast<double>(v) - lo) / (hi - lo);
            return bottom - std::clamp(t, -0.02, 1.02) * (bottom - top);
        };
        std::string d;
        // Says whether the pen is down. A gap lifts it, so the next point begins with M, a move,
        // and no line is drawn across the missing stretch.
        bool open = false;
        auto point = [&](double px, double py) {
            d += (open ? " L" : " M") + num(px) + "," + num(py);
            open = true;
        };
        if (m_perSample) {
            for (size_t f = 0; f < s.samples.size(); ++f) {
                const float v = s.samples[f];
                if (std::isnan(v)) {
                    open = false;
                    continue;
                }
                // Two points for each sample hold its value over its full width. The next sample
                // starts at the same x, so a change shows as an upright edge, not as a slope the
                // signal never had.
                point(x(double(f)), y(v));
                point(x(double(f + 1)), y(v));
            }
        } else {
            for (size_t c = 0; c < s.columns.size(); ++c) {
                const Column &col = s.columns[c];
                if (!col.any) {
                    open = false;
                    continue;
                }
                const double px = kLeft + static_cast<double>(c) + 0.5;
                // Drawing the extremes in the order they occurred joins neighbouring columns
                // properly. In a rising signal each column goes from low to high; a fixed order
                // would turn half of all signals into a sawtooth.
                const bool minFirst = col.minAt <= col.maxAt;
                point(px, y(minFirst ? col.min : col.max));
                // A flat column needs one point only, which keeps long constant stretches small in
                // the file.
                if (col.min != col.max) point(px, y(minFirst ? col.max : col.min));
            }
        }
        return d;
    }

    // "Gate In 0 → 10 V", "Release Stage 8 → 1 (Env off)".
    std::string changeLabel(const PinInfo &pin, const PinValue &before, const PinValue &after) const {
        const std::string name = displayName(pin);
        // Choices are described in words and take no volts. The new value alone decides this for
        // both sides of the arrow.
        if (after.isEnum) return name + " " + describeValue(pin, before) + " \xe2\x86\x92 " + describeValue(pin, after);
        // When both are ordinary numbers the unit is written once, after the second: "0 → 10 V".
        // If either is infinite or not a number, the first value goes through the formatter that
        // supplies its own unit, since the shared one at the end may not suit it.
        const bool finite = std::isfinite(before.sample) && std::isfinite(after.sample);
        // One unit for the pair where both are readings.
        const std::string from = finite ? formatVolts(before.sample) : formatVoltsWithUnit(before.sample);
        const std::string to = formatVoltsWithUnit(after.sample);
        return name + " " + from + " \xe2\x86\x92 " + to;
    }

    // Comes first in the file but is made last, because its height depends on the wrapped legend.
    void header(std::string &s, double height) const {
        s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" + num(height) +
             "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
             "\" font-family=\"Helvetica, Arial, sans-serif\" font-size=\"12\">\n";
        // An SVG has no background of its own; without this rectangle the dark text would sit on
        // whatever colour the viewer uses.
        s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
        // Names come from outside and may contain characters that mean something in XML, so the
        // title is escaped as a whole. Of the scenario's path only the file name is shown.
        std::string title = m_info.moduleName;
        if (!m_info.scenarioName.empty())
            title += "  \xe2\x80\x94  " + std::filesystem::path(m_info.scenarioName).filename().string();
        s +=
            "<text x=\"" + num(kLeft) + "\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" + xml(title) + "</text>\n";
        const std::string line = generalText(rate()) + " Hz, " +
                                 generalText(static_cast<double>(m_frames) / rate(), 4) + " s (" +
                                 counted(m_frames, "frame") + ")";
        s += "<text x=\"" + num(kRight) + "\" y=\"22\" text-anchor=\"end\" fill=\"#555\">" + line + "</text>\n";
    }

    // The level grid and the volts axis of the output panel.
    void levelAxis(std::string &s, size_t outputs) const {
        s += "<g stroke=\"#e4e4e4\" stroke-width=\"1\">\n";
        // Adding the step again and again gathers rounding errors, and a plain comparison with
        // m_hi could lose the top line. The small allowance covers that and is far too small to
        // let in another step. The label loop below must use the same condition, or lines and
        // labels would no longer match.
        for (double v = m_lo; v <= m_hi + m_step * 1e-6; v += m_step)
            s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(yVolts(v)) + "\" x2=\"" + num(kRight) + "\" y2=\"" +
                 num(yVolts(v)) + "\"/>\n";
        s += "</g>\n<g text-anchor=\"end\" fill=\"#333\">\n";
        for (double v = m_lo; v <= m_hi + m_step * 1e-6; v += m_step)
            s += "<text class=\"volts\" x=\"" + num(kLeft - 6) + "\" y=\"" + num(yVolts(v) + 4) + "\">" + tickLabel(v) +
                 " V</text>\n";
        s += "</g>\n";
        // A single output gives its name to the axis. With several the axis says just "output",
        // and document() names them in a colour key at the top.
        const std::string name = outputs == 1 ? m_info.outputNames[0] : std::string("output");
        s += "<text class=\"axis-title\" transform=\"translate(16," + num((kTop + kBottom) / 2) +
             ") rotate(-90)\" text-anchor=\"middle\" fill=\"#333\">" + xml(name) + " (V)</text>\n";
    }

    void timeAxis(std::string &s) const {
        const double total = static_cast<double>(m_frames) / rate();
        // Roughly ten steps: a render of 2 s gets one every 0.2 s. The length can't be zero, since
        // m_frames is at least 1.
        const double step = niceStep(total, 10);
        s += "<g stroke=\"#e4e4e4\" stroke-width=\"1\">\n";
        // The allowance grows with the length, so the tick at the very end survives rounding in
        // short and long renders alike. Each tick is drawn in two pieces, one in the output panel
        // and one in the gate lane, so that it doesn't cross the bars and labels between them.
        for (double t = 0; t <= total * (1 + 1e-9); t += step) {
            const double px = x(t * rate());
            s += "<line x1=\"" + num(px) + "\" y1=\"" + num(kTop) + "\" x2=\"" + num(px) + "\" y2=\"" + num(kBottom) +
                 "\"/>\n";
            s += "<line x1=\"" + num(px) + "\" y1=\"" + num(gateTop()) + "\" x2=\"" + num(px) + "\" y2=\"" +
                 num(gateBottom()) + "\"/>\n";
        }
        s += "</g>\n<g text-anchor=\"middle\" fill=\"#333\">\n";
        for (double t = 0; t <= total * (1 + 1e-9); t += step)
            s += "<text x=\"" + num(x(t * rate())) + "\" y=\"" + num(gateBottom() + 16) + "\">" + tickLabel(t) +
                 "</text>\n";
        s += "</g>\n<text x=\"" + num((kLeft + kRight) / 2) + "\" y=\"" + num(gateBottom() + 34) +
             "\" text-anchor=\"middle\" fill=\"#333\">time (s)</text>\n";
    }

    // The first output's value at `frame` (in a long render, its column's
    // largest); not-a-number when there is none.
    float levelAt(uint64_t frame) const {
        // The gate always takes one entry, so fewer than two means there is no output to read.
        // Callers must be ready for not-a-number, which also comes back for an empty column or a
        // frame past the samples.
        if (m_series.size() < 2) return std::numeric_limits<float>::quiet_NaN();
        const Series &s = m_series.front();
        if (m_perSample)
            return frame < s.samples.size() ? s.samples[static_cast<size_t>(frame)]
                                            : std::numeric_limits<float>::quiet_NaN();
        // The same arithmetic as in block(), so a frame finds the column it was stored in. The
        // limit matters for a frame equal to m_frames, which would otherwise give index 896, one
        // past the end.
        const Column &c = s.columns[static_cast<size_t>(std::min<uint64_t>(frame, m_frames - 1) * kColumns / m_frames)];
        return c.any ? c.max : std::numeric_limits<float>::quiet_NaN();
    }

    // The stretches in which the host made no process call, shaded.
    void asleep(std::string &s, const RenderFacts &facts) const {
        for (const auto &[from, to] : facts.asleep) {
            // A sleep may end after the render does; the shading stops at the panel's edge, while
            // the tooltip still gives the end as reported.
            const double x0 = x(double(from)), x1 = x(double(std::min<uint64_t>(to, m_frames)));
            if (x1 - x0 < 0.5) continue;
            s += "<rect x=\"" + num(x0) + "\" y=\"" + num(kTop) + "\" width=\"" + num(x1 - x0) + "\" height=\"" +
                 num(kBottom - kTop) + "\" fill=\"#000\" fill-opacity=\"0.06\"><title>asleep from " +
                 seconds(from, rate()) + " to " + seconds(to, rate()) + "</title></rect>\n";
            // The output is constant while asleep: the word goes just over
            // its line (under it near the top).
            const float level = levelAt((from + std::min<uint64_t>(to, m_frames)) / 2);
            // The word needs 36 + 40 = 76 units, so a narrow sleep is shaded without it. Without a
            // known level there is no line to put it next to, and it is left out as well.
            if (x1 - x0 < textWidth("asleep", 10) + 40 || std::isnan(level)) continue;
            const double ly = yVolts(voltsFromSample(level));
            // Normally the word sits 5 units above the curve. Within 18 units of the panel's top
            // edge it would run into the frame, so it goes 14 units below the curve instead.
            s += "<text class=\"asleep\" x=\"" + num((x0 + x1) / 2) + "\" y=\"" +
                 num(ly - 18 < kTop ? ly + 14 : ly - 5) +
                 "\" text-anchor=\"middle\" font-size=\"10\" fill=\"#777\">asleep</text>\n";
        }
    }

    // Dashed lines, one per pixel column, and what changed, in up to three
    // rows over the panel. Returns how many labels found no room.
    int events(std::string &s) const {
        // Holds each pin's latest value while the events are walked in order. It starts with the
        // values at the beginning of the render, so the first change of a pin has a "before" too;
        // the second change then starts from the result of the first.
        std::map<int32_t, PinValue> current;
        for (const PinValue &v : m_info.startValues) current[v.pin] = v;
        std::string lines, labels;
        double lastLine = -1e9;
        Row rows[kEventRows];
        int left = 0;
        // Among many events only one with room around it is labelled.
        const bool crowded = m_info.events.size() > 24;
        for (size_t k = 0; k < m_info.events.size(); ++k) {
            const ResolvedEvent &e = m_info.events[k];
            // Turning a negative pin number into an unsigned one makes it huge, so the single
            // comparison below rejects both negative numbers and ones past the end of the pins.
            const auto at = static_cast<size_t>(e.value.pin);
            const bool known = at < m_info.pins.size();
            // The event's own label is the fallback, used for an unknown pin or one whose earlier
            // value isn't known.
            std::string label = e.label;
            if (known) {
                auto it = current.find(e.value.pin);
                if (it != current.end()) label = changeLabel(m_info.pins[at], it->second, e.value);
                // Has to happen before any of the `continue` statements further down. An event
                // whose label is left out still changes the pin, and the next label for it would
                // otherwise start from an outdated value.
                current[e.value.pin] = e.value;
            }
            const double px = x(double(e.frame));
            // Events closer than one unit to the last drawn line share it, and its tooltip names
            // only the first of them. Comparing with the last line alone is enough because events
            // come in order of time.
            if (px - lastLine >= 1.0) {
                lines += "<line x1=\"" + num(px) + "\" y1=\"" + num(kEventRow - 10) + "\" x2=\"" + num(px) +
                         "\" y2=\"" + num(gateBottom()) + "\"><title>" + seconds(e.frame, rate()) + " (frame " +
                         std::to_string(e.frame) + "): " + xml(e.label) + "</title></line>\n";
                lastLine = px;
            }
            if (crowded) {
                // Distances are taken to the neighbours in the list, whatever pin they belong to.
                // Two events at the same frame are 0 apart, so in a crowded plot both go without a
                // label. The first and last event have no neighbour on one side, and a huge
                // distance stands in for it.
                const double before = k > 0 ? px - x(double(m_info.events[k - 1].frame)) : 1e9;
                const double after = k + 1 < m_info.events.size() ? x(double(m_info.events[k + 1].frame)) - px : 1e9;
                if (std::min(before, after) < 24) {
                    ++left;
                    continue;
                }
            }
            const double width = textWidth(label, 10);
            double from = px + 3;
            bool atEnd = false;
            // A label may run 20 units past the panel, to 996 of the picture's 1000. One that
            // would go further is put to the left of its line and anchored at its end, so its
            // right edge stays exact even though its width is only an estimate.
            if (from + width > kRight + 20) {
                from = px - 3 - width;
                atEnd = true;
            }
            int row = 0;
            while (row < kEventRows && !rows[row].fits(from)) ++row;
            // No free row, or a start beyond the left edge of the picture: the label is dropped
            // and counted, and the legend reports the number. The row's `end` is left alone, so a
            // dropped label takes no room from later ones.
            if (row == kEventRows || from < 4) {
                ++left;
                continue;
            }
            rows[row].end = from + width;
            labels += "<text class=\"event-label\" x=\"" + num(atEnd ? px - 3 : px + 3) + "\" y=\"" +
                      num(kEventRow + kEventRowStep * row) + "\"" + (atEnd ? " text-anchor=\"end\"" : "") + ">" +
                      xml(label) + "</text>\n";
        }
        // Lines and labels were gathered apart so that each kind sits in one group, which carries
        // the colour and the dashes once for all its members.
        s += "<g stroke=\"" + std::string(kEventColour) + "\" stroke-width=\"1\" stroke-dasharray=\"4,3\">\n" + lines +
             "</g>\n<g fill=\"" + kEventColour + "\" font-size=\"10\">\n" + labels + "</g>\n";
        return left;
    }

    // The gate lane: the signal, its name and the levels it took, in volts.
    void gateLane(std::string &s) const {
        if (m_info.gateName.empty()) {
            s += "<text x=\"" + num((kLeft + kRight) / 2) + "\" y=\"" + num((gateTop() + gateBottom()) / 2 + 4) +
                 "\" text-anchor=\"middle\" fill=\"#888\">(no gate input)</text>\n";
            return;
        }
        // lo starts above hi on purpose. If the gate has no finite value range() leaves them that
        // way, and the test below turns both into 0.
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        range(m_series.back(), lo, hi);
        if (!(lo <= hi)) lo = hi = 0.0;
        // The drawn scale reaches down to 0 or lower, so a gate that stays high is seen as high
        // and not as a line on the floor. If that leaves no height, as with a gate constant at 0,
        // the top is set 1 above the bottom to avoid dividing by zero.
        const double dLo = std::min(lo, 0.0);
        const double dHi = hi > dLo ? hi : dLo + 1.0;
        // The margins keep the curve and its two percent overshoot off the lane's frame: 38 units
        // of height give less than 1 unit of overshoot.
        const double top = gateTop() + 7, bottom = gateBottom() - 5;
        const std::string d = path(m_series.back(), dLo, dHi, top, bottom);
        s += "<path d=\"" + d + "\" fill=\"none\" stroke=\"#444\" stroke-width=\"1.5\"/>\n";
        // The same mapping as in path(), so the labels line up with the curve. No clamp is needed,
        // since lo and hi lie within the scale by the way it was chosen.
        auto y = [&](double v) { return bottom - (v - dLo) / (dHi - dLo) * (bottom - top); };
        s += "<g text-anchor=\"end\" fill=\"#333\" font-size=\"10\">\n";
        s += "<text class=\"gate-level\" x=\"" + num(kLeft - 6) + "\" y=\"" + num(y(lo) + 3) + "\">" +
             formatVolts(static_cast<float>(lo)) + " V</text>\n";
        // A gate that never changed has one level; a second label would be printed on top of the
        // first.
        if (hi != lo)
            s += "<text class=\"gate-level\" x=\"" + num(kLeft - 6) + "\" y=\"" + num(y(hi) + 3) + "\">" +
                 formatVolts(static_cast<float>(hi)) + " V</text>\n";
        s += "</g>\n";
        // A patch names the gate "env/Gate In", wider than the margin: the
        // module's name goes on a line of its own above the pin's.
        const double mid = (gateTop() + gateBottom()) / 2 + 4;
        // The last slash splits the name, so everything before it, further slashes included, stays
        // on the upper line and the pin's name alone goes below.
        const size_t slash = m_info.gateName.rfind('/');
        if (slash == std::string::npos) {
            s += "<text x=\"" + num(kLeft - 36) + "\" y=\"" + num(mid) + "\" text-anchor=\"end\" fill=\"#333\">" +
                 xml(m_info.gateName) + "</text>\n";
        } else {
            s += "<text x=\"" + num(kLeft - 36) + "\" y=\"" + num(mid - 8) + "\" text-anchor=\"end\" fill=\"#333\">" +
                 xml(m_info.gateName.substr(0, slash + 1)) + "<tspan x=\"" + num(kLeft - 36) + "\" dy=\"16\">" +
                 xml(m_info.gateName.substr(slash + 1)) + "</tspan></text>\n";
        }
    }

    // What annotations() had to leave out and whether it met a hold. document() turns this into
    // legend lines, so a hold is explained only when one is there, and omissions are admitted
    // openly.
    struct AnnotationCounts {
        int numbersLeft = 0; // numbers on the curve without room
        int timesLeft = 0;   // times without room
        bool holds = false;
    };

    // Each marked stretch's number on the curve where it begins, and a bar
    // in the lane under the panel for how long it took.
    AnnotationCounts annotations(std::string &s, const RenderFacts &facts, const char *colour) const {
        AnnotationCounts counts;
        // Must be in order of their beginnings: each stretch ends where the next one starts, and
        // the loop stops at the first that begins after the render.
        const auto &stretches = facts.annotations;
        const model::AnnotationWords &words = facts.annotationWords;
        std::string bars, numbers, below;
        // Numbers above and below the curve are spaced separately, so two close stretches can
        // still both be numbered, one on each side.
        double lastNumber[2] = {-1e9, -1e9}; // above, below the curve
        double lastBar = -1e9;
        Row belowRows[kLaneRows];
        // With many stretches the labels that would fill the gaps between
        // short bars make a wall of text: then only a stretch with room of
        // its own gets a number or a time outside its bar.
        size_t movingCount = 0;
        for (const auto &st : stretches) movingCount += st.begin < m_frames && st.kind == model::Annotation::Moving;
        // 17 units is also the smallest distance between two numbers further down: a circle 14
        // wide and 3 of air. With 64 moving stretches or fewer this is 0 and the two tests that
        // use it never hold.
        const double ownRoom = movingCount > 64 ? 17.0 : 0.0;
        for (size_t i = 0; i < stretches.size(); ++i) {
            const auto &st = stretches[i];
            if (st.begin >= m_frames) break;
            // The last stretch within the render has no successor to end it, so it is drawn to the
            // right edge. Its time gets a "≥" in front, because the render may have cut it short.
            const bool last = i + 1 == stretches.size() || stretches[i + 1].begin >= m_frames;
            const uint64_t end = last ? m_frames : stretches[i + 1].begin;
            const double x0 = x(double(st.begin)), x1 = x(double(end));
            const bool moving = st.kind == model::Annotation::Moving;
            const bool holding = st.kind == model::Annotation::Holding;
            const bool rest = st.kind == model::Annotation::Rest;
            counts.holds |= holding;
            const std::string time = (last ? "\xe2\x89\xa5" : "") + milliseconds(end - st.begin, rate());
            const std::string number = std::to_string(st.number);

            // The bar, unless it falls in the pixel of the one before.
            if (x1 - lastBar >= 0.75 || x1 - x0 >= 0.75) {
                // Odd and even numbers get different blues, so that two stretches with consecutive
                // numbers can be told apart where they touch.
                const char *fill = rest ? "#f3f3f3" : holding ? "#d3eed8" : st.number % 2 ? "#d6e4f5" : "#bdd3ee";
                const std::string what = rest      ? std::string("at rest")
                                         : holding ? words.hold + ": holding at the end of " + words.noun + " " + number
                                                   : words.noun + " " + number;
                bars += "<rect x=\"" + num(x0) + "\" y=\"" + num(kLaneTop) + "\" width=\"" +
                        num(std::max(x1 - x0, 0.75)) + "\" height=\"" + num(kLaneBar) + "\" fill=\"" + fill +
                        "\" stroke=\"white\" stroke-width=\"0.5\"><title>" + xml(what) + ": from " +
                        seconds(st.begin, rate()) + ", " + time + " (" + framesText(end - st.begin) + ")" +
                        (st.namesTarget ? ", toward " + formatVolts(st.target) + " V" : "") + "</title></rect>\n";
                // Moved only when a bar was really drawn. Slivers of 0.3 units after a bar ending
                // at 100 are skipped at 100.3 and 100.6, and the one ending at 100.9 is drawn.
                // Were it updated for each stretch, a long run of slivers would leave an empty
                // lane.
                lastBar = x1;
            }
            // Its words: inside the bar where they fit, else in the row under it.
            std::vector<std::string> inside;
            // Candidates go from the fullest to the shortest, since the search below takes the
            // first that fits. "3 · 1.17 ms (56 frames)" has 23 characters and needs 144 units,
            // without the frames it needs 72, and the bare number 12.
            if (moving)
                inside = {number + " \xc2\xb7 " + time + " (" + framesText(end - st.begin) + ")",
                          number + " \xc2\xb7 " + time, number};
            else if (holding)
                inside = {words.hold + " at " + number + " \xc2\xb7 " + time + " (" + framesText(end - st.begin) + ")",
                          words.hold + " at " + number + " \xc2\xb7 " + time, words.hold};
            else inside = {"at rest"};
            size_t chosen = 0;
            while (chosen < inside.size() && textWidth(inside[chosen], 10) + 6 > x1 - x0) ++chosen;
            if (chosen < inside.size())
                bars += "<text class=\"stage-time\" x=\"" + num((x0 + x1) / 2) + "\" y=\"" + num(kLaneTop + 12) +
                        "\" text-anchor=\"middle\">" + xml(inside[chosen]) + "</text>\n";
            // Only the last candidate lacks the time, so any earlier choice means it is shown. If
            // none fitted, `chosen` equals the size and this is false too. A rest has no time to
            // show and never asks for a label below.
            const bool timeShown = chosen + 1 < inside.size() || rest;
            if (!timeShown && x1 - x0 < ownRoom) {
                ++counts.timesLeft;
            } else if (!timeShown) {
                const std::string label = (holding ? words.hold : number) + " \xc2\xb7 " + time;
                const double w = textWidth(label, 10);
                // Centres the label under its bar but moves it inward near the panel's edges, so a
                // short stretch at the very start or end keeps its label inside the plot.
                const double mid = std::clamp((x0 + x1) / 2, kLeft + w / 2, kRight - w / 2);
                int row = 0;
                while (row < kLaneRows && !belowRows[row].fits(mid - w / 2)) ++row;
                if (row < kLaneRows) {
                    below += "<text class=\"stage-time\" x=\"" + num(mid) + "\" y=\"" + num(kLaneBelow + 12 * row) +
                             "\" text-anchor=\"middle\">" + xml(label) + "</text>\n";
                    belowRows[row].end = mid + w / 2;
                } else {
                    ++counts.timesLeft;
                }
            }

            // The number on the curve: under a valley, else over the curve;
            // on the other side when a neighbour is too close, and left out
            // when both are.
            if (!moving) continue;
            // Counted as left out, just like a number that finds no place. The bar above has
            // already been drawn, so the stretch itself stays visible.
            if (x1 - x0 < ownRoom) {
                ++counts.numbersLeft;
                continue;
            }
            const float from = st.from;
            const float to = st.target;
            // What the eye sees just before: a few pixels back on the curve.
            const uint64_t back = std::max<uint64_t>(1, 4 * m_frames / kColumns);
            const float before = st.begin >= back ? levelAt(st.begin - back) : from;
            // The curve came down to this point and goes up from it, so there is free space
            // underneath and the number goes there. Near the start of the render `before` equals
            // `from`, and the answer is no.
            const bool valley = before > from && to > from;
            const double py = yVolts(voltsFromSample(from));
            // The circle's centre is 14 from the curve and its radius 7, so 22 units are enough
            // with one to spare. With the curve at y 90 the circle would need to reach 68, above
            // the panel's top at 78, and only the lower side is left.
            const bool room[2] = {py - 22 >= kTop, py + 22 <= kBottom}; // above, below
            int side = (valley && room[1]) || !room[0] ? 1 : 0;
            // A neighbour on the preferred side sends the number to the other one. The test after
            // it then looks at that side again, for both distance and room, because the other side
            // was chosen without regard to either.
            if (x0 - lastNumber[side] < 17) side = 1 - side;
            if (x0 - lastNumber[side] < 17 || !room[side]) {
                ++counts.numbersLeft;
                continue;
            }
            // Recorded only for numbers that are drawn, so one that was left out doesn't push away
            // the next.
            lastNumber[side] = x0;
            const double cy = side == 0 ? py - 14 : py + 14;
            numbers += "<line x1=\"" + num(x0) + "\" y1=\"" + num(py) + "\" x2=\"" + num(x0) + "\" y2=\"" +
                       num(side == 0 ? cy + 7 : cy - 7) + "\" stroke=\"" + colour + "\"/>\n";
            numbers += "<circle cx=\"" + num(x0) + "\" cy=\"" + num(cy) + "\" r=\"7\" fill=\"white\" stroke=\"" +
                       colour + "\"/>\n<text class=\"stage-number\" x=\"" + num(x0) + "\" y=\"" + num(cy + 3.5) +
                       "\">" + number + "</text>\n";
        }
        s += "<text x=\"" + num(kLeft - 6) + "\" y=\"" + num(kLaneTop + 12) + "\" text-anchor=\"end\" fill=\"#333\">" +
             xml(words.noun) + "</text>\n";
        s += "<g font-size=\"10\" fill=\"#1b2a3a\">\n" + bars + "</g>\n";
        s += "<g font-size=\"10\" fill=\"#1b2a3a\">\n" + below + "</g>\n";
        s += "<g font-size=\"10\" font-weight=\"bold\" text-anchor=\"middle\" fill=\"" + std::string(colour) + "\">\n" +
             numbers + "</g>\n";
        return counts;
    }

    // The loop and trigger rows a model's marks need: a row for the loops
    // where any ran, and one for each output among the plotted ones that
    // fired a trigger.
    struct MarkRows {
        bool loops = false;
        std::vector<size_t> triggerChannels;
        // With a loop row and two trigger rows this is 26 + 28 + 6 = 60, which moves the gate lane
        // from 428 to 488. Without marks it is 0 and the layout stays as the constants give it.
        double room() const {
            const bool any = loops || !triggerChannels.empty();
            return (loops ? kLoopRow : 0.0) + kTriggerRow * static_cast<double>(triggerChannels.size()) +
                   (any ? 6.0 : 0.0);
        }
    };
    MarkRows markRows(const RenderFacts &facts) const {
        MarkRows rows;
        const model::LoopsAndTriggers &marks = facts.loopsAndTriggers;
        // The marks come from the model, so they count only while the module's output agrees with
        // it. Otherwise the rows stay empty and take no room.
        if (!facts.annotated || !facts.annotationsMatch || !marks.marked) return rows;
        for (const model::LoopMark &loop : marks.loops) rows.loops |= loop.begin < m_frames;
        for (size_t c = 0; c < facts.outputPins.size() && c < m_info.outputNames.size(); ++c) {
            const int32_t pin = facts.outputPins[c];
            // The pin must be one the model marks triggers for, and at least one of them must lie
            // within the render. triggerMarks() relies on the second test: its tooltip names a
            // first frame without checking that there is one. What is kept is the channel number,
            // which leads to the pin, the name and the colour.
            if (std::find(marks.triggerPins.begin(), marks.triggerPins.end(), pin) == marks.triggerPins.end()) continue;
            if (std::any_of(marks.triggers.begin(), marks.triggers.end(),
                            [&](const model::TriggerMark &t) { return t.pin == pin && t.frame < m_frames; }))
                rows.triggerChannels.push_back(c);
        }
        return rows;
    }

    // Each loop shaded over the panel for as long as it ran, and in its row
    // a bracket over that time with a tick at every wrap and, where it
    // fits, which stages it went round and how often.
    void loopMarks(std::string &shade, std::string &s, const RenderFacts &facts) const {
        const model::LoopsAndTriggers &marks = facts.loopsAndTriggers;
        const std::string &noun = facts.annotationWords.noun;
        // The constant and not gateTop(): these rows fill the space that opens where the gate lane
        // would be without them.
        const double top = kGateTop;
        std::string brackets, ticks, labels;
        for (const model::LoopMark &loop : marks.loops) {
            if (loop.begin >= m_frames) break;
            const uint64_t end = std::min<uint64_t>(loop.end, m_frames);
            // At least 0.75 units wide, so that a very short loop leaves a visible trace.
            const double x0 = x(double(loop.begin)), x1 = std::max(x(double(end)), x0 + 0.75);
            std::vector<uint64_t> lengths;
            uint64_t passStart = loop.begin;
            double lastTick = -1e9;
            for (const uint64_t w : marks.wraps) {
                // The list of wraps covers all loops, and each loop picks out those in its own
                // time, the end not included.
                if (w < loop.begin || w >= end) continue;
                // Noted before the test that may skip the tick, so the number of passes stays
                // right when ticks are too close to draw. For a loop from 100 to 220 with wraps at
                // 148 and 196 the lengths are 48 and 48: two passes. The unfinished 24 frames at
                // the end are not counted.
                lengths.push_back(w - passStart);
                passStart = w;
                const double px = x(double(w));
                if (px - lastTick < 1.5) continue;
                ticks += "<line class=\"loop-wrap\" x1=\"" + num(px) + "\" y1=\"" + num(top + 2) + "\" x2=\"" +
                         num(px) + "\" y2=\"" + num(top + 10) + "\"/>\n";
                lastTick = px;
            }
            const std::string stages = loop.from == loop.to
                                           ? noun + " " + std::to_string(loop.from)
                                           : noun + "s " + std::to_string(loop.from) + " to " + std::to_string(loop.to);
            const std::string passes =
                lengths.size() == 1 ? std::string("1 pass") : std::to_string(lengths.size()) + " passes";
            std::string each;
            if (!lengths.empty()) {
                // Needs at least one length, because the iterators are read right away.
                const auto [lo, hi] = std::minmax_element(lengths.begin(), lengths.end());
                // Passes that differ by a single frame still count as equal, as a period that
                // isn't a whole number of frames gives just that. For 48 and 49 the shown length
                // is made from 48 frames. With larger differences no common length is claimed.
                if (*hi - *lo <= 1) each = ", " + milliseconds((*lo + *hi) / 2, rate()) + " each";
            }
            const std::string tip = "loop of " + stages + ": from " + seconds(loop.begin, rate()) + " to " +
                                    seconds(end, rate()) + ", " + passes + each + ", between " + formatVolts(loop.low) +
                                    " V and " + formatVolts(loop.high) + " V";
            // The shading goes to a string of its own so that the caller can put it into the page
            // first, beneath the curves, apart from the bracket row.
            shade += "<rect class=\"loop\" x=\"" + num(x0) + "\" y=\"" + num(kTop) + "\" width=\"" + num(x1 - x0) +
                     "\" height=\"" + num(kBottom - kTop) + "\" fill=\"" + kLoopColour +
                     "\" fill-opacity=\"0.08\"><title>" + xml(tip) + "</title></rect>\n";
            brackets += "<path class=\"loop-bracket\" d=\"M" + num(x0) + "," + num(top + 12) + " V" + num(top + 6) +
                        " H" + num(x1) + " V" + num(top + 12) + "\"><title>" + xml(tip) + "</title></path>\n";
            const std::string choices[] = {stages + " \xc2\xb7 " + passes + each, stages + " \xc2\xb7 " + passes,
                                           std::to_string(loop.from) + "\xe2\x80\x93" + std::to_string(loop.to)};
            // From longest to shortest, and the first that fits is used. If not even the shortest
            // does, the bracket stays without words and the tooltip has to tell.
            for (const std::string &label : choices)
                if (textWidth(label, 10) + 6 <= x1 - x0) {
                    labels += "<text class=\"loop-label\" x=\"" + num((x0 + x1) / 2) + "\" y=\"" + num(top + 22) +
                              "\" text-anchor=\"middle\">" + xml(label) + "</text>\n";
                    break;
                }
        }
        s += "<text x=\"" + num(kLeft - 6) + "\" y=\"" + num(top + 12) +
             "\" text-anchor=\"end\" fill=\"#333\">loop</text>\n";
        s += "<g fill=\"none\" stroke=\"" + std::string(kLoopColour) + "\" stroke-width=\"1.2\">\n" + brackets +
             "</g>\n<g stroke=\"" + kLoopColour + "\" stroke-width=\"1\">\n" + ticks +
             "</g>\n<g font-size=\"10\" fill=\"" + kLoopColour + "\">\n" + labels + "</g>\n";
    }

    // A row of ticks for each trigger output, one where each trigger fired
    // (ticks within a pixel share one), the output named in the margin.
    void triggerMarks(std::string &s, const RenderFacts &facts, const MarkRows &rows) const {
        const model::LoopsAndTriggers &marks = facts.loopsAndTriggers;
        // The trigger rows begin under the loop row where there is one and move up into its place
        // where there isn't. This must agree with MarkRows::room(), or the rows would run into the
        // gate lane.
        double top = kGateTop + (rows.loops ? kLoopRow : 0.0);
        for (const size_t c : rows.triggerChannels) {
            const int32_t pin = facts.outputPins[c];
            // The same choice as for the curves in document(), so a row of ticks has the colour of
            // the output it belongs to.
            const char *colour = kColours[c % (sizeof kColours / sizeof kColours[0])];
            std::string ticks;
            double last = -1e9;
            uint64_t count = 0, first = 0, final = 0;
            for (const model::TriggerMark &t : marks.triggers) {
                if (t.pin != pin || t.frame >= m_frames) continue;
                // Every trigger within the render is counted here, before close ticks are thinned
                // out, so the tooltip gives the true count and the true first and last time.
                if (count++ == 0) first = t.frame;
                final = t.frame;
                const double px = x(double(t.frame));
                if (px - last < 1.0) continue;
                ticks += "<line class=\"trigger\" x1=\"" + num(px) + "\" y1=\"" + num(top + 1) + "\" x2=\"" + num(px) +
                         "\" y2=\"" + num(top + 11) + "\"/>\n";
                last = px;
            }
            const std::string &name = m_info.outputNames[c];
            s += "<text x=\"" + num(kLeft - 6) + "\" y=\"" + num(top + 10) +
                 "\" text-anchor=\"end\" font-size=\"10\" fill=\"" + colour + "\">" + xml(name) + "</text>\n";
            s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(top + 11) + "\" x2=\"" + num(kRight) + "\" y2=\"" +
                 num(top + 11) + "\" stroke=\"#ddd\"/>\n";
            s += "<g stroke=\"" + std::string(colour) + "\" stroke-width=\"1.2\"><title>" + xml(name) + ": " +
                 counted(count, "trigger") +
                 (count > 1 ? ", from " + seconds(first, rate()) + " to " + seconds(final, rate())
                            : ", at " + seconds(first, rate())) +
                 "</title>\n" + ticks + "</g>\n";
            top += kTriggerRow;
        }
    }

    // Triangles under the panel where the output's status was announced,
    // with the status in words where there is room; announcements within a
    // few pixels share one mark, which names them in order.
    void statusMarks(std::string &s, const RenderFacts &facts, size_t c, std::vector<int32_t> &seen) const {
        struct Mark {
            double px;
            uint64_t frame;
            std::vector<int32_t> statuses;
        };
        std::vector<Mark> marks;
        for (const Instance::Announcement &a : facts.announcements) {
            // outputPins and the series run in parallel: entry c of both must be the same output.
            if (a.pin != facts.outputPins[c]) continue;
            // Shared by all outputs and kept in the order of first appearance, so the legend
            // explains each status once.
            if (std::find(seen.begin(), seen.end(), a.status) == seen.end()) seen.push_back(a.status);
            const double px = x(double(a.frame));
            // The distance is taken from the first announcement of the mark, not from the latest.
            // Of three at 100, 102 and 104 the second joins the first and the third opens a mark
            // of its own; otherwise a steady stream would melt into a single mark.
            if (marks.empty() || px - marks.back().px >= 3.0) marks.push_back({px, a.frame, {}});
            std::vector<int32_t> &st = marks.back().statuses;
            // The same status twice in a row is named once, while a return to an earlier one is
            // kept: "static, then running, then static".
            if (st.empty() || st.back() != a.status) st.push_back(a.status);
        }
        Row words;
        for (const Mark &m : marks) {
            // The mark takes the colour of its last status, the one that holds from there on.
            const StatusWords last = statusWords(m.statuses.back());
            std::string text, tip;
            for (int32_t status : m.statuses) {
                const StatusWords w = statusWords(status);
                text += (text.empty() ? "" : ", then ") + std::string(w.word);
                tip += (tip.empty() ? "" : "; ") + std::string(w.word) + ", " + w.meaning;
            }
            const double py = kBottom + 2;
            s += "<path d=\"M" + num(m.px) + "," + num(py) + " l-4,8 h8 z\" fill=\"" + last.colour + "\"><title>" +
                 seconds(m.frame, rate()) + ": " + tip + "</title></path>\n";
            // The triangle is always drawn and only the words depend on room. The tooltip carries
            // the full text either way.
            if (words.fits(m.px + 6) && m.px + 6 + textWidth(text, 9) <= kRight) {
                s += "<text class=\"status\" x=\"" + num(m.px + 6) + "\" y=\"" + num(py + 8) +
                     "\" font-size=\"9\" fill=\"" + last.colour + "\">" + text + "</text>\n";
                words.end = m.px + 6 + textWidth(text, 9);
            }
        }
    }

    // Fixes the scale and the room for the marks first, as nearly every drawing step reads them,
    // then paints from back to front, since later SVG elements cover earlier ones. The legend
    // comes last because it reports what the drawing steps found and left out.
    std::string document(const RenderFacts &facts) const {
        const size_t outputs = m_series.size() - 1;
        // Starting from 0 and 1 gives a silent output a sensible scale and keeps the range above
        // zero, as niceStep() needs.
        double lo = 0.0, hi = 1.0; // sample values; at least 0 V to 10 V
        for (size_t c = 0; c < outputs; ++c) range(m_series[c], lo, hi);
        const double loV = voltsFromSample(static_cast<float>(lo)), hiV = voltsFromSample(static_cast<float>(hi));
        m_step = niceStep(hiV - loV, 5);
        // Both ends move outward to whole steps: -3 to 12 V gives a step of 2 and a panel from -4
        // to 12 V. The tiny shift keeps an end that lies on a step, but is off by a rounding
        // error, from gaining an empty step.
        m_lo = std::floor(loV / m_step + 1e-9) * m_step;
        m_hi = std::ceil(hiV / m_step - 1e-9) * m_step;

        const MarkRows rows = markRows(facts);
        // Has to be set before timeAxis() and everything after it, because the gate lane's
        // position includes it.
        m_marksRoom = rows.room();

        std::string body;
        body.reserve(64 * 1024);
        levelAxis(body, outputs);
        timeAxis(body);
        asleep(body, facts);
        std::string loopRow;
        // Shading goes into the body at once and the bracket row follows it. Both come before the
        // curves, which therefore stay on top.
        if (rows.loops) loopMarks(body, loopRow, facts);
        body += loopRow;
        triggerMarks(body, facts, rows);
        body += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(kTop) + "\" width=\"" + num(kRight - kLeft) +
                "\" height=\"" + num(kBottom - kTop) + "\" fill=\"none\" stroke=\"#888\"/>\n";
        body += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(gateTop()) + "\" width=\"" + num(kRight - kLeft) +
                "\" height=\"" + num(gateBottom() - gateTop()) + "\" fill=\"none\" stroke=\"#888\"/>\n";
        const int eventsLeft = events(body);
        gateLane(body);

        std::vector<int32_t> statuses;
        AnnotationCounts counts;
        bool annotationsShown = false;
        for (size_t c = 0; c < outputs; ++c) {
            const char *colour = kColours[c % (sizeof kColours / sizeof kColours[0])];
            // The curve is scaled by the samples' own range, not by the rounded one of the grid.
            // Handing over the heights of exactly those two levels makes both agree, as long as
            // the conversion from samples to volts is a straight line.
            body += "<path d=\"" +
                    path(m_series[c], lo, hi, yVolts(voltsFromSample(static_cast<float>(hi))),
                         yVolts(voltsFromSample(static_cast<float>(lo)))) +
                    "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.6\" stroke-linejoin=\"round\"/>\n";
            statusMarks(body, facts, c, statuses);
            // Only the output the model describes gets the stretches, and only if the whole render
            // agreed with it. When no output qualifies, the legend gives a reason instead.
            if (facts.annotated && facts.annotationsMatch && facts.outputPins[c] == facts.annotationsPin) {
                counts = annotations(body, facts, colour);
                annotationsShown = true;
            }
            // A colour key in the title's row, one entry every 140 units from x 380. A single
            // output needs none, as its name is on the axis.
            if (outputs > 1) {
                const double lx = kLeft + 300 + 140 * static_cast<double>(c);
                body += "<line x1=\"" + num(lx) + "\" y1=\"28\" x2=\"" + num(lx + 18) + "\" y2=\"28\" stroke=\"" +
                        colour + "\" stroke-width=\"2\"/><text x=\"" + num(lx + 22) + "\" y=\"32\">" +
                        xml(m_info.outputNames[c]) + "</text>\n";
            }
        }

        // The legend, in plain words: only what the plot shows.
        std::vector<std::pair<std::string, std::string>> legend; // glyph, text
        auto circle = [](const char *colour) {
            return std::string("<circle cx=\"8\" cy=\"-4\" r=\"7\" fill=\"white\" stroke=\"") + colour +
                   "\"/><text x=\"8\" y=\"-0.5\" font-size=\"10\" font-weight=\"bold\" text-anchor=\"middle\" fill=\"" +
                   colour + "\">1</text>";
        };
        const model::AnnotationWords &marks = facts.annotationWords;
        if (annotationsShown) {
            legend.emplace_back(circle(kColours[0]), marks.noun + " number, where the " + marks.noun +
                                                         " begins; the bar under the curve "
                                                         "shows how long the " +
                                                         marks.noun + " took (ms, and frames where there is room)");
            if (counts.holds)
                legend.emplace_back("<rect x=\"0\" y=\"-10\" width=\"18\" height=\"10\" fill=\"#d3eed8\"/>",
                                    marks.holdLegend);
            const int n = counts.numbersLeft, t = counts.timesLeft;
            const std::string &w = marks.noun;
            // An empty glyph marks this entry as a note, which is set smaller, grey and without
            // indent further down.
            if (n + t > 0)
                legend.emplace_back("", (n > 0 ? std::to_string(n) + " " + w + (n == 1 ? " number" : " numbers") : "") +
                                            (n > 0 && t > 0 ? " and " : "") +
                                            (t > 0 ? std::to_string(t) + " " + w + (t == 1 ? " time" : " times") : "") +
                                            " left out where " + w +
                                            "s are too short to label at this scale (a "
                                            "shorter render shows them)");
        } else if (facts.annotated) {
            legend.emplace_back("", "No " + marks.noun + " labels: the module's output parted from " + marks.modelName +
                                        " at " + seconds(facts.annotationsPartAt, rate()) + " (frame " +
                                        std::to_string(facts.annotationsPartAt) + "), so its " + marks.noun +
                                        "s cannot be told");
        } else {
            legend.emplace_back("", "No stage labels: they are shown only for a module whose model pxhost holds "
                                    "and marks them");
        }
        if (rows.loops)
            legend.emplace_back(std::string("<rect x=\"0\" y=\"-10\" width=\"18\" height=\"10\" fill=\"") +
                                    kLoopColour + "\" fill-opacity=\"0.12\"/>",
                                "loop: shaded for as long as it ran, and bracketed in the loop row with the " +
                                    marks.noun +
                                    "s it went round; a tick on the bracket where a pass ended and the "
                                    "loop went back to its first " +
                                    marks.noun);
        if (!rows.triggerChannels.empty())
            legend.emplace_back("<line x1=\"9\" y1=\"-11\" x2=\"9\" y2=\"-1\" stroke=\"#333\" stroke-width=\"1.2\"/>",
                                "trigger: a tick in the output's row at the frame it fired (went high)");
        if (!m_info.events.empty())
            legend.emplace_back(std::string("<line x1=\"0\" y1=\"-4\" x2=\"18\" y2=\"-4\" stroke=\"") + kEventColour +
                                    "\" stroke-dasharray=\"4,3\"/>",
                                "event: a pin changed at that time, from the value before the arrow to the one after "
                                "it (signal values in volts)" +
                                    (eventsLeft > 0 ? "; " + std::to_string(eventsLeft) +
                                                          " of the event labels left out where events are too "
                                                          "close together"
                                                    : std::string()));
        for (int32_t status : statuses) {
            const StatusWords w = statusWords(status);
            legend.emplace_back(std::string("<path d=\"M8,-10 l-4,8 h8 z\" fill=\"") + w.colour + "\"/>",
                                std::string(w.word) + ": " + w.meaning);
        }
        if (!facts.asleep.empty())
            legend.emplace_back(
                "<rect x=\"0\" y=\"-10\" width=\"18\" height=\"10\" fill=\"#000\" fill-opacity=\"0.08\"/>",
                facts.movingSleeps == 0
                    ? "asleep: the host stopped calling the module, which had asked to sleep because its "
                      "output stays constant; the next event wakes it"
                    : "asleep: the host stopped calling the module, which had asked to sleep; the next event wakes "
                      "it. It asked while its buffer held more than one value, which the host repeats: the output "
                      "is not constant then");

        // Long entries wrap at a word, their further lines indented.
        std::vector<std::pair<std::string, std::string>> wrapped;
        // Reading word by word also turns any run of blanks into one. The widths use the size each
        // kind of entry is later drawn in, so the two must be changed together.
        for (const auto &[glyph, text] : legend) {
            const double room = kRight - kLeft - (glyph.empty() ? 0 : 26);
            const double size = glyph.empty() ? 10 : 11;
            std::string line, first = glyph;
            std::istringstream words(text);
            for (std::string word; words >> word;) {
                // A line is broken only if it already holds something. A word wider than the whole
                // room therefore gets a line to itself, and no empty lines arise.
                if (!line.empty() && textWidth(line + " " + word, size) > room) {
                    wrapped.emplace_back(first, line);
                    // Further lines of an entry with a glyph get a single blank in its place. An
                    // empty string would turn them into notes, small and without indent; for real
                    // notes it is empty, as it should be.
                    first.assign(glyph.empty() ? 0 : 1, ' ');
                    line.clear();
                }
                line += (line.empty() ? "" : " ") + word;
            }
            if (!line.empty()) wrapped.emplace_back(first, line);
        }
        legend = std::move(wrapped);
        // Counts the wrapped lines, so it must come after the wrapping. Four lines and no mark
        // rows give 536 + 60 + 6 = 602.
        const double height = legendTop() + kLegendLine * static_cast<double>(legend.size()) + 6;
        std::string s;
        s.reserve(body.size() + 4096);
        header(s, height);
        s += body;
        s += "<g class=\"legend\" font-size=\"11\" fill=\"#333\">\n";
        for (size_t i = 0; i < legend.size(); ++i) {
            const double ly = legendTop() + kLegendLine * static_cast<double>(i);
            const bool note = legend[i].first.empty();
            s += "<g transform=\"translate(" + num(kLeft) + "," + num(ly) + ")\">" + legend[i].first + "<text" +
                 (note ? " class=\"note\"" : "") + " x=\"" + num(note ? 0 : 26) + "\" y=\"0\"" +
                 (note ? " fill=\"#777\" font-size=\"10\"" : "") + ">" + xml(legend[i].second) + "</text></g>\n";
        }
        s += "</g>\n</svg>\n";
        return s;
    }

    OutputFile m_file;
    RenderInfo m_info;
    uint64_t m_frames = 1;
    bool m_perSample = true;
    std::vector<Series> m_series;
    // The output panel's level range and grid step, in volts.
    mutable double m_lo = 0, m_hi = 10, m_step = 2;
    // The height of the loop and trigger rows over the gate lane.
    mutable double m_marksRoom = 0;
};

} // namespace

// Refuses a wrong name before the sink and its file object are made. "plot.png" is refused always,
// and "plot" too, unless writtenInPlace() says that the path is written to directly.
std::unique_ptr<OutputSink> makeSvgOutput(const std::string &path) {
    // The plot is SVG alone: a .png or .pdf name over SVG text would open
    // as a broken picture. Standard output, a device or a FIFO has no name
    // to go by.
    std::string ext = std::filesystem::path(path).extension().string();
    // Makes "Plot.SVG" as good as "plot.svg". The detour over unsigned char is needed because
    // std::tolower is undefined for negative values, which plain char can hold for bytes outside
    // ASCII.
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".svg" && !(ext.empty() && writtenInPlace(path)))
        throw UsageError("--plot " + path + ": pxhost writes the plot as SVG only (.svg), not " +
                         (ext.empty() ? std::string("a file without an extension") : "\"" + ext + "\"") +
                         "; name it .svg (rsvg-convert or a browser turns it into a PNG)");
    return std::make_unique<SvgOutput>(path);
}

} // namespace pxhost::output
