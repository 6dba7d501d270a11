// Texts of the player: letters and digits of a text, sizes and times as
// the lists show them and compare them, file and tree-node names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datetime.h"

namespace kestrel {

std::string KeepLetters(std::string_view text);  // A-Z, a-z only
std::string KeepDigits(std::string_view text);   // 0-9 and "." only
bool IsAllDigits(std::string_view text);         // true for an empty text
std::string FormatTwoDecimals(double value);     // "0.00"
// "1023 Byte", "1.00 KB", "1.50 MB", "2.00 GB", "1.00 TB"; "0" when negative.
std::string FormatByteSize(std::int64_t bytes);
// "HH:MM:SS", each part cut to its last two characters.
std::string SecondsToHMS(std::int64_t seconds);

int SizeUnitRank(std::string_view unit);  // Byte 1 .. TB 5, else 255
int CompareSizeUnits(std::string_view a, std::string_view b);
// Compares two FormatByteSize texts: by unit when the units differ, else by
// number; -1, 0, 1.
int CompareSizeText(std::string_view a, std::string_view b);
// False when the name holds any of  " * / : < > ? \ |
bool IsValidFileName(std::string_view name);

// A tree node's path: "\" + the text of each node from the top-level node
// down to the node itself.
std::string TreeNodePath(const TStringList& textsFromTop);
bool IsUniqueChildName(std::string_view name, const TStringList& childTexts);
// name, else name + 1, 2, 3, ...: the first that no child has.
std::string UniqueChildName(std::string_view name, const TStringList& childTexts);

}  // namespace kestrel
