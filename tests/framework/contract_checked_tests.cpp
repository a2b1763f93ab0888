// With the checks on, each broken contract is reported once, with the
// expression as written, the framework source and a line that holds the
// check, and the framework goes on.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "contract_cases.h"
#include "test_module.h"

namespace {

std::string sourceLine(const std::string &source, int line) {
    // "px_sdk2/PXPin" is PXPin.cpp in the framework's folder.
    const std::string file = std::string(PX_SDK2_DIR) + source.substr(source.find('/')) + ".cpp";
    std::ifstream in(file);
    std::string text;
    for (int i = 0; i < line && std::getline(in, text); ++i) {}
    return text;
}

class CheckedContract : public testing::TestWithParam<pxtest::ContractCase> {};

TEST_P(CheckedContract, ReportsOnceAndGoesOn) {
    const pxtest::ContractCase &c = GetParam();
    pxtest::AssertCapture capture;
    c.run();
    ASSERT_EQ(capture.reports.size(), 1u);
    const auto &report = capture.reports[0];
    EXPECT_EQ(report.expression, c.expression);
    EXPECT_EQ(report.source, c.source);
    EXPECT_NE(sourceLine(report.source, report.line).find("PX_ASSERT"), std::string::npos)
        << report.source << ":" << report.line;
}

INSTANTIATE_TEST_SUITE_P(Framework, CheckedContract, testing::ValuesIn(pxtest::contractCases()),
                         [](const auto &testInfo) { return testInfo.param.name; });

} // namespace
