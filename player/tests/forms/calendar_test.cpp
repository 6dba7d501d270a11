/*
 * Tests for TDrawCalendar, a 7 by 7 grid whose row 0 holds weekday names and whose rows 1 to 6
 * hold the days of the selected month, with empty text in cells outside the month. The tests find
 * days through GetCellText via cellOfDay. They then drive the widget through its setters, month
 * and year steps, mouse clicks, drags and arrow keys, and check SelectedDate, CurrentCell and how
 * often Change fires. Painting tests grab the widget offscreen and count DrawCellEvent calls or
 * read pixels. Mouse tests show the widget and wait for exposure first, so CellRect matches what
 * is on screen.
 */
#include <QApplication>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "DrawCalendar.h"
#include "qt_main.h"

namespace {

// The cell of a day in the month on display, found by its text.
QPoint cellOfDay(const TDrawCalendar& cal, int day) {
    // Rows start at 1 because row 0 is the header; the first matching cell wins, and {-1, -1}
    // means the day is not on display, such as 31 in a 30-day month.
    for (int r = 1; r < 7; ++r)
        for (int c = 0; c < 7; ++c)
            if (cal.GetCellText(c, r) == QString::number(day)) return {c, r};
    return {-1, -1};
}

// One expected month layout for a selected date and start of week; the column of day 1 equals 1
// minus firstDayOffset, so -5 puts it in column 6, 1 puts it in column 0 and -1 puts it in column
// 2.
struct Layout {
    QDate date;
    int startOfWeek;
    int firstDayOffset;
    QPoint day1;
    // Number of days in the month, used to find the last filled cell.
    int lastDay;
    // Cell of lastDay; the cell right after it must be empty.
    QPoint lastCell;
};

TEST(DrawCalendar, MonthLayouts) {
    // The cases are a month starting in the last column, one starting in the first, the same month
    // with weeks from Monday, a February filling exactly rows 1 to 4, and a December starting
    // mid-week.
    const Layout cases[] = {
        {{2008, 3, 10}, 0, -5, {6, 1}, 31, {1, 6}},  // 1 March 2008: Saturday
        {{2008, 6, 10}, 0, 1, {0, 1}, 30, {1, 5}},   // 1 June 2008: Sunday
        {{2008, 6, 10}, 1, -5, {6, 1}, 30, {0, 6}},  // weeks from Monday
        {{2009, 2, 1}, 0, 1, {0, 1}, 28, {6, 4}},    // a February of exactly four rows
        {{2026, 12, 14}, 0, -1, {2, 1}, 31, {4, 5}},  // 1 December 2026: Tuesday
    };
    for (const auto& c : cases) {
        TDrawCalendar cal;
        cal.SetStartOfWeek(c.startOfWeek);
        cal.SetSelectedDate(c.date);
        // Tags each failure with the case's date in ISO form, so failures inside the loop can be
        // told apart.
        SCOPED_TRACE(c.date.toString(Qt::ISODate).toStdString());
        EXPECT_EQ(cal.FirstDayOffset(), c.firstDayOffset);
        EXPECT_EQ(cellOfDay(cal, 1), c.day1);
        EXPECT_EQ(cellOfDay(cal, c.lastDay), c.lastCell);
        // The cell after the last day, wrapping to column 0 of the next row when the last day is
        // in column 6: for February 2009 the last day sits at (6, 4), so (0, 5) is checked; for
        // March 2008, (1, 6) gives (2, 6).
        EXPECT_EQ(cal.GetCellText(c.lastCell.x() == 6 ? 0 : c.lastCell.x() + 1,
                                  c.lastCell.x() == 6 ? c.lastCell.y() + 1 : c.lastCell.y()),
                  QString());
        // The current cell is the selected day's.
        EXPECT_EQ(cal.CurrentCell(), cellOfDay(cal, c.date.day()));
    }
}

TEST(DrawCalendar, HeaderNamesFollowStartOfWeek) {
    TDrawCalendar cal;
    const QLocale locale;
    // By default column 0 is Sunday, which QLocale numbers 7.
    EXPECT_EQ(cal.GetCellText(0, 0), locale.dayName(7, QLocale::ShortFormat));
    // Starting weeks on Monday shifts every header: Monday moves to column 0 and Sunday to column
    // 6.
    cal.SetStartOfWeek(1);
    EXPECT_EQ(cal.GetCellText(0, 0), locale.dayName(1, QLocale::ShortFormat));
    EXPECT_EQ(cal.GetCellText(6, 0), locale.dayName(7, QLocale::ShortFormat));
    // Long day names change only the format of the header text, not which day sits in which
    // column.
    cal.SetUseLongDayNames(true);
    EXPECT_EQ(cal.GetCellText(6, 0), locale.dayName(7, QLocale::LongFormat));
}

TEST(DrawCalendar, MonthAndYearSteps) {
    struct Step {
        QDate from;
        // Pointer to the step method, called through the object so one table covers all four
        // steps.
        void (TDrawCalendar::*step)();
        QDate to;
    } cases[] = {
        {{2009, 1, 31}, &TDrawCalendar::NextMonth, {2009, 2, 28}},
        {{2008, 1, 31}, &TDrawCalendar::NextMonth, {2008, 2, 29}},
        {{2008, 3, 31}, &TDrawCalendar::PrevMonth, {2008, 2, 29}},
        {{2008, 1, 15}, &TDrawCalendar::PrevMonth, {2007, 12, 15}},
        {{2008, 12, 15}, &TDrawCalendar::NextMonth, {2009, 1, 15}},
        {{2008, 2, 29}, &TDrawCalendar::NextYear, {2009, 2, 28}},
        {{2008, 2, 29}, &TDrawCalendar::PrevYear, {2007, 2, 28}},
        {{2009, 7, 4}, &TDrawCalendar::PrevYear, {2008, 7, 4}},
    };
    // A step keeps the day where the target month has it and otherwise clamps to that month's last
    // day: 31 January 2009 goes to 28 February, and 29 February 2008 goes to 28 February a year
    // either way.
    for (const auto& c : cases) {
        TDrawCalendar cal;
        cal.SetSelectedDate(c.from);
        QSignalSpy changes(&cal, &TDrawCalendar::Change);
        (cal.*c.step)();
        EXPECT_EQ(cal.SelectedDate(), c.to) << c.from.toString(Qt::ISODate).toStdString();
        // At least one Change per step; more are allowed, so the test does not fix how many a step
        // emits.
        EXPECT_GE(changes.count(), 1);
    }
}

// Part 1 is the year, 2 the month and 3 the day, as the refused values show: day 31 in April,
// month 13 and year 0 are each rejected, an unchanged day emits nothing, and any other part number
// is ignored.
TEST(DrawCalendar, SetDatePartRefusesInvalidParts) {
    TDrawCalendar cal;
    cal.SetSelectedDate({2009, 4, 10});
    QSignalSpy changes(&cal, &TDrawCalendar::Change);
    cal.SetDatePart(3, 31);   // April has 30 days
    cal.SetDatePart(2, 13);
    cal.SetDatePart(1, 0);
    cal.SetDatePart(3, 10);   // unchanged
    cal.SetDatePart(4, 1);    // no such part
    EXPECT_EQ(cal.SelectedDate(), QDate(2009, 4, 10));
    EXPECT_EQ(changes.count(), 0);
    // Reading a part number that does not exist returns -1.
    EXPECT_EQ(cal.GetDatePart(4), -1);

    cal.SetSelectedDate({2008, 2, 29});
    // Cleared so that only signals from the steps below are counted.
    changes.clear();
    cal.SetYear(2009);  // 29 February 2009 does not exist: refused
    // Unlike NextYear, which clamps to 28 February, SetYear refuses a year that would make the
    // date invalid.
    EXPECT_EQ(cal.SelectedDate(), QDate(2008, 2, 29));
    EXPECT_EQ(changes.count(), 0);

    // Setting the day to 29, which it already is, emits nothing; SetMonth(3) then gives 29 March,
    // clears UseCurrentDate and accounts for the single Change.
    cal.SetDatePart(3, 30 - 1);
    cal.SetMonth(3);
    EXPECT_EQ(cal.SelectedDate(), QDate(2008, 3, 29));
    EXPECT_FALSE(cal.UseCurrentDate());
    EXPECT_EQ(changes.count(), 1);
}

TEST(DrawCalendar, ClickPicksADayAndEmptyCellsAreRefused) {
    TDrawCalendar cal;
    cal.SetSelectedDate({2008, 3, 10});
    // The default cell size is set before resizing; the checks below show the resize does not
    // alter it.
    cal.SetDefaultColWidth(35);
    cal.SetDefaultRowHeight(18);
    cal.resize(7 * 35 + 6, 7 * 18 + 6);
    cal.show();
    // Mouse events and CellRect need the widget shown and laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&cal));
    EXPECT_EQ(cal.DefaultColWidth(), 35);
    EXPECT_EQ(cal.DefaultRowHeight(), 18);

    QSignalSpy changes(&cal, &TDrawCalendar::Change);
    QTest::mouseClick(&cal, Qt::LeftButton, {}, cal.CellRect(1, 6).center());  // 31 March
    EXPECT_EQ(cal.SelectedDate(), QDate(2008, 3, 31));
    EXPECT_EQ(changes.count(), 1);

    QTest::mouseClick(&cal, Qt::LeftButton, {}, cal.CellRect(0, 1).center());  // before 1 March: empty
    QTest::mouseClick(&cal, Qt::LeftButton, {}, cal.CellRect(3, 0).center());  // header
    // Neither the empty cell nor the header row moves the selection or the current cell, and no
    // further Change is emitted.
    EXPECT_EQ(cal.SelectedDate(), QDate(2008, 3, 31));
    EXPECT_EQ(cal.CurrentCell(), QPoint(1, 6));
    EXPECT_EQ(changes.count(), 1);

    // In read-only mode, a click on 1 March at (6, 1) leaves the selection unchanged.
    cal.SetReadOnly(true);
    QTest::mouseClick(&cal, Qt::LeftButton, {}, cal.CellRect(6, 1).center());
    EXPECT_EQ(cal.SelectedDate(), QDate(2008, 3, 31));
}

TEST(DrawCalendar, ColumnColoursAndDrawCellEvent) {
    TDrawCalendar cal;
    cal.SetSelectedDate({2008, 3, 10});
    cal.resize(7 * 35 + 6, 7 * 18 + 6);
    cal.SetColumnColor(0, 0x00FF0000);  // blue in 0x00BBGGRR
    int cells = 0;
    QObject::connect(&cal, &TDrawCalendar::DrawCellEvent, [&](QPainter*, int, int, QRect, int) { ++cells; });
    // Grabbing paints the widget offscreen without showing it; 49 is the 7 by 7 grid, header row
    // included, with each cell firing DrawCellEvent once.
    const QImage image = cal.grab().toImage();
    EXPECT_EQ(cells, 49);
    // Column 0, row 1 has no day in March 2008 and is filled with its colour.
    const QRect r = cal.CellRect(0, 1);
    EXPECT_EQ(image.pixelColor(r.center()), QColor(0, 0, 255));
    // Column colours are also reachable as dynamic properties named ColumnColor plus the column
    // number; a column without a colour reports kClNone.
    EXPECT_EQ(cal.property("ColumnColor0").toUInt(), 0x00FF0000u);
    EXPECT_EQ(cal.property("ColumnColor1").toUInt(), kClNone);
}

TEST(DrawCalendar, UseCurrentDateReturnsToToday) {
    TDrawCalendar cal;
    // A new calendar follows today's date.
    EXPECT_TRUE(cal.UseCurrentDate());
    // Chooses a day other than today's, so the date really changes and UseCurrentDate drops.
    cal.SetDay(cal.Day() == 1 ? 2 : 1);
    EXPECT_FALSE(cal.UseCurrentDate());
    QSignalSpy changes(&cal, &TDrawCalendar::Change);
    // Switching back to the current date restores today without emitting Change.
    cal.SetUseCurrentDate(true);
    EXPECT_EQ(cal.SelectedDate(), QDate::currentDate());
    EXPECT_EQ(changes.count(), 0);
}


TEST(DrawCalendar, ADragPicksTheDayWhereTheButtonIsReleased) {
    TDrawCalendar cal;
    cal.SetSelectedDate({2008, 3, 10});
    cal.resize(7 * 35 + 6, 7 * 18 + 6);
    cal.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&cal));
    QSignalSpy changes(&cal, &TDrawCalendar::Change);
    // Builds the move event by hand so that it reports the left button as held during the drag.
    auto move = [&](QPoint to) {
        QMouseEvent event(QEvent::MouseMove, to, cal.mapToGlobal(to), Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(&cal, &event);
    };
    // 12 March lies in row 3, column 3; 13 March beside it; row 1 column 0 is empty.
    QTest::mousePress(&cal, Qt::LeftButton, {}, cal.CellRect(3, 3).center());
    move(cal.CellRect(0, 1).center());  // an empty cell cannot be selected
    EXPECT_EQ(cal.CurrentCell(), QPoint(3, 3));
    move(cal.CellRect(4, 3).center());
    // Moving onto a day cell during the drag moves the current cell, but the date is not chosen
    // until the release.
    EXPECT_EQ(cal.CurrentCell(), QPoint(4, 3));
    QTest::mouseRelease(&cal, Qt::LeftButton, {}, cal.CellRect(4, 3).center());
    // The release on 13 March selects it, with one Change for the whole drag.
    EXPECT_EQ(cal.SelectedDate(), QDate(2008, 3, 13));
    EXPECT_EQ(changes.count(), 1);
    // A move without the button held selects nothing.
    move(cal.CellRect(5, 3).center());
    // The move helper still reports the left button as held, so the calendar goes by its own
    // record of the press, which the release ended.
    EXPECT_EQ(cal.CurrentCell(), QPoint(4, 3));
}

TEST(DrawCalendar, CellDrawersGetTheTextFontsBlue) {
    TDrawCalendar cal;
    cal.SetSelectedDate({2008, 3, 10});
    cal.resize(7 * 35 + 6, 7 * 18 + 6);
    int checked = 0;
    // Each draw handler is called with the painter's pen already set for text, and this is checked
    // on every call.
    QObject::connect(&cal, &TDrawCalendar::DrawCellEvent, [&](QPainter* p, int, int, QRect, int) {
        EXPECT_EQ(p->pen().color(), QColor(Qt::blue));
        ++checked;
    });
    cal.grab();
    EXPECT_EQ(checked, 49);
}


TEST(DrawCalendar, ArrowKeysMoveOverTheDays) {
    TDrawCalendar cal;
    cal.SetSelectedDate({2008, 3, 2});  // row 2, column 0
    QSignalSpy changes(&cal, &TDrawCalendar::Change);
    struct Step {
        Qt::Key key;
        QDate date;
    } steps[] = {
        {Qt::Key_Left, {2008, 3, 2}},   // no column left of 0
        {Qt::Key_Up, {2008, 3, 2}},     // row 1, column 0 is empty in March 2008
        {Qt::Key_Right, {2008, 3, 3}},
        {Qt::Key_Down, {2008, 3, 10}},
        {Qt::Key_Up, {2008, 3, 3}},
    };
    for (const auto& s : steps) {
        QTest::keyClick(&cal, s.key);
        EXPECT_EQ(cal.SelectedDate(), s.date) << s.key;
    }
    // Only Right, Down and the second Up move the date, by one day or one week each: 2 to 3 March,
    // to 10 March, back to 3 March, giving three Change signals.
    EXPECT_EQ(changes.count(), 3);
    cal.SetSelectedDate({2008, 3, 1});  // row 1, column 6: the header is not selectable
    // Up from row 1 would reach the header row, so the date and the current cell stay.
    QTest::keyClick(&cal, Qt::Key_Up);
    EXPECT_EQ(cal.SelectedDate(), QDate(2008, 3, 1));
    EXPECT_EQ(cal.CurrentCell(), QPoint(6, 1));
}

}  // namespace

KESTREL_QT_TEST_MAIN
