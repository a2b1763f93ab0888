// px_lv2_bench: our bridged envelopes and VCA against blop's adsr and amp,
// all loaded through lilv as an LV2 host loads them and fed the same gates
// and audio, side by side in one run (lv2bench feeds silence, which would
// time our envelope asleep); and the envelope bridged against the same
// module driven directly by the bridge's real-time host, the same gate
// told at the same frames. Goals, as ratios within the run:
//   bridged envelope <= 1/2 of blop adsr a block, at 64 and at 1024 frames;
//   bridged VCA (Linear, Level 10 V) <= blop amp;
//   bridge <= 1.1 x the direct module at 1024 frames, <= +5 ns a call at 64;
//   bridged second envelope, every curve bent, faster a frame than blop
//   adsr at 1024.
// The floors: what the bridge's own work a run costs at the least, each
// piece alone (the gate scan, the control ports; and the output copy the
// bridge makes only for an output it cannot hand the host's buffer), against
// the one piece of the direct drive the bridge does not do (copying the
// gate into the module's buffer), so that the figures show what a goal
// asks of the bridge.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>

#include "bench/goal_reporter.h"
#include "px_lv2/control_watch.h"
#include "px_lv2/gate_scan.h"
#include "px_lv2/realtime_host.h"

extern "C" PXModuleInterface *PX_CDECL makeModule(int32_t index, int32_t type, PXHostCallback callback,
                                                  intptr_t hostData);

namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kFrames = 48000 * 4; // the signals, played round and round
constexpr uint32_t kHalfPeriod = 24000; // the gate: 0.5 s high, 0.5 s low

struct Signals {
    std::vector<float> gate, audio, gain;
    Signals() : gate(kFrames), audio(kFrames), gain(kFrames, 1.0f) {
        uint32_t state = 1;
        for (uint32_t f = 0; f < kFrames; ++f) {
            gate[f] = (f / kHalfPeriod) % 2 == 0 ? 1.0f : 0.0f;
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            audio[f] = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
        }
    }
};
const Signals &signals() {
    static const Signals s;
    return s;
}

LilvWorld *world() {
    static LilvWorld *w = [] {
        LilvWorld *created = lilv_world_new();
        lilv_world_load_all(created);
        return created;
    }();
    return w;
}

// One plugin instance, its streams fed from the signals by the symbols
// given, every control at its default unless set.
class Loaded {
public:
    Loaded(const char *uri, uint32_t block,
           const std::vector<std::pair<std::string, const std::vector<float> *>> &inputs,
           const std::vector<std::pair<std::string, float>> &controls) {
        LilvNode *node = lilv_new_uri(world(), uri);
        const LilvPlugin *plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world()), node);
        lilv_node_free(node);
        if (plugin == nullptr) return;
        m_instance = lilv_plugin_instantiate(plugin, kRate, nullptr);
        if (m_instance == nullptr) return;
        const uint32_t ports = lilv_plugin_get_num_ports(plugin);
        m_controls.assign(ports, 0.0f);
        m_out.assign(ports, std::vector<float>(block));
        m_in.assign(ports, nullptr);
        std::vector<float> defaults(ports);
        lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
        LilvNode *controlClass = lilv_new_uri(world(), LV2_CORE__ControlPort);
        LilvNode *inputClass = lilv_new_uri(world(), LV2_CORE__InputPort);
        LilvNode *atomClass = lilv_new_uri(world(), "http://lv2plug.in/ns/ext/atom#AtomPort");
        m_sequence.atom.size = sizeof(LV2_Atom_Sequence_Body);
        m_sequence.atom.type = 0;
        for (uint32_t p = 0; p < ports; ++p) {
            const LilvPort *port = lilv_plugin_get_port_by_index(plugin, p);
            const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
            if (lilv_port_is_a(plugin, port, atomClass)) {
                lilv_instance_connect_port(m_instance, p, &m_sequence);
            } else if (lilv_port_is_a(plugin, port, controlClass)) {
                m_controls[p] = defaults[p] == defaults[p] ? defaults[p] : 0.0f;
                for (const auto &[name, value] : controls)
                    if (name == symbol) m_controls[p] = value;
                lilv_instance_connect_port(m_instance, p, &m_controls[p]);
            } else if (lilv_port_is_a(plugin, port, inputClass)) {
                for (const auto &[name, source] : inputs)
                    if (name == symbol) m_in[p] = source;
                if (m_in[p] == nullptr) m_in[p] = &signals().audio;
                m_streams.push_back(p);
            } else {
                lilv_instance_connect_port(m_instance, p, m_out[p].data());
            }
        }
        lilv_node_free(controlClass);
        lilv_node_free(inputClass);
        lilv_node_free(atomClass);
        lilv_instance_activate(m_instance);
    }
    ~Loaded() {
        if (m_instance == nullptr) return;
        lilv_instance_deactivate(m_instance);
        lilv_instance_free(m_instance);
    }
    bool loaded() const { return m_instance != nullptr; }

    // One block from frame `from` of the signals.
    void run(uint32_t from, uint32_t block) {
        for (const uint32_t p : m_streams)
            lilv_instance_connect_port(m_instance, p, const_cast<float *>(m_in[p]->data() + from));
        lilv_instance_run(m_instance, block);
    }

private:
    LilvInstance *m_instance = nullptr;
    std::vector<float> m_controls;
    std::vector<std::vector<float>> m_out;
    std::vector<const std::vector<float> *> m_in;
    std::vector<uint32_t> m_streams;
    LV2_Atom_Sequence m_sequence{};
};

void runLoaded(benchmark::State &state, Loaded &plugin) {
    if (!plugin.loaded()) {
        state.SkipWithError("plugin not found (LV2_PATH, sh scripts/install-deps.sh lv2)");
        return;
    }
    const auto block = static_cast<uint32_t>(state.range(0));
    uint32_t at = 0;
    for (auto _ : state) {
        if (at + block > kFrames) at = 0;
        plugin.run(at, block);
        at += block;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * block);
}

void BM_BridgedEnvelope(benchmark::State &state) {
    Loaded env("urn:pyxwerk:lv2:JTB_8stageEnv1", static_cast<uint32_t>(state.range(0)), {{"gate_in", &signals().gate}},
               {});
    runLoaded(state, env);
}

// The second envelope with every curve bent, either way (every stage the
// gate reaches runs curved), and at its defaults (straight segments).
void BM_BridgedEnvelope2Curved(benchmark::State &state) {
    Loaded env("urn:pyxwerk:lv2:JTB_8stageEnv2", static_cast<uint32_t>(state.range(0)), {{"gate_in", &signals().gate}},
               {{"curve_1", 4.0f},
                {"curve_2", -6.0f},
                {"curve_3", 3.0f},
                {"curve_4", -3.0f},
                {"curve_5", 5.0f},
                {"curve_6", -5.0f},
                {"curve_7", 2.0f},
                {"curve_8", -2.0f}});
    runLoaded(state, env);
}

void BM_BridgedEnvelope2(benchmark::State &state) {
    Loaded env("urn:pyxwerk:lv2:JTB_8stageEnv2", static_cast<uint32_t>(state.range(0)), {{"gate_in", &signals().gate}},
               {});
    runLoaded(state, env);
}

void BM_BlopAdsr(benchmark::State &state) {
    Loaded adsr("http://drobilla.net/plugins/blop/adsr", static_cast<uint32_t>(state.range(0)),
                {{"drive", &signals().gate}},
                {{"thresh", 0.5f}, {"attack", 0.1f}, {"decay", 0.1f}, {"sustain", 0.5f}, {"release", 0.2f}});
    runLoaded(state, adsr);
}

void BM_BridgedVca(benchmark::State &state) {
    Loaded vca("urn:pyxwerk:lv2:JTB_Vca1", static_cast<uint32_t>(state.range(0)),
               {{"audio_in", &signals().audio}, {"gain_in", &signals().gain}}, {{"response", 0.0f}, {"level", 10.0f}});
    runLoaded(state, vca);
}

void BM_BlopAmp(benchmark::State &state) {
    Loaded amp("http://drobilla.net/plugins/blop/amp", static_cast<uint32_t>(state.range(0)),
               {{"in", &signals().audio}}, {{"gain", -6.0f}});
    runLoaded(state, amp);
}

// The envelope module driven by the real-time host alone: the gate told as
// the bridge tells it (a one-shot at each edge), no LV2 around it.
void BM_DirectEnvelope(benchmark::State &state) {
    const auto block = static_cast<int32_t>(state.range(0));
    px_lv2::RealtimeHost host(makeModule, static_cast<float>(kRate), block);
    host.open();
    constexpr int32_t kGatePin = 0;
    for (const pxhost::PinInfo &pin : host.pins())
        if (pin.direction == DR_IN) host.deliverStatus(pin.index, ST_STATIC);
    const std::vector<float> &gate = signals().gate;
    uint32_t at = 0;
    float level = 0.0f;
    for (auto _ : state) {
        if (at + static_cast<uint32_t>(block) > kFrames) at = 0;
        host.nextBlockIfFull();
        float *buffer = host.buffer(kGatePin) + host.position();
        std::memcpy(buffer, gate.data() + at, static_cast<size_t>(block) * sizeof(float));
        int32_t start = 0;
        // The edges fall on multiples of the half period.
        const uint32_t edge = (at + kHalfPeriod - 1) / kHalfPeriod * kHalfPeriod;
        if (edge < at + static_cast<uint32_t>(block) && gate[edge] != level) {
            start = static_cast<int32_t>(edge - at);
            host.run(start);
            level = gate[edge];
            host.deliverStatus(kGatePin, ST_ONE_SHOT);
        }
        host.run(block - start);
        at += static_cast<uint32_t>(block);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * block);
    // What the module did: process calls a block, and its output at the end.
    state.counters["calls_per_block"] =
        static_cast<double>(host.processCalls()) / static_cast<double>(state.iterations());
    state.counters["out_V"] = static_cast<double>(host.buffer(5)[block - 1]) * 10.0;
}

// The floors, each over the same frames as a run of the benchmarks above.
// The bridge's scan of the gate port for a change, over the gate signal as
// the runs read it (it changes every 24000 frames: a run scans nearly all).
void BM_FloorGateScan(benchmark::State &state) {
    const auto block = static_cast<int32_t>(state.range(0));
    const std::vector<float> &gate = signals().gate;
    uint32_t at = 0;
    for (auto _ : state) {
        if (at + static_cast<uint32_t>(block) > kFrames) at = 0;
        benchmark::DoNotOptimize(px_lv2::unchangedUntil(gate.data() + at, 0, block, gate[at]));
        at += static_cast<uint32_t>(block);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * block);
}

// Room in `arena` (block + 2048 floats) for a block whose start lies 2 KB
// past `from`'s modulo 4 KB, on a cache line: where a copy from `from` runs
// fastest, its loads never taken for the stores just made (which share
// their address's low 12 bits when the two lie a multiple of 4 KB apart).
float *placed(std::vector<float> &arena, const float *from) {
    const auto base = reinterpret_cast<uintptr_t>(arena.data());
    const uintptr_t want = (reinterpret_cast<uintptr_t>(from) + 2048) % 4096;
    const uintptr_t at = base + (want + 4096 - base % 4096) % 4096;
    return arena.data() + (at - base) / sizeof(float);
}

// The output copied from the module's buffer into the host's.
void BM_FloorOutputCopy(benchmark::State &state) {
    const auto block = static_cast<size_t>(state.range(0));
    std::vector<float> module(block, 0.5f), arena(block + 2048);
    float *host = placed(arena, module.data());
    for (auto _ : state) {
        std::memcpy(host, module.data(), block * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block));
}

// The envelope's 19 control ports compared with their last values, none
// moved, laid out as the benchmarks' host lays them (side by side by port,
// the output's place between).
void BM_FloorControls(benchmark::State &state) {
    std::vector<float> ports(21, 0.0f);
    px_lv2::ControlWatch watch(std::vector<float>(19, 0.0f));
    for (size_t k = 0; k < 19; ++k) watch.connect(k, &ports[k < 4 ? k + 1 : k + 2]);
    size_t moved = 0;
    for (auto _ : state) {
        watch.forEachMoved([&moved](size_t) { ++moved; });
        benchmark::DoNotOptimize(moved);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// What the direct drive does that the bridge does not: the gate copied into
// the module's buffer, from the signal as the runs read it.
void BM_FloorDirectGateCopy(benchmark::State &state) {
    const auto block = static_cast<size_t>(state.range(0));
    const std::vector<float> &gate = signals().gate;
    std::vector<float> arena(block + 2048);
    float *module = placed(arena, gate.data());
    size_t at = 0;
    for (auto _ : state) {
        if (at + block > kFrames) at = 0;
        std::memcpy(module, gate.data() + at, block * sizeof(float));
        benchmark::ClobberMemory();
        at += block;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block));
}

BENCHMARK(BM_BridgedEnvelope)->Arg(64)->Arg(1024);
BENCHMARK(BM_DirectEnvelope)->Arg(64)->Arg(1024);
BENCHMARK(BM_BridgedEnvelope2Curved)->Arg(64)->Arg(1024);
BENCHMARK(BM_BridgedEnvelope2)->Arg(64)->Arg(1024);
BENCHMARK(BM_BlopAdsr)->Arg(64)->Arg(1024);
BENCHMARK(BM_BridgedVca)->Arg(64)->Arg(1024);
BENCHMARK(BM_BlopAmp)->Arg(64)->Arg(1024);
BENCHMARK(BM_FloorGateScan)->Arg(64)->Arg(1024);
BENCHMARK(BM_FloorOutputCopy)->Arg(64)->Arg(1024);
BENCHMARK(BM_FloorControls)->Arg(64)->Arg(1024);
BENCHMARK(BM_FloorDirectGateCopy)->Arg(64)->Arg(1024);

void goal(const GoalReporter &r, const char *what, const std::string &a, const std::string &b, double limit,
          double perBlock = 0.0) {
    const double *x = r.nsPerItem(a), *y = r.nsPerItem(b);
    if (x == nullptr || y == nullptr) {
        std::printf("goal %-58s not measured\n", what);
        return;
    }
    if (perBlock > 0.0) {
        const double extra = (*x - *y) * perBlock;
        std::printf("goal %-58s %+.2f ns a call (at most %.1f): %s\n", what, extra, limit,
                    extra <= limit ? "met" : "MISSED");
        return;
    }
    std::printf("goal %-58s %.3f (at most %.2f): %s\n", what, *x / *y, limit, *x / *y <= limit ? "met" : "MISSED");
}

// ns a run of `name` at `block` frames, or null.
bool perRun(const GoalReporter &r, const std::string &name, int block, double &ns) {
    const double *x = r.nsPerItem(name + "/" + std::to_string(block));
    if (x == nullptr) return false;
    ns = *x * block;
    return true;
}

// The bridge's floor a run against the direct drive: what its own work
// costs at the least, as ns over the module alone and as a ratio.
void floors(const GoalReporter &r, int block) {
    double scan = 0, copy = 0, controls = 0, gateCopy = 0, direct = 0;
    if (!perRun(r, "BM_FloorGateScan", block, scan) || !perRun(r, "BM_FloorOutputCopy", block, copy) ||
        !perRun(r, "BM_FloorControls", block, controls) || !perRun(r, "BM_FloorDirectGateCopy", block, gateCopy) ||
        !perRun(r, "BM_DirectEnvelope", block, direct)) {
        std::printf("floor at %-4d not measured\n", block);
        return;
    }
    // A moving output goes straight into the host's buffer, so the copy
    // is no longer part of the floor; it is printed for what it would add.
    const double extra = scan + controls - gateCopy;
    std::printf("floor at %-4d gate scan %.1f + controls %.1f - the direct drive's gate copy %.1f = "
                "%+.1f ns a run (%.3f x the module alone); an output copy would add %.1f\n",
                block, scan, controls, gateCopy, extra, (direct + extra) / direct, copy);
}

} // namespace

int main(int argc, char **argv) {
    return runWithGoals(argc, argv, [](const GoalReporter &r) {
        for (const char *block : {"64", "1024"}) {
            const std::string b = block;
            goal(r, ("bridged envelope / blop adsr at " + b).c_str(), "BM_BridgedEnvelope/" + b, "BM_BlopAdsr/" + b,
                 0.5);
            goal(r, ("bridged VCA / blop amp at " + b).c_str(), "BM_BridgedVca/" + b, "BM_BlopAmp/" + b, 1.0);
        }
        goal(r, "bridged envelope / direct module at 1024", "BM_BridgedEnvelope/1024", "BM_DirectEnvelope/1024", 1.1);
        goal(r, "bridged envelope - direct module at 64", "BM_BridgedEnvelope/64", "BM_DirectEnvelope/64", 5.0, 64.0);
        goal(r, "bridged envelope 2, every curve bent / blop adsr at 1024", "BM_BridgedEnvelope2Curved/1024",
             "BM_BlopAdsr/1024", 1.0);
        floors(r, 64);
        floors(r, 1024);
    });
}
