// pxhost render MODULE.pxp [SCENARIO.json] [flags]: drives the module
// through a scenario and writes what it puts out.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "pxhost/core/errors.h"
#include "pxhost/cli/commands.h"
#include "pxhost/render/module_process.h"
#include "pxhost/render/module_search.h"
#include "pxhost/render/patch.h"
#include "pxhost/render/render.h"
#include "pxhost/signal/signal.h"
#include "pxhost/scenario/scenario_flags.h"
#include "pxhost/core/units.h"

namespace pxhost::cli {

using output::audioExtensions;
using output::LoadedModule;
using output::makeAudioOutput;
using output::makeCsvOutput;
using output::makeSummaryJsonOutput;
using output::makeSummaryOutput;
using output::makeSvgOutput;
using output::makeTraceOutput;
using output::OutputSink;
using output::RenderTargets;
using scenario::addScenarioFlags;
using scenario::InputAssignment;
using scenario::kScenarioRules;
using scenario::RenderSettings;
using scenario::Scenario;
using scenario::ScenarioFlags;
using scenario::scenarioLimitMb;

namespace {

struct RenderOptions {
    std::string module;
    std::string scenario;
    ScenarioFlags scenarioFlags;
    // Unset when not given: an empty name is an error, not "no file".
    std::optional<std::string> wav, csv, plot, trace;
    bool summary = false;
    bool json = false;
    render::RenderLimits limits;
    // --expect and --tolerance, else the scenario's "expect".
    std::optional<std::string> expect;
    std::optional<double> tolerance;
    std::optional<scenario::Expectation> expectation; // what the render is held to, resolved
};

// The expectation the render is held to: --expect's file (a relative name
// from the working folder), else the scenario's (from the scenario's
// folder); --tolerance replaces either's.
void resolveExpectation(RenderOptions &o, const std::optional<scenario::Expectation> &fromScenario) {
    if (o.expect) {
        if (o.expect->empty()) throw UsageError("--expect: name the expected output (a CSV or a sound file)");
        scenario::Expectation e;
        e.file = *o.expect;
        e.where = "--expect";
        o.expectation = e;
    } else if (fromScenario) {
        o.expectation = fromScenario;
        namespace fs = std::filesystem;
        const fs::path file(o.expectation->file);
        if (file.is_relative() && !o.expectation->baseDir.empty())
            o.expectation->file = (fs::path(o.expectation->baseDir) / file).string();
    } else if (o.tolerance) {
        throw UsageError("--tolerance: there is nothing to compare with; give --expect FILE, or \"expect\" in the "
                         "scenario");
    }
    if (o.expectation && o.tolerance) o.expectation->toleranceVolts = *o.tolerance;
}

// The signals a scenario feeds into inputs, opened once here, before any
// output exists, so that a file that cannot be read is a usage error with
// nothing written; where the module runs (a child process, which inherits
// their descriptors) the render takes them as opened here, and opens no
// path again. Their files are inputs that no output may overwrite. A file's signal
// that a flag replaces for the same pin (by name) is not opened.
void checkSignals(const Scenario &s, RenderTargets &targets) {
    const RenderSettings settings = settingsOf(s);
    auto pinKey = [](const nlohmann::json &pin) {
        return pin.is_string() ? lower(trim(pin.get<std::string>())) : pin.dump();
    };
    for (size_t i = 0; i < s.inputs.size(); ++i) {
        const InputAssignment &a = s.inputs[i];
        const bool replaced = a.fromFile && std::any_of(s.inputs.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                        s.inputs.end(), [&](const InputAssignment &b) {
                                                            return !b.fromFile && pinKey(b.pin) == pinKey(a.pin);
                                                        });
        if (replaced) continue;
        const signal::SignalSpec spec = signal::parseSignal(a.signal, a.where, a.baseDir);
        if (spec.kind == signal::SignalSpec::Kind::File) targets.input(spec.path, "the signal file of " + a.where);
        signal::OpenOptions open;
        open.sampleRate = settings.sampleRate;
        open.frames = settings.frames;
        open.resample = s.resample;
        signal::openAhead(spec, open, a.where);
    }
}

// Adds the sinks the options ask for, each target checked against the
// inputs and the outputs before it.
std::vector<std::unique_ptr<OutputSink>> makeSinks(const RenderOptions &o, RenderTargets &targets,
                                                   const std::vector<LoadedModule> &loaded);

void runPatchRender(const RenderOptions &o) {
    if (!o.scenario.empty())
        throw UsageError(o.module +
                         ": a patch holds its modules' pins, events and inputs, so render takes no scenario "
                         "file with it (drop " +
                         o.scenario + ")");
    const ScenarioFlags &f = o.scenarioFlags;
    if (!f.sets.empty() || !f.ats.empty() || !f.inputs.empty())
        throw UsageError(std::string(!f.sets.empty()  ? "--set"
                                     : !f.ats.empty() ? "--at"
                                                      : "--input") +
                         ": " + o.module +
                         " is a patch: its modules' pins, events and inputs are set in it (\"modules\": [{\"pins\": "
                         "..., \"events\": ..., \"inputs\": ...}])");
    render::Patch patch = render::loadPatch(o.module, scenarioLimitMb(f));
    patch.settings = applyFlags(patch.settings, f);
    for (const render::PatchModule &m : patch.modules)
        if (m.scenario.expect)
            throw UsageError(m.scenario.expect->where +
                             ": a patch's output is held to a file with --expect, not by one of its modules");
    RenderOptions held = o;
    resolveExpectation(held, std::nullopt);
    for (const render::PatchModule &m : patch.modules)
        for (const std::string &warning : m.scenario.warnings) warn(warning);
    render::findPatchModules(patch);

    RenderTargets targets;
    targets.input(o.module, "the patch file");
    std::vector<LoadedModule> loaded;
    for (const render::PatchModule &m : patch.modules) {
        loaded.push_back({m.name, m.path});
        targets.input(m.path, "the module library of " + m.name);
        Scenario check = m.scenario;
        check.sampleRate = patch.settings.sampleRate;
        check.frames = patch.settings.frames;
        check.seconds = patch.settings.seconds;
        check.resample = patch.settings.resample;
        checkSignals(check, targets);
    }
    const auto sinks = makeSinks(held, targets, loaded);
    render::renderPatch(patch, sinks, o.trace.has_value(), o.limits);
}

void runRender(RenderOptions o) {
    if (render::isPatchFile(o.module)) {
        runPatchRender(o);
        return;
    }
    o.module = render::findModule(o.module);
    // Flags override the file's settings; --set and --at add to its lists.
    const Scenario s = scenarioFromFlags(o.scenario, o.scenarioFlags);
    for (const std::string &warning : s.warnings) warn(warning);
    resolveExpectation(o, s.expect);

    // No output may overwrite an input or another output, however its path
    // is spelled; every target is checked before anything is created.
    RenderTargets targets;
    targets.input(o.module, "the module library");
    if (!o.scenario.empty()) targets.input(o.scenario, "the scenario file");
    checkSignals(s, targets);
    const auto sinks = makeSinks(o, targets, {{"", o.module}});
    render::render(o.module, s, sinks, o.trace.has_value(), o.limits);
}

std::vector<std::unique_ptr<OutputSink>> makeSinks(const RenderOptions &o, RenderTargets &targets,
                                                   const std::vector<LoadedModule> &loaded) {
    std::vector<std::unique_ptr<OutputSink>> sinks;
    // The module's process started again (Windows) writes nothing: pxhost
    // made the outputs and checked their targets.
    if (render::ModuleProcess::carried() != nullptr) return sinks;
    if (o.expectation) targets.input(o.expectation->file, "the expected output");
    auto add = [&](const std::optional<std::string> &given, const char *flag, auto make) {
        if (!given) return;
        const std::string &path = *given;
        targets.output(path, flag);
        if ((o.summary || o.json) && targets.toStandardOutput())
            throw UsageError(std::string(flag) + " " + path +
                             ": standard output carries this file, so it cannot carry the " +
                             (o.json ? "JSON summary too; drop --json" : "summary too; drop --summary"));
        sinks.push_back(make(path));
    };
    add(o.wav, "--audio", makeAudioOutput);
    add(o.csv, "--csv", makeCsvOutput);
    add(o.plot, "--plot", makeSvgOutput);
    add(o.trace, "--trace", makeTraceOutput);
    const bool filesOrHeld = !sinks.empty() || o.expectation;
    if (o.json) sinks.push_back(makeSummaryJsonOutput(stdout, loaded));
    else if (!filesOrHeld || o.summary) sinks.push_back(makeSummaryOutput(stdout, loaded));
    // Last, so that the files and the summary are done when it fails.
    if (o.expectation) {
        sinks.push_back(
            output::makeExpectedOutput(o.expectation->file, o.expectation->file, o.expectation->toleranceVolts));
    }
    return sinks;
}

} // namespace

void addRenderCommand(CLI::App &app) {
    auto o = std::make_shared<RenderOptions>();
    CLI::App *cmd =
        app.add_subcommand("render", "Drive the module through a scenario, as the host would, and write its output");
    cmd->footer(std::string(kScenarioRules) + "\n\n" +
                "Without an output option render prints a summary. Bad input exits with status 2, a\n"
                "failure while running the module with 1; no output file is left behind either way,\n"
                "nor after Ctrl-C or SIGTERM (130, 143). Files appear only when complete; an output\n"
                "that is an input or another output is refused. Devices, FIFOs and - are written as\n"
                "the render goes.");
    cmd->add_option("module", o->module,
                    std::string(render::kModuleArgumentHelp) +
                        "; or a patch (JSON with \"patch\": 1) of modules wired together")
        ->required();
    cmd->add_option(
        "scenario", o->scenario,
        "Scenario file (JSON, format 3): settings, pins, events, signals into inputs; - reads standard input");
    addScenarioFlags(*cmd, o->scenarioFlags);
    cmd->add_option("--audio,--wav", o->wav,
                    "Write audio, one channel per output pin, in the format of the extension: " + audioExtensions() +
                        "; - for a WAV on standard output (not a terminal)");
    cmd->add_option("--csv", o->csv,
                    "Write a CSV: frame, time (s), then each output pin's sample values (1.0 = " + formatVolts(1.0f) +
                        " V); - for standard output");
    cmd->add_option("--plot", o->plot,
                    "Write an SVG plot (.svg, the one format written) of the output with the gate and the events");
    cmd->add_option("--trace", o->trace,
                    "Write every host call and event, one per line with its sample clock; - for standard output");
    cmd->add_flag("--summary", o->summary, "Print the summary also when writing files");
    cmd->add_flag("--json", o->json,
                  "Print the summary as one JSON document on stdout (also when writing files), with the "
                  "stage timings (and loops and triggers) of a module whose model pxhost holds and marks them");
    cmd->add_option("--expect", o->expect,
                    "Hold the output to this file (a CSV as --csv writes it, each output by name; or a sound "
                    "file, by channel): exit 1 at the first frame that differs by more than the tolerance");
    cmd->add_option("--tolerance", o->tolerance,
                    "The difference in volts --expect (or the scenario's \"expect\") allows; 0, the default, "
                    "is bit for bit")
        ->check(CLI::NonNegativeNumber);
    addTimeoutOption(*cmd, o->limits.timeoutSeconds);
    cmd->add_flag("--strict", o->limits.strict,
                  "Fail (exit 3, the files written) when the module's output belies what it announced: a status "
                  "the samples break, a sleep while its buffer still moves");
    cmd->callback([o] { runRender(*o); });
}

} // namespace pxhost::cli
