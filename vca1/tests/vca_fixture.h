// Drives one JTB_Vca1 instance through the host core, the module's code
// linked in under entry points of this program's own, with the host
// streaming signals into any of its inputs.
#ifndef TESTS_VCA_VCA_FIXTURE_H
#define TESTS_VCA_VCA_FIXTURE_H

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "pxhost/core/instance.h"
#include "vca1/tests/vca_linked.h"
#include "vca1/vca.h"

namespace vcatest {

inline pxhost::InstanceOptions blocksOf(int32_t blockSize) {
    pxhost::InstanceOptions options;
    options.blockSize = blockSize;
    return options;
}

// One instance. A pin given a signal with stream() is streamed: before each
// block the host writes signal(frame) into its buffer for every frame of it.
struct VcaHost {
    pxhost::Instance host;
    std::map<int32_t, std::function<float(uint64_t)>> signals;

    explicit VcaHost(const pxhost::InstanceOptions &options = {},
                     const pxhost::ModuleLibrary &library = linkedLibrary())
        : host(library, options) {}

    void stream(int32_t pin, std::function<float(uint64_t)> signal) {
        host.setStreamed(pin);
        signals[pin] = std::move(signal);
    }
    // Opens, after writing the first block's streamed samples, and lets the
    // host announce its pins.
    void start() {
        fill(host.options().blockSize);
        host.open();
        host.announceInitialStatus();
    }
    PXProcessFn installed() const { return host.record()->process; }

    // Runs `frames` frames in blocks of `block` and returns "Audio Out" as
    // a module downstream reads it: the buffer after each block, slept
    // through or not.
    std::vector<float> render(uint64_t frames, int32_t block) {
        std::vector<float> out;
        while (frames > 0) {
            const auto n =
                static_cast<int32_t>(frames < static_cast<uint64_t>(block) ? frames : static_cast<uint64_t>(block));
            fill(n);
            host.runBlock(n);
            out.insert(out.end(), host.buffer(Vca::kAudioOut), host.buffer(Vca::kAudioOut) + n);
            frames -= static_cast<uint64_t>(n);
        }
        return out;
    }

    // The statuses announced on "Audio Out", as (frame, status).
    std::vector<std::pair<uint64_t, int32_t>> announced() const {
        std::vector<std::pair<uint64_t, int32_t>> list;
        for (const auto &a : host.announcements())
            if (a.pin == Vca::kAudioOut) list.emplace_back(a.frame, a.status);
        return list;
    }

private:
    void fill(int32_t n) {
        const uint64_t at = host.framesDone();
        for (auto &[pin, signal] : signals)
            for (int32_t i = 0; i < n; ++i) host.buffer(pin)[i] = signal(at + static_cast<uint64_t>(i));
    }
};

} // namespace vcatest

#endif
