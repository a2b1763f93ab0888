// A WAV reader of pxhost's own, for the builds without libsndfile (the
// 32-bit Windows pxhost): PCM of 8, 16, 24 and 32 bits, float of 32 and 64,
// WAVE_FORMAT_EXTENSIBLE, chunks in any order with their padding byte. Every
// size in the file is checked against the file's real length before it is
// believed, so a damaged or hostile header is one line, never a crash or an
// allocation of what the header claims.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>
#include <system_error>

#include "pxhost/core/errors.h"
#include "pxhost/signal/file_readers.h"

namespace pxhost::signal {
namespace {

constexpr uint32_t kHighestRate = 10000000; // above any sound file's rate: a header that claims more is damaged
// Upper bound in bytes for one refill of the buffer; WavReader turns it into a whole number of
// frames.
constexpr size_t kReadBytes = 1 << 16;

uint32_t get16(const unsigned char *p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift: as an int, a top byte of 0x80 or more shifted
// by 24 would run into the sign bit.
uint32_t get32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Offsets are 64-bit because a chunk can begin past 2 GB, which the `long` that plain fseek takes
// cannot express on Windows.
bool seekTo(std::FILE *f, uint64_t offset) {
#if defined(_WIN32)
    return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// Quotes a chunk's four-byte id for an error message. Bytes outside printable ASCII become '?', so
// the bytes 'a', 'b', 0, 'c' show as "ab?c" and a damaged id cannot put control characters into
// the message.
std::string chunkName(const unsigned char *id) {
    std::string s = "\"";
    for (int i = 0; i < 4; ++i) s += id[i] >= 32 && id[i] < 127 ? static_cast<char>(id[i]) : '?';
    return s + "\"";
}

std::string bytes(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT share these last 14 bytes.
constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

enum class Encoding { Pcm, Float };

// Turns one little-endian sample into a float, with integer PCM scaled so that the most negative
// value is exactly -1.0. It does not check the width: openWav admits only 1 to 4 bytes for PCM and
// 4 or 8 for float, and the fall-through cases here count on that.
float decode(const unsigned char *p, Encoding encoding, uint32_t bytesPerSample) {
    if (encoding == Encoding::Float) {
        if (bytesPerSample == 4) return std::bit_cast<float>(get32(p));
        const uint64_t bits = get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32);
        return static_cast<float>(std::bit_cast<double>(bits));
    }
    switch (bytesPerSample) {
    // 8-bit WAV samples are unsigned around 128: 0 gives -1.0, 128 gives 0.0 and 255 gives
    // 0.9921875.
    case 1: return static_cast<float>((static_cast<int>(p[0]) - 128) / 128.0);
    case 2: return static_cast<float>(static_cast<int16_t>(get16(p)) / 32768.0);
    case 3: {
        // The three bytes go into the top of a 32-bit word so that the arithmetic shift back down
        // extends the sign. Bytes 00 00 80 become 0x80000000, then -8388608, which is -1.0.
        const auto v = static_cast<int32_t>((get16(p) << 8) | (static_cast<uint32_t>(p[2]) << 24)) >> 8;
        return static_cast<float>(v / 8388608.0);
    }
    // Four bytes. The division is done in double, which holds every 32-bit integer exactly, so
    // rounding happens once, in the cast to float.
    default: return static_cast<float>(static_cast<int32_t>(get32(p)) / 2147483648.0);
    }
}

// The samples of one channel, from the data chunk on, through one buffer.
class WavReader final : public ChannelReader {
public:
    // A buffer holds as many whole frames as fit in kReadBytes, and at least one: 16-bit stereo
    // has 4 bytes a frame, so 16384 frames. blockAlign must not be 0, which openWav has ruled out
    // by the time it constructs a reader.
    WavReader(InputFile file, std::string name, Encoding encoding, uint32_t sampleBytes, uint32_t blockAlign)
        : m_file(std::move(file)), m_name(std::move(name)), m_encoding(encoding), m_sampleBytes(sampleBytes),
          m_blockAlign(blockAlign), m_framesPerRead(std::max<size_t>(1, kReadBytes / blockAlign)),
          m_buffer(m_framesPerRead * blockAlign) {}
    // Must run after `frames` is set and before the first read, since it copies the frame count
    // into m_left; until then read returns 0. Index 1 of a 16-bit file starts 2 bytes into each
    // frame.
    void setChannel(int index) {
        m_offset = static_cast<size_t>(index) * m_sampleBytes;
        m_left = frames;
    }
    // Returns fewer than `n` samples only when the data chunk is used up. Counting down m_left,
    // not waiting for the end of the file, keeps chunks that follow the data from being decoded as
    // sound.
    size_t read(float *out, size_t n) override {
        size_t done = 0;
        while (done < n && m_left > 0) {
            const auto k = static_cast<size_t>(std::min<uint64_t>({n - done, m_framesPerRead, m_left}));
            // The size was checked against the file's length: a file that
            // ends early changed since.
            if (std::fread(m_buffer.data(), m_blockAlign, k, m_file.get()) != k)
                throw UsageError(m_name + ": the file ended while its samples were read (did it change?)");
            for (size_t i = 0; i < k; ++i)
                out[done + i] = decode(m_buffer.data() + i * m_blockAlign + m_offset, m_encoding, m_sampleBytes);
            done += k;
            m_left -= k;
        }
        return done;
    }
    int descriptor() const override { return fileno(m_file.get()); }

private:
    InputFile m_file;
    std::string m_name;
    Encoding m_encoding;
    uint32_t m_sampleBytes, m_blockAlign;
    // Declared before m_buffer, whose size is computed from it during construction.
    size_t m_framesPerRead;
    std::vector<unsigned char> m_buffer;
    size_t m_offset = 0;
    uint64_t m_left = 0;
};

} // namespace

// Walks the chunks up to the data chunk, checks the format, and hands the file to a reader
// positioned at the first sample. Whatever it refuses is thrown as a UsageError that begins with
// `name`.
std::unique_ptr<ChannelReader> openWav(InputFile file, const std::string &name, const std::string &channel) {
    const uint64_t size = inputFileSize(file.get(), name);

    unsigned char head[12];
    if (size < 12 || std::fread(head, 1, 12, file.get()) != 12)
        throw UsageError(name + ": " + bytes(size) + ", too short for a WAV file");
    if (std::memcmp(head, "RF64", 4) == 0 || std::memcmp(head, "RIFX", 4) == 0)
        throw UsageError(
            name + ": a " + std::string(reinterpret_cast<const char *>(head), 4) +
            " file, which this pxhost (built without libsndfile) does not read; convert it to a plain WAV");
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        throw UsageError(name + ": not a WAV file (it does not begin with RIFF....WAVE); this pxhost reads WAV and "
                                "pxhost's CSV");

    bool haveFormat = false;
    Encoding encoding = Encoding::Pcm;
    uint32_t channels = 0, rate = 0, blockAlign = 0, bits = 0;
    uint64_t dataStart = 0, dataSize = 0;
    bool haveData = false;
    uint64_t at = 12;
    // Stops at the first data chunk, or when fewer than 8 bytes remain, too few for a chunk
    // header. The condition also keeps `size - body` below from wrapping under zero.
    while (!haveData && at + 8 <= size) {
        unsigned char chunk[8];
        // Seeks to an absolute position each time, so it does not matter how much of the previous
        // chunk was read.
        if (!seekTo(file.get(), at) || std::fread(chunk, 1, 8, file.get()) != 8)
            throw UsageError(name + ": cannot read the chunk at byte " + std::to_string(at));
        const uint64_t length = get32(chunk + 4);
        const uint64_t body = at + 8;
        const bool isData = std::memcmp(chunk, "data", 4) == 0;
        if (length > size - body)
            throw UsageError(name + ": its " + chunkName(chunk) + " chunk claims " + bytes(length) +
                             " but the file has " + bytes(size - body) +
                             " after its header: the file is cut short or damaged");
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16) throw UsageError(name + ": its format chunk has " + bytes(length) + ", fewer than 16");
            unsigned char fmt[40] = {};
            // At most 40 bytes are of use, the length of the extensible form; anything longer is
            // skipped by the next seek.
            const auto take = static_cast<size_t>(std::min<uint64_t>(length, sizeof fmt));
            if (std::fread(fmt, 1, take, file.get()) != take) throw UsageError(name + ": cannot read its format chunk");
            uint32_t tag = get16(fmt);
            channels = get16(fmt + 2);
            rate = get32(fmt + 4);
            blockAlign = get16(fmt + 12);
            bits = get16(fmt + 14);
            if (tag == 0xFFFE) {
                if (take < 40 || get16(fmt + 16) < 22)
                    throw UsageError(name + ": its extensible format chunk is too short for the format's GUID");
                // The valid bits are only compared with the container size. Decoding goes by the
                // container, so 24 valid bits in 32 are scaled as a 32-bit sample.
                const uint32_t valid = get16(fmt + 18);
                if (valid > bits)
                    throw UsageError(name + ": " + std::to_string(valid) + " valid bits in samples of " +
                                     std::to_string(bits));
                if (std::memcmp(fmt + 26, kGuidTail, sizeof kGuidTail) != 0 || get16(fmt + 24) == 0)
                    throw UsageError(name + ": an extensible WAV of a sub-format other than PCM or float, which pxhost "
                                            "does not read");
                // The first two bytes of the GUID carry the ordinary format tag, so the extensible
                // form joins the plain one in the test below.
                tag = get16(fmt + 24);
            }
            if (tag == 1) encoding = Encoding::Pcm;
            else if (tag == 3) encoding = Encoding::Float;
            else
                throw UsageError(name + ": WAV format " + std::to_string(tag) +
                                 " (compressed), which pxhost does not read; it reads PCM and float");
            haveFormat = true;
        } else if (isData) {
            if (!haveFormat) throw UsageError(name + ": its samples come before its format chunk");
            dataStart = body;
            dataSize = length;
            haveData = true;
        }
        // Chunks start at even offsets: one at byte 12 with 5 bytes of content is followed by a
        // padding byte, and the next begins at 12 + 8 + 5 + 1 = 26.
        at = body + length + (length & 1);
    }
    if (!haveFormat) throw UsageError(name + ": no format chunk: the file is damaged or no WAV");
    if (!haveData) throw UsageError(name + ": no data chunk: the file holds no samples or is cut short");
    if (channels == 0) throw UsageError(name + ": the header gives 0 channels");
    if (rate == 0 || rate > kHighestRate)
        throw UsageError(name + ": the header gives a sample rate of " + std::to_string(rate) +
                         " Hz, which no sound has: the file is damaged");
    const bool pcmBits = bits == 8 || bits == 16 || bits == 24 || bits == 32;
    const bool floatBits = bits == 32 || bits == 64;
    // After this, the sample width is a whole number of bytes and one that decode handles.
    if ((encoding == Encoding::Pcm && !pcmBits) || (encoding == Encoding::Float && !floatBits))
        throw UsageError(name + ": " + std::to_string(bits) + "-bit " + (encoding == Encoding::Pcm ? "PCM" : "float") +
                         ", which pxhost does not read; it reads PCM of 8, 16, 24 or 32 bits and float of 32 or 64");
    const uint32_t sampleBytes = bits / 8;
    // With channels and width both known to be nonzero, equality also proves blockAlign nonzero,
    // so dividing by it is defined, and that the chosen channel lies inside the frame.
    if (blockAlign != channels * sampleBytes)
        throw UsageError(name + ": the header gives " + bytes(blockAlign) + " a frame for " + std::to_string(channels) +
                         " channels of " + std::to_string(bits) + " bits: the file is damaged");

    // WavReader never seeks; it reads on from wherever the file stands, so this must be the first
    // sample.
    if (!seekTo(file.get(), dataStart)) throw UsageError(name + ": cannot read its samples");
    auto reader = std::make_unique<WavReader>(std::move(file), name, encoding, sampleBytes, blockAlign);
    reader->rate = rate;
    reader->channels = static_cast<int>(channels);
    // A partial frame at the end is dropped: 10 bytes at 4 a frame make 2 frames.
    reader->frames = dataSize / blockAlign;
    reader->setChannel(numberedChannel(name, channel, reader->channels));
    return reader;
}

FileSamples readWav(const std::string &path, const std::string &name, const std::string &channel,
                    const FramesWanted &wanted) {
    // The file is opened first because `wanted` needs its rate to say how much to read.
    const auto reader = openWav(openInputFile(path, name), name, channel);
    return readAll(*reader, wanted(reader->rate));
}

} // namespace pxhost::signal
