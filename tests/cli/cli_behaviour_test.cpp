// pxhost as a command-line tool: what it says for each mistake, its version
// and JSON, the warnings of a render that did nothing or went wrong, its
// exit statuses, and the installed tree. The output scan is compared with a
// plain loop over samples that hold every kind of float.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pxhost/render/load_module.h"
#include "pxhost/output/output_scan.h"
#include "pxhost_run.h"

namespace fs = std::filesystem;

namespace {

using pxtest::Result;
using pxtest::slurp;

// Counts line breaks, not lines: text that ends without one comes out one short. A result of 1 for
// a message therefore also shows that its line was ended.
size_t lineCount(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Single quotes keep a build path with spaces in it one word, as the arguments go through a shell.
// Both case tables below build their strings from this constant at start-up, so it has to stay
// defined above them.
const std::string kModule = "'" ENVELOPE_PXP "'";

// pxhost run in a folder of its own (see PxhostRun).
class Cli : public pxtest::PxhostRun {};

// The start of a PE file: the DOS stub's pointer to "PE\0\0", then the
// machine. Enough for pxhost to tell what platform a file is for.
std::string peHeader(uint16_t machine) {
    std::string h(512, '\0');
    h[0] = 'M';
    h[1] = 'Z';
    // Offset 60 holds a four-byte little-endian file offset. The byte 128 followed by three zero
    // bytes from the fill reads as 128, which is where the signature goes.
    h[60] = static_cast<char>(128);
    h[128] = 'P';
    h[129] = 'E';
    // Low byte first: 0x8664 puts 0x64 at 132 and 0x86 at 133, and 0x14c puts 0x4c and 0x01 there.
    h[132] = static_cast<char>(machine & 0xff);
    h[133] = static_cast<char>(machine >> 8);
    return h;
}

// The header of a shared object, its fields in agreement: the class, the
// byte order, the format version and the header's own size (52 bytes, 64
// for the 64-bit class).
std::string elfHeader(int bits, uint16_t machine, bool bigEndian = false) {
    std::string h(64, '\0');
    auto put16 = [&](size_t at, uint16_t v) {
        h[at + (bigEndian ? 1 : 0)] = static_cast<char>(v & 0xff);
        h[at + (bigEndian ? 0 : 1)] = static_cast<char>(v >> 8);
    };
    h[0] = 0x7f;
    h[1] = 'E';
    h[2] = 'L';
    h[3] = 'F';
    h[4] = static_cast<char>(bits == 32 ? 1 : 2);
    h[5] = bigEndian ? 2 : 1;
    h[6] = 1;
    put16(16, 3); // a shared object
    put16(18, machine);
    h[bigEndian ? 23 : 20] = 1; // e_version
    put16(bits == 32 ? 40 : 52, bits == 32 ? 52 : 64);
    return h;
}

std::string withBytes(std::string h, std::initializer_list<std::pair<size_t, unsigned char>> bytes) {
    for (const auto &[at, value] : bytes) h[at] = static_cast<char>(value);
    return h;
}

// --- Mistakes: one line naming the fault and the fix, exit 2 ---------------

struct MistakeCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores, or GoogleTest rejects it.
    const char *name;
    // Handed to the shell as it stands, so a case does its own quoting of names with spaces, line
    // breaks or escapes.
    std::string args;
    std::string line; // all of stderr but the "pxhost: " and the line break
};

// Each table entry becomes a test of its own, so one wrong message does not hide the others.
class Mistake : public Cli, public ::testing::WithParamInterface<MistakeCase> {};

// Makes the same set of odd files for every case, though a case names one of them at most, then
// holds the whole of stderr to a single expected line. An extra warning or a second line fails the
// test as surely as wrong wording does.
TEST_P(Mistake, OneLineWithTheFixAndStatusTwo) {
    const MistakeCase &c = GetParam();
    write("junk.pxp", "this is not a library\n");
    write("empty.pxp", "");
    write("pe32.pxp", peHeader(0x14c));
    write("pe64.pxp", peHeader(0x8664));
    write("elf32.pxp", elfHeader(32, 3));
    // Differs from a loadable 64-bit x86-64 header in its type alone: 1 is a relocatable object
    // where elfHeader() writes 3. The message about object files therefore has to come from that
    // field.
    write("object.pxp", [] {
        std::string h = elfHeader(64, 62);
        h[16] = 1;
        return h;
    }());
    fs::create_directory(dir() / "folder.pxp");
    // Stops the test here on failure: without the pipe, the FIFO cases would be told that the path
    // does not exist, which would point to the wrong cause.
    ASSERT_EQ(::mkfifo((dir() / "pipe.pxp").c_str(), 0600), 0);
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "pxhost: " + c.line + "\n");
    EXPECT_EQ(r.out, "");
}

const MistakeCase kMistakes[] = {
    {"mistyped_command", "rendr " + kModule, "unknown command 'rendr': did you mean render? see pxhost --help"},
    {"swapped_letters", "ifno " + kModule, "unknown command 'ifno': did you mean info? see pxhost --help"},
    {"unknown_command", "frobnicate",
     "unknown command 'frobnicate'; the commands are info, render, validate; see pxhost --help"},
    {"unknown_top_option", "--verison", "unknown option --verison: did you mean --version? see pxhost --help"},
    {"option_before_command", "--frames 10 render " + kModule,
     "--frames belongs after the command: pxhost render ... --frames; see pxhost render --help"},
    {"mistyped_flag", "render " + kModule + " --frame 10",
     "render: unknown option --frame: did you mean --frames? see pxhost render --help"},
    {"mistyped_flag_with_value", "render " + kModule + " --sampel-rate=8000",
     "render: unknown option --sampel-rate: did you mean --sample-rate? see pxhost render --help"},
    {"flag_of_nothing_near", "render " + kModule + " --loud",
     "render: unknown option --loud; see pxhost render --help"},
    {"not_a_number", "render " + kModule + " --block-size big",
     "--block-size: expected a whole number of frames, not \"big\""},
    {"flag_twice", "render " + kModule + " --block-size 10 --block-size 20",
     "render: --block-size is given 2 times: give it once"},
    {"flag_without_value", "render " + kModule + " --block-size",
     "render: --block-size needs a value (FRAMES); see pxhost render --help"},
    {"no_module", "render", "render: name the module: pxhost render module [scenario]; see pxhost render --help"},
    {"one_argument_too_many", "render " + kModule + " a.json Gate",
     "render: one argument too many: 'Gate' (the command takes module [scenario]; quote a value that holds "
     "spaces, e.g. --set 'Gate In=10'); see pxhost render --help"},
    // After "--" nothing is an option, however it looks.
    {"dash_after_end_of_options", "render " + kModule + " a.json -- --csv",
     "render: one argument too many: '--csv' (the command takes module [scenario]; quote a value that holds "
     "spaces, e.g. --set 'Gate In=10'); see pxhost render --help"},
    {"info_takes_one_argument", "info " + kModule + " extra",
     "info: one argument too many: 'extra' (the command takes module); see pxhost info --help"},
    {"out_of_range", "validate " + kModule + " --iterations 0",
     "validate: --iterations 0 is out of range: give 1 to 1000000"},
    {"missing_module", "info ./nothere.pxp", "./nothere.pxp: no such module library (check the path)"},
    // A name with a line break or a terminal's escape in it stays one line
    // of plain text.
    {"line_break_in_name", "info './a\nb.pxp'", "./a b.pxp: no such module library (check the path)"},
    {"escape_in_name",
     "info './a\x1b[2J\x07"
     "b.pxp'",
     "./a\\x1b[2J\\x07b.pxp: no such module library (check the path)"},
    {"folder", "info ./folder.pxp", "./folder.pxp: is a folder, not a module library"},
    // Opening a FIFO would wait for a writer forever.
    {"fifo", "info ./pipe.pxp", "./pipe.pxp: is a FIFO (named pipe), not a module library"},
    {"fifo_to_render", "render ./pipe.pxp", "./pipe.pxp: is a FIFO (named pipe), not a module library"},
    {"fifo_to_validate", "validate ./pipe.pxp", "./pipe.pxp: is a FIFO (named pipe), not a module library"},
    {"device", "validate /dev/zero", "/dev/zero: is a device, not a module library"},
    {"empty_file", "info ./empty.pxp", "./empty.pxp: an empty file, not a module library"},
    {"text_file", "render ./junk.pxp",
     "./junk.pxp: neither a Linux (ELF) nor a Windows (PE) library, not a module library"},
    {"windows_module", "render ./pe32.pxp",
     "./pe32.pxp: a 32-bit Windows module: run it with pxhost.exe under Wine (make build-windows builds "
     "build/win32/pxhost.exe)"},
#if defined(__x86_64__)
    {"windows_64_bit_module", "info ./pe64.pxp",
     "./pe64.pxp: a 64-bit x86-64 Windows module: this pxhost loads 64-bit x86-64 Linux libraries"},
    {"linux_32_bit_library", "info ./elf32.pxp",
     "./elf32.pxp: a 32-bit x86 Linux library: this pxhost loads 64-bit x86-64 Linux libraries; build the module "
     "for this machine"},
#endif
    {"object_file", "info ./object.pxp",
     "./object.pxp: an object file (.o), not a linked module library: link it as a shared library"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Mistake, ::testing::ValuesIn(kMistakes),
                         [](const auto &param) { return std::string(param.param.name); });

// An ELF header is described by its fields only when they agree: a class,
// byte order or header size that its machine never has, or a machine or
// class that is none, makes it a damaged file, however plausible the rest.
TEST(ElfHeaders, AreDescribedOnlyWhenTheirFieldsAgree) {
    const std::string x86_64 = elfHeader(64, 62);
    const std::string damaged = "a damaged or unrecognised ELF file (";
    const std::string notModule = "), not a module library";
    const struct {
        const char *name;
        std::string header;
        std::string says;
    } cases[] = {
        // A 64-bit library with its class byte set to 32-bit: the header's
        // size, read where a 32-bit header keeps it, gives it away.
        {"class byte flipped", withBytes(x86_64, {{4, 1}}),
         damaged + "32-bit class but a header of 0 bytes, not 52" + notModule},
        {"class neither", withBytes(x86_64, {{4, 7}}), damaged + "class 7, neither 32- nor 64-bit" + notModule},
        {"byte order neither", withBytes(x86_64, {{5, 0}}),
         damaged + "byte order 0, neither little- nor big-endian" + notModule},
        {"format version", withBytes(x86_64, {{6, 0}}), damaged + "format version 0" + notModule},
        // Random bytes behind the magic number, the first three fields aside.
        {"random machine", withBytes(x86_64, {{16, 0x5c}, {17, 0x9e}, {18, 0xb2}, {19, 0xcf}}),
         damaged + "unknown machine 53170" + notModule},
        {"64-bit x86", elfHeader(64, 3), damaged + "64-bit class for x86, which has none" + notModule},
        {"32-bit AArch64", elfHeader(32, 183), damaged + "32-bit class for 64-bit ARM, which has none" + notModule},
        {"big-endian x86-64", elfHeader(64, 62, true), damaged + "big-endian for x86-64, which is not" + notModule},
        {"header size", withBytes(x86_64, {{52, 52}}),
         damaged + "64-bit class but a header of 52 bytes, not 64" + notModule},
        {"file type", withBytes(x86_64, {{16, 9}}), damaged + "unknown file type 9" + notModule},
        {"cut short", x86_64.substr(0, 40), damaged + "its header cut short at 40 bytes" + notModule},
        {"magic only", x86_64.substr(0, 4), damaged + "cut short at 4 bytes" + notModule},
        {"core dump", withBytes(x86_64, {{16, 4}}), "a core dump, not a module library"},
#if defined(__x86_64__)
        {"this machine's", x86_64, ""},
        {"32-bit ARM", elfHeader(32, 40),
         "a 32-bit ARM Linux library: this pxhost loads 64-bit x86-64 Linux libraries; build the module for this "
         "machine"},
        {"big-endian 64-bit ARM", elfHeader(64, 183, true),
         "a 64-bit ARM Linux library: this pxhost loads 64-bit x86-64 Linux libraries; build the module for this "
         "machine"},
        {"x32", elfHeader(32, 62),
         "a 32-bit x86-64 (x32) Linux library: this pxhost loads 64-bit x86-64 Linux libraries; build the module "
         "for this machine"},
#endif
    };
    for (const auto &c : cases) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(c.header.data());
        EXPECT_EQ(pxhost::render::foreignReason(bytes, c.header.size()), c.says) << c.name;
    }
}

// A module that breaks the contract while it is described: one line saying
// what it did and status 1 from every command that loads it, never a bare
// crash or a description cut short in silence.
TEST_F(Cli, BrokenDescriptionsFailInOneLine) {
    const struct {
        const char *module;
        const char *says;
        const char *cause;
    } cases[] = {
        {CRASH_ON_LOAD_PXP, "pxhost: the module crashed while loading the library: ", "SIGSEGV"},
        {BAD_NAME_POINTER_PXP, "pxhost: the module crashed while ", "SIGSEGV"},
        {BAD_PIN_NAME_PXP, "pxhost: the module crashed while making the instance", "SIGSEGV"},
        {ENDLESS_PINS_PXP, "pxhost: module failed: the module describes more than 4096 pins", ""},
    };
    // Every module goes through all three commands, since each of them has to load and describe it
    // first. Status 1 means the module failed, as against 2 for a mistake in what the user typed.
    for (const auto &c : cases) {
        for (const std::string command : {"info", "info --json", "render"}) {
            // Only render is given a length, a short one; info has no frames to count.
            const std::string args = command + " '" + c.module + "'" + (command == "render" ? " --frames 10" : "");
            const Result r = run(args);
            EXPECT_EQ(r.status, 1) << args << ": " << r.err;
            // Searching backwards from position 0 can match only at position 0, so this asks
            // whether stderr starts with the text. The same idiom is used for prefixes throughout
            // the tests.
            EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << args << ": " << r.err;
            EXPECT_NE(r.err.find(c.cause), std::string::npos) << args << ": " << r.err;
            EXPECT_EQ(lineCount(r.err), 1u) << args << ": " << r.err;
        }
    }
}

// The host answers on the thread that drives the module; a call from a
// thread of the module's own is refused, fails the render and the check.
TEST_F(Cli, AHostCallFromAnotherThreadIsAFailure) {
    const Result render = run("render '" OTHER_THREAD_PXP "' --frames 200000 --csv out.csv");
    EXPECT_EQ(render.status, 1) << render.err;
    EXPECT_EQ(render.err.rfind("pxhost: the module called the host from a thread of its own (1 call", 0), 0u)
        << render.err;
    EXPECT_EQ(lineCount(render.err), 1u) << render.err;
    EXPECT_FALSE(fs::exists(dir() / "out.csv"));
    const Result validate = run("validate '" OTHER_THREAD_PXP "' --only host-calls");
    EXPECT_EQ(validate.status, 1) << validate.out;
    EXPECT_NE(validate.out.find("FAIL host-calls: the module called the host from a thread of its own"),
              std::string::npos)
        << validate.out;
}

// A warning is allowed by the contract and leaves the exit status 0;
// --strict fails the check that printed it, by name, with the warning as
// the reason, and the WARN line stays.
TEST_F(Cli, StrictValidationFailsAWarning) {
    const std::string command = "validate '" FAR_EVENT_PXP "' --only host-calls,pin-descriptions --iterations 3";
    const Result lenient = run(command);
    EXPECT_EQ(lenient.status, 0) << lenient.out << lenient.err;
    EXPECT_NE(lenient.out.find("\nWARN host-calls: hostAddEvent stamped an event"), std::string::npos) << lenient.out;
    const Result strict = run(command + " --strict");
    EXPECT_EQ(strict.status, 1) << strict.out << strict.err;
    EXPECT_NE(strict.out.find("FAIL host-calls: --strict fails a warning: hostAddEvent stamped an event"),
              std::string::npos)
        << strict.out;
    EXPECT_NE(strict.out.find("\nWARN host-calls: "), std::string::npos) << strict.out;
    EXPECT_NE(strict.out.find("PASS pin-descriptions"), std::string::npos) << strict.out;
    EXPECT_NE(strict.out.find("1 passed, 1 failed"), std::string::npos) << strict.out;
}

// An author's own model: matches-reference holds the module to it, and a
// model that disagrees fails it with the pin, both samples and the model's
// id; a model of another module fails rather than holding nothing; a model
// that breaks its own record is refused before any check, in one line, and
// one that misbehaves while it runs fails the check, naming the model.
TEST_F(Cli, ValidateHoldsAModuleToTheAuthorsModel) {
    const std::string only = "validate '" AUTHOR_SLEW_PXP "' --only matches-reference --iterations 3";
    const Result none = run(only);
    EXPECT_EQ(none.status, 0) << none.out;
    EXPECT_NE(none.out.find("SKIP matches-reference: the validator holds no model of Example_Slew1"), std::string::npos)
        << none.out;
    const Result held = run(only + " --model '" SLEW_MODEL "'");
    EXPECT_EQ(held.status, 0) << held.out << held.err;
    EXPECT_NE(held.out.find("PASS matches-reference"), std::string::npos) << held.out;
    const Result other = run("validate " + kModule + " --only matches-reference --model '" SLEW_MODEL "'");
    EXPECT_EQ(other.status, 1) << other.out << other.err;
    EXPECT_NE(other.out.find("FAIL matches-reference: the model given with --model describes Example_Slew1, not "
                             "this module (JTB_8stageEnv1, 21 pins)"),
              std::string::npos)
        << other.out;

    const std::string broken = BROKEN_MODELS;
    const std::string ext = std::string(SLEW_MODEL).substr(std::string(SLEW_MODEL).rfind('.'));
    struct Case {
        std::string model;
        int status;
        std::string says; // in the FAIL line (1), or the one line on stderr (2)
    } cases[] = {
        {broken + "jumps" + ext, 1, "FAIL matches-reference: Signal Out is "},
        {broken + "writes_past" + ext, 1,
         "FAIL matches-reference: the model of Example_Slew1 wrote past its 3 outputs (outputs[3])"},
        {broken + "fails" + ext, 1,
         "FAIL matches-reference: the model of Example_Slew1 failed at this frame (its frame function returned 0)"},
        {broken + "null_record" + ext, 2, ": getReferenceModel returned null"},
        {broken + "other_version" + ext, 2, ": getReferenceModel gave a record of version 2, this pxhost reads 1"},
        {broken + "no_pins" + ext, 2, ": getReferenceModel gave 0 pins for Example_Slew1; a model has 1 to 256"},
        {AUTHOR_SLEW_PXP, 2, "not a model library: no entry point getReferenceModel"},
        {"missing.so", 2, "missing.so"},
    };
    for (const Case &c : cases) {
        const Result r = run(only + " --model '" + c.model + "'");
        EXPECT_EQ(r.status, c.status) << c.model << ": " << r.out << r.err;
        if (c.status == 1) {
            EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
            continue;
        }
        EXPECT_EQ(r.err.rfind("pxhost: --model ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << " in " << r.err;
        EXPECT_EQ(lineCount(r.err), 1u) << r.err;
        EXPECT_EQ(r.out, "") << r.out;
    }
}

// The kit registers a test per check from the list it installs, read at
// configure time: the list must be the one pxhost validate --list gives.
TEST_F(Cli, TheKitsListOfChecksIsTheValidators) {
    const Result list = run("validate --list");
    ASSERT_EQ(list.status, 0) << list.err;
    std::string named;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) named += line.substr(0, line.find(' ')) + "\n";
    std::string listed;
    std::istringstream file(slurp(VALIDATE_CHECKS_FILE));
    for (std::string line; std::getline(file, line);)
        if (!line.empty() && line[0] != '#') listed += line + "\n";
    EXPECT_EQ(listed, named) << VALIDATE_CHECKS_FILE " must name the checks of pxhost validate --list, in its order";
}

// A render held to an expected output: the same render matches its own
// CSV and WAV bit for bit; a changed one fails at the first frame that
// differs, with both values and the largest difference, unless the
// tolerance covers it; a render of another length fails; the scenario's
// "expect" is read from the scenario's folder.
TEST_F(Cli, ARenderHeldToAnExpectedOutput) {
    const std::string gated = "render " + kModule + " --frames 20000 --at '0:Gate In=10'";
    ASSERT_EQ(run(gated + " --csv want.csv --audio want.wav").status, 0);
    const std::string slower = gated + " --set 'Rate Scale (Secs)=1.9'";
    struct Case {
        std::string args;
        int status;
        const char *says;
    } cases[] = {
        {gated + " --expect want.csv", 0, ""},
        {gated + " --expect want.wav", 0, ""},
        {slower + " --expect want.csv", 1,
         "pxhost: the output differs from want.csv at frame 0 (0 s): Env Out is 0.00011934599 V where the file has "
         "0.00011337868 V; the largest difference is 0.119324327 V, of Env Out at frame 19999 (0.453492 s) "
         "(tolerance 0 V: bit for bit)\n"},
        {slower + " --expect want.wav --tolerance 0.1", 1,
         "pxhost: the output differs from want.wav at frame 16757 (0.379977 s): Env Out is 2.0001674 V where the "
         "file has 1.9001669 V; the largest difference is 0.119324327 V"},
        {slower + " --expect want.csv --tolerance 0.12", 0, ""},
        {"render " + kModule + " --frames 20001 --at '0:Gate In=10' --expect want.csv", 1,
         "pxhost: the output differs from want.csv: it holds 20000 frames of Env Out, the render 20001 frames"},
        {gated + " --expect missing.csv", 2, "pxhost: missing.csv: no such file\n"},
        {gated + " --tolerance 1", 2, "pxhost: --tolerance: there is nothing to compare with"},
        {gated + " --expect want.csv --csv want.csv", 2, "pxhost: --csv want.csv: is the expected output"},
    };
    for (const Case &c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        EXPECT_EQ(r.err.find(c.says), 0u) << c.args << ": " << r.err;
    }
    EXPECT_EQ(read("want.csv").substr(0, 5), "frame");

    fs::create_directories(dir() / "scenarios");
    fs::copy_file(dir() / "want.csv", dir() / "scenarios" / "want.csv");
    write("scenarios/held.json", R"({"format": 2, "frames": 20000, "events": [{"at": 0, "pin": "Gate In", "value": 10}],
        "expect": {"file": "want.csv", "tolerance": 0}})");
    const Result held = run("render " + kModule + " scenarios/held.json");
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(held.out, "");
    const Result changed = run("render " + kModule + " scenarios/held.json --set 'Rate Scale (Secs)=1.9'");
    EXPECT_EQ(changed.status, 1) << changed.err;
    EXPECT_EQ(changed.err.find("pxhost: the output differs from scenarios/want.csv at frame 0"), 0u) << changed.err;
    write("bad.json", R"({"frames": 10, "expect": {"tolerance": -1, "file": "want.csv"}})");
    const Result bad = run("render " + kModule + " bad.json");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("bad.json: /expect/tolerance: the tolerance is a difference in volts, 0 or more"),
              std::string::npos)
        << bad.err;
}

// A module's texts reach a terminal and the plot as one line of plain text
// each: no line break, no terminal escape, no byte a reader chokes on.
TEST_F(Cli, AModulesTextsStayPlainText) {
    const Result info = run("info '" HOSTILE_TEXTS_PXP "'");
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\nname:              Module\\x1b[31m second line\xfe\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Out\\x1b]0;title\\x07\\x1b[2J\xff"), std::string::npos) << info.out;
    const Result render = run("render '" HOSTILE_TEXTS_PXP "' --frames 10 --plot o.svg");
    EXPECT_EQ(render.status, 0) << render.err;
    const Result summary = run("render '" HOSTILE_TEXTS_PXP "' --frames 10");
    EXPECT_EQ(summary.out.rfind("Out\\x1b]0;title\\x07\\x1b[2J\xff: 10 frames", 0), 0u) << summary.out;
    for (const std::string &text : {info.out, info.err, summary.out, summary.err})
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    const std::string svg = read("o.svg");
    EXPECT_EQ(svg.find_first_of("\x1b\x07\xfe\xff"), std::string::npos);
    EXPECT_NE(svg.find("Out]0;title[2J\xEF\xBF\xBD"), std::string::npos);
}

// What a command prints is its result: when standard output cannot take it
// (a full disk), that is a failure in one line, not a silent success.
TEST_F(Cli, AFailedWriteToStandardOutputIsAFailure) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (const std::string &args :
         {"info " + kModule, "info --json " + kModule, "render " + kModule + " --frames 10",
          "render " + kModule + " --frames 10 --json", "validate " + kModule + " --only module-info",
          std::string("--version"), std::string("--help"), std::string("render --help"),
          "validate " + kModule + " --list"}) {
        const std::string command = "cd '" + dir().string() + "' && '" PXHOST_BIN "' " + args + " >/dev/full 2>'" +
                                    (m_root / "stderr").string() + "'";
        const int raw = std::system(command.c_str());
        Result r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.err = slurp(m_root / "stderr");
        EXPECT_EQ(r.status, 1) << args << ": " << r.err;
        // After the render's own warning, if any.
        const size_t last = r.err.rfind('\n', r.err.size() - 2);
        EXPECT_EQ(r.err.substr(last == std::string::npos ? 0 : last + 1),
                  "pxhost: standard output: cannot write the results (a full disk, or a reader that went away)\n")
            << args << ": " << r.err;
    }
}

TEST_F(Cli, UnreadableModuleSaysPermission) {
    // Permission bits do not stop root from reading, so the refusal could not be provoked.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    // The header is that of a plausible library, so that the missing read permission is the one
    // thing wrong with it.
    write("locked.pxp", elfHeader(64, 62));
    fs::permissions(dir() / "locked.pxp", fs::perms::none);
    const Result r = run("info locked.pxp");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "pxhost: locked.pxp: cannot read the module library: permission denied (chmod +r it)\n");
}

// As grep and tar: no command is a usage error (a script whose arguments
// went missing must not take it for success), and the usage goes to stderr.
TEST_F(Cli, NoCommandPrintsUsageAndStatusTwo) {
    const Result r = run("");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("usage: pxhost COMMAND MODULE.pxp [ARGUMENTS]\n", 0), 0u) << r.err;
    // The leading line break and indent make each name match as an entry of the command list, not
    // as a word somewhere in a sentence.
    for (const char *command : {"\n  info ", "\n  render ", "\n  validate "})
        EXPECT_NE(r.err.find(command), std::string::npos) << r.err;
    // Keeps this to a short reminder; the full text belongs to --help.
    EXPECT_LE(lineCount(r.err), 8u);
}

TEST_F(Cli, VersionAndHelp) {
    const Result v = run("--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(std::regex_match(v.out, std::regex("pxhost [0-9]+\\.[0-9]+\\.[0-9]+\nbuild: [^,\n]+, [^,\n]+, [^,\n]+\n"
                                                   "module framework version: 2230\n")))
        << v.out;
    const Result h = run("--help");
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("--version"), std::string::npos);
    EXPECT_NE(h.out.find("3 the render finished but its output is unsound"), std::string::npos) << h.out;
    // validate's statuses are its own.
    const Result vh = run("validate --help");
    EXPECT_EQ(vh.status, 0);
    EXPECT_NE(vh.out.find("Exit status: 0 every check passed; 1 a check failed; 2 bad input"), std::string::npos)
        << vh.out;
    EXPECT_EQ(vh.out.find("the render finished"), std::string::npos) << vh.out;
}

// --- info ------------------------------------------------------------------

TEST_F(Cli, InfoShowsDefaultsInTheirUnits) {
    const Result r = run("info " + kModule);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  5 V (0.5 sample)  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  10 V (1 sample)  "), std::string::npos);
    EXPECT_NE(r.out.find("  0 (Off)  "), std::string::npos);
    // "Rate Scale (Secs)" reads as seconds, as each envelope's model says.
    for (const std::string &module : {kModule, std::string("'" ENVELOPE2_PXP "'")}) {
        const Result shown = run("info " + module);
        EXPECT_NE(shown.out.find("  2 s  "), std::string::npos) << shown.out;
        EXPECT_EQ(shown.out.find("2 V (0.2 sample)"), std::string::npos) << shown.out;
    }
    const auto doc = nlohmann::json::parse(run("info --json " + kModule).out);
    EXPECT_EQ(doc["pins"][3]["unit"], "seconds");
    EXPECT_EQ(doc["pins"][4]["unit"], "volts");
    EXPECT_EQ(doc["pins"][1]["unit"], "enum");
}

// Counts read as a person writes them: one frame, not "1 frames".
TEST_F(Cli, OneFrameIsCountedInTheSingular) {
    const Result r = run("render " + kModule + " --frames 1 --summary --csv /dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Env Out: 1 frame (0.000023 s)"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("1 frames"), std::string::npos) << r.out << r.err;
}

// A seconds pin is typed in seconds too (the warning is under Render).
TEST_F(Cli, SecondsPinReadsInSeconds) {
    const Result typed = run("render " + kModule + " --seconds 0.01 --set 'Rate Scale (Secs)=3 s' --csv /dev/null");
    EXPECT_EQ(typed.status, 0) << typed.err;
    const Result volts = run("render " + kModule + " --seconds 0.01 --set 'Overall Level=3 s' --csv /dev/null");
    EXPECT_EQ(volts.status, 2) << volts.err;
    EXPECT_NE(volts.err.find("(the units are V and sample)"), std::string::npos) << volts.err;
}

TEST_F(Cli, InfoJson) {
    const Result r = run("info --json " + kModule);
    ASSERT_EQ(r.status, 0) << r.err;
    // Parsing throws on anything before or after the document, so this also shows that standard
    // output holds JSON and nothing else.
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["id"], "JTB_8stageEnv1");
    EXPECT_EQ(doc["framework_version"], 2230);
    ASSERT_EQ(doc["pins"].size(), 21u);
    const auto &gate = doc["pins"][0];
    EXPECT_EQ(gate["name"], "Gate In");
    // The module's own string runs on after "Gate In" with at least a space, while the name above
    // it is the tidied form. Both are reported, so both are checked.
    EXPECT_EQ(gate["name_as_given"].get<std::string>().rfind("Gate In ", 0), 0u);
    EXPECT_EQ(gate["direction"], "in");
    EXPECT_EQ(gate["type"], "signal");
    const auto &scale = doc["pins"][3];
    EXPECT_EQ(scale["default"]["text"], "2");
    EXPECT_EQ(scale["default"]["volts"].get<double>(), 2.0);
    // Read back as a float because 0.2 has no exact binary form: the float nearest to it differs
    // from the double. The other values here, such as 0.5 and 10, are exact in either type and are
    // compared as doubles.
    EXPECT_EQ(scale["default"]["sample"].get<float>(), 0.2f);
    EXPECT_EQ(scale["range"]["min"]["volts"].get<double>(), 0.5);
    EXPECT_EQ(scale["range"]["max"]["volts"].get<double>(), 10.0);
    EXPECT_EQ(scale["range"]["max"]["sample"].get<double>(), 1.0);
    const auto &release = doc["pins"][2];
    EXPECT_EQ(release["type"], "enum");
    // Enum values are the module's own and start at 1 here, so a label's place in the list is not
    // its value.
    EXPECT_EQ(release["labels"][0], (nlohmann::json{{"label", "1 (Env off)"}, {"value", 1}}));
    EXPECT_EQ(release["default"]["value"], 8);
    EXPECT_EQ(doc["pins"][1]["default"]["label"], "Off");
    EXPECT_EQ(doc["pins"][5]["direction"], "out");
    // The key is left out for a pin that is not an enum, so a reader can test for its presence.
    EXPECT_FALSE(scale.contains("labels"));
}

// --- render: warnings, JSON and exit statuses --------------------------------

struct RenderCase {
    const char *name;
    std::string args;
    // 0 covers a render that only drew a warning, and 3 one whose output is unsound. In both cases
    // the files are written, which the test checks for every entry.
    int status;
    std::string err; // all of stderr, or a part of its last line when `part`
    bool part = false;
};

// Runs each entry of kRenders as its own test, in the way Mistake does for kMistakes.
class Render : public Cli, public ::testing::WithParamInterface<RenderCase> {};

// The module ignores the first status change after open, the host's
// announcement of its pins: a gate high from the start never starts it.
const std::string kStill = "pxhost: warning: Env Out stays at 0 V for all 100 frames (0.002268 s)";
const std::string kHowToStart =
    ": a gate acts when Gate In changes, e.g. --at '0:Gate In=10'; a gate already high when the module opens is "
    "not a change\n";

TEST_P(Render, WarningsAndStatus) {
    const RenderCase &c = GetParam();
    // The CSV is added to every case so that there is a file to look for at the end, whatever the
    // status.
    const Result r = run(c.args + " --csv out.csv");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.part) {
        // Partial cases look at the last line alone, found as in the standard output test, so
        // earlier warnings may come before it.
        const size_t last = r.err.rfind('\n', r.err.size() - 2);
        const std::string line = r.err.substr(last == std::string::npos ? 0 : last + 1);
        EXPECT_EQ(line.rfind("pxhost: warning: ", 0), 0u) << r.err;
        EXPECT_NE(line.find(c.err), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(fs::exists(dir() / "out.csv")) << "the files are written";
}

const RenderCase kRenders[] = {
    {"nothing_changes", "render " + kModule + " --frames 100", 0, kStill + kHowToStart},
    {"gate_high_from_the_start", "render " + kModule + " --frames 100 --set 'Gate In=10'", 0, kStill + kHowToStart},
    {"gate_event_but_no_level", "render " + kModule + " --frames 100 --set 'Overall Level=0' --at '0:Gate In=10'", 0,
     kStill + "\n"},
    {"gate_event", "render " + kModule + " --frames 100 --at '0:Gate In=10'", 0, ""},
    // A value the panel does not offer renders as the module takes it; a
    // seconds pin's reading is in seconds.
    {"off_the_panel", "render " + kModule + " --frames 100 --set 'Rate Scale (Secs)=20' --at '0:Gate In=10'", 0,
     "pxhost: warning: --set \"Rate Scale (Secs)=20\": 20 s is outside the panel's range for \"Rate Scale (Secs)\", "
     "0.5 to 10 s; the module is given it as it is\n"},
    // Every reading has its unit, an infinite one too.
    {"stays_at_minus_infinity",
     "render " + kModule + " --frames 100 --set 'Level 1=-inf' --set 'Rate 1=1' --at '0:Gate In=10'", 3,
     "pxhost: warning: --set \"Level 1=-inf\": -inf V is outside the panel's range for \"Level 1\", -10 to 10 V (the "
     "host's default); the module is given it as it is\n"
     "pxhost: warning: Env Out stays at -inf V for all 100 frames (0.002268 s)\n"
     "pxhost: warning: Env Out holds 0 NaN and 100 infinite samples, the first at frame 0 (0 s); the output is unsound "
     "(the files are written)\n"},
    {"writes_past_its_frames", "render '" OVERRUN_PXP "' --frames 3000 --at '10:Gate In=10'", 3,
     "the module wrote past its process call for frames 0 to 9 into Env Out (and 3 more times); the output is "
     "unsound (the files are written)",
     true},
    {"puts_out_nan", "render '" NAN_PXP "' --frames 3000 --at '10:Gate In=10'", 3,
     "Env Out holds 2990 NaN and 0 infinite samples, the first at frame 10 (0.000227 s); the output is unsound "
     "(the files are written)",
     true},
    // A status the samples belie is said in one line naming the pin, the
    // frames and the status; --strict fails the render for it.
    {"announces_static_while_gliding", "render '" LIES_STATIC_PXP "' --frames 3000 --at '10:Gate In=10'", 0,
     "pxhost: warning: Env Out announced ST_STATIC (the output stays constant) at frame 10 (0.000227 s), but it "
     "changed at frame 11 (0.000249 s), from 0.00125 V to 0.0025 V; a module reading it takes it at its word\n"},
    {"announces_one_shot_while_gliding", "render '" LIES_ONE_SHOT_PXP "' --frames 3000 --at '10:Gate In=10'", 0,
     "pxhost: warning: Env Out announced ST_ONE_SHOT (the output changes once, then stays) at frame 10 (0.000227 "
     "s), but it changed again at frame 12 (0.000272 s), from 0.0025 V to 0.00375 V; a module reading it takes it "
     "at its word\n"},
    {"announces_static_while_gliding_strict",
     "render '" LIES_STATIC_PXP "' --frames 3000 --at '10:Gate In=10' --strict", 3,
     "--strict fails the render: 1 warning about the module's output (the files are written)", true},
    // A sleep asked for after a 64-frame glide in a 256-frame buffer: the
    // host repeats the glide while the module sleeps.
    {"sleeps_while_its_buffer_moves", "render '" SLEW_SLEEPS_PXP "' --frames 1024 --block-size 256 --at '0:In=10'", 0,
     "pxhost: warning: Out: the module asked to sleep at frame 256 (0.005805 s) while its buffer held more than one "
     "value, from 0.15625 V to 10 V; the host repeats the buffer while the module sleeps, so the output is not "
     "constant then\n"},
    {"sleeps_while_its_buffer_moves_strict",
     "render '" SLEW_SLEEPS_PXP "' --frames 1024 --block-size 256 --at '0:In=10' --strict", 3,
     "--strict fails the render: 1 warning about the module's output (the files are written)", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Render, ::testing::ValuesIn(kRenders),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(Cli, RenderJson) {
    // The length runs just past the peak at frame 88273, so the render holds all of stage 1 and
    // the first 26 frames of stage 2 (88300 - 88274).
    const Result r = run("render " + kModule + " --frames 88300 --at '0:Gate In=10' --json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["frames"], 88300);
    EXPECT_EQ(doc["sample_rate"].get<double>(), 44100.0);
    EXPECT_TRUE(doc["unsound"].is_null());
    EXPECT_EQ(doc["warnings"], nlohmann::json::array());
    ASSERT_EQ(doc["outputs"].size(), 1u);
    const auto &out = doc["outputs"][0];
    EXPECT_EQ(out["name"], "Env Out");
    EXPECT_EQ(out["pin"], 5);
    EXPECT_EQ(out["peak"]["volts"].get<double>(), 10.0);
    EXPECT_EQ(out["peak"]["sample"].get<double>(), 1.0);
    EXPECT_EQ(out["peak"]["frame"], 88273);
    // A quotient is compared with a few units of rounding allowed, whereas the peak's volts and
    // sample are exact and use plain equality.
    EXPECT_DOUBLE_EQ(out["peak"]["seconds"].get<double>(), 88273.0 / 44100.0);
    EXPECT_FALSE(out["constant"].get<bool>());
    ASSERT_EQ(out["announcements"].size(), 2u);
    EXPECT_EQ(out["announcements"][0]["status"], "ST_ONE_SHOT");
    EXPECT_EQ(out["announcements"][1]["status"], "ST_RUNNING");
    EXPECT_EQ(out["announcements"][1]["frame"], 0);
    // The stages as the plot labels them: stage 1 up to the peak, stage 2
    // from the frame after it until the render ends.
    EXPECT_TRUE(doc["stages_note"].is_null());
    ASSERT_TRUE(doc["stages"].is_object()) << doc["stages"];
    EXPECT_EQ(doc["stages"]["pin"], 5);
    EXPECT_EQ(doc["stages"]["name"], "Env Out");
    // Only the keys listed here are compared, so a new key in the output does not break the test.
    // Stage 2 has no begin_seconds because 88274 / 44100 is not a round number; it is checked
    // after the loop with rounding allowed.
    const auto expected = nlohmann::json::parse(R"j([
        {"stage": 1, "holding": false, "begin": 0, "begin_seconds": 0.0, "frames": 88274,
         "until_end": false, "target": {"volts": 10.0, "sample": 1.0}},
        {"stage": 2, "holding": false, "begin": 88274, "frames": 26,
         "until_end": true, "target": {"volts": 5.0, "sample": 0.5}}])j");
    const auto &list = doc["stages"]["list"];
    // Has to stop the test on a mismatch, as the loop below indexes both lists by the same
    // counter.
    ASSERT_EQ(list.size(), expected.size()) << list;
    for (size_t i = 0; i < list.size(); ++i) {
        for (const auto &[key, value] : expected[i].items()) EXPECT_EQ(list[i][key], value) << i << " " << key;
        EXPECT_DOUBLE_EQ(list[i]["seconds"].get<double>(), list[i]["frames"].get<double>() / 44100.0);
    }
    EXPECT_DOUBLE_EQ(list[1]["begin_seconds"].get<double>(), 88274.0 / 44100.0);
}

// A status stamped inside a process call is shown at its own frame: the
// slew limiter's one-shot at frame 163, where its glide from the event at
// 100 arrives, in the call from 100 to 256; and a sleep with the glide
// still in the buffer is never called constant.
TEST_F(Cli, RenderShowsStampsAtTheirFramesAndNoConstantSleepThatIsNot) {
    const Result r = run("render '" SLEW_PXP "' --frames 512 --block-size 256 --at '100:In=10' --json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto doc = nlohmann::json::parse(r.out);
    std::vector<std::pair<int, std::string>> said;
    for (const auto &a : doc["outputs"][0]["announcements"]) said.emplace_back(a["frame"], a["status"]);
    EXPECT_EQ(said,
              (std::vector<std::pair<int, std::string>>{{0, "ST_STATIC"}, {100, "ST_RUNNING"}, {163, "ST_ONE_SHOT"}}));
    EXPECT_EQ(doc["sleeps_while_buffer_moves"], 0);
    const Result summary = run("render '" SLEW_PXP "' --frames 512 --block-size 256 --at '100:In=10'");
    EXPECT_NE(summary.out.find("  frame 163 (0.003696 s): announced one-shot (ST_ONE_SHOT)"), std::string::npos)
        << summary.out;

    const Result sleeps = run("render '" SLEW_SLEEPS_PXP "' --frames 1024 --block-size 256 --at '0:In=10' --json");
    ASSERT_EQ(sleeps.status, 0) << sleeps.err;
    EXPECT_EQ(nlohmann::json::parse(sleeps.out)["sleeps_while_buffer_moves"], 1);
    const Result words = run("render '" SLEW_SLEEPS_PXP "' --frames 1024 --block-size 256 --at '0:In=10'");
    EXPECT_NE(words.out.find("The module asked to sleep 1 time, while an output's buffer held more than one value: "
                             "the host repeats the buffer, so the output is not constant while it sleeps."),
              std::string::npos)
        << words.out;
    EXPECT_EQ(words.out.find("constant while it sleeps."), words.out.find("not constant while it sleeps.") + 4)
        << words.out;
    ASSERT_EQ(run("render '" SLEW_SLEEPS_PXP "' --frames 1024 --block-size 256 --at '0:In=10' --plot p.svg").status, 0);
    const std::string plot = read("p.svg");
    EXPECT_NE(plot.find("which the host repeats: the output is not constant then"), std::string::npos);
    EXPECT_EQ(plot.find("because its output stays constant"), std::string::npos);
}

TEST_F(Cli, RenderJsonOfUnsoundOutput) {
    const Result r = run("render '" NAN_PXP "' --frames 100 --at '10:Gate In=10' --json");
    EXPECT_EQ(r.status, 3);
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["outputs"][0]["nan_samples"], 90);
    EXPECT_EQ(doc["outputs"][0]["first_non_finite_frame"], 10);
    EXPECT_EQ(doc["outputs"][0]["final"]["volts"], "nan");
    EXPECT_NE(doc["unsound"].get<std::string>().find("90 NaN"), std::string::npos);
    // Another module: no stages, and the note says why.
    EXPECT_TRUE(doc["stages"].is_null());
    EXPECT_EQ(doc["stages_note"], "stage timings are given only for a module whose model pxhost holds and marks them");
}

// The progress line is for a person at a terminal: under a pseudo-terminal
// it shows and is cleared again; elsewhere (every other test) stderr holds
// nothing of it.
TEST_F(Cli, ProgressOnlyOnATerminal) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) for a terminal";
    // Runs script instead of pxhost, which gives the command a pseudo-terminal: -q keeps script
    // quiet, -e passes on the command's status and -c names the command. The outer quotes are
    // double because the module path and the event already use single ones. 300 seconds at 44100
    // Hz are 13230000 frames, each a block of its own, so the render is long enough to report
    // progress.
    const Result r = run("-qec \"'" PXHOST_BIN "' render " + kModule +
                             " --block-size 1 --seconds 300 --at '0:Gate In=10'\" /dev/null",
                         "script");
    EXPECT_EQ(r.status, 0) << r.out;
    // A terminal merges both streams, so text pxhost writes to stderr turns up in r.out. The
    // carriage return is what lets the line be drawn over again in place.
    EXPECT_NE(r.out.find("\rpxhost: rendering "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("% ("), std::string::npos);
    EXPECT_NE(r.out.find("Env Out: 13230000 frames"), std::string::npos) << r.out;
}

// As compressors do: audio is never written to a terminal, text is.
TEST_F(Cli, NoAudioToATerminal) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) for a terminal";
    const std::string render = "'" PXHOST_BIN "' render " + kModule + " --frames 100 --at '0:Gate In=10' ";
    for (const char *audio : {"--audio -", "--audio /dev/stdout", "--audio /dev/tty"}) {
        const Result r = run("-qec \"" + render + audio + " --csv o.csv; echo status=\\$?\" /dev/null", "script");
        EXPECT_NE(r.out.find(std::string("pxhost: --audio ") + (audio + 8) +
                             ": audio data not written to a terminal; "
                             "redirect "),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("status=2"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("RIFF"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(dir() / "o.csv"));
    for (const char *text : {"--csv -", "--trace -", "--plot -"}) {
        const Result r = run("-qec \"" + render + text + "; echo status=\\$?\" /dev/null", "script");
        EXPECT_NE(r.out.find("status=0"), std::string::npos) << text << ": " << r.out;
    }
    // Into a pipe it goes.
    const Result piped = run("render " + kModule + " --frames 100 --at '0:Gate In=10' --audio - | head -c 4");
    EXPECT_EQ(piped.out, "RIFF");
}

TEST_F(Cli, InstallPutsToolModuleAndExamplesUnderThePrefix) {
    const fs::path prefix = m_root / "prefix";
    // Uses CMake's own install step on the finished build, with a prefix inside the test's folder
    // so that the system is left alone.
    const Result install = run("--install '" PX_BUILD_DIR "' --prefix '" + prefix.string() + "'", "'" CMAKE_BIN "'");
    ASSERT_EQ(install.status, 0) << install.err;
    const fs::path module = prefix / PX_MODULE_INSTALL_DIR / "8stage_env1.pxp";
    ASSERT_TRUE(fs::exists(module));
    const fs::path examples = prefix / PX_DATA_INSTALL_DIR / "pyxwerk/examples";
    EXPECT_TRUE(fs::exists(examples / "sustain_and_release.json"));
    const std::string installed = (prefix / "bin/pxhost").string();
    // Runs the installed program on the installed module and example, so nothing from the command
    // line points back into the build tree.
    const Result r = run("render '" + module.string() + "' '" + (examples / "sustain_and_release.json").string() + "'",
                         std::string(1, '\'').append(installed).append(1, '\''));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Env Out: ", 0), 0u) << r.out;
}

// --- The output scan against a plain loop ------------------------------------

pxhost::output::ChannelStats plainScan(const std::vector<float> &v) {
    pxhost::output::ChannelStats s;
    for (size_t i = 0; i < v.size(); ++i) {
        const float x = v[i];
        if (i == 0) s.first = x;
        s.last = x;
        ++s.frames;
        if (std::isnan(x) || std::isinf(x)) {
            if (s.finite()) s.firstNonFinite = i;
            if (std::isnan(x)) ++s.nans;
            else ++s.infinities;
        }
        if (std::isnan(x)) continue;
        s.min = std::min(s.min, x);
        s.max = std::max(s.max, x);
        if (!s.seen || std::fabs(x) > std::fabs(s.peak)) {
            s.seen = true;
            s.peak = x;
            s.peakFrame = i;
        }
    }
    return s;
}

// Lengths and block splits around every width the scan works in (4, 8 and
// 32 lanes, its chunks), with NaN, infinities, signed zeros, subnormals and
// a peak that recurs, of either sign.
TEST(OutputScan, MatchesAPlainLoop) {
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -0.0f,
                              0.0f,
                              1e-40f,
                              -1.0f,
                              1.0f};
    for (int round = 0; round < 400; ++round) {
        // Every fifth output is one block, longer than the scan takes at once,
        // with few specials, so that its peak and first NaN fall anywhere.
        const bool whole = round % 5 == 0;
        const size_t length = whole ? 4097 + next() % 4000 : 1 + next() % 5000;
        std::vector<float> v(length);
        const int kind = round % 4; // 0 random, 1 ramp, 2 constant, 3 mostly constant with specials
        for (size_t i = 0; i < length; ++i) {
            if (kind == 0) v[i] = static_cast<float>(static_cast<int32_t>(next())) / 2147483648.0f;
            else if (kind == 1) v[i] = static_cast<float>(i) / 4096.0f;
            else v[i] = 0.5f;
            if (kind != 2 && next() % (whole ? 3001 : 97) == 0) v[i] = specials[next() % 8];
        }
        pxhost::output::ChannelStats s;
        const int32_t block = whole ? static_cast<int32_t>(length) : 1 + static_cast<int32_t>(next() % 2100);
        for (size_t from = 0; from < length; from += static_cast<size_t>(block)) {
            const auto n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(block), length - from));
            pxhost::output::scanBlock(s, from, v.data() + from, n);
        }
        const pxhost::output::ChannelStats want = plainScan(v);
        const std::string where = "round " + std::to_string(round) + ", " + std::to_string(length) +
                                  " frames in blocks of " + std::to_string(block);
        ASSERT_EQ(s.frames, want.frames) << where;
        ASSERT_EQ(s.nans, want.nans) << where;
        ASSERT_EQ(s.infinities, want.infinities) << where;
        if (!want.finite()) {
            ASSERT_EQ(s.firstNonFinite, want.firstNonFinite) << where;
        }
        ASSERT_EQ(s.seen, want.seen) << where;
        ASSERT_EQ(s.peakFrame, want.peakFrame) << where;
        ASSERT_EQ(std::signbit(s.peak), std::signbit(want.peak)) << where;
        ASSERT_EQ(std::fabs(s.peak), std::fabs(want.peak)) << where;
        ASSERT_EQ(s.min, want.min) << where;
        ASSERT_EQ(s.max, want.max) << where;
        ASSERT_EQ(std::memcmp(&s.first, &want.first, 4), 0) << where;
        ASSERT_EQ(std::memcmp(&s.last, &want.last, 4), 0) << where;
        ASSERT_EQ(s.constant(), want.constant()) << where;
        if (kind == 2) {
            ASSERT_TRUE(s.constant()) << where;
        }
    }
}

} // namespace
