/*
 * Runs the module's engine and the reference side by side from one starting state and reports the
 * first difference as text, or an empty string when there is none. The constructor copies the
 * reference state into the module and makes the harness its host; from then on each side advances
 * its own state. Each call() runs the same frames on both, while hostCallback logs what the module
 * asks of the host, and compare() then checks samples, state and that log. restart() changes both
 * sides alike between calls.
 */
#include "engine_harness.h"

#include <bit>
#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace enginetest {

namespace {

// Nine significant digits identify any finite float, and the bits tell apart NaNs that print the
// same. 1.0f gives "1 (0x3f800000)".
std::string hex(float x) {
    char text[48];
    std::snprintf(text, sizeof text, "%.9g (0x%08" PRIx32 ")", static_cast<double>(x), std::bit_cast<uint32_t>(x));
    return text;
}

// Takes a plain integer because hostCallback also logs a kind of -1, which ends up in the last
// branch.
const char *kindName(int32_t kind) {
    return kind == pxhost::model::reference::HostRequest::InstallHeld ? "install processHeld"
           : kind == pxhost::model::reference::HostRequest::Sleep     ? "sleep"
                                                                      : "unexpected host call";
}

std::string describeRequest(const pxhost::model::reference::HostRequest &r) {
    std::ostringstream o;
    o << kindName(r.kind) << " at position " << r.position << " (level " << hex(r.level) << ", stage " << r.stage
      << ", holding " << r.holding << ", attackFraction " << hex(r.attackFraction) << ", staticCount " << r.staticCount
      << ")";
    return o.str();
}

// Floats are compared by their bits: a NaN then equals the same NaN, and 0.0 differs from -0.0,
// the reverse of what == would say.
bool sameRequest(const pxhost::model::reference::HostRequest &a, const pxhost::model::reference::HostRequest &b) {
    return a.kind == b.kind && a.position == b.position &&
           std::bit_cast<uint32_t>(a.level) == std::bit_cast<uint32_t>(b.level) && a.stage == b.stage &&
           a.holding == b.holding &&
           std::bit_cast<uint32_t>(a.attackFraction) == std::bit_cast<uint32_t>(b.attackFraction) &&
           a.staticCount == b.staticCount;
}

} // namespace

std::string describe(const pxhost::model::reference::EngineState &s) {
    std::ostringstream o;
    o << "level " << hex(s.level) << ", stage " << s.stage << ", holding " << s.holding << ", sustainStage "
      << s.sustainStage << ", attackFraction " << hex(s.attackFraction) << ", staticCount " << s.staticCount
      << ", processHeld installed " << s.heldInstalled << ", block size " << s.blockSize << "\n";
    for (int i = 1; i <= 8; ++i) {
        o << "  stage " << i << ": step " << hex(s.steps[i]);
        // Stage 8 has no target.
        if (i <= 7) o << ", target " << hex(s.targets[i]);
        o << "\n";
    }
    return o.str();
}

EngineHarness::EngineHarness(const pxhost::model::reference::EngineState &initial)
    : m_env(hostCallback, 0), m_ref(initial) {
    // The callback is static and finds its harness through this field, so the harness must stay at
    // the same address while the module is in use.
    m_env.interfaceRecord()->hostData = reinterpret_cast<intptr_t>(this);
    m_env.setBlockSize(initial.blockSize);
    // The guard samples behind the block are compared as well, so a write just past its end shows
    // up as a difference.
    const auto size = static_cast<size_t>(initial.blockSize + kGuard);
    m_out.assign(size, std::bit_cast<float>(kUnwritten));
    m_refOut.assign(size, std::bit_cast<float>(kUnwritten));
    // The module keeps this raw pointer. It stays valid because the buffer is refilled later but
    // not resized.
    m_env.envOut = m_out.data();
    load();
}

void EngineHarness::load() {
    m_env.outputLevel = m_ref.level;
    m_env.stage = m_ref.stage;
    m_env.holding = m_ref.holding;
    m_env.sustainStage = m_ref.sustainStage;
    for (int32_t s = 1; s <= 8; ++s) m_env.stageStep(s) = m_ref.steps[s];
    for (int32_t s = 1; s <= 7; ++s) m_env.stageTarget(s) = m_ref.targets[s];
    m_env.attackFraction = m_ref.attackFraction;
    m_env.staticCount = m_ref.staticCount;
    // Installing a function may notify the host. As no call is under way, the callback ignores
    // that.
    m_env.setProcessFunction(makeProcessFunctionHandle(m_ref.heldInstalled ? processHeld : processEnvelope));
    m_moduleLog.requests.clear();
    m_refLog.requests.clear();
}

// Level, steps, targets, attackFraction and staticCount stay as they are, so the new stage sets
// out from wherever the level stands. Every change has to be made on both sides, or the next
// comparison fails.
void EngineHarness::restart(int32_t stage, int16_t sustainStage) {
    m_ref.stage = stage;
    m_ref.holding = 0;
    m_ref.sustainStage = sustainStage;
    m_ref.heldInstalled = false;
    m_env.stage = stage;
    m_env.holding = 0;
    m_env.sustainStage = sustainStage;
    m_env.setProcessFunction(makeProcessFunctionHandle(processEnvelope));
}

intptr_t PX_CDECL EngineHarness::hostCallback(PXModuleInterface *record, int32_t opcode, int32_t, int32_t, void *,
                                              float) {
    auto *self = reinterpret_cast<EngineHarness *>(record->hostData);
    if (self == nullptr || !self->m_inCall) return 0; // the harness's own switches
    pxhost::model::reference::HostRequest r{};
    if (opcode == hostProcessFunctionChanged && record->process == processHeld) {
        r.kind = pxhost::model::reference::HostRequest::InstallHeld;
    } else if (opcode == hostSleep) {
        r.kind = pxhost::model::reference::HostRequest::Sleep;
    } else {
        // Covers any other opcode, and a switch to a function other than processHeld.
        r.kind = static_cast<pxhost::model::reference::HostRequest::Kind>(-1);
    }
    // The frame being worked is the first one not yet written.
    int32_t p = self->m_callStart;
    // A count of zero or less makes the range empty, and the position is then the start itself.
    // With start 0 and two samples written, the scan stops at 2. It relies on call() having filled
    // the buffer with kUnwritten.
    const int32_t end = self->m_callStart + std::max(self->m_callCount, 0);
    while (p < end && std::bit_cast<uint32_t>(self->m_out[static_cast<size_t>(p)]) != kUnwritten) ++p;
    r.position = p;
    const EightStageEnv &e = self->m_env;
    // The state is taken at the moment of the request, so a field the module stores too late
    // differs from the reference even if it is right by the end of the call.
    r.level = e.outputLevel;
    r.stage = e.stage;
    r.holding = e.holding;
    r.attackFraction = e.attackFraction;
    r.staticCount = e.staticCount;
    self->m_moduleLog.requests.push_back(r);
    return 0;
}

std::string EngineHarness::call(int32_t start, int32_t count) {
    std::fill(m_out.begin(), m_out.end(), std::bit_cast<float>(kUnwritten));
    std::fill(m_refOut.begin(), m_refOut.end(), std::bit_cast<float>(kUnwritten));
    m_moduleLog.requests.clear();
    m_refLog.requests.clear();

    m_callStart = start;
    m_callCount = count;
    // Read before the run, because the module may install another function during it.
    const PXProcessFn fn = m_env.interfaceRecord()->process;
    const bool moduleHeld = fn == processHeld;
    m_inCall = true;
    fn(&m_env, start, count);
    m_inCall = false;
    // The reference has not run yet, so its flag still describes the state before the call, even
    // though the module has already finished.
    if (moduleHeld != m_ref.heldInstalled) return "installed function differs before the call";
    pxhost::model::reference::process(m_ref, m_refOut.data(), start, count, &m_refLog);
    return compare(start, count);
}

std::string EngineHarness::compare(int32_t start, int32_t count) const {
    std::ostringstream o;
    o << "call (start " << start << ", count " << count << "): ";
    // Goes over the whole buffer and not just the frames asked for, so stray writes before start
    // or after the last frame are found too.
    for (size_t i = 0; i < m_out.size(); ++i) {
        if (std::bit_cast<uint32_t>(m_out[i]) != std::bit_cast<uint32_t>(m_refOut[i])) {
            o << "sample " << i << " is " << hex(m_out[i]) << ", reference " << hex(m_refOut[i]);
            return o.str();
        }
    }
    const EightStageEnv &e = m_env;
    if (std::bit_cast<uint32_t>(e.outputLevel) != std::bit_cast<uint32_t>(m_ref.level))
        return o.str() + "outputLevel " + hex(e.outputLevel) + ", reference " + hex(m_ref.level);
    if (e.stage != m_ref.stage)
        return o.str() + "stage " + std::to_string(e.stage) + ", reference " + std::to_string(m_ref.stage);
    if (e.holding != m_ref.holding)
        return o.str() + "holding " + std::to_string(e.holding) + ", reference " + std::to_string(m_ref.holding);
    if (std::bit_cast<uint32_t>(e.attackFraction) != std::bit_cast<uint32_t>(m_ref.attackFraction))
        return o.str() + "attackFraction " + hex(e.attackFraction) + ", reference " + hex(m_ref.attackFraction);
    if (e.staticCount != m_ref.staticCount)
        return o.str() + "staticCount " + std::to_string(e.staticCount) + ", reference " +
               std::to_string(m_ref.staticCount);
    if ((e.getProcessFunction().function == processHeld) != m_ref.heldInstalled)
        return o.str() + "installed function differs";
    const auto &a = m_moduleLog.requests;
    const auto &b = m_refLog.requests;
    // Runs to the longer of the two logs, so a missing or extra request is reported, with "none"
    // for the side that lacks it.
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size() && i < b.size() && sameRequest(a[i], b[i])) continue;
        o << "host request " << i << ": ";
        o << (i < a.size() ? describeRequest(a[i]) : std::string("none"));
        o << "; reference: " << (i < b.size() ? describeRequest(b[i]) : std::string("none"));
        return o.str();
    }
    return {};
}

} // namespace enginetest
