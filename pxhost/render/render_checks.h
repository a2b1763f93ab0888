// What a render watches while the module runs: writes outside the frames of
// each process call, contract breaches, and a progress line for a person.
#ifndef PXHOST_RENDER_RENDER_CHECKS_H
#define PXHOST_RENDER_RENDER_CHECKS_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pxhost/core/instance.h"
#include "pxhost/output/frame_text.h"

namespace pxhost::render {

// Floats of guard zone around every buffer, and the bits they hold: a
// signalling NaN with a payload no arithmetic produces.
constexpr int32_t kGuardFrames = 16;
constexpr uint32_t kCanaryBits = 0x7fa5c3e1u;

// Checks, around every process call, the frames next to the call's own on
// each output buffer (canaries after them, a copy before them, both put back
// as they were), and after every block the guard zones around the buffers.
// Costs a few dozen floats per call, nothing per frame.
class FrameGuard final : public InstanceObserver {
public:
    FrameGuard(std::vector<int32_t> outputPins, std::vector<std::string> names, double sampleRate);
    void beforeProcess(Instance &instance, int32_t start, int32_t count) override;
    void afterProcess(Instance &instance, int32_t start, int32_t count) override;
    // After every block; `blockFrame` is its first frame.
    void checkZones(Instance &instance, uint64_t blockFrame);
    // The first fault in words and how many were seen; empty when none.
    std::string fault() const;

private:
    static constexpr int32_t kNear = 16; // frames checked on each side of a call
    void record(const std::string &what);
    std::vector<int32_t> m_pins;
    std::vector<std::string> m_names;
    double m_rate;
    std::vector<float> m_before, m_after; // kNear per pin
    int32_t m_afterCount = 0, m_beforeCount = 0;
    std::string m_first;
    uint64_t m_faults = 0;
};

// One line for a contract breach the host core recorded. Pins are named by
// their names in `pins`; `pinName`, when given, names the pin of a stamp
// outside its call as the render's other lines name it.
std::string describeBreach(const Instance::Breach &breach, double sampleRate, const std::vector<PinInfo> &pins,
                           const std::string &pinName = "");

// "rendering 45% (4.5 s of 10 s)" on stderr, redrawn at most ten times a
// second, only when stderr is a terminal and the render takes a while;
// the line is cleared again when done (also on an error).
class Progress {
public:
    Progress(uint64_t totalFrames, double sampleRate);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    void update(uint64_t framesDone);
    void clear();

private:
    bool m_enabled;
    uint64_t m_total;
    double m_rate;
    std::chrono::steady_clock::time_point m_start, m_next;
    size_t m_width = 0; // of the line on screen
};

} // namespace pxhost::render

#endif
