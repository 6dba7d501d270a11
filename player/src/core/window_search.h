// The search of a window by a part of its title.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

struct WindowTitle {
    std::uint32_t handle = 0;
    std::string title;
};
// The first window, in the order given (foreground first, then z-order),
// whose title (its first 255 characters) contains text, case-sensitive; -1
// when none.
std::int64_t FindWindowByTitlePart(std::string_view text, const std::vector<WindowTitle>& windowsInZOrder);

}  // namespace kestrel
