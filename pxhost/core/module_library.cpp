/*
 * Opens a shared library, or takes two function pointers linked into the program, and hands out
 * the module's entry points through a move-only owner. The platform calls sit behind openLibrary,
 * findSymbol and closeLibrary, so the code after them is the same on Windows and elsewhere. The
 * hook in returnedFromModule runs after the library is opened or closed and after
 * getModuleProperties answers, since module code may have run in those steps. Entry points taken
 * from a loaded library are valid only while the owner of its handle keeps it open.
 */
#include "module_library.h"
#include "module_returns.h"

#include <cstring>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace pxhost {
namespace {

#if defined(_WIN32)
void *openLibrary(const std::string &path, std::string &error) {
    HMODULE h = LoadLibraryA(path.c_str());
    if (h == nullptr) error = "cannot load library (Windows error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void *>(h);
}
void *findSymbol(void *handle, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void closeLibrary(void *handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
void *openLibrary(const std::string &path, std::string &error) {
    // RTLD_NOW resolves functions at load time, so a missing one fails here with a message and not
    // at a later call. RTLD_LOCAL keeps the module's symbols from being used by libraries loaded
    // after it.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char *why = dlerror();
        error = why ? why : "cannot load library";
    }
    return h;
}
void *findSymbol(void *handle, const char *name) { return dlsym(handle, name); }
void closeLibrary(void *handle) { dlclose(handle); }
#endif

template <typename Fn> Fn symbolAs(void *symbol) {
    Fn fn;
    static_assert(sizeof fn == sizeof symbol);
    // Copies the bits because C++ does not guarantee a cast from an object pointer to a function
    // pointer.
    __builtin_memcpy(&fn, &symbol, sizeof fn);
    return fn;
}

} // namespace

ModuleLibrary ModuleLibrary::load(const std::string &path) {
    std::string error;
    void *handle = openLibrary(path, error);
    // Comes before the null check: a library's start-up code may have run even when the load then
    // fails. `error` is already filled, so the hook cannot disturb it.
    returnedFromModule(ModuleCode::Loading);
    if (handle == nullptr) throw LoadError(path + ": " + error);

    void *properties = findSymbol(handle, "getModuleProperties");
    void *make = findSymbol(handle, "makeModule");
    if (properties == nullptr || make == nullptr) {
        // No ModuleLibrary owns the handle yet, so it must be closed by hand before the throw.
        closeLibrary(handle);
        returnedFromModule(ModuleCode::Unloading);
        throw LoadError(path + ": not a module library: missing entry point " +
                        (properties == nullptr ? "getModuleProperties" : "makeModule"));
    }
    ModuleLibrary library;
    // Set first, so that an exception while copying the path still closes the library through the
    // destructor.
    library.m_handle = handle;
    library.m_path = path;
    library.m_getModuleProperties = symbolAs<PXGetModulePropertiesFn>(properties);
    library.m_makeModule = symbolAs<PXMakeModuleFn>(make);
    return library;
}

// m_handle stays null, which makes the destructor and move assignment close nothing and skip the
// hook.
ModuleLibrary ModuleLibrary::linked(PXGetModulePropertiesFn getModuleProperties, PXMakeModuleFn makeModule) {
    ModuleLibrary library;
    library.m_path = "(linked)";
    library.m_getModuleProperties = getModuleProperties;
    library.m_makeModule = makeModule;
    return library;
}

namespace {
// Wide enough for a module that fills a record of its own, larger idea of
// the layout; the bytes vary so that a stray write of one value shows.
constexpr size_t kInfoGuard = 4096;
unsigned char guardByte(size_t i) { return static_cast<unsigned char>(0x5b + 131 * i); }
} // namespace

std::string ModuleInfoRead::fault(int32_t index) const {
    if (!overran()) return {};
    const std::string call = "getModuleProperties(" + std::to_string(index) + ") wrote ";
    // When both sides were hit, only the overrun past the end is named.
    if (bytesAfter != 0)
        return call + std::to_string(bytesAfter) + " bytes past the end of the module information record (" +
               std::to_string(sizeof(PXModuleInfo)) + " bytes)";
    return call + std::to_string(bytesBefore) + " bytes before the start of the module information record";
}

ModuleInfoRead ModuleLibrary::readModuleInfo(int32_t index, unsigned char fill) const {
    ModuleInfoRead read;
    if (m_getModuleProperties == nullptr) return read;
    // On the heap and apart from everything else, so that even a write past
    // the guards does not reach the stack.
    std::vector<unsigned char> zone(kInfoGuard + sizeof(PXModuleInfo) + kInfoGuard);
    for (size_t i = 0; i < kInfoGuard; ++i) {
        zone[i] = guardByte(i);
        zone[kInfoGuard + sizeof(PXModuleInfo) + i] = guardByte(i + kInfoGuard);
    }
    std::memset(zone.data() + kInfoGuard, fill, sizeof(PXModuleInfo));
    auto *record = reinterpret_cast<PXModuleInfo *>(zone.data() + kInfoGuard);
    read.result = m_getModuleProperties(index, record);
    returnedFromModule(ModuleCode::ModuleInfo);
    // Scans from the outermost byte inwards, so the first mismatch is the farthest one: a change
    // at zone[4090] gives bytesBefore = 4096 - 4090 = 6.
    for (size_t i = 0; i < kInfoGuard; ++i)
        if (zone[i] != guardByte(i)) {
            read.bytesBefore = kInfoGuard - i;
            break;
        }
    // Runs from 4095 down to 0, again meeting the farthest byte first: a change at rear byte 7
    // gives bytesAfter = 8.
    for (size_t i = kInfoGuard; i-- > 0;)
        if (zone[kInfoGuard + sizeof(PXModuleInfo) + i] != guardByte(i + kInfoGuard)) {
            read.bytesAfter = i + 1;
            break;
        }
    std::memcpy(&read.info, record, sizeof read.info);
    return read;
}

// The default member initialisers run first, so the assignment finds a null handle and closes
// nothing.
ModuleLibrary::ModuleLibrary(ModuleLibrary &&other) noexcept { *this = std::move(other); }

ModuleLibrary &ModuleLibrary::operator=(ModuleLibrary &&other) noexcept {
    if (this != &other) {
        if (m_handle != nullptr) {
            closeLibrary(m_handle);
            returnedFromModule(ModuleCode::Unloading);
        }
        // Nulling the source leaves one owner for the handle; otherwise both destructors would
        // close it.
        m_handle = std::exchange(other.m_handle, nullptr);
        m_path = std::move(other.m_path);
        m_getModuleProperties = std::exchange(other.m_getModuleProperties, nullptr);
        m_makeModule = std::exchange(other.m_makeModule, nullptr);
    }
    return *this;
}

ModuleLibrary::~ModuleLibrary() {
    if (m_handle == nullptr) return;
    closeLibrary(m_handle);
    returnedFromModule(ModuleCode::Unloading);
}

} // namespace pxhost
