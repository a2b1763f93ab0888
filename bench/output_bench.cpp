// What writing a render's output costs against writing the same bytes
// plainly: the CSV sink against one large write() of its text, the WAV sink
// against a plain float32 writer (the file's header, then the samples with
// one fwrite), the AIFF sink (libsndfile) against one fwrite of its bytes. Each benchmark writes a 60 s render at 44100 Hz (one channel,
// an envelope's shape) into a scratch folder and counts frames as items; the
// goals after the table are ratios within this run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#define PX_GETPID _getpid
#else
#include <fcntl.h>
#include <unistd.h>
#define PX_GETPID getpid
#endif

#include "goal_reporter.h"
#include "pxhost/output/output.h"

namespace fs = std::filesystem;
using namespace pxhost::output;

namespace {

constexpr double kRate = 44100.0;
constexpr uint64_t kFrames = 60 * 44100;
constexpr int32_t kBlock = 1024;

// Attack over 2 s, a fall to 0.5, held to 25 s, a release over 2 s, then
// rest: the mix of values (many digits, then plain zeros) of a real render.
const std::vector<float> &signal() {
    static const std::vector<float> samples = [] {
        std::vector<float> v(kFrames);
        const float step = static_cast<float>(1.0 / 88200.0);
        float level = 0.0f;
        int stage = 0;
        for (uint64_t i = 0; i < kFrames; ++i) {
            if (stage == 0 && (level += step) >= 1.0f) level = 1.0f, stage = 1;
            else if (stage == 1 && (level -= step) <= 0.5f) level = 0.5f, stage = 2;
            else if (stage == 2 && i >= 25 * 44100) stage = 3;
            else if (stage == 3 && (level -= step) <= 0.0f) level = 0.0f, stage = 4;
            v[i] = level;
        }
        return v;
    }();
    return samples;
}

// A value that changes every frame (a slow sine), so no text repeats.
const std::vector<float> &moving() {
    static const std::vector<float> samples = [] {
        std::vector<float> v(kFrames);
        for (uint64_t i = 0; i < kFrames; ++i)
            v[i] = 0.5f + 0.4f * static_cast<float>(std::sin(static_cast<double>(i) * 1e-4));
        return v;
    }();
    return samples;
}

fs::path scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("pxhost-output-bench-" + std::to_string(PX_GETPID()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

RenderInfo renderInfo() {
    RenderInfo info;
    info.moduleName = "bench";
    info.settings.sampleRate = kRate;
    info.settings.blockSize = kBlock;
    info.settings.frames = kFrames;
    info.outputNames = {"Env Out"};
    return info;
}

// One whole render through a sink, committed as pxhost does.
void writeThrough(std::unique_ptr<OutputSink> sink, const std::vector<float> &s = signal()) {
    sink->begin(renderInfo());
    for (uint64_t done = 0; done < kFrames; done += kBlock) {
        const auto frames = static_cast<int32_t>(std::min<uint64_t>(kBlock, kFrames - done));
        const float *channels[] = {s.data() + done};
        sink->block(done, frames, channels, nullptr);
    }
    sink->finish(RenderFacts{});
    commitAll({sink->file()});
}

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void countFrames(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFrames));
}

void CsvWrite(benchmark::State &state) {
    const std::string path = (scratch() / "out.csv").string();
    for (auto _ : state) writeThrough(makeCsvOutput(path));
    countFrames(state);
    state.counters["bytes_per_frame"] = static_cast<double>(fs::file_size(path)) / static_cast<double>(kFrames);
}

// Every frame a new value: the formatting's cost without repeats.
void CsvWriteMoving(benchmark::State &state) {
    const std::string path = (scratch() / "moving.csv").string();
    for (auto _ : state) writeThrough(makeCsvOutput(path), moving());
    countFrames(state);
}

// The CSV sink's own bytes, written with one call.
void rawWrite(benchmark::State &state, const std::vector<float> &samples) {
    const fs::path path = scratch() / "raw.csv";
    writeThrough(makeCsvOutput(path.string()), samples);
    const std::string bytes = slurp(path);
    for (auto _ : state) {
#if defined(_WIN32)
        std::FILE *f = std::fopen(path.string().c_str(), "wb");
        std::setvbuf(f, nullptr, _IONBF, 0);
        benchmark::DoNotOptimize(std::fwrite(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
#else
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
        ::close(fd);
#endif
    }
    countFrames(state);
}
void RawWrite(benchmark::State &state) { rawWrite(state, signal()); }
void RawWriteMoving(benchmark::State &state) { rawWrite(state, moving()); }

void WavWrite(benchmark::State &state) {
    if (!wavAvailable()) {
        state.SkipWithError("built without libsndfile");
        return;
    }
    const std::string path = (scratch() / "out.wav").string();
    for (auto _ : state) writeThrough(makeWavOutput(path));
    countFrames(state);
}

// The WAV sink's header, then the samples straight from memory.
void FloatWrite(benchmark::State &state) {
    if (!wavAvailable()) {
        state.SkipWithError("built without libsndfile");
        return;
    }
    const fs::path path = scratch() / "plain.wav";
    writeThrough(makeWavOutput(path.string()));
    const std::string file = slurp(path);
    const size_t data = kFrames * sizeof(float);
    const std::string header = file.substr(0, file.size() - data);
    const std::vector<float> &s = signal();
    for (auto _ : state) {
        std::FILE *f = std::fopen(path.string().c_str(), "wb");
        std::fwrite(header.data(), 1, header.size(), f);
        benchmark::DoNotOptimize(std::fwrite(s.data(), sizeof(float), s.size(), f));
        std::fclose(f);
    }
    countFrames(state);
}

// AIFF through libsndfile (big-endian floats) against its own bytes
// written with one call.
void AiffWrite(benchmark::State &state) {
    const std::string path = (scratch() / "out.aiff").string();
    try {
        for (auto _ : state) writeThrough(makeAudioOutput(path));
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    countFrames(state);
}

void AiffPlain(benchmark::State &state) {
    const fs::path path = scratch() / "plain.aiff";
    try {
        writeThrough(makeAudioOutput(path.string()));
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    const std::string bytes = slurp(path);
    for (auto _ : state) {
        std::FILE *f = std::fopen(path.string().c_str(), "wb");
        benchmark::DoNotOptimize(std::fwrite(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
    }
    countFrames(state);
}

BENCHMARK(RawWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(CsvWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(RawWriteMoving)->Unit(benchmark::kMillisecond);
BENCHMARK(CsvWriteMoving)->Unit(benchmark::kMillisecond);
BENCHMARK(FloatWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(WavWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(AiffPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(AiffWrite)->Unit(benchmark::kMillisecond);

void printGoals(const GoalReporter &reporter) {
    std::printf("\nGoals (ratios within this run):\n");
    auto ratio = [&](const std::string &name, const std::string &base, double limit) {
        const double *a = reporter.nsPerItem(name), *b = reporter.nsPerItem(base);
        if (a == nullptr || b == nullptr) return;
        const double r = *a / *b;
        std::printf("  %-16s %5.2f x %-16s (goal <= %.1f)  %s   [%.2f ns/frame against %.2f]\n", name.c_str(), r,
                    base.c_str(), limit, r <= limit ? "met" : "MISSED", *a, *b);
    };
    ratio("CsvWrite", "RawWrite", 3.0);
    ratio("CsvWriteMoving", "RawWriteMoving", 3.0);
    ratio("WavWrite", "FloatWrite", 1.5);
    ratio("AiffWrite", "AiffPlain", 1.5);
}

} // namespace

int main(int argc, char **argv) {
    const int status = runWithGoals(argc, argv, printGoals);
    std::error_code ec;
    fs::remove_all(scratch(), ec);
    return status;
}
