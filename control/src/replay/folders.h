// The folders of a Windows path, made through the drive map.
#pragma once

#include <string_view>

namespace control {

// Makes every missing folder of a Windows path's folder part (up to its
// last backslash), drive letters through the drive map. 0, or -1 at the
// first folder that cannot be made.
int ForceFileDirectories(std::string_view path);

}  // namespace control
