// matches-reference for JTB_Vca1: long sessions in which the host streams
// random signals into the three signal inputs, switches their statuses and
// "Response" and splits the blocks, with the module held to
// pxhost/model/vca_model.h bit for bit.
#ifndef PXHOST_VALIDATE_VCA_REFERENCE_H
#define PXHOST_VALIDATE_VCA_REFERENCE_H

#include "pxhost/validate/module_model.h"
#include "pxhost/validate/validate.h"

namespace pxhost::validate {

// Throws CheckFailure naming the frame, session and seed of the first
// difference in output, sleep requests, process-function changes or
// statuses announced on "Audio Out".
void checkVcaReference(CheckContext &ctx, const ModuleModel &model);

} // namespace pxhost::validate

#endif
