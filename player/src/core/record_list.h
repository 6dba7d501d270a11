// The player's records of recording and snapshot files, and the lists that
// hold them per channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datetime.h"
#include "record_type.h"

namespace kestrel {

// One recording or snapshot file; a plain record copied by value.
struct TFileInfo {
    std::string Drive;      // the drive letter of the recording root, or empty
    TDateTime Day = 0;      // the day whose day folder was searched
    std::string Server;     // server folder, "NoServer" without them, empty for files opened by hand
    std::string RecType;    // the type folder's name (TypeFolder), empty when unknown
    std::string FilePath;   // full Windows path ("D:\DVRDat\...")
    TDateTime BeginTime = 0;
    TDateTime EndTime = 0;  // the file's last-write time
    std::int64_t Duration = 0;  // whole seconds between BeginTime and EndTime
    std::int64_t Size = 0;      // bytes

    // RecType as a type; none when it names none.
    std::optional<RecordType> Type() const { return RecordTypeFromFolder(RecType); }

    friend bool operator==(const TFileInfo&, const TFileInfo&) = default;
};

// Whole seconds between two date-times (the absolute difference, fraction
// cut off).
std::int64_t SecondsBetween(TDateTime a, TDateTime b);

class TRecordList {
public:
    std::vector<TFileInfo> Items;

    int Count() const { return static_cast<int>(Items.size()); }
    void Clear() { Items.clear(); }
    // Index of the new last record.
    std::int64_t Add(const TFileInfo& record);
    // Copies record i into out; out is left unchanged when i is out of range.
    void GetItem(int i, TFileInfo& out) const;
    bool SetItem(int i, const TFileInfo& record);
    // Removes record i; out-of-range i does nothing.
    void Delete(int i);
    // The first record with BeginTime <= t <= EndTime, -1 when none.
    int IndexOfTime(TDateTime t) const;
    // The record with the smallest BeginTime at or after t (no later than
    // 2100-01-01), the later of equal begins; -1 when none.
    int IndexOfNextStart(TDateTime t) const;
};

// One camera channel: the records of past days already scanned and the
// records shown for the searched day.
class TChannel {
public:
    explicit TChannel(int channelNo) : ChannelNo(channelNo) {}

    int ChannelNo;
    TRecordList CacheList;
    TRecordList DayList;

    void AddToCache(const TFileInfo& record) { CacheList.Add(record); }
    void AddToDay(const TFileInfo& record) { DayList.Add(record); }
    void ClearDay() { DayList.Clear(); }
    int DayCount() const { return DayList.Count(); }
    void GetDayItem(int i, TFileInfo& out) const { DayList.GetItem(i, out); }
    void CommitDayToCache();
    // Appends to DayList every cached record of day d, and every cached
    // record of the day before that was last written on day d (a recording
    // across midnight shows on both days).
    void SelectDayFromCache(TDateTime d);
};

}  // namespace kestrel
