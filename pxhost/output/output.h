// What a render writes: sinks that take the output block by block, and the
// file that appears under its name only once it is complete.
#ifndef PXHOST_OUTPUT_OUTPUT_H
#define PXHOST_OUTPUT_OUTPUT_H

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pxhost/output/csv_rows.h"
#include "pxhost/output/output_scan.h"
#include "pxhost/scenario/scenario.h"
#include "pxhost/core/instance.h"
#include "pxhost/core/status_truth.h"
#include "pxhost/model/reference_model.h"

namespace pxhost::output {

// Known before the first block.
struct RenderInfo {
    std::string moduleName;
    std::string scenarioName;
    scenario::RenderSettings settings;
    std::vector<std::string> outputNames; // trimmed, one per output channel
    std::string gateName;                 // empty when the module has no gate input
    std::vector<scenario::ResolvedEvent> events;
    // The module's pins, and each one's value as the render starts (for
    // saying what an event changed).
    std::vector<PinInfo> pins;
    std::vector<scenario::PinValue> startValues; // by pin index
    // The instances of a patch, in the order the render counts them; empty
    // for a render of one module.
    std::vector<std::string> instanceNames;
};

// Known once the instance is closed.
struct RenderFacts {
    std::vector<Instance::Announcement> announcements; // output pins only, in order
    std::vector<int32_t> outputPins;                   // host index of each channel
    uint64_t sleepRequests = 0;
    // How often a module fell asleep while an output buffer, which the host
    // repeats while it sleeps, held more than one value.
    uint64_t movingSleeps = 0;
    // Frames [first, second) in which the host made no process call because
    // the module had asked to sleep.
    std::vector<std::pair<uint64_t, uint64_t>> asleep;
    // The marks of the module's plain model, where pxhost holds one that
    // gives them (`annotated`), followed beside the module: to be shown
    // only while the model's samples equalled the module's
    // (`annotationsMatch`; otherwise they parted at frame
    // `annotationsPartAt`), in the model's words.
    bool annotated = false;
    bool annotationsMatch = false;
    uint64_t annotationsPartAt = 0;
    int32_t annotationsPin = -1; // the output they describe
    std::vector<model::Annotation> annotations;
    model::AnnotationWords annotationWords;
    model::LoopsAndTriggers loopsAndTriggers; // beside the annotations, on the same terms
    std::vector<ChannelStats> stats;          // one per channel
    std::vector<std::string> warnings;        // also printed on stderr
    // Of the warnings, those that say the module's output is not what it
    // claimed (a status the samples belie, a sleep while the buffer moves):
    // the render stands, but --strict fails it.
    std::vector<std::string> strictWarnings;
    // Announcements the samples after them broke, the first per module
    // (on the channels' pins, as `announcements`).
    std::vector<StatusTruth::Lie> lies;
    std::string unsound; // why the output cannot be trusted, or empty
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
    // Whether finish() reads the model's marks (RenderFacts::annotations):
    // the model that finds them runs beside the module only then.
    virtual bool wantsAnnotations() const { return false; }
    // Whether block() reads the gate's samples (otherwise it may be given
    // null): a render in a child sends them only then.
    virtual bool wantsGate() const { return false; }
};

class OutputFile;
void commitAll(const std::vector<OutputFile *> &files);

// The folder an output file is written in: held open (POSIX) from its
// temporary's creation to the last rename.
struct OutputFolder {
    std::filesystem::path path;
    int fd = -1; // POSIX: O_PATH descriptor; Windows: unused
};

// Where an output goes. A regular file (or a new one) is written under a
// temporary name in its real folder (a symbolic link is followed, and stays)
// and renamed over the target by commit(); until then the target is
// untouched, and a file that is never committed is removed, also when the
// process is interrupted or the module crashes. A character device, a FIFO,
// `-` (standard output) or /dev/stdout, /dev/stderr, /dev/fd/N is written
// directly, as the render goes, and never replaced.
class OutputFile {
public:
    // Throws UsageError when the target cannot be written there.
    explicit OutputFile(const std::string &target);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    const std::string &target() const { return m_target; }
    bool direct() const { return m_direct; }
    // Empty for a direct target.
    const std::filesystem::path &temporary() const { return m_temporary; }
    // Open for binary writing, with a large buffer.
    std::FILE *stream();
    // Closes the stream; throws RunError if anything failed to reach the disk.
    void close();
    void discard() noexcept;             // removes the temporary
    void commit() { commitAll({this}); } // throws RunError

private:
    friend void commitAll(const std::vector<OutputFile *> &files);
    void closeFolder() noexcept;
    std::string m_target;
    std::filesystem::path m_final; // the regular file the rename replaces
    std::filesystem::path m_temporary;
    std::string m_temporaryName; // in m_folder
    OutputFolder m_folder;
    bool m_direct = false;
    int m_slot = -1; // in the clean-up registry
    std::FILE *m_stream = nullptr;
    std::vector<char> m_buffer;
};

// `target` would be written in place (standard output, a device, a FIFO).
bool writtenInPlace(const std::string &target) noexcept;

// Closes every file and moves each into place, or none: every target is
// checked first, a file that is replaced is kept aside until all are in
// place, and when a rename still fails the earlier files are put back as
// they were. Throws RunError.
void commitAll(const std::vector<OutputFile *> &files);

// The files a render reads and writes, told apart by what they are on disk
// (device and inode after following links; for a file not there yet, its
// real folder and name), so that no output overwrites an input or another
// output however its path is spelled.
class RenderTargets {
public:
    RenderTargets();
    ~RenderTargets();
    RenderTargets(const RenderTargets &) = delete;
    RenderTargets &operator=(const RenderTargets &) = delete;
    // `what` names the input in messages: "the module library".
    void input(const std::string &path, const std::string &what);
    // Throws UsageError naming `flag` when `path` is an input or an output
    // given before, or is a dangling symbolic link.
    void output(const std::string &path, const std::string &flag);
    // An output given so far goes to standard output.
    bool toStandardOutput() const;

private:
    struct Entry;
    std::vector<Entry> m_entries;
};

std::unique_ptr<OutputSink> makeCsvOutput(const std::string &path);
// Compares the render with the expected output in `path` (a CSV, each
// output by its name, or a sound file, by its number; `name` as the user
// wrote it), within `toleranceVolts` (0: bit for bit, NaN matching NaN).
// Throws RunError at the end for the first frame outside it, with both
// values and the largest difference, or for a length other than the
// render's; UsageError for a file it cannot read.
std::unique_ptr<OutputSink> makeExpectedOutput(const std::string &path, const std::string &name, double toleranceVolts);
// Audio by the file's extension: .wav (32-bit float, written by pxhost
// itself), .flac and .aiff/.aif (through libsndfile; UsageError when built
// without it). UsageError for any other extension.
std::unique_ptr<OutputSink> makeAudioOutput(const std::string &path);
std::unique_ptr<OutputSink> makeWavOutput(const std::string &path); // the same
// The audio extensions this build writes, for help texts: ".wav, .flac, ...".
std::string audioExtensions();
std::unique_ptr<OutputSink> makeSvgOutput(const std::string &path);
std::unique_ptr<OutputSink> makeTraceOutput(const std::string &path);
// The file a module was loaded from: `instance` is its name in a patch,
// "" for a render of one module.
struct LoadedModule {
    std::string instance;
    std::string path;
};

// Prints the summary to `out` at finish, with the files the modules were
// loaded from.
std::unique_ptr<OutputSink> makeSummaryOutput(std::FILE *out, std::vector<LoadedModule> loaded);
// The same as one JSON document.
std::unique_ptr<OutputSink> makeSummaryJsonOutput(std::FILE *out, std::vector<LoadedModule> loaded);
bool wavAvailable();

} // namespace pxhost::output

#endif
