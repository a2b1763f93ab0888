// The shipped module as the Windows host meets it: the PE32 file loaded with
// LoadLibrary, every boundary record at its 32-bit offsets, and the same
// envelope out of the DLL as out of the code linked into this program.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "pxhost/core/instance.h"
#include "pxhost/core/module_library.h"

// Checks a built module from two sides. One fixture loads it through ModuleLibrary and inspects
// the filled info record and the created interface record as raw 32-bit words, asking Windows
// which module owns the addresses found there. A parameterised test then runs one scripted render
// twice, through the loaded library and through the entry points declared here and linked into the
// program, and requires identical sample bytes and identical host trace lines.
extern "C" int32_t getModuleProperties(int32_t, PXModuleInfo *);
extern "C" PXModuleInterface *makeModule(int32_t, int32_t, PXHostCallback, intptr_t);

namespace {

// The offset checks read a pointer slot as one 32-bit word, which would be only half of a pointer
// in a 64-bit build.
static_assert(sizeof(void *) == 4, "this suite is for the 32-bit build");

// The module that LoadLibrary mapped the address into, or null.
HMODULE moduleOf(const void *address) {
    HMODULE module = nullptr;
    // With the reference count unchanged, the returned handle needs no matching FreeLibrary.
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (!GetModuleHandleExA(flags, static_cast<LPCSTR>(address), &module)) return nullptr;
    return module;
}

template <typename T> uint32_t wordAt(const T *record, size_t offset) {
    uint32_t word;
    // memcpy reads the four bytes without alignment or aliasing trouble. The caller must keep
    // offset + 4 within the record.
    std::memcpy(&word, reinterpret_cast<const unsigned char *>(record) + offset, sizeof word);
    return word;
}

class ModuleDll : public ::testing::Test {
protected:
    pxhost::ModuleLibrary library = pxhost::ModuleLibrary::load(PX_MODULE_PATH);
    // Must stay declared after library: members initialise in declaration order, and
    // GetModuleHandleA finds only a module that is already loaded.
    HMODULE dll = GetModuleHandleA(PX_MODULE_NAME);
};

TEST_F(ModuleDll, EntryPointsAndStringsLiveInTheDll) {
    // Fatal because moduleOf also returns null on failure, so a null dll would let the comparisons
    // below pass for the wrong reason.
    ASSERT_NE(dll, nullptr);
    EXPECT_EQ(moduleOf(reinterpret_cast<const void *>(library.getModuleProperties())), dll);
    EXPECT_EQ(moduleOf(reinterpret_cast<const void *>(library.makeModule())), dll);

    PXModuleInfo info;
    // The fill pattern exposes fields the module leaves unwritten: the words at 12 and 16 must
    // still read 0xABABABAB afterwards.
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(library.getModuleProperties()(0, &info), 1);
    EXPECT_STREQ(info.id, "JTB_8stageEnv1");
    EXPECT_STREQ(info.name, "JTB 8-stage Envelope 1");
    EXPECT_EQ(moduleOf(info.about), dll);
    EXPECT_EQ(wordAt(&info, 12), 0xABABABABu);
    EXPECT_EQ(wordAt(&info, 16), 0xABABABABu);
    EXPECT_EQ(wordAt(&info, 20), 2230u);
}

TEST_F(ModuleDll, RecordHoldsDllAddressesAtTheirOffsets) {
    int hostData = 0;
    PXModuleInterface *record =
        library.makeModule()(0, 1, pxhost::Instance::pxaudioMaster, reinterpret_cast<intptr_t>(&hostData));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(wordAt(record, 0), 0x5058504Cu);
    EXPECT_EQ(wordAt(record, 4), 1u);
    EXPECT_EQ(wordAt(record, 8), reinterpret_cast<uintptr_t>(&hostData));
    EXPECT_NE(wordAt(record, 12), 0u);
    for (size_t offset : {20u, 24u, 28u})
        EXPECT_EQ(moduleOf(reinterpret_cast<const void *>(static_cast<uintptr_t>(wordAt(record, offset)))), dll)
            << "slot at offset " << offset;
    for (size_t offset : {16u, 32u, 36u, 40u, 44u}) EXPECT_EQ(wordAt(record, offset), 0u) << offset;
    // Deleted by the module itself, not opened: the host callback is never called.
    auto dispatcher = reinterpret_cast<PXDispatcherFn>(static_cast<uintptr_t>(wordAt(record, 20)));
    EXPECT_EQ(dispatcher(record, modClose, 0, 0, nullptr, 0.0f), 1);
}

// A render through the host core: gate changes, enum and float pins set by
// events, odd block lengths so that calls start inside the buffers.
struct Render {
    std::vector<float> out;
    std::vector<std::string> calls;
};

struct Case {
    const char *name;
    float sampleRate;
    int16_t sustainPoint;
    int16_t releaseStage;
    float rateScale;
    float rate1;
    uint64_t gateOff; // frame
    bool rises;       // false: "Release Stage" 1 keeps it off
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

Render render(const pxhost::ModuleLibrary &library, const Case &c) {
    pxhost::InstanceOptions options;
    options.sampleRate = c.sampleRate;
    options.blockSize = 512;
    options.trace = true;
    pxhost::Instance host(library, options);
    host.setEnum(1, c.sustainPoint);
    host.setEnum(2, c.releaseStage);
    host.setValue(3, c.rateScale);
    host.setValue(6, c.rate1);
    host.setValue(12, 0.75f);
    host.setValue(13, -0.25f);
    host.open();
    host.announceInitialStatus();
    host.scheduleValue(100, 0, 1.0f);
    host.scheduleValue(c.gateOff, 0, 0.0f);
    // A second, half-height gate. The loops below render 20 * (512 + 333 + 1 + 511 + 97) = 29080
    // frames, so with gateOff 20000 it rises at 29000 and its end at 40011 is never reached; with
    // gateOff 700 both edges, 9700 and 20711, fall inside.
    host.scheduleValue(c.gateOff + 9000, 0, 0.5f);
    host.scheduleValue(c.gateOff + 20011, 0, 0.0f);
    Render r;
    for (int32_t frames : {512, 333, 1, 511, 97}) {
        for (int i = 0; i < 20; ++i) {
            host.runBlock(frames);
            r.out.insert(r.out.end(), host.buffer(5), host.buffer(5) + frames);
        }
    }
    // Host traffic without addresses, which differ between the two copies.
    for (const pxhost::TraceEntry &e : host.trace().entries) {
        std::ostringstream line;
        line << e.kind << ' ' << e.clock << ' ' << e.opcode << ' ' << e.index << ' ' << e.value;
        if (e.kind == pxhost::TraceEntry::Event) line << " ev " << e.event.kind << ' ' << e.event.value1;
        r.calls.push_back(line.str());
    }
    return r;
}

class DllMatchesLinked : public ::testing::TestWithParam<Case> {};

TEST_P(DllMatchesLinked, SampleForSampleAndCallForCall) {
    const auto dll = pxhost::ModuleLibrary::load(PX_MODULE_PATH);
    const auto linked = pxhost::ModuleLibrary::linked(getModuleProperties, makeModule);
    const Render a = render(dll, GetParam());
    const Render b = render(linked, GetParam());
    // Fatal because memcmp below reads a.out.size() floats from both vectors.
    ASSERT_EQ(a.out.size(), b.out.size());
    // Compares bits, not values: 0.0f and -0.0f would count as different, while NaNs with equal
    // bits would match.
    EXPECT_EQ(std::memcmp(a.out.data(), b.out.data(), a.out.size() * sizeof(float)), 0);
    EXPECT_EQ(a.calls, b.calls);
    // Starting from zero, the peak registers only positive samples, so an output that stays at or
    // below 0 counts as not rising.
    float peak = 0.0f;
    for (float v : a.out) peak = v > peak ? v : peak;
    EXPECT_EQ(peak > 0.0f, GetParam().rises) << "peak " << peak;
}

// The lambda's result becomes the test name suffix, so case names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DllMatchesLinked,
                         ::testing::Values(Case{"Defaults", 44100.0f, 0, 8, 0.0f, 0.0f, 20000, true},
                                           Case{"SustainAt3", 48000.0f, 3, 8, 0.02f, 0.9f, 15000, true},
                                           Case{"ReleaseMidAttack", 96000.0f, 0, 4, 0.05f, -3.0f, 700, true},
                                           Case{"EnvelopeOff", 44100.0f, 2, 1, 0.0f, 1.0f, 5000, false}),
                         [](const auto &test) { return std::string(test.param.name); });

} // namespace
