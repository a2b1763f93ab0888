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

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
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

#include "px_lv2/bridge.h"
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
        makeBundle(std::filesystem::path(path).stem().string(), blockSize);
    }
    // A plugin linked into the test itself.
    Binary(const LV2_Descriptor *descriptor, int blockSize) : audio(descriptor) { makeBundle("linked", blockSize); }
    void makeBundle(const std::string &name, int blockSize) {
        bundle = std::filesystem::temp_directory_path() /
                 ("px_lv2_test_" + std::to_string(getpid()) + "_" + name + "_" + std::to_string(blockSize));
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
        runAsFilled(in, out, n);
    }
    // A run with the MIDI port as midiBuffer() holds it.
    void runAsFilled(float *in, float *out, uint32_t n) {
        m_d->connect_port(m_handle, kGate, in);
        m_d->connect_port(m_handle, kOut, out);
        m_d->run(m_handle, n);
    }
    uint8_t *midiBuffer() { return reinterpret_cast<uint8_t *>(m_midi.data()); }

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
    // Sustain Point, an enum, on its list and off it: saved as the module
    // took it (the nearest whole number within 16 bits, 0 for NaN).
    const std::pair<float, int32_t> sustains[] = {
        {3.0f, 3}, {3.7f, 4}, {1e30f, 32767}, {-1e30f, -32768}, {std::numeric_limits<float>::quiet_NaN(), 0}};
    const LV2_URID sustainKey = map((std::string(binary.audio->URI) + "#sustain_point").c_str());
    for (const auto &[sustain, took] : sustains) {
        Envelope saved(binary, map);
        ASSERT_TRUE(saved.made());
        saved.set(Envelope::kSustain, sustain);
        saved.set(Envelope::kRate1, 4.5f);
        const std::vector<float> before = saved.render(gate, {512});

        struct Stored {
            std::string bytes;
            uint32_t type;
        };
        std::map<uint32_t, Stored> store;
        const auto keep = [](LV2_State_Handle h, uint32_t key, const void *value, size_t size, uint32_t type,
                             uint32_t) {
            (*static_cast<std::map<uint32_t, Stored> *>(h))[key] =
                Stored{std::string(static_cast<const char *>(value), size), type};
            return LV2_STATE_SUCCESS;
        };
        ASSERT_NE(saved.state(), nullptr);
        ASSERT_EQ(saved.state()->save(saved.handle(), keep, &store, LV2_STATE_IS_POD, nullptr), LV2_STATE_SUCCESS);
        EXPECT_EQ(store.size(), 19u) << "one value a control";
        int32_t saidSustain = 0;
        ASSERT_EQ(store[sustainKey].bytes.size(), sizeof saidSustain);
        std::memcpy(&saidSustain, store[sustainKey].bytes.data(), sizeof saidSustain);
        EXPECT_EQ(saidSustain, took) << "the saved Sustain Point, set to " << sustain;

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
        // Saved again before a run, and after the runs: the same values.
        std::map<uint32_t, Stored> unrun, again;
        restored.state()->save(restored.handle(), keep, &unrun, LV2_STATE_IS_POD, nullptr);
        const std::vector<float> after = restored.render(gate, {512});
        EXPECT_SAME_BITS(before, after, "the restored instance, Sustain Point " + std::to_string(sustain));
        restored.state()->save(restored.handle(), keep, &again, LV2_STATE_IS_POD, nullptr);
        for (const auto &[key, value] : store) {
            EXPECT_EQ(unrun[key].bytes, value.bytes)
                << map.uris[key - 1] << ", saved before a run, Sustain Point " << sustain;
            EXPECT_EQ(again[key].bytes, value.bytes) << map.uris[key - 1] << ", Sustain Point " << sustain;
        }
    }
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

// A sequence whose sizes lie, cut within its one event (a note on at frame
// 10) or the event's body claiming more than the sequence holds: the event
// is not read, and the output is that of a run without it.
TEST_P(BridgeTest, MidiEventsBeyondTheSequencesSizeAreNotRead) {
    const Binary binary(PX_LV2_ENVELOPE, GetParam());
    ASSERT_NE(binary.audio, nullptr) << dlerror();
    UridMap map;
    constexpr uint32_t kFrames = 2048, kBody = sizeof(LV2_Atom_Sequence_Body), kHeader = sizeof(LV2_Atom_Event);
    const std::vector<float> zero(kFrames, 0.0f);
    Envelope quiet(binary, map);
    ASSERT_TRUE(quiet.made());
    const std::vector<float> expected = quiet.render(zero, {kFrames});
    struct Case {
        const char *what;
        uint32_t sequenceSize, eventSize;
    };
    const Case cases[] = {{"cut in the event's time", kBody + 4, 3},
                          {"cut in the event's header", kBody + 12, 3},
                          {"cut after the status byte", kBody + kHeader + 1, 3},
                          {"cut before the velocity", kBody + kHeader + 2, 3},
                          {"a body larger than the sequence", kBody + kHeader + 3, 0xFFFFFFF0u}};
    for (const Case &c : cases) {
        Envelope env(binary, map);
        ASSERT_TRUE(env.made());
        uint8_t *seq = env.midiBuffer();
        const LV2_Atom_Sequence head{{c.sequenceSize, map(LV2_ATOM__Sequence)}, {0, 0}};
        const LV2_Atom_Event note{{10}, {c.eventSize, map(LV2_MIDI__MidiEvent)}};
        const uint8_t msg[3] = {0x90, 60, 127};
        std::memcpy(seq, &head, sizeof head);
        std::memcpy(seq + sizeof head, &note, sizeof note);
        std::memcpy(seq + sizeof head + sizeof note, msg, sizeof msg);
        std::vector<float> in = zero, out(kFrames, -1.0f);
        env.runAsFilled(in.data(), out.data(), kFrames);
        EXPECT_SAME_BITS(out, expected, c.what);
    }
}

// Notes stamped past a run's end (a note on, later its note off) count at
// the next run's first frame, as notes stamped there do, however quiet the
// runs after them are.
TEST_P(BridgeTest, NotesPastARunsEndAreHeardAtTheNextRunsFirstFrame) {
    const Binary binary(PX_LV2_ENVELOPE, GetParam());
    ASSERT_NE(binary.audio, nullptr) << dlerror();
    UridMap map;
    constexpr uint32_t kRun = 500;
    const std::vector<float> zero(6000, 0.0f);
    Envelope stamped(binary, map);
    Envelope past(binary, map);
    ASSERT_TRUE(stamped.made() && past.made());
    stamped.set(Envelope::kSustain, 3);
    past.set(Envelope::kSustain, 3);
    const std::vector<float> expected = stamped.render(zero, {kRun}, {{kRun, 0x90, 60, 127}, {3000, 0x80, 60, 0}});
    std::vector<float> in = zero, out(zero.size(), -1.0f);
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, &map.map);
    for (uint32_t done = 0; done < zero.size(); done += kRun) {
        lv2_atom_forge_set_buffer(&forge, past.midiBuffer(), 8192);
        LV2_Atom_Forge_Frame frame;
        lv2_atom_forge_sequence_head(&forge, &frame, 0);
        if (done == 0 || done == 3000 - kRun) {
            const uint8_t msg[3] = {static_cast<uint8_t>(done == 0 ? 0x90 : 0x80), 60, 127};
            lv2_atom_forge_frame_time(&forge, kRun + 100);
            lv2_atom_forge_atom(&forge, 3, map(LV2_MIDI__MidiEvent));
            lv2_atom_forge_write(&forge, msg, 3);
        }
        lv2_atom_forge_pop(&forge, &frame);
        past.runAsFilled(in.data() + done, out.data() + done, kRun);
    }
    EXPECT_SAME_BITS(out, expected, "notes past the runs' ends");
}

// A rate the module cannot take is no instance; the extremes it can take
// run.
TEST(BridgeRates, InstantiateTakesOnlyAPositiveFiniteFloatRate) {
    const Binary binary(PX_LV2_ENVELOPE, 64);
    ASSERT_NE(binary.audio, nullptr) << dlerror();
    const LV2_Descriptor *d = binary.audio;
    UridMap map;
    const LV2_Feature *features[] = {&map.feature, nullptr};
    for (const double rate : {0.0, -0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(), 1e300, 1e-300})
        EXPECT_EQ(d->instantiate(d, rate, binary.bundle.c_str(), features), nullptr) << "rate " << rate;
    for (const double rate : {1.0, 1e9}) {
        LV2_Handle h = d->instantiate(d, rate, binary.bundle.c_str(), features);
        ASSERT_NE(h, nullptr) << "rate " << rate;
        std::vector<float> gate = gateSignal(4096, 10, 3000, 5000), out(gate.size());
        d->connect_port(h, Envelope::kGate, gate.data());
        d->connect_port(h, Envelope::kOut, out.data());
        d->activate(h);
        d->run(h, static_cast<uint32_t>(gate.size()));
        d->cleanup(h);
    }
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

// A module of two pins, "Level" in and "Out", linked into the test: Out
// rises from 0 to max(Level, 0) in kRamp frames whenever that value
// changes, then holds it; once a block of frames holds it, every process
// call asks for sleep. Told of a Level that leaves the value as it is while
// it holds, it asks for sleep from its event handler, at that frame.
class Sleeper {
public:
    static constexpr int32_t kRamp = 50;
    static inline int32_t sleptInProcess = 0, sleptInHandler = 0, framesProcessed = 0;

    // The value a frame holds `since` frames into the ramp to `to`.
    static float value(float to, int32_t since) {
        return since >= kRamp ? to : to * static_cast<float>(since + 1) / static_cast<float>(kRamp);
    }

    static PXModuleInterface *PX_CDECL make(int32_t, int32_t, PXHostCallback host, intptr_t hostData) {
        auto *self = new Sleeper;
        self->m_host = host;
        self->m_record = PXModuleInterface{PX_MODULE_MAGIC, 1, hostData, self, 0, &dispatch, &process, &event, {}};
        return &self->m_record;
    }
    static int32_t PX_CDECL properties(int32_t index, PXModuleInfo *info) {
        if (index != 0) return 0;
        info->id = "BridgeSleeper";
        info->name = "Bridge Sleeper";
        info->frameworkVersion = PX_FRAMEWORK_VERSION;
        return 1;
    }

private:
    static intptr_t PX_CDECL dispatch(PXModuleInterface *record, int32_t opcode, int32_t index, int32_t value,
                                      void *ptr, float) {
        auto *self = static_cast<Sleeper *>(record->object);
        if (opcode == modSetBlockSize) self->m_blockSize = value;
        if (opcode == modGetPinProperties && index >= 0 && index <= 1) {
            PXPinProperties &p = *static_cast<PXPinProperties *>(ptr);
            p.variable = index == 0 ? static_cast<void *>(&self->m_level) : static_cast<void *>(&self->m_out);
            p.direction = index == 0 ? DR_IN : DR_OUT;
            p.datatype = DT_FSAMPLE;
            p.name = index == 0 ? "Level" : "Out";
            p.default_text = "0";
            return 1;
        }
        if (opcode == modClose) delete self;
        return 0;
    }
    intptr_t host(int32_t opcode) { return m_host(&m_record, opcode, 0, 0, nullptr, 0.0f); }
    static void PX_CDECL process(void *object, int32_t start, int32_t count) {
        auto *self = static_cast<Sleeper *>(object);
        framesProcessed += count;
        for (int32_t i = start; i < start + count; ++i) {
            self->m_out[i] = value(self->m_to, self->m_since);
            if (self->m_since < kRamp) ++self->m_since;
            else ++self->m_held;
        }
        if (self->m_held >= self->m_blockSize) {
            ++sleptInProcess;
            self->host(hostSleep);
        }
    }
    static void PX_CDECL event(void *object, PXEvent *e) {
        auto *self = static_cast<Sleeper *>(object);
        if (e->kind != EV_PIN_STATUS || e->pointer != nullptr) return; // Level is pin 0
        const auto at = static_cast<uint32_t>(self->host(hostGetSampleClock) - self->host(hostGetBlockStartClock));
        const float to = std::max(self->m_level[at], 0.0f);
        if (std::bit_cast<uint32_t>(to) != std::bit_cast<uint32_t>(self->m_to)) {
            self->m_to = to;
            self->m_since = 0;
            self->m_held = 0;
        } else if (self->m_held >= self->m_blockSize) {
            ++sleptInHandler;
            self->host(hostSleep);
        }
    }

    PXModuleInterface m_record{};
    PXHostCallback m_host = nullptr;
    float *m_level = nullptr, *m_out = nullptr;
    int32_t m_blockSize = 1, m_since = Sleeper::kRamp, m_held = 0;
    float m_to = 0.0f;
};

// Every run's output into a buffer the host has just filled with NaNs (as
// a host that runs plugins in place, or reuses its buffers, leaves them):
// moved each run, or the same as the run before.
struct HostBuffers {
    std::vector<float> scratch = std::vector<float>(2 * 4096 + 64);
    size_t at = 0, moves = 0;
    float *next(uint32_t frames, bool move) {
        if (move) at = at == 0 ? 4096 + 1 + ++moves % 31 : 0;
        std::fill_n(scratch.data() + at, frames, std::numeric_limits<float>::quiet_NaN());
        return scratch.data() + at;
    }
};

// Asleep, in a process call and from the event handler mid-block, the
// module writes nothing: its value still fills the host's frames, whatever
// the host did to them since, and however its runs fall on the blocks.
TEST_P(BridgeTest, ASleepingModulesValueFillsTheHostsBuffers) {
    static const px_lv2::ModuleEntry entry{&Sleeper::properties, &Sleeper::make, ""};
    const Binary binary(px_lv2::descriptor(entry, 0), GetParam());
    ASSERT_NE(binary.audio, nullptr);
    LV2_Handle h = binary.audio->instantiate(binary.audio, 48000.0, binary.bundle.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    float level = 0.0f;
    binary.audio->connect_port(h, 0, &level);
    binary.audio->activate(h);
    Sleeper::sleptInProcess = Sleeper::sleptInHandler = Sleeper::framesProcessed = 0;

    // Level (volts) from a frame on: a rise, a fall to 0 held, levels that
    // keep it 0 (the handler's sleep), a rise and a fall again.
    const std::vector<std::pair<uint32_t, float>> levels{{0, 3},     {3000, -1},  {9000, -2},
                                                         {15000, 6}, {16000, -3}, {25000, -5}};
    constexpr uint32_t kFrames = 30000;
    const uint32_t runs[] = {37, 5, 100, 64, 1, 250, 4096, 13};
    std::vector<float> out(kFrames), expected(kFrames);
    HostBuffers host;
    float to = 0.0f;
    int32_t since = Sleeper::kRamp;
    size_t change = 0;
    for (uint32_t done = 0, r = 0; done < kFrames; ++r) {
        const uint32_t n = std::min(runs[r % 8], kFrames - done);
        // A level is set at the first run that starts at its frame or after.
        for (; change < levels.size() && levels[change].first <= done; ++change) level = levels[change].second;
        const float wanted = std::max(level / 10.0f, 0.0f);
        if (std::bit_cast<uint32_t>(wanted) != std::bit_cast<uint32_t>(to)) {
            to = wanted;
            since = 0;
        }
        for (uint32_t f = done; f < done + n; ++f, since = std::min(since + 1, Sleeper::kRamp))
            expected[f] = Sleeper::value(to, since);
        float *buffer = host.next(n, r % 3 == 0);
        binary.audio->connect_port(h, 1, buffer);
        binary.audio->run(h, n);
        std::copy_n(buffer, n, out.data() + done);
        done += n;
    }
    binary.audio->cleanup(h);
    EXPECT_SAME_BITS(out, expected, "the output");
    EXPECT_GT(Sleeper::sleptInProcess, 0);
    EXPECT_GT(Sleeper::sleptInHandler, 0);
    EXPECT_LT(Sleeper::framesProcessed, static_cast<int32_t>(kFrames)) << "the module never slept";
}

// The second envelope leaves its trigger outputs alone between triggers
// where it wrote them at the same address: a host that moves its buffers,
// or keeps one and writes into it between runs, hears what one long run
// gives; so does one that runs it in place, the gate's buffer an output's.
TEST_P(BridgeTest, TheSecondEnvelopesTriggersWhateverTheHostDoesToItsBuffers) {
    const Binary binary(PX_LV2_ENVELOPE2, GetParam());
    ASSERT_NE(binary.audio, nullptr) << dlerror();
    constexpr uint32_t kGate = 0, kRateScale = 3, kOuts[] = {5, 34, 35}, kPorts = 37;
    const float defaults[kPorts] = {0,  0, 8, 2, 10, 0, 0, 10, 0, 5, 0, 10, 0, 5, 0,  10, 0, 5, 0,
                                    10, 0, 0, 0, 0,  0, 0, 0,  0, 0, 0, 0,  0, 0, 10, 0,  0, 0};
    const std::vector<float> gate = gateSignal(40000, 100, 9000, 20001);
    // `runs` frames a run, each output into the host's buffers (null: one
    // buffer per output kept throughout, never touched by the host); output
    // `inPlace` into the gate's buffer, the gate copied into it first.
    const auto render = [&](const std::vector<uint32_t> &runs, HostBuffers *hostBuffers, int inPlace = -1) {
        std::vector<float> controls(defaults, defaults + kPorts);
        controls[kRateScale] = 0.5f;
        for (uint32_t p = 6; p <= 20; p += 2) controls[p] = 8.0f; // short stages: many triggers
        LV2_Handle h = binary.audio->instantiate(binary.audio, 48000.0, binary.bundle.c_str(), nullptr);
        for (uint32_t p = 1; p < 34; ++p)
            if (p != 5) binary.audio->connect_port(h, p, &controls[p]);
        binary.audio->activate(h);
        std::vector<float> in = gate;
        std::vector<std::vector<float>> out(3, std::vector<float>(gate.size()));
        for (uint32_t done = 0, r = 0; done < gate.size(); ++r) {
            const uint32_t n = std::min<uint32_t>(runs[r % runs.size()], static_cast<uint32_t>(gate.size()) - done);
            float *buffers[3];
            for (size_t k = 0; k < 3; ++k) {
                buffers[k] = hostBuffers != nullptr ? hostBuffers[k].next(n, r % 3 == 1) : out[k].data() + done;
                binary.audio->connect_port(h, kOuts[k], buffers[k]);
            }
            float *gateBuffer = in.data() + done;
            if (inPlace >= 0) {
                gateBuffer = buffers[inPlace];
                std::copy_n(in.data() + done, n, gateBuffer);
            }
            binary.audio->connect_port(h, kGate, gateBuffer);
            binary.audio->run(h, n);
            for (size_t k = 0; k < 3; ++k)
                if (hostBuffers != nullptr) std::copy_n(buffers[k], n, out[k].data() + done);
            done += n;
        }
        binary.audio->cleanup(h);
        return out;
    };
    const auto whole = render({40000}, nullptr);
    const auto block = static_cast<uint32_t>(GetParam());
    HostBuffers a[3], b[3];
    const auto sameSize = render({block}, a);
    const auto mixed = render({1, 64, 333, 4096, 7}, b);
    const char *names[] = {"Env Out", "Stage Out", "End Out"};
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_SAME_BITS(sameSize[k], whole[k], std::string(names[k]) + ", runs of the block size");
        EXPECT_SAME_BITS(mixed[k], whole[k], std::string(names[k]) + ", runs of mixed sizes");
    }
    for (int shared = 0; shared < 3; ++shared) {
        HostBuffers c[3];
        const auto inPlace = render({1, 64, 333, 4096, 7}, c, shared);
        for (size_t k = 0; k < 3; ++k)
            EXPECT_SAME_BITS(inPlace[k], whole[k],
                             std::string(names[k]) + ", the gate in " + names[shared] + "'s buffer");
    }
    EXPECT_GT(std::count(whole[1].begin(), whole[1].end(), 1.0f), 0) << "no stage ended";
    EXPECT_GT(std::count(whole[2].begin(), whole[2].end(), 1.0f), 0) << "the envelope never ended";
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, BridgeTest, ::testing::Values(1, 64, 1000, 4096));

} // namespace
