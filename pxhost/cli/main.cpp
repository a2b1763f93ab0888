// pxhost: load a module library, see what it offers, and drive it headless.
#include "pxhost/cli/commands.h"

namespace {

void registerCommands(CLI::App &app) {
    pxhost::cli::addInfoCommand(app);
    pxhost::cli::addRenderCommand(app);
    pxhost::cli::addValidateCommand(app);
}

} // namespace

int main(int argc, char **argv) { return pxhost::cli::runCli(argc, argv, registerCommands); }
