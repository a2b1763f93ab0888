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
// - Frame-by-frame additions, the same operations as the plain engine, cover
//   everything else: binade crossings, the frame that meets the target, NaN
//   and infinite values, and levels below 2^-100 (which keeps subnormal
//   arithmetic, and with it the host's flush-to-zero setting, out of the
//   runs).
//
// The analysis assumes the default rounding mode, round to nearest.
#include <bit>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "EightStageEnv.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define PX_ENGINE_SSE2 1
#else
#define PX_ENGINE_SSE2 0
#endif

extern "C" {

void PX_CDECL processEnvelope(void *object, int32_t start, int32_t count) {
    static_cast<EightStageEnv *>(object)->renderEnvelope(start, count);
}

void PX_CDECL processHeld(void *object, int32_t start, int32_t count) {
    static_cast<EightStageEnv *>(object)->renderHeld(start, count);
}

} // extern "C"

namespace {

// A float's place in value order, as an integer: consecutive floats of one
// sign differ by 1, and +0 and -0 meet at 0. Not for NaN.
int64_t orderKey(float x) {
    const uint32_t u = std::bit_cast<uint32_t>(x);
    return (u >> 31) != 0 ? -static_cast<int64_t>(u & 0x7fffffffu) : static_cast<int64_t>(u);
}

void fill(float *out, int32_t n, float value) {
    int32_t i = 0;
#if PX_ENGINE_SSE2
    const __m128 v = _mm_set1_ps(value);
    for (; i + 16 <= n; i += 16) {
        _mm_storeu_ps(out + i, v);
        _mm_storeu_ps(out + i + 4, v);
        _mm_storeu_ps(out + i + 8, v);
        _mm_storeu_ps(out + i + 12, v);
    }
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, v);
#endif
    for (; i < n; ++i) out[i] = value;
}

// out[i] = base + (i + 1) * delta for i in [0, n). The caller guarantees that
// each of these values is a float, so every product and sum is exact, and so
// is each lane's running sum.
void ramp(float *out, int32_t n, float base, float delta) {
    int32_t i = 0;
#if PX_ENGINE_SSE2
    const __m128 d = _mm_set1_ps(delta);
    __m128 v0 = _mm_add_ps(_mm_set1_ps(base), _mm_mul_ps(_mm_setr_ps(1.0f, 2.0f, 3.0f, 4.0f), d));
    if (n >= 16) {
        const __m128 d4 = _mm_set1_ps(4.0f * delta);
        const __m128 d16 = _mm_set1_ps(16.0f * delta);
        __m128 v1 = _mm_add_ps(v0, d4);
        __m128 v2 = _mm_add_ps(v1, d4);
        __m128 v3 = _mm_add_ps(v2, d4);
        for (; i + 16 <= n; i += 16) {
            _mm_storeu_ps(out + i, v0);
            _mm_storeu_ps(out + i + 4, v1);
            _mm_storeu_ps(out + i + 8, v2);
            _mm_storeu_ps(out + i + 12, v3);
            // Lanes past the run may overshoot the binade and round; they are
            // never stored.
            v0 = _mm_add_ps(v0, d16);
            v1 = _mm_add_ps(v1, d16);
            v2 = _mm_add_ps(v2, d16);
            v3 = _mm_add_ps(v3, d16);
        }
    }
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_ps(out + i, v0);
        v0 = _mm_add_ps(v0, _mm_set1_ps(4.0f * delta));
    }
#endif
    for (; i < n; ++i) out[i] = base + static_cast<float>(i + 1) * delta;
}

// What keeps a stage going: the level stays below its target, above it, or
// (stage 8) at or above zero.
enum class Bound { Below, Above, NonNegative };

// How many of the next `limit` frames, each adding `change` to `level`, stay
// inside the level's binade without ending the stage; their common exact
// increment goes to `delta`. 0 when the next frame has to be done by hand.
int32_t binadeRun(float level, float change, Bound bound, float target, int32_t limit, float &delta) {
    const uint32_t ux = std::bit_cast<uint32_t>(level);
    const int32_t ex = static_cast<int32_t>((ux >> 23) & 0xffu);
    if (ex < 27 || ex == 0xff) return 0; // below 2^-100, infinite or NaN

    const uint32_t uc = std::bit_cast<uint32_t>(change);
    const int32_t ec = static_cast<int32_t>((uc >> 23) & 0xffu);
    if (ec == 0 || ec == 0xff) return 0; // zero, subnormal, infinite or NaN
    const uint32_t kc = (uc & 0x7fffffu) | 0x800000u;

    // change / ulp = kc / 2^shift, rounded to nearest: d ulps per frame.
    const int32_t shift = ex - ec;
    if (shift < 1) return 0; // at least half a binade per frame
    if (shift > 24) return 0; // under half an ulp: a frame by hand shows the stall
    uint32_t d = kc >> shift;
    const uint32_t rest = kc & ((1u << shift) - 1u);
    const uint32_t half = 1u << (shift - 1);
    if (rest > half) {
        ++d;
    } else if (rest == half) {
        if ((ux & 1u) != 0) return 0; // a tie from an odd level
        d += d & 1u;                  // from an even level: to the even neighbour, every frame
    }
    if (d == 0) return 0;

    // Ulps to spare before the level leaves its binade: growing in
    // magnitude it may reach the last float below 2^(e+1); shrinking, the
    // exact difference must stay at or above 2^e, so it may reach 2^e + u.
    const bool grows = ((ux ^ uc) >> 31) == 0;
    const uint32_t field = ux & 0x7fffffu;
    const int64_t room = grows ? static_cast<int64_t>(0x7fffffu - field) : static_cast<int64_t>(field) - 1;
    // Every quotient below is of numbers under 2^24: 32-bit division, which
    // some processors do several times faster than 64-bit.
    const int64_t dd = d;
    int64_t n = limit;
    if (n * dd > room) n = room < dd ? 0 : static_cast<uint32_t>(room) / d;
    if (n <= 0) return 0;

    // The stage must not end within the run. The levels are monotone, so the
    // run's last frame is its closest approach to the bound.
    const bool up = (uc >> 31) == 0;
    const int64_t k0 = orderKey(level);
    switch (bound) {
    case Bound::Below: {
        if (!(target == target)) return 0;
        const int64_t kt = orderKey(target);
        if (up) {
            if (k0 + n * dd >= kt) n = kt - k0 - 1 < 0 ? 0 : static_cast<uint32_t>(kt - k0 - 1) / d;
        } else if (k0 - dd >= kt) {
            return 0;
        }
        break;
    }
    case Bound::Above: {
        if (!(target == target)) return 0;
        const int64_t kt = orderKey(target);
        if (!up) {
            if (k0 - n * dd <= kt) n = k0 - kt - 1 < 0 ? 0 : static_cast<uint32_t>(k0 - kt - 1) / d;
        } else if (k0 + dd <= kt) {
            return 0;
        }
        break;
    }
    case Bound::NonNegative:
        if ((ux >> 31) != 0) return 0; // a negative level ends stage 8 by hand
        break;
    }
    if (n <= 0) return 0;

    const float ulp = ex >= 24 ? std::bit_cast<float>(static_cast<uint32_t>(ex - 23) << 23)
                               : std::bit_cast<float>(1u << (ex - 1));
    delta = (up ? static_cast<float>(d) : -static_cast<float>(d)) * ulp;
    return static_cast<int32_t>(n);
}

enum class Kind { Attack, Rise, Fall, Release };

// One frame of a stage, as the plain engine does it; true when the stage ends.
template <Kind K> bool frame(float &level, float step, float target) {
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
template <Kind K> int32_t runStage(float *out, int32_t n, float &level, float step, float target, bool &ended) {
    constexpr bool adds = K == Kind::Attack || K == Kind::Rise;
    constexpr Bound bound = K == Kind::Release ? Bound::NonNegative
                            : K == Kind::Fall  ? Bound::Above
                                               : Bound::Below;
    const float change = adds ? step : -step;
    int32_t i = 0;
    while (i < n) {
        float delta = 0.0f;
        const int32_t run = binadeRun(level, change, bound, target, n - i, delta);
        if (run > 0) {
            ramp(out + i, run, level, delta);
            level = level + static_cast<float>(run) * delta;
            i += run;
            continue;
        }
        const uint32_t before = std::bit_cast<uint32_t>(level);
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

void EightStageEnv::renderEnvelope(int32_t start, int32_t count) {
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
                p += runStage<Kind::Attack>(out + p, count - p, level, step, target, ended);
                // Needed only for the stage's last frame in this block.
                attackFraction = target == 0.0f ? 1.0f : level / target;
            } else if (target > level) {
                p += runStage<Kind::Rise>(out + p, count - p, level, step, target, ended);
            } else {
                p += runStage<Kind::Fall>(out + p, count - p, level, step, target, ended);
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
            p += runStage<Kind::Release>(out + p, count - p, level, stage8Step, 0.0f, ended);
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

void EightStageEnv::renderHeld(int32_t start, int32_t count) {
    renderEnvelope(start, count);
    // Saturates rather than overflow in a hold that outlasts 2^31 frames.
    const int64_t left = static_cast<int64_t>(staticCount) - count;
    staticCount = left < INT32_MIN ? INT32_MIN : static_cast<int32_t>(left);
    if (staticCount <= 0) callHost(hostSleep);
}
