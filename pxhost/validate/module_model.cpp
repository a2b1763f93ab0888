#include "pxhost/validate/module_model.h"

#include <cstdint>

#include "pxhost/core/pin_text.h"

namespace pxhost::validate {

namespace {

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

} // namespace

std::vector<int16_t> enumValues(const std::string &typeDetail) {
    std::vector<int16_t> values;
    for (const EnumChoice &choice : parseEnumList(typeDetail))
        if (choice.value >= INT16_MIN && choice.value <= INT16_MAX)
            values.push_back(static_cast<int16_t>(choice.value));
    return values;
}

ModuleModel ModuleModel::of(const ModuleLibrary &library, const Instance &instance) {
    ModuleModel model;
    // Guarded: a module writing past the record fails module-info, and
    // must not take every other check down with it.
    const ModuleInfoRead read = library.readModuleInfo(0);
    if (read.result != 0 && read.info.id != nullptr) model.id = read.info.id;
    model.reference = model::findReferenceModel(model.id, instance.pins());
    // By the host's convention an input named "Gate In" is a gate, whose
    // panel control sends 0 V or more; a model names its module's own.
    const std::string_view gateName = model.reference ? model.reference->gatePin() : std::string_view("Gate In");
    for (const PinInfo &pin : instance.pins()) {
        PinModel p;
        p.index = pin.index;
        p.datatype = pin.datatype;
        p.direction = pin.direction;
        p.name = trimmed(pin.name);
        if (pin.datatype == DT_FSAMPLE && pin.direction == DR_OUT) {
            model.outputs.push_back(pin.index);
        } else if (pin.datatype == DT_FSAMPLE && pin.direction == DR_IN) {
            // The panel offers -10 V to 10 V, a gate from 0 V, and what the
            // model says of the rest.
            if (!gateName.empty() && p.name == gateName) {
                p.panelLow = 0.0f;
                model.gate = pin.index;
            }
            if (model.reference) model.reference->panelRange(p.name, p.panelLow, p.panelHigh);
            model.signalInputs.push_back(pin.index);
        } else if (pin.datatype == DT_ENUM && pin.direction == DR_IN) {
            p.enumValues = enumValues(pin.typeDetail);
            if (p.enumValues.empty()) p.enumValues.push_back(0);
            model.enumInputs.push_back(pin.index);
        }
        model.pins.push_back(p);
    }
    return model;
}

int32_t ModuleModel::find(const std::string &name) const {
    for (const PinModel &p : pins)
        if (p.name == name) return p.index;
    return -1;
}

} // namespace pxhost::validate
