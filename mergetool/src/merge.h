// Appends the whole of one file (the source) to the end of another (the
// target). No window, no Qt: the form calls it and the tests drive it directly.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace fileweld {

// The largest source that is merged, in bytes.
inline constexpr off_t kMaxSourceSize = 1'000'000;

enum class MergeStatus {
    Merged,             // the target grew by exactly the source's bytes
    SourceMissing,      // no file (or a folder) at the source path
    TargetMissing,      // no file (or a folder) at the target path
    SourceOpenFailed,   // the source could not be opened for reading and writing, or is held by another opener
    SourceSizeUnknown,  // the source's length could not be read; nothing was merged
    SourceTooLarge,     // the source is above kMaxSourceSize
    TargetOpenFailed,   // the target could not be opened for reading and writing, or is held by another opener
    Failed,             // reading or writing failed; the target is exactly as it was
    TargetNotRestored,  // writing failed and the target could not be cut back to its old length
};

// The calls that touch the target's contents, replaceable so that tests can
// make them fail part-way. Each has the meaning (and errno use) of the
// system call of the same name.
struct MergeIo {
    std::function<ssize_t(int fd, const void* data, std::size_t count)> write;
    std::function<int(int fd, off_t length)> ftruncate;
    std::function<int(int fd)> fdatasync;

    static MergeIo system();
};

// Source and target are native paths.
MergeStatus mergeFiles(const std::string& source, const std::string& target,
                       const MergeIo& io = MergeIo::system());

}  // namespace fileweld
