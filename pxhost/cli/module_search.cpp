/*
 * Turns the module argument into a path that can be opened, or throws UsageError naming the places
 * searched. The one-argument findModule gathers the environment variable and the installation's
 * folder, then hands both to the three-argument one, which reads no process state itself beyond
 * the file system. The first match wins, so the variable's folders take precedence over the
 * installation's.
 */
#include "pxhost/cli/module_search.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "pxhost/core/errors.h"

// The module folder relative to the folder pxhost is installed in, as the
// install rules lay them out (bin/ and lib/pyxwerk/ under one prefix).
#ifndef PXHOST_MODULE_DIR_FROM_BIN
#define PXHOST_MODULE_DIR_FROM_BIN "../lib/pyxwerk"
#endif

namespace pxhost::cli {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr char kListSeparator = ';';
#else
constexpr char kListSeparator = ':';
#endif

// On Windows a colon counts too, so a drive-relative name such as C:env.pxp is taken as a path and
// not searched for.
bool namesAFolder(const std::string &given) {
#if defined(_WIN32)
    return given.find_first_of("/\\:") != std::string::npos;
#else
    return given.find('/') != std::string::npos;
#endif
}

// Follows links. A path that is missing or can't be examined gives false instead of throwing, so
// the search moves on to the next folder.
bool isRegularFile(const fs::path &path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

// The variable's folders in order; empty entries name nothing (the current
// folder is looked in first anyway).
std::vector<std::string> folders(const std::string &list) {
    std::vector<std::string> out;
    size_t begin = 0;
    // With ':' as separator, "a::b" gives a at 0, skips the empty entry at 2, gives b at 3, then
    // begin becomes 5, past the size of 4, and the loop ends.
    while (begin <= list.size()) {
        size_t end = list.find(kListSeparator, begin);
        if (end == std::string::npos) end = list.size();
        if (end > begin) out.push_back(list.substr(begin, end - begin));
        begin = end + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string> &items, const char *separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : separator) + items[i];
    return out;
}

} // namespace

std::string findModule(const std::string &given, const std::optional<std::string> &modulePath,
                       const std::string &installFolder) {
    std::error_code ec;
    // symlink_status doesn't follow links, so even a dangling link in the current folder ends the
    // search here.
    if (given.empty() || namesAFolder(given) || fs::exists(fs::symlink_status(given, ec))) return given;
    const std::vector<std::string> searched = modulePath ? folders(*modulePath) : std::vector<std::string>{};
    for (const std::string &folder : searched)
        if (isRegularFile(fs::path(folder) / given)) return (fs::path(folder) / given).string();
    if (!installFolder.empty() && isRegularFile(fs::path(installFolder) / given))
        return (fs::path(installFolder) / given).string();

    std::vector<std::string> where{"the current folder"};
    if (!searched.empty()) where.push_back(std::string(kModulePathVariable) + " (" + joined(searched, ", ") + ")");
    if (!installFolder.empty()) where.push_back(installFolder);
    // The list holds at least the current folder, so back() is valid; the last place is split off
    // to be joined with "or in".
    const std::string last = where.back();
    where.pop_back();
    throw UsageError(given + ": no such module library in " + joined(where, ", ") + (where.empty() ? "" : " or in ") +
                     last + " (give its path, or add its folder to " + kModulePathVariable + ")");
}

std::string findModule(const std::string &given) {
    const char *variable = std::getenv(kModulePathVariable);
    return findModule(given, variable ? std::optional<std::string>(variable) : std::nullopt, installedModuleFolder());
}

std::string installedModuleFolder() try {
    std::error_code ec;
    fs::path executable;
#if defined(_WIN32)
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(sizeof buffer / sizeof buffer[0]));
    // A full buffer means the path was cut short, so it counts as unknown.
    if (n == 0 || n >= sizeof buffer / sizeof buffer[0]) return "";
    executable = fs::path(std::wstring(buffer, n));
#elif defined(__linux__)
    executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "";
#else
    return "";
#endif
    // A link to pxhost (in ~/bin, say) still finds the installation it is from.
    const fs::path real = fs::weakly_canonical(executable, ec);
    if (!ec) executable = real;
    // For example, /opt/px/bin/pxhost gives /opt/px/lib/pyxwerk. The folder's existence isn't
    // checked here.
    return (executable.parent_path() / PXHOST_MODULE_DIR_FROM_BIN).lexically_normal().string();
} catch (const std::exception &) {
    // A location the narrow strings cannot spell: search without it.
    return "";
}

} // namespace pxhost::cli
