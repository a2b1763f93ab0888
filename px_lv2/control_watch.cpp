#include "px_lv2/control_watch.h"

namespace px_lv2 {

ControlWatch::ControlWatch(const std::vector<float> &initial)
    : m_last(initial), m_data(initial.size()), m_spans(initial.size()) {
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
    m_spanCount = 0;
    for (size_t k = 0; k < m_data.size(); ++k) {
        if (m_spanCount > 0) {
            Span &open = m_spans[m_spanCount - 1];
            if (m_data[k] == open.data + open.count) {
                ++open.count;
                continue;
            }
        }
        m_spans[m_spanCount++] = Span{m_data[k], k, 1};
    }
}

} // namespace px_lv2
