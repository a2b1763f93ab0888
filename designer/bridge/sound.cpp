#include "designer/bridge/sound.h"

#include <algorithm>
#include <stdexcept>

#include "pxhost/scenario/scenario.h"
#include "pxhost/signal/signal.h"
#include "vca1/vca.h"

namespace designer {

namespace {

extern "C" int32_t PX_CDECL vcaProperties(int32_t index, PXModuleInfo *info) {
    info->frameworkVersion = PX_FRAMEWORK_VERSION;
    if (index != 0) return 0;
    info->id = Vca::kId;
    info->name = Vca::kName;
    info->about = Vca::kAbout;
    return 1;
}

extern "C" PXModuleInterface *PX_CDECL vcaMake(int32_t index, int32_t type, PXHostCallback callback,
                                               intptr_t hostData) {
    if (index != 0 || type != 1) return nullptr;
    return (new Vca(callback, hostData))->interfaceRecord();
}

int32_t pinNamed(const pxhost::Instance &instance, const char *name) {
    const int32_t pin = instance.findPin(name);
    if (pin < 0) throw std::runtime_error(std::string("the VCA has no pin \"") + name + "\"");
    return pin;
}

std::unique_ptr<pxhost::signal::Generator> toneOf(const std::string &text, double rate) {
    const pxhost::signal::SignalSpec spec = pxhost::signal::parseSignal(text, "vca/Audio In");
    if (spec.kind == pxhost::signal::SignalSpec::Kind::File)
        throw std::runtime_error("vca/Audio In: the page plays test signals only, not \"" + text + "\"");
    // pxhost refuses such a tone (its reader checks more, on files the
    // page never plays).
    if (spec.frequencyHz * 2.0 >= rate)
        throw std::runtime_error("vca/Audio In: a tone of " + text.substr(text.find(':') + 1) +
                                 " is at or above half the sample rate: choose a lower pitch or a higher rate");
    return std::make_unique<pxhost::signal::Generator>(spec, rate);
}

} // namespace

const pxhost::ModuleLibrary &vcaLibrary() {
    static const pxhost::ModuleLibrary linked = pxhost::ModuleLibrary::linked(vcaProperties, vcaMake);
    return linked;
}

void IdleWatch::afterProcess(pxhost::Instance &i, int32_t start, int32_t count) {
    if (follower != nullptr) follower->afterProcess(i, start, count);
    if (count <= 0) return;
    const int32_t from = std::max(start, 0);
    if (from > m_covered) blockIdle.emplace_back(m_covered, from);
    m_covered = std::max(m_covered, from + count);
}

SoundDrive::SoundDrive(std::unique_ptr<pxhost::Instance> envelope, pxhost::scenario::ResolvedScenario resolved,
                       const pxhost::scenario::RenderSettings &settings, const std::string &tone, float level,
                       const std::string &moduleId)
    : m_env(std::move(envelope)), m_resolved(std::move(resolved)), m_sampleRate(settings.sampleRate) {
    pxhost::InstanceOptions options;
    options.sampleRate = static_cast<float>(settings.sampleRate);
    options.blockSize = settings.blockSize;
    options.startClock = settings.startClock;
    m_vca = std::make_unique<pxhost::Instance>(vcaLibrary(), options);
    m_audioIn = pinNamed(*m_vca, "Audio In");
    m_gainIn = pinNamed(*m_vca, "Gain In");
    m_level = pinNamed(*m_vca, "Level");
    m_audioOut = pinNamed(*m_vca, "Audio Out");
    m_vca->setValue(m_level, level);
    m_tone = toneOf(tone, m_sampleRate);
    // A tone is announced running, as pxhost announces a signal that is no gate.
    m_vca->setStreamed(m_audioIn);
    m_vca->setStreamed(m_gainIn);
    for (const pxhost::PinInfo &pin : m_env->pins())
        if (m_envOut < 0 && pin.direction == DR_OUT && pin.datatype == DT_FSAMPLE) m_envOut = pin.index;
    if (m_envOut < 0) throw std::runtime_error("the envelope has no signal output to wire into the VCA");
    m_wire.emplace(m_gainIn, *m_env, m_envOut);
    if (pxhost::model::EnvelopeFollower::follows(moduleId, *m_env)) {
        m_watch.follower = &m_follower.emplace(*m_env);
    } else if (const pxhost::model::ReferenceModel *model =
                   pxhost::model::findReferenceModel(moduleId, m_env->pins())) {
        m_annotator = model->annotator(*m_env);
        m_watch.follower = m_annotator.get();
    }
    m_env->setObserver(&m_watch);
}

SoundDrive::~SoundDrive() { m_env->setObserver(nullptr); }

void SoundDrive::start() {
    pxhost::render::openInstance(*m_env, m_resolved);
    pxhost::render::openInstance(*m_vca, {});
}

void SoundDrive::block(int32_t frames) {
    // The envelope's inputs are announced before its first block (it has
    // no streamed input), the VCA's once its first block's samples are in.
    if (!m_announced) {
        pxhost::render::announceInputs(*m_env);
        m_envStarted = m_env->announcements().size();
    }
    m_watch.beginBlock();
    m_env->runBlock(frames);
    m_watch.endBlock(frames);
    if (!m_announced) m_wire->open(*m_vca, m_envStarted);
    m_tone->fill(m_vca->buffer(m_audioIn), frames);
    m_wire->fill(*m_vca, m_watch.blockIdle, frames);
    if (!m_announced) {
        pxhost::render::announceInputs(*m_vca);
        m_announced = true;
    }
    m_vca->runBlock(frames);
    // A model's marks grow with every stage it passes, and a loop of stages
    // a sample long passes thousands a second for as long as a key is held:
    // the live session asks only for the stage in force, so the marks of a
    // block are dropped once it has run, and the audio thread's memory stays
    // that of the busiest block.
    if (m_annotator) m_annotator->keepCurrentOnly();
}

void SoundDrive::setTone(const std::string &tone) { m_tone = toneOf(tone, m_sampleRate); }

void SoundDrive::setLevel(float level) { m_vca->scheduleValue(m_vca->framesDone(), m_level, level); }

int32_t SoundDrive::stage() const {
    if (m_follower) {
        const auto &st = m_follower->stretches();
        if (st.empty()) return 0;
        return st.back().holding ? -st.back().stage : st.back().stage;
    }
    if (!m_annotator || m_annotator->annotations().empty()) return 0;
    const pxhost::model::Annotation &a = m_annotator->annotations().back();
    return a.kind == pxhost::model::Annotation::Holding ? -a.number : a.number;
}

} // namespace designer
