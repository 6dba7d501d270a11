// The replay window: its controls are built in code; the workers of
// replay.h do the network work and report by messages to a hidden window
// of the form, which the GUI thread handles in posting order.
#include "replay_form.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QStatusBar>
#include <QStyle>
#include <QTimeEdit>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "folders.h"
#include "helpers.h"
#include "platform/clock.h"
#include "platform/dialog.h"
#include "platform/drives.h"
#include "extlib/playsdk.h"
#include "platform/text.h"
#include "platform/window_widget.h"
#include "replay_text.h"
#include "split_layout.h"

namespace control {

namespace ps = playsdk;

// A play window: a window the player draws into, reporting its mouse.
class TReplayPlayWindow : public platform::qt::WindowWidget {
public:
    // The tag is the window's index, 0 to 15, which each callback passes back so that the form's
    // single handlers know which play window was used.
    TReplayPlayWindow(QWidget* parent, int tag) : WindowWidget(parent), tag_(tag) {}
    // FormCreate sets these three hooks; an empty hook is skipped, so a window without them
    // ignores the mouse.
    std::function<void(int)> onClick, onDblClick;
    std::function<void(int, bool)> onMouseUp;

protected:
    // Only the left button selects a window; other buttons do nothing on press.
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && onClick) onClick(tag_);
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && onDblClick) onDblClick(tag_);
    }
    // Every release is reported, with a flag set only for the right button; the form acts only on
    // a right release while it is maximized.
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (onMouseUp) onMouseUp(tag_, e->button() == Qt::RightButton);
    }

private:
    int tag_;
};

namespace {

// Translates a text key and makes it a QString, so every visible label goes through the
// translation table.
QString zh(const char* key) { return QString::fromStdString(TranslateText(key)); }

// Day zero of the day counts that the search request and the file records use: a moment is whole
// days since this date plus the time of day as a fraction.
const QDate kEpoch(1899, 12, 30);

// Example: 1900-01-01 12:00:00 is 2 days after the epoch plus 43200000 / 86400000 = 0.5, so 2.5.
double toDays(const QDate& date, const QTime& time) {
    return static_cast<double>(kEpoch.daysTo(date)) + time.msecsSinceStartOfDay() / 86400000.0;
}

// Reverses toDays: floor gives the day and the fraction becomes milliseconds, rounded. Example:
// 2.75 is 1900-01-01 18:00; -0.25 floors to -1 with fraction 0.75, which is 1899-12-29 18:00.
QDateTime fromDays(double days) {
    const double whole = std::floor(days);
    const auto ms = static_cast<qint64>(std::llround((days - whole) * 86400000.0));
    return QDateTime(kEpoch.addDays(static_cast<qint64>(whole)), QTime(0, 0)).addMSecs(ms);
}

void messageBox(const std::string& text, const std::string& caption, platform::dialog::Icon icon) {
    platform::dialog::show({text, caption, icon});
}

// Every text shown goes through the table, the closing mark too ("!" is
// the full-width "！" there).
void warn(const char* key) {
    messageBox(TranslateText(key) + TranslateText("!"), TranslateText("Warning"), platform::dialog::Icon::warning);
}

// The part of a server name after its path: "\" and "/" both end a path.
std::string baseName(const std::string& name) {
    // Cuts at the last of either separator. Example: "D:\rec/03-1.mpg" gives "03-1.mpg"; a name
    // with no separator is returned whole, and one ending in a separator gives an empty string.
    const auto cut = name.find_last_of("\\/");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

// Today's date as the platform clock's local time gives it; the search pickers start on this date.
QDate today() {
    const auto t = platform::clock::localTime();
    return QDate(t.year, t.month, t.day);
}

// Takes a drive-letter path, converts it through the drive table and checks it. It is false when
// the path has no native form, and on any filesystem error, because the error_code overload
// reports errors instead of throwing.
bool existsWin(const std::string& path) {
    const auto native = platform::drives::toNative(path);
    std::error_code ec;
    return native && std::filesystem::exists(*native, ec);
}

// Item data roles on column 0 of the result list: the server's file name as raw bytes, and the
// record's size in KB. Both sit above Qt::UserRole, so they never clash with Qt's own roles.
constexpr int kHiddenName = Qt::UserRole + 1;
constexpr int kRecordSize = Qt::UserRole + 2;

}  // namespace

// A 12-pixel font that FormShow sets on the whole form; the text widths measured later assume it.
QFont CreateTextFont() {
    QFont font(QString::fromUtf8("宋体"));
    font.setPixelSize(12);
    font.setStyleHint(QFont::AnyStyle);
    return font;
}

// The default save hook opens a file dialog. It returns false when the user cancels (empty name),
// and it reports filter 1 when the chosen filter is the all-files entry and 0 otherwise.
// ToolButton_SaveClick appends ".mpg" only for filter 0.
TReplayForm::TReplayForm(QWidget* parent) : QDialog(parent) {
    setObjectName("ReplayForm");
    CutSaveDialog = [this](QString& name, int& filter) {
        QString chosen;
        const QString filters = QString::fromUtf8("录象文件(*.mpg);;所有文件(*.*)");
        name = QFileDialog::getSaveFileName(this, zh("Save File Name"), QString(), filters, &chosen);
        filter = chosen.startsWith(QString::fromUtf8("所有")) ? 1 : 0;
        return !name.isEmpty();
    };
    FormCreate();
}

// StopEverything runs at most once (stoppedAll_), so after a close or done() the destructor's call
// does nothing.
TReplayForm::~TReplayForm() { StopEverything(); }

// This is the current search window's handle, which changes on every connect click, not the form's
// permanent notify window.
platform::window::Handle TReplayForm::NotifyHandle() const { return searchNotify_->handle(); }
QWidget* TReplayForm::PlayWindow(int i) const { return windows_[i]; }
QString TReplayForm::StatusText(int panel) const { return panels_[panel]->text(); }

// Goes to notify_, which lives as long as the form, so the form's own refresh requests survive a
// new search replacing the search window.
void TReplayForm::Post(std::uint32_t message, std::uint32_t wParam, std::uint32_t lParam) {
    platform::window::postMessage(notify_->handle(), message, wParam, lParam);
}

// Each search gets a window of its own. Late messages from an earlier search worker arrive at the
// old window, which is disconnected and later deleted, so they never reach OnMessage.
void TReplayForm::NewSearchNotify() {
    if (searchNotify_) {
        // Disconnected at once: messages already queued for it go nowhere.
        searchNotify_->disconnect(this);
        searchNotify_->deleteLater();
    }
    // A hidden 1×1 widget used only for its native handle, which the worker posts to.
    searchNotify_ = new platform::qt::WindowWidget(this);
    searchNotify_->setFixedSize(1, 1);
    searchNotify_->hide();
    connect(searchNotify_, &platform::qt::WindowWidget::messageReceived, this, &TReplayForm::OnMessage);
}

// ------------------------------------------------------------------ create

void TReplayForm::FormCreate() {
    // A left column holds the play area, the toolbar with status bar, and the progress bar; the
    // right holds the choice panel at a fixed width.
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* left = new QVBoxLayout;
    outer->addLayout(left, 1);

    Panel_Replay = new QWidget(this);
    Panel_Replay->setObjectName("Panel_Replay");
    // The play area starts fixed at 704×576; area_ is taken from it at the end of FormCreate, and
    // full screen lifts the fixed size.
    Panel_Replay->setFixedSize(704, 576);
    Panel_Replay->setAutoFillBackground(true);
    QPalette pal = Panel_Replay->palette();
    pal.setColor(QPalette::Window, QColor(0x3A, 0x6E, 0xA5));  // the desktop's colour
    Panel_Replay->setPalette(pal);
    left->addWidget(Panel_Replay);

    // The form's permanent message window: stream and download workers report here, and Post sends
    // refresh requests here. It and the search window both feed OnMessage.
    notify_ = new platform::qt::WindowWidget(this);
    notify_->setFixedSize(1, 1);
    notify_->hide();
    connect(notify_, &platform::qt::WindowWidget::messageReceived, this, &TReplayForm::OnMessage);
    // The first search window is made here, so searchNotify_ is never null when NotifyHandle,
    // OnSearchResult or StopEverything use it.
    NewSearchNotify();

    Panel_Control = new QWidget(this);
    Panel_Control->setObjectName("Panel_Control");
    auto* controlLayout = new QVBoxLayout(Panel_Control);
    controlLayout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QToolBar(Panel_Control);
    bar->setObjectName("tb_ReplayToolBar");
    controlLayout->addWidget(bar);
    // Image buttons with their texts as hints: a row of thirteen texts is
    // wider than the play area and would push Exit out of sight.
    bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // Makes a tool button whose text and tooltip are the translated hint, with a standard icon,
    // and connects its click to the given member function.
    auto button = [&](const char* name, const char* hint, void (TReplayForm::*handler)(), QStyle::StandardPixmap icon) {
        auto* b = new QToolButton(bar);
        b->setObjectName(name);
        b->setText(zh(hint));
        b->setIcon(style()->standardIcon(icon));
        b->setToolTip(zh(hint));
        bar->addWidget(b);
        connect(b, &QToolButton::clicked, this, [this, handler] { (this->*handler)(); });
        return b;
    };
    TooButton_Play = button("TooButton_Play", "Play", &TReplayForm::TooButton_PlayClick, QStyle::SP_MediaPlay);
    TooButton_Pause = button("TooButton_Pause", "Pause", &TReplayForm::TooButton_PauseClick, QStyle::SP_MediaPause);
    TooButton_Stop = button("TooButton_Stop", "Stop selected channel", &TReplayForm::TooButton_StopClick, QStyle::SP_MediaStop);
    TooButton_StopAll = button("TooButton_StopAll", "Stop all channels", &TReplayForm::TooButton_StopAllClick, QStyle::SP_DialogCancelButton);
    TooButton_Frame = button("TooButton_Frame", "Forward frame", &TReplayForm::TooButton_FrameClick, QStyle::SP_MediaSkipForward);
    TooButton_Slow = button("TooButton_Slow", "Slow Motion", &TReplayForm::TooButton_SlowClick, QStyle::SP_MediaSeekBackward);
    TooButton_Fast = button("TooButton_Fast", "Fast Forward", &TReplayForm::TooButton_FastClick, QStyle::SP_MediaSeekForward);
    TooButton_CaptureBmp = button("TooButton_CaptureBmp", "Capture Image", &TReplayForm::TooButton_CaptureBmpClick, QStyle::SP_DesktopIcon);
    TooButton_Sound = button("TooButton_Sound", "Switch sound", &TReplayForm::TooButton_SoundClick, QStyle::SP_MediaVolumeMuted);
    // The checked state mirrors soundOff_ inverted; TooButton_SoundClick sets it after each
    // toggle.
    TooButton_Sound->setCheckable(true);  // checked: sound on (image 14)
    TrackBar_Volume = new QSlider(Qt::Horizontal, bar);
    TrackBar_Volume->setObjectName("TrackBar_Volume");
    // 0 to 65534 fits the 16-bit volume that OpenCloseAudio is given through a cast; playback
    // starts at 50000.
    TrackBar_Volume->setRange(0, 65534);
    TrackBar_Volume->setValue(50000);
    TrackBar_Volume->setToolTip(zh("Adjust volume"));
    TrackBar_Volume->setMaximumWidth(100);
    bar->addWidget(TrackBar_Volume);
    // Moving the slider applies the volume to the selected channel only, and only while it plays
    // with sound on.
    connect(TrackBar_Volume, &QSlider::valueChanged, this, [this] { TrackBar_VolumeChange(); });
    ToolButton_FullScreen = button("ToolButton_FullScreen", "Full screen", &TReplayForm::ToolButton_FullScreenClick, QStyle::SP_TitleBarMaxButton);
    ToolButton_Save = button("ToolButton_Save", "Backup", &TReplayForm::ToolButton_SaveClick, QStyle::SP_DialogSaveButton);
    TooButton_Exit = button("TooButton_Exit", "Exit", &TReplayForm::TooButton_ExitClick, QStyle::SP_DialogCloseButton);

    StatusBar_Play = new QStatusBar(Panel_Control);
    StatusBar_Play->setObjectName("StatusBar_Play");
    StatusBar_Play->setSizeGripEnabled(false);
    // Eight panels, of which only panel 1 (the file name) stretches. By the code: 0 and 4 hold
    // labels, 5 the frame count, 6 the speed, and 7 the download notice; 2 and 3 are only cleared.
    for (int i = 0; i < 8; ++i) {
        panels_[i] = new QLabel(StatusBar_Play);
        StatusBar_Play->addWidget(panels_[i], i == 1 ? 1 : 0);
    }
    controlLayout->addWidget(StatusBar_Play);
    left->addWidget(Panel_Control);

    // Hidden until a download starts; ToolButton_SaveClick grows the window by its height plus
    // one, and EndDownload takes that back.
    DownLoadProgressBar = new QProgressBar(this);
    DownLoadProgressBar->setObjectName("DownLoadProgressBar");
    DownLoadProgressBar->setTextVisible(false);
    DownLoadProgressBar->setFixedHeight(16);
    DownLoadProgressBar->hide();
    left->addWidget(DownLoadProgressBar);

    // The choice panel at the right.
    Panel_Choose = new QWidget(this);
    Panel_Choose->setObjectName("Panel_Choose");
    outer->addWidget(Panel_Choose);
    auto* choose = new QVBoxLayout(Panel_Choose);
    // Tight rows: the result list below takes the height that is left.
    choose->setSpacing(2);
    auto* group = new QGroupBox(Panel_Choose);
    group->setObjectName("GroupBox_Connect");
    auto* grid = new QGridLayout(group);
    // Kept so that FormShow can widen the label column once the translated texts' widths are
    // known.
    connectGrid_ = grid;
    ComboBox_Remote_IP = new QComboBox(group);
    ComboBox_Remote_IP->setObjectName("ComboBox_Remote_IP");
    ComboBox_Remote_IP->setEditable(true);
    SpinEdit_Remote_Port = new QLineEdit(group);
    SpinEdit_Remote_Port->setObjectName("SpinEdit_Remote_Port");
    // Only digits are taken (backspace edits as ever).
    SpinEdit_Remote_Port->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), SpinEdit_Remote_Port));
    // Leaving the box empty writes "0", which Connect then refuses as a port.
    connect(SpinEdit_Remote_Port, &QLineEdit::editingFinished, this, [this] { SpinEdit_Remote_PortExit(); });
    Edit_UserName = new QLineEdit(group);
    Edit_UserName->setObjectName("Edit_UserName");
    Edit_Password = new QLineEdit(group);
    Edit_Password->setObjectName("Edit_Password");
    Edit_Password->setEchoMode(QLineEdit::Password);
    Button_Connect = new QPushButton(zh("Connect"), group);
    Button_Connect->setObjectName("Button_Connect");
    connect(Button_Connect, &QPushButton::clicked, this, [this] { Button_ConnectClick(); });
    // Labels in column 0 of rows 0 to 3, their inputs in column 1, and Connect below them in row
    // 4.
    const char* labels[] = {"IP Address:", "Port:", "User Name:", "Password:"};
    QWidget* inputs[] = {ComboBox_Remote_IP, SpinEdit_Remote_Port, Edit_UserName, Edit_Password};
    for (int i = 0; i < 4; ++i) {
        grid->addWidget(new QLabel(zh(labels[i]), group), i, 0);
        grid->addWidget(inputs[i], i, 1);
    }
    grid->addWidget(Button_Connect, 4, 1);
    choose->addWidget(group);

    // Every check change in these lists posts a list refresh, which is why the code blocks their
    // signals whenever it fills or resets them.
    auto checkList = [&](const char* name) {
        auto* l = new QListWidget(Panel_Choose);
        l->setObjectName(name);
        l->setMaximumHeight(90);
        connect(l, &QListWidget::itemChanged, this, [this] { ChannelTypeTime_Change(); });
        return l;
    };
    // Each label shares its row with its button or pickers, so that the
    // result list below keeps the height they would take.
    auto labelled = [&](const char* label, QWidget* beside) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(zh(label), Panel_Choose));
        row->addWidget(beside);
        choose->addLayout(row);
        return row;
    };
    CheckListBox_Channel = checkList("CheckListBox_Channel");
    Button_SelectChannel = new QPushButton(zh("Select all"), Panel_Choose);
    Button_SelectChannel->setObjectName("Button_SelectChannel");
    connect(Button_SelectChannel, &QPushButton::clicked, this, [this] { Button_SelectChannelClick(); });
    labelled("Channel list:", Button_SelectChannel);
    choose->addWidget(CheckListBox_Channel);
    CheckListBox_FileType = checkList("CheckListBox_FileType");
    Button_SelectAllFileType = new QPushButton(zh("Select all"), Panel_Choose);
    Button_SelectAllFileType->setObjectName("Button_SelectAllFileType");
    connect(Button_SelectAllFileType, &QPushButton::clicked, this, [this] { Button_SelectAllFileTypeClick(); });
    labelled("File type:", Button_SelectAllFileType);
    choose->addWidget(CheckListBox_FileType);
    // Both the date and the time editor post a refresh on every change; the time shows seconds
    // because the filter keeps them.
    auto dateTime = [&](const char* label, QDateEdit*& date, QTimeEdit*& time, const char* dateName, const char* timeName) {
        date = new QDateEdit(Panel_Choose);
        date->setObjectName(dateName);
        date->setCalendarPopup(true);
        time = new QTimeEdit(Panel_Choose);
        time->setObjectName(timeName);
        time->setDisplayFormat("HH:mm:ss");
        labelled(label, date)->addWidget(time);
        connect(date, &QDateEdit::dateChanged, this, [this] { ChannelTypeTime_Change(); });
        connect(time, &QTimeEdit::timeChanged, this, [this] { ChannelTypeTime_Change(); });
    };
    dateTime("Beginning Time:", DateTimePicker_StartDate, DateTimePicker_StartTime, "DateTimePicker_StartDate",
             "DateTimePicker_StartTime");
    dateTime("End Time:", DateTimePicker_EndDate, DateTimePicker_EndTime, "DateTimePicker_EndDate",
             "DateTimePicker_EndTime");
    // Column 0 carries each row's check box and the hidden name and size; the rows are filled only
    // by OnFileListRefresh.
    ListView_ReplayFile = new QTreeWidget(Panel_Choose);
    ListView_ReplayFile->setObjectName("ListView_ReplayFile");
    ListView_ReplayFile->setRootIsDecorated(false);
    ListView_ReplayFile->setHeaderLabels({zh("Channel"), zh("Beginning Time"), zh("End Time"), zh("File type"),
                                          zh("File Size(KB)"), zh("The length of time(s)")});
    // A double-click plays the current row in the selected window instead of playing all checked
    // rows.
    connect(ListView_ReplayFile, &QTreeWidget::itemDoubleClicked, this, [this] { ListView_ReplayFileDblClick(); });
    // Columns as wide as their texts (FitResultColumns), the times whole;
    // what does not fit beside them scrolls.
    ListView_ReplayFile->header()->setStretchLastSection(false);
    choose->addWidget(ListView_ReplayFile, 1);
    auto* fileButtons = new QHBoxLayout;
    Button_SelectAllFile = new QPushButton(zh("Select all"), Panel_Choose);
    Button_SelectAllFile->setObjectName("Button_SelectAllFile");
    Button_SelectNoneFile = new QPushButton(zh("Clear all"), Panel_Choose);
    Button_SelectNoneFile->setObjectName("Button_SelectNoneFile");
    // One handler for both buttons: tag 0 checks every row and tag 1 unchecks them.
    connect(Button_SelectAllFile, &QPushButton::clicked, this, [this] { Button_SelectNoneFileClick(0); });
    connect(Button_SelectNoneFile, &QPushButton::clicked, this, [this] { Button_SelectNoneFileClick(1); });
    fileButtons->addWidget(Button_SelectAllFile);
    fileButtons->addWidget(Button_SelectNoneFile);
    choose->addLayout(fileButtons);
    // A first width; FormShow may widen it to fit the translated labels.
    Panel_Choose->setFixedWidth(300);

    // Signals are blocked so that adding the two types posts no refresh. The refresh later
    // compares each record's translated type text with these translated item texts.
    CheckListBox_FileType->blockSignals(true);
    for (const char* type : {"Manual", "Alarm"}) {
        auto* item = new QListWidgetItem(zh(type), CheckListBox_FileType);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    CheckListBox_FileType->blockSignals(false);

    // The 16 play windows and the frame of the selected one.
    for (int i = 0; i < 16; ++i) {
        auto* w = new TReplayPlayWindow(Panel_Replay, i);
        w->setObjectName(QString("PlayWindow%1").arg(i));
        w->hide();
        w->onClick = [this](int t) { PlayWindowClick(t); };
        w->onDblClick = [this](int t) { PlayWindowDblClick(t); };
        w->onMouseUp = [this](int t, bool right) { PlayWindowMouseUp(t, right); };
        windows_[i] = w;
        channels_[i].WindowHandle = w->handle();
    }
    // Four one-pixel blue strips that SelectWindow places on the edges of the selected window.
    for (auto*& f : frames_) {
        f = new QFrame(Panel_Replay);
        f->setAutoFillBackground(true);
        QPalette p = f->palette();
        p.setColor(QPalette::Window, Qt::blue);
        f->setPalette(p);
        f->hide();
    }
    // A centred notice over the play area, placed by ShowInfo and hidden when the search answers.
    ShowInfoPanel = new QLabel(Panel_Replay);
    ShowInfoPanel->setObjectName("ShowInfoPanel");
    ShowInfoPanel->setAlignment(Qt::AlignCenter);
    ShowInfoPanel->setAutoFillBackground(true);
    ShowInfoPanel->setFrameShape(QFrame::Panel);
    ShowInfoPanel->hide();

    // Every 200 ms while playing, the status panels and toolbar follow the selected channel. Play
    // starts the timer; Stop all and StopEverything stop it.
    PlayTimer = new QTimer(this);
    PlayTimer->setInterval(200);
    connect(PlayTimer, &QTimer::timeout, this, [this] { PlayTimerTimer(); });

    // The play area in panel coordinates; four windows are laid out and window 0 is selected with
    // its frame.
    area_ = {0, 0, Panel_Replay->width(), Panel_Replay->height()};
    LayoutWindows(4);
    SelectWindow(0, true);
}

// Only shows that the program asks for reset the form. A spontaneous show, such as restoring from
// a minimized state, keeps the search and playback state.
void TReplayForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous()) FormShow();
}

// Each show resets the inputs and disables the choice controls; they come back on only when a
// search reports channels.
void TReplayForm::FormShow() {
    setWindowTitle(zh("Playback record of Remote"));
    panels_[0]->setText(zh("Play File"));
    panels_[2]->clear();
    panels_[4]->setText(zh("Played Frame"));
    setFont(CreateTextFont());
    // The type list's two items in the font just set: the list is no
    // higher than they are, and the result list takes the rest.
    CheckListBox_FileType->setFixedHeight(2 * CheckListBox_FileType->sizeHintForRow(0) +
                                          2 * CheckListBox_FileType->frameWidth() + 2);
    // The inputs start right of the widest label and button text; the panel
    // follows.
    int widest = 0;
    // Example: if the widest translated text is 70 px, the panel stays 300 wide; at 130 px it
    // becomes 330.
    for (const char* key : {"IP Address:", "Port:", "User Name:", "Password:", "Connect", "Select all", "Clear all"})
        widest = std::max(widest, GetTextWidth(TranslateText(key)));
    connectGrid_->setColumnMinimumWidth(0, widest);
    Panel_Choose->setFixedWidth(std::max(300, widest + 200));
    FitResultColumns();
    ShowInfoPanel->hide();
    for (QWidget* w : std::initializer_list<QWidget*>{CheckListBox_Channel, CheckListBox_FileType, Button_SelectChannel,
                                                      Button_SelectAllFileType, DateTimePicker_StartDate,
                                                      DateTimePicker_StartTime, DateTimePicker_EndDate,
                                                      DateTimePicker_EndTime, Button_SelectAllFile,
                                                      Button_SelectNoneFile, ListView_ReplayFile})
        w->setEnabled(false);
    // Signals are blocked so that setting the default range posts no refresh while nothing has
    // been searched.
    for (QWidget* w : std::initializer_list<QWidget*>{DateTimePicker_StartDate, DateTimePicker_StartTime,
                                                      DateTimePicker_EndDate, DateTimePicker_EndTime})
        w->blockSignals(true);
    // The default range is all of today, 00:00:00 to 23:59:59.
    DateTimePicker_StartDate->setDate(today());
    DateTimePicker_EndDate->setDate(today());
    DateTimePicker_StartTime->setTime(QTime(0, 0, 0));
    DateTimePicker_EndTime->setTime(QTime(23, 59, 59));
    for (QWidget* w : std::initializer_list<QWidget*>{DateTimePicker_StartDate, DateTimePicker_StartTime,
                                                      DateTimePicker_EndDate, DateTimePicker_EndTime})
        w->blockSignals(false);
    ToolbarIdle();
    ComboBox_Remote_IP->setCurrentText("");
    Edit_UserName->clear();
    Edit_Password->clear();
    SpinEdit_Remote_Port->setText("51000");
    ComboBox_Remote_IP->setFocus();
    DownLoadProgressBar->hide();
}

// ----------------------------------------------------------------- layout

void TReplayForm::LayoutWindows(int n) {
    // Every window is hidden first, so that only the ones in the new layout show. Each is one
    // pixel narrower than its slot, leaving a gap on its right edge.
    for (auto* w : windows_) w->hide();
    layout_ = CalcWindowLayout(area_, n);
    for (int i = 0; i < static_cast<int>(layout_.size()); ++i) {
        const auto& r = layout_[i];
        windows_[i]->setGeometry(r.left, r.top, r.right - r.left - 1, r.bottom - r.top);
        windows_[i]->show();
    }
    // A single window fills the area, so it gets no frame.
    SelectWindow(0, n != 1);
}

// The strips sit on the window's four edges, one pixel thick. Example: a window at (0,0) that is
// 100×80 gets its right strip at x = 99. Raising them keeps them above the play windows.
void TReplayForm::SelectWindow(int index, bool framed) {
    const QRect g = windows_[index]->geometry();
    frames_[0]->setGeometry(g.left(), g.top(), 1, g.height());
    frames_[1]->setGeometry(g.left() + g.width() - 1, g.top(), 1, g.height());
    frames_[2]->setGeometry(g.left(), g.top(), g.width(), 1);
    frames_[3]->setGeometry(g.left(), g.top() + g.height() - 1, g.width(), 1);
    for (auto* f : frames_) {
        f->setVisible(framed);
        f->raise();
    }
    selected_ = index;
}

// The toolbar with nothing selected playing: Play, Stop all, Full screen and Backup stay on, and
// the playback controls are off.
void TReplayForm::ToolbarIdle() {
    TooButton_Play->setEnabled(true);
    TooButton_StopAll->setEnabled(true);
    for (QWidget* w : std::initializer_list<QWidget*>{TooButton_Pause, TooButton_Stop, TooButton_Frame, TooButton_Slow,
                                                      TooButton_Fast, TooButton_CaptureBmp, TooButton_Sound,
                                                      TrackBar_Volume})
        w->setEnabled(false);
    ToolButton_FullScreen->setEnabled(true);
    ToolButton_Save->setEnabled(true);
}

// The panel is the text width plus 32 and 24 high, centred in area_. Example: a 200 px text in a
// 704×576 area gives width 232 at (236, 276). repaint draws it at once, before the search starts.
void TReplayForm::ShowInfo(const std::string& key) {
    const QString text = QString::fromStdString(TranslateText(key));
    const int width = GetTextWidth(text.toStdString()) + 32;
    ShowInfoPanel->setText(text);
    ShowInfoPanel->setGeometry((area_.width() - width) / 2, (area_.height() - 24) / 2, width, 24);
    ShowInfoPanel->show();
    ShowInfoPanel->raise();
    ShowInfoPanel->repaint();
}

// ------------------------------------------------------------ search

void TReplayForm::Button_ConnectClick() {
    // Connect first resets the whole choice side: the toggle buttons return to "Select all" and
    // are disabled, the channel list empties, the types are unchecked, and the pickers and result
    // list are disabled. Signals are blocked so that no refresh is posted.
    for (QPushButton* b : {Button_SelectChannel, Button_SelectAllFileType, Button_SelectAllFile}) {
        b->setText(zh("Select all"));
        b->setEnabled(false);
    }
    Button_SelectNoneFile->setEnabled(false);
    CheckListBox_Channel->blockSignals(true);
    CheckListBox_Channel->clear();
    CheckListBox_Channel->blockSignals(false);
    CheckListBox_Channel->setEnabled(false);
    CheckListBox_FileType->blockSignals(true);
    for (int i = 0; i < CheckListBox_FileType->count(); ++i) CheckListBox_FileType->item(i)->setCheckState(Qt::Unchecked);
    CheckListBox_FileType->blockSignals(false);
    CheckListBox_FileType->setEnabled(false);
    for (QWidget* w : std::initializer_list<QWidget*>{DateTimePicker_StartDate, DateTimePicker_StartTime,
                                                      DateTimePicker_EndDate, DateTimePicker_EndTime})
        w->setEnabled(false);
    ListView_ReplayFile->clear();
    ListView_ReplayFile->setEnabled(false);

    // The address must be there and the port a port.
    const QString address = ComboBox_Remote_IP->currentText().trimmed();
    bool ok = false;
    const int port = SpinEdit_Remote_Port->text().toInt(&ok);
    if (address.isEmpty() || !ok || port < 1 || port > 65535) {
        warn("Please Check Connect Parameter");
        return;
    }
    Button_Connect->setEnabled(false);
    ShowInfo("Connecting, Please wait...");

    // The previous search ends before its list goes.
    if (searchWorker_) {
        searchWorker_->CloseConnection();
        searchWorker_.reset();
    }
    // A fresh search window, so anything the old worker still posts goes nowhere.
    NewSearchNotify();
    RemoteFileList().Clear();
    // The name is resolved to an address, the user name and password are converted to CP936 bytes,
    // and the picker range becomes day counts for the request.
    connectInfo_.ServerIP = GetIPByName(address.toStdString());
    connectInfo_.Port = port;
    connectInfo_.UserName = platform::text::toCp936(Edit_UserName->text().toStdString());
    connectInfo_.Password = platform::text::toCp936(Edit_Password->text().toStdString());
    connectInfo_.StartTime = toDays(DateTimePicker_StartDate->date(), DateTimePicker_StartTime->time());
    connectInfo_.EndTime = toDays(DateTimePicker_EndDate->date(), DateTimePicker_EndTime->time());
    // Every field is set before Start, since the worker reads them once it runs. Its answer goes
    // to this search's own window as WM_SEARCHRESULT.
    searchWorker_ = std::make_unique<TClientCommThread>();
    searchWorker_->SetConnectInfo(connectInfo_);
    searchWorker_->NotifyWindow = searchNotify_->handle();
    searchWorker_->NotifyMessage = WM_SEARCHRESULT;
    searchWorker_->Command = COMM_SEARCH;
    searchWorker_->Start();
}

// Both hidden windows feed this handler. The parameters are read as signed values, so error codes
// posted as unsigned come back negative; for example 0xFFFFFFFF is -1.
void TReplayForm::OnMessage(quint32 message, quint32 wParam, quint32 lParam) {
    const auto w = static_cast<std::int32_t>(wParam);
    const auto l = static_cast<std::int32_t>(lParam);
    switch (message) {
    case WM_SEARCHRESULT: OnSearchResult(w, l); break;
    case WM_FILELISTREFRESH: OnFileListRefresh(w, l); break;
    case WM_REMOTESTREAM: OnRemoteStream(w, l); break;
    case WM_DOWNLOADPROGRESS: OnDownloadProgress(w, l); break;
    default: break;
    }
}

// A negative wParam means failure. A positive wParam is the channel count, handed on as a refresh
// with lParam 0. Zero with lParam 1 means no usable channel, and zero with anything else shows
// nothing.
void TReplayForm::OnSearchResult(std::int32_t wParam, std::int32_t lParam) {
    ShowInfoPanel->hide();
    Button_Connect->setEnabled(true);
    if (wParam < 0) warn("Connect server failure");
    else if (wParam > 0)
        // Through the search's own window: a newer search drops it too.
        platform::window::postMessage(searchNotify_->handle(), WM_FILELISTREFRESH, static_cast<std::uint32_t>(wParam), 0);
    else if (lParam == 1)
        warn("No useable channel");
}

// lParam 0 comes from a search and rebuilds the channel list before filtering. lParam 1 comes from
// the user's changes and only filters again. A search with zero channels returns before touching
// the result list.
void TReplayForm::OnFileListRefresh(std::int32_t wParam, std::int32_t lParam) {
    if (lParam == 0) {
        if (wParam == 0) return;
        CheckListBox_Channel->blockSignals(true);
        CheckListBox_Channel->clear();
        // The channel count is capped at kMaxReplayChannels, and the items are numbered from 1.
        const int count = std::min<std::int32_t>(wParam, static_cast<std::int32_t>(kMaxReplayChannels));
        for (int i = 1; i <= count; ++i) {
            auto* item = new QListWidgetItem(QString::number(i), CheckListBox_Channel);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Unchecked);
        }
        CheckListBox_Channel->blockSignals(false);
        if (CheckListBox_Channel->count() > 0) {
            for (QWidget* w : std::initializer_list<QWidget*>{CheckListBox_Channel, Button_SelectChannel,
                                                              CheckListBox_FileType, Button_SelectAllFileType,
                                                              DateTimePicker_StartDate, DateTimePicker_StartTime,
                                                              DateTimePicker_EndDate, DateTimePicker_EndTime})
                w->setEnabled(true);
        }
    }
    // Both ends are cut to whole seconds. When the start is not before the end, the result list
    // stays empty.
    const QTime st = DateTimePicker_StartTime->time(), et = DateTimePicker_EndTime->time();
    const double rangeStart = toDays(DateTimePicker_StartDate->date(), QTime(st.hour(), st.minute(), st.second()));
    const double rangeEnd = toDays(DateTimePicker_EndDate->date(), QTime(et.hour(), et.minute(), et.second()));
    ListView_ReplayFile->clear();
    if (rangeStart < rangeEnd) {
        std::vector<std::string> types;
        for (int i = 0; i < CheckListBox_FileType->count(); ++i)
            if (CheckListBox_FileType->item(i)->checkState() == Qt::Checked)
                types.push_back(CheckListBox_FileType->item(i)->text().toStdString());
        QList<QTreeWidgetItem*> rows;
        const QLocale locale;
        for (const auto& r : RemoteFileList().Records()) {
            // Only records of kind 1 are listed.
            if (r.Kind != 1) continue;
            // Channels in records count from 1. Example: channel 3 needs channel item 2 to exist
            // and be checked; channel 0 or one past the list is skipped.
            const std::int64_t channel = static_cast<std::int64_t>(r.Channel) - 1;
            if (channel < 0 || channel >= CheckListBox_Channel->count() ||
                CheckListBox_Channel->item(static_cast<int>(channel))->checkState() != Qt::Checked)
                continue;
            // The record's type text is converted from CP936 and translated, and it must equal the
            // text of a checked type item.
            const std::string type = TranslateText(platform::text::fromCp936(r.typeText()));
            if (std::find(types.begin(), types.end(), type) == types.end()) continue;
            // A record is kept when it starts before the range and ends at or after its start, or
            // when it starts inside [start, end). Example: for the range 1.25 to 1.5, 1.2–1.3 is
            // kept, while 1.0–1.2 and 1.5–1.6 are not.
            const bool overlaps = (r.BeginTime < rangeStart && r.EndTime >= rangeStart) ||
                                  (r.BeginTime >= rangeStart && r.BeginTime < rangeEnd);
            if (!overlaps) continue;
            auto* row = new QTreeWidgetItem;
            // Padding to three characters lets the text sort put channels in number order.
            // Example: "  2" sorts before " 10", which unpadded "2" and "10" would not.
            row->setText(0, QString::number(r.Channel).rightJustified(3, ' '));
            row->setText(1, locale.toString(fromDays(r.BeginTime), QLocale::ShortFormat));
            row->setText(2, locale.toString(fromDays(r.EndTime), QLocale::ShortFormat));
            row->setText(3, QString::fromStdString(type));
            row->setText(4, QString::number(r.SizeKB));
            // Durations over 3600 s show a fixed text instead of the number.
            row->setText(5, r.Duration > 3600 ? QString::fromUtf8("未知") : QString::number(r.Duration));
            // The server's file name and the size travel with the row for Play and Backup; the
            // visible columns are only for the user.
            row->setData(0, kHiddenName, QByteArray::fromStdString(r.fileName()));
            row->setData(0, kRecordSize, r.SizeKB);
            row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
            row->setCheckState(0, Qt::Unchecked);
            rows.push_back(row);
        }
        // The rows are added in one batch and then sorted by the padded channel text.
        ListView_ReplayFile->addTopLevelItems(rows);
        ListView_ReplayFile->sortItems(0, Qt::AscendingOrder);
    }
    // The select and clear buttons and the list are enabled only when some row passed the filter.
    FitResultColumns();
    const bool any = ListView_ReplayFile->topLevelItemCount() > 0;
    Button_SelectAllFile->setEnabled(any);
    Button_SelectNoneFile->setEnabled(any);
    ListView_ReplayFile->setEnabled(any);
}

void TReplayForm::FitResultColumns() {
    for (int c = 0; c < ListView_ReplayFile->columnCount(); ++c) ListView_ReplayFile->resizeColumnToContents(c);
}

// The refresh is posted, not run here, so the list is rebuilt after the current change handler
// returns. With lParam 1 the channel list is left as it is.
void TReplayForm::ChannelTypeTime_Change() { Post(WM_FILELISTREFRESH, 0, 1); }

namespace {

// The button's own text decides the direction: "Select all" checks every item and turns the button
// into "Clear all", and the other way round. Signals are blocked so that the caller posts one
// refresh instead of one per item.
void toggleAll(QListWidget* list, QPushButton* button) {
    const bool all = button->text() == zh("Select all");
    list->blockSignals(true);
    for (int i = 0; i < list->count(); ++i) list->item(i)->setCheckState(all ? Qt::Checked : Qt::Unchecked);
    list->blockSignals(false);
    button->setText(zh(all ? "Clear all" : "Select all"));
}

}  // namespace

void TReplayForm::Button_SelectChannelClick() {
    toggleAll(CheckListBox_Channel, Button_SelectChannel);
    Post(WM_FILELISTREFRESH, 0, 1);
}

void TReplayForm::Button_SelectAllFileTypeClick() {
    toggleAll(CheckListBox_FileType, Button_SelectAllFileType);
    Post(WM_FILELISTREFRESH, 0, 1);
}

// Result rows have no change handler, so checking them posts no refresh.
void TReplayForm::Button_SelectNoneFileClick(int tag) {
    for (int i = 0; i < ListView_ReplayFile->topLevelItemCount(); ++i)
        ListView_ReplayFile->topLevelItem(i)->setCheckState(0, tag == 0 ? Qt::Checked : Qt::Unchecked);
}

// Needs a current row. The flag makes the Play handler play just that row in the selected window.
void TReplayForm::ListView_ReplayFileDblClick() {
    if (!ListView_ReplayFile->currentItem()) return;
    playFromList_ = true;
    TooButton_PlayClick();
}

// -------------------------------------------------------------- play

void TReplayForm::StartStream(int i) {
    if (streamWorkers_[i]) {
        streamWorkers_[i]->CloseConnection();
        streamWorkers_[i].reset();
    }
    auto w = std::make_unique<TClientCommThread>();
    w->SetConnectInfo(connectInfo_);
    w->Stream.FileName = channels_[i].FileName;
    w->Stream.WindowIndex = i;
    w->Stream.WindowHandle = windows_[i]->handle();
    w->Stream.Rect = {0, 0, windows_[i]->width(), windows_[i]->height()};
    w->NotifyWindow = notify_->handle();
    w->NotifyMessage = WM_REMOTESTREAM;
    w->Command = COMM_PLAY;
    stopped_[i] = false;
    w->Start();
    streamWorkers_[i] = std::move(w);
}

// The action follows the selected channel's State. Below 2 (idle or playing) it starts streams, 2
// (set by Pause) resumes, and 4 to 6 (set by Frame, Slow and Fast) return to normal speed.
void TReplayForm::TooButton_PlayClick() {
    TPlayChannelInfo& sel = channels_[selected_];
    if (sel.State < 2) {
        // Clearing this lets OnRemoteStream take stream messages again after a Stop all.
        stopAllDone_ = false;
        if (playFromList_) {
            playFromList_ = false;
            // A double-click never replaces a window that is already open (State above 0).
            if (sel.State > 0) return;
            auto* row = ListView_ReplayFile->currentItem();
            if (!row) return;
            sel.FileName = row->data(0, kHiddenName).toByteArray().toStdString();
            StartStream(selected_);
            PlayTimer->start();
            return;
        }
        std::vector<std::string> names;
        // Up to 16 checked rows are taken in list order; row k goes to window k. Example: three
        // checked rows lay out three windows, and each of them still idle starts its stream.
        for (int i = 0; i < ListView_ReplayFile->topLevelItemCount() && names.size() < 16; ++i) {
            auto* row = ListView_ReplayFile->topLevelItem(i);
            if (row->checkState(0) == Qt::Checked) names.push_back(row->data(0, kHiddenName).toByteArray().toStdString());
        }
        if (names.empty()) return;
        for (std::size_t i = 0; i < names.size(); ++i) channels_[i].FileName = names[i];
        LayoutWindows(static_cast<int>(names.size()));
        // A window that is already open keeps its stream; only windows with State 0 or below start
        // one.
        for (int i = 0; i < LaidOut(); ++i)
            if (channels_[i].State <= 0) StartStream(i);
        PlayTimer->start();
        return;
    }
    if (sel.State == 2) {
        // On a zero return from the player the channel counts as playing again (State 1).
        if (ps::PlayControl(sel.Handle, sel.WindowHandle, 3, 0) == 0) {
            TooButton_Play->setEnabled(false);
            TooButton_Pause->setEnabled(true);
            sel.State = 1;
        }
        return;
    }
    // The player is called only from states 4, 5 and 6; on success the speed level returns to 0.
    if (sel.State >= 4 && sel.State <= 6 && ps::PlayControl(sel.Handle, sel.WindowHandle, 1, 0) == 0) {
        TooButton_Play->setEnabled(false);
        TooButton_Pause->setEnabled(true);
        sel.State = 1;
        sel.SpeedLevel = 0;
        panels_[6]->setText(zh("Normal Speed"));
    }
}

bool TReplayForm::SoundOn() const { return !soundOff_; }

// lParam is either a player handle (0 or more) or a negative code. After Stop all every message is
// dropped until the next Play.
void TReplayForm::OnRemoteStream(std::int32_t wParam, std::int32_t lParam) {
    // Progress (the window in the high half of wParam) and the server's end
    // of a file show nothing.
    if (stopAllDone_ || lParam == kStreamProgress || lParam == -2) return;
    // wParam is a window index; anything outside 0 to 15 is ignored.
    if (wParam < 0 || wParam >= 16) return;
    TPlayChannelInfo& c = channels_[wParam];
    if (lParam == -1) {
        warn("Communicate Failed");
        // A communication failure closes any player already open on the window; its State is left
        // as it was.
        if (c.Handle >= 0) ps::CloseStream(&c.Handle);
        return;
    }
    if (lParam == -4) {
        messageBox(TranslateText("Play Rempote File") + " " + platform::text::fromCp936(baseName(c.FileName)) + " " +
                       TranslateText("Failed") + TranslateText("!"),
                   TranslateText("Warning"), platform::dialog::Icon::warning);
        return;
    }
    // A window the user stopped while it waited does not adopt its late player; StopWindow has
    // already closed it through the worker.
    if (lParam < 0 || stopped_[wParam]) return;
    c.Handle = lParam;
    c.State = 1;
    c.SpeedLevel = 0;
    // Audio opens at the slider's volume when sound is on, and is closed otherwise.
    ps::OpenCloseAudio(c.Handle, SoundOn() ? 1 : 0, static_cast<std::uint16_t>(TrackBar_Volume->value()));
    // The toolbar and panels change at once only for the selected window; the timer picks up the
    // others when they are selected.
    if (wParam == selected_) {
        TooButton_Play->setEnabled(false);
        for (QWidget* w : std::initializer_list<QWidget*>{TooButton_Pause, TooButton_Stop, TooButton_StopAll,
                                                          TooButton_Frame, TooButton_Slow, TooButton_Fast,
                                                          TooButton_CaptureBmp, TooButton_Sound, TrackBar_Volume})
            w->setEnabled(true);
        panels_[1]->setText(" " + QString::fromStdString(platform::text::fromCp936(baseName(c.FileName))));
        panels_[3]->clear();
        panels_[5]->setText("0");
        panels_[6]->setText(zh("Normal Speed"));
    }
}

// Nothing happens on an idle window. Otherwise it moves to State 2, so that Play resumes it.
void TReplayForm::TooButton_PauseClick() {
    TPlayChannelInfo& c = channels_[selected_];
    if (c.State <= 0) return;
    ps::PlayControl(c.Handle, c.WindowHandle, 2, 0);
    TooButton_Play->setEnabled(true);
    TooButton_Pause->setEnabled(false);
    c.State = 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Pauses first (State 2), then steps, leaving State 4 with direction 1, which the timer shows as
// "Forward frame".
void TReplayForm::TooButton_FrameClick() {
    TPlayChannelInfo& c = channels_[selected_];
    if (c.State <= 0) return;
    TooButton_PauseClick();
    ps::PlayControl(c.Handle, c.WindowHandle, 7, 0);
    c.State = 4;
    c.FrameDirection = 1;
}

// A positive level first drops to 0 and then goes one lower, down to -4. Example: 2 goes to -1,
// then -2, -3, -4; at -4 the guard stops. The timer shows -3 as 1/8 X.
void TReplayForm::TooButton_SlowClick() {
    TPlayChannelInfo& c = channels_[selected_];
    if (c.State <= 0 || c.SpeedLevel < -3) return;
    if (c.SpeedLevel > 0) c.SpeedLevel = 0;
    --c.SpeedLevel;
    ps::PlayControl(c.Handle, c.WindowHandle, 6, c.SpeedLevel);
    c.State = c.SpeedLevel == 0 ? 1 : 5;
}

// A negative level first rises to 0 and then goes one higher, up to 4. Example: -2 goes to 1 (2
// X), then up to 4 (16 X); at 4 the guard stops.
void TReplayForm::TooButton_FastClick() {
    TPlayChannelInfo& c = channels_[selected_];
    if (c.State <= 0 || c.SpeedLevel >= 4) return;
    if (c.SpeedLevel < 0) c.SpeedLevel = 0;
    ++c.SpeedLevel;
    ps::PlayControl(c.Handle, c.WindowHandle, 5, c.SpeedLevel);
    c.State = c.SpeedLevel == 0 ? 1 : 6;
}

void TReplayForm::StopWindow(int i) {
    TPlayChannelInfo& c = channels_[i];
    if (c.State > 0) ps::PlayControl(c.Handle, c.WindowHandle, 4, 0);
    if (streamWorkers_[i]) {
        streamWorkers_[i]->CloseConnection();
        // The worker is joined before Player() is read, so the player it may still have been
        // opening is known and can be closed.
        streamWorkers_[i]->Join();
        // A window still waiting to open: a player the worker opened whose
        // "opened" message is still queued is closed, not left playing.
        int player = streamWorkers_[i]->Player();
        if (c.Handle < 0 && player >= 0) ps::CloseStream(&player);
        streamWorkers_[i].reset();
    }
    // State -1 and Handle -1 mark the window idle; everywhere else in the form a State of 0 or
    // below counts as not playing.
    c.Handle = -1;
    c.FileName.clear();
    c.State = -1;
    c.SpeedLevel = -1;
    // Both the picture and the overlay are zeroed, so the window shows blank instead of the last
    // frame.
    if (auto fb = windows_[i]->framebuffer()) {
        fb->modify([](platform::window::Framebuffer::Pixels& p) {
            std::fill(p.data, p.data + std::size_t(p.width) * std::size_t(p.height), 0u);
            std::fill(p.overlay, p.overlay + std::size_t(p.width) * std::size_t(p.height), 0u);
        });
    }
    windows_[i]->update();
}

// An idle selected window is left alone. stopped_ drops any late "opened" message for it, and the
// selection moves to window 0.
void TReplayForm::TooButton_StopClick() {
    if (channels_[selected_].State <= 0) return;
    const int i = selected_;
    StopWindow(i);
    stopped_[i] = true;
    ToolbarIdle();
    SelectWindow(0, LaidOut() != 1);
}

void TReplayForm::TooButton_StopAllClick() {
    // Windows still waiting for their stream are cancelled too: a late
    // answer would otherwise open a player that plays on under an idle
    // toolbar.
    for (int i = 0; i < 16; ++i)
        if (channels_[i].State > 0 || streamWorkers_[i]) {
            StopWindow(i);
            stopped_[i] = true;
        }
    ToolbarIdle();
    LayoutWindows(4);
    // From here on OnRemoteStream drops every message until Play clears the flag.
    stopAllDone_ = true;
    PlayTimer->stop();
}

// Panel 7 follows downloading_ on every tick, even when nothing plays.
void TReplayForm::PlayTimerTimer() {
    panels_[7]->setText(downloading_ ? zh("Downloading") : QString());
    const TPlayChannelInfo& c = channels_[selected_];
    if (c.State <= 0) {
        ToolbarIdle();
        for (int p : {1, 3, 5, 6}) panels_[p]->clear();
        return;
    }
    panels_[1]->setText(" " + QString::fromStdString(platform::text::fromCp936(baseName(c.FileName))));
    std::uint32_t t = 0, pos = 0, frames = 0;
    // The frame count shows only when the player's query returns zero; otherwise the panel is
    // cleared.
    if (ps::GetSetPosTimeFrame(c.Handle, 3, &t, &pos, &frames) == 0) panels_[5]->setText(QString::number(frames));
    else
        panels_[5]->clear();
    QString speed;
    // Examples: level -2 shows "1/4 X", level 0 shows normal speed, and level 3 shows "8 X". Frame
    // stepping takes precedence over the level.
    if (c.State == 4 && c.FrameDirection == 1) speed = zh("Forward frame");
    else if (c.SpeedLevel >= -4 && c.SpeedLevel <= -1)
        speed = QString::asprintf(TranslateText("1/%d X").c_str(), 1 << -c.SpeedLevel);
    else if (c.SpeedLevel == 0)
        speed = zh("Normal Speed");
    else if (c.SpeedLevel >= 1 && c.SpeedLevel <= 4)
        speed = QString::asprintf(TranslateText("%d X").c_str(), 1 << c.SpeedLevel);
    panels_[6]->setText(speed);
    for (QWidget* w : std::initializer_list<QWidget*>{TooButton_StopAll, TooButton_Frame, TooButton_Slow, TooButton_Fast,
                                                      TooButton_CaptureBmp, TooButton_Sound, TrackBar_Volume})
        w->setEnabled(true);
    // Play is enabled in states 2 to 6 and Pause outside 2 to 4. In State 1 only Pause is on, in 2
    // and 4 only Play, and in 5 and 6 (slow and fast) both.
    const bool play = c.State >= 2 && c.State <= 6;
    const bool pause = !(c.State >= 2 && c.State <= 4);
    TooButton_Play->setEnabled(play);
    TooButton_Pause->setEnabled(pause);
    TooButton_Stop->setEnabled(true);
}

// ----------------------------------------------------- window mouse

void TReplayForm::PlayWindowClick(int i) {
    // Audio follows the selection: every open window in the layout is muted, then only the clicked
    // one gets sound back, and only when sound is on.
    SelectWindow(i, LaidOut() != 1);
    for (int k = 0; k < LaidOut(); ++k)
        if (channels_[k].State > 0) ps::OpenCloseAudio(channels_[k].Handle, 0, 0);
    if (SoundOn() && channels_[i].State > 0)
        ps::OpenCloseAudio(channels_[i].Handle, 1, static_cast<std::uint16_t>(TrackBar_Volume->value()));
}

void TReplayForm::PlayWindowDblClick(int i) {
    auto* w = windows_[i];
    // A window smaller than the play area is enlarged over it, with the others hidden and no
    // frame. A double-click on an enlarged window puts the layout back.
    if (w->size() != Panel_Replay->size()) {
        for (int k = 0; k < 16; ++k)
            if (k != i) windows_[k]->hide();
        w->setGeometry(0, 0, Panel_Replay->width(), Panel_Replay->height());
        SelectWindow(i, false);
    } else {
        // Only a window inside the current layout has a slot to return to.
        if (i < LaidOut()) {
            const auto& r = layout_[i];
            w->setGeometry(r.left, r.top, r.right - r.left - 1, r.bottom - r.top);
        }
        for (int k = 0; k < LaidOut(); ++k) windows_[k]->show();
        SelectWindow(i, true);
    }
}

void TReplayForm::PlayWindowMouseUp(int, bool right) {
    // Only a right-button release while maximized leaves full screen. The saved bounds and
    // play-area size come back, and the same number of windows is laid out again.
    if (!right || !isMaximized()) return;
    Panel_Control->show();
    Panel_Choose->show();
    showNormal();
    setGeometry(savedBounds_);
    Panel_Replay->setFixedSize(savedArea_);
    area_ = {0, 0, savedArea_.width(), savedArea_.height()};
    LayoutWindows(LaidOut());
}

void TReplayForm::ToolButton_FullScreenClick() {
    // The window bounds and the play-area size are saved so that a right-click in a play window
    // can restore them.
    savedBounds_ = geometry();
    savedArea_ = Panel_Replay->size();
    Panel_Control->hide();
    Panel_Choose->hide();
    showMaximized();
    Panel_Replay->setMinimumSize(0, 0);
    Panel_Replay->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    Panel_Replay->resize(size());
    // In full screen the area starts one pixel in and is one pixel narrower than the panel.
    area_ = {1, 0, Panel_Replay->width() - 1, Panel_Replay->height()};
    LayoutWindows(LaidOut());
}

// ------------------------------------------------------- sound

void TReplayForm::TooButton_SoundClick() {
    // Every open window is muted first. Turning sound on opens audio only on the selected channel,
    // and soundOff_ clears only if that succeeds; turning it off needs nothing more.
    TPlayChannelInfo& c = channels_[selected_];
    if (c.State <= 0) return;
    for (int k = 0; k < LaidOut(); ++k)
        if (channels_[k].State > 0) ps::OpenCloseAudio(channels_[k].Handle, 0, 0);
    if (soundOff_) {
        if (ps::OpenCloseAudio(c.Handle, 1, static_cast<std::uint16_t>(TrackBar_Volume->value())) == 0) soundOff_ = false;
    } else {
        soundOff_ = true;
    }
    TooButton_Sound->setChecked(!soundOff_);
    TooButton_Sound->setIcon(style()->standardIcon(soundOff_ ? QStyle::SP_MediaVolumeMuted : QStyle::SP_MediaVolume));
}

void TReplayForm::TrackBar_VolumeChange() {
    // The volume reaches only the selected channel, the one whose audio is open.
    const TPlayChannelInfo& c = channels_[selected_];
    if (c.State > 0 && SoundOn()) ps::OpenCloseAudio(c.Handle, 1, static_cast<std::uint16_t>(TrackBar_Volume->value()));
}

// ---------------------------------------------------- snapshot

void TReplayForm::TooButton_CaptureBmpClick() {
    // A snapshot needs an open selected channel; the day folder name is built from today's local
    // date.
    const TPlayChannelInfo& c = channels_[selected_];
    if (c.State <= 0) return;
    const auto now = platform::clock::localTime();
    char date[16];
    std::snprintf(date, sizeof date, "%04d%02d%02d", now.year, now.month, now.day);
    // The day folder: the first one that exists on a drive holding the
    // recording root, else that of the first such drive, else drive C's.
    std::string root;
    // Drives C to Z are tried in order; only a drive that exists and holds the recording root
    // counts.
    for (char d = 'C'; d <= 'Z'; ++d) {
        const std::string base = std::string(1, d) + ":\\DVRDat";
        if (!platform::drives::current()->drive(d) || !existsWin(base)) continue;
        const std::string day = base + "\\" + date;
        if (root.empty()) root = day;
        if (existsWin(day)) {
            root = day;
            break;
        }
    }
    if (root.empty()) root = std::string("C:\\DVRDat\\") + date;
    // The root is made to end in a backslash before the channel folder is added.
    if (root.back() != '\\') root += '\\';
    // The channel: the digits before the first "-" of the file's own name;
    // nothing else of the server's name reaches the path.
    const std::string name = baseName(c.FileName);
    // Example: "D:\x\03-1.mpg" gives the base "03-1.mpg" and the channel "03". A name starting
    // with "-", or with more than three characters before it, is refused.
    const std::string channel = name.substr(0, name.find('-'));
    if (channel.empty() || channel.size() > 3 ||
        !std::all_of(channel.begin(), channel.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        messageBox("'" + platform::text::fromCp936(channel) + "' is not a valid integer value", "",
                   platform::dialog::Icon::error);
        return;
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", now.year, now.month, now.day, now.hour, now.minute,
                  now.second);
    // The channel folder is the channel number plus one. Example: "03" gives
    // <root>\4\RB\03-3-<stamp>.bmp.
    const std::string stem = root + std::to_string(std::stoi(channel) + 1) + "\\RB\\" + channel + "-3-" + stamp;
    std::string path = stem + ".bmp";
    // A non-zero result counts as failure to create the folders.
    if (ForceFileDirectories(path) != 0) {
        messageBox(TranslateText("Cannot create directory") + TranslateText("!"), TranslateText("Information"),
                   platform::dialog::Icon::warning);
        return;
    }
    // When the name is taken, suffixes _1 to _99 are tried. When all 99 exist, no picture is taken
    // and nothing is shown.
    if (existsWin(path)) {
        path.clear();
        for (int k = 1; k <= 99; ++k) {
            const std::string candidate = stem + "_" + std::to_string(k) + ".bmp";
            if (!existsWin(candidate)) {
                path = candidate;
                break;
            }
        }
        if (path.empty()) return;
    }
    // A picture the user asked to keep and that is not on the disk (full,
    // not writable) is told of; the writer leaves no part of it behind.
    if (ps::CaptureBMP(c.Handle, path.c_str()) != 0)
        messageBox(TranslateText("Capture Image") + " " + platform::text::fromCp936(path) + " " + TranslateText("Failed") +
                       TranslateText("!"),
                   TranslateText("Warning"), platform::dialog::Icon::warning);
}

// ---------------------------------------------------- download

void TReplayForm::ToolButton_SaveClick() {
    // Only the first checked row is downloaded; every row is unchecked whether or not a download
    // then starts.
    QTreeWidgetItem* chosen = nullptr;
    for (int i = 0; i < ListView_ReplayFile->topLevelItemCount(); ++i) {
        auto* row = ListView_ReplayFile->topLevelItem(i);
        if (!chosen && row->checkState(0) == Qt::Checked) chosen = row;
        row->setCheckState(0, Qt::Unchecked);
    }
    if (!chosen) return;
    QString name;
    int filter = 0;
    // While a download runs, the dialog still opens but its answer is dropped.
    if (!CutSaveDialog(name, filter) || downloading_) return;
    downloading_ = true;
    panels_[7]->setText(zh("Downloading"));
    name = name.trimmed();
    // Example: "clip" becomes "clip.mpg" under the video filter; under all files the name stays as
    // typed.
    if (filter == 0 && !name.endsWith(".mpg")) name += ".mpg";
    auto w = std::make_unique<TClientCommThread>();
    // The target file is created before anything is shown. On failure the notice is cleared and no
    // worker is kept.
    if (!w->File.Create(name.toStdString())) {
        // Told, not left showing "Downloading" for a download that never ran.
        downloading_ = false;
        panels_[7]->clear();
        warn("Download recorder files failure");
        return;
    }
    // The range is in KB and is at least 1, so a 0 KB record still has a non-empty bar.
    DownLoadProgressBar->setRange(0, std::max(1, chosen->data(0, kRecordSize).toInt()));
    DownLoadProgressBar->setValue(0);
    barGrowth_ = 0;
    // The window grows by the bar's height plus one unless it is maximized; barGrowth_ records how
    // much EndDownload must take back.
    if (!isMaximized()) {
        barGrowth_ = DownLoadProgressBar->height() + 1;
        resize(width(), height() + barGrowth_);
    }
    DownLoadProgressBar->show();
    w->SetConnectInfo(connectInfo_);
    // The worker is given the hidden server name and the size, and reports progress to the
    // permanent notify window.
    w->Stream.FileName = chosen->data(0, kHiddenName).toByteArray().toStdString();
    w->SizeKB = chosen->data(0, kRecordSize).toUInt();
    w->NotifyWindow = notify_->handle();
    w->NotifyMessage = WM_DOWNLOADPROGRESS;
    w->Command = COMM_PLAY;
    w->Start();
    downloadWorker_ = std::move(w);
}

void TReplayForm::EndDownload() {
    downloading_ = false;
    panels_[7]->clear();
    DownLoadProgressBar->hide();
    if (barGrowth_ > 0) {
        // When the window was maximized during the download, the saved bounds shrink instead, so
        // that leaving full screen restores the height it had before.
        if (isMaximized()) savedBounds_.setHeight(savedBounds_.height() - barGrowth_);
        else
            resize(width(), height() - barGrowth_);
        barGrowth_ = 0;
    }
    if (downloadWorker_) {
        // Joined before it is dropped, so its thread has ended.
        downloadWorker_->Join();
        downloadWorker_.reset();
    }
}

void TReplayForm::OnDownloadProgress(std::int32_t, std::int32_t lParam) {
    // A value of 0 or more is progress; a negative value ends the download, with -2 meaning
    // finished and any other value failure.
    if (lParam >= 0) {
        // The worker's 64-bit total; the message carries at most 2^31 - 1.
        const std::uint64_t total = downloadWorker_ ? downloadWorker_->BytesWritten() : std::uint64_t(lParam);
        // The worker's total bytes in KB, capped at the bar's maximum. Example: 5242880 bytes
        // gives 5120.
        DownLoadProgressBar->setValue(static_cast<int>(std::min<std::uint64_t>(total / 1024, DownLoadProgressBar->maximum())));
        return;
    }
    EndDownload();
    if (lParam == -2)
        messageBox(TranslateText("Finish downloading recorder files") + TranslateText("."), TranslateText("Information"),
                   platform::dialog::Icon::information);
    else
        warn("Download recorder files failure");
}

// ------------------------------------------------------- closing

void TReplayForm::TooButton_ExitClick() { close(); }

void TReplayForm::SpinEdit_Remote_PortExit() {
    if (SpinEdit_Remote_Port->text().isEmpty()) SpinEdit_Remote_Port->setText("0");
}

void TReplayForm::StopEverything() {
    // A second call (from done, closeEvent or the destructor) returns at once.
    if (stoppedAll_) return;
    stoppedAll_ = true;
    PlayTimer->stop();
    // Every player is stopped and every connection closed before any join, so the workers wind
    // down together rather than one after another.
    for (int i = 0; i < 16; ++i) {
        if (channels_[i].State > 0) ps::PlayControl(channels_[i].Handle, channels_[i].WindowHandle, 4, 0);
        if (streamWorkers_[i]) streamWorkers_[i]->CloseConnection();
    }
    for (int i = 0; i < 16; ++i) {
        if (!streamWorkers_[i]) continue;
        streamWorkers_[i]->Join();
        // A player whose "opened" message was never handled is freed here.
        int player = streamWorkers_[i]->Player();
        if (channels_[i].Handle < 0 && player >= 0) ps::CloseStream(&player);
        streamWorkers_[i].reset();
    }
    // Players that are still open are closed and every channel is marked idle.
    for (auto& c : channels_) {
        if (c.Handle >= 0) ps::CloseStream(&c.Handle);
        c.State = -1;
    }
    // The search worker is closed and dropped, and its window is disconnected so that no late
    // result reaches the form.
    if (searchWorker_) {
        searchWorker_->CloseConnection();
        searchWorker_.reset();
    }
    searchNotify_->disconnect(this);
    // A running download finishes (or fails) on its own; its messages then
    // go to a window that no longer exists.
    TClientCommThread::KeepUntilDone(std::move(downloadWorker_));
}

void TReplayForm::closeEvent(QCloseEvent* event) {
    // Stop all runs first, so the layout and toolbar are reset before the workers are joined; the
    // repeat in done() then finds nothing open.
    TooButton_StopAllClick();
    StopEverything();
    event->accept();
    QDialog::closeEvent(event);
}

// Dialog endings that go through done(), such as Esc, get the same stopping as a close; the
// stoppedAll_ flag makes a repeat do nothing.
void TReplayForm::done(int result) {
    TooButton_StopAllClick();
    StopEverything();
    QDialog::done(result);
}

}  // namespace control
