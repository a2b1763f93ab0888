// Finding a module named without a folder, as a shell finds a command on
// PATH: the current folder is looked in only where the search path says so,
// never of itself, so a file that happens to lie where pxhost is run from
// does not stand in for the module the user meant.
#ifndef PXHOST_RENDER_MODULE_SEARCH_H
#define PXHOST_RENDER_MODULE_SEARCH_H

#include <optional>
#include <string>
#include <vector>

namespace pxhost::render {

// The environment variable that names further module folders, separated as
// in PATH (':', on Windows ';').
inline constexpr const char *kModulePathVariable = "PXHOST_MODULE_PATH";

// The module argument's help, the same for every command.
inline constexpr const char *kModuleArgumentHelp =
    "Module library (.pxp): its path (with a folder in it: ./my.pxp), or a name looked for in the folders of "
    "PXHOST_MODULE_PATH (separated as in PATH; . or an empty entry is the current folder), then beside "
    "pxhost (its own folder, then the installation's module folder)";

// The folders a bare name is looked for in, in this order.
struct ModuleSearchPath {
    // The folder of the patch that names the module ("" for the current
    // folder); nullopt for a module named on the command line.
    std::optional<std::string> patchFolder;
    // PXHOST_MODULE_PATH's value, nullopt when it is unset. An empty entry
    // is the current folder, as in PATH; an empty value names no folder.
    std::optional<std::string> variable;
    // pxhost's own folder (a build tree's modules lie beside it), then the
    // installation's module folder; empty when pxhost cannot tell where it is.
    std::vector<std::string> besidePxhost;
};

// The module argument as the commands use it. A name with a folder in it (a
// '/', on Windows also '\' or a drive) is a path, returned as given (from a
// patch, a relative one starts at the patch's folder). Otherwise the first
// folder of `where` that holds a regular file of that name gives the path;
// when none does, UsageError says which folders were looked in.
std::string findModule(const std::string &given, const ModuleSearchPath &where);

// The same with the search path of this process: PXHOST_MODULE_PATH and
// this pxhost's folders; `patchFolder` for a module that a patch names.
std::string findModule(const std::string &given, const std::optional<std::string> &patchFolder = std::nullopt);

// The folders beside this executable, from its own location with links
// followed: its folder, then the installation's module folder.
std::vector<std::string> pxhostModuleFolders();

} // namespace pxhost::render

#endif
