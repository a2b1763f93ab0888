// env2_signature MODULE | linked: drives a JTB_8stageEnv2 library (or, with
// "linked", the module's code linked into this program) through the host
// core in fixed sessions (pins, curves, loops, retrigger modes, velocity and
// gates made from integers alone, blocks of every length, sample rates from
// 1 Hz to 192 kHz) and prints, per session, a hash of every sample of its
// three outputs with the sleep requests, the function changes and the
// statuses announced with their clocks. The 32-bit Windows build under Wine
// and the WebAssembly build under node must print what the native one
// prints: the same bits everywhere.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "8stage_env2/tests/envelope2_fixture.h"

namespace {

// splitmix64: the same numbers on every compiler.
struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    // lo + (hi - lo) * j / 2^20 for an integer j: the same float everywhere.
    float between(float lo, float hi) {
        return lo + (hi - lo) * (static_cast<float>(static_cast<int32_t>(next() >> 44)) * 0x1p-20f);
    }
};

struct Hash {
    uint64_t h = 1469598103934665603ull;
    void add(uint32_t w) { h = (h ^ w) * 1099511628211ull; }
    void add(float x) {
        uint32_t w;
        std::memcpy(&w, &x, sizeof w);
        add(w);
    }
};

void session(const pxhost::ModuleLibrary &library, uint64_t seed) {
    Rng rng{seed};
    static const int32_t kBlocks[] = {1, 7, 64, 100, 441, 1024, 4096, 512};
    static const float kRates[] = {44100.0f, 48000.0f, 1.0f, 1000.0f, 192000.0f, 8000.0f, 96000.0f, 22050.0f};
    pxhost::InstanceOptions options;
    options.sampleRate = kRates[(seed / 8) % 8];
    options.blockSize = kBlocks[seed % 8];
    const int32_t bs = options.blockSize;
    pxhost::Instance host(library, options);
    host.setValue(3, rng.between(0.0f, 0.1f));
    for (int32_t s = 1; s <= 8; ++s) {
        host.setValue(env2test::ratePin(s), rng.below(5) == 0 ? 1.0f : rng.between(-1.0f, 0.9f));
        if (s <= 7) host.setValue(env2test::levelPin(s), rng.between(-0.1f, 1.1f));
        host.setValue(env2test::curvePin(s), rng.below(3) == 0 ? 0.0f : rng.between(-1.2f, 1.2f));
    }
    host.setEnum(1, static_cast<int16_t>(rng.below(8)));
    host.setEnum(2, static_cast<int16_t>(1 + rng.below(8)));
    host.setEnum(EightStageEnv2::kLoopStartPin, static_cast<int16_t>(rng.below(9)));
    host.setEnum(EightStageEnv2::kLoopEndPin, static_cast<int16_t>(rng.below(9)));
    host.setEnum(EightStageEnv2::kFreeRunPin, static_cast<int16_t>(rng.below(2)));
    host.setEnum(EightStageEnv2::kRetriggerPin, static_cast<int16_t>(rng.below(3)));
    host.open();
    host.announceInitialStatus();

    Hash out;
    uint64_t done = 0;
    constexpr uint64_t kFrames = 40000;
    while (done < kFrames) {
        const int32_t n = rng.below(2) == 0 ? bs : 1 + static_cast<int32_t>(rng.below(static_cast<uint32_t>(bs)));
        if (rng.below(3) == 0) {
            // One draw a statement: the order of a call's arguments is the
            // compiler's.
            const uint64_t frame = done + rng.below(static_cast<uint32_t>(n));
            const uint32_t what = rng.below(6);
            const auto stage = 1 + static_cast<int32_t>(rng.below(8));
            const float value = rng.between(0.0f, 1.0f);
            const float curve = rng.between(-1.0f, 1.0f);
            const bool up = rng.below(2) != 0;
            const auto mode = static_cast<int16_t>(rng.below(3));
            if (what == 0) host.scheduleValue(frame, EightStageEnv2::kVelocityPin, value);
            else if (what == 1) host.scheduleValue(frame, env2test::curvePin(stage), curve);
            else if (what == 2) host.scheduleEnum(frame, EightStageEnv2::kRetriggerPin, mode);
            else host.scheduleValue(frame, 0, up ? 0.01f + value : 0.0f);
        }
        host.runBlock(n);
        for (int32_t pin : {5, EightStageEnv2::kStageOutPin, EightStageEnv2::kEndOutPin})
            for (int32_t p = 0; p < n; ++p) out.add(host.buffer(pin)[p]);
        done += static_cast<uint64_t>(n);
    }
    Hash statuses;
    for (const auto &a : host.announcements()) {
        statuses.add(static_cast<uint32_t>(a.frame));
        statuses.add(static_cast<uint32_t>(a.pin));
        statuses.add(static_cast<uint32_t>(a.status));
        statuses.add(a.from);
    }
    std::printf("session %llu: %g Hz, block size %d, %llu frames, outputs %016llx, %llu sleep requests, "
                "%llu function changes, %zu statuses %016llx\n",
                static_cast<unsigned long long>(seed), static_cast<double>(options.sampleRate), bs,
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(out.h),
                static_cast<unsigned long long>(host.sleepRequests()),
                static_cast<unsigned long long>(host.processFunctionChanges()), host.announcements().size(),
                static_cast<unsigned long long>(statuses.h));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: env2_signature MODULE.pxp | linked\n");
        return 2;
    }
    try {
        const std::string what = argv[1];
        const pxhost::ModuleLibrary library =
            what == "linked" ? pxhost::ModuleLibrary::linked(env2test::linkedProperties, env2test::linkedMake)
                             : pxhost::ModuleLibrary::load(what);
        for (uint64_t seed = 1; seed <= 64; ++seed) session(library, seed);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "env2_signature: %s\n", e.what());
        return 1;
    }
    return 0;
}
