// What the input signals cost a sample: each generator filling blocks of
// 1024 frames at 48 kHz, and the resampler from 44.1 to 48 kHz and from 96
// to 48 kHz. Frames are counted as items, so the table shows samples a
// second; 48 k items/s is real time. The goals, printed after the table:
// a sine at most 3 ns a sample, saw and square at most 5 ns.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "goal_reporter.h"

#include "pxhost/signal/generators.h"
#include "pxhost/signal/resampler.h"

namespace {

using namespace pxhost::signal;

constexpr int32_t kBlock = 1024;

void generator(benchmark::State &state, SignalSpec::Kind kind) {
    SignalSpec spec;
    spec.kind = kind;
    spec.frequencyHz = kind == SignalSpec::Kind::Noise || kind == SignalSpec::Kind::Dc ? 0.0 : 440.0;
    spec.amplitudeVolts = 5.0;
    Generator g(spec, 48000.0);
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        g.fill(out.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

void resampler(benchmark::State &state, double from, double to) {
    std::vector<float> in(static_cast<size_t>(from) * 20, 0.25f);
    std::vector<float> out(kBlock);
    Resampler r(in.data(), in.size(), from, to);
    for (auto _ : state) {
        r.fill(out.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

BENCHMARK_CAPTURE(generator, sine, SignalSpec::Kind::Sine);
BENCHMARK_CAPTURE(generator, saw, SignalSpec::Kind::Saw);
BENCHMARK_CAPTURE(generator, square, SignalSpec::Kind::Square);
BENCHMARK_CAPTURE(generator, noise, SignalSpec::Kind::Noise);
BENCHMARK_CAPTURE(generator, impulse, SignalSpec::Kind::Impulse);
BENCHMARK_CAPTURE(generator, dc, SignalSpec::Kind::Dc);
BENCHMARK_CAPTURE(resampler, from_44100_to_48000, 44100.0, 48000.0);
BENCHMARK_CAPTURE(resampler, from_96000_to_48000, 96000.0, 48000.0);

void printGoals(const GoalReporter &reporter) {
    std::printf("\nGoals (within this run):\n");
    const struct {
        const char *name;
        double goal;
    } goals[] = {{"generator/sine", 3.0}, {"generator/saw", 5.0}, {"generator/square", 5.0}};
    for (const auto &g : goals)
        if (const double *ns = reporter.nsPerItem(g.name))
            std::printf("  %-18s %6.2f ns a sample (goal <= %.0f)  %s\n", g.name, *ns, g.goal,
                        *ns <= g.goal ? "met" : "MISSED");
}

} // namespace

int main(int argc, char **argv) { return runWithGoals(argc, argv, printGoals); }
