// The second envelope against the first, in one run, as ratios: a straight
// stage with every new pin at its default (blocks of 64 and 1024), the held
// and resting calls before sleep (asleep, the host calls neither), and a
// curved stage's cost per frame. Both engines are driven straight through
// their process functions, with a host that answers every call with 0 but
// the second's count of pins: it is opened with them, as a host opens it,
// so that its trigger outputs announce ST_STATIC and are left as they are
// between triggers. Then whole notes through both, as a host plays them
// (Env1Note, Env2Note): what a note costs, gate handling and sleep included.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// A whole envelope as a host runs it: both modules opened with their pins
// at the same values (the second's new pins at their defaults), the inputs
// announced as a host announces them, a gate that rises and falls on block
// edges, the current process function called for every block until the
// module asks for sleep, and none after it until the next gate. Each
// iteration is one note and the rest after it, so the ratio weighs the
// straight, held and resting calls as a note does.
struct CycleHost {
    int32_t pinCount = 0;
    uint32_t clock = 0;
    bool asleep = false;
};
CycleHost g_cycle;

intptr_t PX_CDECL cycleHost(PXModuleInterface *, int32_t opcode, int32_t, int32_t, void *, float) {
    switch (opcode) {
    case hostGetPinCount: return g_cycle.pinCount;
    case hostGetSampleClock:
    case hostGetBlockStartClock: return static_cast<intptr_t>(g_cycle.clock);
    case hostSleep: g_cycle.asleep = true; return 0;
    default: return 0;
    }
}

struct Note {
    const char *name;
    int32_t sustainPoint;
    float rateVolts;
    double gateSeconds, seconds;
};
// The pins' defaults (every stage 2 s, no sustain): a one-second gate cuts
// the attack, the release runs from there. A pluck: fast stages, held at
// stage 3 for a quarter of a second.
constexpr Note kNotes[] = {{"defaults", 0, 0.0f, 1.0, 3.0}, {"pluck", 3, 8.0f, 0.25, 1.5}};
constexpr float kCycleRate = 48000.0f;

template <typename Env> class Played {
public:
    Played(int32_t pinCount, int32_t block, const Note &note) : m_block(block) {
        g_cycle = CycleHost{pinCount, 0, false};
        m_env.setSampleRate(kCycleRate);
        m_env.setBlockSize(block);
        m_buffers.resize(static_cast<size_t>(pinCount));
        for (int32_t i = 0; i < pinCount; ++i) {
            PXPinProperties p{};
            if (!m_env.getPinProperties(i, &p) || p.variable == nullptr) continue;
            if (p.datatype == DT_ENUM) {
                const int16_t v = static_cast<int16_t>(std::atoi(p.default_text));
                *static_cast<int16_t *>(p.variable) = static_cast<int16_t>(i == 1 ? note.sustainPoint : v);
                continue;
            }
            float *buf = m_buffers[static_cast<size_t>(i)].data();
            *static_cast<float **>(p.variable) = buf;
            if (p.direction != DR_IN) continue;
            float volts = static_cast<float>(std::atof(p.default_text));
            const std::string name = p.name;
            if (name == "Rate Scale (Secs)") volts = 2.0f;
            if (name.rfind("Rate ", 0) == 0 && name.size() == 6) volts = note.rateVolts;
            for (int32_t f = 0; f < block; ++f) buf[f] = volts / 10.0f;
            if (i == 0) m_gate = buf;
        }
        m_env.open();
        for (int32_t i = 0; i < pinCount; ++i) {
            PXPinProperties p{};
            if (m_env.getPinProperties(i, &p) && p.direction == DR_IN) m_env.pinAt(i)->receiveStatus(ST_STATIC);
        }
        m_onBlocks = static_cast<int64_t>(note.gateSeconds * kCycleRate) / block;
        m_blocks = static_cast<int64_t>(note.seconds * kCycleRate) / block;
    }
    // One note: the gate's rise, its fall, the rest; the frames run.
    int64_t play() {
        int64_t frames = 0;
        for (int64_t b = 0; b < m_blocks; ++b) {
            if (b == 0 || b == m_onBlocks) {
                m_gate[0] = b == 0 ? 1.0f : 0.0f;
                g_cycle.asleep = false;
                m_env.pinAt(0)->receiveStatus(ST_ONE_SHOT);
            }
            if (!g_cycle.asleep) {
                PXModuleInterface *record = m_env.interfaceRecord();
                record->process(record->object, 0, m_block);
                frames += m_block;
            }
            g_cycle.clock += static_cast<uint32_t>(m_block);
        }
        return frames;
    }

private:
    Env m_env{cycleHost, 0};
    int32_t m_block;
    std::vector<Buffer> m_buffers;
    float *m_gate = nullptr;
    int64_t m_onBlocks = 0, m_blocks = 0;
};

template <typename Env> void playNotes(benchmark::State &state, int32_t pinCount) {
    const auto block = static_cast<int32_t>(state.range(0));
    const Note &note = kNotes[state.range(1)];
    Played<Env> played(pinCount, block, note);
    int64_t frames = 0;
    for (auto _ : state) {
        frames += played.play();
        benchmark::ClobberMemory();
    }
    // Frames of the notes, asleep or not: the same count for both.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            (static_cast<int64_t>(note.seconds * kCycleRate) / block) * block);
    state.SetLabel(note.name);
    benchmark::DoNotOptimize(frames);
}

void Env1Note(benchmark::State &state) { playNotes<EightStageEnv>(state, 21); }
void Env2Note(benchmark::State &state) { playNotes<EightStageEnv2>(state, EightStageEnv2::kPinCount); }

BENCHMARK(Env1Straight)->Arg(64)->Arg(1024);
BENCHMARK(Env2Straight)->Arg(64)->Arg(1024);
BENCHMARK(Env2Curved)->Arg(64)->Arg(1024);
BENCHMARK(Env1Hold)->Arg(64)->Arg(1024);
BENCHMARK(Env2Hold)->Arg(64)->Arg(1024);
BENCHMARK(Env1Rest)->Arg(64)->Arg(1024);
BENCHMARK(Env2Rest)->Arg(64)->Arg(1024);
BENCHMARK(Env1Note)->ArgsProduct({{64, 1024}, {0, 1}});
BENCHMARK(Env2Note)->ArgsProduct({{64, 1024}, {0, 1}});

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
        for (const char *n : {"64", "1024"})
            for (int k = 0; k < 2; ++k) {
                const std::string args = std::string("/") + n + "/" + std::to_string(k);
                ratio(r, ("a note, " + std::string(kNotes[k].name) + ", blocks of " + n).c_str(), "Env2Note" + args,
                      "Env1Note" + args, 1.1);
            }
        std::printf("  asleep, both cost nothing: the host calls neither\n");
        if (const double *c = r.nsPerItem("Env2Curved/1024"))
            std::printf("  every stage curved, blocks of 1024: %.3f ns a frame\n", *c);
    });
}
