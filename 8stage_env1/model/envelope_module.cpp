/*
 * Recognises the envelope by comparing a module's id and whole pin list with a fixed table,
 * position by position, and answers no at the first difference.
 */
#include "8stage_env1/model/envelope_module.h"

namespace pxhost::model {

bool isEnvelopeModule(std::string_view id, const std::vector<PinInfo> &pins) {
    static const char *const kPins[] = {
        "Gate In", "Sustain Point", "Release Stage", "Rate Scale (Secs)", "Overall Level", "Env Out",
        "Rate 1",  "Level 1",       "Rate 2",        "Level 2",           "Rate 3",        "Level 3",
        "Rate 4",  "Level 4",       "Rate 5",        "Level 5",           "Rate 6",        "Level 6",
        "Rate 7",  "Level 7",       "Rate 8"};
    constexpr size_t kEnvOut = 5;
    // The equal count keeps kPins[k] in range in the loop below.
    if (id != "JTB_8stageEnv1" || pins.size() != std::size(kPins)) return false;
    for (size_t k = 0; k < pins.size(); ++k) {
        // Only the view is shortened, so the pin's stored name keeps its padding.
        std::string_view name = pins[k].name;
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        const bool isEnum = k == 1 || k == 2;
        if (name != kPins[k] || pins[k].direction != (k == kEnvOut ? DR_OUT : DR_IN) ||
            pins[k].datatype != (isEnum ? DT_ENUM : DT_FSAMPLE))
            return false;
    }
    return true;
}

} // namespace pxhost::model
