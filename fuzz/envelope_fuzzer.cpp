// libFuzzer target: the input bytes are read front to back as one host
// session on the envelope, linked in. Every call is watched as by
// `pxhost validate`: each process call writes exactly its frames, sleep
// comes only after a block of one value, and the output, sleep requests,
// status announcements and process-function changes agree with the
// envelope model. A disagreement is printed and aborts, so libFuzzer keeps
// the input.
//
// Layout: rate (1 byte: one of the validator's rates, or 0xF0 and up: a raw
// float follows), block size (2 bytes), start clock (4 bytes), then
// operations of one byte each followed by their arguments.
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "8stage_env1/eight_stage_env.h"
#include "pxhost/validate/script.h"

extern "C" int32_t PX_CDECL getModuleProperties(int32_t index, PXModuleInfo *info);
extern "C" PXModuleInterface *PX_CDECL makeModule(int32_t index, int32_t type, PXHostCallback callback,
                                                  intptr_t hostData);

namespace {

using namespace pxhost;
using namespace pxhost::validate;

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    uint32_t u8() { return m_at < m_size ? m_data[m_at++] : 0u; }
    uint32_t u16() { return u8() | (u8() << 8); }
    uint32_t u32() { return u16() | (u16() << 16); }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

const ModuleLibrary &library() {
    static const ModuleLibrary lib = ModuleLibrary::linked(&getModuleProperties, &makeModule);
    return lib;
}

const ModuleModel &model() {
    static const ModuleModel m = [] {
        Instance probe(library());
        return ModuleModel::of(library(), probe);
    }();
    return m;
}

int32_t pinOf(Reader &in, const std::vector<int32_t> &pins) { return pins[in.u8() % pins.size()]; }

float valueOf(Reader &in) {
    // Half the time a value the panel offers, in steps of 1/128; else raw bits.
    const uint32_t b = in.u8();
    if (b < 128) return static_cast<float>(static_cast<int32_t>(in.u8()) - 128) / 128.0f;
    return std::bit_cast<float>(in.u32());
}

int32_t statusOf(Reader &in) {
    const uint32_t b = in.u8();
    if (b < 200) return static_cast<int32_t>(b % 3);
    return static_cast<int32_t>(in.u32());
}

void session(Reader &in) {
    Options options;
    Whereabouts where;
    CheckContext context(library(), options, "fuzz", where);
    SessionSetup setup;
    const uint32_t rate = in.u8();
    setup.sampleRate = rate >= 0xF0 ? std::bit_cast<float>(in.u32()) : sampleRates()[rate % sampleRates().size()];
    setup.blockSize = 1 + static_cast<int32_t>(in.u16() % 4096);
    setup.startClock = in.u32();
    setup.watch.ownership = true;
    setup.watch.sleep = true;
    setup.watch.reference = true;
    Session s(context, model(), setup);
    s.open();

    std::vector<std::pair<uint32_t, ScriptEvent>> pending; // position seed, event
    uint64_t frames = 0;
    auto block = [&](int32_t length) {
        ScriptStep step = ScriptWriter::quiet(length);
        for (auto &[seed, e] : pending) {
            e.position = static_cast<int32_t>(seed % static_cast<uint32_t>(length));
            step.events.push_back(e);
        }
        pending.clear();
        s.play(step);
        frames += static_cast<uint64_t>(length);
    };

    for (int ops = 0; !in.empty() && ops < 2000 && frames < 500000; ++ops) {
        const uint32_t op = in.u8() % 9;
        ScriptEvent e;
        const uint32_t seed = in.u16();
        switch (op) {
        case 0: // a signal pin's value, with its status event
            e.kind = ScriptEvent::Value;
            e.pin = pinOf(in, model().signalInputs);
            e.value = valueOf(in);
            e.status = statusOf(in);
            pending.emplace_back(seed, e);
            break;
        case 1: // the gate, most common of all
            e.kind = ScriptEvent::Value;
            e.pin = 0;
            e.value = (in.u8() & 1) ? 1.0f : 0.0f;
            pending.emplace_back(seed, e);
            break;
        case 2:
            e.kind = ScriptEvent::Enum;
            e.pin = pinOf(in, model().enumInputs);
            e.enumValue = static_cast<int16_t>(in.u8() < 192 ? static_cast<int32_t>(in.u8() % 10)
                                                             : static_cast<int32_t>(in.u16()));
            e.status = statusOf(in);
            pending.emplace_back(seed, e);
            break;
        case 3: // a bare status change on any pin
            e.kind = ScriptEvent::Status;
            e.pin = static_cast<int32_t>(in.u8() % model().pins.size());
            e.status = statusOf(in);
            pending.emplace_back(seed, e);
            break;
        case 4: { // an event the envelope must ignore
            static const int32_t kinds[] = {EV_DATA, 1, 3, 20, 22, -1};
            e.kind = ScriptEvent::Raw;
            e.raw.kind = kinds[in.u8() % 6];
            e.raw.value1 = static_cast<int32_t>(in.u32());
            e.raw.value2 = static_cast<int32_t>(in.u32());
            pending.emplace_back(seed, e);
            break;
        }
        case 5: // a block, split at the pending events
            block(1 + static_cast<int32_t>(seed % static_cast<uint32_t>(setup.blockSize)));
            break;
        case 6: { // a process call outside any block
            const auto start = static_cast<int32_t>(seed % static_cast<uint32_t>(setup.blockSize));
            const int32_t room = setup.blockSize - start;
            const int32_t count = static_cast<int32_t>(in.u16() % static_cast<uint32_t>(room + 3)) - 2;
            s.instance().process(start, count);
            break;
        }
        case 7: { // dispatcher opcodes a host may send at any time
            static const int32_t opcodes[] = {4, 5, 8, 9, 11, 12, 13, 14, 100, -1, modGetPinProperties};
            const int32_t opcode = opcodes[seed % 11];
            PXPinProperties p{};
            s.instance().dispatch(opcode, static_cast<int32_t>(in.u8()) - 2, 0,
                                  opcode == modGetPinProperties ? &p : nullptr);
            break;
        }
        case 8: // whole blocks, for envelopes to run their course
            for (uint32_t n = 1 + seed % 16; n > 0; --n) block(setup.blockSize);
            break;
        }
    }
    block(setup.blockSize);
    s.close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in(data, size);
    try {
        session(in);
    } catch (const CheckFailure &e) {
        std::fprintf(stderr, "envelope_fuzzer: %s\n", e.what());
        std::abort();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "envelope_fuzzer: host stopped: %s\n", e.what());
        std::abort();
    }
    return 0;
}
