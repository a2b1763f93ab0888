// Whether a loaded module is the eight-stage envelope the plain model
// describes, so that the tools hold it to the model (the validator) or label
// its stages (the plot) only then.
#ifndef PXHOST_MODEL_ENVELOPE_MODULE_H
#define PXHOST_MODEL_ENVELOPE_MODULE_H

#include <string_view>
#include <vector>

#include "pxhost/core/instance.h"

namespace pxhost::model {

// Its id, and its 21 pins by name (trailing spaces aside), direction and
// type: Env Out the one output, Sustain Point and Release Stage enums.
bool isEnvelopeModule(std::string_view id, const std::vector<PinInfo> &pins);

} // namespace pxhost::model

#endif
