#include "pxhost/render/core/drive.h"

#include <cstring>

namespace pxhost::render {

void applyInitialValues(Instance &instance, const scenario::ResolvedScenario &resolved) {
    for (const scenario::PinValue &v : resolved.initial) {
        if (v.isEnum) instance.setEnum(v.pin, v.enumValue);
        else instance.setValue(v.pin, v.sample);
    }
}

void scheduleEvents(Instance &instance, const scenario::ResolvedScenario &resolved) {
    for (const scenario::ResolvedEvent &e : resolved.events) {
        if (e.value.isEnum) instance.scheduleEnum(e.frame, e.value.pin, e.value.enumValue);
        else instance.scheduleValue(e.frame, e.value.pin, e.value.sample);
    }
}

void startInstance(Instance &instance, const scenario::ResolvedScenario &resolved, DriveSteps *steps) {
    openInstance(instance, resolved, steps);
    announceInputs(instance, steps);
}

void openInstance(Instance &instance, const scenario::ResolvedScenario &resolved, DriveSteps *steps) {
    if (steps != nullptr) steps->doing("opening the instance (opcode 0)");
    instance.open();
    scheduleEvents(instance, resolved);
}

void announceInputs(Instance &instance, DriveSteps *steps) {
    if (steps != nullptr) steps->doing("announcing the inputs' initial status");
    instance.announceInitialStatus();
}

void Wire::open(Instance &to, size_t sourceStarted) {
    const std::vector<Instance::Announcement> &said = m_source.announcements();
    m_seen = std::min(sourceStarted, said.size());
    m_sourceStatus = -1;
    for (size_t k = 0; k < m_seen; ++k)
        if (said[k].pin == m_sourcePin) m_sourceStatus = said[k].status;
    m_lastStatus = m_sourceStatus == ST_RUNNING ? ST_RUNNING : ST_STATIC;
    to.setInitialStatus(m_pin, m_lastStatus);
    m_held = m_source.buffer(m_sourcePin)[0];
}

void Wire::fill(Instance &instance, IdleFrames sourceIdle, int32_t frames) {
    float *to = instance.buffer(m_pin);
    std::memcpy(to, m_source.buffer(m_sourcePin), static_cast<size_t>(frames) * sizeof(float));
    // The source's announcements on this output, its falls asleep and its
    // wakings, in frame order, go to the pin at their frames; while it
    // sleeps the wire holds its last sample. A source that falls asleep is
    // static from the first frame it sleeps through; woken, it is again
    // what it last announced (a host that took its output for static while
    // it slept must not go on doing so once it runs).
    const uint64_t first = instance.framesDone();
    const std::vector<Instance::Announcement> &said = m_source.announcements();
    auto tell = [&](uint64_t at, int32_t status) {
        instance.scheduleStatus(at, m_pin, status);
        m_lastStatus = status;
    };
    auto passOn = [&](uint64_t until) {
        for (; m_seen < said.size() && said[m_seen].frame <= until; ++m_seen) {
            const Instance::Announcement &a = said[m_seen];
            if (a.pin != m_sourcePin) continue;
            tell(a.frame, a.status);
            m_sourceStatus = a.status;
            m_sleepStatic = false;
        }
    };
    bool asleep = m_sourceIdle;
    auto wake = [&](int32_t at) {
        passOn(first + static_cast<uint64_t>(at));
        if (m_sleepStatic && m_sourceStatus != ST_STATIC) tell(first + static_cast<uint64_t>(at), m_sourceStatus);
        m_sleepStatic = false;
        asleep = false;
    };
    auto sleep = [&](int32_t at) {
        passOn(first + static_cast<uint64_t>(at));
        if (m_lastStatus != ST_STATIC) {
            tell(first + static_cast<uint64_t>(at), ST_STATIC);
            m_sleepStatic = true;
        }
        asleep = true;
    };
    int32_t position = 0;
    for (const auto &[from, until] : sourceIdle) {
        if (from > position && asleep) wake(position);
        if (!asleep) sleep(from);
        const float value = from > 0 ? to[from - 1] : m_held;
        std::fill(to + from, to + until, value);
        position = until;
    }
    if (position < frames && asleep) wake(position);
    passOn(UINT64_MAX);
    m_sourceIdle = asleep;
    m_held = to[frames - 1];
}

} // namespace pxhost::render
