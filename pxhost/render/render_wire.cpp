/*
 * Turns a render's description and its facts into one string of bytes each, and back. A Writer
 * appends fields with no names or tags between them, and a Reader walks the same bytes with a
 * pointer, so the format is nothing but the order and the types of the calls. Each encode has a
 * decode that must ask for the same types in the same order: a field added to one goes to the same
 * place in the other. Reads are checked against the bytes left, and a shortfall ends in a
 * RunError.
 */
#include "pxhost/render/render_wire.h"

#include <cstring>
#include <type_traits>

#include "pxhost/core/errors.h"

namespace pxhost::render::wire {

using output::ChannelStats;
using output::RenderFacts;
using output::RenderInfo;
using scenario::PinValue;
using scenario::RenderSettings;
using scenario::ResolvedEvent;

namespace {

class Writer {
public:
    // The width written is that of the argument's declared type, so a field that goes from int32_t
    // to int64_t needs the same change in its Reader call. The assertion keeps out types such as
    // std::string, whose own bytes are no use without the memory they point to.
    template <typename T> void plain(const T &value) {
        static_assert(std::is_trivially_copyable_v<T>);
        m_bytes.append(reinterpret_cast<const char *>(&value), sizeof value);
    }
    // The length goes first, in 8 bytes, and no terminator follows: "abc" takes 11 bytes, and a
    // NUL inside the text survives.
    void text(const std::string &s) {
        plain(static_cast<uint64_t>(s.size()));
        m_bytes += s;
    }
    // The count is in elements, not bytes: three int32_t take 8 + 12 = 20 bytes.
    template <typename T> void plainList(const std::vector<T> &list) {
        static_assert(std::is_trivially_copyable_v<T>);
        plain(static_cast<uint64_t>(list.size()));
        // An empty vector's data() may be null, so nothing is appended for one.
        if (!list.empty()) m_bytes.append(reinterpret_cast<const char *>(list.data()), list.size() * sizeof(T));
    }
    void texts(const std::vector<std::string> &list) {
        plain(static_cast<uint64_t>(list.size()));
        for (const std::string &s : list) text(s);
    }
    // Moves the bytes out, so this is the last call on a Writer.
    std::string take() { return std::move(m_bytes); }

private:
    std::string m_bytes;
};

class Reader {
public:
    // Keeps pointers into the caller's bytes, which must outlive the Reader; what it returns are
    // copies.
    Reader(const char *data, size_t size) : m_p(data), m_end(data + size) {}
    template <typename T> T plain() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        take(&value, sizeof value);
        return value;
    }
    std::string text() {
        // The length is checked before the string is made, so a false one cannot ask for a huge
        // allocation.
        const auto n = count(1);
        std::string s(n, '\0');
        take(s.data(), n);
        return s;
    }
    template <typename T> std::vector<T> plainList() {
        std::vector<T> list(count(sizeof(T)));
        if (!list.empty()) take(list.data(), list.size() * sizeof(T));
        return list;
    }
    std::vector<std::string> texts() {
        // An element takes at least the 8 bytes of its own length, which bounds the list: 80 bytes
        // left allow at most 10 strings.
        std::vector<std::string> list(count(sizeof(uint64_t)));
        for (std::string &s : list) s = text();
        return list;
    }
    // Reads a count and checks that so many elements of at least `each` bytes can still follow. It
    // divides the bytes left, because n * each could overflow: with 20 bytes left and `each` 8, a
    // count of 2 passes and 3 throws.
    size_t count(size_t each) {
        const auto n = plain<uint64_t>();
        if (n > static_cast<uint64_t>(m_end - m_p) / each) broken();
        return static_cast<size_t>(n);
    }

private:
    [[noreturn]] static void broken() { throw RunError("the render's child sent a record that ends early"); }
    void take(void *to, size_t n) {
        // Compares sizes, since forming m_p + n first could point outside the buffer.
        if (n > static_cast<size_t>(m_end - m_p)) broken();
        std::memcpy(to, m_p, n);
        m_p += n;
    }
    // The next unread byte; take() alone moves it, and not beyond m_end.
    const char *m_p;
    const char *m_end;
};

// getPin reads these fields back in this order.
void put(Writer &w, const PinInfo &pin) {
    w.plain(pin.index);
    w.plain(pin.description);
    w.plain(pin.repeated);
    w.plain(pin.direction);
    w.plain(pin.datatype);
    w.plain(pin.flags);
    w.text(pin.name);
    w.text(pin.defaultText);
    w.text(pin.typeDetail);
    w.plain(pin.hasTypeDetail);
    w.plain(pin.unit);
}

PinInfo getPin(Reader &r) {
    PinInfo pin;
    pin.index = r.plain<int32_t>();
    pin.description = r.plain<int32_t>();
    pin.repeated = r.plain<bool>();
    pin.direction = r.plain<int32_t>();
    pin.datatype = r.plain<int32_t>();
    pin.flags = r.plain<int32_t>();
    pin.name = r.text();
    pin.defaultText = r.text();
    pin.typeDetail = r.text();
    pin.hasTypeDetail = r.plain<bool>();
    pin.unit = r.plain<int32_t>();
    return pin;
}

} // namespace

std::string encode(const RenderInfo &info) {
    Writer w;
    w.text(info.moduleName);
    w.text(info.scenarioName);
    // Travels as one block of memory, so a string or vector added to the settings would stop the
    // build at the assertion in plain().
    w.plain(info.settings);
    w.texts(info.outputNames);
    w.text(info.gateName);
    // An event holds a string and cannot go through plainList, so the count is followed by the
    // events field by field.
    w.plain(static_cast<uint64_t>(info.events.size()));
    for (const ResolvedEvent &e : info.events) {
        w.plain(e.frame);
        w.plain(e.value);
        w.text(e.label);
    }
    w.plain(static_cast<uint64_t>(info.pins.size()));
    for (const PinInfo &pin : info.pins) put(w, pin);
    w.plainList(info.startValues);
    w.texts(info.instanceNames);
    return w.take();
}

RenderInfo decodeInfo(const char *data, size_t size) {
    Reader r(data, size);
    RenderInfo info;
    info.moduleName = r.text();
    info.scenarioName = r.text();
    info.settings = r.plain<RenderSettings>();
    info.outputNames = r.texts();
    info.gateName = r.text();
    // The 8 bytes of the frame are a lower bound for an event; its value and label are checked as
    // they are read.
    info.events.resize(r.count(sizeof(uint64_t)));
    for (ResolvedEvent &e : info.events) {
        e.frame = r.plain<uint64_t>();
        e.value = r.plain<PinValue>();
        e.label = r.text();
    }
    // Again a lower bound: a pin begins with its 4-byte index.
    info.pins.resize(r.count(sizeof(int32_t)));
    for (PinInfo &pin : info.pins) pin = getPin(r);
    info.startValues = r.plainList<PinValue>();
    info.instanceNames = r.texts();
    return info;
}

std::string encode(const RenderFacts &facts) {
    Writer w;
    w.plainList(facts.announcements);
    w.plainList(facts.outputPins);
    w.plain(facts.sleepRequests);
    w.plain(facts.movingSleeps);
    w.plain(static_cast<uint64_t>(facts.asleep.size()));
    for (const auto &[from, to] : facts.asleep) {
        w.plain(from);
        w.plain(to);
    }
    w.plain(facts.annotated);
    w.plain(facts.annotationsMatch);
    w.plain(facts.annotationsPartAt);
    w.plain(facts.annotationsPin);
    w.plainList(facts.annotations);
    w.text(facts.annotationWords.noun);
    w.text(facts.annotationWords.hold);
    w.text(facts.annotationWords.holdLegend);
    w.text(facts.annotationWords.modelName);
    w.plain(facts.loopsAndTriggers.marked);
    w.plainList(facts.loopsAndTriggers.triggerPins);
    w.plainList(facts.loopsAndTriggers.loops);
    w.plainList(facts.loopsAndTriggers.wraps);
    w.plainList(facts.loopsAndTriggers.triggers);
    w.plainList(facts.stats);
    w.texts(facts.warnings);
    w.texts(facts.strictWarnings);
    w.plainList(facts.lies);
    w.text(facts.unsound);
    return w.take();
}

RenderFacts decodeFacts(const char *data, size_t size) {
    Reader r(data, size);
    RenderFacts facts;
    facts.announcements = r.plainList<Instance::Announcement>();
    facts.outputPins = r.plainList<int32_t>();
    facts.sleepRequests = r.plain<uint64_t>();
    facts.movingSleeps = r.plain<uint64_t>();
    // An entry is two 8-byte values, so the bound here is exact: 16 bytes.
    facts.asleep.resize(r.count(2 * sizeof(uint64_t)));
    for (auto &[from, to] : facts.asleep) {
        from = r.plain<uint64_t>();
        to = r.plain<uint64_t>();
    }
    facts.annotated = r.plain<bool>();
    facts.annotationsMatch = r.plain<bool>();
    facts.annotationsPartAt = r.plain<uint64_t>();
    facts.annotationsPin = r.plain<int32_t>();
    facts.annotations = r.plainList<model::Annotation>();
    facts.annotationWords.noun = r.text();
    facts.annotationWords.hold = r.text();
    facts.annotationWords.holdLegend = r.text();
    facts.annotationWords.modelName = r.text();
    facts.loopsAndTriggers.marked = r.plain<bool>();
    facts.loopsAndTriggers.triggerPins = r.plainList<int32_t>();
    facts.loopsAndTriggers.loops = r.plainList<model::LoopMark>();
    facts.loopsAndTriggers.wraps = r.plainList<uint64_t>();
    facts.loopsAndTriggers.triggers = r.plainList<model::TriggerMark>();
    facts.stats = r.plainList<ChannelStats>();
    facts.warnings = r.texts();
    facts.strictWarnings = r.texts();
    facts.lies = r.plainList<StatusTruth::Lie>();
    facts.unsound = r.text();
    return facts;
}

} // namespace pxhost::render::wire
