// The record types of the recording folders. A type is named three ways on
// disk: its folder ("CC" under a channel's folder), its digit in a file's
// name ("3-0-<time>.MPG") and its file's extension; the index keeps the
// folder's name (TFileInfo::RecType). This is the one place that knows them.
#pragma once

#include <optional>
#include <string_view>

namespace kestrel {

// The values are the type digits of the file names.
enum class RecordType {
    CC = 0,  // normal recording (MPG)
    AC = 1,  // alarm recording (MPG)
    PB = 2,  // snapshot taken from the live view (BMP)
    RB = 3,  // snapshot taken from a play (BMP)
};

// In the order of their digits, as the search walks the type folders.
inline constexpr RecordType kRecordTypes[] = {RecordType::CC, RecordType::AC, RecordType::PB, RecordType::RB};

// "CC", "AC", "PB", "RB".
std::string_view TypeFolder(RecordType type);
// The type whose folder name is `folder` (case as written); none otherwise.
std::optional<RecordType> RecordTypeFromFolder(std::string_view folder);
int TypeDigit(RecordType type);
// The type of digit 0 .. 3; none otherwise.
std::optional<RecordType> RecordTypeFromDigit(long long digit);
// "MPG" for the recordings, "BMP" for the snapshots.
std::string_view RecordExtension(RecordType type);

}  // namespace kestrel
