/*
 * Loads a shared library, checks the record its entry point returns and puts a model built on that
 * record ahead of the registered ones. For each instance the model makes a follower, which feeds
 * the record's frame function the module's own inputs, one frame at a time and in order, and
 * compares the outputs. Both afterProcess and afterEvent first catch up on the frames the module
 * slept through, so the author's model sees each frame once. The record is used in place, in the
 * library's memory, so the library must stay loaded as long as a model or follower exists.
 */
#include "pxhost/model/model_library.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "px_sdk2/px_reference_model.h"
#include "pxhost/core/module_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace pxhost::model {
namespace {

constexpr int32_t kMostPins = 256;
constexpr double kVoltsPerSample = 10.0; // the panel's 10 V is the sample value 1.0
constexpr size_t kLongestId = 256;
// Floats past the outputs' array, set to a value no model writes by
// chance, so that a model writing past its pins is told, not believed.
constexpr size_t kGuard = 16;
constexpr uint32_t kGuardBits = 0x7fa5a5a5u; // a signalling NaN's pattern

// The entry point, or a one-line reason in `error`.
PXGetReferenceModelFn openModel(const std::string &path, std::string &error) {
#if defined(_WIN32)
    // This branch gives only the error number, as GetLastError returns no text; it is read before
    // another Windows call can change it.
    HMODULE h = LoadLibraryA(path.c_str());
    if (h == nullptr) {
        error = "cannot load the model library (Windows error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    void *symbol = reinterpret_cast<void *>(GetProcAddress(h, "getReferenceModel"));
#else
    // RTLD_NOW makes an unresolved symbol fail here, with a message, and not in the middle of a
    // run. RTLD_LOCAL keeps the library's symbols from being used to resolve those of libraries
    // loaded later.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char *why = dlerror();
        error = why ? why : "cannot load the model library";
        return nullptr;
    }
    void *symbol = dlsym(h, "getReferenceModel");
#endif
    if (symbol == nullptr) {
        error = "not a model library: no entry point getReferenceModel (px_sdk2/px_reference_model.h, "
                "PX_EXPORT_REFERENCE_MODEL)";
        return nullptr;
    }
    // The bytes are copied because C++ does not promise a cast from an object pointer to a
    // function pointer; the assertion makes sure that the two have the same size.
    PXGetReferenceModelFn fn;
    static_assert(sizeof fn == sizeof symbol);
    std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
}

// The id as a string, if it is a short line of printable text.
bool readId(const char *id, std::string &out) {
    if (id == nullptr) return false;
    // The bound is inclusive to leave room for the terminator: 256 characters and a zero pass,
    // while a 257th character ends the loop and is refused.
    for (size_t i = 0; i <= kLongestId; ++i) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8, do not turn negative and count as
        // control characters.
        const auto c = static_cast<unsigned char>(id[i]);
        if (c == 0) return i > 0;
        if (c < 0x20 || c == 0x7f) return false;
        out += static_cast<char>(c);
    }
    return false;
}

// Steps the author's model along every frame the host plays, awake or
// asleep, and compares the module's outputs with it.
class LoadedFollower final : public CallFollower {
public:
    // A null state from create cannot be reported from here, so the constructor goes on and the
    // first afterProcess returns it as a disagreement.
    LoadedFollower(const PXReferenceModel &record, const std::string &id, Instance &instance)
        : m_record(record), m_id(id) {
        m_state = record.create(instance.options().sampleRate, instance.options().blockSize);
        // The record gives its tolerance in volts, the comparison is in sample values: 0.001 V
        // becomes 0.0001.
        m_tolerance = static_cast<double>(record.tolerance) / kVoltsPerSample;
        for (const PinInfo &pin : instance.pins()) {
            // Signal outputs are compared; signal inputs and every other kind of input are fed to
            // the model. Outputs of other kinds are left out.
            if (pin.datatype == DT_FSAMPLE && pin.direction == DR_OUT) m_outputs.push_back(pin.index);
            else if (pin.datatype == DT_FSAMPLE) m_signals.push_back(pin.index);
            else if (pin.direction == DR_IN) m_enums.push_back(pin.index);
            m_names.push_back(trimmed(pin.name));
        }
        // The arrays have one entry for each pin and are indexed by pin number, so a model finds
        // its inputs and outputs at the module's own pin indices.
        m_inputs.assign(instance.pins().size(), 0.0f);
        m_out.assign(instance.pins().size() + kGuard, 0.0f);
        // Written as bits, since copying a signalling NaN as a float may change its pattern on
        // some processors.
        for (size_t k = instance.pins().size(); k < m_out.size(); ++k) std::memcpy(&m_out[k], &kGuardBits, 4);
        m_held.assign(instance.pins().size(), 0.0f);
    }
    ~LoadedFollower() override {
        if (m_state != nullptr) m_record.destroy(m_state);
    }

    std::optional<Disagreement> afterProcess(Instance &inst, int32_t, int32_t, int32_t lo, int32_t hi,
                                             const std::string &call) override {
        if (m_state == nullptr)
            return Disagreement{"the model of " + m_id + " could not be made (its create returned null)", 0};
        const uint64_t base = inst.framesDone();
        // This must come before the inputs are read: the slept frames are judged with the values
        // still held from the last frame. With 1024 frames done and lo at 32, it steps every
        // unseen frame below 1056.
        if (auto d = catchUp(base + static_cast<uint64_t>(lo))) return d;
        for (int32_t p = lo; p < hi; ++p) {
            for (int32_t pin : m_signals) m_inputs[static_cast<size_t>(pin)] = inst.buffer(pin)[p];
            for (int32_t pin : m_enums) m_inputs[static_cast<size_t>(pin)] = static_cast<float>(inst.enumValue(pin));
            for (int32_t pin : m_outputs) m_held[static_cast<size_t>(pin)] = inst.buffer(pin)[p];
            if (auto d = step(base + static_cast<uint64_t>(p), call)) return d;
        }
        return std::nullopt;
    }

    std::optional<Disagreement> afterEvent(Instance &inst, const PXEvent &event) override {
        if (m_state == nullptr) return std::nullopt;
        // The frames before the event, slept through, come first.
        const uint64_t frame = inst.framesDone() + (inst.sampleClock() - inst.blockStartClock());
        if (auto d = catchUp(frame)) return d;
        if (event.kind == EV_PIN_STATUS && m_record.statusChange != nullptr) {
            // The event carries the pin number itself in its pointer field; nothing is
            // dereferenced.
            const auto pin = static_cast<int32_t>(reinterpret_cast<intptr_t>(event.pointer));
            if (pin >= 0 && static_cast<size_t>(pin) < m_inputs.size())
                m_record.statusChange(m_state, pin, event.value1);
        }
        return std::nullopt;
    }

private:
    static std::string trimmed(std::string s) {
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }

    // Frames the host played without calling the module (it slept): its
    // outputs held their last values, its inputs theirs.
    std::optional<Disagreement> catchUp(uint64_t until) {
        // Each step moves m_next on by one, which ends the loop. When the model is already at
        // `until` or past it, nothing happens.
        while (m_next < until)
            if (auto d = step(m_next, "while the module slept")) return d;
        return std::nullopt;
    }

    std::optional<Disagreement> step(uint64_t frame, const std::string &call) {
        m_next = frame + 1;
        // An output the model leaves unwritten is compared as 0, not as its value from the frame
        // before.
        for (int32_t pin : m_outputs) m_out[static_cast<size_t>(pin)] = 0.0f;
        if (m_record.frame(m_state, m_inputs.data(), m_out.data()) == 0)
            return Disagreement{"the model of " + m_id + " failed at this frame (its frame function returned 0)",
                                frame};
        // Compared as bits, because a NaN never equals itself. The check comes before the outputs
        // are judged, so an overrun is reported as such and not as a wrong sample.
        for (size_t k = m_inputs.size(); k < m_out.size(); ++k)
            if (std::memcmp(&m_out[k], &kGuardBits, 4) != 0)
                return Disagreement{"the model of " + m_id + " wrote past its " + std::to_string(m_inputs.size()) +
                                        " outputs (outputs[" + std::to_string(k) + "]); the array has one entry a pin",
                                    frame};
        for (int32_t pin : m_outputs) {
            const float got = m_held[static_cast<size_t>(pin)], want = m_out[static_cast<size_t>(pin)];
            // Two NaNs agree whatever their bits. With only one, the difference is NaN, fails the
            // test against the tolerance and is reported.
            if (std::isnan(got) && std::isnan(want)) continue;
            const double d = std::fabs(static_cast<double>(got) - static_cast<double>(want));
            if (d <= m_tolerance) continue;
            // The input list is built only once a sample has failed, so matching frames do not pay
            // for the text.
            std::string inputs;
            for (int32_t in : m_signals)
                inputs += (inputs.empty() ? "" : ", ") + m_names[static_cast<size_t>(in)] + " " +
                          describeSample(m_inputs[static_cast<size_t>(in)]);
            for (int32_t in : m_enums)
                inputs += (inputs.empty() ? "" : ", ") + m_names[static_cast<size_t>(in)] + " " +
                          std::to_string(static_cast<int32_t>(m_inputs[static_cast<size_t>(in)]));
            return Disagreement{m_names[static_cast<size_t>(pin)] + " is " + describeSample(got) +
                                    " where the model of " + m_id + " gives " + describeSample(want) + " (" + call +
                                    (inputs.empty() ? "" : "; " + inputs) + ")",
                                frame};
        }
        return std::nullopt;
    }

    const PXReferenceModel &m_record;
    std::string m_id;
    void *m_state = nullptr;
    double m_tolerance = 0.0; // in sample values
    std::vector<int32_t> m_outputs, m_signals, m_enums;
    std::vector<std::string> m_names;
    std::vector<float> m_inputs, m_out, m_held;
    uint64_t m_next = 0; // the next frame the model has not seen
};

// Presents a loaded record as a model of the registry. It holds no playing state: each follower
// creates its own through the record, so several instances can be followed.
class LoadedModel final : public ReferenceModel {
public:
    LoadedModel(const PXReferenceModel &record, std::string id) : m_record(record), m_id(std::move(id)) {}
    std::string_view moduleId() const override { return m_id; }
    // The host's convention, as for a module without a model: an input
    // named "Gate In" is a gate, whose panel starts at 0 V.
    std::string_view gatePin() const override { return "Gate In"; }
    // Both must match: a module with the right id but another number of pins is not described, as
    // the follower's arrays are sized by the instance's pins.
    bool describes(std::string_view id, const std::vector<PinInfo> &pins) const override {
        return id == m_id && pins.size() == static_cast<size_t>(m_record.pinCount);
    }
    std::unique_ptr<CallFollower> follower(Instance &instance) const override {
        return std::make_unique<LoadedFollower>(m_record, m_id, instance);
    }

private:
    const PXReferenceModel &m_record;
    std::string m_id;
};

} // namespace

const ReferenceModel &loadModelLibrary(const std::string &path) {
    std::string error;
    const PXGetReferenceModelFn entry = openModel(path, error);
    if (entry == nullptr) throw LoadError(path + ": " + error);
    const PXReferenceModel *r = entry();
    const std::string where = path + ": getReferenceModel ";
    if (r == nullptr) throw LoadError(where + "returned null");
    // The version is checked before any other field, since the layout of the rest depends on it.
    if (r->version != PX_REFERENCE_MODEL_VERSION)
        throw LoadError(where + "gave a record of version " + std::to_string(r->version) + ", this pxhost reads " +
                        std::to_string(PX_REFERENCE_MODEL_VERSION));
    std::string id;
    if (!readId(r->moduleId, id))
        throw LoadError(where + "gave no module id (a line of text, 1 to " + std::to_string(kLongestId) +
                        " characters)");
    if (r->pinCount < 1 || r->pinCount > kMostPins)
        throw LoadError(where + "gave " + std::to_string(r->pinCount) + " pins for " + id + "; a model has 1 to " +
                        std::to_string(kMostPins));
    // Written as a negated comparison so that NaN is refused too; isfinite then refuses infinity.
    if (!(r->tolerance >= 0.0f) || !std::isfinite(r->tolerance))
        throw LoadError(where + "gave a tolerance that is not 0 V or more");
    // Only these three functions are required. A record may leave statusChange null, which
    // afterEvent tests for.
    if (r->create == nullptr || r->destroy == nullptr || r->frame == nullptr)
        throw LoadError(where + "gave a record without " +
                        (r->create == nullptr    ? "create"
                         : r->destroy == nullptr ? "destroy"
                                                 : "frame"));
    // Loading a second library replaces the model of the first, and a reference returned earlier
    // is then no longer valid.
    return preferReferenceModel(std::make_unique<LoadedModel>(*r, id));
}

} // namespace pxhost::model
