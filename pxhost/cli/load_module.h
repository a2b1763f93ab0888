// Opening the module library that the user named.
#ifndef PXHOST_CLI_LOAD_MODULE_H
#define PXHOST_CLI_LOAD_MODULE_H

#include <string>

#include "pxhost/core/module_library.h"

namespace pxhost::cli {

// Loads `path` as given on the command line: a relative name is a file, not
// a name for the system's library search. Throws UsageError when the file
// is missing, is no library for this machine or lacks an entry point.
ModuleLibrary loadModule(const std::string &path);

// Throws UsageError unless `path` names a regular file (after links): a
// folder, a device, or a FIFO, whose open would wait for a writer forever.
void checkModuleFile(const std::string &path);

} // namespace pxhost::cli

#endif
