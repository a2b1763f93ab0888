/*
 * Turns a JSON scenario text and command-line flags into checked render settings and into pin
 * values, signals and events tied to actual pins. Text comes in through readInputText,
 * parseScenario runs it through the SAX handler ScenarioReader, and applyFlags lays the flags over
 * the result. Until the pins are known, a Scenario holds raw values along with the place each came
 * from. settingsOf then fixes rate and length, and resolveScenario needs those settings to turn
 * seconds into frames. Flag entries must stand after the file's, as resolveScenario lets the later
 * signal win. Refusals are thrown as UsageError.
 */
#include "pxhost/scenario/scenario.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include <filesystem>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "pxhost/core/errors.h"
#include "pxhost/core/units.h"
#include "pxhost/scenario/json_reader.h"

namespace pxhost::scenario {
namespace {

using nlohmann::json;

// A path into the file for messages; a key of any length stays short.
std::string pointerTo(const std::string &parent, const std::string &key) { return jsonPointer(parent, key); }

// The shortest text that reads back to `value`, whole numbers in full.
std::string number(double value) {
    // Below 1e15 a whole double fits int64_t exactly, so 44100.0 prints as 44100. The rest goes to
    // to_chars, and so do nan and inf, for which the first comparison fails.
    if (std::fabs(value) < 1e15 && value == std::floor(value)) return std::to_string(static_cast<int64_t>(value));
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

// A rate as the module is given it.
std::string hertz(double rate) {
    // The rate is narrowed to float first, and a fraction is printed from the float itself.
    // 44100.1 becomes the float 44100.1015625, which to_chars writes as 44100.1; handed to
    // number() as a double it would show the extra digits.
    const auto f = static_cast<float>(rate);
    if (std::fabs(f) < 1e15f && f == std::floor(f)) return number(f) + " Hz";
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, f);
    return (error == std::errc() ? std::string(text, end) : std::string("?")) + " Hz";
}

// Text for the unknown-field message. The set in ScenarioReader::key() decides what is accepted,
// so a new field has to go into both.
const char *const kFields =
    "format, sample_rate, block_size, frames, seconds, start_clock, pins, events, inputs, expect";
const char *const kTimeWanted = "a whole number of frames (11025) or seconds with a unit (\"1.5s\", \"250ms\")";

// An empty pointer, meaning the whole document, is shown as "/". Being noreturn, this lets callers
// leave out a return after a refusal.
[[noreturn]] void failAt(const std::string &source, const std::string &pointer, const std::string &what) {
    throw UsageError(source + ": " + (pointer.empty() ? "/" : pointer) + ": " + what);
}

// Counts from 0 and carries no base; callers put the pointer base in front. The third event of a
// top-level scenario is /events/2.
std::string eventPointer(size_t index) { return "/events/" + std::to_string(index); }

// "1.5s", "250 ms", "66150"; `where` names it in messages.
TimeSpec parseTimeText(const std::string &text, const std::string &where) {
    TimeSpec t;
    // The trimmed text is kept as written because messages quote it. The lower-case copy serves to
    // find the unit, so 250MS and 1.5S are read too.
    t.text = trim(text);
    const std::string low = lower(t.text);
    double scale = 0.0;
    size_t unit = 0;
    // "ms" has to be tried before "s", as it ends in s as well: the other way round, 250ms would
    // leave 250m as its digits.
    if (low.size() >= 2 && low.compare(low.size() - 2, 2, "ms") == 0) {
        scale = 1e-3;
        unit = 2;
    } else if (!low.empty() && low.back() == 's') {
        scale = 1.0;
        unit = 1;
    }
    const std::string digits = t.text.substr(0, t.text.size() - unit);
    if (unit == 0) {
        // Without a unit the number counts frames and must be whole, so 1.5 is refused by the last
        // throw. outOfRange separates an integer that does not fit from text that is no integer.
        bool outOfRange = false;
        if (const auto frame = parseInteger(digits, &outOfRange)) {
            if (*frame < 0) throw UsageError(where + ": the time must not be negative, not " + quote(t.text));
            t.frame = static_cast<uint64_t>(*frame);
            return t;
        }
        if (outOfRange) throw UsageError(where + ": the frame " + quote(t.text) + " is past any render's end");
        throw UsageError(where + ": a time is " + kTimeWanted + ", not " + quote(text));
    }
    const auto seconds = parseReal(digits);
    // Keeps out nan, which the test for negative times would let through, and infinity, which has
    // no frame.
    if (!seconds || !std::isfinite(*seconds))
        throw UsageError(where + ": a time is " + kTimeWanted + ", not " + quote(text));
    if (*seconds < 0.0) throw UsageError(where + ": the time must not be negative, not " + quote(t.text));
    t.inSeconds = true;
    // 250ms becomes 250 * 0.001 = 0.25 s. The frame is worked out in resolveScenario, where the
    // sample rate is settled.
    t.seconds = *seconds * scale;
    return t;
}

TimeSpec parseTimeJson(const json &v, const std::string &where) {
    TimeSpec t;
    // Unsigned has to be tested first: is_number_integer() holds for unsigned values too, and a
    // very large one read as int64_t would turn negative.
    if (v.is_number_unsigned()) {
        t.frame = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        if (v.get<int64_t>() < 0) throw UsageError(where + ": the time must not be negative, not " + v.dump());
        t.frame = static_cast<uint64_t>(v.get<int64_t>());
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d < 0.0) throw UsageError(where + ": the time must not be negative, not " + v.dump());
        // Whole floats such as 11025.0 or 1.1025e4 count as frames. The bound lies under 2^64
        // (about 1.845e19), from where on the cast to uint64_t is undefined.
        if (!(d == std::floor(d) && d < 1.8e19))
            throw UsageError(where + ": a time is " + kTimeWanted + ", not " + v.dump());
        t.frame = static_cast<uint64_t>(d);
    } else if (v.is_string()) {
        return parseTimeText(v.get_ref<const std::string &>(), where);
    } else {
        throw UsageError(where + ": a time is " + kTimeWanted + ", not " + describeJson(v));
    }
    // A number gets its frame as text, so 11025.0 becomes 11025. Text values have returned above
    // with their own wording.
    t.text = std::to_string(t.frame);
    return t;
}

// Reads the document as it is parsed, so that nothing is built that the
// scenario does not hold: a container where a value belongs is refused at its
// opening bracket (however deep it would go), and the events are counted as
// they come.
class ScenarioReader final : public nlohmann::json_sax<json> {
public:
    // The reader fills the scenario through a reference during the parse, so the scenario must
    // outlive it. pointerBase is copied here and has to be set before.
    explicit ScenarioReader(Scenario &s) : m_s(s), m_base(s.pointerBase) {}

    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool v) override { return scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t &text) override {
        // A number nearer 0 than any double reads as 0, and says so when it
        // is a pin's value: given as its text, as a flag's would be.
        bool tiny = false;
        const bool pinValue = top() == Context::Pins || (top() == Context::Event && m_key == "value");
        // 1e-400 arrives as 0.0 with tiny set, and passing on its text lets parsePinValue write
        // the note about it. A plain 0.0 is not tiny and stays a number.
        if (pinValue && v == 0.0 && parseReal(text, nullptr, &tiny) && tiny) return scalar(json(text));
        return scalar(json(v));
    }
    bool string(string_t &v) override {
        // Reads v, so it has to come before the move.
        refuseNul(v, m_s.source, valuePointer());
        return scalar(json(std::move(v)));
    }
    // JSON text has no binary values, so the text parser does not call this; the interface
    // requires it.
    bool binary(binary_t &) override { return scalar(json::binary({})); }

    // Either pushes one context or throws: field() and scalar() get an empty object here and
    // refuse it in each context that leads to them. That is why end_object() can pop without
    // asking what was pushed.
    bool start_object(std::size_t) override {
        switch (top()) {
        case Context::None: m_stack.push_back(Context::Root); return true;
        case Context::Root:
            if (m_key == "pins") {
                m_stack.push_back(Context::Pins);
                return true;
            }
            if (m_key == "inputs") {
                m_stack.push_back(Context::Inputs);
                return true;
            }
            if (m_key == "expect") {
                // Created at the opening bracket so that scalar() can write into it. key() has
                // already refused a second "expect".
                m_s.expect.emplace();
                m_s.expect->where = at(pointerTo(m_base, "expect"));
                m_s.expect->baseDir = m_s.folder;
                m_stack.push_back(Context::Expect);
                return true;
            }
            return field(json::object());
        case Context::Events:
            if (m_s.events.size() >= static_cast<size_t>(kMaxScenarioEvents))
                fail(m_base + eventPointer(m_s.events.size()),
                     "more than " + std::to_string(kMaxScenarioEvents) + " events, the most a scenario may hold");
            // Clears the fields of the event before; otherwise key() would take "at" in the next
            // event for a repeat.
            m_event = {};
            m_stack.push_back(Context::Event);
            return true;
        default: return scalar(json::object());
        }
    }
    bool start_array(std::size_t) override {
        // The one place where an array may stand. Elsewhere scalar() gets an empty array and
        // refuses it, so end_array() pops nothing but Events.
        if (top() == Context::Root && m_key == "events") {
            m_stack.push_back(Context::Events);
            return true;
        }
        return scalar(json::array());
    }
    bool end_array() override {
        m_stack.pop_back();
        return true;
    }
    bool end_object() override {
        // The context is popped last, so both checks look at the container that is closing.
        if (top() == Context::Event) finishEvent();
        // scalar() refuses an empty file name, so an empty one here means the key was not given.
        if (top() == Context::Expect && m_s.expect->file.empty())
            fail(pointerTo(m_base, "expect"), "no \"file\": name the expected output (a CSV or a sound file)");
        m_stack.pop_back();
        return true;
    }

    bool key(string_t &k) override {
        // Set before the NUL check, because valuePointer() builds the place from m_key.
        m_key = k;
        refuseNul(k, m_s.source, valuePointer());
        // Repeats under pins and inputs pass here. Two spellings can name one pin, "gate in" and
        // "Gate In" for instance, so resolveScenario looks for repeats once names have become pin
        // numbers.
        if (top() == Context::Root) {
            static const std::set<std::string> known = {"format",      "sample_rate", "block_size", "frames", "seconds",
                                                        "start_clock", "pins",        "events",     "inputs", "expect"};
            if (known.count(k) == 0) fail(pointerTo(m_base, k), std::string("unknown field (known: ") + kFields + ")");
            if (!m_rootKeys.insert(k).second) fail(pointerTo(m_base, k), "given twice");
        } else if (top() == Context::Event) {
            // The event being read joins the list in finishEvent(), so until then the size of the
            // list is its index.
            const std::string e = m_base + eventPointer(m_s.events.size());
            if (k != "at" && k != "pin" && k != "value")
                fail(pointerTo(e, k), "unknown event field (an event has at, pin and value)");
            // A field's value is stored before the next key can come, so finding the key in
            // m_event shows the repeat.
            if (m_event.count(k) != 0) fail(pointerTo(e, k), "given twice");
        } else if (top() == Context::Expect) {
            const std::string e = pointerTo(m_base, "expect");
            if (k != "file" && k != "tolerance")
                fail(pointerTo(e, k), "unknown field (an expectation has file and tolerance, in volts)");
            if (!m_expectKeys.insert(k).second) fail(pointerTo(e, k), "given twice");
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) override {
        refuseJsonSyntax(m_s.source, e);
    }

private:
    // What is open around the current position: None before the first bracket, Events inside the
    // array, Event inside one object of it.
    enum class Context { None, Root, Pins, Events, Event, Inputs, Expect };

    // Gives None for an empty stack, which spares callers a check before back().
    Context top() const { return m_stack.empty() ? Context::None : m_stack.back(); }
    [[noreturn]] void fail(const std::string &pointer, const std::string &what) const {
        failAt(m_s.source, pointer, what);
    }
    std::string at(const std::string &pointer) const { return m_s.source + ": " + pointer; }
    // Where the value after the last key stands, for a fault in its text.
    std::string valuePointer() const {
        // Events are placed by the number already finished: while the third one is read, its value
        // stands at /events/2/value.
        switch (top()) {
        case Context::None: return m_base;
        case Context::Root: return pointerTo(m_base, m_key);
        case Context::Pins: return pointerTo(m_base + "/pins", m_key);
        case Context::Inputs: return pointerTo(m_base + "/inputs", m_key);
        case Context::Expect: return pointerTo(m_base + "/expect", m_key);
        case Context::Events: return m_base + eventPointer(m_s.events.size());
        case Context::Event: return pointerTo(m_base + eventPointer(m_s.events.size()), m_key);
        }
        return m_base;
    }

    // Files a value by what is open around it. A refused container arrives as an empty object or
    // array, which is enough to name its kind in the message.
    bool scalar(const json &v) {
        switch (top()) {
        case Context::None: fail(m_base, "expected a JSON object with the scenario's fields, not " + describeJson(v));
        case Context::Root: return field(v);
        case Context::Pins: {
            const std::string p = pointerTo(m_base + "/pins", m_key);
            if (v.is_structured()) fail(p, "a pin value is a number or text, not " + describeJson(v));
            if (m_s.pins.size() >= static_cast<size_t>(kMaxPinSettings))
                fail(p, "more than " + std::to_string(kMaxPinSettings) + " pin values, the most a scenario may hold");
            // The value stays raw JSON: how it reads depends on the pin's datatype and on the
            // file's format, which may come later in the text. resolveScenario converts it.
            PinAssignment a;
            a.pin = m_key;
            a.value = v;
            a.fromFile = true;
            a.where = at(p);
            m_s.pins.push_back(std::move(a));
            return true;
        }
        case Context::Events:
            fail(m_base + eventPointer(m_s.events.size()),
                 "expected an event {\"at\": TIME, \"pin\": PIN, \"value\": VALUE}, not " + describeJson(v));
        case Context::Event: {
            const std::string p = pointerTo(m_base + eventPointer(m_s.events.size()), m_key);
            if (v.is_structured()) {
                if (m_key == "at") fail(p, std::string("a time is ") + kTimeWanted + ", not " + describeJson(v));
                if (m_key == "pin") fail(p, "a pin is named by its name or its index, not " + describeJson(v));
                fail(p, "a pin value is a number or text, not " + describeJson(v));
            }
            // key() has let through just at, pin and value, once each, so nothing is overwritten
            // here.
            m_event[m_key] = v;
            return true;
        }
        case Context::Inputs: {
            const std::string p = pointerTo(m_base + "/inputs", m_key);
            if (!v.is_string())
                fail(p, "an input is a signal as text (\"sine:220Hz:5V\", \"noise:2V\", \"voice.wav\", "
                        "\"env.csv#Env Out\"), not " +
                            describeJson(v));
            if (m_s.inputs.size() >= static_cast<size_t>(kMaxPinSettings))
                fail(p, "more than " + std::to_string(kMaxPinSettings) + " inputs, the most a scenario may hold");
            // The signal text is not examined here. It travels with its folder and place, which
            // resolveScenario hands on in a ResolvedInput.
            InputAssignment a;
            a.pin = m_key;
            a.signal = v.get<std::string>();
            a.baseDir = m_s.folder;
            a.fromFile = true;
            a.where = at(p);
            m_s.inputs.push_back(std::move(a));
            return true;
        }
        case Context::Expect: {
            const std::string p = pointerTo(m_base + "/expect", m_key);
            if (m_key == "file") {
                if (!v.is_string() || v.get<std::string>().empty())
                    fail(p, "the expected output is a file's name (\"expected.csv\", \"expected.wav\"), not " +
                                describeJson(v));
                m_s.expect->file = v.get<std::string>();
            } else {
                // This must be "tolerance", the one other key that key() allows here.
                const double t = real(v, p, "tolerance in volts");
                // Written as a negated >= so that nan is refused as well.
                if (!(t >= 0.0) || !std::isfinite(t))
                    fail(p, "the tolerance is a difference in volts, 0 or more (0: bit for bit), not " + v.dump());
                m_s.expect->toleranceVolts = t;
            }
            return true;
        }
        }
        return true;
    }

    int64_t integer(const json &v, const std::string &p, const char *what) const {
        // Tested first, as is_number_integer() also holds for unsigned values and anything above
        // INT64_MAX would wrap to a negative number.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            fail(p, std::string(what) + " " + v.dump() + " is too large");
        if (v.is_number_integer()) return v.get<int64_t>();
        if (v.is_number_float()) {
            const double d = v.get<double>();
            // 512.0 and 5.12e2 pass as 512, while 1.5 falls through to the refusal. 9e18 stays
            // under the int64_t limit of about 9.22e18, so the cast is defined.
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) return static_cast<int64_t>(d);
        }
        fail(p, std::string("expected an integer ") + what + ", not " + describeJson(v));
    }
    double real(const json &v, const std::string &p, const char *what) const {
        if (!v.is_number()) fail(p, std::string("expected a number ") + what + ", not " + describeJson(v));
        return v.get<double>();
    }

    bool field(const json &v) {
        const std::string p = pointerTo(m_base, m_key);
        if (m_key == "format") {
            // Text such as "3" gives 0 here and is refused below with the list of known formats,
            // which integer()'s own message would lack.
            const int64_t f = v.is_number() ? integer(v, p, "format") : 0;
            if (!v.is_number() || f < 1 || f > kScenarioFormat)
                fail(p, "unknown format " + describeJson(v) +
                            " (this pxhost reads format 3, values in volts with signals into inputs; format 2, "
                            "values in volts; and format 1, sample values)");
            m_s.format = static_cast<int>(f);
        } else if (m_key == "sample_rate") {
            // Stores the value with its place and leaves the range to settingsOf, which checks
            // file values and flags alike and names that place when it refuses one.
            m_s.sampleRate.set(real(v, p, "sample rate in Hz"), at(p));
        } else if (m_key == "block_size") {
            m_s.blockSize.set(integer(v, p, "block size in frames"), at(p));
        } else if (m_key == "frames") {
            m_s.frames.set(integer(v, p, "length in frames"), at(p));
        } else if (m_key == "seconds") {
            m_s.seconds.set(real(v, p, "length in seconds"), at(p));
        } else if (m_key == "start_clock") {
            m_s.startClock.set(integer(v, p, "start clock"), at(p));
        } else if (m_key == "pins") {
            fail(p, "expected an object of pin names and values, not " + describeJson(v));
        } else if (m_key == "inputs") {
            fail(p, "expected an object of pin names and signals, not " + describeJson(v));
        } else {
            fail(p, "expected an array of events, not " + describeJson(v));
        }
        return true;
    }

    void finishEvent() {
        const size_t index = m_s.events.size();
        const std::string e = m_base + eventPointer(index);
        // Missing fields are looked for first, because operator[] below would quietly add a null
        // for one.
        for (const char *needed : {"at", "pin", "value"})
            if (m_event.count(needed) == 0) fail(e, std::string("event without \"") + needed + "\"");
        ScenarioEvent se;
        // assignment.where is not filled in for a file's event; resolveScenario builds the place
        // from this index instead.
        se.index = index;
        // The time can be read now because it needs no pin; a time in seconds still waits for the
        // sample rate.
        se.at = parseTimeJson(m_event["at"], at(e + "/at"));
        se.assignment.pin = std::move(m_event["pin"]);
        se.assignment.value = std::move(m_event["value"]);
        se.assignment.fromFile = true;
        m_s.events.push_back(std::move(se));
    }

    Scenario &m_s;
    std::string m_base; // where the scenario stands in its file: "" at the top
    // Open containers, innermost last.
    std::vector<Context> m_stack;
    // The last key read. It is not put back when a container closes, but the next value in an
    // object has its own key, which sets it again.
    std::string m_key;
    std::set<std::string> m_rootKeys;
    std::set<std::string> m_expectKeys;
    // Fields of the event being read, by key; emptied at the event's opening bracket.
    std::map<std::string, json> m_event;
};

PinAssignment splitAssignment(const std::string &text, const std::string &where) {
    // The first "=" splits, so a value may hold more of them but a pin name may not: Mode=A=B
    // gives the pin Mode and the value A=B. An empty value is let through here.
    const size_t eq = text.find('=');
    if (eq == std::string::npos || trim(text.substr(0, eq)).empty()) throw UsageError(where + ": expected PIN=VALUE");
    PinAssignment a;
    a.pin = text.substr(0, eq);
    // Kept as JSON text even when it is all digits, the same form a quoted value in a file has.
    a.value = text.substr(eq + 1);
    a.where = where;
    return a;
}

// Text read from a file or standard input, at most `limit` bytes; nullopt
// when there is more. `error` is set when reading fails.
std::optional<std::string> readAtMost(std::FILE *in, uint64_t limit, size_t expected, int &error) {
    std::string text;
    // A size hint and no more; the loop reads to the end whatever it says.
    text.reserve(expected);
    char chunk[65536];
    error = 0;
    while (true) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, in);
        if (n > 0) {
            // Tested before appending, so the text stays within the limit: exactly `limit` bytes
            // pass, one more gives nullopt.
            if (text.size() + n > limit) return std::nullopt;
            text.append(chunk, n);
        }
        // fread comes back short at the end or on a failure, and ferror tells which. After a
        // failure the part read so far is still returned, so callers have to look at `error`; EIO
        // fills in when errno is 0.
        if (n < sizeof chunk) {
            if (std::ferror(in)) error = errno != 0 ? errno : EIO;
            break;
        }
    }
    return text;
}

std::string reason(int error) {
    switch (error) {
    case ENOENT: return "no such file";
    case ELOOP: return "a loop of symbolic links (a link that leads back to itself)";
    case EACCES: return "permission denied";
    case ENOTDIR: return "a folder on its path is a file";
    case EISDIR: return "it is a folder";
    default: return std::strerror(error);
    }
}

[[noreturn]] void tooLargeFile(const std::string &name, int64_t limitMb, const std::string &kind) {
    throw UsageError(name + ": the " + kind + " is larger than " + std::to_string(limitMb) +
                     " MB, the limit (raise it with --max-scenario-mb)");
}

#if !defined(_WIN32)
// nullptr means a regular file, the one kind that is read. Other answers are worded to complete
// the caller's message.
const char *notRegular(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a folder";
    if (S_ISFIFO(mode))
        return "it is a FIFO (named pipe), not a regular file; to read a pipe, give - and "
               "redirect it to standard input";
    if (S_ISCHR(mode)) return "it is a character device, not a regular file";
    if (S_ISBLK(mode)) return "it is a block device, not a regular file";
    if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
    return S_ISREG(mode) ? nullptr : "it is not a regular file";
}
#endif

int64_t integerFlag(const char *flag, const std::string &text, const char *what) {
    // 99999999999999999999 is an integer that does not fit and is reported as out of range; "ten"
    // is no integer and gets the "expected" wording.
    bool outOfRange = false;
    if (const auto v = parseInteger(text, &outOfRange)) return *v;
    throw UsageError(
        std::string(flag) + ": " +
        (outOfRange ? quote(text) + " is out of range" : std::string("expected ") + what + ", not " + quote(text)));
}

double realFlag(const char *flag, const std::string &text, const char *what) {
    // The same split as in integerFlag: 1e999 is too large, "fast" is no number. Sign and range
    // are left to settingsOf.
    bool outOfRange = false;
    if (const auto v = parseReal(text, &outOfRange)) return *v;
    throw UsageError(std::string(flag) + ": " +
                     (outOfRange ? quote(text) + " is too large for a number pxhost "
                                                 "reads (at most about 1.8e308)"
                                 : std::string("expected ") + what + ", not " + quote(text)));
}

} // namespace

// Holds the text last read from standard input, since a pipe cannot be read a second time. It is
// nullopt until readInputText has read "-", and the one static is shared by the whole process.
std::optional<std::string> &standardInputText() {
    static std::optional<std::string> text;
    return text;
}

// "-" reads standard input and leaves a copy in standardInputText(); a path has its kind and size
// looked at before it is read. shownName is written on success, with the name to use in messages.
std::string readInputText(const std::string &path, int64_t limitMb, const std::string &kind, std::string *shownName) {
    // A MB here is 2^20 bytes, so 8 becomes 8388608. limitMb must not be negative, or the cast
    // would give a huge limit.
    const uint64_t limit = static_cast<uint64_t>(limitMb) << 20;
    std::optional<std::string> text;
    int error = 0;
    std::string name = path;
    if (path == "-") {
        name = "standard input";
#if defined(_WIN32)
        // Bytes as they come: text mode would end the input at a Ctrl-Z.
        (void)_setmode(_fileno(stdin), _O_BINARY);
#endif
        // The length of a stream is not known ahead, hence the 0; readAtMost alone enforces the
        // limit here.
        text = readAtMost(stdin, limit, 0, error);
        if (!text) tooLargeFile(name, limitMb, kind);
        if (error != 0) throw UsageError(name + ": cannot read the " + kind + ": " + reason(error));
        if (shownName != nullptr) *shownName = name;
        standardInputText() = *text;
        return *text;
    }
#if defined(_WIN32)
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        throw UsageError(path + ": cannot read the " + kind + " file: no such file");
    if (status.type() == std::filesystem::file_type::directory)
        throw UsageError(path + ": cannot read the " + kind + " file: it is a folder");
    if (!ec && status.type() != std::filesystem::file_type::regular)
        throw UsageError(path + ": cannot read the " + kind + " file: it is not a regular file");
    const auto size = std::filesystem::file_size(path, ec);
    // An early refusal that saves the reading. readAtMost counts again, since the size may be
    // unknown or may change.
    if (!ec && size > limit) tooLargeFile(path, limitMb, kind);
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) throw UsageError(path + ": cannot read the " + kind + " file: " + reason(errno));
    text = readAtMost(in, limit, ec ? 0 : static_cast<size_t>(size), error);
    std::fclose(in);
#else
    // Opened without waiting, so that a FIFO with no writer does not hang
    // us; what it is decides whether it is read at all.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw UsageError(path + ": cannot read the " + kind + " file: " + reason(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved before close(), which may overwrite errno.
        error = errno;
        ::close(fd);
        throw UsageError(path + ": cannot read the " + kind + " file: " + reason(error));
    }
    // The kind is asked of the open descriptor, not of the path, so the answer is about the very
    // object that will be read.
    if (const char *what = notRegular(st.st_mode)) {
        ::close(fd);
        throw UsageError(path + ": cannot read the " + kind + " file: " + what);
    }
    // st_size is a dependable byte count for regular files, which is why the kind is settled
    // first.
    if (static_cast<uint64_t>(st.st_size) > limit) {
        ::close(fd);
        tooLargeFile(path, limitMb, kind);
    }
    // On success the stream owns the descriptor and fclose() closes it; on failure the descriptor
    // is still ours to close.
    std::FILE *in = ::fdopen(fd, "rb");
    if (in == nullptr) {
        error = errno;
        ::close(fd);
        throw UsageError(path + ": cannot read the " + kind + " file: " + reason(error));
    }
    text = readAtMost(in, limit, static_cast<size_t>(st.st_size), error);
    std::fclose(in);
#endif
    if (!text) tooLargeFile(path, limitMb, kind); // it grew while we read it
    if (error != 0) throw UsageError(path + ": cannot read the " + kind + " file: " + reason(error));
    if (shownName != nullptr) *shownName = name;
    return *text;
}

Scenario loadScenario(const std::string &path, int64_t limitMb) {
    std::string name;
    const std::string text = readInputText(path, limitMb, "scenario", &name);
    // A signal file named in the scenario is found beside it.
    const std::string folder = path == "-" ? std::string() : std::filesystem::path(path).parent_path().string();
    // songs/a.json gives the folder "songs"; a bare a.json gives an empty one, as standard input
    // does.
    return parseScenario(text, name, folder);
}

// `source` names the text in messages, and pointerBase says where the scenario stands inside a
// larger document. The settings are checked at the end, so a bad rate in the file is refused even
// if a flag would replace it.
Scenario parseScenario(const std::string &text, const std::string &source, const std::string &folder,
                       const std::string &pointerBase) {
    Scenario s;
    s.source = source;
    s.folder = folder;
    s.pointerBase = pointerBase;
    checkJsonBytes(text, source, "scenario");
    ScenarioReader reader(s);
    // The result is not looked at, because the reader refuses a document by throwing.
    json::sax_parse(text, &reader);
    if (s.frames && s.seconds) failAt(source, "/seconds", "give the length as frames or as seconds, not both");
    // Done after the parse, as "format" may follow "pins" in the file. Without a format the number
    // is 0 and counts as volts for now; resolveScenario then refuses the file's values for signal
    // pins.
    for (PinAssignment &a : s.pins) a.plain = s.format == 1 ? PlainNumbers::Samples : PlainNumbers::Volts;
    for (ScenarioEvent &e : s.events) e.assignment.plain = s.format == 1 ? PlainNumbers::Samples : PlainNumbers::Volts;
    // A file that gives no format has 0 here and is refused as well.
    if (!s.inputs.empty() && s.format != kScenarioFormat)
        failAt(source, pointerBase + "/inputs",
               "signals into inputs are read from files of \"format\": " + std::to_string(kScenarioFormat) +
                   " on: write \"format\": " + std::to_string(kScenarioFormat) +
                   (s.format == 1 ? " and the values in volts" : " (values in volts, as in format 2)"));
    if (s.format == 1)
        s.warnings.push_back(source + ": format 1: plain numbers are read as sample values (1.0 is 10 V); "
                                      "write volts and \"format\": 2 to keep the file as it is meant");
    // Check the settings here too, so that the message names the file.
    (void)settingsOf(s);
    return s;
}

PinAssignment parseSetFlag(const std::string &flag) { return splitAssignment(flag, "--set " + quote(flag)); }

InputAssignment parseInputFlag(const std::string &flag) {
    const std::string where = "--input " + quote(flag);
    // The first "=" splits and neither side may be blank: Audio In=sine:220Hz:5V gives the pin
    // "Audio In" and the signal "sine:220Hz:5V".
    const size_t eq = flag.find('=');
    if (eq == std::string::npos || trim(flag.substr(0, eq)).empty() || trim(flag.substr(eq + 1)).empty())
        throw UsageError(where + ": expected PIN=SIGNAL, e.g. --input 'Audio In=sine:220Hz:5V'");
    InputAssignment a;
    a.pin = flag.substr(0, eq);
    a.signal = flag.substr(eq + 1);
    a.where = where;
    return a;
}

ScenarioEvent parseAtFlag(const std::string &flag) {
    const std::string where = "--at " + quote(flag);
    // The first colon ends the time, since no valid time holds one; later colons stay with the pin
    // or value. 1.5s:Gate In=5 gives 1.5 s and "Gate In=5".
    const size_t colon = flag.find(':');
    if (colon == std::string::npos) throw UsageError(where + ": expected TIME:PIN=VALUE");
    ScenarioEvent e;
    e.at = parseTimeText(flag.substr(0, colon), where);
    // This puts `where` into the assignment, and resolveScenario then names the flag in its
    // messages instead of an event index.
    e.assignment = splitAssignment(flag.substr(colon + 1), where);
    return e;
}

// Kept apart from applyFlags because the limit is needed before the file is read.
int64_t scenarioLimitMb(const ScenarioFlags &f) {
    int64_t limitMb = kDefaultScenarioLimitMb;
    if (f.maxScenarioMb) {
        limitMb = integerFlag("--max-scenario-mb", *f.maxScenarioMb, "a size in MB");
        if (limitMb < 1 || limitMb > kMaxScenarioLimitMb)
            throw UsageError("--max-scenario-mb: the limit must be 1 to " + std::to_string(kMaxScenarioLimitMb) +
                             " MB, not " + std::to_string(limitMb));
    }
    return limitMb;
}

Scenario scenarioFromFlags(const std::string &path, const ScenarioFlags &f) {
    // Worked out even without a file, so a bad --max-scenario-mb is refused either way.
    const int64_t limitMb = scenarioLimitMb(f);
    return applyFlags(path.empty() ? Scenario{} : loadScenario(path, limitMb), f);
}

// Single settings from flags replace the file's, while pins, events and inputs are appended after
// the file's. That order is a rule: resolveScenario lets a later signal take an earlier one's
// place and lists pin values in the order it finds them.
Scenario applyFlags(Scenario s, const ScenarioFlags &f) {
    if (f.sampleRate)
        s.sampleRate.set(realFlag("--sample-rate", *f.sampleRate, "a sample rate in Hz"), "--sample-rate");
    if (f.blockSize)
        s.blockSize.set(integerFlag("--block-size", *f.blockSize, "a whole number of frames"), "--block-size");
    if (f.startClock)
        s.startClock.set(integerFlag("--start-clock", *f.startClock, "a whole number (0 to 4294967295)"),
                         "--start-clock");
    if (f.frames) {
        s.frames.set(integerFlag("--frames", *f.frames, "a whole number of frames (--seconds takes seconds)"),
                     "--frames");
        // Drops a length in seconds that came from the file, so that settingsOf does not see two
        // lengths.
        s.seconds = {};
    }
    if (f.seconds) {
        s.seconds.set(realFlag("--seconds", *f.seconds, "a number of seconds"), "--seconds");
        s.frames = {};
    }
    // The file's entries count too, and the sum is checked before these flags are parsed.
    if (s.pins.size() + f.sets.size() > static_cast<size_t>(kMaxPinSettings))
        throw UsageError("--set: more than " + std::to_string(kMaxPinSettings) +
                         " pin values with the file's, the most a scenario may hold");
    for (const std::string &flag : f.sets) s.pins.push_back(parseSetFlag(flag));
    if (s.events.size() + f.ats.size() > static_cast<size_t>(kMaxScenarioEvents))
        throw UsageError("--at: more than " + std::to_string(kMaxScenarioEvents) +
                         " events with the file's, the most a scenario may hold");
    // Events keep the order they are given in; neither this nor resolveScenario sorts them by
    // time.
    for (const std::string &flag : f.ats) s.events.push_back(parseAtFlag(flag));
    if (s.inputs.size() + f.inputs.size() > static_cast<size_t>(kMaxPinSettings))
        throw UsageError("--input: more than " + std::to_string(kMaxPinSettings) +
                         " inputs with the file's, the most a scenario may hold");
    for (const std::string &flag : f.inputs) s.inputs.push_back(parseInputFlag(flag));
    // The flag can turn resampling on but not off.
    if (f.resample) s.resample = true;
    (void)settingsOf(s);
    return s;
}

// Checks the settings and fills in what is not given, the length being 10 s. It runs after the
// parse and again after the flags, so it must leave the scenario untouched.
RenderSettings settingsOf(const Scenario &s) {
    RenderSettings out;
    // When no length is given, 10 s can be too long or too short at an unusual rate, and the
    // message then points at whatever set the rate.
    std::string rateWhere = "the default sample rate";
    if (s.sampleRate) {
        // The module is given a 32-bit float: a rate that is 0 or subnormal
        // there would reach it as no rate at all.
        const double rate = *s.sampleRate;
        // The negated range refuses nan too. 1e-40 is above 0 as a double but subnormal as a
        // float, which isnormal() catches.
        if (!(rate > 0.0 && rate <= kMaxSampleRate) || !std::isnormal(static_cast<float>(rate)))
            throw UsageError(s.sampleRate.where + ": the sample rate must be above 0 and a normal 32-bit float, " +
                             hertz(std::numeric_limits<float>::min()) + " to " + hertz(kMaxSampleRate) + ", not " +
                             number(rate));
        // Rounded to float and back, so that lengths and event times are reckoned with the rate
        // the module gets: 44100.1 becomes 44100.1015625.
        out.sampleRate = static_cast<double>(static_cast<float>(rate));
        rateWhere = s.sampleRate.where;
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
    const std::string most = std::to_string(kMaxRenderFrames) + " frames (one turn of the 32-bit sample clock)";
    // A length in frames does not depend on the rate, so it returns before the arithmetic in
    // seconds.
    if (s.frames) {
        if (*s.frames <= 0 || static_cast<uint64_t>(*s.frames) > kMaxRenderFrames)
            throw UsageError(s.frames.where + ": the length must be 1 to " + most + ", not " +
                             std::to_string(*s.frames));
        out.frames = static_cast<uint64_t>(*s.frames);
        return out;
    }
    double seconds = 10.0;
    std::string where = rateWhere + ": the default length of 10 s";
    if (s.seconds) {
        seconds = *s.seconds;
        if (!(seconds > 0.0) || !std::isfinite(seconds))
            throw UsageError(s.seconds.where + ": the length must be a positive number of seconds, not " +
                             number(seconds));
        where = s.seconds.where + ": " + number(seconds) + " s";
    }
    const double frames = seconds * out.sampleRate;
    // llround takes a value under the limit plus a half to the limit at most, so this lets through
    // just the lengths that fit.
    if (!(frames < static_cast<double>(kMaxRenderFrames) + 0.5))
        throw UsageError(where + " is " + number(std::round(frames)) + " frames at " + number(out.sampleRate) +
                         " Hz, more than a render's " + most);
    // 10 s at 44100 Hz gives 441000. Half a frame rounds up to 1; less than that gives 0 and is
    // refused below.
    out.frames = static_cast<uint64_t>(std::llround(frames));
    if (out.frames == 0)
        throw UsageError(where + " is shorter than one frame at " + hertz(out.sampleRate) +
                         (s.seconds ? "" : "; give the length with --frames or --seconds"));
    return out;
}

// Signals are resolved first, then starting values, then events, because a value is refused on a
// pin that a signal feeds. resolveInputPin's result serves as an index into `pins`.
ResolvedScenario resolveScenario(const Scenario &s, const std::vector<PinInfo> &pins, const RenderSettings &settings,
                                 const std::vector<FedPin> &fed) {
    ResolvedScenario out;
    // What feeds each streamed pin, in words: a wire, or a signal.
    std::map<int32_t, std::string> feeder;
    for (const FedPin &f : fed) feeder.emplace(f.pin, f.what);
    // A flag's signal replaces the file's for its pin; within the file, or
    // within the flags, a pin fed twice is a slip.
    std::map<std::pair<int32_t, bool>, const InputAssignment *> fedBy;
    std::map<int32_t, size_t> inputOf; // pin -> out.inputs
    for (const InputAssignment &a : s.inputs) {
        const int32_t pin = resolveInputPin(pins, a.pin, a.where);
        const PinInfo &info = pins[static_cast<size_t>(pin)];
        if (info.datatype != DT_FSAMPLE)
            throw UsageError(a.where + ": pin " + quote(displayName(info)) +
                             " takes one of a list of values, not a signal; a signal feeds a signal input");
        // At this point feeder holds just what came in through `fed`. The scenario's own signals
        // are added after the loop, so a flag's signal does not clash with the file's here.
        if (const auto wired = feeder.find(pin); wired != feeder.end())
            throw UsageError(a.where + ": pin " + quote(displayName(info)) + " is fed by " + wired->second +
                             " already; an input takes one wire or signal");
        // The key joins pin and origin: a file and a flag may both name pin 2, but two entries of
        // one origin collide. Different spellings collide too, as the pin is a number by now.
        const auto [first, isNew] = fedBy.emplace(std::make_pair(pin, a.fromFile), &a);
        if (!isNew)
            throw UsageError(a.where + ": pin " + quote(displayName(info)) + " is fed twice (also " +
                             first->second->where + "); give it one signal");
        const ResolvedInput r{pin, a.signal, a.baseDir, a.where};
        // The later entry takes the earlier one's slot, which keeps one input to a pin. The flag
        // wins because applyFlags puts flags last.
        if (const auto known = inputOf.find(pin); known != inputOf.end()) out.inputs[known->second] = r;
        else {
            inputOf.emplace(pin, out.inputs.size());
            out.inputs.push_back(r);
        }
    }
    // From here on resolve() refuses a value for a pin that one of these signals feeds.
    for (const ResolvedInput &r : out.inputs)
        feeder.emplace(r.pin, "the signal " + quote(r.signal) + " (" + r.where + ")");
    // One line a pin, however many of its values are off the panel.
    struct OffPanel {
        // The message for the pin's first value off the panel; later ones just raise the count.
        std::string first;
        size_t count = 0;
    };
    std::map<int32_t, OffPanel> offPanel;
    // Bounds the notes about values too near 0. The off-panel lines are added at the very end and
    // do not count towards it.
    constexpr size_t kMaxValueWarnings = 8;
    // Shared by starting values and events, so both get the same checks. Besides returning the
    // value it gathers notes and off-panel counts.
    auto resolve = [&](const PinAssignment &a, const std::string &where) {
        const int32_t pin = resolveInputPin(pins, a.pin, where);
        const PinInfo &info = pins[static_cast<size_t>(pin)];
        if (const auto streamed = feeder.find(pin); streamed != feeder.end())
            throw UsageError(where + ": pin " + quote(displayName(info)) + " is fed by " + streamed->second +
                             ", so it takes no value: drop one of them");
        // Format 0 means the file gave none. Enum pins pass, as volts or samples make no
        // difference to a label, and flags pass because their values are not the file's.
        if (a.fromFile && s.format == 0 && info.datatype == DT_FSAMPLE)
            throw UsageError(where + ": the file sets the signal pin " + quote(displayName(info)) +
                             " but does not say its format: add \"format\": 2 if its values are volts, or "
                             "\"format\": 1 if they are sample values");
        std::string note;
        const PinValue v = parsePinValue(info, a.value, a.plain, where, &note);
        if (!note.empty() && out.warnings.size() < kMaxValueWarnings) out.warnings.push_back(note);
        // nan fails both comparisons and so counts as off the panel. This warns and refuses
        // nothing: the value is returned unchanged.
        if (const auto range = panelRange(info);
            range && !v.isEnum && !(v.sample >= range->low && v.sample <= range->high)) {
            OffPanel &off = offPanel[pin];
            if (off.count++ == 0)
                off.first = where + ": " + formatReading(v.sample, info.unit) + " is outside the panel's range for " +
                            quote(displayName(info)) + ", " + describeRange(*range) +
                            (range->fromPin ? "" : " (the host's default)") + "; the module is given it as it is";
        }
        return v;
    };
    out.initial.reserve(s.pins.size());
    // The flags override the file, but within the file, or within the
    // flags, a pin set twice is a slip: which value was meant?
    std::map<std::pair<int32_t, bool>, const PinAssignment *> setBy;
    // A pin set by both file and flag leaves two entries in `initial`, the flag's after the
    // file's, so applying them in order ends with the flag's value.
    for (const PinAssignment &a : s.pins) {
        out.initial.push_back(resolve(a, a.where));
        const int32_t pin = out.initial.back().pin;
        // Comes after resolve(), whose pin number makes "gate in" and "Gate In" the same key.
        const auto [first, isNew] = setBy.emplace(std::make_pair(pin, a.fromFile), &a);
        if (!isNew)
            throw UsageError(a.where + ": pin " + quote(displayName(pins[static_cast<size_t>(pin)])) +
                             " is set twice (also " + first->second->where + "); set it once");
    }
    out.events.reserve(s.events.size());
    // One pin may appear in many events, so repeats are not checked here as they are for starting
    // values.
    for (const ScenarioEvent &e : s.events) {
        const std::string where =
            e.assignment.where.empty() ? s.source + ": " + s.pointerBase + eventPointer(e.index) : e.assignment.where;
        // The /at suffix fits a file's event; a flag is named whole.
        const std::string atWhere = e.assignment.where.empty() ? where + "/at" : where;
        uint64_t frame = e.at.frame;
        std::string what = "frame " + std::to_string(frame) + " is";
        bool past = false;
        if (e.at.inSeconds) {
            // Seconds stay put when the sample rate changes: the nearest frame.
            const double f = e.at.seconds * settings.sampleRate;
            // Keeps llround within int64_t. A larger product, infinity included, is past the end
            // of any render.
            if (f < 9e18) {
                // 1.5 s at 44100 Hz is frame 66150; 250ms at 11025 Hz is 2756.25 and goes to frame
                // 2756.
                frame = static_cast<uint64_t>(std::llround(f));
                what =
                    quote(e.at.text) + " is frame " + std::to_string(frame) + " at " + hertz(settings.sampleRate) + ",";
            } else {
                past = true;
                what = quote(e.at.text) + " is";
            }
        }
        // Frames run from 0 to frames - 1: in a render of 441000 frames at 44100 Hz, an event at
        // exactly 10 s is refused.
        if (past || frame >= settings.frames)
            throw UsageError(atWhere + ": " + what + " past the end of the render (" + std::to_string(settings.frames) +
                             " frames, the last is " + std::to_string(settings.frames - 1) + ")");
        ResolvedEvent r;
        r.frame = frame;
        r.value = resolve(e.assignment, where);
        const PinInfo &pin = pins[static_cast<size_t>(r.value.pin)];
        // Built from the resolved pin and value, so the label reads the same however the user
        // spelled them.
        r.label = displayName(pin) + "=" + describeValue(pin, r.value);
        out.events.push_back(std::move(r));
    }
    // One line for each pin, in pin order: three values off the panel give the first one's text
    // followed by "(and 2 more of its values)".
    for (const auto &[pin, off] : offPanel)
        out.warnings.push_back(
            off.first + (off.count > 1 ? " (and " + std::to_string(off.count - 1) + " more of its values)" : ""));
    return out;
}

void checkPinStorage(uint64_t pins, int32_t blockSize, const std::string &where) {
    // Divides instead of multiplying, since pins * blockSize could overflow; the comparison holds
    // exactly when the product would exceed the limit. A block size of 0 or less passes, which
    // also avoids dividing by zero. 2^18 floats of 4 bytes are 1 MB, hence the shift in the
    // message.
    if (blockSize > 0 && pins > kMaxPinStorageFloats / static_cast<uint64_t>(blockSize))
        throw UsageError(where + ": " + std::to_string(pins) + " pins of " + std::to_string(blockSize) +
                         " frames need more than the " + std::to_string(kMaxPinStorageFloats >> 18) +
                         " MB of sample buffers a render may use; give a smaller block size");
}

} // namespace pxhost::scenario
