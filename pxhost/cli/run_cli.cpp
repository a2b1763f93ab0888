/*
 * Turns a command line into an exit status. The entry point builds a CLI11 app, lets its caller
 * register the commands, checks the first word by hand and then parses, which also runs the chosen
 * command's callback. Exceptions from the parser and from the command therefore end in the same
 * chain of handlers, which picks the status and prints one message. The helpers before it rebuild
 * CLI11's errors from their text and from the names registered in the app, so the commands must be
 * registered before anything is checked.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "px_sdk2/px_boundary.h"
#include "pxhost/core/errors.h"
#include "pxhost/cli/commands.h"
#include "pxhost/scenario/nearest_name.h"
#include "pxhost/core/instance.h"
#include "pxhost/core/module_library.h"
#include "pxhost/core/pin_text.h"

#ifndef PXHOST_VERSION
// Must expand to a string, since versionText joins it to others with +.
#define PXHOST_VERSION "unknown"
#endif
#ifndef PXHOST_BUILD_TYPE
#define PXHOST_BUILD_TYPE "unknown"
#endif

namespace pxhost::cli {

using scenario::nearestName;

namespace {

// Hands the status back so that a caller can report and return in one statement. The message goes
// to stderr, which leaves standard output to the results.
int fail(int status, const std::string &message) {
    std::fprintf(stderr, "pxhost: %s\n", oneLine(message).c_str());
    return status;
}

// Clang is tested first because it defines __GNUC__ too and would otherwise be reported as GCC.
const char *compilerText() {
#if defined(__clang__)
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "GCC " __VERSION__;
#elif defined(_MSC_VER)
    return "MSVC";
#else
    return "an unknown compiler";
#endif
}

// Within each system the lines that name an architecture come before the bare one, which catches
// the rest. The architecture macros are those of GCC and clang, so a compiler without them gets
// plain "Windows" on that system.
const char *platformText() {
#if defined(_WIN32) && defined(__i386__)
    return "Windows x86 (32-bit)";
#elif defined(_WIN32) && defined(__x86_64__)
    return "Windows x86-64";
#elif defined(_WIN32)
    return "Windows";
#elif defined(__linux__) && defined(__x86_64__)
    return "Linux x86-64";
#elif defined(__linux__) && defined(__i386__)
    return "Linux x86 (32-bit)";
#elif defined(__linux__) && defined(__aarch64__)
    return "Linux arm64";
#elif defined(__linux__)
    return "Linux";
#elif defined(__APPLE__)
    return "macOS";
#else
    return "an unknown platform";
#endif
}

std::string versionText() {
    return std::string("pxhost ") + PXHOST_VERSION + "\nbuild: " + PXHOST_BUILD_TYPE + ", " + compilerText() + ", " +
           platformText() + "\nmodule framework version: " + std::to_string(PX_FRAMEWORK_VERSION);
}

// "--frames" gives "frames". For a name of dashes alone, or an empty one, the search returns npos;
// the min brings that down to the size, so substr yields "" instead of throwing.
std::string withoutDashes(const std::string &name) {
    return name.substr(std::min(name.find_first_not_of('-'), name.size()));
}

// A mistyped command or option ("--frmaes=10" -> "--frames").
std::string nearest(const std::string &typed, const std::vector<std::string> &candidates) {
    // Without a '=' find returns npos and substr keeps the whole word.
    return nearestName(typed.substr(0, typed.find('=')), candidates, withoutDashes);
}

// ": did you mean --frames? " or "; ", before the help hint.
std::string suggestion(const std::string &guess) { return guess.empty() ? "; " : ": did you mean " + guess + "? "; }

std::vector<std::string> commandNames(const CLI::App &app) {
    std::vector<std::string> names;
    // The filter that accepts everything is needed: without one, CLI11 returns only the commands
    // parsed so far, which are none before the parse.
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        names.push_back(sub->get_name());
    return names;
}

std::vector<std::string> flagNames(const CLI::App &app) {
    std::vector<std::string> names;
    for (const CLI::Option *opt : app.get_options()) {
        // CLI11 keeps the names without their dashes, so they are put back to match what a user
        // types. A purely positional argument has neither kind of name and adds nothing.
        for (const std::string &n : opt->get_lnames()) names.push_back("--" + n);
        for (const std::string &n : opt->get_snames()) names.push_back("-" + n);
    }
    return names;
}

std::string joined(const std::vector<std::string> &words, const char *separator) {
    std::string out;
    for (const std::string &w : words) out += (out.empty() ? "" : separator) + w;
    return out;
}

std::string usageText(const CLI::App &app) {
    std::string text = "usage: pxhost COMMAND MODULE.pxp [ARGUMENTS]\ncommands:\n";
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
        std::string name = sub->get_name();
        // Pads to a column of 10, so "render" gets four spaces; the max keeps resize from cutting
        // a longer name.
        name.resize(std::max<size_t>(name.size(), 10), ' ');
        text += "  " + name + sub->get_description() + "\n";
    }
    text += "pxhost COMMAND --help tells more; pxhost --help the options, pxhost --version the version.\n";
    return text;
}

// The command the error came from, for its name and its options.
const CLI::App *activeCommand(const CLI::App &app) {
    // Without a filter this lists the commands that were parsed. When there are none the app
    // itself is returned, and callers compare the pointer with &app to tell the two cases apart.
    const auto parsed = app.get_subcommands();
    return parsed.empty() ? &app : parsed.back();
}

std::string helpHint(const CLI::App *command, const CLI::App &app) {
    return command == &app ? "see pxhost --help" : "see pxhost " + command->get_name() + " --help";
}

// Text between `before` and `after` in `text`, or "" when not there.
std::string between(const std::string &text, const std::string &before, const std::string &after) {
    // An empty `before` matches at position 0, so the text is taken from its start. An empty
    // `after`, or one that is not found, takes everything to the end.
    const size_t from = text.find(before);
    if (from == std::string::npos) return "";
    const size_t start = from + before.size();
    const size_t end = after.empty() ? std::string::npos : text.find(after, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// `option` may be null, as findOption returns it for an unknown name. A type name not listed here
// is passed on as it stands, such as the SECONDS of --timeout.
std::string kindOfValue(const CLI::Option *option) {
    if (option == nullptr) return "a value of its kind";
    const std::string type = option->get_type_name();
    if (type == "INT") return "an integer";
    if (type == "UINT") return "a whole number, 0 or more";
    if (type == "FLOAT") return "a number";
    if (type.empty() || type == "TEXT") return "a value";
    return type;
}

// Null when the command has no such option. An exception from the lookup counts as not found too,
// so that it cannot replace the error being explained.
const CLI::Option *findOption(const CLI::App *command, const std::string &name) {
    const std::string bare = name.substr(0, name.find('='));
    try {
        return command->get_option_no_throw(bare);
    } catch (const std::exception &) {
        return nullptr;
    }
}

// A required "module" and an optional "scenario" give "module [scenario]".
std::string positionalUsage(const CLI::App *command) {
    std::string out;
    for (const CLI::Option *opt : command->get_options()) {
        if (!opt->get_positional()) continue;
        const std::string name = opt->get_name();
        out += (out.empty() ? "" : " ") + (opt->get_required() ? name : "[" + name + "]");
    }
    return out;
}

// CLI11 speaks of its own machinery ("At Most 1 required but received 2");
// say instead what is wrong with the command line and how to mend it.
// `optionsEnded` holds the arguments after a "--", where nothing is an option.
std::string explain(const CLI::ParseError &e, const CLI::App &app, const std::vector<std::string> &optionsEnded) {
    const CLI::App *command = activeCommand(app);
    const std::string where = command == &app ? "" : command->get_name() + ": ";
    const std::string hint = helpHint(command, app);
    // The branches below cut names and values out of CLI11's wording, so they depend on its exact
    // phrases. Check them when CLI11 is updated: between returns "" for a phrase it cannot find.
    const std::string what = e.what();

    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
        // Takes the first word after the colon. If that is empty, because the text there begins
        // with a space, the whole rest is used.
        const std::string extra = between(what, ": ", " ");
        const std::string first = extra.empty() ? between(what, ": ", "") : extra;
        const bool operand = std::find(optionsEnded.begin(), optionsEnded.end(), first) != optionsEnded.end();
        // A lone "-" and a negative number such as "-5" are surplus arguments, not unknown
        // options; so is anything after "--".
        if (!operand && !first.empty() && first[0] == '-' && first.size() > 1 &&
            !(first[1] >= '0' && first[1] <= '9')) {
            const std::string guess = nearest(first, flagNames(*command));
            return where + "unknown option " + first.substr(0, first.find('=')) + suggestion(guess) + hint;
        }
        // An unquoted --set Gate In=10 reaches the parser as "Gate" and a stray "In=10", hence the
        // advice on quoting for commands that have --set.
        const bool sets = findOption(command, "--set") != nullptr;
        return where + "one argument too many: '" + first + "' (the command takes " + positionalUsage(command) +
               (sets ? "; quote a value that holds spaces, e.g. --set 'Gate In=10'" : "") + "); " + hint;
    }
    if (dynamic_cast<const CLI::ConversionError *>(&e) != nullptr) {
        // CLI11 has two wordings. "Could not convert: --frames = abc" gives the name "--frames"
        // and the value "abc"; when that leaves the name empty, the form "The value abc is not an
        // allowed value for --frames" is read instead.
        std::string name = between(what, "Could not convert: ", " = ");
        std::string value = between(what, " = ", "");
        if (name.empty()) {
            value = between(what, "The value ", " is not");
            name = between(what, "allowed value for ", "");
        }
        return where + name + " takes " + kindOfValue(findOption(command, name)) + ", not '" + value + "'; " + hint;
    }
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr) {
        const std::string name = what.substr(0, what.find(':'));
        // "--csv: At Most 1 required but received 2" becomes "--csv is given 2 times: give it
        // once".
        if (what.find("At Most") != std::string::npos)
            return where + name + " is given " + between(what, "received ", "") + " times: give it once";
        if (what.find("missing") != std::string::npos)
            return where + name + " needs a value (" + kindOfValue(findOption(command, name)) + "); " + hint;
        return where + what + "; " + hint;
    }
    if (dynamic_cast<const CLI::ExcludesError *>(&e) != nullptr) {
        const std::string a = what.substr(0, what.find(" excludes ")), b = between(what, " excludes ", "");
        return where + a + " and " + b + " say the same thing two ways: give one of them";
    }
    if (dynamic_cast<const CLI::RequiredError *>(&e) != nullptr) {
        // With no command parsed, the thing required is the command itself, so the choices are
        // listed.
        if (command == &app) return "name a command: " + joined(commandNames(app), ", ") + "; " + hint;
        return where + "name the " + between(what, "", " is required") + ": pxhost " + command->get_name() + " " +
               positionalUsage(command) + "; " + hint;
    }
    if (dynamic_cast<const CLI::ValidationError *>(&e) != nullptr) {
        const std::string name = what.substr(0, what.find(':'));
        const std::string value = between(what, "Value ", " not in range");
        const std::string range = between(what, "not in range ", "");
        // Only a range error holds both parts. Other checks, such as the one on --timeout, bring a
        // message of their own, which is passed on whole below.
        if (!value.empty() && !range.empty()) return where + name + " " + value + " is out of range: give " + range;
        return where + what + "; " + hint;
    }
    return where + what + "; " + hint;
}

// Errors CLI11 would not name well: nothing at all, a mistyped command, and
// an option before the command. Returns -1 to go on and parse.
int checkCommandWord(int argc, const char *const *argv, const CLI::App &app) {
    if (argc < 2) {
        // As grep and tar do: no command is a usage error, so that a script
        // whose arguments went missing does not take it for success.
        std::fputs(usageText(app).c_str(), stderr);
        return kExitUsage;
    }
    const std::string word = argv[1];
    const std::vector<std::string> commands = commandNames(app);
    // An empty word is handled as a mistyped command, not as an option.
    if (word.empty() || word[0] != '-') {
        if (std::find(commands.begin(), commands.end(), word) != commands.end()) return -1;
        if (word == "help") { // as git and go take it
            std::fputs(app.help().c_str(), stdout);
            return 0;
        }
        const std::string guess = nearest(word, commands);
        return fail(kExitUsage,
                    "unknown command '" + word + "'" +
                        (guess.empty() ? "; the commands are " + joined(commands, ", ") + "; " : suggestion(guess)) +
                        "see pxhost --help");
    }
    const std::string flag = word.substr(0, word.find('='));
    const std::vector<std::string> own = flagNames(app);
    // The app's own flags are looked up before those of the commands, because --help exists on
    // both and must not be reported as misplaced.
    if (std::find(own.begin(), own.end(), flag) != own.end()) return -1;
    // The first command that has the flag serves as the example, even if others take it too.
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
        const std::vector<std::string> theirs = flagNames(*sub);
        if (std::find(theirs.begin(), theirs.end(), flag) != theirs.end())
            return fail(kExitUsage, flag + " belongs after the command: pxhost " + sub->get_name() + " ... " + flag +
                                        "; see pxhost " + sub->get_name() + " --help");
    }
    const std::string guess = nearest(flag, own);
    return fail(kExitUsage, "unknown option " + flag + suggestion(guess) + "see pxhost --help");
}

} // namespace

// CLI11 keeps a reference to `seconds`, so it must outlive the parse. It is left as it was when
// the option is not given; RenderLimits starts it at 0, meaning no limit.
void addTimeoutOption(CLI::App &cmd, double &seconds) {
    cmd.add_option("--timeout", seconds,
                   "Stop the module after SECONDS of wall time (it is killed, nothing is written, exit 1); no limit "
                   "by default")
        ->type_name("SECONDS")
        ->check([](const std::string &text) -> std::string {
            const auto value = parseReal(text);
            // The finite test also refuses NaN, which would pass the comparison with 0.
            if (!value || !std::isfinite(*value) || *value <= 0)
                return "takes a number of seconds above 0, e.g. --timeout 30";
            // An empty string tells CLI11 that the value is accepted.
            return "";
        });
}

int runCli(int argc, const char *const *argv, void (*registerCommands)(CLI::App &)) {
    CLI::App app{"pxhost: loads a module library (.pxp) and drives it as the host does, without the host.", "pxhost"};
    // Exactly one command: neither none nor two in a row.
    app.require_subcommand(1);
    // Module paths start with '/' on POSIX systems and may on Windows too
    // (Wine's view of a Unix path): never read them as "/option".
    app.allow_windows_style_options(false);
    app.set_help_all_flag("--help-all", "Help for every subcommand");
    app.set_version_flag("--version", versionText, "The version, the build and the module framework version");
    app.footer("Exit status: 0 done; 1 the module failed while running; 2 bad input (file, flag, value);\n"
               "3 the render finished but its output is unsound (NaN or infinite samples, writes outside\n"
               "the module's frames; with --strict, also a status its samples belie or a sleep while\n"
               "its buffer moves): the files are written and a warning says why.");
    if (registerCommands != nullptr) registerCommands(app);

    // What was printed is the command's work (the help and the version
    // too): a standard output that could not take it is a failure, as it
    // is for cat. (The failed write may lie far back, so errno no longer
    // says why.)
    auto written = [](int status) {
        // std::cout is flushed first so that its bytes have reached stdout when that is flushed.
        // The stream's error flag stays set after an earlier failed write, even if this last flush
        // succeeds.
        std::cout.flush();
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout)
            return fail(kExitRunFailure,
                        "standard output: cannot write the results (a full disk, or a reader that went away)");
        return status;
    };
    // Any status from 0 up is final; -1 hands the arguments to CLI11.
    if (const int status = checkCommandWord(argc, argv, app); status >= 0) return status;
    try {
        // The command runs inside this call, from its callback, so the handlers below catch its
        // failures as well as parse errors.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return written(app.exit(e));
    } catch (const CLI::CallForAllHelp &e) {
        return written(app.exit(e));
    } catch (const CLI::CallForVersion &) {
        std::printf("%s\n", versionText().c_str());
        return written(0);
    } catch (const CLI::ParseError &e) {
        // The help and version requests are ParseErrors too, so their handlers must stand before
        // this one. Whatever else carries exit code 0 is also treated as a success.
        if (e.get_exit_code() == 0) return written(app.exit(e));
        std::vector<std::string> optionsEnded;
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]) == "--") {
                // Only the first "--" ends the options; a later one is an ordinary argument. If it
                // is the last word, the list is empty.
                optionsEnded.assign(argv + i + 1, argv + argc);
                break;
            }
        return fail(kExitUsage, explain(e, app, optionsEnded));
    } catch (const UsageError &e) {
        return fail(kExitUsage, e.what());
    } catch (const LoadError &e) {
        return fail(kExitUsage, e.what());
    } catch (const RunError &e) {
        return fail(kExitRunFailure, e.what());
    } catch (const UnsoundOutput &e) {
        // The output exists and is kept, so this is a warning with a status of its own and not a
        // failed run.
        warn(e.what());
        return kExitUnsound;
    } catch (const HostError &e) {
        return fail(kExitRunFailure, std::string("module failed: ") + e.what());
    } catch (const std::bad_alloc &) {
        // Must come before std::exception, its base class, which would otherwise take it.
        return fail(kExitRunFailure, "out of memory");
    } catch (const std::exception &e) {
        return fail(kExitRunFailure, e.what());
    }
    return written(0);
}

} // namespace pxhost::cli
