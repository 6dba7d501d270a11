/*
 * Implements the time-bar arithmetic: day counts are turned into whole milliseconds by rounding, a
 * record is clipped to a cell's span and placed in pixels, a click's x is mapped back to a second,
 * and times of day are split and formatted. BarInCell and SecondAtX use the same scale, cell width
 * × second / spanSeconds, rounded half to even.
 */
#include "time_bars.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace kestrel {

namespace {
constexpr double kMsPerDay = 86400000.0;
}

std::int64_t ToMs(TDateTime t) { return std::llround(t * kMsPerDay); }

TDateTime FromMs(std::int64_t ms) { return double(ms) / kMsPerDay; }

int RoundEven(double v) { return static_cast<int>(std::nearbyint(v)); }

std::optional<BarPixels> BarInCell(const TFileInfo& record, std::int64_t spanBeginMs, int spanSeconds,
                                   BarCell cell) {
    // The span's last covered second starts here. For example, spanSeconds 3600 from 0 gives
    // 3599000, so a record that begins exactly at 3600000 lies outside the span.
    const std::int64_t spanEndMs = spanBeginMs + std::int64_t(spanSeconds - 1) * 1000;
    const std::int64_t b = ToMs(record.BeginTime), e = ToMs(record.EndTime);
    if (e < spanBeginMs || b > spanEndMs) return std::nullopt;
    const std::int64_t cb = std::max(b, spanBeginMs), ce = std::min(e, spanEndMs);
    auto pixel = [&](std::int64_t ms) {
        // The offset is cut to whole seconds before scaling, so times within one second share a
        // pixel. For example, width 600, span 3600 and second 1800 give left + 300.
        const std::int64_t second = (ms - spanBeginMs) / 1000;
        return cell.left + RoundEven(double(cell.width) * double(second) / double(spanSeconds));
    };
    BarPixels p{pixel(cb), pixel(ce)};
    // A record shorter than one pixel's worth still gets one pixel. For example, x1 == x2 == 40
    // becomes 40..41.
    if (p.x2 - p.x1 <= 1) p.x2 = p.x1 + 1;
    if (p.x2 == cell.right()) p.x2 = cell.right() + 1;
    return p;
}

int SecondAtX(int x, BarCell cell, int spanSeconds) {
    if (x <= cell.left || cell.width <= 0) return 0;
    if (x >= cell.right()) return spanSeconds - 1;
    // For example, left 10, width 600, spanSeconds 3600 and x 310 give 300 × 3600 / 600 = 1800.
    const int s = RoundEven(double(x - cell.left) * spanSeconds / cell.width);
    return std::min(s, spanSeconds - 1);
}

ClockTime ClockOf(TDateTime t) {
    // The % keeps the sign of a negative count, and adding a day brings ms back into 0..86399999.
    // For example, -1000 becomes 86399000, which is 23:59:59.
    std::int64_t ms = ToMs(t) % 86400000;
    if (ms < 0) ms += 86400000;
    const int s = int(ms / 1000);
    return {s / 3600, s / 60 % 60, s % 60};
}

std::string ClockText(TDateTime t) {
    const ClockTime c = ClockOf(t);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", c.hour, c.minute, c.second);
    return text;
}

TDateTime DayAt(int year, int month, int day, int hour, int minute, int second) {
    return WholeMs(EncodeDateTime(year, month, day, hour, minute, second));
}

int ScrollToShow(int firstVisible, int visibleCount, int column) {
    if (column < firstVisible) return column;
    // A grid that shows no whole column is treated as showing one, so a column equal to
    // firstVisible keeps the scroll.
    if (column >= firstVisible + std::max(visibleCount, 1)) return column;
    return firstVisible;
}

}  // namespace kestrel
