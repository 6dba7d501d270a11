// File mode of the main window: the list of the chosen day's recordings (and
// of files opened by hand), play of the ticked files through the hidden tool
// buttons' handlers, which the picture buttons call in this mode, the
// position bar and the play timer of this mode, and the backup of a file.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QTabBar>
#include <QTimer>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "Globals.h"
#include "LocalReplayForm.h"
#include "PlayContainer.h"
#include "PlayWindow.h"
#include "PlayerResources.h"
#include "file_mode.h"
#include "globals.h"
#include "texts.h"
#include "record_names.h"
#include "copy_file.h"
#include "platform/clock.h"
#include "platform/dialog.h"
#include "platform/drives.h"
#include "settings.h"

namespace {

constexpr int kSizeColumn = 3;
constexpr int kArrowUp = 3;
constexpr int kArrowDown = 4;
constexpr std::uint32_t kDragPauseMs = 200;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A left press anywhere on a slider puts its handle under the mouse.
class JumpToClickStyle : public QProxyStyle {
public:
    explicit JumpToClickStyle(QObject* owner) { setParent(owner); }
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons) return Qt::LeftButton;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

// Calls `down` before the widget sees a left press and `up` before it sees
// the release. While `active` is false the bar takes no press and no wheel,
// so its handle stays where it is.
class BarMouse : public QObject {
public:
    BarMouse(QObject* parent, std::function<bool()> active, std::function<void()> down, std::function<void()> up)
        : QObject(parent), active_(std::move(active)), down_(std::move(down)), up_(std::move(up)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        const auto type = event->type();
        const bool press = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick;
        if ((press || type == QEvent::Wheel) && !active_()) return true;
        if ((press || type == QEvent::MouseButtonRelease) &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            (press ? down_ : up_)();
        return false;
    }

private:
    std::function<bool()> active_;
    std::function<void()> down_, up_;
};

kestrel::TDateTime TimeOfDay(const QTime& t) {
    return (t.hour() * 3600 + t.minute() * 60 + t.second()) / 86400.0;
}

}  // namespace

// The hidden path keeps the name's bytes: a name that is not valid UTF-8
// must still open the same file.
std::string TLocalReplayForm::ItemPath(const QTreeWidgetItem* item) {
    return item ? item->data(0, Qt::UserRole).toByteArray().toStdString() : std::string();
}

namespace {

void SetItemPath(QTreeWidgetItem* item, const std::string& path) {
    item->setData(0, Qt::UserRole, QByteArray::fromStdString(path));
}

}  // namespace

// The two pages of the bottom panel fill what the page control leaves below
// its tabs: the design's 732 x 130 where it fits, less on a smaller screen,
// so that the hour grid with its scroll bar and the file page's buttons
// stay inside the screen.
void TLocalReplayForm::ArrangeBottomPages() {
    const int w = std::min(732, tsTimeControl->width());
    const int h = std::min(130, tsTimeControl->height());
    if (w <= 0 || h <= 60) return;
    pn_TimeControl->setGeometry(0, 0, w, h);
    DG_Min->setGeometry(14, 2, w - 28, 40);
    ImgBtn_MinNext->move(w - 14, ImgBtn_MinNext->y());
    DG_Hour->setGeometry(14, 60, w - 28, h - 60);
    ImgBtn_HourNext->move(w - 14, ImgBtn_HourNext->y());
    pn_FileMode->setGeometry(0, 0, w, h);
    // Every text whole where the page is wide enough: the channel column
    // takes its three buttons side by side, each as wide as its text.
    auto textWidth = [](const QWidget* widget, const QString& text) {
        return QFontMetrics(widget->font()).horizontalAdvance(text);
    };
    QPushButton* channels[] = {btn_SelectAllChannel, btn_SelectNoneChannel, btn_InvertChannel};
    int each = 40;
    for (QPushButton* b : channels) each = std::max(each, textWidth(b, b->text()) + 12);
    const int cw = std::min(std::max(120, 3 * each), std::max(120, w / 3));
    each = cw / 3;
    clb_Channel->setGeometry(0, 0, cw, h - 26);
    for (int i = 0; i < 3; ++i) channels[i]->setGeometry(i * each, h - 24, each - 1, 22);
    const int x0 = cw + 6;
    // The time row: the pickers at the design's width where the check box
    // still fits beside them, narrower else, and the check box on a row of
    // its own above the list when even that does not fit.
    const int lb1 = textWidth(lb_BeginTime, lb_BeginTime->text()) + 8;
    const int lb2 = textWidth(lb_EndTime, lb_EndTime->text()) + 8;
    const int box = textWidth(cb_concatenation, cb_concatenation->text()) + 28;
    const int narrow = std::max(90, textWidth(dtp_bt, QStringLiteral("00:00:00")) + 40);
    auto rowWidth = [&](int pick) { return lb1 + pick + 6 + lb2 + pick + 6 + box; };
    const int pick = x0 + rowWidth(150) <= w ? 150 : narrow;
    const bool oneRow = x0 + rowWidth(pick) <= w;
    int x = x0;
    lb_BeginTime->setGeometry(x, 2, lb1, 16);
    dtp_bt->setGeometry(x += lb1, 0, pick, 20);
    lb_EndTime->setGeometry(x += pick + 6, 2, lb2, 16);
    dtp_et->setGeometry(x += lb2, 0, pick, 20);
    x += pick + 6;
    if (oneRow) {
        cb_concatenation->setGeometry(x, 0, w - x, 20);
        lv_ReplayFileList->setGeometry(x0, 22, w - x0, h - 48);
    } else {
        cb_concatenation->setGeometry(x0, 21, w - x0, 20);
        lv_ReplayFileList->setGeometry(x0, 42, w - x0, h - 68);
    }
    // The file buttons: three at the list's left, three at its right, each
    // as wide as the widest text; shared out evenly when the row is short.
    QPushButton* files[] = {btn_SelectAllFile, btn_SelectNoneFile, btn_InvertFile,
                            btn_OpenFile,      btn_ClearFile,      btn_BackupFile};
    int bw = 66;
    for (QPushButton* b : files) bw = std::max(bw, textWidth(b, b->text()) + 14);
    if (6 * (bw + 4) <= w - x0) {
        for (int i = 0; i < 3; ++i) {
            files[i]->setGeometry(x0 + i * (bw + 4), h - 24, bw, 22);
            files[3 + i]->setGeometry(w - (3 - i) * (bw + 4), h - 24, bw, 22);
        }
    } else {
        const int share = (w - x0) / 6;
        for (int i = 0; i < 6; ++i) files[i]->setGeometry(x0 + i * share, h - 24, std::max(10, share - 4), 22);
    }
}

void TLocalReplayForm::SetupFileMode() {
    // Low tabs leave the pages their height.
    pgc1->tabBar()->setStyleSheet(QStringLiteral("QTabBar::tab { height: 18px; padding: 0px 8px; }"));
    tsTimeControl->installEventFilter(this);
    tsFileMode->installEventFilter(this);
    // A page chosen by its tab switches the mode with it: the file page over
    // time mode made the play button ask for a channel instead of playing
    // the ticked files.
    connect(pgc1->tabBar(), &QTabBar::tabBarClicked, this, [this](int index) {
        const bool filePage = index == pgc1->indexOf(tsFileMode);
        if (index >= 0 && filePage != (ImgBtn_ChangeMode->Tag() == 1)) ImgBtn_ChangeModeClick();
    });
    for (QDateTimeEdit* d : {dtp_bt, dtp_et}) d->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    dtp_bt->setTime(QTime(0, 0, 0));
    dtp_et->setTime(QTime(23, 59, 59));
    lv_ReplayFileList->setRootIsDecorated(false);
    lv_ReplayFileList->setSelectionBehavior(QAbstractItemView::SelectRows);
    lv_ReplayFileList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lv_ReplayFileList->setAllColumnsShowFocus(true);
    lv_ReplayFileList->setSortingEnabled(false);
    static constexpr int kWidths[6] = {90, 120, 120, 70, 110, 100};
    for (int k = 0; k < 6; ++k) lv_ReplayFileList->setColumnWidth(k, kWidths[k]);
    lv_ReplayFileList->headerItem()->setTextAlignment(kSizeColumn, Qt::AlignRight | Qt::AlignVCenter);
    lv_ReplayFileList->header()->setSectionsClickable(true);
    connect(lv_ReplayFileList->header(), &QHeaderView::sectionClicked, this,
            &TLocalReplayForm::lv_ReplayFileListColumnClick);
    connect(lv_ReplayFileList, &QTreeWidget::itemDoubleClicked, this, [this] { lv_ReplayFileListDblClick(); });
    connect(clb_Channel, &QListWidget::itemChanged, this, [this] { clb_ChannelClickCheck(); });
    connect(dtp_bt, &QDateTimeEdit::timeChanged, this, [this] { dtp_btChange(); });
    connect(dtp_et, &QDateTimeEdit::timeChanged, this, [this] { dtp_etChange(); });
    connect(btn_SelectAllChannel, &QPushButton::clicked, this, [this] { btn_SelectAllChannelClick(); });
    connect(btn_SelectNoneChannel, &QPushButton::clicked, this, [this] { btn_SelectNoneChannelClick(); });
    connect(btn_InvertChannel, &QPushButton::clicked, this, [this] { btn_InvertChannelClick(); });
    connect(btn_SelectAllFile, &QPushButton::clicked, this, [this] { btn_SelectAllFileClick(); });
    connect(btn_SelectNoneFile, &QPushButton::clicked, this, [this] { btn_SelectNoneFileClick(); });
    connect(btn_InvertFile, &QPushButton::clicked, this, [this] { btn_InvertFileClick(); });
    connect(btn_OpenFile, &QPushButton::clicked, this, [this] { tb_OpenFileClick(); });
    connect(btn_ClearFile, &QPushButton::clicked, this, [this] { btn_ClearFileClick(); });
    connect(btn_BackupFile, &QPushButton::clicked, this, [this] { tb_SaveFileClick(); });
    // The hidden tool bar's buttons.
    struct Tool {
        QToolButton* button;
        void (TLocalReplayForm::*handler)();
    } tools[] = {
        {tb_Play, &TLocalReplayForm::tb_PlayClick},           {tb_Pause, &TLocalReplayForm::tb_PauseClick},
        {tb_Stop, &TLocalReplayForm::tb_StopClick},           {tb_PlayBegin, &TLocalReplayForm::tb_PlayBeginClick},
        {tb_PlayEnd, &TLocalReplayForm::tb_PlayEndClick},     {tb_Slow, &TLocalReplayForm::tb_SlowClick},
        {tb_Fast, &TLocalReplayForm::tb_FastClick},           {tb_OneByOneBack, &TLocalReplayForm::tb_OneByOneBackClick},
        {tb_OneByOneForward, &TLocalReplayForm::tb_OneByOneForwardClick},
        {tb_OpenFile, &TLocalReplayForm::tb_OpenFileClick},   {tb_SaveFile, &TLocalReplayForm::tb_SaveFileClick},
    };
    for (const auto& t : tools) connect(t.button, &QToolButton::clicked, this, t.handler);
    // The picture buttons call the tool buttons' handlers in file mode (their
    // time-mode handlers do nothing then).
    struct Picture {
        TImgBtn* button;
        void (TLocalReplayForm::*handler)();
        bool pauseAfter;
    } pictures[] = {
        {ImgBtn_Play, &TLocalReplayForm::tb_PlayClick, false},
        {ImgBtn_Pause, &TLocalReplayForm::tb_PauseClick, false},
        {ImgBtn_Stop, &TLocalReplayForm::tb_StopClick, false},
        {ImgBtn_Slow, &TLocalReplayForm::tb_SlowClick, false},
        {ImgBtn_Fast, &TLocalReplayForm::tb_FastClick, false},
        {ImgBtn_BackFrame, &TLocalReplayForm::tb_OneByOneBackClick, false},
        {ImgBtn_NextFrame, &TLocalReplayForm::tb_OneByOneForwardClick, false},
        {ImgBtn_PlayBegin, &TLocalReplayForm::tb_PlayBeginClick, true},
        {ImgBtn_PlayEnd, &TLocalReplayForm::tb_PlayEndClick, true},
    };
    for (const auto& p : pictures)
        connect(p.button, &TImgBtn::Click, this, [this, p] {
            if (ImgBtn_ChangeMode->Tag() != 1) return;
            (this->*p.handler)();
            if (p.pauseAfter) tb_PauseClick();
        });
    // The bar's mouse handlers take every press and release on it, on the
    // handle or on the track; a press on the track moves the handle there,
    // so a click seeks as a drag does.
    tbx_PlayPos->setStyle(new JumpToClickStyle(this));
    // The bar acts in time mode by its own handlers; in file mode only on a
    // selected window that has a file open and plays.
    tbx_PlayPos->installEventFilter(new BarMouse(
        tbx_PlayPos,
        [this] {
            return ImgBtn_ChangeMode->Tag() != 1 ||
                   (SelectedWindow && SelectedWindow->FileOpened && SelectedWindow->Playing);
        },
        [this] { tbx_PlayPosMouseDown(); }, [this] { tbx_PlayPosMouseUp(); }));
    connect(tbx_PlayPos, &QSlider::valueChanged, this, [this] { tbx_PlayPosChange(); });
    // The bar's selection: a band under the groove.
    selBand_ = new QWidget(tbx_PlayPos);
    selBand_->setAttribute(Qt::WA_TransparentForMouseEvents);
    selBand_->setAutoFillBackground(true);
    QPalette pal = selBand_->palette();
    pal.setColor(QPalette::Window, QColor(0x16, 0x56, 0x9E));
    selBand_->setPalette(pal);
    selBand_->hide();
    // Dialogs that tests answer instead.
    ChooseOpenFiles = [this] {
        od_File->selectFile(QString());
        return od_File->exec() == QDialog::Accepted ? od_File->selectedFiles() : QStringList();
    };
    // The form asks before replacing a file (its own text), not the dialog.
    sd_File->setOption(QFileDialog::DontConfirmOverwrite);
    ChooseSaveFile = [this](const QString& preset) -> std::optional<QString> {
        PresetSaveDialog(preset);
        if (sd_File->exec() != QDialog::Accepted) return std::nullopt;
        return SaveDialogChoice();
    };
    AskOkCancel = [this](const QString& text, const QString& caption) {
        return QMessageBox::information(this, caption, text, QMessageBox::Ok | QMessageBox::Cancel) ==
               QMessageBox::Ok;
    };
    UpdatePlayButtons(nullptr);
}

// ------------------------------------------------------------- the list

void TLocalReplayForm::FillFileList() {
    // 1.
    if (!cb_Normal->isChecked() && !cb_Alarm->isChecked()) {
        lv_ReplayFileList->clear();
        return;
    }
    // 2.
    const QTime bt = dtp_bt->time(), et = dtp_et->time();
    if (et < bt) return;
    // 3.
    std::map<std::string, Qt::CheckState> ticks;
    for (int i = 0; i < lv_ReplayFileList->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = lv_ReplayFileList->topLevelItem(i);
        ticks[ItemPath(item)] = item->checkState(0);
    }
    lv_ReplayFileList->clear();
    // 4.
    const kestrel::TDateTime day = kestrel::EncodeDateTime(SelYear, SelMonth, SelDay);
    const kestrel::TDateTime begin = day + TimeOfDay(bt), end = day + TimeOfDay(et);
    // 5.
    for (int i = 0; i < clb_Channel->count() && std::size_t(i) < ChannelRecords.size(); ++i) {
        if (clb_Channel->item(i)->checkState() != Qt::Checked) continue;
        int channel = i;
        try {
            channel = std::stoi(kestrel::ChannelList.at(std::size_t(i)));
        } catch (...) {
        }
        for (const kestrel::TFileInfo& r : ChannelRecords[std::size_t(i)]->Items) {
            const auto type = r.Type();
            const bool normal = type == kestrel::RecordType::CC, alarm = type == kestrel::RecordType::AC;
            if (!((normal && cb_Normal->isChecked()) || (alarm && cb_Alarm->isChecked()))) continue;
            if (!kestrel::ListedInRange(r, begin, end)) continue;
            // 6.
            auto* item = new QTreeWidgetItem(lv_ReplayFileList);
            item->setText(0, QString::number(channel + 1));
            item->setText(1, Q(kestrel::DateTimeText(r.BeginTime)));
            item->setText(2, Q(kestrel::DateTimeText(r.EndTime)));
            item->setText(3, Q(kestrel::FormatByteSize(r.Size)));
            item->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
            item->setText(4, LoadStr(normal ? 65261 : 65262));
            item->setIcon(0, ImgList_FileType[normal ? 0 : 1]);
            item->setText(5, Q(kestrel::SecondsToHMS(kestrel::SecondsBetween(r.BeginTime, r.EndTime))));
            SetItemPath(item, r.FilePath);
            const auto it = ticks.find(r.FilePath);
            item->setCheckState(0, it != ticks.end() ? it->second : Qt::Unchecked);
        }
    }
    // 7. Ascending begin time, the arrow on its column.
    lv_ReplayFileListColumnClick(1);
    std::fill(sortImages_.begin(), sortImages_.end(), -1);
    sortImages_[1] = kArrowUp;
    for (int k = 0; k < 6; ++k)
        lv_ReplayFileList->headerItem()->setIcon(k, sortImages_[std::size_t(k)] < 0
                                                        ? QIcon()
                                                        : QIcon(ImgList_FileType[std::size_t(sortImages_[std::size_t(k)]) - 1]));
    SortFileList(1);
}

int TLocalReplayForm::CompareFileListItems(QTreeWidgetItem* a, QTreeWidgetItem* b, int column) const {
    if (column < 0 || column > 5) return 0;
    const bool sizeColumn = lv_ReplayFileList->headerItem()->text(column) == LoadStr(65195);
    return kestrel::CompareFileColumn(a->text(column).toStdString(), b->text(column).toStdString(), sizeColumn,
                                      sortImages_[std::size_t(column)] == kArrowDown);
}

void TLocalReplayForm::SortFileList(int column) {
    std::vector<QTreeWidgetItem*> items;
    while (lv_ReplayFileList->topLevelItemCount() > 0) items.push_back(lv_ReplayFileList->takeTopLevelItem(0));
    std::stable_sort(items.begin(), items.end(), [&](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        return CompareFileListItems(a, b, column) < 0;
    });
    for (QTreeWidgetItem* item : items) lv_ReplayFileList->addTopLevelItem(item);
}

void TLocalReplayForm::lv_ReplayFileListColumnClick(int column) {
    if (column < 0 || column > 5) return;
    const int image = sortImages_[std::size_t(column)] == kArrowDown ? kArrowUp : kArrowDown;
    std::fill(sortImages_.begin(), sortImages_.end(), -1);
    sortImages_[std::size_t(column)] = image;
    for (int k = 0; k < 6; ++k)
        lv_ReplayFileList->headerItem()->setIcon(
            k, k == column ? QIcon(ImgList_FileType[std::size_t(image) - 1]) : QIcon());
    SortFileList(column);
}

bool TLocalReplayForm::IsFileListed(const std::string& path) const {
    for (int i = 0; i < lv_ReplayFileList->topLevelItemCount(); ++i)
        if (ItemPath(lv_ReplayFileList->topLevelItem(i)) == path) return true;
    return false;
}

void TLocalReplayForm::clb_ChannelClickCheck() { FillFileList(); }
void TLocalReplayForm::dtp_btChange() { FillFileList(); }
void TLocalReplayForm::dtp_etChange() { FillFileList(); }

namespace {

template <class F>
void ForEachCheck(QListWidget* list, F&& f) {
    const QSignalBlocker quiet(list);
    for (int i = 0; i < list->count(); ++i) list->item(i)->setCheckState(f(list->item(i)->checkState()));
}

template <class F>
void ForEachCheck(QTreeWidget* list, F&& f) {
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list->topLevelItem(i);
        item->setCheckState(0, f(item->checkState(0)));
    }
}

Qt::CheckState Invert(Qt::CheckState s) { return s == Qt::Checked ? Qt::Unchecked : Qt::Checked; }

}  // namespace

void TLocalReplayForm::btn_SelectAllChannelClick() {
    ForEachCheck(clb_Channel, [](Qt::CheckState) { return Qt::Checked; });
    FillFileList();
}
void TLocalReplayForm::btn_SelectNoneChannelClick() {
    ForEachCheck(clb_Channel, [](Qt::CheckState) { return Qt::Unchecked; });
    FillFileList();
}
void TLocalReplayForm::btn_InvertChannelClick() {
    ForEachCheck(clb_Channel, Invert);
    FillFileList();
}
void TLocalReplayForm::btn_SelectAllFileClick() {
    ForEachCheck(lv_ReplayFileList, [](Qt::CheckState) { return Qt::Checked; });
}
void TLocalReplayForm::btn_SelectNoneFileClick() {
    ForEachCheck(lv_ReplayFileList, [](Qt::CheckState) { return Qt::Unchecked; });
}
void TLocalReplayForm::btn_InvertFileClick() { ForEachCheck(lv_ReplayFileList, Invert); }
void TLocalReplayForm::btn_ClearFileClick() { lv_ReplayFileList->clear(); }

// ------------------------------------------------------------- play

bool TLocalReplayForm::AssignFilesToWindows() {
    // 1.
    struct Wanted {
        int index;
        std::string path;
    };
    std::vector<Wanted> wanted;
    for (int i = 0; i < lv_ReplayFileList->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = lv_ReplayFileList->topLevelItem(i);
        if (item->checkState(0) == Qt::Checked) wanted.push_back({i, ItemPath(item)});
    }
    // 2. The windows counted are those the files will fill: a ticked file
    // that can no longer be found is skipped, unless a window has it open
    // (that window stays as it was).
    TPlayWindows& windows = Container->Windows();
    auto openInWindow = [&](const std::string& path) {
        for (TPlayWindow* w : windows.List)
            if (w && w->FileOpened && w->CurrentRecord.FilePath == path) return true;
        return false;
    };
    std::size_t filled = 0;
    for (const Wanted& x : wanted) {
        int channel = -1;
        kestrel::TFileInfo info;
        if (openInWindow(x.path) || kestrel::GetFileInfoFromPath(x.path, channel, info)) ++filled;
    }
    if (RefusePlayCount(wanted.size(), 65256, filled)) return false;
    const bool concatenate = cb_concatenation->isChecked();
    const bool useEmbed = ReadUseEmbed();
    // Sets a window up for item `index`; false when its file is missing.
    auto setUp = [&](TPlayWindow* w, const Wanted& x) {
        int channel = -1;
        kestrel::TFileInfo info;
        if (!kestrel::GetFileInfoFromPath(x.path, channel, info)) return false;
        w->SetChannel(kestrel::FileModeChannel(channel, useEmbed));
        kestrel::TRecordList records;
        records.Add(info);
        if (concatenate) {
            const QString caption = lv_ReplayFileList->topLevelItem(x.index)->text(0);
            for (int i = 0; i < lv_ReplayFileList->topLevelItemCount(); ++i) {
                const QTreeWidgetItem* other = lv_ReplayFileList->topLevelItem(i);
                if (i == x.index || other->text(0) != caption) continue;
                int ch = -1;
                kestrel::TFileInfo more;
                if (kestrel::GetFileInfoFromPath(ItemPath(other), ch, more)) records.Add(more);
            }
        }
        w->SetRecords(records);
        w->ContinuousPlay = concatenate;
        return true;
    };
    // 3.
    for (int j = 0; j < windows.Count(); ++j) {
        TPlayWindow* w = windows.GetWindow(j);
        if (!w) continue;
        const std::string& open = w->CurrentRecord.FilePath;
        auto it = w->FileOpened ? std::find_if(wanted.begin(), wanted.end(), [&](const Wanted& x) { return x.path == open; })
                                : wanted.end();
        if (it != wanted.end()) {
            setUp(w, *it);  // a file gone since keeps the window as it was
            wanted.erase(it);
        } else {
            if (SelectedWindow == w) SelectedWindow = nullptr;
            windows.FreeWindow(j);
        }
    }
    windows.Pack();
    for (const Wanted& x : wanted) {
        int channel = -1;
        kestrel::TFileInfo info;
        if (!kestrel::GetFileInfoFromPath(x.path, channel, info)) continue;
        if (TPlayWindow* w = windows.AddWindow()) {
            if (!setUp(w, x)) windows.FreeWindow(windows.IndexOf(w));
        }
    }
    windows.Pack();
    // 4.
    return ArrangePlayWindows();
}

void TLocalReplayForm::tb_PlayClick() {
    if (!Container || ImgBtn_ChangeMode->Tag() != 1) return;
    const bool timerWasOn = PlayTimer->isActive();
    PlayTimer->stop();
    Container->SelectWindow(nullptr);
    unsetCursor();
    if (!AssignFilesToWindows()) {
        // A refused play keeps the windows that play now: their status and
        // position bar go on following the selected one.
        if (SelectedWindow) Container->SelectWindow(SelectedWindow);
        if (timerWasOn && SelectedWindow) PlayTimer->start();
        return;
    }
    const auto list = Container->Windows().List;
    for (TPlayWindow* w : list)
        if (w) w->OpenRecord(0);
    for (TPlayWindow* w : list)
        if (w) w->Play(true, 0);
    // Lock-step: each window waits where it started until the barrier plays
    // them on together.
    if (Container->SyncMode) Container->ResumeSync();
    SelectedWindow = Container->GetSelectedWindow();
    Container->SelectWindow(SelectedWindow);
    OpenSelectedSound();
    UpdateStatusLabels();
    UpdatePlayButtons(SelectedWindow);
    PlayTimer->start();
}

namespace {

// The selected window's operation with the play timer stopped, the timer
// back on when the operation fails.
template <class F>
void WithTimerHeld(QTimer* timer, F&& op) {
    const bool running = timer->isActive();
    timer->stop();
    if (!op() && running) timer->start();
}

}  // namespace

void TLocalReplayForm::tb_PauseClick() {
    if (!Container || ImgBtn_ChangeMode->Tag() != 1 || !SelectedWindow) return;
    WithTimerHeld(PlayTimer, [this] { return SelectedWindow->Pause(true); });
    UpdateStatusLabels();
    UpdatePlayButtons(SelectedWindow);
}

void TLocalReplayForm::tb_OneByOneBackClick() {
    if (!Container || ImgBtn_ChangeMode->Tag() != 1 || !SelectedWindow) return;
    WithTimerHeld(PlayTimer, [this] { return SelectedWindow->StepBack(); });
    UpdateStatusLabels();
    UpdatePlayButtons(SelectedWindow);
}

void TLocalReplayForm::tb_OneByOneForwardClick() {
    if (!Container || ImgBtn_ChangeMode->Tag() != 1 || !SelectedWindow) return;
    WithTimerHeld(PlayTimer, [this] { return SelectedWindow->StepForward(); });
    UpdateStatusLabels();
    UpdatePlayButtons(SelectedWindow);
}

void TLocalReplayForm::tb_StopClick() {
    if (!Container || ImgBtn_ChangeMode->Tag() != 1 || !SelectedWindow) return;
    WithTimerHeld(PlayTimer, [this] {
        if (!SelectedWindow->Stop()) return false;
        SelectedWindow->CloseRecord();
        return true;
    });
    UpdateStatusLabels();
    UpdatePlayButtons(SelectedWindow);
}

void TLocalReplayForm::tb_PlayBeginClick() {
    if (!Container || ImgBtn_ChangeMode->Tag() != 1 || !SelectedWindow) return;
    if (SelectedWindow->GoToStart()) tbx_PlayPos->setValue(0);
    UpdateStatusLabels();
    UpdatePlayButtons(SelectedWindow);
}

void TLocalReplayForm::tb_PlayEndClick() {
    if (!Container || ImgBtn_ChangeMode->Tag() != 1 || !SelectedWindow) return;
    if (SelectedWindow->GoToEnd()) tbx_PlayPos->setValue(tbx_PlayPos->maximum());
    UpdateStatusLabels();
    UpdatePlayButtons(SelectedWindow);
}

void TLocalReplayForm::tb_SlowClick() {
    if (!Container || ImgBtn_ChangeMode->Tag() != 1 || !SelectedWindow) return;
    SelectedWindow->Slower();
    UpdateStatusLabels();
    UpdatePlayButtons(SelectedWindow);
}

void TLocalReplayForm::tb_FastClick() {
    if (!Container || ImgBtn_ChangeMode->Tag() != 1 || !SelectedWindow) return;
    SelectedWindow->Faster();
    UpdateStatusLabels();
    UpdatePlayButtons(SelectedWindow);
}

void TLocalReplayForm::UpdatePlayButtons(TPlayWindow* w) {
    if (ImgBtn_ChangeMode->Tag() != 1) return;
    const bool playing = w && w->Playing;
    const bool paused = w && w->Paused;
    const int step = w ? w->SpeedStep : 0;
    tb_Play->setEnabled(!playing || paused || step != 0);
    tb_Pause->setEnabled(playing && !paused);
    for (QToolButton* b : {tb_Stop, tb_PlayBegin, tb_PlayEnd, tb_OneByOneBack, tb_OneByOneForward})
        b->setEnabled(playing);
    for (QToolButton* b : {tb_Slow, tb_Fast}) b->setEnabled(playing && !paused && step != 9 && step != -9);
    if (w) {
        PositionBarFollowsFile(w);
    } else {
        tbx_PlayPos->setValue(0);
        SetPlayPosSelection(0, 0);
    }
}

void TLocalReplayForm::PositionBarFollowsFile(TPlayWindow* w) {
    if (!w) return;
    tbx_PlayPos->setValue(int(std::lround(w->GetPlayPos() * tbx_PlayPos->maximum())));
    SetPlayPosSelection(w->Clip.SelStart, w->Clip.SelEnd);
}

void TLocalReplayForm::SetPlayPosSelection(int start, int end) {
    selStart_ = start;
    selEnd_ = end;
    if (!selBand_) return;
    if (end <= start) {
        selBand_->hide();
        return;
    }
    // The handle's centre runs from half a handle in from either end.
    const int max = std::max(1, tbx_PlayPos->maximum());
    const int margin = 6;
    const int span = std::max(1, tbx_PlayPos->width() - 2 * margin);
    const int x1 = margin + int(std::lround(double(start) * span / max));
    const int x2 = margin + int(std::lround(double(end) * span / max));
    selBand_->setGeometry(x1, tbx_PlayPos->height() - 4, std::max(1, x2 - x1), 3);
    selBand_->show();
}

void TLocalReplayForm::FilePlayTimerTimer() {
    UpdateStatusLabels();
    if (!SelectedWindow) return;
    PositionBarFollowsFile(SelectedWindow);
    if (!SelectedWindow->Playing) {
        PlayTimer->stop();
        UpdatePlayButtons(SelectedWindow);
    }
}

// The bar acts on a selected window that has a file open and plays.
namespace {
bool DragTarget(const TLocalReplayForm& f) {
    return f.ImgBtn_ChangeMode->Tag() == 1 && f.SelectedWindow && f.SelectedWindow->FileOpened &&
           f.SelectedWindow->Playing;
}
}  // namespace

void TLocalReplayForm::tbx_PlayPosMouseDown() {
    if (!DragTarget(*this)) return;
    PlayPosTag = 1;
    PlayTimer->stop();
    SelectedWindow->Pause(true);
}

void TLocalReplayForm::tbx_PlayPosChange() {
    if (!DragTarget(*this) || PlayTimer->isActive() || PlayPosTag != 1) return;
    SelectedWindow->SetPlayPos(double(tbx_PlayPos->value()) / std::max(1, tbx_PlayPos->maximum()));
    platform::clock::sleepFor(kDragPauseMs);
}

void TLocalReplayForm::tbx_PlayPosMouseUp() {
    if (!DragTarget(*this) || PlayTimer->isActive()) return;
    // tb_Pause still tells whether the window played unpaused before the drag.
    if (tb_Pause->isEnabled()) SelectedWindow->Pause(false);
    PlayPosTag = 0;
    PlayTimer->start();
}

void TLocalReplayForm::lv_ReplayFileListDblClick() {
    QTreeWidgetItem* item = lv_ReplayFileList->currentItem();
    if (!item) return;
    item->setCheckState(0, Qt::Checked);
    tb_PlayClick();
}

// ------------------------------------------------- files opened by hand

namespace {

bool Exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// A name the toolkit shows is decoded from the bytes on the disk, and bytes
// that are not UTF-8 do not come back from it. Each component that does not
// exist under its encoded spelling is looked up among its folder's entries
// by its decoded name; one match gives the bytes, none or several nothing.
std::optional<std::string> TLocalReplayForm::NativeFileName(const QString& chosen) {
    const std::string direct = QFile::encodeName(chosen).toStdString();
    if (Exists(direct)) return direct;
    const QString absolute = QDir::isAbsolutePath(chosen) ? chosen : QDir::current().absoluteFilePath(chosen);
    std::string path;
    for (const QString& part : absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const std::string folder = path.empty() ? std::string("/") : path;
        std::string next = path + "/" + QFile::encodeName(part).toStdString();
        if (!Exists(next)) {
            std::optional<std::string> found;
            int matches = 0;
            if (DIR* d = ::opendir(folder.c_str())) {
                while (const dirent* e = ::readdir(d))
                    if (QFile::decodeName(e->d_name) == part && ++matches == 1) found = path + "/" + e->d_name;
                ::closedir(d);
            }
            if (matches != 1) return std::nullopt;
            next = *found;
        }
        path = std::move(next);
    }
    return path;
}

bool TLocalReplayForm::ListedAndGone(const QString& chosen) const {
    const QString absolute = QDir::isAbsolutePath(chosen) ? chosen : QDir::current().absoluteFilePath(chosen);
    for (int i = 0; i < lv_ReplayFileList->topLevelItemCount(); ++i) {
        const std::string listed = ItemPath(lv_ReplayFileList->topLevelItem(i));
        if (QFile::decodeName(QByteArray::fromStdString(listed)) == absolute && !Exists(listed)) return true;
    }
    return false;
}

void TLocalReplayForm::tb_OpenFileClick() {
    // 1.
    const QStringList files = ChooseOpenFiles ? ChooseOpenFiles() : QStringList();
    if (files.isEmpty()) return;
    // 2. The channel ticks go, the list stays.
    {
        const QSignalBlocker quiet(clb_Channel);
        for (int i = 0; i < clb_Channel->count(); ++i) clb_Channel->item(i)->setCheckState(Qt::Unchecked);
    }
    // 3.
    for (const QString& chosen : files) {
        const std::optional<std::string> path = NativeFileName(chosen);
        // Already listed: skipped silently, also when its file has gone since
        // (then no name on the disk gives its bytes back, but the listed
        // path decodes to the chosen name).
        if (path ? IsFileListed(*path) : ListedAndGone(chosen)) continue;
        int channel = -1;
        kestrel::TFileInfo info;
        if (!path || !kestrel::GetFileInfoFromPath(*path, channel, info)) {
            // Gone since it was chosen, or a name that cannot be told apart
            // from another's: say so rather than leave it out unseen.
            ShowInfo(LoadStr(65278).replace(QLatin1String("%s"), chosen));
            continue;
        }
        auto* item = new QTreeWidgetItem(lv_ReplayFileList);
        item->setText(0, LoadStr(65198));
        item->setText(1, Q(kestrel::TimeText(info.BeginTime)));
        item->setText(2, Q(kestrel::TimeText(info.EndTime)));
        item->setText(3, Q(kestrel::FormatByteSize(info.Size)));
        item->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
        item->setText(4, LoadStr(65199));
        item->setText(5, Q(kestrel::SecondsToHMS(kestrel::SecondsBetween(info.BeginTime, info.EndTime))));
        SetItemPath(item, *path);
        item->setCheckState(0, Qt::Unchecked);
    }
}

// ------------------------------------------------------------- backup

bool TLocalReplayForm::CopyWithPanel(const std::string& source, const std::string& target, int failedText) {
    backupRunning_ = true;
    backupCancel_ = false;
    pgbar->setValue(0);
    pn_BackupPgbar->show();
    pn_BackupPgbar->raise();
    // The bar moves by whole per cents: one repaint per step of the bar, not
    // one per block.
    std::int64_t maximum = 1, done = 0;
    int shown = 0;
    kestrel::CopyProgress progress;
    progress.start = [&](std::int64_t max) {
        maximum = std::max<std::int64_t>(1, max);
        pgbar->setRange(0, 100);
    };
    progress.step = [&] {
        const int percent = int(std::min<std::int64_t>(100, ++done * 100 / maximum));
        if (percent != shown) pgbar->setValue(shown = percent);
    };
    progress.cancelled = [this] { return backupCancel_; };
    kestrel::CopyFailure failure = kestrel::CopyFailure::None;
    const bool ok = kestrel::CopyFileWithProgress(source, target, &progress, &failure);
    pn_BackupPgbar->hide();
    backupRunning_ = false;
    if (closePending_) {
        // The window was closed during the copy: finish the close now.
        closePending_ = false;
        QTimer::singleShot(0, this, &QWidget::close);
        return false;
    }
    // A copy that did not complete says so and why: taken for done, the
    // missing copy would be found when it is needed.
    if (!ok && failure != kestrel::CopyFailure::Cancelled) {
        const QString shownTarget = QFile::decodeName(QByteArray::fromStdString(target));
        const int slash = std::max(shownTarget.lastIndexOf(QLatin1Char('\\')), shownTarget.lastIndexOf(QLatin1Char('/')));
        QString why;
        switch (failure) {
        case kestrel::CopyFailure::SourceMissing:
            why = LoadStr(65278).replace(QLatin1String("%s"), QFile::decodeName(QByteArray::fromStdString(source)));
            break;
        case kestrel::CopyFailure::FolderMissing:
            why = LoadStr(65292).replace(QLatin1String("%s"), slash < 0 ? shownTarget : shownTarget.left(slash));
            break;
        case kestrel::CopyFailure::TargetFull: why = LoadStr(65293); break;
        case kestrel::CopyFailure::TargetNotWritable: why = LoadStr(65248).replace(QLatin1String("%s"), shownTarget); break;
        case kestrel::CopyFailure::ReadFailed: why = LoadStr(65252); break;
        default: why = LoadStr(65253); break;
        }
        platform::dialog::show({(LoadStr(failedText) + QStringLiteral("\r") + why).toStdString(), LoadStr(65295).toStdString(),
                                platform::dialog::Icon::error});
    }
    return ok;
}

void TLocalReplayForm::PresetSaveDialog(const QString& preset) {
    // An absolute name opens the dialog in its folder with the name typed.
    sd_File->selectFile(preset);
}

std::optional<QString> TLocalReplayForm::SaveDialogChoice() const {
    const QString folder = sd_File->directory().absolutePath();
    // The name field is the answer of a save dialog: what the user typed or
    // picked there, a drive path kept as written for the drive map.
    if (const auto* edit = sd_File->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        const QString typed = edit->text().trimmed();
        if (!typed.isEmpty())
            return Q(kestrel::DialogDrivePath(folder.toStdString(),
                                              QDir(folder).absoluteFilePath(typed).toStdString()));
    }
    const QStringList files = sd_File->selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return Q(kestrel::DialogDrivePath(folder.toStdString(), files.front().toStdString()));
}

void TLocalReplayForm::tb_SaveFileClick() {
    // 1.
    std::string source;
    for (int i = 0; i < lv_ReplayFileList->topLevelItemCount() && source.empty(); ++i)
        if (lv_ReplayFileList->topLevelItem(i)->checkState(0) == Qt::Checked)
            source = ItemPath(lv_ReplayFileList->topLevelItem(i));
    if (source.empty()) return;
    // One backup at a time: the copy lets the window work meanwhile.
    if (backupRunning_) {
        ShowInfo(LoadStr(65275));
        return;
    }
    // 2. The dialog shows the source's own folder and name, not a drive path
    // it would take for a name in the current folder.
    const auto native = platform::drives::toNative(source);
    const QString preset = native ? QFile::decodeName(QByteArray::fromStdString(native->string())) : Q(source);
    std::string target;
    for (;;) {
        const std::optional<QString> chosen = ChooseSaveFile ? ChooseSaveFile(preset) : std::nullopt;
        if (!chosen) return;
        target = kestrel::BackupTargetName(QFile::encodeName(*chosen).toStdString());
        const std::string name = kestrel::FileNamePart(target);
        // A drive the map does not hold has no folder to write to.
        if (!kestrel::IsValidFileName(name) || !platform::drives::toNative(target)) {
            platform::dialog::show({LoadStr(65264).toStdString(), LoadStr(65295).toStdString(),
                                    platform::dialog::Icon::warning});
            continue;
        }
        if (kestrel::PathExists(target)) {
            const QString ask = LoadStr(65265).replace(QLatin1String("%s"), QFile::decodeName(QByteArray::fromStdString(name)));
            if (!AskOkCancel || !AskOkCancel(ask, LoadStr(65270))) continue;
        }
        break;
    }
    // 3. The source itself, under this or another spelling: nothing to copy.
    if (target == source || kestrel::SameFile(target, source)) {
        ShowInfo(LoadStr(65266), LoadStr(65270));
        return;
    }
    // 4.
    if (CopyWithPanel(source, target, 65290)) ShowInfo(LoadStr(65266), LoadStr(65270));
}
