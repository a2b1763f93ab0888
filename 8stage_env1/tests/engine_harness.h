// Drives the module's engine and the reference engine side by side on one
// state and reports the first difference: a sample's bits, a field, the
// installed function or a request to the host (with the frame it was made in
// and the fields the host could see then).
#ifndef TESTS_ENGINE_ENGINE_HARNESS_H
#define TESTS_ENGINE_ENGINE_HARNESS_H

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "8stage_env1/eight_stage_env.h"
#include "8stage_env1/model/reference_engine.h"

namespace enginetest {

// A signalling NaN: arithmetic never produces it, so a sample that still
// holds it was not written.
constexpr uint32_t kUnwritten = 0x7fa5a5a5u;
// Frames of guard after the block: a write there is a write out of range.
constexpr int32_t kGuard = 8;

std::string describe(const pxhost::model::reference::EngineState &s);

class EngineHarness {
public:
    explicit EngineHarness(const pxhost::model::reference::EngineState &initial);

    // Both engines process one call through whichever function is installed.
    // Returns an empty text when they agree, else the first difference.
    std::string call(int32_t start, int32_t count);

    // A change made between calls, as the gate handling would make it:
    // applied to both engines, processEnvelope installed.
    void restart(int32_t stage, int16_t sustainStage);

    const pxhost::model::reference::EngineState &state() const { return m_ref; }
    EightStageEnv &module() { return m_env; }

private:
    static intptr_t PX_CDECL hostCallback(PXModuleInterface *record, int32_t opcode, int32_t index, int32_t value,
                                          void *ptr, float opt);
    void load();
    std::string compare(int32_t start, int32_t count) const;

    EightStageEnv m_env;
    pxhost::model::reference::EngineState m_ref;
    std::vector<float> m_out;    // the module's buffer
    std::vector<float> m_refOut; // the reference's buffer
    pxhost::model::reference::HostLog m_moduleLog;
    pxhost::model::reference::HostLog m_refLog;
    int32_t m_callStart = 0;
    int32_t m_callCount = 0;
    bool m_inCall = false;
};

} // namespace enginetest

#endif
