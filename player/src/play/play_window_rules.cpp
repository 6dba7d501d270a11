/*
 * Pure helpers for a play window that keep no state. They convert date-times, which are day counts
 * held as doubles, to milliseconds and back, and check a record's length against its file's play
 * length. They also map a seek time to played milliseconds, read a snapshot's channel from a file
 * name, and pick which record in a list to play, to open next or to open ahead. The record pickers
 * compare times only through Ms, and RecordToOpenAhead reuses IndexOfRecordAt at the open record's
 * end.
 */
#include "play_window_rules.h"

#include <array>
#include <cmath>
#include <cstdlib>

namespace kestrel {

namespace {

constexpr double kSecondsPerDay = 86400.0;

TDateTime AddSeconds(TDateTime t, std::int64_t seconds) { return t + double(seconds) / kSecondsPerDay; }

// Date-times compared in whole milliseconds, so that a time built one way
// and an equal one built another do not differ in the last bit.
std::int64_t Ms(TDateTime t) { return std::llround(t * kSecondsPerDay * 1000.0); }

}  // namespace

std::string LastErrorText(std::uint32_t code) {
    // The code indexes this table directly, so the entries' order is the codes' order. Inserting
    // or removing an entry shifts the text of every later code.
    static constexpr std::array<const char*, 24> texts = {
        "",
        "input parameter is invalid.",
        "The order of the function to be called is error.",
        "Create multimedia clock failed.",
        "Decode video data failed.",
        "Decode audio data failed.",
        "Allocate memory failed.",
        "Open the file failed.",
        "Create thread or event failed.",
        "Create DirectDraw object failed.",
        "failed when creating off-screen surface.",
        "buffer is overflow.",
        "failed when creating audio device.",
        "Set volume failed.",
        "The function only support play file.",
        "The function only support play stream.",
        "System not support.",
        "No file header.",
        "The version of decoder and encoder is not adapted.",
        "Initialize decoder failed.",
        "The file data is unknown.",
        "Initialize multimedia clock failed.",
        "Blt failed.",
        "Update failed.",
    };
    return code < texts.size() ? texts[code] : "";
}

bool IndexReadyMessage(std::int32_t port, std::uint32_t wParam, std::uint32_t lParam) {
    // The port is compared in the parameters' unsigned width. For port 1 both forms read (1, 1),
    // so either sender's ready message counts.
    const auto p = std::uint32_t(port);
    return (wParam == p && lParam == 1) || (wParam == 1 && lParam == p);
}

OpenedRecord CheckOpenedRecord(const TFileInfo& record, std::int64_t fileTimeMs) {
    OpenedRecord out;
    out.record = record;
    // At 1000 ms or less the record is returned as given, with no length check and no offset.
    if (fileTimeMs <= 1000) {
        out.drop = true;
        return out;
    }
    TFileInfo& r = out.record;
    const std::int64_t recordMs = r.Duration * 1000;
    // Duration 62 s against 60500 ms leaves 1500 ms over, which is kept. Duration 63 s leaves 2500
    // ms over and is rewritten: the end becomes the begin plus (60500 + 1000) / 1000 = 61 whole
    // seconds, by integer division.
    if (recordMs < fileTimeMs || recordMs - fileTimeMs >= 2000) {
        r.EndTime = AddSeconds(r.BeginTime, (fileTimeMs + 1000) / 1000);
        r.Duration = SecondsBetween(r.BeginTime, r.EndTime);
        out.corrected = true;
    }
    // Continuing that example, 61 s against 60500 ms leaves 500 extra, so the offset is
    // llround(250.0) = 250. A record shorter than the file cannot reach this point uncorrected,
    // but a zero or negative extra still gives 0.
    const std::int64_t extra = r.Duration * 1000 - fileTimeMs;
    out.timeOffsetMs = extra > 0 ? std::llround(double(extra) / 2.0) : 0;
    return out;
}

std::int64_t SeekTargetMs(TDateTime begin, TDateTime t, std::int64_t timeOffsetMs) {
    const std::int64_t ms = SecondsBetween(begin, t) * 1000 - timeOffsetMs;
    // With begin 10:00:00, t 10:00:01 and offset 0 the target is 1000, which counts as the start.
    // An offset larger than the elapsed seconds gives a negative value, which also becomes 0.
    return ms <= 1500 ? 0 : ms;
}

bool SeekNearEnd(std::int64_t targetMs, std::int64_t fileTimeMs) { return std::llabs(targetMs - fileTimeMs) <= 1500; }

// Rounding, rather than truncating, lets a day count a hair below a whole millisecond land on it.
// FromDayMs is the inverse up to that rounding.
std::int64_t DayMs(TDateTime t) { return std::llround(t * 86400000.0); }

TDateTime FromDayMs(std::int64_t ms) { return double(ms) / 86400000.0; }

int SnapshotChannel(const std::string& filePath) {
    const auto slash = filePath.find_last_of("\\/");
    const std::string name = slash == std::string::npos ? filePath : filePath.substr(slash + 1);
    // "12-CC.MPG" gives "12"; "3-CC.MPG" gives "3-", which is cut to "3"; a one-character name
    // yields just that character.
    std::string digits = name.substr(0, 2);
    if (digits.size() == 2 && digits[1] == '-') digits.resize(1);
    // A path ending in a slash leaves an empty name, which gives channel 1.
    if (digits.empty()) return 1;
    int value = 0;
    for (char c : digits) {
        // Any non-digit, as in "A1", gives 1 rather than a partial number; "00" gives 0.
        if (c < '0' || c > '9') return 1;
        value = value * 10 + (c - '0');
    }
    return value;
}

int IndexOfRecordAt(const TRecordList& records, int openIndex, TDateTime t) {
    // A record must cover the whole three seconds from t, so one that ends less than 3 s after t
    // is passed over.
    const std::int64_t from = Ms(t), until = from + 3000;
    const auto covers = [&](const TFileInfo& r) { return Ms(r.BeginTime) <= from && until <= Ms(r.EndTime); };
    // The bounds check lets -1 or a stale index fall through to the full search. A covering open
    // record wins even when another record ends later.
    if (openIndex >= 0 && openIndex < records.Count() && covers(records.Items[std::size_t(openIndex)]))
        return openIndex;
    int best = -1;
    for (int i = 0; i < records.Count(); ++i) {
        const auto& r = records.Items[std::size_t(i)];
        // Using >= lets a later item with an equal end replace the earlier one.
        if (covers(r) && (best < 0 || Ms(r.EndTime) >= Ms(records.Items[std::size_t(best)].EndTime))) best = i;
    }
    return best;
}

int FindNextRecord(const TRecordList& records, TDateTime currentBegin, TDateTime t, TDateTime& begin) {
    const std::int64_t after = Ms(t) + 2000, current = Ms(currentBegin);
    // The search starts from a far-future end so that any real record's end beats it.
    std::int64_t earliestEnd = Ms(EncodeDateTime(2100, 1, 1, 23, 59, 59));
    int best = -1;
    for (int i = 0; i < records.Count(); ++i) {
        const auto& r = records.Items[std::size_t(i)];
        const std::int64_t end = Ms(r.EndTime);
        // The strict > on begin skips the current record and any record beginning with it. The
        // strict < on end keeps the first of several equal ends.
        if (Ms(r.BeginTime) > current && end > after && end < earliestEnd) {
            earliestEnd = end;
            best = i;
        }
    }
    if (best >= 0) begin = records.Items[std::size_t(best)].BeginTime;
    return best;
}

int RecordToOpenAhead(const TRecordList& records, int openIndex, TDateTime t, std::int64_t aheadMs) {
    if (openIndex < 0 || openIndex >= records.Count()) return -1;
    const TDateTime end = records.Items[std::size_t(openIndex)].EndTime;
    // With 2000 ms left on the open record and aheadMs 3000 the lookup runs; with 4000 ms left it
    // returns -1.
    if (Ms(end) - Ms(t) > aheadMs) return -1;
    // Passing -1 means no record is preferred, so the whole list is searched at the instant the
    // open record ends.
    const int next = IndexOfRecordAt(records, -1, end);
    return next == openIndex ? -1 : next;
}

TDateTime PictureTime(TDateTime begin, std::int64_t playedMs, std::int64_t timeOffsetMs) {
    // Offset 0 with 1499 ms played gives begin + 1 s; with 1500 ms played it gives begin + 2 s.
    return AddSeconds(begin, std::llround(double(playedMs + timeOffsetMs) / 1000.0));
}

}  // namespace kestrel
