/*
 * Shows snapshot bitmaps of recordings in a dialog. FormShow lists the days of the shared date
 * search, and RefreshSnapshots searches the chosen day through the main window's TSearch, keeping
 * in SnapshotLists, one per channel, the records of the ticked types (and, in embedded mode, of
 * the chosen server). FillSnapshotList turns the ticked channels' records into rows whose hidden
 * third column holds the file path, and choosing a row loads that file into a TPictureBox inside
 * Panel1. There the tool buttons step rows, zoom, restore, pan, save a copy, print or close.
 * BMPListTag is 1 while the rows are rebuilt, so those row changes load no picture.
 */
#include "ShowBMPForm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>

#include "Globals.h"
#include "check_lists.h"
#include "LocalReplayForm.h"
#include "PlayerResources.h"
#include "globals.h"
#include "texts.h"
#include "record_names.h"
#include "platform/dialog.h"
#include "platform/drives.h"
#include "search.h"
#include "search_date.h"
#include "settings.h"

using kestrel::TDateTime;

namespace {

QString fromStd(const std::string& s) { return QString::fromStdString(s); }

// Year padded to four digits, month and day to two; RefreshSnapshots strips the dashes again
// (KeepDigits) to parse the day, and the padding makes the date list's text order match date
// order.
QString dateText(TDateTime t) {
    const auto d = kestrel::DecodeDateTime(t);
    return QStringLiteral("%1-%2-%3").arg(d.year, 4, 10, QLatin1Char('0')).arg(d.month, 2, 10, QLatin1Char('0'))
        .arg(d.day, 2, 10, QLatin1Char('0'));
}

QString dateTimeText(TDateTime t) {
    const auto d = kestrel::DecodeDateTime(t);
    return dateText(t) + QStringLiteral(" %1:%2:%3").arg(d.hour, 2, 10, QLatin1Char('0'))
                             .arg(d.minute, 2, 10, QLatin1Char('0')).arg(d.second, 2, 10, QLatin1Char('0'));
}

// Where a listed path lies on this system.
QString nativePath(const QString& path) {
    // An empty result stands for a path with no place on this system; every caller treats it as
    // failure.
    const auto p = platform::drives::toNative(path.toStdString());
    return p ? QString::fromStdString(p->string()) : QString();
}

int roundInt(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

// sx and sy are bitmap pixels per widget pixel. With an 800-pixel-wide bitmap shown 400 wide, sx
// is 2, and an exposed strip x 10 to 60 is drawn from bitmap x 20 to 120. Smoothing is off, so
// each widget pixel takes a source pixel's colour.
void TPictureBox::paintEvent(QPaintEvent* e) {
    if (Picture.isNull() || width() <= 0 || height() <= 0) return;
    QPainter p(this);
    // Only the exposed part is drawn, from the matching part of the bitmap.
    const QRect r = static_cast<QPaintEvent*>(e)->rect();
    const double sx = double(Picture.width()) / width(), sy = double(Picture.height()) / height();
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(QRectF(r), Picture, QRectF(r.x() * sx, r.y() * sy, r.width() * sx, r.height() * sy));
}

// Forwards to the form's callback if one is set; the widget itself does nothing with the press.
void TPictureBox::mousePressEvent(QMouseEvent* e) {
    if (OnMouseDown) OnMouseDown(e);
}

void TPictureBox::mouseMoveEvent(QMouseEvent* e) {
    if (OnMouseMove) OnMouseMove(e);
}

// With no main window the context stays empty: its Search is null, so RefreshSnapshots returns at
// once and the list stays empty.
TShowBMPContext TShowBMPContext::FromMainWindow() {
    TShowBMPContext c;
    if (LocalReplayForm) {
        c.Search = LocalReplayForm->Search.get();
        c.SearchDate = LocalReplayForm->SearchDate.get();
        c.FileTypeImages = LocalReplayForm->ImgList_FileType;
        c.Owner = LocalReplayForm;
    }
    return c;
}

// Builds every widget in code and then runs FormCreate. AskSaveName and SetupPrinter are
// replaceable function members, so the file and print dialogs can be answered without user input.
TShowBMPForm::TShowBMPForm(TShowBMPContext context, QWidget* parent) : QDialog(parent), context_(std::move(context)) {
    setObjectName(QStringLiteral("ShowBMPForm"));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    resize(939, 587);
    setSizeGripEnabled(true);

    AskSaveName = [this] {
        QFileDialog d(this, QString(), QString(), QStringLiteral("Bitmaps (*.bmp)"));
        d.setAcceptMode(QFileDialog::AcceptSave);
        // A cancelled dialog, or one that chose nothing, gives an empty string, which tb_SaveClick
        // takes as cancel.
        return d.exec() == QDialog::Accepted && !d.selectedFiles().isEmpty() ? d.selectedFiles().first() : QString();
    };
    SetupPrinter = [this](QPrinter& printer) {
        QPrintDialog d(&printer, this);
        return d.exec() == QDialog::Accepted;
    };

    auto* top = new QVBoxLayout(this);
    auto* bar = new QToolBar(this);
    // Makes one tool button with its object name and a standard style icon, stores it through the
    // reference and appends it to the bar.
    auto tool = [&](QToolButton*& b, const char* name, QStyle::StandardPixmap icon) {
        b = new QToolButton(this);
        b->setObjectName(QLatin1String(name));
        b->setIcon(style()->standardIcon(icon));
        bar->addWidget(b);
    };
    tool(ToolButton4, "ToolButton4", QStyle::SP_ArrowBack);
    tool(ToolButton5, "ToolButton5", QStyle::SP_ArrowForward);
    tool(ToolButton6, "ToolButton6", QStyle::SP_ArrowUp);
    tool(ToolButton7, "ToolButton7", QStyle::SP_ArrowDown);
    tool(ToolButton10, "ToolButton10", QStyle::SP_TitleBarNormalButton);
    tool(tb_Save, "tb_Save", QStyle::SP_DialogSaveButton);
    tool(ToolButton11, "ToolButton11", QStyle::SP_FileDialogDetailedView);
    tool(ToolButton13, "ToolButton13", QStyle::SP_DialogCloseButton);
    top->addWidget(bar);

    auto* body = new QHBoxLayout;
    top->addLayout(body, 1);
    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setAutoFillBackground(true);
    // The form watches Panel1's resizes (eventFilter), so the picture is refitted whenever the
    // panel changes size.
    Panel1->installEventFilter(this);
    body->addWidget(Panel1, 1);
    im_ShowBMP = new TPictureBox(Panel1);
    im_ShowBMP->setCursor(Qt::SizeAllCursor);
    im_ShowBMP->hide();
    // Global positions are used because the picture widget moves while it is dragged; positions
    // relative to it would shift under the cursor and spoil the pan deltas.
    im_ShowBMP->OnMouseDown = [this](QMouseEvent* e) { im_ShowBMPMouseDown(e->globalPosition().toPoint()); };
    im_ShowBMP->OnMouseMove = [this](QMouseEvent* e) { im_ShowBMPMouseMove(e->globalPosition().toPoint(), e->buttons()); };

    auto* right = new QVBoxLayout;
    body->addLayout(right);
    clb_ReplayBMPFileTypeList = new QListWidget(this);
    clb_ReplayBMPFileTypeList->setMaximumHeight(48);
    right->addWidget(clb_ReplayBMPFileTypeList);
    gb_Server = new QGroupBox(this);
    cmb_Server = new QComboBox(gb_Server);
    (new QVBoxLayout(gb_Server))->addWidget(cmb_Server);
    right->addWidget(gb_Server);
    auto* chanHead = new QHBoxLayout;
    Label2 = new QLabel(this);
    sb_SelectChannelAll = new QPushButton(this);
    chanHead->addWidget(Label2);
    chanHead->addWidget(sb_SelectChannelAll);
    right->addLayout(chanHead);
    clb_ReplayChannelList = new QListWidget(this);
    right->addWidget(clb_ReplayChannelList);
    lv_ReplayDateList = new QListWidget(this);
    lv_ReplayDateList->setSortingEnabled(true);
    right->addWidget(lv_ReplayDateList);
    lv_BMPList = new QTreeWidget(this);
    lv_BMPList->setColumnCount(3);
    // Column 2 holds the snapshot's file path; it stays hidden and is read back by ShowPicture and
    // tb_SaveClick.
    lv_BMPList->setColumnHidden(2, true);
    lv_BMPList->setRootIsDecorated(false);
    lv_BMPList->setSelectionMode(QAbstractItemView::SingleSelection);
    lv_BMPList->header()->setSectionsClickable(true);
    // The view's own sorting stays off; lv_BMPListColumnClick sorts the rows itself.
    lv_BMPList->setSortingEnabled(false);
    right->addWidget(lv_BMPList, 1);
    // One state per column: 0 unsorted, 1 descending, 2 ascending.
    sortState_.assign(3, 0);

    connect(ToolButton4, &QToolButton::clicked, this, &TShowBMPForm::ToolButton4Click);
    connect(ToolButton5, &QToolButton::clicked, this, &TShowBMPForm::ToolButton5Click);
    connect(ToolButton6, &QToolButton::clicked, this, &TShowBMPForm::ToolButton6Click);
    connect(ToolButton7, &QToolButton::clicked, this, &TShowBMPForm::ToolButton7Click);
    connect(ToolButton10, &QToolButton::clicked, this, &TShowBMPForm::ToolButton10Click);
    connect(tb_Save, &QToolButton::clicked, this, &TShowBMPForm::tb_SaveClick);
    connect(ToolButton11, &QToolButton::clicked, this, &TShowBMPForm::ToolButton11Click);
    connect(ToolButton13, &QToolButton::clicked, this, &TShowBMPForm::ToolButton13Click);
    // Clearing the list reports a null current item; only a real day starts a search.
    connect(lv_ReplayDateList, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (item) RefreshSnapshots();
    });
    // Tick changes refresh the list; ticks set under a QSignalBlocker do not.
    connect(clb_ReplayChannelList, &QListWidget::itemChanged, this, [this] { RefreshSnapshots(); });
    connect(clb_ReplayBMPFileTypeList, &QListWidget::itemChanged, this, [this] { RefreshSnapshots(); });
    // activated fires only on a user's choice, not on the index RefreshSnapshots sets when it
    // refills the box.
    connect(cmb_Server, &QComboBox::activated, this, [this] { cmb_ServerChange(); });
    connect(sb_SelectChannelAll, &QPushButton::clicked, this, &TShowBMPForm::sb_SelectChannelAllClick);
    connect(lv_BMPList, &QTreeWidget::currentItemChanged, this, [this] { lv_BMPListChange(); });
    connect(lv_BMPList->header(), &QHeaderView::sectionClicked, this, &TShowBMPForm::lv_BMPListColumnClick);

    FormCreate();
}

TShowBMPForm::~TShowBMPForm() = default;

void TShowBMPForm::FormCreate() {
    // Item 0 selects records of type PB and item 1 records of type RB; RefreshSnapshots and
    // FillSnapshotList read the ticks by these positions.
    FillCheckList(clb_ReplayBMPFileTypeList, {LoadStr(65153), LoadStr(65154)}, Qt::Checked);
    FillCheckList(clb_ReplayChannelList, ChannelCaptions(), Qt::Checked);
    // One list per channel, at the same index as the channel's row and the search's channel.
    for (std::size_t i = 0; i < kestrel::ChannelList.size(); ++i)
        SnapshotLists.push_back(std::make_unique<kestrel::TRecordList>());
    im_ShowBMP->hide();
    setWindowTitle(QApplication::applicationName() + QStringLiteral("    ") + LoadStr(65176));
    QFont f(QStringLiteral("宋体"));
    f.setPointSize(9);
    setFont(f);
    ToolButton4->setToolTip(LoadStr(65177));
    ToolButton5->setToolTip(LoadStr(65178));
    ToolButton6->setToolTip(LoadStr(65179));
    ToolButton7->setToolTip(LoadStr(65180));
    ToolButton10->setToolTip(LoadStr(65181));
    tb_Save->setToolTip(LoadStr(65157));
    ToolButton11->setToolTip(LoadStr(65182));
    ToolButton13->setToolTip(LoadStr(65183));
    gb_Server->setTitle(LoadStr(65234));
    Label2->setText(LoadStr(65152));
    sb_SelectChannelAll->setText(LoadStr(65239));
    // 1 means all channels are ticked, so the next click of the button unticks them.
    SelectChannelAllTag = 1;
    lv_BMPList->setHeaderLabels({LoadStr(65155), LoadStr(65156), QString()});
    // The server box appears only with the embedded setting, the only case in which records are
    // filtered by server.
    gb_Server->setVisible(kestrel::Settings().UseEmbed);
}

void TShowBMPForm::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // Only the first show centres the dialog on its owner and fills the days; a later show keeps
    // the lists as they were.
    if (!shown_) {
        shown_ = true;
        if (context_.Owner) move(context_.Owner->geometry().center() - rect().center());
        FormShow();
    }
}

void TShowBMPForm::FormShow() {
    QStringList days;
    // Codes that fail to parse are skipped, and removeDuplicates drops repeated days.
    if (context_.SearchDate)
        for (const auto& code : context_.SearchDate->Dates) {
            TDateTime d = 0;
            if (kestrel::ParseYYYYMMDD(code, d)) days << dateText(d);
        }
    days.removeDuplicates();
    {
        // Signals are blocked while the list is filled, so adding and resetting rows starts no
        // search; the selection that follows then starts exactly one.
        QSignalBlocker block(lv_ReplayDateList);
        lv_ReplayDateList->clear();
        lv_ReplayDateList->addItems(days);
        lv_ReplayDateList->setCurrentRow(-1);
    }
    // The newest day is listed at once.
    if (lv_ReplayDateList->count() > 0) lv_ReplayDateList->setCurrentRow(lv_ReplayDateList->count() - 1);
}

void TShowBMPForm::closeEvent(QCloseEvent* e) {
    FormClose();
    QDialog::closeEvent(e);
}

void TShowBMPForm::FormClose() {
    // closed_ makes a second call do nothing and turns RefreshSnapshots into a no-op from here on.
    if (closed_) return;
    closed_ = true;
    SnapshotLists.clear();
    // BMPListTag 1 stops the row change from the clear loading a picture; the blockers below keep
    // the clears from starting a refresh.
    BMPListTag = 1;
    lv_BMPList->clear();
    BMPListTag = 0;
    QSignalBlocker a(clb_ReplayChannelList), b(lv_ReplayDateList);
    clb_ReplayChannelList->clear();
    lv_ReplayDateList->clear();
    im_ShowBMP->hide();
}

void TShowBMPForm::RefreshSnapshots() {
    if (closed_ || !context_.Search) return;
    kestrel::TSearch* search = context_.Search;
    // 1.
    if (search->Busy) {
        // While another search runs, the user is told which day it is searching (for %s) and the
        // lists stay as they were.
        platform::dialog::show({LoadStr(65130).replace(QLatin1String("%s"), dateText(search->SearchingDay)).toStdString(),
                                QApplication::applicationName().toStdString(), platform::dialog::Icon::none});
        return;
    }
    // 2.
    for (auto& l : SnapshotLists) l->Clear();
    // The lists were emptied just above, so any case below that does no search (no type ticked, no
    // channel ticked, no day chosen, or a day that does not parse) ends with an empty list.
    const bool preview = clb_ReplayBMPFileTypeList->item(0)->checkState() == Qt::Checked;
    const bool replay = clb_ReplayBMPFileTypeList->item(1)->checkState() == Qt::Checked;
    bool anyChannel = false;
    for (int i = 0; i < clb_ReplayChannelList->count(); ++i)
        anyChannel |= clb_ReplayChannelList->item(i)->checkState() == Qt::Checked;
    // 3.
    if ((preview || replay) && anyChannel && lv_ReplayDateList->currentItem()) {
        TDateTime day = 0;
        if (kestrel::ParseYYYYMMDD(kestrel::KeepDigits(lv_ReplayDateList->currentItem()->text().toStdString()), day)) {
            // The three filter lists are disabled during the search so their choice cannot change
            // mid-search; step 6 enables them again on every path.
            clb_ReplayBMPFileTypeList->setEnabled(false);
            clb_ReplayChannelList->setEnabled(false);
            lv_ReplayDateList->setEnabled(false);
            QApplication::setOverrideCursor(Qt::WaitCursor);
            search->SearchDay(day);
            QApplication::restoreOverrideCursor();
            // 4.
            if (kestrel::Settings().UseEmbed && day != ServerListDay) {
                // The server box is rebuilt only when the day changes. Its rows follow
                // ServerFolders in order, which is what lets step 5 index ServerFolders by the
                // box's index. A name comes from the server's ini section, or is the folder name
                // when that is missing or empty.
                ServerListDay = day;
                QSignalBlocker block(cmb_Server);
                cmb_Server->clear();
                for (const auto& folder : search->ServerFolders) {
                    QString name;
                    const QString server = fromStd(folder);
                    if (!ReadIniString(ServerIniPath(), QStringLiteral("server.setting.server.info-") + server,
                                       QStringLiteral("ServerName"), name) ||
                        name.isEmpty())
                        name = server;
                    cmb_Server->addItem(name);
                }
                // The first server is chosen, or -1 with no folders; -1 then skips every record in
                // embedded mode.
                cmb_Server->setCurrentIndex(cmb_Server->count() ? 0 : -1);
            }
            // 5.
            const int chosen = cmb_Server->currentIndex();
            // SnapshotLists takes records of every channel, ticked or not; FillSnapshotList
            // applies the channel ticks, so a tick change needs no new filtering here.
            for (int i = 0; i < static_cast<int>(SnapshotLists.size()) && i < search->ChannelCount(); ++i)
                for (const auto& r : search->GetChannel(i)->DayList.Items) {
                    // In embedded mode, records of other servers are skipped, and every record is
                    // skipped when the index matches no folder.
                    if (kestrel::Settings().UseEmbed &&
                        (chosen < 0 || chosen >= static_cast<int>(search->ServerFolders.size()) ||
                         r.Server != search->ServerFolders[chosen]))
                        continue;
                    const auto type = r.Type();
                    // Only PB and RB records with their type ticked are kept; any other type never
                    // reaches the list.
                    if ((type == kestrel::RecordType::PB && preview) || (type == kestrel::RecordType::RB && replay))
                        SnapshotLists[i]->Add(r);
                }
        }
    }
    // 6.
    clb_ReplayBMPFileTypeList->setEnabled(true);
    clb_ReplayChannelList->setEnabled(true);
    lv_ReplayDateList->setEnabled(true);
    // Reached on every path but the busy one, so an empty filter also clears the shown rows.
    FillSnapshotList();
}

void TShowBMPForm::FillSnapshotList() {
    BMPListTag = 1;
    lv_BMPList->clear();
    const bool preview = clb_ReplayBMPFileTypeList->item(0)->checkState() == Qt::Checked;
    const bool replay = clb_ReplayBMPFileTypeList->item(1)->checkState() == Qt::Checked;
    // The row icon is picture 2 of the main window's file-type list, or none when that list is
    // shorter.
    const QIcon icon = context_.FileTypeImages.size() > 2 ? QIcon(context_.FileTypeImages[2]) : QIcon();
    for (int i = 0; i < clb_ReplayChannelList->count() && i < static_cast<int>(SnapshotLists.size()); ++i) {
        if (clb_ReplayChannelList->item(i)->checkState() != Qt::Checked) continue;
        for (const auto& r : SnapshotLists[i]->Items) {
            const auto type = r.Type();
            if (!((type == kestrel::RecordType::PB && preview) || (type == kestrel::RecordType::RB && replay)))
                continue;
            auto* row = new QTreeWidgetItem(lv_BMPList);
            // The channel's identifier is parsed and 1 added, so channel "0" shows as 1. Rows keep
            // the record order and no column sort is applied.
            row->setText(0, QString::number(std::stoi(kestrel::ChannelList[i]) + 1));
            row->setIcon(0, icon);
            row->setText(1, dateTimeText(r.BeginTime));
            row->setText(2, fromStd(r.FilePath));
        }
    }
    BMPListTag = 0;
}

void TShowBMPForm::cmb_ServerChange() {
    // The box is disabled during the search, so a second choice cannot start another refresh
    // before this one ends.
    cmb_Server->setEnabled(false);
    RefreshSnapshots();
    cmb_Server->setEnabled(true);
}

void TShowBMPForm::sb_SelectChannelAllClick() {
    // Tag 1 unticks every channel, any other value ticks them all; the blocker turns the per-item
    // changes into the single refresh at the end.
    const bool tick = SelectChannelAllTag != 1;
    {
        QSignalBlocker block(clb_ReplayChannelList);
        for (int i = 0; i < clb_ReplayChannelList->count(); ++i)
            clb_ReplayChannelList->item(i)->setCheckState(tick ? Qt::Checked : Qt::Unchecked);
    }
    sb_SelectChannelAll->setText(LoadStr(tick ? 65239 : 65235));
    SelectChannelAllTag = tick ? 1 : 0;
    RefreshSnapshots();
}

void TShowBMPForm::lv_BMPListChange() {
    QTreeWidgetItem* row = lv_BMPList->currentItem();
    // Rows made current during a rebuild or a sort (tag 1) load nothing.
    if (row && BMPListTag < 1) ShowPicture(row->text(2));
}

void TShowBMPForm::lv_BMPListColumnClick(int column) {
    if (column < 0 || column >= static_cast<int>(sortState_.size())) return;
    // A column not in descending state becomes descending, so clicks alternate: an unsorted column
    // goes to 1 (descending), then 2 (ascending), then 1 again. Every other column is reset to 0
    // and loses its header icon.
    const bool descending = sortState_[column] != 1;
    for (int c = 0; c < static_cast<int>(sortState_.size()); ++c) {
        sortState_[c] = c == column ? (descending ? 1 : 2) : 0;
        lv_BMPList->headerItem()->setIcon(c, QIcon());
    }
    // Header picture 4 marks descending and 3 ascending, if the file-type list has that many
    // pictures.
    const size_t image = descending ? 4 : 3;
    if (image < context_.FileTypeImages.size()) lv_BMPList->headerItem()->setIcon(column, QIcon(context_.FileTypeImages[image]));
    // By the column's text, without regard to case; the selection stays on its row.
    std::vector<QTreeWidgetItem*> rows;
    QTreeWidgetItem* current = lv_BMPList->currentItem();
    BMPListTag = 1;
    while (lv_BMPList->topLevelItemCount()) rows.push_back(lv_BMPList->takeTopLevelItem(0));
    std::stable_sort(rows.begin(), rows.end(), [&](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        const int c = a->text(column).compare(b->text(column), Qt::CaseInsensitive);
        return descending ? c > 0 : c < 0;
    });
    for (auto* r : rows) lv_BMPList->addTopLevelItem(r);
    // The old current row is chosen again while the tag is still 1, so the picture is not
    // reloaded.
    if (current) lv_BMPList->setCurrentItem(current);
    BMPListTag = 0;
}

void TShowBMPForm::ToolButton4Click() {
    QTreeWidgetItem* row = lv_BMPList->currentItem();
    if (!row) return;
    const int i = lv_BMPList->indexOfTopLevelItem(row);
    // At the first row, or with no row found, nothing happens; a change of row loads its picture
    // through lv_BMPListChange.
    if (i <= 0) return;
    lv_BMPList->setCurrentItem(lv_BMPList->topLevelItem(i - 1));
    lv_BMPList->scrollToItem(lv_BMPList->currentItem());
}

void TShowBMPForm::ToolButton5Click() {
    QTreeWidgetItem* row = lv_BMPList->currentItem();
    if (!row) return;
    const int i = lv_BMPList->indexOfTopLevelItem(row);
    // At the last row nothing happens.
    if (i < 0 || i + 1 >= lv_BMPList->topLevelItemCount()) return;
    lv_BMPList->setCurrentItem(lv_BMPList->topLevelItem(i + 1));
    lv_BMPList->scrollToItem(lv_BMPList->currentItem());
}

void TShowBMPForm::ShowPicture(const QString& path) {
    const QString native = nativePath(path);
    // A path with no native form, or a file that is gone, returns at once and leaves the shown
    // picture.
    if (native.isEmpty() || !QFileInfo::exists(native)) return;
    QImage image;
    if (!image.load(native)) return;  // an unreadable file leaves the shown picture
    im_ShowBMP->Picture = image;
    im_ShowBMP->AutoSize = true;
    const QSize s = image.size();
    // The picture is shown at its own size, centred; when it is larger than the panel the offsets
    // go negative, e.g. 1000 wide in an 800-wide panel starts at -100.
    im_ShowBMP->setGeometry((Panel1->width() - s.width()) / 2, (Panel1->height() - s.height()) / 2, s.width(), s.height());
    im_ShowBMP->show();
    im_ShowBMP->update();
}

void TShowBMPForm::FitPicture() {
    if (im_ShowBMP->Picture.isNull()) return;
    QRect g = im_ShowBMP->geometry();
    // Per axis: a picture smaller than the panel is centred. A larger one is moved so no gap
    // shows. With panel 800 and size 1000, left 50 becomes 0 and left -300 (right edge at 700)
    // becomes -200.
    auto fit = [](int panel, int size, int pos) {
        if (size < panel) return (panel - size) / 2;
        if (pos > 0) return 0;
        if (pos + size < panel) return panel - size;
        return pos;
    };
    g.moveLeft(fit(Panel1->width(), g.width(), g.left()));
    g.moveTop(fit(Panel1->height(), g.height(), g.top()));
    im_ShowBMP->setGeometry(g);
}

void TShowBMPForm::Zoom(double factor) {
    if (im_ShowBMP->Picture.isNull()) return;
    const QRect g = im_ShowBMP->geometry();
    // Both new sides are rounded; a size below 1 pixel also stops the zoom.
    const double w2 = std::round(g.width() * factor), h2 = std::round(g.height() * factor);
    // The toolkit sizes no widget past its limit: zooming in stops before it.
    if (w2 > QWIDGETSIZE_MAX || h2 > QWIDGETSIZE_MAX || w2 < 1 || h2 < 1) return;
    im_ShowBMP->AutoSize = false;
    const int W = static_cast<int>(w2), H = static_cast<int>(h2);
    const int pw = Panel1->width(), ph = Panel1->height();
    // When the old picture was larger than the panel, the picture point under the panel centre
    // stays there. With panel 800, width 1000 and left -100, the centre 400 sits at picture x 500;
    // at width 1500 left becomes 400 - 750 = -350, keeping the same relative point. Otherwise the
    // new size is centred.
    const int left = g.width() > pw ? pw / 2 - roundInt(double(W) * (pw / 2 - g.left()) / g.width()) : (pw - W) / 2;
    const int top = g.height() > ph ? ph / 2 - roundInt(double(H) * (ph / 2 - g.top()) / g.height()) : (ph - H) / 2;
    im_ShowBMP->setGeometry(left, top, W, H);
    // Only shrinking can open a gap at an edge, so only then is the picture refitted.
    if (factor < 1) FitPicture();
    im_ShowBMP->update();
}

// The two factors are not inverses: zooming in and then out leaves 1.125 times the size.
void TShowBMPForm::ToolButton6Click() { Zoom(1.5); }
void TShowBMPForm::ToolButton7Click() { Zoom(0.75); }

void TShowBMPForm::ToolButton10Click() {
    if (im_ShowBMP->Picture.isNull()) return;
    im_ShowBMP->AutoSize = true;
    // Back to the bitmap's own size, centred in the panel as ShowPicture places it.
    const QSize s = im_ShowBMP->Picture.size();
    im_ShowBMP->setGeometry((Panel1->width() - s.width()) / 2, (Panel1->height() - s.height()) / 2, s.width(), s.height());
    im_ShowBMP->update();
}

void TShowBMPForm::im_ShowBMPMouseDown(QPoint globalPos) { PanPoint = globalPos; }

void TShowBMPForm::im_ShowBMPMouseMove(QPoint globalPos, Qt::MouseButtons buttons) {
    if (!(buttons & Qt::LeftButton)) return;
    QRect g = im_ShowBMP->geometry();
    const int pw = Panel1->width(), ph = Panel1->height();
    // Panning works only on an axis where the picture is larger than the panel; PanPoint moves
    // with each step, so every move adds only the latest delta.
    if (g.width() <= pw && g.height() <= ph) return;
    const QPoint d = globalPos - PanPoint;
    PanPoint = globalPos;
    // The clamp keeps the panel covered, e.g. with panel 800 and width 1000 left stays in -200 to
    // 0.
    if (g.width() > pw) g.moveLeft(std::clamp(g.left() + d.x(), pw - g.width(), 0));
    if (g.height() > ph) g.moveTop(std::clamp(g.top() + d.y(), ph - g.height(), 0));
    im_ShowBMP->setGeometry(g);
}

bool TShowBMPForm::CopySnapshot(const QString& source, const QString& target) {
    namespace fs = std::filesystem;
    const std::string src = source.toStdString(), dst = target.toStdString();
    // symlink_status makes even a dangling link at the target count as existing, so nothing at the
    // name is replaced.
    if (fs::exists(fs::symlink_status(dst))) return false;
    // The temporary file lies in the target's folder because the hard link made from it cannot
    // cross file systems.
    const fs::path dir = fs::path(dst).has_parent_path() ? fs::path(dst).parent_path() : fs::path(".");
    // Made like any new file (the umask decides its permissions; asking the
    // process for its umask would change it for every thread a moment).
    static std::atomic<unsigned> serial{0};
    std::string tmp;
    int out = -1;
    // Up to 100 hidden names of the form .name.pid.serial are tried; only a name already taken
    // leads to another try, and any other open error stops at once.
    for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
        tmp = (dir / ("." + fs::path(dst).filename().string() + "." + std::to_string(::getpid()) + "." +
                      std::to_string(serial++)))
                  .string();
        out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out < 0 && errno != EEXIST) break;
    }
    if (out < 0) return false;
    bool ok = false;
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
        ok = true;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // A read error marks failure; end of file (0) ends the loop.
            if (n < 0) ok = false;
            if (n <= 0) break;
            // write may take fewer bytes than asked, so the loop repeats until all n are written;
            // a result of 0 counts as failure and ends the loop.
            for (ssize_t off = 0; off < n && ok;) {
                ssize_t w = ::write(out, buf + off, n - off);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) ok = false;
                else off += w;
            }
            if (!ok) break;
        }
        ::close(in);
    }
    // The data reaches the disk before the link gives it the final name.
    if (ok && ::fsync(out) != 0) ok = false;
    // A failed close counts as failure too. After the link, the temporary name is removed whatever
    // happened: on success only the target name remains, and on failure no file is left.
    if (::close(out) != 0) ok = false;
    // A hard link appears whole and fails on an existing name: nothing is replaced.
    if (ok && ::link(tmp.c_str(), dst.c_str()) != 0) ok = false;
    ::unlink(tmp.c_str());
    return ok;
}

void TShowBMPForm::tb_SaveClick() {
    QTreeWidgetItem* row = lv_BMPList->currentItem();
    if (!row) return;
    const QString name = AskSaveName();
    if (name.isEmpty()) return;
    // The source path comes from the row's hidden column. ".BMP" is appended to the chosen name,
    // so "shot" is saved as shot.BMP, and %s in the message is that name.
    const QString source = nativePath(row->text(2));
    const QString target = nativePath(name + QStringLiteral(".BMP"));
    // A copy the user asked for and did not get is told of (it leaves no
    // file, and an existing file of the name stays as it was).
    if (source.isEmpty() || target.isEmpty() || !CopySnapshot(source, target))
        platform::dialog::show({LoadStr(65248).replace(QLatin1String("%s"), name + QStringLiteral(".BMP")).toStdString(),
                                LoadStr(65295).toStdString(), platform::dialog::Icon::error});
}

bool TShowBMPForm::PrintPicture(QPrinter& printer) {
    const QImage& picture = im_ShowBMP->Picture;
    if (picture.isNull()) return false;
    // Fails, without printing, for no picture, for a screen resolution of 0 or less, or when the
    // painter cannot start on the printer.
    const int screenX = logicalDpiX(), screenY = logicalDpiY();
    if (screenX <= 0 || screenY <= 0) return false;
    QPainter p;
    if (!p.begin(&printer)) return false;
    // The size the picture has on the screen, zoomed or not.
    const QSize shown = im_ShowBMP->size();
    // Pixels are scaled by printer dpi over screen dpi, so the print has the shown size. With 400
    // pixels at 96 dpi and a 1200-dpi printer the result is 5000 device pixels. The 64-bit product
    // is capped at INT_MAX.
    auto toPrinter = [](int printerDpi, int pixels, int screenDpi) {
        return int(std::min<std::int64_t>(std::int64_t(printerDpi) * pixels / screenDpi, INT_MAX));
    };
    const int w = toPrinter(printer.logicalDpiX(), shown.width(), screenX);
    const int h = toPrinter(printer.logicalDpiY(), shown.height(), screenY);
    p.drawImage(QRect(0, 0, w, h), picture);
    return p.end();
}

void TShowBMPForm::ToolButton11Click() {
    if (im_ShowBMP->Picture.isNull()) return;
    QPrinter printer(QPrinter::HighResolution);
    // A cancelled print dialog prints nothing.
    if (!SetupPrinter(printer)) return;
    PrintPicture(printer);  // failures are silent
}

void TShowBMPForm::ToolButton13Click() { close(); }

bool TShowBMPForm::eventFilter(QObject* watched, QEvent* event) {
    // The panel's resize refits the picture, and the event still goes on to the base handler,
    // which decides whether it is consumed.
    if (watched == Panel1 && event->type() == QEvent::Resize) FitPicture();
    return QDialog::eventFilter(watched, event);
}
