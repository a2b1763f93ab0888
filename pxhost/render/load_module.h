// Opening the module library that the user named.
#ifndef PXHOST_RENDER_LOAD_MODULE_H
#define PXHOST_RENDER_LOAD_MODULE_H

#include <cstddef>
#include <string>

#include "pxhost/core/module_library.h"

namespace pxhost::render {

// Loads `path` as given on the command line: a relative name is a file, not
// a name for the system's library search. Throws UsageError when the file
// is missing, is no library for this machine or lacks an entry point.
ModuleLibrary loadModule(const std::string &path);

// Why a readable file whose first `size` bytes are `header` is no library
// this pxhost can load, in words for the user, or "" when the header
// matches this machine and the loader is to decide.
std::string foreignReason(const unsigned char *header, size_t size);

// Throws UsageError unless `path` names a regular file (after links): a
// folder, a device, or a FIFO, whose open would wait for a writer forever.
void checkModuleFile(const std::string &path);

} // namespace pxhost::render

#endif
