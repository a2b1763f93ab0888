#include "pxhost/output/output_scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace pxhost::output {
namespace {

// The range of a run of samples, NaN left out, and whether one was NaN.
struct Range {
    float lo, hi;
    bool nan;
};

#if !defined(__SSE2__)
Range rangeScalar(const float *v, int32_t n) {
    Range r{__builtin_inff(), -__builtin_inff(), false};
    for (int32_t i = 0; i < n; ++i) {
        const float x = v[i];
        r.nan = r.nan || x != x;
        if (x < r.lo) r.lo = x;
        if (x > r.hi) r.hi = x;
    }
    return r;
}
#endif

// The first frame whose magnitude is `magnitude`, or n.
int32_t findScalar(const float *v, int32_t n, float magnitude) {
    int32_t i = 0;
    while (i < n && std::fabs(v[i]) != magnitude) ++i;
    return i;
}

#if defined(__SSE2__)
// minps and maxps give their second operand when either is NaN, so a NaN
// sample leaves the running value as it was; cmpunord finds it instead.
// The lanes are folded in registers: on a short block the folding is much
// of the work.
inline Range foldSse2(__m128 lo, __m128 hi, __m128 nan, const float *v, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const __m128 x = _mm_set1_ps(v[i]);
        lo = _mm_min_ps(x, lo);
        hi = _mm_max_ps(x, hi);
        nan = _mm_or_ps(nan, _mm_cmpunord_ps(x, x));
    }
    lo = _mm_min_ps(lo, _mm_movehl_ps(lo, lo));
    hi = _mm_max_ps(hi, _mm_movehl_ps(hi, hi));
    lo = _mm_min_ss(lo, _mm_shuffle_ps(lo, lo, 1));
    hi = _mm_max_ss(hi, _mm_shuffle_ps(hi, hi, 1));
    return {_mm_cvtss_f32(lo), _mm_cvtss_f32(hi), _mm_movemask_ps(nan) != 0};
}

inline Range rangeSse2(const float *v, int32_t n) {
    __m128 lo0 = _mm_set1_ps(__builtin_inff()), lo1 = lo0;
    __m128 hi0 = _mm_set1_ps(-__builtin_inff()), hi1 = hi0;
    __m128 nan = _mm_setzero_ps();
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128 a = _mm_loadu_ps(v + i), b = _mm_loadu_ps(v + i + 4);
        lo0 = _mm_min_ps(a, lo0);
        hi0 = _mm_max_ps(a, hi0);
        lo1 = _mm_min_ps(b, lo1);
        hi1 = _mm_max_ps(b, hi1);
        nan = _mm_or_ps(nan, _mm_cmpunord_ps(a, b));
    }
    if (i + 4 <= n) {
        const __m128 a = _mm_loadu_ps(v + i);
        lo0 = _mm_min_ps(a, lo0);
        hi0 = _mm_max_ps(a, hi0);
        nan = _mm_or_ps(nan, _mm_cmpunord_ps(a, a));
        i += 4;
    }
    return foldSse2(_mm_min_ps(lo0, lo1), _mm_max_ps(hi0, hi1), nan, v + i, n - i);
}

inline int32_t findSse2(const float *v, int32_t n, float magnitude) {
    const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 wanted = _mm_set1_ps(magnitude);
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128 a = _mm_cmpeq_ps(_mm_and_ps(_mm_loadu_ps(v + i), sign), wanted);
        const __m128 b = _mm_cmpeq_ps(_mm_and_ps(_mm_loadu_ps(v + i + 4), sign), wanted);
        const int mask = _mm_movemask_ps(a) | (_mm_movemask_ps(b) << 4);
        if (mask != 0) return i + __builtin_ctz(static_cast<unsigned>(mask));
    }
    return i + findScalar(v + i, n - i, magnitude);
}
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
#define PXHOST_SCAN_AVX 1
// The same with eight lanes where the machine has them: minps and maxps are
// the bound of this loop, and eight lanes halve them.
__attribute__((target("avx"))) inline Range rangeAvx(const float *v, int32_t n) {
    __m256 lo0 = _mm256_set1_ps(__builtin_inff()), lo1 = lo0, lo2 = lo0, lo3 = lo0;
    __m256 hi0 = _mm256_set1_ps(-__builtin_inff()), hi1 = hi0, hi2 = hi0, hi3 = hi0;
    __m256 nan0 = _mm256_setzero_ps(), nan1 = nan0;
    int32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 a = _mm256_loadu_ps(v + i), b = _mm256_loadu_ps(v + i + 8);
        const __m256 c = _mm256_loadu_ps(v + i + 16), d = _mm256_loadu_ps(v + i + 24);
        lo0 = _mm256_min_ps(a, lo0);
        hi0 = _mm256_max_ps(a, hi0);
        lo1 = _mm256_min_ps(b, lo1);
        hi1 = _mm256_max_ps(b, hi1);
        lo2 = _mm256_min_ps(c, lo2);
        hi2 = _mm256_max_ps(c, hi2);
        lo3 = _mm256_min_ps(d, lo3);
        hi3 = _mm256_max_ps(d, hi3);
        nan0 = _mm256_or_ps(nan0, _mm256_cmp_ps(a, b, _CMP_UNORD_Q));
        nan1 = _mm256_or_ps(nan1, _mm256_cmp_ps(c, d, _CMP_UNORD_Q));
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 a = _mm256_loadu_ps(v + i);
        lo0 = _mm256_min_ps(a, lo0);
        hi0 = _mm256_max_ps(a, hi0);
        nan0 = _mm256_or_ps(nan0, _mm256_cmp_ps(a, a, _CMP_UNORD_Q));
    }
    const __m256 lo = _mm256_min_ps(_mm256_min_ps(lo0, lo1), _mm256_min_ps(lo2, lo3));
    const __m256 hi = _mm256_max_ps(_mm256_max_ps(hi0, hi1), _mm256_max_ps(hi2, hi3));
    const __m256 nan = _mm256_or_ps(nan0, nan1);
    __m128 lo4 = _mm_min_ps(_mm256_castps256_ps128(lo), _mm256_extractf128_ps(lo, 1));
    __m128 hi4 = _mm_max_ps(_mm256_castps256_ps128(hi), _mm256_extractf128_ps(hi, 1));
    __m128 nan4 = _mm_or_ps(_mm256_castps256_ps128(nan), _mm256_extractf128_ps(nan, 1));
    if (i + 4 <= n) {
        const __m128 a = _mm_loadu_ps(v + i);
        lo4 = _mm_min_ps(a, lo4);
        hi4 = _mm_max_ps(a, hi4);
        nan4 = _mm_or_ps(nan4, _mm_cmpunord_ps(a, a));
        i += 4;
    }
    return foldSse2(lo4, hi4, nan4, v + i, n - i);
}

// Thirty-two samples a turn.
__attribute__((target("avx"))) inline int32_t findAvx(const float *v, int32_t n, float magnitude) {
    const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 wanted = _mm256_set1_ps(magnitude);
    int32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 a = _mm256_cmp_ps(_mm256_and_ps(_mm256_loadu_ps(v + i), sign), wanted, _CMP_EQ_OQ);
        const __m256 b = _mm256_cmp_ps(_mm256_and_ps(_mm256_loadu_ps(v + i + 8), sign), wanted, _CMP_EQ_OQ);
        const __m256 c = _mm256_cmp_ps(_mm256_and_ps(_mm256_loadu_ps(v + i + 16), sign), wanted, _CMP_EQ_OQ);
        const __m256 d = _mm256_cmp_ps(_mm256_and_ps(_mm256_loadu_ps(v + i + 24), sign), wanted, _CMP_EQ_OQ);
        if (_mm256_movemask_ps(_mm256_or_ps(_mm256_or_ps(a, b), _mm256_or_ps(c, d))) == 0) continue;
        const auto mask =
            static_cast<uint32_t>(_mm256_movemask_ps(a)) | (static_cast<uint32_t>(_mm256_movemask_ps(b)) << 8) |
            (static_cast<uint32_t>(_mm256_movemask_ps(c)) << 16) | (static_cast<uint32_t>(_mm256_movemask_ps(d)) << 24);
        return i + __builtin_ctz(mask);
    }
    return i + findSse2(v + i, n - i, magnitude);
}
#endif

bool nonFinite(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7f800000u) == 0x7f800000u;
}

// The rare run with NaN or infinite samples, counted one by one.
[[gnu::noinline]] void countNonFinite(ChannelStats &s, uint64_t firstFrame, const float *v, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (!nonFinite(v[i])) continue;
        if (s.finite()) s.firstNonFinite = firstFrame + static_cast<uint64_t>(i);
        if (std::isnan(v[i])) ++s.nans;
        else ++s.infinities;
    }
}

// The range is taken in chunks, and the frame of a new peak is searched for
// in the first chunk that holds it only: on a rising output, where the peak
// grows in every block, a search of the whole block would double the cost.
// A chunk short enough that its search costs little beside the range, long
// enough that folding its lanes does too: of 128 to 1024 frames, 512 cost
// least on a rising block of 1024.
constexpr int32_t kChunk = 512;
constexpr int32_t kChunksAtOnce = 8;

template <Range (*range)(const float *, int32_t), int32_t (*find)(const float *, int32_t, float)>
void scanRun(ChannelStats &s, uint64_t firstFrame, const float *v, int32_t n) {
    float chunkMagnitude[kChunksAtOnce];
    float lo = __builtin_inff(), hi = -__builtin_inff();
    const int32_t chunks = (n + kChunk - 1) / kChunk;
    for (int32_t k = 0; k < chunks; ++k) {
        const int32_t from = k * kChunk, len = std::min(kChunk, n - from);
        const Range r = range(v + from, len);
        // An infinity is the lowest or highest sample of its chunk.
        if (r.nan || std::isinf(r.lo) || std::isinf(r.hi)) [[unlikely]]
            countNonFinite(s, firstFrame + static_cast<uint64_t>(from), v + from, len);
        chunkMagnitude[k] = r.lo > r.hi ? -1.0f : std::max(std::fabs(r.lo), std::fabs(r.hi));
        lo = std::min(lo, r.lo);
        hi = std::max(hi, r.hi);
    }
    if (lo > hi) return; // every sample NaN

    s.min = std::min(s.min, lo);
    s.max = std::max(s.max, hi);
    const float magnitude = std::max(std::fabs(lo), std::fabs(hi));
    if (s.seen && !(magnitude > std::fabs(s.peak))) return;
    int32_t k = 0;
    while (chunkMagnitude[k] != magnitude) ++k;
    const int32_t from = k * kChunk;
    const int32_t at = from + find(v + from, std::min(kChunk, n - from), magnitude);
    s.seen = true;
    s.peak = v[at];
    s.peakFrame = firstFrame + static_cast<uint64_t>(at);
}

// One choice of lanes a block, and everything below it inlined into it: a
// block of 64 frames costs a few nanoseconds, and a call or two through
// pointers would be a good part of that.
template <Range (*range)(const float *, int32_t), int32_t (*find)(const float *, int32_t, float)>
inline void scanWith(ChannelStats &s, uint64_t firstFrame, const float *v, int32_t n) {
    if (s.frames == 0) s.first = v[0];
    s.frames += static_cast<uint64_t>(n);
    s.last = v[n - 1];
    constexpr int32_t kRun = kChunk * kChunksAtOnce;
    for (int32_t from = 0; from < n; from += kRun)
        scanRun<range, find>(s, firstFrame + static_cast<uint64_t>(from), v + from, std::min(kRun, n - from));
}

#if defined(PXHOST_SCAN_AVX)
__attribute__((target("avx"), flatten)) void scanAvx(ChannelStats &s, uint64_t firstFrame, const float *v, int32_t n) {
    scanWith<rangeAvx, findAvx>(s, firstFrame, v, n);
}
const bool kAvx = __builtin_cpu_supports("avx");
#endif

#if defined(__SSE2__)
[[gnu::flatten]] void scanPlain(ChannelStats &s, uint64_t firstFrame, const float *v, int32_t n) {
    scanWith<rangeSse2, findSse2>(s, firstFrame, v, n);
}
#else
void scanPlain(ChannelStats &s, uint64_t firstFrame, const float *v, int32_t n) {
    scanWith<rangeScalar, findScalar>(s, firstFrame, v, n);
}
#endif

} // namespace

void scanBlock(ChannelStats &s, uint64_t firstFrame, const float *v, int32_t n) {
    if (n <= 0) return;
#if defined(PXHOST_SCAN_AVX)
    if (kAvx) return scanAvx(s, firstFrame, v, n);
#endif
    scanPlain(s, firstFrame, v, n);
}

} // namespace pxhost::output
