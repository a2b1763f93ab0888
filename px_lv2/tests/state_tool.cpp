// Saves a plugin's state as jalv's own "Save" does, for hosts (jalv's
// console) that load a state (`jalv -l DIR`) but cannot save one headless:
//   state_tool save URI DIR SYMBOL=VALUE...
// The plugin is instantiated through lilv (LV2_PATH finds it), its control
// ports set to the values given (the rest to their defaults), run for one
// block so that it takes them, and saved with lilv's state API as jalv
// saves: lilv_state_new_from_instance with every control port's value, the
// plugin's own properties (its LV2 state interface) and POD, portable
// flags, then lilv_state_save to DIR/state.ttl with DIR's manifest. A
// symbol the plugin has not, a value that is no number, or a state that
// cannot be written is one line on stderr and exit 1, DIR removed.
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFrames = 256;

// URIDs from 1, as jalv's symbol map gives them.
struct UridMap {
    std::vector<std::string> uris;
    static LV2_URID map(LV2_URID_Map_Handle h, const char *uri) {
        auto &self = *static_cast<UridMap *>(h);
        for (size_t i = 0; i < self.uris.size(); ++i)
            if (self.uris[i] == uri) return static_cast<LV2_URID>(i + 1);
        self.uris.emplace_back(uri);
        return static_cast<LV2_URID>(self.uris.size());
    }
    static const char *unmap(LV2_URID_Unmap_Handle h, LV2_URID urid) {
        const auto &self = *static_cast<const UridMap *>(h);
        return urid >= 1 && urid <= self.uris.size() ? self.uris[urid - 1].c_str() : nullptr;
    }
};

struct Ports {
    std::map<std::string, float> controls; // symbol → value, as the ports hold them
    LV2_URID atomFloat = 0;
};

const void *portValue(const char *symbol, void *user, uint32_t *size, uint32_t *type) {
    auto &ports = *static_cast<Ports *>(user);
    const auto it = ports.controls.find(symbol);
    if (it == ports.controls.end()) {
        *size = 0;
        *type = 0;
        return nullptr;
    }
    *size = sizeof(float);
    *type = ports.atomFloat;
    return &it->second;
}

int fail(const std::string &message, const std::string &dir) {
    std::fprintf(stderr, "state_tool: %s\n", message.c_str());
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    return 1;
}

int save(const char *uriText, const std::string &dir, int argc, char **argv) {
    std::map<std::string, float> wanted;
    for (int i = 0; i < argc; ++i) {
        const char *eq = std::strchr(argv[i], '=');
        char *end = nullptr;
        const float value = eq != nullptr ? std::strtof(eq + 1, &end) : 0.0f;
        if (eq == nullptr || eq == argv[i] || end == eq + 1 || *end != '\0')
            return fail(std::string("not SYMBOL=VALUE: ") + argv[i], "");
        wanted[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = value;
    }
    LilvWorld *world = lilv_world_new();
    lilv_world_load_all(world);
    LilvNode *uri = lilv_new_uri(world, uriText);
    const LilvPlugin *plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    lilv_node_free(uri);
    if (plugin == nullptr) return fail(std::string("no plugin ") + uriText + " (LV2_PATH?)", "");

    UridMap urids;
    LV2_URID_Map map{&urids, UridMap::map};
    LV2_URID_Unmap unmap{&urids, UridMap::unmap};
    const LV2_Feature mapFeature{LV2_URID__map, &map}, unmapFeature{LV2_URID__unmap, &unmap};
    const LV2_Feature *features[] = {&mapFeature, &unmapFeature, nullptr};
    Ports ports;
    ports.atomFloat = map.map(map.handle, LV2_ATOM__Float);

    LilvNode *control = lilv_new_uri(world, LV2_CORE__ControlPort);
    LilvNode *input = lilv_new_uri(world, LV2_CORE__InputPort);
    LilvNode *atom = lilv_new_uri(world, LV2_ATOM__AtomPort);
    const uint32_t count = lilv_plugin_get_num_ports(plugin);
    std::vector<float> defaults(count, 0.0f);
    lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
    std::vector<float> values(count, 0.0f);
    std::vector<std::vector<float>> streams(count);
    struct {
        LV2_Atom_Sequence seq;
        uint8_t room[64];
    } events{};
    std::map<std::string, float> unused = wanted;
    for (uint32_t i = 0; i < count; ++i) {
        const LilvPort *port = lilv_plugin_get_port_by_index(plugin, i);
        const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
        if (lilv_port_is_a(plugin, port, control) && lilv_port_is_a(plugin, port, input)) {
            const auto it = wanted.find(symbol);
            values[i] = it != wanted.end() ? it->second : defaults[i];
            unused.erase(symbol);
            ports.controls[symbol] = values[i];
        } else if (!lilv_port_is_a(plugin, port, atom)) {
            streams[i].assign(kFrames, 0.0f);
        }
    }
    lilv_node_free(control);
    lilv_node_free(input);
    lilv_node_free(atom);
    if (!unused.empty()) return fail("the plugin has no control " + unused.begin()->first, "");

    LilvInstance *instance = lilv_plugin_instantiate(plugin, 48000.0, features);
    if (instance == nullptr) return fail("the plugin would not instantiate", "");
    events.seq.atom.size = sizeof(LV2_Atom_Sequence_Body);
    events.seq.atom.type = map.map(map.handle, LV2_ATOM__Sequence);
    for (uint32_t i = 0; i < count; ++i) {
        if (ports.controls.count(
                lilv_node_as_string(lilv_port_get_symbol(plugin, lilv_plugin_get_port_by_index(plugin, i)))) != 0)
            lilv_instance_connect_port(instance, i, &values[i]);
        else if (!streams[i].empty()) lilv_instance_connect_port(instance, i, streams[i].data());
        else lilv_instance_connect_port(instance, i, &events);
    }
    lilv_instance_activate(instance);
    lilv_instance_run(instance, kFrames);

    std::error_code error;
    std::filesystem::remove_all(dir, error);
    std::filesystem::create_directories(dir, error);
    const std::string absolute = std::filesystem::absolute(dir).string();
    LilvState *state = lilv_state_new_from_instance(plugin, instance, &map, nullptr, absolute.c_str(), absolute.c_str(),
                                                    absolute.c_str(), portValue, &ports,
                                                    LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features);
    const int saved = state != nullptr && !error
                          ? lilv_state_save(world, &map, &unmap, state, nullptr, absolute.c_str(), "state.ttl")
                          : -1;
    if (state != nullptr) lilv_state_free(state);
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
    lilv_world_free(world);
    if (saved != 0) return fail("could not save the state in " + dir, dir);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && std::strcmp(argv[1], "save") == 0) return save(argv[2], argv[3], argc - 4, argv + 4);
    std::fprintf(stderr, "usage: state_tool save URI DIR SYMBOL=VALUE...\n");
    return 2;
}
