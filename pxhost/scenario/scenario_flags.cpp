/*
 * Declares the render command's scenario options and holds the help text on how values and times
 * are written. Parsing only stores strings in a ScenarioFlags, so a malformed number passes here
 * and is left to the code that later reads the struct. An option that is not given leaves its
 * optional empty, which keeps "not given" apart from any typed value.
 */
#include "pxhost/scenario/scenario_flags.h"

namespace pxhost::scenario {

// The volt limits are the 32-bit float limits times ten, since 10 V is the sample value 1.0:
// 3.4028235e+38 becomes 3.4028235e+39 V.
const char *const kScenarioRules =
    "Signal values are volts, as on the host's panel (10 or 10V: the sample value 1.0); a raw\n"
    "sample value takes the unit word: 'Overall Level=1.0 sample'. A number is read as the\n"
    "32-bit float it rounds to (up to 3.4028235e+39 V, 3.4028235e+38 sample; beyond is refused);\n"
    "one nearer 0 than the smallest float (1e-44 V) is read as 0 V with a warning, and a value\n"
    "outside the panel's range (pxhost info shows it) is given to the module with a warning.\n"
    "Enum pins take a label of their list or one of its values. A time is frames when it is an integer\n"
    "(--at 66150:Gate In=10) and seconds with s or ms (--at 1.5s:Gate In=10, 250ms), turned into\n"
    "the nearest frame at the render's sample rate: times in seconds stay put when --sample-rate\n"
    "changes, times in frames stay that frame.\n"
    "Scenario files say \"format\": 3 (volts, and \"inputs\": signals fed into inputs); format 2\n"
    "(volts) is read as it is, format 1 (sample values) with a warning.";

void addScenarioFlags(CLI::App &cmd, ScenarioFlags &f) {
    cmd.add_option("--sample-rate", f.sampleRate, "Sample rate in Hz (default 44100)")->type_name("HZ");
    // The bounds in these help texts are literals that must follow the constants in scenario.h:
    // 1048576 is kMaxBlockSize, 1 << 20.
    cmd.add_option("--block-size", f.blockSize, "Frames per process call, 1 to 1048576 (default 1024)")
        ->type_name("FRAMES");
    auto *frames = cmd.add_option("--frames", f.frames, "Length in frames, at most 4294967296 (default 10 seconds)")
                       ->type_name("FRAMES");
    // Giving both lengths on one command line fails in the parser; a length set in a scenario file
    // is not seen here.
    cmd.add_option("--seconds", f.seconds, "Length in seconds")->type_name("SECONDS")->excludes(frames);
    cmd.add_option("--start-clock", f.startClock, "Sample clock of the first frame, 0 to 4294967295")
        ->type_name("CLOCK");
    // Without allow_extra_args(false) a vector option would also swallow the arguments after its
    // value; now each --set takes exactly one.
    cmd.add_option("--set", f.sets, "Initial pin value in volts, PIN=VALUE (repeatable)")
        ->allow_extra_args(false)
        ->type_name("PIN=VALUE");
    cmd.add_option("--at", f.ats,
                   "Pin change at a time, TIME:PIN=VALUE; TIME is frames, or seconds with s or ms (repeatable)")
        ->allow_extra_args(false)
        ->type_name("TIME:PIN=VALUE");
    cmd.add_option(
           "--input", f.inputs,
           "Feed a signal into a signal input, PIN=SIGNAL: sine:220Hz:5V, saw, square, noise:2V, "
           "impulse, gate:2Hz:10V, pulse, dc:5V, silence, a sound file (voice.wav) or a CSV column (env.csv#Env Out) "
           "(repeatable; replaces the scenario's signal for that pin)")
        ->allow_extra_args(false)
        ->type_name("PIN=SIGNAL");
    // A plain bool has no unset state: false also stands for "not given".
    cmd.add_flag("--resample", f.resample,
                 "Resample a signal file at another rate than the render's (refused otherwise)");
    cmd.add_option("--max-scenario-mb", f.maxScenarioMb, "Largest scenario file read, in MB (default 64)")
        ->type_name("MB");
}

} // namespace pxhost::scenario
