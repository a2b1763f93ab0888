/*
 * Pairs each connected address with the slot of its last value and regroups all pairs whenever an
 * address changes, so that unchanged() walks ready lists and need not look for neighbours in a
 * run.
 */
#include "px_lv2/control_watch.h"

namespace px_lv2 {

ControlWatch::ControlWatch(const std::vector<float> &initial)
    : m_last(initial), m_data(initial.size()), m_fours(initial.size()), m_singles(initial.size()) {
    // m_last keeps its size from here on: each points at its own.
    for (size_t k = 0; k < m_last.size(); ++k) m_data[k] = &m_last[k];
    findSpans();
}

void ControlWatch::connect(size_t k, const float *data) {
    if (k >= m_data.size()) return;
    m_data[k] = data != nullptr ? data : &m_last[k];
    findSpans();
}

void ControlWatch::findSpans() {
    m_fourCount = 0;
    m_singleCount = 0;
    const bool wide =
#if defined(__SSE2__)
        true;
#else
        false;
#endif
    for (size_t first = 0; first < m_data.size();) {
        size_t n = 1;
        while (first + n < m_data.size() && m_data[first + n] == m_data[first] + n) ++n;
        if (wide && n >= 4) {
            for (size_t i = 0; i < n; i += 4) {
                // A span of 6 gives at = 0, then 2, because 4 + 4 passes its end: floats 2 and 3
                // are compared twice, and nothing beyond the span is read.
                const size_t at = i + 4 <= n ? i : n - 4; // the last four again, overlapping
                m_fours[m_fourCount++] = Pair{m_data[first] + at, &m_last[first + at]};
            }
        } else {
            for (size_t i = 0; i < n; ++i) m_singles[m_singleCount++] = Pair{m_data[first + i], &m_last[first + i]};
        }
        first += n;
    }
}

} // namespace px_lv2
