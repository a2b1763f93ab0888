// Sound files through libsndfile (WAV, FLAC, AIFF and whatever else it
// reads), in the builds that have it. PCM comes as libsndfile scales it to
// float, full scale 1.0, which is what pxhost's own WAV reader gives too.
#include <sndfile.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "pxhost/core/errors.h"
#include "pxhost/signal/file_readers.h"

namespace pxhost::signal {
namespace {

constexpr sf_count_t kReadSamples = 1 << 16;

struct SoundCloser {
    void operator()(SNDFILE *s) const { sf_close(s); }
};

// One channel picked out of the interleaved frames, a buffer at a time.
class SoundFileReader final : public ChannelReader {
public:
    SoundFileReader(InputFile file, std::unique_ptr<SNDFILE, SoundCloser> sound, int channelCount, int index)
        : m_file(std::move(file)), m_sound(std::move(sound)), m_index(static_cast<size_t>(index)),
          m_stride(static_cast<size_t>(channelCount)),
          m_framesPerRead(std::max<sf_count_t>(1, kReadSamples / channelCount)),
          m_buffer(static_cast<size_t>(m_framesPerRead) * m_stride) {}
    ~SoundFileReader() override { m_sound.reset(); } // before the file it reads

    size_t read(float *out, size_t n) override {
        size_t done = 0;
        while (done < n && !m_ended) {
            const auto want = static_cast<sf_count_t>(std::min<size_t>(n - done, static_cast<size_t>(m_framesPerRead)));
            const sf_count_t got = sf_readf_float(m_sound.get(), m_buffer.data(), want);
            // Shorter than its header said: what was there is the file.
            if (got <= 0) {
                m_ended = true;
                break;
            }
            for (sf_count_t i = 0; i < got; ++i)
                out[done + static_cast<size_t>(i)] = m_buffer[static_cast<size_t>(i) * m_stride + m_index];
            done += static_cast<size_t>(got);
        }
        return done;
    }
    int descriptor() const override { return fileno(m_file.get()); }

private:
    InputFile m_file;
    std::unique_ptr<SNDFILE, SoundCloser> m_sound;
    size_t m_index, m_stride;
    sf_count_t m_framesPerRead;
    std::vector<float> m_buffer;
    bool m_ended = false;
};

} // namespace

std::unique_ptr<ChannelReader> openSoundFile(InputFile file, const std::string &name, const std::string &channel) {
    SF_INFO info{};
    // The descriptor stays the file's: libsndfile does not close it.
    std::unique_ptr<SNDFILE, SoundCloser> sound(sf_open_fd(fileno(file.get()), SFM_READ, &info, SF_FALSE));
    if (!sound) throw UsageError(name + ": cannot read it as a sound file: " + sf_strerror(nullptr));
    if (info.channels <= 0) throw UsageError(name + ": the file has no channels");
    if (info.samplerate <= 0) throw UsageError(name + ": the file gives no sample rate");
    if (info.frames < 0) throw UsageError(name + ": the file does not say how long it is");
    const int index = numberedChannel(name, channel, info.channels);
    auto reader = std::make_unique<SoundFileReader>(std::move(file), std::move(sound), info.channels, index);
    reader->rate = info.samplerate;
    reader->channels = info.channels;
    reader->frames = static_cast<uint64_t>(info.frames);
    return reader;
}

FileSamples readSoundFile(const std::string &path, const std::string &name, const std::string &channel,
                          const FramesWanted &wanted) {
    const auto reader = openSoundFile(openInputFile(path, name), name, channel);
    return readAll(*reader, wanted(reader->rate));
}

} // namespace pxhost::signal
