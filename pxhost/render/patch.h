// A patch: several modules rendered together, outputs wired into inputs,
// read from a JSON file with "patch": 1 at its top. Each module has a name
// of its own and the pins, events and signal inputs a scenario gives; the
// render settings are the patch's, with a scenario's keys and rules.
#ifndef PXHOST_RENDER_PATCH_H
#define PXHOST_RENDER_PATCH_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pxhost/render/render.h"
#include "pxhost/core/module_library.h"
#include "pxhost/scenario/scenario.h"

namespace pxhost::render {

// The patch format this pxhost reads.
constexpr int kPatchFormat = 1;

struct PatchModule {
    std::string name;            // [A-Za-z0-9_-]+, unique in the patch
    std::string module;          // as written
    std::string path;            // the library found for it (findPatchModules)
    std::string where;           // "p.json: /modules/0"
    scenario::Scenario scenario; // its pins, events and signal inputs
};

// "env/Env Out": a module of the patch by its index, and one of its pins by
// name as written.
struct PinRef {
    size_t module = 0;
    std::string pin;
    std::string text;  // as written
    std::string where; // "p.json: /wires/0/from"
};

struct PatchWire {
    PinRef from, to;
    std::string where; // "p.json: /wires/0"
};

struct Patch {
    std::string source;          // the file's name
    std::string folder;          // where its relative paths start
    scenario::Scenario settings; // the render settings alone (with the flags applied)
    std::vector<PatchModule> modules;
    std::vector<PatchWire> wires;
    std::vector<PinRef> outputs; // empty: every output of the last module
    // The modules in the order they run each block: every module after those
    // that feed it, independent ones in the file's order.
    std::vector<size_t> order;
};

// Whether `path` names a patch: a JSON object with "patch" at its top.
// Anything else (a module library, a file that cannot be read) is not.
bool isPatchFile(const std::string &path);

// Reads and checks a patch file: its fields, the modules' names, the
// wires' and outputs' module names (the nearest one for a slip), and that
// no wire feeds a module's output back into itself. Throws UsageError
// "FILE: /json/path: ...".
Patch loadPatch(const std::string &path, int64_t limitMb = scenario::kDefaultScenarioLimitMb);

// Finds each module's library as render finds a module, from the patch's
// folder first.
void findPatchModules(Patch &patch);

// Drives every module of the patch block by block; `load` gives the
// library of a module path, and must keep it while the drive runs. Throws
// as driveModule does; the feed's subject names the module concerned.
using LibraryLoader = std::function<const ModuleLibrary &(const std::string &path)>;
output::RenderFacts drivePatch(const Patch &patch, const LibraryLoader &load, RenderFeed &feed, bool trace,
                               bool wantsAnnotations);

// The whole render of a patch, as render() does it for one module.
void renderPatch(const Patch &patch, const std::vector<std::unique_ptr<output::OutputSink>> &sinks, bool trace,
                 const RenderLimits &limits = {});

} // namespace pxhost::render

#endif
