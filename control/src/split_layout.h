// The control's split-screen calculators. Both cut the area into a grid of
// equal cells whose last column and row take what the division leaves over,
// and leave each window's bottom pixel free; they differ in the rest:
//
// - the live view's `TArithmetic::CalcLayout` (arithmetic.h) serves 1 to 49
//   windows, leaves each window's right pixel free too, and for 6, 10, 13,
//   19 ... 46 windows sets its 2 x 2 windows side by side from the top left;
// - the replay window's `CalcWindowLayout` (below) serves 1 to 16 windows,
//   keeps the right pixel, and for 12 and 13 windows sets its one 2 x 2
//   window in the middle.
//
// The player's layouts (player/src/play/layout.h) are a third kind: cells of
// exactly a grid's share, whatever is left over unused.
#pragma once

#include <vector>

#include "platform/window.h"

namespace control {

// The rectangles of n play windows (1 to 16) in the area: a grid of 1, 2,
// 3 or 4 cells a side, some windows spanning cells for 5, 6, 10 to 13
// windows; each rectangle's bottom one pixel up. An n outside 1..16 gives
// nothing.
std::vector<platform::window::Rect> CalcWindowLayout(const platform::window::Rect& area, int n);

}  // namespace control
