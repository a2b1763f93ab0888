// pxhost validate MODULE.pxp: the named checks of the host contract, one
// line each, then the totals; exit 1 when any check failed. --json prints
// the same as one JSON document, --junit writes a JUnit XML file for CI.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "pxhost/core/errors.h"
#include "pxhost/core/units.h"
#include "pxhost/cli/commands.h"
#include "pxhost/scenario/json_values.h"
#include "pxhost/render/load_module.h"
#include "pxhost/render/module_search.h"
#include "pxhost/output/output.h"
#include "pxhost/output/xml_text.h"
#include "pxhost/validate/validate.h"
#include "pxhost/model/model_library.h"

#include "pxhost/output/terminal.h"

namespace pxhost::cli {

using output::isTerminal;
using output::OutputFile;
using output::RenderTargets;
using output::xml;
using scenario::jsonText;

namespace {

namespace v = pxhost::validate;

struct ValidateArgs {
    std::string path;
    uint64_t seed = 1;
    std::optional<std::string> seedText; // --seed as given
    int32_t iterations = 20;
    std::vector<std::string> only;
    bool list = false;
    bool inProcess = false;
    bool json = false;
    bool strict = false;              // a warning fails its check
    std::string model;                // --model: an author's model library
    std::optional<std::string> junit; // unset when not given: an empty name is an error
    unsigned timeout = 60;
};

const char *statusWord(v::CheckResult::Status s) {
    return s == v::CheckResult::Pass ? "pass" : s == v::CheckResult::Fail ? "fail" : "skip";
}

std::string rerunHint(const v::Report &r) { return "--seed " + std::to_string(r.seed) + " --only " + r.check->name; }

// A report with its run time, from the last start signal for a check to the arrival of the report.
struct Timed {
    v::Report report;
    double seconds;
};

void writeJunit(OutputFile &file, const std::string &module, const std::vector<Timed> &results, double total) {
    int failures = 0, skipped = 0;
    for (const Timed &t : results) {
        failures += t.report.result.status == v::CheckResult::Fail;
        skipped += t.report.result.status == v::CheckResult::Skip;
    }
    std::FILE *f = file.stream();
    std::fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    std::fprintf(f, "<testsuites tests=\"%zu\" failures=\"%d\" skipped=\"%d\" time=\"%.3f\">\n", results.size(),
                 failures, skipped, total);
    std::fprintf(
        f,
        "  <testsuite name=\"pxhost validate %s\" tests=\"%zu\" failures=\"%d\" errors=\"0\" skipped=\"%d\" time=\"%.3f\">\n",
        xml(module).c_str(), results.size(), failures, skipped, total);
    for (const Timed &t : results) {
        const v::CheckResult &r = t.report.result;
        std::fprintf(f, "    <testcase classname=\"pxhost.validate\" name=\"%s\" time=\"%.3f\"",
                     xml(t.report.check->name).c_str(), t.seconds);
        std::string inner;
        if (r.status == v::CheckResult::Fail)
            inner += "      <failure message=\"" + xml(r.message) + "\">" +
                     xml(r.message + "; rerun with " + rerunHint(t.report)) + "</failure>\n";
        if (r.status == v::CheckResult::Skip) inner += "      <skipped message=\"" + xml(r.message) + "\"/>\n";
        std::string out = r.note;
        for (const std::string &w : r.warnings) {
            if (!out.empty()) out += '\n';
            out += "warning: ";
            out += w;
        }
        if (!out.empty()) inner += "      <system-out>" + xml(out) + "</system-out>\n";
        if (inner.empty()) std::fprintf(f, "/>\n");
        else std::fprintf(f, ">\n%s    </testcase>\n", inner.c_str());
    }
    std::fprintf(f, "  </testsuite>\n</testsuites>\n");
    file.close();
    file.commit();
}

// The module named, found and looked at; no code of it is run here: loading
// it, which runs the module's own code, happens in the checks' processes.
// Returns the path the checks load.
std::string checkedModule(ValidateArgs &args) {
    if (args.path.empty()) throw UsageError("validate: name a module library (.pxp)");
    for (const std::string &name : args.only)
        if (v::findCheck(name) == nullptr)
            throw UsageError("validate: no check named '" + name + "' (pxhost validate --list names them)");
    args.path = render::findModule(args.path);
    // The file is only looked at here: loading it, which runs the module's
    // own code, happens in the checks' processes.
    namespace fs = std::filesystem;
    std::error_code ec;
    render::checkModuleFile(args.path);
    // Without a folder in it, the loader would search the system's library
    // path instead of opening the file that is here.
    const std::string explicitPath = fs::absolute(args.path, ec).string();
    return ec ? args.path : explicitPath;
}

// --junit's file, opened before any check runs; null without --junit.
std::unique_ptr<OutputFile> openJunit(const ValidateArgs &args) {
    if (!args.junit) return nullptr;
    // Never over the module, however the two are spelled; and not on
    // standard output, which carries the results.
    RenderTargets targets;
    targets.input(args.path, "the module library");
    targets.output(*args.junit, "--junit");
    if (targets.toStandardOutput())
        throw UsageError("--junit " + *args.junit + ": standard output carries the results; give --junit a file");
    return std::make_unique<OutputFile>(*args.junit);
}

v::Options optionsOf(const ValidateArgs &args) {
    v::Options options;
    options.seed = args.seed;
    options.iterations = args.iterations;
    // A check named twice runs once, in the order first given.
    for (const std::string &name : args.only)
        if (std::find(options.only.begin(), options.only.end(), name) == options.only.end())
            options.only.push_back(name);
    options.isolate = !args.inProcess;
    options.modelPath = args.model;
    options.timeoutSeconds = args.timeout;
    return options;
}

// --strict: a check that passed with warnings fails, its first warning the
// reason (the WARN lines still follow). A CI run that must not let a
// doubtful module through sets it; the contract itself allows what a
// warning names.
v::Report strictReport(const v::Report &report) {
    v::Report r = report;
    if (r.result.status == v::CheckResult::Pass && !r.result.warnings.empty()) {
        r.result.status = v::CheckResult::Fail;
        r.result.message = "--strict fails a warning: " + r.result.warnings.front();
    }
    return r;
}

// What the checks came to, gathered as they report.
struct Tally {
    int passed = 0, failed = 0, skipped = 0;
    v::Stats total;
    std::vector<Timed> results;
    double seconds = 0;
};

// Runs the checks, printing each line as its check ends (and, on a
// terminal, the check and session under way).
Tally runAndShow(const ValidateArgs &args, const std::string &loadPath, const v::Options &options) {
    const bool human = !args.json;
    const bool progress = human && isTerminal(1);
    Tally tally;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point began = Clock::now();
    Clock::time_point checkBegan = began;
    v::runChecks(
        loadPath, options,
        [&](const v::Report &report) {
            // A file the loader refused outright ran no module code, so the
            // loader may be asked here why: bad input, in one line.
            if (report.result.notLoadable) {
                if (progress) std::printf("\r\033[K");
                std::fflush(stdout);
                (void)render::loadModule(args.path);
            }
            const v::Report &shown = args.strict ? strictReport(report) : report;
            tally.results.push_back({shown, std::chrono::duration<double>(Clock::now() - checkBegan).count()});
            if (human) {
                std::printf("%s%s\n", progress ? "\r\033[K" : "", v::formatReport(shown).c_str());
                std::fflush(stdout);
            }
            if (shown.result.status == v::CheckResult::Pass) ++tally.passed;
            if (shown.result.status == v::CheckResult::Fail) ++tally.failed;
            if (shown.result.status == v::CheckResult::Skip) ++tally.skipped;
            tally.total += report.result.stats;
        },
        [&](const v::Check &check, int64_t session) {
            if (session < 0) checkBegan = Clock::now();
            if (!progress) return;
            if (session < 0) std::printf("\r\033[Krunning %s", check.name);
            else std::printf("\r\033[Krunning %s, session %lld", check.name, static_cast<long long>(session));
            std::fflush(stdout);
        });
    tally.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    return tally;
}

void printJson(const ValidateArgs &args, const Tally &tally) {
    nlohmann::json doc;
    doc["module"] = args.path;
    doc["seed"] = args.seed;
    doc["iterations"] = args.iterations;
    doc["checks"] = nlohmann::json::array();
    for (const Timed &t : tally.results) {
        const v::CheckResult &r = t.report.result;
        nlohmann::json c;
        c["name"] = t.report.check->name;
        c["status"] = statusWord(r.status);
        c["message"] = r.message;
        c["seed"] = t.report.seed;
        c["session"] = r.session >= 0 ? nlohmann::json(r.session) : nlohmann::json();
        c["frame"] = r.frame >= 0 ? nlohmann::json(r.frame) : nlohmann::json();
        if (!r.note.empty()) c["note"] = r.note;
        c["warnings"] = r.warnings;
        if (r.status == v::CheckResult::Fail) c["rerun"] = rerunHint(t.report);
        c["seconds"] = t.seconds;
        doc["checks"].push_back(c);
    }
    const v::Stats &total = tally.total;
    doc["totals"] = {{"sessions", total.sessions}, {"events", total.events}, {"frames", total.frames},
                     {"passed", tally.passed},     {"failed", tally.failed}, {"skipped", tally.skipped}};
    std::fputs(jsonText(doc).c_str(), stdout); // messages hold the module's own texts
}

void printTotals(const ValidateArgs &args, const Tally &tally) {
    std::printf("module library: %s\n", args.path.c_str());
    const std::string ran = counted(tally.total.sessions, "session") + ", " + counted(tally.total.events, "event") +
                            ", " + counted(tally.total.frames, "frame");
    std::printf("ran %s (seed %llu, %s)\n", ran.c_str(), static_cast<unsigned long long>(args.seed),
                counted(static_cast<unsigned long long>(args.iterations), "iteration").c_str());
    std::printf("%d passed, %d failed\n", tally.passed, tally.failed);
}

void runValidate(ValidateArgs args) {
    if (args.list) {
        for (const v::Check &c : v::checks()) std::printf("%-26s %s\n", c.name, c.summary);
        return;
    }
    const std::string loadPath = checkedModule(args);
    if (!args.model.empty()) {
        // Host-side code of the author's, loaded here once (a check's
        // process inherits it, or loads it again on Windows): a library
        // that will not load, or gives no sound record, is bad input.
        try {
            (void)model::loadModelLibrary(args.model);
        } catch (const LoadError &e) {
            throw UsageError(std::string("--model ") + e.what());
        }
    }
    std::unique_ptr<OutputFile> junit = openJunit(args);
    const Tally tally = runAndShow(args, loadPath, optionsOf(args));
    if (junit) writeJunit(*junit, args.path, tally.results, tally.seconds);
    if (args.json) printJson(args, tally);
    else printTotals(args, tally);
    std::fflush(stdout);
    if (tally.failed > 0) throw RunError("validate: " + std::to_string(tally.failed) + " check(s) failed");
}

} // namespace

void addValidateCommand(CLI::App &app) {
    auto args = std::make_shared<ValidateArgs>();
    CLI::App *cmd = app.add_subcommand("validate", "Check a module library against the host contract");
    cmd->add_option("module", args->path, render::kModuleArgumentHelp);
    // Read as text: the argument library turns -1 or a number past 64 bits
    // into the largest seed, and the rerun hint would then name another run.
    cmd->add_option("--seed", args->seedText, "Seed of the randomised sessions (a failure names the one to rerun)")
        ->type_name("UINT");
    cmd->add_option("--iterations", args->iterations, "Sessions per randomised check")->check(CLI::Range(1, 1000000));
    // One value a time (commas between names), so that the module named
    // after it is not taken for a check.
    cmd->add_option("--only", args->only, "Run only these checks (names between commas; repeatable)")
        ->delimiter(',')
        ->allow_extra_args(false);
    cmd->add_option("--timeout", args->timeout,
                    "Seconds a session may run before its check counts as hung and its process is killed (default 60)")
        ->check(CLI::Range(1u, 86400u));
    cmd->add_flag("--json", args->json, "Print the results as one JSON document instead of lines");
    cmd->add_option("--junit", args->junit, "Also write the results as a JUnit XML file, for CI systems");
    cmd->add_option("--model", args->model,
                    "An author's plain model of the module (a library exporting getReferenceModel, "
                    "px_sdk2/px_reference_model.h) that matches-reference holds the module to");
    cmd->add_flag("--strict", args->strict, "Fail a check that passes with a warning (its WARN lines)");
    cmd->add_flag("--list", args->list, "List the checks and what each one checks");
    cmd->add_flag("--in-process", args->inProcess,
                  "Run the checks in this process (for a debugger; a crash or a hang then ends the run)");
    cmd->footer("Exit status: 0 every check passed; 1 a check failed; 2 bad input (file, flag, value).");
    cmd->callback([args] {
        if (args->seedText) {
            const std::string &t = *args->seedText;
            const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), args->seed);
            if (t.empty() || error != std::errc() || end != t.data() + t.size())
                throw UsageError("validate: --seed takes a whole number, 0 to 18446744073709551615, not '" + t + "'");
        }
        runValidate(*args);
    });
}

} // namespace pxhost::cli
