// pxhost render MODULE.pxp [SCENARIO.json] [flags]: drives the module
// through a scenario and writes what it puts out.
#include <cstdio>
#include <filesystem>
#include <optional>

#include "pxhost/core/errors.h"
#include "pxhost/cli/commands.h"
#include "pxhost/cli/module_search.h"
#include "pxhost/cli/render.h"
#include "pxhost/scenario/scenario_flags.h"
#include "pxhost/core/units.h"

namespace pxhost::cli {
namespace {

struct RenderOptions {
    std::string module;
    std::string scenario;
    ScenarioFlags scenarioFlags;
    // Unset when not given: an empty name is an error, not "no file".
    std::optional<std::string> wav, csv, plot, trace;
    bool summary = false;
    bool json = false;
    RenderLimits limits;
};

void runRender(RenderOptions o) {
    o.module = findModule(o.module);
    // Flags override the file's settings; --set and --at add to its lists.
    const Scenario s = scenarioFromFlags(o.scenario, o.scenarioFlags);
    for (const std::string &warning : s.warnings) warn(warning);

    std::vector<std::unique_ptr<OutputSink>> sinks;
    // No output may overwrite an input or another output, however its path
    // is spelled; every target is checked before anything is created.
    RenderTargets targets;
    targets.input(o.module, "the module library");
    if (!o.scenario.empty()) targets.input(o.scenario, "the scenario file");
    auto add = [&](const std::optional<std::string> &given, const char *flag, auto make) {
        if (!given) return;
        const std::string &path = *given;
        targets.output(path, flag);
        if ((o.summary || o.json) && targets.toStandardOutput())
            throw UsageError(std::string(flag) + " " + path + ": standard output carries this file, so it cannot carry the " +
                             (o.json ? "JSON summary too; drop --json" : "summary too; drop --summary"));
        sinks.push_back(make(path));
    };
    add(o.wav, "--audio", makeAudioOutput);
    add(o.csv, "--csv", makeCsvOutput);
    add(o.plot, "--plot", makeSvgOutput);
    add(o.trace, "--trace", makeTraceOutput);
    if (o.json) sinks.push_back(makeSummaryJsonOutput(stdout));
    else if (sinks.empty() || o.summary) sinks.push_back(makeSummaryOutput(stdout));

    render(o.module, s, sinks, o.trace.has_value(), o.limits);
}

} // namespace

void addRenderCommand(CLI::App &app) {
    auto o = std::make_shared<RenderOptions>();
    CLI::App *cmd = app.add_subcommand(
        "render", "Drive the module through a scenario, as the host would, and write its output");
    cmd->footer(std::string(kScenarioRules) + "\n\n" +
                "Without an output option render prints a summary. Bad input exits with status 2, a\n"
                "failure while running the module with 1; no output file is left behind either way,\n"
                "nor after Ctrl-C or SIGTERM (130, 143). Files appear only when complete; an output\n"
                "that is an input or another output is refused. Devices, FIFOs and - are written as\n"
                "the render goes.");
    cmd->add_option("module", o->module, kModuleArgumentHelp)->required();
    cmd->add_option("scenario", o->scenario, "Scenario file (JSON, format 2): settings, pins, events; - reads standard input");
    addScenarioFlags(*cmd, o->scenarioFlags);
    cmd->add_option("--audio,--wav", o->wav,
                    "Write audio, one channel per output pin, in the format of the extension: " +
                        audioExtensions() + "; - for a WAV on standard output (not a terminal)");
    cmd->add_option("--csv", o->csv,
                    "Write a CSV: frame, time (s), then each output pin's sample values (1.0 = " +
                        formatVolts(1.0f) + " V); - for standard output");
    cmd->add_option("--plot", o->plot,
                    "Write an SVG plot (.svg, the one format written) of the output with the gate and the events");
    cmd->add_option("--trace", o->trace,
                    "Write every host call and event, one per line with its sample clock; - for standard output");
    cmd->add_flag("--summary", o->summary, "Print the summary also when writing files");
    cmd->add_flag("--json", o->json,
                  "Print the summary as one JSON document on stdout (also when writing files), with the "
                  "envelope's stage timings");
    addTimeoutOption(*cmd, o->limits.timeoutSeconds);
    cmd->callback([o] { runRender(*o); });
}

} // namespace pxhost::cli
