// The readers behind openSignal: one channel of a sound file or one column
// of pxhost's CSV, as sample values, read once at open. Each refuses a file
// it cannot trust with one line (pxhost::cli::UsageError "NAME: ...") and
// allocates no more than the samples it keeps.
#ifndef PXHOST_SIGNAL_FILE_READERS_H
#define PXHOST_SIGNAL_FILE_READERS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pxhost::signal {

struct FileSamples {
    std::vector<float> samples; // the channel's first frames, at most as many as were wanted
    double rate = 0.0;          // the file's sample rate
    uint64_t frames = 0;        // how many frames the file holds (at least samples.size())
    int channels = 0;           // channels (columns) the file has
};

// How many frames to keep, given the file's rate (the render's frames, or
// what the resampler reads for them).
using FramesWanted = std::function<uint64_t(double fileRate)>;

// The channel "" (the first) or "N" (1-based) of `path`. `name` is the file
// as the user wrote it, for messages.
FileSamples readWav(const std::string &path, const std::string &name, const std::string &channel,
                    const FramesWanted &wanted);

// Whatever libsndfile reads (WAV, FLAC, AIFF, ...); only in a build with it.
FileSamples readSoundFile(const std::string &path, const std::string &name, const std::string &channel,
                          const FramesWanted &wanted);

// A column of pxhost's CSV: "" the first signal column, "N" the Nth, or a
// column's name without its unit; its first `keepAtMost` rows. Its rate is
// the one its time column shows; `renderRate` when the times allow it
// (they are rounded, and a few rows allow a range of rates).
FileSamples readCsv(const std::string &path, const std::string &name, const std::string &channel,
                    uint64_t keepAtMost, double renderRate);

// The channel index (0-based) that `channel` names in a file of `channels`
// numbered channels; refuses a name or a number past the last.
int numberedChannel(const std::string &name, const std::string &channel, int channels);

// "2 s", "0.000125 s": seconds to the microsecond, trailing zeros dropped.
std::string secondsText(double seconds);
// "44100 Hz"
std::string rateText(double rate);

} // namespace pxhost::signal

#endif
