// What a patch costs, driven in pxhost's own process by the code the
// render's child runs (drivePatch) into a feed that drops the samples: the
// envelope into the VCA at 48 kHz in blocks of 64, as a multiple of real
// time; and the host's own cost of a wire per block, from a chain of
// modules that do nothing, wired and unwired. Items are frames rendered.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "goal_reporter.h"
#include "pxhost/render/patch.h"
#include "pxhost/render/load_module.h"

namespace {

namespace fs = std::filesystem;
using namespace pxhost;
using namespace pxhost::output;
using namespace pxhost::scenario;
using namespace pxhost::render;

constexpr double kRate = 48000.0;
constexpr int kBlock = 64;
constexpr int64_t kFrames = 480000; // 10 s
constexpr int kChain = 16;          // modules in the wire benchmark

class DropFeed final : public RenderFeed {
public:
    void begin(const RenderInfo &) override {}
    void block(uint64_t, int32_t, const float *const *channels, const float *) override {
        benchmark::DoNotOptimize(channels);
    }
    void traceLine(const std::string &) override {}
};

Patch patchOf(const std::string &json) {
    const fs::path file = fs::temp_directory_path() / ("px-patch-bench-" + std::to_string(::getpid()) + ".json");
    std::ofstream(file) << json;
    Patch patch = loadPatch(file.string());
    fs::remove(file);
    for (PatchModule &m : patch.modules) m.path = m.module;
    return patch;
}

std::string settings() { return R"("sample_rate": 48000, "block_size": 64, "frames": )" + std::to_string(kFrames); }

void drive(benchmark::State &state, const Patch &patch, const LibraryLoader &load) {
    DropFeed feed;
    for (auto _ : state) {
        const RenderFacts facts = drivePatch(patch, load, feed, false, false);
        benchmark::DoNotOptimize(facts.stats.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
}

#ifdef VCA_PXP
// The envelope's gate pressed and let go every second; the VCA gives its
// audio the envelope's shape. The audio is a 220 Hz sine, as a musician
// would patch it; EnvelopeIntoVcaNoise has noise for it instead, whose
// generator costs some 2 ns a sample to the sine's well under 1 ns, so
// that the two side by side show what the audio's generator takes.
void envelopeIntoVca(benchmark::State &state, const char *audio) {
    std::string events;
    for (int s = 0; s < 10; ++s)
        events += std::string(s == 0 ? "" : ", ") + R"({"at": ")" + std::to_string(s) +
                  R"(s", "pin": "Gate In", "value": 10}, {"at": ")" + std::to_string(s) +
                  R"(.5s", "pin": "Gate In", "value": 0})";
    const Patch patch = patchOf(R"({"patch": 1, )" + settings() + R"(, "modules": [
        {"name": "env", "module": ")" ENVELOPE_PXP R"j(", "pins": {"Rate Scale (Secs)": 0.5}, "events": [)j" +
                                events +
                                R"(]},
        {"name": "vca", "module": ")" VCA_PXP R"(", "inputs": {"Audio In": ")" +
                                std::string(audio) + R"("}}],
        "wires": [{"from": "env/Env Out", "to": "vca/Gain In"}], "outputs": ["vca/Audio Out"]})");
    std::deque<ModuleLibrary> libraries;
    drive(state, patch, [&libraries](const std::string &path) -> const ModuleLibrary & {
        return libraries.emplace_back(loadModule(path));
    });
}

void EnvelopeIntoVca(benchmark::State &state) { envelopeIntoVca(state, "sine:220Hz:5V"); }
void EnvelopeIntoVcaNoise(benchmark::State &state) { envelopeIntoVca(state, "noise:5V"); }
#endif

// A module of one input and one output that does nothing, so that what
// the host does for a wire shows.
intptr_t PX_CDECL idleDispatcher(PXModuleInterface *record, int32_t opcode, int32_t index, int32_t, void *ptr, float) {
    if (opcode == modGetPinProperties && (index == 0 || index == 1)) {
        auto *p = static_cast<PXPinProperties *>(ptr);
        p->direction = index == 0 ? DR_IN : DR_OUT;
        p->datatype = DT_FSAMPLE;
        p->name = index == 0 ? "In" : "Out";
        p->default_text = "0";
        return 1;
    }
    if (opcode == modClose) delete static_cast<PXModuleInterface *>(record->object);
    return 0;
}
void PX_CDECL idleProcess(void *, int32_t, int32_t) {}
void PX_CDECL idleEvent(void *, PXEvent *) {}
int32_t PX_CDECL idleProperties(int32_t index, PXModuleInfo *info) {
    info->frameworkVersion = PX_FRAMEWORK_VERSION;
    if (index != 0) return 0;
    info->id = "PX_Idle";
    info->name = "Idle";
    info->about = "Does nothing";
    return 1;
}
PXModuleInterface *PX_CDECL idleMake(int32_t index, int32_t type, PXHostCallback, intptr_t hostData) {
    if (index != 0 || type != 1) return nullptr;
    auto *record = new PXModuleInterface{};
    record->magic = PX_MODULE_MAGIC;
    record->version = 1;
    record->hostData = hostData;
    record->object = record;
    record->dispatcher = idleDispatcher;
    record->process = idleProcess;
    record->eventHandler = idleEvent;
    return record;
}

void idleChain(benchmark::State &state, bool wired) {
    std::string modules, wires;
    for (int i = 0; i < kChain; ++i) {
        modules += std::string(i == 0 ? "" : ", ") + R"({"name": "m)" + std::to_string(i) + R"(", "module": "idle"})";
        if (wired && i > 0)
            wires += std::string(i == 1 ? "" : ", ") + R"({"from": "m)" + std::to_string(i - 1) + R"(/Out", "to": "m)" +
                     std::to_string(i) + R"(/In"})";
    }
    const Patch patch =
        patchOf(R"({"patch": 1, )" + settings() + R"(, "modules": [)" + modules + R"(], "wires": [)" + wires + "]}");
    const ModuleLibrary library = ModuleLibrary::linked(idleProperties, idleMake);
    drive(state, patch, [&library](const std::string &) -> const ModuleLibrary & { return library; });
}

void IdleChainWired(benchmark::State &state) { idleChain(state, true); }
void IdleChainUnwired(benchmark::State &state) { idleChain(state, false); }

#ifdef VCA_PXP
BENCHMARK(EnvelopeIntoVca)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(EnvelopeIntoVcaNoise)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
#endif
BENCHMARK(IdleChainWired)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(IdleChainUnwired)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

void printGoals(const GoalReporter &reporter) {
    std::printf("\nGoals (within this run):\n");
    if (const double *ns = reporter.nsPerItem("EnvelopeIntoVca/repeats:5")) {
        const double times = 1e9 / *ns / kRate;
        std::printf("  %-22s %8.0f x real time at 48 kHz in blocks of 64, a sine for audio (goal >= 2000)  %s\n",
                    "EnvelopeIntoVca", times, times >= 2000.0 ? "met" : "MISSED");
    }
    if (const double *ns = reporter.nsPerItem("EnvelopeIntoVcaNoise/repeats:5"))
        std::printf("  %-22s %8.0f x real time with noise for audio (beside the sine, no goal)\n",
                    "EnvelopeIntoVcaNoise", 1e9 / *ns / kRate);
    // Medians of repeated runs: the difference is small beside what the
    // sixteen modules cost the host.
    const double *wired = reporter.nsPerItem("IdleChainWired/repeats:7"),
                 *unwired = reporter.nsPerItem("IdleChainUnwired/repeats:7");
    if (wired != nullptr && unwired != nullptr) {
        // Nanoseconds per frame, times the frames of a block, over the wires.
        const double perWire = (*wired - *unwired) * kBlock / (kChain - 1);
        std::printf("  %-22s %8.1f ns per wire and block of 64 (the copy, the status handover, the sleep check)\n",
                    "Wire", perWire);
    }
}

} // namespace

int main(int argc, char **argv) { return runWithGoals(argc, argv, printGoals); }
