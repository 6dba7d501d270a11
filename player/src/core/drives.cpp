/*
 * Lists the drive map's fixed and network drive letters, and reads file sizes through the drive
 * map and a file stat.
 */
#include "drives.h"

#include "platform/drives.h"
#include "platform/filetime.h"

namespace kestrel {

void ListRecordDrives(TStringList& drives) {
    using platform::drives::DriveType;
    for (const auto& d : platform::drives::current()->drives())
        if (d.type == DriveType::Fixed || d.type == DriveType::Network) drives.push_back(std::string(1, d.letter));
}

std::int64_t GetFileSize64(std::string_view path) {
    auto p = platform::drives::toNative(path);
    if (!p) return -1;
    auto st = platform::filetime::stat(*p);
    // A folder, like an unmapped or missing path, reports -1.
    if (!st || st->isDirectory) return -1;
    return static_cast<std::int64_t>(st->size);
}

}  // namespace kestrel
