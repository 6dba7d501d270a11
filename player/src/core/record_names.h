// The names of the recording folders' files: dates and times in them, the
// record a file name stands for and the name of a new snapshot or cut.
#pragma once

#include <string>
#include <string_view>

#include "datetime.h"
#include "record_list.h"

namespace kestrel {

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

}  // namespace kestrel
