// The proof that a signal is the same bits everywhere: checksums of a few
// seconds of each generator and of a resampled file's samples, fixed here
// and asserted by the native build and by the 32-bit Windows build alike.
// A change to any generator's arithmetic changes them; change them only
// together with a note of why the bits moved.
//
// The sine, saw:1234.5Hz, square:220Hz and the resampled saw moved when the
// generators came to take the exact phase only every 1024th frame and the
// sine to add the angle between by a table; the new values were the same
// natively, in the 32-bit Windows build under Wine and built with
// emscripten 3.1.6 under node.
//
// noise with an offset, gate and pulse came later; noise without an offset
// kept its value.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "pxhost/signal/generators.h"
#include "pxhost/signal/resampler.h"
#include "pxhost/signal/signal.h"

namespace {

using namespace pxhost::signal;

// FNV-1a, 64 bits, over each sample's bits, low byte first.
uint64_t fnv1a(const std::vector<float> &samples) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (float f : samples) {
        const uint32_t b = std::bit_cast<uint32_t>(f);
        for (int i = 0; i < 4; ++i) h = (h ^ ((b >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
    }
    return h;
}

std::vector<float> generate(const char *text, double rate, uint64_t frames) {
    auto source = openSignal(parseSignal(text, "golden"), OpenOptions{rate, frames, false, 0}, "golden");
    std::vector<float> out(static_cast<size_t>(frames));
    for (uint64_t done = 0; done < frames; done += 4096)
        source->fill(out.data() + done, static_cast<int32_t>(std::min<uint64_t>(4096, frames - done)));
    return out;
}

TEST(SignalGolden, GeneratorsAreTheSameBitsEverywhere) {
    const struct {
        const char *text;
        uint64_t checksum;
    } cases[] = {
        {"sine:440Hz:5V", 2852228449700941078ull},
        {"sine:0.37Hz:10V", 12289245708561895494ull},
        {"saw:1234.5Hz:3V", 7646513370968027457ull},
        {"square:220Hz:5V", 3098256320597246068ull},
        {"square:15kHz:1V", 8180053422488291653ull},
        {"noise:seed=42:5V", 15127334884337349830ull},
        {"impulse:3.3Hz:7V", 209855765351494341ull},
        {"dc:-1.234V", 1957555420444127013ull},
        {"noise:seed=42:5V:offset=2.5V", 3524829457549253462ull},
        {"gate:7Hz:2V:duty=30%", 15671694580371166117ull},
        {"pulse:1234.5Hz:3V:offset=-1V", 11544069381241825317ull},
    };
    for (const auto &c : cases) EXPECT_EQ(fnv1a(generate(c.text, 48000.0, 3 * 48000)), c.checksum) << c.text;
}

TEST(SignalGolden, TheResamplerIsTheSameBitsEverywhere) {
    const std::vector<float> in = generate("saw:1kHz:5V", 44100.0, 3 * 44100);
    const struct {
        double to;
        uint64_t checksum;
    } cases[] = {
        {48000.0, 12988062929235370294ull}, {22050.0, 12068398282433418436ull}, {44100.5, 16503026312739277172ull}};
    for (const auto &c : cases) {
        Resampler r(in.data(), in.size(), 44100.0, c.to);
        std::vector<float> out(static_cast<size_t>(3 * c.to));
        r.fill(out.data(), static_cast<int32_t>(out.size()));
        EXPECT_EQ(fnv1a(out), c.checksum) << "to " << c.to;
    }
}

} // namespace
