// What the validator knows of a module from its descriptions: which pins
// are outputs, inputs and enumerations, the values the host's panel offers
// for each, and the plain model the validator holds of it, if any.
#ifndef PXHOST_VALIDATE_MODULE_MODEL_H
#define PXHOST_VALIDATE_MODULE_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "pxhost/core/instance.h"
#include "pxhost/model/reference_model.h"

namespace pxhost::validate {

struct PinModel {
    int32_t index = 0;
    int32_t datatype = DT_FSAMPLE;
    int32_t direction = DR_IN;
    std::string name;                         // trailing spaces removed
    float panelLow = -1.0f, panelHigh = 1.0f; // signal inputs: the panel's range
    std::vector<int16_t> enumValues;          // enum inputs: the values of the list
};

struct ModuleModel {
    std::string id;
    std::vector<PinModel> pins;
    std::vector<int32_t> outputs; // signal outputs
    std::vector<int32_t> signalInputs;
    std::vector<int32_t> enumInputs;
    int32_t gate = -1;                                // the input whose rise starts the output, as its model names it
    const model::ReferenceModel *reference = nullptr; // its model (model::findReferenceModel), or null

    // From the module information and an instance's pins.
    static ModuleModel of(const ModuleLibrary &library, const Instance &instance);
    int32_t find(const std::string &name) const; // -1 if none
};

// The values of an enum pin's list text that fit the pin's 16 bits.
std::vector<int16_t> enumValues(const std::string &typeDetail);

} // namespace pxhost::validate

#endif
