// A band-limited resampler for files at another rate than the render: a
// windowed sinc (Kaiser window, beta 9, 32 zero crossings each side of the
// lower of the two rates), cut off at 0.45 of the lower rate. Double
// arithmetic throughout, on the generators' own sine and Bessel I0, so that
// the output is the same bits on every target. No file I/O.
#ifndef PXHOST_SIGNAL_RESAMPLER_H
#define PXHOST_SIGNAL_RESAMPLER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace pxhost::signal {

class Resampler {
public:
    static constexpr int kZeroCrossings = 32;     // each side of the centre
    static constexpr int kTableSteps = 2048;      // kernel table entries per zero crossing
    static constexpr double kCutoff = 0.45;       // of the lower rate
    static constexpr double kBeta = 9.0;          // Kaiser window
    static constexpr size_t kPullChunk = 1 << 14; // source samples a pull reads at most

    // Reads `source` (which must outlive the resampler) at `sourceRate` as
    // if every sample before and after it were 0, for output at
    // `targetRate`. Allocates the kernel table here, never after.
    Resampler(const float *source, uint64_t count, double sourceRate, double targetRate);

    // Where the source samples come from in order, as they are needed: up
    // to `n` more into `out`, and 0 once the source has ended.
    using Pull = std::function<size_t(float *out, size_t n)>;
    // Reads the source through `pull`, holding only the samples the next
    // outputs weigh and a chunk ahead of them, so that memory does not grow
    // with the source's length. The same output, bit for bit.
    Resampler(Pull pull, double sourceRate, double targetRate);

    // The next `frames` samples at the target rate. No allocation.
    void fill(float *out, int32_t frames);

    // How many source samples the first `frames` outputs read from.
    static uint64_t sourceFramesFor(uint64_t frames, double sourceRate, double targetRate);

private:
    void setUp();
    float at(uint64_t m);
    void need(uint64_t whole);

    // The source samples [m_start, m_start + m_have) at m_data: the whole
    // source, or the window a pulled source is read through.
    const float *m_data = nullptr;
    uint64_t m_start = 0, m_have = 0;
    bool m_ended = true; // nothing more to pull
    Pull m_pull;
    std::vector<float> m_window;
    double m_sourceRate, m_targetRate;
    bool m_whole; // both rates whole: positions in integers
    uint64_t m_sourceWhole = 0, m_targetWhole = 1;
    double m_crossingsPerSample; // kernel zero crossings per source sample
    int32_t m_reach;             // source samples each side that can weigh in
    std::vector<double> m_table; // the kernel at z = j / kTableSteps zero crossings
    uint64_t m_position = 0;
};

} // namespace pxhost::signal

#endif
