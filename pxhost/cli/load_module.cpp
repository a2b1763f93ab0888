#include "pxhost/cli/load_module.h"

#include <filesystem>
#include <system_error>

#include "pxhost/cli/cli_errors.h"

namespace pxhost::cli {

ModuleLibrary loadModule(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) throw UsageError(path + ": no such module library");
    if (fs::is_directory(status)) throw UsageError(path + ": is a folder, not a module library");
    // Without a folder in it, the loader would search the system's library
    // path instead of opening the file that is here.
    const std::string explicitPath = fs::absolute(path, ec).string();
    try {
        return ModuleLibrary::load(ec ? path : explicitPath);
    } catch (const LoadError &e) {
        std::string why = e.what();
        // The loader's reasons repeat the path; say it once, as given.
        for (const std::string &prefix : {explicitPath + ": ", path + ": "})
            while (why.rfind(prefix, 0) == 0) why = why.substr(prefix.size());
        if (why.rfind("not a module library", 0) == 0) throw UsageError(path + ": " + why);
        throw UsageError(path + ": not a loadable module library: " + why);
    }
}

} // namespace pxhost::cli
