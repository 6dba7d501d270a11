/*
 * Computes the play container's geometry without windows: the lowest free window number, and the
 * zoom band, whose moving corner is clamped inside the window, whose two corners are ordered into
 * a rectangle, and which is then scaled from window pixels to a region of the picture.
 */
#include "container_rules.h"

#include <algorithm>
#include <cmath>

namespace kestrel {

int LowestFreeNumber(const std::vector<int>& taken) {
    // Each candidate is searched for in the whole list; with taken {0, 1, 3} the result is 2.
    int n = 0;
    while (std::find(taken.begin(), taken.end(), n) != taken.end()) ++n;
    return n;
}

ZoomPoint ClampZoomEnd(ZoomPoint p, std::int32_t w, std::int32_t h) {
    // max before min: a window narrower than 10 pixels pins the point at 5.
    p.X = std::max(std::min(p.X, w - 5), 5);
    p.Y = std::max(std::min(p.Y, h - 5), 5);
    return p;
}

ZoomRect NormaliseZoom(ZoomPoint a, ZoomPoint b) {
    return {std::min(a.X, b.X), std::min(a.Y, b.Y), std::max(a.X, b.X), std::max(a.Y, b.Y)};
}

std::optional<ZoomRect> ZoomRegion(const ZoomRect& band, std::int32_t w, std::int32_t h, std::int32_t pw,
                                   std::int32_t ph) {
    if (w <= 0 || h <= 0) return std::nullopt;
    const auto scale = [](std::int32_t v, std::int32_t picture, std::int32_t window) {
        // Example: edge 100 of a 400-pixel window over a 704-pixel picture gives lround(176.0) =
        // 176.
        return std::int32_t(std::lround(double(picture) * double(v) / double(window)));
    };
    const ZoomRect r{scale(band.Left, pw, w), scale(band.Top, ph, h), scale(band.Right, pw, w),
                     scale(band.Bottom, ph, h)};
    // Both sides must be strictly larger, so a 0 x 0 picture always gives none.
    if (r.Right - r.Left > 44 && r.Bottom - r.Top > 36) return r;
    return std::nullopt;
}

}  // namespace kestrel
