// The rules every JSON file pxhost reads is held to, beyond JSON's grammar,
// so that the file means what it says and a hostile one cannot hurt:
// - no NUL byte in the text, and no UTF-16 (an editor's slip);
// - no \u0000 in a string: a file name or a pin name would end there, and
//   what follows would be read by nobody;
// - no key given twice in an object: the parser would keep the last, and
//   the first would be dropped without a word;
// - no nesting deeper than kMaxJsonDepth: a value nested without end would
//   take every copy and print of it as deep into the stack.
// Each fault is one line, "FILE: /json/path: what".
#ifndef PXHOST_SCENARIO_JSON_READER_H
#define PXHOST_SCENARIO_JSON_READER_H

#include <string>

#include <nlohmann/json.hpp>

namespace pxhost::scenario {

// Far deeper than any file pxhost reads goes (a patch's event is 5 deep).
constexpr size_t kMaxJsonDepth = 32;

// The bytes before they are parsed. `kind` names the file ("scenario").
void checkJsonBytes(const std::string &text, const std::string &source, const std::string &kind);

// The parser's complaint in one short line, without the library's prefix.
[[noreturn]] void refuseJsonSyntax(const std::string &source, const nlohmann::detail::exception &e);

// A key or a string value at `pointer`: refused when it holds \u0000.
void refuseNul(const std::string &text, const std::string &source, const std::string &pointer);

// `parent` + "/" + the key escaped (RFC 6901) and, for a message, short
// whatever the key's length.
std::string jsonPointer(const std::string &parent, const std::string &key);

// The whole document by these rules; throws UsageError.
nlohmann::json readJsonDocument(const std::string &text, const std::string &source, const std::string &kind);

// Whether the text is one JSON object with `key` among its own keys, the
// text read but nothing of it kept; false for text that is no JSON.
bool jsonObjectHasKey(const std::string &text, const std::string &key);

} // namespace pxhost::scenario

#endif
