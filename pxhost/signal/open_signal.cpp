// A signal opened for a render: a generator, or a file's channel read once
// at open (at most what the render reads of it) and played from memory, at
// its own rate or through the resampler.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "pxhost/core/errors.h"
#include "pxhost/core/units.h"
#include "pxhost/signal/file_readers.h"
#include "pxhost/signal/generators.h"
#include "pxhost/signal/resampler.h"
#include "pxhost/signal/signal.h"

namespace pxhost::signal {
namespace {

using cli::UsageError;

// Downsampling by more than this would weigh thousands of samples into each
// output; no sound file is worth it.
constexpr double kLargestDownsampling = 32.0;

class GeneratorSource final : public SignalSource {
public:
    GeneratorSource(const SignalSpec &spec, double rate) : m_generator(spec, rate) {}
    void fill(float *out, int32_t frames) override { m_generator.fill(out, frames); }

private:
    Generator m_generator;
};

// A file's samples at the render's rate, then silence.
class FileSource final : public SignalSource {
public:
    FileSource(FileSamples samples, std::vector<std::string> warnings)
        : m_samples(std::move(samples.samples)), m_warnings(std::move(warnings)) {}
    void fill(float *out, int32_t frames) override {
        const auto n = static_cast<size_t>(frames);
        const size_t left = m_at < m_samples.size() ? m_samples.size() - m_at : 0;
        const size_t copied = std::min(n, left);
        if (copied > 0) std::memcpy(out, m_samples.data() + m_at, copied * sizeof(float));
        std::fill(out + copied, out + n, 0.0f);
        m_at += n;
    }
    std::vector<std::string> warnings() const override { return m_warnings; }

private:
    std::vector<float> m_samples;
    std::vector<std::string> m_warnings;
    size_t m_at = 0;
};

// A file's samples at their rate, resampled to the render's.
class ResampledSource final : public SignalSource {
public:
    ResampledSource(FileSamples samples, double renderRate, std::vector<std::string> warnings)
        : m_samples(std::move(samples.samples)), m_warnings(std::move(warnings)),
          m_resampler(m_samples.data(), m_samples.size(), samples.rate, renderRate) {}
    void fill(float *out, int32_t frames) override { m_resampler.fill(out, frames); }
    std::vector<std::string> warnings() const override { return m_warnings; }

private:
    std::vector<float> m_samples;
    std::vector<std::string> m_warnings;
    Resampler m_resampler;
};

void refuseRate(const std::string &name, double fileRate, double renderRate, bool resample) {
    if (fileRate == renderRate) return;
    if (!resample)
        throw UsageError(name + ": the file is at " + rateText(fileRate) + " and the render at " + rateText(renderRate) +
                         "; render at " + rateText(fileRate) + " or add --resample");
    if (fileRate / renderRate > kLargestDownsampling)
        throw UsageError(name + ": the file is at " + rateText(fileRate) + ", more than " +
                         generalText(kLargestDownsampling) + " times the render's " + rateText(renderRate) +
                         ", too far to resample; render at a higher rate");
}

std::string lowerExtension(const std::string &path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char &c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

} // namespace

std::string secondsText(double seconds) {
    std::string s = fixedText(seconds, 6);
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
    }
    return s + " s";
}

std::string rateText(double rate) { return generalText(rate, 10) + " Hz"; }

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
    if (spec.frequencyHz != 0.0 && !(spec.frequencyHz < rate / 2.0))
        return rateText(spec.frequencyHz) + " is at or above half the sample rate (" + rateText(rate / 2.0) + " at " +
               rateText(rate) + "), which a sampled signal cannot carry: give a lower frequency or render at a rate above " +
               rateText(2.0 * spec.frequencyHz);
    return "";
}

int numberedChannel(const std::string &name, const std::string &channel, int channels) {
    const std::string how = channels == 1 ? "1 channel" : std::to_string(channels) + " channels";
    if (channel.empty()) return 0;
    if (channel.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError(name + ": a sound file's channels are numbered, not named (it has " + how + ": #1" +
                         (channels > 1 ? " to #" + std::to_string(channels) : std::string()) + ")");
    const std::string digits = channel.substr(std::min(channel.find_first_not_of('0'), channel.size()));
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

    const std::string name = spec.text.substr(0, spec.text.rfind('#'));
    const std::string prefix = where + ": ";
    try {
        std::error_code ec;
        const auto status = std::filesystem::status(spec.path, ec);
        if (ec == std::errc::too_many_symbolic_link_levels)
            throw UsageError(name + ": a loop of symbolic links (a link that leads back to itself), not a file");
        if (ec || !std::filesystem::exists(status))
            throw UsageError(name + ": no such file" +
                             (spec.path != name ? " (looked for " + spec.path + ")" : std::string()));
        if (std::filesystem::is_directory(status)) throw UsageError(name + ": a folder, not a file");
        const uint64_t size = std::filesystem::file_size(spec.path, ec);
        if (!ec && options.limitMb > 0 && size > static_cast<uint64_t>(options.limitMb) << 20)
            throw UsageError(name + ": the file is " + std::to_string((size + (1 << 20) - 1) >> 20) +
                             " MB, more than the limit of " + std::to_string(options.limitMb) + " MB for an input");

        // Without resampling only the render's frames are kept; with it, what
        // the resampler reads for them at the file's rate.
        const uint64_t frames = options.frames;
        const bool resample = options.resample;
        // A rate that will be refused is refused before the samples are read.
        const FramesWanted wanted = [&name, frames, rate, resample](double fileRate) {
            refuseRate(name, fileRate, rate, resample);
            return fileRate == rate ? frames : Resampler::sourceFramesFor(frames, fileRate, rate);
        };
        FileSamples samples;
        if (lowerExtension(spec.path) == ".csv") {
            // Its rate is known only from its rows: with resampling, as many
            // as the fastest rate that can be resampled would need.
            const uint64_t most = resample ? Resampler::sourceFramesFor(frames, kLargestDownsampling * rate, rate) : frames;
            samples = readCsv(spec.path, name, spec.channel, most, rate);
            const uint64_t keep = std::min<uint64_t>(samples.samples.size(), wanted(samples.rate));
            samples.samples.resize(static_cast<size_t>(keep));
        } else {
#if defined(PXHOST_HAVE_SNDFILE)
            samples = readSoundFile(spec.path, name, spec.channel, wanted);
#else
            samples = readWav(spec.path, name, spec.channel, wanted);
#endif
        }

        refuseRate(name, samples.rate, rate, resample);
        const bool other = samples.rate != rate;

        std::vector<std::string> warnings;
        // Where the file ends in the render's frames.
        const double end = static_cast<double>(samples.frames) * rate / samples.rate;
        if (samples.frames == 0) warnings.push_back(name + " holds no samples: the input is silent");
        else if (end < static_cast<double>(frames))
            warnings.push_back(name + " ends at " + secondsText(static_cast<double>(samples.frames) / samples.rate) +
                               " (frame " + std::to_string(static_cast<uint64_t>(std::ceil(end))) + " of the render's " +
                               std::to_string(frames) + "); after that the input is silent");
        if (other) return std::make_unique<ResampledSource>(std::move(samples), rate, std::move(warnings));
        return std::make_unique<FileSource>(std::move(samples), std::move(warnings));
    } catch (const UsageError &e) {
        throw UsageError(prefix + e.what());
    } catch (const std::bad_alloc &) {
        // What the render plays of the file is held in memory; a 32-bit
        // process may not have room for a long one.
        throw UsageError(prefix + name + ": not enough memory to hold " + std::to_string(options.frames) +
                         " frames of it; render fewer frames");
    }
}

} // namespace pxhost::signal
