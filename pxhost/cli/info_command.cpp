// pxhost info MODULE.pxp: the module's identity and its pins, as the host
// reads them (module information, then the pin descriptions).
#include <algorithm>
#include <cstdio>

#include "pxhost/cli/cli_errors.h"
#include "pxhost/cli/commands.h"
#include "pxhost/cli/pin_values.h"
#include "pxhost/core/instance.h"
#include "pxhost/cli/load_module.h"

namespace pxhost::cli {
namespace {

// Quoted, so that leading and trailing spaces show; control characters
// escaped.
std::string visible(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '"') out += "\\\"";
        else if (static_cast<unsigned char>(c) < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        } else out += c;
    }
    return out + "\"";
}

std::string datatypeName(int32_t datatype) {
    switch (datatype) {
    case DT_FSAMPLE: return "DT_FSAMPLE";
    case DT_ENUM: return "DT_ENUM";
    default: return std::to_string(datatype);
    }
}

std::string directionName(int32_t direction) {
    switch (direction) {
    case DR_IN: return "in";
    case DR_OUT: return "out";
    default: return std::to_string(direction);
    }
}

std::string flagNames(int32_t flags) {
    if (flags == 0) return "0";
    static const struct {
        int32_t bit;
        const char *name;
    } known[] = {{IO_REPEAT_LAST, "IO_REPEAT_LAST"}, {IO_PRIVATE, "IO_PRIVATE"},
                 {IO_UI_COMMUNICATION, "IO_UI_COMMUNICATION"}, {IO_UI_WITH_PIN, "IO_UI_WITH_PIN"},
                 {IO_PATCH_STORE, "IO_PATCH_STORE"}};
    std::string out;
    int32_t rest = flags;
    for (const auto &k : known) {
        if ((flags & k.bit) == 0) continue;
        out += (out.empty() ? "" : "|") + std::string(k.name);
        rest &= ~k.bit;
    }
    if (rest != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(rest));
        out += (out.empty() ? "" : "|") + std::string(hex);
    }
    return out;
}

void runInfo(const std::string &path) {
    const ModuleLibrary library = loadModule(path);
    const ModuleInfoRead read = library.readModuleInfo(0);
    if (read.overran()) throw RunError(path + ": the module is broken: " + read.fault(0));
    const PXModuleInfo info = read.info;
    if (read.result == 0) throw UsageError(path + ": the library offers no module at index 0");
    auto text = [](const char *s) { return s ? std::string(s) : std::string("(none)"); };

    std::printf("id:                %s\n", text(info.id).c_str());
    std::printf("name:              %s\n", text(info.name).c_str());
    std::printf("about:             %s\n", info.about ? visible(info.about).c_str() : "(none)");
    std::printf("framework version: %d\n", info.frameworkVersion);

    Instance instance(library); // described, not opened
    const auto &pins = instance.pins();
    std::printf("pins:              %zu\n\n", pins.size());

    std::vector<std::vector<std::string>> rows;
    rows.push_back({"index", "name", "dir", "datatype", "default", "datatype extra", "flags"});
    for (const PinInfo &pin : pins) {
        rows.push_back({std::to_string(pin.index), visible(pin.name), directionName(pin.direction),
                        datatypeName(pin.datatype), visible(pin.defaultText),
                        pin.hasTypeDetail ? visible(pin.typeDetail) : "-", flagNames(pin.flags)});
    }
    std::vector<size_t> width(rows.front().size(), 0);
    for (const auto &row : rows)
        for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    for (const auto &row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            if (c == 0) line += std::string(width[c] - row[c].size(), ' ') + row[c];
            else line += "  " + row[c] + (c + 1 < row.size() ? std::string(width[c] - row[c].size(), ' ') : "");
        }
        std::puts(line.c_str());
    }
    instance.close();
}

} // namespace

void addInfoCommand(CLI::App &app) {
    auto path = std::make_shared<std::string>();
    CLI::App *cmd = app.add_subcommand("info", "Show the module's identity and its pins");
    cmd->add_option("module", *path, "Module library (.pxp)")->required();
    cmd->callback([path] { runInfo(*path); });
}

} // namespace pxhost::cli
