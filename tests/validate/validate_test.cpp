// The validator held to its word: each broken fixture fails the check for
// its fault, naming the seed and frame; our envelope passes every check; a
// crash or a hang in one check still lets the others report.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "pxhost/validate/validate.h"

namespace {

using pxhost::ModuleLibrary;
namespace v = pxhost::validate;

std::map<std::string, v::CheckResult> run(const char *path, v::Options options) {
    const ModuleLibrary library = ModuleLibrary::load(path);
    std::map<std::string, v::CheckResult> results;
    for (const v::Report &r : v::runChecks(library, options)) results[r.check->name] = r.result;
    return results;
}

std::string describe(const std::map<std::string, v::CheckResult> &results) {
    std::string all;
    for (const auto &[name, r] : results)
        all += name + (r.status == v::CheckResult::Pass ? " PASS" : r.status == v::CheckResult::Skip ? " SKIP " : " FAIL ") +
               r.message + "\n";
    return all;
}

TEST(Validator, OurEnvelopePassesEveryCheck) {
    v::Options options;
    options.seed = 20240607;
    options.iterations = 6;
    const auto results = run(ENVELOPE_PXP, options);
    ASSERT_EQ(results.size(), v::checks().size());
    for (const auto &[name, r] : results) EXPECT_EQ(r.status, v::CheckResult::Pass) << describe(results);
}

struct BrokenCase {
    const char *fixture;
    const char *path;
    const char *check;
    const char *says; // part of the failure message
};

class BrokenFixture : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenFixture, FailsTheMatchingCheckWithSeedAndFrame) {
    const BrokenCase &c = GetParam();
    v::Options options;
    options.seed = 77;
    options.iterations = 3;
    options.only = {c.check, "module-info", "pin-descriptions"};
    const auto results = run(c.path, options);
    const v::CheckResult &r = results.at(c.check);
    ASSERT_EQ(r.status, v::CheckResult::Fail) << describe(results);
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("seed 77"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("at frame "), std::string::npos) << r.message;
    // The fault is in processing; the library-level checks still pass.
    EXPECT_EQ(results.at("module-info").status, v::CheckResult::Pass) << describe(results);
    EXPECT_EQ(results.at("pin-descriptions").status, v::CheckResult::Pass) << describe(results);

    // The same seed finds the same fault at the same frame.
    options.only = {c.check};
    EXPECT_EQ(run(c.path, options).at(c.check).message, r.message);
}

INSTANTIATE_TEST_SUITE_P(
    Validator, BrokenFixture,
    ::testing::Values(BrokenCase{"overrun", OVERRUN_PXP, "process-writes-own-frames", "which the call does not own"},
                      BrokenCase{"restless", RESTLESS_PXP, "sleep-buffer-constant", "asked for sleep after only"},
                      BrokenCase{"nan", NAN_PXP, "finite-output-and-rest", "nan (0x"}),
    [](const auto &param) { return std::string(param.param.fixture); });

TEST(Validator, ACrashOrAHangFailsItsCheckAndTheOthersStillRun) {
    v::Options options;
    options.seed = 5;
    options.iterations = 3;
    options.sessionSeconds = 2;
    options.only = {"module-info", "hostile-inputs", "patch-store-rule"};
    auto results = run(FRAGILE_PXP, options);
    ASSERT_EQ(results.size(), 3u);
    const v::CheckResult &hostile = results.at("hostile-inputs");
    ASSERT_EQ(hostile.status, v::CheckResult::Fail) << describe(results);
    // A NaN gate crashes it (a signal, or a sanitizer's report and exit), an
    // infinite one hangs it, whichever comes first in the session.
    const bool crashed = hostile.message.find("crashed with signal") != std::string::npos ||
                         hostile.message.find("ended with status") != std::string::npos;
    const bool hung = hostile.message.find("hung") != std::string::npos;
    EXPECT_TRUE(crashed || hung) << hostile.message;
    EXPECT_NE(hostile.message.find("--seed 5 --only hostile-inputs"), std::string::npos) << hostile.message;
    EXPECT_EQ(results.at("module-info").status, v::CheckResult::Pass);
    EXPECT_EQ(results.at("patch-store-rule").status, v::CheckResult::Pass);
}

TEST(Validator, TheReferenceCheckSkipsOtherModules) {
    v::Options options;
    options.only = {"matches-reference"};
    const v::CheckResult r = run(NAN_PXP, options).at("matches-reference");
    EXPECT_EQ(r.status, v::CheckResult::Skip);
    EXPECT_NE(r.message.find("JTB_8stageEnv1"), std::string::npos);
}

#ifdef PXHOST_BIN
// The command line as a user sees it: lines, totals and exit status.
struct Outcome {
    int status;
    std::string out;
};

Outcome pxhost(const std::string &arguments) {
    const std::string command = std::string(PXHOST_BIN) + " " + arguments + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    Outcome o{-1, {}};
    if (pipe == nullptr) return o;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) o.out.append(buffer, n);
    const int raw = pclose(pipe);
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return o;
}

std::string lastLine(const std::string &text, const char *notStarting = "pxhost:") {
    std::string last;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(from, end - from);
        if (!line.empty() && line.rfind(notStarting, 0) != 0) last = line;
        from = end + 1;
    }
    return last;
}

TEST(ValidateCommand, PrintsOneLinePerCheckAndTheTotals) {
    Outcome good = pxhost(std::string("validate ") + ENVELOPE_PXP + " --iterations 2 --seed 3 --only module-info,clock-wrap");
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_NE(good.out.find("PASS module-info\nPASS clock-wrap\n"), std::string::npos) << good.out;
    EXPECT_EQ(lastLine(good.out), "2 passed, 0 failed") << good.out;

    Outcome bad = pxhost(std::string("validate ") + NAN_PXP + " --iterations 2 --only finite-output-and-rest,matches-reference");
    EXPECT_EQ(bad.status, 1) << bad.out;
    EXPECT_NE(bad.out.find("FAIL finite-output-and-rest: "), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("SKIP matches-reference: "), std::string::npos) << bad.out;
    EXPECT_EQ(lastLine(bad.out), "0 passed, 1 failed") << bad.out;
}

TEST(ValidateCommand, BadInputIsOneLineAndStatusTwo) {
    const struct {
        std::string arguments, says;
    } cases[] = {
        {"validate /nonexistent/module.pxp", "no such module library"},
        {std::string("validate ") + ENVELOPE_PXP + " --only no-such-check", "no check named 'no-such-check'"},
        {std::string("validate ") + ENVELOPE_PXP + " --iterations 0", "iterations"},
        {std::string("validate ") + ENVELOPE_PXP + " --seed banana", "seed"},
    };
    for (const auto &c : cases) {
        const Outcome o = pxhost(c.arguments);
        EXPECT_EQ(o.status, 2) << c.arguments << "\n" << o.out;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "more than one line: " << o.out;
    }
}
#endif

} // namespace
