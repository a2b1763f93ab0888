/*
 * Turns a JSON patch into a checked Patch, then renders its modules together block by block.
 * loadPatch checks what the text alone can tell, turns module names into indices and works out the
 * run order; findPatchModules then fills in the library paths, which the drive loads from. Pin
 * names can be checked only against live instances, so that is left to PatchDrive, whose steps
 * share its members and depend on the order in which drivePatch calls them. A mistake in the patch
 * ends in a UsageError that names its place in the file.
 */
#include "pxhost/render/patch.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "pxhost/render/load_module.h"
#include "pxhost/render/module_process.h"
#include "pxhost/render/module_run.h"
#include "pxhost/render/module_search.h"
#include "pxhost/core/errors.h"
#include "pxhost/core/units.h"
#include "pxhost/output/output_scan.h"
#include "pxhost/scenario/json_reader.h"
#include "pxhost/scenario/nearest_name.h"

namespace pxhost::render {

using output::ChannelStats;
using output::OutputSink;
using output::RenderFacts;
using output::RenderInfo;
using output::scanBlock;
using output::secondsText;
using scenario::describeJson;
using scenario::displayName;
using scenario::FedPin;
using scenario::jsonObjectHasKey;
using scenario::jsonPointer;
using scenario::kDefaultScenarioLimitMb;
using scenario::kScenarioFormat;
using scenario::nearestName;
using scenario::parseScenario;
using scenario::PinValue;
using scenario::readInputText;
using scenario::readJsonDocument;
using scenario::RenderSettings;
using scenario::ResolvedEvent;
using scenario::Scenario;

namespace {

using nlohmann::json;

// Only the text of the message: the set `known` in loadPatch decides what is accepted, so a new
// field has to go into both.
const char *const kPatchFields =
    "patch, sample_rate, block_size, frames, seconds, start_clock, modules, wires, outputs";
// As above, the accepted names are in a set of their own in loadPatch's loop over the modules, and
// the scenario's keys are listed there once more where they are copied.
const char *const kModuleFields = "name, module, pins, events, inputs";
constexpr size_t kMaxModuleName = 64;
constexpr size_t kMaxLibraryPath = 4096; // PATH_MAX: no longer path opens

// An empty pointer means the whole document and is shown as "/". As this never returns, the checks
// that call it need no else: the code after them may count on what they tested.
[[noreturn]] void failAt(const std::string &source, const std::string &pointer, const std::string &what) {
    throw UsageError(source + ": " + (pointer.empty() ? "/" : pointer) + ": " + what);
}

// A '/' is refused, which lets pinRef take the first slash of "env/Env Out" as the end of the
// module's name. The casts are needed because isalnum is undefined for a negative char, as a byte
// of UTF-8 text may be.
bool validName(const std::string &name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    });
}

// Case, spaces and punctuation aside, as pin names are matched.
std::string nameKey(const std::string &text) {
    // "Env Out" and "env-out" both give "envout". findPin uses this key for its suggestion only;
    // its match compares the names in lower case.
    std::string out;
    for (const char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)) != 0)
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An empty list reads as "none", so that a message ending in the list is still a sentence.
std::string quotedList(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : ", ") + quote(n);
    return out.empty() ? "none" : out;
}

// "env/Env Out" read against the modules' names.
PinRef pinRef(const json &value, const std::vector<PatchModule> &modules, const std::string &where) {
    if (!value.is_string())
        throw UsageError(where + ": a pin of the patch is MODULE/PIN as text, e.g. \"env/Env Out\", not " +
                         describeJson(value));
    PinRef ref;
    ref.text = value.get<std::string>();
    ref.where = where;
    // The first slash splits the text, so a pin's own name may hold one: "env/A/B" is pin "A/B" of
    // env. Spaces around the pin are dropped, and a pin of spaces alone is refused like a missing
    // one.
    const size_t slash = ref.text.find('/');
    if (slash == std::string::npos || slash == 0 || trim(ref.text.substr(slash + 1)).empty())
        throw UsageError(where + ": expected MODULE/PIN, e.g. \"env/Env Out\", not " + quote(ref.text));
    const std::string name = ref.text.substr(0, slash);
    ref.pin = trim(ref.text.substr(slash + 1));
    std::vector<std::string> names;
    // The match is exact, case included. The index is the module's place in the file, so all
    // modules must be read before the first wire or output. When the loop ends without a match,
    // `names` holds all of them for the message.
    for (size_t i = 0; i < modules.size(); ++i) {
        if (modules[i].name == name) {
            ref.module = i;
            return ref;
        }
        names.push_back(modules[i].name);
    }
    const std::string guess = nearestName(name, names);
    throw UsageError(where + ": the patch has no module named " + quote(name) +
                     (guess.empty() ? "" : " (did you mean " + quote(guess) + "?)") +
                     "; its modules: " + quotedList(names));
}

// Every module after the modules that feed it, independent ones in the
// file's order; a loop of wires is refused, naming its wires.
std::vector<size_t> runOrder(const Patch &p) {
    const size_t n = p.modules.size();
    std::vector<size_t> feeders(n, 0);
    // Counted by wire, not by module: two wires from env to vca make 2 for vca, and both are taken
    // off again when env is placed.
    for (const PatchWire &w : p.wires) ++feeders[w.to.module];
    std::vector<size_t> order;
    std::vector<bool> placed(n, false);
    while (order.size() < n) {
        size_t next = n;
        // The scan starts from the front each time, which keeps independent modules in the file's
        // order. With vca at 0, env at 1 and a wire from env to vca, the counts are 1 and 0: env
        // is placed first, vca drops to 0, and the order is 1, 0.
        for (size_t i = 0; i < n && next == n; ++i)
            if (!placed[i] && feeders[i] == 0) next = i;
        // Modules are left but each still waits for a wire: there is a loop.
        if (next == n) break;
        placed[next] = true;
        order.push_back(next);
        for (const PatchWire &w : p.wires)
            if (w.from.module == next) --feeders[w.to.module];
    }
    if (order.size() == n) return order;

    // Each module left is fed by another one left: walk back along such
    // wires until a module comes round again; those wires are a loop.
    size_t at = n;
    // Any module left will do as a start. It need not be in the loop itself, only be fed from one.
    for (size_t i = 0; i < n && at == n; ++i)
        if (!placed[i]) at = i;
    std::vector<const PatchWire *> path;
    std::map<size_t, size_t> seenAt; // module -> position in path
    while (seenAt.find(at) == seenAt.end()) {
        seenAt[at] = path.size();
        const PatchWire *in = nullptr;
        // Such a wire is always found, so `in` is not null after the search: a module left has a
        // count above 0, and wires from placed modules have been taken off it.
        for (const PatchWire &w : p.wires)
            if (w.to.module == at && !placed[w.from.module]) {
                in = &w;
                break;
            }
        path.push_back(in);
        at = in->from.module;
    }
    // Wires walked before the repeated module was first reached only lead to the loop and are cut
    // off. With modules c, a, b and wires a to b, b to a, a to c, the walk from c takes a to c, b
    // to a, a to b and is back at a, first seen at position 1; the last two wires are the loop.
    std::vector<const PatchWire *> loop(path.begin() + static_cast<std::ptrdiff_t>(seenAt[at]), path.end());
    // The walk went against the signal; turned round, the message reads from output to input.
    std::reverse(loop.begin(), loop.end());
    std::string words;
    for (const PatchWire *w : loop) words += (words.empty() ? "" : ", ") + w->from.text + " \xe2\x86\x92 " + w->to.text;
    throw UsageError(p.source + ": /wires: " + words + (loop.size() == 1 ? " forms" : " form") +
                     " a loop; a patch has no feedback: each module runs a block after the modules that feed it");
}

std::string fieldPointer(const std::string &parent, const std::string &key) { return jsonPointer(parent, key); }

} // namespace

bool isPatchFile(const std::string &path) {
    std::error_code ec;
    // The error_code form answers false for a path that cannot be examined, where the other form
    // would throw.
    if (path == "-" || !std::filesystem::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    char c = 0;
    // Looking at the first byte that is not white space turns most other files away before their
    // whole text is read. An empty or blank file leaves the stream failed, which the next line
    // catches.
    while (in.get(c) && std::isspace(static_cast<unsigned char>(c)) != 0) {}
    if (!in || c != '{') return false;
    try {
        // Read through, nothing kept: a patch nested without end is still
        // a patch, for loadPatch to refuse in its words.
        return jsonObjectHasKey(readInputText(path, kDefaultScenarioLimitMb, "patch"), "patch");
    } catch (const std::exception &) {
        return false;
    }
}

Patch loadPatch(const std::string &path, int64_t limitMb) {
    Patch p;
    // This call also fills in p.source, so `src`, which heads the messages below, is of use only
    // after it.
    const std::string text = readInputText(path, limitMb, "patch", &p.source);
    // "patches/p.json" gives "patches"; a bare file name gives "", which stands for the current
    // folder.
    p.folder = std::filesystem::path(path).parent_path().string();
    const std::string &src = p.source;
    // By a scenario's rules (a key given twice, \u0000 in a text, nesting
    // without end refused), so that the copies and prints of its parts
    // below stay shallow.
    json doc = readJsonDocument(text, src, "patch");
    if (!doc.is_object()) failAt(src, "", "expected a JSON object with the patch's fields, not " + describeJson(doc));
    static const std::set<std::string> known = {"patch",       "sample_rate", "block_size", "frames", "seconds",
                                                "start_clock", "modules",     "wires",      "outputs"};
    for (const auto &[key, value] : doc.items())
        if (known.count(key) == 0)
            failAt(src, fieldPointer("", key), std::string("unknown field (known: ") + kPatchFields + ")");
    // The type is tested first because get would throw the JSON library's own error for a text. A
    // missing "patch" becomes null through operator[] and fails here too, as does 1.0, which is
    // not an integer.
    if (!(doc["patch"].is_number_integer() && doc["patch"].get<int64_t>() == kPatchFormat))
        failAt(src, "/patch",
               "unknown patch format " + describeJson(doc["patch"]) +
                   " (this pxhost reads \"patch\": " + std::to_string(kPatchFormat) + ")");

    // The settings, read by the scenario's own rules and messages.
    json settings = json::object();
    settings["format"] = kScenarioFormat;
    // Only keys that are present are copied: operator[] would turn an absent one into null, and
    // parseScenario would see a value where the patch gave none.
    for (const char *key : {"sample_rate", "block_size", "frames", "seconds", "start_clock"})
        if (doc.contains(key)) settings[key] = doc[key];
    p.settings = parseScenario(settings.dump(), src, p.folder);

    // Later code relies on there being at least one module: chooseChannels takes the last one
    // without asking.
    if (!doc.contains("modules") || !doc["modules"].is_array() || doc["modules"].empty())
        failAt(src, "/modules",
               "a patch lists its modules: [{\"name\": \"env\", \"module\": \"8stage_env1.pxp\"}, ...]");
    if (doc["modules"].size() >= kPatchCountBase)
        failAt(src, "/modules",
               "more than " + std::to_string(kPatchCountBase - 1) + " modules, the most a patch holds");
    std::map<std::string, std::string> named; // name -> its pointer
    for (size_t i = 0; i < doc["modules"].size(); ++i) {
        const json &m = doc["modules"][i];
        const std::string at = "/modules/" + std::to_string(i);
        if (!m.is_object())
            failAt(src, at, "a module is {\"name\": NAME, \"module\": LIBRARY, ...}, not " + describeJson(m));
        for (const auto &[key, value] : m.items())
            if (std::set<std::string>{"name", "module", "pins", "events", "inputs"}.count(key) == 0)
                failAt(src, fieldPointer(at, key), std::string("unknown field (known: ") + kModuleFields + ")");
        PatchModule pm;
        pm.where = src + ": " + at;
        // `m` is const, and operator[] on a const object must not be used for a missing key, so
        // contains has to come first here and in the checks below.
        if (!m.contains("name") || !m["name"].is_string() || !validName(m["name"].get<std::string>()))
            failAt(src, at + "/name",
                   "a module needs a name of letters, digits, _ and - (\"env\"), not " +
                       (m.contains("name") ? describeJson(m["name"]) : std::string("none")));
        pm.name = m["name"].get<std::string>();
        // The name heads every pin's name, message and trace line of the
        // module: one of any length would be copied into each.
        if (pm.name.size() > kMaxModuleName)
            failAt(src, at + "/name",
                   "a module's name is at most " + std::to_string(kMaxModuleName) + " characters, not " +
                       std::to_string(pm.name.size()) + " (" + quote(pm.name) + ")");
        // emplace leaves the first entry in place, so for "env" at 0 and again at 2 the message
        // points at /modules/2/name and names /modules/0 as the other.
        if (const auto [it, isNew] = named.emplace(pm.name, at); !isNew)
            failAt(src, at + "/name", quote(pm.name) + " names " + it->second + " too; each module's name is its own");
        if (!m.contains("module") || !m["module"].is_string() || m["module"].get<std::string>().empty())
            failAt(src, at + "/module",
                   "name the module's library (\"8stage_env1.pxp\"), not " +
                       (m.contains("module") ? describeJson(m["module"]) : std::string("none")));
        pm.module = m["module"].get<std::string>();
        if (pm.module.size() > kMaxLibraryPath)
            failAt(src, at + "/module",
                   "a library's path is at most " + std::to_string(kMaxLibraryPath) + " bytes, not " +
                       std::to_string(pm.module.size()) + " (" + quote(pm.module) + ")");
        // The module's part is read as a small scenario of its own, without render settings;
        // prepareInstances puts in the patch's block size and resampling later. `at` goes along to
        // say where in the patch this part stands.
        json scenario = json::object();
        scenario["format"] = kScenarioFormat;
        for (const char *key : {"pins", "events", "inputs"})
            if (m.contains(key)) scenario[key] = m[key];
        pm.scenario = parseScenario(scenario.dump(), src, p.folder, at);
        p.modules.push_back(std::move(pm));
    }

    if (doc.contains("wires")) {
        if (!doc["wires"].is_array())
            failAt(src, "/wires",
                   "expected a list of wires [{\"from\": \"env/Env Out\", \"to\": \"vca/Gain In\"}], not " +
                       describeJson(doc["wires"]));
        for (size_t i = 0; i < doc["wires"].size(); ++i) {
            const json &w = doc["wires"][i];
            const std::string at = "/wires/" + std::to_string(i);
            // With both keys present and a size of 2 there is no room for an unknown key, so none
            // is looked for. The wire is printed cut to 120 bytes to keep the message short.
            if (!w.is_object() || !w.contains("from") || !w.contains("to") || w.size() != 2)
                failAt(src, at,
                       "a wire is {\"from\": \"MODULE/OUTPUT\", \"to\": \"MODULE/INPUT\"}, not " +
                           (w.is_object() ? w.dump().substr(0, 120) : describeJson(w)));
            PatchWire wire;
            wire.where = src + ": " + at;
            // Only the module half of each end is settled here; the pin stays text until findWires
            // has the instances to look in.
            wire.from = pinRef(w["from"], p.modules, wire.where + "/from");
            wire.to = pinRef(w["to"], p.modules, wire.where + "/to");
            p.wires.push_back(std::move(wire));
        }
    }
    if (doc.contains("outputs")) {
        // An empty list is refused because an empty p.outputs already has a meaning for
        // chooseChannels: every output of the last module. Leaving the field out asks for that.
        if (!doc["outputs"].is_array() || doc["outputs"].empty())
            failAt(src, "/outputs",
                   "expected a list of the outputs to write [\"vca/Audio Out\", ...], not " +
                       (doc["outputs"].is_array() ? std::string("an empty list") : describeJson(doc["outputs"])));
        for (size_t i = 0; i < doc["outputs"].size(); ++i)
            p.outputs.push_back(pinRef(doc["outputs"][i], p.modules, src + ": /outputs/" + std::to_string(i)));
    }
    // Needs the modules and wires complete.
    p.order = runOrder(p);
    return p;
}

void findPatchModules(Patch &p) {
    for (PatchModule &m : p.modules) {
        try {
            // The folder is passed even when it is "": that means the current folder is searched
            // for this patch, while nullopt would mean that no patch names the module.
            m.path = findModule(m.module, p.folder);
        } catch (const UsageError &e) {
            // Thrown anew only to put the place in the patch in front of findModule's words.
            throw UsageError(m.where + "/module: " + e.what());
        }
    }
}

namespace {

// A pin of a module's instance by name, among its outputs or its signal
// inputs, with the nearest name for a slip.
int32_t findPin(const Instance &instance, const PinRef &ref, int32_t direction, const std::string &module) {
    std::vector<std::string> names;
    // Case aside, the first pin of that name with the wanted direction and type wins. Those passed
    // over are kept for the messages below.
    for (const PinInfo &pin : instance.pins()) {
        if (pin.direction != direction || pin.datatype != DT_FSAMPLE) continue;
        if (lower(displayName(pin)) == lower(ref.pin)) return pin.index;
        names.push_back(displayName(pin));
    }
    // No usable pin has that name. If one of the wrong direction or type has it, saying so helps
    // more than "has no such pin" would.
    for (const PinInfo &pin : instance.pins())
        if (lower(displayName(pin)) == lower(ref.pin))
            throw UsageError(ref.where + ": pin " + quote(displayName(pin)) + " of " + module + " is " +
                             (pin.direction == DR_OUT ? "an output" : "an input") +
                             (pin.datatype != DT_FSAMPLE ? " of a list of values" : "") + "; a wire goes from " +
                             "a signal output to a signal input; its " +
                             (direction == DR_OUT ? "signal outputs: " : "signal inputs: ") + quotedList(names));
    const std::string guess = nearestName(ref.pin, names, nameKey);
    throw UsageError(ref.where + ": " + module + " has no " + (direction == DR_OUT ? "output" : "signal input") + " " +
                     quote(ref.pin) + (guess.empty() ? "" : " (did you mean " + quote(guess) + "?)") + "; its " +
                     (direction == DR_OUT ? "outputs: " : "signal inputs: ") + quotedList(names));
}

// An output written to the sinks: a module's pin.
struct Channel {
    // `pin` is the module's own number here and in Link; m_offset has to be added before it means
    // anything in the render's table.
    size_t module;
    int32_t pin;
};

// A wire between two runs, by their indices in the patch and their pins.
struct Link {
    // Filled by findWires and used by prepareInstances, since a wire can be connected only once
    // its runs are prepared.
    size_t to;
    int32_t pin;
    size_t from;
    int32_t sourcePin;
};

// One drive of a patch, in the steps drivePatch takes one after the other;
// each step leaves what the next ones need in the members.
class PatchDrive {
public:
    // The index m_n is one past the last module and stands for "none" in m_followed and
    // m_gateModule. Members are initialised in the order they are declared, so m_n must stay
    // declared before the vectors that it sizes.
    PatchDrive(const Patch &patch, RenderFeed &out, bool trace)
        : m_patch(patch), m_out(out), m_trace(trace), m_settings(settingsOf(patch.settings)), m_n(patch.modules.size()),
          m_runs(m_n), m_fed(m_n), m_offset(m_n, 0), m_followed(m_n), m_gateModule(m_n) {}

    void makeInstances(const LibraryLoader &load);
    void findWires();
    void chooseChannels();
    void chooseFollowed(bool wantsAnnotations);
    void prepareInstances();
    void describe();
    void runBlocks();
    void closeInstances();
    // Moves m_facts out, so it may be called once, as the last step.
    RenderFacts facts();

private:
    void subject(size_t i) { m_out.subject(m_patch.modules[i].name + ": "); }

    // Held by reference, like the feed: both must outlive the drive.
    const Patch &m_patch;
    RenderFeed &m_out;
    bool m_trace;
    RenderSettings m_settings;
    size_t m_n;
    // This and the other vectors with an entry per module are indexed by place in the file;
    // m_patch.order holds such indices in the order to run.
    std::vector<std::unique_ptr<ModuleRun>> m_runs;
    // For each module, the inputs that wires feed, with words that name the wire.
    std::vector<std::vector<FedPin>> m_fed;
    std::vector<Link> m_links;
    std::vector<Channel> m_channels;
    std::vector<int32_t> m_offset; // each module's first pin in the render's table
    size_t m_followed;             // the module whose model marks its output, or m_n
    size_t m_gateModule;           // the module whose gate the sinks see, or m_n
    RenderInfo m_info;
    // Gathered over several steps: describe puts in the output pins and first warnings, runBlocks
    // the statistics, facts() the rest.
    RenderFacts m_facts;
    std::vector<RunResult> m_results;
};

// Every module's instance, made with its pins, in the order they run.
void PatchDrive::makeInstances(const LibraryLoader &load) {
    for (const size_t i : m_patch.order) {
        const PatchModule &m = m_patch.modules[i];
        m_out.subject(m.name + ": ");
        m_out.doing("loading the library");
        // `load` is called for each module, even when two of them name the same library.
        m_runs[i] = std::make_unique<ModuleRun>(load(m.path), m.path, m.name, m_out, m_trace);
        m_runs[i]->make(m_settings, m_patch.settings);
    }
    m_out.subject("");
}

// The wires' pins, now that every module's are known: an input takes one
// wire at most.
void PatchDrive::findWires() {
    // Keyed by module and pin together, as pin numbers repeat from one module to the next. Sources
    // are not recorded: one output may feed several inputs.
    std::map<std::pair<size_t, int32_t>, const PatchWire *> wiredBy;
    for (const PatchWire &w : m_patch.wires) {
        const PatchModule &from = m_patch.modules[w.from.module], &to = m_patch.modules[w.to.module];
        const int32_t source = findPin(m_runs[w.from.module]->instance(), w.from, DR_OUT, from.name);
        const int32_t pin = findPin(m_runs[w.to.module]->instance(), w.to, DR_IN, to.name);
        // Compared by pin number, so two wires to "vca/Gain In" and "vca/gain in" are caught as
        // the same input.
        if (const auto [it, isNew] = wiredBy.emplace(std::make_pair(w.to.module, pin), &w); !isNew)
            throw UsageError(w.where + "/to: " + m_runs[w.to.module]->pinName(pin) + " is fed by the wire from " +
                             it->second->from.text + " (" + it->second->where +
                             ") already; an input takes one "
                             "wire or signal");
        // prepare gets this list, so that the module's scenario is resolved with its wired inputs
        // known.
        m_fed[w.to.module].push_back(
            {pin, "the wire from " + m_runs[w.from.module]->pinName(source) + " (" + w.where + ")"});
        m_links.push_back({w.to.module, pin, w.from.module, source});
    }
}

// The outputs written: those the patch names, else every output of its
// last module.
void PatchDrive::chooseChannels() {
    if (m_patch.outputs.empty()) {
        // The last in the file, not the last to run. Outputs without a buffer are left out, since
        // there would be nothing to scan; this may leave no channel at all.
        const size_t last = m_n - 1;
        for (const PinInfo &pin : m_runs[last]->instance().pins())
            if (pin.direction == DR_OUT && pin.datatype == DT_FSAMPLE &&
                m_runs[last]->instance().buffer(pin.index) != nullptr)
                m_channels.push_back({last, pin.index});
    } else {
        for (size_t i = 0; i < m_patch.outputs.size(); ++i) {
            const PinRef &ref = m_patch.outputs[i];
            const Channel channel{
                ref.module, findPin(m_runs[ref.module]->instance(), ref, DR_OUT, m_patch.modules[ref.module].name)};
            // In this branch channels and patch outputs grow together, so `earlier` is a valid
            // index into both. Comparing resolved pins also catches one output written in two
            // spellings.
            for (size_t earlier = 0; earlier < m_channels.size(); ++earlier)
                if (m_channels[earlier].module == channel.module && m_channels[earlier].pin == channel.pin)
                    throw UsageError(ref.where + ": " + quote(ref.text) + " is written already (" +
                                     m_patch.outputs[earlier].where + "); name each output once");
            m_channels.push_back(channel);
        }
    }
}

// The model's marks, for the first module whose marked output is written.
void PatchDrive::chooseFollowed(bool wantsAnnotations) {
    if (!wantsAnnotations) return;
    for (const Channel &c : m_channels) {
        const model::ReferenceModel *reference =
            model::findReferenceModel(m_runs[c.module]->moduleId(), m_runs[c.module]->instance().pins());
        // The first test keeps the first match in the order of the written outputs. A module with
        // a reference model is passed over when only other outputs of it are written.
        if (m_followed == m_n && reference != nullptr && c.pin == reference->annotatedPin()) m_followed = c.module;
    }
}

// Each module's scenario resolved (with the patch's block size and
// resampling) and its signals opened, then the wires connected.
void PatchDrive::prepareInstances() {
    for (const size_t i : m_patch.order) {
        subject(i);
        // A copy, as the patch is const. The module's own scenario was read without settings, so
        // its block size and resampling are not the patch's until they are set here.
        Scenario scenario = m_patch.modules[i].scenario;
        scenario.blockSize = m_patch.settings.blockSize;
        scenario.resample = m_patch.settings.resample;
        m_runs[i]->prepare(scenario, m_fed[i], i == m_followed);
    }
    // A separate pass, because each wire involves two runs and both have to be prepared.
    for (const Link &l : m_links) m_runs[l.to]->connect(l.pin, *m_runs[l.from], l.sourcePin);
}

// The render as the sinks see it, handed to the feed: every module's pins
// in one table, in the file's order, named "env/Gate In"; each module's
// events.
void PatchDrive::describe() {
    RenderInfo &info = m_info;
    info.scenarioName = m_patch.source;
    info.settings = m_settings;
    int32_t next = 0;
    std::string modules;
    for (size_t i = 0; i < m_n; ++i) {
        ModuleRun &run = *m_runs[i];
        // With modules of 5 and 3 pins the offsets are 0 and 5, so pin 2 of the second module is
        // pin 7 of the table.
        m_offset[i] = next;
        modules += (modules.empty() ? "" : ", ") + run.name() + " (" + run.moduleName() + ")";
        info.instanceNames.push_back(run.name());
        for (PinInfo pin : run.instance().pins()) {
            // The name must be taken before the index is shifted: pinName expects the module's own
            // number.
            pin.name = run.pinName(pin.index);
            pin.index += next;
            info.pins.push_back(pin);
        }
        for (PinValue v : startValues(run.instance())) {
            v.pin += next;
            info.startValues.push_back(v);
        }
        for (ResolvedEvent e : run.resolved().events) {
            e.value.pin += next;
            e.label = run.name() + "/" + e.label;
            info.events.push_back(e);
        }
        // The first module in the file with a gate gives it; a negative gate() means it has none.
        if (m_gateModule == m_n && run.gate() >= 0) m_gateModule = i;
        next += static_cast<int32_t>(run.instance().pins().size());
    }
    // The events were gathered module by module. Being stable, the sort leaves those of one frame
    // in the file's order of modules, and each module's in its own.
    std::stable_sort(info.events.begin(), info.events.end(),
                     [](const ResolvedEvent &a, const ResolvedEvent &b) { return a.frame < b.frame; });
    info.moduleName = "patch of " + modules;
    for (const Channel &c : m_channels) {
        info.outputNames.push_back(m_runs[c.module]->pinName(c.pin));
        m_facts.outputPins.push_back(m_offset[c.module] + c.pin);
    }
    if (m_gateModule < m_n) info.gateName = m_runs[m_gateModule]->pinName(m_runs[m_gateModule]->gate());
    for (const size_t i : m_patch.order)
        for (const std::string &w : m_runs[i]->resolved().warnings) m_facts.warnings.push_back(w);
    // The feed gets the description only now that pins, events and output names are complete, and
    // before any block.
    m_out.begin(info);
    // One entry for each channel, which runBlocks indexes without checking.
    m_facts.stats.assign(m_channels.size(), ChannelStats{});
}

// The instances started, then every block: each module in the order of
// the wires, the written outputs scanned and handed to the feed.
void PatchDrive::runBlocks() {
    // All instances are started before the first block, so none runs while a module it is wired to
    // is still unstarted.
    for (const size_t i : m_patch.order) {
        subject(i);
        m_runs[i]->start();
    }
    m_out.doing(kRunningBlocks);
    std::vector<const float *> samples(m_channels.size());
    forEachBlock(m_settings.frames, m_settings.blockSize, [&](uint64_t done, int32_t frames) {
        // A module's feeders have run this same block before it does, so wires add no block of
        // delay.
        for (const size_t i : m_patch.order) {
            m_out.running(i, done);
            m_runs[i]->runBlock(done, frames);
        }
        for (size_t c = 0; c < m_channels.size(); ++c) {
            // The buffer is asked for anew in each block, and the pointers are handed on within
            // it.
            samples[c] = m_runs[m_channels[c].module]->instance().buffer(m_channels[c].pin);
            scanBlock(m_facts.stats[c], done, samples[c], frames);
        }
        // Null tells the feed that no module has a gate.
        const float *gate =
            m_gateModule < m_n ? m_runs[m_gateModule]->instance().buffer(m_runs[m_gateModule]->gate()) : nullptr;
        m_out.block(done, frames, samples.data(), gate);
        for (const size_t i : m_patch.order) m_runs[i]->flushTrace();
    });
}

// Every instance closed, then what each did.
void PatchDrive::closeInstances() {
    for (const size_t i : m_patch.order) {
        subject(i);
        m_runs[i]->close();
    }
    // A second pass, so that every instance is closed before the first is asked for its results.
    m_results.resize(m_n);
    for (const size_t i : m_patch.order) {
        subject(i);
        m_results[i] = m_runs[i]->finish();
    }
    m_out.subject("");
}

// The facts of the render from what the instances did: the written
// outputs' announcements in frame order, the sleep, the stages, the
// warnings and why the output is unsound.
RenderFacts PatchDrive::facts() {
    RenderFacts &facts = m_facts;
    // Announcements on outputs that are not written are dropped. Each is copied, so its pin can be
    // renumbered for the table while m_results stays as it was; as no channel occurs twice,
    // neither does an announcement.
    for (size_t c = 0; c < m_channels.size(); ++c)
        for (Instance::Announcement a : m_results[m_channels[c].module].announcements)
            if (a.pin == m_channels[c].pin) {
                a.pin = facts.outputPins[c];
                facts.announcements.push_back(a);
            }
    // Kept only when it concerns a written output, and renumbered in the same way.
    for (size_t c = 0; c < m_channels.size(); ++c)
        if (auto lie = m_results[m_channels[c].module].lie; lie && lie->pin == m_channels[c].pin) {
            lie->pin = facts.outputPins[c];
            facts.lies.push_back(*lie);
        }
    std::stable_sort(
        facts.announcements.begin(), facts.announcements.end(),
        [](const Instance::Announcement &a, const Instance::Announcement &b) { return a.frame < b.frame; });
    // Gathered from all modules, written or not, as "env: ...; vca: ...", since a fault in one may
    // reach the output through the wires.
    std::string guardFaults;
    for (const size_t i : m_patch.order) {
        facts.sleepRequests += m_results[i].sleepRequests;
        facts.movingSleeps += m_results[i].movingSleeps;
        facts.warnings.insert(facts.warnings.end(), m_results[i].warnings.begin(), m_results[i].warnings.end());
        facts.strictWarnings.insert(facts.strictWarnings.end(), m_results[i].strictWarnings.begin(),
                                    m_results[i].strictWarnings.end());
        if (!m_results[i].guardFault.empty())
            guardFaults += (guardFaults.empty() ? "" : "; ") + m_patch.modules[i].name + ": " + m_results[i].guardFault;
    }
    // The plot marks the sleep of the module whose output comes first.
    if (!m_channels.empty()) facts.asleep = m_results[m_channels[0].module].asleep;
    // With no followed module these facts keep their defaults. Otherwise every pin number among
    // them needs the module's offset, while the other values are taken as they are.
    if (m_followed < m_n) {
        const RunResult &r = m_results[m_followed];
        facts.annotated = r.annotated;
        facts.annotationsMatch = r.annotationsMatch;
        facts.annotationsPartAt = r.annotationsPartAt;
        facts.annotationsPin = m_offset[m_followed] + r.annotationsPin;
        facts.annotations = r.annotations;
        facts.annotationWords = r.annotationWords;
        // The patch numbers every module's pins after the ones before it.
        facts.loopsAndTriggers = r.loopsAndTriggers;
        for (int32_t &pin : facts.loopsAndTriggers.triggerPins) pin += m_offset[m_followed];
        for (model::TriggerMark &t : facts.loopsAndTriggers.triggers) t.pin += m_offset[m_followed];
    }
    // Outputs that never changed share one warning, e.g. for two of them "A stays at ..., B stays
    // at ... for all 24000 frames", with 0.5 s as the time at a rate of 48000.
    std::string still;
    for (size_t c = 0; c < facts.stats.size(); ++c)
        if (facts.stats[c].constant())
            still += (still.empty() ? "" : ", ") + m_info.outputNames[c] + " stays at " +
                     formatVoltsWithUnit(facts.stats[c].first);
    if (!still.empty())
        facts.warnings.push_back(still + " for all " + counted(m_settings.frames, "frame") + " (" +
                                 secondsText(static_cast<double>(m_settings.frames) / m_settings.sampleRate) + ")");
    // Has to come after the steps above, as it is given the facts they gathered.
    facts.unsound = unsoundOutput(guardFaults, m_info, facts);
    // `facts` is a reference, so without the move the return would copy everything.
    return std::move(facts);
}

} // namespace

RenderFacts drivePatch(const Patch &patch, const LibraryLoader &load, RenderFeed &out, bool trace,
                       bool wantsAnnotations) {
    PatchDrive drive(patch, out, trace);
    // The order matters: wires and outputs need the instances' pins, the followed module needs the
    // channels, prepare needs the wired inputs, and describe needs the resolved events and
    // warnings that prepare leaves.
    drive.makeInstances(load);
    drive.findWires();
    drive.chooseChannels();
    drive.chooseFollowed(wantsAnnotations);
    drive.prepareInstances();
    drive.describe();
    drive.runBlocks();
    drive.closeInstances();
    return drive.facts();
}

// findPatchModules must have run on the patch: the loader is given each module's `path`, which
// loadPatch leaves empty.
void renderPatch(const Patch &patch, const std::vector<std::unique_ptr<OutputSink>> &sinks, bool trace,
                 const RenderLimits &limits) {
    renderWith(
        [&](RenderFeed &feed, bool wantsAnnotations) {
            // Never unloaded: the process ends with them, and the libraries'
            // own destructors (which may hang or crash) are no part of the render.
            const LibraryLoader load = [](const std::string &path) -> const ModuleLibrary & {
                // The reference stays valid because the object is never deleted, which meets
                // drivePatch's demand that libraries last as long as the drive.
                return *new ModuleLibrary(loadModule(path));
            };
            return drivePatch(patch, load, feed, trace, wantsAnnotations);
        },
        sinks, limits);
}

} // namespace pxhost::render
