// File mode's window-free rules: which records the file list shows, how its
// columns sort, the backup's and the clip cut's file names, and whether two
// paths name one file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "datetime.h"
#include "record_list.h"

namespace kestrel {

// A record of a ticked channel is listed when its type is wanted, it begins
// at or after `begin`, and it ends at or before `end` or on a later calendar
// day than `end` (a recording across midnight is listed by its begin).
bool ListedInRange(const TFileInfo& record, TDateTime begin, TDateTime end);

// "YYYY-MM-DD HH:MM:SS".
std::string DateTimeText(TDateTime t);
// "HH:MM:SS".
std::string TimeText(TDateTime t);

// Case-insensitive (ASCII) text order, -1, 0 or 1.
int CompareText(std::string_view a, std::string_view b);
// The list's order of two items' texts in one column: the size column by
// unit then number, the others as text; negated when descending.
int CompareFileColumn(std::string_view a, std::string_view b, bool sizeColumn, bool descending);

// The backup target as typed: without ".MPG" (case-sensitive) anywhere in
// it, "." and "MPG" are appended.
std::string BackupTargetName(std::string target);
// What a save dialog open in `folder` returned as `selected`: a drive path
// ("D:\x.MPG", "D:/x.MPG") typed into it comes back joined to the folder
// and is given back as typed, for the drive map; any other choice as it is.
std::string DialogDrivePath(std::string_view folder, std::string_view selected);
// The file-name part of a Windows or native path.
std::string FileNamePart(std::string_view path);

// Whether two paths (Windows or native) name one existing file: the same
// file under another spelling, through the drive map or a link.
bool SameFile(std::string_view a, std::string_view b);

// "<drive>:\CaptureCut\YYYY-MM-DD HH-MM-SS.MPG" at `now`.
std::string CutFileName(char drive, TDateTime now);
// `path`, else "<stem> (2).<ext>", "(3)", ...: the first that `taken` does
// not report (taken(path) is true for an existing file).
std::string FreeFileName(const std::string& path, const std::function<bool(const std::string&)>& taken);
// True when the path (Windows or native) names an existing file or folder.
bool PathExists(std::string_view path);

// The window's channel of a file opened in file mode: the name's channel,
// one less with UseEmbed; a name that gives none stays unknown (-1).
int FileModeChannel(int nameChannel, bool useEmbed);

}  // namespace kestrel
