// What a render writes: sinks that take the output block by block, and the
// file that appears under its name only once it is complete.
#ifndef PXHOST_CLI_OUTPUT_H
#define PXHOST_CLI_OUTPUT_H

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pxhost/cli/output_scan.h"
#include "pxhost/cli/scenario.h"
#include "pxhost/core/instance.h"
#include "pxhost/model/envelope_follower.h"

namespace pxhost::cli {

// Known before the first block.
struct RenderInfo {
    std::string moduleName;
    std::string scenarioName;
    RenderSettings settings;
    std::vector<std::string> outputNames; // trimmed, one per output channel
    std::string gateName;                 // empty when the module has no gate input
    std::vector<ResolvedEvent> events;
    // The module's pins, and each one's value as the render starts (for
    // saying what an event changed).
    std::vector<PinInfo> pins;
    std::vector<PinValue> startValues; // by pin index
};

// Known once the instance is closed.
struct RenderFacts {
    std::vector<Instance::Announcement> announcements; // output pins only, in order
    std::vector<int32_t> outputPins;                   // host index of each channel
    uint64_t sleepRequests = 0;
    // Frames [first, second) in which the host made no process call because
    // the module had asked to sleep.
    std::vector<std::pair<uint64_t, uint64_t>> asleep;
    // The envelope's stages as its plain model followed them: only for the
    // envelope it describes (`stagesFollowed`), and to be shown only while
    // the model's samples equalled the module's (`stagesMatch`; otherwise
    // they parted at frame `stagesPartAt`).
    bool stagesFollowed = false;
    bool stagesMatch = false;
    uint64_t stagesPartAt = 0;
    int32_t stagesPin = -1; // the output they describe
    std::vector<model::EnvelopeFollower::Stretch> stages;
    std::vector<ChannelStats> stats;   // one per channel
    std::vector<std::string> warnings; // also printed on stderr
    std::string unsound;               // why the output cannot be trusted, or empty
};

class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual void begin(const RenderInfo &info) = 0;
    // `channels[c][i]` is output channel c at frame `firstFrame + i`; `gate`
    // is the gate input's samples for the same frames, or null.
    virtual void block(uint64_t firstFrame, int32_t frames, const float *const *channels, const float *gate) = 0;
    virtual void traceLine(const std::string &) {}
    // Everything written and flushed; throws RunError when the file cannot
    // be completed.
    virtual void finish(const RenderFacts &facts) = 0;
    // The file to move into place on success, if any.
    virtual class OutputFile *file() { return nullptr; }
};

// A file written under a temporary name in its target's folder and renamed
// over the target by commit(); until then the target is untouched, and a
// file that is never committed is removed.
class OutputFile {
public:
    // Throws UsageError when the target cannot be written there.
    explicit OutputFile(const std::string &target);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    const std::string &target() const { return m_target; }
    const std::filesystem::path &temporary() const { return m_temporary; }
    // The temporary opened for stdio writing, with a large buffer.
    std::FILE *stream();
    // Closes the stream; throws RunError if anything failed to reach the disk.
    void close();
    void commit(); // throws RunError
    void discard() noexcept;
    void uncommit() noexcept; // removes the committed target again

private:
    std::string m_target;
    std::filesystem::path m_temporary;
    std::FILE *m_stream = nullptr;
    std::vector<char> m_buffer;
    bool m_committed = false;
};

// Moves every file into place, or none: when one rename fails the targets
// already renamed are removed again.
void commitAll(const std::vector<OutputFile *> &files);

std::unique_ptr<OutputSink> makeCsvOutput(const std::string &path);
std::unique_ptr<OutputSink> makeWavOutput(const std::string &path); // UsageError when built without libsndfile
std::unique_ptr<OutputSink> makeSvgOutput(const std::string &path);
std::unique_ptr<OutputSink> makeTraceOutput(const std::string &path);
// Prints the summary to `out` at finish.
std::unique_ptr<OutputSink> makeSummaryOutput(std::FILE *out);
// The same as one JSON document.
std::unique_ptr<OutputSink> makeSummaryJsonOutput(std::FILE *out);
bool wavAvailable();

} // namespace pxhost::cli

#endif
