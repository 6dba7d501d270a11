// The replay window's texts: the table and its look-ups.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace control
