/*
 * Tests TRecordList, an indexed list of record infos, and TChannel, which keeps one day's records
 * and a cache of records from which a day is chosen. rec builds an info from its path, day, begin
 * and end alone. The tests cover bounds checks on Get, Set and Delete, lookups by time, and which
 * cached records are shown for a day around midnight.
 */
#include "record_list.h"

#include <gtest/gtest.h>

using namespace kestrel;

namespace {

TFileInfo rec(const std::string& path, TDateTime day, TDateTime begin, TDateTime end) {
    TFileInfo r;
    r.FilePath = path;
    r.Day = day;
    r.BeginTime = begin;
    r.EndTime = end;
    return r;
}

}  // namespace

TEST(TRecordList, AddGetSetDelete) {
    TRecordList list;
    // Add returns the new item's index.
    EXPECT_EQ(list.Add(rec("a", 0, 1, 2)), 0);
    EXPECT_EQ(list.Add(rec("b", 0, 3, 4)), 1);
    EXPECT_EQ(list.Add(rec("c", 0, 5, 6)), 2);
    EXPECT_EQ(list.Count(), 3);

    TFileInfo out = rec("untouched", 0, 0, 0);
    // Out-of-range indexes on either side leave the output untouched.
    list.GetItem(3, out);
    list.GetItem(-1, out);
    EXPECT_EQ(out.FilePath, "untouched");
    list.GetItem(1, out);
    EXPECT_EQ(out.FilePath, "b");

    EXPECT_FALSE(list.SetItem(3, rec("x", 0, 0, 0)));
    EXPECT_TRUE(list.SetItem(2, rec("C", 0, 5, 6)));

    // Out-of-range deletes do nothing; deleting index 0 shifts the rest down.
    list.Delete(3);
    list.Delete(-1);
    EXPECT_EQ(list.Count(), 3);
    list.Delete(0);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Items[0].FilePath, "b");
    EXPECT_EQ(list.Items[1].FilePath, "C");
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}

TEST(TRecordList, TimeLookups) {
    TRecordList list;
    const TDateTime d = EncodeDateTime(2026, 1, 14);
    list.Add(rec("a", d, d + 0.50, d + 0.60));
    list.Add(rec("b", d, d + 0.55, d + 0.70));
    list.Add(rec("c", d, d + 0.80, d + 0.90));
    list.Add(rec("d", d, d + 0.80, d + 0.85));  // same begin as c: the later wins
    list.Add(rec("far", d, EncodeDateTime(2100, 1, 2), EncodeDateTime(2100, 1, 3)));
    struct {
        TDateTime t;
        int atTime, nextStart;
    } cases[] = {
        {d + 0.40, -1, 0}, {d + 0.50, 0, 0}, {d + 0.56, 0, 3}, {d + 0.65, 1, 3},
        {d + 0.75, -1, 3}, {d + 0.90, 2, -1}, {d + 0.95, -1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list.IndexOfTime(c.t), c.atTime) << c.t - d;
        EXPECT_EQ(list.IndexOfNextStart(c.t), c.nextStart) << c.t - d;
    }
}

TEST(TChannel, SelectDayFromCacheShowsRecordsAcrossMidnightOnBothDays) {
    TChannel ch(3);
    const TDateTime d14 = EncodeDateTime(2026, 1, 14), d15 = d14 + 1;
    // This record is filed on the 14th but ends after midnight on the 15th.
    ch.AddToDay(rec("across", d14, EncodeDateTime(2026, 1, 14, 23, 50, 0), EncodeDateTime(2026, 1, 15, 0, 20, 0)));
    ch.AddToDay(rec("plain14", d14, d14 + 0.5, d14 + 0.6));
    // The day's records go into the cache; the day list is then cleared so only the cache holds
    // them.
    ch.CommitDayToCache();
    ch.ClearDay();
    ch.AddToCache(rec("plain15", d15, d15 + 0.5, d15 + 0.6));
    // The expectations below show this record, filed on the 13th, appears on neither the 14th nor
    // the 15th, though it covers both.
    ch.AddToCache(rec("two days", d14 - 1, d14 - 0.1, d15 + 0.1));  // day 13, ends on the 15th
    EXPECT_EQ(ch.CacheList.Count(), 4);

    auto names = [&](TDateTime day) {
        ch.ClearDay();
        // Any time within the day selects that whole day.
        ch.SelectDayFromCache(day + 0.75);  // any time of the day
        std::vector<std::string> out;
        for (const auto& r : ch.DayList.Items) out.push_back(r.FilePath);
        return out;
    };
    EXPECT_EQ(names(d14), (std::vector<std::string>{"across", "plain14"}));
    EXPECT_EQ(names(d15), (std::vector<std::string>{"across", "plain15"}));
    EXPECT_EQ(names(d15 + 1), std::vector<std::string>{});
    // The last selection was a day with no records, so the day list is empty.
    EXPECT_EQ(ch.DayCount(), 0);
}
