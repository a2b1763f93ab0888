#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "pxhost/cli/cli_errors.h"
#include "pxhost/cli/commands.h"
#include "pxhost/core/instance.h"
#include "pxhost/core/module_library.h"

namespace pxhost::cli {
namespace {

int fail(int status, const std::string &message) {
    // One line: a message with a line break in it would read as two faults.
    std::string line = message;
    for (char &c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "pxhost: %s\n", line.c_str());
    return status;
}

} // namespace

int runCli(int argc, const char *const *argv, void (*registerCommands)(CLI::App &)) {
    CLI::App app{"pxhost: loads a module library (.pxp) and drives it as the host does, without the host.",
                 "pxhost"};
    app.require_subcommand(1);
    // Module paths start with '/' on POSIX systems and may on Windows too
    // (Wine's view of a Unix path): never read them as "/option".
    app.allow_windows_style_options(false);
    app.set_help_all_flag("--help-all", "Help for every subcommand");
    if (registerCommands != nullptr) registerCommands(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        return fail(kExitUsage, e.what());
    } catch (const UsageError &e) {
        return fail(kExitUsage, e.what());
    } catch (const LoadError &e) {
        return fail(kExitUsage, e.what());
    } catch (const RunError &e) {
        return fail(kExitRunFailure, e.what());
    } catch (const HostError &e) {
        return fail(kExitRunFailure, std::string("module failed: ") + e.what());
    } catch (const std::bad_alloc &) {
        return fail(kExitRunFailure, "out of memory");
    } catch (const std::exception &e) {
        return fail(kExitRunFailure, e.what());
    }
    return 0;
}

} // namespace pxhost::cli
