// px_lv2_bundle: writes the description of a module's two LV2 bundles from
// the module's own pins, at build time.
//   px_lv2_bundle MODULE.pxp PIN_KINDS BLOCK_SIZE BINARY AUDIO_DIR CV_DIR [PORTS]
// MODULE.pxp is the module library, whose pins are read as the plugin reads
// them (RealtimeHost); PIN_KINDS as the plugin takes them ("Gate In=gate|Env Out=cv");
// BINARY the plugin's file name inside each bundle. Each DIR gets
// manifest.ttl, the plugin's TTL and px_lv2.conf (the module's block size).
// PORTS, for the tests that drive the audio bundle beside pxhost, lists its
// input ports in order, one a line: "stream KIND SYMBOL NAME" for a signal
// (KIND audio, cv or gate), "control volts|enum SYMBOL NAME" for a control,
// tab-separated.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <dlfcn.h>

#include "px_lv2/port_layout.h"
#include "px_lv2/realtime_host.h"

namespace {

// Whole or not at all: written beside the target, then renamed over it.
void writeFile(const std::filesystem::path &path, const std::string &text) {
    const std::filesystem::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) throw std::runtime_error("cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, path);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: px_lv2_bundle MODULE.pxp PIN_KINDS BLOCK_SIZE BINARY AUDIO_DIR CV_DIR [PORTS]\n");
        return 2;
    }
    try {
        // Loaded for the length of the tool's run; the system unloads it.
        void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) throw std::runtime_error(dlerror());
        const auto properties = reinterpret_cast<PXGetModulePropertiesFn>(dlsym(library, "getModuleProperties"));
        const auto make = reinterpret_cast<PXMakeModuleFn>(dlsym(library, "makeModule"));
        if (properties == nullptr || make == nullptr)
            throw std::runtime_error("not a module library (no entry points)");
        PXModuleInfo info{};
        if (properties(0, &info) == 0 || info.id == nullptr) throw std::runtime_error("the library offers no module");
        const std::string id = info.id;
        const std::string name = info.name != nullptr ? info.name : id;
        const std::string about = info.about != nullptr ? info.about : "";
        const px_lv2::RealtimeHost instance(make, 48000.0f, 1024);
        const std::vector<px_lv2::SignalKind> kinds = px_lv2::signalKinds(instance.pins(), argv[2]);
        const long blockSize = std::strtol(argv[3], nullptr, 10);
        if (blockSize <= 0 || blockSize > (1 << 20))
            throw std::runtime_error("block size out of range: " + std::string(argv[3]));
        const std::string binary = argv[4];
        const std::string ttl = std::filesystem::path(argv[1]).stem().string() + ".ttl";
        for (const px_lv2::Variant variant : {px_lv2::Variant::Audio, px_lv2::Variant::Cv}) {
            const std::filesystem::path dir = variant == px_lv2::Variant::Audio ? argv[5] : argv[6];
            std::filesystem::create_directories(dir);
            const std::string uri = px_lv2::pluginUri(id, variant);
            const px_lv2::Layout layout = px_lv2::makeLayout(instance.pins(), kinds, variant);
            const std::string shown = variant == px_lv2::Variant::Cv ? name + " (CV)" : name;
            writeFile(dir / ttl, px_lv2::pluginTtl(uri, shown, about, layout, binary));
            writeFile(dir / "px_lv2.conf", "# The module's block size, whatever the host's run sizes.\nblock_size " +
                                               std::to_string(blockSize) + "\n");
            writeFile(dir / "manifest.ttl", px_lv2::manifestTtl(uri, binary, ttl));
            if (variant != px_lv2::Variant::Audio || argc != 8) continue;
            std::string ports;
            static const char *const kindNames[] = {"control", "audio", "cv", "gate"};
            for (const px_lv2::Port &p : layout.ports) {
                if (!p.input || p.type == px_lv2::PortType::Midi) continue;
                if (p.type == px_lv2::PortType::Control)
                    ports += std::string("control\t") + (p.isEnum ? "enum" : "volts");
                else ports += std::string("stream\t") + kindNames[static_cast<int>(p.kind)];
                ports += "\t" + p.symbol + "\t" + p.name + "\n";
            }
            writeFile(argv[7], ports);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "px_lv2_bundle: %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
