// The readers behind openSignal: one channel of a sound file or one column
// of pxhost's CSV, as sample values, read in pieces as the render goes.
// Opening reads the header (a CSV all its rows, once, for its rate) and
// checks it; each refuses a file it cannot trust with one line
// (pxhost::UsageError "NAME: ...") and allocates a bounded buffer,
// whatever the file claims.
#ifndef PXHOST_SIGNAL_FILE_READERS_H
#define PXHOST_SIGNAL_FILE_READERS_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pxhost::signal {

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using InputFile = std::unique_ptr<std::FILE, FileCloser>;

// `path` opened for reading, without waiting (a FIFO with no writer does
// not hang pxhost): a regular file only. A stream (a FIFO, a pipe,
// standard input from one, a device) is refused, since the readers seek in
// the file and read a CSV twice. `name` is the file as the user wrote it.
InputFile openInputFile(const std::string &path, const std::string &name);

// The file's length in bytes.
uint64_t inputFileSize(std::FILE *file, const std::string &name);

// One channel of an opened file.
class ChannelReader {
public:
    virtual ~ChannelReader() = default;
    double rate = 0.0;   // the file's sample rate
    uint64_t frames = 0; // how many frames the file says it holds
    int channels = 0;    // channels (columns) the file has
    // Up to `n` more samples of the channel into `out`; fewer only where
    // the file ends (which may be before `frames` for a file that claims
    // more than it has).
    virtual size_t read(float *out, size_t n) = 0;
    // The file's descriptor, for a process that must keep it open.
    virtual int descriptor() const = 0;
};

// The channel "" (the first) or "N" (1-based) of a WAV (pxhost's reader).
std::unique_ptr<ChannelReader> openWav(InputFile file, const std::string &name, const std::string &channel);

// Whatever libsndfile reads (WAV, FLAC, AIFF, ...); only in a build with it.
std::unique_ptr<ChannelReader> openSoundFile(InputFile file, const std::string &name, const std::string &channel);

// A column of pxhost's CSV: "" the first signal column, "N" the Nth, or a
// column's name without its unit; its first `keepAtMost` rows, every one
// checked at open. Its rate is the one its time column shows; `renderRate`
// when the times allow it (they are rounded, and a few rows allow a range
// of rates).
std::unique_ptr<ChannelReader> openCsv(InputFile file, const std::string &name, const std::string &channel,
                                       uint64_t keepAtMost, double renderRate);

// A channel read whole, for tools and tests.
struct FileSamples {
    std::vector<float> samples; // the channel's first frames, at most as many as were wanted
    double rate = 0.0;          // the file's sample rate
    uint64_t frames = 0;        // how many frames the file holds (at least samples.size())
    int channels = 0;           // channels (columns) the file has
};
// How many frames to keep, given the file's rate.
using FramesWanted = std::function<uint64_t(double fileRate)>;
FileSamples readWav(const std::string &path, const std::string &name, const std::string &channel,
                    const FramesWanted &wanted);
FileSamples readSoundFile(const std::string &path, const std::string &name, const std::string &channel,
                          const FramesWanted &wanted);
FileSamples readCsv(const std::string &path, const std::string &name, const std::string &channel, uint64_t keepAtMost,
                    double renderRate);
// What a reader gives of its channel, at most `keep` frames.
FileSamples readAll(ChannelReader &reader, uint64_t keep);

// The channel index (0-based) that `channel` names in a file of `channels`
// numbered channels; refuses a name or a number past the last.
int numberedChannel(const std::string &name, const std::string &channel, int channels);

// "2 s", "0.000125 s": seconds to the microsecond, trailing zeros dropped.
std::string secondsText(double seconds);
// "44100 Hz"
std::string rateText(double rate);

} // namespace pxhost::signal

#endif
