// The replay window's texts, folder making and split-screen rectangles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/window.h"

namespace control {

// One row of the replay window's text table: the widths in pixels of the
// Chinese and the English text, the Chinese text (UTF-8), the English key.
struct ReplayTextRow {
    int ChineseWidth;
    int EnglishWidth;  // not measured: 0
    const char* Chinese;
    const char* English;
};

// The 100 rows, in the order they are searched.
const std::vector<ReplayTextRow>& ReplayTextTable();

// The Chinese text of the first row whose English key equals the trimmed
// text (exactly, case included); the trimmed text itself when none does.
std::string TranslateText(std::string_view text);
// The Chinese width of the first row whose Chinese text equals the trimmed
// text; else 7 pixels for each byte of the text in code page 936.
int GetTextWidth(std::string_view text);

// Makes every missing folder of a Windows path's folder part (up to its
// last backslash), drive letters through the drive map. 0, or -1 at the
// first folder that cannot be made.
int ForceFileDirectories(std::string_view path);

// The rectangles of n play windows (1 to 16) in the area: a grid of 1, 2,
// 3 or 4 cells a side, some windows spanning cells for 5, 6, 10 to 13
// windows; each rectangle's bottom one pixel up. An n outside 1..16 gives
// nothing.
std::vector<platform::window::Rect> CalcWindowLayout(const platform::window::Rect& area, int n);

}  // namespace control
