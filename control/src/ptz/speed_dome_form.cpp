/*
 * Runs the dome settings window and the PTZ speed dialog. TSpeedDomeForm keeps the 49 channel
 * records in Records. The channel combo selects one record, and the cruise and alarm lists show
 * its entries row for row, so row i is always entry i. List edits first go through the record
 * functions, and the rows change only when those calls succeed; nothing reaches the file until
 * Save. Preset, scan and message-driven commands go through TYunTai. TYunTaiSpeedForm scales each
 * dome's maximum speeds by five percentage bars into YunTai.Speeds, and turns them back into bar
 * positions when a refresh message arrives.
 */
#include "speed_dome_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QToolButton>
#include <QTreeWidget>

#include <cmath>

#include "platform/dialog.h"
#include "platform/top_level_window.h"

namespace control {

// Looks up a text by its string number; an unknown number gives an empty QString. Several numbers
// share the same text, so each caller keeps its own number.
QString PtzStr(int number) {
    switch (number) {
    case 64929: return QStringLiteral("启用");
    case 65008: return QStringLiteral("左右");
    case 65009: return QStringLiteral("变焦");
    case 65010: return QStringLiteral("变倍");
    case 65028: return QStringLiteral("设置");
    case 65029: return QStringLiteral("调用");
    case 65030: return QStringLiteral("线扫");
    case 65031: return QStringLiteral("至");
    case 65032: return QStringLiteral("报警设置");
    case 65033: return QStringLiteral("巡航设置");
    case 65034: return QStringLiteral("停留时间(秒)");
    case 65039: return QStringLiteral("上下");
    case 65049: return QStringLiteral("停止");
    case 65076: return QStringLiteral("确定");
    case 65077: return QStringLiteral("取消");
    case 65095: return QStringLiteral("保存");
    case 65097: return QStringLiteral("删除");
    case 65098: return QStringLiteral("启用");
    case 65111: return QStringLiteral("云台速度");
    case 65112: return QStringLiteral("预置点");
    case 65113: return QStringLiteral("辅助");
    case 65114: return QStringLiteral("探头号");
    case 65128: return QStringLiteral("确定");
    case 65129: return QStringLiteral("取消");
    case 65130: return QStringLiteral("关闭");
    case 65135: return QStringLiteral("通道");
    default: return {};
    }
}

namespace {

// Converts both strings to std::string for the platform dialog and always uses the warning icon.
void warn(const QString& text, const QString& title) {
    platform::dialog::show({text.toStdString(), title.toStdString(), platform::dialog::Icon::warning});
}

// Window title: the application display name, four spaces, then the text of the given string
// number.
QString caption(int number) { return QGuiApplication::applicationDisplayName() + QStringLiteral("    ") + PtzStr(number); }

// Both windows set this 9-point font in their FormCreate.
QFont formFont() {
    QFont f(QStringLiteral("宋体"));
    f.setPointSize(9);
    return f;
}

// The parent takes ownership through Qt's parent chain. Widgets are placed at fixed pixel
// rectangles because no layouts are used.
template <class W>
W* make(QWidget* parent, const char* name, QRect geometry) {
    auto* w = new W(parent);
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(geometry);
    return w;
}

// The range starts at 0. QSpinBox::setValue clamps values outside 0..maximum, so out-of-range text
// read back from a row is shown clamped.
QSpinBox* spin(QWidget* parent, const char* name, QRect geometry, int maximum) {
    auto* s = make<QSpinBox>(parent, name, geometry);
    s->setRange(0, maximum);
    return s;
}

// The first column is always the preset; the header of the second column comes from the given
// string number. setRootIsDecorated(false) drops the tree indentation so the widget reads as a
// flat list.
QTreeWidget* list(QWidget* parent, const char* name, QRect geometry, int second) {
    auto* l = make<QTreeWidget>(parent, name, geometry);
    l->setColumnCount(2);
    l->setHeaderLabels({PtzStr(65112), PtzStr(second)});
    l->setRootIsDecorated(false);
    return l;
}

}  // namespace

// ---- the dome settings window -------------------------------------------------------------

TSpeedDomeForm::TSpeedDomeForm(TYunTai* yunTai, const std::string& installDir)
    : QWidget(nullptr, Qt::Window), YunTai(yunTai), Records(installDir + "SDSet\\SDSet.imf") {
    // Records only stores its path here; the file is first read by FormCreate, which runs at the
    // end of the constructor.
    setObjectName(QStringLiteral("SpeedDomeForm"));
    resize(520, 420);
    Label1 = make<QLabel>(this, "Label1", {10, 12, 40, 20});
    cb_Channel = make<QComboBox>(this, "cb_Channel", {55, 10, 60, 22});
    Label2 = make<QLabel>(this, "Label2", {130, 12, 50, 20});
    se_PrevPoint = spin(this, "se_PrevPoint", {185, 10, 60, 22}, 255);
    bt_PrevPoint = make<QPushButton>(this, "bt_PrevPoint", {255, 10, 60, 24});
    bt_CallPrevPoint = make<QPushButton>(this, "bt_CallPrevPoint", {320, 10, 60, 24});
    bt_DelPrevPoint = make<QPushButton>(this, "bt_DelPrevPoint", {385, 10, 60, 24});
    Label3 = make<QLabel>(this, "Label3", {10, 44, 40, 20});
    se_Point_1 = spin(this, "se_Point_1", {55, 42, 60, 22}, 255);
    Label4 = make<QLabel>(this, "Label4", {120, 44, 20, 20});
    se_Point_2 = spin(this, "se_Point_2", {140, 42, 60, 22}, 255);
    bt_StartScan = make<QPushButton>(this, "bt_StartScan", {255, 42, 60, 24});
    bt_StopScan = make<QPushButton>(this, "bt_StopScan", {320, 42, 60, 24});

    Label6 = make<QLabel>(this, "Label6", {10, 78, 100, 20});
    // Cruise list: column 0 is the preset, which carries the per-entry check box, and column 1 is
    // the hold time.
    lv_ScanSet = list(this, "lv_ScanSet", {10, 100, 240, 230}, 65034);
    tb_ScanAdd = make<QToolButton>(this, "tb_ScanAdd", {10, 334, 24, 24});
    tb_ScanDel = make<QToolButton>(this, "tb_ScanDel", {36, 334, 24, 24});
    tb_ScanEdit = make<QToolButton>(this, "tb_ScanEdit", {62, 334, 24, 24});
    cb_ScanCheck = make<QCheckBox>(this, "cb_ScanCheck", {170, 334, 80, 24});
    // A floating edit panel over the lower half of the cruise list. It stays hidden until the add
    // or edit button opens it, and it is hidden again by OK or Cancel.
    pn_ScanSet = make<QFrame>(this, "pn_ScanSet", {20, 200, 220, 70});
    pn_ScanSet->setFrameShape(QFrame::Panel);
    pn_ScanSet->setAutoFillBackground(true);
    se_ScanSetPoint = spin(pn_ScanSet, "se_ScanSetPoint", {8, 8, 60, 22}, 255);
    se_ScanSetTime = spin(pn_ScanSet, "se_ScanSetTime", {76, 8, 90, 22}, 1000000);
    sb_ScanSure = make<QPushButton>(pn_ScanSet, "sb_ScanSure", {8, 38, 60, 24});
    sb_ScanCancel = make<QPushButton>(pn_ScanSet, "sb_ScanCancel", {76, 38, 60, 24});
    pn_ScanSet->hide();

    Label5 = make<QLabel>(this, "Label5", {270, 78, 100, 20});
    lv_AlarmSet = list(this, "lv_AlarmSet", {270, 100, 240, 230}, 65114);
    tb_AlarmAdd = make<QToolButton>(this, "tb_AlarmAdd", {270, 334, 24, 24});
    tb_AlarmDel = make<QToolButton>(this, "tb_AlarmDel", {296, 334, 24, 24});
    tb_AlarmEdit = make<QToolButton>(this, "tb_AlarmEdit", {322, 334, 24, 24});
    cb_AlarmCheck = make<QCheckBox>(this, "cb_AlarmCheck", {430, 334, 80, 24});
    pn_AlarmSet = make<QFrame>(this, "pn_AlarmSet", {280, 200, 220, 70});
    pn_AlarmSet->setFrameShape(QFrame::Panel);
    pn_AlarmSet->setAutoFillBackground(true);
    se_AlarmSetPoint = spin(pn_AlarmSet, "se_AlarmSetPoint", {8, 8, 60, 22}, 255);
    // The probe spin accepts up to 1000000, but only the value's low byte is kept: see
    // sb_AlarmSureClick.
    se_AlarmSetHead = spin(pn_AlarmSet, "se_AlarmSetHead", {76, 8, 90, 22}, 1000000);
    sb_AlarmSure = make<QPushButton>(pn_AlarmSet, "sb_AlarmSure", {8, 38, 60, 24});
    sp_AlarmCancel = make<QPushButton>(pn_AlarmSet, "sp_AlarmCancel", {76, 38, 60, 24});
    pn_AlarmSet->hide();

    bt_Save = make<QPushButton>(this, "bt_Save", {360, 380, 70, 26});
    bt_Close = make<QPushButton>(this, "bt_Close", {440, 380, 70, 26});

    // currentIndexChanged carries the new index; the lambda drops it because cb_ChannelChange
    // reads the index itself through slot().
    connect(cb_Channel, &QComboBox::currentIndexChanged, this, [this] { cb_ChannelChange(); });
    connect(bt_PrevPoint, &QPushButton::clicked, this, &TSpeedDomeForm::bt_PrevPointClick);
    connect(bt_CallPrevPoint, &QPushButton::clicked, this, &TSpeedDomeForm::bt_CallPrevPointClick);
    connect(bt_DelPrevPoint, &QPushButton::clicked, this, &TSpeedDomeForm::bt_DelPrevPointClick);
    connect(bt_StartScan, &QPushButton::clicked, this, &TSpeedDomeForm::bt_StartScanClick);
    connect(bt_StopScan, &QPushButton::clicked, this, &TSpeedDomeForm::bt_StopScanClick);
    connect(tb_ScanAdd, &QToolButton::clicked, this, &TSpeedDomeForm::tb_ScanAddClick);
    connect(tb_ScanEdit, &QToolButton::clicked, this, &TSpeedDomeForm::tb_ScanEditClick);
    connect(tb_ScanDel, &QToolButton::clicked, this, &TSpeedDomeForm::tb_ScanDelClick);
    connect(sb_ScanSure, &QPushButton::clicked, this, &TSpeedDomeForm::sb_ScanSureClick);
    connect(sb_ScanCancel, &QPushButton::clicked, this, &TSpeedDomeForm::sb_ScanCancelClick);
    // itemChanged fires both for check box toggles and for text changes. Every handler that
    // rewrites rows blocks this list's signals, so lv_ScanSetClick runs only for user toggles.
    connect(lv_ScanSet, &QTreeWidget::itemChanged, this, [this] { lv_ScanSetClick(); });
    connect(cb_ScanCheck, &QCheckBox::clicked, this, &TSpeedDomeForm::cb_ScanCheckClick);
    connect(tb_AlarmAdd, &QToolButton::clicked, this, &TSpeedDomeForm::tb_AlarmAddClick);
    connect(tb_AlarmEdit, &QToolButton::clicked, this, &TSpeedDomeForm::tb_AlarmEditClick);
    connect(tb_AlarmDel, &QToolButton::clicked, this, &TSpeedDomeForm::tb_AlarmDelClick);
    connect(sb_AlarmSure, &QPushButton::clicked, this, &TSpeedDomeForm::sb_AlarmSureClick);
    connect(sp_AlarmCancel, &QPushButton::clicked, this, &TSpeedDomeForm::sp_AlarmCancelClick);
    connect(cb_AlarmCheck, &QCheckBox::clicked, this, &TSpeedDomeForm::cb_AlarmCheckClick);
    connect(bt_Save, &QPushButton::clicked, this, [this] { bt_SaveClick(); });
    connect(bt_Close, &QPushButton::clicked, this, &TSpeedDomeForm::bt_CloseClick);

    // A message window with its own handle, exposed by Handle(). For WM_CRUISENEXT, wParam is the
    // channel and lParam is the cruise entry index; for WM_ALARMPRESET, lParam is the probe.
    messages_ = new platform::qt::TopLevelWindow(this);
    connect(messages_, &platform::qt::TopLevelWindow::messageReceived, this,
            [this](quint32 message, quint32 wParam, quint32 lParam) {
                if (message == WM_CRUISENEXT) WMCruiseNext(wParam, lParam);
                if (message == WM_ALARMPRESET) WMAlarmPreset(wParam, lParam);
            });
    // Must come last: FormCreate sets texts on every widget and fills the lists from the loaded
    // records.
    FormCreate();
}

TSpeedDomeForm::~TSpeedDomeForm() = default;

// Returns 0 before messages_ exists.
platform::window::Handle TSpeedDomeForm::Handle() const { return messages_ ? messages_->handle() : 0; }

void TSpeedDomeForm::FormCreate() {
    setFont(formFont());
    setWindowTitle(caption(65112));
    Label1->setText(PtzStr(65135));
    Label2->setText(PtzStr(65112));
    bt_PrevPoint->setText(PtzStr(65028));
    bt_CallPrevPoint->setText(PtzStr(65029));
    bt_DelPrevPoint->setText(PtzStr(65097));
    Label3->setText(PtzStr(65030));
    Label4->setText(PtzStr(65031));
    bt_StartScan->setText(PtzStr(65098));
    bt_StopScan->setText(PtzStr(65049));
    Label6->setText(PtzStr(65033));
    cb_ScanCheck->setText(PtzStr(64929));
    sb_ScanSure->setText(PtzStr(65076));
    sb_ScanCancel->setText(PtzStr(65077));
    Label5->setText(PtzStr(65032));
    cb_AlarmCheck->setText(PtzStr(64929));
    sb_AlarmSure->setText(PtzStr(65128));
    sp_AlarmCancel->setText(PtzStr(65129));
    bt_Save->setText(PtzStr(65095));
    bt_Close->setText(PtzStr(65130));
    tb_ScanAdd->setText(QStringLiteral("+"));
    tb_ScanDel->setText(QStringLiteral("-"));
    tb_ScanEdit->setText(QStringLiteral("..."));
    tb_AlarmAdd->setText(QStringLiteral("+"));
    tb_AlarmDel->setText(QStringLiteral("-"));
    tb_AlarmEdit->setText(QStringLiteral("..."));
    // Records must be loaded before the combo is filled, because cb_ChannelChange reads the
    // selected record.
    Records.Load();
    {
        // Without the blocker, addItem and setCurrentIndex would fire cb_ChannelChange during the
        // fill; instead it runs once, explicitly, after the block.
        const QSignalBlocker block(cb_Channel);
        cb_Channel->clear();
        for (int i = 1; i <= kMaxChannels; ++i) cb_Channel->addItem(QString::number(i));
        cb_Channel->setCurrentIndex(0);
    }
    cb_ChannelChange();
}

void TSpeedDomeForm::FormShow() {}

void TSpeedDomeForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    FormShow();
}

// The clamp keeps record() inside Records even when the combo has no selection: an index of -1
// becomes slot 0.
int TSpeedDomeForm::slot() const { return std::clamp(cb_Channel->currentIndex(), 0, kMaxChannels - 1); }

// A reference into the in-memory array. Every edit made through it stays in memory until
// bt_SaveClick.
TSpeedDomeSet& TSpeedDomeForm::record() { return Records.Records[static_cast<std::size_t>(slot())]; }

void TSpeedDomeForm::cb_ChannelChange() {
    // Only the cruise list is blocked. Its clear and refill would otherwise fire lv_ScanSetClick
    // and copy half-built check states into the newly selected record. The alarm list has no
    // itemChanged handler.
    const QSignalBlocker blockScan(lv_ScanSet);
    lv_ScanSet->clear();
    lv_AlarmSet->clear();
    const TSpeedDomeSet& r = record();
    // The stored points are clamped to the spin range: a stored 300 shows as 255.
    se_Point_1->setValue(static_cast<int>(std::min<std::uint32_t>(r.ScanPoint1, 255)));
    se_Point_2->setValue(static_cast<int>(std::min<std::uint32_t>(r.ScanPoint2, 255)));
    // Rows are added in array order, which keeps row index and entry index equal; AlarmCount stops
    // at the first unused entry.
    for (int i = 0, n = AlarmCount(r); i < n; ++i)
        new QTreeWidgetItem(lv_AlarmSet, {QString::number(r.Alarm[i].Preset), QString::number(r.Alarm[i].AlarmInput)});
    for (int i = 0, n = CruiseCount(r); i < n; ++i) {
        auto* item = new QTreeWidgetItem(lv_ScanSet, {QString::number(r.Cruise[i].Preset),
                                                      QString::number(r.Cruise[i].HoldTime)});
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, r.Cruise[i].Checked ? Qt::Checked : Qt::Unchecked);
    }
    // setChecked does not emit clicked, so loading the check boxes does not write CruiseOn or
    // AlarmOn back.
    cb_AlarmCheck->setChecked(r.AlarmOn != 0);
    cb_ScanCheck->setChecked(r.CruiseOn != 0);
}

void TSpeedDomeForm::bt_PrevPointClick() {
    // The command goes to the current slot with the preset from se_PrevPoint. Nothing is sent
    // while YunTai is null.
    if (YunTai) YunTai->StartPtzCommand(slot(), PTZ_SET_PRESET, se_PrevPoint->value(), 0);
}
void TSpeedDomeForm::bt_CallPrevPointClick() {
    if (YunTai) YunTai->StartPtzCommand(slot(), PTZ_CALL_PRESET, se_PrevPoint->value(), 0);
}
void TSpeedDomeForm::bt_DelPrevPointClick() {
    if (YunTai) YunTai->StartPtzCommand(slot(), PTZ_DELETE_PRESET, se_PrevPoint->value(), 0);
}
void TSpeedDomeForm::bt_StartScanClick() {
    // The line scan runs between the two point spins; stop sends the same channel and points.
    if (YunTai) YunTai->StartPtzCommand(slot(), PTZ_LINE_SCAN, se_Point_1->value(), se_Point_2->value());
}
void TSpeedDomeForm::bt_StopScanClick() {
    if (YunTai) YunTai->StopPtzCommand(slot(), PTZ_LINE_SCAN, se_Point_1->value(), se_Point_2->value());
}

// ---- cruise list ----

void TSpeedDomeForm::tb_ScanAddClick() {
    // scanAdding_ tells sb_ScanSureClick to append an entry rather than overwrite the current row.
    scanAdding_ = true;
    se_ScanSetPoint->setValue(0);
    se_ScanSetTime->setValue(0);
    pn_ScanSet->show();
    pn_ScanSet->raise();
}

// Editing needs a current row; the panel is preloaded from that row's text.
void TSpeedDomeForm::tb_ScanEditClick() {
    QTreeWidgetItem* item = lv_ScanSet->currentItem();
    if (!item) return;
    scanAdding_ = false;
    se_ScanSetPoint->setValue(item->text(0).toInt());
    se_ScanSetTime->setValue(item->text(1).toInt());
    pn_ScanSet->show();
    pn_ScanSet->raise();
}

// The panel is hidden first, so it closes even when the edit or add below is refused.
void TSpeedDomeForm::sb_ScanSureClick() {
    pn_ScanSet->hide();
    const int preset = se_ScanSetPoint->value();
    const auto hold = static_cast<std::uint32_t>(se_ScanSetTime->value());
    // The blocker keeps setText and the new row from firing lv_ScanSetClick.
    const QSignalBlocker block(lv_ScanSet);
    if (!scanAdding_) {
        QTreeWidgetItem* item = lv_ScanSet->currentItem();
        // The row's index is its entry index. When EditCruise refuses, the row is left unchanged
        // so it still matches the record.
        if (!item || !EditCruise(record(), lv_ScanSet->indexOfTopLevelItem(item), preset, hold)) return;
        item->setText(0, QString::number(preset));
        item->setText(1, QString::number(hold));
        return;
    }
    // A full list takes no more: an item that would never be stored is not shown.
    if (!AddCruise(record(), preset, hold)) {
        warn(QStringLiteral("最多 %1 项").arg(kListEntries), windowTitle());
        return;
    }
    // AddCruise resets the new entry, so Checked is 0 and the new row starts unchecked to match.
    auto* item = new QTreeWidgetItem(lv_ScanSet, {QString::number(preset), QString::number(hold)});
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
}

void TSpeedDomeForm::sb_ScanCancelClick() { pn_ScanSet->hide(); }

// The row is deleted only when the record delete succeeds. Deleting the item removes it from the
// tree, and the rows below shift up just as the entries do.
void TSpeedDomeForm::tb_ScanDelClick() {
    QTreeWidgetItem* item = lv_ScanSet->currentItem();
    if (!item) return;
    const int k = lv_ScanSet->indexOfTopLevelItem(item);
    const QSignalBlocker block(lv_ScanSet);
    if (DeleteCruise(record(), k)) delete item;
}

// Rewrites Checked for every row from its check state, limited to the 366 entries a record holds.
void TSpeedDomeForm::lv_ScanSetClick() {
    TSpeedDomeSet& r = record();
    for (int i = 0, n = std::min(lv_ScanSet->topLevelItemCount(), kListEntries); i < n; ++i)
        r.Cruise[i].Checked = lv_ScanSet->topLevelItem(i)->checkState(0) == Qt::Checked ? 1 : 0;
}

void TSpeedDomeForm::cb_ScanCheckClick() { record().CruiseOn = cb_ScanCheck->isChecked() ? 1 : 0; }

// ---- alarm list ----

void TSpeedDomeForm::tb_AlarmAddClick() {
    // alarmAdding_ plays the same role for sb_AlarmSureClick as scanAdding_ does for the cruise
    // list.
    alarmAdding_ = true;
    se_AlarmSetPoint->setValue(0);
    se_AlarmSetHead->setValue(0);
    pn_AlarmSet->show();
    pn_AlarmSet->raise();
}

void TSpeedDomeForm::tb_AlarmEditClick() {
    QTreeWidgetItem* item = lv_AlarmSet->currentItem();
    if (!item) return;
    alarmAdding_ = false;
    se_AlarmSetPoint->setValue(item->text(0).toInt());
    se_AlarmSetHead->setValue(item->text(1).toInt());
    pn_AlarmSet->show();
    pn_AlarmSet->raise();
}

void TSpeedDomeForm::sb_AlarmSureClick() {
    pn_AlarmSet->hide();
    const int preset = se_AlarmSetPoint->value();
    const auto probe = static_cast<std::uint32_t>(se_AlarmSetHead->value());
    // The row shows what is stored, not what was typed: a probe of 300 shows and stores as 44 (300
    // & 0xFF).
    const QString stored = QString::number(probe & 0xFF);  // the probe is stored as its low byte
    if (!alarmAdding_) {
        QTreeWidgetItem* item = lv_AlarmSet->currentItem();
        // A refused edit leaves the row alone, exactly as in the cruise list.
        if (!item || !EditAlarm(record(), lv_AlarmSet->indexOfTopLevelItem(item), preset, probe)) return;
        item->setText(0, QString::number(preset));
        item->setText(1, stored);
        return;
    }
    if (!AddAlarm(record(), preset, probe)) {
        warn(QStringLiteral("最多 %1 项").arg(kListEntries), windowTitle());
        return;
    }
    // Alarm rows have no check box; their entries carry no checked flag.
    new QTreeWidgetItem(lv_AlarmSet, {QString::number(preset), stored});
}

void TSpeedDomeForm::sp_AlarmCancelClick() { pn_AlarmSet->hide(); }

// No blocker is needed here because the alarm list has no itemChanged handler.
void TSpeedDomeForm::tb_AlarmDelClick() {
    QTreeWidgetItem* item = lv_AlarmSet->currentItem();
    if (!item) return;
    if (DeleteAlarm(record(), lv_AlarmSet->indexOfTopLevelItem(item))) delete item;
}

void TSpeedDomeForm::cb_AlarmCheckClick() { record().AlarmOn = cb_AlarmCheck->isChecked() ? 1 : 0; }

// Writes all 49 slots, not only the selected channel.
bool TSpeedDomeForm::bt_SaveClick() {
    if (Records.Save()) return true;
    warn(QStringLiteral("无法保存 %1").arg(QString::fromStdString(Records.Path())), windowTitle());
    return false;
}

// Hiding keeps the form and its in-memory records for the next showing.
void TSpeedDomeForm::bt_CloseClick() { hide(); }

// Calls the preset of cruise entry `entry` on that channel. Messages with an unknown channel or an
// index past the used entries are ignored.
void TSpeedDomeForm::WMCruiseNext(std::uint32_t channel, std::uint32_t entry) {
    if (channel >= kMaxChannels || !YunTai) return;
    const TSpeedDomeSet& r = Records.Records[channel];
    if (entry >= static_cast<std::uint32_t>(CruiseCount(r))) return;
    YunTai->StartPtzCommand(static_cast<int>(channel), PTZ_CALL_PRESET, r.Cruise[entry].Preset, 0);
}

// Uses the first alarm entry whose stored byte equals probe; a probe above 255 matches no entry.
void TSpeedDomeForm::WMAlarmPreset(std::uint32_t channel, std::uint32_t probe) {
    if (channel >= kMaxChannels || !YunTai) return;
    if (const auto preset = AlarmPreset(Records.Records[channel], probe))
        YunTai->StartPtzCommand(static_cast<int>(channel), PTZ_CALL_PRESET, *preset, 0);
}

// ---- the speed dialog ------------------------------------------------------------------

namespace {

// The speed bytes each bar sets (bar 1..5).
const std::array<std::vector<int>, 5> kBarSpeeds{{{0, 1}, {2, 3}, {6, 7}, {8, 9}, {10}}};

// Finds the record offset listed in kSpeedBytes for a speed byte; when the speed is not listed, it
// falls back to offset 0.
std::size_t recordOffset(int speed) {
    for (const auto& b : kSpeedBytes)
        if (b.Speed == speed) return b.Record;
    return 0;
}

}  // namespace

// With WA_DeleteOnClose off, Button1's close() hides the dialog rather than deleting it.
TYunTaiSpeedForm::TYunTaiSpeedForm(QWidget* owner, TYunTai& yunTai) : QDialog(owner), YunTai(yunTai) {
    setObjectName(QStringLiteral("YunTaiSpeedForm"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    resize(260, 200);
    // labels and fields run in parallel: row i holds label i and scroll bar i+1, placed at y = 12
    // + 30·i.
    const char* labels[5] = {"lblUpAndDown", "Label1", "Label2", "Label3", "Label4"};
    QLabel** fields[5] = {&lblUpAndDown, &Label1, &Label2, &Label3, &Label4};
    for (int i = 0; i < 5; ++i) {
        *fields[i] = make<QLabel>(this, labels[i], {10, 12 + 30 * i, 50, 20});
        auto* bar = make<QScrollBar>(this, ("ScrollBar" + std::to_string(i + 1)).c_str(), {65, 12 + 30 * i, 180, 18});
        bar->setOrientation(Qt::Horizontal);
        bar->setRange(0, 100);
        // i is captured by value, so each bar reports its own 1-based number.
        connect(bar, &QScrollBar::valueChanged, this, [this, i] { ScrollBarChange(i + 1); });
        ScrollBars[static_cast<std::size_t>(i)] = bar;
    }
    Button1 = make<QPushButton>(this, "Button1", {175, 165, 70, 26});
    connect(Button1, &QPushButton::clicked, this, &TYunTaiSpeedForm::Button1Click);
    messages_ = new platform::qt::TopLevelWindow(this);
    connect(messages_, &platform::qt::TopLevelWindow::messageReceived, this,
            [this](quint32 message, quint32 wParam, quint32) {
                if (message == WM_PTZSPEEDREFRESH) WMPtzSpeedRefresh(wParam);
            });
    FormCreate();
    // The bottom-right corner on the video area's bottom-right corner.
    if (owner) {
        // Maps owner point (770, 571) to screen coordinates, then subtracts the frame size so the
        // frame's bottom-right lands there. For example, a 270×230 frame with the corner at (1000,
        // 700) has its top-left at (730, 470).
        const QPoint corner = owner->mapToGlobal(QPoint(770, 571));
        move(corner - QPoint(frameGeometry().width(), frameGeometry().height()));
    }
}

TYunTaiSpeedForm::~TYunTaiSpeedForm() = default;

platform::window::Handle TYunTaiSpeedForm::Handle() const { return messages_ ? messages_->handle() : 0; }

void TYunTaiSpeedForm::FormCreate() {
    setFont(formFont());
    setWindowTitle(caption(65111));
    lblUpAndDown->setText(PtzStr(65039));
    Label1->setText(PtzStr(65008));
    Label2->setText(PtzStr(65009));
    Label3->setText(PtzStr(65010));
    Label4->setText(PtzStr(65030));
    Button1->setText(PtzStr(65130));
}

// Needs both context callbacks, a valid selected channel and an enabled dome entry whose
// description index exists. Each speed byte in the bar's group becomes its maximum × p / 100 with
// integer division: a maximum of 63 at 50 gives 31.
void TYunTaiSpeedForm::ScrollBarChange(int bar) {
    if (bar < 1 || bar > 5 || !YunTai.Context.YunTaiSet || !YunTai.Context.Selected) return;
    const int c = YunTai.Context.Selected();
    const TYunTaiSet& set = *YunTai.Context.YunTaiSet;
    if (c < 0 || c >= kMaxChannels) return;
    const TDomeEntry& entry = set.Domes[static_cast<std::size_t>(c)];
    if (!entry.Enabled || entry.DomeIndex >= set.Records.size()) return;
    const TYunTaiInfo& record = set.Records[entry.DomeIndex];
    const int p = ScrollBars[static_cast<std::size_t>(bar - 1)]->value();
    // Bars 1 to 4 each set two speed bytes; bar 5 sets one.
    for (const int speed : kBarSpeeds[static_cast<std::size_t>(bar - 1)])
        YunTai.Speeds[static_cast<std::size_t>(c)][static_cast<std::size_t>(speed)] =
            static_cast<std::uint8_t>(record[recordOffset(speed)] * p / 100);
}

void TYunTaiSpeedForm::Button1Click() { close(); }

// Does the reverse of ScrollBarChange for one channel, using only the first speed byte of each
// group. A bar whose maximum is 0 keeps its position, which also avoids dividing by zero.
void TYunTaiSpeedForm::WMPtzSpeedRefresh(std::uint32_t channel) {
    if (channel >= kMaxChannels || !YunTai.Context.YunTaiSet) return;
    const TYunTaiSet& set = *YunTai.Context.YunTaiSet;
    const TDomeEntry& entry = set.Domes[channel];
    if (entry.DomeIndex >= set.Records.size()) return;
    const TYunTaiInfo& record = set.Records[entry.DomeIndex];
    for (int bar = 1; bar <= 5; ++bar) {
        const int first = kBarSpeeds[static_cast<std::size_t>(bar - 1)].front();
        const int maximum = record[recordOffset(first)];
        if (maximum == 0) continue;
        const int speed = YunTai.Speeds[channel][static_cast<std::size_t>(first)];
        // Showing the speeds changes none of them.
        QScrollBar* b = ScrollBars[static_cast<std::size_t>(bar - 1)];
        const QSignalBlocker block(b);
        // The percentage is rounded to nearest: speed 31 of maximum 63 gives 49.2, so 49. Setting
        // 50 and refreshing therefore shows 49.
        b->setValue(static_cast<int>(std::nearbyint(double(speed) / maximum * 100.0)));
    }
}

}  // namespace control
