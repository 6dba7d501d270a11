// The play container's arithmetic without windows: window numbers, the zoom
// band and its picture region.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrel {

// The lowest number 0, 1, 2, ... that none of `taken` is.
int LowestFreeNumber(const std::vector<int>& taken);

struct ZoomPoint {
    std::int32_t X = 0, Y = 0;
};
struct ZoomRect {
    std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    friend bool operator==(const ZoomRect&, const ZoomRect&) = default;
};

// The band's moving corner, kept at least 5 pixels inside a w x h window.
ZoomPoint ClampZoomEnd(ZoomPoint p, std::int32_t w, std::int32_t h);
// The rectangle spanned by two points, Left <= Right and Top <= Bottom.
ZoomRect NormaliseZoom(ZoomPoint a, ZoomPoint b);
// The band in window pixels (window w x h) as a region of a pw x ph picture,
// each edge rounded to the nearest pixel; none when the region is 44 x 36
// picture pixels or less in either direction.
std::optional<ZoomRect> ZoomRegion(const ZoomRect& band, std::int32_t w, std::int32_t h, std::int32_t pw,
                                   std::int32_t ph);

}  // namespace kestrel
