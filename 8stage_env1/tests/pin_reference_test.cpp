// The pin reference (8stage_env1/pin_reference.json, from which the README,
// docs/pins.md and the user's README.txt are made) against the module: its
// pins as the module describes them, and its rule for how many samples a
// stage takes against the samples the module runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "envelope_fixture.h"
#include "pxhost/core/pin_text.h"

using namespace envtest;

namespace {

const nlohmann::json &reference() {
    static const nlohmann::json json = [] {
        std::ifstream file(PX_PIN_REFERENCE);
        if (!file) throw std::runtime_error(PX_PIN_REFERENCE ": cannot be read");
        return nlohmann::json::parse(file);
    }();
    return json;
}

// The rule as the reference states it: the step as a 32-bit float; in each
// octave of the level [2^e, 2^(e+1)) the step rounded to a whole number of
// the octave's unit 2^(e-23) (2^-149 below the normal floats); the volts
// moved within each octave over that step, summed and rounded up. Levels and
// step in sample values (1.0 is 10 V).
int64_t samplesByTheRule(float step, double from, double to) {
    const double lo = std::min(from, to), hi = std::max(from, to);
    double samples = 0.0;
    for (int e = 127; e >= -149; --e) {
        const double bottom = e == -149 ? 0.0 : std::ldexp(1.0, e);
        const double top = std::ldexp(1.0, e + 1);
        const double moved = std::min(top, hi) - std::max(bottom, lo);
        if (moved <= 0.0) continue;
        const double unit = std::ldexp(1.0, std::max(e, -126) - 23);
        const double rounded = std::nearbyint(static_cast<double>(step) / unit) * unit;
        if (rounded == 0.0) return std::numeric_limits<int64_t>::max(); // the level never moves
        samples += moved / rounded;
    }
    // Every stage takes at least one sample.
    return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(samples)));
}

float stepOf(double sampleRate, double rateScaleSeconds, double rateVolts) {
    return static_cast<float>(1.0 / ((1.0 - rateVolts / 10.0) * rateScaleSeconds * sampleRate));
}

// The first frame at or after `from` whose sample is `level`: a stage ends
// on the frame that the clamp puts exactly on its target.
int64_t frameAt(const std::vector<float> &out, float level, size_t from) {
    for (size_t i = from; i < out.size(); ++i)
        if (out[i] == level) return static_cast<int64_t>(i);
    return -1;
}

} // namespace

// Every pin the reference lists is the module's, with its name, direction,
// default and, for an enum pin, its list.
TEST(PinReference, DescribesThePinsAsTheModuleGivesThem) {
    Envelope e;
    const auto &pins = e.host.pins();
    const nlohmann::json &listed = reference().at("pins");
    ASSERT_EQ(listed.size(), pins.size());
    for (const pxhost::PinInfo &pin : pins) {
        const nlohmann::json &p = listed.at(static_cast<size_t>(pin.index));
        EXPECT_EQ(p.at("index"), pin.index);
        EXPECT_EQ(p.at("name"), pxhost::trim(pin.name)) << "pin " << pin.index;
        EXPECT_EQ(p.at("direction"), pin.direction == DR_OUT ? "out" : "in") << pin.name;
        const std::string shown = p.at("default");
        if (pin.datatype == DT_ENUM) {
            const std::vector<pxhost::EnumChoice> choices = pxhost::parseEnumList(pin.typeDetail);
            ASSERT_EQ(p.at("values").size(), choices.size()) << pin.name;
            std::string defaultLabel;
            for (size_t i = 0; i < choices.size(); ++i) {
                EXPECT_EQ(p.at("values")[i].at("value"), choices[i].value) << pin.name;
                EXPECT_EQ(p.at("values")[i].at("label"), choices[i].label) << pin.name;
                if (std::to_string(choices[i].value) == pin.defaultText) defaultLabel = choices[i].label;
            }
            EXPECT_EQ(shown, defaultLabel) << pin.name;
        } else {
            // In the unit the module's pin table gives: volts, or seconds.
            const bool seconds = EightStageEnv::kPins[pin.index].unit == PX_UNIT_SECONDS;
            EXPECT_EQ(shown, pin.defaultText + (seconds ? " s" : " V")) << pin.name;
        }
        const std::string details = p.at("details");
        bool found = false;
        for (const nlohmann::json &d : reference().at("details")) found = found || d.at("id") == details;
        EXPECT_TRUE(found) << pin.name << ": no details '" << details << "'";
    }
}

// The reference's table of stage times: the default stage 1 at 44.1, 48, 96
// and 192 kHz, and the slowest the panel allows, as the module runs them and
// as the stated rule counts them.
TEST(PinReference, StageTimesAreTheModulesAndTheRules) {
    const nlohmann::json &rows = reference().at("stage_times").at("rows");
    ASSERT_GE(rows.size(), 4u);
    for (const nlohmann::json &row : rows) {
        const double rate = row.at("sample_rate"), scale = row.at("rate_scale"), rateVolts = row.at("rate");
        const int64_t samples = row.at("samples");
        const std::string what = std::to_string(rate) + " Hz, Rate Scale " + std::to_string(scale) + ", Rate " +
                                 std::to_string(rateVolts) + " V";

        pxhost::InstanceOptions options;
        options.sampleRate = static_cast<float>(rate);
        options.blockSize = 4096;
        Envelope e(options);
        e.host.setValue(kRateScale, static_cast<float>(scale / 10.0));
        e.host.setValue(ratePin(1), static_cast<float>(rateVolts / 10.0));
        e.start();
        e.gate(0, 1.0f);
        const std::vector<float> out = e.render(static_cast<uint64_t>(samples) + 10, 4096);
        const int64_t last = frameAt(out, 1.0f, 0);
        ASSERT_GE(last, 0) << what << ": stage 1 never reached 10 V";
        EXPECT_EQ(last + 1, samples) << what << ": the module";
        EXPECT_NE(out[static_cast<size_t>(last) + 1], 1.0f) << what << ": stage 2 begins on the next sample";

        EXPECT_EQ(samplesByTheRule(stepOf(rate, scale, rateVolts), 0.0, 1.0), samples) << what << ": the rule";
        EXPECT_EQ(row.at("formula_samples"), std::llround((1.0 - rateVolts / 10.0) * scale * rate)) << what;
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.2f", static_cast<double>(last) / rate * 1000.0);
        EXPECT_EQ(row.at("last_sample_ms"), ms) << what;
    }
}

// "Give or take one sample in rare cases": random attacks and the stage
// after them, rising and falling, on the panel's ranges, at the usual rates.
TEST(PinReference, TheRuleCountsStagesToWithinOneSample) {
    std::mt19937 random(20261226);
    const double rates[] = {44100.0, 48000.0, 88200.0, 96000.0, 192000.0};
    int stages = 0, exact = 0;
    for (int i = 0; i < 300; ++i) {
        const double sampleRate = rates[random() % 5];
        const double scale = 0.5 + 0.5 * static_cast<double>(random() % 4); // 0.5 to 2 s: short renders
        const double rate1 = std::uniform_real_distribution<double>(-10.0, 9.0)(random);
        const double rate2 = std::uniform_real_distribution<double>(-10.0, 9.0)(random);
        const float level1 = std::uniform_real_distribution<float>(0.05f, 1.0f)(random);
        const float level2 = std::uniform_real_distribution<float>(0.0f, 1.0f)(random);

        pxhost::InstanceOptions options;
        options.sampleRate = static_cast<float>(sampleRate);
        Envelope e(options);
        e.host.setValue(kRateScale, static_cast<float>(scale / 10.0));
        e.host.setValue(ratePin(1), static_cast<float>(rate1 / 10.0));
        e.host.setValue(ratePin(2), static_cast<float>(rate2 / 10.0));
        e.host.setValue(levelPin(1), level1);
        e.host.setValue(levelPin(2), level2);
        e.start();
        e.gate(0, 1.0f);
        // The formula's length of both stages, and room to spare.
        const double seconds = scale * ((1.0 - rate1 / 10.0) * level1 +
                                        (1.0 - rate2 / 10.0) * std::fabs(static_cast<double>(level2 - level1)));
        const auto frames = static_cast<uint64_t>(seconds * sampleRate * 1.1) + 100;
        const std::vector<float> out = e.render(frames, 1024);

        const int64_t end1 = frameAt(out, level1, 0);
        ASSERT_GE(end1, 0) << "case " << i;
        const int64_t end2 = frameAt(out, level2, static_cast<size_t>(end1) + 1);
        ASSERT_GE(end2, 0) << "case " << i;
        const struct {
            int64_t module, rule;
        } got[] = {
            {end1 + 1, samplesByTheRule(stepOf(sampleRate, scale, rate1), 0.0, level1)},
            {end2 - end1, samplesByTheRule(stepOf(sampleRate, scale, rate2), level1, level2)},
        };
        for (const auto &g : got) {
            EXPECT_LE(std::llabs(g.module - g.rule), 1)
                << "case " << i << ": " << sampleRate << " Hz, scale " << scale << ", rates " << rate1 << ", " << rate2
                << ", levels " << level1 << ", " << level2 << ": module " << g.module << ", rule " << g.rule;
            ++stages;
            exact += g.module == g.rule;
        }
    }
    EXPECT_GE(exact * 100, stages * 95) << exact << " of " << stages << " stages counted exactly";
}

// Past the rule's reach: a step under half the top octave's unit stops the
// level at 5 V for good (Rate -170 V at 10 s and 192 kHz), where a slightly
// faster one (-160 V) still reaches 10 V.
TEST(PinReference, AStepUnderHalfAUnitStopsTheLevel) {
    for (const double rateVolts : {-160.0, -170.0}) {
        pxhost::InstanceOptions options;
        options.sampleRate = 192000.0f;
        options.blockSize = 65536;
        Envelope e(options);
        e.host.setValue(kRateScale, 1.0f);
        e.host.setValue(ratePin(1), static_cast<float>(rateVolts / 10.0));
        e.start();
        e.gate(0, 1.0f);
        const bool stops =
            samplesByTheRule(stepOf(192000.0, 10.0, rateVolts), 0.0, 1.0) == std::numeric_limits<int64_t>::max();
        EXPECT_EQ(stops, rateVolts < -165.0) << rateVolts << " V";
        // 32.8 million frames at most: the -160 V rise takes 25.2 million.
        float peak = 0.0f;
        for (int block = 0; block < 500 && (block == 0 || e.env().stage == 1); ++block) {
            e.host.runBlock(options.blockSize);
            for (int32_t i = 0; i < options.blockSize; ++i) peak = std::max(peak, e.host.buffer(kOut)[i]);
        }
        EXPECT_EQ(peak, stops ? 0.5f : 1.0f) << rateVolts << " V";
        EXPECT_EQ(e.env().stage, stops ? 1 : 2) << rateVolts << " V";
    }
}
