// A signal opened for a render: a generator, or a file's channel read as
// the render goes (at most what the render reads of it), at its own rate or
// through the resampler.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "pxhost/core/errors.h"
#include "pxhost/core/units.h"
#include "pxhost/core/pin_text.h"
#include "pxhost/signal/file_readers.h"
#include "pxhost/signal/generators.h"
#include "pxhost/signal/resampler.h"
#include "pxhost/signal/signal.h"

namespace pxhost::signal {
namespace {

// Downsampling by more than this would weigh thousands of samples into each
// output; no sound file is worth it.
constexpr double kLargestDownsampling = 32.0;

// Forwards to a Generator built from the same spec and rate. There is no file behind it, so it
// leaves the base class's warnings() and descriptor() as they are, unlike the two file sources
// below.
class GeneratorSource final : public SignalSource {
public:
    GeneratorSource(const SignalSpec &spec, double rate) : m_generator(spec, rate) {}
    void fill(float *out, int32_t frames) override { m_generator.fill(out, frames); }

private:
    Generator m_generator;
};

// A file's channel as the render reads it: at most `limit` frames of it
// (what the render plays, or what the resampler reads for it), read a
// chunk at a time, then silence. Where the file ended is known once it
// has been read that far, which is when the warning is asked for.
class FileReading {
public:
    // The initialisers read m_reader->frames, so m_reader has to stay declared before m_limit and
    // m_fileFrames: members are built in the order of their declaration. The count the reader
    // claims is taken as the file's length until a short read proves otherwise.
    FileReading(std::unique_ptr<ChannelReader> reader, uint64_t limit, std::string prefix)
        : m_reader(std::move(reader)), m_limit(std::min(limit, m_reader->frames)), m_fileFrames(m_reader->frames),
          m_prefix(std::move(prefix)) {}
    // Up to `n` more samples; fewer once the file or the limit ends.
    size_t pull(float *out, size_t n) {
        // m_limit - m_read is unsigned and must not wrap: m_read grows by what was read, and a
        // short read pulls m_limit down to m_read, never below it. Once the two are equal, the
        // reader is no longer called.
        const auto want = static_cast<size_t>(std::min<uint64_t>(n, m_limit - m_read));
        if (want == 0) return 0;
        size_t got = 0;
        try {
            got = m_reader->read(out, want);
        } catch (const UsageError &e) {
            // Reads happen while the render runs, after openSignal has returned, so its catch
            // cannot add the place the signal was given. The prefix is kept here for that.
            throw UsageError(m_prefix + e.what());
        }
        m_read += got;
        // A short read is taken as the real end of the file. With 1000 frames claimed, a limit of
        // 1000 and 600 present, the pull returns 600, both counts become 600, and later pulls
        // return 0. With a limit of 480 the end is not reached and the claimed 1000 stands.
        if (got < want) { // it claimed more than it holds
            m_fileFrames = m_read;
            m_limit = m_read;
        }
        return got;
    }
    const ChannelReader &reader() const { return *m_reader; }
    uint64_t fileFrames() const { return m_fileFrames; }

private:
    std::unique_ptr<ChannelReader> m_reader;
    uint64_t m_limit, m_fileFrames;
    uint64_t m_read = 0;
    std::string m_prefix;
};

// A file's samples at the render's rate, then silence.
class FileSource final : public SignalSource {
public:
    FileSource(FileReading file, std::function<std::vector<std::string>(uint64_t)> warnings)
        : m_file(std::move(file)), m_warnings(std::move(warnings)), m_chunk(kChunkFrames) {}
    // Copies out of a chunk that outlives the call: m_at is the next unread sample and m_end the
    // number the last pull gave. Requests need not line up with chunks; with 16384 samples in a
    // chunk, 512-frame calls refill on the first call and then on every 32nd after it.
    void fill(float *out, int32_t frames) override {
        const auto n = static_cast<size_t>(frames);
        size_t done = 0;
        while (done < n) {
            // Both start at 0, so the first call pulls too.
            if (m_at == m_end) {
                m_at = 0;
                m_end = m_file.pull(m_chunk.data(), m_chunk.size());
                // Leaves m_at and m_end both 0, so a call after the end pulls again, gets 0 at
                // once and goes straight to the silence below.
                if (m_end == 0) break;
            }
            const size_t take = std::min(n - done, m_end - m_at);
            std::memcpy(out + done, m_chunk.data() + m_at, take * sizeof(float));
            m_at += take;
            done += take;
        }
        std::fill(out + done, out + n, 0.0f);
    }
    // The frame count is read at the time of the call, so asking before the render has run reports
    // on the length the file claims, not on what was found in it.
    std::vector<std::string> warnings() const override { return m_warnings(m_file.fileFrames()); }
    int descriptor() const override { return m_file.reader().descriptor(); }

private:
    static constexpr size_t kChunkFrames = 1 << 14;
    FileReading m_file;
    std::function<std::vector<std::string>(uint64_t)> m_warnings;
    std::vector<float> m_chunk;
    size_t m_at = 0, m_end = 0;
};

// A file's samples at their rate, resampled to the render's.
class ResampledSource final : public SignalSource {
public:
    // The resampler's callback holds a bare pointer to the FileReading. That is why the reading
    // lives on the heap, and why m_file must stay declared before m_resampler: it is built first,
    // so the pointer is valid when captured, and destroyed last.
    ResampledSource(FileReading file, double fileRate, double renderRate,
                    std::function<std::vector<std::string>(uint64_t)> warnings)
        : m_file(std::make_unique<FileReading>(std::move(file))), m_warnings(std::move(warnings)),
          m_resampler([file = m_file.get()](float *out, size_t n) { return file->pull(out, n); }, fileRate,
                      renderRate) {}
    void fill(float *out, int32_t frames) override { m_resampler.fill(out, frames); }
    std::vector<std::string> warnings() const override { return m_warnings(m_file->fileFrames()); }
    int descriptor() const override { return m_file->reader().descriptor(); }

private:
    std::unique_ptr<FileReading> m_file; // where the resampler's pull points
    std::function<std::vector<std::string>(uint64_t)> m_warnings;
    Resampler m_resampler;
};

// Throws unless the file can be played at the render's rate. Rates are compared exactly. With
// resampling, 192000 Hz into 6000 Hz is a ratio of 32 and passes, while 192000 Hz into 5000 Hz is
// 38.4 and is refused; a file slower than the render is not limited here.
void refuseRate(const std::string &name, double fileRate, double renderRate, bool resample) {
    if (fileRate == renderRate) return;
    if (!resample)
        throw UsageError(name + ": the file is at " + rateText(fileRate) + " and the render at " +
                         rateText(renderRate) + "; render at " + rateText(fileRate) + " or add --resample");
    if (fileRate / renderRate > kLargestDownsampling)
        throw UsageError(name + ": the file is at " + rateText(fileRate) + ", more than " +
                         generalText(kLargestDownsampling) + " times the render's " + rateText(renderRate) +
                         ", too far to resample; render at a higher rate");
}

// Gives the extension with its dot, or "" when there is none. Only A to Z are changed, so the
// result does not depend on the locale: "env.CSV" gives ".csv".
std::string lowerExtension(const std::string &path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char &c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

// What a stream is called, and why it is refused.
const char *const kStreamReason = "; pxhost reads a signal from a regular file, seeking in it and reading it as the "
                                  "render goes (a CSV twice), not from a stream: save it to a file and give its name";

// Signals opened before the process that runs the module was made, by
// where they were given and how they were opened: that process takes them
// as they are, its descriptors inherited.
struct Opened {
    // The path is kept beside the text because the same relative text names different files under
    // different base folders. The channel needs no field of its own, being part of the text.
    std::string where, text, path;
    double sampleRate;
    uint64_t frames;
    bool resample;
    // Becomes null once openSignal has handed the source out; the entry itself stays in the list
    // until dropOpenedAhead.
    std::unique_ptr<SignalSource> source;
};
// The one list that openAhead fills, openSignal takes from, openedDescriptors reads and
// dropOpenedAhead clears. It is made on first use and has no lock of its own.
std::vector<Opened> &openedAhead() {
    static std::vector<Opened> opened;
    return opened;
}

// A null source means the entry was already taken, so one opening is handed out once. The rate and
// frame count must match exactly, because the source's read limit and resampling were fixed from
// them when it was opened.
bool sameOpening(const Opened &o, const SignalSpec &spec, const OpenOptions &options, const std::string &where) {
    return o.source && o.where == where && o.text == spec.text && o.path == spec.path &&
           o.sampleRate == options.sampleRate && o.frames == options.frames && o.resample == options.resample;
}

} // namespace

// Opens `path` for binary reading and returns the owned handle, or throws UsageError. `name` is
// what messages call the file; when it differs from the path, the "no such file" message also says
// where the file was looked for.
InputFile openInputFile(const std::string &path, const std::string &name) {
    const std::string lookedFor = path != name ? " (looked for " + path + ")" : std::string();
    if (path == "-" || name == "-") throw UsageError(name + ": standard input is a stream" + kStreamReason);
#if defined(_WIN32)
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Tested ahead of the general error below, which would report the loop as a missing file.
    if (ec == std::errc::too_many_symbolic_link_levels)
        throw UsageError(name + ": a loop of symbolic links (a link that leads back to itself), not a file");
    if (ec || !std::filesystem::exists(status)) throw UsageError(name + ": no such file" + lookedFor);
    if (std::filesystem::is_directory(status)) throw UsageError(name + ": a folder, not a file");
    if (!std::filesystem::is_regular_file(status)) throw UsageError(name + ": not a regular file" + kStreamReason);
    InputFile file(std::fopen(path.c_str(), "rb"));
    if (!file) throw UsageError(name + ": cannot open the file: " + std::strerror(errno));
    return file;
#else
    // Without waiting: a FIFO with no writer would block the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) throw UsageError(name + ": no such file" + lookedFor);
        if (errno == ELOOP)
            throw UsageError(name + ": a loop of symbolic links (a link that leads back to itself), not a file");
        throw UsageError(name + ": cannot open the file: " + std::strerror(errno));
    }
    // The type is asked of the open descriptor, not of the path, so the answer is about the very
    // file that will be read even if the path is changed meanwhile.
    struct stat st {};
    // errno is saved at once, because the close() further down may overwrite it before the message
    // is made.
    const int statError = ::fstat(fd, &st) != 0 ? errno : 0;
    // Null for a regular file, but also when fstat failed, so the test below looks at statError as
    // well. The S_ISREG case comes last to catch the types not named before it, such as block
    // devices.
    const char *what = statError != 0         ? nullptr
                       : S_ISDIR(st.st_mode)  ? "a folder, not a file"
                       : S_ISFIFO(st.st_mode) ? "a FIFO or pipe"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : !S_ISREG(st.st_mode) ? "not a regular file"
                                              : nullptr;
    if (statError != 0 || what != nullptr) {
        ::close(fd);
        // Comes before the look at st.st_mode, which fstat did not fill in when it failed.
        if (statError != 0) throw UsageError(name + ": cannot read the file: " + std::strerror(statError));
        // A folder is not a stream, so its message goes without the advice about streams.
        if (S_ISDIR(st.st_mode)) throw UsageError(name + ": " + what);
        throw UsageError(name + ": " + what + kStreamReason);
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Above the numbers a child process gives its standard streams and its
    // channel to pxhost, so that it keeps the file where it is.
    if (fd < 10) {
        // F_DUPFD_CLOEXEC gives the lowest free number from 10 up and sets close-on-exec on the
        // copy, as on the original: descriptor 3 becomes 10, or 11 when 10 is in use. The old
        // number is closed whether or not this worked.
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
        const int error = errno;
        ::close(fd);
        if (high < 0) throw UsageError(name + ": cannot open the file: " + std::strerror(error));
        fd = high;
    }
    InputFile file(::fdopen(fd, "rb"));
    // fdopen takes over the descriptor only when it succeeds. On failure it still belongs to this
    // function and has to be closed by hand, with errno saved first.
    if (!file) {
        const int error = errno;
        ::close(fd);
        throw UsageError(name + ": cannot open the file: " + std::strerror(error));
    }
    return file;
#endif
}

// Size in bytes, taken from the open handle, so it needs no second lookup of the path and does not
// move the read position.
uint64_t inputFileSize(std::FILE *file, const std::string &name) {
#if defined(_WIN32)
    struct _stat64 st {};
    if (_fstat64(_fileno(file), &st) != 0) throw UsageError(name + ": cannot read the file: " + std::strerror(errno));
#else
    struct stat st {};
    if (::fstat(fileno(file), &st) != 0) throw UsageError(name + ": cannot read the file: " + std::strerror(errno));
#endif
    return static_cast<uint64_t>(st.st_size);
}

// Reads up to `keep` frames in pieces of 65536, while out.frames still reports the reader's whole
// count. With 200000 frames and a keep of 100000 the pieces are 65536 and 34464, samples holds
// 100000 and frames stays 200000. The buffer grows as data arrives, so a header that claims too
// much does not cause one huge allocation.
FileSamples readAll(ChannelReader &reader, uint64_t keep) {
    FileSamples out;
    out.rate = reader.rate;
    out.channels = reader.channels;
    out.frames = reader.frames;
    const uint64_t most = std::min(keep, reader.frames);
    constexpr size_t kPiece = 1 << 16;
    while (out.samples.size() < most) {
        const size_t at = out.samples.size();
        const auto n = static_cast<size_t>(std::min<uint64_t>(kPiece, most - at));
        out.samples.resize(at + n);
        const size_t got = reader.read(out.samples.data() + at, n);
        out.samples.resize(at + got);
        // The reader held less than it claimed, so the frame count is corrected to what was read.
        if (got < n) {
            out.frames = out.samples.size();
            break;
        }
    }
    return out;
}

// Opens the signal in full, so a bad one throws here. Calling it twice with the same arguments
// leaves one usable source: openSignal takes the first out of the list, and it is then added
// again.
void openAhead(const SignalSpec &spec, const OpenOptions &options, const std::string &where) {
    std::unique_ptr<SignalSource> source = openSignal(spec, options, where);
    if (spec.kind != SignalSpec::Kind::File) return; // made again at no cost
    openedAhead().push_back(
        {where, spec.text, spec.path, options.sampleRate, options.frames, options.resample, std::move(source)});
}

// Entries already handed out are skipped, and so are sources that report a negative descriptor.
std::vector<int> openedDescriptors() {
    std::vector<int> fds;
    for (const Opened &o : openedAhead())
        if (o.source && o.source->descriptor() >= 0) fds.push_back(o.source->descriptor());
    return fds;
}

// Destroys the sources nobody took. Those handed out are not affected, since their entries hold
// null.
void dropOpenedAhead() { openedAhead().clear(); }

std::string secondsText(double seconds) {
    std::string s = fixedText(seconds, 6);
    // Zeros are stripped only after a decimal point, so that a whole number such as 100 keeps its
    // own. 1.500000 becomes "1.5 s"; 2.000000 becomes "2." and then "2 s".
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
    }
    return s + " s";
}

std::string rateText(double rate) { return generalText(rate, 10) + " Hz"; }

// Returns "" when the generator can run at this rate, else the reason as text for the caller to
// wrap; openSignal puts the place and the signal's text in front. Comparisons written as !(a > b)
// also catch NaN.
std::string generatorProblem(const SignalSpec &spec, double rate) {
    if (!(rate > 0.0) || !std::isfinite(rate)) return "the sample rate must be a positive number of Hz";
    if (spec.kind == SignalSpec::Kind::File) return "";
    if (spec.kind == SignalSpec::Kind::Gate || spec.kind == SignalSpec::Kind::Pulse) {
        // Not band-limited, so half the rate is no limit: a frame each side
        // is the fastest square there is. What limits it is the shorter part.
        const double highest = highestPulseFrequency(spec.duty, rate);
        if (spec.frequencyHz <= highest) return "";
        return rateText(spec.frequencyHz) + " is above the highest frequency of a " +
               (spec.kind == SignalSpec::Kind::Gate ? "gate" : "pulse") + " of duty " + generalText(spec.duty * 100.0) +
               " % at " + rateText(rate) + ", " + rateText(highest) +
               ", where its shorter part lasts one frame: give a lower frequency, a duty nearer 50 % or a higher rate";
    }
    if (const double lowest = lowestExactFrequency(spec.kind, rate); spec.frequencyHz < lowest)
        return rateText(spec.frequencyHz) + " is below the lowest frequency of " +
               (spec.kind == SignalSpec::Kind::Saw ? "a saw" : "a square") + " at " + rateText(rate) + ", " +
               rateText(lowest) + " (10^-8 of the rate), where its jumps still fall exactly between frames: give " +
               rateText(lowest) + " or more, or a sine, which takes any frequency";
    // 0 Hz passes, being what the parser gives a kind that has no frequency. At 48000 Hz a sine of
    // 23999 Hz passes and one of 24000 Hz is refused.
    if (spec.frequencyHz != 0.0 && !(spec.frequencyHz < rate / 2.0))
        return rateText(spec.frequencyHz) + " is at or above half the sample rate (" + rateText(rate / 2.0) + " at " +
               rateText(rate) +
               "), which a sampled signal cannot carry: give a lower frequency or render at a rate above " +
               rateText(2.0 * spec.frequencyHz);
    return "";
}

// Turns a channel written from 1 into an index from 0; an empty channel means the first. "2" and
// "02" both give 1.
int numberedChannel(const std::string &name, const std::string &channel, int channels) {
    const std::string how = channels == 1 ? "1 channel" : std::to_string(channels) + " channels";
    if (channel.empty()) return 0;
    if (channel.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError(name + ": a sound file's channels are numbered, not named (it has " + how + ": #1" +
                         (channels > 1 ? " to #" + std::to_string(channels) : std::string()) + ")");
    // Leading zeros go before the length is judged. For "0" or "00" find_first_not_of returns
    // npos, which min() brings down to the size, leaving an empty string that is refused below.
    const std::string digits = channel.substr(std::min(channel.find_first_not_of('0'), channel.size()));
    // The order matters: at most nine digits reach std::stoi, and 999999999 fits a 32-bit int, so
    // it cannot throw for an empty or overflowing number.
    if (digits.size() > 9 || digits.empty() || std::stoi(digits) > channels)
        throw UsageError(name + ": it has " + how + ", so #" + channel + " names none (give #1" +
                         (channels > 1 ? " to #" + std::to_string(channels) : std::string()) + ")");
    return std::stoi(digits) - 1;
}

std::unique_ptr<SignalSource> openSignal(const SignalSpec &spec, const OpenOptions &options, const std::string &where) {
    const double rate = options.sampleRate;
    if (!(rate > 0.0) || !std::isfinite(rate))
        throw UsageError(where + ": the sample rate must be a positive number of Hz, not " + generalText(rate));
    if (spec.kind != SignalSpec::Kind::File) {
        const std::string problem = generatorProblem(spec, rate);
        if (!problem.empty()) throw UsageError(where + ": \"" + spec.text + "\": " + problem);
        return std::make_unique<GeneratorSource>(spec, rate);
    }

    // Moving the source out leaves null in the entry, so a second identical request opens the file
    // afresh.
    for (Opened &o : openedAhead())
        if (sameOpening(o, spec, options, where)) return std::move(o.source);

    // Without a # rfind gives npos, and substr then keeps the whole text.
    const std::string name = shortName(spec.text.substr(0, spec.text.rfind('#')));
    const std::string prefix = where + ": ";
    try {
        InputFile file = openInputFile(spec.path, name);
        const uint64_t size = inputFileSize(file.get(), name);
        // A limit of 0 or less means none. A MB is 2^20 bytes here, and the size shown is rounded
        // up: at a limit of 10 MB, a file of 10485761 bytes is reported as 11 MB rather than a
        // puzzling 10.
        if (options.limitMb > 0 && size > static_cast<uint64_t>(options.limitMb) << 20)
            throw UsageError(name + ": the file is " + std::to_string((size + (1 << 20) - 1) >> 20) +
                             " MB, more than the limit of " + std::to_string(options.limitMb) + " MB for an input");

        // Without resampling only the render's frames are read; with it,
        // what the resampler reads for them at the file's rate.
        const uint64_t frames = options.frames;
        const bool resample = options.resample;
        std::unique_ptr<ChannelReader> reader;
        if (lowerExtension(spec.path) == ".csv") {
            // Its rate is known only from its rows: with resampling, as many
            // as the fastest rate that can be resampled would need.
            const uint64_t most =
                resample ? Resampler::sourceFramesFor(frames, kLargestDownsampling * rate, rate) : frames;
            reader = openCsv(std::move(file), name, spec.channel, most, rate);
        } else {
#if defined(PXHOST_HAVE_SNDFILE)
            reader = openSoundFile(std::move(file), name, spec.channel);
#else
            reader = openWav(std::move(file), name, spec.channel);
#endif
        }
        // Copied now because the reader is moved into the FileReading below, and the warnings
        // callback needs the rate for as long as the source lives.
        const double fileRate = reader->rate;
        refuseRate(name, fileRate, rate, resample);
        // After refuseRate, differing rates mean that resampling was asked for and the ratio is
        // within bounds.
        const bool other = fileRate != rate;
        const uint64_t limit = other ? Resampler::sourceFramesFor(frames, fileRate, rate) : frames;

        // Where the file ends in the render's frames, once it is known.
        auto warnings = [name, rate, fileRate, frames](uint64_t fileFrames) {
            std::vector<std::string> lines;
            // The file's end in frames of the render. 66150 frames at 44100 Hz in a 96000-frame
            // render at 48000 Hz give 72000, reported as "ends at 1.5 s (frame 72000 of the
            // render's 96000)". A fraction is rounded up, to the first frame not before the end.
            const double end = static_cast<double>(fileFrames) * rate / fileRate;
            // Tested first, because an empty file would also satisfy the comparison below and be
            // said to end at 0 s.
            if (fileFrames == 0) lines.push_back(name + " holds no samples: the input is silent");
            else if (end < static_cast<double>(frames))
                lines.push_back(name + " ends at " + secondsText(static_cast<double>(fileFrames) / fileRate) +
                                " (frame " + std::to_string(static_cast<uint64_t>(std::ceil(end))) +
                                " of the render's " + std::to_string(frames) + "); after that the input is silent");
            return lines;
        };
        FileReading reading(std::move(reader), limit, prefix);
        if (other) return std::make_unique<ResampledSource>(std::move(reading), fileRate, rate, std::move(warnings));
        return std::make_unique<FileSource>(std::move(reading), std::move(warnings));
    } catch (const UsageError &e) {
        throw UsageError(prefix + e.what());
    }
}

} // namespace pxhost::signal
