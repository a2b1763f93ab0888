// Holds a module's status announcements on its outputs to the samples it
// writes. ST_STATIC at frame t says the output keeps frame t's value until
// the next announcement; ST_ONE_SHOT at t says it changes once, at t, and
// keeps frame t + 1's value from then on (frame t itself may hold the old
// value, the new one or a step between); ST_RUNNING and an unknown status
// promise nothing. The first frame that breaks a promise is kept.
#ifndef PXHOST_CORE_STATUS_TRUTH_H
#define PXHOST_CORE_STATUS_TRUTH_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pxhost/core/instance.h"

namespace pxhost {

class StatusTruth {
public:
    // `outputs` are the host indices of the pins to hold; the instance's
    // announcements are read from `announcements().size()` on.
    StatusTruth(const Instance &instance, std::vector<int32_t> outputs);

    // Frames [first, first + n) of every output, `samples[k]` for
    // outputs[k], in frame order; frames already seen are skipped (a
    // process call made outside any block writes no new frame). Reads the
    // instance's new announcements first. Costs a comparison per frame
    // while a promise stands, nothing else per frame.
    void scan(const Instance &instance, uint64_t first, const float *const *samples, int32_t n);

    struct Lie {
        int32_t pin;        // host index
        int32_t status;     // ST_STATIC or ST_ONE_SHOT
        uint64_t announced; // the frame the status holds from
        uint64_t frame;     // the first frame that breaks it
        float held, found;  // the value promised and the one written
    };
    const std::optional<Lie> &lie() const { return m_lie; }

private:
    struct Held {
        int32_t status = ST_RUNNING;
        uint64_t from = 0;      // the announcement's frame
        uint64_t checkFrom = 0; // the first frame held to `value`
        bool hasValue = false;
        uint32_t value = 0; // bits
    };
    struct Said {
        uint64_t frame;
        int32_t status;
    };
    void take(const Instance &instance);
    void hold(size_t k, const float *samples, uint64_t first, uint64_t from, uint64_t to);

    std::vector<int32_t> m_outputs;
    std::vector<Held> m_held;
    std::vector<std::vector<Said>> m_said; // per output, waiting, in frame order
    std::vector<size_t> m_saidHead;
    size_t m_seen = 0;
    uint64_t m_next = 0; // the first frame not yet scanned
    std::optional<Lie> m_lie;
};

// "Env Out announced ST_STATIC (the output stays constant) at frame 4800,
// but it changed at frame 4801, from 0 V to 0.000125 V", with the frames in
// `frameWords`' words.
std::string describeLie(const StatusTruth::Lie &lie, const std::string &pinName,
                        const std::function<std::string(uint64_t)> &frameWords);

} // namespace pxhost

#endif
