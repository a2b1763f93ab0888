/* The boundary between pxhost's validator and a module author's own plain
 * model of a module: a library of its own (built with px_add_module_model)
 * that `pxhost validate --model FILE` loads, and that matches-reference
 * then holds the module to, frame by frame.
 *
 * The library exports one function, with C linkage and the C calling
 * convention, under the undecorated name "getReferenceModel": it returns
 * the address of a PXReferenceModel record that stays valid while the
 * library is loaded. The record holds fixed-width integers and
 * address-sized fields only; the static_asserts pin its layout for builds
 * with 32-bit addresses, as px_boundary.h does for the module's records.
 * No exception may leave any function of it.
 *
 * A model is the module written plainly: what each output sample is,
 * given every input sample up to now. The validator plays its sessions on
 * the module (values and statuses changing at random frames, blocks split
 * at random, sleep), and for every frame the host plays, the model's
 * `frame` is called once, in order, with what the host's buffers held for
 * that frame; the module's output must come within `tolerance` of it.
 */
#ifndef PX_SDK2_PX_REFERENCE_MODEL_H
#define PX_SDK2_PX_REFERENCE_MODEL_H

#include "px_boundary.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the record below; a model of another version is refused. */
#define PX_REFERENCE_MODEL_VERSION 1

typedef struct PXReferenceModel {
    int32_t version;  /* PX_REFERENCE_MODEL_VERSION */
    int32_t pinCount; /* the pins of the module it describes, 1 to 256 */
    /* How far the module's output may be from the model's, in volts (a
     * sample value of 1.0 is 10 V); 0 holds it bit for bit (a NaN matching
     * a NaN). */
    float tolerance;
    int32_t reserved; /* 0 */
    /* The module's id (PXModuleInfo.id), a constant of the library: the
     * model holds only a module with this id and pinCount pins. */
    const char *moduleId;
    /* A model of one instance, at this rate and block size, as the module
     * is right after open; null when it cannot be made. */
    void *(PX_CDECL *create)(float sampleRate, int32_t blockSize);
    void(PX_CDECL *destroy)(void *model);
    /* One frame. inputs[pin] for every pin (a signal pin's sample, an enum
     * pin's value as a float; an output's entry is 0); writes outputs[pin]
     * for each signal output. Returns 1, or 0 when the model failed. */
    int32_t(PX_CDECL *frame)(void *model, const float *inputs, float *outputs);
    /* An input's status changed (ST_STATIC, ST_ONE_SHOT, ST_RUNNING) before
     * the next frame, as the module is told; may be null. */
    void(PX_CDECL *statusChange)(void *model, int32_t pin, int32_t status);
} PXReferenceModel;

typedef const PXReferenceModel *(PX_CDECL *PXGetReferenceModelFn)(void);

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
PX_STATIC_ASSERT(sizeof(PXReferenceModel) == 36, "PXReferenceModel size");
PX_STATIC_ASSERT(offsetof(PXReferenceModel, version) == 0, "PXReferenceModel.version");
PX_STATIC_ASSERT(offsetof(PXReferenceModel, pinCount) == 4, "PXReferenceModel.pinCount");
PX_STATIC_ASSERT(offsetof(PXReferenceModel, tolerance) == 8, "PXReferenceModel.tolerance");
PX_STATIC_ASSERT(offsetof(PXReferenceModel, reserved) == 12, "PXReferenceModel.reserved");
PX_STATIC_ASSERT(offsetof(PXReferenceModel, moduleId) == 16, "PXReferenceModel.moduleId");
PX_STATIC_ASSERT(offsetof(PXReferenceModel, create) == 20, "PXReferenceModel.create");
PX_STATIC_ASSERT(offsetof(PXReferenceModel, destroy) == 24, "PXReferenceModel.destroy");
PX_STATIC_ASSERT(offsetof(PXReferenceModel, frame) == 28, "PXReferenceModel.frame");
PX_STATIC_ASSERT(offsetof(PXReferenceModel, statusChange) == 32, "PXReferenceModel.statusChange");
#endif

#ifdef __cplusplus
#include <new>

/* A model class written plainly, made into the record and the entry point
 * in one line:
 *
 *     class SlewModel {
 *     public:
 *         static constexpr const char *kId = "Me_Slew1";
 *         static constexpr int32_t kPinCount = 3;
 *         static constexpr float kTolerance = 0.0f; // volts
 *         SlewModel(float sampleRate, int32_t blockSize);
 *         void frame(const float *inputs, float *outputs);
 *         void statusChange(int32_t pin, int32_t status); // optional
 *     };
 *     PX_EXPORT_REFERENCE_MODEL(SlewModel)
 */
namespace px_reference_model_detail {
template <typename T, typename = void> struct HasStatusChange { static constexpr bool value = false; };
template <typename T> struct HasStatusChange<T, decltype((void)&T::statusChange)> {
    static constexpr bool value = true;
};

template <typename Model> struct Adapter {
    static void *PX_CDECL create(float sampleRate, int32_t blockSize) {
        try {
            return new (std::nothrow) Model(sampleRate, blockSize);
        } catch (...) {
            return nullptr;
        }
    }
    static void PX_CDECL destroy(void *model) { delete static_cast<Model *>(model); }
    static int32_t PX_CDECL frame(void *model, const float *inputs, float *outputs) {
        try {
            static_cast<Model *>(model)->frame(inputs, outputs);
            return 1;
        } catch (...) {
            return 0;
        }
    }
    static void PX_CDECL statusChange(void *model, int32_t pin, int32_t status) {
        if constexpr (HasStatusChange<Model>::value) {
            try {
                static_cast<Model *>(model)->statusChange(pin, status);
            } catch (...) {}
        }
    }
    static const PXReferenceModel *record() {
        static const PXReferenceModel r = {PX_REFERENCE_MODEL_VERSION,
                                           Model::kPinCount,
                                           Model::kTolerance,
                                           0,
                                           Model::kId,
                                           &create,
                                           &destroy,
                                           &frame,
                                           HasStatusChange<Model>::value ? &statusChange : nullptr};
        return &r;
    }
};
} // namespace px_reference_model_detail

#define PX_EXPORT_REFERENCE_MODEL(Model)                                                                               \
    extern "C" PX_EXPORT const PXReferenceModel *PX_CDECL getReferenceModel(void) {                                    \
        return ::px_reference_model_detail::Adapter<Model>::record();                                                  \
    }
#endif

#endif
