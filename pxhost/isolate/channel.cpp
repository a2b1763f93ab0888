#include "pxhost/isolate/channel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#if PXHOST_ISOLATE_FORK
#include <unistd.h>
#endif

namespace pxhost::isolate {
namespace {

constexpr size_t kSmallMessage = 1 << 18;
constexpr size_t kReadBuffer = 1 << 20;

} // namespace

// --- the child's end ------------------------------------------------------------

#if PXHOST_ISOLATE_FORK

void ChannelWriter::writeAll(const iovec *parts, int count) {
    // writev takes at most IOV_MAX pieces (a block of a patch with a
    // thousand outputs has more), and may write fewer bytes than asked:
    // the pieces go in batches, each resumed where the last write ended.
    static const int kMostPieces = [] {
        const long most = ::sysconf(_SC_IOV_MAX);
        return most > 0 ? static_cast<int>(std::min<long>(most, 1 << 20)) : 16; // 16: POSIX's least
    }();
    m_pieces.assign(parts, parts + count);
    size_t first = 0;
    while (first < m_pieces.size()) {
        const int batch = static_cast<int>(std::min<size_t>(m_pieces.size() - first, static_cast<size_t>(kMostPieces)));
        const ssize_t n = ::writev(m_fd, m_pieces.data() + first, batch);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::_exit(m_lostStatus);
        }
        auto done = static_cast<size_t>(n);
        while (first < m_pieces.size() && done >= m_pieces[first].iov_len) done -= m_pieces[first++].iov_len;
        if (first < m_pieces.size()) {
            m_pieces[first].iov_base = static_cast<char *>(m_pieces[first].iov_base) + done;
            m_pieces[first].iov_len -= done;
        }
    }
}

#else

void ChannelWriter::writeAll(const iovec *parts, int count) {
    // A pipe has no gathered write: each part is written whole, in as many
    // writes as it takes. A failed write is a handle the module closed.
    for (int i = 0; i < count; ++i) {
        const char *p = static_cast<const char *>(parts[i].iov_base);
        size_t left = parts[i].iov_len;
        while (left > 0) {
            DWORD written = 0;
            const DWORD ask = static_cast<DWORD>(std::min<size_t>(left, size_t{1} << 30));
            if (!WriteFile(m_fd, p, ask, &written, nullptr) || written == 0)
                TerminateProcess(GetCurrentProcess(), static_cast<UINT>(m_lostStatus));
            p += written;
            left -= written;
        }
    }
}

#endif

void ChannelWriter::flush() {
    if (m_buffer.empty()) return;
    const iovec part{m_buffer.data(), m_buffer.size()};
    writeAll(&part, 1);
    m_buffer.clear();
}

void ChannelWriter::send(uint32_t kind, const iovec *parts, int count, bool now) {
    size_t size = 0;
    for (int i = 0; i < count; ++i) size += parts[i].iov_len;
    // Every payload starts on 8 bytes, so that the parent reads samples
    // and counters in place.
    const size_t padded = (size + 7) & ~size_t{7};
    const FrameHeader header{kind, 0, size};
    static const char zeros[8] = {};
    if (m_buffer.capacity() == 0) m_buffer.reserve(kSmallMessage);
    if (sizeof header + padded <= kSmallMessage) {
        if (m_buffer.size() + sizeof header + padded > kSmallMessage) flush();
        const char *h = reinterpret_cast<const char *>(&header);
        m_buffer.insert(m_buffer.end(), h, h + sizeof header);
        for (int i = 0; i < count; ++i) {
            const char *p = static_cast<const char *>(parts[i].iov_base);
            m_buffer.insert(m_buffer.end(), p, p + parts[i].iov_len);
        }
        m_buffer.insert(m_buffer.end(), zeros, zeros + (padded - size));
    } else {
        flush();
        m_message.clear();
        m_message.push_back({const_cast<FrameHeader *>(&header), sizeof header});
        m_message.insert(m_message.end(), parts, parts + count);
        if (padded != size) m_message.push_back({const_cast<char *>(zeros), padded - size});
        writeAll(m_message.data(), static_cast<int>(m_message.size()));
    }
    if (now) flush();
}

// --- the parent's end -----------------------------------------------------------

ChannelReader::ChannelReader(uint32_t lastKind, std::function<uint64_t(uint32_t)> most, Source source)
    : m_lastKind(lastKind), m_most(std::move(most)), m_source(std::move(source)), m_buffer(kReadBuffer) {}

void ChannelReader::refill() {
    if (m_head > 0 && m_head == m_tail) m_head = m_tail = 0;
    if (m_tail == m_buffer.size()) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_head, m_tail - m_head);
        m_tail -= m_head;
        m_head = 0;
    }
    m_tail += m_source(m_buffer.data() + m_tail, m_buffer.size() - m_tail);
}

void ChannelReader::readExact(void *to, size_t n) {
    auto *out = static_cast<char *>(to);
    while (n > 0) {
        if (m_head == m_tail) {
            refill();
            continue;
        }
        const size_t take = std::min(n, m_tail - m_head);
        std::memcpy(out, m_buffer.data() + m_head, take);
        m_head += take;
        out += take;
        n -= take;
    }
}

ChannelReader::Frame ChannelReader::next() {
    FrameHeader header{};
    readExact(&header, sizeof header);
    // Nothing is allocated for a message before its header is believed.
    if (header.kind < 1 || header.kind > m_lastKind || header.unused != 0)
        throw CorruptChannel("bytes that are no message of pxhost's came where the next message belonged");
    const uint64_t most = m_most(header.kind);
    if (header.size > most)
        throw CorruptChannel("a message claimed " + std::to_string(header.size) +
                             " bytes, more than any of its kind (" + std::to_string(most) + ")");
    Frame frame;
    frame.kind = header.kind;
    frame.size = static_cast<size_t>(header.size);
    const size_t padded = (frame.size + 7) & ~size_t{7};
    if (m_tail - m_head >= padded) {
        // Whole in the buffer, on 8 bytes (every message is a multiple of
        // 8 long): read in place, no copy.
        frame.data = m_buffer.data() + m_head;
        m_head += padded;
    } else {
        // The room grows with the bytes that came, never ahead of them by
        // more than it already holds.
        m_inMessage = true;
        m_claimed = padded;
        for (size_t got = 0; got < padded;) {
            const size_t want = std::min(padded, std::max(got * 2, size_t{1} << 20));
            if (m_payload.size() < want / 8) m_payload.resize(want / 8);
            readExact(reinterpret_cast<char *>(m_payload.data()) + got, want - got);
            got = want;
        }
        m_inMessage = false;
        frame.data = reinterpret_cast<const char *>(m_payload.data());
    }
    return frame;
}

std::optional<std::string> ChannelReader::cutShort() const {
    if (!m_inMessage) return std::nullopt;
    return "a message claimed " + std::to_string(m_claimed) + " bytes and the channel ended before they came";
}

} // namespace pxhost::isolate
