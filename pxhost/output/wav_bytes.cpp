/*
 * Builds a WAV in memory, header first and then little-endian float samples. wavFile gets its
 * header from wavHeader, which throws for sizes that wavFits refuses, and copies the samples in
 * behind it. A caller writing in pieces can take the header alone and pass each piece through
 * toWavSamples. The functions share no state.
 */
#include "pxhost/output/wav_bytes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace pxhost::output {
namespace {

// Returns the position after the bytes written, so calls chain and fields land in call order.
uint8_t *put16(uint8_t *p, uint32_t v) {
    *p++ = static_cast<uint8_t>(v & 0xFF);
    *p++ = static_cast<uint8_t>((v >> 8) & 0xFF);
    return p;
}
uint8_t *put32(uint8_t *p, uint32_t v) { return put16(put16(p, v & 0xFFFF), v >> 16); }
uint8_t *putTag(uint8_t *p, const char *tag) { return std::copy_n(reinterpret_cast<const uint8_t *>(tag), 4, p); }

} // namespace

bool wavFits(uint64_t frames, uint64_t channels) {
    // Keeps the bytes per frame within their 16-bit header field: at most 16383 channels.
    if (channels == 0 || channels > 0xFFFF / sizeof(float)) return false;
    // Dividing the limit, rather than multiplying the frames, cannot overflow for huge counts.
    const uint64_t limit = (0xFFFFFFFFull - kWavHeaderBytes) / sizeof(float) / channels;
    return frames <= limit;
}

std::array<uint8_t, kWavHeaderBytes> wavHeader(uint32_t rate, uint32_t channels, uint64_t frames) {
    if (rate == 0 || !wavFits(frames, channels)) throw std::invalid_argument("a WAV file cannot hold these samples");
    const auto frameBytes = static_cast<uint32_t>(channels * sizeof(float));
    const auto dataBytes = static_cast<uint32_t>(frames * frameBytes);
    std::array<uint8_t, kWavHeaderBytes> h{};
    uint8_t *p = h.data();
    p = putTag(p, "RIFF");
    // Counts what follows the first 8 bytes: 100 stereo frames give 50 + 800 = 850.
    p = put32(p, static_cast<uint32_t>(kWavHeaderBytes - 8) + dataBytes);
    p = putTag(p, "WAVE");
    p = putTag(p, "fmt ");
    p = put32(p, 18);
    p = put16(p, 3); // IEEE float
    p = put16(p, channels);
    p = put32(p, rate);
    p = put32(p, rate * frameBytes);
    p = put16(p, frameBytes);
    p = put16(p, 32);
    p = put16(p, 0); // no extension
    p = putTag(p, "fact");
    p = put32(p, 4);
    p = put32(p, static_cast<uint32_t>(frames));
    p = putTag(p, "data");
    put32(p, dataBytes);
    return h;
}

void toWavSamples(float *samples, size_t count) {
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = 0; i < count; ++i) {
            const uint32_t v = std::bit_cast<uint32_t>(samples[i]);
            // Reverses the four bytes: 1.0f, 0x3F800000, becomes 0x0000803F. A second pass would
            // undo it.
            samples[i] = std::bit_cast<float>((v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24));
        }
    } else {
        (void)samples;
        (void)count;
    }
}

std::vector<uint8_t> wavFile(const float *samples, uint64_t frames, uint32_t rate) {
    const std::array<uint8_t, kWavHeaderBytes> header = wavHeader(rate, 1, frames);
    std::vector<uint8_t> file(kWavHeaderBytes + static_cast<size_t>(frames) * sizeof(float));
    std::copy(header.begin(), header.end(), file.begin());
    // With no frames, samples is never read and may be null.
    if (frames == 0) return file;
    const float *data = samples;
    std::vector<float> swapped;
    if constexpr (std::endian::native == std::endian::big) {
        // Swaps a copy, since the caller's samples are const.
        swapped.assign(samples, samples + frames);
        toWavSamples(swapped.data(), swapped.size());
        data = swapped.data();
    }
    std::memcpy(file.data() + kWavHeaderBytes, data, static_cast<size_t>(frames) * sizeof(float));
    return file;
}

} // namespace pxhost::output
