// File sizes and times as the programs read them from a directory listing.
//
// A file's creation time is its birth time where the file system keeps one
// (statx), else its last-write time. Creation times cannot be set here, so a
// copy takes over the last-access and last-write times only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform::filetime {

using TimePoint = std::chrono::system_clock::time_point;

struct FileStat {
    std::uint64_t size = 0;
    bool isDirectory = false;
    bool isRegular = false;
    TimePoint creation;
    TimePoint lastAccess;
    TimePoint lastWrite;
    bool creationKnown = false;  // the file system reported a birth time
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Follows links; nullopt when the file cannot be reached.
std::optional<FileStat> stat(const std::filesystem::path& path);
// The same for a name inside an open folder (a walk saves the path lookup).
std::optional<FileStat> statAt(int folderFd, const char* name);

// Gives `to` the last-access and last-write times of `from`; false when
// either cannot be reached.
bool copyTimes(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform::filetime
