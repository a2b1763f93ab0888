/*
 * Gives the host core a module whose hooks and process calls leave records that a test reads
 * afterwards. The library entry points have fixed signatures with no room for a configuration, so
 * Harness stores one in a static just before it constructs the host, and testMakeModule copies it
 * into the module it builds. Where the configuration has a callback for a hook, the hook records
 * first and runs the callback second. Assert reports likewise go through a global pointer, as the
 * handler is a plain function.
 */
#include "test_module.h"

#include <cstring>
#include <new>
#include <utility>

namespace pxtest {
namespace {

TestModuleConfig &nextConfig() {
    static TestModuleConfig config;
    return config;
}

// Null while no capture is alive. It holds a single capture, so the lifetimes of two must not
// overlap.
AssertCapture *g_capture = nullptr;

void captureReport(const char *expression, const char *source, int line) {
    if (g_capture != nullptr) g_capture->reports.push_back({expression, source, line});
}

} // namespace

std::vector<std::string> &lifecycleLog() {
    static std::vector<std::string> log;
    return log;
}

TestModule::TestModule(PXHostCallback callback, intptr_t hostData, TestModuleConfig c)
    : PXModule_base(callback, hostData), config(std::move(c)) {}

TestModule::~TestModule() { lifecycleLog().push_back("destructor"); }

void TestModule::onPinStatusChange(PXPin *pin) {
    statusChanges.push_back({pin->index(), pin->status(), SampleClock()});
    if (config.onStatus) config.onStatus(*this, *pin);
}

void TestModule::open() {
    hooks.push_back("open");
    if (config.openWith != nullptr) setProcessFunction(makeProcessFunctionHandle(config.openWith));
    PXModule_base::open();
}

void TestModule::close() {
    hooks.push_back("close");
    lifecycleLog().push_back("close");
}

bool TestModule::getPinProperties(int32_t index, PXPinProperties *properties) {
    // Recorded before the range check, so a refused index shows too: with three descriptions,
    // index 3 is listed and answered false, with properties left untouched.
    requests.push_back(index);
    if (index < 0 || static_cast<size_t>(index) >= config.descriptions.size()) return false;
    const Desc &d = config.descriptions[static_cast<size_t>(index)];
    // The slot has the description's number, so a description with a variable needs an index below
    // 64, the size of m_variables.
    properties->variable = d.variable ? variableAddress(index) : nullptr;
    properties->direction = d.direction;
    properties->datatype = d.datatype;
    properties->name = d.name;
    properties->default_text = d.defaultText;
    properties->type_detail = nullptr;
    properties->flags = d.flags;
    properties->reserved = 0;
    return true;
}

void TestModule::onDispatch8() { hooks.push_back("onDispatch8"); }
void TestModule::onDispatch8Index(int32_t index) { hooks.push_back("onDispatch8Index(" + std::to_string(index) + ")"); }
void TestModule::onDataEvent(uint32_t timeStamp, int32_t value, int16_t value16) {
    dataEvents.push_back({timeStamp, value, value16});
}
void TestModule::onDispatch12(int32_t value, int32_t index, void *ptr) {
    hooks.push_back("onDispatch12(" + std::to_string(value) + "," + std::to_string(index) + "," +
                    std::to_string(reinterpret_cast<intptr_t>(ptr)) + ")");
}

void TestModule::record(void *object, char tag, int32_t start, int32_t count) {
    // Goes back to PXModule_base, the type the untyped pointer is taken to have, before the step
    // down to TestModule.
    auto *self = static_cast<TestModule *>(static_cast<PXModule_base *>(object));
    // Recorded before onProcess runs, so processCalls already counts the current call inside the
    // callback: its size is 1 during the first.
    self->processCalls.push_back({tag, start, count, self->SampleClock()});
    if (self->config.onProcess) self->config.onProcess(*self, start, count);
}

void PX_CDECL TestModule::processA(void *object, int32_t start, int32_t count) { record(object, 'A', start, count); }
void PX_CDECL TestModule::processB(void *object, int32_t start, int32_t count) { record(object, 'B', start, count); }

void TestModule::scheduled(PXModule_base *module) {
    auto *self = static_cast<TestModule *>(module);
    self->scheduledRuns.push_back(self->SampleClock());
    if (self->config.onCall) self->config.onCall(*self);
}

float *TestModule::sampleVariable(int32_t description) const {
    float *samples = nullptr;
    // The slot is an integer, so its bytes are copied out as a pointer; reading it through a
    // pointer to float * would break the aliasing rules. A slot nothing has written gives null.
    std::memcpy(&samples, &m_variables[static_cast<size_t>(description)], sizeof samples);
    return samples;
}

int16_t TestModule::enumVariable(int32_t description) const {
    int16_t value = 0;
    std::memcpy(&value, &m_variables[static_cast<size_t>(description)], sizeof value);
    return value;
}

extern "C" int32_t PX_CDECL testGetModuleProperties(int32_t index, PXModuleInfo *info) {
    info->frameworkVersion = PX_FRAMEWORK_VERSION;
    if (index != 0) return 0;
    info->id = "PX_TestModule";
    info->name = "Test module";
    info->about = "Records what the framework does";
    return 1;
}

extern "C" PXModuleInterface *PX_CDECL testMakeModule(int32_t index, int32_t type, PXHostCallback callback,
                                                      intptr_t hostData) {
    if (index != 0 || type != 1) return nullptr;
    // Copies the configuration, so it stays in place for further modules. The nothrow form turns a
    // failed allocation into a null result.
    auto *module = new (std::nothrow) TestModule(callback, hostData, nextConfig());
    return module ? module->interfaceRecord() : nullptr;
}

void setNextConfig(TestModuleConfig config) { nextConfig() = std::move(config); }

AssertCapture::AssertCapture() {
    g_capture = this;
    m_previous = px::setAssertHandler(captureReport);
}

AssertCapture::~AssertCapture() {
    // The handler goes back before the pointer is cleared, the reverse of the constructor's order.
    px::setAssertHandler(m_previous);
    g_capture = nullptr;
}

pxhost::InstanceOptions tracedOptions(int32_t pinCount, int32_t blockSize) {
    pxhost::InstanceOptions options;
    options.pinCount = pinCount;
    options.blockSize = blockSize;
    options.trace = true;
    options.traceProcess = true;
    return options;
}

const pxhost::ModuleLibrary &Harness::prepared(const pxhost::ModuleLibrary &library, TestModuleConfig config) {
    setNextConfig(std::move(config));
    return library;
}

// The library member is declared before host and so is built first, as host's constructor takes
// it. The configuration must be stored by then too, because that constructor makes the module:
// module() can be used before open.
Harness::Harness(TestModuleConfig config, pxhost::InstanceOptions options)
    : library(pxhost::ModuleLibrary::linked(testGetModuleProperties, testMakeModule)),
      host(prepared(library, std::move(config)), options) {}

std::vector<Desc> descs(size_t count, int32_t datatype, bool variable) {
    std::vector<Desc> out(count);
    for (Desc &d : out) {
        d.datatype = datatype;
        d.variable = variable;
    }
    return out;
}

} // namespace pxtest
