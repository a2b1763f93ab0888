// What pxhost's per-sample scan of a render's output (peak, range, NaN and
// infinities, for the summary and the warnings) costs, against what the
// engine itself costs for the same frames. The goal, checked as a ratio
// within this run: the scan at most twice the engine.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "8stage_env1/eight_stage_env.h"
#include "goal_reporter.h"
#include "pxhost/output/output_scan.h"

namespace {

constexpr int32_t kMaxBlock = 1024;
const float kStep = static_cast<float>(1.0 / 88200.0); // a rate of 0 with the default 2 s scale

intptr_t PX_CDECL quietHost(PXModuleInterface *, int32_t, int32_t, int32_t, void *, float) { return 0; }

void countFrames(benchmark::State &state, int64_t framesPerIteration) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * framesPerIteration);
}

// The engine on a ramp that never meets its target: its dearest steady work.
void EngineRamp(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    EightStageEnv env{quietHost, 0};
    std::vector<float> out(kMaxBlock);
    env.envOut = out.data();
    env.setBlockSize(kMaxBlock);
    for (int32_t s = 1; s <= 8; ++s) env.stageStep(s) = kStep;
    for (int32_t s = 1; s <= 7; ++s) env.stageTarget(s) = 1.0f;
    env.stage = 2;
    env.holding = 0;
    env.sustainStage = 0;
    env.attackFraction = 0.0f;
    env.staticCount = kMaxBlock;
    env.outputLevel = 0.5f;
    for (auto _ : state) {
        processEnvelope(&env, 0, n);
        benchmark::ClobberMemory();
        if (env.outputLevel > 0.95f) env.outputLevel = 0.5f;
    }
    countFrames(state, n);
}

// The scan of one block of output, in the first-level cache as the
// engine's block is when a render scans it. On a rising ramp the scan also
// searches the block for the frame of its peak, since the peak grows in
// every block: its dearest case.
void scan(benchmark::State &state, bool rising) {
    const auto n = static_cast<int32_t>(state.range(0));
    std::vector<float> output(static_cast<size_t>(n));
    for (size_t i = 0; i < output.size(); ++i) output[i] = rising ? 0.5f + static_cast<float>(i) * kStep : 0.75f;
    pxhost::output::ChannelStats stats;
    uint64_t frame = 0;
    for (auto _ : state) {
        if (rising) stats.seen = false; // as if the peak so far were lower
        pxhost::output::scanBlock(stats, frame, output.data(), n);
        benchmark::DoNotOptimize(stats);
        frame += static_cast<uint64_t>(n);
    }
    countFrames(state, n);
}

void SummaryScanRising(benchmark::State &state) { scan(state, true); }
void SummaryScanFlat(benchmark::State &state) { scan(state, false); }

BENCHMARK(EngineRamp)->Arg(64)->Arg(1024);
BENCHMARK(SummaryScanRising)->Arg(64)->Arg(1024);
BENCHMARK(SummaryScanFlat)->Arg(64)->Arg(1024);

void printGoals(const GoalReporter &reporter) {
    std::printf("\nGoals (ratios within this run):\n");
    for (const char *n : {"64", "1024"}) {
        for (const char *scan : {"SummaryScanRising", "SummaryScanFlat"}) {
            const std::string name = std::string(scan) + "/" + n, base = std::string("EngineRamp/") + n;
            const double *a = reporter.nsPerItem(name), *b = reporter.nsPerItem(base);
            if (a == nullptr || b == nullptr) continue;
            const double r = *a / *b;
            std::printf("  %-22s %5.2f x %-15s (goal <= 2.0)  %s\n", name.c_str(), r, base.c_str(),
                        r <= 2.0 ? "met" : "MISSED");
        }
    }
}

} // namespace

int main(int argc, char **argv) { return runWithGoals(argc, argv, printGoals); }
