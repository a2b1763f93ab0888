// The bridge in a test host of its own: the plugin binaries loaded as an LV2
// host loads them, driven with run sizes, notes and states that lilv's
// tools never give, and held to what the bridge promises: the same output
// whatever the run sizes, MIDI playing the gate as the gate port does, pin
// values back after a save and a restore, and a run() that allocates
// nothing and makes no system call.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include "pxhost/validate/allocations.h"

namespace {

namespace allocations = pxhost::validate::allocations;

// urid:map, filled at instantiation (never during run()).
struct UridMap {
    std::vector<std::string> uris;
    LV2_URID_Map map{this, [](LV2_URID_Map_Handle h, const char *uri) -> LV2_URID {
                         auto *self = static_cast<UridMap *>(h);
                         for (size_t i = 0; i < self->uris.size(); ++i)
                             if (self->uris[i] == uri) return static_cast<LV2_URID>(i + 1);
                         self->uris.emplace_back(uri);
                         return static_cast<LV2_URID>(self->uris.size());
                     }};
    LV2_Feature feature{LV2_URID__map, &map};
    LV2_URID operator()(const char *uri) { return map.map(this, uri); }
};

// A binary and a bundle folder with the given module block size.
struct Binary {
    void *handle = nullptr;
    const LV2_Descriptor *audio = nullptr;
    std::string bundle;

    Binary(const char *path, int blockSize) {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(handle, "lv2_descriptor"));
        if (entry != nullptr) audio = entry(0);
        bundle = std::filesystem::temp_directory_path() /
                 ("px_lv2_test_" + std::to_string(getpid()) + "_" + std::to_string(blockSize));
        std::filesystem::create_directories(bundle);
        std::ofstream(bundle + "/px_lv2.conf") << "block_size " << blockSize << "\n";
    }
    ~Binary() {
        std::filesystem::remove_all(bundle);
        if (handle != nullptr) dlclose(handle);
    }
};

// One note at a frame of a run: status, note, velocity.
struct Note {
    uint32_t frame;
    uint8_t status, note, velocity;
};

// The envelope's audio plugin: its ports in pin order (0 the gate, 5 the
// output, the others controls), then 21 MIDI.
class Envelope {
public:
    static constexpr uint32_t kGate = 0, kSustain = 1, kOut = 5, kRate1 = 6, kMidi = 21, kPorts = 22;

    Envelope(const Binary &binary, UridMap &map) : m_map(map) {
        const LV2_Feature *features[] = {&map.feature, nullptr};
        m_handle = binary.audio->instantiate(binary.audio, 48000.0, binary.bundle.c_str(), features);
        m_d = binary.audio;
        m_controls.assign(kPorts, 0.0f);
        // The controls at the pins' defaults: Release Stage 8, Rate Scale
        // 2, Overall Level 10, the levels 10 and 5 in turn.
        const float defaults[] = {0, 0, 8, 2, 10, 0, 0, 10, 0, 5, 0, 10, 0, 5, 0, 10, 0, 5, 0, 10, 0};
        for (uint32_t p = 1; p <= 20; ++p) m_controls[p] = defaults[p];
        m_midi.resize(8192);
        m_forge = LV2_Atom_Forge{};
        lv2_atom_forge_init(&m_forge, &map.map);
        if (m_handle == nullptr) return;
        for (uint32_t p = 1; p <= 20; ++p)
            if (p != kOut) m_d->connect_port(m_handle, p, &m_controls[p]);
        m_d->connect_port(m_handle, kMidi, m_midi.data());
        m_d->activate(m_handle);
    }
    ~Envelope() {
        if (m_handle != nullptr) m_d->cleanup(m_handle);
    }
    bool made() const { return m_handle != nullptr; }
    void set(uint32_t port, float value) { m_controls[port] = value; }

    // Fills the MIDI port with `notes` (frames within the run) before the
    // run; real-time safe, as a host's own filling is.
    void fillMidi(const std::vector<Note> &notes, uint32_t from, uint32_t frames) {
        lv2_atom_forge_set_buffer(&m_forge, reinterpret_cast<uint8_t *>(m_midi.data()), m_midi.size() * 8);
        LV2_Atom_Forge_Frame frame;
        lv2_atom_forge_sequence_head(&m_forge, &frame, 0);
        const LV2_URID midiEvent = m_map.uris.empty() ? 0 : m_map.map.map(&m_map, LV2_MIDI__MidiEvent);
        for (const Note &n : notes) {
            if (n.frame < from || n.frame >= from + frames) continue;
            lv2_atom_forge_frame_time(&m_forge, n.frame - from);
            const uint8_t msg[3] = {n.status, n.note, n.velocity};
            lv2_atom_forge_atom(&m_forge, 3, midiEvent);
            lv2_atom_forge_write(&m_forge, msg, 3);
        }
        lv2_atom_forge_pop(&m_forge, &frame);
    }

    // Runs `gate` through in runs of the sizes given (cycled), with notes.
    std::vector<float> render(const std::vector<float> &gate, const std::vector<uint32_t> &runs,
                              const std::vector<Note> &notes = {}) {
        std::vector<float> out(gate.size(), -1.0f);
        std::vector<float> in = gate;
        uint32_t done = 0;
        for (size_t r = 0; done < gate.size(); ++r) {
            const uint32_t n = std::min<uint32_t>(runs[r % runs.size()], static_cast<uint32_t>(gate.size()) - done);
            runOnce(in.data() + done, out.data() + done, n, notes, done);
            done += n;
        }
        return out;
    }

    void runOnce(float *in, float *out, uint32_t n, const std::vector<Note> &notes, uint32_t from) {
        fillMidi(notes, from, n);
        m_d->connect_port(m_handle, kGate, in);
        m_d->connect_port(m_handle, kOut, out);
        m_d->run(m_handle, n);
    }

    void restart() {
        m_d->deactivate(m_handle);
        m_d->activate(m_handle);
    }

    const LV2_State_Interface *state() const {
        return static_cast<const LV2_State_Interface *>(m_d->extension_data(LV2_STATE__interface));
    }
    LV2_Handle handle() const { return m_handle; }

private:
    UridMap &m_map;
    const LV2_Descriptor *m_d = nullptr;
    LV2_Handle m_handle = nullptr;
    std::vector<float> m_controls;
    std::vector<uint64_t> m_midi; // 8-byte aligned, as atoms are
    LV2_Atom_Forge m_forge{};
};

// 0 V, then 10 V from `up` to `down`, and again from `up2` to the end.
std::vector<float> gateSignal(size_t frames, size_t up, size_t down, size_t up2) {
    std::vector<float> g(frames, 0.0f);
    for (size_t f = 0; f < frames; ++f) g[f] = (f >= up && f < down) || f >= up2 ? 1.0f : 0.0f;
    return g;
}

bool sameBits(const std::vector<float> &a, const std::vector<float> &b, size_t *at) {
    for (size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) {
            *at = i;
            return false;
        }
    return a.size() == b.size();
}

#define EXPECT_SAME_BITS(a, b, what)                                                                                   \
    do {                                                                                                               \
        size_t at_ = 0;                                                                                                \
        EXPECT_TRUE(sameBits(a, b, &at_))                                                                              \
            << what << ": first differs at frame " << at_ << ": " << (a)[at_] << " vs " << (b)[at_];                   \
    } while (0)

class BridgeTest : public ::testing::TestWithParam<int> {};

TEST_P(BridgeTest, RunSizesAndRestartsLeaveTheOutputAlone) {
    const Binary binary(PX_LV2_ENVELOPE, GetParam());
    ASSERT_NE(binary.audio, nullptr) << dlerror();
    UridMap map;
    Envelope env(binary, map);
    ASSERT_TRUE(env.made());
    env.set(Envelope::kSustain, 3);
    env.set(Envelope::kRate1, 6);
    // High at frame 0: the module hears it after its inputs' announcement,
    // so it starts there.
    const std::vector<float> gate = gateSignal(30000, 0, 9000, 17001);
    const std::vector<float> whole = env.render(gate, {30000});
    env.restart();
    const std::vector<float> small = env.render(gate, {1, 7, 64, 333, 4096, 2});
    EXPECT_SAME_BITS(whole, small, "runs of 1, 7, 64, 333, 4096, 2 frames after a restart");
    float peak = 0.0f;
    for (const float v : whole) peak = std::max(peak, v);
    EXPECT_GT(peak, 0.3f) << "the envelope never rose";
}

TEST_P(BridgeTest, NotesPlayTheGateAsThePortDoes) {
    const Binary binary(PX_LV2_ENVELOPE, GetParam());
    ASSERT_NE(binary.audio, nullptr) << dlerror();
    UridMap map;
    const std::vector<uint32_t> runs{256, 100, 4000};
    // Two notes overlapping: the second (velocity 64) takes the gate over,
    // the first one's note off lets nothing go, the second one's does.
    std::vector<float> port(24000, 0.0f);
    for (size_t f = 1000; f < 5000; ++f) port[f] = 1.0f;
    for (size_t f = 5000; f < 12000; ++f) port[f] = 64.0f / 127.0f;
    const std::vector<Note> notes{
        {1000, 0x90, 60, 127}, {5000, 0x91, 62, 64}, {8000, 0x80, 60, 0}, {12000, 0x90, 62, 0}};
    Envelope byPort(binary, map);
    Envelope byNotes(binary, map);
    ASSERT_TRUE(byPort.made() && byNotes.made());
    byPort.set(Envelope::kSustain, 2);
    byNotes.set(Envelope::kSustain, 2);
    const std::vector<float> a = byPort.render(port, runs);
    const std::vector<float> b = byNotes.render(std::vector<float>(port.size(), 0.0f), runs, notes);
    EXPECT_SAME_BITS(a, b, "notes against the same gate on the port");
}

TEST_P(BridgeTest, PinValuesComeBackAfterSaveAndRestore) {
    const Binary binary(PX_LV2_ENVELOPE, GetParam());
    ASSERT_NE(binary.audio, nullptr) << dlerror();
    UridMap map;
    const std::vector<float> gate = gateSignal(20000, 10, 7000, 30000);
    Envelope saved(binary, map);
    ASSERT_TRUE(saved.made());
    saved.set(Envelope::kSustain, 3);
    saved.set(Envelope::kRate1, 4.5f);
    const std::vector<float> before = saved.render(gate, {512});

    struct Stored {
        std::string bytes;
        uint32_t type;
    };
    std::map<uint32_t, Stored> store;
    const auto keep = [](LV2_State_Handle h, uint32_t key, const void *value, size_t size, uint32_t type, uint32_t) {
        (*static_cast<std::map<uint32_t, Stored> *>(h))[key] =
            Stored{std::string(static_cast<const char *>(value), size), type};
        return LV2_STATE_SUCCESS;
    };
    ASSERT_NE(saved.state(), nullptr);
    ASSERT_EQ(saved.state()->save(saved.handle(), keep, &store, LV2_STATE_IS_POD, nullptr), LV2_STATE_SUCCESS);
    EXPECT_EQ(store.size(), 19u) << "one value a control";

    // A new instance, its ports at the defaults: the state's values stand.
    Envelope restored(binary, map);
    ASSERT_TRUE(restored.made());
    const auto fetch = [](LV2_State_Handle h, uint32_t key, size_t *size, uint32_t *type,
                          uint32_t *flags) -> const void * {
        auto &s = *static_cast<std::map<uint32_t, Stored> *>(h);
        const auto found = s.find(key);
        if (found == s.end()) return nullptr;
        *size = found->second.bytes.size();
        *type = found->second.type;
        *flags = LV2_STATE_IS_POD;
        return found->second.bytes.data();
    };
    ASSERT_EQ(restored.state()->restore(restored.handle(), fetch, &store, 0, nullptr), LV2_STATE_SUCCESS);
    const std::vector<float> after = restored.render(gate, {512});
    EXPECT_SAME_BITS(before, after, "the restored instance");
    std::map<uint32_t, Stored> again;
    restored.state()->save(restored.handle(), keep, &again, LV2_STATE_IS_POD, nullptr);
    for (const auto &[key, value] : store) EXPECT_EQ(again[key].bytes, value.bytes) << map.uris[key - 1];
}

// A control port the host moves between runs is told from that run on:
// moved while the envelope is idle, the output is that of an instance set
// so from the start; moved while the envelope runs, the output is the
// unmoved one's up to the next gate (the envelope reads its rates when the
// gate rises) and another from there.
TEST_P(BridgeTest, AControlMovedBetweenRunsIsHeardFromThatRun) {
    const Binary binary(PX_LV2_ENVELOPE, GetParam());
    ASSERT_NE(binary.audio, nullptr) << dlerror();
    UridMap map;
    const std::vector<float> gate = gateSignal(20000, 3000, 8000, 12000);
    const auto movedAt = [&](uint32_t port, uint32_t frame, float value) {
        Envelope env(binary, map);
        env.set(Envelope::kRate1, 6.0f);
        std::vector<float> in = gate, out(gate.size(), -1.0f);
        const uint32_t runs[] = {500, 64, 1, 333};
        uint32_t done = 0;
        for (size_t r = 0; done < gate.size(); ++r) {
            const uint32_t n = std::min<uint32_t>(runs[r % 4], static_cast<uint32_t>(gate.size()) - done);
            if (done >= frame) env.set(port, value);
            env.runOnce(in.data() + done, out.data() + done, n, {}, done);
            done += n;
        }
        return out;
    };
    Envelope fromStart(binary, map);
    ASSERT_TRUE(fromStart.made());
    fromStart.set(Envelope::kRate1, 4.5f);
    EXPECT_SAME_BITS(fromStart.render(gate, {512}), movedAt(Envelope::kRate1, 1500, 4.5f), "moved while idle");

    const std::vector<float> unmoved = movedAt(Envelope::kRate1, 30000, 6.0f);
    const std::vector<float> moved = movedAt(Envelope::kRate1, 9000, 0.0f);
    size_t first = 0;
    ASSERT_FALSE(sameBits(unmoved, moved, &first)) << "the move is heard";
    EXPECT_EQ(first, 12000u) << "from the next gate on";
}

// run() in a child whose every system call but its exit kills it, with the
// allocations counted: exit 0 when it ran clean, 3 when it allocated.
int runCleanInChild(Envelope &env, const std::vector<float> &gate, const std::vector<Note> &notes) {
    std::vector<float> in = gate, out(gate.size());
    const pid_t child = fork();
    if (child == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(4);
        allocations::setCounting(true);
        if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) _exit(4);
        const uint32_t runs[] = {1, 64, 5, 4096, 1000, 333};
        uint32_t done = 0;
        for (size_t r = 0; done < gate.size(); ++r) {
            const uint32_t n = std::min<uint32_t>(runs[r % 6], static_cast<uint32_t>(gate.size()) - done);
            env.runOnce(in.data() + done, out.data() + done, n, notes, done);
            done += n;
        }
        syscall(SYS_exit_group, allocations::count() == 0 ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

TEST_P(BridgeTest, RunAllocatesNothingAndMakesNoSystemCall) {
    if (!allocations::available()) GTEST_SKIP() << allocations::unavailableReason();
    const Binary binary(PX_LV2_ENVELOPE, GetParam());
    ASSERT_NE(binary.audio, nullptr) << dlerror();
    UridMap map;
    Envelope env(binary, map);
    ASSERT_TRUE(env.made());
    env.set(Envelope::kSustain, 4);
    const std::vector<Note> notes{{3, 0x90, 60, 100}, {9000, 0x80, 60, 0}, {9001, 0x90, 61, 1}};
    const int result = runCleanInChild(env, gateSignal(40000, 2000, 6000, 30000), notes);
    EXPECT_NE(result, 128 + SIGSYS) << "run() made a system call";
    EXPECT_NE(result, 3) << "run() allocated";
    EXPECT_EQ(result, 0);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, BridgeTest, ::testing::Values(1, 64, 1000, 4096));

} // namespace
