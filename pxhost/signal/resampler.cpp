#include "pxhost/signal/resampler.h"

#include <algorithm>
#include <cmath>

#include "pxhost/signal/generators.h"

namespace pxhost::signal {
namespace {

constexpr double kPi = 3.14159265358979323846264338328;

// With both rates at most 2^32 - 1, the product m * m_sourceWhole in at() stays within 64 bits for
// any m up to 2^32.
bool wholeRate(double rate) { return rate == std::floor(rate) && rate >= 1.0 && rate <= 4294967295.0; }

// sinc(z) * Kaiser(z / K): z in zero crossings from the centre, 0 <= z <= K.
double kernel(double z) {
    const double r = z / Resampler::kZeroCrossings;
    const double window =
        besselI0(Resampler::kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / besselI0(Resampler::kBeta);
    if (z == 0.0) return window;
    return sinCycles(0.5 * z) / (kPi * z) * window; // sin(pi z) / (pi z)
}

} // namespace

Resampler::Resampler(const float *source, uint64_t count, double sourceRate, double targetRate)
    : m_data(source), m_have(count), m_sourceRate(sourceRate), m_targetRate(targetRate),
      m_whole(wholeRate(sourceRate) && wholeRate(targetRate)),
      m_crossingsPerSample(2.0 * kCutoff * std::min(1.0, targetRate / sourceRate)) {
    setUp();
}

Resampler::Resampler(Pull pull, double sourceRate, double targetRate)
    : m_ended(false), m_pull(std::move(pull)), m_sourceRate(sourceRate), m_targetRate(targetRate),
      m_whole(wholeRate(sourceRate) && wholeRate(targetRate)),
      m_crossingsPerSample(2.0 * kCutoff * std::min(1.0, targetRate / sourceRate)) {
    setUp();
    // Both sides of an output's reach, and a chunk to read ahead.
    m_window.resize(2 * static_cast<size_t>(m_reach) + 2 + kPullChunk);
    m_data = m_window.data();
}

void Resampler::setUp() {
    if (m_whole) {
        m_sourceWhole = wholeToCount(m_sourceRate);
        m_targetWhole = wholeToCount(m_targetRate);
    }
    m_reach = static_cast<int32_t>(std::ceil(kZeroCrossings / m_crossingsPerSample));
    // One entry past the end, for the interpolation at z == K.
    m_table.resize(static_cast<size_t>(kZeroCrossings) * kTableSteps + 2);
    for (int32_t j = 0; j < static_cast<int32_t>(m_table.size()); ++j) {
        const double z = static_cast<double>(j) / kTableSteps;
        m_table[static_cast<size_t>(j)] = z <= kZeroCrossings ? kernel(z) : 0.0;
    }
}

// The window holds every source sample that output at `whole` weighs, up
// to whole + reach: those before whole + 1 - reach, which no later output
// weighs, make room for the next chunk.
void Resampler::need(uint64_t whole) {
    const uint64_t last = whole + static_cast<uint64_t>(m_reach);
    while (!m_ended && m_start + m_have <= last) {
        const uint64_t first =
            whole + 1 > static_cast<uint64_t>(m_reach) ? whole + 1 - static_cast<uint64_t>(m_reach) : 0;
        if (first > m_start) {
            const uint64_t drop = std::min(first - m_start, m_have);
            std::copy(m_window.begin() + static_cast<std::ptrdiff_t>(drop),
                      m_window.begin() + static_cast<std::ptrdiff_t>(m_have), m_window.begin());
            m_have -= drop;
            m_start += drop; // an output moves at most 32 samples on: never past what was read
        }
        const size_t room = m_window.size() - static_cast<size_t>(m_have);
        const size_t got = m_pull(m_window.data() + m_have, room);
        m_have += got;
        if (got == 0) m_ended = true;
    }
}

uint64_t Resampler::sourceFramesFor(uint64_t frames, double sourceRate, double targetRate) {
    const double crossings = 2.0 * kCutoff * std::min(1.0, targetRate / sourceRate);
    const uint64_t reach = wholeToCount(std::ceil(kZeroCrossings / crossings));
    const double last = frames == 0 ? 0.0 : countToDouble(frames - 1) * sourceRate / targetRate;
    // For 101 frames from 96000 to 48000 Hz the last output sits at 200 and the reach is 72,
    // giving 274.
    return wholeToCount(std::ceil(last)) + reach + 2;
}

// Output m sits at source position m * sourceRate / targetRate: an integer
// quotient and remainder for whole rates, so frame 10^9 is placed exactly.
float Resampler::at(uint64_t m) {
    uint64_t whole;
    double frac;
    if (m_whole) {
        const uint64_t p = m * m_sourceWhole;
        whole = p / m_targetWhole;
        frac = countToDouble(p % m_targetWhole) / countToDouble(m_targetWhole);
    } else {
        const double s = countToDouble(m) * m_sourceRate / m_targetRate;
        const double w = std::floor(s);
        whole = wholeToCount(w);
        frac = s - w;
    }
    if (!m_ended) need(whole);
    double sum = 0.0, weights = 0.0;
    const double steps = m_crossingsPerSample * kTableSteps;
    const double limit = static_cast<double>(kZeroCrossings) * kTableSteps;
    for (int32_t k = 1 - m_reach; k <= m_reach; ++k) {
        const double offset = static_cast<double>(k) - frac;
        const double index = (offset < 0.0 ? -offset : offset) * steps;
        if (index >= limit) continue;
        const auto j = static_cast<int32_t>(index);
        const double weight =
            m_table[static_cast<size_t>(j)] +
            (index - static_cast<double>(j)) * (m_table[static_cast<size_t>(j) + 1] - m_table[static_cast<size_t>(j)]);
        weights += weight;
        const int64_t at = static_cast<int64_t>(whole) + k - static_cast<int64_t>(m_start);
        if (at >= 0 && static_cast<uint64_t>(at) < m_have) sum += weight * static_cast<double>(m_data[at]);
    }
    // Normalised by the weights, so that DC comes through at exactly its level.
    return static_cast<float>(sum / weights + 0.0);
}

void Resampler::fill(float *out, int32_t frames) {
    for (int32_t i = 0; i < frames; ++i) out[i] = at(m_position + static_cast<uint64_t>(i));
    m_position += static_cast<uint64_t>(frames);
}

} // namespace pxhost::signal
