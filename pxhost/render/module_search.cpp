#include "pxhost/render/module_search.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "pxhost/core/errors.h"
#include "pxhost/core/pin_text.h"

// The module folder relative to the folder pxhost is installed in, as the
// install rules lay them out (bin/ and lib/pyxwerk/ under one prefix; on
// Windows modules/ beside bin/).
#ifndef PXHOST_MODULE_DIR_FROM_BIN
#if defined(_WIN32)
#define PXHOST_MODULE_DIR_FROM_BIN "../modules"
#else
#define PXHOST_MODULE_DIR_FROM_BIN "../lib/pyxwerk"
#endif
#endif

namespace pxhost::render {

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr char kListSeparator = ';';
#else
constexpr char kListSeparator = ':';
#endif

// Past these the error line names the first folders and counts the rest.
constexpr size_t kMaxListedFolders = 6;
constexpr size_t kMaxFolderText = 60;

bool namesAFolder(const std::string &given) {
#if defined(_WIN32)
    return given.find_first_of("/\\:") != std::string::npos;
#else
    return given.find('/') != std::string::npos;
#endif
}

bool isRegularFile(const fs::path &path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

bool isLinkLoop(const fs::path &path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return false;
    (void)fs::status(path, ec);
    return ec == std::errc::too_many_symbolic_link_levels;
}

// The variable's folders in order. As in PATH, an empty entry (a leading or
// trailing separator, or two together) is the current folder; an empty
// value is the variable cleared, and names none.
std::vector<std::string> folders(const std::string &list) {
    std::vector<std::string> out;
    if (list.empty()) return out;
    size_t begin = 0;
    while (begin <= list.size()) {
        size_t end = list.find(kListSeparator, begin);
        if (end == std::string::npos) end = list.size();
        out.push_back(end > begin ? list.substr(begin, end - begin) : ".");
        begin = end + 1;
    }
    return out;
}

std::string shortened(const std::string &folder) {
    if (folder.size() <= kMaxFolderText) return folder;
    const size_t head = 20, tail = kMaxFolderText - head - 3;
    return folder.substr(0, head) + "..." + folder.substr(folder.size() - tail);
}

std::string listed(const std::vector<std::string> &items) {
    std::string out;
    for (size_t i = 0; i < items.size() && i < kMaxListedFolders; ++i)
        out += (i == 0 ? "" : ", ") + shortened(items[i]);
    if (items.size() > kMaxListedFolders) out += " and " + std::to_string(items.size() - kMaxListedFolders) + " more";
    return out;
}

std::string joined(const std::vector<std::string> &items, const char *separator, const char *last) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : i + 1 == items.size() ? last : separator) + items[i];
    return out;
}

} // namespace

std::string findModule(const std::string &given, const ModuleSearchPath &where) {
    if (given.empty()) return given;
    if (namesAFolder(given)) {
        const fs::path path(given);
        if (where.patchFolder && !where.patchFolder->empty() && path.is_relative())
            return (fs::path(*where.patchFolder) / path).string();
        return given;
    }
    std::vector<std::string> searched;
    if (where.patchFolder) searched.push_back(where.patchFolder->empty() ? "." : *where.patchFolder);
    const std::vector<std::string> variable = where.variable ? folders(*where.variable) : std::vector<std::string>{};
    searched.insert(searched.end(), variable.begin(), variable.end());
    searched.insert(searched.end(), where.besidePxhost.begin(), where.besidePxhost.end());
    for (const std::string &folder : searched) {
        const fs::path candidate = fs::path(folder) / given;
        // A loop of links is taken, so that loading it says what is wrong
        // with it rather than that nothing is there.
        if (isRegularFile(candidate) || isLinkLoop(candidate)) return candidate.string();
    }

    std::vector<std::string> places;
    if (where.patchFolder) places.push_back("in the patch's folder (" + shortened(searched.front()) + ")");
    if (!variable.empty()) places.push_back("in " + std::string(kModulePathVariable) + " (" + listed(variable) + ")");
    if (!where.besidePxhost.empty()) places.push_back("beside pxhost (" + listed(where.besidePxhost) + ")");
    const std::string hint = std::string(" (give its path, or add its folder to ") + kModulePathVariable + ")";
    if (places.empty())
        throw UsageError(shortName(given) + ": no such module library: no folder to look for it in" + hint);
    throw UsageError(shortName(given) + ": no such module library " + joined(places, ", ", " or ") + hint);
}

std::string findModule(const std::string &given, const std::optional<std::string> &patchFolder) {
    ModuleSearchPath where;
    where.patchFolder = patchFolder;
    if (const char *variable = std::getenv(kModulePathVariable)) where.variable = variable;
    where.besidePxhost = pxhostModuleFolders();
    return findModule(given, where);
}

std::vector<std::string> pxhostModuleFolders() try {
    std::error_code ec;
    fs::path executable;
#if defined(_WIN32)
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(sizeof buffer / sizeof buffer[0]));
    if (n == 0 || n >= sizeof buffer / sizeof buffer[0]) return {};
    executable = fs::path(std::wstring(buffer, n));
#elif defined(__linux__)
    executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
#else
    return {};
#endif
    // A link to pxhost (in ~/bin, say) still finds the tree it is from.
    const fs::path real = fs::weakly_canonical(executable, ec);
    if (!ec) executable = real;
    const fs::path own = executable.parent_path().lexically_normal();
    const fs::path installed = (own / PXHOST_MODULE_DIR_FROM_BIN).lexically_normal();
    std::vector<std::string> out{own.string()};
    if (installed != own) out.push_back(installed.string());
    return out;
} catch (const std::exception &) {
    // A location the narrow strings cannot spell: search without it.
    return {};
}

} // namespace pxhost::render
