// A small module for the framework's and the host core's tests: its pin
// descriptions come from a configuration, and it records every hook the
// framework calls, so that a test sees what the framework did and in which
// order. Linked into the tests, it reaches the host core through
// testGetModuleProperties and testMakeModule.
#ifndef TESTS_FRAMEWORK_TEST_MODULE_H
#define TESTS_FRAMEWORK_TEST_MODULE_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "px_sdk2/PXModule_base.h"
#include "px_sdk2/PXPin.h"
#include "px_sdk2/px_assert.h"
#include "pxhost/core/instance.h"

namespace pxtest {

// One pin description. With `variable` set, the description names a slot of
// the module's own variables; otherwise the pin gets its own storage.
struct Desc {
    int32_t datatype = DT_FSAMPLE;
    int32_t flags = 0;
    bool variable = false;
    int32_t direction = DR_IN;
    const char *name = "pin";
    const char *defaultText = "0";
};

class TestModule;
using ProcessHook = std::function<void(TestModule &, int32_t start, int32_t count)>;
using StatusHook = std::function<void(TestModule &, PXPin &)>;

struct TestModuleConfig {
    std::vector<Desc> descriptions;
    // Installed by open before the pins are made, as a module's own open does.
    PXProcessFn openWith = nullptr;
    ProcessHook onProcess;                    // run by processA and processB after recording the call
    StatusHook onStatus;                      // run by onPinStatusChange after recording the change
    std::function<void(TestModule &)> onCall; // run by the EV_CALL operation `scheduled`
};

class TestModule : public PXModule_base {
public:
    TestModule(PXHostCallback callback, intptr_t hostData, TestModuleConfig config = {});
    ~TestModule() override;

    void onPinStatusChange(PXPin *pin) override;
    void open() override;
    void close() override;
    bool getPinProperties(int32_t index, PXPinProperties *properties) override;
    void onDispatch8() override;
    void onDispatch8Index(int32_t index) override;
    void onDataEvent(uint32_t timeStamp, int32_t value, int16_t value16) override;
    void onDispatch12(int32_t value, int32_t index, void *ptr) override;

    // Two process functions that record their calls, tagged 'A' and 'B'.
    static void PX_CDECL processA(void *object, int32_t start, int32_t count);
    static void PX_CDECL processB(void *object, int32_t start, int32_t count);
    // The operation that EV_CALL tests schedule.
    static void scheduled(PXModule_base *module);

    PXPin *pins() const { return m_pins; }
    const ProcessFunctionHandle *handleAddress() const { return &m_processFunction; }
    // The address a description's `variable` names, and what the host put there.
    void *variableAddress(int32_t description) { return &m_variables[static_cast<size_t>(description)]; }
    float *sampleVariable(int32_t description) const;
    int16_t enumVariable(int32_t description) const;

    struct ProcessCall {
        char tag;
        int32_t start, count;
        uint32_t clock;
    };
    struct StatusChange {
        int32_t index;
        int32_t statusInside; // the pin's status while the handler runs
        uint32_t clock;
    };
    struct DataEvent {
        uint32_t timeStamp;
        int32_t value;
        int16_t value16;
    };

    TestModuleConfig config;
    std::vector<std::string> hooks; // every overridden hook, in call order
    std::vector<int32_t> requests;  // getPinProperties indexes, in call order
    std::vector<ProcessCall> processCalls;
    std::vector<StatusChange> statusChanges;
    std::vector<DataEvent> dataEvents;
    std::vector<uint32_t> scheduledRuns; // clocks at which `scheduled` ran on this module

private:
    static void record(void *object, char tag, int32_t start, int32_t count);
    std::array<uintptr_t, 64> m_variables{};
};

// Closes and destructions of every test module, across instances, since a
// closed module cannot be asked.
std::vector<std::string> &lifecycleLog();

// The linked library: makeModule (0, 1) builds a TestModule from the
// configuration set with setNextConfig.
extern "C" int32_t PX_CDECL testGetModuleProperties(int32_t index, PXModuleInfo *info);
extern "C" PXModuleInterface *PX_CDECL testMakeModule(int32_t index, int32_t type, PXHostCallback callback,
                                                      intptr_t hostData);
void setNextConfig(TestModuleConfig config);

// Every failed contract check reported while it lives, in order.
class AssertCapture {
public:
    struct Report {
        std::string expression;
        std::string source;
        int line;
    };
    AssertCapture();
    ~AssertCapture();
    AssertCapture(const AssertCapture &) = delete;
    AssertCapture &operator=(const AssertCapture &) = delete;
    std::vector<Report> reports;

private:
    px::AssertHandler m_previous;
};

// Host options for tests: the trace on, process calls included.
pxhost::InstanceOptions tracedOptions(int32_t pinCount = -1, int32_t blockSize = 64);

// A test module driven by the host core.
struct Harness {
    explicit Harness(TestModuleConfig config, pxhost::InstanceOptions options = tracedOptions());
    TestModule &module() { return *static_cast<TestModule *>(host.record()->object); }
    pxhost::ModuleLibrary library;
    pxhost::Instance host;

private:
    static const pxhost::ModuleLibrary &prepared(const pxhost::ModuleLibrary &library, TestModuleConfig config);
};

// `count` descriptions of the given datatype.
std::vector<Desc> descs(size_t count, int32_t datatype = DT_FSAMPLE, bool variable = false);

} // namespace pxtest

#endif
