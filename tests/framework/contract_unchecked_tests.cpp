// Built against the framework without its checks: the same broken contracts
// report nothing, and the framework behaves as it does after a report.
#include <gtest/gtest.h>

#include "contract_cases.h"
#include "test_module.h"

namespace {

class UncheckedContract : public testing::TestWithParam<pxtest::ContractCase> {};

TEST_P(UncheckedContract, ReportsNothingAndGoesOn) {
    pxtest::AssertCapture capture;
    GetParam().run();
    EXPECT_TRUE(capture.reports.empty());
}

INSTANTIATE_TEST_SUITE_P(Framework, UncheckedContract, testing::ValuesIn(pxtest::contractCases()),
                         [](const auto &testInfo) { return testInfo.param.name; });

} // namespace
