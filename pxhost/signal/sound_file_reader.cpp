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

using cli::UsageError;

constexpr sf_count_t kReadSamples = 1 << 16;

struct SoundCloser {
    void operator()(SNDFILE *s) const { sf_close(s); }
};

} // namespace

FileSamples readSoundFile(const std::string &path, const std::string &name, const std::string &channel,
                          const FramesWanted &wanted) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SoundCloser> sound(sf_open(path.c_str(), SFM_READ, &info));
    if (!sound) throw UsageError(name + ": cannot read it as a sound file: " + sf_strerror(nullptr));
    if (info.channels <= 0) throw UsageError(name + ": the file has no channels");
    if (info.samplerate <= 0) throw UsageError(name + ": the file gives no sample rate");
    if (info.frames < 0) throw UsageError(name + ": the file does not say how long it is");
    FileSamples out;
    out.rate = info.samplerate;
    out.channels = info.channels;
    out.frames = static_cast<uint64_t>(info.frames);
    const int index = numberedChannel(name, channel, out.channels);
    const uint64_t keep = std::min(out.frames, wanted(out.rate));
    out.samples.resize(static_cast<size_t>(keep));
    const sf_count_t framesPerRead = std::max<sf_count_t>(1, kReadSamples / info.channels);
    std::vector<float> buffer(static_cast<size_t>(std::min<sf_count_t>(static_cast<sf_count_t>(keep), framesPerRead)) *
                              static_cast<size_t>(info.channels));
    for (uint64_t done = 0; done < keep;) {
        const auto n = static_cast<sf_count_t>(std::min<uint64_t>(keep - done, static_cast<uint64_t>(framesPerRead)));
        const sf_count_t got = sf_readf_float(sound.get(), buffer.data(), n);
        if (got <= 0) {
            // Shorter than its header said: what was there is the file.
            out.frames = done;
            out.samples.resize(static_cast<size_t>(done));
            break;
        }
        for (sf_count_t i = 0; i < got; ++i)
            out.samples[static_cast<size_t>(done) + static_cast<size_t>(i)] =
                buffer[static_cast<size_t>(i) * static_cast<size_t>(info.channels) + static_cast<size_t>(index)];
        done += static_cast<uint64_t>(got);
    }
    return out;
}

} // namespace pxhost::signal
