// The play window's arithmetic and message rules, free of any window, so
// that the window and its tests share one definition.
#pragma once

#include <cstdint>
#include <string>

#include "datetime.h"
#include "record_list.h"

namespace kestrel {

// The player's own text for an error code of PF_GetLastError; empty for 0
// and for codes above 23.
std::string LastErrorText(std::uint32_t code);

// Whether a WM_FILEINDEXREADY (wParam, lParam) tells the window on `port`
// that its index is ready. Two senders post it: the index callback posts
// (port, 1), the library posts (1 built / 0 not, port). Only those two
// "ready" forms count; (0, port) is the library's "not built".
bool IndexReadyMessage(std::int32_t port, std::uint32_t wParam, std::uint32_t lParam);

// What opening a file tells of its record.
struct OpenedRecord {
    bool drop = false;            // plays 1000 ms or less: remove it, not opened
    bool corrected = false;       // the record's end and duration were rewritten
    TFileInfo record;             // the record as it stands now
    std::int64_t timeOffsetMs = 0;  // added to the played time for wall-clock time
};
// A record whose duration disagrees with the file's play length (shorter, or
// 2 s or more longer) gets the file's length plus one second, cut to whole
// seconds; a longer record splits its extra length evenly before and after.
OpenedRecord CheckOpenedRecord(const TFileInfo& record, std::int64_t fileTimeMs);

// The played ms a seek to wall-clock time `t` asks for: whole seconds from
// the record's begin, less the offset; 1500 or less counts as 0 (the start).
std::int64_t SeekTargetMs(TDateTime begin, TDateTime t, std::int64_t timeOffsetMs);
// A target within 1500 ms of the file's end goes to the last key frame first.
bool SeekNearEnd(std::int64_t targetMs, std::int64_t fileTimeMs);

// The wall-clock time of the picture: begin plus (played + offset) ms,
// rounded to the nearest whole second.
TDateTime PictureTime(TDateTime begin, std::int64_t playedMs, std::int64_t timeOffsetMs);

// A date-time as whole milliseconds of its day count (the lock-step
// barrier's clock in time mode).
std::int64_t DayMs(TDateTime t);
TDateTime FromDayMs(std::int64_t ms);

// The channel a snapshot of the open file belongs to: the first two
// characters of the file's name (only the first when the second is "-")
// read as a decimal number; 1 when they are not one.
int SnapshotChannel(const std::string& filePath);

// Time mode: the record to play at `t`. The open record (`openIndex`, -1
// for none) when it covers [t, t + 3 s]; else, of the records covering that
// span, the one that ends last (the later in the list on equal ends); -1
// when none does.
int IndexOfRecordAt(const TRecordList& records, int openIndex, TDateTime t);
// Time mode: of the records beginning after `currentBegin` and ending more
// than 2 s after `t`, the one that ends first (the earlier in the list on
// equal ends); its begin into `begin`; -1 when none.
int FindNextRecord(const TRecordList& records, TDateTime currentBegin, TDateTime t, TDateTime& begin);
// Time mode: the record that a window playing record `openIndex` goes on
// into at its file's end, to be opened ahead once the play time `t` lies
// within `aheadMs` of the open record's end: the record that IndexOfRecordAt
// gives for that end, when it is another one (a next record that begins
// after the end leaves a gap, which the play timer waits over); -1 when
// none, or not yet due.
int RecordToOpenAhead(const TRecordList& records, int openIndex, TDateTime t, std::int64_t aheadMs);

}  // namespace kestrel
