// TDrawCalendar: a month calendar drawn as a 7 x 7 grid (one header row of
// day names, six rows of days). The form chooses its fonts, colours and cell
// sizes through the published properties and draws over each cell through
// the drawCell signal.
#pragma once

#include <QDate>
#include <QFont>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

#include <cstdint>

#include <QPainter>

// Colours as the form format stores them: 0x00BBGGRR, kClNone for "none".
using TColor = std::uint32_t;
// Above 24 bits, so it equals no 0x00BBGGRR colour; DrawCell reads it as no column colour.
inline constexpr TColor kClNone = 0x1FFFFFFF;

class TDrawCalendar : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int Year READ Year WRITE SetYear)
    Q_PROPERTY(int Month READ Month WRITE SetMonth)
    Q_PROPERTY(int Day READ Day WRITE SetDay)
    Q_PROPERTY(int StartOfWeek READ StartOfWeek WRITE SetStartOfWeek)
    Q_PROPERTY(bool UseCurrentDate READ UseCurrentDate WRITE SetUseCurrentDate)
    Q_PROPERTY(bool ReadOnly READ ReadOnly WRITE SetReadOnly)
    Q_PROPERTY(bool DateBox READ DateBox WRITE SetDateBox)
    Q_PROPERTY(bool UseLongDayNames READ UseLongDayNames WRITE SetUseLongDayNames)
    Q_PROPERTY(QFont HeaderFont READ HeaderFont WRITE SetHeaderFont)
    Q_PROPERTY(QFont TextFont READ TextFont WRITE SetTextFont)
    Q_PROPERTY(QFont DateFont READ DateFont WRITE SetDateFont)
    Q_PROPERTY(uint ColumnColor0 READ ColumnColor0 WRITE SetColumnColor0)
    Q_PROPERTY(uint ColumnColor1 READ ColumnColor1 WRITE SetColumnColor1)
    Q_PROPERTY(uint ColumnColor2 READ ColumnColor2 WRITE SetColumnColor2)
    Q_PROPERTY(uint ColumnColor3 READ ColumnColor3 WRITE SetColumnColor3)
    Q_PROPERTY(uint ColumnColor4 READ ColumnColor4 WRITE SetColumnColor4)
    Q_PROPERTY(uint ColumnColor5 READ ColumnColor5 WRITE SetColumnColor5)
    Q_PROPERTY(uint ColumnColor6 READ ColumnColor6 WRITE SetColumnColor6)
    Q_PROPERTY(int DefaultColWidth READ DefaultColWidth WRITE SetDefaultColWidth)
    Q_PROPERTY(int DefaultRowHeight READ DefaultRowHeight WRITE SetDefaultRowHeight)
    Q_PROPERTY(int GridLineWidth READ GridLineWidth WRITE SetGridLineWidth)

public:
    // Cell states handed to drawCell.
    enum State { gdSelected = 1, gdFocused = 2, gdFixed = 4 };
    // Row 0 holds the day names and rows 1 to 6 the days. Six rows fit any month: day 1 is always
    // in row 1, and 31 days starting in column 6 end at column 1 of row 6.
    static constexpr int kColCount = 7;
    static constexpr int kRowCount = 7;

    // Starts on today's date with UseCurrentDate on, sized 595 x 357.
    explicit TDrawCalendar(QWidget* parent = nullptr);

    QDate SelectedDate() const { return selectedDate_; }
    // The day number in row 1, column 0: 1 minus day 1's column, so -5 to 1; numbers below 1 are
    // blank cells.
    int FirstDayOffset() const { return firstDayOffset_; }
    // True only while UpdateCalendar runs.
    bool Updating() const { return updating_; }

    QString GetCellText(int col, int row) const;
    // 1 gives the year, 2 the month and 3 the day; any other index gives -1.
    int GetDatePart(int index) const;
    void SetDatePart(int index, int value);
    // An invalid date is ignored.
    void SetSelectedDate(const QDate& date);

    int Year() const { return GetDatePart(1); }
    int Month() const { return GetDatePart(2); }
    int Day() const { return GetDatePart(3); }
    // All three go through SetDatePart, so a date that does not exist is refused and the selection
    // stays.
    void SetYear(int v) { SetDatePart(1, v); }
    void SetMonth(int v) { SetDatePart(2, v); }
    void SetDay(int v) { SetDatePart(3, v); }

    // The day is kept or clamped to the new month's length: 31 March goes to 28 or 29 February.
    void PrevMonth() { MoveMonth(-1); }
    void NextMonth() { MoveMonth(1); }
    void NextYear();
    void PrevYear();

    // 0 for a month outside 1 to 12.
    virtual int DaysInMonth(int year, int month) const;
    virtual int DaysInCurrentMonth() const;
    virtual bool IsLeapYear(int year) const;
    // Recomputes the first-day offset and the current cell from the selected date, then repaints.
    virtual void UpdateCalendar();

    int StartOfWeek() const { return startOfWeek_; }
    void SetStartOfWeek(int v);
    bool UseCurrentDate() const { return useCurrentDate_; }
    void SetUseCurrentDate(bool v);
    bool ReadOnly() const { return readOnly_; }
    // Only stops cell selection by mouse and keys; SetDay and the other setters still change the
    // date, and nothing is repainted.
    void SetReadOnly(bool v) { readOnly_ = v; }
    bool DateBox() const { return dateBox_; }
    void SetDateBox(bool v);
    bool UseLongDayNames() const { return useLongDayNames_; }
    void SetUseLongDayNames(bool v);
    QFont HeaderFont() const { return headerFont_; }
    void SetHeaderFont(const QFont& f);
    QFont TextFont() const { return textFont_; }
    void SetTextFont(const QFont& f);
    QFont DateFont() const { return dateFont_; }
    void SetDateFont(const QFont& f);
    // Reads the array directly, so col must be 0 to 6.
    uint ColumnColor(int col) const { return columnColor_[col]; }
    void SetColumnColor(int col, uint color);
    uint ColumnColor0() const { return columnColor_[0]; }
    uint ColumnColor1() const { return columnColor_[1]; }
    uint ColumnColor2() const { return columnColor_[2]; }
    uint ColumnColor3() const { return columnColor_[3]; }
    uint ColumnColor4() const { return columnColor_[4]; }
    uint ColumnColor5() const { return columnColor_[5]; }
    uint ColumnColor6() const { return columnColor_[6]; }
    void SetColumnColor0(uint c) { SetColumnColor(0, c); }
    void SetColumnColor1(uint c) { SetColumnColor(1, c); }
    void SetColumnColor2(uint c) { SetColumnColor(2, c); }
    void SetColumnColor3(uint c) { SetColumnColor(3, c); }
    void SetColumnColor4(uint c) { SetColumnColor(4, c); }
    void SetColumnColor5(uint c) { SetColumnColor(5, c); }
    void SetColumnColor6(uint c) { SetColumnColor(6, c); }
    int DefaultColWidth() const { return colWidth_; }
    void SetDefaultColWidth(int v);
    int DefaultRowHeight() const { return rowHeight_; }
    void SetDefaultRowHeight(int v);
    int GridLineWidth() const { return gridLineWidth_; }
    // The gap after each cell, where the window colour shows.
    void SetGridLineWidth(int v);

    // The grid's current cell (column, row).
    QPoint CurrentCell() const { return current_; }
    QRect CellRect(int col, int row) const;
    // The cell under a point of the widget, or (-1, -1).
    QPoint CellAt(QPoint pos) const;

signals:
    // OnChange: the selected date changed (not when UseCurrentDate resets it).
    void Change();
    // OnDrawCell: after the calendar drew a cell, on the same painter.
    void DrawCellEvent(QPainter* painter, int col, int row, QRect rect, int state);
    // OnMouseUp: a mouse button was released, after the click handling.
    void MouseUp(Qt::MouseButton button, QPoint pos);

protected:
    // An override that does not call this also loses the DrawCellEvent signal, which this emits.
    virtual void DrawCell(QPainter& painter, int col, int row, QRect rect, int state);
    // False for blank cells and the header row, and for every cell while read-only outside
    // UpdateCalendar.
    virtual bool SelectCell(int col, int row);
    void MoveMonth(int delta);

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Replaces column width and row height with values that fill the new size.
    void resizeEvent(QResizeEvent* event) override;

private:
    // The only date state; Year, Month and Day are read from it.
    QDate selectedDate_;
    int firstDayOffset_ = 0;
    bool updating_ = false;
    // Weekday of column 0, 0 Sunday to 6 Saturday.
    int startOfWeek_ = 0;
    bool useCurrentDate_ = true;
    bool readOnly_ = false;
    bool dateBox_ = true;
    bool useLongDayNames_ = false;
    QFont headerFont_;
    QFont textFont_;
    QFont dateFont_;
    // One 0x00BBGGRR colour per column, kClNone for none.
    uint columnColor_[kColCount];
    int colWidth_ = 84;
    int rowHeight_ = 50;
    int gridLineWidth_ = 1;
    // Column and row of the highlighted day; UpdateCalendar keeps it on the selected day.
    QPoint current_{0, 1};
    // Set by a left press and cleared on release; a drag moves the current cell only while it is
    // set.
    bool pressed_ = false;
};

// 0x00BBGGRR to a colour.
QColor toQColor(TColor c);
