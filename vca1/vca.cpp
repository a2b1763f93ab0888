#include "vca.h"

#include <bit>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define VCA_SSE2 1
#else
#define VCA_SSE2 0
#endif
// Eight lanes where the machine has AVX2, chosen when the library loads;
// the Windows DLL too, which is built for the SSE2 that every host machine
// has: the check asks the processor and whether the system keeps the wide
// registers, and the four lanes stay for a machine that has not both.
// VCA_NO_AVX2 builds the four alone, for the tests on a machine with AVX2.
#if VCA_SSE2 && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(VCA_NO_AVX2)
#include <immintrin.h>
#define VCA_AVX2 1
#define VCA_AVX2_CODE __attribute__((target("avx2")))
#else
#define VCA_AVX2 0
#endif

const char *const Vca::kId = "JTB_Vca1";
const char *const Vca::kName = "JTB VCA 1";
const char *const Vca::kAbout = "Version 1.0.0\nBy JTB, for the Pyxwerk host.\n"
                                "Audio Out = Audio In x gain x Level / 10 V. Gain In g from 0 V to 10 V: "
                                "Linear g / 10 V, Exponential (2^g - 1) / 1023, about 6 dB a volt.";

namespace {

// 2^f on [-0.5, 0.5] to 1.7 ulps: a least-squares fit in relative error,
// its constant term 1 so that whole volts come out exact.
constexpr float kC1 = 0x1.62e430p-1f;
constexpr float kC2 = 0x1.ebfbdcp-3f;
constexpr float kC3 = 0x1.c6aed6p-5f;
constexpr float kC4 = 0x1.3b2cc4p-7f;
constexpr float kC5 = 0x1.5f44dcp-10f;
constexpr float kC6 = 0x1.4258d6p-13f;
// Added to a float below 2^22, it leaves the nearest integer in the
// mantissa's low bits (ties to even, the default rounding).
constexpr float kRound = 0x1.8p23f;

// Finite: neither infinite nor NaN.
bool finite(float x) { return x - x == 0.0f; }

#if VCA_SSE2
// The vector operations the kernels use, four lanes (SSE2) or eight
// (AVX2). Every one is an IEEE operation on each lane, so both widths give
// the scalar code's bits: max(a, b) is a > b ? a : b, min(a, b) a < b ? a : b,
// greater() is ordered (false for a NaN) and notZero() true for a NaN.
struct Sse2Lanes {
    using F = __m128;
    using I = __m128i;
    static constexpr int32_t kWidth = 4;
    static F load(const float *p) { return _mm_loadu_ps(p); }
    static void store(float *p, F v) { _mm_storeu_ps(p, v); }
    static F set(float x) { return _mm_set1_ps(x); }
    static F add(F a, F b) { return _mm_add_ps(a, b); }
    static F sub(F a, F b) { return _mm_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm_mul_ps(a, b); }
    static F div(F a, F b) { return _mm_div_ps(a, b); }
    static F max(F a, F b) { return _mm_max_ps(a, b); }
    static F min(F a, F b) { return _mm_min_ps(a, b); }
    static F both(F a, F b) { return _mm_and_ps(a, b); }
    static F greater(F a, F b) { return _mm_cmpgt_ps(a, b); }
    static F notZero(F a) { return _mm_cmpneq_ps(a, _mm_setzero_ps()); }
    // t's bits less r's, plus 127, shifted into the exponent: 2^(t - r)
    // for the whole number t - r that adding r to a float left in t.
    static F power(F t, F r) {
        const I n = _mm_sub_epi32(_mm_castps_si128(t), _mm_castps_si128(r));
        return _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23));
    }
};

#if VCA_AVX2
struct Avx2Lanes {
    using F = __m256;
    using I = __m256i;
    static constexpr int32_t kWidth = 8;
    VCA_AVX2_CODE static F load(const float *p) { return _mm256_loadu_ps(p); }
    VCA_AVX2_CODE static void store(float *p, F v) { _mm256_storeu_ps(p, v); }
    VCA_AVX2_CODE static F set(float x) { return _mm256_set1_ps(x); }
    VCA_AVX2_CODE static F add(F a, F b) { return _mm256_add_ps(a, b); }
    VCA_AVX2_CODE static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    VCA_AVX2_CODE static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    VCA_AVX2_CODE static F div(F a, F b) { return _mm256_div_ps(a, b); }
    VCA_AVX2_CODE static F max(F a, F b) { return _mm256_max_ps(a, b); }
    VCA_AVX2_CODE static F min(F a, F b) { return _mm256_min_ps(a, b); }
    VCA_AVX2_CODE static F both(F a, F b) { return _mm256_and_ps(a, b); }
    VCA_AVX2_CODE static F greater(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    VCA_AVX2_CODE static F notZero(F a) { return _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_NEQ_UQ); }
    VCA_AVX2_CODE static F power(F t, F r) {
        const I n = _mm256_sub_epi32(_mm256_castps_si256(t), _mm256_castps_si256(r));
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23));
    }
};
#endif
#endif

// The kernels vcaProcessMoving runs, one per Vca::Kernel.
using KernelFn = void (*)(const float *a, const float *g, const float *l, float *out, int32_t n, float factor);

namespace narrow {
#if VCA_SSE2
using Lanes = Sse2Lanes;
#endif
#define VCA_LANES_CODE
#include "vca_lanes.inc"
#undef VCA_LANES_CODE
} // namespace narrow

#if VCA_AVX2
namespace wide {
using Lanes = Avx2Lanes;
#define VCA_LANES_CODE VCA_AVX2_CODE
#include "vca_lanes.inc"
#undef VCA_LANES_CODE
} // namespace wide

// At load, not in a process call.
const bool kAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
#endif

KernelFn kernelFor(int32_t kernel) {
#if VCA_AVX2
    if (kAvx2) return wide::kKernels[kernel];
#endif
    return narrow::kKernels[kernel];
}

} // namespace

float Vca::exp2Volts(float v) {
    const float t = v + kRound;
    const float f = v - (t - kRound);
    float p = kC6;
    p = p * f + kC5;
    p = p * f + kC4;
    p = p * f + kC3;
    p = p * f + kC2;
    p = p * f + kC1;
    p = p * f + 1.0f;
    const int32_t n = std::bit_cast<int32_t>(t) - std::bit_cast<int32_t>(kRound);
    return p * std::bit_cast<float>(static_cast<uint32_t>(n + 127) << 23);
}

float Vca::gainOf(float gainSample, int16_t r) {
    float x = gainSample > 0.0f ? gainSample : 0.0f;
    x = x < 1.0f ? x : 1.0f;
    if (r != kExponential) return x;
    return (exp2Volts(x * 10.0f) - 1.0f) / 1023.0f;
}

float Vca::sampleOf(float audio, float gainSample, float level, int16_t r) {
    const float gain = gainOf(gainSample, r);
    if (audio == 0.0f || gain == 0.0f || level == 0.0f) return 0.0f;
    // + 0.0 turns a product that rounded to -0.0 into 0.0, and leaves
    // every other value as it is.
    return audio * (gain * level) + 0.0f;
}

// The host asks for the descriptions many times, on every instance, and must
// get the same answer each time: constant texts, the same variables.
bool Vca::getPinProperties(int32_t index, PXPinProperties *properties) {
    void *const variables[kPinCount] = {&audioIn, &gainIn, &response, &levelIn, &audioOut};
    return pxDescribePin(kPins, variables, index, properties);
}

void Vca::open() {
    PXModule_base::open(); // creates the pins
    // Silent until the inputs say otherwise: "Audio In" starts at 0 V.
    m_held = true;
    m_output.hold(0.0f, getBlockSize());
    m_output.restart(getBlockSize());
    m_run = kernelFor(kScaled);
    m_factor = 0.0f;
    install(vcaProcessHeld);
    if (pinCount() == kPinCount) pinAt(kAudioOut)->sendStatus(SampleClock(), ST_ONE_SHOT);
}

void Vca::install(PXProcessFn function) {
    // setProcessFunction tells the host only of a real change.
    setProcessFunction(makeProcessFunctionHandle(function));
}

// Runs at the sample clock of the change, for every input and "Response";
// the next process call starts there. A static input holds the value it
// has now, so the output is constant when every input that matters is
// static, and silent when a static one is at 0 V, whatever the others do.
void Vca::onPinStatusChange(PXPin *pin) {
    if (pinCount() < kPinCount || pin->index() == kAudioOut) return;
    const bool audioMoves = pinAt(kAudioIn)->status() == ST_RUNNING;
    const bool gainMoves = pinAt(kGainIn)->status() == ST_RUNNING;
    const bool levelMoves = pinAt(kLevel)->status() == ST_RUNNING;
    const float a = pinAt(kAudioIn)->currentSample();
    const float g = pinAt(kGainIn)->currentSample();
    const float l = pinAt(kLevel)->currentSample();
    const float gain = gainOf(g, response);
    if ((!audioMoves && a == 0.0f) || (!gainMoves && gain == 0.0f) || (!levelMoves && l == 0.0f)) {
        hold(0.0f);
    } else if (!audioMoves && !gainMoves && !levelMoves) {
        hold(sampleOf(a, g, l, response));
    } else if (!gainMoves && !levelMoves && finite(gain * l)) {
        move(kScaled, gain * l);
    } else if (!levelMoves && finite(l)) {
        move(response == kExponential ? kExponentialGain : kLinearGain, l);
    } else {
        // An infinite or NaN level takes the kernel that tests every factor.
        move(response == kExponential ? kExponentialGainAndLevel : kLinearGainAndLevel, 0.0f);
    }
}

void Vca::hold(float value) {
    // A new constant: announced, and a whole block of it to write again
    // before sleep, since the host repeats the buffer while the module sleeps.
    const bool isNew = m_output.hold(value, getBlockSize());
    if (!m_held || isNew) {
        pinAt(kAudioOut)->sendStatus(SampleClock(), ST_ONE_SHOT);
        m_output.restart(getBlockSize());
    }
    m_held = true;
    install(vcaProcessHeld);
}

void Vca::move(Kernel kernel, float factor) {
    if (m_held) pinAt(kAudioOut)->sendStatus(SampleClock(), ST_RUNNING);
    m_held = false;
    m_run = kernelFor(kernel);
    m_factor = factor;
    install(vcaProcessMoving);
}

void Vca::renderMoving(int32_t start, int32_t count) {
    if (count <= 0) return;
    m_run(audioIn + start, gainIn + start, levelIn + start, audioOut + start, count, m_factor);
}

void Vca::renderHeld(int32_t start, int32_t count) { m_output.write(*this, audioOut, start, count); }
