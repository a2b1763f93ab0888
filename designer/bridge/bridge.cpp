// The designer page's way into the C++: a few plain C functions over the
// WebAssembly memory. The page hands a scenario in as JSON text, the same
// text `pxhost render` reads, and reads the samples, the stage stretches and
// the settings back through pointers into that memory; nothing is copied per
// frame. The module runs linked in, driven by the host core exactly as
// pxhost drives the loaded library, so the page's samples are pxhost's.
//
// Errors the user can cause (a bad scenario, a value out of range) come back
// as a failed result and one line from dz_error(); nothing throws across.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <emscripten/emscripten.h>
#include <nlohmann/json.hpp>

#include "8stage_env1/eight_stage_env.h"
#include "8stage_env2/eight_stage_env2.h"
#include "pxhost/model/reference_model.h"
#include "pxhost/output/csv_rows.h"
#include "pxhost/output/wav_bytes.h"
#include "pxhost/scenario/scenario.h"
#include "pxhost/core/instance.h"
#include "pxhost/core/module_library.h"
#include "pxhost/core/pin_text.h"
#include "pxhost/core/units.h"
#include "8stage_env1/model/envelope_follower.h"
#include "pxhost/render/core/drive.h"
#include "designer/bridge/sound.h"

extern "C" int32_t PX_CDECL getModuleProperties(int32_t index, PXModuleInfo *info);
extern "C" PXModuleInterface *PX_CDECL makeModule(int32_t index, int32_t type, PXHostCallback callback,
                                                  intptr_t hostData);

namespace {

// The second envelope, linked in under entry points of the page's own (the
// first envelope's are the library's getModuleProperties and makeModule).
extern "C" int32_t PX_CDECL env2Properties(int32_t index, PXModuleInfo *info) {
    info->frameworkVersion = PX_FRAMEWORK_VERSION;
    if (index != 0) return 0;
    info->id = EightStageEnv2::kId;
    info->name = EightStageEnv2::kName;
    info->about = EightStageEnv2::kAbout;
    return 1;
}

extern "C" PXModuleInterface *PX_CDECL env2Make(int32_t index, int32_t type, PXHostCallback callback,
                                                intptr_t hostData) {
    if (index != 0 || type != 1) return nullptr;
    return (new EightStageEnv2(callback, hostData))->interfaceRecord();
}

using nlohmann::json;
using pxhost::Instance;
using pxhost::InstanceOptions;
using pxhost::PinInfo;
using pxhost::model::EnvelopeFollower;
namespace output = pxhost::output;
namespace scenario = pxhost::scenario;

// The whole render lives in the page's memory; a bound keeps a typo in the
// length from taking the tab's memory. Ten minutes at 48 kHz.
constexpr uint64_t kMaxFrames = 28'800'000;

// The envelopes the page opens: 0 the first, 1 the second (dz_select_module).
struct LinkedEnvelope {
    decltype(&getModuleProperties) properties;
    decltype(&makeModule) make;
};
constexpr LinkedEnvelope kEnvelopes[] = {{getModuleProperties, makeModule}, {env2Properties, env2Make}};
constexpr int32_t kEnvelopeCount = static_cast<int32_t>(sizeof kEnvelopes / sizeof kEnvelopes[0]);
int32_t g_envelope = 0;

const pxhost::ModuleLibrary &library() {
    static const pxhost::ModuleLibrary first =
        pxhost::ModuleLibrary::linked(kEnvelopes[0].properties, kEnvelopes[0].make);
    static const pxhost::ModuleLibrary second =
        pxhost::ModuleLibrary::linked(kEnvelopes[1].properties, kEnvelopes[1].make);
    return g_envelope == 0 ? first : second;
}

std::string moduleId() {
    PXModuleInfo info{};
    kEnvelopes[g_envelope].properties(0, &info);
    return info.id ? info.id : "";
}

std::string g_error;
std::string g_text; // the last text handed out

const char *handOut(std::string text) {
    g_text = std::move(text);
    return g_text.c_str();
}

uint32_t bitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

std::string shortName(const PinInfo &pin) { return scenario::displayName(pin); }

// A scenario read, checked and resolved against the module's pins, with the
// instance set up for it but not yet opened.
struct Prepared {
    scenario::RenderSettings settings;
    scenario::ResolvedScenario resolved;
    std::unique_ptr<Instance> instance;
    std::vector<std::string> warnings; // the reader's, one line each
};

Prepared prepare(const char *text, const char *source = "scenario") {
    const scenario::Scenario scenario = scenario::parseScenario(text, source);
    Prepared p;
    p.warnings = scenario.warnings;
    p.settings = scenario::settingsOf(scenario);
    if (p.settings.frames > kMaxFrames)
        throw std::runtime_error("scenario: the page renders at most " + std::to_string(kMaxFrames) +
                                 " frames (ten minutes at 48 kHz); use pxhost render for longer");
    InstanceOptions options;
    options.sampleRate = static_cast<float>(p.settings.sampleRate);
    options.blockSize = p.settings.blockSize;
    options.startClock = p.settings.startClock;
    p.instance = std::make_unique<Instance>(library(), options);
    p.resolved = scenario::resolveScenario(scenario, p.instance->pins(), p.settings);
    pxhost::render::applyInitialValues(*p.instance, p.resolved);
    return p;
}

// Opens the instance as pxhost does and queues the scenario's events.
void start(Prepared &p) { pxhost::render::startInstance(*p.instance, p.resolved); }

json valueJson(const scenario::PinValue &v) {
    json j{{"pin", v.pin}};
    if (v.isEnum) j["enum"] = v.enumValue;
    else j["bits"] = bitsOf(v.sample);
    return j;
}

// The plot draws each pixel column as the least and the greatest of the
// samples it covers; the render hands it those of every kChunk frames
// besides, so that a column over thousands of frames costs a few dozen
// compares instead of a pass over them all.
constexpr size_t kChunk = 64;

// The last block render.
struct Render {
    std::vector<float> out;
    std::vector<float> chunks;     // least and greatest of each kChunk frames, see dz_summary
    float range[2] = {0.0f, 0.0f}; // see dz_range
    std::string outName;           // the channel's name, as pxhost's CSV header gives it
    double sampleRate = 0;
    std::vector<double> stretches;     // six numbers each, see dz_stretches
    std::vector<double> announcements; // frame, pin, status; see dz_announcements
    std::vector<double> loops;         // begin, end, from, to; see dz_loops
    std::vector<double> cuts;          // begin, held end; see dz_cuts
    bool matches = true;
    std::string resolved; // JSON: the settings and values it ran with
    std::string warnings; // JSON: the reader's warnings, one line each
};
Render g_render;
// The samples of the render before g_render's: their room is reused, so
// that a render as long as the last one takes no new memory.
std::vector<float> g_spare;

// The plot's scan of the samples, done here as they are rendered: for
// each chunk the least and the greatest sample as `v < lo`, `v > hi` find
// them (NaN passed over, so a chunk of NaN alone gives +inf and -inf). A
// block in which the module slept left its buffer as the block before
// wrote it; when that was one value throughout, the block costs a few
// compares a chunk instead of a pass over its frames.
class Summary {
public:
    explicit Summary(std::vector<float> &chunks, uint64_t frames) : m_chunks(chunks) {
        m_chunks.assign(2 * static_cast<size_t>((frames + kChunk - 1) / kChunk), 0.0f);
        for (size_t c = 0; c < m_chunks.size(); c += 2) {
            m_chunks[c] = kInf;
            m_chunks[c + 1] = -kInf;
        }
    }

    // Frames `at` on: a block's samples `p[0]` to `p[n - 1]`, or (`asleep`)
    // the same buffer again, untouched since the last block.
    void block(uint64_t at, const float *p, size_t n, bool asleep) {
        if (n == 0) return;
        if (asleep && m_constant && n <= m_lastLength) {
            for (uint64_t c = at / kChunk; c <= (at + n - 1) / kChunk; ++c) merge(c, m_value, m_value);
            return;
        }
        uint32_t first;
        std::memcpy(&first, p, sizeof first);
        bool constant = true;
        size_t i = 0;
        while (i < n) {
            const uint64_t c = (at + i) / kChunk;
            const size_t end = std::min<size_t>(n, static_cast<size_t>((c + 1) * kChunk - at));
            float lo = kInf, hi = -kInf;
            for (; i < end; ++i) {
                const float v = p[i];
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
                uint32_t bits;
                std::memcpy(&bits, &v, sizeof bits);
                constant = constant && bits == first;
            }
            merge(c, lo, hi);
        }
        m_constant = constant;
        m_value = p[0];
        m_lastLength = n;
    }

    // The range the plot spreads over its height: the least and the
    // greatest sample, from 0, the infinities left out (they are drawn at
    // its edges). An infinity hides the values beside it: its chunk is
    // read again without it (rare).
    static void range(const std::vector<float> &chunks, const std::vector<float> &out, float range[2]) {
        float rangeLo = 0.0f, rangeHi = 0.0f;
        for (size_t c = 0; 2 * c < chunks.size(); ++c) {
            float lo = chunks[2 * c], hi = chunks[2 * c + 1];
            const float *p = out.data() + c * kChunk;
            const size_t n = std::min(kChunk, out.size() - c * kChunk);
            if (lo == -kInf) {
                lo = kInf;
                for (size_t i = 0; i < n; ++i) lo = p[i] < lo && p[i] != -kInf ? p[i] : lo;
            }
            if (hi == kInf) {
                hi = -kInf;
                for (size_t i = 0; i < n; ++i) hi = p[i] > hi && p[i] != kInf ? p[i] : hi;
            }
            if (lo < rangeLo) rangeLo = lo;
            if (hi > rangeHi) rangeHi = hi;
        }
        range[0] = rangeLo;
        range[1] = rangeHi;
    }

private:
    static constexpr float kInf = std::numeric_limits<float>::infinity();

    void merge(uint64_t chunk, float lo, float hi) {
        const auto c = static_cast<size_t>(chunk);
        float &a = m_chunks[2 * c], &b = m_chunks[2 * c + 1];
        a = lo < a ? lo : a;
        b = hi > b ? hi : b;
    }

    std::vector<float> &m_chunks;
    bool m_constant = false;
    float m_value = 0.0f;
    size_t m_lastLength = 0;
};

// The live session of the AudioWorklet: the sound's patch run a block at a
// time as the audio thread asks, the gate set as it is played.
struct Live {
    std::unique_ptr<designer::SoundDrive> drive;
    int32_t gate = -1;
    int32_t velocity = -1; // the envelope's "Velocity In", if it has one
};
std::optional<Live> g_live;

// The envelope's "Gate In".
int32_t gatePin(const Instance &instance) {
    for (const PinInfo &pin : instance.pins())
        if (pin.direction == DR_IN && pin.datatype == DT_FSAMPLE && shortName(pin) == "Gate In") return pin.index;
    return -1;
}

// A render in steps, so that the worker that runs it can hear of a newer
// one between them and drop it.
struct RenderJob {
    Prepared p;
    std::unique_ptr<EnvelopeFollower> follower;
    bool follow = false;
    // For an envelope the first one's follower does not know: its
    // registered model's marks. They give no step; where a stage was cut
    // short, the model gives where it would have ended (dz_cuts).
    std::unique_ptr<pxhost::model::Annotator> annotator;
    int32_t outPin = EnvelopeFollower::kEnvOut;
    std::optional<Summary> summary;
    Render r;
    uint64_t done = 0;
};
std::optional<RenderJob> g_job;

// The last sound render: the patch's "Audio Out".
struct Sound {
    std::vector<float> out;
    double sampleRate = 0;
};
Sound g_sound;

template <typename F> int32_t guarded(F &&f) {
    try {
        g_error.clear();
        return f();
    } catch (const std::exception &e) {
        g_error = e.what();
    } catch (...) {
        g_error = "the engine failed";
    }
    return -1;
}

} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE void *dz_alloc(int32_t bytes) {
    return bytes > 0 ? ::operator new(static_cast<size_t>(bytes), std::nothrow) : nullptr;
}
EMSCRIPTEN_KEEPALIVE void dz_free(void *p) { ::operator delete(p); }

// One line naming what the last failed call refused, or "".
EMSCRIPTEN_KEEPALIVE const char *dz_error() { return g_error.c_str(); }

// The module's identity and pins as its own descriptions give them, with
// each input's default as the host reads it: [{"index", "name", "input",
// "enum", "bits" or "enum_value", "volts", "choices": [{"label", "value"}]}].
EMSCRIPTEN_KEEPALIVE const char *dz_module() {
    std::string text;
    const int32_t r = guarded([&] {
        PXModuleInfo info{};
        kEnvelopes[g_envelope].properties(0, &info);
        Instance instance(library());
        json pins = json::array();
        for (const PinInfo &pin : instance.pins()) {
            json j{{"index", pin.index},
                   {"name", shortName(pin)},
                   {"input", pin.direction == DR_IN},
                   {"enum", pin.datatype == DT_ENUM}};
            if (pin.direction == DR_IN && pin.datatype == DT_ENUM) {
                j["enum_value"] = instance.enumValue(pin.index);
                json choices = json::array();
                for (const pxhost::EnumChoice &c : pxhost::parseEnumList(pin.typeDetail))
                    choices.push_back({{"label", pxhost::trim(c.label)}, {"value", c.value}});
                j["choices"] = choices;
            } else if (pin.direction == DR_IN) {
                const float v = instance.value(pin.index);
                j["bits"] = bitsOf(v);
                j["volts"] = pxhost::formatVolts(v);
            }
            pins.push_back(j);
        }
        json m{{"id", info.id ? info.id : ""}, {"name", info.name ? info.name : ""}, {"pins", pins}};
        text = m.dump();
        return 0;
    });
    return r == 0 ? handOut(text) : "";
}

// Which envelope the calls below open: 0 the first, 1 the second; -1 for
// any other. Each engine instance (page, render worker, worklet) chooses
// its own before its first render.
EMSCRIPTEN_KEEPALIVE int32_t dz_select_module(int32_t which) {
    if (which < 0 || which >= kEnvelopeCount) return -1;
    g_envelope = which;
    return 0;
}

// Volts as the panel shows them, and back: the shortest text that reads
// back to exactly the sample.
EMSCRIPTEN_KEEPALIVE float dz_sample_from_volts(double volts) { return pxhost::sampleFromVolts(volts); }
EMSCRIPTEN_KEEPALIVE double dz_volts_from_sample(float sample) { return pxhost::voltsFromSample(sample); }
EMSCRIPTEN_KEEPALIVE const char *dz_format_volts(float sample) { return handOut(pxhost::formatVolts(sample)); }

// Reads the scenario (JSON text; `source` names it in messages, as a file
// name does for pxhost), renders all its frames in its blocks and
// keeps the result for the calls below. `flags`: 1, the plain model
// follows the module to mark the stage stretches; 2, the plot's summary
// of the samples (dz_summary, dz_range). Returns the frame count, or -1
// with the reason in dz_error(). The same in steps: dz_render_begin, then
// dz_render_step until it gives the frame count, then dz_render_end.
EMSCRIPTEN_KEEPALIVE int32_t dz_render_begin(const char *text, int32_t flags, const char *source) {
    g_job.reset();
    return guarded([&] {
        const bool stages = (flags & 1) != 0;
        RenderJob &job = g_job.emplace(
            RenderJob{prepare(text, source), nullptr, false, nullptr, EnvelopeFollower::kEnvOut, std::nullopt, {}, 0});
        Prepared &p = job.p;
        job.follower = std::make_unique<EnvelopeFollower>(*p.instance);
        const std::string id = moduleId();
        job.follow = stages && EnvelopeFollower::follows(id, *p.instance);
        if (job.follow) p.instance->setObserver(job.follower.get());
        const pxhost::model::ReferenceModel *model = pxhost::model::findReferenceModel(id, p.instance->pins());
        if (!EnvelopeFollower::follows(id, *p.instance)) {
            if (model == nullptr || model->annotatedPin() < 0)
                throw std::runtime_error("the designer has no model of " + id + " to draw its stages");
            job.outPin = model->annotatedPin();
            if (stages) {
                job.annotator = model->annotator(*p.instance);
                job.annotator->markHeldEnds();
                p.instance->setObserver(job.annotator.get());
            }
        }
        start(p);
        Render &r = job.r;
        r.out = std::move(g_spare);
        r.out.resize(static_cast<size_t>(p.settings.frames));
        r.outName = shortName(p.instance->pins()[static_cast<size_t>(job.outPin)]);
        r.sampleRate = p.settings.sampleRate;
        if ((flags & 2) != 0) job.summary.emplace(r.chunks, p.settings.frames);
        return static_cast<int32_t>(p.settings.frames);
    });
}

// Renders whole blocks until at least `frames` more are done, or the end;
// gives the frames done so far, or -1.
EMSCRIPTEN_KEEPALIVE int32_t dz_render_step(int32_t frames) {
    if (!g_job) return -1;
    return guarded([&] {
        RenderJob &job = *g_job;
        Prepared &p = job.p;
        const float *env = p.instance->buffer(job.outPin);
        const uint64_t until =
            std::min<uint64_t>(p.settings.frames, job.done + static_cast<uint64_t>(std::max(frames, 1)));
        while (job.done < until) {
            const auto n = static_cast<int32_t>(
                std::min<uint64_t>(p.settings.frames - job.done, static_cast<uint64_t>(p.settings.blockSize)));
            const uint64_t calls = p.instance->processCalls();
            p.instance->runBlock(n);
            std::memcpy(job.r.out.data() + job.done, env, static_cast<size_t>(n) * sizeof(float));
            if (job.summary)
                job.summary->block(job.done, env, static_cast<size_t>(n), p.instance->processCalls() == calls);
            job.done += static_cast<uint64_t>(n);
        }
        return static_cast<int32_t>(job.done);
    });
}

// The plot's summary of the frames a render in steps has done so far (its
// first dz_render_partial_count() chunks, two floats each), so that the
// page can draw what is ready; null without a summary.
EMSCRIPTEN_KEEPALIVE const float *dz_render_partial() {
    return g_job && g_job->summary ? g_job->r.chunks.data() : nullptr;
}
EMSCRIPTEN_KEEPALIVE int32_t dz_render_partial_count() {
    return g_job ? static_cast<int32_t>(g_job->done / kChunk) : 0;
}

EMSCRIPTEN_KEEPALIVE int32_t dz_render_end() {
    if (!g_job) return -1;
    const int32_t result = guarded([&] {
        RenderJob &job = *g_job;
        Prepared &p = job.p;
        Render &r = job.r;
        if (job.summary) Summary::range(r.chunks, r.out, r.range);
        p.instance->close();
        p.instance->setObserver(nullptr);
        for (const Instance::Announcement &a : p.instance->announcements())
            r.announcements.insert(r.announcements.end(), {static_cast<double>(a.frame), static_cast<double>(a.pin),
                                                           static_cast<double>(a.status)});
        r.matches = job.follow ? job.follower->matches() : job.annotator && job.annotator->matches();
        if (job.annotator) {
            using pxhost::model::Annotation;
            for (const Annotation &a : job.annotator->annotations()) {
                if (a.begin >= p.settings.frames) break;
                r.stretches.insert(r.stretches.end(),
                                   {static_cast<double>(a.begin), static_cast<double>(a.number),
                                    a.kind == Annotation::Holding ? 1.0 : 0.0,
                                    static_cast<double>(a.kind == Annotation::Moving ? a.target : a.from), 0.0,
                                    static_cast<double>(a.from)});
                if (a.heldEnd > a.begin)
                    r.cuts.insert(r.cuts.end(), {static_cast<double>(a.begin), static_cast<double>(a.heldEnd)});
            }
            const pxhost::model::LoopsAndTriggers marks = job.annotator->loopsAndTriggers();
            for (const pxhost::model::LoopMark &l : marks.loops)
                r.loops.insert(r.loops.end(), {static_cast<double>(l.begin), static_cast<double>(l.end),
                                               static_cast<double>(l.from), static_cast<double>(l.to)});
        }
        if (job.follow) {
            for (const EnvelopeFollower::Stretch &s : job.follower->stretches()) {
                if (s.begin >= p.settings.frames) break;
                r.stretches.insert(r.stretches.end(), {static_cast<double>(s.begin), static_cast<double>(s.stage),
                                                       s.holding ? 1.0 : 0.0, static_cast<double>(s.target),
                                                       static_cast<double>(s.step), static_cast<double>(s.level)});
            }
        }
        json resolved{{"sample_rate", p.settings.sampleRate},
                      {"block_size", p.settings.blockSize},
                      {"frames", p.settings.frames},
                      {"start_clock", p.settings.startClock}};
        json initial = json::array(), events = json::array();
        for (const scenario::PinValue &v : p.resolved.initial) initial.push_back(valueJson(v));
        for (const scenario::ResolvedEvent &e : p.resolved.events) {
            json j = valueJson(e.value);
            j["frame"] = e.frame;
            events.push_back(j);
        }
        resolved["initial"] = initial;
        resolved["events"] = events;
        r.resolved = resolved.dump();
        r.warnings = json(p.warnings).dump();
        g_spare = std::move(g_render.out);
        g_render = std::move(r);
        return static_cast<int32_t>(p.settings.frames);
    });
    g_job.reset();
    return result;
}

EMSCRIPTEN_KEEPALIVE int32_t dz_render(const char *text, int32_t flags, const char *source) {
    const int32_t frames = dz_render_begin(text, flags, source);
    if (frames < 0) return -1;
    if (dz_render_step(frames) < 0) {
        g_job.reset();
        return -1;
    }
    return dz_render_end();
}

// What the reader makes of a scenario, without rendering it: the settings
// and values as dz_resolved gives them, and the warnings; -1 with
// dz_error() if it refuses it. dz_resolved() and dz_warnings() give them.
std::string g_resolveText, g_resolveWarnings;
EMSCRIPTEN_KEEPALIVE int32_t dz_resolve(const char *text, const char *source) {
    return guarded([&] {
        Prepared p = prepare(text, source);
        json resolved{{"sample_rate", p.settings.sampleRate},
                      {"block_size", p.settings.blockSize},
                      {"frames", p.settings.frames},
                      {"start_clock", p.settings.startClock}};
        json initial = json::array(), events = json::array();
        for (const scenario::PinValue &v : p.resolved.initial) initial.push_back(valueJson(v));
        for (const scenario::ResolvedEvent &e : p.resolved.events) {
            json j = valueJson(e.value);
            j["frame"] = e.frame;
            events.push_back(j);
        }
        resolved["initial"] = initial;
        resolved["events"] = events;
        g_resolveText = resolved.dump();
        g_resolveWarnings = json(p.warnings).dump();
        return 0;
    });
}
EMSCRIPTEN_KEEPALIVE const char *dz_resolve_settings() { return g_resolveText.c_str(); }
EMSCRIPTEN_KEEPALIVE const char *dz_resolve_warnings() { return g_resolveWarnings.c_str(); }

// The sound of the scenario: its envelope into the VCA, `tone` into the
// VCA's "Audio In" (a signal as the patch writes it, "sine:220Hz:5V"),
// `level` its Level as a sample value; all its frames, kept for
// dz_sound_samples and dz_wav(1). Returns the frame count, or -1.
EMSCRIPTEN_KEEPALIVE int32_t dz_sound(const char *text, const char *tone, float level) {
    return guarded([&] {
        Prepared p = prepare(text);
        designer::SoundDrive drive(std::move(p.instance), p.resolved, p.settings, tone, level, moduleId());
        drive.start();
        Sound s;
        s.out.resize(static_cast<size_t>(p.settings.frames));
        s.sampleRate = p.settings.sampleRate;
        pxhost::render::forEachBlock(p.settings.frames, p.settings.blockSize, [&](uint64_t done, int32_t frames) {
            drive.block(frames);
            std::memcpy(s.out.data() + done, drive.out(), static_cast<size_t>(frames) * sizeof(float));
        });
        g_sound = std::move(s);
        return static_cast<int32_t>(p.settings.frames);
    });
}
EMSCRIPTEN_KEEPALIVE const float *dz_sound_samples() { return g_sound.out.data(); }

EMSCRIPTEN_KEEPALIVE const float *dz_samples() { return g_render.out.data(); }
// The last render as `pxhost render --csv` writes it, by the same code.
EMSCRIPTEN_KEEPALIVE const char *dz_csv() {
    std::string text;
    const int32_t r = guarded([&] {
        text = output::CsvRows::header({g_render.outName});
        output::CsvRows rows;
        rows.start(g_render.sampleRate, 1);
        const float *channels[] = {g_render.out.data()};
        const auto frames = static_cast<int32_t>(g_render.out.size());
        // A piece at a time, so that the text never needs room for the
        // longest rows all through.
        constexpr size_t kPiece = 1 << 20;
        int32_t next = 0;
        while (next < frames) {
            const size_t at = text.size();
            text.resize(at + kPiece + rows.rowRoom());
            char *begin = text.data() + at;
            char *end = rows.put(begin, begin + kPiece, 0, next, frames, channels);
            text.resize(static_cast<size_t>(end - text.data()));
        }
        return 0;
    });
    return r == 0 ? handOut(std::move(text)) : "";
}
// The last render (`which` 0) or sound (1) as `pxhost render --audio
// FILE.wav` writes it, by the same code: dz_wav_size() bytes at dz_wav(), or null with the reason in
// dz_error().
std::vector<uint8_t> g_wav;
EMSCRIPTEN_KEEPALIVE const uint8_t *dz_wav(int32_t which) {
    const int32_t r = guarded([&] {
        const std::vector<float> &out = which == 1 ? g_sound.out : g_render.out;
        const double rate = which == 1 ? g_sound.sampleRate : g_render.sampleRate;
        if (!(rate >= 1.0 && rate <= 4294967295.0 && rate == static_cast<double>(static_cast<uint32_t>(rate))))
            throw std::runtime_error("a WAV file needs a whole sample rate");
        if (!output::wavFits(out.size(), 1)) throw std::runtime_error("a WAV file holds at most 4 GiB of samples");
        g_wav = output::wavFile(out.data(), out.size(), static_cast<uint32_t>(rate));
        return 0;
    });
    return r == 0 ? g_wav.data() : nullptr;
}
EMSCRIPTEN_KEEPALIVE int32_t dz_wav_size() { return static_cast<int32_t>(g_wav.size()); }
// The file's room given back, once the page has its copy.
EMSCRIPTEN_KEEPALIVE void dz_wav_release() { std::vector<uint8_t>().swap(g_wav); }
// The settings and values the last render ran with, as JSON: sample values
// as their 32-bit patterns ("bits"), so that NaN and -0 survive.
EMSCRIPTEN_KEEPALIVE const char *dz_resolved() { return g_render.resolved.c_str(); }
// What the reader warned of in the last render's scenario (a format-1
// file, say), as a JSON array of lines.
EMSCRIPTEN_KEEPALIVE const char *dz_warnings() { return g_render.warnings.c_str(); }
// The stage stretches of the last render: begin frame, stage (0 at rest),
// holding (0 or 1), target, step, starting level; six doubles each.
EMSCRIPTEN_KEEPALIVE int32_t dz_stretch_count() { return static_cast<int32_t>(g_render.stretches.size() / 6); }
EMSCRIPTEN_KEEPALIVE const double *dz_stretches() { return g_render.stretches.data(); }
// The statuses the module announced during the last render: frame, pin,
// status (0 static, 1 one-shot, 2 running); three doubles each.
EMSCRIPTEN_KEEPALIVE int32_t dz_announcement_count() { return static_cast<int32_t>(g_render.announcements.size() / 3); }
EMSCRIPTEN_KEEPALIVE const double *dz_announcements() { return g_render.announcements.data(); }
// The plot's summary of the last render's samples (when asked for): the
// least and the greatest of each dz_summary_chunk() frames, two floats a
// chunk, the last chunk as many frames as are left; and dz_range(), two
// floats: the least and the greatest sample with 0 and without the
// infinities.
EMSCRIPTEN_KEEPALIVE int32_t dz_summary_chunk() { return static_cast<int32_t>(kChunk); }
EMSCRIPTEN_KEEPALIVE int32_t dz_summary_count() { return static_cast<int32_t>(g_render.chunks.size() / 2); }
EMSCRIPTEN_KEEPALIVE const float *dz_summary() { return g_render.chunks.data(); }
EMSCRIPTEN_KEEPALIVE const float *dz_range() { return g_render.range; }
// The loops the last render went round, as its model marks them: first
// frame, the frame it was left, the first and the last stage; four doubles each.
EMSCRIPTEN_KEEPALIVE int32_t dz_loop_count() { return static_cast<int32_t>(g_render.loops.size() / 4); }
EMSCRIPTEN_KEEPALIVE const double *dz_loops() { return g_render.loops.data(); }
// The stages of the last render that an event cut short (the gate fell
// while it ran, or rose again), where the model knows where each would
// have ended: the stretch's begin frame, and the frame the next stretch
// would have begun at with no event after it; two doubles each. None for
// the first envelope, whose stretches give their steps instead.
EMSCRIPTEN_KEEPALIVE int32_t dz_cut_count() { return static_cast<int32_t>(g_render.cuts.size() / 2); }
EMSCRIPTEN_KEEPALIVE const double *dz_cuts() { return g_render.cuts.data(); }
// Whether the plain model agreed with the module on every sample, so that
// the stretches describe what was drawn.
EMSCRIPTEN_KEEPALIVE int32_t dz_model_matches() { return g_render.matches ? 1 : 0; }

// The live session: the scenario's settings and pins (its events too)
// into the sound's patch, then blocks as the audio thread asks for them.
// Returns 0, or -1 with dz_error().
EMSCRIPTEN_KEEPALIVE int32_t dz_live_open(const char *text, const char *tone, float level) {
    return guarded([&] {
        g_live.reset();
        Prepared p = prepare(text);
        const int32_t gate = gatePin(*p.instance);
        const int32_t velocity = p.instance->findPin("Velocity In");
        // An envelope with a velocity input takes the notes' velocity
        // there; the VCA then stays at unity.
        const float vcaLevel = velocity >= 0 ? pxhost::sampleFromVolts(10.0) : level;
        auto drive = std::make_unique<designer::SoundDrive>(std::move(p.instance), p.resolved, p.settings, tone,
                                                            vcaLevel, moduleId());
        drive->start();
        g_live = Live{std::move(drive), gate, velocity};
        return 0;
    });
}

// A gate change at an absolute frame, or (frame below 0) at the frame the
// next block starts with, as a key played now. A frame that has passed
// counts as the next one.
EMSCRIPTEN_KEEPALIVE int32_t dz_live_gate(float sample, double frame) {
    if (!g_live || g_live->gate < 0) return -1;
    return guarded([&] {
        Instance &instance = g_live->drive->envelope();
        const uint64_t at = frame < 0.0 ? instance.framesDone() : static_cast<uint64_t>(frame);
        instance.scheduleValue(at, g_live->gate, sample);
        return 0;
    });
}

// A note's pitch (a new tone) and velocity (a sample value: the
// envelope's "Velocity In" where it has one, read at the gate that follows
// at the same frame; else the VCA's Level) from the next block on; an
// empty tone keeps the one playing.
EMSCRIPTEN_KEEPALIVE int32_t dz_live_note(const char *tone, float level) {
    if (!g_live) return -1;
    return guarded([&] {
        if (tone[0] != 0) g_live->drive->setTone(tone);
        if (g_live->velocity >= 0) {
            Instance &env = g_live->drive->envelope();
            env.scheduleValue(env.framesDone(), g_live->velocity, level);
        } else {
            g_live->drive->setLevel(level);
        }
        return 0;
    });
}

// Runs one block of `frames` (1 to the block size) and gives the VCA's
// "Audio Out", or null when no session is open; dz_live_env() is the
// envelope's "Env Out" of the same block.
EMSCRIPTEN_KEEPALIVE const float *dz_live_block(int32_t frames) {
    if (!g_live) return nullptr;
    const int32_t r = guarded([&] {
        g_live->drive->block(frames);
        return 0;
    });
    return r == 0 ? g_live->drive->out() : nullptr;
}
EMSCRIPTEN_KEEPALIVE const float *dz_live_env() { return g_live ? g_live->drive->envOut() : nullptr; }
// The frames run so far and the envelope's stage (0 at rest, negative
// while it holds at the end of that stage).
EMSCRIPTEN_KEEPALIVE double dz_live_frame() {
    return g_live ? static_cast<double>(g_live->drive->envelope().framesDone()) : 0.0;
}
EMSCRIPTEN_KEEPALIVE int32_t dz_live_stage() { return g_live ? g_live->drive->stage() : 0; }

EMSCRIPTEN_KEEPALIVE void dz_live_close() { g_live.reset(); }

} // extern "C"
