// A module library: a .pxp file loaded at run time, or entry points linked
// into the program (as the tests do).
#ifndef PXHOST_CORE_MODULE_LIBRARY_H
#define PXHOST_CORE_MODULE_LIBRARY_H

#include <stdexcept>
#include <string>

#include "px_sdk2/px_boundary.h"

namespace pxhost {

struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ModuleLibrary {
public:
    // Loads `path` and resolves both entry points; throws LoadError with a
    // one-line reason when the file cannot be loaded or lacks an entry point.
    static ModuleLibrary load(const std::string &path);
    static ModuleLibrary linked(PXGetModulePropertiesFn getModuleProperties,
                                PXMakeModuleFn makeModule);

    ModuleLibrary(ModuleLibrary &&other) noexcept;
    ModuleLibrary &operator=(ModuleLibrary &&other) noexcept;
    ModuleLibrary(const ModuleLibrary &) = delete;
    ModuleLibrary &operator=(const ModuleLibrary &) = delete;
    ~ModuleLibrary();

    PXGetModulePropertiesFn getModuleProperties() const { return m_getModuleProperties; }
    PXMakeModuleFn makeModule() const { return m_makeModule; }
    const std::string &path() const { return m_path; }

private:
    ModuleLibrary() = default;
    void *m_handle = nullptr;
    std::string m_path;
    PXGetModulePropertiesFn m_getModuleProperties = nullptr;
    PXMakeModuleFn m_makeModule = nullptr;
};

} // namespace pxhost

#endif
