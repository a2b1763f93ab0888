// The built module library, loaded as the host loads it.
#include <gtest/gtest.h>

#include <string>

#include "envelope_fixture.h"

using namespace envtest;

namespace {

// A run with a hold, a release and a retrigger; every host call counted.
std::vector<float> scenario(const pxhost::ModuleLibrary &library, std::vector<int32_t> &opcodes) {
    pxhost::InstanceOptions options;
    options.trace = true;
    options.blockSize = 512;
    Envelope e(options, library);
    // Ten times 0.01 is 0.1 s, raised to the 0.5 s minimum, so a full rise at rate 0 takes about
    // 22050 frames at 44.1 kHz.
    e.host.setValue(kRateScale, 0.01f);
    e.host.setValue(ratePin(2), 0.7f);
    e.host.setEnum(kSustain, 2);
    e.host.setEnum(kRelease, 4);
    e.start();
    e.gate(100, 1.0f);
    // Stage 2 ends near frame 25460, so this gate off finds the envelope holding and sends it to
    // stage 4.
    e.gate(40000, 0.0f);
    e.gate(52000, 0.8f);
    // Only 1000 frames into the new attack: the targets shrink to about 0.045 of their size,
    // leaving a long rest before frame 90000.
    e.gate(53000, 0.0f);
    std::vector<float> out = e.render(90000, 512);
    for (const pxhost::TraceEntry &call : e.host.trace().hostCalls()) opcodes.push_back(call.opcode);
    return out;
}

} // namespace

TEST(EnvelopeLibrary, LoadedModuleBehavesAsTheLinkedOne) {
    const pxhost::ModuleLibrary loaded = pxhost::ModuleLibrary::load(PX_ENVELOPE_LIBRARY);

    PXModuleInfo info{};
    ASSERT_EQ(loaded.getModuleProperties()(0, &info), 1);
    EXPECT_STREQ(info.id, "JTB_8stageEnv1");
    EXPECT_EQ(info.frameworkVersion, 2230);

    std::vector<int32_t> loadedCalls, linkedCalls;
    const std::vector<float> fromFile = scenario(loaded, loadedCalls);
    const std::vector<float> linked = scenario(linkedLibrary(), linkedCalls);
    ASSERT_EQ(fromFile.size(), linked.size());
    for (size_t k = 0; k < linked.size(); ++k) ASSERT_EQ(fromFile[k], linked[k]) << "frame " << k;
    EXPECT_EQ(loadedCalls, linkedCalls);
    // Equal lists could both lack this call, so check that the run lasted until the module asked
    // to sleep.
    EXPECT_NE(std::count(linkedCalls.begin(), linkedCalls.end(), hostSleep), 0);
}
