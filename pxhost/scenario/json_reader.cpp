/*
 * Parses JSON text into a document under rules stricter than the grammar, and reports a breach as
 * a UsageError that names the source. The raw bytes are checked first; then the library's SAX
 * parser calls a DocumentReader, which keeps a stack of the open containers and puts each value
 * into the innermost one. The same stack gives the JSON pointer for messages. To look for a single
 * key, the parser drives a second handler that tracks depth and stores no values.
 */
#include "pxhost/scenario/json_reader.h"

#include <set>
#include <vector>

#include "pxhost/core/errors.h"
#include "pxhost/core/pin_text.h"

namespace pxhost::scenario {
namespace {

using nlohmann::json;

// An empty pointer means the document's root and is shown as "/".
[[noreturn]] void failAt(const std::string &source, const std::string &pointer, const std::string &what) {
    throw UsageError(source + ": " + (pointer.empty() ? "/" : pointer) + ": " + what);
}

// Builds the document as it is parsed, each value checked where it stands.
class DocumentReader final : public nlohmann::json_sax<json> {
public:
    // Both strings are kept by reference and must outlive the reader.
    DocumentReader(const std::string &source, const std::string &kind) : m_source(source), m_kind(kind) {}

    json take() { return std::move(m_root); }

    bool null() override { return place(json(nullptr)); }
    bool boolean(bool v) override { return place(json(v)); }
    bool number_integer(number_integer_t v) override { return place(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return place(json(v)); }
    bool number_float(number_float_t v, const string_t &) override { return place(json(v)); }
    bool string(string_t &v) override {
        // Checked before the value is moved from and placed, while childPointer() still names the
        // place it is about to take.
        refuseNul(v, m_source, childPointer());
        return place(json(std::move(v)));
    }
    // The interface demands this one; JSON text has no binary values.
    bool binary(binary_t &) override { return place(json::binary({})); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override {
        // The container was filled in place inside its parent, so closing it just drops its level.
        m_stack.pop_back();
        return true;
    }
    bool end_array() override {
        m_stack.pop_back();
        return true;
    }
    bool key(string_t &k) override {
        Level &top = m_stack.back();
        // Built from `k`, because m_key still holds the key before this one.
        const std::string p = jsonPointer(top.pointer, k);
        refuseNul(k, m_source, p);
        // The set belongs to one level: {"a":{"a":1}} passes, while {"a":1,"a":2} fails at /a.
        if (!top.keys.insert(k).second) failAt(m_source, p, "given twice");
        // Waits for the value that follows. If that is an object, its own keys overwrite m_key,
        // which does no harm: open() has put this key into the new level's pointer by then.
        m_key = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) override {
        // Does not return, so the handler needs no result here.
        refuseJsonSyntax(m_source, e);
    }

private:
    struct Level {
        // Points into the parent container's storage. It stays valid because the parent gets no
        // new element until this level is popped.
        json *value;
        std::string pointer;
        std::set<std::string> keys; // an object's, so far
        size_t items = 0;           // an array's, so far
    };

    // Where the next value will stand: in an array at /events that has two items so far,
    // /events/2. Call it before put(), which raises the count.
    std::string childPointer() const {
        if (m_stack.empty()) return "";
        const Level &top = m_stack.back();
        return top.value->is_array() ? top.pointer + "/" + std::to_string(top.items) : jsonPointer(top.pointer, m_key);
    }
    // Returns the address at which the value came to rest, which open() needs for the new level.
    json *put(json v) {
        if (m_stack.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        Level &top = m_stack.back();
        if (top.value->is_array()) {
            ++top.items;
            top.value->push_back(std::move(v));
            return &top.value->back();
        }
        // This adds a new entry, since key() has refused a repeated one.
        json &slot = (*top.value)[m_key];
        slot = std::move(v);
        return &slot;
    }
    bool place(json v) {
        put(std::move(v));
        return true;
    }
    bool open(json container) {
        std::string pointer = childPointer();
        // The stack holds the containers already open, so with a limit of 32 the 32nd still opens
        // and the 33rd is refused, before it is stored.
        if (m_stack.size() >= kMaxJsonDepth)
            failAt(m_source, pointer,
                   "nested more than " + std::to_string(kMaxJsonDepth) + " levels deep, far deeper than any " + m_kind +
                       " goes");
        json *at = put(std::move(container));
        m_stack.push_back({at, std::move(pointer), {}, 0});
        return true;
    }

    const std::string &m_source;
    const std::string &m_kind;
    json m_root;
    std::vector<Level> m_stack;
    std::string m_key;
};

// Notes the keys of the outermost object and keeps nothing.
class TopKeyFinder final : public nlohmann::json_sax<json> {
public:
    explicit TopKeyFinder(const std::string &key) : m_key(key) {}
    bool found() const { return m_object && m_found; }

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t &) override { return value(); }
    bool string(string_t &) override { return value(); }
    bool binary(binary_t &) override { return value(); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t &k) override {
        // Depth 1 is directly inside the outermost container: in {"a":{"b":1}} the key "b" comes
        // at depth 2 and does not count.
        if (m_depth == 1 && k == m_key) m_found = true;
        return true;
    }
    // Stops the parser and makes sax_parse return false; nothing is thrown, as text that is no
    // JSON is an ordinary answer here.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

private:
    bool value() { return true; }
    bool open(bool object) {
        // The depth before the increment is 0 for the outermost container alone, so inner ones
        // leave m_object as it is.
        if (m_depth++ == 0) m_object = object;
        return true;
    }
    bool close() {
        --m_depth;
        return true;
    }

    const std::string &m_key;
    size_t m_depth = 0;
    bool m_object = false;
    bool m_found = false;
};

} // namespace

void checkJsonBytes(const std::string &text, const std::string &source, const std::string &kind) {
    // An editor on Windows may save JSON as UTF-16, which reads as a broken
    // first byte; say what it is.
    const auto first = [&](size_t i) { return text.size() > i ? static_cast<unsigned char>(text[i]) : 0u; };
    // Without a byte-order mark, UTF-16 of JSON's ASCII puts a zero byte
    // beside every character: "{" then 0, or 0 then "{".
    const bool utf16 = (first(0) == 0xff && first(1) == 0xfe) || (first(0) == 0xfe && first(1) == 0xff) ||
                       (text.size() >= 2 && (first(0) == 0) != (first(1) == 0));
    // Exactly one of the first two bytes must be zero for the guess without a mark; a text that
    // starts with two zero bytes goes on to the NUL check.
    if (utf16) throw UsageError(source + ": the file is UTF-16 text, not UTF-8: save it as UTF-8");
    // JSON text holds no NUL byte (a string writes it as \u0000), and the
    // parser would take one for the end of the text and ignore what follows.
    if (const size_t nul = text.find('\0'); nul != std::string::npos)
        throw UsageError(
            source + ": byte " + std::to_string(nul + 1) + " is a NUL byte (0x00): a " + kind + " is JSON text" +
            (text.find_first_not_of('\0') == std::string::npos ? ", and this file holds nothing but NUL bytes" : ""));
}

void refuseJsonSyntax(const std::string &source, const nlohmann::detail::exception &e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix; the
    // rest quotes the last token read, which can be any length.
    std::string what = e.what();
    // rfind from position 0 matches at the very start or not at all, so a message without the
    // prefix keeps a "] " of its own.
    if (const size_t close = what.find("] "); what.rfind("[json.", 0) == 0 && close != std::string::npos)
        what = what.substr(close + 2);
    if (what.size() > 200) {
        const std::string q = quote(what, 200);
        // Cuts off the quotation marks, as the text goes bare into the message.
        what = q.substr(1, q.size() - 2);
    }
    throw UsageError(source + ": not valid JSON: " + what);
}

void refuseNul(const std::string &text, const std::string &source, const std::string &pointer) {
    if (const size_t nul = text.find('\0'); nul != std::string::npos)
        failAt(source, pointer, quote(text) + " holds a NUL character (\\u0000), which no name or file name may hold");
}

// Escaping character by character keeps the "~" of a fresh "~1" from being escaped again: a/b~c
// becomes a~1b~0c.
std::string jsonPointer(const std::string &parent, const std::string &key) {
    std::string token;
    for (const char c : key) {
        if (c == '~') token += "~0";
        else if (c == '/') token += "~1";
        else token += c;
    }
    const std::string q = quote(token);
    return parent + "/" + q.substr(1, q.size() - 2);
}

json readJsonDocument(const std::string &text, const std::string &source, const std::string &kind) {
    checkJsonBytes(text, source, kind);
    DocumentReader reader(source, kind);
    // The result needs no test: the handler's callbacks return true or throw, so the next line is
    // reached only when the whole text was parsed.
    json::sax_parse(text, &reader);
    return reader.take();
}

bool jsonObjectHasKey(const std::string &text, const std::string &key) {
    TopKeyFinder finder(key);
    // A key that was found still gives false when the text breaks off later, as in {"a":1 without
    // its closing brace.
    return json::sax_parse(text, &finder) && finder.found();
}

} // namespace pxhost::scenario
