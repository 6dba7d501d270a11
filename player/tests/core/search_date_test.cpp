/*
 * Tests TSearchDate, which lists day folders of every record drive on a thread and hands the
 * result to the main thread through the Qt event queue. processUntil pumps that queue so the
 * hand-over can run, after which the dates, calendar days of a month and day lookups are checked.
 * The last test frees the object before the hand-over and checks that its callback is not called.
 */
#include "search_date.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "fixture.h"

using namespace kestrel;
using namespace kestrel::test;

namespace {

// Processes events in calls of at most 10 ms until done() holds or 10 s pass; the final done() is
// the result.
template <class F>
bool processUntil(F&& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

}  // namespace

TEST(TSearchDate, ListsDayFoldersOfEveryRecordDriveOnce) {
    Drives drives;
    fs::create_directories(drives.c.path / "DVRDat/20260114");
    fs::create_directories(drives.c.path / "DVRDat/20251231");
    fs::create_directories(drives.c.path / "DVRDat/notaday");
    // Not a real date, so it must not be listed, like "notaday" and the file named as a day.
    fs::create_directories(drives.c.path / "DVRDat/20260230");
    makeFile(drives.c.path / "DVRDat/20260113", 10, localSeconds(2026, 1, 13, 0, 0, 0));  // a file, not a folder
    // The folder name is matched without regard to case, and the day already found on C is listed
    // once.
    fs::create_directories(drives.d.path / "dvrdat/20260114");  // again, on D
    fs::create_directories(drives.d.path / "dvrdat/20260102");
    fs::create_directories(drives.e.path / "DVRDat/20260105");  // removable: not listed

    TSearchDate dates;
    int repaints = 0;
    dates.CalendarMonth = [] { return std::pair{2026, 1}; };
    dates.RepaintCalendar = [&] { ++repaints; };
    ASSERT_TRUE(processUntil([&] { return dates.Listed(); }));
    // The order across drives is not fixed, so the dates are sorted before comparing.
    TStringList sorted = dates.Dates;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (TStringList{"20251231", "20260102", "20260114"}));
    EXPECT_EQ(dates.Count(), 3);
    // One repaint per hand-over, and January 2026 has two listed days, 2 and 14.
    EXPECT_EQ(repaints, 1);
    EXPECT_EQ(dates.DayCount, 2);
    EXPECT_GE(dates.IndexOfDay(14), 0);
    EXPECT_GE(dates.IndexOfDay(2), 0);
    EXPECT_EQ(dates.IndexOfDay(31), -1);

    dates.SelectMonth(2025, 12);
    // Selecting a month fills Days with that month's day numbers only.
    EXPECT_EQ(dates.Days, (std::vector<std::uint16_t>{31}));
    EXPECT_EQ(dates.IndexOfDay(31), 0);
    dates.SelectMonth(2024, 12);
    EXPECT_EQ(dates.DayCount, 0);
    // An index past the end or below zero gives 0.
    EXPECT_EQ(dates.GetDate(3), 0);
    EXPECT_EQ(dates.GetDate(-1), 0);
    const auto i = std::find(dates.Dates.begin(), dates.Dates.end(), "20251231") - dates.Dates.begin();
    EXPECT_EQ(dates.GetDate(static_cast<int>(i)), EncodeDateTime(2025, 12, 31));
}

TEST(TSearchDate, AddDatesAppendsAndSelectsTheCalendarMonth) {
    Drives drives;
    TSearchDate dates;
    ASSERT_TRUE(processUntil([&] { return dates.Listed(); }));
    EXPECT_EQ(dates.Count(), 0);
    dates.CalendarMonth = [] { return std::pair{2008, 1}; };
    // The dates are appended in the order given, and only those in the calendar month, January
    // 2008, fill Days.
    dates.AddDates({"20080115", "20080203", "20080101"});
    EXPECT_EQ(dates.Days, (std::vector<std::uint16_t>{15, 1}));
    EXPECT_EQ(dates.IndexOfDay(1), 1);
}

TEST(TSearchDate, FreedBeforeTheHandOverReceivesNothing) {
    Drives drives;
    // Nineteen day folders give the thread enough work to still be listing when the first object
    // below is freed.
    for (int d = 10; d <= 28; ++d) fs::create_directories(drives.c.path / "DVRDat" / ("202602" + std::to_string(d)));
    // Freed while the thread may still list.
    { TSearchDate dates; }
    // Freed after the thread finished, before its queued hand-over ran.
    bool reached = false;
    {
        TSearchDate dates;
        dates.RepaintCalendar = [&] { reached = true; };
        QElapsedTimer t;
        t.start();
        while (!dates.ThreadFinished() && t.elapsed() < 10000) std::this_thread::yield();
        ASSERT_TRUE(dates.ThreadFinished());
        // The thread is done but the hand-over has not run, so the object still counts as not
        // listed.
        EXPECT_FALSE(dates.Listed());
    }
    // The second pass lets any event posted during the first one run too.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(reached);
}
