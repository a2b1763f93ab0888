// Drives one envelope instance through the host core, with the entry points
// linked in, and reaches into its state where the output alone cannot show it.
#ifndef TESTS_ENVELOPE_ENVELOPE_FIXTURE_H
#define TESTS_ENVELOPE_ENVELOPE_FIXTURE_H

#include <array>
#include <cstdint>
#include <vector>

#include "8stage_env1/eight_stage_env.h"
#include "pxhost/core/instance.h"

extern "C" int32_t PX_CDECL getModuleProperties(int32_t index, PXModuleInfo *info);
extern "C" PXModuleInterface *PX_CDECL makeModule(int32_t index, int32_t type, PXHostCallback callback,
                                                  intptr_t hostData);

namespace envtest {

constexpr int32_t kGate = 0;
constexpr int32_t kSustain = 1;
constexpr int32_t kRelease = 2;
constexpr int32_t kRateScale = 3;
constexpr int32_t kOverall = 4;
constexpr int32_t kOut = 5;
constexpr int32_t ratePin(int32_t stage) { return 4 + 2 * stage; }  // stages 1 to 8
constexpr int32_t levelPin(int32_t stage) { return 5 + 2 * stage; } // stages 1 to 7

inline const pxhost::ModuleLibrary &linkedLibrary() {
    static const pxhost::ModuleLibrary library = pxhost::ModuleLibrary::linked(getModuleProperties, makeModule);
    return library;
}

inline EightStageEnv *envelopeOf(PXModuleInterface *record) {
    return static_cast<EightStageEnv *>(static_cast<PXModule_base *>(record->object));
}

// One instance; its input pins start at the host's defaults (the default
// texts read as volts, so "Rate Scale (Secs)" is 0.2, "Level 1" 1.0 and
// "Level 2" 0.5), the gate at 0.0.
struct Envelope {
    pxhost::Instance host;

    explicit Envelope(const pxhost::InstanceOptions &options = {},
                      const pxhost::ModuleLibrary &library = linkedLibrary())
        : host(library, options) {}

    EightStageEnv &env() { return *envelopeOf(host.record()); }
    PXProcessFn installed() const { return host.record()->process; }

    // Opens, and lets the host announce its pins: that first status change
    // only primes the envelope.
    void start() {
        host.open();
        host.announceInitialStatus();
    }

    void setRates(float rate) {
        for (int32_t s = 1; s <= 8; ++s) host.setValue(ratePin(s), rate);
    }
    void setLevels(const std::array<float, 7> &levels) {
        for (int32_t s = 1; s <= 7; ++s) host.setValue(levelPin(s), levels[static_cast<size_t>(s - 1)]);
    }
    void gate(uint64_t frame, float value) { host.scheduleValue(frame, kGate, value); }

    // Runs `frames` frames in blocks of `block` (the last one shorter when
    // needed) and returns "Env Out" as a module downstream reads it, which
    // is the buffer as it stands after each block, slept through or not.
    std::vector<float> render(uint64_t frames, int32_t block) {
        std::vector<float> out;
        out.reserve(static_cast<size_t>(frames));
        while (frames > 0) {
            const auto n =
                static_cast<int32_t>(frames < static_cast<uint64_t>(block) ? frames : static_cast<uint64_t>(block));
            host.runBlock(n);
            out.insert(out.end(), host.buffer(kOut), host.buffer(kOut) + n);
            frames -= static_cast<uint64_t>(n);
        }
        return out;
    }
};

} // namespace envtest

#endif
