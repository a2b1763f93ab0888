// Finding a module named without a folder: the current folder, then the
// folders of PXHOST_MODULE_PATH, then the module folder of the installation
// that this pxhost belongs to.
#ifndef PXHOST_CLI_MODULE_SEARCH_H
#define PXHOST_CLI_MODULE_SEARCH_H

#include <optional>
#include <string>

namespace pxhost::cli {

// The environment variable that names further module folders, separated as
// in PATH (':', on Windows ';').
inline constexpr const char *kModulePathVariable = "PXHOST_MODULE_PATH";

// The module argument's help, the same for every command.
inline constexpr const char *kModuleArgumentHelp =
    "Module library (.pxp): its path, or a name looked for in the current folder, then in the folders "
    "of PXHOST_MODULE_PATH (separated as in PATH), then in the installation's module folder";

// The module argument as the commands use it. A name with a folder in it, or
// one that names anything in the current folder, is returned as given (so a
// folder or a FIFO of that name is refused as such). Otherwise the first of
// the search path's folders that holds a regular file of that name gives the
// path; when none does, UsageError lists the folders looked in.
std::string findModule(const std::string &given);

// The same with the search path's parts given: `modulePath` is the
// variable's value (nullopt when unset), `installFolder` the installation's
// module folder ("" when unknown).
std::string findModule(const std::string &given, const std::optional<std::string> &modulePath,
                       const std::string &installFolder);

// The module folder of the installation this executable belongs to, from
// the executable's own location: "" when that location is unknown.
std::string installedModuleFolder();

} // namespace pxhost::cli

#endif
