// What one envelope costs per sample, against the two limits of the machine:
// a fill (the store limit) and a serial chain of additions (the dependency
// limit), against the block-rate design a user might pick instead, and what
// many instances cost a host. Every benchmark counts the
// frames it produced as items. After the table the goals are checked as
// ratios within this run, since absolute times vary between machines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "8stage_env1/eight_stage_env.h"
#include "goal_reporter.h"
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

#if defined(__SSE2__) || defined(_M_X64)
// The design a user might pick instead at small blocks: the envelope
// evaluated once per 64 frames in a log domain (the level's log2 moves by a
// constant per period, so a stage is a straight line in decibels), with a
// linear gain ramp per sample between those points. Cheap per sample and
// per call, but neither exact nor able to meet a level at a given frame; a
// baseline for what a call costs, written as tight as the engine's ramps.
class BlockRateEnvelope {
public:
    static constexpr int32_t kPeriod = 64;

    // From `from` to `to` (both above 0) in `frames` frames.
    void start(float from, float to, int32_t frames) {
        m_log = std::log2(from);
        m_logTarget = std::log2(to);
        m_logStep = (m_logTarget - m_log) * static_cast<float>(kPeriod) / static_cast<float>(frames);
        m_gain = from;
        m_next = from;
        m_log = std::min(m_log + m_logStep, m_logTarget);
        m_after = exp2Fast(m_log);
        m_increment = 0.0f;
        m_left = 0;
    }

    // The state in locals for the block, as any block loop would keep it.
    // Out of line, as a host reaches any module's process function, and as
    // the benchmarks reach the envelope's.
    __attribute__((noinline)) void process(float *out, int32_t n) {
        float gain = m_gain, next = m_next, after = m_after, increment = m_increment, level = m_log;
        int32_t left = m_left;
        int32_t i = 0;
        while (i < n) {
            if (left == 0) {
                // Each point is converted one period ahead, so that the
                // ramp never waits for the conversion.
                gain = next; // no drift from the per-sample sums
                next = after;
                level = std::min(level + m_logStep, m_logTarget);
                after = exp2Fast(level);
                increment = (next - gain) * (1.0f / static_cast<float>(kPeriod));
                left = kPeriod;
            }
            const int32_t m = std::min(left, n - i);
            ramp(out + i, m, gain, increment);
            gain += static_cast<float>(m) * increment;
            left -= m;
            i += m;
        }
        m_gain = gain;
        m_next = next;
        m_after = after;
        m_increment = increment;
        m_log = level;
        m_left = left;
    }

    float gain() const { return m_gain; }

private:
    // 2^x to about 2e-7, from the exponent bits and a polynomial: no libm
    // call per period.
    static float exp2Fast(float x) {
        int32_t whole = static_cast<int32_t>(x);
        if (static_cast<float>(whole) > x) --whole;
        const float f = x - static_cast<float>(whole);
        const float p =
            1.0f + f * (0.6931472f + f * (0.2402265f + f * (0.05550411f + f * (0.009618129f + f * 0.001333355f))));
        return p * std::bit_cast<float>(static_cast<uint32_t>(whole + 127) << 23);
    }

    // out[j] = base + (j + 1) * increment: four lanes of four, each its own
    // chain of additions, as the engine's ramps.
    static void ramp(float *out, int32_t m, float base, float increment) {
        const __m128 b = _mm_set1_ps(base);
        const __m128 d = _mm_set1_ps(increment);
        const __m128 d16 = _mm_set1_ps(16.0f * increment);
        __m128 v0 = _mm_add_ps(b, _mm_mul_ps(_mm_setr_ps(1.0f, 2.0f, 3.0f, 4.0f), d));
        int32_t j = 0;
        if (m >= 16) {
            __m128 v1 = _mm_add_ps(b, _mm_mul_ps(_mm_setr_ps(5.0f, 6.0f, 7.0f, 8.0f), d));
            __m128 v2 = _mm_add_ps(b, _mm_mul_ps(_mm_setr_ps(9.0f, 10.0f, 11.0f, 12.0f), d));
            __m128 v3 = _mm_add_ps(b, _mm_mul_ps(_mm_setr_ps(13.0f, 14.0f, 15.0f, 16.0f), d));
            for (; j + 16 <= m; j += 16) {
                _mm_storeu_ps(out + j, v0);
                _mm_storeu_ps(out + j + 4, v1);
                _mm_storeu_ps(out + j + 8, v2);
                _mm_storeu_ps(out + j + 12, v3);
                v0 = _mm_add_ps(v0, d16);
                v1 = _mm_add_ps(v1, d16);
                v2 = _mm_add_ps(v2, d16);
                v3 = _mm_add_ps(v3, d16);
            }
        }
        for (; j + 4 <= m; j += 4) {
            _mm_storeu_ps(out + j, v0);
            v0 = _mm_add_ps(v0, _mm_set1_ps(4.0f * increment));
        }
        for (; j < m; ++j) out[j] = base + static_cast<float>(j + 1) * increment;
    }

    float m_log = 0.0f, m_logTarget = 0.0f, m_logStep = 0.0f;
    float m_gain = 0.0f, m_next = 0.0f, m_after = 0.0f, m_increment = 0.0f;
    int32_t m_left = 0;
};

// The block-rate envelope on EnvRamp's rise: 0.5 to 1.0 at kStep per frame.
void BlockRate(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    std::vector<float> out(kMaxBlock);
    const auto frames = static_cast<int32_t>(0.5f / kStep);
    BlockRateEnvelope envelope;
    envelope.start(0.5f, 1.0f, frames);
    for (auto _ : state) {
        envelope.process(out.data(), n);
        benchmark::ClobberMemory();
        if (envelope.gain() > 0.95f) envelope.start(0.5f, 1.0f, frames);
    }
    countFrames(state, n);
}
#endif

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
            host->setEnum(1, 1);     // sustain at stage 1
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
    state.counters["instance_block"] = benchmark::Counter(
        static_cast<double>(k), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["calls_per_block"] =
        benchmark::Counter(static_cast<double>(after - calls) /
                           static_cast<double>(std::max<int64_t>(state.iterations(), 1)) / static_cast<double>(k));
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
#if defined(__SSE2__) || defined(_M_X64)
BENCHMARK(BlockRate)->Apply(blockSizes);
#endif
BENCHMARK(HostDefault)->Unit(benchmark::kMillisecond);

// Prints the goals; returns false when one is measured and missed.
bool printGoals(const GoalReporter &reporter) {
    std::printf("\nGoals (ratios within this run):\n");
    bool met = true;
    auto ratio = [&](const std::string &name, const std::string &base, double limit) {
        const double *a = reporter.nsPerItem(name), *b = reporter.nsPerItem(base);
        if (a == nullptr || b == nullptr) return;
        const double r = *a / *b;
        const bool ok = r <= limit;
        met = met && ok;
        std::printf("  %-16s %5.2f x %-16s (goal <= %.2f)  %s\n", name.c_str(), r, base.c_str(), limit,
                    ok ? "met" : "MISSED");
    };
    // The engine against the store limit: a ramp has its stores and
    // little else, a hold or the rest its stores alone.
    for (const char *env : {"EnvRamp", "EnvFall", "EnvFinish"}) {
        const std::string e = env;
        ratio(e + "/16", "StoreLimit/16", 4.0);
        ratio(e + "/64", "StoreLimit/64", 2.5);
        ratio(e + "/1024", "StoreLimit/1024", 1.3);
    }
    for (const char *env : {"EnvHold", "EnvRest"}) {
        const std::string e = env;
        ratio(e + "/16", "StoreLimit/16", 1.5);
        ratio(e + "/64", "StoreLimit/64", 1.5);
        ratio(e + "/1024", "StoreLimit/1024", 1.3);
    }
    // Against the block-rate envelope: no slower at small blocks, and
    // at 1024 frames the baseline at least 1.5 times the engine.
    for (const char *env : {"EnvRamp", "EnvFall"}) {
        const std::string e = env;
        ratio(e + "/16", "BlockRate/16", 1.0);
        ratio(e + "/64", "BlockRate/64", 1.0);
        ratio(e + "/1024", "BlockRate/1024", 1.0 / 1.5);
    }
    for (const char *situation : {"ramping", "holding", "asleep"}) {
        const std::string one = std::string("Instances/1/") + situation;
        const std::string many = std::string("Instances/1024/") + situation;
        const double *a = reporter.counter(one, "instance_block"), *b = reporter.counter(many, "instance_block");
        if (a == nullptr || b == nullptr) continue;
        // The counter is in seconds per instance and block.
        std::printf("  Instances %-8s %8.1f ns per instance and block at K=1, %8.1f at K=1024 (%.2f x)\n", situation,
                    *a * 1e9, *b * 1e9, *b / *a);
    }
    for (const char *name : {"Instances/1/asleep", "Instances/1024/asleep", "Instances/64/asleep"}) {
        const double *counted = reporter.counter(name, "calls_per_block");
        if (counted == nullptr) continue;
        const double calls = *counted;
        const bool ok = calls == 0.0;
        met = met && ok;
        std::printf("  %-22s %.3f process calls per instance and block (goal 0)  %s\n", name, calls,
                    ok ? "met" : "MISSED");
    }
    return met;
}

} // namespace

int main(int argc, char **argv) {
    const char *situations[] = {"ramping", "holding", "asleep"};
    for (Situation situation : {Ramping, Holding, Asleep}) {
        for (int32_t k : {1, 64, 1024}) {
            const std::string name = "Instances/" + std::to_string(k) + "/" + situations[situation];
            benchmark::RegisterBenchmark(name.c_str(),
                                         [k, situation](benchmark::State &state) { Instances(state, k, situation); });
        }
    }
    return runWithGoals(argc, argv, [](const GoalReporter &reporter) { printGoals(reporter); });
}
