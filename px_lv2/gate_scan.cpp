#include "px_lv2/gate_scan.h"

#include <bit>

#if defined(__SSE2__) && defined(__GNUC__)
#include <immintrin.h>
#define PX_LV2_AVX2 1
#else
#define PX_LV2_AVX2 0
#endif

namespace px_lv2 {

namespace {

#if PX_LV2_AVX2
// Chosen when the library loads, not in a run.
const bool kAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);

// The bits of the eight samples at `at` that differ from `held`.
__attribute__((target("avx2"), always_inline)) inline __m256i differsWide(const float *at, __m256i held) {
    return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at)), held);
}

// Frames from `f` on while whole steps of 64 hold the very bits of `held`:
// eight wide compares a step, half the loads of SSE2, joined as a tree so
// that no compare waits for the one before it.
__attribute__((target("avx2"))) int32_t unchangedWide(const float *samples, int32_t f, int32_t to, uint32_t bits) {
    const __m256i held = _mm256_set1_epi32(static_cast<int>(bits));
    while (f + 64 <= to) {
        const float *at = samples + f;
        const __m256i a = _mm256_or_si256(differsWide(at, held), differsWide(at + 8, held));
        const __m256i b = _mm256_or_si256(differsWide(at + 16, held), differsWide(at + 24, held));
        const __m256i c = _mm256_or_si256(differsWide(at + 32, held), differsWide(at + 40, held));
        const __m256i d = _mm256_or_si256(differsWide(at + 48, held), differsWide(at + 56, held));
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        if (_mm256_testz_si256(any, any) == 0) break;
        f += 64;
    }
    return f;
}
#endif

} // namespace

// Whole steps while all hold the very bits of `level`: 64 frames with AVX2
// where the machine has it, 16 with SSE2; frame by frame where they do not.
int32_t unchangedUntil(const float *samples, int32_t from, int32_t to, float level) {
    const uint32_t bits = std::bit_cast<uint32_t>(level);
    int32_t f = from;
#if PX_LV2_AVX2
    if (kAvx2) f = unchangedWide(samples, f, to, bits);
#endif
#if defined(__SSE2__)
    const __m128i held = _mm_set1_epi32(static_cast<int>(bits));
    const auto lanes = [&](int32_t at) {
        return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(samples + at)), held);
    };
    while (f + 16 <= to) {
        const __m128i differs =
            _mm_or_si128(_mm_or_si128(lanes(f), lanes(f + 4)), _mm_or_si128(lanes(f + 8), lanes(f + 12)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(differs, _mm_setzero_si128())) != 0xFFFF) break;
        f += 16;
    }
#endif
    while (f + 8 <= to) {
        uint32_t differs = 0;
        for (int32_t k = 0; k < 8; ++k) differs |= std::bit_cast<uint32_t>(samples[f + k]) ^ bits;
        if (differs != 0) break;
        f += 8;
    }
    while (f < to && sameLevel(samples[f], level)) ++f;
    return f;
}

} // namespace px_lv2
