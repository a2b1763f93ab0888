// pxhost render MODULE.pxp [SCENARIO.json] [flags]: drives the module
// through a scenario and writes what it puts out.
#include <filesystem>
#include <optional>

#include "pxhost/cli/cli_errors.h"
#include "pxhost/cli/commands.h"
#include "pxhost/cli/render.h"

namespace pxhost::cli {
namespace {

struct RenderOptions {
    std::string module;
    std::string scenario;
    std::optional<double> sampleRate;
    std::optional<int64_t> blockSize;
    std::optional<int64_t> frames;
    std::optional<double> seconds;
    std::optional<int64_t> startClock;
    std::vector<std::string> sets;
    std::vector<std::string> ats;
    std::string wav, csv, plot, trace;
    bool summary = false;
};

void runRender(const RenderOptions &o) {
    Scenario s = o.scenario.empty() ? Scenario{} : loadScenario(o.scenario);
    // Flags override the file's settings; --set and --at add to its lists.
    if (o.sampleRate) s.sampleRate.set(*o.sampleRate, "--sample-rate");
    if (o.blockSize) s.blockSize.set(*o.blockSize, "--block-size");
    if (o.startClock) s.startClock.set(*o.startClock, "--start-clock");
    if (o.frames) {
        s.frames.set(*o.frames, "--frames");
        s.seconds = {};
    }
    if (o.seconds) {
        s.seconds.set(*o.seconds, "--seconds");
        s.frames = {};
    }
    for (const std::string &flag : o.sets) s.pins.push_back(parseSetFlag(flag));
    for (const std::string &flag : o.ats) s.events.push_back(parseAtFlag(flag));
    (void)settingsOf(s);

    std::vector<std::unique_ptr<OutputSink>> sinks;
    // No output may overwrite an input or another output, however its path
    // is spelled; every target is checked before anything is created.
    RenderTargets targets;
    targets.input(o.module, "the module library");
    if (!o.scenario.empty()) targets.input(o.scenario, "the scenario file");
    auto add = [&](const std::string &path, const char *flag, auto make) {
        if (path.empty()) return;
        targets.output(path, flag);
        if (o.summary && targets.toStandardOutput())
            throw UsageError(std::string(flag) + " " + path +
                             ": standard output carries this file, so it cannot carry the summary too; drop --summary");
        sinks.push_back(make(path));
    };
    add(o.wav, "--audio", makeAudioOutput);
    add(o.csv, "--csv", makeCsvOutput);
    add(o.plot, "--plot", makeSvgOutput);
    add(o.trace, "--trace", makeTraceOutput);
    if (sinks.empty() || o.summary) sinks.push_back(makeSummaryOutput(stdout));

    render(o.module, s, sinks, !o.trace.empty());
}

} // namespace

void addRenderCommand(CLI::App &app) {
    auto o = std::make_shared<RenderOptions>();
    CLI::App *cmd = app.add_subcommand(
        "render", "Drive the module through a scenario, as the host would, and write its output");
    cmd->footer("Without an output option render prints a summary. Bad input exits with status 2, a\n"
                "failure while running the module with 1; no output file is left behind either way,\n"
                "nor after Ctrl-C or SIGTERM (130, 143). Files appear only when complete; an output\n"
                "that is an input or another output is refused. Devices, FIFOs and - are written as\n"
                "the render goes.");
    cmd->add_option("module", o->module, "Module library (.pxp)")->required();
    cmd->add_option("scenario", o->scenario, "Scenario file (JSON): settings, pins, events");
    cmd->add_option("--sample-rate", o->sampleRate, "Sample rate in Hz (default 44100)");
    cmd->add_option("--block-size", o->blockSize, "Frames per process call (default 1024)");
    auto *frames = cmd->add_option("--frames", o->frames, "Length in frames (default 10 seconds)");
    cmd->add_option("--seconds", o->seconds, "Length in seconds")->excludes(frames);
    cmd->add_option("--start-clock", o->startClock, "Sample clock of the first frame, 0 to 4294967295");
    cmd->add_option("--set", o->sets, "Initial pin value, PIN=VALUE (repeatable)")->allow_extra_args(false)->type_name("PIN=VALUE");
    cmd->add_option("--at", o->ats, "Pin change at a frame, FRAME:PIN=VALUE (repeatable)")
        ->allow_extra_args(false)
        ->type_name("FRAME:PIN=VALUE");
    cmd->add_option("--audio,--wav", o->wav,
                    "Write audio, one channel per output pin, in the format of the extension: " +
                        audioExtensions() + "; - for a WAV on standard output");
    cmd->add_option("--csv", o->csv,
                    "Write a CSV: frame, time (s), then each output pin's sample values (1.0 = " +
                        voltsOfOneSample() + " V); - for standard output");
    cmd->add_option("--plot", o->plot, "Write an SVG plot of the output with the gate and the events");
    cmd->add_option("--trace", o->trace,
                    "Write every host call and event, one per line with its sample clock; - for standard output");
    cmd->add_flag("--summary", o->summary, "Print the summary also when writing files");
    cmd->callback([o] { runRender(*o); });
}

} // namespace pxhost::cli
