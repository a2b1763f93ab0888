// The registry of plain models that the validator, the plot and the
// summary ask: every model linked into a program that links the validator
// is in it (a registration the linker dropped would leave its module
// unmodelled and its matches-reference skipped), and a model is found by
// the module's id and its pins together.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pxhost/core/instance.h"
#include "pxhost/core/module_library.h"
#include "pxhost/model/reference_model.h"

namespace {

using pxhost::model::findReferenceModel;
using pxhost::model::referenceModels;

TEST(ReferenceRegistry, HoldsOurModelsInTheOrderOfTheirIds) {
    std::vector<std::string> ids;
    for (const auto *m : referenceModels()) ids.emplace_back(m->moduleId());
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    for (const char *id : {"JTB_8stageEnv1", "JTB_Vca1"})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
}

TEST(ReferenceRegistry, FindsAModelByIdAndPinsTogether) {
    struct Case {
        const char *library;
        const char *id;       // given with the library's pins
        const char *expected; // the model found, or null
    };
    const Case cases[] = {
        {ENVELOPE_PXP, "JTB_8stageEnv1", "JTB_8stageEnv1"},
        {VCA_PXP, "JTB_Vca1", "JTB_Vca1"},
        {ENVELOPE_PXP, "JTB_Vca1", nullptr},       // the VCA's id on the envelope's pins
        {VCA_PXP, "JTB_8stageEnv1", nullptr},      // and the other way round
        {ENVELOPE_PXP, "JTB_8stageEnv2", nullptr}, // the same pins under another id
        {ENVELOPE_PXP, "", nullptr},
    };
    for (const Case &c : cases) {
        const pxhost::ModuleLibrary library = pxhost::ModuleLibrary::load(c.library);
        pxhost::Instance instance(library);
        const auto *found = findReferenceModel(c.id, instance.pins());
        if (c.expected == nullptr) {
            EXPECT_EQ(found, nullptr) << c.library << " as " << c.id;
        } else {
            ASSERT_NE(found, nullptr) << c.library << " as " << c.id;
            EXPECT_EQ(found->moduleId(), c.expected);
        }
    }
}

} // namespace
