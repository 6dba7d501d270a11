#include "copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "globals.h"
#include "platform/drives.h"
#include "platform/filetime.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> native(std::string_view path) { return platform::drives::toNative(path); }

// An open file descriptor closed on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC;  // nothing taken: no room
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool CopyFileWithProgress(std::string_view source, std::string_view destination, const CopyProgress* progress,
                          CopyFailure* failure) {
    CopyFailure ignored;
    CopyFailure& why = failure ? *failure : ignored;
    why = CopyFailure::None;
    auto failed = [&](CopyFailure kind) {
        why = kind;
        return false;
    };
    auto from = native(source);
    auto to = native(destination);
    if (!from) return failed(CopyFailure::SourceMissing);
    if (!to) return failed(CopyFailure::FolderMissing);  // a drive the map does not hold
    auto src = platform::filetime::stat(*from);
    if (!src) return failed(CopyFailure::SourceMissing);
    if (src->isDirectory) return failed(CopyFailure::ReadFailed);
    // The destination may be the source under another spelling (a case the
    // drive map resolves, a symbolic or a hard link): copying would empty it.
    // A file that is replaced keeps its permissions; one that its user may
    // not write is not replaced at all (creating the copy over it would fail).
    std::optional<mode_t> keepMode;
    if (auto dst = platform::filetime::stat(*to)) {
        if (dst->device == src->device && dst->inode == src->inode) return failed(CopyFailure::TargetNotWritable);
        if (dst->isDirectory) return failed(CopyFailure::TargetNotWritable);
        struct stat st{};
        if (::access(to->c_str(), W_OK) != 0 || ::stat(to->c_str(), &st) != 0)
            return failed(CopyFailure::TargetNotWritable);
        keepMode = st.st_mode & 07777;
    }

    Fd in;
    in.fd = ::open(from->c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return failed(errno == ENOENT ? CopyFailure::SourceMissing : CopyFailure::ReadFailed);
    // What a failed write or a failed making of the copy says, by its error.
    auto writeFailure = [](int error) {
        switch (error) {
        case ENOSPC: case EDQUOT: case EFBIG: return CopyFailure::TargetFull;
        case ENOENT: case ENOTDIR: return CopyFailure::FolderMissing;
        default: return CopyFailure::WriteFailed;
        }
    };
    // The copy is written beside the destination and put in its place only
    // once complete, so that a failure leaves neither a partial file nor a
    // damaged former destination.
    // Created like any new file (the umask decides its permissions), under a
    // name no other file has.
    const fs::path folder = to->parent_path().empty() ? fs::path(".") : to->parent_path();
    std::string tmpName;
    Fd out;
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
        char tag[48];
        std::snprintf(tag, sizeof tag, ".%d.%u.%d", static_cast<int>(::getpid()), serial++, attempt);
        tmpName = (folder / ("." + to->filename().string() + tag)).string();
        out.fd = ::open(tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out.fd < 0 && errno != EEXIST) {
            const CopyFailure kind = writeFailure(errno);
            return failed(kind == CopyFailure::WriteFailed ? CopyFailure::TargetNotWritable : kind);
        }
    }
    if (out.fd < 0) return failed(CopyFailure::TargetNotWritable);
    auto fail = [&](CopyFailure kind) {
        ::unlink(tmpName.c_str());
        return failed(kind);
    };
    if (keepMode && ::fchmod(out.fd, *keepMode) != 0) return fail(CopyFailure::TargetNotWritable);

    const std::uint64_t size = src->size;
    if (progress && progress->start) progress->start(static_cast<std::int64_t>(size / 4096));
    // The bytes move in chunks of 256 blocks of 4096 (in the kernel where
    // the file systems allow it, else one read and one write a chunk); the
    // user interface still works and the bar still steps once a block. Each
    // chunk's write-back to the disk starts at once, so that the final flush
    // has little left to wait for.
    constexpr std::uint64_t kBlock = 4096, kChunk = 256 * kBlock;
    std::vector<char> chunk;
    bool inKernel = true;
    std::uint64_t copied = 0;
    while (copied < size) {
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kChunk, size - copied));
        size_t got = 0;
        while (inKernel && got < want) {
            const ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, want - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && got == 0 && copied == 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                inKernel = false;  // not between these files: read and write
                break;
            }
            // An error of either side, or the source shrank.
            if (n < 0) return fail(errno == EIO ? CopyFailure::ReadFailed : writeFailure(errno));
            if (n == 0) return fail(CopyFailure::ReadFailed);
            got += static_cast<size_t>(n);
        }
        if (!inKernel) {
            chunk.resize(kChunk);
            while (got < want) {
                ssize_t n = ::read(in.fd, chunk.data() + got, want - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return fail(CopyFailure::ReadFailed);  // an error, or the source shrank
                got += static_cast<size_t>(n);
            }
            if (!writeAll(out.fd, chunk.data(), got)) return fail(writeFailure(errno));
        }
        ::sync_file_range(out.fd, static_cast<off_t>(copied), static_cast<off_t>(got), SYNC_FILE_RANGE_WRITE);
        copied += got;
        for (size_t done = 0; done < got; done += kBlock) {
            ProcessMessages();
            if (progress && progress->step) progress->step();
            if (progress && progress->cancelled && progress->cancelled()) return fail(CopyFailure::Cancelled);
        }
    }
    if (::fsync(out.fd) != 0) return fail(writeFailure(errno));
    if (::close(out.fd) != 0) {
        out.fd = -1;
        return fail(writeFailure(errno));
    }
    out.fd = -1;
    if (!platform::filetime::copyTimes(*from, tmpName)) return fail(CopyFailure::WriteFailed);
    if (::rename(tmpName.c_str(), to->c_str()) != 0) return fail(writeFailure(errno));
    return true;
}

}  // namespace kestrel
