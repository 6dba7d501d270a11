// The folders of a Windows path, made through the drive map.
#include "folders.h"

#include <filesystem>
#include <system_error>

#include "platform/drives.h"

namespace control {

int ForceFileDirectories(std::string_view path) {
    const auto last = path.rfind('\\');
    if (last == std::string_view::npos) return 0;
    for (std::size_t i = 2; i <= last; ++i) {
        if (path[i] != '\\' || path[i - 1] == ':') continue;
        const auto native = platform::drives::toNative(path.substr(0, i + 1));
        if (!native) return -1;
        std::error_code ec;
        if (std::filesystem::is_directory(*native, ec)) continue;
        // A folder that another process made in the meantime still counts as made.
        if (!std::filesystem::create_directory(*native, ec) && !std::filesystem::is_directory(*native, ec))
            return -1;
    }
    return 0;
}

}  // namespace control
