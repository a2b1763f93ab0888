// A module author's own plain model, from a library of theirs: the one C
// entry point of px_sdk2/px_reference_model.h, taken into the registry
// ahead of every registered model, so that the validator holds the module
// it describes to it.
#ifndef PXHOST_MODEL_MODEL_LIBRARY_H
#define PXHOST_MODEL_MODEL_LIBRARY_H

#include <string>

#include "pxhost/model/reference_model.h"

namespace pxhost::model {

// Loads the library at `path`, asks it for its record and checks what it
// can cheaply (version, pin count, id, functions, tolerance); throws
// LoadError with one line naming the fault. The library stays loaded for
// the rest of the process. Returns the model as the registry now has it.
const ReferenceModel &loadModelLibrary(const std::string &path);

} // namespace pxhost::model

#endif
