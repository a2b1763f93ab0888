#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "pxhost/cli/cli_errors.h"
#include "pxhost/cli/output.h"

namespace pxhost::cli {
namespace fs = std::filesystem;

namespace {

std::string temporaryName(const fs::path &target) {
    static std::random_device device;
    static uint64_t counter = 0;
    const uint64_t tag = (static_cast<uint64_t>(device()) << 20) ^ ++counter;
    char hex[20];
    std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(tag & 0xFFFFFFFFFFFFull));
    std::string name(1, '.');
    name += target.filename().string();
    name += '.';
    name += hex;
    name += ".pxhost-tmp";
    return name;
}

} // namespace

OutputFile::OutputFile(const std::string &target) : m_target(target) {
    const fs::path path(target);
    std::error_code ec;
    if (target.empty()) throw UsageError("an output file name is empty");
    if (fs::is_directory(path, ec)) throw UsageError(target + ": is a folder, not an output file");
    if (!path.has_filename()) throw UsageError(target + ": names no file");
    m_temporary = path.parent_path() / temporaryName(path);
    m_stream = std::fopen(m_temporary.string().c_str(), "wb");
    if (m_stream == nullptr) {
        const int error = errno;
        m_temporary.clear();
        throw UsageError(target + ": cannot create the output file: " + std::strerror(error));
    }
    m_buffer.resize(1 << 16);
    std::setvbuf(m_stream, m_buffer.data(), _IOFBF, m_buffer.size());
}

OutputFile::~OutputFile() { discard(); }

std::FILE *OutputFile::stream() { return m_stream; }

void OutputFile::close() {
    if (m_stream == nullptr) return;
    std::FILE *stream = m_stream;
    m_stream = nullptr;
    const bool failed = std::ferror(stream) != 0;
    if (std::fclose(stream) != 0 || failed) throw RunError(m_target + ": cannot write the output file");
}

void OutputFile::commit() {
    close();
    std::error_code ec;
    fs::rename(m_temporary, fs::path(m_target), ec);
    if (ec) throw RunError(m_target + ": cannot move the finished output into place: " + ec.message());
    m_committed = true;
}

void OutputFile::discard() noexcept {
    if (m_stream != nullptr) {
        std::fclose(m_stream);
        m_stream = nullptr;
    }
    if (!m_committed && !m_temporary.empty()) {
        std::error_code ec;
        fs::remove(m_temporary, ec);
        m_temporary.clear();
    }
}

void OutputFile::uncommit() noexcept {
    if (!m_committed) return;
    std::error_code ec;
    fs::remove(fs::path(m_target), ec);
    m_committed = false;
    m_temporary.clear();
}

void commitAll(const std::vector<OutputFile *> &files) {
    try {
        for (OutputFile *f : files) f->close();
        for (OutputFile *f : files) f->commit();
    } catch (...) {
        for (OutputFile *f : files) {
            f->uncommit();
            f->discard();
        }
        throw;
    }
}

} // namespace pxhost::cli
