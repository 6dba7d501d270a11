/*
 * Builds and runs the disc-burning dialog. The user picks a day, record types, channels, a time
 * span and, with embedding on, a server; the recordings found are listed, put into a folder tree
 * for the disc, and written by the burner component to a disc or to an ISO file. Data moves from
 * the search objects into ChannelDayLists (RefreshDayFiles), then into rows keyed "list|index"
 * (FillFileList), then onto tree nodes as paths under kPathsRole, with sizes kept in FileSizes and
 * TotalSize (AddToBurnList), and last into the component's image (BuildImage). The component's
 * callbacks come back queued on the GUI thread, and Timer1 polls it once a second while a write
 * runs. Burning, building_ and mcdb->writing() keep starts, saves and recorder changes from
 * overlapping a running build or write.
 */
#include "BurnForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QTimeEdit>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Globals.h"
#include "check_lists.h"
#include "ImageButton.h"
#include "LocalReplayForm.h"
#include "PlayerResources.h"
#include "globals.h"
#include "texts.h"
#include "record_names.h"
#include "drives.h"
#include "platform/dialog.h"
#include "platform/drives.h"
#include "search.h"
#include "search_date.h"

using kestrel::TDateTime;
namespace burner = platform::burner;

namespace {

// Each tree node keeps the paths of its files as a QStringList under this role. The burn list on
// the right only shows the current node's list.
constexpr int kPathsRole = Qt::UserRole;       // a node's file paths
// The last accepted name of a node. The itemChanged handler compares the edited text with it, to
// tell a rename from other changes and to put the old name back.
constexpr int kNameRole = Qt::UserRole + 1;    // a node's committed name

QString fromStd(const std::string& s) { return QString::fromStdString(s); }
std::string toStd(const QString& s) { return s.toStdString(); }

// Zero-padded year-month-day, e.g. year 2024, month 3, day 7 gives "2024-03-07". This is the
// day-list text that RefreshDayFiles later hands back to ParseYYYYMMDD.
QString dateText(TDateTime t) {
    const auto d = kestrel::DecodeDateTime(t);
    return QStringLiteral("%1-%2-%3").arg(d.year, 4, 10, QLatin1Char('0')).arg(d.month, 2, 10, QLatin1Char('0'))
        .arg(d.day, 2, 10, QLatin1Char('0'));
}

// Appends " hh:mm:ss" to dateText, e.g. "2024-03-07 09:05:00". It fills the begin and end columns
// of the recordings list.
QString dateTimeText(TDateTime t) {
    const auto d = kestrel::DecodeDateTime(t);
    return dateText(t) + QStringLiteral(" %1:%2:%3").arg(d.hour, 2, 10, QLatin1Char('0'))
                             .arg(d.minute, 2, 10, QLatin1Char('0')).arg(d.second, 2, 10, QLatin1Char('0'));
}

// "#,##0.00"
QString formatMB(double mb) {
    // The C locale keeps a dot as the decimal sign whatever the machine's locale; 'f' with 2 gives
    // two decimals, e.g. 1536.5 gives "1536.50".
    QLocale c(QLocale::C);
    return c.toString(mb, 'f', 2);
}

// The root node's name, and so the disc's volume ID in BuildImage, is today's date code.
QString todayName() { return fromStd(kestrel::FormatDateCode(kestrel::Today())); }

}  // namespace

// The search objects, burn button and file-type images come from the main window when it exists.
// Otherwise they stay at their defaults: FormShow then lists no days and RefreshDayFiles returns
// at once.
TBurnContext TBurnContext::FromMainWindow() {
    TBurnContext c;
    if (LocalReplayForm) {
        c.Search = LocalReplayForm->Search.get();
        c.SearchDate = LocalReplayForm->SearchDate.get();
        c.BurnButton = LocalReplayForm->ImgBtn_BurnCD;
        c.FileTypeImages = LocalReplayForm->ImgList_FileType;
    }
    return c;
}

TBurnForm::TBurnForm(TBurnContext context, QWidget* parent) : QDialog(parent), context_(std::move(context)) {
    setObjectName(QStringLiteral("BurnForm"));
    mcdb = std::make_unique<burner::Burner>(context_.BurnerOptions);
    // The component's events reach the dialog on the GUI thread, and only while it lives.
    QPointer<TBurnForm> self(this);
    // Callbacks are queued on the application object, not on the dialog, so they are still
    // delivered after the dialog is gone. The captured QPointer is what makes them do nothing
    // then.
    mcdb->setPoster([self](std::function<void()> fn) {
        QMetaObject::invokeMethod(qApp, [self, fn = std::move(fn)] {
            if (self) fn();
        }, Qt::QueuedConnection);
    });
    mcdb->OnDebugMessage = [this](const std::string& t, int k) { mcdbDebugMessage(t, k); };
    mcdb->OnWriteDone = [this](const std::string& e) { mcdbWriteDone(e); };
    mcdb->OnEraseDone = [this](bool e) { mcdbEraseDone(e); };
    mcdb->OnFinalizingTrack = [this] { mcdbFinalizingTrack(); };
    // UnderrunProtection is set again in InitBurner, after initialize(), together with the
    // file-system and OPC options.
    mcdb->UnderrunProtection = true;
    mcdb->CacheSize = 4194304;
    mcdb->WritePostGap = true;
    mcdb->FinalizeDisc = false;
    mcdb->TestWrite = false;

    // Every prompt the dialog shows goes through these three function members. These defaults use
    // the standard Qt dialogs.
    AskYesNo = [this](const QString& text, const QString& caption) {
        return QMessageBox::question(this, caption, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    // Returns false on cancel. value changes only on OK, so the caller's text, such as the last
    // ISO name, survives a cancel.
    AskText = [this](const QString& caption, const QString& prompt, QString& value) {
        bool ok = false;
        QString v = QInputDialog::getText(this, caption, prompt, QLineEdit::Normal, value, &ok);
        if (ok) value = v;
        return ok;
    };
    // Returns the chosen paths, or an empty list on cancel. several selects ExistingFiles (many
    // files) or ExistingFile (one file).
    AskOpenFiles = [this](const QString& filter, bool several) {
        QFileDialog d(this, QString(), QString(), filter);
        d.setFileMode(several ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        d.setOption(QFileDialog::ReadOnly, false);
        return d.exec() == QDialog::Accepted ? d.selectedFiles() : QStringList();
    };

    // The controls.
    auto* top = new QVBoxLayout(this);
    auto* bar = new QToolBar(this);
    // Creates each toolbar button with an object name and a standard style icon; SetTexts gives it
    // its tooltip later.
    auto tool = [&](QToolButton*& b, const char* name, QStyle::StandardPixmap icon) {
        b = new QToolButton(this);
        b->setObjectName(QLatin1String(name));
        b->setIcon(style()->standardIcon(icon));
        bar->addWidget(b);
    };
    tool(tb_NewDir, "tb_NewDir", QStyle::SP_FileDialogNewFolder);
    tool(tb_DelDir, "tb_DelDir", QStyle::SP_TrashIcon);
    tool(tb_RenameDir, "tb_RenameDir", QStyle::SP_FileDialogDetailedView);
    bar->addSeparator();
    tool(tb_NewFile, "tb_NewFile", QStyle::SP_FileIcon);
    tool(tb_DelFile, "tb_DelFile", QStyle::SP_DialogDiscardButton);
    tool(tb_ClearFile, "tb_ClearFile", QStyle::SP_DialogResetButton);
    bar->addSeparator();
    tool(tb_SaveAsISO, "tb_SaveAsISO", QStyle::SP_DialogSaveButton);
    tool(tb_BurnISO, "tb_BurnISO", QStyle::SP_DriveCDIcon);
    tool(tb_StartBurn, "tb_StartBurn", QStyle::SP_MediaPlay);
    tool(tb_Stop, "tb_Stop", QStyle::SP_MediaStop);
    tool(tb_NewCD, "tb_NewCD", QStyle::SP_FileDialogStart);
    tool(tb_Close, "tb_Close", QStyle::SP_DialogCloseButton);
    top->addWidget(bar);

    auto* body = new QHBoxLayout;
    top->addLayout(body, 1);
    // Left: the picking of recordings.
    auto* left = new QVBoxLayout;
    body->addLayout(left, 3);
    auto* picks = new QHBoxLayout;
    left->addLayout(picks);
    gp_DateList = new QGroupBox(this);
    lv_DateList = new QListWidget(gp_DateList);
    (new QVBoxLayout(gp_DateList))->addWidget(lv_DateList);
    picks->addWidget(gp_DateList);
    clb_RecordType = new QListWidget(this);
    picks->addWidget(clb_RecordType);
    gp_Channel = new QGroupBox(this);
    clb_ChannelList = new QListWidget(gp_Channel);
    sb_ChannelSelect = new QPushButton(gp_Channel);
    auto* chl = new QVBoxLayout(gp_Channel);
    chl->addWidget(clb_ChannelList);
    chl->addWidget(sb_ChannelSelect);
    picks->addWidget(gp_Channel);
    gb_Server = new QGroupBox(this);
    cmb_Server = new QComboBox(gb_Server);
    (new QVBoxLayout(gb_Server))->addWidget(cmb_Server);
    picks->addWidget(gb_Server);
    auto* times = new QHBoxLayout;
    left->addLayout(times);
    lb_TimeArea = new QLabel(this);
    // The time span starts as the whole day, 00:00:00 to 23:59:59, so a newly picked day lists
    // every recording of the checked types and channels.
    dtp_bTime = new QTimeEdit(QTime(0, 0, 0), this);
    dtp_eTime = new QTimeEdit(QTime(23, 59, 59), this);
    dtp_bTime->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    dtp_eTime->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    times->addWidget(lb_TimeArea);
    times->addWidget(dtp_bTime);
    times->addWidget(dtp_eTime);
    pn_Searching = new QLabel(this);
    pn_Searching->hide();
    times->addWidget(pn_Searching);
    times->addStretch();
    lv_FileList = new QTreeWidget(this);
    // Columns are channel, begin, end, size, type and duration, plus a hidden seventh that holds
    // the "list|index" key AddToBurnList resolves against ChannelDayLists.
    lv_FileList->setColumnCount(7);
    lv_FileList->setColumnHidden(6, true);
    lv_FileList->setRootIsDecorated(false);
    lv_FileList->setSelectionMode(QAbstractItemView::SingleSelection);
    left->addWidget(lv_FileList, 1);
    auto* fileButtons = new QHBoxLayout;
    sb_FileSelect = new QPushButton(this);
    sb_AddListToBurner = new QPushButton(this);
    fileButtons->addWidget(sb_FileSelect);
    fileButtons->addWidget(sb_AddListToBurner);
    fileButtons->addStretch();
    left->addLayout(fileButtons);

    // Right: the disc's tree, its files, the recorder and the log.
    auto* right = new QVBoxLayout;
    body->addLayout(right, 2);
    auto* trees = new QHBoxLayout;
    right->addLayout(trees, 1);
    tv_DirTree = new QTreeWidget(this);
    tv_DirTree->setHeaderHidden(true);
    tv_DirTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    trees->addWidget(tv_DirTree, 1);
    lv_Burner_FileList = new QTreeWidget(this);
    // Columns are file name and size, plus a hidden third with the full path, which the duplicate
    // check in AddToBurnList and DeleteFileClick read.
    lv_Burner_FileList->setColumnCount(3);
    lv_Burner_FileList->setColumnHidden(2, true);
    lv_Burner_FileList->setRootIsDecorated(false);
    // Extended selection lets DeleteFileClick remove several files in one go.
    lv_Burner_FileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    trees->addWidget(lv_Burner_FileList, 2);
    auto* drive = new QHBoxLayout;
    lb_Drive = new QLabel(this);
    cbDrives = new QComboBox(this);
    lb_BurnSpeed = new QLabel(this);
    // Its OnDropDown hook, set below, fills the speed list when the list is opened.
    cb_Speed = new TDropDownCombo(this);
    lb_TotalSize = new QLabel(this);
    Edit_Size = new QLineEdit(this);
    // Shows TotalSize as a plain byte count (ShowTotalSize).
    Edit_Size->setReadOnly(true);
    for (QWidget* w : {static_cast<QWidget*>(lb_Drive), static_cast<QWidget*>(cbDrives), static_cast<QWidget*>(lb_BurnSpeed),
                       static_cast<QWidget*>(cb_Speed), static_cast<QWidget*>(lb_TotalSize), static_cast<QWidget*>(Edit_Size)})
        drive->addWidget(w);
    right->addLayout(drive);
    auto* progress = new QHBoxLayout;
    lb_BurnProgress = new QLabel(this);
    pcd = new QProgressBar(this);
    lb_BurnSize = new QLabel(this);
    lb_BurnBuffer = new QLabel(this);
    pBuf = new QProgressBar(this);
    pHBuf = new QProgressBar(this);
    // pcd counts sectors, pBuf shows the cache fill in percent and pHBuf the recorder's used
    // buffer. Only pBuf has a fixed range; the others get theirs from the image size and from
    // SetBufferMaximum.
    pBuf->setRange(0, 100);
    for (QProgressBar* b : {pcd, pBuf, pHBuf}) b->setValue(0);
    for (QWidget* w : {static_cast<QWidget*>(lb_BurnProgress), static_cast<QWidget*>(pcd), static_cast<QWidget*>(lb_BurnSize),
                       static_cast<QWidget*>(lb_BurnBuffer), static_cast<QWidget*>(pBuf), static_cast<QWidget*>(pHBuf)})
        progress->addWidget(w);
    right->addLayout(progress);
    Memo1 = new QPlainTextEdit(this);
    Memo1->setReadOnly(true);
    right->addWidget(Memo1, 1);

    Timer1 = new QTimer(this);
    // Ticks every second while a burn, ISO save or ISO burn runs, and refreshes the figures and
    // bars from the component in Timer1Timer.
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &TBurnForm::Timer1Timer);

    // Menus.
    TreeMenu = new QMenu(this);
    BurnListMenu = new QMenu(this);
    FileListMenu = new QMenu(this);
    // Adds an action with an empty text and connects it to the slot. SetTexts later names the
    // actions by their position, so the order of these calls is the order it relies on.
    auto action = [this](QMenu* m, const char* name, void (TBurnForm::*slot)()) {
        QAction* a = m->addAction(QString());
        a->setObjectName(QLatin1String(name));
        connect(a, &QAction::triggered, this, slot);
    };
    action(TreeMenu, "NewFolder", &TBurnForm::NewFolderClick);
    action(TreeMenu, "DeleteFolder", &TBurnForm::DeleteFolderClick);
    action(TreeMenu, "RenameFolder", &TBurnForm::RenameFolderClick);
    action(BurnListMenu, "AddNewFile", &TBurnForm::AddNewFileClick);
    action(BurnListMenu, "DeleteFile", &TBurnForm::DeleteFileClick);
    action(BurnListMenu, "ClearFile", &TBurnForm::ClearFileClick);
    action(FileListMenu, "N1", &TBurnForm::N1Click);
    action(FileListMenu, "N2", &TBurnForm::N2Click);
    action(FileListMenu, "N3", &TBurnForm::N3Click);
    action(FileListMenu, "N4", &TBurnForm::sb_AddListToBurnerClick);
    // Pops the menu up at the clicked point, mapped from widget to screen coordinates.
    auto popup = [](QWidget* w, QMenu* m) {
        w->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(w, &QWidget::customContextMenuRequested, m, [w, m](QPoint p) { m->popup(w->mapToGlobal(p)); });
    };
    popup(tv_DirTree, TreeMenu);
    popup(lv_Burner_FileList, BurnListMenu);
    popup(lv_FileList, FileListMenu);

    // Events.
    connect(tb_NewDir, &QToolButton::clicked, this, &TBurnForm::NewFolderClick);
    connect(tb_DelDir, &QToolButton::clicked, this, &TBurnForm::DeleteFolderClick);
    connect(tb_RenameDir, &QToolButton::clicked, this, &TBurnForm::RenameFolderClick);
    connect(tb_NewFile, &QToolButton::clicked, this, &TBurnForm::AddNewFileClick);
    connect(tb_DelFile, &QToolButton::clicked, this, &TBurnForm::DeleteFileClick);
    connect(tb_ClearFile, &QToolButton::clicked, this, &TBurnForm::ClearFileClick);
    connect(tb_SaveAsISO, &QToolButton::clicked, this, &TBurnForm::tb_SaveAsISOClick);
    connect(tb_BurnISO, &QToolButton::clicked, this, &TBurnForm::tb_BurnISOClick);
    connect(tb_StartBurn, &QToolButton::clicked, this, &TBurnForm::tb_StartBurnClick);
    connect(tb_Stop, &QToolButton::clicked, this, &TBurnForm::tb_StopClick);
    connect(tb_Close, &QToolButton::clicked, this, &TBurnForm::tb_CloseClick);
    connect(tb_NewCD, &QToolButton::clicked, this, &TBurnForm::tb_NewCDClick);
    connect(cbDrives, &QComboBox::currentIndexChanged, this, [this] { cbDrivesChange(); });
    cb_Speed->OnDropDown = [this] { cb_SpeedDropDown(); };
    // A row of -1 (no selection) starts no search.
    connect(lv_DateList, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0) lv_DateListChange();
    });
    // Every change of a record-type check, a channel check or a time bound reruns the search for
    // the selected day.
    connect(clb_RecordType, &QListWidget::itemChanged, this, [this] { RefreshDayFiles(); });
    connect(clb_ChannelList, &QListWidget::itemChanged, this, [this] { RefreshDayFiles(); });
    connect(dtp_bTime, &QTimeEdit::timeChanged, this, [this] { RefreshDayFiles(); });
    connect(dtp_eTime, &QTimeEdit::timeChanged, this, [this] { RefreshDayFiles(); });
    connect(cmb_Server, &QComboBox::activated, this, [this] { cmb_ServerChange(); });
    connect(sb_ChannelSelect, &QPushButton::clicked, this, &TBurnForm::sb_ChannelSelectClick);
    connect(sb_FileSelect, &QPushButton::clicked, this, &TBurnForm::sb_FileSelectClick);
    connect(sb_AddListToBurner, &QPushButton::clicked, this, &TBurnForm::sb_AddListToBurnerClick);
    connect(lv_FileList, &QTreeWidget::itemDoubleClicked, this, [this] { lv_FileListDblClick(); });
    connect(tv_DirTree, &QTreeWidget::currentItemChanged, this, [this] { tv_DirTreeChange(); });
    // Also runs on any other change to a node. Those changes find the text equal to kNameRole and
    // return at once.
    connect(tv_DirTree, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) {
        // tv_DirTreeEdited: a refused name puts the old one back.
        const QString old = item->data(0, kNameRole).toString();
        if (item->text(0) == old) return;
        const QString wanted = item->text(0);
        // Signals are blocked while the old name is put back, so this handler is not re-entered by
        // its own setText. RenameFolder then commits the wanted name only if it is not empty and
        // no sibling has it.
        QSignalBlocker block(tv_DirTree);
        item->setText(0, old);
        RenameFolder(item, wanted);
    });

    // Runs last, because it fills and sizes the controls and menus built above.
    FormCreate();
}

TBurnForm::~TBurnForm() {
    // A write still running is aborted, and waited for, before the component goes.
    if (mcdb) {
        mcdb->abort();
        mcdb->waitForWrite();
    }
}

// Loads every text by number through LoadStr. The menu texts go in by action index, so they follow
// the order the constructor added the actions: 3 in the tree menu, 3 in the burn-list menu, 4 in
// the file-list menu.
void TBurnForm::SetTexts() {
    setWindowTitle(QApplication::applicationName() + QStringLiteral("    ") + LoadStr(65158));
    QFont f(QStringLiteral("宋体"));
    f.setPointSize(9);
    setFont(f);
    tb_NewDir->setToolTip(LoadStr(65159));
    tb_DelDir->setToolTip(LoadStr(65160));
    tb_RenameDir->setToolTip(LoadStr(65161));
    tb_NewFile->setToolTip(LoadStr(65162));
    tb_DelFile->setToolTip(LoadStr(65163));
    tb_ClearFile->setToolTip(LoadStr(65164));
    tb_SaveAsISO->setToolTip(LoadStr(65165));
    tb_BurnISO->setToolTip(LoadStr(65166));
    tb_StartBurn->setToolTip(LoadStr(65167));
    tb_Stop->setToolTip(LoadStr(65136));
    tb_Close->setToolTip(LoadStr(65137));
    tb_NewCD->setToolTip(LoadStr(65138));
    lb_Drive->setText(LoadStr(65139));
    lb_BurnSpeed->setText(LoadStr(65140));
    lb_TotalSize->setText(LoadStr(65141));
    lb_BurnProgress->setText(LoadStr(65142));
    lb_BurnSize->setText(LoadStr(65143));
    lb_BurnBuffer->setText(LoadStr(65144));
    lb_TimeArea->setText(LoadStr(65145) + QStringLiteral(" :"));
    gp_Channel->setTitle(LoadStr(65149));
    gp_DateList->setTitle(LoadStr(65150));
    gb_Server->setTitle(LoadStr(65234));
    sb_AddListToBurner->setText(LoadStr(65146));
    sb_FileSelect->setText(LoadStr(65235));
    sb_ChannelSelect->setText(LoadStr(65235));
    pn_Searching->setText(LoadStr(65271) + QStringLiteral(" ") + LoadStr(65272));
    lv_Burner_FileList->setHeaderLabels({LoadStr(65147), LoadStr(65148), QString()});
    lv_FileList->setHeaderLabels({LoadStr(65259), LoadStr(65193), LoadStr(65194), LoadStr(65195), LoadStr(65196),
                                  LoadStr(65197), QString()});
    const QStringList tree = {LoadStr(65159), LoadStr(65160), LoadStr(65161)};
    const QStringList list = {LoadStr(65162), LoadStr(65163), LoadStr(65164)};
    const QStringList files = {LoadStr(65235), LoadStr(65239), LoadStr(65260), LoadStr(65151)};
    for (int i = 0; i < 3; ++i) TreeMenu->actions()[i]->setText(tree[i]);
    for (int i = 0; i < 3; ++i) BurnListMenu->actions()[i]->setText(list[i]);
    for (int i = 0; i < 4; ++i) FileListMenu->actions()[i]->setText(files[i]);
}

// The order matters: the root node and zero total first, then the check lists, one empty day list
// per channel, then the texts, the widths measured on those texts, and last the recorder.
void TBurnForm::FormCreate() {
    SetRootToday();
    Burning = false;
    TotalSize = 0;
    ShowTotalSize();
    // Two types in a fixed order: item 0 feeds the normal flag and item 1 the alarm flag in
    // RefreshDayFiles and FillFileList. Both start checked.
    FillCheckList(clb_RecordType, {LoadStr(65261), LoadStr(65262)}, Qt::Checked);
    FillCheckList(clb_ChannelList, ChannelCaptions(), Qt::Unchecked);
    // ChannelDayLists[i] belongs to channel row i. RefreshDayFiles fills it, and the "i|j" row
    // keys index into it.
    for (std::size_t i = 0; i < kestrel::ChannelList.size(); ++i)
        ChannelDayLists.push_back(std::make_unique<kestrel::TRecordList>());
    gb_Server->setVisible(kestrel::Settings().UseEmbed);
    // Stays off until cbDrivesChange finds a writable recorder.
    tb_StartBurn->setEnabled(false);
    SetTexts();
    // Must come after SetTexts, since the widths are measured on the loaded texts.
    SizeListsByTexts();
    InitBurner();
}

// The lists are as wide as their texts in the dialog's font, whatever its
// size and face on this machine: a day, a record type, and every column of
// a recording's row (measured on a row of the widest texts each column
// takes), so that none is cut.
void TBurnForm::SizeListsByTexts() {
    // A view's width is its contents plus a frame on each side, a vertical scroll bar and 4
    // pixels.
    auto room = [](QAbstractItemView* view, int contents) {
        return contents + 2 * view->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, view) +
               view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view) + 4;
    };
    // A temporary checkable item with the widest text makes sizeHintForColumn measure that text
    // together with its check box; the item is then deleted. An empty text measures only the items
    // already there.
    auto fitList = [&](QListWidget* list, const QString& widest) {
        QListWidgetItem* sample = nullptr;
        if (!widest.isEmpty()) {
            sample = new QListWidgetItem(widest, list);
            sample->setFlags(sample->flags() | Qt::ItemIsUserCheckable);
            sample->setCheckState(Qt::Unchecked);
        }
        list->setMinimumWidth(room(list, list->sizeHintForColumn(0)));
        delete sample;
    };
    fitList(lv_DateList, QStringLiteral("2026-12-28"));
    fitList(clb_RecordType, QString());
    // A channel row is taken to be no wider than the digits of the channel count.
    fitList(clb_ChannelList, QString::number(kestrel::ChannelList.size()));
    // A temporary row with wide texts, a check box and the type icon, so that the six visible
    // columns are measured as a real row would draw them.
    auto* sample = new QTreeWidgetItem(lv_FileList);
    sample->setFlags(sample->flags() | Qt::ItemIsUserCheckable);
    sample->setCheckState(0, Qt::Unchecked);
    sample->setText(0, QString::number(kestrel::ChannelList.size()));
    sample->setText(1, QStringLiteral("2026-12-28 23:58:58"));
    sample->setText(2, sample->text(1));
    sample->setText(3, QStringLiteral("1023.88 MB"));
    // Whichever of the two type names is wider in the list's font.
    const QString type = lv_FileList->fontMetrics().horizontalAdvance(LoadStr(65261)) >=
                                 lv_FileList->fontMetrics().horizontalAdvance(LoadStr(65262))
                             ? LoadStr(65261)
                             : LoadStr(65262);
    sample->setText(4, type);
    if (!context_.FileTypeImages.empty()) sample->setIcon(4, QIcon(context_.FileTypeImages[0]));
    sample->setText(5, QStringLiteral("23:58:58"));
    int columns = 0;
    // Each visible column resizes to its contents and counts the larger of its contents and its
    // header. The hidden seventh column is left out.
    for (int i = 0; i < 6; ++i) {
        lv_FileList->header()->setSectionResizeMode(i, QHeaderView::ResizeToContents);
        columns += std::max(static_cast<QAbstractItemView*>(lv_FileList)->sizeHintForColumn(i),
                            lv_FileList->header()->sectionSizeHint(i));
    }
    delete sample;
    lv_FileList->setMinimumWidth(room(lv_FileList, columns));
    // The figures take the room of the largest a disc gives (a double-layer
    // DVD's bytes, its megabytes written and in all) from the start, so that
    // they show whole and the dialog does not grow past the screen as a burn
    // goes on; a recorder's long name (a pseudo-drive's path) is cut in its
    // box and shown whole as the box's hint.
    const QFontMetrics sizeFm = Edit_Size->fontMetrics();
    Edit_Size->setMinimumWidth(sizeFm.horizontalAdvance(QStringLiteral("88888888888")) + 12);
    lb_BurnSize->setFixedWidth(lb_BurnSize->fontMetrics().horizontalAdvance(QStringLiteral("8,888.88/8,888.88 MB")) + 4);
    // The bars need room for "100%" only: they share their row with the
    // figures.
    for (QProgressBar* b : {pcd, pBuf, pHBuf})
        b->setMinimumWidth(b->fontMetrics().horizontalAdvance(QStringLiteral("100%")) + 24);
    cbDrives->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Keeps room for about eight characters plus an icon, however long the recorder names are.
    cbDrives->setMinimumContentsLength(8);
}

// FormShow runs on the first show only, so later shows keep the day list and its selection.
void TBurnForm::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (!shown_) {
        shown_ = true;
        FormShow();
    }
}

// Turns the search's date codes into year-month-day texts and drops any code that does not parse.
// Sorting also gives date order for this format, and duplicates are removed. No row is selected,
// so nothing is searched until the user picks a day.
void TBurnForm::FormShow() {
    QStringList days;
    if (context_.SearchDate)
        for (const auto& code : context_.SearchDate->Dates) {
            TDateTime d = 0;
            if (kestrel::ParseYYYYMMDD(code, d)) days << dateText(d);
        }
    days.sort();
    days.removeDuplicates();
    // Blocked, so clearing and filling the list do not run RefreshDayFiles.
    QSignalBlocker block(lv_DateList);
    lv_DateList->clear();
    lv_DateList->addItems(days);
    lv_DateList->setCurrentRow(-1);
}

void TBurnForm::closeEvent(QCloseEvent* e) {
    // Closing stops a write and waits for its end.
    if (Burning || mcdb->writing()) tb_StopClick();
    // The wait follows the stop, so the component is idle before the timer stops and the dialog
    // closes.
    mcdb->waitForWrite();
    Timer1->stop();
    QDialog::closeEvent(e);
}

// Log hands the line to the component's debugMessage instead of writing Memo1 directly;
// mcdbDebugMessage is what writes the memo.
void TBurnForm::Log(const QString& line) { mcdb->debugMessage(toStd(line)); }

// The message kind is not used; every message goes into the memo as it is.
void TBurnForm::mcdbDebugMessage(const std::string& text, int) { Memo1->appendPlainText(fromStd(text)); }

// After a failed initialize or with no ASPI layer, the main window's burn button gets tag 1, which
// ImgBtn_BurnCDClick reads to show a note instead of the dialog. Tag 0 means the recorder layer is
// ready.
void TBurnForm::InitBurner() {
    Log(QStringLiteral(">>> ") + windowTitle());
    const bool ready = mcdb->initialize();
    if (context_.BurnButton) context_.BurnButton->SetTag(0);
    if (!ready || !mcdb->ASPIInitialized()) {
        if (context_.BurnButton) context_.BurnButton->SetTag(1);
        return;
    }
    const auto names = mcdb->recorders();
    if (!names.empty()) {
        // Blocked while filling, so cbDrivesChange runs once, after the first recorder is
        // selected.
        QSignalBlocker block(cbDrives);
        for (const auto& n : names) cbDrives->addItem(fromStd(n));
        cbDrives->setCurrentIndex(0);
    }
    if (!names.empty()) cbDrivesChange();
    cb_Speed->clear();
    // "Max" is the only speed until the list is opened; then cb_SpeedDropDown asks the recorder.
    cb_Speed->addItem(QStringLiteral("Max"));
    cb_Speed->setCurrentIndex(0);
    mcdb->JolietFileSystem = true;
    mcdb->UnderrunProtection = true;
    mcdb->PerformOPC = true;
    Log(QStringLiteral(" "));
    mcdb->CloseDeviceAfterCommand = true;
}

// Ignored during a write, so the recorder cannot be switched under it. Otherwise it selects the
// named recorder, shows its drive letter and full name, and turns Start burn on only for a
// writable one.
void TBurnForm::cbDrivesChange() {
    if (mcdb->writing()) return;
    const QString name = cbDrives->currentText();
    mcdb->selectRecorder(toStd(name));
    cbDrives->setToolTip(name);
    const QString letter = fromStd(mcdb->driveLetter());
    // An empty letter gives "  Drive :"; a letter E gives "Drive E:".
    lb_Drive->setText(letter.isEmpty() ? QStringLiteral("  Drive :") : QStringLiteral("Drive ") + letter + QStringLiteral(":"));
    const bool writable = mcdb->canWrite();
    tb_StartBurn->setEnabled(writable);
    // A recorder (or disc) that cannot be written says so at once.
    if (!writable && !name.isEmpty()) Log(QStringLiteral(">>> ") + LoadStr(65294).replace(QLatin1String("%s"), name));
}

// False, with the reason in the log and 开始刻录 off, when the recorder (or
// the disc in it) cannot be written: nothing else is tried then.
bool TBurnForm::RecorderWritable() {
    if (mcdb->canWrite()) return true;
    tb_StartBurn->setEnabled(false);
    Log(QStringLiteral(">>> ") + LoadStr(65294).replace(QLatin1String("%s"), fromStd(mcdb->recorderName())));
    return false;
}

// Probes speeds from the recorder's maximum downward. Each speed is set on the component and the
// text it then reports is read back; speeds that give the same text are listed once.
void TBurnForm::cb_SpeedDropDown() {
    if (mcdb->writing()) return;
    const QString previous = cb_Speed->currentText();
    QStringList texts = {QStringLiteral("Max")};
    const int kind = mcdb->mediumKind();
    // The step is 176 when mediumKind is below 4 and 700 otherwise, e.g. a maximum of 7056 with
    // step 176 tries 7056, 6880, 6704 and so on down to above 0.
    const int step = kind < 4 ? 176 : 700;
    for (int v = mcdb->maxWriteSpeed(); v > 0; v -= step) {
        // Leaves the component at the last probed speed. tb_StartBurnClick sets the speed again
        // from the box before each burn.
        mcdb->setWriteSpeed(v);
        const QString t = fromStd(burner::speedText(mcdb->writeSpeed(), kind));
        if (!texts.contains(t)) texts << t;
    }
    cb_Speed->clear();
    cb_Speed->addItems(texts);
    // The earlier choice is kept if it is still offered; otherwise the box falls back to "Max".
    const int i = texts.indexOf(previous);
    cb_Speed->setCurrentIndex(i >= 0 ? i : 0);
}

// "Max" gives 0. Otherwise the text before 'X', trimmed, is multiplied by 177 (mediumKind below 4)
// or 1385 and rounded, e.g. "8X" on kind 2 gives 1416. Without an 'X', left(-1) takes the whole
// text; text that is not a number gives 0.
int TBurnForm::ParseSpeed(const QString& text, int mediumKind) {
    if (text == QLatin1String("Max")) return 0;
    const QString number = text.left(text.indexOf(QLatin1Char('X'))).trimmed();
    return static_cast<int>(std::lround(number.toDouble() * (mediumKind < 4 ? 177 : 1385)));
}

void TBurnForm::lv_DateListChange() { RefreshDayFiles(); }

void TBurnForm::cmb_ServerChange() {
    // The box is off during the refresh, so it cannot be changed in the middle of a search.
    cmb_Server->setEnabled(false);
    RefreshDayFiles();
    cmb_Server->setEnabled(true);
}

void TBurnForm::sb_ChannelSelectClick() {
    // Flips first, then checks all rows or none with signals blocked, so RefreshDayFiles runs once
    // at the end and not once per row.
    channelSelectAll_ = !channelSelectAll_;
    {
        QSignalBlocker block(clb_ChannelList);
        for (int i = 0; i < clb_ChannelList->count(); ++i)
            clb_ChannelList->item(i)->setCheckState(channelSelectAll_ ? Qt::Checked : Qt::Unchecked);
    }
    sb_ChannelSelect->setText(LoadStr(channelSelectAll_ ? 65239 : 65235));
    RefreshDayFiles();
}

// Uses the flag before flipping it. FillFileList sets it to true, so the first click after a
// refresh checks every row and the next one unchecks them.
void TBurnForm::sb_FileSelectClick() {
    for (int i = 0; i < lv_FileList->topLevelItemCount(); ++i)
        lv_FileList->topLevelItem(i)->setCheckState(0, fileSelectAll_ ? Qt::Checked : Qt::Unchecked);
    sb_FileSelect->setText(LoadStr(fileSelectAll_ ? 65239 : 65235));
    fileSelectAll_ = !fileSelectAll_;
}

void TBurnForm::N1Click() {
    for (int i = 0; i < lv_FileList->topLevelItemCount(); ++i) lv_FileList->topLevelItem(i)->setCheckState(0, Qt::Checked);
}
void TBurnForm::N2Click() {
    for (int i = 0; i < lv_FileList->topLevelItemCount(); ++i) lv_FileList->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
}
void TBurnForm::N3Click() {
    for (int i = 0; i < lv_FileList->topLevelItemCount(); ++i) {
        auto* item = lv_FileList->topLevelItem(i);
        item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    }
}

void TBurnForm::RefreshDayFiles() {
    // Needs a selected day and a search object. A busy search shows a note naming the day it is on
    // and leaves every list as it is.
    if (lv_DateList->currentRow() < 0 || !context_.Search) return;
    kestrel::TSearch* search = context_.Search;
    // 1.
    if (search->Busy) {
        platform::dialog::show({toStd(LoadStr(65130).replace(QLatin1String("%s"), dateText(search->SearchingDay))),
                                toStd(QApplication::applicationName()), platform::dialog::Icon::none});
        return;
    }
    // 2.
    for (auto& l : ChannelDayLists) l->Clear();
    // The day lists are already empty here, so with no type or no channel checked the file list
    // ends up empty.
    const bool normal = clb_RecordType->item(0)->checkState() == Qt::Checked;
    const bool alarm = clb_RecordType->item(1)->checkState() == Qt::Checked;
    bool anyChannel = false;
    for (int i = 0; i < clb_ChannelList->count(); ++i) anyChannel |= clb_ChannelList->item(i)->checkState() == Qt::Checked;
    // 3.
    if ((normal || alarm) && anyChannel) {
        TDateTime day = 0;
        if (!kestrel::ParseYYYYMMDD(toStd(lv_DateList->currentItem()->text()), day)) return;
        SelectedDay = day;
        // The inputs are disabled and a wait cursor is shown around SearchDay; step 6 turns them
        // on again.
        pn_Searching->show();
        clb_RecordType->setEnabled(false);
        clb_ChannelList->setEnabled(false);
        lv_DateList->setEnabled(false);
        QApplication::setOverrideCursor(Qt::WaitCursor);
        search->SearchDay(SelectedDay);
        QApplication::restoreOverrideCursor();
        // 4.
        if (kestrel::Settings().UseEmbed && SelectedDay != ServerListDay) {
            ServerListDay = SelectedDay;
            QSignalBlocker block(cmb_Server);
            cmb_Server->clear();
            for (const auto& s : search->ServerFolders) cmb_Server->addItem(fromStd(s));
            cmb_Server->setCurrentIndex(cmb_Server->count() ? 0 : -1);
        }
        // 5.
        for (int i = 0; i < static_cast<int>(ChannelDayLists.size()) && i < search->ChannelCount(); ++i) {
            const auto& day = search->GetChannel(i)->DayList;
            for (const auto& r : day.Items) {
                const auto type = r.Type();
                if (!((type == kestrel::RecordType::CC && normal) || (type == kestrel::RecordType::AC && alarm)))
                    continue;
                if (kestrel::Settings().UseEmbed && fromStd(r.Server) != cmb_Server->currentText()) continue;
                ChannelDayLists[i]->Add(r);
            }
        }
    }
    // 6.
    pn_Searching->hide();
    clb_RecordType->setEnabled(true);
    clb_ChannelList->setEnabled(true);
    lv_DateList->setEnabled(true);
    FillFileList();
}

// Rebuilds the rows from ChannelDayLists for the checked channels and types inside the time span
// on SelectedDay, and resets the select-all toggle.
void TBurnForm::FillFileList() {
    lv_FileList->clear();
    fileSelectAll_ = true;
    sb_FileSelect->setText(LoadStr(65235));
    if (lv_DateList->currentRow() < 0) return;
    const bool normal = clb_RecordType->item(0)->checkState() == Qt::Checked;
    const bool alarm = clb_RecordType->item(1)->checkState() == Qt::Checked;
    if (!normal && !alarm) return;
    const QTime bt = dtp_bTime->time(), et = dtp_eTime->time();
    // An end before the begin lists nothing.
    if (et < bt) return;
    const auto d = kestrel::DecodeDateTime(SelectedDay);
    const TDateTime B = kestrel::EncodeDateTime(d.year, d.month, d.day, bt.hour(), bt.minute(), bt.second());
    const TDateTime E = kestrel::EncodeDateTime(d.year, d.month, d.day, et.hour(), et.minute(), et.second());
    // One day after DateOf(E); a recording that ends there or later is kept, whatever its end
    // time.
    const TDateTime nextDay = kestrel::DateOf(E) + 1;
    for (int i = 0; i < clb_ChannelList->count() && i < static_cast<int>(ChannelDayLists.size()); ++i) {
        if (clb_ChannelList->item(i)->checkState() != Qt::Checked) continue;
        const auto& items = ChannelDayLists[i]->Items;
        for (int j = 0; j < static_cast<int>(items.size()); ++j) {
            const auto& r = items[j];
            const bool isNormal = r.Type() == kestrel::RecordType::CC;
            if ((isNormal && !normal) || (!isNormal && !alarm)) continue;
            if (r.BeginTime < B) continue;
            // A recording must begin at or after B. One that ends after E is dropped only if it
            // also ends before nextDay. With B 08:00 and E 12:00, an 11:00 to 13:00 recording is
            // dropped and a 23:00 to 01:00 one is kept.
            if (r.EndTime < nextDay && r.EndTime > E) continue;
            auto* row = new QTreeWidgetItem(lv_FileList);
            row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
            row->setCheckState(0, Qt::Unchecked);
            // Shows the channel entry as a number plus one, e.g. "0" shows 1. std::stoi throws on
            // an entry that does not start with a number.
            row->setText(0, QString::number(std::stoi(kestrel::ChannelList[i]) + 1));
            row->setText(1, dateTimeText(r.BeginTime));
            row->setText(2, dateTimeText(r.EndTime));
            row->setText(3, fromStd(kestrel::FormatByteSize(r.Size)));
            row->setText(4, LoadStr(isNormal ? 65261 : 65262));
            // Image 0 is for the normal type and 1 for the alarm type; the icon is set only when
            // the image list has that entry.
            const size_t image = isNormal ? 0 : 1;
            if (image < context_.FileTypeImages.size()) row->setIcon(4, QIcon(context_.FileTypeImages[image]));
            row->setText(5, fromStd(kestrel::SecondsToHMS(r.Duration)));
            // E.g. "2|5" is item 5 of ChannelDayLists[2]. AddToBurnList resolves it.
            row->setText(6, QStringLiteral("%1|%2").arg(i).arg(j));
        }
    }
}

void TBurnForm::sb_AddListToBurnerClick() {
    for (int i = 0; i < lv_FileList->topLevelItemCount(); ++i) {
        auto* row = lv_FileList->topLevelItem(i);
        if (row->checkState(0) == Qt::Checked) AddToBurnList(row->text(6), true);
    }
}

void TBurnForm::lv_FileListDblClick() {
    if (auto* row = lv_FileList->currentItem()) AddToBurnList(row->text(6), true);
}

// entry is either a "list|index" key or a file path (picked by hand, or stored on a node). countIt
// true adds it to the selected node's files and to TotalSize; false only shows it, as
// ShowNodeFiles does.
void TBurnForm::AddToBurnList(const QString& entry, bool countIt) {
    QString path;
    std::int64_t size = 0;
    static const QRegularExpression key(QStringLiteral("^(\\d+)\\|(\\d+)$"));
    const auto m = key.match(entry);
    if (m.hasMatch()) {
        const int list = m.captured(1).toInt(), index = m.captured(2).toInt();
        // A key that is out of range is ignored. The pattern allows digits only, so neither number
        // can be negative.
        if (list >= static_cast<int>(ChannelDayLists.size()) || index >= ChannelDayLists[list]->Count()) return;
        const auto& r = ChannelDayLists[list]->Items[index];
        path = fromStd(r.FilePath);
        size = r.Size;
    } else {
        // A path chosen by hand: a Windows path or one of this system.
        path = entry;
        size = kestrel::GetFileSize64(toStd(entry));
        // A path whose size cannot be read (negative) is skipped, both when adding and when a
        // node's stored files are shown again.
        if (size < 0) return;
    }
    // Files go to the selected node, or to the root when none is selected. An empty tree takes
    // nothing.
    QTreeWidgetItem* node = SelectedNode();
    if (!node) return;
    bool shown = false;
    // A path already in the burn list is not shown twice.
    for (int i = 0; i < lv_Burner_FileList->topLevelItemCount() && !shown; ++i)
        shown = lv_Burner_FileList->topLevelItem(i)->text(2) == path;
    if (!shown) {
        auto* row = new QTreeWidgetItem(lv_Burner_FileList);
        // Backslashes become slashes before the file name is taken, so "D:\rec\a.mpg" shows
        // "a.mpg" on any system.
        row->setText(0, fromStd(std::filesystem::path(toStd(QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'))))
                                    .filename()
                                    .string()));
        row->setText(1, fromStd(kestrel::FormatByteSize(size)));
        row->setText(2, path);
    }
    if (countIt) {
        QStringList files = NodeFiles(node);
        // A path already on the node is neither added nor counted again. FileSizes holds the last
        // size read for the path, and every later subtraction uses that size.
        if (!files.contains(path)) {
            files << path;
            node->setData(0, kPathsRole, files);
            FileSizes[path] = size;
            TotalSize += size;
            ShowTotalSize();
        }
    }
}

QStringList TBurnForm::NodeFiles(QTreeWidgetItem* node) const {
    return node ? node->data(0, kPathsRole).toStringList() : QStringList();
}

// Falls back to the first top-level node, the root, when nothing is current.
QTreeWidgetItem* TBurnForm::SelectedNode() const {
    QTreeWidgetItem* node = tv_DirTree->currentItem();
    return node ? node : tv_DirTree->topLevelItem(0);
}

void TBurnForm::ShowTotalSize() { Edit_Size->setText(QString::number(TotalSize)); }

// Replaces the tree with one editable root named for today, with no files, and forgets all sizes.
// TotalSize is left to the callers, FormCreate and tb_NewCDClick, which set it to zero.
void TBurnForm::SetRootToday() {
    QSignalBlocker block(tv_DirTree);
    tv_DirTree->clear();
    auto* root = new QTreeWidgetItem(tv_DirTree, {todayName()});
    root->setData(0, kNameRole, root->text(0));
    root->setData(0, kPathsRole, QStringList());
    root->setIcon(0, style()->standardIcon(QStyle::SP_DriveCDIcon));
    root->setFlags(root->flags() | Qt::ItemIsEditable);
    tv_DirTree->setCurrentItem(root);
    FileSizes.clear();
    lv_Burner_FileList->clear();
}

// Signals stay blocked while the node is built, so itemChanged does not take it for a rename. They
// are unblocked before the node is selected, so tv_DirTreeChange shows its empty file list.
QTreeWidgetItem* TBurnForm::AddFolder(QTreeWidgetItem* parent, const QString& name) {
    if (!parent) return nullptr;
    kestrel::TStringList siblings;
    for (int i = 0; i < parent->childCount(); ++i) siblings.push_back(toStd(parent->child(i)->text(0)));
    QSignalBlocker block(tv_DirTree);
    auto* node = new QTreeWidgetItem(parent, {fromStd(kestrel::UniqueChildName(toStd(name), siblings))});
    node->setData(0, kNameRole, node->text(0));
    node->setData(0, kPathsRole, QStringList());
    QIcon icon;
    icon.addPixmap(style()->standardPixmap(QStyle::SP_DirClosedIcon), QIcon::Normal, QIcon::Off);
    icon.addPixmap(style()->standardPixmap(QStyle::SP_DirOpenIcon), QIcon::Selected, QIcon::Off);
    node->setIcon(0, icon);
    node->setFlags(node->flags() | Qt::ItemIsEditable);
    parent->setExpanded(true);
    block.unblock();
    // tv_DirTreeAddition: the new folder is selected and its name edited.
    tv_DirTree->setCurrentItem(node);
    // Inline editing of the name starts only when the dialog is visible.
    if (isVisible()) tv_DirTree->editItem(node, 0);
    return node;
}

// Refuses an empty name, or one that a sibling already has (an exact, case-sensitive match); the
// root has no siblings to check. Text and kNameRole are set together, with signals blocked.
bool TBurnForm::RenameFolder(QTreeWidgetItem* node, const QString& name) {
    if (!node || name.isEmpty()) return false;
    if (QTreeWidgetItem* parent = node->parent()) {
        for (int i = 0; i < parent->childCount(); ++i)
            if (parent->child(i) != node && parent->child(i)->text(0) == name) return false;
    }
    QSignalBlocker block(tv_DirTree);
    node->setText(0, name);
    node->setData(0, kNameRole, name);
    return true;
}

// Takes off TotalSize the sizes of the node's files and, recursively, those of all its
// descendants. A path missing from FileSizes counts as 0.
void TBurnForm::SubtractNode(QTreeWidgetItem* node) {
    for (int i = 0; i < node->childCount(); ++i) SubtractNode(node->child(i));
    for (const auto& p : NodeFiles(node)) TotalSize -= FileSizes.value(p, 0);
}

void TBurnForm::DeleteFolder(QTreeWidgetItem* node) {
    // Deleting the item also deletes its children, whose sizes SubtractNode has just removed.
    // Afterwards the burn list is redrawn for whatever node is selected now.
    if (!node || !node->parent()) return;  // the root stays
    SubtractNode(node);
    ShowTotalSize();
    delete node;
    tv_DirTreeChange();
}

void TBurnForm::NewFolderClick() { AddFolder(SelectedNode(), LoadStr(65120)); }
void TBurnForm::DeleteFolderClick() { DeleteFolder(tv_DirTree->currentItem()); }
void TBurnForm::RenameFolderClick() {
    if (auto* node = tv_DirTree->currentItem()) tv_DirTree->editItem(node, 0);
}

void TBurnForm::tv_DirTreeChange() { ShowNodeFiles(SelectedNode()); }

// The burn list mirrors the node: it is cleared, then each stored path is added again with countIt
// false, so nothing is counted twice.
void TBurnForm::ShowNodeFiles(QTreeWidgetItem* node) {
    lv_Burner_FileList->clear();
    for (const auto& p : NodeFiles(node)) AddToBurnList(p, false);
}

void TBurnForm::AddNewFileClick() {
    const QStringList files = AskOpenFiles(
        QStringLiteral("MPG Files(*.mpg *.MPG);;BMP Files(*.bmp *.BMP);;ISO Files (*.iso *.ISO);;All (*)"), true);
    for (const auto& f : files) AddToBurnList(f, true);
}

// Removes the selected rows from the current node. Only paths found on the node are subtracted,
// and the shortened list is stored back on it.
void TBurnForm::DeleteFileClick() {
    QTreeWidgetItem* node = tv_DirTree->currentItem();
    if (!node) return;
    QStringList files = NodeFiles(node);
    for (auto* row : lv_Burner_FileList->selectedItems()) {
        const QString path = row->text(2);
        if (files.removeAll(path)) TotalSize -= FileSizes.value(path, 0);
        delete row;
    }
    node->setData(0, kPathsRole, files);
    ShowTotalSize();
}

void TBurnForm::ClearFileClick() {
    QTreeWidgetItem* node = tv_DirTree->currentItem();
    if (!node) return;
    // Every file of the node is subtracted. Its child folders keep their files and sizes.
    for (const auto& p : NodeFiles(node)) TotalSize -= FileSizes.value(p, 0);
    node->setData(0, kPathsRole, QStringList());
    lv_Burner_FileList->clear();
    ShowTotalSize();
}

void TBurnForm::tb_NewCDClick() {
    if (mcdb->writing()) return;  // the tree is the running write's
    SetRootToday();
    Burning = false;
    TotalSize = 0;
    ShowTotalSize();
}

// Fills the component's image from the tree. The root's name becomes the volume ID, every other
// node becomes a folder at its TreeNodePath, and each node's files go into that folder. On the
// first failure it logs the component's error, or the path with no native form, and returns false.
bool TBurnForm::BuildImage() {
    // 1.
    if (mcdb->discPresent()) mcdb->importLastSession();
    // 2.
    if (tv_DirTree->topLevelItemCount() == 0) {
        platform::dialog::show({toStd(LoadStr(65129)), toStd(QApplication::applicationName()), platform::dialog::Icon::none});
        return false;
    }
    // 3. Tree order: every node before its children. The tree is read first,
    // so that what the user does while the files go in changes nothing here.
    struct Folder {
        bool root;
        QString name;
        std::string path;
        QStringList files;
    };
    std::vector<Folder> folders;
    // names is passed by value, so each branch gets its own list from the top. For root "D", child
    // "A" and grandchild "B", the list for B holds D, A, B, and the root's path is "\".
    std::function<void(QTreeWidgetItem*, kestrel::TStringList)> walk = [&](QTreeWidgetItem* n, kestrel::TStringList names) {
        names.push_back(toStd(n->text(0)));
        folders.push_back({n->parent() == nullptr, n->text(0), n->parent() ? kestrel::TreeNodePath(names) : "\\",
                           NodeFiles(n)});
        for (int i = 0; i < n->childCount(); ++i) walk(n->child(i), names);
    };
    for (int i = 0; i < tv_DirTree->topLevelItemCount(); ++i) walk(tv_DirTree->topLevelItem(i), {});
    // processEvents below lets clicks through; while building_ is set, tb_StartBurnClick,
    // tb_SaveAsISOClick and tb_BurnISOClick return at once.
    building_ = true;
    bool ok = true;
    for (const auto& f : folders) {
        if (f.root) {
            mcdb->IdVolume = toStd(f.name);
        } else if (!mcdb->createFolder(f.path)) {
            Log(QStringLiteral(">>> ") + fromStd(mcdb->lastError()));
            ok = false;
            break;
        }
        for (const auto& p : f.files) {
            // An empty result means the path has no native form here, and it stops the build like
            // a failed insert.
            const auto native = platform::drives::toNative(toStd(p));
            // A listed file that cannot go in stops the build: a disc without it would be taken for whole.
            if (!native || !mcdb->insertFile(f.path, native->string())) {
                Log(QStringLiteral(">>> ") + (native ? fromStd(mcdb->lastError()) : p));
                ok = false;
                break;
            }
        }
        if (!ok) break;
        // Lets the dialog redraw and take input between folders.
        QApplication::processEvents();
    }
    building_ = false;
    return ok;
}

void TBurnForm::tb_StartBurnClick() {
    // Refused with nothing counted, during a build or write, or when the recorder cannot write.
    // The steps are a rough size check, the speed, building and preparing the image, an exact
    // check in sectors, the user's yes, and the write, whose end comes to mcdbWriteDone.
    if (TotalSize <= 0 || building_ || mcdb->writing() || !RecorderWritable()) return;
    const QString capacityText = LoadStr(65110);
    auto tooBig = [&] {
        platform::dialog::show({toStd(capacityText), toStd(LoadStr(65158)), platform::dialog::Icon::none});
    };
    // 1. A first look by file sizes.
    if (mcdb->discPresent()) {
        // Free room in whole MB of 2048-byte sectors, against TotalSize in whole MB. E.g. 10000
        // free sectors give 19 MB, so a total of 19 MB is refused and one of 18 MB passes.
        const std::int64_t freeMB = mcdb->freeSectors() * 2048 / 1048576;
        if (!(freeMB > TotalSize / 1048576)) return tooBig();
    }
    // 2.
    SetBufferMaximum(mcdb->deviceBufferSize());
    // With no current speed, "Max" (speed 0) is used.
    if (cb_Speed->currentIndex() < 0) cb_Speed->setCurrentIndex(0);
    mcdb->setWriteSpeed(ParseSpeed(cb_Speed->currentText(), mcdb->mediumKind()));
    // 3.
    mcdb->clearImage(600000, 20000);
    if (!BuildImage()) return;
    Log(LoadStr(65126));
    // 4.
    if (mcdb->fileCount() == 0 && mcdb->folderCount() == 0) {
        Log(LoadStr(65127));
        return;
    }
    // 5.
    if (!mcdb->prepareImage(burner::Purpose::disc)) {
        Log(LoadStr(65108));
        Log(QStringLiteral(">>> ") + fromStd(mcdb->lastError()));
        return;
    }
    const std::int64_t sectors = mcdb->imageSectors();
    // The bar takes an int, so an image of more than INT32_MAX sectors shows at that cap.
    pcd->setMaximum(static_cast<int>(std::min<std::int64_t>(sectors, INT32_MAX)));
    // The image as it will be written, overhead and the disc's earlier sessions included, must fit.
    if (mcdb->discPresent() && sectors > mcdb->freeSectors()) {
        // The prepared image is cleared before the note.
        mcdb->clearImage();
        return tooBig();
    }
    // 6.
    const QString text = LoadStr(65134) + formatMB(sectors * 2048.0 / 1048576) + QStringLiteral(" MB");
    if (!AskYesNo(text, LoadStr(65135))) {
        Timer1->stop();
        return;
    }
    // Burning is set and the timer started before writeToDisc. The end of the write comes through
    // OnWriteDone to mcdbWriteDone, which stops the timer.
    Burning = true;
    Timer1->start();
    Log(LoadStr(65104) + fromStd(mcdb->recorderName()));
    if (!mcdb->writeToDisc()) {
        Log(LoadStr(65108));
        Log(QStringLiteral(">>> ") + fromStd(mcdb->lastError()));
        Timer1->stop();
    }
}

// Asks for a file name, prefilled with the last one, turns it into a native path, then builds and
// prepares the image for an ISO file and saves it. Timer1 shows progress and is stopped on each
// early return. The name is kept for next time only once the save has been called.
void TBurnForm::tb_SaveAsISOClick() {
    if (TotalSize <= 0 || Burning || building_ || mcdb->writing()) return;
    QString name = fromStd(mcdb->ISOFileName);
    if (!AskText(LoadStr(65121), LoadStr(65122), name) || name.trimmed().isEmpty()) return;
    const auto native = platform::drives::toNative(toStd(name.trimmed()));
    if (!native) {
        Log(LoadStr(65108));
        Log(QStringLiteral(">>> ") + name);
        return;
    }
    Timer1->start();
    mcdb->clearImage(600000, 20000);
    if (!BuildImage()) {
        Timer1->stop();
        return;
    }
    if (mcdb->fileCount() == 0 && mcdb->folderCount() == 0) {
        Timer1->stop();
        return;
    }
    Log(LoadStr(65123));
    Log(LoadStr(65124));
    if (!mcdb->prepareImage(burner::Purpose::isoFile)) {
        Timer1->stop();
        Log(LoadStr(65108));
        Log(QStringLiteral(">>> ") + fromStd(mcdb->lastError()));
        return;
    }
    const std::int64_t sectors = mcdb->imageSectors();
    pcd->setMaximum(static_cast<int>(std::min<std::int64_t>(sectors, INT32_MAX)));
    // Shows the image size once, e.g. 51200 sectors give "100.00 MB".
    lb_BurnSize->setText(formatMB(sectors * 2048.0 / 1048576) + QStringLiteral(" MB"));
    mcdb->saveAsISOFile(native->string());
    mcdb->ISOFileName = toStd(name.trimmed());
}

// Writes a chosen ISO file as it is, at speed 0, the value ParseSpeed gives for "Max". It still
// needs TotalSize above 0, that is, files counted in the tree.
void TBurnForm::tb_BurnISOClick() {
    if (TotalSize <= 0 || Burning || building_ || mcdb->writing()) return;
    if (!RecorderWritable()) return;
    const QStringList files = AskOpenFiles(QStringLiteral("ISO Files (*.iso *.ISO)"), false);
    if (files.isEmpty()) return;
    SetBufferMaximum(mcdb->deviceBufferSize());
    tb_Stop->setEnabled(true);
    Log(LoadStr(65125) + fromStd(mcdb->recorderName()));
    Timer1->start();
    mcdb->setWriteSpeed(0);
    if (!mcdb->burnISOFile(toStd(files.first()))) {
        Timer1->stop();
        Log(LoadStr(65108));
        Log(QStringLiteral(">>> ") + fromStd(mcdb->lastError()));
        return;
    }
    // The bar's range is set after the burn has started, from the sectors the component reports
    // for the file.
    pcd->setMaximum(static_cast<int>(std::min<std::int64_t>(mcdb->imageSectors(), INT32_MAX)));
}

void TBurnForm::tb_StopClick() {
    // An ISO save is stopped as well as a burn.
    if (Burning || mcdb->writing()) {
        mcdb->abort();
        Burning = false;
    }
}

void TBurnForm::tb_CloseClick() {
    // A running burn is aborted first; closeEvent then waits for the write to end.
    if (Burning) tb_StopClick();
    close();
}

// While erasing, the disc bar shows percent. Otherwise it shows MB written over the image's MB,
// the cache fill, sectors written against the image's sectors, and the recorder's used buffer.
// E.g. 104857600 bytes written put pcd at 51200.
void TBurnForm::Timer1Timer() {
    if (mcdb->Erasing()) {
        pcd->setRange(0, 100);
        pcd->setValue(mcdb->eraseProgress());
        return;
    }
    const std::int64_t sectors = mcdb->imageSectors();
    const std::int64_t written = mcdb->bytesWritten();
    lb_BurnSize->setText(formatMB(written / 1048576.0) + QStringLiteral("/") + formatMB(sectors * 2048.0 / 1048576) +
                         QStringLiteral(" MB"));
    pBuf->setValue(mcdb->cacheFillPercent());
    pcd->setMaximum(static_cast<int>(std::min<std::int64_t>(sectors, INT32_MAX)));
    // Written sectors are capped at the bar's maximum, so a count past the image size shows a full
    // bar.
    pcd->setValue(static_cast<int>(std::min<std::int64_t>(written / 2048, pcd->maximum())));
    const std::int64_t size = mcdb->deviceBufferSize(), freeSize = mcdb->deviceFreeBufferSize();
    // A free size larger than the total is skipped, so the used figure is never negative.
    if (size >= freeSize) {
        SetBufferMaximum(size);
        pHBuf->setValue(static_cast<int>(std::min<std::int64_t>(size - freeSize, INT32_MAX)));
    }
}

// A recorder that gives no buffer size (0) leaves the bar at a range of one,
// not at 0..0, which the toolkit draws as a busy bar.
void TBurnForm::SetBufferMaximum(std::int64_t size) {
    pHBuf->setMaximum(static_cast<int>(std::clamp<std::int64_t>(size, 1, INT32_MAX)));
}

void TBurnForm::mcdbFinalizingTrack() { Log(LoadStr(65107)); }

// withError picks which of the two texts is logged. Either way the timer stops and the disc bar
// goes back to 0.
void TBurnForm::mcdbEraseDone(bool withError) {
    Log(LoadStr(withError ? 65105 : 65106));
    Timer1->stop();
    pcd->setValue(0);
    QApplication::beep();
    Log(QStringLiteral(" "));
}

// Runs the timer's update once more, so the final figures show. Then it logs the outcome, clears
// the image and sets all three bars back to 0.
void TBurnForm::mcdbWriteDone(const std::string& error) {
    Timer1->stop();
    Timer1Timer();
    if (!error.empty()) {
        Log(LoadStr(65108));
        Log(QStringLiteral(">>> ") + fromStd(error));
    } else {
        Log(LoadStr(65109));
    }
    mcdb->clearImage();
    QApplication::beep();
    Log(QStringLiteral(" "));
    pcd->setValue(0);
    pBuf->setValue(0);
    pHBuf->setValue(0);
}

// The main window's burn button: the dialog, or the note that no recorder
// layer is there.
void TLocalReplayForm::ImgBtn_BurnCDClick() {
    // The dialog is built before the tag is checked, because its constructor runs InitBurner
    // through FormCreate, and InitBurner sets this button's tag. The unique_ptr destroys the
    // dialog either way when the click returns.
    auto form = std::make_unique<TBurnForm>(TBurnContext::FromMainWindow(), this);
    if (ImgBtn_BurnCD->Tag() == 1) ShowInfo(LoadStr(65128));
    else form->exec();
}
