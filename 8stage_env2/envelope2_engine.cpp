// The second envelope's engine: processEnvelope2 and processHeld2.
//
// Straight stages are the first envelope's, exactly: the same frame-by-frame
// rule, computed in the same exact runs (a copy of 8stage_env1's engine
// helpers, kept apart so that the first envelope's engine never changes
// with this one). See 8stage_env1/envelope_engine.cpp for why the runs are
// exact.
//
// A curved stage is closed-form: its i-th frame from the level L0 at which
// it began, toward target T, with bend k (|k| <= 0.95), is
//     x = float(i) * dx,  dx = step / |T - L0|   (the straight stage's time)
//     g(y) = (a * y) / (b + c * y),  a = 1 + |k|, b = 1 - |k|, c = 2 |k|
//     k > 0: level = L0 + (T - L0) * g(x)
//     k < 0: level = T + (L0 - T) * g(1 - x)   (the mirror image)
// and the stage's last frame, the first with x >= 1, outputs T itself. Both
// are f(x) = (1 + k) x / (1 - k + 2 k x) of the way from L0 to T; written so,
// every term of g's denominator is positive and nothing cancels. Every
// operation is one IEEE single-precision operation in this order (no libm,
// no contraction), so the bits are the same on every target; four frames go
// at a time where SSE2 is there, the same operations lane by lane.
//
// Trigger outputs are written in stretches between the frames at which
// stages end. A rise is announced ST_RUNNING stamped with its own frame; the
// fall ST_STATIC at the first frame of the first call that starts low. Both
// stay true whether a host takes a stamp at its frame or moves it to the
// start of the call it came in (a promise moved earlier is never broken).
// Under ST_STATIC announced before a call, the call leaves the frames of a
// trigger output that hold 0.0 from our own writes at the same address as
// they are (EightStageEnv2::Quiet): between triggers the common calls write
// "Env Out" alone, as the first envelope writes its one output.
#include <bit>
#include <cstdint>
#include <cstring>

#include "eight_stage_env2.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define PX_ENGINE_SSE2 1
#else
#define PX_ENGINE_SSE2 0
#endif

// Eight lanes where the machine has AVX2, chosen when the library loads, as
// the VCA does: fills and exact ramps give the same bits at either width,
// and the wide stores halve the stores of a block. The three outputs every
// call writes are store-bound, so the width is what sets their cost.
// PX_ENGINE_NO_AVX2 builds the four lanes alone, for the tests.
#if PX_ENGINE_SSE2 && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(PX_ENGINE_NO_AVX2)
#include <immintrin.h>
#define PX_ENGINE_AVX2 1
#define PX_ENGINE_AVX2_CODE __attribute__((target("avx2")))
#else
#define PX_ENGINE_AVX2 0
#endif

#if defined(__GNUC__)
#define PX_ENGINE_INLINE inline __attribute__((always_inline))
#define PX_ENGINE_NOINLINE __attribute__((noinline))
#define PX_ENGINE_ALIGNED __attribute__((aligned(64)))
#else
#define PX_ENGINE_INLINE inline
#define PX_ENGINE_NOINLINE
#define PX_ENGINE_ALIGNED
#endif

namespace {

using RunMemo = EightStageEnv2::RunMemo;

// A float's place in value order, as an integer: consecutive floats of one
// sign differ by 1, and +0 and -0 meet at 0. Not for NaN.
PX_ENGINE_INLINE int64_t orderKey(float x) {
    const uint32_t u = std::bit_cast<uint32_t>(x);
    return (u >> 31) != 0 ? -static_cast<int64_t>(u & 0x7fffffffu) : static_cast<int64_t>(u);
}

PX_ENGINE_INLINE void fillNarrow(float *out, int32_t n, float value) {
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
PX_ENGINE_INLINE void rampNarrow(float *out, int32_t n, float base, float delta) {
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

#if PX_ENGINE_AVX2
// At load, not in a process call.
const bool kAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);

// Frames before out's first 32-byte boundary: the wide stores after them
// are aligned, as a store across two cache lines costs two.
PX_ENGINE_INLINE int32_t framesToAlign(const float *out) {
    return static_cast<int32_t>((0u - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out))) & 31u) >> 2;
}

// fillNarrow eight lanes at a time; n >= 8.
PX_ENGINE_INLINE PX_ENGINE_AVX2_CODE void fillWideBody(float *out, int32_t n, float value) {
    __m256 v = _mm256_set1_ps(value);
    __asm__("" : "+x"(v));
    // The frames up to the boundary as one store that the aligned ones overlap.
    _mm256_storeu_ps(out, v);
    int32_t i = framesToAlign(out);
    for (; i + 32 <= n; i += 32) {
        _mm256_storeu_ps(out + i, v);
        _mm256_storeu_ps(out + i + 8, v);
        _mm256_storeu_ps(out + i + 16, v);
        _mm256_storeu_ps(out + i + 24, v);
    }
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, v);
    if (i < n) _mm256_storeu_ps(out + n - 8, v);
}

// rampNarrow eight lanes at a time, the same exact values; n >= 8. Every
// value is exact however it is reached, so stores that overlap agree.
PX_ENGINE_INLINE PX_ENGINE_AVX2_CODE void rampWideBody(float *out, int32_t n, float base, float delta) {
    const __m256 b = _mm256_set1_ps(base);
    const __m256 d = _mm256_set1_ps(delta);
    const __m256 eight = _mm256_set1_ps(8.0f);
    const __m256 first = _mm256_setr_ps(1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f);
    _mm256_storeu_ps(out, _mm256_add_ps(b, _mm256_mul_ps(first, d)));
    int32_t i = framesToAlign(out);
    __m256 k = _mm256_add_ps(first, _mm256_set1_ps(static_cast<float>(i)));
    if (i + 32 <= n) {
        // Four chains of eight lanes, each its own chain of additions.
        const __m256 d32 = _mm256_set1_ps(32.0f * delta);
        const __m256 k8 = _mm256_add_ps(k, eight);
        const __m256 k16 = _mm256_add_ps(k8, eight);
        const __m256 k24 = _mm256_add_ps(k16, eight);
        __m256 v0 = _mm256_add_ps(b, _mm256_mul_ps(k, d));
        __m256 v1 = _mm256_add_ps(b, _mm256_mul_ps(k8, d));
        __m256 v2 = _mm256_add_ps(b, _mm256_mul_ps(k16, d));
        __m256 v3 = _mm256_add_ps(b, _mm256_mul_ps(k24, d));
        const int32_t from = i;
        do {
            _mm256_storeu_ps(out + i, v0);
            _mm256_storeu_ps(out + i + 8, v1);
            _mm256_storeu_ps(out + i + 16, v2);
            _mm256_storeu_ps(out + i + 24, v3);
            // Lanes past the run may overshoot the binade and round; they
            // are never stored.
            v0 = _mm256_add_ps(v0, d32);
            v1 = _mm256_add_ps(v1, d32);
            v2 = _mm256_add_ps(v2, d32);
            v3 = _mm256_add_ps(v3, d32);
            i += 32;
        } while (i + 32 <= n);
        k = _mm256_add_ps(k, _mm256_set1_ps(static_cast<float>(i - from)));
    }
    // The rest from the base again, as in rampNarrow.
    __m256 v = _mm256_add_ps(b, _mm256_mul_ps(k, d));
    const __m256 d8 = _mm256_mul_ps(eight, d);
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(out + i, v);
        v = _mm256_add_ps(v, d8);
    }
    if (i < n) {
        const __m256 last = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(n - 8)), first);
        _mm256_storeu_ps(out + n - 8, _mm256_add_ps(b, _mm256_mul_ps(last, d)));
    }
}

// The calls out of the narrow code.
PX_ENGINE_NOINLINE PX_ENGINE_AVX2_CODE void fillWide(float *out, int32_t n, float value) {
    fillWideBody(out, n, value);
}
PX_ENGINE_NOINLINE PX_ENGINE_AVX2_CODE void rampWide(float *out, int32_t n, float base, float delta) {
    rampWideBody(out, n, base, delta);
}
#endif

PX_ENGINE_INLINE void fill(float *out, int32_t n, float value) {
#if PX_ENGINE_AVX2
    if (n >= 8 && kAvx2) {
        fillWide(out, n, value);
        return;
    }
#endif
    fillNarrow(out, n, value);
}

PX_ENGINE_INLINE void ramp(float *out, int32_t n, float base, float delta) {
#if PX_ENGINE_AVX2
    if (n >= 8 && kAvx2) {
        rampWide(out, n, base, delta);
        return;
    }
#endif
    rampNarrow(out, n, base, delta);
}

// "Env Out" alone in a call that leaves the triggers as they are, at
// `value` (the common ramp chooses the same way in renderEnvelope). The
// wide call pays for itself from about a hundred frames on; below that the
// narrow stores inline cost as little and the call saves nothing.
// Unused where the build has no wide path (WebAssembly).
[[maybe_unused]] constexpr int32_t kWideFrames = 128;

PX_ENGINE_INLINE void envFill(float *env, int32_t n, float value) {
#if PX_ENGINE_AVX2
    if (n >= kWideFrames && kAvx2) {
        fillWide(env, n, value);
        return;
    }
#endif
    fillNarrow(env, n, value);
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

using Bend = EightStageEnv2::Bend;
using Segment = EightStageEnv2::Segment;

// Past this many frames a curved stage's phase stops counting (and stalls).
constexpr int32_t kMaxSegmentFrames = 0x7fffff00;

PX_ENGINE_INLINE void beginSegment(Segment &seg, float level, float step, float target) {
    // |span| by its sign bit, so that -0.0 gives +0.0 (and dx +infinity).
    const float distance = std::bit_cast<float>(std::bit_cast<uint32_t>(target - level) & 0x7fffffffu);
    seg.from = level;
    seg.dx = step / distance; // a distance of 0 gives infinity: the stage ends in its first frame
    seg.frames = 0;
    seg.fresh = 0;
}

// Frames of a curved stage into out[0, n) until it ends or n are done;
// returns the frames done, with `ended` set when the last of them was the
// stage's last frame (which outputs the target).
int32_t runCurve(float *out, int32_t n, float &level, Segment &seg, const Bend &bend, float target, bool &ended) {
    const bool mirrored = bend.mirrored != 0;
    const float origin = mirrored ? target : seg.from;
    const float span = mirrored ? seg.from - target : target - seg.from;
    const float dx = seg.dx;
    int32_t k = seg.frames;
    int32_t i = 0;
#if PX_ENGINE_SSE2
    const __m128 vOrigin = _mm_set1_ps(origin), vSpan = _mm_set1_ps(span), vDx = _mm_set1_ps(dx);
    const __m128 vA = _mm_set1_ps(bend.a), vB = _mm_set1_ps(bend.b), vC = _mm_set1_ps(bend.c);
    const __m128 one = _mm_set1_ps(1.0f);
    __m128i index = _mm_add_epi32(_mm_set1_epi32(k), _mm_setr_epi32(1, 2, 3, 4));
    const __m128i four = _mm_set1_epi32(4);
    while (i + 4 <= n && k < kMaxSegmentFrames - 4) {
        const __m128 x = _mm_mul_ps(_mm_cvtepi32_ps(index), vDx);
        if (_mm_movemask_ps(_mm_cmplt_ps(x, one)) != 0xf) break;
        const __m128 y = mirrored ? _mm_sub_ps(one, x) : x;
        const __m128 g = _mm_div_ps(_mm_mul_ps(vA, y), _mm_add_ps(vB, _mm_mul_ps(vC, y)));
        _mm_storeu_ps(out + i, _mm_add_ps(vOrigin, _mm_mul_ps(vSpan, g)));
        index = _mm_add_epi32(index, four);
        k += 4;
        i += 4;
    }
    if (i > 0) level = out[i - 1];
#endif
    for (; i < n; ++i) {
        if (k < kMaxSegmentFrames) ++k;
        const float x = static_cast<float>(k) * dx;
        if (!(x < 1.0f)) {
            level = target;
            out[i] = target;
            seg.frames = k;
            ended = true;
            return i + 1;
        }
        const float y = mirrored ? 1.0f - x : x;
        level = origin + span * ((bend.a * y) / (bend.b + bend.c * y));
        out[i] = level;
    }
    seg.frames = k;
    return n;
}

using Quiet = EightStageEnv2::Quiet;

// One trigger output over one call of `buffer`'s frames from `start`:
// written up to `written`, in stretches. `staticBefore`: the output was
// under ST_STATIC as the call began, so that the frames its Quiet covers may
// be left as they are until the call's first trigger; pin is null where the
// module has no pins to announce on, and then leaves nothing.
class PulseWriter {
public:
    PulseWriter(EightStageEnv2::Pulse &pulse, Quiet &quiet, float *buffer, int32_t start, PXPin *pin, uint32_t clock,
                int32_t length, bool staticBefore)
        : m_pulse(pulse), m_quiet(quiet), m_out(buffer + start), m_start(start), m_pin(pin), m_clock(clock),
          m_length(length) {
        if (quiet.buffer != buffer) {
            quiet.buffer = pin != nullptr ? buffer : nullptr;
            quiet.upTo = 0;
        }
        if (staticBefore && quiet.buffer != nullptr && quiet.upTo > start) m_leave = quiet.upTo - start;
    }

    // Frames [written, to): high while the pulse lasts, then 0.0.
    PX_ENGINE_INLINE void writeTo(int32_t to) {
        if (m_pulse.left > 0) {
            const int32_t room = to - m_written;
            const int32_t high = m_pulse.left < room ? m_pulse.left : room;
            if (high > 0 && m_firstHigh < 0) m_firstHigh = m_written;
            fill(m_out + m_written, high, 1.0f);
            m_pulse.left -= high;
            m_written += high;
        }
        if (m_written < to) {
            const int32_t from = m_written > m_leave ? m_written : m_leave;
            if (from < to) fill(m_out + from, to - from, 0.0f);
            m_written = to;
        }
    }
    // A trigger at frame `at`: high from there for the pulse's length, and
    // ST_RUNNING from there on, so that every later frame is written.
    void fire(int32_t at) {
        writeTo(at);
        m_leave = 0;
        if (m_pulse.running == 0 && m_pin != nullptr)
            m_pin->sendStatus(m_clock + static_cast<uint32_t>(at), ST_RUNNING);
        m_pulse.running = 1;
        m_pulse.left = m_length;
        ++m_pulse.fires;
    }
    // After writeTo(count): how far from position 0 the buffer holds 0.0.
    void finish(int32_t count) {
        Quiet &q = m_quiet;
        if (q.buffer == nullptr || m_start > q.upTo) return; // a gap before this call's frames
        if (m_firstHigh >= 0) q.upTo = m_start + m_firstHigh;
        else if (m_start + count > q.upTo) q.upTo = m_start + count;
    }

private:
    EightStageEnv2::Pulse &m_pulse;
    Quiet &m_quiet;
    float *m_out;
    int32_t m_start;
    PXPin *m_pin;
    uint32_t m_clock;
    int32_t m_length;
    int32_t m_written = 0;
    int32_t m_leave = 0;      // frames [0, m_leave) of the call hold 0.0 already
    int32_t m_firstHigh = -1; // the call's first frame written 1.0
};

// How far stage 1 has gone, for the gate's fall to scale the later levels
// by. From 0 V it is the first envelope's level / target, within [0, 1] by
// itself. From another level (a retrigger from the current level, stage 1
// again in a loop) the quotient may be anything, infinite toward a tiny
// target: there it is held to [0, 1], so that a fall during a re-attack
// scales the release down as far as the level reached, never up.
PX_ENGINE_INLINE float fractionOf(float level, float target, int32_t fromZero) {
    if (target == 0.0f) return 1.0f;
    const float f = level / target;
    if (fromZero != 0) return f;
    if (!(f > 0.0f)) return 0.0f;
    return f < 1.0f ? f : 1.0f;
}

PX_ENGINE_INLINE bool quiet(const EightStageEnv2::Pulse &p) { return p.left == 0 && p.running == 0; }

} // namespace

extern "C" {

PX_ENGINE_ALIGNED void PX_CDECL processEnvelope2(void *object, int32_t start, int32_t count) {
    static_cast<EightStageEnv2 *>(object)->renderEnvelope(start, count);
}

PX_ENGINE_ALIGNED void PX_CDECL processHeld2(void *object, int32_t start, int32_t count) {
    static_cast<EightStageEnv2 *>(object)->renderHeld(start, count);
}

} // extern "C"

// A trigger that ended before this call: its output is 0.0 from this call's
// first frame on, until the next rise.
PX_ENGINE_NOINLINE void EightStageEnv2::settlePulses() {
    const uint32_t clock = SampleClock();
    if (stagePulse.running != 0 && stagePulse.left == 0) {
        stagePulse.running = 0;
        if (pinCount() >= kPinCount) pinAt(kStageOutPin)->sendStatus(clock, ST_STATIC);
    }
    if (endPulse.running != 0 && endPulse.left == 0) {
        endPulse.running = 0;
        if (pinCount() >= kPinCount) pinAt(kEndOutPin)->sendStatus(clock, ST_STATIC);
    }
}

// Where both triggers stay quiet and may be left as they are, and a new
// quietUpTo once a call has written them.
void EightStageEnv2::noteQuiet() {
    quietStage = stageQuiet.buffer;
    quietEnd = endQuiet.buffer;
    const bool quietNow = (stagePulse.left | stagePulse.running | endPulse.left | endPulse.running) == 0;
    quietUpTo = 0;
    if (quietNow && quietStage != nullptr && quietEnd != nullptr)
        quietUpTo = stageQuiet.upTo < endQuiet.upTo ? stageQuiet.upTo : endQuiet.upTo;
}

// The common call written out: a straight stage that the kept run covers
// for the whole block, with both triggers left as they are. Everything else
// goes through renderRuns.
PX_ENGINE_ALIGNED void EightStageEnv2::renderEnvelope(int32_t start, int32_t count) {
    const int32_t st = stage;
    if (count > 0 && st >= 1 && st <= 8 && holding == 0 && bend[st].curved == 0 && triggersLeft(start, count)) {
        const float level = outputLevel;
        const float step = stageStep(st);
        const float target = st == 8 ? 0.0f : stageTarget(st);
        const bool adds = st != 8 && ((st == 1 && attackUp != 0) || target > level);
        const uint32_t bound = st == 8 ? NonNegative : adds ? Below : Above;
        const float change = adds ? step : -step;
        const RunMemo &m = runMemo;
        const uint32_t ux = std::bit_cast<uint32_t>(level);
        if (signatureOf(ux, bound) == m.signature && std::bit_cast<uint32_t>(change) == m.change &&
            std::bit_cast<uint32_t>(target) == m.target && (ux & m.parity) == 0) {
            const int64_t s = (ux ^ m.flip) & 0x7fffffu;
            if (s >= m.startMin && s + count * static_cast<int64_t>(m.d) <= m.end) {
#if PX_ENGINE_AVX2
                if (count >= kWideFrames && kAvx2) {
                    renderRampWide(start, count, target);
                    return;
                }
#endif
                rampNarrow(envOut + start, count, level, m.delta);
                const float next = level + static_cast<float>(count) * m.delta;
                outputLevel = next;
                if (st == 1) attackFraction = fractionOf(next, target, attackUp);
                return;
            }
        }
    }
    // Every call out of this path is its last act (the wide ramp above and
    // this), so that the common call needs no frame of its own.
    renderInGeneral(start, count);
}

#if PX_ENGINE_AVX2
// The common call's ramp in the wide stores, from the state renderEnvelope
// checked.
PX_ENGINE_NOINLINE void EightStageEnv2::renderRampWide(int32_t start, int32_t count, float target) {
    const float level = outputLevel;
    const float delta = runMemo.delta;
    rampWide(envOut + start, count, level, delta);
    const float next = level + static_cast<float>(count) * delta;
    outputLevel = next;
    if (stage == 1) attackFraction = fractionOf(next, target, attackUp);
}
#endif

PX_ENGINE_NOINLINE void EightStageEnv2::renderInGeneral(int32_t start, int32_t count) {
    const bool stageStatic = stagePulse.running == 0, endStatic = endPulse.running == 0;
    if (count > 0 && !(stageStatic && endStatic)) settlePulses();
    renderRuns(start, count, stageStatic, endStatic);
}

PX_ENGINE_NOINLINE PX_ENGINE_ALIGNED void EightStageEnv2::renderRuns(int32_t start, int32_t count, bool stageStatic,
                                                                     bool endStatic) {
    float level = outputLevel;
    int32_t st = stage;
    float *const out = envOut + start;
    const uint32_t clock = count > 0 ? SampleClock() : 0;
    const bool pins = pinCount() >= kPinCount;
    PulseWriter stageTrigger(stagePulse, stageQuiet, stageOut, start, pins ? pinAt(kStageOutPin) : nullptr, clock,
                             pulseFrames, stageStatic);
    PulseWriter endTrigger(endPulse, endQuiet, endOut, start, pins ? pinAt(kEndOutPin) : nullptr, clock, pulseFrames,
                           endStatic);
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
            if (bend[st].curved != 0) {
                if (segment.fresh != 0) beginSegment(segment, level, step, target);
                p += runCurve(out + p, count - p, level, segment, bend[st], target, ended);
            } else if (st == 1 && (attackUp != 0 || target > level)) {
                p += runStage<Kind::Attack>(runMemo, out + p, count - p, level, step, target, ended);
            } else if (target > level) {
                p += runStage<Kind::Rise>(runMemo, out + p, count - p, level, step, target, ended);
            } else {
                p += runStage<Kind::Fall>(runMemo, out + p, count - p, level, step, target, ended);
            }
            // Needed only for the stage's last frame in this block.
            if (st == 1) attackFraction = fractionOf(level, target, attackUp);
            if (ended) {
                out[p - 1] = level;
                stageTrigger.fire(p - 1);
                segment.fresh = 1;
                if (looping != 0 && st == loopTo) {
                    endTrigger.fire(p - 1);
                    st = loopFrom;
                    attackUp = 0;
                } else if (sustainStage == st) {
                    // The host is told during the frame that begins the hold.
                    outputLevel = level;
                    stage = st;
                    holding = 1;
                    install(processHeld2);
                } else {
                    ++st;
                }
            }
        } else if (st == 8) {
            bool ended = false;
            if (bend[8].curved != 0) {
                if (segment.fresh != 0) beginSegment(segment, level, stage8Step, 0.0f);
                if (!(segment.from > 0.0f)) {
                    ended = true;
                    ++p;
                } else {
                    p += runCurve(out + p, count - p, level, segment, bend[8], 0.0f, ended);
                }
            } else {
                p += runStage<Kind::Release>(runMemo, out + p, count - p, level, stage8Step, 0.0f, ended);
            }
            if (ended) {
                level = 0.0f;
                out[p - 1] = level;
                stageTrigger.fire(p - 1);
                endTrigger.fire(p - 1);
                segment.fresh = 1;
                if (looping != 0 && loopTo == 8) {
                    st = loopFrom;
                    attackUp = 0;
                } else {
                    st = 0;
                    attackFraction = 0.0f;
                }
            }
        } else {
            level = 0.0f;
            fill(out + p, count - p, level);
            break;
        }
    }
    outputLevel = level;
    stage = st;
    if (count > 0) {
        stageTrigger.writeTo(count);
        endTrigger.writeTo(count);
        stageTrigger.finish(count);
        endTrigger.finish(count);
        noteQuiet();
    }
    if (st == 0 && level == 0.0f) install(processHeld2);
}

// Both triggers quiet through the call: 0.0, written where the frames may
// not be left as they are.
PX_ENGINE_NOINLINE void EightStageEnv2::quietTriggers(int32_t start, int32_t count, bool stageStatic, bool endStatic) {
    const bool pins = pinCount() >= kPinCount;
    PulseWriter stageTrigger(stagePulse, stageQuiet, stageOut, start, pins ? pinAt(kStageOutPin) : nullptr, 0,
                             pulseFrames, stageStatic);
    PulseWriter endTrigger(endPulse, endQuiet, endOut, start, pins ? pinAt(kEndOutPin) : nullptr, 0, pulseFrames,
                           endStatic);
    stageTrigger.writeTo(count);
    endTrigger.writeTo(count);
    stageTrigger.finish(count);
    endTrigger.finish(count);
    noteQuiet();
}

PX_ENGINE_INLINE void EightStageEnv2::countHeld(int32_t count) {
    const int64_t left = static_cast<int64_t>(staticCount) - count;
    staticCount = left < INT32_MIN ? INT32_MIN : static_cast<int32_t>(left);
    if (staticCount <= 0) callHost(hostSleep);
}

PX_ENGINE_ALIGNED void EightStageEnv2::renderHeld(int32_t start, int32_t count) {
    // The call before sleep, held or at rest with both triggers left as
    // they are, written out: the narrow stores inline, the wide ones out of
    // line, so that this path needs no frame of its own. The general case
    // below takes the same path for it.
    if (count > 0 && triggersLeft(start, count)) {
        const int32_t st = stage;
        float value = outputLevel;
        if (st >= 1 && st <= 7 && holding != 0) {
        } else if (st == 0 && m_processFunction.function == processHeld2) {
            value = 0.0f;
            outputLevel = 0.0f;
        } else {
            renderHeldInGeneral(start, count);
            return;
        }
#if PX_ENGINE_AVX2
        if (count >= kWideFrames && kAvx2) {
            renderHeldWide(start, count, value);
            return;
        }
#endif
        fillNarrow(envOut + start, count, value);
        countHeld(count);
        return;
    }
    renderHeldInGeneral(start, count);
}

#if PX_ENGINE_AVX2
PX_ENGINE_NOINLINE void EightStageEnv2::renderHeldWide(int32_t start, int32_t count, float value) {
    fillWide(envOut + start, count, value);
    countHeld(count);
}
#endif

PX_ENGINE_NOINLINE void EightStageEnv2::renderHeldInGeneral(int32_t start, int32_t count) {
    const bool stageStatic = stagePulse.running == 0, endStatic = endPulse.running == 0;
    if (count > 0 && !(stageStatic && endStatic)) settlePulses();
    const int32_t st = stage;
    const bool still = quiet(stagePulse) && quiet(endPulse);
    if (count > 0 && still && st >= 1 && st <= 7 && holding != 0) {
        envFill(envOut + start, count, outputLevel);
        quietTriggers(start, count, stageStatic, endStatic);
    } else if (count > 0 && still && st == 0 && m_processFunction.function == processHeld2) {
        outputLevel = 0.0f;
        envFill(envOut + start, count, 0.0f);
        quietTriggers(start, count, stageStatic, endStatic);
    } else {
        const uint32_t before = stagePulse.fires + endPulse.fires;
        renderRuns(start, count, stageStatic, endStatic);
        // A trigger that moved in this call leaves its buffer changing: the
        // count of constant frames starts again after it.
        const bool moved =
            !still || !quiet(stagePulse) || !quiet(endPulse) || stagePulse.fires + endPulse.fires != before;
        if (moved) staticCount = getBlockSize();
        else countHeld(count);
        return;
    }
    countHeld(count);
}
