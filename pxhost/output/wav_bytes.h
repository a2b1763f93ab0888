// The bytes of pxhost's WAV files, put together in memory: 32-bit float
// samples, frame-major, little-endian, after a 58-byte header with the
// 18-byte fmt chunk that a non-PCM format calls for (so that every reader
// takes it without a warning) and a fact chunk with the frame count. The
// render's .wav sink and the designer page's WAV download both use this
// code, so the two are the same bytes. Nothing here touches a file.
#ifndef PXHOST_OUTPUT_WAV_BYTES_H
#define PXHOST_OUTPUT_WAV_BYTES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pxhost::output {

constexpr size_t kWavHeaderBytes = 58;

// Whether `frames` frames of `channels` channels fit the 32-bit sizes of
// a WAV's chunks.
bool wavFits(uint64_t frames, uint64_t channels);

// The header of a file of `frames` frames of `channels` channels at
// `rate` Hz. The caller checks wavFits and that `rate` is a whole number
// from 1 up; std::invalid_argument otherwise.
std::array<uint8_t, kWavHeaderBytes> wavHeader(uint32_t rate, uint32_t channels, uint64_t frames);

// Samples as the data chunk holds them, in place: little-endian (on a
// little-endian machine, as they are).
void toWavSamples(float *samples, size_t count);

// A whole file of one channel.
std::vector<uint8_t> wavFile(const float *samples, uint64_t frames, uint32_t rate);

} // namespace pxhost::output

#endif
