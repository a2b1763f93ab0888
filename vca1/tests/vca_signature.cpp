// vca_signature MODULE | linked: drives a JTB_Vca1 library (or, with
// "linked", the module's code linked into this program) through the host core in
// fixed sessions (streamed signals made from integers alone, status
// changes, Response switches, blocks of every length) and prints, per
// session, a hash of every output sample with the sleep requests, the
// function changes and the statuses announced. The 32-bit Windows build of
// this program under Wine must print what the native one prints: the DLL
// computes the same bits as the native library.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "pxhost/core/instance.h"
#include "pxhost/core/module_library.h"
#include "vca1/tests/vca_linked.h"
#include "vca1/vca.h"

namespace {

constexpr int32_t kAudioIn = 0, kGainIn = 1, kResponse = 2, kLevel = 3, kAudioOut = 4;
constexpr int32_t kInputs[] = {kAudioIn, kGainIn, kLevel};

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
    // -1.5 to 1.5 in steps of 2^-22 * 1.5, exactly the same float everywhere.
    float sample() {
        const auto whole = static_cast<int32_t>(next() >> 41); // 0 to 2^23 - 1
        return static_cast<float>(whole - 4194304) * 0x1p-22f * 1.5f;
    }
    float value() {
        static const uint32_t kTelling[] = {0x00000000u, 0x80000000u, 0x3f000000u, 0x3f800000u, 0xbf800000u,
                                            0x7fc00000u, 0x7f800000u, 0x00000001u, 0x3dcccccdu, 0x3f666666u};
        if (below(3) == 0) {
            const uint32_t b = kTelling[below(10)];
            float x;
            std::memcpy(&x, &b, sizeof x);
            return x;
        }
        return sample();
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
    pxhost::InstanceOptions options;
    options.sampleRate = 48000.0f;
    options.blockSize = kBlocks[seed % 8];
    const int32_t bs = options.blockSize;
    pxhost::Instance host(library, options);
    bool running[3];
    float held[3];
    for (int32_t k = 0; k < 3; ++k) {
        host.setStreamed(kInputs[k]);
        running[k] = rng.below(2) == 0;
        held[k] = rng.value();
        host.setInitialStatus(kInputs[k], running[k] ? ST_RUNNING : ST_STATIC);
        host.buffer(kInputs[k])[0] = running[k] ? rng.sample() : held[k];
    }
    host.setEnum(kResponse, static_cast<int16_t>(rng.below(2)));
    host.open();
    host.announceInitialStatus();

    Hash out;
    uint64_t done = 0;
    constexpr uint64_t kFrames = 60000;
    while (done < kFrames) {
        const int32_t n = rng.below(2) == 0 ? bs : 1 + static_cast<int32_t>(rng.below(static_cast<uint32_t>(bs)));
        // At most one change a block, at a random frame (never the
        // session's first, streamed before open).
        const int32_t at = rng.below(4) == 0 ? static_cast<int32_t>(rng.below(static_cast<uint32_t>(n))) : -1;
        const uint32_t what = rng.below(4);
        for (int32_t p = 0; p < n; ++p) {
            if (p == at && done + static_cast<uint64_t>(p) > 0) {
                const uint64_t frame = done + static_cast<uint64_t>(p);
                if (what == 3) {
                    host.scheduleEnum(frame, kResponse, static_cast<int16_t>(rng.below(2)));
                } else {
                    running[what] = rng.below(2) == 0;
                    held[what] = rng.value();
                    host.scheduleStatus(frame, kInputs[what], running[what] ? ST_RUNNING : ST_ONE_SHOT);
                }
            }
            for (int32_t k = 0; k < 3; ++k) {
                if (done == 0 && p == 0) continue;
                host.buffer(kInputs[k])[p] = running[k] ? rng.sample() : held[k];
            }
        }
        host.runBlock(n);
        for (int32_t p = 0; p < n; ++p) out.add(host.buffer(kAudioOut)[p]);
        done += static_cast<uint64_t>(n);
    }
    Hash statuses;
    for (const auto &a : host.announcements()) {
        statuses.add(static_cast<uint32_t>(a.frame));
        statuses.add(static_cast<uint32_t>(a.pin));
        statuses.add(static_cast<uint32_t>(a.status));
    }
    std::printf("session %llu: block size %d, %llu frames, output %016llx, %llu sleep requests, "
                "%llu function changes, %zu statuses %016llx\n",
                static_cast<unsigned long long>(seed), bs, static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(out.h), static_cast<unsigned long long>(host.sleepRequests()),
                static_cast<unsigned long long>(host.processFunctionChanges()), host.announcements().size(),
                static_cast<unsigned long long>(statuses.h));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vca_signature MODULE.pxp | linked\n");
        return 2;
    }
    try {
        const std::string what = argv[1];
        const pxhost::ModuleLibrary library =
            what == "linked" ? pxhost::ModuleLibrary::linked(vcatest::linkedProperties, vcatest::linkedMake)
                             : pxhost::ModuleLibrary::load(what);
        for (uint64_t seed = 1; seed <= 16; ++seed) session(library, seed);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vca_signature: %s\n", e.what());
        return 1;
    }
    return 0;
}
