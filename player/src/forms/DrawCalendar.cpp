/*
 * Draws a month as a seven-by-seven grid and turns clicks, drags and arrow keys into a chosen day.
 * The selected QDate is the only date state. UpdateCalendar derives two things from it:
 * firstDayOffset_, the day number in row 1, column 0, and the current cell. Every date change
 * therefore passes through UpdateCalendar before the next paint. GetCellText maps any cell back to
 * a day through that offset, and SelectCell, DrawCell and the input handlers all rely on that
 * mapping. Cell geometry comes from the column width, row height and grid line width, which
 * resizeEvent recomputes from the widget's size.
 */
#include "DrawCalendar.h"

#include <QLocale>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace {

// Unpacks 0x00BBGGRR with red in the low byte, so 0x0000FF00 gives pure green and 0x00FF0000 pure
// blue; DrawCell tests for kClNone before calling this.
QColor colorOf(TColor c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

}  // namespace

QColor toQColor(TColor c) { return colorOf(c); }

TDrawCalendar::TDrawCalendar(QWidget* parent) : QWidget(parent) {
    for (auto& c : columnColor_) c = kClNone;
    headerFont_ = font();
    headerFont_.setPointSize(12);
    dateFont_ = font();
    dateFont_.setFamily(QStringLiteral("Times New Roman"));
    textFont_ = font();
    selectedDate_ = QDate::currentDate();
    UpdateCalendar();
    setFocusPolicy(Qt::StrongFocus);  // a grid takes the focus and its arrow keys
    // With the default sizes this is 7 x (84 + 1) by 7 x (50 + 1), or 595 x 357; resizeEvent gets
    // the same 84 x 50 cells back from that size, since (595 - 6) / 7 = 84.
    resize(kColCount * (colWidth_ + gridLineWidth_), kRowCount * (rowHeight_ + gridLineWidth_));
}

bool TDrawCalendar::IsLeapYear(int y) const { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int TDrawCalendar::DaysInMonth(int y, int m) const {
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12) return 0;
    return days[m - 1] + (m == 2 && IsLeapYear(y) ? 1 : 0);
}

int TDrawCalendar::DaysInCurrentMonth() const { return DaysInMonth(Year(), Month()); }

QString TDrawCalendar::GetCellText(int col, int row) const {
    if (row == 0) {
        // Header names start at startOfWeek_ (0 Sunday); QLocale numbers Monday 1 to Sunday 7, so
        // Sunday's 0 is passed as 7.
        const int weekday = (col + startOfWeek_) % 7;  // 0 Sunday
        return QLocale().dayName(weekday == 0 ? 7 : weekday,
                                 useLongDayNames_ ? QLocale::LongFormat : QLocale::ShortFormat);
    }
    // Row 1, column 0 shows firstDayOffset_, each step right adds 1 and each row adds 7; with an
    // offset of -2, column 3 of row 1 is day 1 and the cells to its left are blank.
    const int d = col + firstDayOffset_ + 7 * row - 7;
    if (d >= 1 && d <= DaysInCurrentMonth()) return QString::number(d);
    return {};
}

int TDrawCalendar::GetDatePart(int index) const {
    switch (index) {
    case 1: return selectedDate_.year();
    case 2: return selectedDate_.month();
    case 3: return selectedDate_.day();
    default: return -1;
    }
}

void TDrawCalendar::SetDatePart(int index, int value) {
    if (index < 1 || index > 3 || value < 1) return;
    if (index == 2 && value > 12) return;
    if (index == 3 && value > DaysInCurrentMonth()) return;
    // An unchanged part returns here, so no Change is emitted and UseCurrentDate stays on.
    if (GetDatePart(index) == value) return;
    int y = Year(), m = Month(), d = Day();
    (index == 1 ? y : index == 2 ? m : d) = value;
    // A year or month change that would give a day the month lacks (29
    // February into a common year, 31 into a short month) is refused.
    const QDate date(y, m, d);
    if (!date.isValid()) return;
    selectedDate_ = date;
    useCurrentDate_ = false;
    UpdateCalendar();
    emit Change();
}

void TDrawCalendar::SetSelectedDate(const QDate& date) {
    // Unlike SetDatePart, this keeps UseCurrentDate as it is and emits Change even when the date
    // is already selected.
    if (!date.isValid()) return;
    selectedDate_ = date;
    UpdateCalendar();
    emit Change();
}

void TDrawCalendar::NextYear() {
    // 29 February is first moved to the 28th, because SetYear would refuse a year that lacks it;
    // Change is then emitted twice, once per step.
    if (IsLeapYear(Year()) && Month() == 2 && Day() == 29) SetDay(28);
    SetYear(Year() + 1);
}

void TDrawCalendar::PrevYear() {
    if (IsLeapYear(Year()) && Month() == 2 && Day() == 29) SetDay(28);
    SetYear(Year() - 1);
}

void TDrawCalendar::MoveMonth(int delta) {
    const int d0 = Day();
    // One day back from the first lands in the previous month, one day forward from the last in
    // the next. The old day is then clamped, so 31 January with delta 1 gives 28 February in a
    // common year.
    QDate edge = delta <= 0 ? QDate(Year(), Month(), 1) : QDate(Year(), Month(), DaysInCurrentMonth());
    const QDate moved = edge.addDays(delta);
    const int length = DaysInMonth(moved.year(), moved.month());
    SetSelectedDate(QDate(moved.year(), moved.month(), d0 < length ? d0 : length));
}

void TDrawCalendar::UpdateCalendar() {
    updating_ = true;
    // The guard clears updating_ on every way out, so a read-only calendar lets SelectCell accept
    // cells only while the layout is rebuilt.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{updating_};
    const QDate first(Year(), Month(), 1);
    // Qt numbers Monday 1 to Sunday 7; % 7 + 1 turns that into 1 Sunday to 7 Saturday.
    const int w = first.dayOfWeek() % 7 + 1;  // 1 Sunday .. 7 Saturday
    const int a = (w - startOfWeek_ + 7) % 7;
    // a is day 1's column plus one, with 0 for the last column, and the offset is 1 minus that
    // column. With startOfWeek_ 0, a Monday start gives w 2, a 2, offset 0; a Saturday start gives
    // a 0, offset -5, day 1 in column 6. So row 1 always holds day 1.
    firstDayOffset_ = a == 0 ? -5 : 2 - a;
    const int k = Day() - firstDayOffset_;
    // Day 10 with offset 0 gives k 10 and the cell (3, 2), whose text 3 + 0 + 14 - 7 is 10 again.
    current_ = QPoint(k % 7, k / 7 + 1);
    update();
}

void TDrawCalendar::SetStartOfWeek(int v) {
    if (v < 0 || v > 6 || v == startOfWeek_) return;
    startOfWeek_ = v;
    UpdateCalendar();
}

void TDrawCalendar::SetUseCurrentDate(bool v) {
    if (v == useCurrentDate_) return;
    useCurrentDate_ = v;
    // Switching on jumps to today without emitting Change; switching off keeps the date.
    if (v) {
        selectedDate_ = QDate::currentDate();
        UpdateCalendar();
    }
}

void TDrawCalendar::SetDateBox(bool v) {
    if (v == dateBox_) return;
    dateBox_ = v;
    update();
}

void TDrawCalendar::SetUseLongDayNames(bool v) {
    if (v == useLongDayNames_) return;
    useLongDayNames_ = v;
    update();
}

void TDrawCalendar::SetHeaderFont(const QFont& f) {
    headerFont_ = f;
    update();
}

void TDrawCalendar::SetTextFont(const QFont& f) {
    textFont_ = f;
    update();
}

void TDrawCalendar::SetDateFont(const QFont& f) {
    dateFont_ = f;
    update();
}

void TDrawCalendar::SetColumnColor(int col, uint color) {
    if (col < 0 || col >= kColCount) return;
    columnColor_[col] = color;
    update();
}

void TDrawCalendar::SetDefaultColWidth(int v) {
    // Negative sizes become 0; the next resizeEvent replaces width and height anyway.
    colWidth_ = std::max(v, 0);
    update();
}

void TDrawCalendar::SetDefaultRowHeight(int v) {
    rowHeight_ = std::max(v, 0);
    update();
}

void TDrawCalendar::SetGridLineWidth(int v) {
    gridLineWidth_ = std::max(v, 0);
    update();
}

QRect TDrawCalendar::CellRect(int col, int row) const {
    // Each cell is followed by one grid line: with 84, 50 and 1, cell (2, 1) starts at x 170, y
    // 51.
    return QRect(col * (colWidth_ + gridLineWidth_), row * (rowHeight_ + gridLineWidth_), colWidth_, rowHeight_);
}

QPoint TDrawCalendar::CellAt(QPoint pos) const {
    for (int r = 0; r < kRowCount; ++r)
        for (int c = 0; c < kColCount; ++c)
            if (CellRect(c, r).contains(pos)) return {c, r};
    return {-1, -1};
}

bool TDrawCalendar::SelectCell(int col, int row) {
    // Read-only refuses mouse and arrow-key selection, except while UpdateCalendar runs.
    if (readOnly_ && !updating_) return false;
    // Blank cells before day 1 and after the month's end cannot be selected.
    if (GetCellText(col, row).isEmpty()) return false;
    // The grid's own test: the fixed header row cannot be selected.
    return row >= 1 && col >= 0 && col < kColCount && row < kRowCount;
}

namespace {

// The colours of the fonts: a font here carries no colour of its own.
const QColor kDateFontColour = Qt::red;
const QColor kTextFontColour = Qt::blue;

}  // namespace

void TDrawCalendar::DrawCell(QPainter& painter, int col, int row, QRect rect, int state) {
    // In day rows a column colour wins over the selection highlight; the header row always takes
    // the button colour.
    QColor brush = (state & gdSelected) ? palette().color(QPalette::Highlight) : palette().color(QPalette::Base);
    if (row == 0) brush = palette().color(QPalette::Button);
    if (row >= 1 && columnColor_[col] != kClNone) brush = colorOf(columnColor_[col]);
    const QString text = GetCellText(col, row);
    if (row == 0) {
        painter.fillRect(rect, brush);
        painter.setFont(headerFont_);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(rect, Qt::AlignCenter, text);
    } else if (!text.isEmpty()) {
        painter.fillRect(rect, brush);
        painter.setFont(dateFont_);
        painter.setPen(kDateFontColour);
        const QFontMetrics fm(dateFont_);
        painter.drawText(QPoint(rect.left() + 3, rect.top() + fm.ascent()), text);
        if (dateBox_) {
            const int h = fm.height();
            const int w = fm.horizontalAdvance(QStringLiteral("N"));
            // The box is an L beside the number: a line one text height down and two widths of N
            // long, then a line from its end back up past the cell's top.
            painter.drawLine(rect.left(), rect.top() + h, rect.left() + 2 * w, rect.top() + h);
            painter.drawLine(rect.left() + 2 * w, rect.top() + h, rect.left() + 2 * w, rect.top() - 1);
        }
    } else if (row >= 1 && columnColor_[col] != kClNone) {
        // Blank cells keep their column colour; other blank cells get the base colour even when
        // flagged selected.
        painter.fillRect(rect, brush);
    } else {
        painter.fillRect(rect, palette().color(QPalette::Base));
    }
    // The cell's drawer starts from the text font, as after every cell.
    painter.setFont(textFont_);
    painter.setPen(kTextFontColour);
    emit DrawCellEvent(&painter, col, row, rect, state);
}

void TDrawCalendar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    for (int r = 0; r < kRowCount; ++r) {
        for (int c = 0; c < kColCount; ++c) {
            int state = r == 0 ? gdFixed : 0;
            // Only the current cell is flagged selected, and also focused while the widget has
            // focus.
            if (QPoint(c, r) == current_) state |= gdSelected | (hasFocus() ? gdFocused : 0);
            // Saving, clipping and restoring keeps each cell's drawing, including DrawCellEvent
            // handlers, inside its rectangle and stops its pen and font reaching the next cell.
            painter.save();
            painter.setClipRect(CellRect(c, r));
            DrawCell(painter, c, r, CellRect(c, r), state);
            painter.restore();
        }
    }
}

void TDrawCalendar::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    if (pressed_) {
        const QPoint cell = CellAt(event->position().toPoint());
        if (cell.x() >= 0 && SelectCell(cell.x(), cell.y())) {
            current_ = cell;
            update();
        }
    }
    QWidget::mousePressEvent(event);
}

void TDrawCalendar::mouseMoveEvent(QMouseEvent* event) {
    // While the button is held the current cell follows the mouse over the
    // cells that can be selected, so the click picks the day of the release.
    if (pressed_ && (event->buttons() & Qt::LeftButton)) {
        const QPoint cell = CellAt(event->position().toPoint());
        if (cell.x() >= 0 && cell != current_ && SelectCell(cell.x(), cell.y())) {
            current_ = cell;
            update();
        }
    }
    QWidget::mouseMoveEvent(event);
}

void TDrawCalendar::keyPressEvent(QKeyEvent* event) {
    // The grid's arrow keys: the current cell moves to its neighbour when
    // that cell can be selected, then the click handling picks its day.
    QPoint to = current_;
    switch (event->key()) {
    case Qt::Key_Left: to.rx() -= 1; break;
    case Qt::Key_Right: to.rx() += 1; break;
    case Qt::Key_Up: to.ry() -= 1; break;
    case Qt::Key_Down: to.ry() += 1; break;
    default: QWidget::keyPressEvent(event); return;
    }
    // Arrows stop at the grid's edge and at blank or header cells, so they never leave the month.
    if (to.x() >= 0 && to.x() < kColCount && to.y() >= 0 && to.y() < kRowCount && SelectCell(to.x(), to.y())) {
        current_ = to;
        update();
    }
    const QString text = GetCellText(current_.x(), current_.y());
    // The day is set from the current cell whether or not it moved; if it did not, SetDay sees the
    // same value and does nothing.
    if (!text.isEmpty() && current_.y() >= 1) SetDay(text.toInt());
}

void TDrawCalendar::mouseReleaseEvent(QMouseEvent* event) {
    // A click needs the left press that set pressed_ and a release inside the widget; the day then
    // comes from the cell the press and drag left current.
    const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    QWidget::mouseReleaseEvent(event);
    if (click) {
        const QString text = GetCellText(current_.x(), current_.y());
        if (!text.isEmpty() && current_.y() >= 1) SetDay(text.toInt());
    }
    emit MouseUp(event->button(), event->position().toPoint());
}

void TDrawCalendar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Seven cells share the width less the six lines between them: 600 pixels with a line width of
    // 1 give (600 - 6) / 7 = 84.
    colWidth_ = std::max((width() - 6 * gridLineWidth_) / 7, 0);
    rowHeight_ = std::max((height() - 6 * gridLineWidth_) / 7, 0);
}
