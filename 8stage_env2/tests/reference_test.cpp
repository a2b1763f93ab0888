// The module library against its plain model, through the validator's
// matches-reference check (random pins, curves, loops, gates and block
// splits), with seeds of its own; and a module that forgets "Curve 3"
// fails it.
#include <gtest/gtest.h>

#include <string>

#include "pxhost/validate/validate.h"

namespace {

namespace v = pxhost::validate;

v::CheckResult reference(const char *path, uint64_t seed) {
    v::Options options;
    options.seed = seed;
    options.iterations = 12;
    options.only = {"matches-reference"};
    options.isolate = false;
    const std::vector<v::Report> reports = v::runChecks(path, options);
    EXPECT_EQ(reports.size(), 1u);
    return reports.empty() ? v::CheckResult{} : reports.front().result;
}

TEST(Envelope2Reference, TheModuleMatchesTheModel) {
    for (uint64_t seed : {2u, 3u, 4u}) {
        const v::CheckResult r = reference(PX_ENVELOPE2_LIBRARY, seed);
        EXPECT_EQ(r.status, v::CheckResult::Pass) << "seed " << seed << ": " << r.message;
        EXPECT_GT(r.stats.frames, 500000u);
    }
}

TEST(Envelope2Reference, AForgottenCurveFails) {
    const v::CheckResult r = reference(PX_FORGETFUL_ENVELOPE2, 2);
    EXPECT_EQ(r.status, v::CheckResult::Fail);
    EXPECT_NE(r.message.find("where the reference"), std::string::npos) << r.message;
}

} // namespace
