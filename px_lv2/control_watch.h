// The control ports a run reads to learn which moved: LV2 tells no change,
// so every run compares every port with its value at the last run. Hosts
// mostly keep the ports' values side by side, one float after another
// (Ardour's shadow values, an array indexed by port); the watch finds such
// spans when the ports are connected and compares each span with the last
// values, kept side by side in the same order, a few wide compares for all
// of them. Ports scattered in memory are compared one by one.
#ifndef PX_LV2_CONTROL_WATCH_H
#define PX_LV2_CONTROL_WATCH_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace px_lv2 {

class ControlWatch {
public:
    // One control a value; an unconnected control reads its own last value,
    // which never moves. Allocates here only.
    explicit ControlWatch(const std::vector<float> &initial);
    ControlWatch(const ControlWatch &) = delete;
    ControlWatch &operator=(const ControlWatch &) = delete;

    size_t size() const { return m_last.size(); }
    // Real-time safe (LV2 may connect a port between runs): null unconnects.
    void connect(size_t k, const float *data);
    const float *data(size_t k) const { return m_data[k]; }
    float last(size_t k) const { return m_last[k]; }
    void setLast(size_t k, float value) { m_last[k] = value; }
    bool moved(size_t k) const { return std::bit_cast<uint32_t>(*m_data[k]) != std::bit_cast<uint32_t>(m_last[k]); }

    // `moved(k)` for every control whose port holds other bits than its
    // last value, in index order; each takes the port's value as its last
    // before the call.
    template <typename Moved> void forEachMoved(Moved &&moved) {
        for (size_t s = 0; s < m_spanCount; ++s) {
            const Span &span = m_spans[s];
            if (sameBits(span.data, m_last.data() + span.first, span.count)) continue;
            for (size_t k = span.first; k < span.first + span.count; ++k) {
                if (!this->moved(k)) continue;
                m_last[k] = *m_data[k];
                moved(k);
            }
        }
    }

    // Whether the `n` floats at `a` and at `b` have the same bits.
    static bool sameBits(const float *a, const float *b, size_t n);

private:
    // Controls first .. first + count - 1, their ports one float after
    // another from `data`.
    struct Span {
        const float *data;
        size_t first, count;
    };
    void findSpans();

    std::vector<float> m_last;
    std::vector<const float *> m_data;
    std::vector<Span> m_spans; // room for one a control, m_spanCount of them
    size_t m_spanCount = 0;
};

inline bool ControlWatch::sameBits(const float *a, const float *b, size_t n) {
#if defined(__SSE2__)
    if (n >= 4) {
        const auto differs = [a, b](size_t at) {
            return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + at)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + at)));
        };
        __m128i any = _mm_setzero_si128();
        size_t i = 0;
        for (; i + 4 <= n; i += 4) any = _mm_or_si128(any, differs(i));
        // The last four again, overlapping those already seen.
        if (i < n) any = _mm_or_si128(any, differs(n - 4));
        return _mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) == 0xFFFF;
    }
#endif
    uint32_t any = 0;
    for (size_t i = 0; i < n; ++i) any |= std::bit_cast<uint32_t>(a[i]) ^ std::bit_cast<uint32_t>(b[i]);
    return any == 0;
}

} // namespace px_lv2

#endif
