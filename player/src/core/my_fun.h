// Utilities of the player: texts, file names of the recording folders, the
// drive list, sizes, copies with progress and window search.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datetime.h"
#include "record_list.h"

namespace kestrel {

std::string KeepLetters(std::string_view text);  // A-Z, a-z only
std::string KeepDigits(std::string_view text);   // 0-9 and "." only
bool IsAllDigits(std::string_view text);         // true for an empty text
std::string FormatTwoDecimals(double value);     // "0.00"
// "1023 Byte", "1.00 KB", "1.50 MB", "2.00 GB", "1.00 TB"; "0" when negative.
std::string FormatByteSize(std::int64_t bytes);
// "HH:MM:SS", each part cut to its last two characters.
std::string SecondsToHMS(std::int64_t seconds);

// "YYYYMMDD" (digits and points kept, the rest dropped) as a date.
bool ParseYYYYMMDD(std::string_view text, TDateTime& date);

// "<channel>-<type>-<YYYYMMDDhhmmss>.<MPG|BMP>", or a path ending in such a
// name; " (2)", " (3)", ... after the time digits names a further file of
// that second. type is the type folder's name (TypeFolder): that of the
// type digit, else of the extension (MPG a normal recording, BMP a snapshot
// of a play).
bool ParseRecordFileName(std::string_view text, int& channel, std::string& type, TDateTime& start);

std::string FormatDateCode(TDateTime t);  // "YYYYMMDD"
std::string FormatTimeCode(TDateTime t);  // "hhmmss"

// "C:\DVRDat\<today>[\<server>]\<channel+1>\<type folder>\<channel>-<type>-<now>.<BMP|MPG>"
// of the type digit `type` (RecordType),
// the time taken once. server is the server folder selected in the main
// window, used when UseEmbed is on; the folders are not created.
std::string BuildCaptureFileName(int channel, int type, const std::string* server = nullptr);

// The record of a file opened by hand; false when the file is missing.
// channel is -1 unless the name parses.
bool GetFileInfoFromPath(std::string_view path, int& channel, TFileInfo& info);

// Appends the letters of the fixed and network drives, A to Z.
void ListRecordDrives(TStringList& drives);

// The file's full size in bytes, -1 when it cannot be found. Windows or
// native path.
std::int64_t GetFileSize64(std::string_view path);

// Progress of a long copy: the bar's range is set once, then it steps once a
// block.
struct CopyProgress {
    std::function<void(std::int64_t maximum)> start;
    std::function<void()> step;
    // Asked after every block: true abandons the copy (it fails).
    std::function<bool()> cancelled;
};

// Why a copy failed.
enum class CopyFailure {
    None,
    SourceMissing,      // the source is not there (any more)
    FolderMissing,      // the destination's folder (or drive) is not there
    TargetFull,         // the destination's disk is full, or the file too large for it
    TargetNotWritable,  // the destination cannot be made or replaced
    ReadFailed,         // the source could not be read whole
    WriteFailed,        // the copy could not be written
    Cancelled,          // the progress asked to stop
};

// Copies source to destination (Windows or native paths) in 4096-byte
// blocks, letting the user interface work between blocks, and gives the copy
// the source's access and write times. False, with nothing left behind and an
// existing destination untouched, when the source is missing, a file cannot
// be opened, a read or a write fails, the destination is the source itself
// under another name (case, link) or a file its user may not write; the
// reason into `failure` when given. A new copy's permissions follow the
// umask; a replaced file keeps its own.
bool CopyFileWithProgress(std::string_view source, std::string_view destination,
                          const CopyProgress* progress = nullptr, CopyFailure* failure = nullptr);

// A tree node's path: "\" + the text of each node from the top-level node
// down to the node itself.
std::string TreeNodePath(const TStringList& textsFromTop);
bool IsUniqueChildName(std::string_view name, const TStringList& childTexts);
// name, else name + 1, 2, 3, ...: the first that no child has.
std::string UniqueChildName(std::string_view name, const TStringList& childTexts);

struct WindowTitle {
    std::uint32_t handle = 0;
    std::string title;
};
// The first window, in the order given (foreground first, then z-order),
// whose title (its first 255 characters) contains text, case-sensitive; -1
// when none.
std::int64_t FindWindowByTitlePart(std::string_view text, const std::vector<WindowTitle>& windowsInZOrder);

int SizeUnitRank(std::string_view unit);  // Byte 1 .. TB 5, else 255
int CompareSizeUnits(std::string_view a, std::string_view b);
// Compares two FormatByteSize texts: by unit when the units differ, else by
// number; -1, 0, 1.
int CompareSizeText(std::string_view a, std::string_view b);
// False when the name holds any of  " * / : < > ? \ |
bool IsValidFileName(std::string_view name);

}  // namespace kestrel
