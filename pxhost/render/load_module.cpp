#include "pxhost/render/load_module.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "pxhost/core/errors.h"
#include "pxhost/core/pin_text.h"

namespace pxhost::render {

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
constexpr const char *kMachineName = "64-bit x86-64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr uint16_t kElfMachine = 3;    // EM_386
constexpr uint16_t kPeMachine = 0x14c; // IMAGE_FILE_MACHINE_I386
constexpr const char *kMachineName = "32-bit x86";
#elif defined(__aarch64__)
constexpr uint16_t kElfMachine = 183;   // EM_AARCH64
constexpr uint16_t kPeMachine = 0xaa64; // IMAGE_FILE_MACHINE_ARM64
constexpr const char *kMachineName = "64-bit ARM";
#else
constexpr uint16_t kElfMachine = 0;
constexpr uint16_t kPeMachine = 0;
constexpr const char *kMachineName = "this machine's";
#endif
constexpr int kPointerBits = static_cast<int>(sizeof(void *) * 8);

uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The ELF machines a module might be built for, with the classes and byte
// orders each one comes in: a header that pairs them otherwise was damaged
// (a flipped class byte, say), whatever its other fields claim.
struct ElfMachine {
    uint16_t code;
    const char *name;
    const char *name32; // nullptr: never 32-bit
    const char *name64; // nullptr: never 64-bit
    bool little, big;
};
constexpr ElfMachine kElfMachines[] = {
    {3, "x86", "32-bit x86", nullptr, true, false},
    // x32, the 32-bit ABI of x86-64, has 32-bit headers.
    {62, "x86-64", "32-bit x86-64 (x32)", "64-bit x86-64", true, false},
    {40, "ARM", "32-bit ARM", nullptr, true, true},
    {183, "64-bit ARM", nullptr, "64-bit ARM", true, true},
    {8, "MIPS", "32-bit MIPS", "64-bit MIPS", true, true},
    {20, "PowerPC", "32-bit PowerPC", nullptr, false, true},
    {21, "64-bit PowerPC", nullptr, "64-bit PowerPC", true, true},
    {22, "IBM Z", "31-bit IBM Z", "64-bit IBM Z", false, true},
    {243, "RISC-V", "32-bit RISC-V", "64-bit RISC-V", true, false},
    {258, "LoongArch", "32-bit LoongArch", "64-bit LoongArch", true, false},
};

std::string peMachineName(uint16_t machine) {
    switch (machine) {
    case 0x14c: return "32-bit";
    case 0x8664: return "64-bit x86-64";
    case 0xaa64: return "64-bit ARM";
    default: return "machine 0x" + std::to_string(machine);
    }
}

std::string thisHost() {
    return kWindows ? std::string("this pxhost.exe loads ") + kMachineName + " Windows modules"
                    : std::string("this pxhost loads ") + kMachineName + " Linux libraries";
}

// What an ELF header says it is, or why it cannot be what it says: only a
// header whose fields agree with each other is described by them.
struct ElfHeader {
    std::string what;    // "a 64-bit ARM Linux library"
    std::string damaged; // the fields that disagree; "" when they all agree
    bool matchesHost = false;
    uint16_t type = 0;
};

// "text N after", built by appending: GCC 12 takes a literal + a
// temporary string for an overlapping copy.
std::string withNumber(const char *text, unsigned number, const char *after = "") {
    return std::string(text).append(std::to_string(number)).append(after);
}

ElfHeader readElf(const unsigned char *h, size_t n) {
    ElfHeader e;
    if (n < 7) {
        e.damaged = withNumber("cut short at ", static_cast<unsigned>(n), " bytes");
        return e;
    }
    const int bits = h[4] == 1 ? 32 : h[4] == 2 ? 64 : 0;
    const size_t size = bits == 32 ? 52 : 64;
    if (bits == 0) e.damaged = withNumber("class ", h[4], ", neither 32- nor 64-bit");
    else if (h[5] != 1 && h[5] != 2) e.damaged = withNumber("byte order ", h[5], ", neither little- nor big-endian");
    else if (h[6] != 1) e.damaged = withNumber("format version ", h[6]);
    else if (n < size) e.damaged = withNumber("its header cut short at ", static_cast<unsigned>(n), " bytes");
    if (!e.damaged.empty()) return e;
    const bool little = h[5] == 1;
    auto u16 = [&](size_t at) { return little ? le16(h + at) : static_cast<uint16_t>((h[at] << 8) | h[at + 1]); };
    e.type = u16(16);
    const uint16_t machine = u16(18);
    const uint16_t headerSize = u16(bits == 32 ? 40 : 52);
    const ElfMachine *m = nullptr;
    for (const ElfMachine &k : kElfMachines)
        if (k.code == machine) m = &k;
    const char *name = m == nullptr ? nullptr : bits == 32 ? m->name32 : m->name64;
    const std::string cls = withNumber("", static_cast<unsigned>(bits), "-bit class");
    if (m == nullptr) e.damaged = withNumber("unknown machine ", machine);
    else if (name == nullptr) e.damaged = cls + " for " + m->name + ", which has none";
    else if (!(little ? m->little : m->big))
        e.damaged = std::string(little ? "little" : "big") + "-endian for " + m->name + ", which is not";
    else if (headerSize != size)
        e.damaged = cls + withNumber(" but a header of ", headerSize, " bytes, not ") + std::to_string(size);
    else if (e.type == 0 || (e.type > 4 && e.type < 0xfe00)) e.damaged = withNumber("unknown file type ", e.type);
    if (!e.damaged.empty()) return e;
    e.what = std::string("a ") + name + " Linux library";
    e.matchesHost = machine == kElfMachine && bits == kPointerBits;
    return e;
}

} // namespace

// The loader's own words for a foreign file ("wrong ELF class", "file too
// short", a Windows error number) do not say what to do; the header does.
std::string foreignReason(const unsigned char *h, size_t n) {
    if (n == 0) return "an empty file, not a module library";
    if (n >= 4 && h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F') {
        const ElfHeader e = readElf(h, n);
        if (!e.damaged.empty()) return "a damaged or unrecognised ELF file (" + e.damaged + "), not a module library";
        if (e.type == 4) return "a core dump, not a module library";
        if (kWindows) return e.what + ": run it with the Linux pxhost, not pxhost.exe";
        if (e.type == 1) return "an object file (.o), not a linked module library: link it as a shared library";
        if (!e.matchesHost) return e.what + ": " + thisHost() + "; build the module for this machine";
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
            if (machine == 0x14c)
                return what + ": run it with pxhost.exe under Wine (make build-windows builds build/win32/pxhost.exe)";
            return what + ": " + thisHost();
        }
        if (machine != kPeMachine) return what + ": " + thisHost();
        return "";
    }
    if (n >= 4 && ((h[0] == 0xcf || h[0] == 0xce) && h[1] == 0xfa && h[2] == 0xed && h[3] == 0xfe))
        return "a macOS library: " + thisHost();
    return std::string("neither a Linux (ELF) nor a Windows (PE) library, not a module library");
}

void checkModuleFile(const std::string &path) {
    const std::string shown = shortName(path);
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec == std::errc::too_many_symbolic_link_levels)
        throw UsageError(shown + ": a loop of symbolic links (a link that leads back to itself), not a module library");
    if (!fs::exists(status)) throw UsageError(shown + ": no such module library (check the path)");
    if (fs::is_directory(status)) throw UsageError(shown + ": is a folder, not a module library");
    if (fs::is_fifo(status)) throw UsageError(shown + ": is a FIFO (named pipe), not a module library");
    if (fs::is_character_file(status) || fs::is_block_file(status))
        throw UsageError(shown + ": is a device, not a module library");
    if (!fs::is_regular_file(status)) throw UsageError(shown + ": is not a regular file, not a module library");
}

ModuleLibrary loadModule(const std::string &path) {
    const std::string shown = shortName(path);
    namespace fs = std::filesystem;
    std::error_code ec;
    checkModuleFile(path);

    // Read the header first: the loader names neither a missing permission
    // nor a module of another platform in words a user can act on.
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        const int error = errno;
        if (error == EACCES || error == EPERM)
            throw UsageError(shown + ": cannot read the module library: permission denied (chmod +r it)");
        throw UsageError(shown + ": cannot read the module library: " + std::strerror(error));
    }
    unsigned char header[4096];
    const size_t got = std::fread(header, 1, sizeof header, file);
    std::fclose(file);
    const std::string foreign = foreignReason(header, got);
    if (!foreign.empty()) throw UsageError(shown + ": " + foreign);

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
        if (why.rfind("not a module library", 0) == 0) throw UsageError(shown + ": " + why);
        throw UsageError(shown + ": not a loadable module library: " + why);
    }
}

} // namespace pxhost::render
