// A module library: a .pxp file loaded at run time, or entry points linked
// into the program (as the tests do).
#ifndef PXHOST_CORE_MODULE_LIBRARY_H
#define PXHOST_CORE_MODULE_LIBRARY_H

#include <cstddef>
#include <stdexcept>
#include <string>

#include "px_sdk2/px_boundary.h"

namespace pxhost {

struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// getModuleProperties' answer, read into a record with guard zones on both
// sides, so that a module writing past it damages nothing of the host's and
// is told apart from one that answers soundly.
struct ModuleInfoRead {
    int32_t result = 0;
    PXModuleInfo info{};
    size_t bytesBefore = 0; // how far before the record it wrote (0: not at all)
    size_t bytesAfter = 0;  // how far past its end
    bool overran() const { return bytesBefore != 0 || bytesAfter != 0; }
    // One line naming the overrun for `index`; empty when there was none.
    std::string fault(int32_t index) const;
};

class ModuleLibrary {
public:
    // Loads `path` and resolves both entry points; throws LoadError with a
    // one-line reason when the file cannot be loaded or lacks an entry point.
    static ModuleLibrary load(const std::string &path);
    static ModuleLibrary linked(PXGetModulePropertiesFn getModuleProperties, PXMakeModuleFn makeModule);

    ModuleLibrary(ModuleLibrary &&other) noexcept;
    ModuleLibrary &operator=(ModuleLibrary &&other) noexcept;
    ModuleLibrary(const ModuleLibrary &) = delete;
    ModuleLibrary &operator=(const ModuleLibrary &) = delete;
    ~ModuleLibrary();

    PXGetModulePropertiesFn getModuleProperties() const { return m_getModuleProperties; }
    PXMakeModuleFn makeModule() const { return m_makeModule; }
    const std::string &path() const { return m_path; }
    // Calls getModuleProperties(index) on a record whose bytes start as
    // `fill`, inside guard zones; the record is returned as it was left.
    ModuleInfoRead readModuleInfo(int32_t index, unsigned char fill = 0) const;

private:
    ModuleLibrary() = default;
    void *m_handle = nullptr;
    std::string m_path;
    PXGetModulePropertiesFn m_getModuleProperties = nullptr;
    PXMakeModuleFn m_makeModule = nullptr;
};

} // namespace pxhost

#endif
