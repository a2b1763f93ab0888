// 32-bit float WAV, one channel per output pin, through libsndfile. Builds
// without libsndfile (the Windows cross build) refuse --wav up front.
#include <cmath>

#include "pxhost/cli/cli_errors.h"
#include "pxhost/cli/output.h"

#if defined(PXHOST_HAVE_SNDFILE)
#include <sndfile.h>
#endif

namespace pxhost::cli {

#if defined(PXHOST_HAVE_SNDFILE)
namespace {

// Holds the libsndfile handle from begin, which opens it, to finish, which closes it; block needs
// begin to have run, as it uses the handle, channel count and buffer set there.
class WavOutput final : public OutputSink {
public:
    explicit WavOutput(const std::string &path) : m_file(path) {}
    ~WavOutput() override {
        // Still set only if finish was not reached, as after a failed write.
        if (m_sound != nullptr) sf_close(m_sound);
    }

    void begin(const RenderInfo &info) override {
        const double rate = info.settings.sampleRate;
        if (info.outputNames.empty()) throw UsageError(m_file.target() + ": the module has no output pin to write");
        // SF_INFO holds the rate as an int, so 44100.5 would be cut to 44100.
        if (rate != std::floor(rate))
            throw UsageError(m_file.target() + ": a WAV file needs a whole sample rate, not " + std::to_string(rate));
        m_file.close(); // libsndfile writes the temporary itself
        SF_INFO format{};
        format.samplerate = static_cast<int>(rate);
        format.channels = static_cast<int>(info.outputNames.size());
        format.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        m_sound = sf_open(m_file.temporary().string().c_str(), SFM_WRITE, &format);
        // A failed open leaves no handle, so the error text is asked for with null.
        if (m_sound == nullptr)
            throw RunError(m_file.target() + ": cannot write the WAV file: " + sf_strerror(nullptr));
        // Sized once for a full block: 512 frames on 2 pins need 1024 floats. block must not be
        // given more frames than blockSize.
        m_interleaved.resize(static_cast<size_t>(info.settings.blockSize) * info.outputNames.size());
        m_channels = info.outputNames.size();
    }

    void block(uint64_t, int32_t frames, const float *const *channels, const float *) override {
        float *p = m_interleaved.data();
        // Two channels go out as channels[0][0], channels[1][0], channels[0][1], channels[1][1].
        for (int32_t i = 0; i < frames; ++i)
            for (size_t c = 0; c < m_channels; ++c) *p++ = channels[c][i];
        // The count is in frames, not single floats; a short count is a failed write.
        if (sf_writef_float(m_sound, m_interleaved.data(), frames) != frames)
            throw RunError(m_file.target() + ": cannot write the WAV file: " + sf_strerror(m_sound));
    }

    void finish(const RenderFacts &) override {
        // Cleared before closing, so that the destructor does not close the handle again if this
        // throws.
        SNDFILE *sound = m_sound;
        m_sound = nullptr;
        if (sf_close(sound) != 0) throw RunError(m_file.target() + ": cannot finish the WAV file");
    }
    OutputFile *file() override { return &m_file; }

private:
    OutputFile m_file;
    SNDFILE *m_sound = nullptr;
    std::vector<float> m_interleaved;
    size_t m_channels = 0;
};

} // namespace

bool wavAvailable() { return true; }
std::unique_ptr<OutputSink> makeWavOutput(const std::string &path) { return std::make_unique<WavOutput>(path); }

#else

bool wavAvailable() { return false; }
std::unique_ptr<OutputSink> makeWavOutput(const std::string &) {
    throw UsageError("--wav is not available: this pxhost was built without libsndfile");
}

#endif

} // namespace pxhost::cli
