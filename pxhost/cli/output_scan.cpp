#include "pxhost/cli/output_scan.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pxhost::cli {
namespace {

// NaN and infinities have every exponent bit set.
bool nonFinite(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7f800000u) == 0x7f800000u;
}

// The rare block with NaN or infinite samples, counted one by one.
void countNonFinite(ChannelStats &s, uint64_t firstFrame, const float *v, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (!nonFinite(v[i])) continue;
        if (s.finite()) s.firstNonFinite = firstFrame + static_cast<uint64_t>(i);
        if (std::isnan(v[i])) ++s.nans;
        else ++s.infinities;
    }
}

// The first frame whose magnitude is `magnitude`; there is one.
int32_t findMagnitude(const float *v, int32_t n, float magnitude) {
    int32_t i = 0;
#if defined(__SSE2__)
    const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 wanted = _mm_set1_ps(magnitude);
    for (; i + 4 <= n; i += 4) {
        const int mask = _mm_movemask_ps(_mm_cmpeq_ps(_mm_and_ps(_mm_loadu_ps(v + i), sign), wanted));
        if (mask != 0) return i + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    for (; i < n; ++i)
        if (std::fabs(v[i]) == magnitude) return i;
    return 0;
}

} // namespace

void scanBlock(ChannelStats &s, uint64_t firstFrame, const float *v, int32_t n) {
    if (n <= 0) return;
    if (s.frames == 0) s.first = v[0];
    s.frames += static_cast<uint64_t>(n);
    s.last = v[n - 1];

    float lo = __builtin_inff(), hi = -__builtin_inff();
    bool anyNonFinite = false;
    int32_t i = 0;
#if defined(__SSE2__)
    // minps and maxps give their second operand when either is NaN, so a NaN
    // sample leaves the running value as it was. Two chains each, so that the
    // loop is bound by loads, not by the latency of one chain.
    __m128 lo0 = _mm_set1_ps(lo), lo1 = lo0, hi0 = _mm_set1_ps(hi), hi1 = hi0;
    const __m128i exponent = _mm_set1_epi32(0x7f800000);
    __m128i bad = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128 a = _mm_loadu_ps(v + i), b = _mm_loadu_ps(v + i + 4);
        lo0 = _mm_min_ps(a, lo0);
        hi0 = _mm_max_ps(a, hi0);
        lo1 = _mm_min_ps(b, lo1);
        hi1 = _mm_max_ps(b, hi1);
        const __m128i ea = _mm_and_si128(_mm_castps_si128(a), exponent);
        const __m128i eb = _mm_and_si128(_mm_castps_si128(b), exponent);
        bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi32(ea, exponent), _mm_cmpeq_epi32(eb, exponent)));
    }
    anyNonFinite = _mm_movemask_epi8(bad) != 0;
    float l[4], h[4];
    _mm_storeu_ps(l, _mm_min_ps(lo0, lo1));
    _mm_storeu_ps(h, _mm_max_ps(hi0, hi1));
    for (int k = 0; k < 4; ++k) {
        lo = std::fmin(lo, l[k]);
        hi = std::fmax(hi, h[k]);
    }
#endif
    for (; i < n; ++i) {
        const float x = v[i];
        anyNonFinite = anyNonFinite || nonFinite(x);
        if (x < lo) lo = x;
        if (x > hi) hi = x;
    }
    if (anyNonFinite) countNonFinite(s, firstFrame, v, n);
    if (lo > hi) return; // every sample NaN

    if (lo < s.min) s.min = lo;
    if (hi > s.max) s.max = hi;
    const float magnitude = std::fmax(std::fabs(lo), std::fabs(hi));
    if (!s.seen || magnitude > std::fabs(s.peak)) {
        const int32_t at = findMagnitude(v, n, magnitude);
        s.seen = true;
        s.peak = v[at];
        s.peakFrame = firstFrame + static_cast<uint64_t>(at);
    }
}

} // namespace pxhost::cli
