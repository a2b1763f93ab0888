// The test signals of the LV2 comparisons, and the comparison itself, on
// 32-bit float WAV files:
//   wav_tool signals OUT RATE FRAMES SEED KIND...  one channel per KIND:
//       gate   0 V, then 10 V and back, at uneven frames, high at frame 0 or not
//       audio  noise in [-1, 1]
//       cv     a level in [0, 1] that holds for a while, then jumps
//   wav_tool compare A B                           the same samples, bit for bit
//   wav_tool channel IN C OUT                      channel C (from 1) of IN, alone
//   wav_tool loud FILE                             not silent (float or 16-bit samples)
//   wav_tool pad IN FRAMES OUT                     IN after FRAMES frames of 0 in every channel
//   wav_tool align CAPTURE GATE OUTPUT             a recording of the gate (channel 1) and the
//       output (channel 2), aligned on the gate's first change: from there to GATE's end
//       both channels are GATE's and OUTPUT's samples, bit for bit
//   wav_tool onset CAPTURE OUTPUT FRAMES           a recording's first channel, from the first
//       frame where it leaves 0 after a frame at 0, is OUTPUT's first FRAMES samples
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Frame f of channel c sits at samples[f * channels + c], and samples.size() / channels is the
// frame count. Every loop below indexes this way.
struct Wav {
    uint32_t rate = 0;
    uint16_t channels = 0;
    std::vector<float> samples; // interleaved
};

// Writes the low byte first by shifting, so the file is little-endian whatever the machine's own
// byte order: 0x01020304 goes out as 04 03 02 01. get32 is the inverse.
void put32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16(std::string &out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
// The caller makes sure four bytes are there. The top byte is widened to uint32_t before its
// shift, because a byte of 0x80 or more shifted by 24 would not fit the int it is promoted to.
uint32_t get32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Builds the whole file in memory, a 44-byte header and then the samples, and writes it in one go.
// A path that cannot be opened leaves the stream failed, which makes the result false.
bool write(const std::string &path, const Wav &wav) {
    std::string out = "RIFF";
    const auto bytes = static_cast<uint32_t>(wav.samples.size() * 4);
    // The RIFF size leaves out its own 8-byte header: 4 bytes of WAVE, 24 of the fmt chunk and 8
    // of the data header make 36. 100 stereo frames are 800 bytes of samples, so 836 is written
    // here and the file is 844 bytes long.
    put32(out, 36 + bytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 3); // IEEE float
    put16(out, wav.channels);
    put32(out, wav.rate);
    // Bytes per second, then bytes per frame: stereo at 48000 gives 384000 and 8.
    put32(out, wav.rate * wav.channels * 4);
    put16(out, static_cast<uint16_t>(wav.channels * 4));
    put16(out, 32);
    out += "data";
    put32(out, bytes);
    // The bit pattern is written rather than a converted value, so the sign of a zero and a NaN's
    // payload survive for the bitwise checks made later.
    for (const float f : wav.samples) put32(out, std::bit_cast<uint32_t>(f));
    std::ofstream file(path, std::ios::binary);
    file << out;
    return static_cast<bool>(file);
}

// Walks the chunks until the first data chunk, which ends the search either way. The fmt chunk has
// to come before it, since the format flags start out false. On failure the error holds a message
// ready to print, and wav may already have its rate and channels set. A file that cannot be opened
// reads as empty and fails the first check.
bool read(const std::string &path, Wav &wav, std::string &error, bool pcm16 = false) {
    std::ifstream file(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) {
        error = path + ": not a WAV file";
        return false;
    }
    bool isFloat = false, isPcm16 = false;
    // Chunks start after the 12 bytes of RIFF, size and WAVE. A tail shorter than a chunk header
    // ends the walk.
    for (size_t at = 12; at + 8 <= data.size();) {
        const uint32_t size = get32(p + at + 4);
        const std::string id = data.substr(at, 4);
        if (id == "fmt " && at + 8 + 16 <= data.size()) {
            const uint16_t format = get16(p + at + 8);
            wav.channels = get16(p + at + 10);
            wav.rate = get32(p + at + 12);
            const uint16_t bits = get16(p + at + 22);
            // WAVE_FORMAT_EXTENSIBLE names the format in its sub-format's first word.
            const uint16_t sub = format == 0xFFFE && size >= 26 ? get16(p + at + 32) : format;
            // Code and width must both match: 64-bit float carries code 3 too, and would be
            // misread as pairs of 32-bit samples.
            isFloat = sub == 3 && bits == 32;
            // 16-bit samples are taken only when the caller asks for them. For the bitwise
            // commands such a file ends in the error below instead of being silently converted.
            isPcm16 = pcm16 && sub == 1 && bits == 16;
        } else if (id == "data" && isPcm16) {
            // The size in the header may promise more than the file holds, so it is cut to the
            // bytes left, and an odd last byte is dropped: 1000 promised with 101 left gives 50
            // samples. The subtraction cannot wrap, because the loop condition keeps at + 8 within
            // the file.
            const size_t n = std::min<size_t>(size, data.size() - at - 8) / 2;
            wav.samples.resize(n);
            // Going through int16_t restores the sign, so 0x8000 becomes -1.0 and 0x7FFF falls
            // just short of 1.0.
            for (size_t i = 0; i < n; ++i)
                wav.samples[i] = static_cast<float>(static_cast<int16_t>(get16(p + at + 8 + 2 * i))) / 32768.0f;
            return true;
        } else if (id == "data") {
            if (!isFloat) {
                error = path + ": not 32-bit float samples";
                return false;
            }
            const size_t n = std::min<size_t>(size, data.size() - at - 8) / 4;
            wav.samples.resize(n);
            for (size_t i = 0; i < n; ++i) wav.samples[i] = std::bit_cast<float>(get32(p + at + 8 + 4 * i));
            return true;
        }
        // A chunk of odd size is followed by a pad byte that its size does not count: a 5-byte
        // body moves on by 14.
        at += 8 + size + (size & 1);
    }
    error = path + ": no data chunk";
    return false;
}

int compare(const std::string &a, const std::string &b) {
    Wav x, y;
    std::string error;
    if (!read(a, x, error) || !read(b, y, error)) {
        std::fprintf(stderr, "wav_tool: %s\n", error.c_str());
        return 1;
    }
    // Equal sizes are also what lets the loop below index both files with one i.
    if (x.channels != y.channels || x.samples.size() != y.samples.size()) {
        std::fprintf(stderr, "wav_tool: %s has %u channels and %zu samples, %s %u and %zu\n", a.c_str(), x.channels,
                     x.samples.size(), b.c_str(), y.channels, y.samples.size());
        return 1;
    }
    for (size_t i = 0; i < x.samples.size(); ++i) {
        if (std::bit_cast<uint32_t>(x.samples[i]) == std::bit_cast<uint32_t>(y.samples[i])) continue;
        // Turns the interleaved index back into a position: sample 7 of a stereo file is frame 3,
        // channel 1, both counted from 0.
        std::fprintf(stderr, "wav_tool: frame %zu channel %zu: %.9g in %s, %.9g in %s\n", i / x.channels,
                     i % x.channels, static_cast<double>(x.samples[i]), a.c_str(), static_cast<double>(y.samples[i]),
                     b.c_str());
        return 1;
    }
    return 0;
}

// The first frame of channel `c` that is not +0.0, or the frame count.
size_t firstMove(const Wav &w, size_t c) {
    const size_t frames = w.samples.size() / w.channels;
    for (size_t f = 0; f < frames; ++f)
        if (std::bit_cast<uint32_t>(w.samples[f * w.channels + c]) != 0) return f;
    return frames;
}

// Uses the gate as a time mark: the distance between its first change in the file and in the
// recording is the offset applied to both channels, so the output has to be recorded with the same
// delay as the gate.
int align(const std::string &capture, const std::string &gate, const std::string &output) {
    Wav cap, g, out;
    std::string error;
    if (!read(capture, cap, error) || !read(gate, g, error) || !read(output, out, error)) {
        std::fprintf(stderr, "wav_tool: %s\n", error.c_str());
        return 1;
    }
    if (cap.channels != 2 || g.channels != 1 || out.channels != 1 || g.samples.size() != out.samples.size()) {
        std::fprintf(stderr, "wav_tool: align takes a 2-channel recording and two mono files of one length\n");
        return 1;
    }
    const size_t edge = firstMove(g, 0), recorded = firstMove(cap, 0);
    const size_t frames = g.samples.size(), capFrames = cap.samples.size() / 2;
    // Refuses a gate or recording that never leaves zero, and a recorded edge earlier than the
    // gate's own, which would wrap the unsigned offset. Last, what remains after the offset must
    // cover the gate: with the edge at 100, recorded at 612, the offset is 512, and a gate of
    // 48000 frames needs 48512 recorded ones.
    if (edge == frames || recorded == capFrames || recorded < edge || capFrames - (recorded - edge) < frames) {
        std::fprintf(stderr, "wav_tool: %s does not hold the whole gate of %s (its first change at frame %zu)\n",
                     capture.c_str(), gate.c_str(), recorded);
        return 1;
    }
    const size_t offset = recorded - edge;
    // Frames before the edge are left out, so nothing is checked about the output up to there.
    for (size_t f = edge; f < frames; ++f) {
        const float *at = &cap.samples[(f + offset) * 2];
        if (std::bit_cast<uint32_t>(at[0]) != std::bit_cast<uint32_t>(g.samples[f]) ||
            std::bit_cast<uint32_t>(at[1]) != std::bit_cast<uint32_t>(out.samples[f])) {
            std::fprintf(stderr, "wav_tool: frame %zu of the gate: recorded %.9g, %.9g; expected %.9g, %.9g\n", f,
                         static_cast<double>(at[0]), static_cast<double>(at[1]), static_cast<double>(g.samples[f]),
                         static_cast<double>(out.samples[f]));
            return 1;
        }
    }
    return 0;
}

int onset(const std::string &capture, const std::string &output, size_t frames) {
    Wav cap, out;
    std::string error;
    if (!read(capture, cap, error) || !read(output, out, error)) {
        std::fprintf(stderr, "wav_tool: %s\n", error.c_str());
        return 1;
    }
    const size_t capFrames = cap.samples.size() / cap.channels;
    // Starts at 1 because a rise needs a frame before it. A recording that begins in the middle of
    // a sound is skipped until it has been at zero once: 0.3, 0, 0, 0.5 gives start 3. Unlike
    // firstMove, this compares values, so -0.0 counts as zero.
    size_t start = 1;
    while (start < capFrames &&
           !(cap.samples[(start - 1) * cap.channels] == 0.0f && cap.samples[start * cap.channels] != 0.0f))
        ++start;
    // With no rise found, start has run to the end of the recording, and a request for one or more
    // frames fails here.
    if (start + frames > capFrames || frames > out.samples.size() / out.channels) {
        std::fprintf(stderr, "wav_tool: %s has no %zu frames from a rise (first at %zu of %zu)\n", capture.c_str(),
                     frames, start, capFrames);
        return 1;
    }
    for (size_t f = 0; f < frames; ++f) {
        // The expected file is read from its frame 0 without looking for a rise, so its first
        // sample must be the one that lifts the recording off zero.
        const float got = cap.samples[(start + f) * cap.channels], want = out.samples[f * out.channels];
        if (std::bit_cast<uint32_t>(got) != std::bit_cast<uint32_t>(want)) {
            std::fprintf(stderr, "wav_tool: frame %zu after the rise at %zu: recorded %.9g, expected %.9g\n", f, start,
                         static_cast<double>(got), static_cast<double>(want));
            return 1;
        }
    }
    return 0;
}

} // namespace

// Picks the command by name and argument count together, so a known name with the wrong count
// falls through to the usage text and exit code 2. A failed check or an unreadable file gives 1.
int main(int argc, char **argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "compare" && argc == 4) return compare(argv[2], argv[3]);
    if (what == "align" && argc == 5) return align(argv[2], argv[3], argv[4]);
    if (what == "onset" && argc == 5) return onset(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
    if (what == "channel" && argc == 5) {
        Wav in, out;
        std::string error;
        if (!read(argv[2], in, error)) {
            std::fprintf(stderr, "wav_tool: %s\n", error.c_str());
            return 1;
        }
        const size_t c = std::strtoul(argv[3], nullptr, 10);
        // Text that is no number parses as 0 and is refused here, before c - 1 could wrap. Passing
        // this check also means there is at least one channel, so the stride of the loop below is
        // not zero.
        if (c < 1 || c > in.channels) {
            std::fprintf(stderr, "wav_tool: %s has no channel %s\n", argv[2], argv[3]);
            return 1;
        }
        out.rate = in.rate;
        out.channels = 1;
        for (size_t i = c - 1; i < in.samples.size(); i += in.channels) out.samples.push_back(in.samples[i]);
        return write(argv[4], out) ? 0 : 1;
    }
    if (what == "pad" && argc == 5) {
        Wav wav;
        std::string error;
        if (!read(argv[2], wav, error)) {
            std::fprintf(stderr, "wav_tool: %s\n", error.c_str());
            return 1;
        }
        // The count is in frames, so it is multiplied by the channels to keep the interleaving: 10
        // frames of stereo insert 20 zeros.
        wav.samples.insert(wav.samples.begin(), std::strtoul(argv[3], nullptr, 10) * wav.channels, 0.0f);
        return write(argv[4], wav) ? 0 : 1;
    }
    if (what == "loud" && argc == 3) {
        Wav wav;
        std::string error;
        if (!read(argv[2], wav, error, true)) {
            std::fprintf(stderr, "wav_tool: %s\n", error.c_str());
            return 1;
        }
        // One sample other than zero is enough, and -0.0 counts as silence. A file with no samples
        // is silent.
        for (const float f : wav.samples)
            if (f != 0.0f) return 0;
        std::fprintf(stderr, "wav_tool: %s is silent (%zu samples)\n", argv[2], wav.samples.size());
        return 1;
    }
    if (what == "signals" && argc >= 7) {
        Wav wav;
        wav.rate = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
        const size_t frames = std::strtoul(argv[4], nullptr, 10);
        // Xorshift never leaves a state of zero, so the lowest bit is forced on. Seeds 6 and 7
        // therefore give the same signals.
        uint32_t state = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)) | 1u;
        auto next = [&] { // xorshift32: the same numbers everywhere
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // The top 24 bits fit a float exactly, so the result stays below 1 and is never
            // rounded up to it.
            return static_cast<float>(state >> 8) / 16777216.0f;
        };
        wav.channels = static_cast<uint16_t>(argc - 6);
        wav.samples.assign(frames * wav.channels, 0.0f);
        // The channels are filled one after another from a single generator, so a channel's
        // numbers depend on the kinds listed before it. Adding a kind at the end leaves the
        // earlier channels as they were.
        for (int c = 0; c < wav.channels; ++c) {
            const std::string kind = argv[6 + c];
            float held = 0.0f;
            size_t until = 0;
            for (size_t f = 0; f < frames; ++f) {
                if (kind == "audio") {
                    held = next() * 2.0f - 1.0f;
                } else if (f >= until) {
                    // A stretch of 1 to about 12000 frames, mostly long.
                    const float r = next();
                    // Squaring favours small values: r = 0.5 gives 3000, so the level holds for
                    // 3001 frames, and r = 0.1 gives about 121. The added 1 makes each stretch
                    // last at least a frame.
                    until = f + 1 + static_cast<size_t>(r * r * 12000.0f);
                    // A gate flips without drawing a number, while a cv draws a second one for its
                    // new level.
                    held = kind == "gate" ? (held == 0.0f ? 1.0f : 0.0f) : next();
                    // The flip at frame 0 would start every gate high. The low bit of the
                    // generator's state puts some back to low, so the seed decides.
                    if (kind == "gate" && f == 0 && (state & 1) != 0) held = 0.0f;
                } else if (kind != "gate" && kind != "cv") {
                    std::fprintf(stderr, "wav_tool: unknown kind %s (gate, audio or cv)\n", kind.c_str());
                    return 2;
                }
                wav.samples[f * wav.channels + static_cast<size_t>(c)] = held;
            }
        }
        if (!write(argv[2], wav)) {
            std::fprintf(stderr, "wav_tool: cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    std::fprintf(
        stderr,
        "usage: wav_tool signals OUT RATE FRAMES SEED KIND... | compare A B | align CAPTURE GATE OUTPUT | onset CAPTURE OUTPUT FRAMES | channel IN C OUT | loud FILE | pad IN FRAMES OUT\n");
    return 2;
}
