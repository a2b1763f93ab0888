// A record of the traffic between the host and one instance, in order.
#ifndef PXHOST_CORE_TRACE_H
#define PXHOST_CORE_TRACE_H

#include <cstdint>
#include <string>
#include <vector>

#include "px_sdk2/px_boundary.h"

namespace pxhost {

struct TraceEntry {
    enum Kind : int32_t {
        HostCall, // the module called the host
        Dispatch, // the host called the dispatcher
        Event,    // the host delivered an event
        Process   // the host called the process function
    } kind;
    uint32_t clock; // sample clock at the time
    int32_t opcode; // host or dispatcher opcode
    int32_t index;
    int32_t value;
    intptr_t ptr;
    float opt;
    intptr_t result;
    PXEvent event;        // for Event; for hostAddEvent, the event handed over
    PXProcessFn function; // for Process; for hostProcessFunctionChanged, the slot at the call
    int32_t start, count; // for Process
};

class Trace {
public:
    bool enabled = false;
    bool process = false;
    std::vector<TraceEntry> entries;

    void clear() { entries.clear(); }
    // Host calls of one opcode, in order.
    std::vector<TraceEntry> hostCalls(int32_t opcode) const;
    std::vector<TraceEntry> hostCalls() const;
};

// One line for an entry: "clock KIND name index value ptr -> result".
std::string formatTraceEntry(const TraceEntry &entry);
const char *hostOpcodeName(int32_t opcode);
const char *dispatcherOpcodeName(int32_t opcode);
const char *eventKindName(int32_t kind);

} // namespace pxhost

#endif
