// TReplayForm: the replay window. Searches a recording server's recordings
// by channel, type and time, plays up to 16 of them at once in a split
// area, controls each play window, takes snapshots into the recording
// folders and downloads a recording to a file. Made by the main form on
// each opening (RemoteMode 2) and shown modally.
#pragma once

#include <QDialog>
#include <QFont>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/window.h"
#include "replay.h"

class QCheckBox;
class QDateEdit;
class QComboBox;
class QFrame;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSlider;
class QStatusBar;
class QTimer;
class QToolBar;
class QToolButton;
class QTimeEdit;
class QTreeWidget;
class QWidget;

namespace platform::qt {
class WindowWidget;
}

namespace control {

class TReplayPlayWindow;

// One play window's state.
struct TPlayChannelInfo {
    std::int32_t Handle = -1;  // player handle; -1 none
    std::string FileName;      // the server's name, code page 936
    platform::window::Handle WindowHandle = 0;
    std::int32_t State = -1;   // -1 idle, 1 playing, 2 paused, 4 frame, 5 slow, 6 fast
    std::int32_t SpeedLevel = -1;
    std::int32_t FrameDirection = 0;
};

// The replay window's font: the face "宋体" with 12-pixel characters (a
// CJK face of the system stands in where it is missing), in the system's
// window-text colour.
QFont CreateTextFont();

// Messages the window posts to itself.
constexpr std::uint32_t WM_FILELISTREFRESH = 6024;

class TReplayForm : public QDialog {
    Q_OBJECT

public:
    explicit TReplayForm(QWidget* parent = nullptr);
    ~TReplayForm() override;

    int RemoteMode = 0;

    // The save dialog: the chosen name and the filter's index (0 the
    // recordings' filter); false when cancelled. Tests replace it.
    std::function<bool(QString& name, int& filter)> CutSaveDialog;

    // What the window shows and holds, for its tests.
    platform::window::Handle NotifyHandle() const;
    const TPlayChannelInfo& Channel(int i) const { return channels_[i]; }
    int Selected() const { return selected_; }
    int LaidOut() const { return static_cast<int>(layout_.size()); }
    QWidget* PlayWindow(int i) const;
    QString StatusText(int panel) const;
    bool Downloading() const { return downloading_; }

    // Controls by their names.
    QComboBox* ComboBox_Remote_IP = nullptr;
    QLineEdit* SpinEdit_Remote_Port = nullptr;
    QLineEdit* Edit_UserName = nullptr;
    QLineEdit* Edit_Password = nullptr;
    QPushButton* Button_Connect = nullptr;
    QListWidget* CheckListBox_Channel = nullptr;
    QPushButton* Button_SelectChannel = nullptr;
    QListWidget* CheckListBox_FileType = nullptr;
    QPushButton* Button_SelectAllFileType = nullptr;
    QDateEdit* DateTimePicker_StartDate = nullptr;
    QTimeEdit* DateTimePicker_StartTime = nullptr;
    QDateEdit* DateTimePicker_EndDate = nullptr;
    QTimeEdit* DateTimePicker_EndTime = nullptr;
    QTreeWidget* ListView_ReplayFile = nullptr;
    QPushButton* Button_SelectAllFile = nullptr;
    QPushButton* Button_SelectNoneFile = nullptr;
    QToolButton* TooButton_Play = nullptr;
    QToolButton* TooButton_Pause = nullptr;
    QToolButton* TooButton_Stop = nullptr;
    QToolButton* TooButton_StopAll = nullptr;
    QToolButton* TooButton_Frame = nullptr;
    QToolButton* TooButton_Slow = nullptr;
    QToolButton* TooButton_Fast = nullptr;
    QToolButton* TooButton_CaptureBmp = nullptr;
    QToolButton* TooButton_Sound = nullptr;
    QSlider* TrackBar_Volume = nullptr;
    QToolButton* ToolButton_FullScreen = nullptr;
    QToolButton* ToolButton_Save = nullptr;
    QToolButton* TooButton_Exit = nullptr;
    QProgressBar* DownLoadProgressBar = nullptr;
    QLabel* ShowInfoPanel = nullptr;
    QTimer* PlayTimer = nullptr;

    // Handlers by their published names.
    void Button_ConnectClick();
    void ChannelTypeTime_Change();
    void Button_SelectChannelClick();
    void Button_SelectAllFileTypeClick();
    void Button_SelectNoneFileClick(int tag);
    void ListView_ReplayFileDblClick();
    void TooButton_PlayClick();
    void TooButton_PauseClick();
    void TooButton_StopClick();
    void TooButton_StopAllClick();
    void TooButton_FrameClick();
    void TooButton_SlowClick();
    void TooButton_FastClick();
    void TooButton_CaptureBmpClick();
    void TooButton_SoundClick();
    void TrackBar_VolumeChange();
    void ToolButton_FullScreenClick();
    void ToolButton_SaveClick();
    void TooButton_ExitClick();
    void PlayTimerTimer();
    void SpinEdit_Remote_PortExit();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;

private:
    void FormCreate();
    void FormShow();
    void OnMessage(quint32 message, quint32 wParam, quint32 lParam);
    void OnSearchResult(std::int32_t wParam, std::int32_t lParam);
    void OnFileListRefresh(std::int32_t wParam, std::int32_t lParam);
    void FitResultColumns();
    void OnRemoteStream(std::int32_t wParam, std::int32_t lParam);
    void OnDownloadProgress(std::int32_t wParam, std::int32_t lParam);
    void LayoutWindows(int n);
    void SelectWindow(int index, bool framed);
    void ToolbarIdle();
    void StartStream(int i);
    void StopWindow(int i);
    void EndDownload();
    void PlayWindowClick(int i);
    void PlayWindowDblClick(int i);
    void PlayWindowMouseUp(int i, bool right);
    void ShowInfo(const std::string& key);
    bool SoundOn() const;
    void Post(std::uint32_t message, std::uint32_t wParam, std::uint32_t lParam);
    void StopEverything();
    void NewSearchNotify();

    platform::qt::WindowWidget* notify_ = nullptr;
    // The current search's messages come here; a new search (or closing)
    // cuts the old one off, so that what an earlier search posted and is
    // not yet handled never shows.
    platform::qt::WindowWidget* searchNotify_ = nullptr;
    QWidget* Panel_Replay = nullptr;
    QWidget* Panel_Control = nullptr;
    QWidget* Panel_Choose = nullptr;
    QStatusBar* StatusBar_Play = nullptr;
    QGridLayout* connectGrid_ = nullptr;
    std::array<QLabel*, 8> panels_{};
    std::array<TReplayPlayWindow*, 16> windows_{};
    std::array<QFrame*, 4> frames_{};
    std::array<TPlayChannelInfo, 16> channels_{};
    std::array<std::unique_ptr<TClientCommThread>, 16> streamWorkers_;
    std::array<bool, 16> stopped_{};
    std::unique_ptr<TClientCommThread> searchWorker_;
    std::unique_ptr<TClientCommThread> downloadWorker_;
    std::vector<platform::window::Rect> layout_;
    platform::window::Rect area_;
    TRemoteCaptureFileInfo connectInfo_;
    int selected_ = 0;
    bool stopAllDone_ = false;
    bool playFromList_ = false;
    bool downloading_ = false;
    bool soundOff_ = true;  // the sound button shows image 15
    bool stoppedAll_ = false;
    // What the window grew by for the download bar (0 when it started in
    // full screen): taken back from the window, or from the saved bounds
    // when the download ends in full screen.
    int barGrowth_ = 0;
    QRect savedBounds_;
    QSize savedArea_;
};

}  // namespace control
