// What JTB_Vca1's process call costs per frame against a plain multiply
// loop over the same buffers (out[i] = a[i] * b[i]): the audio and the gain
// moving, the level constant, for each response; the level moving too; and
// the audio alone. The module runs through the host core's instance, set up
// as a host sets it up, and each process call is the host's call of the
// installed function. After the table the goals are checked as ratios
// within this run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "goal_reporter.h"
#include "pxhost/core/instance.h"
#include "pxhost/core/module_library.h"
#include "vca1/tests/vca_linked.h"
#include "vca1/vca.h"

namespace {

constexpr int32_t kMaxBlock = 4096;

// A small generator, so that the buffers hold the same samples in every run.
struct Noise {
    uint32_t state = 12345u;
    float next(float lo, float hi) {
        state = state * 1664525u + 1013904223u;
        return lo + (hi - lo) * static_cast<float>(state >> 8) * 0x1p-24f;
    }
};

void countFrames(benchmark::State &state, int64_t frames) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
}

// Out of line, as a host reaches a module's process function.
__attribute__((noinline)) void multiply(const float *a, const float *b, float *out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void Multiply(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    std::vector<float> a(kMaxBlock), b(kMaxBlock), out(kMaxBlock);
    Noise noise;
    for (int32_t i = 0; i < kMaxBlock; ++i) {
        a[static_cast<size_t>(i)] = noise.next(-1.0f, 1.0f);
        b[static_cast<size_t>(i)] = noise.next(0.0f, 1.0f);
    }
    for (auto _ : state) {
        multiply(a.data(), b.data(), out.data(), n);
        benchmark::ClobberMemory();
    }
    countFrames(state, n);
}

enum Moving : int64_t { AudioAndGain, AudioGainAndLevel, AudioAlone };

void vca(benchmark::State &state, int16_t response, Moving moving) {
    const auto n = static_cast<int32_t>(state.range(0));
    pxhost::InstanceOptions options;
    options.sampleRate = 48000.0f;
    options.blockSize = kMaxBlock;
    pxhost::Instance host(vcatest::linkedLibrary(), options);
    host.setEnum(Vca::kResponse, response);
    host.setStreamed(Vca::kAudioIn);
    if (moving != AudioAlone) host.setStreamed(Vca::kGainIn);
    if (moving == AudioGainAndLevel) host.setStreamed(Vca::kLevel);
    if (moving == AudioAlone) host.setValue(Vca::kGainIn, 0.7f);
    Noise noise;
    for (int32_t i = 0; i < kMaxBlock; ++i) {
        host.buffer(Vca::kAudioIn)[i] = noise.next(-1.0f, 1.0f);
        if (moving != AudioAlone) host.buffer(Vca::kGainIn)[i] = noise.next(0.0f, 1.0f);
        if (moving == AudioGainAndLevel) host.buffer(Vca::kLevel)[i] = noise.next(0.5f, 1.0f);
    }
    host.open();
    host.announceInitialStatus();
    PXModuleInterface *record = host.record();
    if (record->process != vcaProcessMoving) {
        state.SkipWithError("the VCA did not install its moving function");
        return;
    }
    for (auto _ : state) {
        record->process(record->object, 0, n);
        benchmark::ClobberMemory();
    }
    countFrames(state, n);
}

void VcaLinear(benchmark::State &state) { vca(state, Vca::kLinear, AudioAndGain); }
void VcaExponential(benchmark::State &state) { vca(state, Vca::kExponential, AudioAndGain); }
void VcaLinearLevel(benchmark::State &state) { vca(state, Vca::kLinear, AudioGainAndLevel); }
void VcaExponentialLevel(benchmark::State &state) { vca(state, Vca::kExponential, AudioGainAndLevel); }
void VcaAudioAlone(benchmark::State &state) { vca(state, Vca::kLinear, AudioAlone); }

// Three repetitions, the goals taken from their medians: the loop and the
// module run a few seconds apart, on a machine others may share.
constexpr int kRepetitions = 3;
const std::string kRepeats = "/repeats:" + std::to_string(kRepetitions);

void blockSizes(benchmark::internal::Benchmark *b) {
    for (int64_t n : {64, 1024}) b->Arg(n);
    b->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
}

BENCHMARK(Multiply)->Apply(blockSizes);
BENCHMARK(VcaLinear)->Apply(blockSizes);
BENCHMARK(VcaExponential)->Apply(blockSizes);
BENCHMARK(VcaLinearLevel)->Apply(blockSizes);
BENCHMARK(VcaExponentialLevel)->Apply(blockSizes);
BENCHMARK(VcaAudioAlone)->Apply(blockSizes);

void printGoals(const GoalReporter &reporter) {
    std::printf("\nGoals (ratios within this run):\n");
    auto ratio = [&](const std::string &name, const std::string &base, double limit) {
        const double *a = reporter.nsPerItem(name + kRepeats), *b = reporter.nsPerItem(base + kRepeats);
        if (a == nullptr || b == nullptr) return;
        const double r = *a / *b;
        if (limit > 0.0)
            std::printf("  %-24s %5.2f x %-14s (goal <= %.2f)  %s   [%.3f ns/frame against %.3f]\n", name.c_str(), r,
                        base.c_str(), limit, r <= limit ? "met" : "MISSED", *a, *b);
        else
            std::printf("  %-24s %5.2f x %-14s (reported)         [%.3f ns/frame against %.3f]\n", name.c_str(), r,
                        base.c_str(), *a, *b);
    };
    // The linear response with the audio and the gain moving is the
    // multiply loop's work and a clamp: at most half as dear again.
    for (const char *n : {"64", "1024"}) {
        const std::string base = std::string("Multiply/") + n;
        ratio(std::string("VcaLinear/") + n, base, 1.5);
        ratio(std::string("VcaExponential/") + n, base, 0.0);
        ratio(std::string("VcaLinearLevel/") + n, base, 0.0);
        ratio(std::string("VcaExponentialLevel/") + n, base, 0.0);
        ratio(std::string("VcaAudioAlone/") + n, base, 0.0);
    }
}

} // namespace

int main(int argc, char **argv) { return runWithGoals(argc, argv, printGoals); }
