// The control ports a run reads to learn which moved: LV2 tells no change,
// so every run compares every port with its value at the last run. Hosts
// mostly keep the ports' values side by side, one float after another
// (Ardour's shadow values, an array indexed by port); the watch finds such
// spans when the ports are connected and compares them with the last
// values, kept side by side in the same order, four at a time in one pass
// with one test at its end. Ports scattered in memory, and spans of fewer
// than four, are compared one by one in the same pass.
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

    // Whether every port holds the bits of its last value.
    bool unchanged() const {
        uint32_t any = 0;
        for (size_t i = 0; i < m_singleCount; ++i)
            any |= std::bit_cast<uint32_t>(*m_singles[i].port) ^ std::bit_cast<uint32_t>(*m_singles[i].last);
#if defined(__SSE2__)
        __m128i wide = _mm_setzero_si128();
        for (size_t i = 0; i < m_fourCount; ++i)
            wide =
                _mm_or_si128(wide, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(m_fours[i].port)),
                                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(m_fours[i].last))));
        return any == 0 && _mm_movemask_epi8(_mm_cmpeq_epi32(wide, _mm_setzero_si128())) == 0xFFFF;
#else
        return any == 0;
#endif
    }

    // `moved(k)` for every control whose port holds other bits than its
    // last value, in index order; each takes the port's value as its last
    // before the call.
    template <typename Moved> void forEachMoved(Moved &&moved) {
        if (unchanged()) return;
        for (size_t k = 0; k < m_last.size(); ++k) {
            if (!this->moved(k)) continue;
            m_last[k] = *m_data[k];
            moved(k);
        }
    }

private:
    // A port and its last value: one float each, or four side by side.
    struct Pair {
        const float *port;
        const float *last;
    };
    void findSpans();

    std::vector<float> m_last;
    std::vector<const float *> m_data;
    // Room for one a control: a span of n >= 4 takes ceil(n / 4) fours, the
    // last overlapping the one before it, a shorter one n singles.
    std::vector<Pair> m_fours, m_singles;
    size_t m_fourCount = 0, m_singleCount = 0;
};

} // namespace px_lv2

#endif
