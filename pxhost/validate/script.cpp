/*
 * Draws random blocks, events and values for a session to play, all from one shared Rng, so a
 * script comes back only when the same draws are made in the same order. blocks() takes a length
 * from blockLength() and fills the step through randomEvent(), which picks status, kind and pin
 * and gets the payload from signalValue() or enumValue(). Those two ask pickRange() anew for each
 * value. set(), setEnum() and quiet() draw nothing.
 */
#include "pxhost/validate/script.h"

#include <bit>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace pxhost::validate {

const std::vector<float> &sampleRates() {
    static const std::vector<float> rates = {8000.0f,  11025.0f, 16000.0f, 22050.0f,  32000.0f, 44100.0f,
                                             48000.0f, 88200.0f, 96000.0f, 176400.0f, 192000.0f};
    return rates;
}

const std::vector<int32_t> &blockSizes() {
    static const std::vector<int32_t> sizes = {1, 2, 3, 7, 16, 64, 100, 256, 441, 512, 1000, 1024, 2048, 4095, 4096};
    return sizes;
}

// The Rng and the model are held by reference and must outlive the writer. The policy is a copy in
// a public member, so a caller can change it between calls and the next draw follows it.
ScriptWriter::ScriptWriter(Rng &rng, const ModuleModel &model, int32_t blockSize, const ScriptPolicy &p)
    : policy(p), m_rng(rng), m_model(model), m_blockSize(blockSize) {}

Values ScriptWriter::pickRange() {
    if (policy.values != Values::Mixed) return policy.values;
    return m_rng.chance(0.3) ? Values::Hostile : Values::Panel;
}

float ScriptWriter::signalValue(const PinModel &pin) {
    if (pickRange() == Values::Hostile) {
        static const uint32_t kSpecial[] = {
            0x7fc00000u, 0xffc00000u, 0x7fc12345u, 0x7f800000u, 0xff800000u, // NaNs, infinities
            0x7f7fffffu, 0xff7fffffu, 0x7149f2cau, 0xf149f2cau,              // FLT_MAX, 1e30
            0x00000001u, 0x80000001u, 0x000b29f3u, 0x00800000u, 0x807fffffu, // subnormals, FLT_MIN
            0x80000000u, 0x00000000u, 0x3f800000u, 0xbf800000u, 0x3f7fffffu, // -0, 0, 1, -1, 1-ulp
            0x3f800001u, 0x40000000u, 0x49742400u, 0xc9742400u};             // 1+ulp, 2, 1e6, -1e6
        if (m_rng.chance(0.2)) return std::bit_cast<float>(static_cast<uint32_t>(m_rng.next()));
        return std::bit_cast<float>(kSpecial[m_rng.below(sizeof kSpecial / sizeof kSpecial[0])]);
    }
    const std::string &n = pin.name;
    if (n == "Gate In") return m_rng.chance(0.5) ? 0.0f : (m_rng.chance(0.5) ? 1.0f : m_rng.uniform(0.0001f, 1.0f));
    if (n == "Rate Scale (Secs)") return m_rng.chance(0.75) ? m_rng.uniform(0.0f, 0.05f) : m_rng.uniform(0.0f, 1.0f);
    // rfind at 0 tests for the prefix. "Rate Scale (Secs)" has it too, so its own test must stay
    // above this one.
    if (n.rfind("Rate ", 0) == 0 && m_rng.chance(policy.fastRates)) return m_rng.uniform(0.9f, 1.0f);
    static const float kExact[] = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f};
    if (m_rng.chance(0.15)) return kExact[m_rng.below(5)];
    return m_rng.uniform(pin.panelLow, pin.panelHigh);
}

int16_t ScriptWriter::enumValue(const PinModel &pin) {
    if (pickRange() == Values::Hostile) {
        static const int16_t kOdd[] = {-32768, -1, 0, 1, 2, 8, 9, 100, 32767};
        if (m_rng.chance(0.5)) return static_cast<int16_t>(m_rng.next());
        return kOdd[m_rng.below(9)];
    }
    return m_rng.pick(pin.enumValues);
}

ScriptEvent ScriptWriter::randomEvent(int32_t position) {
    ScriptEvent e;
    e.position = position;
    e.status = ST_ONE_SHOT;
    if (policy.oddStatuses && m_rng.chance(0.3)) {
        static const int32_t kStatus[] = {ST_STATIC, ST_RUNNING, -1, 3, 7, 1000, INT32_MIN, INT32_MAX};
        e.status = kStatus[m_rng.below(8)];
    } else if (m_rng.chance(0.2)) {
        e.status = m_rng.chance(0.5) ? ST_STATIC : ST_RUNNING;
    }
    // One roll is cut into bands, and a band that is not available falls to the next. With raw
    // events on, 0 to 0.05 is Raw, up to 0.15 Status, up to 0.3 Enum and the rest Value; with them
    // off, Status takes 0 to 0.15.
    const double roll = m_rng.unit();
    if (policy.rawEvents && roll < 0.05) {
        static const int32_t kKinds[] = {EV_DATA, EV_DATA, 1, 3, 20, 22, 255, -1};
        e.kind = ScriptEvent::Raw;
        e.raw.kind = kKinds[m_rng.below(8)];
        e.raw.value1 = static_cast<int32_t>(m_rng.next());
        e.raw.value2 = static_cast<int32_t>(m_rng.next());
        e.raw.pointer = reinterpret_cast<void *>(static_cast<intptr_t>(m_rng.below(64)));
        return e;
    }
    if (roll < 0.15 && !m_model.pins.empty()) {
        e.kind = ScriptEvent::Status; // a bare status change, on any pin
        e.pin = static_cast<int32_t>(m_rng.below(static_cast<uint32_t>(m_model.pins.size())));
        return e;
    }
    if (roll < 0.3 && !m_model.enumInputs.empty()) {
        e.kind = ScriptEvent::Enum;
        e.pin = m_rng.pick(m_model.enumInputs);
        e.enumValue = enumValue(m_model.pins[static_cast<size_t>(e.pin)]);
        return e;
    }
    if (m_model.signalInputs.empty()) {
        e.kind = ScriptEvent::Status;
        e.pin = 0;
        return e;
    }
    e.kind = ScriptEvent::Value;
    // Where there are enum inputs a roll gets here from 0.3 up, so 0.3 to 0.65, or 35 percent of
    // events, goes to the gate.
    e.pin = (m_model.gate >= 0 && roll < 0.65) ? m_model.gate : m_rng.pick(m_model.signalInputs);
    e.value = signalValue(m_model.pins[static_cast<size_t>(e.pin)]);
    return e;
}

int32_t ScriptWriter::blockLength() {
    // At the default fullBlocks of 0.5, half the blocks are whole, 15 percent are short (8 frames
    // at most) and 35 percent are of any length.
    if (m_rng.chance(policy.fullBlocks)) return m_blockSize;
    if (m_rng.chance(0.3)) return m_rng.between(1, std::min(m_blockSize, 8));
    return m_rng.between(1, m_blockSize);
}

void ScriptWriter::blocks(Script &script, uint64_t frames) {
    uint64_t done = 0;
    while (done < frames) {
        ScriptStep step;
        // The last block is cut to what remains: 1000 frames in whole blocks of 512 become 512 and
        // 488.
        step.frames = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(blockLength()), frames - done));
        // Events on the first and last frame of a block, and in between.
        if (m_rng.chance(0.08)) step.events.push_back(randomEvent(0));
        if (m_rng.chance(0.08)) step.events.push_back(randomEvent(step.frames - 1));
        const double expected = step.frames / policy.meanGap;
        // The fraction becomes the chance of one more event, which keeps the mean: 512 frames at a
        // gap of 5000 give 0.1024, so no certain event and a 10 percent chance of one. meanGap
        // must be above zero.
        int32_t n = static_cast<int32_t>(expected);
        if (m_rng.chance(expected - n)) ++n;
        // At most 8 of these per block, on top of the two edge events. They are appended in the
        // order drawn, not by position.
        for (int32_t i = 0; i < std::min(n, 8); ++i)
            step.events.push_back(randomEvent(m_rng.between(0, step.frames - 1)));
        done += static_cast<uint64_t>(step.frames);
        script.push_back(std::move(step));
    }
}

ScriptStep ScriptWriter::quiet(int32_t frames) {
    ScriptStep step;
    step.frames = frames;
    return step;
}

ScriptEvent ScriptWriter::set(int32_t position, int32_t pin, float value) {
    ScriptEvent e;
    e.kind = ScriptEvent::Value;
    e.position = position;
    e.pin = pin;
    e.value = value;
    return e;
}

ScriptEvent ScriptWriter::setEnum(int32_t position, int32_t pin, int16_t value) {
    ScriptEvent e;
    e.kind = ScriptEvent::Enum;
    e.position = position;
    e.pin = pin;
    e.enumValue = value;
    return e;
}

} // namespace pxhost::validate
