// How a module's pins become LV2 ports: one port per signal or enum pin, in
// pin order, then an atom port for MIDI when the module has a gate. The
// bridge builds it at instantiation from the running module's pins, the
// bundle tool from the same pins at build time, so the description and the
// plugin cannot disagree.
#ifndef PX_LV2_PORT_LAYOUT_H
#define PX_LV2_PORT_LAYOUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "pxhost/core/pin_descriptions.h"
#include "pxhost/core/pin_text.h"

namespace px_lv2 {

// What a signal pin carries. Control: a value set on the panel, an LV2
// control port in volts; it changes at the start of a run. Audio: a stream,
// an audio port in both bundles. Cv: a stream that is a modulation, an
// audio port in the audio bundle and a CV port in the CV bundle. Gate: as
// Cv, but told to the module as a gate (a one-shot at each change, static
// between), and played by MIDI too.
enum class SignalKind : int32_t { Control, Audio, Cv, Gate };

enum class PortType : int32_t { Control, Audio, Cv, Midi };

// The two bundles of a module: audio ports for every stream (Ardour,
// lv2apply), or CV ports for modulations and gates (jalv, CV hosts).
enum class Variant : int32_t { Audio = 0, Cv = 1 };

struct Port {
    int32_t pin = -1; // -1: the MIDI port
    PortType type = PortType::Control;
    SignalKind kind = SignalKind::Control;
    bool input = true;
    bool isEnum = false;
    std::string symbol, name;
    // Control ports: in the panel's volts (an enum: its values).
    float minimum = 0.0f, maximum = 0.0f, defaultValue = 0.0f;
    std::vector<pxhost::EnumChoice> choices;
};

struct Layout {
    std::vector<Port> ports;
    std::vector<int32_t> unmapped; // pins without a port (other datatypes, enum outputs)
    int32_t midiPort = -1;
};

// "Gate In=gate|Env Out=cv": the kinds of the signal pins named (names
// trimmed); a signal input not named is a control, an output audio. Throws
// std::runtime_error naming a pin that does not exist, a kind that does not,
// or a kind on a pin that cannot take it.
std::vector<SignalKind> signalKinds(const std::vector<pxhost::PinInfo> &pins, const std::string &spec);

Layout makeLayout(const std::vector<pxhost::PinInfo> &pins, const std::vector<SignalKind> &kinds, Variant variant);

// "Rate Scale (Secs)" -> "rate_scale_secs", "1st" -> "p_1st"; `taken`
// gets the result, and a symbol already in it gets "_2", "_3", ...
std::string portSymbol(const std::string &pinName, std::vector<std::string> &taken);

// The plugin's URI, from the module's id.
std::string pluginUri(const std::string &moduleId, Variant variant);

// The bundle's two files: manifest.ttl and the plugin's description.
std::string manifestTtl(const std::string &uri, const std::string &binary, const std::string &ttlFile);
std::string pluginTtl(const std::string &uri, const std::string &moduleName, const std::string &about,
                      const Layout &layout, const std::string &binary);

} // namespace px_lv2

#endif
