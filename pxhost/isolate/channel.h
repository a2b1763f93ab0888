// The channel from a child process to its parent: messages of a kind and a
// length, then the bytes. The parent believes nothing a message claims
// before it is checked: a kind it knows, a length within what messages of
// that kind may have. Bytes that are not such a message are named as a
// corrupt channel, never read as one: they are the child's code writing to
// a descriptor it did not open.
#ifndef PXHOST_ISOLATE_CHANNEL_H
#define PXHOST_ISOLATE_CHANNEL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pxhost/isolate/child.h"

#if PXHOST_ISOLATE_FORK
#include <sys/uio.h>
#else
// A message's parts, as writev takes them where there is one.
struct iovec {
    void *iov_base;
    size_t iov_len;
};
#endif

namespace pxhost::isolate {

// What a message of the channel begins with.
struct FrameHeader {
    uint32_t kind;
    uint32_t unused; // keeps the payload on 8 bytes
    uint64_t size;   // a block of many channels may pass 4 GiB
};

// The child's end. Small messages wait in a buffer until one is sent `now`
// or the buffer is full; a large one goes out as its parts, with no copy.
class ChannelWriter {
public:
#if PXHOST_ISOLATE_FORK
    using Handle = int;
#else
    using Handle = HANDLE; // a pipe's write end, inherited
#endif
    // `lostStatus`: the child's exit status when the channel went bad under
    // it (its code closed or replaced a descriptor it did not open).
    ChannelWriter(Handle fd, int lostStatus) : m_fd(fd), m_lostStatus(lostStatus) {}
    void send(uint32_t kind, const iovec *parts, int count, bool now);
    void flush();

private:
    void writeAll(const iovec *parts, int count);
    Handle m_fd;
    int m_lostStatus;
    std::vector<char> m_buffer;
    // A large message's pieces, and those left to write: kept, so that
    // sending a block allocates nothing once they have grown.
    std::vector<iovec> m_message, m_pieces;
};

// Bytes on the channel that are no message: what is wrong with them.
class CorruptChannel : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The parent's end.
class ChannelReader {
public:
    // Puts at least one byte at `to` (room for `room`), or throws: the
    // parent's waiting, with whatever time limits it keeps.
    using Source = std::function<size_t(char *to, size_t room)>;
    // Kinds run from 1 to `lastKind`; `most(kind)` is the longest message
    // of a kind.
    ChannelReader(uint32_t lastKind, std::function<uint64_t(uint32_t)> most, Source source);

    struct Frame {
        uint32_t kind = 0;
        const char *data = nullptr; // 8-byte aligned, valid until the next call
        size_t size = 0;
    };
    // The next message; throws CorruptChannel for bytes that are none.
    Frame next();
    // While a message's bytes were being read: what the channel ending
    // here means.
    std::optional<std::string> cutShort() const;

private:
    void refill();
    void readExact(void *to, size_t n);

    uint32_t m_lastKind;
    std::function<uint64_t(uint32_t)> m_most;
    Source m_source;
    std::vector<char> m_buffer;
    size_t m_head = 0, m_tail = 0;
    std::vector<uint64_t> m_payload; // a message that did not fit the buffer whole
    bool m_inMessage = false;        // reading a message's bytes
    size_t m_claimed = 0;
};

} // namespace pxhost::isolate

#endif
