/*
 * Picks the host calls out of a recorded trace and turns entries into single lines of text. An
 * entry's kind decides which of its fields are printed, since the entry types share one struct.
 * formatTraceEntry takes its names from the lookup functions, which return string literals and
 * answer an unknown number with a name ending in a question mark.
 */
#include "trace.h"

#include "pxhost/core/units.h"

#include <cstdio>

namespace pxhost {

// The kind is tested as well as the number, because dispatcher opcodes sit in the same field. The
// matches are copies, so they outlast a later clear().
std::vector<TraceEntry> Trace::hostCalls(int32_t opcode) const {
    std::vector<TraceEntry> out;
    for (const TraceEntry &e : entries)
        if (e.kind == TraceEntry::HostCall && e.opcode == opcode) out.push_back(e);
    return out;
}

std::vector<TraceEntry> Trace::hostCalls() const {
    std::vector<TraceEntry> out;
    for (const TraceEntry &e : entries)
        if (e.kind == TraceEntry::HostCall) out.push_back(e);
    return out;
}

const char *hostOpcodeName(int32_t opcode) {
    switch (opcode) {
    case hostSetPinStatus: return "hostSetPinStatus";
    case hostIsPinConnected: return "hostIsPinConnected";
    case hostGetSampleClock: return "hostGetSampleClock";
    case hostSendPinMessage: return "hostSendPinMessage";
    case hostGetPinBuffer: return "hostGetPinBuffer";
    case hostGetBlockStartClock: return "hostGetBlockStartClock";
    case hostSleep: return "hostSleep";
    case hostGetPinCount: return "hostGetPinCount";
    case hostAddEvent: return "hostAddEvent";
    case hostProcessFunctionChanged: return "hostProcessFunctionChanged";
    default: return "host?";
    }
}

const char *dispatcherOpcodeName(int32_t opcode) {
    switch (opcode) {
    case modOpen: return "modOpen";
    case modClose: return "modClose";
    case modSetSampleRate: return "modSetSampleRate";
    case modSetBlockSize: return "modSetBlockSize";
    case modGetPinProperties: return "modGetPinProperties";
    case modGetProcessFunctionInfo: return "modGetProcessFunctionInfo";
    default: return "mod?";
    }
}

const char *eventKindName(int32_t kind) {
    switch (kind) {
    case EV_PIN_STATUS: return "EV_PIN_STATUS";
    case EV_DATA: return "EV_DATA";
    case EV_CALL: return "EV_CALL";
    default: return "EV_?";
    }
}

std::string formatTraceEntry(const TraceEntry &e) {
    // Ample for each line below: the names are short literals and a number takes at most 20
    // characters.
    char line[256];
    switch (e.kind) {
    case TraceEntry::HostCall:
        std::snprintf(line, sizeof line, "%u call %s index=%d value=%d ptr=%lld -> %lld", e.clock,
                      hostOpcodeName(e.opcode), e.index, e.value, static_cast<long long>(e.ptr),
                      static_cast<long long>(e.result));
        break;
    case TraceEntry::Dispatch:
        // The opcode follows its name in parentheses, so that two unknown ones, both "mod?", can
        // be told apart. The text stops at "opt=" and the rest is appended: an opt of 0.1f and a
        // result of 0 end the line with "opt=0.1 -> 0".
        std::snprintf(line, sizeof line, "%u dispatch %s(%d) index=%d value=%d opt=", e.clock,
                      dispatcherOpcodeName(e.opcode), e.opcode, e.index, e.value);
        // The float by hand: printf's would follow a locale the module set.
        return line + generalText(static_cast<double>(e.opt)) + " -> " +
               std::to_string(static_cast<long long>(e.result));
    case TraceEntry::Event:
        // The pointer is printed as a number and not followed, so what it pointed to need not
        // exist any more.
        std::snprintf(line, sizeof line, "%u event %s time_stamp=%u value1=%d value2=%d pointer=%lld", e.clock,
                      eventKindName(e.event.kind), e.event.time_stamp, e.event.value1, e.event.value2,
                      static_cast<long long>(reinterpret_cast<intptr_t>(e.event.pointer)));
        break;
    case TraceEntry::Process:
        std::snprintf(line, sizeof line, "%u process start=%d count=%d", e.clock, e.start, e.count);
        break;
    }
    return line;
}

} // namespace pxhost
