// The plain models pxhost holds modules to, behind one interface, and the
// registry they are found in. A model lives in its module's folder and
// registers itself there in one line:
//
//     PX_REGISTER_REFERENCE_MODEL(MyReference);
//
// The validator, the plot and the summary ask the registry for the model of
// a loaded instance (findReferenceModel) and never name a module: what they
// know of one comes from its model.
#ifndef PXHOST_MODEL_REFERENCE_MODEL_H
#define PXHOST_MODEL_REFERENCE_MODEL_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pxhost/core/instance.h"

namespace pxhost::validate {
class CheckContext;
}

namespace pxhost::model {

// One labelled stretch of an output: from `begin` on until the next one
// begins (or the render ends). What the plot draws on the curve and in the
// lane under it, and what the summary lists.
struct Annotation {
    enum Kind : int32_t { Rest, Moving, Holding };
    uint64_t begin = 0; // absolute frame of its first sample
    int32_t number = 0; // its number on the curve and in the lane (0 for a rest)
    Kind kind = Rest;
    float from = 0.0f;        // the level the curve starts from, as the model sees it
    float target = 0.0f;      // the level it moves toward (Moving)
    bool namesTarget = false; // the plot's tip says where it goes
    // A Moving stretch an event cut short (the gate fell, or rose again):
    // where the next stretch would have begun had no event come, so that
    // the stage's end can still be shown and moved. 0 when it was not cut,
    // or the model does not say (a model may say it for the first stretch
    // of each number alone: the one whose end the designer moves).
    uint64_t heldEnd = 0;
};

// A loop the output went round: stretches `from` to `to` (stage numbers),
// from the first frame of its first pass until `end`, the frame at which it
// was left (the gate fell, a new gate began another, the output came to
// rest) or the last frame the model followed (`open`). Its wraps, from the
// end of `to` back to `from`, are those of LoopsAndTriggers::wraps in [begin, end).
struct LoopMark {
    uint64_t begin = 0;
    uint64_t end = 0;
    int32_t from = 0, to = 0;
    float low = 0.0f, high = 0.0f; // the levels its stretches move between
    bool open = false;
    uint8_t unused[7] = {}; // the same size under every ABI's alignment
};
static_assert(sizeof(LoopMark) == 40);

// A trigger an output fired: the absolute frame it goes high on output
// `pin`, and the stretch whose end fired it.
struct TriggerMark {
    uint64_t frame = 0;
    int32_t pin = -1;
    int32_t number = 0;
};
static_assert(sizeof(TriggerMark) == 16);

// The loops and triggers a model marks, beside its stretches. `marked`:
// it marks them (it names its trigger outputs in `triggerPins`, with or
// without a trigger on them); otherwise the outputs say nothing of either.
struct LoopsAndTriggers {
    bool marked = false;
    std::vector<int32_t> triggerPins;
    std::vector<LoopMark> loops;
    std::vector<uint64_t> wraps;       // every loop's, in order
    std::vector<TriggerMark> triggers; // in order of frame
};

// The words a model's annotations are told in: the plot's legend and tips,
// the summary's note.
struct AnnotationWords {
    std::string noun;       // what a numbered stretch is: "stage"
    std::string hold;       // a Holding stretch, short: "sustain"
    std::string holdLegend; // the legend's line for a Holding stretch
    std::string modelName;  // "the envelope's model", in "parted from ..."
};

// Follows a running instance and marks stretches of one of its outputs.
// The marks are to be shown only while the model's samples equalled the
// module's (`matches()`).
class Annotator : public InstanceObserver {
public:
    virtual const std::vector<Annotation> &annotations() const = 0;
    virtual bool matches() const = 0;
    virtual uint64_t firstMismatch() const = 0; // valid when !matches()
    virtual int32_t pin() const = 0;            // the output they describe

    // Its loops and triggers, for a model that marks them.
    virtual LoopsAndTriggers loopsAndTriggers() const { return {}; }

    // Asks for Annotation::heldEnd, where the model can give it: each cut
    // stage is then followed on to its end, a pass over its frames that the
    // plot, the summary and a live session need not pay for.
    virtual void markHeldEnds() {}

    // Drops every mark but those in force (the stretch the output is in,
    // the loop it goes round), for a follower asked only what the output
    // does now: a live session, whose record would otherwise grow with
    // every stage for as long as it plays. What it keeps is in room it
    // already has.
    virtual void keepCurrentOnly() {}
};

// Where a module parted from its model: what differs, at which absolute frame.
struct Disagreement {
    std::string what;
    uint64_t frame = 0;
};

// Steps a model along every call the validator's monitor sees, and
// compares after each. Made right after open.
class CallFollower {
public:
    virtual ~CallFollower() = default;
    virtual void beforeProcess(Instance & /*instance*/, int32_t /*start*/, int32_t /*count*/) {}
    // After process(start, count), which owned frames [lo, hi) of the block;
    // `call` names it in a message ("process(0, 64)").
    virtual std::optional<Disagreement> afterProcess(Instance &instance, int32_t start, int32_t count, int32_t lo,
                                                     int32_t hi, const std::string &call) = 0;
    virtual std::optional<Disagreement> afterEvent(Instance &instance, const PXEvent &event) = 0;
};

class ReferenceModel {
public:
    virtual ~ReferenceModel() = default;

    // The id of the module it describes, for messages and the list of models.
    virtual std::string_view moduleId() const = 0;
    // Whether an instance with this id and these pins is that module.
    virtual bool describes(std::string_view id, const std::vector<PinInfo> &pins) const = 0;

    // The panel's range for a signal input (trailing spaces removed from
    // the name), where it is not -10 V to 10 V (-1.0 to 1.0).
    virtual void panelRange(std::string_view /*pin*/, float & /*low*/, float & /*high*/) const {}
    // How a signal pin's values read (PXPinUnit), where not in volts: from
    // the module's pin table.
    virtual std::optional<int32_t> displayUnit(std::string_view /*pin*/) const { return std::nullopt; }
    // The input whose rise starts the module's output, if it has one.
    virtual std::string_view gatePin() const { return {}; }
    // The frames within which the output comes to rest after the gate falls,
    // with signal inputs `values` and enums `enums` (by pin index) held.
    virtual std::optional<uint64_t> framesToRest(const std::vector<PinInfo> & /*pins*/,
                                                 const std::map<int32_t, float> & /*values*/,
                                                 const std::map<int32_t, int16_t> & /*enums*/, float /*sampleRate*/,
                                                 int32_t /*blockSize*/) const {
        return std::nullopt;
    }

    // matches-reference. A model that follows any session the validator
    // plays gives a follower; one that needs sessions of its own (signals
    // streamed into its inputs) plays them in checkSessions.
    virtual std::unique_ptr<CallFollower> follower(Instance & /*instance*/) const { return nullptr; }
    virtual bool playsOwnSessions() const { return false; }
    // Throws CheckFailure on the first disagreement.
    virtual void checkSessions(validate::CheckContext & /*ctx*/) const {}

    // The plot's and the summary's marks, if the model gives any: of
    // output `annotatedPin()`. Attach the annotator before open.
    virtual int32_t annotatedPin() const { return -1; }
    virtual std::unique_ptr<Annotator> annotator(const Instance & /*instance*/) const { return nullptr; }
    virtual AnnotationWords annotationWords() const { return {}; }
};

// A sample for a model's messages, with its bits: "0.5 (0x3f000000)".
std::string describeSample(float x);

// Every registered model, in the order of their module ids.
std::vector<const ReferenceModel *> referenceModels();
// The model of an instance with this id and these pins, or null.
const ReferenceModel *findReferenceModel(std::string_view id, const std::vector<PinInfo> &pins);

// Gives the instance's pins the units its model knows (displayUnit), so that
// what pxhost prints of their values reads as the module's pin table says.
void markDisplayUnits(std::string_view id, Instance &instance);

// Registration, at static initialisation; PX_REGISTER_REFERENCE_MODEL is
// how a model does it.
bool registerReferenceModel(std::unique_ptr<ReferenceModel> model);
// A model given for this run (pxhost validate --model): found before every
// registered one. Returns it.
const ReferenceModel &preferReferenceModel(std::unique_ptr<ReferenceModel> model);
// That model, or null when none was given.
const ReferenceModel *preferredReferenceModel();

} // namespace pxhost::model

#define PX_REFERENCE_MODEL_JOIN2(a, b) a##b
#define PX_REFERENCE_MODEL_JOIN(a, b) PX_REFERENCE_MODEL_JOIN2(a, b)
#define PX_REGISTER_REFERENCE_MODEL(Type)                                                                              \
    [[maybe_unused]] static const bool PX_REFERENCE_MODEL_JOIN(px_registered_model_, __LINE__) =                       \
        ::pxhost::model::registerReferenceModel(std::make_unique<Type>())

#endif
