// The signal's text: KIND[:PARAM...] with each parameter known by its unit,
// or a file path with an optional #CHANNEL.
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>

#include "pxhost/core/errors.h"
#include "pxhost/core/units.h"
#include "pxhost/scenario/nearest_name.h"
#include "pxhost/signal/signal.h"

namespace pxhost::signal {
namespace {

using Kind = SignalSpec::Kind;

// `name` must be in lower case, since kindNamed compares it with a lowered word.
struct KindName {
    const char *name;
    Kind kind;
};
// Also walked by nearestKind and by the search for a forgotten colon in parseSignal, so a kind
// added here takes part in both. The list printed in messages is a separate string and has to be
// extended by hand.
constexpr KindName kKinds[] = {{"sine", Kind::Sine},   {"saw", Kind::Saw},         {"square", Kind::Square},
                               {"noise", Kind::Noise}, {"impulse", Kind::Impulse}, {"gate", Kind::Gate},
                               {"pulse", Kind::Pulse}, {"dc", Kind::Dc},           {"silence", Kind::Silence}};
constexpr const char *kKindList = "sine, saw, square, noise, impulse, gate, pulse, dc, silence";
constexpr double kDefaultFrequency = 440.0;
constexpr double kDefaultVolts = 5.0;

// Changes A to Z only and keeps the length, so an offset found in the lowered copy is valid in the
// original text. readParam and parseSignal rely on that.
std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// The pointer goes into the static table and stays valid; null means the word is no kind.
const KindName *kindNamed(const std::string &word) {
    const std::string l = lower(word);
    for (const KindName &k : kKinds)
        if (l == k.name) return &k;
    return nullptr;
}

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

// Being [[noreturn]], it lets callers go on as if the condition they tested were false, without an
// else or a return.
[[noreturn]] void refuse(const std::string &where, const std::string &text, const std::string &why) {
    throw UsageError(where + ": " + quoted(text) + ": " + why);
}

// `what` tells which field counts: `seed` for a seed, `value` for the others, in Hz for a
// frequency, in volts for an amplitude or offset, and as a fraction of 1 for a duty.
struct Param {
    enum class What { Frequency, Amplitude, Seed, Duty, Offset } what;
    double value = 0.0;
    uint64_t seed = 0;
    bool tooSmall = false; // written as a positive number that a double rounds to 0
};

// "" when `text` is a parameter, else why it is not one.
std::string readParam(const std::string &text, Param &param) {
    // The prefixes are looked for in the lowered copy, but numbers and units are read from `text`,
    // because the case of a unit matters.
    const std::string l = lower(text);
    // from_chars into an unsigned value takes no sign, and it must stop exactly at the end:
    // "seed=-1", "seed=7x" and a number above 64 bits are all refused.
    if (l.rfind("seed=", 0) == 0) {
        const char *begin = text.data() + 5, *end = text.data() + text.size();
        const auto r = std::from_chars(begin, end, param.seed);
        if (begin == end || r.ec != std::errc() || r.ptr != end)
            return quoted(text) + " is no seed: a seed is a whole number from 0 to 18446744073709551615 (seed=7)";
        param.what = Param::What::Seed;
        return "";
    }
    if (l.rfind("duty=", 0) == 0) {
        const char *begin = text.data() + 5, *end = text.data() + text.size();
        double percent = 0.0;
        const auto r = std::from_chars(begin, end, percent);
        // r.ptr + 1 != end is tested before *r.ptr, so the character is looked at when exactly one
        // is left, and it must be the percent sign. "duty=25%" gives 0.25; 0 %, 100 % and NaN fail
        // the last two tests.
        if (begin == end || r.ec != std::errc() || r.ptr + 1 != end || *r.ptr != '%' || !(percent > 0.0) ||
            !(percent < 100.0))
            return quoted(text) + " is no duty: a duty is the part of each period at the high level, more than 0 % "
                                  "and less than 100 % (duty=25%)";
        param.what = Param::What::Duty;
        param.value = percent / 100.0;
        return "";
    }
    if (l.rfind("offset=", 0) == 0) {
        const std::string level = text.substr(7);
        // Reads the level as a parameter of its own and accepts it only if that is an amplitude.
        // "offset=-500mV" gives -0.5, "offset=5Hz" comes back as a frequency and is refused, and a
        // nested "offset=offset=5V" comes back as an offset and is refused too.
        if (!readParam(level, param).empty() || param.what != Param::What::Amplitude)
            return quoted(text) + " is no offset: an offset is a voltage (offset=5V, offset=-500mV)";
        param.what = Param::What::Offset;
        return "";
    }
    const char *begin = text.data(), *end = text.data() + text.size();
    const char *number = begin;
    // from_chars does not accept a leading plus, so one is stepped over. "+-5V" is left alone and
    // then fails as no number, instead of being read as -5 V.
    if (number != end && *number == '+' && number + 1 != end && number[1] != '-') ++number;
    double value = 0.0;
    auto r = std::from_chars(number, end, value);
    if (r.ptr == number)
        return quoted(text) + " is no parameter: give a frequency (220Hz, 1.5kHz), an amplitude (5V, 500mV) or a "
                              "noise seed (seed=7)";
    // from_chars leaves `value` unchanged here but sets r.ptr past the number, so the written
    // digits decide which way it went out of range.
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond a double: too large, or so small that it is 0.
        const std::string written = lower(std::string(number, r.ptr));
        // "1e-400" has a negative exponent and becomes 0. "1e400" has none, and its first non-zero
        // digit comes before any point, so it becomes infinity, or minus infinity with a minus
        // sign. A long 0.000...1 has its first non-zero digit after the point and becomes 0. The
        // infinities are refused later by applyParam's finite checks.
        const bool tiny =
            written.find("e-") != std::string::npos || written.find_first_of("123456789") >= written.find('.');
        value = tiny ? 0.0 : (written[0] == '-' ? -1.0 : 1.0) * std::numeric_limits<double>::infinity();
        param.tooSmall = tiny && written[0] != '-' && written.find_first_of("123456789") != std::string::npos;
    }
    // Units are matched as written: the case of a prefix is its meaning
    // (m is milli, M mega), so "5MV" read as 5 mV would be off by 10^9.
    const std::string unit(r.ptr, end);
    // Taken from `begin`, not `number`, so that suggestions repeat the number as typed, with its
    // plus sign.
    const std::string digits(begin, r.ptr);
    if (unit.empty())
        return "the number " + digits + " has no unit: write " + digits + "Hz for a frequency, " + digits + "V or " +
               digits + "mV for an amplitude";
    double scale = 0.0;
    constexpr const char *kUnits[] = {"Hz", "kHz", "V", "mV"};
    constexpr const char *kUnitList = "Hz, kHz, V and mV, written so";
    if (unit == "Hz") scale = 1.0, param.what = Param::What::Frequency;
    else if (unit == "kHz") scale = 1000.0, param.what = Param::What::Frequency;
    else if (unit == "V") scale = 1.0, param.what = Param::What::Amplitude;
    else if (unit == "mV") scale = 0.001, param.what = Param::What::Amplitude;
    else {
        // Catches a unit written twice or two run together: "5HzHz" gets the advice "5Hz", using
        // the first of the pair.
        for (const char *first : kUnits)
            for (const char *second : kUnits)
                if (lower(unit) == lower(std::string(first) + second))
                    return quoted(text) + " has two units: write " + digits + first;
        // Reached only when the exact spellings failed, so a match here differs in case alone:
        // "5khz" is told "5kHz", and "5MV" is told "5mV" with the added note about mega.
        for (const char *known : kUnits)
            if (lower(unit) == lower(known))
                return quoted(text) + ": units are case-sensitive" +
                       (unit[0] == 'M' ? std::string(" and M is mega, which pxhost does not take") : std::string()) +
                       ": write " + digits + known + " (pxhost takes " + kUnitList + ")";
        return quoted(text) + " has no unit pxhost knows (\"" + unit +
               "\"): frequencies are in Hz or kHz, amplitudes in V "
               "or mV (written so: units are case-sensitive)";
    }
    // Brings the value to Hz or volts: 1.5kHz becomes 1500 and 500mV becomes 0.5.
    param.value = value * scale;
    return "";
}

// Stores one parameter in `spec` or throws. A case checks that the kind takes the parameter, then
// that it was not given before, then the value where that still needs it. The flags live in
// parseGenerator, because a field's value alone cannot tell a given parameter from a default.
void applyParam(const std::string &where, const std::string &text, const std::string &item, const Param &param,
                SignalSpec &spec, bool &frequencySet, bool &amplitudeSet, bool &seedSet, bool &dutySet,
                bool &offsetSet) {
    const std::string kind = lower(text.substr(0, text.find(':')));
    const bool pulse = spec.kind == Kind::Gate || spec.kind == Kind::Pulse;
    switch (param.what) {
    case Param::What::Duty:
        if (!pulse) refuse(where, text, "only gate and pulse take a duty");
        if (dutySet) refuse(where, text, "the duty is given twice (" + item + " is the second)");
        dutySet = true;
        // Needs no range check: readParam has already refused a duty outside 0 to 100 %.
        spec.duty = param.value;
        return;
    case Param::What::Offset:
        if (!pulse && spec.kind != Kind::Noise)
            refuse(
                where, text,
                "only noise, gate and pulse take an offset" +
                    (spec.kind == Kind::Dc ? std::string(" (dc's level is its amplitude, dc:2.5V)") : std::string()));
        if (offsetSet) refuse(where, text, "the offset is given twice (" + item + " is the second)");
        // Its size is not checked here; parseGenerator checks offset and amplitude together once
        // both are known.
        if (!std::isfinite(param.value)) refuse(where, text, "the offset must be a finite voltage, not " + item);
        offsetSet = true;
        spec.offsetVolts = param.value;
        return;
    case Param::What::Seed:
        if (spec.kind != Kind::Noise)
            refuse(where, text, "only noise takes a seed; " + kind + " is the same every time");
        if (seedSet) refuse(where, text, "the seed is given twice");
        seedSet = true;
        spec.seed = param.seed;
        return;
    case Param::What::Frequency:
        // Impulse is not in this list, so it may be given a frequency although it has no default
        // one.
        if (spec.kind == Kind::Noise || spec.kind == Kind::Dc || spec.kind == Kind::Silence)
            refuse(where, text,
                   kind + " takes no frequency" +
                       (spec.kind == Kind::Noise ? " (white noise holds every frequency up to half the rate)"
                        : spec.kind == Kind::Dc  ? " (its one parameter is the level, dc:2.5V)"
                                                 : ", nor any other parameter"));
        if (frequencySet) refuse(where, text, "the frequency is given twice (" + item + " is the second)");
        // The negated comparison refuses NaN along with 0 and negative numbers. A number too small
        // for a double arrives as 0, and the extra words explain why something written as positive
        // was refused.
        if (!(param.value > 0.0) || !std::isfinite(param.value))
            refuse(where, text,
                   "the frequency must be a positive, finite number of Hz, not " + item +
                       (param.tooSmall ? " (below the smallest positive double, about 4.9e-324)" : ""));
        frequencySet = true;
        spec.frequencyHz = param.value;
        return;
    case Param::What::Amplitude:
        if (spec.kind == Kind::Silence) refuse(where, text, "silence takes no parameters");
        if (amplitudeSet) refuse(where, text, "the amplitude is given twice (" + item + " is the second)");
        if (!std::isfinite(param.value)) refuse(where, text, "the amplitude must be a finite voltage, not " + item);
        // Compared in sample units, as that is what a float has to hold; abs() is there for dc,
        // whose level may be negative.
        if (std::abs(param.value / kVoltsPerSampleUnit) > static_cast<double>(std::numeric_limits<float>::max()))
            refuse(where, text,
                   item + " is beyond what a sample holds (a 32-bit float: about " +
                       generalText(static_cast<double>(std::numeric_limits<float>::max()) * 10.0, 3) + " V)");
        if (param.value < 0.0 && spec.kind != Kind::Dc)
            refuse(where, text,
                   "the amplitude of " + kind + " is its peak, 0 V or more (" + item +
                       "); only dc takes a negative level");
        amplitudeSet = true;
        spec.amplitudeVolts = param.value;
        return;
    }
}

// Characters that mark a word as a file's name or path, so that something like "env.csv" is not
// judged as a misspelt kind.
bool pathLike(const std::string &text) { return text.find_first_of("/\\.#") != std::string::npos; }

// A word that was meant as a kind: near one of them by a slip of typing.
std::string nearestKind(const std::string &word) {
    // Returns "" when no kind is near enough; the callers test for that.
    std::vector<std::string> names;
    for (const KindName &k : kKinds) names.emplace_back(k.name);
    return scenario::nearestName(lower(word), names);
}

// `rest` starts with its colon or is empty, so the suggestion keeps the parameters: "sien:220Hz"
// leads to "sine:220Hz".
[[noreturn]] void unknownKind(const std::string &where, const std::string &text, const std::string &head,
                              const std::string &rest) {
    const std::string near = nearestKind(head);
    throw UsageError(where + ": " + quoted(text) + ": no signal kind is called " + quoted(head) +
                     (near.empty() ? "" : "; did you mean " + quoted(near + rest) + "?") + " (the kinds: " + kKindList +
                     "; anything else is a file)");
}

// Walks from colon to colon, then fills in defaults and checks what depends on more than one
// parameter. In "sine:220Hz:5V" the colons are at 4 and 10, which gives the items "220Hz" and
// "5V". Parameters may come in any order.
SignalSpec parseGenerator(const std::string &text, const std::string &where, Kind kind) {
    SignalSpec spec;
    spec.kind = kind;
    spec.text = text;
    bool frequencySet = false, amplitudeSet = false, seedSet = false, dutySet = false, offsetSet = false;
    size_t at = text.find(':');
    while (at != std::string::npos) {
        const size_t next = text.find(':', at + 1);
        const std::string item = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (item.empty()) refuse(where, text, "an empty parameter (two colons in a row, or one at the end)");
        Param param{};
        const std::string problem = readParam(item, param);
        if (!problem.empty()) {
            // Replaces advice about units or spelling, which would be no help for a kind that
            // takes no parameters.
            if (kind == Kind::Silence) refuse(where, text, "silence takes no parameters");
            refuse(where, text, problem);
        }
        applyParam(where, text, item, param, spec, frequencySet, amplitudeSet, seedSet, dutySet, offsetSet);
        at = next;
    }
    const bool periodic =
        kind == Kind::Sine || kind == Kind::Saw || kind == Kind::Square || kind == Kind::Gate || kind == Kind::Pulse;
    // The flags are what separates "not given" from a value. Impulse is not counted as periodic,
    // so without a frequency it gets 0, like noise, dc and silence; generatorProblem lets 0
    // through.
    if (!frequencySet) spec.frequencyHz = periodic ? kDefaultFrequency : 0.0;
    if (!amplitudeSet) spec.amplitudeVolts = kind == Kind::Silence ? 0.0 : kDefaultVolts;
    // The offset and the amplitude each fit a sample; their sum must too.
    if (std::abs(spec.offsetVolts) + spec.amplitudeVolts >
        static_cast<double>(std::numeric_limits<float>::max()) * kVoltsPerSampleUnit)
        refuse(where, text,
               "the offset and the amplitude together reach beyond what a sample holds (a 32-bit float: "
               "about " +
                   generalText(static_cast<double>(std::numeric_limits<float>::max()) * 10.0, 3) + " V)");
    return spec;
}

// Expects `rest` to begin with a colon, as parseSignal cuts it. ":5V" is true, ":bar" and a lone
// ":" are false. An empty string gives true, so the caller asks only when there is a colon.
bool allParams(const std::string &rest) {
    size_t at = 0;
    while (at < rest.size()) {
        const size_t next = rest.find(':', at + 1);
        const std::string item = rest.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        Param param{};
        if (item.empty() || !readParam(item, param).empty()) return false;
        if (next == std::string::npos) break;
        at = next;
    }
    return true;
}

} // namespace

// Tries the readings in turn: a known kind, a kind with its colon forgotten, a misspelt kind, and
// at last a file. baseDir is where relative file names start; when it is empty they are left as
// given. Nothing is opened here, though one branch asks whether a file exists.
SignalSpec parseSignal(const std::string &text, const std::string &where, const std::string &baseDir) {
    if (text.empty())
        throw UsageError(where + ": no signal given: write a kind (" + std::string(kKindList) +
                         ", e.g. sine:220Hz:5V) or a file (voice.wav, env.csv#Env Out)");
    const size_t colon = text.find(':');
    const std::string head = text.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : text.substr(colon);
    // A kind's name wins over a file of the same name, in any case of letters. A file called
    // "noise" can still be reached as "./noise", which is not a kind.
    if (const KindName *k = kindNamed(head)) return parseGenerator(text, where, k->kind);

    // A kind with the colon left out: "sine220Hz".
    if (head.find_first_of("/\\#") == std::string::npos && colon == std::string::npos)
        for (const KindName &k : kKinds) {
            const std::string l = lower(head);
            const size_t n = std::char_traits<char>::length(k.name);
            Param param{};
            // What follows the kind has to read as a parameter, so that real file names get
            // through: "sine220Hz" is refused with the advice "sine:220Hz", while "sinewave.wav"
            // goes on to be a file.
            if (l.size() > n && l.rfind(k.name, 0) == 0 && readParam(head.substr(n), param).empty())
                throw UsageError(where + ": " + quoted(text) +
                                 ": parameters follow the kind after a colon; did you mean " +
                                 quoted(head.substr(0, n) + ":" + head.substr(n)) + "?");
        }

    // A drive letter (C:\sounds\x.wav, d:/x.wav) is a file's, never a kind.
    const bool drive = head.size() == 1 && ((head[0] >= 'A' && head[0] <= 'Z') || (head[0] >= 'a' && head[0] <= 'z'));
    if (!pathLike(head) && !drive) {
        // "sien:220Hz", "triangle:5V": a kind by its shape; "sien" alone only
        // when no file has that name.
        const bool nearKind = !nearestKind(head).empty();
        // With a colon, either sign is enough: "sien:220Hz" is near a kind, and "triangle:5V" has
        // parameters that all read well. Something like "foo:bar" has neither and is taken as a
        // file name.
        if (colon != std::string::npos && (nearKind || allParams(rest))) unknownKind(where, text, head, rest);
        if (colon == std::string::npos && nearKind) {
            std::error_code ec;
            std::filesystem::path p(text);
            // The same resolution as at the end of this function, so the file tested is the one
            // that would be opened.
            if (p.is_relative() && !baseDir.empty()) p = std::filesystem::path(baseDir) / p;
            // The overload with an error code does not throw; a path that cannot be examined
            // counts as absent here.
            if (!std::filesystem::exists(p, ec)) unknownKind(where, text, head, rest);
        }
    }

    SignalSpec spec;
    spec.kind = Kind::File;
    spec.text = text;
    std::string path = text;
    // The last # divides, so a path may hold one if a channel follows: "take#3.wav#1" is channel 1
    // of "take#3.wav".
    const size_t hash = text.rfind('#');
    static constexpr std::string_view kGate = ":gate";
    if (hash == std::string::npos && text.ends_with(kGate))
        refuse(where, text,
               "a file is given as a gate after its channel: " + text.substr(0, text.size() - kGate.size()) +
                   "#1:gate for the first");
    if (hash != std::string::npos) {
        path = text.substr(0, hash);
        spec.channel = text.substr(hash + 1);
        // "env.csv#Gate In:gate": the column, announced as a gate.
        if (spec.channel.ends_with(kGate)) {
            // The suffix is cut off before the tests below, so "voice.wav#:gate" is refused for
            // its empty channel.
            spec.gateFile = true;
            spec.channel.resize(spec.channel.size() - kGate.size());
        }
        if (path.empty()) refuse(where, text, "no file before the #; write FILE#CHANNEL (voice.wav#2)");
        if (spec.channel.empty())
            refuse(where, text,
                   "no channel after the #: give a channel from 1 (" + path + "#1) or a CSV column's name");
        // Refuses "0" and "00" but lets "10" and column names through. Whether a sound file has
        // that many channels is for numberedChannel to tell, once the count is known.
        if (spec.channel.find_first_not_of("0123456789") == std::string::npos &&
            spec.channel.find_first_not_of('0') == std::string::npos)
            refuse(where, text, "channels are counted from 1 (" + path + "#1 is the first)");
    }
    std::filesystem::path p(path);
    if (p.is_relative() && !baseDir.empty()) p = std::filesystem::path(baseDir) / p;
    // spec.text keeps what was typed, for messages, while the resolved path is what openSignal
    // opens. An absolute path is stored without baseDir.
    spec.path = p.string();
    return spec;
}

} // namespace pxhost::signal
