#include "merge.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace fileweld {
namespace {

// Owns one open descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// A folder is not a file to merge: it counts as missing, like a path that
// names nothing.
bool isFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Opens a file for reading and writing with no other opener sharing it.
//
// Linux has no share modes; the nearest is an advisory whole-file lock, taken
// without waiting. flock() is used rather than fcntl() record locks because an
// flock lock belongs to the open file description, not to the process: a
// second open of the same file in this process (source and target naming one
// file, even through a link) is refused exactly as another program's would be,
// whereas fcntl locks of one process never conflict with each other. Programs
// that take no lock at all are not kept out; locking on Linux is cooperative.
Fd openExclusive(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return fd;
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fd{};
    return fd;
}

// Reads exactly data.size() bytes from the start of the file.
bool readWhole(int fd, std::vector<std::byte>& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes at the current position until everything is written or a write
// fails; returns how many bytes reached the file.
std::size_t writeWhole(const MergeIo& io, int fd, const std::vector<std::byte>& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = io.write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Some file systems (network drives, quotas) report a full disk only when
// written data is flushed, so a merge counts as done only once it is. Devices
// and pipes cannot be flushed (EINVAL) and are taken as written.
bool flushed(const MergeIo& io, int fd) {
    int rc;
    do {
        rc = io.fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 || errno == EINVAL;
}

bool cutBack(const MergeIo& io, int fd, off_t length) {
    int rc;
    do {
        rc = io.ftruncate(fd, length);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Appends the first size bytes of source to target. A merge that fails
// part-way cuts the target back to its old length, so that it is either
// merged whole or left exactly as it was.
MergeStatus append(int source, off_t size, int target, const MergeIo& io) {
    const off_t oldLength = ::lseek(target, 0, SEEK_END);
    if (oldLength < 0) return MergeStatus::Failed;
    std::vector<std::byte> buffer(static_cast<std::size_t>(size));
    if (!readWhole(source, buffer)) return MergeStatus::Failed;
    if (buffer.empty()) return MergeStatus::Merged;

    const std::size_t written = writeWhole(io, target, buffer);
    if (written == buffer.size() && flushed(io, target)) return MergeStatus::Merged;
    if (written == 0) return MergeStatus::Failed;
    return cutBack(io, target, oldLength) ? MergeStatus::Failed : MergeStatus::TargetNotRestored;
}

}  // namespace

MergeIo MergeIo::system() {
    return {
        [](int fd, const void* data, std::size_t count) { return ::write(fd, data, count); },
        [](int fd, off_t length) { return ::ftruncate(fd, length); },
        [](int fd) { return ::fdatasync(fd); },
    };
}

MergeStatus mergeFiles(const std::string& source, const std::string& target, const MergeIo& io) {
    if (!isFile(source)) return MergeStatus::SourceMissing;
    if (!isFile(target)) return MergeStatus::TargetMissing;

    // The source is opened for writing as well, as the target is, so that no
    // one changes it while it is read; it is never written.
    const Fd in = openExclusive(source);
    if (!in.valid()) return MergeStatus::SourceOpenFailed;
    // A length that cannot be read could be any length: refuse rather than
    // merge something unbounded or partial.
    const off_t size = ::lseek(in.get(), 0, SEEK_END);
    if (size < 0) return MergeStatus::SourceSizeUnknown;
    if (size > kMaxSourceSize) return MergeStatus::SourceTooLarge;

    const Fd out = openExclusive(target);
    if (!out.valid()) return MergeStatus::TargetOpenFailed;
    return append(in.get(), size, out.get(), io);
}

}  // namespace fileweld
