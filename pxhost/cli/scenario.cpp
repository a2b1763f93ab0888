/*
 * Reads render scenarios from JSON text and command-line flags, then checks them against limits
 * and a module's pins. parseScenario and the flag parsers record values together with the place
 * each came from; settingsOf turns the settings into a checked RenderSettings, and resolveScenario
 * matches pins and values against the pin list. The settings have to be worked out before that
 * last step, which needs the length to refuse late events. Mistakes are thrown as UsageError, led
 * by the recorded place.
 */
#include "pxhost/cli/scenario.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "pxhost/cli/cli_errors.h"

namespace pxhost::cli {
namespace {

using nlohmann::json;

// Block buffers are allocated per pin; a bound keeps a typo from asking for
// gigabytes.
constexpr int64_t kMaxBlockSize = 1 << 20;
// settingsOf spells this limit out in its message, so the two have to change together.
constexpr double kMaxSampleRate = 10'000'000.0;
// Frames are counted exactly in doubles for --seconds and in the plot.
constexpr int64_t kMaxFrames = int64_t{1} << 50;

// RFC 6901: "~" and "/" in a key are escaped.
std::string pointerToken(const std::string &key) {
    // "a/b~c" becomes "a~1b~0c". A single pass over the characters keeps the '~' of a new "~1"
    // from being escaped again.
    std::string out;
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

struct Reader {
    std::string source;
    std::string at(const std::string &pointer) const { return source + ": " + (pointer.empty() ? "/" : pointer); }
    [[noreturn]] void fail(const std::string &pointer, const std::string &what) const {
        throw UsageError(at(pointer) + ": " + what);
    }

    int64_t integer(const json &v, const std::string &pointer, const char *what) const {
        // The library parses a non-negative integer as unsigned, so one above INT64_MAX has to be
        // caught before get<int64_t> could turn it into a negative number.
        if (v.is_number_integer()) {
            if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
                fail(pointer, std::string(what) + " is too large");
            return v.get<int64_t>();
        }
        if (v.is_number_float()) {
            const double d = v.get<double>();
            // Takes a whole number written as a float, so 1e3 is 1000 but 1.5 is refused. The
            // bound of 9e18 lies below 2^63, about 9.22e18, which keeps the cast in range.
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) return static_cast<int64_t>(d);
        }
        fail(pointer, std::string("expected an integer ") + what + ", not " + v.dump());
    }

    double number(const json &v, const std::string &pointer, const char *what) const {
        if (!v.is_number()) fail(pointer, std::string("expected a number ") + what + ", not " + v.dump());
        return v.get<double>();
    }
};

// Cuts at the first '=', so the value may hold more of them: "A=b=c" gives pin "A" and value
// "b=c". A blank pin is refused, while an empty value is passed on for the pin's own parsing to
// judge.
PinAssignment splitAssignment(const std::string &text, const std::string &where) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || trim(text.substr(0, eq)).empty())
        throw UsageError(where + ": expected PIN=VALUE");
    PinAssignment a;
    a.pin = text.substr(0, eq);
    a.value = text.substr(eq + 1);
    a.fromText = true;
    a.where = where;
    return a;
}

} // namespace

Scenario loadScenario(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError(path + ": cannot read the scenario file");
    std::ostringstream text;
    text << in.rdbuf();
    // Only the input stream is tested: inserting an empty file sets the failbit of `text`, and
    // that case is left to be reported as invalid JSON.
    if (in.bad()) throw UsageError(path + ": cannot read the scenario file");
    return parseScenario(text.str(), path);
}

Scenario parseScenario(const std::string &text, const std::string &source) {
    const Reader r{source};
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error &e) {
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        std::string what = e.what();
        if (const size_t close = what.find("] "); what.rfind("[json.", 0) == 0 && close != std::string::npos)
            what = what.substr(close + 2);
        throw UsageError(source + ": not valid JSON: " + what);
    }
    if (!doc.is_object()) r.fail("", "expected a JSON object with the scenario's fields, not " + std::string(doc.type_name()));

    Scenario s;
    s.source = source;
    // nlohmann::json holds object keys sorted, so the fields are met in that order and not as
    // written; no branch depends on another having run.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string key = it.key();
        const std::string p = std::string(1, '/') + pointerToken(key);
        const json &v = it.value();
        if (key == "sample_rate") {
            s.sampleRate.set(r.number(v, p, "sample rate in Hz"), r.at(p));
        } else if (key == "block_size") {
            s.blockSize.set(r.integer(v, p, "block size in frames"), r.at(p));
        } else if (key == "frames") {
            s.frames.set(r.integer(v, p, "length in frames"), r.at(p));
        } else if (key == "seconds") {
            s.seconds.set(r.number(v, p, "length in seconds"), r.at(p));
        } else if (key == "start_clock") {
            s.startClock.set(r.integer(v, p, "start clock"), r.at(p));
        } else if (key == "pins") {
            if (!v.is_object()) r.fail(p, "expected an object of pin names and values, not " + v.dump());
            for (auto pin = v.begin(); pin != v.end(); ++pin) {
                PinAssignment a;
                a.pin = pin.key();
                a.value = pin.value();
                a.where = r.at(p + "/" + pointerToken(pin.key()));
                s.pins.push_back(a);
            }
        } else if (key == "events") {
            if (!v.is_array()) r.fail(p, "expected an array of events, not " + v.dump());
            for (size_t i = 0; i < v.size(); ++i) {
                const std::string e = p + "/" + std::to_string(i);
                const json &event = v[i];
                if (!event.is_object()) r.fail(e, "expected an event {\"at\": FRAME, \"pin\": PIN, \"value\": VALUE}, not " + event.dump());
                // Unknown fields are looked for before missing ones, so a misspelt "vale" is
                // reported as itself and not as a missing "value".
                for (auto f = event.begin(); f != event.end(); ++f)
                    if (f.key() != "at" && f.key() != "pin" && f.key() != "value")
                        r.fail(e + "/" + pointerToken(f.key()), "unknown event field (an event has at, pin and value)");
                // Must come before the reads below: operator[] on a const object may not be given
                // an absent key.
                for (const char *needed : {"at", "pin", "value"})
                    if (!event.contains(needed)) r.fail(e, std::string("event without \"") + needed + "\"");
                ScenarioEvent se;
                const int64_t at = r.integer(event["at"], e + "/at", "frame");
                if (at < 0) r.fail(e + "/at", "the frame must not be negative");
                se.at = static_cast<uint64_t>(at);
                se.where = r.at(e + "/at");
                se.assignment.pin = event["pin"];
                se.assignment.value = event["value"];
                se.assignment.where = r.at(e);
                s.events.push_back(se);
            }
        } else {
            r.fail(p, "unknown field (known: sample_rate, block_size, frames, seconds, start_clock, pins, events)");
        }
    }
    if (s.frames && s.seconds) r.fail("/seconds", "give the length as frames or as seconds, not both");
    // Check the settings here too, so that the message names the file.
    (void)settingsOf(s);
    return s;
}

PinAssignment parseSetFlag(const std::string &flag) {
    return splitAssignment(flag, "--set \"" + flag + "\"");
}

ScenarioEvent parseAtFlag(const std::string &flag) {
    const std::string where = "--at \"" + flag + "\"";
    // The first colon ends the frame, so the pin and value may hold colons: "480:A=b:c" gives
    // frame 480 and the assignment "A=b:c".
    const size_t colon = flag.find(':');
    if (colon == std::string::npos) throw UsageError(where + ": expected FRAME:PIN=VALUE");
    const std::string frame = trim(flag.substr(0, colon));
    uint64_t at = 0;
    bool ok = !frame.empty();
    for (char c : frame) {
        // The bound is tested before a digit is added: `at` may be at most (UINT64_MAX - 9) / 10 =
        // 1844674407370955160, and ten times that plus 9 still fits in 64 bits. A sign or an inner
        // space is refused here as well.
        if (c < '0' || c > '9' || at > (UINT64_MAX - 9) / 10) {
            ok = false;
            break;
        }
        at = at * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok) throw UsageError(where + ": the frame must be a non-negative integer, not \"" + frame + "\"");
    ScenarioEvent e;
    e.at = at;
    e.where = where;
    e.assignment = splitAssignment(flag.substr(colon + 1), where);
    return e;
}

// Unset settings other than the length keep the defaults of RenderSettings. The sample rate goes
// first because the default length and a length in seconds are both computed from it.
RenderSettings settingsOf(const Scenario &s) {
    RenderSettings out;
    if (s.sampleRate) {
        if (!(*s.sampleRate > 0.0) || *s.sampleRate > kMaxSampleRate)
            throw UsageError(s.sampleRate.where + ": the sample rate must be above 0 and at most 10000000 Hz");
        out.sampleRate = *s.sampleRate;
    }
    if (s.blockSize) {
        if (*s.blockSize <= 0 || *s.blockSize > kMaxBlockSize)
            throw UsageError(s.blockSize.where + ": the block size must be 1 to " + std::to_string(kMaxBlockSize) +
                             " frames, not " + std::to_string(*s.blockSize));
        out.blockSize = static_cast<int32_t>(*s.blockSize);
    }
    if (s.startClock) {
        if (*s.startClock < 0 || *s.startClock > static_cast<int64_t>(UINT32_MAX))
            throw UsageError(s.startClock.where + ": the start clock must be 0 to 4294967295, not " +
                             std::to_string(*s.startClock));
        out.startClock = static_cast<uint32_t>(*s.startClock);
    }
    // Ten seconds at the chosen rate, so 48000 Hz gives 480000 frames.
    int64_t frames = static_cast<int64_t>(std::llround(10.0 * out.sampleRate));
    if (s.frames) {
        frames = *s.frames;
        if (frames <= 0 || frames > kMaxFrames)
            throw UsageError(s.frames.where + ": the length must be 1 to " + std::to_string(kMaxFrames) +
                             " frames, not " + std::to_string(frames));
    } else if (s.seconds) {
        const double f = *s.seconds * out.sampleRate;
        // The limit is tested on the double because llround has no defined result for a value out
        // of range; the negated comparisons also refuse NaN. 0.5 s at 44100 Hz gives 22050 frames,
        // while 0.00001 s gives 0.441, which rounds to 0 and is refused below.
        if (!(*s.seconds > 0.0) || !(f < static_cast<double>(kMaxFrames)))
            throw UsageError(s.seconds.where + ": the length must be a positive number of seconds");
        frames = static_cast<int64_t>(std::llround(f));
        if (frames <= 0) throw UsageError(s.seconds.where + ": the length is shorter than one frame");
    }
    out.frames = static_cast<uint64_t>(frames);
    return out;
}

ResolvedScenario resolveScenario(const Scenario &s, const std::vector<PinInfo> &pins, const RenderSettings &settings) {
    ResolvedScenario out;
    auto resolve = [&](const PinAssignment &a) {
        const int32_t pin = resolveInputPin(pins, a.pin, a.where);
        return parsePinValue(pins[static_cast<size_t>(pin)], a.value, a.fromText, a.where);
    };
    for (const PinAssignment &a : s.pins) out.initial.push_back(resolve(a));
    for (const ScenarioEvent &e : s.events) {
        // Frames count from 0, so with a length of 441000 an event at 440999 is accepted and one
        // at 441000 is refused.
        if (e.at >= settings.frames)
            throw UsageError(e.where + ": frame " + std::to_string(e.at) + " is past the end of the render (" +
                             std::to_string(settings.frames) + " frames, the last is " +
                             std::to_string(settings.frames - 1) + ")");
        ResolvedEvent r;
        r.frame = e.at;
        r.value = resolve(e.assignment);
        // The label is built from the resolved pin and the parsed value, so it need not repeat the
        // spelling the user gave.
        const PinInfo &pin = pins[static_cast<size_t>(r.value.pin)];
        r.label = displayName(pin) + "=" + describeValue(pin, r.value);
        out.events.push_back(r);
    }
    return out;
}

} // namespace pxhost::cli
