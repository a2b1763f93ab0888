#include "Vca.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define VCA_SSE2 1
#else
#define VCA_SSE2 0
#endif

const char *const Vca::kId = "JTB_Vca1";
const char *const Vca::kName = "JTB VCA 1";
const char *const Vca::kAbout =
    "Version 1.0.0\nBy JTB, for the Pyxwerk host.\n"
    "Audio Out = Audio In x gain x Level / 10 V. Gain In g from 0 V to 10 V: "
    "Linear g / 10 V, Exponential (2^g - 1) / 1023, about 6 dB a volt.";

namespace {

struct PinText {
    const char *name;
    int32_t direction;
    int32_t datatype;
    const char *defaultText; // volts for a signal: "10" is the sample value 1.0
    const char *typeDetail;  // a signal's panel range, an enum's labels; null for none
};

const PinText kPins[Vca::kPinCount] = {
    {"Audio In", DR_IN, DT_FSAMPLE, "0", nullptr},
    {"Gain In", DR_IN, DT_FSAMPLE, "0", "10,0,10,0"},
    {"Response", DR_IN, DT_ENUM, "0", "Linear=0,Exponential=1"},
    {"Level", DR_IN, DT_FSAMPLE, "10", nullptr},
    {"Audio Out", DR_OUT, DT_FSAMPLE, "0", nullptr},
};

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

// Equal bits: a NaN held on the output is still the same value.
bool sameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

#if VCA_SSE2
// The lanes of Vca::gainOf's linear part: _mm_max_ps(g, 0) is g > 0 ? g : 0
// and _mm_min_ps(x, 1) is x < 1 ? x : 1, the scalar code's comparisons.
inline __m128 linearLanes(__m128 g) {
    return _mm_min_ps(_mm_max_ps(g, _mm_setzero_ps()), _mm_set1_ps(1.0f));
}

// Vca::exp2Volts, four lanes, the same operations in the same order.
inline __m128 exp2Lanes(__m128 v) {
    const __m128 round = _mm_set1_ps(kRound);
    const __m128 t = _mm_add_ps(v, round);
    const __m128 f = _mm_sub_ps(v, _mm_sub_ps(t, round));
    __m128 p = _mm_set1_ps(kC6);
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(kC5));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(kC4));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(kC3));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(kC2));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(kC1));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(1.0f));
    const __m128i n = _mm_sub_epi32(_mm_castps_si128(t), _mm_castps_si128(round));
    const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23));
    return _mm_mul_ps(p, scale);
}

template <bool Exponential> inline __m128 gainLanes(__m128 g) {
    const __m128 x = linearLanes(g);
    if constexpr (!Exponential) return x;
    const __m128 e = exp2Lanes(_mm_mul_ps(x, _mm_set1_ps(10.0f)));
    return _mm_div_ps(_mm_sub_ps(e, _mm_set1_ps(1.0f)), _mm_set1_ps(1023.0f));
}

inline __m128 nonZero(__m128 x) { return _mm_cmpneq_ps(x, _mm_setzero_ps()); }
#endif

// Only "Audio In" moves; k = gain * level is neither 0 nor computed again.
void scaled(const float *a, float *out, int32_t n, float k) {
    int32_t i = 0;
#if VCA_SSE2
    const __m128 kk = _mm_set1_ps(k);
    for (; i + 8 <= n; i += 8) {
        const __m128 a0 = _mm_loadu_ps(a + i), a1 = _mm_loadu_ps(a + i + 4);
        _mm_storeu_ps(out + i, _mm_and_ps(_mm_mul_ps(a0, kk), nonZero(a0)));
        _mm_storeu_ps(out + i + 4, _mm_and_ps(_mm_mul_ps(a1, kk), nonZero(a1)));
    }
#endif
    for (; i < n; ++i) out[i] = a[i] == 0.0f ? 0.0f : a[i] * k;
}

// The gain moves, or the level, or both: Vca::sampleOf frame by frame.
// With LevelMoves false the level is `level` throughout, and not 0.
template <bool Exponential, bool LevelMoves>
void moving(const float *a, const float *g, const float *l, float *out, int32_t n, float level) {
    const int16_t response = Exponential ? Vca::kExponential : Vca::kLinear;
    int32_t i = 0;
#if VCA_SSE2
    const __m128 ll = _mm_set1_ps(level);
    for (; i + 4 <= n; i += 4) {
        const __m128 av = _mm_loadu_ps(a + i);
        const __m128 gain = gainLanes<Exponential>(_mm_loadu_ps(g + i));
        __m128 keep = _mm_and_ps(nonZero(av), nonZero(gain));
        __m128 lv = ll;
        if constexpr (LevelMoves) {
            lv = _mm_loadu_ps(l + i);
            keep = _mm_and_ps(keep, nonZero(lv));
        }
        _mm_storeu_ps(out + i, _mm_and_ps(_mm_mul_ps(av, _mm_mul_ps(gain, lv)), keep));
    }
#endif
    for (; i < n; ++i) out[i] = Vca::sampleOf(a[i], g[i], LevelMoves ? l[i] : level, response);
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
    return audio * (gain * level);
}

// The host asks for the descriptions many times, on every instance, and must
// get the same answer each time: constant texts, the same variables.
bool Vca::getPinProperties(int32_t index, PXPinProperties *properties) {
    if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(kPinCount)) return false;
    void *const variables[kPinCount] = {&audioIn, &gainIn, &response, &levelIn, &audioOut};
    const PinText &pin = kPins[index];
    properties->variable = variables[index];
    properties->direction = pin.direction;
    properties->datatype = pin.datatype;
    properties->name = pin.name;
    properties->default_text = pin.defaultText;
    if (pin.typeDetail != nullptr) properties->type_detail = pin.typeDetail;
    return true;
}

void Vca::open() {
    PXModule_base::open(); // creates the pins
    // Silent until the inputs say otherwise: "Audio In" starts at 0 V.
    m_held = true;
    m_heldValue = 0.0f;
    m_framesToSleep = getBlockSize();
    m_kernel = kScaled;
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
    } else if (!gainMoves && !levelMoves) {
        move(kScaled, gain * l);
    } else if (!levelMoves) {
        move(response == kExponential ? kExponentialGain : kLinearGain, l);
    } else {
        move(response == kExponential ? kExponentialGainAndLevel : kLinearGainAndLevel, 0.0f);
    }
}

void Vca::hold(float value) {
    // A new constant: announced, and a whole block of it to write again
    // before sleep, since the host repeats the buffer while the module sleeps.
    if (!m_held || !sameBits(value, m_heldValue)) {
        pinAt(kAudioOut)->sendStatus(SampleClock(), ST_ONE_SHOT);
        m_framesToSleep = getBlockSize();
    }
    m_held = true;
    m_heldValue = value;
    install(vcaProcessHeld);
}

void Vca::move(Kernel kernel, float factor) {
    if (m_held) pinAt(kAudioOut)->sendStatus(SampleClock(), ST_RUNNING);
    m_held = false;
    m_kernel = kernel;
    m_factor = factor;
    install(vcaProcessMoving);
}

void Vca::renderMoving(int32_t start, int32_t count) {
    if (count <= 0) return;
    const float *a = audioIn + start, *g = gainIn + start, *l = levelIn + start;
    float *out = audioOut + start;
    switch (m_kernel) {
    case kScaled: scaled(a, out, count, m_factor); break;
    case kLinearGain: moving<false, false>(a, g, l, out, count, m_factor); break;
    case kExponentialGain: moving<true, false>(a, g, l, out, count, m_factor); break;
    case kLinearGainAndLevel: moving<false, true>(a, g, l, out, count, 0.0f); break;
    case kExponentialGainAndLevel: moving<true, true>(a, g, l, out, count, 0.0f); break;
    }
}

void Vca::renderHeld(int32_t start, int32_t count) {
    if (count <= 0 || audioOut == nullptr) return;
    float *out = audioOut + start;
    const float value = m_heldValue;
    for (int32_t i = 0; i < count; ++i) out[i] = value;
    // Consecutive frames sit at consecutive buffer positions however the
    // host splits a block, so a block size of them has rewritten it all.
    m_framesToSleep = m_framesToSleep > count ? m_framesToSleep - count : 0;
    if (m_framesToSleep == 0) callHost(hostSleep);
}

extern "C" {
void PX_CDECL vcaProcessMoving(void *object, int32_t start, int32_t count) {
    static_cast<Vca *>(object)->renderMoving(start, count);
}
void PX_CDECL vcaProcessHeld(void *object, int32_t start, int32_t count) {
    static_cast<Vca *>(object)->renderHeld(start, count);
}
}
