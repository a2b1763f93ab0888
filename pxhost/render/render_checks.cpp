/*
 * Checks that a module writes only the frames it was asked for, words the breaches of the host
 * contract, and shows the progress line. FrameGuard brackets a process call: beforeProcess saves
 * the samples next to the call's frames and plants a known pattern after them, and afterProcess
 * compares and restores. Both must get the same start and count, because the lengths saved by the
 * first are used by the second. The first fault is kept in words and later ones are only counted,
 * until fault() turns them into one text.
 */
#include "pxhost/render/render_checks.h"

#include "pxhost/core/units.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pxhost/core/pin_text.h"
#include "pxhost/output/terminal.h"
#include "pxhost/scenario/pin_values.h"

namespace pxhost::render {

using output::frameText;
using output::isTerminal;

namespace {

// Compares bits, not values, so an untouched NaN counts as unchanged and a zero whose sign flipped
// counts as written.
bool sameBits(const float *a, const float *b, size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

bool isCanary(const float *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t bits;
        // Copied into an integer because comparing as floats would fail if the pattern were a NaN.
        std::memcpy(&bits, p + i, sizeof bits);
        if (bits != kCanaryBits) return false;
    }
    return true;
}

void fillCanary(float *p, size_t n) {
    for (size_t i = 0; i < n; ++i) std::memcpy(p + i, &kCanaryBits, sizeof(float));
}

} // namespace

// The sizes come from m_pins, since the parameter has been moved from by then. Each output owns
// kNear samples in both vectors, with output c starting at c * kNear.
FrameGuard::FrameGuard(std::vector<int32_t> outputPins, std::vector<std::string> names, double sampleRate)
    : m_pins(std::move(outputPins)), m_names(std::move(names)), m_rate(sampleRate), m_before(m_pins.size() * kNear),
      m_after(m_pins.size() * kNear) {}

// Only the first fault's words are stored; the counter goes up each time.
void FrameGuard::record(const std::string &what) {
    if (m_faults++ == 0) m_first = what;
}

// With a block of 64, a start of 16 and a count of 16, the call owns frames 16 to 31. Up to kNear
// samples before 16 are saved, and up to kNear from 32 on are saved and then overwritten with the
// pattern.
void FrameGuard::beforeProcess(Instance &instance, int32_t start, int32_t count) {
    const int32_t block = instance.options().blockSize;
    // Clamping keeps both ends inside the block, and a negative count is taken as no frames, so
    // the copies below cannot leave the buffer.
    const int32_t from = std::clamp(start, 0, block), to = std::clamp(start + std::max(count, 0), from, block);
    // Near an edge of the block fewer than kNear samples exist: a call from frame 0 has none
    // before it.
    m_beforeCount = std::min(from, kNear);
    m_afterCount = std::min(block - to, kNear);
    for (size_t c = 0; c < m_pins.size(); ++c) {
        float *b = instance.buffer(m_pins[c]);
        std::memcpy(&m_before[c * kNear], b + from - m_beforeCount, static_cast<size_t>(m_beforeCount) * sizeof(float));
        std::memcpy(&m_after[c * kNear], b + to, static_cast<size_t>(m_afterCount) * sizeof(float));
        fillCanary(b + to, static_cast<size_t>(m_afterCount));
    }
}

void FrameGuard::afterProcess(Instance &instance, int32_t start, int32_t count) {
    const int32_t block = instance.options().blockSize;
    const int32_t from = std::clamp(start, 0, block), to = std::clamp(start + std::max(count, 0), from, block);
    const uint64_t base = instance.framesDone();
    // Words only for a fault: a call that keeps to its frames costs no text.
    auto call = [&] {
        return to > from
                   ? "its process call for frames " + std::to_string(base + static_cast<uint64_t>(from)) + " to " +
                         std::to_string(base + static_cast<uint64_t>(to) - 1)
                   : "its process call for no frames at frame " + std::to_string(base + static_cast<uint64_t>(from));
    };
    for (size_t c = 0; c < m_pins.size(); ++c) {
        float *b = instance.buffer(m_pins[c]);
        // At most one fault is recorded for each output and call, and a write past the frames wins
        // over one before them.
        if (!isCanary(b + to, static_cast<size_t>(m_afterCount)))
            record("the module wrote past " + call() + " into " + m_names[c]);
        else if (!sameBits(&m_before[c * kNear], b + from - m_beforeCount, static_cast<size_t>(m_beforeCount)))
            record("the module wrote before " + call() + " into " + m_names[c]);
        // Put back what was there: a module that sleeps from here on leaves
        // the buffer to the host as it was.
        std::memcpy(b + to, &m_after[c * kNear], static_cast<size_t>(m_afterCount) * sizeof(float));
    }
}

// Covers writes outside the whole buffer, which the comparisons inside the block cannot see.
void FrameGuard::checkZones(Instance &instance, uint64_t blockFrame) {
    for (size_t c = 0; c < m_pins.size(); ++c) {
        const Instance::GuardDamage damage = instance.checkGuardZones(m_pins[c]);
        if (damage.before == 0 && damage.after == 0) continue;
        record(std::string("the module wrote ") + (damage.before == 0 ? "past the end" : "before the start") +
               " of the " + m_names[c] + " buffer in the block from " + frameText(blockFrame, m_rate));
    }
}

std::string FrameGuard::fault() const {
    if (m_faults == 0) return "";
    // Three faults give the first one's text and a count of the other two.
    return m_first + (m_faults > 1 ? " (and " + counted(m_faults - 1, "more time") + ")" : "");
}

// A pinName that is not empty is used as given for a misplaced status stamp. Otherwise the pin's
// display name is looked up, and an index outside pins is shown as a bare number.
std::string describeBreach(const Instance::Breach &b, double sampleRate, const std::vector<PinInfo> &pins,
                           const std::string &pinName) {
    const std::string at = " at " + frameText(b.frame, sampleRate);
    switch (b.kind) {
    case Instance::Breach::StatusPinOutOfRange:
        return "the module set the status of pin " + std::to_string(b.detail) + ", which it does not have," + at +
               "; the host ignored it";
    case Instance::Breach::EventInPast:
        return "the module queued an event " + counted(static_cast<unsigned long long>(b.detail), "frame") +
               " in the past" + at + "; the host refused it";
    case Instance::Breach::EventQueueFull:
        return "the module queued more events than the host holds (" + std::to_string(b.detail) + ")" + at +
               "; the host refused the rest";
    case Instance::Breach::EventFarAhead:
        return "the module queued an event 2^31 frames or more ahead" + at +
               ", which a host may take for one in the past";
    case Instance::Breach::UnknownStatus:
        return "the module announced status " + std::to_string(b.detail) + " on " +
               (b.pin >= 0 && static_cast<size_t>(b.pin) < pins.size()
                    ? quote(scenario::displayName(pins[static_cast<size_t>(b.pin)]))
                    : "pin " + std::to_string(b.pin)) +
               ", which the host does not know," + at;
    case Instance::Breach::EventLinked:
        return "the module queued an event whose link field is not null" + at + "; the host cleared it";
    case Instance::Breach::StatusStampOutside: {
        const bool before = b.detail < 0;
        // Offsets count from the call's first frame. In a call of 64 frames the last is 63, so a
        // stamp at 64 is 64 - 64 + 1 = 1 frame past it, and a stamp at -3 is 3 frames before the
        // first.
        const int64_t by = before ? -b.detail : b.detail - b.frames + 1;
        const char *status = statusName(b.status);
        return std::string("the module stamped ") + (status != nullptr ? status : "a status") + " on " +
               (!pinName.empty() ? pinName
                : b.pin >= 0 && static_cast<size_t>(b.pin) < pins.size()
                    ? quote(scenario::displayName(pins[static_cast<size_t>(b.pin)]))
                    : "pin " + std::to_string(b.pin)) +
               " " + std::to_string(by) + (by == 1 ? " frame" : " frames") +
               (before ? " before the first frame" : " past the last frame") + " of the call it was made in," + at +
               "; the host took it from the call's first frame";
    }
    }
    // Reached only by a kind that has no case above.
    return "the module broke the host contract" + at;
}

// The first line waits 300 ms, so a short render shows none, and nothing is drawn unless stderr is
// a terminal.
Progress::Progress(uint64_t totalFrames, double sampleRate)
    : m_enabled(isTerminal(stderr)), m_total(totalFrames), m_rate(sampleRate),
      m_start(std::chrono::steady_clock::now()), m_next(m_start + std::chrono::milliseconds(300)) {}

// Wipes the line also when a render ends by an exception.
Progress::~Progress() { clear(); }

void Progress::update(uint64_t framesDone) {
    if (!m_enabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < m_next) return;
    // Redraws at most every 100 ms, however small the blocks are.
    m_next = now + std::chrono::milliseconds(100);
    std::string percent =
        std::to_string(static_cast<int>(100.0 * static_cast<double>(framesDone) / static_cast<double>(m_total)));
    // Pads to three places, so 7 becomes two spaces and a 7 and the rest of the line does not
    // shift as the number grows.
    percent.insert(0, percent.size() < 3 ? 3 - percent.size() : 0, ' ');
    const std::string line = "\rpxhost: rendering " + percent + "% (" +
                             fixedText(static_cast<double>(framesDone) / m_rate, 1) + " s of " +
                             fixedText(static_cast<double>(m_total) / m_rate, 1) + " s)";
    // The leading carriage return takes up no column.
    const size_t width = line.size() - 1;
    std::fputs(line.c_str(), stderr);
    // Spaces cover what a longer earlier line left behind; m_width holds the widest line so far.
    if (width < m_width) std::fprintf(stderr, "%*s", static_cast<int>(m_width - width), "");
    m_width = std::max(m_width, width);
    std::fflush(stderr);
}

void Progress::clear() {
    // A width of 0 means nothing is on screen, so calling this twice is harmless.
    if (!m_enabled || m_width == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(m_width), "");
    std::fflush(stderr);
    m_width = 0;
}

} // namespace pxhost::render
