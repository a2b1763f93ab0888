// The plot as a person reads it: pxhost renders a scenario to SVG, the file
// is parsed as XML, and its words are checked: the volts on the axes, the
// stage numbers and times where the envelope's stages begin, and the event
// labels saying what changed. Expected stage lengths are the envelope's
// worked numbers (a stage at rate 0 crossing the full range takes 74 frames
// more than the Rate Scale time, because the level adds up in floats).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pxhost_run.h"

namespace fs = std::filesystem;

namespace {

struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text; // character data directly inside it, entities decoded
};

std::string decode(const std::string &raw, std::string &fault) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            out += raw[i];
            continue;
        }
        const size_t end = raw.find(';', i);
        const std::string entity = end == std::string::npos ? "" : raw.substr(i, end - i + 1);
        static const std::map<std::string, char> known = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
        const auto it = known.find(entity);
        if (it == known.end()) {
            fault = "a bare & in \"" + raw + "\"";
            return out;
        }
        out += it->second;
        i = end;
    }
    return out;
}

// Every element of a small XML document, in document order. `fault` names
// the first thing that makes it ill-formed (unbalanced tags, bad quoting, a
// bare ampersand); the document is expected to be exactly one <svg>.
std::vector<Element> parseXml(const std::string &doc, std::string &fault) {
    std::vector<Element> all;
    std::vector<size_t> open;
    size_t i = 0;
    while (fault.empty() && i < doc.size()) {
        if (doc[i] != '<') {
            const size_t next = doc.find('<', i);
            const std::string raw = doc.substr(i, next - i);
            if (open.empty()) {
                if (raw.find_first_not_of(" \n") != std::string::npos) fault = "text outside the root";
            } else {
                all[open.back()].text += decode(raw, fault);
            }
            i = next == std::string::npos ? doc.size() : next;
            continue;
        }
        const size_t close = doc.find('>', i);
        if (close == std::string::npos) {
            fault = "an unterminated tag";
            break;
        }
        std::string tag = doc.substr(i + 1, close - i - 1);
        i = close + 1;
        if (!tag.empty() && tag[0] == '/') {
            if (open.empty() || all[open.back()].name != tag.substr(1))
                fault = "</" + tag.substr(1) + "> closes nothing";
            else open.pop_back();
            continue;
        }
        const bool empty = !tag.empty() && tag.back() == '/';
        if (empty) tag.pop_back();
        if (open.empty() && !all.empty()) fault = "a second root element";
        Element e;
        size_t p = tag.find_first_of(" \n");
        e.name = tag.substr(0, p);
        while (fault.empty() && p != std::string::npos) {
            p = tag.find_first_not_of(" \n", p);
            if (p == std::string::npos) break;
            const size_t eq = tag.find('=', p);
            if (eq == std::string::npos || eq + 1 >= tag.size() || tag[eq + 1] != '"') {
                fault = "an attribute without a quoted value in <" + tag + ">";
                break;
            }
            const size_t end = tag.find('"', eq + 2);
            if (end == std::string::npos) {
                fault = "an unterminated attribute in <" + tag + ">";
                break;
            }
            const std::string key = tag.substr(p, eq - p);
            if (e.attributes.count(key)) fault = "attribute " + key + " twice";
            e.attributes[key] = decode(tag.substr(eq + 2, end - eq - 2), fault);
            p = end + 1;
        }
        all.push_back(e);
        if (!empty) open.push_back(all.size() - 1);
    }
    if (fault.empty() && !open.empty()) fault = "<" + all[open.back()].name + "> is never closed";
    if (fault.empty() && (all.empty() || all[0].name != "svg")) fault = "the root is not <svg>";
    return all;
}

// The texts of one class, in document order.
std::vector<const Element *> ofClass(const std::vector<Element> &all, const std::string &cls) {
    std::vector<const Element *> out;
    for (const Element &e : all) {
        const auto it = e.attributes.find("class");
        if (it != e.attributes.end() && it->second == cls) out.push_back(&e);
    }
    return out;
}

bool endsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

using pxtest::slurp;

class Plot : public ::testing::Test {
protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::temp_directory_path() / ("pxhost-plot-" + std::to_string(::getpid())) / info->name();
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    // A failed test's files stay for a look; otherwise the folder goes, and
    // the process's own folder with it once it is empty.
    void TearDown() override {
        if (HasFailure()) return;
        fs::remove_all(m_dir);
        std::error_code notEmpty;
        fs::remove(m_dir.parent_path(), notEmpty);
    }

    // Renders with `args` to a plot and parses it; fails the test when
    // pxhost fails or the file is not well-formed.
    std::vector<Element> plot(const std::string &args, const std::string &context) {
        const fs::path svg = m_dir / "plot.svg";
        const std::string command = "'" PXHOST_BIN "' render " + args + " --plot '" + svg.string() + "' >'" +
                                    (m_dir / "out").string() + "' 2>&1";
        const int raw = std::system(command.c_str());
        const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        EXPECT_EQ(status, 0) << context << ": " << slurp(m_dir / "out");
        std::string fault;
        std::vector<Element> all = parseXml(slurp(svg), fault);
        EXPECT_EQ(fault, "") << context;
        return all;
    }

    fs::path m_dir;
};

// Every text of the plot joined by spaces: the legend wraps its lines.
std::string allText(const std::vector<Element> &all) {
    std::string text;
    for (const Element &e : all)
        if (e.name == "text") text += e.text + " ";
    return text;
}

// The count in the legend's note on labels left out (`pattern` around a
// number group), or 0.
int leftOut(const std::vector<Element> &all, const std::string &pattern) {
    std::smatch m;
    const std::string text = allText(all);
    return std::regex_search(text, m, std::regex(pattern)) ? std::stoi(m[1]) : 0;
}

int eventLabelsLeftOut(const std::vector<Element> &all) { return leftOut(all, "(\\d+) of the event labels left out"); }

TEST_F(Plot, EveryExampleShowsVoltsStagesAndWhatEachEventChanged) {
    int examples = 0;
    for (const auto &entry : fs::directory_iterator(EXAMPLES_DIR)) {
        if (entry.path().extension() != ".json") continue;
        ++examples;
        const std::string name = entry.path().filename().string();
        const nlohmann::json scenario = nlohmann::json::parse(slurp(entry.path()));
        const std::vector<Element> all = plot("'" ENVELOPE_PXP "' '" + entry.path().string() + "'", name);

        const auto ticks = ofClass(all, "volts");
        EXPECT_GE(ticks.size(), 2u) << name;
        for (const Element *t : ticks) EXPECT_TRUE(endsWith(t->text, " V")) << name << ": tick " << t->text;
        const auto axis = ofClass(all, "axis-title");
        ASSERT_EQ(axis.size(), 1u) << name;
        EXPECT_EQ(axis[0]->text, "Env Out (V)") << name;
        // Volts read as on the panel: "10 V", never "1e+01 V".
        for (const Element *g : ofClass(all, "gate-level")) {
            EXPECT_TRUE(endsWith(g->text, " V")) << name << ": " << g->text;
            EXPECT_EQ(g->text.find('e'), std::string::npos) << name << ": " << g->text;
        }

        // Every example starts an envelope: stage 1 is named first, and
        // each number is a stage of the eight.
        const auto numbers = ofClass(all, "stage-number");
        ASSERT_FALSE(numbers.empty()) << name;
        EXPECT_EQ(numbers[0]->text, "1") << name;
        for (const Element *n : numbers) {
            const int stage = std::stoi(n->text);
            EXPECT_TRUE(stage >= 1 && stage <= 8) << name << ": stage " << n->text;
        }
        const auto times = ofClass(all, "stage-time");
        ASSERT_FALSE(times.empty()) << name;
        EXPECT_EQ(times[0]->text.rfind("1 \xc2\xb7 ", 0), 0u) << name << ": " << times[0]->text;
        EXPECT_NE(times[0]->text.find(" ms"), std::string::npos) << name << ": " << times[0]->text;
        for (const Element *note : ofClass(all, "note"))
            EXPECT_NE(note->text.rfind("No stage labels", 0), 0u) << name << ": " << note->text;

        // One label per event, or a count of those left out; each starts
        // with its pin and has a before and an after, and for one pin each
        // label's before is the previous label's after.
        const auto labels = ofClass(all, "event-label");
        const int leftOut = eventLabelsLeftOut(all);
        EXPECT_EQ(static_cast<int>(labels.size()) + leftOut, static_cast<int>(scenario["events"].size())) << name;
        std::map<std::string, std::string> last;
        for (size_t k = 0; k < labels.size(); ++k) {
            const std::string &text = labels[k]->text;
            const size_t arrow = text.find(" \xe2\x86\x92 ");
            ASSERT_NE(arrow, std::string::npos) << name << ": " << text;
            EXPECT_EQ(text.find("e+"), std::string::npos) << name << ": " << text;
            std::string pin, before;
            for (const char *known : {"Gate In", "Release Stage", "Sustain Point"}) {
                if (text.rfind(std::string(known) + " ", 0) == 0) {
                    pin = known;
                    before = text.substr(pin.size() + 1, arrow - pin.size() - 1);
                }
            }
            ASSERT_FALSE(pin.empty()) << name << ": " << text;
            std::string after = text.substr(arrow + 5);
            if (endsWith(after, " V")) after.resize(after.size() - 2);
            if (leftOut == 0 && last.count(pin)) {
                EXPECT_EQ(before, last[pin]) << name << ": " << text;
            } else if (pin == "Gate In" && !last.count(pin)) {
                EXPECT_EQ(before, "0") << name << ": " << text;
            }
            last[pin] = after;
        }
    }
    EXPECT_GE(examples, 1);
}

// The default envelope: each stage's number stands where it begins and its
// bar says how long it took.
TEST_F(Plot, StagesOfTheDefaultEnvelopeStandWhereTheyBeginWithTheirTimes) {
    const double frames = 12 * 44100;
    const std::vector<Element> all = plot("'" ENVELOPE_PXP "' --seconds 12 --at '0:Gate In=10'", "defaults");
    const auto numbers = ofClass(all, "stage-number");
    ASSERT_EQ(numbers.size(), 8u);
    // Stages 1 and 8 cross the full range, 2 to 7 half of it (at rate 0:
    // 88200 and 44100 frames, plus what float accumulation adds).
    const double begins[8] = {0, 88274, 132425, 0, 0, 0, 0, 0};
    for (size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(numbers[k]->text, std::to_string(k + 1));
        if (k >= 3) continue;
        const double x = 80 + begins[k] / frames * 896;
        EXPECT_NEAR(std::stod(numbers[k]->attributes.at("x")), x, 0.06) << "stage " << k + 1;
    }
    std::vector<std::string> times;
    for (const Element *t : ofClass(all, "stage-time")) times.push_back(t->text);
    ASSERT_EQ(times.size(), 9u);
    EXPECT_EQ(times[0].rfind("1 \xc2\xb7 2002 ms", 0), 0u) << times[0];
    EXPECT_EQ(times[1].rfind("2 \xc2\xb7 1001 ms", 0), 0u) << times[1];
    EXPECT_EQ(times[7].rfind("8 \xc2\xb7 2002 ms", 0), 0u) << times[7];
    EXPECT_EQ(times[8], "at rest");

    // Where a bar has room its frames are given too; the stage still
    // running when the render ends took at least what is shown.
    const std::vector<Element> start = plot("'" ENVELOPE_PXP "' --seconds 3 --at '0:Gate In=10'", "first 3 s");
    const auto first = ofClass(start, "stage-time");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]->text, "1 \xc2\xb7 2002 ms (88274 frames)");
    EXPECT_EQ(first[1]->text, "2 \xc2\xb7 \xe2\x89\xa5"
                              "998 ms (44026 frames)");
}

// Stages one frame long and events a few frames apart: every stage and
// every event is either labelled or counted as left out, and no two labels
// on one line run into each other.
TEST_F(Plot, CrowdedLabelsAreLeftOutAndCountedNeverOverlapped) {
    std::string args = "'" ENVELOPE_PXP "' --seconds 1";
    for (int stage = 1; stage <= 7; ++stage) args += " --set 'Rate " + std::to_string(stage) + "=10'";
    for (int at = 0; at < 500; at += 100) args += " --at '" + std::to_string(at) + ":Gate In=10'";
    const std::vector<Element> all = plot(args, "crowded");

    // Five starts: the four cut short after a frame of each of stages 1 to
    // 7 and stage 8, the last running on; 8 stages each time.
    const auto numbers = ofClass(all, "stage-number");
    EXPECT_EQ(static_cast<int>(numbers.size()) + leftOut(all, "(\\d+) stage numbers? (and|left out)"), 5 * 8);
    const auto labels = ofClass(all, "event-label");
    EXPECT_EQ(static_cast<int>(labels.size()) + eventLabelsLeftOut(all), 5);
    EXPECT_LT(labels.size(), 5u);

    // Boxes of the labels on one baseline, measured as the plot measures
    // text (0.6 em a character), must keep apart.
    struct Box {
        double from, to;
        std::string text;
    };
    std::map<std::pair<std::string, double>, std::vector<Box>> lines;
    for (const Element &e : all) {
        const auto cls = e.attributes.find("class");
        if (e.name != "text" || cls == e.attributes.end() || !e.attributes.count("x")) continue;
        size_t chars = 0;
        for (unsigned char c : e.text) chars += (c & 0xC0) != 0x80;
        const double size = cls->second == "stage-number" ? 10 : cls->second == "status" ? 9 : 10;
        const double width = 0.6 * size * static_cast<double>(chars), x = std::stod(e.attributes.at("x"));
        const auto anchor = e.attributes.find("text-anchor");
        const std::string a = anchor == e.attributes.end() ? "start" : anchor->second;
        const double from = a == "middle" ? x - width / 2 : a == "end" ? x - width : x;
        lines[{cls->second, std::stod(e.attributes.at("y"))}].push_back({from, from + width, e.text});
    }
    for (auto &[line, boxes] : lines) {
        std::sort(boxes.begin(), boxes.end(), [](const Box &a, const Box &b) { return a.from < b.from; });
        for (size_t k = 1; k < boxes.size(); ++k)
            EXPECT_LE(boxes[k - 1].to, boxes[k].from + 1e-6)
                << line.first << " at y " << line.second << ": \"" << boxes[k - 1].text << "\" and \"" << boxes[k].text
                << "\"";
    }
}

// Another module gets the same plot without stage labels, and the plot says
// so; a module that sleeps shows where the host stopped calling it.
TEST_F(Plot, AnotherModuleHasNoStageLabelsAndSaysSo) {
    const std::vector<Element> all = plot("'" OTHER_MODULE_PXP "' --seconds 1 --at '0:Gate In=10'", "other");
    EXPECT_TRUE(ofClass(all, "stage-number").empty());
    EXPECT_TRUE(ofClass(all, "stage-time").empty());
    const auto notes = ofClass(all, "note");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]->text.rfind("No stage labels", 0), 0u) << notes[0]->text;
    EXPECT_NE(allText(all).find("asleep: the host stopped calling the module"), std::string::npos);
    EXPECT_FALSE(ofClass(all, "volts").empty());
    // The stretch itself is shaded and named, from its first frame to the
    // end of the render (the render's child sent it to pxhost as a pair).
    std::vector<std::string> shaded;
    for (const Element &e : all)
        if (e.name == "title" && e.text.rfind("asleep from ", 0) == 0) shaded.push_back(e.text);
    ASSERT_EQ(shaded.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(shaded[0], m, std::regex("asleep from ([0-9.]+) s to 1 s"))) << shaded[0];
    EXPECT_GT(std::stod(m[1]), 0.0) << shaded[0];
    EXPECT_LT(std::stod(m[1]), 0.5) << shaded[0];
    EXPECT_EQ(ofClass(all, "asleep").size(), 1u);
}

// The second envelope's loops and triggers as its model marks them. At
// 1000 Hz a trigger is high for exactly one frame, so the marks are held to
// the module's own Stage Out and End Out, read back from the CSV.
const std::string kLoop = "'" ENVELOPE2_PXP "' --sample-rate 1000 --set 'Rate Scale (Secs)=0.5'";
// Stages 2 and 3 between 3 V and 8 V, 250 frames a pass, while the gate is
// held for 2 s.
const std::string kHeldLoop = kLoop + " --seconds 3 --set 'Rate 2=5' --set 'Rate 3=5' --set 'Level 2=3' --set "
                                      "'Level 3=8' --set 'Loop Start=2' --set 'Loop End=3' --at '0:Gate In=10' "
                                      "--at '2s:Gate In=0'";
const std::string kStages12 =
    kLoop + " --seconds 2 --set 'Rate 1=5' --set 'Rate 2=5' --set 'Level 2=0' --set 'Loop Start=1' --set 'Loop End=2'";

class Marks : public Plot {
protected:
    // pxhost's stdout for `args`; fails the test when pxhost fails.
    std::string render(const std::string &args) {
        const std::string command = "'" PXHOST_BIN "' render " + args + " >'" + (m_dir / "out").string() + "' 2>'" +
                                    (m_dir / "err").string() + "'";
        const int raw = std::system(command.c_str());
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0) << args << ": " << slurp(m_dir / "err");
        return slurp(m_dir / "out");
    }
    // The frames at which each CSV column is high (10 V), by its name.
    std::map<std::string, std::vector<uint64_t>> highFrames(const fs::path &csv) {
        std::map<std::string, std::vector<uint64_t>> out;
        std::istringstream in(slurp(csv));
        std::string line;
        std::getline(in, line);
        std::vector<std::string> names;
        for (std::istringstream h(line); std::getline(h, line, ',');)
            names.push_back(line.substr(0, line.find(" (sample")));
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string cell;
            for (size_t k = 0; std::getline(row, cell, ',') && k < names.size(); ++k)
                if (k >= 2 && cell == "1") out[names[k]].push_back(std::stoull(line));
        }
        return out;
    }
};

TEST_F(Marks, LoopsAndTriggersInTheJsonAreTheModulesOwn) {
    struct Case {
        const char *name;
        std::string args;
        size_t loops;
    };
    const Case cases[] = {
        {"held", kHeldLoop, 1},
        {"free running", kStages12 + " --set 'Free Run=On'", 1},
        // A second rise of the gate starts the loop again from stage 1.
        {"gate rises again", kStages12 + " --at '0:Gate In=10' --at '1.1s:Gate In=5'", 2},
    };
    for (const Case &c : cases) {
        const fs::path csv = m_dir / "out.csv";
        const nlohmann::json doc = nlohmann::json::parse(render(c.args + " --json --csv '" + csv.string() + "'"));
        const auto high = highFrames(csv);
        const auto &stages = doc["stages"]["list"];
        // A stretch that begins at `frame` with `stage`, after one of `before`.
        auto stretchAt = [&](uint64_t frame, int stage, int before) {
            for (size_t i = 1; i < stages.size(); ++i)
                if (stages[i]["begin"] == frame && stages[i]["stage"] == stage && stages[i - 1]["stage"] == before)
                    return true;
            return false;
        };
        std::map<std::string, std::vector<uint64_t>> fired;
        ASSERT_TRUE(doc["triggers"].is_array()) << c.name;
        for (const auto &t : doc["triggers"]) {
            auto &frames = fired[t["name"].get<std::string>()];
            for (const auto &f : t["list"]) frames.push_back(f["frame"]);
            EXPECT_EQ(t["count"], frames.size()) << c.name;
            EXPECT_EQ(frames, high.count(t["name"]) ? high.at(t["name"]) : std::vector<uint64_t>{})
                << c.name << ": " << t["name"];
        }
        EXPECT_EQ(fired.size(), 2u) << c.name;
        EXPECT_FALSE(fired["Stage Out"].empty()) << c.name;

        const auto &loops = doc["loops"]["list"];
        ASSERT_EQ(loops.size(), c.loops) << c.name << ": " << doc["loops"];
        uint64_t after = 0;
        for (const auto &loop : loops) {
            const uint64_t begin = loop["begin"], end = loop["end"];
            EXPECT_LE(after, begin) << c.name;
            after = end;
            ASSERT_EQ(loop["passes"], loop["wraps"].size()) << c.name;
            EXPECT_GE(loop["passes"].get<int>(), 1) << c.name;
            const int from = loop["loop_start"], to = loop["loop_end"];
            for (const auto &w : loop["wraps"]) {
                const uint64_t frame = w;
                EXPECT_TRUE(frame > begin && frame < end) << c.name << ": wrap " << frame;
                // Each wrap begins a pass at Loop Start, where End Out fired.
                EXPECT_TRUE(stretchAt(frame, from, to)) << c.name << ": wrap " << frame;
                const auto &ends = fired["End Out"];
                EXPECT_NE(std::find(ends.begin(), ends.end(), frame), ends.end()) << c.name << ": wrap " << frame;
            }
        }
        if (std::string(c.name) == "held") {
            EXPECT_EQ(loops[0]["loop_start"], 2);
            EXPECT_EQ(loops[0]["loop_end"], 3);
            EXPECT_EQ(loops[0]["end"], 2000);
            EXPECT_FALSE(loops[0]["until_end"].get<bool>());
            EXPECT_EQ(loops[0]["low"]["volts"], 3.0);
            EXPECT_EQ(loops[0]["high"]["volts"], 8.0);
            EXPECT_TRUE(stretchAt(loops[0]["begin"], 2, 1));
            // The gate's fall leaves the loop for the release stage.
            EXPECT_TRUE(stretchAt(2000, 8, 3)) << stages;
        } else if (loops.size() == 1) {
            EXPECT_EQ(loops[0]["begin"], 0);
            EXPECT_TRUE(loops[0]["until_end"].get<bool>());
            EXPECT_EQ(loops[0]["end"], 2000);
        } else {
            EXPECT_EQ(loops[0]["end"], 1100);
            EXPECT_EQ(loops[1]["begin"], 1100);
            EXPECT_TRUE(loops[1]["until_end"].get<bool>());
            // Stage 1 begins anew, in whichever stage the gate found it.
            EXPECT_TRUE(stretchAt(1100, 1, 1) || stretchAt(1100, 1, 2)) << stages;
        }
    }
}

TEST_F(Marks, TheSummaryTellsEachLoopInSecondsAndVolts) {
    const nlohmann::json doc = nlohmann::json::parse(render(kHeldLoop + " --json"));
    const std::string text = render(kHeldLoop);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m,
                                  std::regex("\n  loops stages 2 to 3 from frame (\\d+) \\([0-9.]+ s\\) to frame "
                                             "2000 \\(2 s\\): (\\d+) passes, every 0\\.25 s \\(4 Hz\\), the first "
                                             "0\\.3 s; between 3 V and 8 V\n")))
        << text;
    const auto &loop = doc["loops"]["list"][0];
    EXPECT_EQ(std::stoull(m[1]), loop["begin"].get<uint64_t>());
    EXPECT_EQ(std::stoi(m[2]), loop["passes"].get<int>());
    // The line stands under Env Out, and each trigger output says what it fired.
    EXPECT_LT(text.find("Env Out:"), m.position(0));
    EXPECT_GT(text.find("Stage Out:"), static_cast<size_t>(m.position(0)));
    for (const auto &t : doc["triggers"]) {
        const std::string line = "\n  fired " + std::to_string(t["count"].get<int>()) +
                                 " triggers, the first at frame " +
                                 std::to_string(t["list"][0]["frame"].get<uint64_t>()) + " (";
        const size_t at = text.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << text;
        EXPECT_LT(text.find(t["name"].get<std::string>() + ":"), at);
    }

    const std::string free = render(kStages12 + " --set 'Free Run=On'");
    EXPECT_NE(free.find("\n  loops stages 1 to 2 from frame 0 (0 s) until the render ended: "), std::string::npos)
        << free;

    // A loop of one stage wraps at every frame: a period, never an exponent.
    const std::string everyFrame = render(kLoop + " --seconds 1 --set 'Rate 1=10' --set 'Rate 2=10' --set 'Level "
                                                  "2=5' --set 'Loop Start=2' --set 'Loop End=2' --at '0:Gate In=10'");
    EXPECT_TRUE(std::regex_search(everyFrame, std::regex("\n  loops stage 2 from frame 0 \\(0 s\\) until the render "
                                                         "ended: \\d+ passes, every frame \\(1000 Hz\\); at 5 V\n")))
        << everyFrame;

    // The first envelope marks neither: its summary and JSON say nothing of them.
    const std::string first = render("'" ENVELOPE_PXP "' --seconds 1 --at '0:Gate In=10'");
    EXPECT_EQ(first.find("loops"), std::string::npos) << first;
    EXPECT_EQ(first.find("fired"), std::string::npos) << first;
    const nlohmann::json firstDoc =
        nlohmann::json::parse(render("'" ENVELOPE_PXP "' --seconds 1 --at '0:Gate In=10' --json"));
    EXPECT_FALSE(firstDoc.contains("loops"));
    EXPECT_FALSE(firstDoc.contains("triggers"));
}

TEST_F(Marks, ThePlotShadesEachLoopAndTicksItsWrapsAndTriggers) {
    const nlohmann::json doc = nlohmann::json::parse(render(kHeldLoop + " --json"));
    const auto &loop = doc["loops"]["list"][0];
    const std::vector<Element> all = plot(kHeldLoop, "held loop");
    const auto shade = ofClass(all, "loop");
    ASSERT_EQ(shade.size(), 1u);
    const double begin = loop["begin"], end = loop["end"];
    EXPECT_NEAR(std::stod(shade[0]->attributes.at("x")), 80 + begin / 3000 * 896, 0.06);
    EXPECT_NEAR(std::stod(shade[0]->attributes.at("width")), (end - begin) / 3000 * 896, 0.11);
    const auto wraps = ofClass(all, "loop-wrap");
    ASSERT_EQ(wraps.size(), loop["wraps"].size());
    for (size_t k = 0; k < wraps.size(); ++k)
        EXPECT_NEAR(std::stod(wraps[k]->attributes.at("x1")), 80 + loop["wraps"][k].get<double>() / 3000 * 896, 0.06);
    const auto labels = ofClass(all, "loop-label");
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(
        labels[0]->text.rfind("stages 2 to 3 \xc2\xb7 " + std::to_string(loop["passes"].get<int>()) + " passes", 0), 0u)
        << labels[0]->text;
    size_t triggers = 0;
    for (const auto &t : doc["triggers"]) triggers += t["count"].get<size_t>();
    EXPECT_EQ(ofClass(all, "trigger").size(), triggers);
    const std::string text = allText(all);
    EXPECT_NE(text.find("loop: shaded for as long as it ran"), std::string::npos);
    EXPECT_NE(text.find("trigger: a tick"), std::string::npos);
}

} // namespace
