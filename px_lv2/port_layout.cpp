/*
 * Turns pin descriptions into a list of LV2 ports, and that list into Turtle text. signalKinds
 * reads the spec into one kind a pin, makeLayout combines those kinds with the same pins, and
 * pluginTtl writes the finished layout out under the URI that pluginUri builds. A port's place in
 * layout.ports is its lv2:index, so the order in which makeLayout appends ports is part of the
 * plugin's interface. Kinds are looked up by pin.index, which must therefore be at least 0 and
 * below the number of pins.
 */
#include "px_lv2/port_layout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "pxhost/core/units.h"

namespace px_lv2 {

using pxhost::PinInfo;
using pxhost::trim;

namespace {

// signalKinds and makeLayout share this test, so a pin that accepts a kind is also one that gets
// its port from that kind.
bool isSignal(const PinInfo &pin) { return pin.datatype == DT_FSAMPLE && pin.description >= 0; }

SignalKind kindNamed(const std::string &word, const std::string &pin) {
    if (word == "control") return SignalKind::Control;
    if (word == "audio") return SignalKind::Audio;
    if (word == "cv") return SignalKind::Cv;
    if (word == "gate") return SignalKind::Gate;
    throw std::runtime_error("pin \"" + pin + "\": unknown kind \"" + word + "\" (control, audio, cv or gate)");
}

// The first two numbers of a signal input's extra text bound its panel
// control, as in pxhost; without them it goes from -10 V to 10 V.
void panelRange(const PinInfo &pin, float &low, float &high) {
    low = -10.0f;
    high = 10.0f;
    std::vector<double> numbers;
    // With no comma left, the end of the text stands in for one and `from` moves past it, which
    // ends the loop. "5,-5" gives 5 and -5, sorted below into -5 to 5; a field that is no finite
    // number stops the reading, and with fewer than two numbers the default range stays.
    for (size_t from = 0; pin.hasTypeDetail && from <= pin.typeDetail.size() && numbers.size() < 2;) {
        const size_t comma = std::min(pin.typeDetail.find(',', from), pin.typeDetail.size());
        const auto v = pxhost::parseReal(pin.typeDetail.substr(from, comma - from));
        if (!v || !std::isfinite(*v)) break;
        numbers.push_back(*v);
        from = comma + 1;
    }
    if (numbers.size() == 2) {
        low = static_cast<float>(std::min(numbers[0], numbers[1]));
        high = static_cast<float>(std::max(numbers[0], numbers[1]));
    }
}

// A float as Turtle reads it back to the same value: the shortest text,
// always with a decimal point (a decimal, not an integer literal).
std::string decimal(float value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // 10 comes out as "10" and becomes "10.0"; "1e-05" has an exponent and is left alone.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Adds the surrounding quotes itself, so callers pass bare text. A line break becomes a backslash
// and an n, since a Turtle string in single double-quotes may not run over a line end.
std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

} // namespace

std::vector<SignalKind> signalKinds(const std::vector<PinInfo> &pins, const std::string &spec) {
    std::vector<SignalKind> kinds(pins.size(), SignalKind::Control);
    for (const PinInfo &pin : pins)
        if (pin.direction == DR_OUT) kinds[static_cast<size_t>(pin.index)] = SignalKind::Audio;
    size_t from = 0;
    while (from < spec.size()) {
        const size_t bar = std::min(spec.find('|', from), spec.size());
        const std::string item = spec.substr(from, bar - from);
        // Moved on before the checks, so that the `continue` for an empty item cannot loop
        // forever; "A=cv||B=gate" and a trailing bar are accepted.
        from = bar + 1;
        if (trim(item).empty()) continue;
        // The last equals sign divides the item, so a pin's name may contain one: "A=B=cv" gives
        // the pin "A=B" the kind cv.
        const size_t eq = item.rfind('=');
        if (eq == std::string::npos)
            throw std::runtime_error("\"" + item + "\": a pin's kind is written PIN=KIND, e.g. \"Gate In=gate\"");
        const std::string name = trim(item.substr(0, eq));
        const std::string word = pxhost::lower(trim(item.substr(eq + 1)));
        // Names must match in case, while the kind's word was lowered above. Where two pins share
        // a trimmed name, the first one gets the kind.
        const auto found =
            std::find_if(pins.begin(), pins.end(), [&](const PinInfo &p) { return trim(p.name) == name; });
        if (found == pins.end()) throw std::runtime_error("no pin \"" + name + "\" to give the kind \"" + word + "\"");
        if (!isSignal(*found)) throw std::runtime_error("pin \"" + name + "\" is no signal pin: it takes no kind");
        const SignalKind kind = kindNamed(word, name);
        if (found->direction == DR_OUT && (kind == SignalKind::Control || kind == SignalKind::Gate))
            throw std::runtime_error("output \"" + name + "\" is a stream: audio or cv, not " + word);
        // An item that names the same pin again replaces the earlier kind.
        kinds[static_cast<size_t>(found->index)] = kind;
    }
    return kinds;
}

// A separator is only remembered in `gap` and written when the next letter or digit comes. So the
// space and bracket in "Scale (Secs)" make one underscore, and the closing bracket none. Bytes
// outside ASCII letters and digits count as separators too.
std::string portSymbol(const std::string &pinName, std::vector<std::string> &taken) {
    std::string symbol;
    bool gap = false;
    for (const char raw : trim(pinName)) {
        const char c = static_cast<char>(raw >= 'A' && raw <= 'Z' ? raw - 'A' + 'a' : raw);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (gap && !symbol.empty()) symbol += '_';
            symbol += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    if (symbol.empty()) symbol = "pin";
    // An LV2 symbol may not begin with a digit.
    if (symbol[0] >= '0' && symbol[0] <= '9') symbol = "p_" + symbol;
    std::string unique = symbol;
    // The number is put after the base symbol, not after the last attempt: three pins named "Gain"
    // become gain, gain_2 and gain_3. Since `taken` also holds numbered symbols, a later pin "Gain
    // 2" finds gain_2 in use and becomes gain_2_2.
    for (int n = 2; std::find(taken.begin(), taken.end(), unique) != taken.end(); ++n)
        unique = symbol + "_" + std::to_string(n);
    taken.push_back(unique);
    return unique;
}

// `kinds` is the result of signalKinds for the same pins. Symbols are handed out in pin order, so
// moving a pin can change the symbols of others that share its name.
Layout makeLayout(const std::vector<PinInfo> &pins, const std::vector<SignalKind> &kinds, Variant variant) {
    Layout layout;
    std::vector<std::string> symbols;
    bool gate = false;
    for (const PinInfo &pin : pins) {
        Port port;
        port.pin = pin.index;
        port.input = pin.direction != DR_OUT;
        port.name = trim(pin.name).empty() ? "Pin " + std::to_string(pin.index) : trim(pin.name);
        // Only enum inputs get a port; an enum output fails this test and isSignal as well, and
        // ends among the unmapped pins.
        if (pin.description >= 0 && pin.datatype == DT_ENUM && port.input) {
            port.isEnum = true;
            port.choices = pxhost::parseEnumList(pin.typeDetail);
            const float value = static_cast<float>(std::strtol(pin.defaultText.c_str(), nullptr, 10));
            port.defaultValue = value;
            // The range starts at the default and grows over the choices, so it holds the default
            // even when no choice has that value: choices 0 to 3 with a default of 5 give 0 to 5.
            port.minimum = port.maximum = value;
            for (const pxhost::EnumChoice &c : port.choices) {
                port.minimum = std::min(port.minimum, static_cast<float>(c.value));
                port.maximum = std::max(port.maximum, static_cast<float>(c.value));
            }
        } else if (isSignal(pin)) {
            port.kind = kinds[static_cast<size_t>(pin.index)];
            switch (port.kind) {
            case SignalKind::Control: {
                port.type = PortType::Control;
                panelRange(pin, port.minimum, port.maximum);
                port.defaultValue = static_cast<float>(pxhost::leadingReal(pin.defaultText.c_str()));
                // A default outside the panel's range widens it: 0 to 5 with a default of 8
                // becomes 0 to 8, so the description keeps its default between minimum and
                // maximum.
                port.minimum = std::min(port.minimum, port.defaultValue);
                port.maximum = std::max(port.maximum, port.defaultValue);
                break;
            }
            case SignalKind::Audio: port.type = PortType::Audio; break;
            case SignalKind::Cv:
            case SignalKind::Gate: port.type = variant == Variant::Cv ? PortType::Cv : PortType::Audio; break;
            }
            // Asks the kind and not the port's type, because in the audio variant a gate is an
            // ordinary audio port and would go unnoticed.
            gate = gate || port.kind == SignalKind::Gate;
        } else {
            layout.unmapped.push_back(pin.index);
            // Leaves before portSymbol, so a pin without a port takes no symbol from the others.
            continue;
        }
        port.symbol = portSymbol(port.name, symbols);
        layout.ports.push_back(port);
    }
    // Appended after all pins, so it shifts no pin's port index. Its symbol goes through the same
    // list: beside a pin called "Midi" it becomes midi_2. The fields not set here keep Port's
    // defaults, which make it an input with pin -1.
    if (gate) {
        Port midi;
        midi.type = PortType::Midi;
        midi.name = "MIDI In";
        midi.symbol = portSymbol("midi", symbols);
        layout.midiPort = static_cast<int32_t>(layout.ports.size());
        layout.ports.push_back(midi);
    }
    return layout;
}

std::string pluginUri(const std::string &moduleId, Variant variant) {
    // Letters, digits and "-._~" stand as they are; every other byte of
    // the id is percent-encoded.
    std::string uri = "urn:pyxwerk:lv2:";
    static const char hex[] = "0123456789ABCDEF";
    for (const char raw : moduleId) {
        // Unsigned before the shift below: where char is signed, a byte above 127 would give a
        // negative index into `hex`. A space, 0x20, takes digits 2 and 0 and becomes "%20".
        const auto c = static_cast<unsigned char>(raw);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    // A colon within the id is encoded as "%3A", so this suffix cannot be confused with the end of
    // an id.
    return variant == Variant::Cv ? uri + ":cv" : uri;
}

// The three arguments go between angle brackets as they are, so they must already be valid there;
// pluginUri's result is.
std::string manifestTtl(const std::string &uri, const std::string &binary, const std::string &ttlFile) {
    return "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
           "<" +
           uri +
           ">\n"
           "    a lv2:Plugin ;\n"
           "    lv2:binary <" +
           binary +
           "> ;\n"
           "    rdfs:seeAlso <" +
           ttlFile + "> .\n";
}

std::string pluginTtl(const std::string &uri, const std::string &moduleName, const std::string &about,
                      const Layout &layout, const std::string &binary) {
    std::string t = "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
                    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                    "@prefix midi: <http://lv2plug.in/ns/ext/midi#> .\n"
                    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
                    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                    "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                    "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n\n";
    t += "<" + uri + ">\n    a lv2:Plugin ;\n";
    t += "    lv2:binary <" + binary + "> ;\n";
    t += "    doap:name " + quoted(moduleName) + " ;\n";
    if (!about.empty()) t += "    rdfs:comment " + quoted(about) + " ;\n";
    t += "    lv2:optionalFeature lv2:hardRTCapable, urid:map ;\n";
    t += "    lv2:extensionData state:interface ;\n";
    t += "    lv2:port";
    for (size_t i = 0; i < layout.ports.size(); ++i) {
        const Port &p = layout.ports[i];
        // The ports are one list of blank nodes under a single lv2:port: the first opens it, each
        // later one is joined by a comma, and the full stop after the loop closes the whole
        // description.
        t += i == 0 ? " [\n" : " , [\n";
        std::string types;
        switch (p.type) {
        case PortType::Control: types = "lv2:ControlPort"; break;
        case PortType::Audio: types = "lv2:AudioPort"; break;
        case PortType::Cv: types = "lv2:CVPort"; break;
        case PortType::Midi: types = "atom:AtomPort"; break;
        }
        t += "        a " + types + ", " + (p.input ? "lv2:InputPort" : "lv2:OutputPort") + " ;\n";
        t += "        lv2:index " + std::to_string(i) + " ;\n";
        t += "        lv2:symbol " + quoted(p.symbol) + " ;\n";
        t += "        lv2:name " + quoted(p.name) + " ;\n";
        if (p.type == PortType::Midi) {
            t += "        atom:bufferType atom:Sequence ;\n";
            t += "        atom:supports midi:MidiEvent ;\n";
            t += "        lv2:designation lv2:control ;\n";
            t += "        lv2:portProperty lv2:connectionOptional ;\n";
            t += "        rdfs:comment \"Notes play the gate: note on sets it to velocity / 127 x 10 V, note off "
                 "of the last note to 0 V\" ;\n";
        } else if (p.type == PortType::Control && p.isEnum) {
            t += "        lv2:portProperty lv2:integer, lv2:enumeration ;\n";
            // Cut to whole numbers because the port is declared lv2:integer; decimal() would write
            // 3 as "3.0".
            t += "        lv2:default " + std::to_string(static_cast<long>(p.defaultValue)) + " ;\n";
            t += "        lv2:minimum " + std::to_string(static_cast<long>(p.minimum)) + " ;\n";
            t += "        lv2:maximum " + std::to_string(static_cast<long>(p.maximum)) + " ;\n";
            t += "        lv2:scalePoint";
            for (size_t k = 0; k < p.choices.size(); ++k)
                t += std::string(k == 0 ? " " : " , ") + "[ rdfs:label " + quoted(p.choices[k].label) +
                     " ; rdf:value " + std::to_string(p.choices[k].value) + " ]";
            t += " ;\n";
        } else if (p.type == PortType::Control) {
            t += "        lv2:default " + decimal(p.defaultValue) + " ;\n";
            t += "        lv2:minimum " + decimal(p.minimum) + " ;\n";
            t += "        lv2:maximum " + decimal(p.maximum) + " ;\n";
            t += "        rdfs:comment \"In the host's panel volts, 10 V being the sample value 1.0\" ;\n";
        } else {
            t += std::string("        rdfs:comment \"Sample values, 1.0 being 10 V") +
                 (p.kind == SignalKind::Gate ? "; above 0 is gate on" : "") + "\" ;\n";
        }
        t += "    ]";
    }
    t += " .\n";
    return t;
}

} // namespace px_lv2
