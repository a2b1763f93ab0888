// pxhost run as a user runs it, for the tests of the binary: a folder per
// test as the current folder, with stdout and stderr kept outside it, so
// that the folder shows exactly the files the run left.
#ifndef TESTS_CLI_PXHOST_RUN_H
#define TESTS_CLI_PXHOST_RUN_H

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pxtest {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct Result {
    int status = -1; // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string out, err;
};

class PxhostRun : public ::testing::Test {
protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
        m_root = fs::temp_directory_path() / ("pxhost-test-" + std::to_string(::getpid())) / name;
        fs::remove_all(m_root);
        fs::create_directories(m_root / "work");
    }
    // A failed test's files stay for a look; otherwise the folder goes, and
    // the process's own folder with it once it is empty.
    void TearDown() override {
        if (HasFailure()) return;
        fs::remove_all(m_root);
        std::error_code notEmpty;
        fs::remove(m_root.parent_path(), notEmpty);
    }

    fs::path dir() const { return m_root / "work"; }
    void write(const std::string &name, const std::string &bytes) const {
        std::ofstream(dir() / name, std::ios::binary) << bytes;
    }
    std::string read(const std::string &name) const { return slurp(dir() / name); }

    // `args` is shell text after the program, which is pxhost unless named.
    Result run(const std::string &args, const std::string &program = "'" PXHOST_BIN "'") const {
        const std::string command = "cd '" + dir().string() + "' && " + program + " " + args + " >'" +
                                    (m_root / "stdout").string() + "' 2>'" + (m_root / "stderr").string() + "'";
        const int raw = std::system(command.c_str());
        Result r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = slurp(m_root / "stdout");
        r.err = slurp(m_root / "stderr");
        return r;
    }

    fs::path m_root;
};

} // namespace pxtest

#endif
