// What one envelope costs per sample, against the two limits of the machine:
// a fill (the store limit) and a serial chain of additions (the dependency
// limit), and what many instances cost a host. Every benchmark counts the
// frames it produced as items. After the table the goals are checked as
// ratios within this run, since absolute times vary between machines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "8stage_env1/EightStageEnv.h"
#include "pxhost/core/instance.h"
#include "pxhost/core/module_library.h"

extern "C" int32_t PX_CDECL getModuleProperties(int32_t, PXModuleInfo *);
extern "C" PXModuleInterface *PX_CDECL makeModule(int32_t, int32_t, PXHostCallback, intptr_t);

namespace {

constexpr int32_t kMaxBlock = 4096;
const float kStep = static_cast<float>(1.0 / 88200.0); // a rate of 0 with the default 2 s scale

// A host that answers every call with 0.
intptr_t PX_CDECL quietHost(PXModuleInterface *, int32_t, int32_t, int32_t, void *, float) { return 0; }

void countFrames(benchmark::State &state, int64_t framesPerIteration) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * framesPerIteration);
}

void Fill(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    std::vector<float> out(kMaxBlock);
    float value = 0.5f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        std::fill(out.data(), out.data() + n, value);
        benchmark::ClobberMemory();
    }
    countFrames(state, n);
}

#if defined(__SSE2__) || defined(_M_X64)
// The same fill written as four 16-byte stores per loop turn: on some machines
// std::fill's one store per turn stays well below the store limit.
void StoreLimit(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    std::vector<float> out(kMaxBlock);
    float value = 0.5f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        const __m128 v = _mm_set1_ps(value);
        float *o = out.data();
        int32_t i = 0;
        for (; i + 16 <= n; i += 16) {
            _mm_storeu_ps(o + i, v);
            _mm_storeu_ps(o + i + 4, v);
            _mm_storeu_ps(o + i + 8, v);
            _mm_storeu_ps(o + i + 12, v);
        }
        for (; i < n; ++i) o[i] = value;
        benchmark::ClobberMemory();
    }
    countFrames(state, n);
}
#endif

void SerialChain(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    std::vector<float> out(kMaxBlock);
    float x = 0.0f;
    float s = kStep;
    benchmark::DoNotOptimize(s);
    for (auto _ : state) {
        float *o = out.data();
        for (int32_t i = 0; i < n; ++i) {
            x = x + s;
            o[i] = x;
        }
        benchmark::ClobberMemory();
        if (x > 0.9f) x = 0.0f;
    }
    countFrames(state, n);
}

// One envelope driven straight through its process functions.
struct Module {
    EightStageEnv env{quietHost, 0};
    std::vector<float> out = std::vector<float>(kMaxBlock);

    Module() {
        env.envOut = out.data();
        env.setBlockSize(kMaxBlock);
        for (int32_t s = 1; s <= 8; ++s) env.stageStep(s) = kStep;
        for (int32_t s = 1; s <= 7; ++s) env.stageTarget(s) = 1.0f;
        env.outputLevel = 0.0f;
        env.stage = 0;
        env.holding = 0;
        env.sustainStage = 0;
        env.attackFraction = 0.0f;
        env.staticCount = kMaxBlock;
    }
};

void EnvRamp(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    Module m;
    m.env.stage = 2;
    m.env.stageTarget(2) = 1.0f;
    m.env.outputLevel = 0.5f;
    for (auto _ : state) {
        processEnvelope(&m.env, 0, n);
        benchmark::ClobberMemory();
        if (m.env.outputLevel > 0.95f) m.env.outputLevel = 0.5f; // never reaches the target
    }
    countFrames(state, n);
}

void EnvFall(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    Module m;
    m.env.stage = 2;
    m.env.stageTarget(2) = 0.25f;
    m.env.outputLevel = 0.99f;
    for (auto _ : state) {
        processEnvelope(&m.env, 0, n);
        benchmark::ClobberMemory();
        if (m.env.outputLevel < 0.55f) m.env.outputLevel = 0.99f;
    }
    countFrames(state, n);
}

// Stage 3 rises onto its target half way through the block and holds there.
void EnvFinish(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    Module m;
    m.env.sustainStage = 3;
    const float from = 1.0f - static_cast<float>(n / 2) * kStep;
    for (auto _ : state) {
        m.env.stage = 3;
        m.env.holding = 0;
        m.env.outputLevel = from;
        processEnvelope(&m.env, 0, n);
        benchmark::ClobberMemory();
    }
    if (m.env.holding != 1) state.SkipWithError("the stage did not finish");
    countFrames(state, n);
}

// processHeld before its count runs out (after that the host stops calling).
void heldBlocks(benchmark::State &state, Module &m) {
    const auto n = static_cast<int32_t>(state.range(0));
    m.env.setProcessFunction(makeProcessFunctionHandle(processHeld));
    for (auto _ : state) {
        m.env.staticCount = 1 << 30;
        processHeld(&m.env, 0, n);
        benchmark::ClobberMemory();
    }
    countFrames(state, n);
}

void EnvHold(benchmark::State &state) {
    Module m;
    m.env.stage = 3;
    m.env.sustainStage = 3;
    m.env.holding = 1;
    m.env.outputLevel = 0.75f;
    heldBlocks(state, m);
}

void EnvRest(benchmark::State &state) {
    Module m;
    heldBlocks(state, m);
}

const pxhost::ModuleLibrary &library() {
    static const pxhost::ModuleLibrary lib = pxhost::ModuleLibrary::linked(getModuleProperties, makeModule);
    return lib;
}

std::unique_ptr<pxhost::Instance> openInstance() {
    auto host = std::make_unique<pxhost::Instance>(library());
    host->open();
    host->announceInitialStatus();
    return host;
}

// The default envelope, gate on to rest, through the host core: events, block
// splitting, process-function switching and sleep included.
void HostDefault(benchmark::State &state) {
    constexpr int32_t kBlock = 1024;
    constexpr int32_t kBlocks = 480; // 491520 frames: the whole default envelope, then rest
    auto host = openInstance();
    for (auto _ : state) {
        const uint64_t at = host->framesDone();
        host->scheduleValue(at + 100, 0, 1.0f);
        host->scheduleValue(at + 300000, 0, 0.0f);
        for (int32_t b = 0; b < kBlocks; ++b) host->runBlock(kBlock);
    }
    if (!host->asleep()) state.SkipWithError("the envelope did not come to rest");
    countFrames(state, static_cast<int64_t>(kBlock) * kBlocks);
}

enum Situation : int64_t { Ramping, Holding, Asleep };

// K instances in one host, one block each per iteration.
void Instances(benchmark::State &state, int32_t k, Situation situation) {
    constexpr int32_t kBlock = 1024;
    std::vector<std::unique_ptr<pxhost::Instance>> hosts;
    std::vector<EightStageEnv *> modules;
    for (int32_t i = 0; i < k; ++i) {
        auto host = openInstance();
        if (situation == Ramping) {
            host->setValue(3, 10.0f); // 100 s per stage
        } else if (situation == Holding) {
            host->setEnum(1, 1); // sustain at stage 1
            host->setValue(6, 1.0f); // attack in one frame
        }
        if (situation != Asleep) host->scheduleValue(static_cast<uint64_t>(i % 7), 0, 1.0f);
        auto *module = static_cast<EightStageEnv *>(host->record()->object);
        host->runBlock(kBlock);
        if (situation == Holding) module->staticCount = 1 << 30;
        host->runBlock(kBlock); // at rest, the second block asks for sleep
        modules.push_back(module);
        hosts.push_back(std::move(host));
    }
    uint64_t calls = 0;
    for (const auto &h : hosts) calls += h->processCalls();
    int64_t blocks = 0;
    for (auto _ : state) {
        for (int32_t i = 0; i < k; ++i) {
            // A hold that has not used up its count yet: the host keeps calling.
            if (situation == Holding) modules[static_cast<size_t>(i)]->staticCount = 1 << 30;
            hosts[static_cast<size_t>(i)]->runBlock(kBlock);
        }
        // A ramp that runs into its target holds or rests; restart it, rarely.
        if (situation == Ramping && ++blocks % 2048 == 0) {
            state.PauseTiming();
            for (auto &h : hosts) h->scheduleValue(h->framesDone(), 0, 0.5f + static_cast<float>(blocks % 3));
            state.ResumeTiming();
        }
    }
    uint64_t after = 0;
    for (const auto &h : hosts) after += h->processCalls();
    for (const auto &h : hosts) {
        if ((situation == Asleep) != h->asleep()) state.SkipWithError("an instance is not in its situation");
    }
    countFrames(state, static_cast<int64_t>(k) * kBlock);
    state.counters["instance_block"] =
        benchmark::Counter(static_cast<double>(k), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
    state.counters["calls_per_block"] = benchmark::Counter(
        static_cast<double>(after - calls) / static_cast<double>(std::max<int64_t>(state.iterations(), 1)) /
        static_cast<double>(k));
}

void blockSizes(benchmark::internal::Benchmark *b) {
    for (int64_t n : {16, 64, 1024, 4096}) b->Arg(n);
}

BENCHMARK(Fill)->Apply(blockSizes);
#if defined(__SSE2__) || defined(_M_X64)
BENCHMARK(StoreLimit)->Apply(blockSizes);
#endif
BENCHMARK(SerialChain)->Apply(blockSizes);
BENCHMARK(EnvRamp)->Apply(blockSizes);
BENCHMARK(EnvFall)->Apply(blockSizes);
BENCHMARK(EnvFinish)->Apply(blockSizes);
BENCHMARK(EnvHold)->Apply(blockSizes);
BENCHMARK(EnvRest)->Apply(blockSizes);
BENCHMARK(HostDefault)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's nanoseconds per item, for the goals.
class GoalReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const auto items = run.counters.find("items_per_second");
            if (items == run.counters.end() || items->second.value <= 0.0) continue;
            std::string name = run.run_name.str();
            m_nsPerItem[name] = 1e9 / items->second.value;
            const auto perInstance = run.counters.find("instance_block");
            if (perInstance != run.counters.end()) m_nsPerInstanceBlock[name] = perInstance->second.value * 1e9;
            const auto calls = run.counters.find("calls_per_block");
            if (calls != run.counters.end()) m_calls[name] = calls->second.value;
        }
    }

    // Prints the goals; returns false when one is measured and missed.
    bool printGoals() const {
        std::printf("\nGoals (ratios within this run):\n");
        bool met = true;
        auto ratio = [&](const std::string &name, const std::string &base, double limit) {
            const auto a = m_nsPerItem.find(name), b = m_nsPerItem.find(base);
            if (a == m_nsPerItem.end() || b == m_nsPerItem.end()) return;
            const double r = a->second / b->second;
            const bool ok = r <= limit;
            met = met && ok;
            std::printf("  %-16s %5.2f x %-16s (goal <= %.1f)  %s\n", name.c_str(), r, base.c_str(), limit,
                        ok ? "met" : "MISSED");
        };
        for (const char *fill : {"Fill", "StoreLimit"}) {
            const std::string f = fill;
            ratio("EnvHold/1024", f + "/1024", 1.3);
            ratio("EnvRest/1024", f + "/1024", 1.3);
            ratio("EnvRamp/1024", f + "/1024", 2.0);
            ratio("EnvFall/1024", f + "/1024", 2.0);
            ratio("EnvFinish/1024", f + "/1024", 2.0);
            ratio("EnvRamp/64", f + "/64", 4.0);
            ratio("EnvFall/64", f + "/64", 4.0);
        }
        for (const char *situation : {"ramping", "holding", "asleep"}) {
            const std::string one = std::string("Instances/1/") + situation;
            const std::string many = std::string("Instances/1024/") + situation;
            const auto a = m_nsPerInstanceBlock.find(one), b = m_nsPerInstanceBlock.find(many);
            if (a == m_nsPerInstanceBlock.end() || b == m_nsPerInstanceBlock.end()) continue;
            std::printf("  Instances %-8s %8.1f ns per instance and block at K=1, %8.1f at K=1024 (%.2f x)\n",
                        situation, a->second, b->second, b->second / a->second);
        }
        for (const auto &[name, calls] : m_calls) {
            if (name.find("asleep") == std::string::npos) continue;
            const bool ok = calls == 0.0;
            met = met && ok;
            std::printf("  %-22s %.3f process calls per instance and block (goal 0)  %s\n", name.c_str(), calls,
                        ok ? "met" : "MISSED");
        }
        return met;
    }

private:
    std::map<std::string, double> m_nsPerItem;
    std::map<std::string, double> m_nsPerInstanceBlock;
    std::map<std::string, double> m_calls;
};

} // namespace

int main(int argc, char **argv) {
    const char *situations[] = {"ramping", "holding", "asleep"};
    for (Situation situation : {Ramping, Holding, Asleep}) {
        for (int32_t k : {1, 64, 1024}) {
            const std::string name = "Instances/" + std::to_string(k) + "/" + situations[situation];
            benchmark::RegisterBenchmark(name.c_str(), [k, situation](benchmark::State &state) {
                Instances(state, k, situation);
            });
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.printGoals();
    return 0;
}
