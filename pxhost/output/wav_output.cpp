// Audio files, one channel per output pin, chosen by the file's extension.
// A .wav is 32-bit float written here (its bytes by wav_bytes.h, which the
// designer page's download shares): the same bytes for the same render (no
// time-stamped chunk), with the 18-byte fmt chunk that non-PCM formats call
// for, so every reader takes it without a warning; it needs no library, so
// every build writes it, and since its length is known before the first
// frame it can go to a pipe too. FLAC and AIFF go through libsndfile, when
// the build has it.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "pxhost/core/errors.h"
#include "pxhost/output/output.h"
#include "pxhost/output/wav_bytes.h"
#include "pxhost/core/units.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#if defined(PXHOST_HAVE_SNDFILE)
#include <sndfile.h>
#endif

#include "pxhost/output/terminal.h"

namespace pxhost::output {
namespace {

// Frames gathered before each write (or each hand-over to libsndfile).
constexpr size_t kFramesPerWrite = 1 << 18;

std::string extensionOf(const std::string &path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

int wholeRate(const std::string &target, double rate, const char *format) {
    if (rate != std::floor(rate) || rate < 1.0 || rate > 2147483647.0)
        throw UsageError(target + ": a " + format + " file needs a whole sample rate, not " + std::to_string(rate) +
                         "; give --sample-rate a whole number");
    return static_cast<int>(rate);
}

void needChannels(const std::string &target, const RenderInfo &info) {
    if (info.outputNames.empty()) throw UsageError(target + ": the module has no output pin to write");
}

// Without libsndfile, and on a little-endian machine, nothing may be left
// that calls it.
[[maybe_unused]] uint32_t swapped(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

#if defined(PXHOST_HAVE_SNDFILE)
// Four samples a turn with SSE2 (bytes swapped within each half, then the
// halves), which the compiler does not find on its own.
void swapCopy(float *out, const float *in, size_t n) {
    size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    for (; i + 4 <= n; i += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), v);
    }
#endif
    for (; i < n; ++i) out[i] = std::bit_cast<float>(swapped(std::bit_cast<uint32_t>(in[i])));
}
#endif

// Channel-major blocks to frame-major samples.
void interleave(float *out, const float *const *channels, size_t count, int32_t frames) {
    if (count == 1) {
        std::memcpy(out, channels[0], static_cast<size_t>(frames) * sizeof(float));
        return;
    }
    for (int32_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < count; ++c) *out++ = channels[c][i];
}

class WavOutput final : public OutputSink {
public:
    explicit WavOutput(const std::string &path) : m_file(path) {}

    void begin(const RenderInfo &info) override {
        needChannels(m_file.target(), info);
        const int rate = wholeRate(m_file.target(), info.settings.sampleRate, "WAV");
        m_channels = info.outputNames.size();
        const uint64_t bytes = info.settings.frames * m_channels * sizeof(float);
        if (!wavFits(info.settings.frames, m_channels))
            throw UsageError(m_file.target() + ": a WAV file holds at most 4 GiB of samples; this render needs " +
                             std::to_string(bytes >> 20) + " MiB: render fewer frames or fewer channels");
        const std::array<uint8_t, kWavHeaderBytes> header =
            wavHeader(static_cast<uint32_t>(rate), static_cast<uint32_t>(m_channels), info.settings.frames);
        std::fwrite(header.data(), 1, header.size(), m_file.stream());
        m_buffer.resize(kFramesPerWrite * m_channels);
        m_at.resize(m_channels);
    }

    void block(uint64_t, int32_t frames, const float *const *channels, const float *) override {
        int32_t done = 0;
        while (done < frames) {
            const auto room =
                static_cast<int32_t>(std::min<size_t>(kFramesPerWrite - m_filled, static_cast<size_t>(frames - done)));
            for (size_t c = 0; c < m_channels; ++c) m_at[c] = channels[c] + done;
            interleave(m_buffer.data() + m_filled * m_channels, m_at.data(), m_channels, room);
            m_filled += static_cast<size_t>(room);
            done += room;
            if (m_filled == kFramesPerWrite) flush();
        }
    }

    void finish(const RenderFacts &) override {
        flush();
        m_file.close();
    }
    OutputFile *file() override { return &m_file; }

private:
    void flush() {
        const size_t count = m_filled * m_channels;
        if (count == 0) return;
        toWavSamples(m_buffer.data(), count);
        if (std::fwrite(m_buffer.data(), sizeof(float), count, m_file.stream()) != count) m_file.close();
        m_filled = 0;
    }

    OutputFile m_file;
    size_t m_channels = 0;
    std::vector<float> m_buffer;
    std::vector<const float *> m_at;
    size_t m_filled = 0; // frames
};

#if defined(PXHOST_HAVE_SNDFILE)

// What an AIFF's chunks other than the samples may take, generously.
constexpr uint64_t kAiffHeaderRoom = 4096;

class SndfileOutput final : public OutputSink {
public:
    SndfileOutput(const std::string &path, int format, const char *name)
        : m_file(path), m_format(format), m_name(name),
          m_rawBigEndian((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF &&
                         (format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {}
    ~SndfileOutput() override {
        if (m_sound != nullptr) sf_close(m_sound);
    }

    void begin(const RenderInfo &info) override {
        needChannels(m_file.target(), info);
        SF_INFO format{};
        format.samplerate = wholeRate(m_file.target(), info.settings.sampleRate, m_name);
        format.channels = static_cast<int>(info.outputNames.size());
        format.format = m_format;
        if (!sf_format_check(&format))
            throw UsageError(m_file.target() + ": libsndfile cannot write " + std::to_string(format.channels) +
                             " channels at " + std::to_string(format.samplerate) + " Hz as " + m_name);
        if ((m_format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF) {
            // Its chunk sizes are 32 bits, as a WAV's are; past them the
            // header would wrap around and the file read as a few samples.
            const uint64_t bytes = info.settings.frames * info.outputNames.size() * sizeof(float);
            if (bytes > 0xFFFFFFFFull - kAiffHeaderRoom)
                throw UsageError(m_file.target() + ": an AIFF file holds at most 4 GiB of samples; this render needs " +
                                 std::to_string(bytes >> 20) +
                                 " MiB: render fewer frames or fewer channels, or write .flac");
        }
        if ((m_format & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT)
            std::fprintf(stderr,
                         "pxhost: note: %s: %s holds no floating point: written as 24-bit PCM, 1.0 sample (%s V) "
                         "as full scale, clipped beyond it\n",
                         m_file.target().c_str(), m_name, formatVolts(1.0f).c_str());
        // libsndfile writes the file through our descriptor, from its start.
        std::fflush(m_file.stream());
        m_sound = sf_open_fd(fileno(m_file.stream()), SFM_WRITE, &format, SF_FALSE);
        if (m_sound == nullptr)
            throw RunError(m_file.target() + ": cannot write the " + m_name + " file: " + sf_strerror(nullptr));
        // No PEAK chunk: it carries a time stamp, and the same render must
        // give the same bytes.
        sf_command(m_sound, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
        sf_command(m_sound, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        m_channels = info.outputNames.size();
        m_buffer.resize(kFramesPerWrite * m_channels);
        m_at.resize(m_channels);
    }

    void block(uint64_t, int32_t frames, const float *const *channels, const float *) override {
        int32_t done = 0;
        std::vector<const float *> &at = m_at;
        while (done < frames) {
            const auto room =
                static_cast<int32_t>(std::min<size_t>(kFramesPerWrite - m_filled, static_cast<size_t>(frames - done)));
            for (size_t c = 0; c < m_channels; ++c) at[c] = channels[c] + done;
            if (m_rawBigEndian) interleaveBigEndian(m_buffer.data() + m_filled * m_channels, at.data(), room);
            else interleave(m_buffer.data() + m_filled * m_channels, at.data(), m_channels, room);
            m_filled += static_cast<size_t>(room);
            done += room;
            if (m_filled == kFramesPerWrite) flush();
        }
    }

    void finish(const RenderFacts &) override {
        flush();
        SNDFILE *sound = m_sound;
        m_sound = nullptr;
        if (sf_close(sound) != 0) throw RunError(m_file.target() + ": cannot finish the " + m_name + " file");
        m_file.close();
    }
    OutputFile *file() override { return &m_file; }

private:
    // AIFF's floats are big-endian: swapped while interleaving, in the one
    // pass over the samples, and handed over as the data chunk's bytes,
    // which is what libsndfile's own conversion writes, in a fraction of the
    // time.
    void interleaveBigEndian(float *out, const float *const *channels, int32_t frames) const {
        if constexpr (std::endian::native == std::endian::little) {
            if (m_channels == 1) {
                swapCopy(out, channels[0], static_cast<size_t>(frames));
                return;
            }
        }
        for (int32_t i = 0; i < frames; ++i)
            for (size_t c = 0; c < m_channels; ++c) {
                uint32_t v = std::bit_cast<uint32_t>(channels[c][i]);
                if constexpr (std::endian::native == std::endian::little) v = swapped(v);
                *out++ = std::bit_cast<float>(v);
            }
    }

    void flush() {
        if (m_filled == 0) return;
        bool ok = false;
        if (m_rawBigEndian) {
            // Already the data chunk's bytes (see interleaveBigEndian).
            const auto bytes = static_cast<sf_count_t>(m_filled * m_channels * sizeof(float));
            ok = sf_write_raw(m_sound, m_buffer.data(), bytes) == bytes;
        } else {
            const auto frames = static_cast<sf_count_t>(m_filled);
            ok = sf_writef_float(m_sound, m_buffer.data(), frames) == frames;
        }
        if (!ok) throw RunError(m_file.target() + ": cannot write the " + m_name + " file: " + sf_strerror(m_sound));
        m_filled = 0;
    }

    OutputFile m_file;
    int m_format;
    const char *m_name;
    bool m_rawBigEndian;
    SNDFILE *m_sound = nullptr;
    size_t m_channels = 0;
    std::vector<float> m_buffer;
    std::vector<const float *> m_at;
    size_t m_filled = 0;
};

#endif

} // namespace

std::string audioExtensions() {
#if defined(PXHOST_HAVE_SNDFILE)
    return ".wav, .aiff or .aif (32-bit float), .flac (24-bit)";
#else
    return ".wav (32-bit float)";
#endif
}

bool wavAvailable() { return true; }

// As compressors do: binary data would garble a terminal (and could set
// it to anything), so it is never written to one.
std::unique_ptr<OutputSink> notToATerminal(std::unique_ptr<OutputSink> sink) {
    OutputFile *f = sink->file();
    if (f != nullptr && f->direct() && f->stream() != nullptr && isTerminal(f->stream()))
        throw UsageError(
            std::string("--audio ") + f->target() + ": audio data not written to a terminal; redirect " +
            (f->target() == "-" ? "standard output (--audio - >out.wav, or into a pipe)" : "it to a file or a pipe") +
            ", or name a file");
    return sink;
}

std::unique_ptr<OutputSink> makeAudioOutput(const std::string &path) {
    const std::string ext = extensionOf(path);
    // Standard output, a device or a FIFO has no extension to go by: it
    // gets the format that streams.
    if (ext == ".wav" || (ext.empty() && writtenInPlace(path)))
        return notToATerminal(std::make_unique<WavOutput>(path));
    const bool known = ext == ".flac" || ext == ".aiff" || ext == ".aif";
#if defined(PXHOST_HAVE_SNDFILE)
    if (ext == ".flac")
        return notToATerminal(std::make_unique<SndfileOutput>(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "FLAC"));
    if (known) return notToATerminal(std::make_unique<SndfileOutput>(path, SF_FORMAT_AIFF | SF_FORMAT_FLOAT, "AIFF"));
#else
    if (known)
        throw UsageError(path + ": " + (ext == ".flac" ? "FLAC" : "AIFF") +
                         " files need libsndfile, which this pxhost was built without; write a .wav instead");
#endif
    throw UsageError(path + ": pxhost does not write " +
                     (ext.empty() ? std::string("files without an extension") : "\"" + ext + "\" files") +
                     "; audio files end in " + audioExtensions());
}

std::unique_ptr<OutputSink> makeWavOutput(const std::string &path) { return makeAudioOutput(path); }

} // namespace pxhost::output
