// The drives the player searches for recordings, and file sizes on them.
#pragma once

#include <cstdint>
#include <string_view>

#include "datetime.h"

namespace kestrel {

// Appends the letters of the fixed and network drives, A to Z.
void ListRecordDrives(TStringList& drives);

// The file's full size in bytes, -1 when it cannot be found. Windows or
// native path.
std::int64_t GetFileSize64(std::string_view path);

}  // namespace kestrel
