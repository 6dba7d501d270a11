// The play window's arithmetic: records checked at open, seek targets,
// picture times, the index message's forms and the error texts.
#include <gtest/gtest.h>

#include "play_window_rules.h"

namespace {

using namespace kestrel;

TFileInfo recordOf(std::int64_t durationSeconds) {
    TFileInfo r;
    r.FilePath = "C:\\DVRDat\\x.mpg";
    r.BeginTime = EncodeDateTime(2026, 1, 4, 10, 0, 0);
    r.EndTime = r.BeginTime + double(durationSeconds) / 86400.0;
    r.Duration = durationSeconds;
    return r;
}

TEST(PlayWindowRules, OpenedRecordDropCorrectionAndOffset) {
    struct Case {
        std::int64_t duration, fileMs;
        bool drop, corrected;
        std::int64_t newDuration, offsetMs;
    } cases[] = {
        {60, 1000, true, false, 60, 0},      // 1 s or less: dropped
        {60, 0, true, false, 60, 0},
        {2, 2000, false, false, 2, 0},       // 2 s kept, lengths agree
        {60, 59000, false, false, 60, 500},  // 1 s longer: split evenly
        {60, 58001, false, false, 60, 1000}, // 1999 ms longer: kept, 999.5 rounds to 1000
        {60, 58000, false, true, 59, 500},   // 2 s longer: end = begin + 59 s
        {60, 60500, false, true, 61, 250},   // shorter than the file: 61 s
        {10, 9999, false, false, 10, 1},     // 0.5 rounds away from zero
        {0, 5000, false, true, 6, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.duration << " s, file " << c.fileMs << " ms");
        const auto rec = recordOf(c.duration);
        const auto out = CheckOpenedRecord(rec, c.fileMs);
        EXPECT_EQ(out.drop, c.drop);
        if (c.drop) continue;
        EXPECT_EQ(out.corrected, c.corrected);
        EXPECT_EQ(out.record.Duration, c.newDuration);
        EXPECT_EQ(SecondsBetween(out.record.BeginTime, out.record.EndTime), c.newDuration);
        EXPECT_EQ(out.record.BeginTime, rec.BeginTime);
        EXPECT_EQ(out.timeOffsetMs, c.offsetMs);
    }
}

TEST(PlayWindowRules, SeekTargetAndTheEndRule) {
    const TDateTime begin = EncodeDateTime(2026, 1, 4, 10, 0, 0);
    struct Case {
        int seconds;
        std::int64_t offset, expected;
    } cases[] = {
        {0, 0, 0}, {1, 0, 0},           // 1000 ms counts as the start
        {2, 0, 2000}, {2, 500, 0},      // 1500 is still the start
        {2, 499, 1501}, {30, 500, 29500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(SeekTargetMs(begin, begin + c.seconds / 86400.0, c.offset), c.expected);
    }
    EXPECT_TRUE(SeekNearEnd(58500, 60000));
    EXPECT_TRUE(SeekNearEnd(61500, 60000));
    EXPECT_FALSE(SeekNearEnd(58499, 60000));
    EXPECT_FALSE(SeekNearEnd(61501, 60000));
}

TEST(PlayWindowRules, PictureTimeRoundsToWholeSeconds) {
    const TDateTime begin = EncodeDateTime(2026, 1, 4, 10, 0, 0);
    struct Case {
        std::int64_t played, offset;
        int seconds;
    } cases[] = {{40, 0, 0}, {499, 0, 0}, {500, 0, 1}, {4960, 500, 5}, {10000, 1000, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.played);
        EXPECT_EQ(SecondsBetween(begin, PictureTime(begin, c.played, c.offset)), c.seconds);
    }
}

TEST(PlayWindowRules, IndexReadyForms) {
    struct Case {
        std::int32_t port;
        std::uint32_t wParam, lParam;
        bool ready;
    } cases[] = {
        {0, 0, 1, true},   // the callback's (port, 1)
        {0, 1, 0, true},   // the library's (built, port)
        {0, 0, 0, false},  // the library's "not built"
        {1, 1, 1, true},
        {1, 0, 1, false},  // not built on port 1, not the callback's form
        {5, 5, 1, true},
        {5, 1, 5, true},
        {5, 0, 5, false},
        {5, 1, 0, false},  // another window's index
        {5, 4, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.port << ": " << c.wParam << ", " << c.lParam);
        EXPECT_EQ(IndexReadyMessage(c.port, c.wParam, c.lParam), c.ready);
    }
}

TFileInfo span(int beginMinute, int endMinute) {
    TFileInfo r;
    r.BeginTime = EncodeDateTime(2026, 1, 4, 10, beginMinute, 0);
    r.EndTime = EncodeDateTime(2026, 1, 4, 10, endMinute, 0);
    r.Duration = SecondsBetween(r.BeginTime, r.EndTime);
    return r;
}

TEST(PlayWindowRules, RecordLookUps) {
    TRecordList list;
    list.Add(span(0, 10));   // 0
    list.Add(span(5, 20));   // 1
    list.Add(span(8, 20));   // 2: ends with 1, later in the list
    list.Add(span(30, 40));  // 3
    list.Add(span(25, 35));  // 4
    const auto at = [](int minute, int second) { return EncodeDateTime(2026, 1, 4, 10, minute, second); };

    EXPECT_EQ(IndexOfRecordAt(list, -1, at(2, 0)), 0);
    EXPECT_EQ(IndexOfRecordAt(list, -1, at(9, 0)), 2);       // latest end, the later on a tie
    EXPECT_EQ(IndexOfRecordAt(list, 0, at(9, 0)), 0);        // the open record covers it
    EXPECT_EQ(IndexOfRecordAt(list, 0, at(9, 57)), 0);       // exactly 3 s left in record 0
    EXPECT_EQ(IndexOfRecordAt(list, 0, at(9, 58)), 2);       // 3 s no longer fit in record 0
    EXPECT_EQ(IndexOfRecordAt(list, -1, at(19, 57)), 2);     // exactly 3 s left
    EXPECT_EQ(IndexOfRecordAt(list, -1, at(19, 58)), -1);
    EXPECT_EQ(IndexOfRecordAt(list, 7, at(2, 0)), 0);        // an index outside the list is no open record

    TDateTime begin = 0;
    EXPECT_EQ(FindNextRecord(list, at(0, 0), at(12, 0), begin), 1);  // ends first of those after
    EXPECT_EQ(begin, at(5, 0));
    EXPECT_EQ(FindNextRecord(list, at(8, 0), at(12, 0), begin), 4);
    EXPECT_EQ(begin, at(25, 0));
    EXPECT_EQ(FindNextRecord(list, at(8, 0), at(34, 58), begin), 3);  // 4 ends only 2 s later
    begin = 1;
    EXPECT_EQ(FindNextRecord(list, at(30, 0), at(12, 0), begin), -1);
    EXPECT_EQ(begin, 1);
}

TEST(PlayWindowRules, RecordOpenedAheadOfItsBegin) {
    TRecordList list;
    list.Add(span(0, 10));   // 0
    list.Add(span(10, 20));  // 1: back to back with 0
    list.Add(span(21, 30));  // 2: a minute's gap after 1
    list.Add(span(0, 40));   // 3: covers all of 0 to 2
    const auto at = [](int minute, int second) { return EncodeDateTime(2026, 1, 4, 10, minute, second); };
    struct Case {
        int open;
        TDateTime t;
        std::int64_t aheadMs;
        int next;
    } cases[] = {
        {0, at(9, 57), 3000, 3},   // due: of the records at 10:10 the one that ends last
        {0, at(9, 56), 3000, -1},  // 4 s before the end: not yet
        {0, at(9, 50), 12000, 3},  // fast play looks further ahead
        {1, at(19, 58), 3000, 3},  // record 3 covers its end
        {3, at(39, 59), 3000, -1}, // nothing after the last
        {-1, at(9, 59), 3000, -1}, // no record open
        {9, at(9, 59), 3000, -1},  // an index outside the list
    };
    for (const auto& c : cases) EXPECT_EQ(RecordToOpenAhead(list, c.open, c.t, c.aheadMs), c.next) << c.open;
    TRecordList plain;
    plain.Add(span(0, 10));
    plain.Add(span(10, 20));
    plain.Add(span(21, 30));
    EXPECT_EQ(RecordToOpenAhead(plain, 0, at(9, 58), 3000), 1);   // back to back
    EXPECT_EQ(RecordToOpenAhead(plain, 1, at(19, 58), 3000), -1); // a gap: the play timer waits over it
}

TEST(PlayWindowRules, SnapshotChannelFromTheFileName) {
    struct Case {
        const char* path;
        int channel;
    } cases[] = {
        {"D:\\DVRDat\\20260104\\CC\\12-100000.mpg", 12},
        {"D:\\DVRDat\\20260104\\CC\\3-100000.mpg", 3},
        {"/tmp/07x.mpg", 7},
        {"C:\\clips\\ab.mpg", 1},
        {"C:\\clips\\1a.mpg", 1},
        {"5", 5},
        {"", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(SnapshotChannel(c.path), c.channel) << c.path;
}

TEST(PlayWindowRules, ErrorTexts) {
    EXPECT_EQ(LastErrorText(0), "");
    EXPECT_EQ(LastErrorText(1), "input parameter is invalid.");
    EXPECT_EQ(LastErrorText(7), "Open the file failed.");
    EXPECT_EQ(LastErrorText(23), "Update failed.");
    EXPECT_EQ(LastErrorText(24), "");
    EXPECT_EQ(LastErrorText(0xFFFFFFFFu), "");
}

}  // namespace
