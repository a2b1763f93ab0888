// A wire as the patch's driver runs it, with two small modules linked into
// the test: a source that writes its sample clock, announces running when
// called and sleeps after each call, woken once by an event; and a probe
// that copies its input to its output and notes the statuses it hears.
// The samples it reads in the frames the source slept through, and the
// statuses it is told, are the wire's rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "pxhost/render/patch.h"

namespace {

using namespace pxhost;
using namespace pxhost::output;
using namespace pxhost::scenario;
using namespace pxhost::render;

struct Module {
    PXModuleInterface record{};
    PXHostCallback host = nullptr;
    bool source = false;
    bool announced = false; // running, since its last sleep
};

std::vector<std::pair<uint32_t, int32_t>> g_heard; // the probe's (clock, status) on its input
bool g_reannounce = true;                          // the source says running again when woken
int g_calls = 0;                                   // the source's process calls

intptr_t call(Module *m, int32_t opcode, int32_t index = 0, int32_t value = 0, void *ptr = nullptr) {
    return m->host(&m->record, opcode, index, value, ptr, 0.0f);
}

void PX_CDECL process(void *object, int32_t start, int32_t count) {
    auto *m = static_cast<Module *>(object);
    auto *out = reinterpret_cast<float *>(call(m, hostGetPinBuffer, 1));
    if (!m->source) {
        const auto *in = reinterpret_cast<const float *>(call(m, hostGetPinBuffer, 0));
        for (int32_t i = start; i < start + count; ++i) out[i] = in[i];
        return;
    }
    const auto clock = static_cast<uint32_t>(call(m, hostGetSampleClock));
    if (!m->announced) call(m, hostSetPinStatus, 1, ST_RUNNING, reinterpret_cast<void *>(uintptr_t{clock}));
    m->announced = true;
    for (int32_t i = 0; i < count; ++i) out[start + i] = static_cast<float>(clock + static_cast<uint32_t>(i) + 1);
    // Asleep from the end of its second call on, until an event wakes it;
    // with g_reannounce, it says running again when it wakes.
    if (++g_calls >= 2) {
        call(m, hostSleep);
        if (g_reannounce) m->announced = false;
    }
}

void PX_CDECL event(void *object, PXEvent *e) {
    auto *m = static_cast<Module *>(object);
    if (!m->source && e->kind == EV_PIN_STATUS && e->pointer == nullptr)
        g_heard.emplace_back(static_cast<uint32_t>(call(m, hostGetSampleClock)), e->value1);
}

intptr_t PX_CDECL dispatcher(PXModuleInterface *record, int32_t opcode, int32_t index, int32_t, void *ptr, float) {
    auto *m = static_cast<Module *>(record->object);
    if (opcode == modGetPinProperties && (index == 0 || index == 1)) {
        auto *p = static_cast<PXPinProperties *>(ptr);
        p->direction = index == 0 ? DR_IN : DR_OUT;
        p->datatype = DT_FSAMPLE;
        p->name = index == 0 ? (m->source ? "Wake" : "In") : "Out";
        p->default_text = "0";
        return 1;
    }
    if (opcode == modClose) delete m;
    return 0;
}

template <bool Source> int32_t PX_CDECL properties(int32_t index, PXModuleInfo *info) {
    info->frameworkVersion = PX_FRAMEWORK_VERSION;
    if (index != 0) return 0;
    info->id = Source ? "PX_TestSource" : "PX_TestProbe";
    info->name = Source ? "Source" : "Probe";
    info->about = "";
    return 1;
}

template <bool Source>
PXModuleInterface *PX_CDECL make(int32_t index, int32_t type, PXHostCallback host, intptr_t hostData) {
    if (index != 0 || type != 1) return nullptr;
    auto *m = new Module;
    m->host = host;
    m->source = Source;
    m->record.magic = PX_MODULE_MAGIC;
    m->record.version = 1;
    m->record.hostData = hostData;
    m->record.object = m;
    m->record.dispatcher = dispatcher;
    m->record.process = process;
    m->record.eventHandler = event;
    return &m->record;
}

class Collect final : public RenderFeed {
public:
    std::vector<float> probe, source;
    void begin(const RenderInfo &) override {}
    void block(uint64_t, int32_t frames, const float *const *channels, const float *) override {
        probe.insert(probe.end(), channels[0], channels[0] + frames);
        source.insert(source.end(), channels[1], channels[1] + frames);
    }
    void traceLine(const std::string &) override {}
};

TEST(PatchWire, HoldsTheLastSampleWhileTheSourceSleepsAndPassesItsStatuses) {
    // Whether the source says running again when it wakes or not, the probe
    // hears it running from then on.
    for (const bool reannounce : {true, false}) {
        g_reannounce = reannounce;
        g_calls = 0;
        // Blocks of 100; the source runs blocks 0 and 1, sleeps through 2 until
        // the event at 250 wakes it for one call, and sleeps from 300 on.
        const std::filesystem::path file =
            std::filesystem::temp_directory_path() / ("px-patch-wire-" + std::to_string(::getpid()) + ".json");
        std::ofstream(file) << R"j({"patch": 1, "frames": 400, "block_size": 100, "modules": [
            {"name": "src", "module": "source", "events": [{"at": 250, "pin": "Wake", "value": 1}]},
            {"name": "probe", "module": "probe"}],
            "wires": [{"from": "src/Out", "to": "probe/In"}], "outputs": ["probe/Out", "src/Out"]})j";
        Patch patch = loadPatch(file.string());
        std::filesystem::remove(file);
        for (PatchModule &m : patch.modules) m.path = m.module;
        const ModuleLibrary source = ModuleLibrary::linked(properties<true>, make<true>);
        const ModuleLibrary probe = ModuleLibrary::linked(properties<false>, make<false>);
        Collect feed;
        g_heard.clear();
        (void)drivePatch(
            patch, [&](const std::string &path) -> const ModuleLibrary & { return path == "source" ? source : probe; },
            feed, false, false);

        ASSERT_EQ(feed.probe.size(), 400u);
        std::vector<float> expected(400);
        for (int f = 0; f < 400; ++f) {
            if (f < 200) expected[f] = static_cast<float>(f + 1);
            else if (f < 250) expected[f] = 200.0f; // asleep: its last sample
            else if (f < 300) expected[f] = static_cast<float>(f + 1);
            else expected[f] = 300.0f;
        }
        EXPECT_EQ(feed.probe, expected);
        // Its own buffer, as the CSV shows it, still holds block 1's frames
        // where it slept: the hold is the wire's, not the module's.
        EXPECT_EQ(feed.source[200], 101.0f);

        const std::vector<std::pair<uint32_t, int32_t>> statuses = {
            {0, ST_STATIC},    // the probe's inputs announced: the source had not said running yet
            {0, ST_RUNNING},   // the source's announcement, at its frame
            {200, ST_STATIC},  // the first frame it slept through
            {250, ST_RUNNING}, // woken: running again, as it says or as it last said
            {300, ST_STATIC},
        };
        EXPECT_EQ(g_heard, statuses) << (reannounce ? "re-announcing" : "silent") << " source";
    }
}

} // namespace
