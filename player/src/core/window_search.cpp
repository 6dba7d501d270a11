/*
 * Walks the windows in the given order and returns the handle of the first one whose title, cut to
 * 255 UTF-8 characters, contains the text.
 */
#include "window_search.h"

namespace kestrel {

std::int64_t FindWindowByTitlePart(std::string_view text, const std::vector<WindowTitle>& windowsInZOrder) {
    for (const auto& w : windowsInZOrder) {
        // The first 255 characters of the title (UTF-8).
        size_t bytes = 0, chars = 0;
        // Each pass counts one character and then skips its continuation bytes (those of the form
        // 10xxxxxx), so the cut always falls on a character boundary.
        while (bytes < w.title.size() && chars < 255) {
            ++chars;
            ++bytes;
            while (bytes < w.title.size() && (static_cast<unsigned char>(w.title[bytes]) & 0xC0) == 0x80) ++bytes;
        }
        if (std::string_view(w.title).substr(0, bytes).find(text) != std::string_view::npos) return w.handle;
    }
    return -1;
}

}  // namespace kestrel
