// The checks, grouped by what they exercise: the library, the instance
// and the pins, then processing under many host behaviours.
#include <bit>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>

#include "pxhost/validate/allocations.h"
#include "pxhost/validate/process_state.h"
#include "pxhost/validate/script.h"
#include "pxhost/validate/streaming.h"

namespace pxhost::validate {
namespace {

// Throws, so a check stops at its first fault, and the locals on the way out, instances among
// them, are destroyed.
[[noreturn]] void failure(const std::string &what) { throw CheckFailure(what); }

// Keeps a string from being built from a null pointer, which is undefined behaviour. A text that
// really reads "(null)" therefore compares equal to a missing one.
std::string text(const char *s) { return s ? std::string(s) : std::string("(null)"); }

// The instance lives only for this call, so the checks that use the model start with fresh
// instances of their own. Only HostError becomes a check failure here; other exceptions pass
// through unchanged.
ModuleModel probe(CheckContext &ctx) {
    try {
        Instance instance(ctx.library());
        return ModuleModel::of(ctx.library(), instance);
    } catch (const HostError &e) {
        failure(std::string("the module would not make an instance: ") + e.what());
    }
}

// Instances that process get guard zones, so that a module writing past
// its buffer fails the check made for that, not every check that runs it.
InstanceOptions guarded() {
    InstanceOptions o;
    o.guardFrames = 16;
    return o;
}

// Answers 0 to whatever the module asks. It serves the records made straight through the entry
// point below, which have no Instance behind them to answer.
intptr_t PX_CDECL silentHost(PXModuleInterface *, int32_t, int32_t, int32_t, void *, float) { return 0; }

// --- library -------------------------------------------------------------

void checkModuleInfo(CheckContext &ctx) {
    const PXGetModulePropertiesFn properties = ctx.library().getModuleProperties();
    const PXMakeModuleFn make = ctx.library().makeModule();
    if (properties == nullptr || make == nullptr) failure("an entry point is missing");
    ctx.where().stage = Whereabouts::Checking;

    // The record holds 0xA5 in its bytes before the call, so that a byte the module left alone can
    // be told from one it set to 0.
    const ModuleInfoRead first = ctx.library().readModuleInfo(0, 0xA5);
    if (first.overran()) failure(first.fault(0));
    PXModuleInfo info = first.info;
    const int32_t result = first.result;
    if (result != 1) failure("getModuleProperties(0) returned " + std::to_string(result) + ", not 1");
    if (info.frameworkVersion != PX_FRAMEWORK_VERSION)
        failure("getModuleProperties(0) gave framework version " + std::to_string(info.frameworkVersion));
    for (const char *field : {info.id, info.name, info.about})
        if (field == nullptr || field[0] == '\0') failure("getModuleProperties(0) left id, name or about empty");
    // The string is only a way to walk the raw bytes of these words. Its length is given outright,
    // so a zero byte does not end it early.
    for (unsigned char b : std::string(reinterpret_cast<const char *>(info.notWritten), sizeof info.notWritten))
        if (b != 0xA5) failure("getModuleProperties(0) wrote the words the host keeps for itself");
    // Copied now, so that the second reading below is compared with the texts as first given, even
    // if the module reuses their storage for a later answer.
    const std::string id = info.id, name = info.name, about = info.about;

    // The neighbours of 0, a large index and both ends of the range. For each of them the module
    // must answer 0 and still write the framework version, but nothing else.
    for (int32_t index : {1, 2, -1, 1000, INT32_MIN, INT32_MAX}) {
        const ModuleInfoRead read = ctx.library().readModuleInfo(index, 0xA5);
        if (read.overran()) failure(read.fault(index));
        PXModuleInfo other = read.info;
        const int32_t r = read.result;
        if (r != 0)
            failure("getModuleProperties(" + std::to_string(index) + ") returned " + std::to_string(r) + ", not 0");
        if (other.frameworkVersion != PX_FRAMEWORK_VERSION)
            failure("getModuleProperties(" + std::to_string(index) + ") did not write the framework version");
        // The one field the module had to write is set back to the fill pattern, so that the loop
        // can compare the entire record byte by byte, without an exception for that field.
        other.frameworkVersion = static_cast<int32_t>(0xA5A5A5A5u);
        const auto *bytes = reinterpret_cast<const unsigned char *>(&other);
        for (size_t i = 0; i < sizeof other; ++i)
            if (bytes[i] != 0xA5)
                failure("getModuleProperties(" + std::to_string(index) + ") wrote more than the framework version");
    }
    const ModuleInfoRead again = ctx.library().readModuleInfo(0);
    if (again.overran()) failure(again.fault(0));
    info = again.info;
    if (text(info.id) != id || text(info.name) != name || text(info.about) != about)
        failure("getModuleProperties(0) gave other texts the second time");

    // Each pair is wrong in just one of its two values, so a module that tests only the index or
    // only the type is caught.
    const std::pair<int32_t, int32_t> refused[] = {{0, 0}, {0, 2}, {1, 1}, {-1, 1}, {0, -1}, {INT32_MAX, 1}};
    for (const auto &[index, type] : refused) {
        PXModuleInterface *record = make(index, type, &silentHost, 0);
        if (record != nullptr) {
            // No Instance owns this record, so it has to be closed by hand before the failure is
            // thrown.
            if (record->dispatcher) record->dispatcher(record, modClose, 0, 0, nullptr, 0.0f);
            failure("makeModule(" + std::to_string(index) + ", " + std::to_string(type) + ") made an instance");
        }
    }
    // Any recognisable value would do: it is only compared with what the record holds, and
    // silentHost does not look at it.
    const intptr_t hostData = 0x5a5a1234;
    PXModuleInterface *record = make(0, 1, &silentHost, hostData);
    if (record == nullptr) failure("makeModule(0, 1) made no instance");
    // Faults are noted instead of thrown at once, because the record must still be closed. The
    // chain of tests keeps the first fault only.
    std::string fault;
    if (record->magic != PX_MODULE_MAGIC) fault = "its magic is not PXPL";
    else if (record->version != 1) fault = "its version is " + std::to_string(record->version);
    else if (record->hostData != hostData) fault = "it does not keep the host's data";
    else if (record->object == nullptr || record->dispatcher == nullptr || record->process == nullptr ||
             record->eventHandler == nullptr)
        fault = "an address in it is null";
    else if (record->reserved0 != 0 || record->reserved1[0] != 0 || record->reserved1[1] != 0 ||
             record->reserved1[2] != 0 || record->reserved1[3] != 0)
        fault = "a reserved word is not 0";
    // Without a dispatcher the instance cannot be closed and closed stays 0. A fault has been
    // noted by then, and it is reported before the test of closed, so the message names the real
    // cause.
    const intptr_t closed = record->dispatcher ? record->dispatcher(record, modClose, 0, 0, nullptr, 0.0f) : 0;
    if (!fault.empty()) failure("the record of a new instance is wrong: " + fault);
    if (closed != 1) failure("modClose returned " + std::to_string(closed) + ", not 1");
}

void checkDispatcher(CheckContext &ctx) {
    Instance instance(ctx.library(), guarded());
    const InstanceOptions &o = instance.options();
    // Sends one opcode with a null pointer argument and requires the answer 0. The text passed as
    // when tells in the message which of the two sweeps failed.
    auto expectZero = [&](const char *when, int32_t opcode, int32_t index = 0, int32_t value = 0, float opt = 0.0f) {
        const intptr_t r = instance.dispatch(opcode, index, value, nullptr, opt);
        if (r != 0)
            failure(std::string(when) + ": opcode " + std::to_string(opcode) + " returned " + std::to_string(r) +
                    ", not 0");
    };
    // The same questions are put before and after opening, since the answers must not depend on
    // that. The rate and the block size sent are the ones the instance was made with, so the sweep
    // leaves its setup as it was.
    auto sweep = [&](const char *when) {
        expectZero(when, modSetSampleRate, 0, 0, o.sampleRate);
        expectZero(when, modSetBlockSize, 0, o.blockSize);
        for (int32_t op : {4, 5, 9, 11}) expectZero(when, op);
        expectZero(when, 8, 0);
        expectZero(when, 8, 3);
        expectZero(when, 12);
        // Opcodes that must simply be answered with 0. The negative ones and the ends of the range
        // would lead astray a dispatcher that used the opcode as a table index without checking
        // it.
        for (int32_t op : {14, 15, 16, 20, 31, 64, 255, 1000, INT32_MAX, -1, -100, INT32_MIN}) expectZero(when, op);
        // The answer to this opcode is an address carried in the integer result, so it is tested
        // for null before it is read.
        const intptr_t r = instance.dispatch(modGetProcessFunctionInfo);
        const auto *pfi = reinterpret_cast<const ProcessFunctionInfo *>(r);
        if (pfi == nullptr) failure(std::string(when) + ": modGetProcessFunctionInfo returned null");
        // The handle is tested for null here, which the comparison of its function below relies
        // on.
        if (pfi->count != 1 || pfi->handleSize != static_cast<int32_t>(sizeof(ProcessFunctionHandle)) ||
            pfi->handle == nullptr || pfi->reserved != 0)
            failure(std::string(when) + ": modGetProcessFunctionInfo gave {" + std::to_string(pfi->count) + ", " +
                    std::to_string(pfi->handleSize) + ", ..., " + std::to_string(pfi->reserved) +
                    "}, not {1, the handle size, handle, 0}");
        // The record's slot is read anew in each sweep, because the module may change it while it
        // runs; the handle has to name the same function at both times.
        if (pfi->handle->function != instance.record()->process)
            failure(std::string(when) + ": the process-function handle names another function than the record's slot");
    };
    sweep("before open");
    instance.open();
    instance.announceInitialStatus();
    // Lets the module process and not merely be open, so that the second sweep also meets state
    // that only appears with the first blocks.
    for (int i = 0; i < 4; ++i) instance.runBlock(o.blockSize);
    sweep("after open");
}

// --- pins ----------------------------------------------------------------

struct Description {
    // The record as the module filled it, pointers included. The texts beside it are copies, so a
    // text that changes behind an unchanged pointer is still noticed.
    PXPinProperties raw;
    std::string name, defaultText, typeDetail;
    // The strict comparison, for answers of one instance: memcmp takes in the whole record, so the
    // addresses of the texts have to stay the same as well as the texts themselves.
    bool operator==(const Description &o) const {
        return std::memcmp(&raw, &o.raw, sizeof raw) == 0 && name == o.name && defaultText == o.defaultText &&
               typeDetail == o.typeDetail;
    }
    // The looser comparison, for two different instances. It leaves the addresses out, as each
    // instance may keep the same text in a place of its own.
    bool sameTexts(const Description &o) const {
        return raw.direction == o.raw.direction && raw.datatype == o.raw.datatype && raw.flags == o.raw.flags &&
               name == o.name && defaultText == o.defaultText && typeDetail == o.typeDetail;
    }
};

// Gives the search for the end of the list a limit, so that a module which never answers 0 ends in
// a failure and not in an endless loop.
constexpr int32_t kMaxDescriptions = 4096;

// There is no count to ask for: the length of the list is found by asking for index 0, 1, 2 and so
// on until the module answers 0.
std::vector<Description> describe(Instance &instance) {
    std::vector<Description> list;
    for (int32_t i = 0;; ++i) {
        if (i == kMaxDescriptions) failure("the module describes more than 4096 pins");
        Description d{};
        // Any padding in the record must start from known bytes as well, since the strict
        // comparison looks at the record with memcmp.
        std::memset(&d.raw, 0, sizeof d.raw);
        if (instance.dispatch(modGetPinProperties, i, 0, &d.raw) == 0) break;
        // A name is required, so its absence is a failure before the copy is made. The other two
        // texts may be null, and text() turns that into a printable word.
        if (d.raw.name == nullptr) failure("description " + std::to_string(i) + " has no name");
        d.name = d.raw.name;
        d.defaultText = text(d.raw.default_text);
        d.typeDetail = text(d.raw.type_detail);
        list.push_back(d);
    }
    return list;
}

void checkDescriptions(CheckContext &ctx) {
    Instance a(ctx.library(), guarded());
    const std::vector<Description> first = describe(a);
    // Holds a new list against the first one, then asks past its end. The sizes are compared
    // before the loop, which keeps again[i] in range.
    auto same = [&](Instance &instance, const char *when) {
        const std::vector<Description> again = describe(instance);
        if (again.size() != first.size())
            failure(std::string(when) + ": " + std::to_string(again.size()) + " descriptions instead of " +
                    std::to_string(first.size()));
        for (size_t i = 0; i < first.size(); ++i)
            if (!(again[i] == first[i]))
                failure(std::string(when) + ": description " + std::to_string(i) + " (\"" + first[i].name +
                        "\") differs from the first answer");
        // Past the list: 0, and the host's record left as it was.
        for (int32_t index : {static_cast<int32_t>(first.size()), -1, INT32_MIN}) {
            PXPinProperties p;
            // The fill byte is not 0, so that a module which merely clears the record for a bad
            // index is noticed too.
            std::memset(&p, 0x5A, sizeof p);
            const intptr_t r = instance.dispatch(modGetPinProperties, index, 0, &p);
            const auto *bytes = reinterpret_cast<const unsigned char *>(&p);
            bool untouched = true;
            for (size_t i = 0; i < sizeof p; ++i) untouched = untouched && bytes[i] == 0x5A;
            if (r != 0 || !untouched)
                failure(std::string(when) + ": modGetPinProperties(" + std::to_string(index) +
                        ") past the list answered " + std::to_string(r) + (untouched ? "" : " and wrote the record"));
        }
    };
    same(a, "asked again");
    same(a, "asked a third time");
    // Opening, the first statuses and a block of sound are the events most likely to touch a
    // module's pin table, so the list is compared once more after them.
    a.open();
    a.announceInitialStatus();
    a.runBlock(a.options().blockSize);
    same(a, "after open and a block");

    // Made while the first instance is still open. Its addresses may differ, hence the comparison
    // by sameTexts here where the first instance was held to operator==.
    Instance b(ctx.library());
    const std::vector<Description> other = describe(b);
    if (other.size() != first.size()) failure("a second instance has another number of descriptions");
    for (size_t i = 0; i < first.size(); ++i)
        if (!other[i].sameTexts(first[i]))
            failure("a second instance describes pin " + std::to_string(i) + " (\"" + first[i].name + "\") otherwise");
}

void checkPatchStore(CheckContext &ctx) {
    Instance instance(ctx.library());
    const std::vector<Description> list = describe(instance);
    for (size_t i = 0; i < list.size(); ++i) {
        const PXPinProperties &p = list[i].raw;
        // All four conditions together make the fault. A stored input with neither of the other
        // two flags fails; the same pin with IO_PRIVATE added, or with direction DR_OUT, passes.
        if ((p.flags & IO_PATCH_STORE) != 0 && (p.flags & IO_PRIVATE) == 0 && (p.flags & IO_UI_COMMUNICATION) == 0 &&
            p.direction != DR_OUT)
            failure(
                "description " + std::to_string(i) + " (\"" + list[i].name +
                "\") is stored with the patch (IO_PATCH_STORE) but is neither IO_PRIVATE, IO_UI_COMMUNICATION nor an output");
    }
}

// --- instances -----------------------------------------------------------

// Session `index` of the check begins; its random numbers come from its own
// seed, so that it can be rerun alone.
Rng beginSession(CheckContext &ctx, int32_t index) {
    ctx.beginSession(static_cast<uint64_t>(index));
    return Rng(ctx.sessionSeed(static_cast<uint64_t>(index)));
}

// One instance opened, driven through the script and closed.
void playThrough(CheckContext &ctx, const ModuleModel &model, const SessionSetup &setup, const Script &script) {
    // If a step throws, close() is not reached and the session is only destroyed.
    Session s(ctx, model, setup);
    s.open();
    s.play(script);
    s.close();
}

// The first written sample in which two recordings differ; their common
// length when one ends early, and the length of both when they agree.
size_t firstDifference(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b) {
    // The recordings hold bit patterns, so 0.0 and -0.0 differ while two identical NaNs agree. {1,
    // 2, 3} against {1, 2} gives 2, which alone does not tell a shorter recording from an equal
    // one, so callers compare the sizes as well.
    const size_t n = std::min(a.size(), b.size());
    size_t at = 0;
    while (at < n && a[at] == b[at]) ++at;
    return at;
}

// Seven times in ten the block size comes from the fixed list, otherwise from the whole range, so
// that odd sizes turn up too. Adding or reordering a draw here changes the sessions that a given
// seed produces.
SessionSetup randomSetup(Rng &rng) {
    SessionSetup setup;
    setup.sampleRate = rng.pick(sampleRates());
    setup.blockSize = rng.chance(0.7) ? rng.pick(blockSizes()) : rng.between(1, 4096);
    return setup;
}

void checkInstances(CheckContext &ctx) {
    const ModuleModel model = probe(ctx);
    // One round for five iterations, but at least one: 12 iterations give 2 rounds, and 4 give 4 /
    // 5 = 0, which is raised to 1.
    const int32_t rounds = std::max(1, ctx.options().iterations / 5);
    for (int32_t round = 0; round < rounds; ++round) {
        Rng rng = beginSession(ctx, round);
        // A compared instance has to be run twice, alone and in company. Four are, and the other
        // 28 are there to disturb them.
        constexpr int32_t kInstances = 32, kCompared = 4;
        std::vector<SessionSetup> setups;
        std::vector<Script> scripts;
        for (int32_t i = 0; i < kInstances; ++i) {
            SessionSetup setup = randomSetup(rng);
            setup.blockSize = std::min(setup.blockSize, 1024);
            // Without a recording there would be nothing to compare. It is kept for all the
            // instances, although only those of the compared ones are read.
            setup.watch.record = true;
            ScriptWriter writer(rng, model, setup.blockSize, ScriptPolicy{});
            Script script;
            writer.blocks(script, static_cast<uint64_t>(rng.between(2000, 20000)));
            setups.push_back(setup);
            scripts.push_back(std::move(script));
        }
        // The first few alone, for comparison.
        std::vector<std::vector<uint32_t>> alone;
        // Each session ends with its turn of the loop, so a solo run shares the process with no
        // other session of this round. The recording is copied out before the session goes.
        for (int32_t i = 0; i < kCompared; ++i) {
            Session s(ctx, model, setups[static_cast<size_t>(i)]);
            s.open();
            s.play(scripts[static_cast<size_t>(i)]);
            alone.push_back(s.monitor().recording());
        }
        // All of them at once, some never opened, opened, run and closed
        // in random order.
        std::vector<std::unique_ptr<Session>> live;
        // All 32 exist before the first of them is opened, so a module that keeps state outside
        // its instances has the chance to mix them up.
        for (int32_t i = 0; i < kInstances; ++i)
            live.push_back(std::make_unique<Session>(ctx, model, setups[static_cast<size_t>(i)]));
        // Each of these is destroyed as soon as it is made, while the 32 are alive: unmaking an
        // instance that was never opened must not disturb the others.
        for (int32_t i = 0; i < 16; ++i) Session unopened(ctx, model, randomSetup(rng));
        std::vector<int32_t> order(kInstances);
        for (int32_t i = 0; i < kInstances; ++i) order[static_cast<size_t>(i)] = i;
        // A Fisher-Yates shuffle: position i is swapped with one from 0 to i, itself included. It
        // draws from the session's own generator, so a rerun with the same seed opens the
        // instances in the same order.
        for (int32_t i = kInstances - 1; i > 0; --i)
            std::swap(order[static_cast<size_t>(i)], order[rng.below(static_cast<uint32_t>(i + 1))]);
        std::vector<bool> opened(kInstances, false);
        // next[i] is the step of script i to play next. It carries over from the opening phase to
        // the loop after it, so the steps of each script are played once and in order, however the
        // turns fall.
        std::vector<size_t> next(kInstances, 0);
        std::vector<int32_t> running;
        for (int32_t i : order) {
            const bool compared = i < kCompared;
            // The compared instances are opened without fail, since their recordings are needed at
            // the end. For them the test stops at its first half and draws no random number.
            if (!compared && rng.chance(0.2)) continue; // made but never opened
            live[static_cast<size_t>(i)]->open();
            opened[static_cast<size_t>(i)] = true;
            running.push_back(i);
            // Some steps of the ones already open in between.
            for (int32_t k = 0; k < 3 && !running.empty(); ++k) {
                const int32_t j = running[rng.below(static_cast<uint32_t>(running.size()))];
                auto &n = next[static_cast<size_t>(j)];
                // A script may run out while others are still being opened. Its instance stays in
                // the running list, and the loop below takes it out.
                if (n < scripts[static_cast<size_t>(j)].size())
                    live[static_cast<size_t>(j)]->play(scripts[static_cast<size_t>(j)][n++]);
            }
        }
        // A turn either plays one step of a random instance or, when its script is used up, takes
        // it off the list. Either way something is consumed, so the loop comes to an end.
        while (!running.empty()) {
            const size_t slot = rng.below(static_cast<uint32_t>(running.size()));
            const int32_t j = running[slot];
            auto &n = next[static_cast<size_t>(j)];
            if (n < scripts[static_cast<size_t>(j)].size()) {
                live[static_cast<size_t>(j)]->play(scripts[static_cast<size_t>(j)][n++]);
            } else {
                running.erase(running.begin() + static_cast<std::ptrdiff_t>(slot));
                // The compared ones must stay alive, because their monitors are read after the
                // loop. Closing some of the others here puts a close between the blocks of those
                // still running.
                if (j >= kCompared && rng.chance(0.5)) live[static_cast<size_t>(j)].reset(); // closed early
            }
        }
        for (int32_t i = 0; i < kCompared; ++i) {
            const auto &together = live[static_cast<size_t>(i)]->monitor().recording();
            const auto &solo = alone[static_cast<size_t>(i)];
            // If one recording is merely the beginning of the other, this is the length of the
            // shorter. The message then shows 0 in place of the sample that does not exist.
            const size_t at = firstDifference(together, solo);
            if (at < together.size() || together.size() != solo.size())
                failure("an instance run among " + std::to_string(kInstances - 1) +
                        " others writes other output than alone, from written sample " + std::to_string(at) + " on (" +
                        describeSample(at < together.size() ? std::bit_cast<float>(together[at]) : 0.0f) + " against " +
                        describeSample(at < solo.size() ? std::bit_cast<float>(solo[at]) : 0.0f) + "); session " +
                        std::to_string(round) + " of seed " + std::to_string(ctx.options().seed));
        }
        // Closing in the shuffled order keeps a module from relying on instances going in the
        // order they were made. For one closed early the pointer is already null and reset does
        // nothing.
        for (int32_t i : order) live[static_cast<size_t>(i)].reset();
    }
}

// --- processing ----------------------------------------------------------

void runRandomSessions(CheckContext &ctx, const ModuleModel &model, int32_t sessions, Watch watch, ScriptPolicy policy,
                       uint64_t minFrames, uint64_t maxFrames, bool coverExtremes) {
    for (int32_t k = 0; k < sessions; ++k) {
        Rng rng = beginSession(ctx, k);
        SessionSetup setup = randomSetup(rng);
        // The first four sessions take the corners: 8000 Hz then 192000 Hz with blocks of 1, and
        // the same two rates with blocks of 4096. Callers that want all four must ask for at least
        // four sessions.
        if (coverExtremes && k < 4) {
            setup.sampleRate = (k % 2 == 0) ? 8000.0f : 192000.0f;
            setup.blockSize = (k / 2 == 0) ? 1 : 4096;
        } else if (coverExtremes) {
            setup.sampleRate = sampleRates()[static_cast<size_t>(k) % sampleRates().size()];
            // Stepping by 7 moves through the block sizes at another pace than through the rates,
            // so that successive sessions do not simply pair both lists in order.
            setup.blockSize = blockSizes()[static_cast<size_t>(k * 7) % blockSizes().size()];
        }
        setup.watch = watch;
        // A copy for this session. Writing the drawn gap into the caller's policy would fix it for
        // all the sessions that follow.
        ScriptPolicy p = policy;
        static const double kGaps[] = {30.0, 300.0, 3000.0, 30000.0};
        // A gap of 0 in the policy asks for one to be drawn, from events crowded into a block to
        // long stretches without any.
        if (p.meanGap <= 0.0) p.meanGap = kGaps[rng.below(4)];
        ScriptWriter writer(rng, model, setup.blockSize, p);
        Script script;
        // The subtraction is unsigned, so minFrames must not be larger than maxFrames.
        const uint64_t span = maxFrames - minFrames;
        // The remainder lies below span, so the length runs from minFrames to maxFrames - 1, and
        // the test keeps an empty span from dividing by zero. For 20000 to 120000 the span is
        // 100000, and a draw of 250000 gives 20000 + 50000 = 70000 frames.
        writer.blocks(script, minFrames + (span ? rng.next() % span : 0));
        playThrough(ctx, model, setup, script);
    }
}

// The longest any other check plays one instance: matches-reference up to
// 300000 frames at 8000 Hz (37.5 s of sound), real-time 480064 frames at
// 48000 Hz. A session past both, in blocks of 4096 and so cheap, lets the
// checks made for a rule see a module that breaks it only after a while.
constexpr uint64_t kLongSessionFrames = 500000;
constexpr float kLongSessionRate = 8000.0f; // 62.5 s

void playLongSession(CheckContext &ctx, const ModuleModel &model, int32_t index, const Watch &watch,
                     ScriptPolicy policy) {
    Rng rng = beginSession(ctx, index);
    SessionSetup setup;
    setup.sampleRate = kLongSessionRate;
    setup.blockSize = 4096;
    setup.watch = watch;
    policy.meanGap = 3000.0; // events throughout, the module's handler called late too
    ScriptWriter writer(rng, model, setup.blockSize, policy);
    Script script;
    writer.blocks(script, kLongSessionFrames);
    playThrough(ctx, model, setup, script);
}

void checkRatesAndBlocks(CheckContext &ctx) {
    const ModuleModel model = probe(ctx);
    Watch watch;
    watch.ownership = true;
    watch.finite = true;
    // Comparing with a model is an extra here. Without one the check is not skipped, because
    // ownership and finiteness can be watched for any module.
    watch.reference = model.reference != nullptr;
    ScriptPolicy policy;
    policy.meanGap = 0.0; // chosen per session
    // At least four sessions, whatever the option says, because the corners of rate and block size
    // are spread over sessions 0 to 3.
    runRandomSessions(ctx, model, std::max(ctx.options().iterations, 4), watch, policy, 20000, 120000, true);
}

void checkOwnFrames(CheckContext &ctx) {
    const ModuleModel model = probe(ctx);
    for (int32_t k = 0; k < ctx.options().iterations; ++k) {
        Rng rng = beginSession(ctx, k);
        SessionSetup setup = randomSetup(rng);
        setup.watch.ownership = true;
        ScriptPolicy policy;
        policy.meanGap = 200.0;
        policy.fullBlocks = 0.3;
        ScriptWriter writer(rng, model, setup.blockSize, policy);
        Script script;
        for (int32_t step = 0; step < 300; ++step) {
            // Three steps in ten are direct calls and the others ordinary blocks, so that the two
            // kinds alternate irregularly on one instance.
            if (rng.chance(0.3)) {
                // A process call of its own, over any part of the buffer,
                // of no frames or (wrongly, but it must not write) fewer.
                ScriptStep direct;
                direct.kind = ScriptStep::Direct;
                direct.start = rng.between(0, setup.blockSize - 1);
                // The frames from start to the end of the buffer: start 60 in a block of 64 leaves
                // 4. With start at most blockSize - 1 there is room for one frame or more.
                const int32_t room = setup.blockSize - direct.start;
                const double r = rng.unit();
                // One call in ten has no frames, one in twenty has -1, three in twenty fill the
                // room exactly and the rest take 1 to room frames. So start + count does not pass
                // the end of the block, and a write beyond it is the module's doing.
                direct.count = r < 0.1 ? 0 : r < 0.15 ? -1 : r < 0.3 ? room : rng.between(1, room);
                script.push_back(direct);
            } else {
                writer.blocks(script, static_cast<uint64_t>(writer.blockLength()));
            }
        }
        playThrough(ctx, model, setup, script);
    }
}

void checkSleep(CheckContext &ctx) {
    const ModuleModel model = probe(ctx);
    Watch watch;
    watch.sleep = true;
    ScriptPolicy policy;
    policy.fullBlocks = 0.7;
    policy.fastRates = 0.8;
    for (int32_t k = 0; k < ctx.options().iterations; ++k) {
        Rng rng = beginSession(ctx, k);
        SessionSetup setup = randomSetup(rng);
        setup.watch = watch;
        // Long gaps, so that holds and rests last long enough to sleep in.
        policy.meanGap = static_cast<double>(setup.blockSize) * rng.between(2, 12) + 2000.0;
        // The writer has to be made after the gap is set, as it is given the policy here. Blocks
        // of 64 get a mean gap of 2128 to 2768 frames, blocks of 4096 one of 10192 to 51152.
        ScriptWriter writer(rng, model, setup.blockSize, policy);
        Script script;
        writer.blocks(script, static_cast<uint64_t>(rng.between(30000, 150000)));
        playThrough(ctx, model, setup, script);
    }
}

void checkHostile(CheckContext &ctx) {
    const ModuleModel model = probe(ctx);
    Watch watch;
    // Finite output is not demanded here, since a NaN or an infinity at an input may well pass
    // through to the output. What is watched is that the module keeps to its own frames, whatever
    // it is fed.
    watch.ownership = true;
    ScriptPolicy policy;
    policy.values = Values::Hostile;
    policy.meanGap = 0.0;
    policy.oddStatuses = true;
    policy.rawEvents = true;
    runRandomSessions(ctx, model, ctx.options().iterations, watch, policy, 10000, 60000, false);
}

void checkFiniteAndRest(CheckContext &ctx) {
    const ModuleModel model = probe(ctx);
    if (model.outputs.empty()) throw CheckSkipped("the module has no signal output");
    bool unbounded = false; // a model that gives no bound for the rest
    for (int32_t k = 0; k < ctx.options().iterations; ++k) {
        Rng rng = beginSession(ctx, k);
        SessionSetup setup = randomSetup(rng);
        setup.watch.finite = true;
        ScriptPolicy policy;
        policy.meanGap = 2000.0;
        ScriptWriter writer(rng, model, setup.blockSize, policy);
        Script script;
        writer.blocks(script, static_cast<uint64_t>(rng.between(5000, 40000)));
        Session s(ctx, model, setup);
        s.open();
        s.play(script);
        // The rest after the gate falls, and its bound, are the model's:
        // another module's gate may mean anything (a hold, a latch).
        if (model.reference == nullptr || model.gate < 0) continue;

        // The last gate: every pin set, the gate up for a while, then down.
        std::map<int32_t, float> values;
        // Both maps remember what the pins were last set to, because the model works out its bound
        // from these values. The gate is left out of them.
        std::map<int32_t, int16_t> enums;
        // A step of a single frame, with its events all on frame 0. The gate is added last, after
        // the other pins have been given their values.
        ScriptStep up = ScriptWriter::quiet(1);
        for (int32_t pin : model.signalInputs) {
            if (pin == model.gate) continue;
            values[pin] = writer.signalValue(model.pins[static_cast<size_t>(pin)]);
            up.events.push_back(ScriptWriter::set(0, pin, values[pin]));
        }
        for (int32_t pin : model.enumInputs) {
            enums[pin] = writer.enumValue(model.pins[static_cast<size_t>(pin)]);
            up.events.push_back(ScriptWriter::setEnum(0, pin, enums[pin]));
        }
        // Starts at 0.01 and not at 0, because 0 is the gate's lowered state and there would be no
        // fall to measure from.
        up.events.push_back(ScriptWriter::set(0, model.gate, rng.uniform(0.01f, 1.0f)));
        s.play(up);
        // Anything from one frame to three blocks and 20000 frames, so the gate may fall while the
        // output is still on its way or long after it has settled. For blocks of 4096 the most is
        // 32288 frames.
        uint64_t held = static_cast<uint64_t>(rng.between(1, 3 * setup.blockSize + 20000));
        while (held > 0) {
            // The last piece is whatever remains: 150 frames in blocks of 64 are played as 64, 64
            // and 22.
            const auto n = static_cast<int32_t>(std::min<uint64_t>(held, static_cast<uint64_t>(setup.blockSize)));
            s.play(ScriptWriter::quiet(n));
            held -= static_cast<uint64_t>(n);
        }
        ScriptStep down = ScriptWriter::quiet(setup.blockSize);
        const int32_t at = rng.between(0, setup.blockSize - 1);
        down.events.push_back(ScriptWriter::set(at, model.gate, 0.0f));
        // Must be read before the step is played, while framesDone() still gives the step's first
        // frame. With 10000 frames done and the event at 30, the gate falls at frame 10030.
        const uint64_t fell = s.instance().framesDone() + static_cast<uint64_t>(at);
        s.play(down);
        const std::optional<uint64_t> rests =
            model.reference->framesToRest(s.instance().pins(), values, enums, setup.sampleRate, setup.blockSize);
        // For some settings the model can give no bound. This session has then shown only that the
        // output is finite, and the note at the end says so.
        if (!rests) {
            unbounded = true;
            s.close();
            continue;
        }
        const uint64_t bound = *rests;
        // Run until the output has rested for a block and the module
        // sleeps, or the bound and two more blocks have passed.
        while (s.instance().framesDone() < fell + bound + 2u * static_cast<uint64_t>(setup.blockSize)) {
            // A last value of 0 could be a mere crossing, so it must also have stood for a full
            // block. Leaving early only saves time; the tests after the loop are made either way.
            if (s.instance().asleep() && s.monitor().lastValue() == 0.0f &&
                s.monitor().restSince() + static_cast<uint64_t>(setup.blockSize) <= s.instance().framesDone())
                break;
            s.play(ScriptWriter::quiet(setup.blockSize));
        }
        // An output that was silent before the gate fell counts as resting from the fall on.
        // Without the max, rest - fell could drop below 0 and wrap to a huge number.
        const uint64_t rest = std::max(s.monitor().restSince(), fell);
        if (s.monitor().lastValue() != 0.0f)
            s.monitor().fail("the output is still " + describeSample(s.monitor().lastValue()) + " " +
                                 std::to_string(s.instance().framesDone() - fell) +
                                 " frames after the gate fell; the pins allow " + std::to_string(bound),
                             fell);
        // The bound itself is still allowed: with the fall at 10030 and a bound of 5000, rest from
        // frame 15030 passes and from 15031 fails.
        if (rest > fell + bound)
            s.monitor().fail("the output came to rest only " + std::to_string(rest - fell) +
                                 " frames after the gate fell; the pins allow " + std::to_string(bound),
                             fell);
        s.close();
    }
    // The three notes exclude one another, because unbounded is set only where there is both a
    // model and a gate. When the rest was checked in full, no note is written here.
    if (model.reference != nullptr && model.gate < 0)
        ctx.note = "the output was finite; " + model.id + " has no gate, so there is no rest after one to check";
    else if (unbounded)
        ctx.note = "the output was finite; the validator's model of " + model.id +
                   " gives no bound for its rest after the gate, so it is not checked";
    else if (model.reference == nullptr)
        ctx.note = "the output was finite; its rest after a gate is checked only for a module whose model "
                   "the validator holds, and it holds none for " +
                   model.id;
}

void checkClockWrap(CheckContext &ctx) {
    const ModuleModel model = probe(ctx);
    for (int32_t k = 0; k < ctx.options().iterations; ++k) {
        Rng rng = beginSession(ctx, k);
        SessionSetup setup = randomSetup(rng);
        setup.watch.record = true;
        ScriptPolicy policy;
        policy.meanGap = 20000.0;
        ScriptWriter writer(rng, model, setup.blockSize, policy);
        Script script;
        // The output under way from the first block on.
        ScriptStep first = ScriptWriter::quiet(1);
        if (model.gate >= 0) first.events.push_back(ScriptWriter::set(0, model.gate, 1.0f));
        script.push_back(first);
        const auto frames = static_cast<uint64_t>(rng.between(20000, 120000));
        writer.blocks(script, frames);
        // Drawn from the script's own length, so that the wrap comes while the script is running
        // and not before or after it.
        const auto wrapAt = static_cast<uint32_t>(rng.between(1, static_cast<int32_t>(frames)));

        // The same setup and script are played twice, and the start of the clock is what differs.
        // This first run is the yardstick for the second.
        Session plain(ctx, model, setup);
        plain.open();
        plain.play(script);
        SessionSetup wrapped = setup;
        // Unsigned subtraction is defined modulo 2^32: a wrapAt of 5 starts the clock at
        // 4294967291, and five frames later it stands at 0.
        wrapped.startClock = 0u - wrapAt; // 2^32 is reached wrapAt frames in
        wrapped.watch.reference = model.reference != nullptr;
        Session late(ctx, model, wrapped);
        late.open();
        late.play(script);

        const auto &a = plain.monitor().recording(), &b = late.monitor().recording();
        const size_t at = firstDifference(a, b);
        if (at < a.size() || a.size() != b.size())
            late.monitor().fail("with the sample clock starting 2^32 - " + std::to_string(wrapAt) +
                                    " frames before the wrap, written sample " + std::to_string(at) + " is " +
                                    describeSample(at < b.size() ? std::bit_cast<float>(b[at]) : 0.0f) +
                                    " instead of " + describeSample(at < a.size() ? std::bit_cast<float>(a[at]) : 0.0f),
                                at);
        if (plain.instance().sleepRequests() != late.instance().sleepRequests())
            late.monitor().fail("the sample clock's wrap changed the module's sleep requests", wrapAt);
        // The stamps are taken back to a clock starting at 0 before they are compared. With wrapAt
        // 5, a stamp of 3 after the wrap becomes 3 - 4294967291 = 8 modulo 2^32, the frame the
        // plain run should show. Different counts settle the matter at once, and the loop then
        // does not index either list.
        const auto &sa = plain.instance().announcements(), &sb = late.instance().announcements();
        bool same = sa.size() == sb.size();
        for (size_t i = 0; same && i < sa.size(); ++i)
            same =
                sa[i].pin == sb[i].pin && sa[i].status == sb[i].status && sa[i].from == sb[i].from - wrapped.startClock;
        if (!same) late.monitor().fail("the sample clock's wrap changed the module's status announcements", wrapAt);
    }
}

// Speed, against the clock on the wall: a host plays a block of 64 frames
// at 48 kHz every 1.33 ms, and a module slower than that drops out. Ten
// seconds of sound with the gate up from the start, or as much as one
// second of the module's time allows.
void checkRealTime(CheckContext &ctx) {
    const ModuleModel model = probe(ctx);
    constexpr float kRate = 48000.0f;
    constexpr int32_t kBlock = 64;
    Rng rng = beginSession(ctx, 0);
    ScriptPolicy policy;
    policy.meanGap = 4800.0;
    policy.fullBlocks = 1.0;
    ScriptWriter writer(rng, model, kBlock, policy);
    Script script;
    ScriptStep first = ScriptWriter::quiet(kBlock);
    if (model.gate >= 0) first.events.push_back(ScriptWriter::set(0, model.gate, 1.0f));
    script.push_back(first);
    // 10 * 48000 = 480000 frames, and the block added before makes 480064, or 7501 blocks of 64 if
    // each is full.
    writer.blocks(script, 10u * static_cast<uint64_t>(kRate));

    InstanceOptions options;
    options.sampleRate = kRate;
    options.blockSize = kBlock;
    // A bare Instance in place of a Session, so the loop can set the timer closely round runBlock
    // with no monitoring inside it. In return it has to schedule the events and keep the
    // whereabouts up to date itself.
    Instance instance(ctx.library(), options);
    instance.open();
    instance.announceInitialStatus();
    Whereabouts &where = ctx.where();
    where.sampleRate = kRate;
    // Only blocks the module processed count: one asleep costs it nothing
    // and would flatter it.
    using Clock = std::chrono::steady_clock;
    Clock::duration spent{};
    uint64_t frames = 0, played = 0;
    // Ends after a second of the module's time or with the script, whichever comes first. Blocks
    // slept through add nothing to spent, so for a sleeping module it is the script's length that
    // ends the loop.
    for (size_t i = 0; i < script.size() && spent < std::chrono::seconds(1); ++i) {
        // Done before the timer starts, so that the host's handling of the events is not charged
        // to the module.
        schedule(instance, script[i]);
        where.frame = static_cast<int64_t>(instance.framesDone());
        where.inModule = 1;
        const uint64_t calls = instance.processCalls();
        const Clock::time_point t0 = Clock::now();
        instance.runBlock(script[i].frames);
        const Clock::duration took = Clock::now() - t0;
        where.inModule = 0;
        where.returns.fetch_add(1, std::memory_order_relaxed);
        played += static_cast<uint64_t>(script[i].frames);
        // An unchanged call count means that the module was asleep for this block. Its frames
        // count as played but not towards the speed.
        if (instance.processCalls() == calls) continue;
        spent += took;
        frames += static_cast<uint64_t>(script[i].frames);
    }
    ctx.stats.frames += played;
    // Also guards the arithmetic below, where a frame count of 0 would make blocks 0 and divide by
    // it.
    if (frames == 0) throw CheckSkipped("the module slept through every block, so there is no speed to measure");
    // The floor of a nanosecond avoids a division by zero when the clock is too coarse to register
    // the time spent.
    const double seconds = std::max(1e-9, std::chrono::duration<double>(spent).count());
    const double blocks = static_cast<double>(frames) / kBlock;
    // Seconds of sound for each second of work. If 480064 frames took 0.5 s, that is about 10 s of
    // sound and a factor of about 20, or 66.7 us for each of 7501 blocks that may take 1333 us.
    const double factor = (static_cast<double>(frames) / kRate) / seconds;
    char text[200];
    std::snprintf(text, sizeof text, "real-time factor %.4g at 48000 Hz, blocks of 64 (%.3g us per block of %.4g us)",
                  factor, 1e6 * seconds / blocks, 1e6 * kBlock / kRate);
    ctx.note = text;
    // The factor decides, not the single block: a slow block is forgiven if the others make up for
    // it, and a factor of exactly 1 passes.
    if (factor < 1.0)
        throw CheckFailure(std::string("slower than real time: ") + text + ", over frames 0 to " +
                               std::to_string(played) + "; session 0 of seed " + std::to_string(ctx.options().seed),
                           0, static_cast<int64_t>(played));
}

// Every call the module makes into the host within the contract: statuses
// the host knows on its own pins, stamped with a frame of the call they are
// sent in, events stamped from the current clock on
// and without a link; and its interface record left as made but for the
// process slot.
void checkHostCalls(CheckContext &ctx) {
    const ModuleModel model = probe(ctx);
    Watch watch;
    watch.hostCalls = true;
    ScriptPolicy policy;
    policy.meanGap = 0.0;
    policy.oddStatuses = true;
    runRandomSessions(ctx, model, ctx.options().iterations, watch, policy, 10000, 60000, false);
}

// Every status the module announces on an output is true of the samples
// that follow it: a host takes ST_STATIC and ST_ONE_SHOT for leave to stop
// reading the output, and a patch's next module holds what it read last.
// Both the extremes of rate and block and the policy's value changes, so
// that holds begin and end inside blocks and at their edges.
void checkStatusesTrue(CheckContext &ctx) {
    const ModuleModel model = probe(ctx);
    if (model.outputs.empty()) throw CheckSkipped("the module has no signal output");
    Watch watch;
    watch.statuses = true;
    ScriptPolicy policy;
    policy.meanGap = 0.0;
    policy.fullBlocks = 0.5;
    runRandomSessions(ctx, model, std::max(ctx.options().iterations, 4), watch, policy, 20000, 120000, true);
}

void checkNoAllocation(CheckContext &ctx) {
    std::string whyNot;
    // Skipped and not passed: where allocations cannot be counted the tally stays at 0, which
    // would look like a module that allocates nothing.
    if (!allocationCountingAvailable(whyNot)) throw CheckSkipped(whyNot);
    const ModuleModel model = probe(ctx);
    Watch watch;
    watch.allocations = true;
    ScriptPolicy policy;
    policy.meanGap = 0.0;
    runRandomSessions(ctx, model, ctx.options().iterations, watch, policy, 10000, 60000, true);
}

// Standard output and error are the host's, and a write to them can block
// for as long as a terminal or a pipe takes: nothing of the module's in a
// process call or an event.
void checkNoOutput(CheckContext &ctx) {
#if defined(_WIN32)
    (void)ctx;
    throw CheckSkipped("the validator watches standard output and error through POSIX descriptors, which its "
                       "Windows build does not");
#else
    const ModuleModel model = probe(ctx);
    // Has to outlive all the sessions below, because the watch only holds its address.
    const OutputCapture capture;
    if (!capture.active()) throw CheckSkipped("the validator could not make a file to take the module's output");
    Watch watch;
    watch.output = &capture;
    ScriptPolicy policy;
    policy.values = Values::Mixed;
    policy.meanGap = 0.0;
    policy.oddStatuses = true;
    policy.rawEvents = true;
    runRandomSessions(ctx, model, ctx.options().iterations, watch, policy, 5000, 40000, false);
    // The random sessions used the indices 0 to iterations - 1, so this is the first free one and
    // the long session gets a seed of its own.
    playLongSession(ctx, model, ctx.options().iterations, watch, policy);
#endif
}

// The locale and the signals belong to the host: formatting its numbers,
// and ending it when a user asks. Compared after every call into the
// module, and with the state before the library was loaded.
void checkProcessState(CheckContext &ctx) {
    // The state from before loading may be missing. In that case only changes made from here on
    // can be found.
    if (ctx.beforeLoading != nullptr) {
        ProcessState now;
        ProcessState::capture(now);
        const std::string change = describeChange(*ctx.beforeLoading, now);
        if (!change.empty()) {
            // Put back before the failure is thrown, so that whatever runs after this check has
            // the host's own locale and signals again. The description of the change has been made
            // by then and is not affected.
            restore(*ctx.beforeLoading);
            failure("loading the library changed " + change +
                    "; the host's locale and signals are its own, the module must leave them as they are");
        }
    }
    const ModuleModel model = probe(ctx);
    Watch watch;
    watch.processState = true;
    ScriptPolicy policy;
    policy.values = Values::Mixed;
    policy.meanGap = 0.0;
    policy.oddStatuses = true;
    policy.rawEvents = true;
    // Half the iterations, but at least one session: a single iteration gives 1 / 2 = 0, which is
    // raised to 1. The long session then takes the next free index.
    const int32_t sessions = std::max(1, ctx.options().iterations / 2);
    runRandomSessions(ctx, model, sessions, watch, policy, 2000, 20000, false);
    playLongSession(ctx, model, sessions, watch, policy);
}

// The models the validator holds, for a module it holds none of: "one for
// A and one for B".
std::string heldModels() {
    // For models A, B and C the loop builds "one for A, one for B and one for C". The test for k
    // == 0 comes first, so a single model gets no "and", and an empty list becomes "none".
    std::string list;
    const auto models = model::referenceModels();
    for (size_t k = 0; k < models.size(); ++k)
        list += (k == 0                   ? "one for "
                 : k + 1 == models.size() ? " and one for "
                                          : ", one for ") +
                std::string(models[k]->moduleId());
    return list.empty() ? "none" : list;
}

void checkReference(CheckContext &ctx) {
    const ModuleModel model = probe(ctx);
    // A model given for this run that holds nothing would let the module
    // pass untested: that is a fault of the run, not a skip.
    if (const model::ReferenceModel *given = model::preferredReferenceModel(); given && model.reference != given)
        failure("the model given with --model describes " + std::string(given->moduleId()) + ", not this module (" +
                model.id + ", " + std::to_string(model.pins.size()) +
                " pins); a model holds a module of its id and pin count only");
    // Reached without a model only when none was given for this run, since a given model that does
    // not fit has already failed above.
    if (model.reference == nullptr)
        throw CheckSkipped("the validator holds no model of " + model.id + " (it holds " + heldModels() +
                           "); give your own with --model FILE");
    // Such a model takes over the whole check: the watch and the policy set up below do not apply
    // to it, and the result is whatever its own sessions report.
    if (model.reference->playsOwnSessions()) {
        model.reference->checkSessions(ctx);
        return;
    }
    Watch watch;
    watch.reference = true;
    ScriptPolicy policy;
    policy.values = Values::Mixed;
    policy.meanGap = 0.0;
    policy.oddStatuses = true;
    // The most varied input is used here, odd statuses and raw events included, so the model has
    // to answer these in the same way as the module for the two to match.
    policy.rawEvents = true;
    runRandomSessions(ctx, model, ctx.options().iterations, watch, policy, 50000, 300000, false);
}

} // namespace

const std::vector<Check> &checks() {
    // Built on the first call and kept until the program ends, so references and pointers into it
    // stay valid. The first string of an entry is the name findCheck looks up, so it has to be
    // unique.
    static const std::vector<Check> list = {
        {"module-info", "module information for index 0 only, makeModule only for (0, 1), a complete interface record",
         checkModuleInfo},
        {"dispatcher-opcodes", "every opcode a host may send answers as the table says, before and after open",
         checkDispatcher},
        {"pin-descriptions",
         "descriptions identical on every request and instance; past the list 0 and nothing written",
         checkDescriptions},
        {"patch-store-rule", "a description stored with the patch is private, a user-interface pin or an output",
         checkPatchStore},
        {"real-time", "processing at 48000 Hz in blocks of 64 keeps up with real time; prints the real-time factor",
         checkRealTime},
        {"instances", "many instances made, opened, run and closed interleaved, each as if alone", checkInstances},
        {"rates-and-block-sizes",
         "8000 to 192000 Hz, blocks of 1 to 4096 split at random by events, events on first and last frames",
         checkRatesAndBlocks},
        {"process-writes-own-frames",
         "every process call writes exactly frames [start, start + count) of each output, nothing else",
         checkOwnFrames},
        {"sleep-buffer-constant", "sleep is asked for only once the output buffer holds one value", checkSleep},
        {"host-calls",
         "known statuses only on the module's own pins, each stamped with a frame of its call, events stamped from "
         "the current clock on with a null link, "
         "the interface record unchanged but for its process slot",
         checkHostCalls},
        {"statuses-true",
         "ST_STATIC holds the output at its frame's value and ST_ONE_SHOT from the frame after, until the next "
         "announcement",
         checkStatusesTrue},
        {"no-allocation-in-process", "process calls allocate no memory (malloc, new)", checkNoAllocation},
        {"no-output-in-process", "process calls and events write nothing to standard output or standard error",
         checkNoOutput},
        {"process-state",
         "the locale, the signals' dispositions and the signal mask as the host left them, after every call",
         checkProcessState},
        {"hostile-inputs",
         "NaN, infinite, huge, subnormal inputs, enums off their lists, any status on any pin: no crash or hang",
         checkHostile},
        {"streaming-inputs",
         "silence, DC, noise, full-scale squares and NaN bursts streamed into every signal input, alone and together",
         checkStreamingInputs},
        {"finite-output-and-rest",
         "inputs in the panel's ranges give finite output that comes to rest after the gate falls, within a bound",
         checkFiniteAndRest},
        {"clock-wrap", "the sample clock wrapping past 2^32 while the output moves changes nothing", checkClockWrap},
        {"matches-reference", "long randomised sessions of a module the validator holds a model of match the model",
         checkReference},
    };
    return list;
}

// The name must match exactly, upper and lower case included; an unknown one gives null, which the
// caller has to test for. The pointer leads into the static list and must not be freed.
const Check *findCheck(const std::string &name) {
    for (const Check &c : checks())
        if (name == c.name) return &c;
    return nullptr;
}

} // namespace pxhost::validate
