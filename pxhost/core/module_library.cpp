#include "module_library.h"

#include <utility>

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
    __builtin_memcpy(&fn, &symbol, sizeof fn);
    return fn;
}

} // namespace

ModuleLibrary ModuleLibrary::load(const std::string &path) {
    std::string error;
    void *handle = openLibrary(path, error);
    if (handle == nullptr) throw LoadError(path + ": " + error);

    void *properties = findSymbol(handle, "getModuleProperties");
    void *make = findSymbol(handle, "makeModule");
    if (properties == nullptr || make == nullptr) {
        closeLibrary(handle);
        throw LoadError(path + ": not a module library: missing entry point " +
                        (properties == nullptr ? "getModuleProperties" : "makeModule"));
    }
    ModuleLibrary library;
    library.m_handle = handle;
    library.m_path = path;
    library.m_getModuleProperties = symbolAs<PXGetModulePropertiesFn>(properties);
    library.m_makeModule = symbolAs<PXMakeModuleFn>(make);
    return library;
}

ModuleLibrary ModuleLibrary::linked(PXGetModulePropertiesFn getModuleProperties,
                                    PXMakeModuleFn makeModule) {
    ModuleLibrary library;
    library.m_path = "(linked)";
    library.m_getModuleProperties = getModuleProperties;
    library.m_makeModule = makeModule;
    return library;
}

ModuleLibrary::ModuleLibrary(ModuleLibrary &&other) noexcept { *this = std::move(other); }

ModuleLibrary &ModuleLibrary::operator=(ModuleLibrary &&other) noexcept {
    if (this != &other) {
        if (m_handle != nullptr) closeLibrary(m_handle);
        m_handle = std::exchange(other.m_handle, nullptr);
        m_path = std::move(other.m_path);
        m_getModuleProperties = std::exchange(other.m_getModuleProperties, nullptr);
        m_makeModule = std::exchange(other.m_makeModule, nullptr);
    }
    return *this;
}

ModuleLibrary::~ModuleLibrary() {
    if (m_handle != nullptr) closeLibrary(m_handle);
}

} // namespace pxhost
