// Finding a module by name: the current folder, PXHOST_MODULE_PATH, then the
// installation's module folder; and the installed tree, used from elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "pxhost_run.h"

namespace fs = std::filesystem;

namespace {

using pxtest::Result;

class ModuleSearch : public pxtest::PxhostRun {
protected:
    // A copy of the envelope at `name` under the work folder.
    void module(const std::string &name) const {
        fs::create_directories((dir() / name).parent_path());
        fs::copy_file(ENVELOPE_PXP, dir() / name, fs::copy_options::overwrite_existing);
    }
    // pxhost with PXHOST_MODULE_PATH set to `path`, or unset for nullptr.
    static std::string pxhost(const char *path) {
        return path == nullptr ? std::string("env -u PXHOST_MODULE_PATH '" PXHOST_BIN "'")
                               : "PXHOST_MODULE_PATH='" + std::string(path) + "' '" PXHOST_BIN "'";
    }
    // The library that `info` loaded for `name`, or its one line of error.
    std::string found(const std::string &name, const char *path) const {
        const Result r = run("info --json " + name, pxhost(path));
        if (r.status != 0) return "exit " + std::to_string(r.status) + ": " + r.err;
        return nlohmann::json::parse(r.out).at("path").get<std::string>();
    }
};

TEST_F(ModuleSearch, TheCurrentFolderThenEachFolderOfThePathInOrder) {
    module("a/both.pxp");
    module("b/both.pxp");
    module("b/second.pxp");
    module("b/shadowed.pxp");
    module("shadowed.pxp");
    fs::create_directories(dir() / "a/second.pxp"); // a folder of that name is no module
    module("b/sub/deep.pxp");
    const struct {
        const char *name;
        std::string path;
        std::string expect;
    } cases[] = {
        {"both.pxp", "a:b", "a/both.pxp"},
        {"both.pxp", "b:a", "b/both.pxp"},
        // Empty entries and folders that do not exist are passed over.
        {"second.pxp", "::nowhere:a::b:", "b/second.pxp"},
        {"second.pxp", (dir() / "b").string(), (dir() / "b/second.pxp").string()},
        // What is in the current folder is the module, as it always was.
        {"shadowed.pxp", "b", "shadowed.pxp"},
        // A name with a folder in it is a path, never searched for.
        {"sub/deep.pxp", "b", "exit 2: pxhost: sub/deep.pxp: no such module library (check the path)\n"},
        {"./both.pxp", "a", "exit 2: pxhost: ./both.pxp: no such module library (check the path)\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(found(c.name, c.path.c_str()), c.expect) << c.name << " in " << c.path;
}

TEST_F(ModuleSearch, NotFoundSaysWhereItLooked) {
    const std::string tail = " (give its path, or add its folder to PXHOST_MODULE_PATH)\n";
    const Result set = run("info nothere.pxp", pxhost(":a::/b/c:"));
    EXPECT_EQ(set.status, 2);
    EXPECT_EQ(set.err.rfind("pxhost: nothere.pxp: no such module library in the current folder, "
                            "PXHOST_MODULE_PATH (a, /b/c) or in /",
                            0),
              0u)
        << set.err;
    EXPECT_EQ(set.err.substr(set.err.size() - std::min(set.err.size(), tail.size())), tail) << set.err;
    const Result unset = run("info nothere.pxp", pxhost(nullptr));
    EXPECT_EQ(unset.err.rfind("pxhost: nothere.pxp: no such module library in the current folder or in /", 0), 0u)
        << unset.err;
    EXPECT_NE(unset.err.find("/lib/pyxwerk" + tail), std::string::npos) << unset.err;
}

// render and validate take the module where it was found, and an output
// over the found module is refused as over any input.
TEST_F(ModuleSearch, RenderAndValidateUseTheFoundModule) {
    module("mods/env.pxp");
    const Result render = run("render env.pxp --frames 100 --at '0:Gate In=10' --csv out.csv", pxhost("mods"));
    EXPECT_EQ(render.status, 0) << render.err;
    EXPECT_TRUE(fs::exists(dir() / "out.csv"));
    const Result over = run("render env.pxp --frames 10 --csv mods/env.pxp", pxhost("mods"));
    EXPECT_EQ(over.status, 2);
    EXPECT_NE(over.err.find("is the module library (mods/env.pxp)"), std::string::npos) << over.err;
    const Result validate = run("validate env.pxp --only module-info", pxhost("mods"));
    EXPECT_EQ(validate.status, 0) << validate.out << validate.err;
    EXPECT_NE(validate.out.find("PASS module-info"), std::string::npos) << validate.out;
}

// Installed under a prefix, pxhost finds its modules by name from any folder,
// through a link to it as well; the documentation and the examples' README
// are installed beside the examples.
TEST_F(ModuleSearch, TheInstalledPxhostFindsItsModuleFromAnotherFolder) {
    const fs::path prefix = m_root / "prefix";
    const Result install = run("--install '" PX_BUILD_DIR "' --prefix '" + prefix.string() + "'", "'" CMAKE_BIN "'");
    ASSERT_EQ(install.status, 0) << install.err;
    const fs::path installed = prefix / "bin/pxhost";
    fs::create_symlink(installed, dir() / "pxhost-link");
    // (Spelled so that GCC 12 sees no overlap in a string's concatenation.)
    const std::string quoted = std::string(1, '\'').append(installed.string()).append(1, '\'');
    for (const std::string &program : {quoted, std::string("./pxhost-link")}) {
        for (const char *module : {"8stage_env1.pxp", "vca1.pxp"}) {
            const Result r = run(std::string("info --json ") + module, "env -u PXHOST_MODULE_PATH " + program);
            ASSERT_EQ(r.status, 0) << program << " " << module << ": " << r.err;
            EXPECT_EQ(nlohmann::json::parse(r.out).at("path"), (prefix / PX_MODULE_INSTALL_DIR / module).string());
        }
    }
    const fs::path doc = prefix / PX_DOC_INSTALL_DIR;
    for (const fs::path &file : {doc / "README.md", doc / "docs/pins.md", doc / "docs/pxhost.md",
                                 prefix / PX_SHARE_INSTALL_DIR / "examples/README.md"})
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
}

} // namespace
