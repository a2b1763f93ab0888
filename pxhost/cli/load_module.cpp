#include "pxhost/cli/load_module.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "pxhost/core/errors.h"

namespace pxhost::cli {
namespace {

// What this pxhost can load, in the terms of the file headers.
#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif
#if defined(__x86_64__) || defined(_M_X64)
constexpr uint16_t kElfMachine = 62;    // EM_X86_64
constexpr uint16_t kPeMachine = 0x8664; // IMAGE_FILE_MACHINE_AMD64
#elif defined(__i386__) || defined(_M_IX86)
constexpr uint16_t kElfMachine = 3;     // EM_386
constexpr uint16_t kPeMachine = 0x14c;  // IMAGE_FILE_MACHINE_I386
#elif defined(__aarch64__)
constexpr uint16_t kElfMachine = 183;   // EM_AARCH64
constexpr uint16_t kPeMachine = 0xaa64; // IMAGE_FILE_MACHINE_ARM64
#else
constexpr uint16_t kElfMachine = 0;
constexpr uint16_t kPeMachine = 0;
#endif
constexpr int kPointerBits = static_cast<int>(sizeof(void *) * 8);

uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

std::string elfMachineName(uint16_t machine, int bits) {
    switch (machine) {
    case 3: return "32-bit x86";
    case 62: return "64-bit x86-64";
    case 40: return "32-bit ARM";
    case 183: return "64-bit ARM";
    default: return std::to_string(bits) + "-bit (machine " + std::to_string(machine) + ")";
    }
}

std::string peMachineName(uint16_t machine) {
    switch (machine) {
    case 0x14c: return "32-bit";
    case 0x8664: return "64-bit x86-64";
    case 0xaa64: return "64-bit ARM";
    default: return "machine 0x" + std::to_string(machine);
    }
}

std::string thisHost() {
    return kWindows ? "this pxhost.exe loads " + std::to_string(kPointerBits) + "-bit Windows modules"
                    : "this pxhost loads " + std::to_string(kPointerBits) + "-bit Linux libraries";
}

// Why a readable file is no library this pxhost can load, from its header
// alone, or "" when the header matches this machine and the loader is to
// decide. The loader's own words for a foreign file ("wrong ELF class",
// "file too short", a Windows error number) do not say what to do.
std::string foreignReason(const unsigned char *h, size_t n) {
    if (n == 0) return "an empty file, not a module library";
    if (n >= 20 && h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F') {
        const int bits = h[4] == 1 ? 32 : h[4] == 2 ? 64 : 0;
        const bool little = h[5] == 1;
        const uint16_t type = little ? le16(h + 16) : static_cast<uint16_t>((h[16] << 8) | h[17]);
        const uint16_t machine = little ? le16(h + 18) : static_cast<uint16_t>((h[18] << 8) | h[19]);
        const std::string what = "a " + elfMachineName(machine, bits) + " Linux library";
        if (kWindows) return what + ": run it with the Linux pxhost, not pxhost.exe";
        if (type == 1) return "an object file (.o), not a linked module library: link it as a shared library";
        if (machine != kElfMachine || bits != kPointerBits) return what + ": " + thisHost() + "; build the module for this machine";
        return "";
    }
    if (n >= 2 && h[0] == 'M' && h[1] == 'Z') {
        if (n < 64) return "a truncated Windows file, not a module library";
        const uint32_t pe = le32(h + 60);
        if (pe > n - 6 || std::memcmp(h + pe, "PE\0\0", 4) != 0)
            return "a DOS program or a damaged Windows file, not a module library";
        const uint16_t machine = le16(h + pe + 4);
        const std::string what = "a " + peMachineName(machine) + " Windows module";
        if (!kWindows) {
            if (machine == 0x14c) return what + ": run it with pxhost.exe under Wine (make build-windows builds build/win32/pxhost.exe)";
            return what + ": " + thisHost();
        }
        if (machine != kPeMachine) return what + ": " + thisHost();
        return "";
    }
    if (n >= 4 && ((h[0] == 0xcf || h[0] == 0xce) && h[1] == 0xfa && h[2] == 0xed && h[3] == 0xfe))
        return "a macOS library: " + thisHost();
    return std::string("neither a Linux (ELF) nor a Windows (PE) library, not a module library");
}

} // namespace

void checkModuleFile(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec == std::errc::too_many_symbolic_link_levels)
        throw UsageError(path + ": a loop of symbolic links (a link that leads back to itself), not a module library");
    if (!fs::exists(status)) throw UsageError(path + ": no such module library (check the path)");
    if (fs::is_directory(status)) throw UsageError(path + ": is a folder, not a module library");
    if (fs::is_fifo(status)) throw UsageError(path + ": is a FIFO (named pipe), not a module library");
    if (fs::is_character_file(status) || fs::is_block_file(status))
        throw UsageError(path + ": is a device, not a module library");
    if (!fs::is_regular_file(status)) throw UsageError(path + ": is not a regular file, not a module library");
}

ModuleLibrary loadModule(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    checkModuleFile(path);

    // Read the header first: the loader names neither a missing permission
    // nor a module of another platform in words a user can act on.
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        const int error = errno;
        if (error == EACCES || error == EPERM)
            throw UsageError(path + ": cannot read the module library: permission denied (chmod +r it)");
        throw UsageError(path + ": cannot read the module library: " + std::strerror(error));
    }
    unsigned char header[4096];
    const size_t got = std::fread(header, 1, sizeof header, file);
    std::fclose(file);
    const std::string foreign = foreignReason(header, got);
    if (!foreign.empty()) throw UsageError(path + ": " + foreign);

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
