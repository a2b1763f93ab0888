/*
 * Builds the validator's view of one module by sorting an instance's pins into signal outputs,
 * signal inputs and enum inputs. The three lists and the gate hold pin indices as the instance
 * gives them, not positions in the pins vector, and the name lookup returns the same kind of
 * index. Pins of other kinds still get an entry in pins but join no list.
 */
#include "pxhost/validate/module_model.h"

#include <cstdint>

#include "pxhost/core/pin_text.h"
#include "pxhost/model/envelope_module.h"
#include "pxhost/model/vca_model.h"

namespace pxhost::validate {

using model::isEnvelopeModule;
namespace {

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

} // namespace

std::vector<int16_t> enumValues(const std::string &typeDetail) {
    std::vector<int16_t> values;
    // Values outside 16 bits are dropped rather than wrapped: 40000 is left out, where a plain
    // cast would make it -25536.
    for (const EnumChoice &choice : parseEnumList(typeDetail))
        if (choice.value >= INT16_MIN && choice.value <= INT16_MAX) values.push_back(static_cast<int16_t>(choice.value));
    return values;
}

ModuleModel ModuleModel::of(const ModuleLibrary &library, const Instance &instance) {
    ModuleModel model;
    // Guarded: a module writing past the record fails module-info, and
    // must not take every other check down with it.
    const ModuleInfoRead read = library.readModuleInfo(0);
    // Without a successful read and a non-null id the model keeps an empty id, as a std::string
    // must not be assigned from null.
    if (read.result != 0 && read.info.id != nullptr) model.id = read.info.id;
    for (const PinInfo &pin : instance.pins()) {
        PinModel p;
        p.index = pin.index;
        p.datatype = pin.datatype;
        p.direction = pin.direction;
        p.name = trimmed(pin.name);
        if (pin.datatype == DT_FSAMPLE && pin.direction == DR_OUT) {
            model.outputs.push_back(pin.index);
        } else if (pin.datatype == DT_FSAMPLE && pin.direction == DR_IN) {
            // The panel offers -10 V to 10 V, a gate or a time scale from 0 V.
            if (p.name == "Gate In" || p.name == "Rate Scale (Secs)") p.panelLow = 0.0f;
            if (p.name == "Gate In") model.gate = pin.index;
            model.signalInputs.push_back(pin.index);
        } else if (pin.datatype == DT_ENUM && pin.direction == DR_IN) {
            p.enumValues = enumValues(pin.typeDetail);
            // An enum input thus has at least one value, 0, even when its list text yields none.
            if (p.enumValues.empty()) p.enumValues.push_back(0);
            model.enumInputs.push_back(pin.index);
        }
        model.pins.push_back(p);
    }
    model.envelope = isEnvelopeModule(model.id, instance.pins());
    model.vca = model::isVcaModule(model.id, instance.pins());
    return model;
}

int32_t ModuleModel::find(const std::string &name) const {
    for (const PinModel &p : pins)
        if (p.name == name) return p.index;
    return -1;
}

} // namespace pxhost::validate
