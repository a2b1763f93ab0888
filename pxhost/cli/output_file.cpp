/*
 * Opens the files a command writes and makes a group of finished outputs appear together or not at
 * all. classify() sorts a target into an open descriptor, a device written in place, or a regular
 * file; a regular file is written under a temporary side name in its own folder. commitAll()
 * closes the outputs, checks their targets and renames the temporaries over them, keeping the old
 * files under backup names so that a failure can be rolled back; an output dropped before that
 * loses its temporary in discard(). RenderTargets compares files by identity rather than by
 * spelling, to refuse an output that would overwrite an input or another output, so inputs have to
 * be registered before outputs.
 */
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "pxhost/cli/cleanup.h"
#include "pxhost/cli/cli_errors.h"
#include "pxhost/cli/output.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pxhost::cli {
namespace fs = std::filesystem;

namespace {

// Builds a hidden name to sit beside the target: a.wav with the suffix .pxhost-tmp becomes
// .a.wav.<12 hex digits>.pxhost-tmp.
std::string sideName(const fs::path &target, const char *suffix) {
    static std::random_device device;
    static uint64_t counter = 0;
    // The counter sits in the low 20 bits, under the random ones, so two names made close together
    // in one process differ even if the random source repeats itself. The mask below keeps 48
    // bits, which is exactly 12 hex digits.
    const uint64_t tag = (static_cast<uint64_t>(device()) << 20) ^ ++counter;
    char hex[20];
    std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(tag & 0xFFFFFFFFFFFFull));
    // A side name is longer than its target's: the target's own name is cut
    // so that the whole fits a file system's 255 bytes (at a character's
    // start, for UTF-8 names).
    std::string base = target.filename().string();
    // Two dots, 12 hex digits and the suffix are taken off the 255 bytes; the 11 bytes of
    // .pxhost-tmp leave 230 for the target's own name.
    const size_t room = 255 - 2 - 12 - std::strlen(suffix);
    if (base.size() > room) {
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

// An already open descriptor named as a path: `-`, /dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N. Written through a duplicate of the descriptor,
// as a shell does, so that a standard output sent to a file is appended to
// at its place rather than replaced.
int descriptorTarget(const std::string &target) {
    // Returns the descriptor's number, or -1 for a target that is an ordinary path.
    if (target == "-") return 1;
#if !defined(_WIN32)
    // Normalised first, so that /dev//stdout or /dev/./stdout is recognised as well.
    const std::string path = fs::path(target).lexically_normal().string();
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t n = std::strlen(prefix);
        // At least one and at most six characters may follow the prefix, which keeps the number
        // within what std::stoi can return as an int. /dev/fd/3 gives 3; /dev/fd/ alone and
        // /dev/fd/3x fall through to being ordinary paths.
        if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 6) continue;
        if (path.find_first_not_of("0123456789", n) != std::string::npos) continue;
        return std::stoi(path.substr(n));
    }
#endif
    return -1;
}

#if defined(_WIN32)
// Looks at the last path component alone and ignores case, so nul and C:\out\NUL both count as the
// device.
bool windowsDevice(const std::string &target) {
    std::string name = fs::path(target).filename().string();
    for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name == "NUL" || name == "CON";
}
#endif

// What writing `target` means: a descriptor, a device or FIFO written in
// place, or a regular file (there or not yet) at its real path.
struct Destination {
    // At most one of descriptor and device applies; with either set, final stays empty. With
    // neither, final is the path to replace or create, and exists tells which of the two it is.
    int descriptor = -1;
    bool device = false;
    bool exists = false;
    fs::path final; // the real path of a regular file
};

// Works out what a target is without creating or changing anything, and throws UsageError for one
// that cannot be written. The constructor, writtenInPlace() and RenderTargets::output() all go
// through it, so they agree on what a given name means.
Destination classify(const std::string &target) {
    Destination d;
    if (target.empty()) throw UsageError("\"\": an empty file name; name a file");
    d.descriptor = descriptorTarget(target);
    if (d.descriptor >= 0) return d;
#if defined(_WIN32)
    if (windowsDevice(target)) {
        d.device = true;
        return d;
    }
#endif
    const fs::path path(target);
    std::error_code ec;
    // symlink_status() looks at the link itself and status() at what it points to. Both are needed
    // to tell a dangling link from a plain missing file; taken for a missing file, the link itself
    // would be replaced by the rename at commit.
    const fs::file_status link = fs::symlink_status(path, ec);
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_symlink(link) && !fs::exists(status))
        throw UsageError(target + ": is a symbolic link to a file that does not exist; create the file or remove the link");
    if (fs::exists(status)) {
        if (fs::is_directory(status)) throw UsageError(target + ": is a folder, not an output file");
        if (fs::is_block_file(status)) throw UsageError(target + ": is a block device (a disk); pxhost does not write to it");
        if (!fs::is_regular_file(status)) {
            d.device = true; // character device, FIFO, socket: written in place
            return d;
        }
        d.exists = true;
        // Links are resolved here, so the later rename replaces the file a link points to and
        // leaves the link in place.
        d.final = fs::canonical(path, ec);
        if (ec) throw UsageError(target + ": cannot resolve the output file's path: " + ec.message());
#if !defined(_WIN32)
        // A rename needs write permission on the folder, not on the file, so without this test a
        // read-only file would be replaced without complaint.
        if (::access(d.final.c_str(), W_OK) != 0)
            throw UsageError(target + ": the file is read-only (" + errorText(errno) + "); pxhost does not replace it");
#endif
        return d;
    }
    if (!path.has_filename()) throw UsageError(target + ": names no file");
    // A bare name such as out.wav has no parent path; it belongs to the current folder.
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (!fs::is_directory(parent, ec))
        throw UsageError(target + ": cannot create the output file: the folder " + parent.string() + " does not exist");
    // The file does not exist yet, so canonical() can resolve just its folder; the name is put
    // back afterwards.
    d.final = fs::canonical(parent, ec) / path.filename();
    if (ec) throw UsageError(target + ": cannot resolve the output file's folder: " + ec.message());
    return d;
}

// A new file that must not exist yet (a planted link is not followed), with
// the permissions of the file it replaces.
std::FILE *createExclusive(const fs::path &path, const Destination &d, int &error) {
#if defined(_WIN32)
    (void)d;
    // Shared for deletion, so that the clean-up can remove it while open.
    const HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Failures other than a denied access are reported as EEXIST, the one value that makes the
        // OutputFile constructor try again under another name.
        error = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EEXIST;
        return nullptr;
    }
    // On success the descriptor takes over the handle, and closing the descriptor closes both.
    // Until then the handle has to be closed by itself, as in the failure branch below.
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
    // O_EXCL makes an existing name fail with EEXIST, which the constructor answers with a fresh
    // side name. A brand new output keeps mode 0666 less the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    struct stat old{};
    // fchmod() is not subject to the umask, so the replacement gets the old file's mode bits
    // exactly. If either call fails, the output goes ahead with the default mode.
    if (d.exists && ::stat(d.final.c_str(), &old) == 0) (void)::fchmod(fd, old.st_mode & 07777);
    std::FILE *f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        error = errno;
        ::close(fd);
    }
    return f;
#endif
}

// Opens a target that is written where it stands, with no temporary and nothing to roll back. For
// a descriptor the stream owns a duplicate, so closing the stream leaves the caller's own
// descriptor open.
std::FILE *openDirect(const std::string &target, const Destination &d, int &error) {
    std::FILE *f = nullptr;
    if (d.descriptor >= 0) {
#if defined(_WIN32)
        const int fd = _dup(d.descriptor);
        if (fd >= 0) {
            _setmode(fd, _O_BINARY);
            f = _fdopen(fd, "wb");
            if (f == nullptr) _close(fd);
        }
#else
        // The duplicate gets the lowest free number from 3 up, so it cannot land on 0, 1 or 2 even
        // when one of those is closed. fdopen() with "wb" does not truncate, so a redirected file
        // keeps what it already holds.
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

// A target that classify() refuses gives false here instead of an error; constructing an
// OutputFile for it raises the real message.
bool writtenInPlace(const std::string &target) noexcept {
    try {
        const Destination d = classify(target);
        return d.descriptor >= 0 || d.device;
    } catch (...) {
        return false;
    }
}

// Leaves the object with an open stream or throws. The target itself is not touched here unless it
// is written in place; a regular file changes in commitAll().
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
        // A name that is already taken is worth another try with a new random part, up to eight in
        // all. A different error, such as a folder without write permission, would come back each
        // time, so it ends the loop.
        for (int attempt = 0; attempt < 8 && m_stream == nullptr; ++attempt) {
            // The temporary lives in the target's own folder, so the final rename stays within one
            // directory and needs no copying.
            m_temporary = m_final.parent_path() / sideName(m_final, ".pxhost-tmp");
            m_stream = createExclusive(m_temporary, d, error);
            if (m_stream == nullptr && error != EEXIST) break;
        }
        if (m_stream == nullptr) {
            m_temporary.clear();
            throw UsageError(target + ": cannot create the output file: " + errorText(error));
        }
        // Registered with cleanup for as long as the temporary exists under this name; commitAll()
        // or discard() gives the slot back.
        m_slot = cleanup::remember(m_temporary.string());
    }
    // setvbuf() has to come before the first write, and the 64 KiB buffer has to outlive the
    // stream. The destructor closes the stream through discard() before the members, this buffer
    // among them, are destroyed.
    m_buffer.resize(1 << 16);
    std::setvbuf(m_stream, m_buffer.data(), _IOFBF, m_buffer.size());
}

OutputFile::~OutputFile() { discard(); }

// Null once close() or discard() has run.
std::FILE *OutputFile::stream() { return m_stream; }

// Flushes and closes the stream and throws RunError if a write failed at some point. The temporary
// stays, for commitAll() to move or discard() to remove. A second call does nothing.
void OutputFile::close() {
    if (m_stream == nullptr) return;
    std::FILE *stream = m_stream;
    // Cleared before anything can throw, so that a discard() after a failure does not close the
    // same stream twice.
    m_stream = nullptr;
    const bool failed = std::ferror(stream) != 0;
    // A sink closes the file as soon as a write fails, so errno still holds
    // that write's cause (a full disk, a file size limit).
    const int writeError = failed ? errno : 0;
    // Reset so that a value found after fclose() comes from fclose(). A disk that fills up at the
    // last flush shows only there: ferror() was clear, fclose() fails, and its errno is the one
    // reported.
    errno = 0;
    const bool closeFailed = std::fclose(stream) != 0;
    const int error = closeFailed && errno != 0 ? errno : writeError;
    if (failed || closeFailed)
        throw RunError(m_target + ": cannot write the output file" + (error != 0 ? ": " + errorText(error) : std::string()));
}

// Drops whatever has not been committed, open or closed. After a commit the stream and the
// temporary's name are both gone, so the destructor's call leaves the finished file alone.
void OutputFile::discard() noexcept {
    if (m_stream != nullptr) {
        std::fclose(m_stream);
        m_stream = nullptr;
    }
    if (!m_temporary.empty()) {
        std::error_code ec;
        fs::remove(m_temporary, ec);
        m_temporary.clear();
    }
    cleanup::forget(m_slot);
    m_slot = -1;
}

namespace {

// One file's move into place, and what undoes it.
struct Replacement {
    // backup stays empty when the target did not exist before; moved turns true once the temporary
    // has become the target. putBack() chooses its action from these two.
    OutputFile *file = nullptr;
    fs::path final, temporary, backup;
    int undoSlot = -1;
    bool moved = false;
};

// Undoes one step of commitAll(): a kept old file is renamed back over the target, and a new file
// that replaced nothing is removed. A step that was not reached has neither mark and is left as it
// is. Errors are dropped, because another failure is already on its way to the caller.
void putBack(Replacement &r) noexcept {
    std::error_code ec;
    if (!r.backup.empty()) {
        fs::rename(r.backup, r.final, ec); // the old file, as it was
    } else if (r.moved) {
        fs::remove(r.final, ec);
    }
    cleanup::forget(r.undoSlot);
    r.undoSlot = -1;
}

} // namespace

// Works in four passes: close, check, replace, drop the backups. An exception in the first three
// undoes the replacements made so far and discards the outputs. Data written in place to a
// descriptor or device has already gone out and is not undone.
void commitAll(const std::vector<OutputFile *> &files) {
    std::vector<Replacement> steps;
    try {
        // Closing comes first because a full disk may show only at the last flush; at this point
        // no target has been touched.
        for (OutputFile *f : files) f->close();
        // Every target is checked before any is replaced.
        for (OutputFile *f : files) {
            if (f->direct() || f->m_temporary.empty()) continue; // in place, or already committed
            std::error_code ec;
            if (!fs::exists(f->m_temporary, ec))
                throw RunError(f->target() + ": the finished output vanished before it could be moved into place");
            // Looked at again because the target may have changed since the constructor classified
            // it, and a long render can lie between the two.
            const fs::file_status s = fs::symlink_status(f->m_final, ec);
            if (fs::exists(s) && !fs::is_regular_file(s))
                throw RunError(f->target() + ": is no longer a regular file; nothing was replaced");
            Replacement r;
            r.file = f;
            r.final = f->m_final;
            r.temporary = f->m_temporary;
            steps.push_back(r);
        }
        for (Replacement &r : steps) {
            std::error_code ec;
            if (fs::exists(fs::symlink_status(r.final, ec))) {
                // The old file keeps a second name until every file is in
                // place: a hard link when the file system has them, so the
                // target never goes missing, else the old file moved aside.
                r.backup = r.final.parent_path() / sideName(r.final, ".pxhost-old");
                fs::create_hard_link(r.final, r.backup, ec);
                if (ec) {
                    ec.clear();
                    fs::rename(r.final, r.backup, ec);
                }
                if (ec) {
                    // No backup was made, so the name is cleared; putBack() would otherwise try to
                    // rename a file that is not there.
                    r.backup.clear();
                    throw RunError(r.file->target() + ": cannot keep the old file aside while replacing it: " + ec.message());
                }
                // The backup is recorded together with the place it belongs; without an old file
                // the new one is recorded alone. These are the same two cases putBack() tells
                // apart.
                r.undoSlot = cleanup::remember(r.backup.string(), r.final.string());
            } else {
                r.undoSlot = cleanup::remember(r.final.string());
            }
            fs::rename(r.temporary, r.final, ec);
            if (ec) throw RunError(r.file->target() + ": cannot move the finished output into place: " + ec.message());
            r.moved = true;
            // The temporary's name no longer exists. Emptying it marks the output as committed, so
            // discard() removes nothing and a repeated commitAll() passes over it.
            r.file->m_temporary.clear();
            cleanup::forget(r.file->m_slot);
            r.file->m_slot = -1;
        }
    } catch (...) {
        // Undone last to first. discard() then removes the temporaries that were not moved.
        for (auto r = steps.rbegin(); r != steps.rend(); ++r) putBack(*r);
        for (OutputFile *f : files) f->discard();
        throw;
    }
    // From here the new files stand. The undo record goes before the backup does, and a backup
    // that cannot be removed is left behind without failing the commit.
    for (Replacement &r : steps) {
        cleanup::forget(r.undoSlot);
        std::error_code ec;
        if (!r.backup.empty()) fs::remove(r.backup, ec);
    }
}

// --- Telling files apart ------------------------------------------------------

struct RenderTargets::Entry {
    std::string path, name; // name: "the module library", or the output's flag
    bool output = false;
    bool exists = false;
    // Set for outputs, not inputs, so that several outputs may go to the null device.
    bool nullDevice = false;
    bool standardOutput = false;
    uint64_t volume = 0, file = 0;  // when it exists
    // Identity of the folder a missing file would be created in; together with leaf it stands in
    // for the identity the file does not have yet.
    uint64_t folderVolume = 0, folderFile = 0;
    std::string leaf;               // when it does not: its real folder and name
};

namespace {

// Gives the pair of numbers that identifies a file on the system, so that a relative path, a
// symbolic link and a hard link to one file compare equal. A descriptor of 0 or more is used
// instead of the path. On failure it returns false and leaves both numbers as they were.
bool identify(const fs::path &path, int descriptor, uint64_t &volume, uint64_t &file) {
#if defined(_WIN32)
    HANDLE h = INVALID_HANDLE_VALUE;
    bool close = false;
    if (descriptor >= 0) {
        h = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    } else {
        // An access of 0 asks for the file's attributes without reading it, and
        // FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened this way.
        h = CreateFileW(path.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        close = true;
    }
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    // A handle obtained from a descriptor still belongs to that descriptor and is left open.
    if (close) CloseHandle(h);
    if (!ok) return false;
    volume = info.dwVolumeSerialNumber;
    file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
#else
    struct stat s{};
    const int rc = descriptor >= 0 ? ::fstat(descriptor, &s) : ::stat(path.c_str(), &s);
    if (rc != 0) return false;
    volume = static_cast<uint64_t>(s.st_dev);
    file = static_cast<uint64_t>(s.st_ino);
    return true;
#endif
}

} // namespace

// Defined here because Entry is complete only in this source, and handling the entries needs the
// complete type.
RenderTargets::RenderTargets() = default;
RenderTargets::~RenderTargets() = default;

// Records an input, with - standing for descriptor 0. Nothing is compared here: a clash is found
// when a later output() looks through the entries.
void RenderTargets::input(const std::string &path, const std::string &what) {
    Entry e;
    e.path = path;
    e.name = what;
    e.exists = identify(path, path == "-" ? 0 : -1, e.volume, e.file);
    if (e.exists) m_entries.push_back(e); // a missing input is reported where it is read
}

// Refuses an output that is the same file as an entry recorded earlier, then records it for the
// ones that follow.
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
    // Covers -, /dev/stdout and /dev/fd/1 alike, since classify() turns them all into descriptor
    // 1.
    e.standardOutput = d.descriptor == 1;
    if (d.descriptor >= 0 || d.device || d.exists) {
        e.exists = identify(d.descriptor >= 0 ? fs::path() : fs::path(path), d.descriptor, e.volume, e.file);
#if defined(_WIN32)
        e.nullDevice = d.device && descriptorTarget(path) < 0;
#else
        uint64_t nv = 0, nf = 0;
        // Compared by identity, so a link to /dev/null counts as the null device too.
        e.nullDevice = e.exists && identify("/dev/null", -1, nv, nf) && nv == e.volume && nf == e.file;
#endif
    } else {
        // A file that is not there yet has no identity, so its real folder and its name are used:
        // out.wav and ./out.wav give the same folder and leaf and are caught as one file.
        e.leaf = d.final.filename().string();
        if (!identify(d.final.parent_path(), -1, e.folderVolume, e.folderFile))
            throw UsageError(flag + " " + path + ": cannot create the output file: its folder cannot be read");
    }
    for (const Entry &other : m_entries) {
        // Existing files are compared with existing ones and missing with missing. Giving both -
        // and /dev/stdout is refused here, as they lead to one file.
        const bool same = e.exists ? other.exists && other.volume == e.volume && other.file == e.file
                                   : !other.exists && other.leaf == e.leaf && other.folderVolume == e.folderVolume &&
                                         other.folderFile == e.folderFile;
        if (!same || (e.nullDevice && other.nullDevice)) continue;
        if (!other.output)
            throw UsageError(flag + " " + path + ": is " + other.name + " (" + other.path +
                             "); writing it would destroy it, name another file");
        throw UsageError(flag + " " + path + ": the same file is given twice (also " + other.name + " " + other.path +
                         ")");
    }
    m_entries.push_back(e);
}

// Goes by the descriptor number, so naming the file that standard output happens to be redirected
// to does not count.
bool RenderTargets::toStandardOutput() const {
    for (const Entry &e : m_entries)
        if (e.output && e.standardOutput) return true;
    return false;
}

} // namespace pxhost::cli
