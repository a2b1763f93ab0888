// pxhost info MODULE.pxp: the module's identity and its pins, as the host
// reads them (module information, then the pin descriptions).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "pxhost/core/errors.h"
#include "pxhost/cli/commands.h"
#include "pxhost/scenario/json_values.h"
#include "pxhost/scenario/pin_values.h"
#include "pxhost/core/instance.h"
#include "pxhost/model/reference_model.h"
#include "pxhost/render/load_module.h"
#include "pxhost/render/module_process.h"
#include "pxhost/render/module_search.h"

namespace pxhost::cli {

using scenario::describeRange;
using scenario::displayName;
using scenario::jsonText;
using scenario::panelRange;
using scenario::shortestSample;
using scenario::signalJson;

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
            // Four characters and the terminator fit, as in "\x1b". The unsigned cast in the test
            // above keeps bytes from 0x80 up, such as UTF-8 text, from counting as negative and
            // being escaped.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        } else out += c;
    }
    return out + "\"";
}

// A datatype other than the two named ones is shown as its number, so a pin of an unexpected kind
// is still listed.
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
    } known[] = {{IO_REPEAT_LAST, "IO_REPEAT_LAST"},
                 {IO_PRIVATE, "IO_PRIVATE"},
                 {IO_UI_COMMUNICATION, "IO_UI_COMMUNICATION"},
                 {IO_UI_WITH_PIN, "IO_UI_WITH_PIN"},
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

// A signal pin's default text as the host reads it: volts.
std::optional<float> defaultSample(const PinInfo &pin) {
    if (const auto volts = parseReal(pin.defaultText)) return sampleFromVolts(*volts);
    return std::nullopt;
}

// The first choice with the value wins when several share it, and null means none has it. The
// pointer leads into `choices`, so the list must outlive it.
const EnumChoice *enumChoice(const std::vector<EnumChoice> &choices, int64_t value) {
    for (const EnumChoice &c : choices)
        if (c.value == value) return &c;
    return nullptr;
}

// "2 V (0.2 sample)", "2 s" for a pin read as seconds, "0 (Off)": the
// default in the units a person types.
std::string defaultText(const PinInfo &pin) {
    if (pin.datatype == DT_FSAMPLE) {
        if (const auto sample = defaultSample(pin)) {
            if (pin.unit == PX_UNIT_SECONDS) return formatReading(*sample, pin.unit);
            return formatVolts(*sample) + " V (" + shortestSample(*sample) + " sample)";
        }
        return visible(pin.defaultText) + " (not a number: 0 V)";
    }
    if (pin.datatype == DT_ENUM) {
        const auto value = parseInteger(pin.defaultText);
        if (!value) return visible(pin.defaultText);
        const std::vector<EnumChoice> choices = parseEnumList(pin.typeDetail);
        const EnumChoice *c = enumChoice(choices, *value);
        return std::to_string(*value) +
               (c != nullptr && c->label != std::to_string(*value) ? " (" + c->label + ")" : "");
    }
    return visible(pin.defaultText);
}

// A name as pxhost matches it (trimmed), its control characters escaped;
// quoted only when nothing would show.
std::string shownName(const PinInfo &pin) {
    const std::string quoted = visible(displayName(pin));
    // A length of 2 means only the two quotes, so an empty name is shown as "" and keeps its
    // column visible. Otherwise the outer quotes are cut off again, while the escapes made inside
    // them stay.
    return quoted.size() == 2 ? quoted : quoted.substr(1, quoted.size() - 2);
}

// What the panel offers: a signal input's range in volts ("0.5 to 10 V",
// the host's default "-10 to 10 V"), an enum's values with their labels.
std::string valuesText(const PinInfo &pin) {
    // Asked before the datatype is looked at, so a pin with a panel range never reaches the cases
    // below. "(default)" marks a range that did not come from the pin itself.
    if (const auto range = panelRange(pin)) return describeRange(*range) + (range->fromPin ? "" : " (default)");
    if (pin.datatype == DT_ENUM) {
        std::string out;
        for (const EnumChoice &c : parseEnumList(pin.typeDetail)) {
            const std::string value = std::to_string(c.value);
            // "1 (Env off)" already starts with its value.
            const bool named = c.label == value || c.label.rfind(value + " ", 0) == 0;
            // A label that already begins with its value stands alone. The space in the test above
            // matters: for value 1, "1 (Env off)" is kept as it is, but "10 Hz" does not count as
            // starting with 1 and becomes "1 (10 Hz)".
            out += (out.empty() ? "" : ", ") + (named ? c.label : value + " (" + c.label + ")");
        }
        // An enum without choices gets "-", so the cell is not blank.
        return out.empty() ? "-" : oneLine(out);
    }
    if (pin.datatype == DT_FSAMPLE) return "-";
    return pin.hasTypeDetail ? visible(pin.typeDetail) : "-";
}

// The flags as separate strings for the JSON. Zero gives an empty list here, not the "0" that the
// table shows.
std::vector<std::string> flagList(int32_t flags) {
    std::vector<std::string> out;
    if (flags == 0) return out;
    std::string names = flagNames(flags);
    // A missing bar is clipped to the end of the text, so the last name is taken as well; `from`
    // then becomes size + 1 and ends the loop. For "A|B" the pieces start at 0 and 2, and `from`
    // ends at 4.
    for (size_t from = 0; from <= names.size();) {
        const size_t bar = std::min(names.find('|', from), names.size());
        out.push_back(names.substr(from, bar - from));
        from = bar + 1;
    }
    return out;
}

nlohmann::json pinJson(const PinInfo &pin) {
    const bool signal = pin.datatype == DT_FSAMPLE, isEnum = pin.datatype == DT_ENUM;
    nlohmann::json j = {{"index", pin.index},
                        {"name", displayName(pin)},
                        {"name_as_given", pin.name},
                        {"direction", directionName(pin.direction)},
                        {"type", signal   ? "signal"
                                 : isEnum ? "enum"
                                          : "other"},
                        {"datatype", datatypeName(pin.datatype)},
                        {"datatype_code", pin.datatype},
                        {"datatype_extra", pin.hasTypeDetail ? nlohmann::json(pin.typeDetail) : nlohmann::json()},
                        {"flags", flagList(pin.flags)},
                        {"unit", signal   ? nlohmann::json(pin.unit == PX_UNIT_SECONDS ? "seconds" : "volts")
                                 : isEnum ? nlohmann::json("enum")
                                          : nlohmann::json()},
                        {"flags_code", pin.flags}};
    nlohmann::json def = {{"text", pin.defaultText}};
    if (signal) {
        const float sample = defaultSample(pin).value_or(0.0f);
        def.update(signalJson(sample));
        if (const auto range = panelRange(pin); range && range->fromPin)
            j["range"] = {{"min", signalJson(range->low)}, {"max", signalJson(range->high)}};
    } else if (isEnum) {
        const auto choices = parseEnumList(pin.typeDetail);
        nlohmann::json labels = nlohmann::json::array();
        for (const EnumChoice &c : choices) labels.push_back({{"label", c.label}, {"value", c.value}});
        j["labels"] = labels;
        if (const auto value = parseInteger(pin.defaultText)) {
            def["value"] = *value;
            const EnumChoice *c = enumChoice(choices, *value);
            def["label"] = c != nullptr ? nlohmann::json(c->label) : nlohmann::json();
        }
    }
    j["default"] = def;
    return j;
}

// The whole of what info prints, with the module loaded, described and
// closed again.
std::string infoText(const ModuleLibrary &library, const std::string &path, bool json,
                     const std::function<void(const char *)> &doing) {
    doing("reading the module information");
    const ModuleInfoRead read = library.readModuleInfo(0);
    if (read.overran()) throw RunError(path + ": the module is broken: " + read.fault(0));
    const PXModuleInfo info = read.info;
    if (read.result == 0) throw UsageError(path + ": the library offers no module at index 0");
    // One line each, whatever the module's texts hold.
    auto text = [](const char *s) { return s ? oneLine(s) : std::string("(none)"); };
    doing("making the instance (makeModule) and reading its pins");
    Instance instance(library); // described, not opened
    if (info.id != nullptr) model::markDisplayUnits(info.id, instance);
    const auto &pins = instance.pins();
    std::string out;
    if (json) {
        auto orNull = [](const char *s) { return s ? nlohmann::json(s) : nlohmann::json(); };
        nlohmann::json doc = {{"path", path},
                              {"id", orNull(info.id)},
                              {"name", orNull(info.name)},
                              {"about", orNull(info.about)},
                              {"framework_version", info.frameworkVersion}};
        nlohmann::json list = nlohmann::json::array();
        for (const PinInfo &pin : pins) list.push_back(pinJson(pin));
        doc["pins"] = list;
        out = jsonText(doc);
    } else {
        out += "file:              " + path + "\n";
        out += "id:                " + text(info.id) + "\n";
        out += "name:              " + text(info.name) + "\n";
        out += "about:             " + (info.about ? visible(info.about) : std::string("(none)")) + "\n";
        out += "framework version: " + std::to_string(info.frameworkVersion) + "\n";
        out += "pins:              " + std::to_string(pins.size()) + "\n\n";

        std::vector<std::vector<std::string>> rows;
        rows.push_back({"index", "name", "dir", "datatype", "default", "values", "flags"});
        for (const PinInfo &pin : pins) {
            rows.push_back({std::to_string(pin.index), shownName(pin), directionName(pin.direction),
                            datatypeName(pin.datatype), defaultText(pin), valuesText(pin), flagNames(pin.flags)});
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
            out += line + "\n";
        }
    }
    doing("closing the instance (opcode 1)");
    instance.close();
    return out;
}

void runInfo(const std::string &given, bool json, double timeoutSeconds) {
    const std::string path = render::findModule(given);
    // The module is loaded in a child: what it prints, how it ends and how
    // long it takes stay there; pxhost prints the text the child sends.
    render::ModuleProcess process(timeoutSeconds, "");
    process.start([&](render::ChildChannel &channel) {
        auto doing = [&channel](const char *what) { channel.send(render::Message::Doing, what, std::strlen(what)); };
        doing("loading the library");
        // Never unloaded: the library's own destructors are no part of info.
        const auto *library = new ModuleLibrary(render::loadModule(path));
        channel.send(render::Message::Text, infoText(*library, path, json, doing));
    });
    std::string text;
    const char *bytes = nullptr;
    size_t size = 0;
    render::Message kind{};
    while (process.next(kind, bytes, size))
        if (kind == render::Message::Text) text.assign(bytes, size);
    process.finish();
    if (const std::string printed = process.printedWarning(); !printed.empty()) warn(printed);
    std::fputs(text.c_str(), stdout);
}

} // namespace

void addInfoCommand(CLI::App &app) {
    auto path = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);
    auto timeout = std::make_shared<double>(0.0);
    CLI::App *cmd = app.add_subcommand("info", "Show the module's identity and its pins");
    cmd->add_option("module", *path, render::kModuleArgumentHelp)->required();
    cmd->add_flag("--json", *json, "Print it as one JSON document: identity, pins with defaults in volts and samples");
    cmd->footer("Names are shown trimmed, as render matches them. Signal defaults and ranges are in volts, as on\n"
                "the host's panel (10 V is the sample value 1.0): a signal input's range is the first two numbers\n"
                "of its datatype extra, or the panel's default -10 to 10 V; an enum pin lists its values and\n"
                "labels. --json gives the texts as the module wrote them too.");
    addTimeoutOption(*cmd, *timeout);
    cmd->callback([path, json, timeout] { runInfo(*path, *json, *timeout); });
}

} // namespace pxhost::cli
