// pxhost validate MODULE.pxp: the named checks of the host contract, one
// line each, then the totals; exit 1 when any check failed.
#include <cstdio>
#include <memory>

#include "pxhost/cli/cli_errors.h"
#include "pxhost/cli/commands.h"
#include "pxhost/cli/load_module.h"
#include "pxhost/validate/validate.h"

namespace pxhost::cli {
namespace {

struct ValidateArgs {
    std::string path;
    uint64_t seed = 1;
    int32_t iterations = 20;
    std::vector<std::string> only;
    bool list = false;
    bool inProcess = false;
};

void runValidate(const ValidateArgs &args) {
    namespace v = pxhost::validate;
    if (args.list) {
        for (const v::Check &c : v::checks()) std::printf("%-26s %s\n", c.name, c.summary);
        return;
    }
    if (args.path.empty()) throw UsageError("validate: name a module library (.pxp)");
    for (const std::string &name : args.only)
        if (v::findCheck(name) == nullptr)
            throw UsageError("validate: no check named '" + name + "' (pxhost validate --list names them)");
    const ModuleLibrary library = loadModule(args.path);

    v::Options options;
    options.seed = args.seed;
    options.iterations = args.iterations;
    options.only = args.only;
    options.isolate = !args.inProcess;
    int passed = 0, failed = 0;
    v::Stats total;
    v::runChecks(library, options, [&](const v::Report &report) {
        std::printf("%s\n", v::formatReport(report).c_str());
        std::fflush(stdout);
        if (report.result.status == v::CheckResult::Pass) ++passed;
        if (report.result.status == v::CheckResult::Fail) ++failed;
        total += report.result.stats;
    });
    std::printf("ran %llu sessions, %llu events, %llu frames (seed %llu, %d iterations)\n",
                static_cast<unsigned long long>(total.sessions), static_cast<unsigned long long>(total.events),
                static_cast<unsigned long long>(total.frames), static_cast<unsigned long long>(args.seed),
                args.iterations);
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    if (failed > 0) throw RunError("validate: " + std::to_string(failed) + " check(s) failed");
}

} // namespace

void addValidateCommand(CLI::App &app) {
    auto args = std::make_shared<ValidateArgs>();
    CLI::App *cmd = app.add_subcommand("validate", "Check a module library against the host contract");
    cmd->add_option("module", args->path, "Module library (.pxp)");
    cmd->add_option("--seed", args->seed, "Seed of the randomised sessions (a failure names the one to rerun)");
    cmd->add_option("--iterations", args->iterations, "Sessions per randomised check")
        ->check(CLI::Range(1, 1000000));
    cmd->add_option("--only", args->only, "Run only these checks")->delimiter(',');
    cmd->add_flag("--list", args->list, "List the checks and what each one checks");
    cmd->add_flag("--in-process", args->inProcess,
                  "Run the checks in this process (for a debugger; a crash then ends the run)");
    cmd->callback([args] { runValidate(*args); });
}

} // namespace pxhost::cli
