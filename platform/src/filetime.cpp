/*
 * Reads a file's metadata into a FileStat with the Linux statx call, and copies access and
 * modification times from one file to another. stat resolves from the working directory through
 * statAt, which also accepts an open folder descriptor. copyTimes reads the source with stat and
 * writes with utimensat, following links on both sides.
 */
#include "platform/filetime.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace platform::filetime {
namespace {

TimePoint toTimePoint(std::int64_t seconds, std::uint32_t nanoseconds) {
    // duration_cast truncates toward zero when TimePoint is coarser than nanoseconds.
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds) +
                                                                     std::chrono::nanoseconds(nanoseconds)));
}

TimePoint toTimePoint(const struct statx_timestamp& t) { return toTimePoint(t.tv_sec, t.tv_nsec); }

}  // namespace

std::optional<FileStat> stat(const std::filesystem::path& path) { return statAt(AT_FDCWD, path.c_str()); }

std::optional<FileStat> statAt(int folderFd, const char* name) {
    struct statx sx{};
    if (::statx(folderFd, name, AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return std::nullopt;
    FileStat s;
    s.size = sx.stx_size;
    s.isDirectory = S_ISDIR(sx.stx_mode);
    s.isRegular = S_ISREG(sx.stx_mode);
    s.lastAccess = toTimePoint(sx.stx_atime);
    s.lastWrite = toTimePoint(sx.stx_mtime);
    s.creationKnown = (sx.stx_mask & STATX_BTIME) != 0;
    // Filesystems that report no birth time leave STATX_BTIME out of the mask. creation then
    // repeats lastWrite, and creationKnown records that.
    s.creation = s.creationKnown ? toTimePoint(sx.stx_btime) : s.lastWrite;
    // Major number in the high 32 bits, minor in the low, so two devices compare as one integer.
    s.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    s.inode = sx.stx_ino;
    return s;
}

bool copyTimes(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto s = stat(from);
    if (!s) return false;
    auto spec = [](TimePoint t) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        struct timespec ts{};
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        // Division truncates toward zero, so times before the epoch must borrow. -1.5 s gives -1 s
        // and -500000000 ns, which is corrected to -2 s and 500000000 ns.
        if (ts.tv_nsec < 0) {
            ts.tv_nsec += 1000000000;
            --ts.tv_sec;
        }
        return ts;
    };
    struct timespec times[2] = {spec(s->lastAccess), spec(s->lastWrite)};
    return ::utimensat(AT_FDCWD, to.c_str(), times, 0) == 0;
}

}  // namespace platform::filetime
