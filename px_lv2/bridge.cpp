#include "px_lv2/bridge.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include "px_lv2/control_watch.h"
#include "px_lv2/gate_scan.h"
#include "px_lv2/port_layout.h"
#include "px_lv2/realtime_host.h"
#include "pxhost/core/units.h"

namespace px_lv2 {

namespace {

const ModuleEntry *g_entry = nullptr;
std::string g_uris[2];
LV2_Descriptor g_descriptors[2];

bool sameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }
// Whether `event`, header and body, lies within the sequence's size. The
// sizes are the host's word only: a sequence ends at its first event that
// does not fit, never read past the bytes the sequence claims.
bool eventFits(const LV2_Atom_Sequence *sequence, const LV2_Atom_Event *event) {
    const auto *body = reinterpret_cast<const uint8_t *>(&sequence->body);
    const auto *at = reinterpret_cast<const uint8_t *>(event);
    if (at >= body + sequence->atom.size) return false;
    const auto left = static_cast<size_t>(body + sequence->atom.size - at);
    return left >= sizeof(LV2_Atom_Event) && event->body.size <= left - sizeof(LV2_Atom_Event);
}
// A bundle option, "block_size N" in px_lv2.conf: the module's block size.
int32_t readBlockSize(const char *bundlePath) {
    if (bundlePath == nullptr) return kDefaultBlockSize;
    std::ifstream conf(std::string(bundlePath) + "/px_lv2.conf");
    std::string key;
    long value = 0;
    while (conf >> key) {
        if (key == "block_size" && conf >> value && value > 0 && value <= (1 << 20)) return static_cast<int32_t>(value);
        std::getline(conf, key);
    }
    return kDefaultBlockSize;
}

// One gate input: the level the module's buffer holds, set by the port's
// changes and by MIDI notes, whichever came last.
struct Gate {
    int32_t pin = -1;
    int32_t port = -1;
    float level = 0.0f;    // the gate's level
    float held = 0.0f;     // what the buffer holds from the current frame to the block's end
    float portLast = 0.0f; // the port's last sample; the frame before the first is 0 V
    float before = 0.0f;   // the level before the current frame
    int32_t note = -1;     // the note that set it high, -1 for none
};

// An output port: the module writes into the host's buffer where it can,
// else into its own, copied after the run (`copy`).
struct OutputPort {
    int32_t port = -1, pin = -1, slot = -1;
    bool copy = false;
};

struct ControlPort {
    int32_t port = -1, pin = -1;
    bool isEnum = false;
    float restored = 0.0f; // from the state, for the next run
    bool hasRestored = false;
    LV2_URID key = 0;
};

class Plugin {
public:
    Plugin(Variant variant, double rate, const char *bundle, const LV2_Feature *const *features)
        : m_rate(static_cast<float>(rate)), m_blockSize(readBlockSize(bundle)) {
        for (int i = 0; features != nullptr && features[i] != nullptr; ++i)
            if (std::strcmp(features[i]->URI, LV2_URID__map) == 0)
                m_map = static_cast<const LV2_URID_Map *>(features[i]->data);
        makeHost();
        const std::vector<SignalKind> kinds = signalKinds(m_host->pins(), g_entry->pinKinds);
        m_layout = makeLayout(m_host->pins(), kinds, variant);
        m_ports.assign(m_layout.ports.size(), nullptr);
        m_controlOf.assign(m_layout.ports.size(), -1);
        const std::string uri = g_uris[static_cast<int>(variant)];
        std::vector<float> initial;
        for (size_t i = 0; i < m_layout.ports.size(); ++i) {
            const Port &p = m_layout.ports[i];
            if (p.type == PortType::Control) {
                ControlPort c;
                c.port = static_cast<int32_t>(i);
                c.pin = p.pin;
                c.isEnum = p.isEnum;
                if (m_map != nullptr) c.key = m_map->map(m_map->handle, (uri + "#" + p.symbol).c_str());
                m_controlOf[i] = static_cast<int32_t>(m_controls.size());
                m_controls.push_back(c);
                initial.push_back(p.defaultValue);
            } else if (p.kind == SignalKind::Gate && p.input) {
                Gate g;
                g.pin = p.pin;
                g.port = static_cast<int32_t>(i);
                m_gates.push_back(g);
            } else if (p.type != PortType::Midi && p.input) {
                m_streamsIn.push_back(static_cast<int32_t>(i));
            } else if (p.type != PortType::Midi) {
                m_streamsOut.push_back(OutputPort{static_cast<int32_t>(i), p.pin, m_host->outputSlot(p.pin)});
            }
        }
        m_watch = std::make_unique<ControlWatch>(initial);
        m_gateChanged.assign(m_gates.size(), 0);
        m_moduleValues = std::make_unique<std::atomic<float>[]>(m_controls.size());
        m_stateValues = std::make_unique<std::atomic<float>[]>(m_controls.size());
        for (size_t k = 0; k < m_controls.size(); ++k)
            told(k, m_layout.ports[static_cast<size_t>(m_controls[k].port)].defaultValue);
        if (m_map != nullptr) {
            m_midiEvent = m_map->map(m_map->handle, LV2_MIDI__MidiEvent);
            m_atomFloat = m_map->map(m_map->handle, LV2_ATOM__Float);
            m_atomInt = m_map->map(m_map->handle, LV2_ATOM__Int);
        }
    }

    void connect(uint32_t port, void *data) {
        if (port >= m_ports.size()) return;
        m_ports[port] = data;
        if (m_controlOf[port] >= 0)
            m_watch->connect(static_cast<size_t>(m_controlOf[port]), static_cast<const float *>(data));
    }

    void activate() {
        // A second activation starts the module afresh: a new instance,
        // opened, its inputs to be announced at the first run.
        if (m_opened) makeHost();
        m_host->open();
        m_opened = true;
        m_announced = false;
        // A gate's buffer holds 0 V, its level before the first frame.
        for (Gate &g : m_gates) {
            g = Gate{g.pin, g.port};
            m_host->setValue(g.pin, g.held);
        }
        std::fill(m_gateChanged.begin(), m_gateChanged.end(), 0);
        m_gatePending = false;
        for (size_t k = 0; k < m_controls.size(); ++k) {
            const float initial = m_layout.ports[static_cast<size_t>(m_controls[k].port)].defaultValue;
            m_watch->setLast(k, initial);
            told(k, initial);
            if (m_controls[k].hasRestored) m_stateValues[k].store(m_controls[k].restored, std::memory_order_relaxed);
        }
    }

    void run(uint32_t frames);

    LV2_State_Status save(LV2_State_Store_Function store, LV2_State_Handle handle) {
        if (m_map == nullptr) return LV2_STATE_ERR_NO_FEATURE;
        for (size_t k = 0; k < m_controls.size(); ++k) {
            const ControlPort &c = m_controls[k];
            const float value = m_stateValues[k].load(std::memory_order_relaxed);
            const uint32_t flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
            if (c.isEnum) {
                // The value the module took, not the port's: a port between
                // or beyond the list's values (or NaN) has none as an int.
                const int32_t v = enumOf(value);
                store(handle, c.key, &v, sizeof v, m_atomInt, flags);
            } else {
                store(handle, c.key, &value, sizeof value, m_atomFloat, flags);
            }
        }
        return LV2_STATE_SUCCESS;
    }

    LV2_State_Status restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle) {
        if (m_map == nullptr) return LV2_STATE_ERR_NO_FEATURE;
        for (size_t k = 0; k < m_controls.size(); ++k) {
            ControlPort &c = m_controls[k];
            size_t size = 0;
            uint32_t type = 0, flags = 0;
            const void *data = retrieve(handle, c.key, &size, &type, &flags);
            if (data == nullptr || size != 4) continue;
            if (type == m_atomFloat) {
                std::memcpy(&c.restored, data, 4);
            } else if (type == m_atomInt) {
                int32_t v = 0;
                std::memcpy(&v, data, 4);
                c.restored = static_cast<float>(v);
            } else {
                continue;
            }
            c.hasRestored = true;
            m_restoredPending = true;
            m_stateValues[k].store(c.restored, std::memory_order_relaxed);
        }
        return LV2_STATE_SUCCESS;
    }

private:
    void makeHost() {
        m_host.reset();
        m_host = std::make_unique<RealtimeHost>(g_entry->makeModule, m_rate, m_blockSize);
    }
    // A control's value as its pin takes it: volts to a sample value, an
    // enum's nearest whole number within 16 bits.
    static int16_t enumOf(float value) {
        if (!(value == value)) return 0;
        const float r = std::nearbyint(value);
        return static_cast<int16_t>(r < -32768.0f ? -32768.0f : r > 32767.0f ? 32767.0f : r);
    }
    void setControl(const ControlPort &c, float value, bool event) {
        if (c.isEnum) {
            if (event) m_host->changeEnum(c.pin, enumOf(value));
            else m_host->setEnum(c.pin, enumOf(value));
        } else {
            const float sample = pxhost::sampleFromVolts(value);
            if (event) m_host->changeValue(c.pin, sample);
            else m_host->setValue(c.pin, sample);
        }
    }
    void controls(bool first);
    // Control k's value as the module now has it.
    void told(size_t k, float value) {
        m_moduleValues[k].store(value, std::memory_order_relaxed);
        m_stateValues[k].store(value, std::memory_order_relaxed);
    }
    // A run in which nothing but the controls may change, done; false, and
    // nothing done, for any other.
    bool runQuiet(uint32_t frames, const LV2_Atom_Sequence *sequence);
    // A control port moved since the last run (its value now its last),
    // told as a change now.
    __attribute__((noinline)) void controlMoved(size_t k) {
        const float value = m_watch->last(k);
        if (sameBits(value, m_moduleValues[k].load(std::memory_order_relaxed))) return;
        setControl(m_controls[k], value, true);
        told(k, value);
    }
    // The gate's level in its buffer from position `from` on, when the
    // buffer holds another.
    void hold(Gate &g, int32_t from) {
        if (sameBits(g.level, g.held)) return;
        g.held = g.level;
        m_host->holdFrom(g.pin, g.level, from);
    }
    void announce();
    void midi(const LV2_Atom_Event *event);
    // Before the frames from `done` on are run: the outputs go straight
    // into the host's buffers where they can. After: the others copied.
    void directOutputs(uint32_t done) {
        for (OutputPort &o : m_streamsOut) {
            auto *to = static_cast<float *>(m_ports[static_cast<size_t>(o.port)]);
            o.copy = !m_host->writeInto(o.slot, to != nullptr ? to + done : nullptr) && to != nullptr;
        }
    }
    void copyOutputs(int32_t position, uint32_t done, int32_t length) {
        for (const OutputPort &o : m_streamsOut) {
            if (!o.copy) continue;
            auto *to = static_cast<float *>(m_ports[static_cast<size_t>(o.port)]);
            std::memcpy(to + done, m_host->buffer(o.pin) + position, static_cast<size_t>(length) * sizeof(float));
        }
    }

    float m_rate;
    int32_t m_blockSize;
    const LV2_URID_Map *m_map = nullptr;
    LV2_URID m_midiEvent = 0, m_atomFloat = 0, m_atomInt = 0;
    std::unique_ptr<RealtimeHost> m_host;
    Layout m_layout;
    std::vector<void *> m_ports;
    std::vector<int32_t> m_controlOf; // per port: its index in m_controls, -1 for none
    std::vector<ControlPort> m_controls;
    std::unique_ptr<ControlWatch> m_watch;                // per control, as m_controls
    bool m_restoredPending = false;                       // a control has a restored value for the next run
    std::unique_ptr<std::atomic<float>[]> m_moduleValues; // per control: what the module has
    // Per control, what save() gives: the module's value, or one restored
    // for the next run (a host may save again before it runs).
    std::unique_ptr<std::atomic<float>[]> m_stateValues;
    std::vector<Gate> m_gates;
    std::vector<uint8_t> m_gateChanged;
    std::vector<int32_t> m_streamsIn; // port indexes
    std::vector<OutputPort> m_streamsOut;
    bool m_opened = false;
    bool m_announced = false;
    bool m_gatePending = false; // a gate changed by notes past the last run's end, told at this run's first frame
};

void Plugin::controls(bool first) {
    if (!first && !m_restoredPending) {
        // What nearly every run does: no port moved, nothing to tell (a
        // few wide compares, ControlWatch); a moved port is told as below.
        m_watch->forEachMoved([this](size_t k) { controlMoved(k); });
        return;
    }
    m_restoredPending = false;
    for (size_t k = 0; k < m_controls.size(); ++k) {
        ControlPort &c = m_controls[k];
        float wanted = m_moduleValues[k].load(std::memory_order_relaxed);
        // The port's value when it moved since the last run (the first run
        // compares it with the default); else a value the state restored.
        const bool moved = m_watch->moved(k);
        if (moved) {
            wanted = *m_watch->data(k);
            m_watch->setLast(k, wanted);
        }
        if (c.hasRestored && !moved) wanted = c.restored;
        c.hasRestored = false;
        if (first) {
            setControl(c, wanted, false);
        } else if (!sameBits(wanted, m_moduleValues[k].load(std::memory_order_relaxed))) {
            setControl(c, wanted, true);
        }
        told(k, wanted);
    }
}

void Plugin::announce() {
    // As pxhost announces a module's inputs: every input in index order, a
    // stream running, everything else (a gate too) static.
    for (const pxhost::PinInfo &pin : m_host->pins()) {
        if (pin.direction != DR_IN || pin.description < 0) continue;
        int32_t status = ST_STATIC;
        for (const int32_t port : m_streamsIn)
            if (m_layout.ports[static_cast<size_t>(port)].pin == pin.index) status = ST_RUNNING;
        m_host->deliverStatus(pin.index, status);
    }
    m_announced = true;
}

void Plugin::midi(const LV2_Atom_Event *event) {
    if (m_gates.empty() || event->body.type != m_midiEvent || event->body.size < 2) return;
    const auto *msg = reinterpret_cast<const uint8_t *>(event + 1);
    const uint8_t kind = msg[0] & 0xF0;
    const size_t gate = static_cast<size_t>(msg[0] & 0x0F) % m_gates.size();
    Gate &g = m_gates[gate];
    if (kind == LV2_MIDI_MSG_NOTE_ON && event->body.size >= 3 && msg[2] > 0) {
        g.level = static_cast<float>(msg[2]) / 127.0f;
        g.note = msg[1];
        m_gateChanged[gate] = 1; // every note on is heard, as a new gate
    } else if ((kind == LV2_MIDI_MSG_NOTE_OFF || kind == LV2_MIDI_MSG_NOTE_ON) && event->body.size >= 3) {
        if (msg[1] != g.note) return; // only the last note lets the gate go
        g.note = -1;
        g.level = 0.0f;
    } else if (kind == LV2_MIDI_MSG_CONTROLLER && event->body.size >= 3 &&
               (msg[1] == LV2_MIDI_CTL_ALL_NOTES_OFF || msg[1] == LV2_MIDI_CTL_ALL_SOUNDS_OFF)) {
        g.note = -1;
        g.level = 0.0f;
    }
}

bool Plugin::runQuiet(uint32_t frames, const LV2_Atom_Sequence *sequence) {
    // What nearly every run is: within one block, no note, no gate change.
    // The same steps as run()'s loop takes for it, without its bookkeeping.
    const int32_t position = m_host->position();
    if (!m_announced || m_restoredPending || m_gatePending ||
        frames > static_cast<uint32_t>(m_host->blockSize() - position))
        return false;
    if (sequence != nullptr && eventFits(sequence, lv2_atom_sequence_begin(&sequence->body))) return false;
    const auto length = static_cast<int32_t>(frames);
    for (const Gate &g : m_gates) {
        const auto *in = static_cast<const float *>(m_ports[static_cast<size_t>(g.port)]);
        if (in != nullptr && unchangedUntil(in, 0, length, g.portLast) != length) return false;
    }
    if (!m_watch->unchanged()) controls(false); // most runs: no call
    for (const int32_t port : m_streamsIn) {
        const auto *from = static_cast<const float *>(m_ports[static_cast<size_t>(port)]);
        float *to = m_host->buffer(m_layout.ports[static_cast<size_t>(port)].pin) + position;
        if (from != nullptr) std::memcpy(to, from, frames * sizeof(float));
    }
    directOutputs(0);
    m_host->run(length);
    copyOutputs(position, 0, length);
    return true;
}

void Plugin::run(uint32_t frames) {
    if (!m_opened) return;
    const bool first = !m_announced;
    m_host->nextBlockIfFull();
    const auto *sequence = m_layout.midiPort >= 0 && m_map != nullptr
                               ? static_cast<const LV2_Atom_Sequence *>(m_ports[static_cast<size_t>(m_layout.midiPort)])
                               : nullptr;
    if (runQuiet(frames, sequence)) return;
    controls(first);

    const LV2_Atom_Event *event = sequence != nullptr ? lv2_atom_sequence_begin(&sequence->body) : nullptr;
    auto moreEvents = [&] { return event != nullptr && eventFits(sequence, event); };

    uint32_t done = 0;
    while (done < frames || !m_announced) {
        m_host->nextBlockIfFull();
        const int32_t position = m_host->position();
        const auto length = static_cast<int32_t>(
            std::min<uint32_t>(frames - done, static_cast<uint32_t>(m_host->blockSize() - position)));
        for (const int32_t port : m_streamsIn) {
            const auto *from = static_cast<const float *>(m_ports[static_cast<size_t>(port)]);
            float *to = m_host->buffer(m_layout.ports[static_cast<size_t>(port)].pin) + position;
            if (from != nullptr) std::memcpy(to, from + done, static_cast<size_t>(length) * sizeof(float));
        }
        directOutputs(done);
        // Gates and notes: a process call ends at each frame where a gate
        // changes, and the change is told there. A change fills the gate's
        // buffer to the block's end (and the next block whole, holdFrom),
        // so between changes the port is only scanned, never copied.
        int32_t start = 0;
        const auto change = [&](int32_t i) {
            // The port's change first, then the notes at this frame: the
            // later of the two wins.
            const uint32_t f = done + static_cast<uint32_t>(i);
            for (Gate &g : m_gates) {
                g.before = g.level;
                const auto *in = static_cast<const float *>(m_ports[static_cast<size_t>(g.port)]);
                const float v = in != nullptr ? in[f] : g.portLast;
                if (!sameLevel(v, g.portLast)) g.level = v;
                g.portLast = v;
            }
            for (; moreEvents() && event->time.frames <= static_cast<int64_t>(f); event = lv2_atom_sequence_next(event))
                midi(event);
            bool any = false;
            for (size_t k = 0; k < m_gates.size(); ++k) {
                Gate &g = m_gates[k];
                if (!sameLevel(g.level, g.before)) m_gateChanged[k] = 1;
                hold(g, position + i);
                any = any || m_gateChanged[k] != 0;
            }
            if (!any && m_announced) return;
            m_host->run(i - start);
            start = i;
            if (!m_announced) announce();
            for (size_t k = 0; k < m_gates.size(); ++k) {
                if (m_gateChanged[k] == 0) continue;
                m_gateChanged[k] = 0;
                m_host->deliverStatus(m_gates[k].pin, ST_ONE_SHOT);
            }
        };
        int32_t i = 0;
        if (!m_announced || m_gatePending) {
            // The first frame's levels are in before the inputs are
            // announced, its changes told after; and the changes notes
            // past the last run's end made are told here.
            if (length == 0) {
                announce();
                break;
            }
            m_gatePending = false;
            change(0);
            i = 1;
        }
        while (i < length) {
            int32_t next = length;
            for (const Gate &g : m_gates) {
                const auto *in = static_cast<const float *>(m_ports[static_cast<size_t>(g.port)]);
                if (in == nullptr) continue;
                next = unchangedUntil(in + done, i, next, g.portLast);
            }
            if (moreEvents() && event->time.frames < static_cast<int64_t>(done) + next)
                next = std::max<int32_t>(i, static_cast<int32_t>(event->time.frames - static_cast<int64_t>(done)));
            if (next == length) break;
            change(next);
            i = next + 1;
        }
        m_host->run(length - start);
        copyOutputs(position, done, length);
        done += static_cast<uint32_t>(length);
    }
    // Notes stamped past the run's end still count, at its last frame:
    // their level is in the buffer from the next run's first frame, and
    // told to the module there.
    for (Gate &g : m_gates) g.before = g.level;
    while (moreEvents()) {
        midi(event);
        event = lv2_atom_sequence_next(event);
    }
    for (size_t k = 0; k < m_gates.size(); ++k) {
        Gate &g = m_gates[k];
        if (!sameLevel(g.level, g.before)) m_gateChanged[k] = 1;
        m_gatePending = m_gatePending || m_gateChanged[k] != 0;
        hold(g, m_host->position());
    }
}

LV2_Handle instantiate(const LV2_Descriptor *descriptor, double rate, const char *bundle,
                       const LV2_Feature *const *features) {
    // A rate the module can take: positive and a finite float. 0, a
    // negative rate or NaN would reach the module's arithmetic, one past
    // the float range its conversion, one below it as 0.
    if (!(rate > 0.0 && rate <= static_cast<double>(std::numeric_limits<float>::max())) ||
        !(static_cast<float>(rate) > 0.0f))
        return nullptr;
    try {
        const auto variant = descriptor == &g_descriptors[1] ? Variant::Cv : Variant::Audio;
        return new Plugin(variant, rate, bundle, features);
    } catch (...) {
        return nullptr;
    }
}

void connectPort(LV2_Handle h, uint32_t port, void *data) { static_cast<Plugin *>(h)->connect(port, data); }
void activate(LV2_Handle h) { static_cast<Plugin *>(h)->activate(); }
void run(LV2_Handle h, uint32_t frames) { static_cast<Plugin *>(h)->run(frames); }
void deactivate(LV2_Handle) {}
void cleanup(LV2_Handle h) { delete static_cast<Plugin *>(h); }

LV2_State_Status stateSave(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t,
                           const LV2_Feature *const *) {
    return static_cast<Plugin *>(h)->save(store, handle);
}
LV2_State_Status stateRestore(LV2_Handle h, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t,
                              const LV2_Feature *const *) {
    return static_cast<Plugin *>(h)->restore(retrieve, handle);
}
const LV2_State_Interface kState{stateSave, stateRestore};

const void *extensionData(const char *uri) { return std::strcmp(uri, LV2_STATE__interface) == 0 ? &kState : nullptr; }

} // namespace

const LV2_Descriptor *descriptor(const ModuleEntry &entry, uint32_t index) {
    // Made once, whichever thread asks first (a static's initialisation is
    // thread-safe): the URIs from the module's id.
    static const bool made = [&entry] {
        PXModuleInfo info{};
        if (entry.getModuleProperties(0, &info) == 0 || info.id == nullptr) return false;
        for (int v = 0; v < 2; ++v) {
            g_uris[v] = pluginUri(info.id, static_cast<Variant>(v));
            g_descriptors[v] = LV2_Descriptor{g_uris[v].c_str(), instantiate, connectPort,  activate, run,
                                              deactivate,        cleanup,     extensionData};
        }
        g_entry = &entry;
        return true;
    }();
    return made && index <= 1 ? &g_descriptors[index] : nullptr;
}

} // namespace px_lv2
