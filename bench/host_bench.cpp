// What the host core's event queue costs: a million events scheduled and
// delivered, in frame order (as a scenario lists them) and shuffled, with a
// module that does nothing so that the queue's own cost shows. Items are
// events, so the table reads in events per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "pxhost/core/instance.h"
#include "pxhost/core/module_library.h"

namespace {

constexpr int32_t kBlock = 1024;

// One input pin, and nothing done with what arrives.
struct IdleModule {
    PXModuleInterface record{};
};

intptr_t PX_CDECL idleDispatcher(PXModuleInterface *record, int32_t opcode, int32_t index, int32_t, void *ptr, float) {
    if (opcode == modGetPinProperties && index == 0) {
        auto *p = static_cast<PXPinProperties *>(ptr);
        p->direction = DR_IN;
        p->datatype = DT_FSAMPLE;
        p->name = "In";
        p->default_text = "0";
        return 1;
    }
    if (opcode == modClose) delete static_cast<IdleModule *>(record->object);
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
    auto *module = new IdleModule;
    module->record.magic = PX_MODULE_MAGIC;
    module->record.version = 1;
    module->record.hostData = hostData;
    module->record.object = module;
    module->record.dispatcher = idleDispatcher;
    module->record.process = idleProcess;
    module->record.eventHandler = idleEvent;
    return &module->record;
}

// Events at frames 0, 2, 4, ...: every one splits its block. Shuffled, the
// same frames are scheduled in a fixed random order.
void scheduleAndDeliver(benchmark::State &state, bool shuffled) {
    const auto n = static_cast<uint64_t>(state.range(0));
    std::vector<uint64_t> frames(n);
    std::iota(frames.begin(), frames.end(), uint64_t{0});
    for (uint64_t &f : frames) f *= 2;
    if (shuffled) std::shuffle(frames.begin(), frames.end(), std::mt19937_64(1));
    const pxhost::ModuleLibrary library = pxhost::ModuleLibrary::linked(idleProperties, idleMake);
    pxhost::InstanceOptions options;
    options.blockSize = kBlock;

    for (auto _ : state) {
        state.PauseTiming();
        {
            pxhost::Instance instance(library, options);
            instance.open();
            state.ResumeTiming();
            for (uint64_t i = 0; i < n; ++i) instance.scheduleValue(frames[i], 0, static_cast<float>(i & 1));
            instance.run(2 * n);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void EventsInOrder(benchmark::State &state) { scheduleAndDeliver(state, false); }
void EventsShuffled(benchmark::State &state) { scheduleAndDeliver(state, true); }

} // namespace

BENCHMARK(EventsInOrder)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(EventsShuffled)->Arg(1000000)->Unit(benchmark::kMillisecond);
