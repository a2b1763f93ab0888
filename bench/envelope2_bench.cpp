// The second envelope against the first, in one run, as ratios: a straight
// stage with every new pin at its default (blocks of 64 and 1024), the held
// and resting calls before sleep (asleep, the host calls neither), and a
// curved stage's cost per frame. Both engines are driven straight through
// their process functions, with a host that answers every call with 0 but
// the second's count of pins: it is opened with them, as a host opens it,
// so that its trigger outputs announce ST_STATIC and are left as they are
// between triggers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "8stage_env1/eight_stage_env.h"
#include "8stage_env2/eight_stage_env2.h"
#include "goal_reporter.h"

namespace {

constexpr int32_t kMaxBlock = 4096;
const float kStep = static_cast<float>(1.0 / 88200.0); // a rate of 0 with the default 2 s scale

intptr_t PX_CDECL quietHost(PXModuleInterface *, int32_t, int32_t, int32_t, void *, float) { return 0; }
intptr_t PX_CDECL pinHost(PXModuleInterface *, int32_t opcode, int32_t, int32_t, void *, float) {
    return opcode == hostGetPinCount ? EightStageEnv2::kPinCount : 0;
}

void countFrames(benchmark::State &state, int64_t frames) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
}

// A block's buffer at a cache line's start, the same for both envelopes:
// where the heap happened to put a buffer decided which stores cross a line,
// and moved the first envelope's held call by a fifth from run to run.
struct Buffer {
    std::vector<float> storage = std::vector<float>(kMaxBlock + 16);
    float *data() {
        const auto p = reinterpret_cast<uintptr_t>(storage.data());
        return reinterpret_cast<float *>((p + 63u) & ~uintptr_t{63});
    }
};

struct First {
    EightStageEnv env{quietHost, 0};
    Buffer out;
    First() {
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

struct Second {
    EightStageEnv2 env{pinHost, 0};
    Buffer out, stage, end;
    Second() {
        env.envOut = out.data();
        env.stageOut = stage.data();
        env.endOut = end.data();
        env.setBlockSize(kMaxBlock);
        env.open();
        for (int32_t s = 1; s <= 8; ++s) env.stageStep(s) = kStep;
        for (int32_t s = 1; s <= 7; ++s) env.stageTarget(s) = 1.0f;
        env.staticCount = kMaxBlock;
    }
    // Every stage bent, by alternate signs.
    void bendAll() {
        for (int32_t s = 1; s <= 8; ++s) {
            const float k = (s % 2 == 0 ? -0.5f : 0.5f) * EightStageEnv2::kBendScale;
            const float size = k < 0.0f ? -k : k;
            env.bend[s] = EightStageEnv2::Bend{1.0f + size, 1.0f - size, 2.0f * size, 1, k < 0.0f ? 1 : 0};
        }
    }
};

template <typename M> void ramp(benchmark::State &state, M &m, void (*process)(void *, int32_t, int32_t)) {
    const auto n = static_cast<int32_t>(state.range(0));
    m.env.stage = 2;
    m.env.outputLevel = 0.5f;
    for (auto _ : state) {
        process(&m.env, 0, n);
        benchmark::ClobberMemory();
        if (m.env.outputLevel > 0.95f) m.env.outputLevel = 0.5f; // never reaches the target
    }
    countFrames(state, n);
}

void Env1Straight(benchmark::State &state) {
    First m;
    ramp(state, m, processEnvelope);
}

void Env2Straight(benchmark::State &state) {
    Second m;
    ramp(state, m, processEnvelope2);
}

// A curved stage 2 from 0.5 toward 1.0, every stage bent.
void Env2Curved(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    Second m;
    m.bendAll();
    m.env.stage = 2;
    m.env.outputLevel = 0.5f;
    m.env.segment = EightStageEnv2::Segment{0.5f, kStep / 0.5f, 0, 0};
    for (auto _ : state) {
        processEnvelope2(&m.env, 0, n);
        benchmark::ClobberMemory();
        if (m.env.segment.frames > 40000) m.env.segment.frames = 0; // never reaches the target
    }
    countFrames(state, n);
}

template <typename M>
void held(benchmark::State &state, M &m, void (*process)(void *, int32_t, int32_t), bool holding) {
    const auto n = static_cast<int32_t>(state.range(0));
    m.env.setProcessFunction(makeProcessFunctionHandle(process));
    if (holding) {
        m.env.stage = 3;
        m.env.sustainStage = 3;
        m.env.holding = 1;
        m.env.outputLevel = 0.75f;
    }
    for (auto _ : state) {
        m.env.staticCount = 1 << 30;
        process(&m.env, 0, n);
        benchmark::ClobberMemory();
    }
    countFrames(state, n);
}

void Env1Hold(benchmark::State &state) {
    First m;
    held(state, m, processHeld, true);
}
void Env2Hold(benchmark::State &state) {
    Second m;
    held(state, m, processHeld2, true);
}
void Env1Rest(benchmark::State &state) {
    First m;
    held(state, m, processHeld, false);
}
void Env2Rest(benchmark::State &state) {
    Second m;
    held(state, m, processHeld2, false);
}

BENCHMARK(Env1Straight)->Arg(64)->Arg(1024);
BENCHMARK(Env2Straight)->Arg(64)->Arg(1024);
BENCHMARK(Env2Curved)->Arg(64)->Arg(1024);
BENCHMARK(Env1Hold)->Arg(64)->Arg(1024);
BENCHMARK(Env2Hold)->Arg(64)->Arg(1024);
BENCHMARK(Env1Rest)->Arg(64)->Arg(1024);
BENCHMARK(Env2Rest)->Arg(64)->Arg(1024);

void ratio(const GoalReporter &r, const char *what, const std::string &a, const std::string &b, double goal) {
    const double *x = r.nsPerItem(a);
    const double *y = r.nsPerItem(b);
    if (x == nullptr || y == nullptr) return;
    const double q = *x / *y;
    std::printf("  %-44s %5.2fx  (goal at most %.1fx: %s)\n", what, q, goal, q <= goal ? "met" : "NOT met");
}

} // namespace

int main(int argc, char **argv) {
    return runWithGoals(argc, argv, [](const GoalReporter &r) {
        std::printf("\nThe second envelope against the first (each counts the frames of its calls):\n");
        for (const char *n : {"64", "1024"}) {
            const std::string suffix = std::string("/") + n;
            ratio(r, ("straight stage, blocks of " + std::string(n)).c_str(), "Env2Straight" + suffix,
                  "Env1Straight" + suffix, 1.1);
            ratio(r, ("held before sleep, blocks of " + std::string(n)).c_str(), "Env2Hold" + suffix,
                  "Env1Hold" + suffix, 1.1);
            ratio(r, ("at rest before sleep, blocks of " + std::string(n)).c_str(), "Env2Rest" + suffix,
                  "Env1Rest" + suffix, 1.1);
        }
        std::printf("  asleep, both cost nothing: the host calls neither\n");
        if (const double *c = r.nsPerItem("Env2Curved/1024"))
            std::printf("  every stage curved, blocks of 1024: %.3f ns a frame\n", *c);
    });
}
