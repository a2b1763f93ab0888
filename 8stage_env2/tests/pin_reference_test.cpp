// The pin reference (8stage_env2/pin_reference.json, from which
// docs/pins-env2.md is made) against the module: its pins as the module
// describes them, pins 0 to 20 word for word the first envelope's, and the
// curve's stated steepness.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "envelope2_fixture.h"
#include "pxhost/core/pin_text.h"

namespace {

// Throws on an unreadable file, naming its path, and parse throws on malformed JSON, so neither
// can pass for an empty reference.
nlohmann::json read(const char *path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error(std::string(path) + ": cannot be read");
    return nlohmann::json::parse(file);
}

TEST(Envelope2PinReference, DescribesThePinsAsTheModuleGivesThem) {
    const nlohmann::json reference = read(PX_PIN_REFERENCE);
    const nlohmann::json first = read(PX_FIRST_PIN_REFERENCE);
    pxhost::Instance host(env2test::linkedLibrary());
    const auto &pins = host.pins();
    const nlohmann::json &listed = reference.at("pins");
    // An assertion, because the loop looks entries up by pin index; equal sizes also rule out
    // entries for pins the module lacks.
    ASSERT_EQ(listed.size(), pins.size());
    for (const pxhost::PinInfo &pin : pins) {
        // The list is read by position, so entry n must describe pin n; the index check catches
        // entries out of order.
        const nlohmann::json &p = listed.at(static_cast<size_t>(pin.index));
        EXPECT_EQ(p.at("index"), pin.index);
        EXPECT_EQ(p.at("name"), pxhost::trim(pin.name)) << "pin " << pin.index;
        EXPECT_EQ(p.at("direction"), pin.direction == DR_OUT ? "out" : "in") << pin.name;
        const std::string shown = p.at("default");
        // The module gives an enum's default as a number, the reference as a label, so the number
        // is looked up among the choices to find the label to compare.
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
            // The reference may add a unit: a default text of 1 matches "1 V", "1 s" or "1". Which
            // unit suits the pin is not checked here.
            EXPECT_TRUE(shown == pin.defaultText + " V" || shown == pin.defaultText + " s" || shown == pin.defaultText)
                << pin.name << ": " << shown;
        }
        bool found = false;
        // The pin's "details" is an id, which must name an entry in the reference's own list.
        for (const nlohmann::json &d : reference.at("details")) found = found || d.at("id") == p.at("details");
        EXPECT_TRUE(found) << pin.name;
        // The first envelope's pins keep its names, defaults and ranges.
        if (pin.index <= 20) {
            const nlohmann::json &q = first.at("pins").at(static_cast<size_t>(pin.index));
            // Compares the two reference documents with each other, not with the module.
            for (const char *field : {"name", "direction", "default", "range"})
                EXPECT_EQ(p.at(field), q.at(field)) << pin.name << ": " << field;
        }
    }
}

TEST(Envelope2PinReference, TheCurvesStatedSlopesAreTheModules) {
    // "up to 39 times the straight slope at the start and 1/39 of it at the end"
    const double k = static_cast<double>(EightStageEnv2::kBendScale);
    // The curve's slope is (1 + k) / (1 - k) at x = 0 and the inverse at x = 1: 1.95 / 0.05 = 39.
    // The ratio moves about 800 times as much as k there, so the tolerance allows k an error of
    // only about 1.2e-8, roughly a float's rounding of 0.95.
    EXPECT_NEAR((1.0 + k) / (1.0 - k), 39.0, 1e-5);
    const nlohmann::json reference = read(PX_PIN_REFERENCE);
    // dump() turns the whole document into one string, so the wording may stand in any field but
    // must match exactly, down to the two spaces after k below.
    EXPECT_NE(reference.dump().find("39 times the straight slope"), std::string::npos);
    EXPECT_NE(reference.dump().find("k  = 0.95 x c / 10 V"), std::string::npos);
}

} // namespace
