/*
 * Holds records in vectors and finds them by time. A channel appends its day list to a cache and
 * later picks one day's records back out, including recordings that began the day before.
 */
#include "record_list.h"

#include <cmath>

namespace kestrel {

// The order of a and b does not matter, and part seconds are cut: 1.5 s apart gives 1.
std::int64_t SecondsBetween(TDateTime a, TDateTime b) {
    // Through whole milliseconds, so that a difference of exactly n seconds
    // is not cut to n - 1 by the day count's rounding.
    double ms = std::round(std::fabs(a - b) * 86400000.0);
    return static_cast<std::int64_t>(ms / 1000.0);
}

std::int64_t TRecordList::Add(const TFileInfo& record) {
    Items.push_back(record);
    return static_cast<std::int64_t>(Items.size()) - 1;
}

// An index out of range leaves out as it was.
void TRecordList::GetItem(int i, TFileInfo& out) const {
    if (i >= 0 && i < Count()) out = Items[static_cast<size_t>(i)];
}

bool TRecordList::SetItem(int i, const TFileInfo& record) {
    if (i < 0 || i >= Count()) return false;
    Items[static_cast<size_t>(i)] = record;
    return true;
}

void TRecordList::Delete(int i) {
    if (i >= 0 && i < Count()) Items.erase(Items.begin() + i);
}

int TRecordList::IndexOfTime(TDateTime t) const {
    for (int i = 0; i < Count(); ++i) {
        const auto& r = Items[static_cast<size_t>(i)];
        if (r.BeginTime <= t && t <= r.EndTime) return i;
    }
    return -1;
}

int TRecordList::IndexOfNextStart(TDateTime t) const {
    TDateTime best = EncodeDateTime(2100, 1, 1);
    int found = -1;
    for (int i = 0; i < Count(); ++i) {
        TDateTime b = Items[static_cast<size_t>(i)].BeginTime;
        // With <=, a tie goes to the later record; a begin after 2100-01-01 is never found.
        if (b >= t && b <= best) {
            best = b;
            found = i;
        }
    }
    return found;
}

void TChannel::CommitDayToCache() {
    for (const auto& r : DayList.Items) CacheList.Add(r);
}

// Appends to DayList without clearing it: a record is picked when its Day falls on d's day, or
// when it ends on that day and its Day is the day before.
void TChannel::SelectDayFromCache(TDateTime d) {
    const TDateTime day = DateOf(d);
    auto onDay = [](TDateTime t, TDateTime start) { return t >= start && t < start + 1; };
    for (const auto& r : CacheList.Items) {
        if (onDay(r.Day, day) || (onDay(r.EndTime, day) && onDay(r.Day, day - 1))) DayList.Add(r);
    }
}

}  // namespace kestrel
