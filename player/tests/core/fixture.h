// Folders of recordings on temporary drives, for the index's tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "datetime.h"
#include "globals.h"
#include "platform/clock.h"
#include "platform/drives.h"

namespace kestrel::test {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        static int serial = 0;
        path = fs::temp_directory_path() /
               ("kestrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Seconds since the epoch of a local time.
inline std::time_t localSeconds(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// A file of the given size (sparse) last written at the given local time.
inline void makeFile(const fs::path& p, std::uint64_t size, std::time_t lastWrite) {
    fs::create_directories(p.parent_path());
    { std::ofstream(p, std::ios::binary); }
    fs::resize_file(p, size);
    struct timespec times[2] = {{lastWrite, 0}, {lastWrite, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Drives C (fixed), D (network) and E (removable, never searched) on
// temporary folders; today is 2026-01-15 on the test clock; 32 channels.
struct Drives {
    TempDir c, d, e;
    platform::clock::TestClock clock{0, {2026, 1, 4, 15, 12, 0, 0, 0}};

    Drives() {
        platform::drives::DriveMap map;
        map.set('C', c.path);
        map.set('D', d.path, platform::drives::DriveType::Network);
        map.set('E', e.path, platform::drives::DriveType::Removable);
        platform::drives::install(map);
        platform::clock::install(&clock);
        MakeChannelList(32);
        Settings().UseEmbed = false;
        Settings().UseCreateTime = false;
    }
    ~Drives() {
        platform::clock::install(nullptr);
        platform::drives::reset();
        SetMessagePump({});
        Settings().UseEmbed = false;
        Settings().UseCreateTime = false;
    }
    std::string driveArgs() const {
        return "--drive 'C=" + c.path.string() + "' --drive 'D=" + d.path.string() + "@network' --drive 'E=" +
               e.path.string() + "@removable'";
    }
};

}  // namespace kestrel::test
