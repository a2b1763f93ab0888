// With every new pin at its default, "Env Out" is the first envelope's,
// bit for bit: the first envelope's library is the oracle, both driven
// through the host core with the same pins, gates and block splits, over
// random scenarios (rates, levels, gates, block sizes 1 to 4096, sample
// rates 1 Hz to 192 kHz). The example scenarios are compared through
// pxhost render (same_env_out.sh).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "envelope2_fixture.h"

namespace {

using env2test::levelPin;
using env2test::ratePin;

// A SplitMix64 generator: the sequence follows from the seed alone, so a failing run repeats
// exactly. All scenarios draw from one instance, so adding, removing or reordering a draw changes
// every scenario after it.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t next() {
        uint64_t z = (m_state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    // Both ends are included, and lo must not exceed hi: range(0, 9) is next() % 10, while hi = lo
    // - 1 would divide by zero.
    int32_t range(int32_t lo, int32_t hi) {
        return lo + static_cast<int32_t>(next() % static_cast<uint64_t>(hi - lo + 1));
    }
    bool chance(int percent) { return range(0, 99) < percent; }
    // The shift by 40 leaves 24 bits, as many as a float holds exactly, and 2^-24 scales them to a
    // fraction from 0 to just under 1.
    float uniform(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(next() >> 40) * 0x1p-24f; }

private:
    uint64_t m_state;
};

// One scheduled change. An enum's choice travels in the float too, which is exact for numbers this
// small; isEnum makes render() cast it back to int16_t and schedule it as an enum.
struct Change {
    uint64_t frame;
    int32_t pin;
    float value;
    bool isEnum;
};

struct Scenario {
    float sampleRate = 44100.0f;
    int32_t blockSize = 64;
    uint64_t frames = 0;
    std::vector<std::pair<int32_t, float>> values; // before open
    std::vector<std::pair<int32_t, int16_t>> enums;
    std::vector<Change> changes; // in frame order
    std::string name;
};

// Runs one scenario on a library and returns "Env Out" as downstream reads it.
std::vector<float> render(const pxhost::ModuleLibrary &library, const Scenario &sc) {
    pxhost::InstanceOptions options;
    options.sampleRate = sc.sampleRate;
    options.blockSize = sc.blockSize;
    pxhost::Instance host(library, options);
    for (const auto &[pin, v] : sc.values) host.setValue(pin, v);
    for (const auto &[pin, v] : sc.enums) host.setEnum(pin, v);
    host.open();
    host.announceInitialStatus();
    // Everything is scheduled before the first block, by absolute frame, so both libraries get the
    // same events whatever the block size.
    for (const Change &c : sc.changes) {
        if (c.isEnum) host.scheduleEnum(c.frame, c.pin, static_cast<int16_t>(c.value));
        else host.scheduleValue(c.frame, c.pin, c.value);
    }
    std::vector<float> out;
    out.reserve(static_cast<size_t>(sc.frames));
    uint64_t left = sc.frames;
    while (left > 0) {
        // The last block is cut to what is left: 10000 frames in blocks of 4096 run as 4096, 4096
        // and 1808.
        const auto n = static_cast<int32_t>(std::min<uint64_t>(left, static_cast<uint64_t>(sc.blockSize)));
        host.runBlock(n);
        const float *b = host.buffer(5);
        out.insert(out.end(), b, b + n);
        left -= static_cast<uint64_t>(n);
    }
    return out;
}

// Returns the number of frames compared, or 0 at the first difference, which is the only one
// reported for a scenario.
uint64_t expectSame(const Scenario &sc) {
    // Static, so the first envelope's library is loaded once and serves every scenario.
    static const pxhost::ModuleLibrary first = pxhost::ModuleLibrary::load(PX_ENVELOPE1_LIBRARY);
    const std::vector<float> want = render(first, sc);
    const std::vector<float> got = render(env2test::linkedLibrary(), sc);
    EXPECT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size() && i < got.size(); ++i)
        if (std::bit_cast<uint32_t>(want[i]) != std::bit_cast<uint32_t>(got[i]) &&
            !(want[i] != want[i] && got[i] != got[i])) {
            ADD_FAILURE() << sc.name << ": frame " << i << " is " << got[i] << " where the first envelope gives "
                          << want[i] << " (rate " << sc.sampleRate << " Hz, blocks of " << sc.blockSize << ")";
            return 0;
        }
    return want.size();
}

Scenario randomScenario(Rng &rng, int k) {
    Scenario sc;
    sc.name = "random scenario " + std::to_string(k);
    // One scenario in ten each for 1 Hz, 192 kHz and 44.1 kHz, three in ten below 2000 Hz, and the
    // other four between 8 and 192 kHz.
    const int r = rng.range(0, 9);
    sc.sampleRate = r == 0   ? 1.0f
                    : r == 1 ? 192000.0f
                    : r == 2 ? 44100.0f
                    : r < 6  ? rng.uniform(1.0f, 2000.0f)
                             : rng.uniform(8000.0f, 192000.0f);
    const int b = rng.range(0, 5);
    sc.blockSize = b == 0 ? 1 : b == 1 ? 4096 : b < 4 ? rng.range(1, 128) : rng.range(1, 4096);
    sc.values.emplace_back(3, rng.chance(30) ? 0.0f : rng.uniform(0.0f, 0.3f)); // short stages, so many end
    sc.values.emplace_back(4, rng.chance(50) ? 1.0f : rng.uniform(-0.2f, 1.2f));
    for (int32_t s = 1; s <= 8; ++s) {
        const int c = rng.range(0, 9);
        // A fifth of the rates are at or above 1.0, where a stage can end within a frame. The
        // repeated level 0.5 below lets neighbouring stages share a level, leaving a stage no
        // height to cover. Stage 8 gets no level.
        sc.values.emplace_back(ratePin(s), c == 0 ? 1.0f : c == 1 ? 1.5f : rng.uniform(-2.0f, 0.999f));
        if (s <= 7) sc.values.emplace_back(levelPin(s), rng.chance(15) ? 0.5f : rng.uniform(-0.2f, 1.2f));
    }
    sc.enums.emplace_back(1, static_cast<int16_t>(rng.range(0, 7)));
    sc.enums.emplace_back(2, static_cast<int16_t>(rng.chance(10) ? 1 : rng.range(2, 8)));
    const auto expected = static_cast<double>(sc.sampleRate);
    const uint64_t frames = static_cast<uint64_t>(rng.range(2000, 40000));
    sc.frames = frames;
    uint64_t at = 0;
    bool up = false;
    while (true) {
        // Half the gaps are short; the others reach up to two seconds' worth of frames, capped at
        // 8000. At 1 Hz that upper limit is 2, so a gap is still at least 1 after truncation, and
        // the loop must reach its end.
        const double gap = rng.chance(50) ? rng.uniform(1.0f, 200.0f)
                                          : rng.uniform(1.0f, static_cast<float>(std::min(expected * 2.0, 8000.0)));
        at += static_cast<uint64_t>(gap);
        if (at >= frames) break;
        // Repeating a direction gives a gate that changes voltage without falling, or a second 0 V
        // while already low.
        up = rng.chance(20) ? up : !up; // now and then twice the same way
        sc.changes.push_back({at, 0, up ? rng.uniform(0.01f, 1.0f) : 0.0f, false});
        // These share the gate's frame and are pushed after it, which keeps the list in frame
        // order and tests settings that change just as a gate does.
        if (rng.chance(10)) sc.changes.push_back({at, ratePin(rng.range(1, 8)), rng.uniform(-1.0f, 1.0f), false});
        if (rng.chance(5)) sc.changes.push_back({at, 2, static_cast<float>(rng.range(1, 8)), true});
        if (rng.chance(5)) sc.changes.push_back({at, 1, static_cast<float>(rng.range(0, 7)), true});
    }
    return sc;
}

TEST(Envelope2Oracle, DefaultsGiveTheFirstEnvelopesOutputOnRandomScenarios) {
    Rng rng(0x2e5a11u);
    uint64_t frames = 0;
    // Stops at the first failing scenario. Lengths average 21000 frames, so 1200 scenarios come to
    // about 25 million; the bound below fails if far fewer were really compared.
    for (int k = 0; k < 1200 && !HasFailure(); ++k) frames += expectSame(randomScenario(rng, k));
    EXPECT_GT(frames, 20'000'000u);
}

} // namespace
