// Reading the texts of pin descriptions and what users write about pins:
// names, numbers and enum lists.
#ifndef PXHOST_CORE_PIN_TEXT_H
#define PXHOST_CORE_PIN_TEXT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pxhost {

std::string trim(const std::string &text); // surrounding white space removed
std::string lower(std::string text);       // ASCII letters only

// The whole text as a number: surrounding white space and one sign ('+' or
// '-', not both) allowed, nothing else around it. `outOfRange`, when given,
// tells a number too large for T from no number at all. A real number too
// small for a double is read as the zero it rounds to, and `tooSmall` says so.
std::optional<int64_t> parseInteger(const std::string &text, bool *outOfRange = nullptr);
std::optional<double> parseReal(const std::string &text, bool *outOfRange = nullptr, bool *tooSmall = nullptr);

// Text a user gave, for a one-line message: in double quotes, control bytes
// as \xHH, and cut after `limit` bytes (at a character boundary) with "..."
// so that a value of any size stays a short line.
std::string quote(const std::string &text, size_t limit = 64);

// One line of plain text: a line break would read as two faults, and a
// terminal's control bytes (from a file name or a module's text) would act
// on the terminal; line breaks become spaces, other control bytes \xNN.
std::string oneLine(const std::string &text);

// A file or module name for a message: whole when it is short, else its
// start and its end around "..." (at character boundaries), so that a name
// of any length gives a short line and still shows where it leads.
std::string shortName(const std::string &text, size_t limit = 160);

// One item of an enum pin's list, e.g. "Off=0".
struct EnumChoice {
    std::string label;
    int32_t value = 0;
};

// Parses "Off=0,1=1 (Env off),...": the integer side of an item is its
// value, the other its label; an item without one takes the next integer.
std::vector<EnumChoice> parseEnumList(const std::string &typeDetail);

} // namespace pxhost

#endif
