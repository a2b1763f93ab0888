// The render at a glance, for a person (volts, seconds and frames, statuses
// in plain words) or as one JSON document for tools. Both read what the
// render gathered as it ran; nothing here looks at the samples.
#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "pxhost/scenario/json_values.h"
#include "pxhost/output/output.h"
#include "pxhost/scenario/pin_values.h"
#include "pxhost/output/frame_text.h"
#include "pxhost/core/pin_text.h"
#include "pxhost/core/units.h"

namespace pxhost::output {

using scenario::jsonText;
using scenario::RenderSettings;
using scenario::signalJson;

namespace {

// The wording for one status code. The fields point at string literals, so a StatusWords can be
// returned and copied freely. The text form prints all three, the JSON takes `code` and `meaning`.
struct StatusWords {
    const char *code;
    const char *word;
    const char *meaning;
};

// Total over int32_t: a code outside the three known ones still gets printable words, so an
// announcement is listed whatever its status. In the JSON the raw number stands beside the "?" and
// tells which code it was.
StatusWords statusWords(int32_t status) {
    switch (status) {
    case ST_STATIC: return {"ST_STATIC", "static", "the output is constant"};
    case ST_ONE_SHOT: return {"ST_ONE_SHOT", "one-shot", "the output will change once and then stay"};
    case ST_RUNNING: return {"ST_RUNNING", "running", "the output changes from frame to frame"};
    default: return {"?", "an unknown status", "pxhost does not know this status code"};
    }
}

// Long runs of announcements are cut, the summary stays readable.
constexpr size_t kMaxListedStatuses = 16;

// One sink for both forms. begin() keeps the render's description, block() drops the samples, and
// finish() builds the whole text from that description and the gathered facts. begin() has to come
// first: names, frame count and sample rate are read from m_info throughout.
class SummaryOutput final : public OutputSink {
public:
    // `out` is borrowed: it is written and flushed in finish() but not closed here, so it must
    // stay open until then.
    SummaryOutput(std::FILE *out, bool json, std::vector<LoadedModule> loaded)
        : m_out(out), m_json(json), m_loaded(std::move(loaded)) {}

    // A copy is kept, since names and settings are needed again in finish(), after the blocks have
    // gone by.
    void begin(const RenderInfo &info) override { m_info = info; }
    // The human summary tells a model's loops and triggers, where it marks
    // them; what the model marks otherwise is the JSON's alone.
    bool wantsAnnotations() const override { return true; }

    void block(uint64_t, int32_t, const float *const *, const float *) override {}

    // The text is complete before the first byte is written, so an exception while it is built
    // leaves no half document in the stream. The flush hands it on before finish() returns.
    void finish(const RenderFacts &facts) override {
        const std::string text = m_json ? jsonText(json(facts)) : human(facts);
        std::fputs(text.c_str(), m_out);
        std::fflush(m_out);
    }

private:
    // The lie told by announcement `a`, if its samples broke it.
    static const StatusTruth::Lie *lieAbout(const RenderFacts &facts, const Instance::Announcement &a) {
        // Pin, frame and status must all agree, as a pin may announce several times and two pins
        // may announce at one frame. The result points into facts.lies and is good only as long as
        // that vector is; null means the announcement held.
        for (const StatusTruth::Lie &lie : facts.lies)
            if (lie.pin == a.pin && lie.announced == a.frame && lie.status == a.status) return &lie;
        return nullptr;
    }
    double rate() const { return m_info.settings.sampleRate; }
    // Serves for a position and for a length alike: at 44100 Hz, 66150 gives 1.5 either way. The
    // division is done in double, so fractions of a second survive.
    double seconds(uint64_t frame) const { return static_cast<double>(frame) / rate(); }

    // Goes from the particular to the general: for each output its levels, announcements, loops
    // and triggers, then the sleep requests of all modules together, then the files loaded.
    std::string human(const RenderFacts &facts) const {
        const uint64_t frames = m_info.settings.frames;
        std::string out;
        // Stats, names and pins are parallel, with `c` indexing all three. The loop stops at the
        // shorter of stats and names, but facts.outputPins is not tested, so it needs an entry for
        // each channel reached.
        for (size_t c = 0; c < facts.stats.size() && c < m_info.outputNames.size(); ++c) {
            const ChannelStats &st = facts.stats[c];
            // A module's name for its pin may hold anything: never a line
            // break or a terminal's escape here.
            out += oneLine(m_info.outputNames[c]) + ": " + counted(frames, "frame") + " (" +
                   secondsText(seconds(frames)) + ")";
            // `seen` stays false when no sample was a number, and the peak's zeros would then read
            // as a measurement. The peak keeps its sign: samples of 5 and -7 give a peak of -7.
            if (st.seen) out += ", peak " + formatVoltsWithUnit(st.peak) + " at " + frameText(st.peakFrame, rate());
            out += ", final " + formatVoltsWithUnit(st.last);
            // firstNonFinite means something only once a NaN or an infinity was counted; until
            // then it is a plain 0 that would point at frame 0.
            if (!st.finite())
                out += ", " + std::to_string(st.nans) + " NaN and " + std::to_string(st.infinities) +
                       " infinite samples from " + frameText(st.firstNonFinite, rate());
            out += "\n";
            // `listed` stops at the limit while `total` goes on, and their difference is what was
            // cut: 20 announcements give 16 entries and a line for the 4 others.
            size_t listed = 0, total = 0;
            for (const Instance::Announcement &a : facts.announcements) {
                // The announcements of all pins share one list, so each output picks out its own.
                if (a.pin != facts.outputPins[c]) continue;
                if (listed < kMaxListedStatuses) {
                    const StatusWords w = statusWords(a.status);
                    out += "  " + frameText(a.frame, rate()) + ": announced " + w.word + " (" + w.code +
                           "): " + w.meaning + "\n";
                    // Printed beneath its announcement, hence only for the ones listed. A broken
                    // announcement past the cut shows in the JSON, which has no limit.
                    if (const StatusTruth::Lie *lie = lieAbout(facts, a))
                        out += "    but it changed at " + frameText(lie->frame, rate()) + ", from " +
                               formatVoltsWithUnit(lie->held) + " to " + formatVoltsWithUnit(lie->found) + "\n";
                    ++listed;
                }
                ++total;
            }
            if (total == 0) out += "  announced no status\n";
            if (total > listed) out += "  and " + counted(total - listed, "more announcement") + "\n";
            out += loopAndTriggerLines(facts, facts.outputPins[c]);
        }
        if (facts.stats.empty()) out += counted(frames, "frame") + ", no output pins\n";
        // A patch's count is its modules' together.
        const std::string who = m_info.instanceNames.empty() ? "The module" : "The modules";
        // Three cases: no request, requests with a steady buffer, and requests of which some came
        // while a buffer moved. With a single request the "of them" count is dropped, since it can
        // only be that one; 3 requests with 1 moving read "3 times, 1 of them while...".
        if (facts.sleepRequests == 0) out += who + " never asked to sleep.\n";
        else if (facts.movingSleeps == 0)
            out += who + " asked to sleep " + std::to_string(facts.sleepRequests) +
                   (facts.sleepRequests == 1 ? " time" : " times") + ": the output is constant while it sleeps.\n";
        else
            out +=
                who + " asked to sleep " + std::to_string(facts.sleepRequests) +
                (facts.sleepRequests == 1 ? " time, " : " times, " + std::to_string(facts.movingSleeps) + " of them ") +
                "while an output's buffer held more than one value: the host repeats the buffer, so the output is "
                "not constant while it sleeps.\n";
        // Which file each module is, so that one found on the search path is
        // never taken for another.
        std::string loaded;
        // An instance name is given only where there is one: two named modules read "a from x, b
        // from y", an unnamed one is its path alone.
        for (const LoadedModule &m : m_loaded)
            loaded += (loaded.empty() ? "" : ", ") + (m.instance.empty() ? "" : m.instance + " from ") + m.path;
        if (!loaded.empty()) out += "Loaded " + loaded + "\n";
        return out;
    }

    // The loops on output `pin` and the triggers it fired, a line each
    // (a trigger output gets one line for all of its triggers), for a model
    // that marks them and while it follows the module.
    std::string loopAndTriggerLines(const RenderFacts &facts, int32_t pin) const {
        // The checks go from the model to the pin: nothing for a model without such marks, then
        // nothing for a pin they do not concern. The same pin may carry both the loops and
        // triggers, and then gets both parts below.
        const model::LoopsAndTriggers &marks = facts.loopsAndTriggers;
        if (!facts.annotated || !marks.marked) return {};
        const bool triggerPin =
            std::find(marks.triggerPins.begin(), marks.triggerPins.end(), pin) != marks.triggerPins.end();
        if (pin != facts.annotationsPin && !triggerPin) return {};
        // Once the outputs parted, the model's marks no longer describe the module. The reason is
        // told under the annotated pin alone, so that trigger pins do not repeat it.
        if (!facts.annotationsMatch)
            return pin == facts.annotationsPin ? "  its loops and triggers cannot be told: the module's output parted "
                                                 "from " +
                                                     facts.annotationWords.modelName + " at " +
                                                     frameText(facts.annotationsPartAt, rate()) + "\n"
                                               : std::string();
        std::string out;
        const uint64_t frames = m_info.settings.frames;
        if (pin == facts.annotationsPin) {
            size_t listed = 0, total = 0;
            for (const model::LoopMark &loop : marks.loops) {
                // Stopping here rather than skipping relies on the loops being in order of
                // `begin`. Rendered frames run from 0 to frames - 1, so a loop beginning at
                // `frames` is already outside.
                if (loop.begin >= frames) break;
                // Unlike in human(), `listed` is raised for loops past the limit too, which is why
                // the remainder below is taken from `total` and the constant.
                if (listed++ < kMaxListedStatuses) out += "  " + loopLine(loop, marks.wraps, facts) + "\n";
                ++total;
            }
            if (total > kMaxListedStatuses) out += "  and " + counted(total - kMaxListedStatuses, "more loop") + "\n";
        }
        if (triggerPin) {
            uint64_t count = 0, first = 0, last = 0;
            for (const model::TriggerMark &t : marks.triggers) {
                // Skips instead of stopping, as the list mixes the triggers of several pins.
                // `first` and `last` follow list order, so they are right only while each pin's
                // triggers come in order of frame.
                if (t.pin != pin || t.frame >= frames) continue;
                if (count++ == 0) first = t.frame;
                last = t.frame;
            }
            if (count == 0) out += "  fired no trigger\n";
            else if (count == 1) out += "  fired 1 trigger, at " + frameText(first, rate()) + "\n";
            else
                out += "  fired " + counted(count, "trigger") + ", the first at " + frameText(first, rate()) +
                       ", the last at " + frameText(last, rate()) + "\n";
        }
        return out;
    }

    // "loops stages 2 to 3 from frame 29764 (0.674921 s) to frame 132300
    // (3 s): 9 passes, every 0.25 s (4 Hz), the first 0.3 s; between 3 V
    // and 8 V". A pass ends where the loop wraps; a steady pass length is
    // given as a period, an uneven one as its range.
    std::string loopLine(const model::LoopMark &loop, const std::vector<uint64_t> &wraps,
                         const RenderFacts &facts) const {
        const uint64_t frames = m_info.settings.frames;
        // The plural is made by adding an "s", so the model's noun has to be one that takes it.
        const std::string noun = facts.annotationWords.noun;
        std::string line = loop.from == loop.to
                               ? "loops " + noun + " " + std::to_string(loop.from)
                               : "loops " + noun + "s " + std::to_string(loop.from) + " to " + std::to_string(loop.to);
        // `end` is exclusive and is cut to the render. In a render of 1000 frames a loop ending at
        // 1000 or 1200 counts as open, since its end was not reached by any rendered frame.
        const bool open = loop.open || loop.end >= frames;
        const uint64_t end = std::min(loop.end, frames);
        line += " from " + frameText(loop.begin, rate()) +
                (open ? " until the render ended" : " to " + frameText(end, rate()));
        // Lengths of the finished passes, each from the wrap before it, the first from the loop's
        // begin. With begin 100 and wraps at 400, 600 and 800 they are 300, 200 and 200; what
        // follows the last wrap is an unfinished pass and is left out.
        std::vector<uint64_t> lengths;
        uint64_t passStart = loop.begin;
        for (const uint64_t w : wraps) {
            // `wraps` covers all loops, so those outside this one are passed over. The unsigned
            // subtraction below needs the wraps in ascending order.
            if (w < loop.begin || w >= end) continue;
            lengths.push_back(w - passStart);
            passStart = w;
        }
        // "0.25 s (4 Hz)", "4.54 ms (220 Hz)", "frame (44100 Hz)": read as a
        // musician reads a period, never in exponents.
        auto period = [&](double frameCount) {
            // 11025 frames at 44100 Hz are 0.25 s, so "0.25 s (4 Hz)". Below 0.1 s the unit turns
            // to milliseconds, and a mean under 1.5 frames becomes the bare word, to read "every
            // frame".
            const double secs = frameCount / rate(), hz = 1.0 / secs;
            const std::string time = frameCount < 1.5 ? std::string("frame")
                                     : secs >= 0.1    ? generalText(secs, 3) + " s"
                                                      : generalText(secs * 1000.0, 3) + " ms";
            return time + " (" + (hz >= 100 ? fixedText(hz, 0) : generalText(hz, 3)) + " Hz)";
        };
        if (lengths.empty()) line += ": no pass finished";
        else if (lengths.size() == 1) line += ": 1 pass, of " + generalText(seconds(lengths[0]), 4) + " s";
        else {
            line += ": " + std::to_string(lengths.size()) + " passes";
            // The first pass is left out, as it may differ in length from the rest, and is
            // compared on its own below. At least two lengths exist in this branch, so the range
            // is not empty and both iterators can be read.
            const auto [lo, hi] = std::minmax_element(lengths.begin() + 1, lengths.end());
            // Divides by the number of passes from `from` on, so `from` must be below
            // lengths.size(); the calls with 0 and 1 are fine with two lengths or more.
            const auto mean = [&](size_t from) {
                uint64_t sum = 0;
                for (size_t k = from; k < lengths.size(); ++k) sum += lengths[k];
                return static_cast<double>(sum) / static_cast<double>(lengths.size() - from);
            };
            // A frame either way is the rounding of one rate, not a change.
            const bool steady = *hi - *lo <= 1;
            // Written with additions because the lengths are unsigned and a subtraction could wrap
            // round. With later passes of 11025 and 11026 frames, a first pass of 11024 to 11027
            // counts as the same period.
            const bool firstToo = steady && lengths[0] + 1 >= *lo && lengths[0] <= *hi + 1;
            if (firstToo) line += ", every " + period(mean(0));
            else if (steady)
                line += ", every " + period(mean(1)) + ", the first " + generalText(seconds(lengths[0]), 4) + " s";
            else {
                // Taken anew over all the passes: here the range speaks for the first one too.
                const auto [a, b] = std::minmax_element(lengths.begin(), lengths.end());
                line += ", each of " + generalText(seconds(*a), 4) + " to " + generalText(seconds(*b), 4) + " s";
            }
        }
        // A loop that holds a single level has equal bounds, and is given as that level instead of
        // a range from it to itself.
        line += loop.low == loop.high
                    ? "; at " + formatVoltsWithUnit(loop.low)
                    : "; between " + formatVoltsWithUnit(loop.low) + " and " + formatVoltsWithUnit(loop.high);
        return line;
    }

    // The machine's form of what human() tells, with lists uncut. Inside this class `json` names
    // this method, so the library's type is written out in full as nlohmann::json. An empty
    // scenario name or `unsound` text becomes null, so the key is there in any case.
    nlohmann::json json(const RenderFacts &facts) const {
        const RenderSettings &s = m_info.settings;
        nlohmann::json doc = {
            {"module", m_info.moduleName},
            {"module_files", loadedJson()},
            {"scenario", m_info.scenarioName.empty() ? nlohmann::json() : nlohmann::json(m_info.scenarioName)},
            {"sample_rate", s.sampleRate},
            {"block_size", s.blockSize},
            {"start_clock", s.startClock},
            {"frames", s.frames},
            {"seconds", seconds(s.frames)},
            {"sleep_requests", facts.sleepRequests},
            {"sleeps_while_buffer_moves", facts.movingSleeps},
            {"warnings", facts.warnings},
            {"unsound", facts.unsound.empty() ? nlohmann::json() : nlohmann::json(facts.unsound)},
        };
        nlohmann::json outputs = nlohmann::json::array();
        for (size_t c = 0; c < facts.stats.size() && c < m_info.outputNames.size(); ++c) {
            const ChannelStats &st = facts.stats[c];
            nlohmann::json o = {{"pin", facts.outputPins[c]},       {"name", m_info.outputNames[c]},
                                {"first", signalJson(st.first)},    {"final", signalJson(st.last)},
                                {"constant", st.constant()},        {"nan_samples", st.nans},
                                {"infinite_samples", st.infinities}};
            // Without a sample other than NaN, min and max are still +inf and -inf and the peak is
            // 0, none of them measured. The three keys are then absent, not null.
            if (st.seen) {
                o["min"] = signalJson(st.min);
                o["max"] = signalJson(st.max);
                // signalJson's value is extended with two keys, so it must be an object here:
                // nlohmann's operator[] with a string key throws on a number or a string.
                nlohmann::json peak = signalJson(st.peak);
                peak["frame"] = st.peakFrame;
                peak["seconds"] = seconds(st.peakFrame);
                o["peak"] = peak;
            }
            if (!st.finite()) o["first_non_finite_frame"] = st.firstNonFinite;
            nlohmann::json list = nlohmann::json::array();
            for (const Instance::Announcement &a : facts.announcements) {
                if (a.pin != facts.outputPins[c]) continue;
                const StatusWords w = statusWords(a.status);
                // The raw code goes beside its name, so a tool can still tell apart statuses that
                // statusWords() does not know.
                nlohmann::json said = {{"frame", a.frame},
                                       {"seconds", seconds(a.frame)},
                                       {"status", w.code},
                                       {"code", a.status},
                                       {"meaning", w.meaning}};
                // The frame that broke it, where one did; absent otherwise.
                if (const StatusTruth::Lie *lie = lieAbout(facts, a)) said["broken_at"] = lie->frame;
                list.push_back(said);
            }
            o["announcements"] = list;
            outputs.push_back(o);
        }
        doc["outputs"] = outputs;
        // annotationsJson() gives either the marks or the reason there are none, so one of
        // "stages" and "stages_note" is null.
        const auto [marks, note] = annotationsJson(facts);
        doc["stages"] = marks;
        doc["stages_note"] = note.empty() ? nlohmann::json() : nlohmann::json(note);
        // Only for a model that marks loops and triggers, under the stages'
        // terms: null where the stages are, and for the same reason.
        if (facts.annotated && facts.loopsAndTriggers.marked) {
            // Keys absent mean that the model marks no loops or triggers; keys present but null
            // mean that it does, and that the module parted from it.
            const bool shown = facts.annotationsMatch;
            doc["loops"] = shown ? loopsJson(facts) : nlohmann::json();
            doc["triggers"] = shown ? triggersJson(facts) : nlohmann::json();
        }
        return doc;
    }

    // Empty when the pin is not among the rendered outputs, and also when its own name is empty;
    // callers cannot tell the two apart.
    std::string outputName(const RenderFacts &facts, int32_t pin) const {
        for (size_t c = 0; c < facts.outputPins.size() && c < m_info.outputNames.size(); ++c)
            if (facts.outputPins[c] == pin) return m_info.outputNames[c];
        return {};
    }

    // The loops by the same rules as loopLine(), ordered by `begin` and cut to the render, but as
    // raw frames and with every wrap listed, so that a tool can work out the pass lengths itself.
    nlohmann::json loopsJson(const RenderFacts &facts) const {
        const uint64_t frames = m_info.settings.frames;
        const model::LoopsAndTriggers &marks = facts.loopsAndTriggers;
        nlohmann::json list = nlohmann::json::array();
        for (const model::LoopMark &loop : marks.loops) {
            if (loop.begin >= frames) break;
            const bool open = loop.open || loop.end >= frames;
            const uint64_t end = std::min(loop.end, frames);
            nlohmann::json wraps = nlohmann::json::array();
            // The half-open range gives a wrap to one loop at most when one loop begins where
            // another ends: with 100 to 500 and 500 to 900, a wrap at 500 belongs to the second.
            for (const uint64_t w : marks.wraps)
                if (w >= loop.begin && w < end) wraps.push_back(w);
            list.push_back({{"loop_start", loop.from},
                            {"loop_end", loop.to},
                            {"begin", loop.begin},
                            {"begin_seconds", seconds(loop.begin)},
                            {"end", end},
                            {"end_seconds", seconds(end)},
                            {"until_end", open},
                            {"passes", wraps.size()},
                            {"wraps", wraps},
                            {"low", signalJson(loop.low)},
                            {"high", signalJson(loop.high)}});
        }
        return {{"pin", facts.annotationsPin}, {"name", outputName(facts, facts.annotationsPin)}, {"list", list}};
    }

    // Goes by the model's trigger pins, not by the triggers found, so a pin that fired nothing
    // still appears, with a count of 0 and an empty list.
    nlohmann::json triggersJson(const RenderFacts &facts) const {
        const uint64_t frames = m_info.settings.frames;
        const model::LoopsAndTriggers &marks = facts.loopsAndTriggers;
        nlohmann::json outputs = nlohmann::json::array();
        for (const int32_t pin : marks.triggerPins) {
            nlohmann::json list = nlohmann::json::array();
            for (const model::TriggerMark &t : marks.triggers)
                if (t.pin == pin && t.frame < frames)
                    list.push_back({{"frame", t.frame}, {"seconds", seconds(t.frame)}, {"stage", t.number}});
            // A trigger pin need not be among the rendered outputs; its name is then null, and the
            // pin number identifies it.
            const std::string name = outputName(facts, pin);
            outputs.push_back({{"pin", pin},
                               {"name", name.empty() ? nlohmann::json() : nlohmann::json(name)},
                               {"count", list.size()},
                               {"list", list}});
        }
        return outputs;
    }

    // The model's marks as the plot labels them: each stretch from its
    // first frame, how long it lasted and the level it moved toward. Only
    // while the model's samples equalled the module's; otherwise null, and
    // the note says why.
    std::pair<nlohmann::json, std::string> annotationsJson(const RenderFacts &facts) const {
        // `annotated` is tested before `annotationsMatch`, so that a module without a marked model
        // is not reported as having parted from one.
        const model::AnnotationWords &words = facts.annotationWords;
        if (!facts.annotated)
            return {nullptr, "stage timings are given only for a module whose model pxhost holds and marks them"};
        if (!facts.annotationsMatch)
            return {nullptr, "the module's output parted from " + words.modelName + " at " +
                                 frameText(facts.annotationsPartAt, rate()) + ", so its " + words.noun +
                                 "s cannot be told"};
        const uint64_t frames = m_info.settings.frames;
        nlohmann::json list = nlohmann::json::array();
        const auto &stretches = facts.annotations;
        // A stretch stores only its begin and ends where the next begins, or with the render, so
        // the list must be in order. In a render of 1000 frames with begins at 0, 400 and 1200,
        // the second lasts 600 frames and has "until_end" set, and the third is not listed.
        for (size_t i = 0; i < stretches.size() && stretches[i].begin < frames; ++i) {
            const auto &st = stretches[i];
            const bool last = i + 1 == stretches.size() || stretches[i + 1].begin >= frames;
            const uint64_t end = last ? frames : stretches[i + 1].begin;
            // A target belongs to a moving stretch; for another kind it is null, so that st.target
            // is not taken for a level being approached.
            const bool moving = st.kind == model::Annotation::Moving;
            list.push_back({{"stage", st.number},
                            {"holding", st.kind == model::Annotation::Holding},
                            {"begin", st.begin},
                            {"begin_seconds", seconds(st.begin)},
                            {"frames", end - st.begin},
                            {"seconds", seconds(end - st.begin)},
                            {"until_end", last},
                            {"target", moving ? signalJson(st.target) : nlohmann::json()}});
        }
        std::string name;
        for (size_t c = 0; c < facts.outputPins.size() && c < m_info.outputNames.size(); ++c)
            if (facts.outputPins[c] == facts.annotationsPin) name = m_info.outputNames[c];
        return {{{"pin", facts.annotationsPin}, {"name", name}, {"list", list}}, ""};
    }

    // One entry for each module in the order given, and an empty array, not null, when there is
    // none. A module without an instance name has null there.
    nlohmann::json loadedJson() const {
        nlohmann::json list = nlohmann::json::array();
        for (const LoadedModule &m : m_loaded)
            list.push_back(
                {{"instance", m.instance.empty() ? nlohmann::json() : nlohmann::json(m.instance)}, {"path", m.path}});
        return list;
    }

    std::FILE *m_out;
    bool m_json;
    std::vector<LoadedModule> m_loaded;
    // Default-constructed until begin() fills it; the methods that build the text assume that it
    // has.
    RenderInfo m_info;
};

} // namespace

// The two factories differ in the flag alone: this one gives the text for a person, the next the
// JSON document. Either sink writes to `out` without taking it over, so the caller still has to
// close it.
std::unique_ptr<OutputSink> makeSummaryOutput(std::FILE *out, std::vector<LoadedModule> loaded) {
    return std::make_unique<SummaryOutput>(out, false, std::move(loaded));
}
std::unique_ptr<OutputSink> makeSummaryJsonOutput(std::FILE *out, std::vector<LoadedModule> loaded) {
    return std::make_unique<SummaryOutput>(out, true, std::move(loaded));
}

} // namespace pxhost::output
