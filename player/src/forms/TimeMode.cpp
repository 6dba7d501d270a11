// The main window's time mode: the hour and minute grids with their time
// cursor and scroll arrows, the assignment of ticked channels to play
// windows, play at a time, the play timer that carries the play across
// recordings, the play buttons, window selection, full screen and the seek
// message another program may post.
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <string>

#include "Globals.h"
#include "LocalReplayForm.h"
#include "PlayContainer.h"
#include "PlayWindow.h"
#include "PlayerResources.h"
#include "globals.h"
#include "layout.h"
#include "platform/clock.h"
#include "platform/dialog.h"
#include "platform/top_level_window.h"
#include "time_bars.h"

using kestrel::BarCell;
using kestrel::ToMs;
using kestrel::WholeMs;

namespace {

// Reads a colour stored as 0xBBGGRR: the low byte is red, the next green, the third blue, so
// bgr(0x0000FF) is pure red.
QColor bgr(unsigned c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }
const QColor kHeaderColour = bgr(0xDDD2C4);
const QColor kHeaderText = bgr(0x512A14);
const QColor kNormalBar = bgr(0x9E5616);
const QColor kHourGridColour = bgr(0xDDD2C4);
const QColor kMinGridColour = bgr(0xB2847C);

// Design sizes of the grids; one grid line follows every cell.
constexpr int kHourFixedWidth = 80;
// Column pitch is width plus the line: 37 px for an hour column, 21 px for a minute column, and 19
// px for a row; every geometry function below uses these pitches.
constexpr int kHourColWidth = 36;
constexpr int kMinColWidth = 20;
constexpr int kRowHeight = 18;
constexpr int kLine = 1;
// More ticked channels than this are refused by RefusePlayCount.
constexpr int kMaxChannels = 32;
// How long WMSeekWindow sleeps between starting a window's play and seeking it.
constexpr std::uint32_t kSeekWaitMs = 200;

QString twoDigits(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

// Reduces a cell to its left edge and width, the span onto which BarInCell and SecondAtX map
// seconds.
BarCell barCell(QRect r) { return {r.left(), r.width()}; }

// CC records get the normal bar colour and AC records red; any other type gives an invalid QColor,
// which both draw loops skip, so such records get no bar.
QColor barColour(const kestrel::TFileInfo& record) {
    const auto type = record.Type();
    if (type == kestrel::RecordType::CC) return kNormalBar;
    if (type == kestrel::RecordType::AC) return Qt::red;
    return {};
}

// Whole seconds (cut) from a to b, as the play's 1-second rule counts them.
std::int64_t wholeSecondsAfter(kestrel::TDateTime a, kestrel::TDateTime b) { return (ToMs(b) - ToMs(a)) / 1000; }

}  // namespace

// ------------------------------------------------------------------ set-up

void TLocalReplayForm::SetupTimeGrids() {
    // Headers, editing, selection and focus are all off, and the viewports' events go to this
    // form's event filter, so cells are painted and clicked only through the functions below.
    for (QTableWidget* g : {DG_Hour, DG_Min}) {
        g->horizontalHeader()->hide();
        g->verticalHeader()->hide();
        g->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Per-item scrolling makes the scroll bar's value a row count, which HourTopRow turns into
        // the first scrolled row as 1 + value.
        g->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
        g->verticalHeader()->setMinimumSectionSize(1);
        g->verticalHeader()->setDefaultSectionSize(kRowHeight + kLine);
        g->setEditTriggers(QAbstractItemView::NoEditTriggers);
        g->setSelectionMode(QAbstractItemView::NoSelection);
        g->setFocusPolicy(Qt::NoFocus);
        g->viewport()->installEventFilter(this);
        g->viewport()->setMouseTracking(false);
    }
    // Only the hour grid scrolls vertically; the minute grid has just a header row and a bar row
    // and moves sideways through MinLeftCol and the arrow buttons.
    DG_Hour->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    DG_Min->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DG_Hour->setColumnWidth(0, kHourFixedWidth);
    for (int c = 1; c < 25; ++c) DG_Hour->setColumnWidth(c, kHourColWidth);
    for (int c = 0; c < 60; ++c) DG_Min->setColumnWidth(c, kMinColWidth);
    // Cell rectangles depend on the scroll value, so every change repaints the hour grid.
    connect(DG_Hour->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { DG_Hour->viewport()->update(); });

    connect(ImgBtn_HourBack, &TImgBtn::MouseDown, this, [this] { ImgBtn_HourBackMouseDown(); });
    connect(ImgBtn_HourNext, &TImgBtn::MouseDown, this, [this] { ImgBtn_HourNextMouseDown(); });
    connect(ImgBtn_MinBack, &TImgBtn::MouseDown, this, [this] { ImgBtn_MinBackMouseDown(); });
    connect(ImgBtn_MinNext, &TImgBtn::MouseDown, this, [this] { ImgBtn_MinNextMouseDown(); });
    // All four arrows share one mouse-up handler, which stops the auto-repeat started on mouse
    // down.
    for (TImgBtn* b : {ImgBtn_HourBack, ImgBtn_HourNext, ImgBtn_MinBack, ImgBtn_MinNext})
        connect(b, &TImgBtn::MouseUp, this, [this] { ImgBtn_ScrollMouseUp(); });
    connect(ScrollTimer, &QTimer::timeout, this, &TLocalReplayForm::ScrollTimerTimer);
    connect(PlayTimer, &QTimer::timeout, this, &TLocalReplayForm::PlayTimerTimer);

    connect(ImgBtn_Play, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_PlayClick);
    connect(ImgBtn_Pause, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_PauseClick);
    connect(ImgBtn_Stop, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_StopClick);
    connect(ImgBtn_Slow, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_SlowClick);
    connect(ImgBtn_Fast, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_FastClick);
    connect(ImgBtn_BackFrame, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_BackFrameClick);
    connect(ImgBtn_NextFrame, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_NextFrameClick);
    connect(ImgBtn_PlayEnd, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_PlayEndClick);
    connect(ImgBtn_PlayBegin, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_PlayBeginClick);
    connect(ImgBtn_FullScreen, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_FullScreenClick);
    // The play time starts at midnight of the selected day.
    PlayTime = kestrel::DayAt(SelYear, SelMonth, SelDay, 0, 0, 0);
}

// --------------------------------------------------------------- geometry

int TLocalReplayForm::HourTopRow() const { return 1 + DG_Hour->verticalScrollBar()->value(); }

// Counts whole hour columns right of the fixed column, at least 1; a 400 px viewport gives (400 -
// 80 - 1) / 37 = 8.
int TLocalReplayForm::HourVisibleCols() const {
    return std::max(1, (DG_Hour->viewport()->width() - kHourFixedWidth - kLine) / (kHourColWidth + kLine));
}

// A 500 px viewport gives 500 / 21 = 23 minute columns, at least 1.
int TLocalReplayForm::MinVisibleCols() const {
    return std::max(1, DG_Min->viewport()->width() / (kMinColWidth + kLine));
}

// Column 0 and row 0 stay fixed at x = 0 and y = 0; other cells shift by HourLeftCol and the top
// row, and cells out of range or scrolled off give a null rect. With HourLeftCol 3 and top row 2,
// cell (5, 4) starts at x = 80 + 1 + 2 * 37 = 155, y = 18 + 1 + 2 * 19 = 57.
QRect TLocalReplayForm::HourCellRect(int col, int row) const {
    if (col < 0 || col > 24 || row < 0 || row >= DG_Hour->rowCount()) return {};
    int x = 0, y = 0;
    if (col >= 1) {
        if (col < HourLeftCol) return {};
        x = kHourFixedWidth + kLine + (col - HourLeftCol) * (kHourColWidth + kLine);
    }
    if (row >= 1) {
        if (row < HourTopRow()) return {};
        y = kRowHeight + kLine + (row - HourTopRow()) * (kRowHeight + kLine);
    }
    return {x, y, col == 0 ? kHourFixedWidth : kHourColWidth, kRowHeight};
}

// Only columns scroll; row 0 holds minute numbers and row 1 the bars. With MinLeftCol 10, cell
// (12, 1) is (42, 19, 20, 18).
QRect TLocalReplayForm::MinCellRect(int col, int row) const {
    if (col < MinLeftCol || col >= 60 || row < 0 || row > 1) return {};
    return {(col - MinLeftCol) * (kMinColWidth + kLine), row * (kRowHeight + kLine), kMinColWidth, kRowHeight};
}

// Inverse of HourCellRect: a grid line's pixel counts to the cell before it, and x up to 80 is
// column 0. With HourLeftCol 1, x = 200 gives 1 + (200 - 81) / 37 = column 4; points past column
// 24 or the last row give (-1, -1).
QPoint TLocalReplayForm::HourCellAt(QPoint p) const {
    if (p.x() < 0 || p.y() < 0) return {-1, -1};
    const int col = p.x() <= kHourFixedWidth ? 0 : HourLeftCol + (p.x() - kHourFixedWidth - kLine) / (kHourColWidth + kLine);
    const int row = p.y() <= kRowHeight ? 0 : HourTopRow() + (p.y() - kRowHeight - kLine) / (kRowHeight + kLine);
    if (col > 24 || row >= DG_Hour->rowCount()) return {-1, -1};
    return {col, row};
}

// With MinLeftCol 0, the point (50, 25) is column 2, row 1; anything past column 59 or row 1 gives
// (-1, -1).
QPoint TLocalReplayForm::MinCellAt(QPoint p) const {
    if (p.x() < 0 || p.y() < 0) return {-1, -1};
    const int col = MinLeftCol + p.x() / (kMinColWidth + kLine);
    const int row = p.y() / (kRowHeight + kLine);
    if (col >= 60 || row > 1) return {-1, -1};
    return {col, row};
}

// ----------------------------------------------------------------- drawing

void TLocalReplayForm::PaintTimeGrid(QTableWidget* grid) {
    // The whole viewport is filled with the grid colour first; the one-pixel gaps left between the
    // cells show it as grid lines.
    QPainter painter(grid->viewport());
    const bool hour = grid == DG_Hour;
    painter.fillRect(grid->viewport()->rect(), hour ? kHourGridColour : kMinGridColour);
    if (hour) {
        for (int r = 0; r < DG_Hour->rowCount(); ++r)
            for (int c = 0; c < 25; ++c) {
                const QRect rect = HourCellRect(c, r);
                // Cells scrolled off, or starting past the right or bottom edge, are skipped; save
                // and restore keep each cell's font and pen from reaching the next.
                if (rect.isNull() || rect.top() > grid->viewport()->height() || rect.left() > grid->viewport()->width())
                    continue;
                painter.save();
                DG_HourDrawCell(&painter, c, r, rect);
                painter.restore();
            }
    } else {
        for (int r = 0; r < 2; ++r)
            for (int c = MinLeftCol; c < 60; ++c) {
                const QRect rect = MinCellRect(c, r);
                if (rect.isNull() || rect.left() > grid->viewport()->width()) continue;
                painter.save();
                DG_MinDrawCell(&painter, c, r, rect);
                painter.restore();
            }
    }
}

// Row 0 and column 0 are headers: the corner holds the select-all toggle, column 0 a channel label
// with its tick image, row 0 the hour number col - 1. Body cells show channel row - 1's record
// bars clipped to that hour, plus the red cursor.
void TLocalReplayForm::DG_HourDrawCell(QPainter* painter, int col, int row, QRect rect) {
    QFont bold = font();
    bold.setBold(true);
    auto headerText = [&](int x, const QString& text) {
        painter->setFont(bold);
        painter->setPen(kHeaderText);
        const QFontMetrics fm(bold);
        // Centres the baseline vertically: top + (height + ascent - descent) / 2.
        painter->drawText(x, rect.top() + (rect.height() + fm.ascent() - fm.descent()) / 2, text);
    };
    if (col == 0 || row == 0) {
        painter->fillRect(rect, kHeaderColour);
        if (col == 0 && row == 0) {
            headerText(rect.left() + 15, LoadStr(SelectAllToggle ? 65239 : 65235));
            painter->drawPixmap(rect.left(), rect.top() - 1, ImgList_TimeBar[SelectAllToggle ? 1 : 0]);
        } else if (col == 0) {
            headerText(rect.left() + 17, LoadStr(65192) + QStringLiteral(" ") + twoDigits(row));
            // Rows beyond ChannelChecked are drawn unticked rather than read out of range.
            const bool checked = std::size_t(row - 1) < ChannelChecked.size() && ChannelChecked[std::size_t(row - 1)];
            painter->drawPixmap(rect.left(), rect.top() - 1, ImgList_TimeBar[checked ? 1 : 0]);
        } else {
            headerText(rect.left() + 9, twoDigits(col - 1));
        }
        return;
    }
    // Row r shows channel r - 1, and CurrentRow is that 0-based channel index, so the current
    // channel's row is drawn in the header colour.
    painter->fillRect(rect, row - 1 == CurrentRow ? kHeaderColour : palette().color(QPalette::Base));
    if (std::size_t(row - 1) < ChannelRecords.size() && ChannelRecords[std::size_t(row - 1)]) {
        // The cell covers the 3600 s starting at hour col - 1 of the selected day; a bar is drawn
        // only when BarInCell yields one for the record within that hour.
        const std::int64_t span = ToMs(kestrel::DayAt(SelYear, SelMonth, SelDay, col - 1, 0, 0));
        for (const auto& record : ChannelRecords[std::size_t(row - 1)]->Items) {
            const QColor colour = barColour(record);
            if (!colour.isValid()) continue;
            if (auto bar = kestrel::BarInCell(record, span, 3600, barCell(rect)))
                painter->fillRect(QRect(bar->x1, rect.top() + 3, bar->x2 - bar->x1, rect.height() - 6), colour);
        }
    }
    // The hour cursor is drawn in its column on every body row, 2 px wide and one pixel taller so
    // that it also covers the grid line below.
    if (col == HourCursorCol)
        painter->fillRect(QRect(rect.left() + HourCursorX, rect.top(), 2, rect.height() + 1), Qt::red);
}

// Row 0 holds the minute numbers; row 1 shows only the current channel's bars within PlayTime's
// hour, and with no current row it stays in the grid colour.
void TLocalReplayForm::DG_MinDrawCell(QPainter* painter, int col, int row, QRect rect) {
    if (row == 0) {
        painter->fillRect(rect, kHeaderColour);
        QFont f = font();
        f.setBold(true);
        f.setPointSize(4);
        painter->setFont(f);
        painter->setPen(kHeaderText);
        const QFontMetrics fm(f);
        painter->drawText(rect.left() + 2, rect.top() + (rect.height() + fm.ascent() - fm.descent()) / 2, twoDigits(col));
        return;
    }
    if (CurrentRow < 0) return;
    painter->fillRect(rect, palette().color(QPalette::Base));
    if (std::size_t(CurrentRow) < ChannelRecords.size() && ChannelRecords[std::size_t(CurrentRow)]) {
        const auto hour = kestrel::ClockOf(PlayTime).hour;
        // Each minute cell spans the 60 s from minute col of PlayTime's hour.
        const std::int64_t span = ToMs(kestrel::DayAt(SelYear, SelMonth, SelDay, hour, col, 0));
        for (const auto& record : ChannelRecords[std::size_t(CurrentRow)]->Items) {
            const QColor colour = barColour(record);
            if (!colour.isValid()) continue;
            if (auto bar = kestrel::BarInCell(record, span, 60, barCell(rect)))
                painter->fillRect(QRect(bar->x1, rect.top() + 3, bar->x2 - bar->x1, rect.height() - 6), colour);
        }
    }
    if (col == MinuteCursorCol) painter->fillRect(QRect(rect.left() + MinuteCursorX, rect.top(), 1, rect.height()), Qt::red);
}

// ------------------------------------------------------------------- mouse

void TLocalReplayForm::DG_HourMouseDown(Qt::MouseButton button, QPoint p) {
    // A right click on a body row makes that channel current. A left click in an hour column moves
    // the hour cursor to the pointer, on the corner ticks or unticks every channel, and on a
    // channel label flips that channel's tick.
    const QPoint cell = HourCellAt(p);
    if (cell.x() < 0) return;
    const int c = cell.x(), r = cell.y();
    if (button == Qt::RightButton && r >= 1) CurrentRow = r - 1;
    if (button == Qt::LeftButton) {
        if (c >= 1) {
            HourCursorCol = c;
            HourCursorX = p.x() - HourCellRect(c, r).left();
        } else if (r == 0) {
            SelectAllToggle = !SelectAllToggle;
            std::fill(ChannelChecked.begin(), ChannelChecked.end(), SelectAllToggle);
        } else if (std::size_t(r - 1) < ChannelChecked.size()) {
            ChannelChecked[std::size_t(r - 1)] = !ChannelChecked[std::size_t(r - 1)];
            // The grid's current row becomes r - 1: shown, scrolling if needed.
            if (r > 5 && r - 1 >= 1 && r - 1 < HourTopRow()) DG_Hour->verticalScrollBar()->setValue(r - 2);
        }
    }
    DG_Hour->viewport()->update();
}

// Column 0 is ignored. SecondAtX maps the pointer across the hour cell to a second of the hour, so
// s = 1865 gives minute 31, second 5 of hour c - 1. On body rows both cursors move and the minute
// grid scrolls to that minute; on the header row only the time changes. During a time-mode play,
// the play moves to the new time.
void TLocalReplayForm::DG_HourMouseUp(Qt::MouseButton button, QPoint p) {
    const QPoint cell = HourCellAt(p);
    if (cell.x() < 1) return;
    const int c = cell.x(), r = cell.y();
    if (r >= 1) CurrentRow = r - 1;
    if (button == Qt::LeftButton) {
        const QRect rect = HourCellRect(c, r);
        const int s = kestrel::SecondAtX(p.x(), barCell(rect), 3600);
        const int minute = s / 60, second = s % 60;
        if (r >= 1) {
            HourCursorCol = c;
            HourCursorX = p.x() - rect.left();
            MinuteCursorCol = minute;
            // The second is scaled onto the 20 px minute cell: second 45 gives 15.
            MinuteCursorX = kestrel::RoundEven(double(second) * kMinColWidth / 60);
            ShowMinuteColumn(minute);
        }
        PlayTime = kestrel::DayAt(SelYear, SelMonth, SelDay, c - 1, minute, second);
        ShowCurrentTime();
        if (TimeModePlaying()) MovePlayToTime();
    }
    DG_Hour->viewport()->update();
    DG_Min->viewport()->update();
}

void TLocalReplayForm::DG_MinMouseDown(Qt::MouseButton button, QPoint p) {
    const QPoint cell = MinCellAt(p);
    // Only the bar row moves the minute cursor; the time itself changes on mouse up.
    if (button != Qt::LeftButton || cell.y() != 1) return;
    MinuteCursorCol = cell.x();
    MinuteCursorX = p.x() - MinCellRect(cell.x(), cell.y()).left();
    DG_Min->viewport()->update();
}

void TLocalReplayForm::DG_MinMouseUp(Qt::MouseButton button, QPoint p) {
    const QPoint cell = MinCellAt(p);
    // Any row is taken, header included; the hour stays PlayTime's. The hour cursor goes where the
    // minute and second fall in the hour: minute 30, second 0 gives 36 * 1800 / 3600 = 18.
    if (button != Qt::LeftButton || cell.x() < 0) return;
    const int m = cell.x();
    const QRect rect = MinCellRect(m, cell.y());
    const int hour = kestrel::ClockOf(PlayTime).hour;
    const int second = kestrel::SecondAtX(p.x(), barCell(rect), 60);
    PlayTime = kestrel::DayAt(SelYear, SelMonth, SelDay, hour, m, second);
    ShowCurrentTime();
    MinuteCursorCol = m;
    MinuteCursorX = p.x() - rect.left();
    HourCursorCol = hour + 1;
    HourCursorX = kestrel::RoundEven(double(kHourColWidth) * (m * 60 + second) / 3600);
    DG_Hour->viewport()->update();
    DG_Min->viewport()->update();
    if (TimeModePlaying()) MovePlayToTime();
}

// ------------------------------------------------------- scroll arrows

void TLocalReplayForm::ScrollTimeGrid() {
    // 3 and 2 scroll hour columns right and left, 1 and 0 scroll minute columns. HourLeftCol stays
    // at least 1 and stops once column 24 is in view: with 8 visible, left 16 still moves to 17,
    // and 17 + 8 > 24 stops there.
    switch (ScrollDirection) {
    case 3:  // hour on: the column right of the visible ones becomes visible
        if (HourVisibleCols() + HourLeftCol <= 24) ++HourLeftCol;
        break;
    case 2:
        if (HourLeftCol >= 2) --HourLeftCol;
        break;
    case 1:
        if (MinVisibleCols() + MinLeftCol < 60) ++MinLeftCol;
        break;
    case 0:
        if (MinLeftCol > 0) --MinLeftCol;
        break;
    default:
        break;
    }
    DG_Hour->viewport()->update();
    DG_Min->viewport()->update();
}

// Each arrow scrolls once on press, then ScrollTimer repeats the step while the button is held.
void TLocalReplayForm::ImgBtn_HourNextMouseDown() {
    ScrollDirection = 3;
    ScrollTimeGrid();
    ScrollTimer->start();
}

void TLocalReplayForm::ImgBtn_HourBackMouseDown() {
    ScrollDirection = 2;
    ScrollTimeGrid();
    ScrollTimer->start();
}

void TLocalReplayForm::ImgBtn_MinNextMouseDown() {
    ScrollDirection = 1;
    ScrollTimeGrid();
    ScrollTimer->start();
}

void TLocalReplayForm::ImgBtn_MinBackMouseDown() {
    ScrollDirection = 0;
    ScrollTimeGrid();
    ScrollTimer->start();
}

// After a release the next press waits 500 ms before its first repeat; ScrollTimerTimer then drops
// to 100 ms for the rest.
void TLocalReplayForm::ImgBtn_ScrollMouseUp() {
    ScrollTimer->stop();
    ScrollTimer->setInterval(500);
}

void TLocalReplayForm::ScrollTimerTimer() {
    ScrollTimer->setInterval(100);
    ScrollTimeGrid();
}

// ------------------------------------------------------------ time cursor

void TLocalReplayForm::ShowCurrentTime() {
    lb_CurrentTime->setText(LoadStr(65189) + QString::fromStdString(kestrel::ClockText(PlayTime)));
}

// ScrollToShow gives a left column that puts the minute in view, clamped to 0..60 - visible so
// that no blank columns show past minute 59.
void TLocalReplayForm::ShowMinuteColumn(int minute) {
    const int visible = MinVisibleCols();
    MinLeftCol = std::clamp(kestrel::ScrollToShow(MinLeftCol, visible, minute), 0, std::max(0, 60 - visible));
}

// Without force, only every third second of PlayTime moves the cursors (10:15:30 does, 10:15:31
// does not), which limits repaints while the timer follows the play. The hour cursor uses the
// minute only: minute 30 gives 18 px.
void TLocalReplayForm::MoveTimeCursor(bool force) {
    const kestrel::ClockTime t = kestrel::ClockOf(PlayTime);
    if (!force && t.second % 3 != 0) return;
    MinuteCursorCol = t.minute;
    MinuteCursorX = kestrel::RoundEven(double(kMinColWidth) * t.second / 60);
    HourCursorCol = t.hour + 1;
    HourCursorX = kestrel::RoundEven(double(kHourColWidth) * t.minute / 60);
    ShowMinuteColumn(t.minute);
    DG_Hour->viewport()->update();
    DG_Min->viewport()->update();
}

// --------------------------------------------------------- channels to windows

bool TLocalReplayForm::AssignChannelsToWindows() {
    // 1. The ticked channels and the file each would play.
    struct Wanted {
        std::size_t index;
        std::string path;
    };
    // Each ticked channel wants the record covering PlayTime, or else the next one to start after
    // it; a channel with neither wants an empty path.
    std::vector<Wanted> wanted;
    for (std::size_t i = 0; i < ChannelChecked.size() && i < ChannelRecords.size(); ++i) {
        if (!ChannelChecked[i]) continue;
        const kestrel::TRecordList& list = *ChannelRecords[i];
        int k = list.IndexOfTime(PlayTime);
        if (k < 0) k = list.IndexOfNextStart(PlayTime);
        wanted.push_back({i, k >= 0 ? list.Items[std::size_t(k)].FilePath : std::string()});
    }
    // 2. Every ticked channel ends with one window, kept or new.
    if (RefusePlayCount(wanted.size(), 65255, wanted.size())) return false;
    // The channel number comes from the ChannelList entry; a missing or non-numeric entry throws
    // in at or stoi, and the list index itself is used.
    auto channelOf = [](std::size_t index) {
        try {
            return std::stoi(kestrel::ChannelList.at(index));
        } catch (...) {
            return int(index);
        }
    };
    // 3. Windows whose open file stays keep running.
    TPlayWindows& windows = Container->Windows();
    // A window keeps running only if it has a file open whose path a wanted channel names; that
    // channel is then erased so that no second window takes it. Every other window is freed, and
    // SelectedWindow is cleared first if it pointed there.
    for (int j = 0; j < windows.Count(); ++j) {
        TPlayWindow* w = windows.GetWindow(j);
        if (!w) continue;
        auto it = w->FileOpened ? std::find_if(wanted.begin(), wanted.end(),
                                               [&](const Wanted& x) { return x.path == w->CurrentRecord.FilePath; })
                                : wanted.end();
        if (it != wanted.end()) {
            w->SetRecords(*ChannelRecords[it->index]);
            w->SetChannel(channelOf(it->index));
            wanted.erase(it);
        } else {
            if (SelectedWindow == w) SelectedWindow = nullptr;
            windows.FreeWindow(j);
        }
    }
    windows.Pack();
    // 4.
    for (const Wanted& x : wanted) {
        // Channels still wanted get new windows; when AddWindow gives none, that channel is left
        // without one.
        if (TPlayWindow* w = windows.AddWindow()) {
            w->SetRecords(*ChannelRecords[x.index]);
            w->SetChannel(channelOf(x.index));
        }
    }
    // 5.
    return ArrangePlayWindows();
}

bool TLocalReplayForm::RefusePlayCount(std::size_t count, int noneText, std::size_t windows) {
    if (count == 0) {
        ShowInfo(LoadStr(noneText), LoadStr(65270));
        return true;
    }
    if (count > std::size_t(kMaxChannels)) {
        ShowInfo(LoadStr(65257).replace(QLatin1String("%d"), QString::number(kMaxChannels)), LoadStr(65270));
        return true;
    }
    // The container lays out at most kMaxLayoutAreas: refused before any
    // window is freed or made, so that the play running now stays as it is.
    if (windows > std::size_t(kestrel::kMaxLayoutAreas)) {
        platform::dialog::show({kestrel::LayoutFactoryException(int(windows)).what(),
                                QApplication::applicationName().toStdString(), platform::dialog::Icon::error});
        return true;
    }
    return false;
}

// A layout the factory refuses is shown as an error and reported as false.
bool TLocalReplayForm::ArrangePlayWindows() {
    try {
        Container->ArrangeWindows();
    } catch (const kestrel::LayoutFactoryException& e) {
        platform::dialog::show({e.what(), QApplication::applicationName().toStdString(), platform::dialog::Icon::error});
        return false;
    }
    return true;
}

// ----------------------------------------------------------- play at a time

bool TLocalReplayForm::PlayAtTime(bool resume) {
    if (!Container) return false;
    PlayTime = WholeMs(PlayTime);
    const auto& list = Container->Windows().List;
    // 1.
    bool had = false;
    // Step 1: every window opens its record at PlayTime; had is set if any window opened one.
    for (TPlayWindow* w : list) {
        if (!w) continue;
        const int k = w->IndexOfRecordAt(PlayTime);
        if (k >= 0 && w->OpenRecord(k)) {
            had = true;
            continue;
        }
        // No record at the time, or one whose file would not open (passed
        // over): the window waits for its next record.
        w->CloseRecord();
        w->UpdateNextRecord(PlayTime);
    }
    // 2.
    if (!had) return false;
    // Lock-step: the windows meet at PlayTime; a round under way ends here.
    if (Container->SyncMode) Container->SyncStartAt(PlayTime);
    // 3. The windows' plays start together: none waits for the library's
    // start of another's.
    std::vector<TPlayWindow*> starting;
    // A window with more than one whole second left in its record starts; one closer to the end
    // goes straight to it. At PlayTime 10:00:00, an end of 10:00:01.8 counts as 1 second and goes
    // to the end, while 10:00:02.0 counts as 2 and starts.
    for (TPlayWindow* w : list) {
        if (!w || !w->FileOpened) continue;
        if (wholeSecondsAfter(PlayTime, w->CurrentRecord.EndTime) > 1) {
            starting.push_back(w);
        } else {
            w->GoToEnd();
        }
    }
    // resume is false from MovePlayToTime, so that windows paused there stay paused.
    TPlayWindow::PlayTogether(starting, resume, PlayTime);
    // 4.
    for (TPlayWindow* w : list)
        if (w && w->FileOpened && w->Playing) w->SeekToTimeAsync(PlayTime);
    // 5. Lock-step: held at PlayTime by their seeks, the windows are
    // released together once every one has its picture there.
    if (Container->SyncMode) Container->ResumeSync();
    // 6.
    SelectedWindow = Container->GetSelectedWindow();
    // True once any window opened a record at PlayTime, even if all of them then went to their
    // ends.
    return true;
}

// Mode tag 0 is time mode, and play tag 1 is set by the play button and cleared by stop or by the
// timer when no record is left.
bool TLocalReplayForm::TimeModePlaying() const {
    return Container && ImgBtn_ChangeMode->Tag() == 0 && ImgBtn_Play->Tag() == 1;
}

// Sound is opened only for the selected window and only with sound on, at the volume bar's value.
void TLocalReplayForm::OpenSelectedSound() {
    if (!SoundOn || !SelectedWindow) return;
    if (SelectedWindow->OpenSound()) SelectedWindow->SetVolume(std::uint16_t(VolumeBar->value()));
}

void TLocalReplayForm::PositionBarFollows(TPlayWindow* w) {
    if (!w) return;
    // The play position scales onto the bar's range: 0.25 on a bar of maximum 1000 sets 250.
    tbx_PlayPos->setValue(kestrel::RoundEven(w->GetPlayPos() * tbx_PlayPos->maximum()));
    SetPlayPosSelection(w->Clip.SelStart, w->Clip.SelEnd);
}

// At least one of the normal and alarm boxes must be ticked. The timer is stopped while windows
// are reassigned and restarted only if it was running when the assignment is refused.
void TLocalReplayForm::ImgBtn_PlayClick() {
    if (!Container || ImgBtn_ChangeMode->Tag() == 1) return;  // file mode plays from its list
    if (!cb_Normal->isChecked() && !cb_Alarm->isChecked()) {
        ShowInfo(LoadStr(65254), LoadStr(65270));
        return;
    }
    const bool running = PlayTimer->isActive();
    PlayTimer->stop();
    if (!AssignChannelsToWindows()) {
        // Refused: the windows are as they were, so is the play that follows them.
        if (running) PlayTimer->start();
        return;
    }
    // Nothing at PlayTime yet: the timer waits for the earliest next record.
    PlayAtTime(true);
    // Play tag 1 makes TimeModePlaying true, so grid clicks now move the play and the pause, stop,
    // speed and frame buttons act.
    ImgBtn_Play->SetTag(1);
    SelectedWindow = Container->GetSelectedWindow();
    Container->SelectWindow(SelectedWindow);
    OpenSelectedSound();
    PlayTimer->start();
}

// Called for grid clicks during a time-mode play; the timer ends in the state it had, whether or
// not the assignment went through.
void TLocalReplayForm::MovePlayToTime() {
    const bool running = PlayTimer->isActive();
    PlayTimer->stop();
    if (AssignChannelsToWindows()) {
        PlayAtTime(false);  // paused windows stay paused
        SelectedWindow = Container->GetSelectedWindow();
        Container->SelectWindow(SelectedWindow);
        OpenSelectedSound();
        UpdateStatusLabels();
    }
    if (running) PlayTimer->start();
}

// Step 1 stops a timer left running after play ended. Step 2 lets the first playing window set
// PlayTime. Step 3 updates the display only when the millisecond time changed. Step 4, with no
// window playing, jumps to the earliest next record of any window; with none left, play tag 0
// makes the next tick stop the timer.
void TLocalReplayForm::PlayTimerTimer() {
    if (!Container) return;
    if (ImgBtn_ChangeMode->Tag() == 1) return FilePlayTimerTimer();
    // 1.
    if (ImgBtn_Play->Tag() == 0) {
        PlayTimer->stop();
        return;
    }
    // 2.
    if (TPlayWindow* w = Container->FirstPlayingWindow()) {
        // 3.
        kestrel::TDateTime t = 0;
        // While the playing window cannot report its time, the whole tick is skipped, the
        // due-record check included.
        if (!w->GetPlayTime(t)) return;
        t = WholeMs(t);
        if (ToMs(t) != ToMs(PlayTime)) {
            PlayTime = t;
            ShowCurrentTime();
            if (kestrel::Settings().TimerbarRefresh) MoveTimeCursor(false);
            UpdateStatusLabels();
            PositionBarFollows(SelectedWindow);
        }
    } else {
        // 4.
        MoveTimeCursor(true);
        kestrel::TDateTime begin = 0;
        // No window has a record after PlayTime: time-mode play ends here.
        if (!Container->FindEarliestNextRecord(PlayTime, begin)) {
            ImgBtn_Play->SetTag(0);
            return;
        }
        PlayTime = WholeMs(begin);
        ShowCurrentTime();
        MoveTimeCursor(true);
        PlayAtTime(true);
        OpenSelectedSound();
    }
    // 5. A window whose next record is due opens it first: one whose file
    // will not open passes it over and waits for the record after, and the
    // others play on as they are (a start would hold them all at PlayTime).
    bool due = false;
    for (TPlayWindow* w : Container->Windows().List) {
        // A window is due when its next record begins at or before PlayTime: a begin of 10:05:00
        // at PlayTime 10:05:00 is due.
        if (!w || !w->HasNextRecord || ToMs(w->NextRecordBegin) > ToMs(PlayTime)) continue;
        const int k = w->IndexOfRecordAt(PlayTime);
        // With no record at PlayTime (k < 0) the window still counts as due, and PlayAtTime then
        // closes it and sets its next record.
        if (k >= 0 && !w->OpenRecord(k)) {
            w->UpdateNextRecord(PlayTime);
            continue;
        }
        due = true;
    }
    if (due) {
        PlayTimer->stop();
        PlayAtTime(true);
        // The selected window's next record opened without sound: with sound
        // on it opens, as at every start of play.
        OpenSelectedSound();
        PlayTimer->start();
    }
    // Lock-step: each window's next record opens ahead of its begin, so
    // that its file's end goes on into it without a start from the play
    // time for all windows.
    if (Container->SyncMode)
        for (TPlayWindow* w : Container->Windows().List)
            if (w) w->OpenNextAhead(PlayTime);
}

// -------------------------------------------------------------- play buttons

void TLocalReplayForm::ImgBtn_PauseClick() {
    // Every window pauses and the timer stops, but play tag stays 1, so time-mode play still
    // counts as running.
    if (!TimeModePlaying()) return;
    PlayTimer->stop();
    for (TPlayWindow* w : Container->Windows().List)
        if (w) w->Pause(true);
}

// Play tag 0 ends time-mode play: grid clicks no longer move any window.
void TLocalReplayForm::ImgBtn_StopClick() {
    if (!TimeModePlaying()) return;
    PlayTimer->stop();
    for (TPlayWindow* w : Container->Windows().List)
        if (w) {
            w->Stop();
            w->CloseRecord();
        }
    ImgBtn_Play->SetTag(0);
}

// The windows that start later play at the speed of the first window that
// plays. A window standing at its file's end takes no step (its speed step is
// 0 until its next file opens at the shared step), so it cannot tell the
// speed: its next file would open at normal speed while the others play on
// at the new one. When no window plays (all at their files' ends, just
// before their next files open), the shared step itself moves by `change`.
// A single step marks a window with 9 or -9, which is no speed (slow and
// fast leave such a window as it is): the shared step then stays what it was.
void TLocalReplayForm::TakeSharedSpeed(const std::vector<TPlayWindow*>& list, int change) {
    // If the first non-null window that plays has step 2, the shared step becomes 2; one at 9
    // leaves it unchanged. With no window playing, a shared step of 4 and change +1 stays 4 after
    // the clamp; with no windows at all nothing changes.
    bool any = false;
    for (TPlayWindow* w : list) {
        if (!w) continue;
        any = true;
        if (!w->Playing) continue;
        if (w->SpeedStep >= -4 && w->SpeedStep <= 4) Container->SpeedStep = w->SpeedStep;
        return;
    }
    if (any) Container->SpeedStep = std::clamp(Container->SpeedStep + change, -4, 4);
}

void TLocalReplayForm::ImgBtn_SlowClick() {
    if (!TimeModePlaying()) return;
    const auto& list = Container->Windows().List;
    // Every window changes speed first, so that TakeSharedSpeed reads the new step from them.
    for (TPlayWindow* w : list)
        if (w) w->Slower();
    TakeSharedSpeed(list, -1);
    // Lock-step goes on at the new speed from the play's common second.
    if (Container->SyncMode) Container->SyncRejoin(PlayTime);
}

void TLocalReplayForm::ImgBtn_FastClick() {
    if (!TimeModePlaying()) return;
    const auto& list = Container->Windows().List;
    for (TPlayWindow* w : list)
        if (w) w->Faster();
    TakeSharedSpeed(list, 1);
    if (Container->SyncMode) Container->SyncRejoin(PlayTime);
}

void TLocalReplayForm::ImgBtn_BackFrameClick() {
    if (!TimeModePlaying()) return;
    // Every window steps one frame; the frame label shows the selected window's frame.
    for (TPlayWindow* w : Container->Windows().List)
        if (w) w->StepBack();
    if (SelectedWindow) {
        UpdateStatusLabels();
        lb_CurrentFrame->setText(LoadStr(65191) + QString::number(SelectedWindow->GetCurrentFrame()) +
                                 QStringLiteral("    "));
    }
}

void TLocalReplayForm::ImgBtn_NextFrameClick() {
    if (!TimeModePlaying()) return;
    // Every window steps one frame forward; the label shows the selected window's frame.
    for (TPlayWindow* w : Container->Windows().List)
        if (w) w->StepForward();
    if (SelectedWindow) {
        UpdateStatusLabels();
        lb_CurrentFrame->setText(LoadStr(65191) + QString::number(SelectedWindow->GetCurrentFrame()) +
                                 QStringLiteral("    "));
    }
}

// Only the selected window goes to its record's end; PlayTime becomes that end, and
// ImgBtn_PauseClick then pauses every window with the timer stopped.
void TLocalReplayForm::ImgBtn_PlayEndClick() {
    if (!TimeModePlaying() || !SelectedWindow) return;
    const kestrel::TDateTime end = SelectedWindow->CurrentRecord.EndTime;
    if (!SelectedWindow->GoToEnd()) return;
    PlayTimer->stop();
    tbx_PlayPos->setValue(tbx_PlayPos->maximum());
    PlayTime = WholeMs(end);
    ShowCurrentTime();
    MoveTimeCursor(true);
    UpdateStatusLabels();
    ImgBtn_PauseClick();
}

// Only the selected window goes to its record's start; PlayTime becomes that begin, and every
// window is then paused.
void TLocalReplayForm::ImgBtn_PlayBeginClick() {
    if (!TimeModePlaying() || !SelectedWindow) return;
    const kestrel::TDateTime begin = SelectedWindow->CurrentRecord.BeginTime;
    if (!SelectedWindow->GoToStart()) return;
    PlayTimer->stop();
    tbx_PlayPos->setValue(0);
    PlayTime = WholeMs(begin);
    ShowCurrentTime();
    MoveTimeCursor(true);
    UpdateStatusLabels();
    ImgBtn_PauseClick();
}

// ----------------------------------------------------- selection, full screen

void TLocalReplayForm::WMWindowSelected() {
    // Sound moves from the old selected window to the new one. In time mode the position bar
    // follows the window; in file mode the buttons are updated, and the timer restarts if the
    // window plays unpaused at a real speed (not 9 or -9).
    if (!Container) return;
    TPlayWindow* w = Container->GetSelectedWindow();
    if (!w) return;
    if (w != SelectedWindow) {
        if (SoundOn && SelectedWindow) SelectedWindow->CloseSound();
        SelectedWindow = w;
        OpenSelectedSound();
    }
    UpdateStatusLabels();
    if (ImgBtn_ChangeMode->Tag() != 1) {
        PositionBarFollows(w);
        return;
    }
    UpdatePlayButtons(w);
    if (w->Playing && !w->Paused && w->SpeedStep != 9 && w->SpeedStep != -9 && !PlayTimer->isActive())
        PlayTimer->start();
}

// The form and the container cover the screen from (0, 0), the tick boxes are hidden, the
// container is raised over the other controls, and the windows are laid out again with no
// selection.
void TLocalReplayForm::ImgBtn_FullScreenClick() {
    if (!Container) return;
    const QSize screen = ScreenSize();
    setGeometry(0, 0, screen.width(), screen.height());
    cb_Normal->hide();
    cb_Alarm->hide();
    Container->setGeometry(0, 0, screen.width(), screen.height());
    Container->raise();
    Container->SelectWindow(nullptr);
    Container->ArrangeWindows();
}

void TLocalReplayForm::WMExitFullScreen() {
    // Does nothing while the container is under 1024 px wide.
    if (!Container || Container->width() < 1024) return;
    const QSize screen = ScreenSize();
    setGeometry(0, 0, screen.width(), screen.height());
    cb_Normal->show();
    cb_Alarm->show();
    VolumeBar->show();
    // Right = play-area width + 10, bottom = play-area height + 20.
    Container->setGeometry(16, 22, PlayAreaRect.width() + 10 - 16, PlayAreaRect.height() + 20 - 22);
    Container->SelectWindow(nullptr);
    Container->ArrangeWindows();
}

void TLocalReplayForm::WMSeekWindow(quint32 index) {
    if (!Container) return;
    try {
        // An index too large for an int is passed as -1 rather than being wrapped to some other
        // value.
        TPlayWindow* w = Container->Windows().GetWindow(index > 0x7FFFFFFFu ? -1 : int(index));
        if (!w || !w->FileOpened) return;
        if (wholeSecondsAfter(PlayTime, w->CurrentRecord.EndTime) > 1) {
            // After the 200 ms wait, the window is checked again through QPointer, which is null
            // if the window was deleted meanwhile, and must still have its file open and be
            // playing.
            const bool played = w->Play(true, 0);
            QPointer<TPlayWindow> self(w);
            platform::clock::sleepFor(kSeekWaitMs);
            if (self && self->FileOpened && self->Playing) {
                // In lock-step the window joins the play under way at its
                // common second, by a seek, rather than run loose.
                if (Container->SyncMode && played && !self->SyncHeld()) {
                    Container->SyncJoin(self, PlayTime);
                    Container->ResumeSync();
                } else {
                    self->SeekToTimeAsync(PlayTime);
                    if (Container->SyncMode) Container->ResumeSync();
                }
                SelectedWindow = Container->GetSelectedWindow();
            }
        } else {
            // Within one whole second of its record's end the window goes to the end instead, as
            // in PlayAtTime.
            w->GoToEnd();
        }
    } catch (...) {
        // An outside sender's request never takes the player down.
    }
}
