/*
 * Checks output samples against the statuses announced for them and keeps the first broken promise
 * it comes to. scan drives it: take sorts new announcements into a queue per output, then the
 * frames are cut at those announcements and hold checks each stretch under the status in force.
 * Queues, held values and m_next carry over from call to call, so a promise spans blocks, and
 * blocks must come in frame order.
 */
#include "pxhost/core/status_truth.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "pxhost/core/units.h"

namespace pxhost {
namespace {

uint32_t bitsOf(float x) { return std::bit_cast<uint32_t>(x); }

// One value: the same bits, or NaN both (a NaN's payload is no change a
// host could act on).
bool same(uint32_t a, uint32_t b) {
    // With the sign masked off, anything above infinity's bits is a NaN. Other values compare by
    // bits, so 0 and -0 count as different.
    const bool nanA = (a & 0x7fffffffu) > 0x7f800000u, nanB = (b & 0x7fffffffu) > 0x7f800000u;
    return a == b || (nanA && nanB);
}

} // namespace

// The sizes are read from m_outputs, which is declared first and so already filled, and not from
// the moved-from `outputs`.
StatusTruth::StatusTruth(const Instance &instance, std::vector<int32_t> outputs)
    : m_outputs(std::move(outputs)), m_held(m_outputs.size()), m_said(m_outputs.size()),
      m_saidHead(m_outputs.size(), 0), m_seen(instance.announcements().size()) {
    for (auto &said : m_said) said.reserve(16);
}

void StatusTruth::take(const Instance &instance) {
    const auto &all = instance.announcements();
    for (; m_seen < all.size(); ++m_seen) {
        const Instance::Announcement &a = all[m_seen];
        const auto at = std::find(m_outputs.begin(), m_outputs.end(), a.pin);
        if (at == m_outputs.end()) continue;
        auto &said = m_said[static_cast<size_t>(at - m_outputs.begin())];
        // In frame order; a later call's announcement at an earlier frame
        // than one waiting cannot be, but one call may stamp out of order.
        Said s{std::max(a.frame, m_next), a.status};
        // Equal frames keep their order of arrival, so the last one said wins. As s.frame is at
        // least m_next, it also lands behind the entries already consumed.
        auto pos = said.end();
        while (pos != said.begin() && (pos - 1)->frame > s.frame) --pos;
        said.insert(pos, s);
    }
}

void StatusTruth::hold(size_t k, const float *samples, uint64_t first, uint64_t from, uint64_t to) {
    Held &h = m_held[k];
    if (h.status != ST_STATIC && h.status != ST_ONE_SHOT) return;
    from = std::max(from, h.checkFrom);
    if (from >= to) return;
    // The first checked frame sets the value, which then stands across later calls until a new
    // announcement.
    if (!h.hasValue) {
        h.value = bitsOf(samples[from - first]);
        h.hasValue = true;
    }
    for (uint64_t f = from; f < to; ++f) {
        const uint32_t x = bitsOf(samples[f - first]);
        if (same(x, h.value)) continue;
        if (!m_lie)
            m_lie = Lie{m_outputs[k], h.status, h.from, f, std::bit_cast<float>(h.value), std::bit_cast<float>(x)};
        h.status = ST_RUNNING; // one lie said once
        return;
    }
}

void StatusTruth::scan(const Instance &instance, uint64_t first, const float *const *samples, int32_t n) {
    take(instance);
    if (n <= 0) return;
    const uint64_t end = first + static_cast<uint64_t>(n);
    if (end <= m_next) return;
    // With m_next at 512, a call for frames 448 to 575 checks only from 512.
    const uint64_t start = std::max(first, m_next);
    for (size_t k = 0; k < m_outputs.size(); ++k) {
        auto &said = m_said[k];
        size_t &head = m_saidHead[k];
        uint64_t at = start;
        while (at < end) {
            // For frames 0 to 63 with an announcement at 16, the old status is held over 0 to 15
            // and the new one from 16. The max keeps `until` from falling behind `at`; each turn
            // either advances `at` or consumes an entry, so the loop ends.
            const uint64_t until = head < said.size() ? std::min(end, std::max(at, said[head].frame)) : end;
            hold(k, samples[k], first, at, until);
            at = until;
            if (head < said.size() && said[head].frame <= at) {
                Held &h = m_held[k];
                h.status = said[head].status;
                h.from = said[head].frame;
                h.checkFrom = h.status == ST_ONE_SHOT ? h.from + 1 : h.from;
                // A new announcement takes its own value, even when it repeats the same status.
                h.hasValue = false;
                ++head;
            }
        }
        if (head == said.size()) {
            said.clear();
            head = 0;
        }
    }
    m_next = end;
}

std::string describeLie(const StatusTruth::Lie &lie, const std::string &pinName,
                        const std::function<std::string(uint64_t)> &frameWords) {
    // Two wordings are enough, because hold records a lie only for ST_STATIC and ST_ONE_SHOT.
    const bool oneShot = lie.status == ST_ONE_SHOT;
    std::string s = pinName;
    s += oneShot ? " announced ST_ONE_SHOT (the output changes once, then stays) at "
                 : " announced ST_STATIC (the output stays constant) at ";
    s += frameWords(lie.announced);
    s += oneShot ? ", but it changed again at " : ", but it changed at ";
    s += frameWords(lie.frame);
    s += ", from ";
    s += formatVoltsWithUnit(lie.held);
    s += " to ";
    s += formatVoltsWithUnit(lie.found);
    return s;
}

} // namespace pxhost
