// Finding a module by name as a shell finds a command: the patch's folder,
// PXHOST_MODULE_PATH, then beside pxhost, and the current folder only where
// the path names it; and the installed tree, used from elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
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

TEST_F(ModuleSearch, EachFolderOfThePathInOrderAndTheCurrentOneOnlyWhenNamed) {
    module("a/both.pxp");
    module("b/both.pxp");
    module("b/second.pxp");
    module("b/shadowed.pxp");
    module("shadowed.pxp");
    module("here_only.pxp");
    fs::create_directories(dir() / "a/second.pxp"); // a folder of that name is no module
    module("b/sub/deep.pxp");
    const std::string notHere = "exit 2: pxhost: here_only.pxp: no such module library ";
    const struct {
        const char *name;
        std::string path;
        std::string expect; // the path, or the start of the error
    } cases[] = {
        {"both.pxp", "a:b", "a/both.pxp"},
        {"both.pxp", "b:a", "b/both.pxp"},
        // Folders that do not exist, and names that are no file, are passed over.
        {"second.pxp", "nowhere:a:b", "b/second.pxp"},
        {"second.pxp", (dir() / "b").string(), (dir() / "b/second.pxp").string()},
        // What lies in the current folder is not the module unless the path
        // names that folder: as ".", or as an empty entry, as in PATH.
        {"shadowed.pxp", "b", "b/shadowed.pxp"},
        {"shadowed.pxp", "b:", "b/shadowed.pxp"},
        {"shadowed.pxp", ".:b", "./shadowed.pxp"},
        {"shadowed.pxp", ":b", "./shadowed.pxp"},
        {"shadowed.pxp", "b::a", "b/shadowed.pxp"},
        {"here_only.pxp", "a::b", "./here_only.pxp"},
        {"here_only.pxp", "a:b", notHere + "in PXHOST_MODULE_PATH (a, b) or beside pxhost ("},
        // An empty value is the variable cleared, not the current folder.
        {"here_only.pxp", "", notHere + "beside pxhost ("},
        // A name with a folder in it is a path, never searched for.
        {"sub/deep.pxp", "b", "exit 2: pxhost: sub/deep.pxp: no such module library (check the path)\n"},
        {"./both.pxp", "a", "exit 2: pxhost: ./both.pxp: no such module library (check the path)\n"},
    };
    for (const auto &c : cases) {
        const std::string got = found(c.name, c.path.c_str());
        if (c.expect.rfind("exit ", 0) == 0)
            EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.name << " in " << c.path;
        else EXPECT_EQ(got, c.expect) << c.name << " in " << c.path;
    }
    EXPECT_EQ(found("here_only.pxp", nullptr).rfind(notHere + "beside pxhost (", 0), 0u);
}

// A file in the folder pxhost is run from, named as the VCA is, is not the
// VCA: pxhost in the build tree loads the one beside it, or the one the path
// names, for a patch too; and every command says which file it loaded.
TEST_F(ModuleSearch, AModuleInTheCurrentFolderStandsInForNoOther) {
    module("vca1.pxp"); // the envelope, under the VCA's name
    const auto isTheVca = [](const std::string &path) {
        std::error_code ec;
        return fs::equivalent(path, VCA_PXP, ec);
    };
    EXPECT_TRUE(isTheVca(found("vca1.pxp", nullptr))) << found("vca1.pxp", nullptr);
    const std::string vcaFolder = fs::path(VCA_PXP).parent_path().string();
    EXPECT_TRUE(isTheVca(found("vca1.pxp", vcaFolder.c_str())));
    EXPECT_TRUE(isTheVca(found("vca1.pxp", "nowhere")));

    const Result info = run("info vca1.pxp", pxhost(nullptr));
    ASSERT_EQ(info.status, 0) << info.err;
    ASSERT_EQ(info.out.rfind("file:", 0), 0u) << info.out;
    const std::string infoFile = info.out.substr(5, info.out.find('\n') - 5);
    EXPECT_TRUE(isTheVca(infoFile.substr(infoFile.find_first_not_of(' ')))) << info.out;

    const Result validate = run("validate vca1.pxp --only module-info", pxhost(nullptr));
    EXPECT_EQ(validate.status, 0) << validate.out << validate.err;
    const std::string said = "\nmodule library: ";
    const size_t at = validate.out.find(said);
    ASSERT_NE(at, std::string::npos) << validate.out;
    const size_t from = at + said.size();
    EXPECT_TRUE(isTheVca(validate.out.substr(from, validate.out.find('\n', from) - from))) << validate.out;

    // A patch in another folder finds its modules in its own folder, then on
    // the path: never in the folder it is rendered from.
    fs::create_directories(dir() / "p");
    write("p/patch.json", R"j({"patch": 1, "frames": 64, "modules": [
        {"name": "vca", "module": "vca1.pxp"}, {"name": "env", "module": "8stage_env1.pxp"}]})j");
    const Result json = run("render p/patch.json --json", pxhost("nowhere"));
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json files = nlohmann::json::parse(json.out).at("module_files");
    ASSERT_EQ(files.size(), 2u) << files;
    EXPECT_EQ(files[0].at("instance"), "vca");
    EXPECT_TRUE(isTheVca(files[0].at("path"))) << files;
    EXPECT_EQ(files[1].at("instance"), "env");
    const Result summary = run("render p/patch.json --summary", pxhost(nullptr));
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_NE(summary.out.find("\nLoaded vca from " + files[0].at("path").get<std::string>() + ", env from "),
              std::string::npos)
        << summary.out;
    module("p/vca1.pxp");
    const Result own = run("render p/patch.json --json", pxhost(nullptr));
    ASSERT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(nlohmann::json::parse(own.out).at("module_files")[0].at("path"), "p/vca1.pxp");

    const Result single = run("render vca1.pxp --frames 64 --json", pxhost(nullptr));
    ASSERT_EQ(single.status, 0) << single.err;
    const nlohmann::json one = nlohmann::json::parse(single.out).at("module_files");
    ASSERT_EQ(one.size(), 1u) << one;
    EXPECT_TRUE(one[0].at("instance").is_null()) << one;
    EXPECT_TRUE(isTheVca(one[0].at("path"))) << one;
}

TEST_F(ModuleSearch, NotFoundSaysWhereItLooked) {
    const std::string tail = " (give its path, or add its folder to PXHOST_MODULE_PATH)\n";
    const Result set = run("info nothere.pxp", pxhost(":a::/b/c"));
    EXPECT_EQ(set.status, 2);
    EXPECT_EQ(set.err.rfind("pxhost: nothere.pxp: no such module library in PXHOST_MODULE_PATH (., a, ., /b/c) or "
                            "beside pxhost (/",
                            0),
              0u)
        << set.err;
    EXPECT_EQ(set.err.substr(set.err.size() - std::min(set.err.size(), tail.size())), tail) << set.err;

    // A long path is cut to its first folders, a long folder to its ends.
    const std::string deep = "/" + std::string(80, 'd') + "/end";
    const Result longPath = run("info nothere.pxp", pxhost(("1:2:3:4:5:" + deep + ":7:8").c_str()));
    EXPECT_NE(longPath.err.find("PXHOST_MODULE_PATH (1, 2, 3, 4, 5, /" + std::string(19, 'd') + "..." +
                                std::string(33, 'd') + "/end and 2 more)"),
              std::string::npos)
        << longPath.err;
    EXPECT_EQ(std::count(longPath.err.begin(), longPath.err.end(), '\n'), 1) << longPath.err;

    fs::create_directories(dir() / "p");
    write("p/patch.json", R"j({"patch": 1, "frames": 64, "modules": [{"name": "x", "module": "nothere.pxp"}]})j");
    const Result patch = run("render p/patch.json", pxhost("a"));
    EXPECT_EQ(patch.status, 2);
    EXPECT_EQ(patch.err.rfind("pxhost: p/patch.json: /modules/0/module: nothere.pxp: no such module library in the "
                              "patch's folder (p), in PXHOST_MODULE_PATH (a) or beside pxhost (/",
                              0),
              0u)
        << patch.err;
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
// through a link to it as well, whatever lies in that folder; the
// documentation and the examples' README are installed beside the examples.
TEST_F(ModuleSearch, TheInstalledPxhostFindsItsModuleFromAnotherFolder) {
    const fs::path prefix = m_root / "prefix";
    const Result install = run("--install '" PX_BUILD_DIR "' --prefix '" + prefix.string() + "'", "'" CMAKE_BIN "'");
    ASSERT_EQ(install.status, 0) << install.err;
    const fs::path installed = prefix / "bin/pxhost";
    fs::create_symlink(installed, dir() / "pxhost-link");
    // Files of the modules' names where it is run from stand in for neither.
    module("8stage_env1.pxp");
    module("vca1.pxp");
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
