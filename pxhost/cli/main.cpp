// pxhost: load a module library, see what it offers, and drive it headless.
#include "pxhost/cli/commands.h"
#include "pxhost/render/module_process.h"
#include "pxhost/validate/validate.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

void registerCommands(CLI::App &app) {
    pxhost::cli::addInfoCommand(app);
    pxhost::cli::addRenderCommand(app);
    pxhost::cli::addValidateCommand(app);
}

// Started with a standard stream closed (`2>&-`), the first file pxhost
// opens would take its number, and every note meant for stderr would land
// in that file. The gaps are filled with /dev/null first; open returns the
// lowest free number, so each call fills the next gap.
void openStandardDescriptors() {
#if !defined(_WIN32)
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened); // nothing else to be done
    }
#endif
}

} // namespace

int main(int argc, char **argv) {
    // A check of `validate` in a process of its own (Windows).
    if (const int status = pxhost::validate::runCheckProcess(argc, argv); status >= 0) return status;
    openStandardDescriptors();
#if defined(_WIN32)
    // The process a render or info runs the module in: the same command,
    // which ends in the module's run.
    if (pxhost::render::takeChildArgument(argc, argv))
        return pxhost::render::childStopped(pxhost::cli::runCli(argc, argv, registerCommands));
#endif
    return pxhost::cli::runCli(argc, argv, registerCommands);
}
