/*
 * Keeps the registered models sorted by id, and apart from them at most one model preferred for
 * the run. Both live in function statics that own them, and callers get plain pointers and
 * references. A lookup asks the preferred model first and falls back to the sorted list when it
 * does not describe the module.
 */
#include "pxhost/model/reference_model.h"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace pxhost::model {
namespace {

// A function's static, so that it exists before the first registration
// whatever the order the objects are initialised in.
std::vector<std::unique_ptr<ReferenceModel>> &registry() {
    static std::vector<std::unique_ptr<ReferenceModel>> models;
    return models;
}

// The model given for this run, if any.
std::unique_ptr<ReferenceModel> &preferred() {
    static std::unique_ptr<ReferenceModel> model;
    return model;
}

} // namespace

std::string describeSample(float x) {
    char text[64];
    // Nine significant digits tell any two floats apart: 0.1f reads "0.100000001 (0x3dcccccd)".
    // The bits also tell NaNs from one another.
    std::snprintf(text, sizeof text, "%.9g (0x%08x)", static_cast<double>(x), std::bit_cast<uint32_t>(x));
    return text;
}

bool registerReferenceModel(std::unique_ptr<ReferenceModel> model) {
    auto &models = registry();
    // The place is found before the model is moved from. Models with equal ids stay in the order
    // they were registered, and the first that fits is found.
    const auto at = std::upper_bound(models.begin(), models.end(), model->moduleId(),
                                     [](std::string_view id, const auto &m) { return id < m->moduleId(); });
    models.insert(at, std::move(model));
    // The value gives the registration macro something to initialise its static with.
    return true;
}

const ReferenceModel &preferReferenceModel(std::unique_ptr<ReferenceModel> model) {
    // A model given earlier is destroyed here, so pointers to it must not be kept.
    preferred() = std::move(model);
    return *preferred();
}

const ReferenceModel *preferredReferenceModel() { return preferred().get(); }

std::vector<const ReferenceModel *> referenceModels() {
    std::vector<const ReferenceModel *> list;
    if (preferred()) list.push_back(preferred().get());
    for (const auto &m : registry()) list.push_back(m.get());
    return list;
}

const ReferenceModel *findReferenceModel(std::string_view id, const std::vector<PinInfo> &pins) {
    if (preferred() && preferred()->describes(id, pins)) return preferred().get();
    for (const auto &m : registry())
        if (m->describes(id, pins)) return m.get();
    return nullptr;
}

void markDisplayUnits(std::string_view id, Instance &instance) {
    const ReferenceModel *model = findReferenceModel(id, instance.pins());
    // Without a model the pins keep the units they have.
    if (model == nullptr) return;
    for (const PinInfo &pin : instance.pins()) {
        if (pin.datatype != DT_FSAMPLE) continue;
        std::string_view name = pin.name;
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (const auto unit = model->displayUnit(name)) instance.setDisplayUnit(pin.index, *unit);
    }
}

} // namespace pxhost::model
