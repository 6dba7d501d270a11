// The arithmetic of the time bars, free of any window: date-times of the
// records and the play time are day counts, but spans, clipping and pixel
// offsets are worked in whole milliseconds so that one time reached two ways
// (a click, a record's begin, the play time) compares equal.
#pragma once

#include <cstdint>
#include <optional>

#include "datetime.h"
#include "record_list.h"

namespace kestrel {

// Milliseconds since 1899-12-30 of a day count, rounded to the nearest.
std::int64_t ToMs(TDateTime t);
TDateTime FromMs(std::int64_t ms);
// t rounded to the nearest whole millisecond (a canonical day count).
inline TDateTime WholeMs(TDateTime t) { return FromMs(ToMs(t)); }

// Rounds half to even, as the grids' pixel arithmetic does.
int RoundEven(double v);

// The grid's cell: left pixel and width; its right edge is left + width
// (the grid line after the cell, which a click may hit).
struct BarCell {
    int left = 0;
    int width = 0;
    int right() const { return left + width; }
};

// The bar of `record` in a cell that shows [spanBegin, spanBegin + spanSeconds
// - 1 s]: nothing when the record does not touch the span; else the pixels
// x1 (first) .. x2 (past the last): the clipped begin and end at
// round(width x seconds / spanSeconds), at least one pixel wide, and a bar
// that ends on the cell's right edge runs over the grid line.
struct BarPixels {
    int x1 = 0, x2 = 0;
};
std::optional<BarPixels> BarInCell(const TFileInfo& record, std::int64_t spanBeginMs, int spanSeconds,
                                   BarCell cell);

// The second inside a cell's span that a click at x gives: 0 at (or left of)
// the left edge, spanSeconds - 1 at (or right of) the right edge, else
// round((x - left) x spanSeconds / width).
int SecondAtX(int x, BarCell cell, int spanSeconds);

// The time of day of t in whole seconds (0 .. 86399), its millisecond
// fraction cut off.
struct ClockTime {
    int hour = 0, minute = 0, second = 0;
};
ClockTime ClockOf(TDateTime t);
// "hh:mm:ss".
std::string ClockText(TDateTime t);

// The day (SelYear, SelMonth, SelDay) at a time of day.
TDateTime DayAt(int year, int month, int day, int hour, int minute, int second);

// The first visible column of a grid after making `column` visible:
// unchanged when it already is, else `column` itself when it lies left, else
// the first column that shows it at the right end.
int ScrollToShow(int firstVisible, int visibleCount, int column);

}  // namespace kestrel
