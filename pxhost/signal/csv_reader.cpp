// pxhost's own CSV read back: "frame,time (s),NAME (sample; 1.0 = 10 V),...",
// one row a frame. Values are read exactly (from_chars, and NaNs with their
// sign and payload as pxhost writes them), so a CSV pxhost wrote comes back
// bit for bit. The rate is found from the time column: each row's time is
// rounded to its decimals, so each row bounds the rate from both sides.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include "pxhost/core/errors.h"
#include "pxhost/core/units.h"
#include "pxhost/scenario/nearest_name.h"
#include "pxhost/signal/file_readers.h"

namespace pxhost::signal {
namespace {

constexpr size_t kReadBytes = 1 << 20;
// Keeps a file without newlines from being gathered whole into one string.
constexpr size_t kLongestLine = 1 << 20;

// Lines of a file through one buffer, allocated once.
class LineReader {
public:
    LineReader(std::FILE *f) : m_file(f), m_buffer(kReadBytes) {}
    // From the file's start again.
    void rewind(const std::string &name) {
        if (std::fseek(m_file, 0, SEEK_SET) != 0)
            throw UsageError(name + ": cannot read the file again: " + std::strerror(errno));
        m_at = m_end = 0;
    }

    // The next line without its end ("\n" or "\r\n"); false at the end.
    bool next(std::string &line, const std::string &name) {
        line.clear();
        for (;;) {
            // The buffer is refilled only once it is used up, so a line that crosses two reads is
            // put together by the appends of several rounds.
            if (m_at == m_end) {
                m_at = 0;
                m_end = std::fread(m_buffer.data(), 1, m_buffer.size(), m_file);
                if (m_end == 0) {
                    // fread returns 0 at the end and on an error alike; ferror tells them apart,
                    // so that a failed read does not pass for a short file.
                    if (std::ferror(m_file)) throw UsageError(name + ": cannot read the file: " + std::strerror(errno));
                    // A last line without a newline still counts: "a\nb" gives "a", then "b", then
                    // false.
                    return !line.empty();
                }
            }
            const char *begin = m_buffer.data() + m_at;
            const auto *newline = static_cast<const char *>(std::memchr(begin, '\n', m_end - m_at));
            const size_t n = newline != nullptr ? static_cast<size_t>(newline - begin) : m_end - m_at;
            // Tested before the append, so the line never grows past the limit.
            if (line.size() + n > kLongestLine)
                throw UsageError(name + ": a line longer than " + std::to_string(kLongestLine >> 20) +
                                 " MB: not a CSV pxhost wrote");
            line.append(begin, n);
            m_at += n;
            if (newline != nullptr) {
                ++m_at;
                // Taken from the gathered line rather than the buffer, so it also works when "\r"
                // and "\n" came in different reads.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
        }
    }

private:
    std::FILE *m_file;
    std::vector<char> m_buffer;
    size_t m_at = 0, m_end = 0;
};

// The header's fields, quotes undone as pxhost writes them.
std::vector<std::string> headerFields(const std::string &line) {
    // Starts with one field and adds one at each comma outside quotes, so "a,b," gives three, the
    // last empty.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one quote character; the extra ++i steps
            // over its second half.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') fields.back() += '"', ++i;
            else if (c == '"') quoted = false;
            else fields.back() += c;
        } else if (c == '"') quoted = true;
        else if (c == ',') fields.emplace_back();
        else fields.back() += c;
    }
    return fields;
}

// A sample as pxhost's CSV writes it: the shortest round-trip text, inf,
// -inf, nan, -nan, nan(0xPAYLOAD).
bool readSample(const char *begin, const char *end, float &value) {
    const char *p = begin;
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    if (end - p >= 3 && std::memcmp(p, "nan", 3) == 0) {
        p += 3;
        // The quiet bit alone, which is what a bare "nan" stands for: "-nan" becomes 0xFFC00000.
        uint32_t payload = 0x00400000u;
        if (p != end) {
            if (end - p < 5 || std::memcmp(p, "(0x", 3) != 0 || end[-1] != ')') return false;
            const auto r = std::from_chars(p + 3, end - 1, payload, 16);
            // A payload of 0 would make the bits of infinity, and one above 0x007FFFFF would run
            // into the exponent and sign.
            if (r.ec != std::errc() || r.ptr != end - 1 || payload == 0 || payload > 0x007FFFFFu) return false;
        }
        value = std::bit_cast<float>((negative ? 0x80000000u : 0u) | 0x7F800000u | payload);
        return true;
    }
    // Starts again from begin, since from_chars reads the minus sign itself, as it does inf.
    const auto r = std::from_chars(begin, end, value);
    if (r.ptr != end) return false;
    // from_chars reports a number too small for a float as out of range and leaves value
    // untouched. Read as a double and then narrowed, 1e-50 comes back as 0.
    if (r.ec == std::errc::result_out_of_range) {
        double wide = 0.0;
        const auto w = std::from_chars(begin, end, wide);
        if (w.ptr != end) return false;
        value = static_cast<float>(wide);
        return true;
    }
    return r.ec == std::errc();
}

// Half a unit of the last decimal of a time written with `decimals` of them.
double halfUnit(size_t decimals) {
    // Three decimals give 0.0005. The loop stops once h has sunk to 0, so a very long run of
    // decimals costs no more.
    double h = 0.5;
    for (size_t i = 0; i < decimals && h > 0.0; ++i) h /= 10.0;
    return h;
}

// The rows' bounds are widened by this much for the rounding of their
// quotients.
constexpr double kSlack = 1e-12;
// The rates a render runs at: its rate is a normal 32-bit float, at most
// 10 MHz.
constexpr double kLowestRate = static_cast<double>(std::numeric_limits<float>::min());
constexpr double kHighestRate = 10000000.0;

// The order is the preference: where several fit, the first is taken, so bounds of 40000 to 50000
// give 44100 and not 48000.
constexpr double kCommonRates[] = {44100, 48000, 96000, 88200, 192000, 176400, 32000, 22050, 24000, 16000, 11025, 8000};

} // namespace

namespace {

// The rows of the CSV, each checked as it is read: its frame, its time
// (which bounds the rate), its fields, its value in the column.
class CsvReader final : public ChannelReader {
public:
    CsvReader(InputFile file, std::string name)
        : m_file(std::move(file)), m_name(std::move(name)), m_lines(m_file.get()) {}

    // The header: the columns and which one is read.
    void begin(const std::string &channel) {
        const std::string &name = m_name;
        std::string &line = m_line;
        if (!m_lines.next(line, name)) throw UsageError(name + ": the file is empty; pxhost reads the CSV it writes");
        const std::vector<std::string> fields = headerFields(line);
        if (fields.size() < 2 || fields[0] != "frame" || fields[1] != "time (s)")
            throw UsageError(name + ": not a CSV pxhost wrote: its header does not begin with \"frame,time (s)\"");
        const std::string unit = " (sample; 1.0 = " + formatVolts(1.0f) + " V)";
        std::vector<std::string> columns;
        for (size_t i = 2; i < fields.size(); ++i) {
            const std::string &f = fields[i];
            if (f.size() <= unit.size() || f.compare(f.size() - unit.size(), unit.size(), unit) != 0)
                throw UsageError(name + ": its column \"" + f +
                                 "\" is not in sample values: pxhost's CSV names a column "
                                 "\"NAME" +
                                 unit + "\"");
            columns.push_back(f.substr(0, f.size() - unit.size()));
        }
        if (columns.empty()) throw UsageError(name + ": the CSV has no signal column after frame and time");

        const auto count = static_cast<int>(columns.size());
        int index = -1;
        if (channel.empty()) index = 0;
        for (int i = 0; i < count && index < 0; ++i)
            if (columns[static_cast<size_t>(i)] == channel) index = i;
        // Two columns of one name: which one is meant only its number says.
        for (int i = index + 1; index >= 0 && !channel.empty() && i < count; ++i)
            if (columns[static_cast<size_t>(i)] == channel)
                throw UsageError(name + ": columns " + std::to_string(index + 1) + " and " + std::to_string(i + 1) +
                                 " are both called \"" + channel + "\": name the one meant by its number (" + name +
                                 "#" + std::to_string(index + 1) + ")");
        if (index < 0 && channel.find_first_not_of("0123456789") == std::string::npos)
            index = numberedChannel(name, channel, count);
        if (index < 0) {
            std::string list;
            for (const std::string &c : columns) list += (list.empty() ? "" : ", ") + ("\"" + c + "\"");
            const std::string near = scenario::nearestName(channel, columns);
            throw UsageError(name + ": no column is called \"" + channel + "\"" +
                             (near.empty() ? "" : "; did you mean \"" + near + "\"?") + " (its " +
                             std::to_string(count) + (count == 1 ? " signal column: " : " signal columns: ") + list +
                             ", or a number from 1)");
        }
        m_field = static_cast<size_t>(index) + 2;
        m_fields = fields.size();
        channels = count;
    }

    // Every row up to `keepAtMost` read once, for the rate and to refuse a
    // bad row before the render; then back to the first row.
    void scan(uint64_t keepAtMost, double renderRate) {
        float value = 0.0f;
        while (m_row < keepAtMost && row(value)) {}
        frames = m_row;
        rate = rateFromTimes(renderRate);
        // Only a rate a render can run at is one pxhost wrote: a time of
        // 1e300 s at frame 1 is no file's.
        if (!(rate >= kLowestRate && rate <= kHighestRate))
            throw UsageError(m_name + ": its time column gives a rate of " + rateText(rate) +
                             ", which no render runs at (" + rateText(kLowestRate) + " to " + rateText(kHighestRate) +
                             ")");
        m_lines.rewind(m_name);
        if (!m_lines.next(m_line, m_name)) throw UsageError(m_name + ": the file changed while it was read");
        m_row = 0;
    }

    size_t read(float *out, size_t n) override {
        size_t done = 0;
        while (done < n && m_row < frames) {
            if (!row(out[done]))
                throw UsageError(m_name + ": the file ended at row " + std::to_string(m_row + 1) + " of " +
                                 std::to_string(frames) + " while its samples were read (did it change?)");
            ++done;
        }
        return done;
    }
    int descriptor() const override { return fileno(m_file.get()); }

private:
    // The next row's value; false at the end of the file.
    bool row(float &value) {
        std::string &line = m_line;
        if (!m_lines.next(line, m_name)) return false;
        const uint64_t row = m_row;
        const std::string where = m_name + ": line " + std::to_string(row + 2) + ": ";
        const char *p = line.data(), *end = line.data() + line.size();
        // frame
        uint64_t frame = 0;
        auto r = std::from_chars(p, end, frame);
        if (r.ec != std::errc() || r.ptr == end || *r.ptr != ',')
            throw UsageError(where + "no frame number at its start");
        if (frame != row)
            throw UsageError(where + "frame " + std::to_string(frame) + " where frame " + std::to_string(row) +
                             " belongs: the rows of pxhost's CSV count every frame from 0");
        p = r.ptr + 1;
        // time
        const char *timeEnd = static_cast<const char *>(std::memchr(p, ',', static_cast<size_t>(end - p)));
        if (timeEnd == nullptr) throw UsageError(where + "no time and no value");
        double time = 0.0;
        const auto t = std::from_chars(p, timeEnd, time);
        if (t.ec != std::errc() || t.ptr != timeEnd || !(time >= 0.0) || !std::isfinite(time))
            throw UsageError(where + "the time \"" + std::string(p, timeEnd) + "\" is no number of seconds");
        const char *dot = static_cast<const char *>(std::memchr(p, '.', static_cast<size_t>(timeEnd - p)));
        const double h = halfUnit(dot == nullptr ? 0 : static_cast<size_t>(timeEnd - dot - 1));
        if (row > 0) {
            const auto n = static_cast<double>(row);
            m_low = std::max(m_low, n / (time + h));
            if (time > h) m_high = std::min(m_high, n / (time - h));
            // A row pxhost wrote allows the rate it was written at, so rows
            // whose bounds part allow none: their times are not a render's.
            if (m_low * (1.0 - kSlack) > m_high * (1.0 + kSlack))
                throw UsageError(where + "the time " + std::string(p, timeEnd) +
                                 " s fits no rate that the rows before it allow");
        }
        // the column's value
        const auto fieldsHere = static_cast<size_t>(std::count(line.begin(), line.end(), ',')) + 1;
        if (fieldsHere != m_fields)
            throw UsageError(where + std::to_string(fieldsHere) + " fields where the header has " +
                             std::to_string(m_fields));
        const char *v = timeEnd + 1;
        for (size_t at = 2; at < m_field; ++at)
            v = static_cast<const char *>(std::memchr(v, ',', static_cast<size_t>(end - v))) + 1;
        const char *valueEnd = static_cast<const char *>(std::memchr(v, ',', static_cast<size_t>(end - v)));
        if (!readSample(v, valueEnd != nullptr ? valueEnd : end, value))
            throw UsageError(where + "\"" + std::string(v, valueEnd != nullptr ? valueEnd : end) +
                             "\" is no sample value");
        ++m_row;
        return true;
    }

    // The render's rate when the times allow it, else a common rate they
    // allow, else the roundest number they allow.
    double rateFromTimes(double renderRate) const {
        const double lo = m_low * (1.0 - kSlack), hi = m_high * (1.0 + kSlack);
        if (renderRate >= lo && renderRate <= hi) return renderRate;
        for (double common : kCommonRates)
            if (common >= lo && common <= hi) return common;
        // The roundest whole number they allow: 1000 Hz from [975.6, 1025.6].
        for (double scale = 1e9; scale >= 1.0 && std::isfinite(hi); scale /= 10.0) {
            const double whole = std::ceil(lo / scale) * scale;
            if (whole >= lo && whole <= hi && whole > 0.0) return whole;
        }
        return std::isfinite(hi) ? 0.5 * (lo + hi) : renderRate;
    }

    InputFile m_file;
    std::string m_name;
    LineReader m_lines;
    std::string m_line;
    size_t m_field = 2, m_fields = 0;
    uint64_t m_row = 0;
    double m_low = 0.0, m_high = std::numeric_limits<double>::infinity();
};

} // namespace

std::unique_ptr<ChannelReader> openCsv(InputFile file, const std::string &name, const std::string &channel,
                                       uint64_t keepAtMost, double renderRate) {
    auto reader = std::make_unique<CsvReader>(std::move(file), name);
    reader->begin(channel);
    reader->scan(keepAtMost, renderRate);
    return reader;
}

FileSamples readCsv(const std::string &path, const std::string &name, const std::string &channel, uint64_t keepAtMost,
                    double renderRate) {
    const auto reader = openCsv(openInputFile(path, name), name, channel, keepAtMost, renderRate);
    return readAll(*reader, keepAtMost);
}

} // namespace pxhost::signal
