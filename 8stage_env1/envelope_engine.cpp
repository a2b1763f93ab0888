// The envelope engine: processEnvelope and processHeld.
//
// The output must be exactly what a frame-by-frame engine produces, where each
// frame adds (or subtracts) the stage's step to a 32-bit level and compares
// the stored result with the target. This one works in runs instead:
//
// - A stage is dispatched once per run of frames, not once per frame, and the
//   level lives in a local that no output store can alias.
// - A constant output (hold, rest, an out-of-range stage, a step too small to
//   move the level) is a fill.
// - Inside one binade [2^e, 2^(e+1)) every float is a multiple of one ulp u,
//   so while the level and the exact sum stay inside it, rounding
//   `level + step` moves the level by the same whole number of ulps each
//   frame: d = step / u rounded to nearest. The run is then
//   level0 + i * (d * u), every term exact in float, computed four lanes at a
//   time. A step whose remainder is exactly half an ulp rounds to even, which
//   depends on the level's last bit; from an even level the increment is the
//   even neighbour and stays so, from an odd one a single frame by hand makes
//   it even.
// - The analysis depends only on the level's sign and binade, the step and
//   the target, so it is kept (EightStageEnv::RunMemo) and a block that the
//   kept run covers costs a few compares: the common case of a host calling
//   block after block in one stage. The level is then the only value carried
//   from block to block; the increment comes from the memo.
// - Frame-by-frame additions, the same operations as the plain engine, cover
//   everything else: binade crossings, the frame that meets the target, NaN
//   and infinite values, and levels below 2^-100 (which keeps subnormal
//   arithmetic, and with it the host's flush-to-zero setting, out of the
//   runs).
//
// The analysis assumes the default rounding mode, round to nearest.
#include <bit>
#include <cstdint>
#include <cstring>

#include "eight_stage_env.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define PX_ENGINE_SSE2 1
#else
#define PX_ENGINE_SSE2 0
#endif

#if defined(__GNUC__)
#define PX_ENGINE_INLINE inline __attribute__((always_inline))
#define PX_ENGINE_NOINLINE __attribute__((noinline))
// The process functions start on a cache line, so that their loops sit the
// same way in every program that links them, whatever comes before.
#define PX_ENGINE_ALIGNED __attribute__((aligned(64)))
#else
#define PX_ENGINE_INLINE inline
#define PX_ENGINE_NOINLINE
#define PX_ENGINE_ALIGNED
#endif

namespace {

using RunMemo = EightStageEnv::RunMemo;

// A float's place in value order, as an integer: consecutive floats of one
// sign differ by 1, and +0 and -0 meet at 0. Not for NaN.
PX_ENGINE_INLINE int64_t orderKey(float x) {
    const uint32_t u = std::bit_cast<uint32_t>(x);
    return (u >> 31) != 0 ? -static_cast<int64_t>(u & 0x7fffffffu) : static_cast<int64_t>(u);
}

PX_ENGINE_INLINE void fill(float *out, int32_t n, float value) {
#if PX_ENGINE_SSE2
    if (n >= 4) {
        __m128 v = _mm_set1_ps(value);
#if defined(__GNUC__)
        // An opaque value: a fill of a known 0.0 would become a call to
        // memset, and with it register saves on every path of the caller.
        __asm__("" : "+x"(v));
#endif
        int32_t i = 0;
        for (; i + 16 <= n; i += 16) {
            _mm_storeu_ps(out + i, v);
            _mm_storeu_ps(out + i + 4, v);
            _mm_storeu_ps(out + i + 8, v);
            _mm_storeu_ps(out + i + 12, v);
        }
        for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, v);
        // The last few frames as one store that overlaps frames already written.
        if (i < n) _mm_storeu_ps(out + n - 4, v);
        return;
    }
#endif
    // Written out, for the same reason.
    for (; n >= 4; n -= 4, out += 4) {
        out[0] = value;
        out[1] = value;
        out[2] = value;
        out[3] = value;
    }
    if (n > 0) out[0] = value;
    if (n > 1) out[1] = value;
    if (n > 2) out[2] = value;
}

// out[i] = base + (i + 1) * delta for i in [0, n). The caller guarantees that
// each of these values is a float and that (i + 1) * delta is exact, so every
// product and sum is exact, and so is each lane's running sum.
PX_ENGINE_INLINE void ramp(float *out, int32_t n, float base, float delta) {
    int32_t i = 0;
#if PX_ENGINE_SSE2
    if (n >= 4) {
        const __m128 b = _mm_set1_ps(base);
        const __m128 d = _mm_set1_ps(delta);
        const __m128 four = _mm_set1_ps(4.0f);
        __m128 k = _mm_setr_ps(1.0f, 2.0f, 3.0f, 4.0f);
        if (n >= 32) {
            // Eight lanes of four, each its own chain of additions, so that
            // the loop runs at the store rate rather than the adder's latency.
            const __m128 d32 = _mm_set1_ps(32.0f * delta);
            const __m128 k4 = _mm_add_ps(k, four);
            const __m128 k8 = _mm_add_ps(k4, four);
            const __m128 k12 = _mm_add_ps(k8, four);
            const __m128 k16 = _mm_add_ps(k12, four);
            const __m128 k20 = _mm_add_ps(k16, four);
            const __m128 k24 = _mm_add_ps(k20, four);
            const __m128 k28 = _mm_add_ps(k24, four);
            __m128 v0 = _mm_add_ps(b, _mm_mul_ps(k, d));
            __m128 v1 = _mm_add_ps(b, _mm_mul_ps(k4, d));
            __m128 v2 = _mm_add_ps(b, _mm_mul_ps(k8, d));
            __m128 v3 = _mm_add_ps(b, _mm_mul_ps(k12, d));
            __m128 v4 = _mm_add_ps(b, _mm_mul_ps(k16, d));
            __m128 v5 = _mm_add_ps(b, _mm_mul_ps(k20, d));
            __m128 v6 = _mm_add_ps(b, _mm_mul_ps(k24, d));
            __m128 v7 = _mm_add_ps(b, _mm_mul_ps(k28, d));
            do {
                _mm_storeu_ps(out + i, v0);
                _mm_storeu_ps(out + i + 4, v1);
                _mm_storeu_ps(out + i + 8, v2);
                _mm_storeu_ps(out + i + 12, v3);
                _mm_storeu_ps(out + i + 16, v4);
                _mm_storeu_ps(out + i + 20, v5);
                _mm_storeu_ps(out + i + 24, v6);
                _mm_storeu_ps(out + i + 28, v7);
                // Lanes past the run may overshoot the binade and round; they
                // are never stored.
                v0 = _mm_add_ps(v0, d32);
                v1 = _mm_add_ps(v1, d32);
                v2 = _mm_add_ps(v2, d32);
                v3 = _mm_add_ps(v3, d32);
                v4 = _mm_add_ps(v4, d32);
                v5 = _mm_add_ps(v5, d32);
                v6 = _mm_add_ps(v6, d32);
                v7 = _mm_add_ps(v7, d32);
                i += 32;
            } while (i + 32 <= n);
            k = _mm_add_ps(k, _mm_set1_ps(static_cast<float>(i)));
        }
        // The rest, fewer than 32 frames, from the base again: i stays below
        // 2^24, so k is exact.
        __m128 v = _mm_add_ps(b, _mm_mul_ps(k, d));
        const __m128 d4 = _mm_mul_ps(four, d);
        for (; i + 4 <= n; i += 4) {
            _mm_storeu_ps(out + i, v);
            v = _mm_add_ps(v, d4);
        }
        if (i < n) {
            const __m128 last = _mm_add_ps(_mm_set1_ps(static_cast<float>(n - 4)), _mm_setr_ps(1.0f, 2.0f, 3.0f, 4.0f));
            _mm_storeu_ps(out + n - 4, _mm_add_ps(b, _mm_mul_ps(last, d)));
        }
        return;
    }
#endif
    for (; i < n; ++i) out[i] = base + static_cast<float>(i + 1) * delta;
}

// What keeps a stage going: the level stays below its target, above it, or
// (stage 8) at or above zero.
enum Bound : uint32_t { Below = 0, Above = 1, NonNegative = 2 };

constexpr int64_t kFar = int64_t{1} << 40; // beyond every float's order key

PX_ENGINE_INLINE uint32_t signatureOf(uint32_t levelBits, uint32_t bound) { return (levelBits >> 23) | bound << 9; }

// Analyses the runs of frames from levels of `levelBits`' sign and binade,
// each frame adding `change`, under `bound`, into `m`. A run is told by its
// position s, the level's order key for a rising level and its negation for
// a falling one, so that s grows by d every frame: a run may start at
// s >= startMin and end at s <= end. Where no run is possible startMin is
// out of reach, and every frame is done by hand.
PX_ENGINE_NOINLINE void analyse(RunMemo &m, uint32_t levelBits, float change, uint32_t bound, float target) {
    const uint32_t ux = levelBits;
    const uint32_t uc = std::bit_cast<uint32_t>(change);
    m.signature = signatureOf(ux, bound);
    m.change = uc;
    m.target = std::bit_cast<uint32_t>(target);
    m.startMin = INT64_MAX;
    m.parity = 0;
    m.d = 0;
    m.reciprocal = 0;
    m.shift = 0;
    m.end = 0;
    m.flip = 0;
    m.delta = 0.0f;

    const int32_t ex = static_cast<int32_t>((ux >> 23) & 0xffu);
    if (ex < 27 || ex == 0xff) return; // below 2^-100, infinite or NaN
    const int32_t ec = static_cast<int32_t>((uc >> 23) & 0xffu);
    if (ec == 0 || ec == 0xff) return; // zero, subnormal, infinite or NaN
    const uint32_t kc = (uc & 0x7fffffu) | 0x800000u;

    // change / ulp = kc / 2^shift, rounded to nearest: d ulps per frame.
    const int32_t shift = ex - ec;
    if (shift < 1) return;  // at least half a binade per frame
    if (shift > 24) return; // under half an ulp: a frame by hand shows the stall
    uint32_t d = kc >> shift;
    const uint32_t rest = kc & ((1u << shift) - 1u);
    const uint32_t half = 1u << (shift - 1);
    uint32_t parity = 0;
    if (rest > half) {
        ++d;
    } else if (rest == half) {
        parity = 1;  // a tie from an odd level: a frame by hand first
        d += d & 1u; // from an even level: to the even neighbour, every frame
    }
    if (d == 0) return;

    // The keys the levels may take inside the binade: growing in magnitude
    // a level may reach the last float below 2^(e+1); shrinking, the exact
    // difference must stay at or above 2^e, so it may reach 2^e + u.
    const bool negative = (ux >> 31) != 0;
    const bool up = (uc >> 31) == 0;
    const int64_t low = static_cast<int64_t>(static_cast<uint32_t>(ex) << 23 | 1u);
    const int64_t high = static_cast<int64_t>(static_cast<uint32_t>(ex) << 23 | 0x7fffffu);
    int64_t hiKey = negative ? -low : high;
    int64_t loKey = negative ? -high : low;
    // Only the binade edge the level moves toward can be met.
    if (up) loKey = -kFar;
    else hiKey = kFar;

    // Every level of the run must keep the stage going. (The bounds are
    // written out rather than std::min and std::max: an instance of those
    // that a build leaves out of line would be exported from the module.)
    switch (bound) {
    case Below: {
        if (!(target == target)) return;
        const int64_t last = orderKey(target) - 1;
        if (last < hiKey) hiKey = last;
        break;
    }
    case Above: {
        if (!(target == target)) return;
        const int64_t first = orderKey(target) + 1;
        if (first > loKey) loKey = first;
        break;
    }
    default:
        if (negative) return; // a negative level ends stage 8 by hand
        break;
    }

    // The first frame's level is s0 + d, the run's last s0 + n * d.
    const int64_t dd = d;
    // In s = (up ? key : -key) the run starts at s0 >= startMin and ends at
    // s <= end. Within one sign and binade s is the mantissa field, or its
    // complement when the level shrinks, plus a constant: the memo keeps
    // that position u, two instructions from the level's bits.
    const bool grows = negative == !up;
    m.flip = grows ? 0u : 0x7fffffu;
    const int64_t s0 = up ? orderKey(std::bit_cast<float>(ux)) : -orderKey(std::bit_cast<float>(ux));
    const int64_t offset = s0 - static_cast<int64_t>((ux ^ m.flip) & 0x7fffffu);
    m.end = (up ? hiKey : -loKey) - offset;
    m.startMin = (up ? loKey : -hiKey) - dd - offset;
    m.parity = parity;
    m.d = d;
    // floor(room / d) for every room below 2^24 as one multiplication and a
    // shift (the reciprocal with 25 bits), off the division's latency.
    const uint32_t l = d <= 1 ? 0 : static_cast<uint32_t>(32 - std::countl_zero(d - 1));
    m.shift = 24 + l;
    m.reciprocal = static_cast<uint32_t>(((uint64_t{1} << m.shift) + d - 1) / d);
    const float ulp = std::bit_cast<float>(static_cast<uint32_t>(ex - 23) << 23);
    m.delta = (up ? static_cast<float>(d) : -static_cast<float>(d)) * ulp;
}

// Whole frames of d positions in `room`: positions inside one binade, so
// room is below 2^23.
PX_ENGINE_INLINE int32_t framesTo(const RunMemo &m, int64_t room) {
    if (room < static_cast<int64_t>(m.d)) return 0;
    const uint64_t product = static_cast<uint64_t>(static_cast<uint32_t>(room)) * m.reciprocal;
    return static_cast<int32_t>(product >> m.shift);
}

// How many of the next `limit` frames from `level` the kept run covers;
// 0 when the next frame has to be done by hand.
PX_ENGINE_INLINE int32_t runFrames(const RunMemo &m, float level, int32_t limit) {
    const uint32_t ux = std::bit_cast<uint32_t>(level);
    if ((ux & m.parity) != 0) return 0;
    const int64_t s = (ux ^ m.flip) & 0x7fffffu;
    if (s < m.startMin) return 0;
    const int64_t dd = m.d;
    if (s + limit * dd <= m.end) return limit;
    return framesTo(m, m.end - s);
}

enum class Kind { Attack, Rise, Fall, Release };

// One frame of a stage, as the plain engine does it; true when the stage ends.
template <Kind K> PX_ENGINE_INLINE bool frame(float &level, float step, float target) {
    if constexpr (K == Kind::Attack) {
        level = level + step;
        if (level > target) level = target;
        return !(level < target || level > target);
    } else if constexpr (K == Kind::Rise) {
        level = level + step;
        if (level >= target) level = target;
        return !(level < target || level > target);
    } else if constexpr (K == Kind::Fall) {
        level = level - step;
        if (!(level > target)) level = target;
        return !(level < target || level > target);
    } else {
        const float next = level - step;
        if (!(next >= 0.0f)) return true;
        level = next;
        return false;
    }
}

// Runs frames of one stage into out[0, n) until the stage ends or n frames
// are done, and returns the frames done. When the stage ends, `ended` is set
// and the ending frame's sample is left to the caller.
template <Kind K>
int32_t runStage(RunMemo &memo, float *out, int32_t n, float &level, float step, float target, bool &ended) {
    constexpr bool adds = K == Kind::Attack || K == Kind::Rise;
    constexpr uint32_t bound = K == Kind::Release ? NonNegative : K == Kind::Fall ? Above : Below;
    const float change = adds ? step : -step;
    const uint32_t changeBits = std::bit_cast<uint32_t>(change);
    const uint32_t targetBits = std::bit_cast<uint32_t>(target);
    int32_t i = 0;
    while (i < n) {
        const uint32_t before = std::bit_cast<uint32_t>(level);
        if (memo.signature != signatureOf(before, bound) || memo.change != changeBits || memo.target != targetBits)
            analyse(memo, before, change, bound, target);
        const int32_t run = runFrames(memo, level, n - i);
        if (run > 0) {
            ramp(out + i, run, level, memo.delta);
            level = level + static_cast<float>(run) * memo.delta;
            i += run;
            continue;
        }
        if (frame<K>(level, step, target)) {
            ended = true;
            return i + 1;
        }
        out[i++] = level;
        // A frame that leaves the level as it was leaves it so for good: the
        // next frame starts from the same level with the same step.
        if (std::bit_cast<uint32_t>(level) == before) {
            fill(out + i, n - i, level);
            return n;
        }
    }
    return n;
}

} // namespace

extern "C" {

PX_ENGINE_ALIGNED void PX_CDECL processEnvelope(void *object, int32_t start, int32_t count) {
    static_cast<EightStageEnv *>(object)->renderEnvelope(start, count);
}

PX_ENGINE_ALIGNED void PX_CDECL processHeld(void *object, int32_t start, int32_t count) {
    static_cast<EightStageEnv *>(object)->renderHeld(start, count);
}

} // extern "C"

// One call in a moving stage, the common case written out: the part of the
// block that the kept run covers, then, where the run ends inside the block,
// the frame after it by hand with the stage's own operations, and the hold
// when that frame begins it. Everything else (no kept run for this level, a
// stage that goes on, the stage after this one) is left to renderRuns, called
// last for the frames still to do, so that this path makes no call it has to
// come back from.
template <int KindNumber>
PX_ENGINE_INLINE void EightStageEnv::renderInStage(int32_t start, int32_t count, float step, float target) {
    constexpr Kind K = static_cast<Kind>(KindNumber);
    constexpr bool adds = K == Kind::Attack || K == Kind::Rise;
    constexpr uint32_t bound = K == Kind::Release ? NonNegative : K == Kind::Fall ? Above : Below;
    const float change = adds ? step : -step;
    float level = outputLevel;
    const RunMemo &m = runMemo;
    const uint32_t ux = std::bit_cast<uint32_t>(level);
    if (signatureOf(ux, bound) != m.signature || std::bit_cast<uint32_t>(change) != m.change ||
        std::bit_cast<uint32_t>(target) != m.target || (ux & m.parity) != 0) {
        renderRuns(start, count);
        return;
    }
    const int64_t s = (ux ^ m.flip) & 0x7fffffu;
    const int64_t dd = m.d;
    if (s < m.startMin) {
        renderRuns(start, count);
        return;
    }
    float *const out = envOut + start;
    if (s + count * dd <= m.end) {
        ramp(out, count, level, m.delta);
        level = level + static_cast<float>(count) * m.delta;
        outputLevel = level;
        if constexpr (K == Kind::Attack) attackFraction = target == 0.0f ? 1.0f : level / target;
        return;
    }
    const int64_t room = m.end - s;
    const int32_t n = framesTo(m, room);
    ramp(out, n, level, m.delta);
    level = level + static_cast<float>(n) * m.delta;
    // The run ends here: the next frame crosses a binade edge or the bound.
    const bool ended = frame<K>(level, step, target);
    if constexpr (K == Kind::Attack) attackFraction = target == 0.0f ? 1.0f : level / target;
    if constexpr (K == Kind::Release) {
        if (ended) {
            outputLevel = 0.0f;
            stage = 0;
            attackFraction = 0.0f;
            out[n] = 0.0f;
            renderRuns(start + n + 1, count - n - 1); // at rest, and the request after the block
            return;
        }
    } else if (ended) {
        outputLevel = level;
        if (sustainStage == stage) {
            beginHold(out + n, count - n, level);
            return;
        }
        ++stage;
        out[n] = level;
        if (n + 1 < count) renderRuns(start + n + 1, count - n - 1);
        return;
    }
    outputLevel = level;
    out[n] = level;
    if (n + 1 < count) renderRuns(start + n + 1, count - n - 1);
}

// The frame that begins the hold and the held frames after it. The host is
// told during that frame, with the state as it stands then.
PX_ENGINE_NOINLINE PX_ENGINE_ALIGNED void EightStageEnv::beginHold(float *out, int32_t count, float level) {
    holding = 1;
    if (m_processFunction.function != processHeld) install(processHeld);
    fill(out, count, level);
}

PX_ENGINE_ALIGNED void EightStageEnv::renderEnvelope(int32_t start, int32_t count) {
    const int32_t st = stage;
    if (count > 0) {
        if (st == 8) {
            renderInStage<static_cast<int>(Kind::Release)>(start, count, stage8Step, 0.0f);
            return;
        }
        if (st >= 1 && st <= 7 && holding == 0) {
            const StageSetting &setting = stageSettings[st - 1];
            if (st == 1) renderInStage<static_cast<int>(Kind::Attack)>(start, count, setting.step, setting.target);
            else if (setting.target > outputLevel)
                renderInStage<static_cast<int>(Kind::Rise)>(start, count, setting.step, setting.target);
            else renderInStage<static_cast<int>(Kind::Fall)>(start, count, setting.step, setting.target);
            return;
        }
    }
    renderRuns(start, count);
}

PX_ENGINE_NOINLINE PX_ENGINE_ALIGNED void EightStageEnv::renderRuns(int32_t start, int32_t count) {
    float level = outputLevel;
    int32_t st = stage;
    float *const out = envOut + start;
    int32_t p = 0;
    while (p < count) {
        if (st >= 1 && st <= 7) {
            if (holding != 0) {
                fill(out + p, count - p, level);
                break;
            }
            const float step = stageStep(st);
            const float target = stageTarget(st);
            bool ended = false;
            if (st == 1) {
                p += runStage<Kind::Attack>(runMemo, out + p, count - p, level, step, target, ended);
                // Needed only for the stage's last frame in this block.
                attackFraction = target == 0.0f ? 1.0f : level / target;
            } else if (target > level) {
                p += runStage<Kind::Rise>(runMemo, out + p, count - p, level, step, target, ended);
            } else {
                p += runStage<Kind::Fall>(runMemo, out + p, count - p, level, step, target, ended);
            }
            if (ended) {
                if (sustainStage == st) {
                    // The host is told during the frame that begins the hold,
                    // with the state as it stands then.
                    outputLevel = level;
                    stage = st;
                    holding = 1;
                    install(processHeld);
                } else {
                    ++st;
                }
                out[p - 1] = level;
            }
        } else if (st == 8) {
            bool ended = false;
            p += runStage<Kind::Release>(runMemo, out + p, count - p, level, stage8Step, 0.0f, ended);
            if (ended) {
                level = 0.0f;
                st = 0;
                attackFraction = 0.0f;
                out[p - 1] = level;
            }
        } else {
            level = 0.0f;
            fill(out + p, count - p, level);
            break;
        }
    }
    outputLevel = level;
    stage = st;
    // At rest the output is 0.0 for good; install does nothing once
    // processHeld is in place.
    if (st == 0 && level == 0.0f) install(processHeld);
}

PX_ENGINE_INLINE void EightStageEnv::countHeld(int32_t count) {
    // Saturates rather than overflow in a hold that outlasts 2^31 frames.
    const int64_t left = static_cast<int64_t>(staticCount) - count;
    staticCount = left < INT32_MIN ? INT32_MIN : static_cast<int32_t>(left);
    if (staticCount <= 0) callHost(hostSleep);
}

PX_ENGINE_ALIGNED void EightStageEnv::renderHeld(int32_t start, int32_t count) {
    // The two constant situations processHeld is installed for, written
    // here without the general engine; anything else goes through it.
    const int32_t st = stage;
    if (count > 0 && st >= 1 && st <= 7 && holding != 0) {
        fill(envOut + start, count, outputLevel);
    } else if (count > 0 && st == 0 && m_processFunction.function == processHeld) {
        outputLevel = 0.0f;
        fill(envOut + start, count, 0.0f);
    } else {
        renderHeldInGeneral(start, count);
        return;
    }
    countHeld(count);
}

PX_ENGINE_NOINLINE void EightStageEnv::renderHeldInGeneral(int32_t start, int32_t count) {
    processEnvelope(this, start, count);
    countHeld(count);
}
