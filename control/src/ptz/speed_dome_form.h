// TSpeedDomeForm: the dome settings window (store, call and delete presets,
// line scan, the cruise and alarm lists of "SDSet.imf"), made hidden at
// start-up and shown by the PTZ panel; TYunTaiSpeedForm: the speed dialog
// (five bars over the selected channel's dome speeds), made for each
// showing and freed when it closes.
#pragma once

#include <QDialog>
#include <QWidget>

#include <functional>
#include <memory>

#include "platform/window.h"
#include "speed_dome_set.h"
#include "yuntai.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QScrollBar;
class QSpinBox;
class QToolButton;
class QTreeWidget;

namespace platform::qt {
class TopLevelWindow;
}

namespace control {

inline constexpr std::uint32_t WM_CRUISENEXT = 1033;
inline constexpr std::uint32_t WM_ALARMPRESET = 1034;
inline constexpr std::uint32_t WM_PTZSPEEDREFRESH = 1045;

// The PTZ windows' texts by their string numbers.
QString PtzStr(int number);

class TSpeedDomeForm final : public QWidget {
    Q_OBJECT
public:
    // Reads installDir + "SDSet\SDSet.imf"; commands go through yunTai.
    TSpeedDomeForm(TYunTai* yunTai, const std::string& installDir);
    ~TSpeedDomeForm() override;

    platform::window::Handle Handle() const;

    void FormCreate();
    void FormShow();
    void cb_ChannelChange();
    void bt_PrevPointClick();
    void bt_CallPrevPointClick();
    void bt_DelPrevPointClick();
    void bt_StartScanClick();
    void bt_StopScanClick();
    void tb_ScanAddClick();
    void tb_ScanEditClick();
    void tb_ScanDelClick();
    void sb_ScanSureClick();
    void sb_ScanCancelClick();
    void lv_ScanSetClick();
    void cb_ScanCheckClick();
    void tb_AlarmAddClick();
    void tb_AlarmEditClick();
    void tb_AlarmDelClick();
    void sb_AlarmSureClick();
    void sp_AlarmCancelClick();
    void cb_AlarmCheckClick();
    // False, and a warning box, when the file was not written (the old one stays).
    bool bt_SaveClick();
    void bt_CloseClick();
    void WMCruiseNext(std::uint32_t channel, std::uint32_t entry);
    void WMAlarmPreset(std::uint32_t channel, std::uint32_t probe);

    TYunTai* YunTai;
    TSpeedDomeRecords Records;

    QLabel *Label1, *Label2, *Label3, *Label4, *Label5, *Label6;
    QComboBox* cb_Channel;
    QSpinBox *se_PrevPoint, *se_Point_1, *se_Point_2;
    QPushButton *bt_PrevPoint, *bt_CallPrevPoint, *bt_DelPrevPoint, *bt_StartScan, *bt_StopScan, *bt_Save,
        *bt_Close;
    QTreeWidget *lv_ScanSet, *lv_AlarmSet;
    QToolButton *tb_ScanAdd, *tb_ScanDel, *tb_ScanEdit, *tb_AlarmAdd, *tb_AlarmDel, *tb_AlarmEdit;
    QCheckBox *cb_ScanCheck, *cb_AlarmCheck;
    QFrame *pn_ScanSet, *pn_AlarmSet;
    QSpinBox *se_ScanSetPoint, *se_ScanSetTime, *se_AlarmSetPoint, *se_AlarmSetHead;
    QPushButton *sb_ScanSure, *sb_ScanCancel, *sb_AlarmSure, *sp_AlarmCancel;

protected:
    void showEvent(QShowEvent* event) override;

private:
    int slot() const;
    TSpeedDomeSet& record();
    bool scanAdding_ = true;
    bool alarmAdding_ = true;
    platform::qt::TopLevelWindow* messages_ = nullptr;
};

class TYunTaiSpeedForm final : public QDialog {
    Q_OBJECT
public:
    // Over the panel's speeds and the dome descriptions; placed with its
    // bottom-right corner at the video area's (770, 571) of owner.
    TYunTaiSpeedForm(QWidget* owner, TYunTai& yunTai);
    ~TYunTaiSpeedForm() override;

    platform::window::Handle Handle() const;

    void FormCreate();
    void ScrollBarChange(int bar);  // bar 1..5
    void Button1Click();
    void WMPtzSpeedRefresh(std::uint32_t channel);

    TYunTai& YunTai;
    std::array<QScrollBar*, 5> ScrollBars{};
    QLabel *lblUpAndDown, *Label1, *Label2, *Label3, *Label4;
    QPushButton* Button1;

private:
    platform::qt::TopLevelWindow* messages_ = nullptr;
};

}  // namespace control
