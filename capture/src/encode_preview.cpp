// What the encoder side keeps on a channel's preview: the logos and the
// mosaic in D1 pixels and the OSD switch, for the preview's drawing and the
// full-picture grab.
#include "channel_objects.h"

#include <algorithm>
#include <cstring>

namespace r44 {

int CPreviewChannel::SetLogo(int x, int y, int width, int height, const std::uint8_t* picture, int index,
                             std::uint32_t colourKey, int translucent) {
    // Fails on a zero or negative size, a null picture, or an index outside 0 to 3.
    if (width <= 0 || height <= 0 || !picture || index < 0 || index > 3) return 0;
    const int lines = Library().lines;
    // The limits are 704 by the full line count with the D1 pair flag, and 352 by half the line
    // count without it.
    const int limitW = d1PairFlag ? 704 : 352, limitH = d1PairFlag ? lines : lines / 2;
    // Source rows are the given width long and each plane is width times height, even when the
    // copy is cut smaller.
    const std::size_t stride = static_cast<std::size_t>(width);
    const std::size_t plane = stride * static_cast<std::size_t>(height);
    int w = std::min(width, limitW), h = std::min(height, limitH);
    // The area is capped at 9216 pixels by cutting the height; for example 128x100 becomes 128x72.
    if (w * h > 9216) h = 9216 / w;
    if (x < 0 || x >= limitW) x = 0;
    if (y < 0 || y >= limitH) y = 0;
    // x and the width are rounded down to multiples of 8; a width under 8 becomes 0 and the call
    // fails.
    x &= ~7;
    w &= ~7;
    if (w <= 0 || h <= 0) return 0;
    // Kept in D1 pixels: a CIF channel's logo counts twice.
    const int scale = d1PairFlag ? 1 : 2;
    std::lock_guard lock(overlayMutex);
    PreviewLogo& logo = logos[static_cast<std::size_t>(index)];
    // x goes in the low 16 bits and y in the high 16 bits; size packs width and height the same
    // way.
    logo.position = static_cast<std::uint32_t>(x * scale) | static_cast<std::uint32_t>(y * scale) << 16;
    logo.size = static_cast<std::uint32_t>(w * scale) | static_cast<std::uint32_t>(h * scale) << 16;
    logo.colourKey = colourKey;
    logo.translucent = translucent;
    logo.width = w;
    logo.height = h;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    // Three planes of w by h are copied row by row out of the wider source.
    logo.picture.assign(3 * n, 0);
    for (int p = 0; p < 3; ++p)
        for (int r = 0; r < h; ++r)
            std::memcpy(logo.picture.data() + p * n + static_cast<std::size_t>(r) * w,
                        picture + p * plane + static_cast<std::size_t>(r) * stride, static_cast<std::size_t>(w));
    // Clearing the prepared data makes the drawing side build it again from the new picture.
    logo.prepared.clear();
    return 1;
}

int CPreviewChannel::EnableLogo(int on, int index) {
    std::lock_guard lock(overlayMutex);
    logoOn = on != 0;
    // The index is clamped to 0 to 3 rather than refused.
    currentLogo = std::clamp(index, 0, 3);
    return 1;
}

int CPreviewChannel::SetMosaic(int on, int left, int top, int right, int bottom) {
    const int lines = Library().lines;
    // Coordinates are doubled into D1 pixels; for example left 10 and right 100 give x 20 and
    // width 180.
    int x = 2 * left, y = 2 * top, w = 2 * (right - left), h = 2 * (bottom - top);
    // A start outside the picture becomes 0, and the width and height are clamped to 0 to 256, so
    // right 300 with left 100 gives 256.
    if (x >= 704 || x < 0) x = 0;
    if (y >= lines || y < 0) y = 0;
    w = std::clamp(w, 0, 256);
    h = std::clamp(h, 0, 256);
    std::lock_guard lock(overlayMutex);
    mosaicState.on = on;
    mosaicState.position = static_cast<std::uint32_t>(x) | static_cast<std::uint32_t>(y) << 16;
    mosaicState.size = static_cast<std::uint32_t>(w) | static_cast<std::uint32_t>(h) << 16;
    return 1;
}

int CPreviewChannel::SetOsd(bool on) {
    osdOn = on;
    return 1;
}

}  // namespace r44
