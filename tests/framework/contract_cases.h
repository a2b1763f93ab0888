// The framework's contract checks, one case each: the call that breaks the
// contract and what must hold after it, with or without the check. The
// checked and the unchecked test executables run the same cases.
#ifndef TESTS_FRAMEWORK_CONTRACT_CASES_H
#define TESTS_FRAMEWORK_CONTRACT_CASES_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace pxtest {

struct ContractCase {
    std::string name;
    std::string expression; // as the report gives it
    std::string source;     // px_sdk2/PXModule_base or px_sdk2/PXPin
    // Breaks the contract once, then checks (with gtest) that the framework
    // went on as it should.
    std::function<void()> run;
};

std::vector<ContractCase> contractCases();

inline void PrintTo(const ContractCase &c, std::ostream *os) { *os << c.name; }

} // namespace pxtest

#endif
