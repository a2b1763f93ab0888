/*
 * Renders an eight-stage envelope frame by frame, plus two trigger outputs that pulse when stages
 * end. A gate-on turns the inputs into per-stage steps, targets and curve constants, which the
 * frame code follows until the next gate-on; a gate-off jumps to the release stage. The stage
 * number drives it all: 0 is idle, 1 to 7 head for a target, 8 falls to zero. While the output is
 * held, frames are counted down towards a sleep request.
 */
#include "8stage_env2/model/envelope2_model.h"

#include <bit>

namespace pxhost::model {
namespace {

bool isNaN(float x) { return x != x; }
// |x| with +0.0 for either zero.
float magnitude(float x) { return std::bit_cast<float>(std::bit_cast<uint32_t>(x) & 0x7fffffffu); }
// Sits just below INT32_MAX so that a curved stage's frame counter cannot overflow.
constexpr int32_t kMaxSegmentFrames = 0x7fffff00;
// Keeps the bend's size below 1, so m_b stays near 0.05 or above and the divisor in curve never
// reaches zero.
constexpr float kBendScale = 0.95f;

// A loop of one stage, such as 3 to 3, is valid; a reversed or out-of-range pair means no loop.
bool loopSet(const Envelope2Model::Inputs &in) {
    return in.loopStart >= 1 && in.loopStart <= 8 && in.loopEnd >= in.loopStart && in.loopEnd <= 8;
}

} // namespace

// Rounds a millisecond up to whole frames: 44100 gives 44.1, so 45. The result stays within 1 to
// 1000000, and a NaN rate fails the first comparison and gives 1.
int32_t Envelope2Model::pulseLength(float sampleRate) {
    const double frames = static_cast<double>(sampleRate) * 0.001;
    if (!(frames > 1.0)) return 1;
    if (frames > 1e6) return 1000000;
    auto n = static_cast<int32_t>(frames);
    if (static_cast<double>(n) < frames) ++n;
    return n;
}

// Only free running with a valid loop starts stage 1 here, without a gate; otherwise the stages
// stay unread until gateOn.
Envelope2Model::Envelope2Model(float sampleRate, int32_t blockSize, const Inputs &atOpen)
    : m_sampleRate(sampleRate), m_blockSize(blockSize), m_staticCount(blockSize),
      m_pulseFrames(pulseLength(sampleRate)) {
    if (atOpen.freeRun == 1 && loopSet(atOpen)) {
        readStages(atOpen);
        m_stage = 1;
        m_attackUp = 1;
        m_segFresh = 1;
    }
}

// Installing Held again must not restart the countdown, because block does so on every idle call.
void Envelope2Model::install(Function f) {
    if (m_function == f) return;
    if (f == Held) m_staticCount = m_blockSize;
    m_function = f;
    ++m_functionChanges;
}

void Envelope2Model::readStages(const Inputs &in) {
    float secs = 10.0f * in.sample(3);
    if (secs < 0.5f || isNaN(secs)) secs = 0.5f;
    const float rateSamples = m_sampleRate * secs;
    for (int32_t s = 1; s <= 8; ++s) {
        float r = in.sample(4 + 2 * s);
        if (r > 1.0f) r = 1.0f;
        // The step is the level change per frame, so a move of 1.0 takes (1 - r) * rateSamples
        // frames: 24000 for r = 0.5 at 48000 Hz and one second. An r of 1 would divide by zero, so
        // it gets a step of 1.
        m_step[s] = (r == 1.0f || isNaN(r))
                        ? 1.0f
                        : static_cast<float>(1.0 / ((1.0 - static_cast<double>(r)) * static_cast<double>(rateSamples)));
    }
    float velocity = in.sample(33);
    if (isNaN(velocity) || velocity > 1.0f) velocity = 1.0f;
    if (velocity < 0.0f) velocity = 0.0f;
    const float scale = in.sample(4);
    for (int32_t s = 1; s <= 7; ++s) {
        m_target[s] = in.sample(5 + 2 * s) * scale;
        if (velocity != 1.0f) m_target[s] = m_target[s] * velocity;
    }
    for (int32_t s = 1; s <= 8; ++s) {
        float v = in.sample(20 + s);
        if (isNaN(v)) v = 0.0f;
        if (v > 1.0f) v = 1.0f;
        if (v < -1.0f) v = -1.0f;
        const float k = v * kBendScale;
        const float size = magnitude(k);
        m_curved[s] = k != 0.0f ? 1 : 0;
        m_mirrored[s] = k < 0.0f ? 1 : 0;
        m_a[s] = 1.0f + size;
        m_b[s] = 1.0f - size;
        m_c[s] = 2.0f * size;
    }
    // A valid loop overrides the sustain stage, and free running needs one.
    const bool set = loopSet(in);
    m_loopFrom = set ? in.loopStart : 0;
    m_loopTo = set ? in.loopEnd : 0;
    m_looping = set ? 1 : 0;
    m_freeRunning = set && in.freeRun == 1 ? 1 : 0;
    m_sustainStage = set ? 0 : in.sustainPoint;
    m_pulseFrames = pulseLength(m_sampleRate);
}

void Envelope2Model::statusChange(int32_t pin, const Inputs &in) {
    // The first call only primes the model; its gate is ignored.
    if (!(m_primed > 0)) {
        m_primed = 1;
        return;
    }
    // A release stage below 2 silences the envelope on a change of any pin, but pulses already
    // started still run out.
    if (in.releaseStage < 2) {
        m_sustainStage = 0;
        m_holding = 0;
        m_stage = 0;
        m_level = 0.0f;
        m_looping = 0;
        m_freeRunning = 0;
        m_staticCount = m_blockSize;
        return;
    }
    if (pin != 0) return;
    if (in.sample(0) > 0.0f) gateOn(in);
    else gateOff(in);
}

// With retrigger 2 a running envelope ignores the gate, with 1 it restarts from its current level,
// and otherwise it restarts from zero.
void Envelope2Model::gateOn(const Inputs &in) {
    if (in.retrigger == 2 && m_stage != 0) return;
    const bool fromCurrent = in.retrigger == 1 && m_stage != 0;
    readStages(in);
    m_stage = 1;
    if (!fromCurrent) m_level = 0.0f;
    m_attackUp = fromCurrent ? 0 : 1;
    m_holding = 0;
    m_segFresh = 1;
    ++m_running;
    install(Envelope);
}

void Envelope2Model::gateOff(const Inputs &in) {
    if (m_freeRunning != 0) return;
    if (m_stage > 0) {
        m_stage = in.releaseStage;
        m_segFresh = 1;
    }
    // An attack cut off at 0.4 on its way to 0.8 leaves a fraction of 0.5, so the remaining
    // targets are halved to match the level reached.
    for (int32_t s = 1; s <= 7; ++s) m_target[s] = m_target[s] * m_attackFraction;
    // With sustain and loop cleared, the envelope runs on through stage 8 to idle.
    m_sustainStage = 0;
    m_holding = 0;
    m_looping = 0;
    install(Envelope);
}

// Firing during a pulse restarts its full length instead of adding to it.
void Envelope2Model::fire(Pulse &p) const {
    p.left = m_pulseFrames;
    p.running = 1;
    ++p.fires;
}

float Envelope2Model::emit(Pulse &p) {
    if (p.left > 0) {
        --p.left;
        return 1.0f;
    }
    return 0.0f;
}

// A curved stage's level at phase x in [0, 1): (1 + k) x / (1 - k + 2 k x) of
// the way from where it began to the target, for a negative k as the mirror
// image of |k|'s curve.
float Envelope2Model::curve(int32_t s, float target, float x) const {
    // g runs from 0 to 1. At the strongest bend, k = 0.95, g(0.5) is 0.975, so the curve is almost
    // there halfway; mirrored, it has covered only 0.025.
    const auto g = [&](float y) { return (m_a[s] * y) / (m_b[s] + m_c[s] * y); };
    if (m_mirrored[s] != 0) return target + (m_segFrom - target) * g(1.0f - x);
    return m_segFrom + (target - m_segFrom) * g(x);
}

// One frame of the envelope, by the rules of its stage.
void Envelope2Model::frame(float &env, float &stageOut, float &endOut) {
    const int32_t st = m_stage;
    if (st >= 1 && st <= 7) {
        if (m_holding == 0) {
            const float step = m_step[st], target = m_target[st];
            bool ended;
            if (m_curved[st] != 0) {
                if (m_segFresh != 0) {
                    m_segFrom = m_level;
                    // Dividing by the distance makes a curve last as long as a straight line: a
                    // distance of 0.5 at step 0.01 gives 0.02, or 50 frames. A zero distance gives
                    // infinity, which ends the stage on its first frame.
                    m_segDx = step / magnitude(target - m_level);
                    m_segFrames = 0;
                    m_segFresh = 0;
                }
                if (m_segFrames < kMaxSegmentFrames) ++m_segFrames;
                const float x = static_cast<float>(m_segFrames) * m_segDx;
                ended = !(x < 1.0f);
                m_level = ended ? target : curve(st, target, x);
            } else if (st == 1 && (m_attackUp != 0 || target > m_level)) {
                m_level = m_level + step;
                if (m_level > target) m_level = target;
                // Negated so that a NaN ends the stage instead of running it for ever.
                ended = !(m_level < target || m_level > target);
            } else if (target > m_level) {
                m_level = m_level + step;
                if (m_level >= target) m_level = target;
                ended = !(m_level < target || m_level > target);
            } else {
                m_level = m_level - step;
                if (!(m_level > target)) m_level = target;
                ended = !(m_level < target || m_level > target);
            }
            if (st == 1) {
                // From another level than 0 V, within [0, 1].
                m_attackFraction = target == 0.0f ? 1.0f : m_level / target;
                if (m_attackUp == 0)
                    m_attackFraction = !(m_attackFraction > 0.0f) ? 0.0f
                                       : m_attackFraction < 1.0f  ? m_attackFraction
                                                                  : 1.0f;
            }
            if (ended) {
                fire(m_stagePulse);
                m_segFresh = 1;
                if (m_looping != 0 && st == m_loopTo) {
                    fire(m_endPulse);
                    m_stage = m_loopFrom;
                    m_attackUp = 0;
                } else if (m_sustainStage == st) {
                    // m_stage keeps its number during the hold, so gateOff can still move on to
                    // the release stage.
                    m_holding = 1;
                    install(Held);
                } else {
                    m_stage = st + 1;
                }
            }
        }
    } else if (st == 8) {
        bool ended;
        if (m_curved[8] != 0) {
            if (m_segFresh != 0) {
                m_segFrom = m_level;
                m_segDx = m_step[8] / magnitude(0.0f - m_level);
                m_segFrames = 0;
                m_segFresh = 0;
            }
            if (!(m_segFrom > 0.0f)) {
                ended = true;
            } else {
                if (m_segFrames < kMaxSegmentFrames) ++m_segFrames;
                const float x = static_cast<float>(m_segFrames) * m_segDx;
                ended = !(x < 1.0f);
                if (!ended) m_level = curve(8, 0.0f, x);
            }
        } else {
            const float next = m_level - m_step[8];
            // Landing exactly on zero is not yet the end: 0.5 at step 0.25 gives 0.25, then 0, and
            // ends on the third frame.
            ended = !(next >= 0.0f);
            if (!ended) m_level = next;
        }
        if (ended) {
            m_level = 0.0f;
            fire(m_stagePulse);
            fire(m_endPulse);
            m_segFresh = 1;
            if (m_looping != 0 && m_loopTo == 8) {
                m_stage = m_loopFrom;
                m_attackUp = 0;
            } else {
                m_stage = 0;
                m_attackFraction = 0.0f;
            }
        }
    } else {
        m_level = 0.0f;
    }
    env = m_level;
    // Emitted after the stage logic, so a pulse begins on the very frame that ended its stage.
    stageOut = emit(m_stagePulse);
    endOut = emit(m_endPulse);
}

// Steps a copy forward, so the model is untouched and the cost grows with the frames searched, up
// to limit.
std::optional<uint64_t> Envelope2Model::framesToStageEnd(uint64_t limit) const {
    if (m_stage < 1 || m_stage > 8 || m_holding != 0) return std::nullopt;
    // Every stage's end fires Stage Out, a loop's pass back to the same
    // stage too.
    Envelope2Model ahead = *this;
    const uint64_t fires = ahead.m_stagePulse.fires;
    // A curve is placed by its frame count, so an unchanged level proves a stall only on a
    // straight stage.
    const bool straight = m_curved[m_stage] == 0;
    float env = 0.0f, stageOut = 0.0f, endOut = 0.0f;
    for (uint64_t n = 1; n <= limit; ++n) {
        const float level = ahead.m_level;
        ahead.frame(env, stageOut, endOut);
        if (ahead.m_stagePulse.fires != fires) return n;
        // A straight stage's step too small to move its level: it keeps
        // that level for ever.
        if (straight && ahead.m_level == level) return std::nullopt;
    }
    return std::nullopt;
}

void Envelope2Model::block(float *env, float *stageOut, float *endOut, int32_t start, int32_t count) {
    for (int32_t i = 0; i < count; ++i) frame(env[start + i], stageOut[start + i], endOut[start + i]);
    if (m_stage == 0 && m_level == 0.0f) install(Held);
}

// With a block size of 512 and calls of 128 frames, the fourth call reaches zero and makes the
// first sleep request; each later held call makes another.
void Envelope2Model::countHeld(int32_t count) {
    const int64_t left = static_cast<int64_t>(m_staticCount) - count;
    m_staticCount = left < INT32_MIN ? INT32_MIN : static_cast<int32_t>(left);
    if (m_staticCount <= 0) ++m_sleepRequests;
}

// A trigger over before a call is announced static at the call's first frame.
void Envelope2Model::settle() {
    if (m_stagePulse.left == 0) m_stagePulse.running = 0;
    if (m_endPulse.left == 0) m_endPulse.running = 0;
}

void Envelope2Model::process(float *env, float *stageOut, float *endOut, int32_t start, int32_t count) {
    // Must come before the still test, or a pulse that ended in the previous call would count as
    // running.
    if (count > 0) settle();
    if (m_function == Envelope) {
        block(env, stageOut, endOut, start, count);
        return;
    }
    const bool still =
        m_stagePulse.left == 0 && m_stagePulse.running == 0 && m_endPulse.left == 0 && m_endPulse.running == 0;
    const uint64_t before = m_stagePulse.fires + m_endPulse.fires;
    block(env, stageOut, endOut, start, count);
    const bool quietNow =
        m_stagePulse.left == 0 && m_stagePulse.running == 0 && m_endPulse.left == 0 && m_endPulse.running == 0;
    const bool general = !(count > 0 && still && ((m_stage >= 1 && m_stage <= 7 && m_holding != 0) || m_stage == 0));
    // Trigger activity before or during the call restarts the countdown; otherwise its frames
    // count towards sleep.
    if (general && (!still || !quietNow || m_stagePulse.fires + m_endPulse.fires != before))
        m_staticCount = m_blockSize;
    else countHeld(count);
}

} // namespace pxhost::model
