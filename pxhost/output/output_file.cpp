#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "pxhost/output/cleanup.h"
#include "pxhost/core/errors.h"
#include "pxhost/output/output.h"
#include "pxhost/core/pin_text.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pxhost::output {
namespace fs = std::filesystem;

namespace {

// Builds a hidden name of the form .<target>.<12 hex digits><suffix>, used for the temporary and
// for the old file kept aside. It lies in the target's own folder, so the later rename or link
// stays within one folder.
std::string sideName(const fs::path &target, const char *suffix) {
    static std::random_device device;
    static uint64_t counter = 0;
    // The counter fills the low 20 bits and the random value lies above them, so two calls in one
    // process differ even if the device repeats a value. The mask below keeps 48 bits, which is
    // exactly 12 hex digits.
    const uint64_t tag = (static_cast<uint64_t>(device()) << 20) ^ ++counter;
    char hex[20];
    std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(tag & 0xFFFFFFFFFFFFull));
    // A side name is longer than its target's: the target's own name is cut
    // so that the whole fits a file system's 255 bytes (at a character's
    // start, for UTF-8 names).
    std::string base = target.filename().string();
    // The 2 is for the two dots and the 12 for the hex digits. With an 11-byte suffix such as
    // .pxhost-tmp, 230 bytes remain for the target's name, and 1 + 230 + 1 + 12 + 11 is 255.
    const size_t room = 255 - 2 - 12 - std::strlen(suffix);
    if (base.size() > room) {
        // base[cut] is the first byte dropped. If it is a UTF-8 continuation byte (0x80 to 0xBF),
        // the cut would split a character, so it moves back to that character's lead byte, which
        // is then dropped too.
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base.resize(cut);
    }
    std::string name(1, '.');
    name += base;
    name += '.';
    name += hex;
    name += suffix;
    return name;
}

std::string errorText(int error) { return std::strerror(error); }

// An entry's status in the folder, links not followed.
fs::file_status entryStatus(const OutputFolder &folder, const std::string &name) {
#if defined(_WIN32)
    std::error_code ec;
    return fs::symlink_status(folder.path / name, ec);
#else
    struct stat st {};
    if (::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fs::file_status(fs::file_type::not_found);
    if (S_ISREG(st.st_mode)) return fs::file_status(fs::file_type::regular);
    if (S_ISLNK(st.st_mode)) return fs::file_status(fs::file_type::symlink);
    if (S_ISDIR(st.st_mode)) return fs::file_status(fs::file_type::directory);
    return fs::file_status(fs::file_type::unknown);
#endif
}

// The folder held open is no longer in the file system: removed (and the
// files written in it with it), not merely moved.
bool folderRemoved(const OutputFolder &folder) {
#if defined(_WIN32)
    std::error_code ec;
    return !fs::is_directory(folder.path, ec);
#else
    struct stat st {};
    return ::fstat(folder.fd, &st) == 0 ? st.st_nlink == 0 : errno == ENOENT;
#endif
}

#if !defined(_WIN32)
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }
#endif

// Both names are entries of the same folder. An existing `to` is replaced in one step, so a reader
// of that name finds either the old file or the new one.
std::error_code renameIn(const OutputFolder &folder, const std::string &from, const std::string &to) {
#if defined(_WIN32)
    std::error_code ec;
    fs::rename(folder.path / from, folder.path / to, ec);
    return ec;
#else
    return ::renameat(folder.fd, from.c_str(), folder.fd, to.c_str()) == 0 ? std::error_code() : lastError();
#endif
}

// Unlike renameIn(), this fails if `to` exists, and it leaves `from` in place. File systems
// without hard links report an error here, and commitAll() then falls back to a rename.
std::error_code linkIn(const OutputFolder &folder, const std::string &from, const std::string &to) {
#if defined(_WIN32)
    std::error_code ec;
    fs::create_hard_link(folder.path / from, folder.path / to, ec);
    return ec;
#else
    return ::linkat(folder.fd, from.c_str(), folder.fd, to.c_str(), 0) == 0 ? std::error_code() : lastError();
#endif
}

// Errors are dropped because this runs from noexcept paths (discard, putBack) and after a finished
// commit, where there is nothing left to do about them.
void removeIn(const OutputFolder &folder, const std::string &name) noexcept {
#if defined(_WIN32)
    std::error_code ec;
    fs::remove(folder.path / name, ec);
#else
    (void)::unlinkat(folder.fd, name.c_str(), 0);
#endif
}

// Slots in the clean-up registry name entries of the open folder.
int rememberIn(const OutputFolder &folder, const std::string &name, const std::string &restoreTo = std::string()) {
#if defined(_WIN32)
    return cleanup::remember((folder.path / name).string(),
                             restoreTo.empty() ? restoreTo : (folder.path / restoreTo).string());
#else
    return cleanup::remember(name, restoreTo, folder.fd);
#endif
}

// An already open descriptor named as a path: `-`, /dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N. Written through a duplicate of the descriptor,
// as a shell does, so that a standard output sent to a file is appended to
// at its place rather than replaced.
int descriptorTarget(const std::string &target) {
    if (target == "-") return 1;
#if !defined(_WIN32)
    // Normalised as text, without touching the file system, so /dev//fd/3 and /dev/./fd/3 are both
    // recognised as descriptor 3.
    const std::string path = fs::path(target).lexically_normal().string();
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t n = std::strlen(prefix);
        // At least one and at most six digits are accepted, so std::stoi below can neither fail
        // nor overflow. /dev/fd/ alone or a seven-digit number is treated as an ordinary path.
        if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 6) continue;
        if (path.find_first_not_of("0123456789", n) != std::string::npos) continue;
        return std::stoi(path.substr(n));
    }
#endif
    return -1;
}

#if defined(_WIN32)
bool windowsDevice(const std::string &target) {
    // Just the last component is compared, in upper case, so nul and C:\dir\NUL both match.
    std::string name = fs::path(target).filename().string();
    for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name == "NUL" || name == "CON";
}
#endif

// What writing `target` means: a descriptor, a device or FIFO written in
// place, or a regular file (there or not yet) at its real path.
struct Destination {
    // -1 when the target is not a descriptor. When it is set, classify() returns at once and the
    // other fields keep their defaults, so test this one first.
    int descriptor = -1;
    bool device = false;
    // Set for an existing regular file only; a device leaves it false although the path is there.
    bool exists = false;
    fs::path final; // the real path of a regular file
};

// Names and paths longer than the system takes, said before the render
// starts instead of as a failure after it, or as a folder that is not there.
void checkLengths(const std::string &target) {
#if !defined(_WIN32)
    constexpr size_t kPathMax = PATH_MAX, kNameMax = NAME_MAX;
#else
    constexpr size_t kPathMax = 32767, kNameMax = 255; // the longest path Windows takes at all
#endif
    if (target.size() >= kPathMax)
        throw UsageError(quote(target, 48) + ": the path is " + std::to_string(target.size()) +
                         " bytes long; this system takes paths of at most " + std::to_string(kPathMax - 1) +
                         " bytes: write into a folder nearer the current one");
    const fs::path path(target);
    for (const fs::path &part : path) {
        const std::string name = part.string();
        if (name.size() > kNameMax)
            throw UsageError(quote(target, 48) + ": the name " + quote(name, 32) + " is " +
                             std::to_string(name.size()) + " bytes long; a file or folder name has at most " +
                             std::to_string(kNameMax) + " bytes");
    }
}

constexpr const char *kRealPathTooLong =
    "the output file's real path (from the root, links followed) is longer than this system takes (PATH_MAX); write "
    "it into a folder with a shorter path";

Destination classify(const std::string &target) {
    Destination d;
    if (target.empty()) throw UsageError("\"\": an empty file name; name a file");
    d.descriptor = descriptorTarget(target);
    if (d.descriptor >= 0) return d;
    checkLengths(target);
#if defined(_WIN32)
    if (windowsDevice(target)) {
        d.device = true;
        return d;
    }
#endif
    const fs::path path(target);
    std::error_code ec;
    const fs::file_status link = fs::symlink_status(path, ec);
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_symlink(link) && !fs::exists(status)) {
        if (ec == std::errc::too_many_symbolic_link_levels)
            throw UsageError(target + ": a loop of symbolic links (a link that leads back to itself); remove the link");
        throw UsageError(target +
                         ": is a symbolic link to a file that does not exist; create the file or remove the link");
    }
    if (fs::exists(status)) {
        if (fs::is_directory(status)) throw UsageError(target + ": is a folder, not an output file");
        if (fs::is_block_file(status))
            throw UsageError(target + ": is a block device (a disk); pxhost does not write to it");
        if (!fs::is_regular_file(status)) {
            d.device = true; // character device, FIFO, socket: written in place
            return d;
        }
        d.exists = true;
        d.final = fs::canonical(path, ec);
        if (ec == std::errc::filename_too_long) throw UsageError(target + ": " + kRealPathTooLong);
        if (ec) throw UsageError(target + ": cannot resolve the output file's path: " + ec.message());
#if !defined(_WIN32)
        if (::access(d.final.c_str(), W_OK) != 0)
            throw UsageError(target + ": the file is read-only (" + errorText(errno) + "); pxhost does not replace it");
#endif
        return d;
    }
    if (!path.has_filename()) throw UsageError(target + ": names no file");
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    ec.clear();
    const fs::file_status folder = fs::status(parent, ec);
    if (!fs::exists(folder)) {
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw UsageError(target + ": cannot create the output file: cannot reach the folder " + parent.string() +
                             ": " + ec.message());
        throw UsageError(target + ": cannot create the output file: the folder " + parent.string() + " does not exist");
    }
    if (!fs::is_directory(folder))
        throw UsageError(target + ": cannot create the output file: " + parent.string() + " is not a folder");
    d.final = fs::canonical(parent, ec) / path.filename();
    if (ec == std::errc::filename_too_long) throw UsageError(target + ": " + kRealPathTooLong);
    if (ec) throw UsageError(target + ": cannot resolve the output file's folder: " + ec.message());
    return d;
}

// A new file in `folder` that must not exist yet (a planted link is not
// followed), with the permissions, owner and group of the file it replaces.
std::FILE *createExclusive(const OutputFolder &folder, const std::string &name, const Destination &d, int &error) {
#if defined(_WIN32)
    (void)d;
    const fs::path path = folder.path / name;
    // Shared for deletion, so that the clean-up can remove it while open.
    const HANDLE h =
        CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EEXIST;
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        error = EBADF;
        return nullptr;
    }
    std::FILE *f = _fdopen(fd, "wb");
    if (f == nullptr) {
        _close(fd);
        error = EBADF;
    }
    return f;
#else
    const int fd = ::openat(folder.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    struct stat old {};
    if (d.exists && ::fstatat(folder.fd, d.final.filename().c_str(), &old, 0) == 0) {
        // As root, a replaced file stays its owner's; anyone else can give
        // a file only to a group they are in, and keeps it theirs.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        (void)::fchmod(fd, old.st_mode & 07777); // after fchown, which may clear set-id bits
    }
    std::FILE *f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        error = errno;
        ::close(fd);
    }
    return f;
#endif
}

// Opens a target that is written in place. On failure it returns null and leaves the cause in
// `error`.
std::FILE *openDirect(const std::string &target, const Destination &d, int &error) {
    std::FILE *f = nullptr;
    if (d.descriptor >= 0) {
#if defined(_WIN32)
        const int fd = _dup(d.descriptor);
        if (fd >= 0) {
            // Text mode would turn each newline byte of the output into two bytes.
            _setmode(fd, _O_BINARY);
            f = _fdopen(fd, "wb");
            if (f == nullptr) _close(fd);
        }
#else
        // Asks for the lowest free number from 3 up, so the duplicate does not land on a standard
        // stream the caller had closed. Closing the stream later closes the duplicate and leaves
        // the original descriptor open.
        const int fd = ::fcntl(d.descriptor, F_DUPFD_CLOEXEC, 3);
        if (fd >= 0) {
            f = ::fdopen(fd, "wb");
            if (f == nullptr) ::close(fd);
        }
#endif
    } else {
        f = std::fopen(target.c_str(), "wb");
    }
    if (f == nullptr) error = errno;
    return f;
}

} // namespace

// A target that classify() refuses also gives false; the reason is not lost, since constructing an
// OutputFile for it classifies again and throws.
bool writtenInPlace(const std::string &target) noexcept {
    try {
        const Destination d = classify(target);
        return d.descriptor >= 0 || d.device;
    } catch (...) {
        return false;
    }
}

OutputFile::OutputFile(const std::string &target) : m_target(target) {
    cleanup::installHandlers();
    const Destination d = classify(target);
    int error = 0;
    if (d.descriptor >= 0 || d.device) {
        m_direct = true;
        m_stream = openDirect(target, d, error);
        if (m_stream == nullptr) throw UsageError(target + ": cannot open for writing: " + errorText(error));
    } else {
        m_final = d.final;
        m_folder.path = m_final.parent_path();
#if !defined(_WIN32)
        // Held open to the end: the temporary is made, renamed and removed
        // through it, so that a folder moved meanwhile keeps no stray file.
        m_folder.fd = ::open(m_folder.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (m_folder.fd < 0) throw UsageError(target + ": cannot open the output file's folder: " + errorText(errno));
        if (d.exists) {
            struct stat st {};
            if (::fstatat(m_folder.fd, m_final.filename().c_str(), &st, 0) == 0 && st.st_nlink > 1)
                warn(target + ": has " + std::to_string(st.st_nlink) +
                     " hard links; it is replaced by a new file, and its other names keep the old content");
        }
#endif
        std::string name;
        for (int attempt = 0; attempt < 8 && m_stream == nullptr; ++attempt) {
            name = sideName(m_final, ".pxhost-tmp");
            m_stream = createExclusive(m_folder, name, d, error);
            if (m_stream == nullptr && error != EEXIST) break;
        }
        if (m_stream == nullptr) {
            closeFolder();
            throw UsageError(target + ": cannot create the output file: " + errorText(error));
        }
        m_temporary = m_folder.path / name;
        m_temporaryName = name;
        m_slot = rememberIn(m_folder, name);
    }
    m_buffer.resize(1 << 16);
    std::setvbuf(m_stream, m_buffer.data(), _IOFBF, m_buffer.size());
}

OutputFile::~OutputFile() {
    // The temporary is removed through the folder's descriptor, so the folder is closed last.
    discard();
    closeFolder();
}

std::FILE *OutputFile::stream() { return m_stream; }

void OutputFile::close() {
    if (m_stream == nullptr) return;
    std::FILE *stream = m_stream;
    m_stream = nullptr;
    const bool failed = std::ferror(stream) != 0;
    // A sink closes the file as soon as a write fails, so errno still holds
    // that write's cause (a full disk, a file size limit).
    const int writeError = failed ? errno : 0;
    errno = 0;
    const bool closeFailed = std::fclose(stream) != 0;
    const int error = closeFailed && errno != 0 ? errno : writeError;
    if (failed || closeFailed)
        throw RunError(m_target + ": cannot write the output file" +
                       (error != 0 ? ": " + errorText(error) : std::string()));
}

void OutputFile::discard() noexcept {
    // A stream still open here is being abandoned, so a failing flush is ignored.
    if (m_stream != nullptr) {
        std::fclose(m_stream);
        m_stream = nullptr;
    }
    if (!m_temporary.empty()) {
        removeIn(m_folder, m_temporaryName);
        m_temporary.clear();
        m_temporaryName.clear();
    }
    // Forgotten only after the removal, so that the registry covers the temporary for as long as
    // it exists.
    cleanup::forget(m_slot);
    m_slot = -1;
}

void OutputFile::closeFolder() noexcept {
#if !defined(_WIN32)
    if (m_folder.fd >= 0) ::close(m_folder.fd);
    // Makes a second call harmless; a stale number could by then belong to another open file.
    m_folder.fd = -1;
#endif
}

namespace {

// One file's move into place, and what undoes it; names in the file's folder.
struct Replacement {
    OutputFile *file = nullptr;
    // Points into the OutputFile, which must therefore outlive the step.
    const OutputFolder *folder = nullptr;
    // backup stays empty when there was no old file to keep; putBack() chooses by that.
    std::string final, temporary, backup;
    int undoSlot = -1;
    // Set once the new file bears the final name. Without it, putBack() must not remove that name,
    // as it is not known to be this commit's file.
    bool moved = false;
};

void putBack(Replacement &r) noexcept {
    const OutputFolder &folder = *r.folder;
    // With a backup, the old file is renamed over whatever bears the final name. Without one, the
    // target was new and is removed if the move happened. A step not yet begun has neither, so
    // nothing is touched.
    if (!r.backup.empty()) {
        (void)renameIn(folder, r.backup, r.final); // the old file, as it was
    } else if (r.moved) {
        removeIn(folder, r.final);
    }
    cleanup::forget(r.undoSlot);
    r.undoSlot = -1;
}

} // namespace

void commitAll(const std::vector<OutputFile *> &files) {
    std::vector<Replacement> steps;
    try {
        for (OutputFile *f : files) f->close();
        // Every target is checked before any is replaced.
        for (OutputFile *f : files) {
            if (f->direct() || f->m_temporary.empty()) continue; // in place, or already committed
            const OutputFolder &folder = f->m_folder;
            if (!fs::is_regular_file(entryStatus(folder, f->m_temporaryName)))
                throw RunError(f->target() + (folderRemoved(folder)
                                                  ? ": its folder was removed while the render ran; nothing was written"
                                                  : ": the finished output was removed from its folder before it could "
                                                    "be moved into place; nothing was written"));
            const std::string final = f->m_final.filename().string();
            const fs::file_status s = entryStatus(folder, final);
            if (fs::exists(s) && !fs::is_regular_file(s))
                throw RunError(f->target() + ": is no longer a regular file; nothing was replaced");
            Replacement r;
            r.file = f;
            r.folder = &f->m_folder;
            r.final = final;
            r.temporary = f->m_temporaryName;
            steps.push_back(r);
        }
        for (Replacement &r : steps) {
            const OutputFolder &folder = *r.folder;
            std::error_code ec;
            if (fs::exists(entryStatus(folder, r.final))) {
                // The old file keeps a second name until every file is in
                // place: a hard link when the file system has them, so the
                // target never goes missing, else the old file moved aside.
                r.backup = sideName(r.file->m_final, ".pxhost-old");
                ec = linkIn(folder, r.final, r.backup);
                if (ec) ec = renameIn(folder, r.final, r.backup);
                if (ec) {
                    r.backup.clear();
                    throw RunError(r.file->target() +
                                   ": cannot keep the old file aside while replacing it: " + ec.message());
                }
                r.undoSlot = rememberIn(folder, r.backup, r.final);
            } else {
                r.undoSlot = rememberIn(folder, r.final);
            }
            ec = renameIn(folder, r.temporary, r.final);
            if (ec) throw RunError(r.file->target() + ": cannot move the finished output into place: " + ec.message());
            r.moved = true;
            r.file->m_temporary.clear();
            r.file->m_temporaryName.clear();
            cleanup::forget(r.file->m_slot);
            r.file->m_slot = -1;
        }
    } catch (...) {
        for (auto r = steps.rbegin(); r != steps.rend(); ++r) putBack(*r);
        for (OutputFile *f : files) f->discard();
        throw;
    }
    for (Replacement &r : steps) {
        cleanup::forget(r.undoSlot);
        if (!r.backup.empty()) removeIn(*r.folder, r.backup);
    }
}

// --- Telling files apart ------------------------------------------------------

struct RenderTargets::Entry {
    std::string path, name; // name: "the module library", or the output's flag
    bool output = false;
    bool exists = false;
    bool nullDevice = false;
    bool standardOutput = false;
    uint64_t volume = 0, file = 0; // when it exists
    uint64_t folderVolume = 0, folderFile = 0;
    std::string leaf; // when it does not: its real folder and name
};

namespace {

bool identify(const fs::path &path, int descriptor, uint64_t &volume, uint64_t &file) {
#if defined(_WIN32)
    HANDLE h = INVALID_HANDLE_VALUE;
    bool close = false;
    if (descriptor >= 0) {
        h = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    } else {
        h = CreateFileW(path.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        close = true;
    }
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    if (close) CloseHandle(h);
    if (!ok) return false;
    volume = info.dwVolumeSerialNumber;
    file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
#else
    struct stat s {};
    const int rc = descriptor >= 0 ? ::fstat(descriptor, &s) : ::stat(path.c_str(), &s);
    if (rc != 0) return false;
    volume = static_cast<uint64_t>(s.st_dev);
    file = static_cast<uint64_t>(s.st_ino);
    return true;
#endif
}

} // namespace

RenderTargets::RenderTargets() = default;
RenderTargets::~RenderTargets() = default;

// Records an input without comparing it to anything. Outputs are checked against the entries
// already recorded, so inputs must be registered before the outputs.
void RenderTargets::input(const std::string &path, const std::string &what) {
    Entry e;
    e.path = path;
    e.name = what;
    e.exists = identify(path, path == "-" ? 0 : -1, e.volume, e.file);
    if (e.exists) m_entries.push_back(e); // a missing input is reported where it is read
}

void RenderTargets::output(const std::string &path, const std::string &flag) {
    Entry e;
    e.path = path;
    e.name = flag;
    e.output = true;
    Destination d;
    try {
        d = classify(path);
    } catch (const UsageError &error) {
        throw UsageError(flag + " " + error.what());
    }
    // Goes by the resolved descriptor, so /dev/stdout and /dev/fd/1 count as well as a dash.
    e.standardOutput = d.descriptor == 1;
    if (d.descriptor >= 0 || d.device || d.exists) {
        e.exists = identify(d.descriptor >= 0 ? fs::path() : fs::path(path), d.descriptor, e.volume, e.file);
#if defined(_WIN32)
        e.nullDevice = d.device && descriptorTarget(path) < 0;
#else
        uint64_t nv = 0, nf = 0;
        // Compared by identity rather than by name, so a link to /dev/null is recognised too.
        e.nullDevice = e.exists && identify("/dev/null", -1, nv, nf) && nv == e.volume && nf == e.file;
#endif
    } else {
        // ./a.wav and a.wav give the same leaf and the same folder identity, so the clash is found
        // although neither file exists yet.
        e.leaf = d.final.filename().string();
        if (!identify(d.final.parent_path(), -1, e.folderVolume, e.folderFile))
            throw UsageError(flag + " " + path + ": cannot create the output file: its folder cannot be read");
    }
    for (const Entry &other : m_entries) {
        // Existing files are matched by their own identity, new ones by folder and name; an
        // existing and a new one do not match.
        const bool same = e.exists ? other.exists && other.volume == e.volume && other.file == e.file
                                   : !other.exists && other.leaf == e.leaf && other.folderVolume == e.folderVolume &&
                                         other.folderFile == e.folderFile;
        // Several outputs may share the null device, since nothing written there can be
        // overwritten.
        if (!same || (e.nullDevice && other.nullDevice)) continue;
        if (!other.output)
            throw UsageError(flag + " " + path + ": is " + other.name + " (" + other.path +
                             "); writing it would destroy it, name another file");
        throw UsageError(flag + " " + path + ": the same file is given twice (also " + other.name + " " + other.path +
                         ")");
    }
    m_entries.push_back(e);
}

bool RenderTargets::toStandardOutput() const {
    for (const Entry &e : m_entries)
        if (e.output && e.standardOutput) return true;
    return false;
}

} // namespace pxhost::output
