// TLocalReplayForm: Kestrel's main window, borderless and as large as the
// screen: the calendar and buttons on the right, the play area with its
// status line and the time and file pages below it.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui_LocalReplayForm.h"
#include "record_list.h"
#include "search.h"
#include "search_date.h"

class QFileDialog;
class QTimer;
class TVolume;
class TPlayWindow;
class TPlayContainer;
class TZoomForm;
class TAreaRect;
class TClipCutController;
class TSnapshotController;
namespace platform::qt {
class TopLevelWindow;
}

// What the status line shows of a play window.
struct StatusOfWindow {
    int number = 0;
    int channel = -1;
    int speedStep = 0;
    bool playing = false;
    int frame = 0;
};
struct StatusTexts {
    QString windowIndex, channelNum, status, currentFrame;
    bool statusChanged = true;  // false: the label keeps its text
};
// The status line's texts for one window (UpdateStatusLabels).
StatusTexts StatusTextsOf(const StatusOfWindow& w);

class TLocalReplayForm : public QWidget, public Ui::LocalReplayForm {
    Q_OBJECT

public:
    // Runs FormCreate.
    explicit TLocalReplayForm(QWidget* parent = nullptr);
    ~TLocalReplayForm() override;

    // The screen the form fills; tests set another one.
    static QSize ScreenSize();
    static void SetScreenSizeForTests(QSize size);

    void FormCreate();
    void FormShow();
    void FormClose();
    void LoadLanguageTexts();
    void ShowInfo(const QString& text, const QString& caption = {});
    void ReadWaitTime();
    void NotifyMainProgram();
    void StretchSkinImages();
    void ComputePlayArea();
    void UpdateStatusLabels();
    void RefreshDayRecords();
    void HideYearMonthEdits();

    // Time mode: the hour and minute grids, the assignment of ticked
    // channels to play windows and play at PlayTime.
    void ScrollTimeGrid();
    bool AssignChannelsToWindows();
    bool PlayAtTime(bool resume);
    void MoveTimeCursor(bool force);
    void PlayTimerTimer();
    void ScrollTimerTimer();
    void WMWindowSelected();
    void WMExitFullScreen();
    void WMSeekWindow(quint32 index);
    // The grids' cells (viewport pixels; width without the grid line after
    // the cell) and the cell under a point ({-1, -1} outside every cell).
    QRect HourCellRect(int col, int row) const;
    QRect MinCellRect(int col, int row) const;
    QPoint HourCellAt(QPoint p) const;
    QPoint MinCellAt(QPoint p) const;
    // Columns wholly shown right of the fixed ones, and the first of them.
    int HourVisibleCols() const;
    int MinVisibleCols() const;
    int HourLeftCol = 1;
    int MinLeftCol = 0;
    int HourTopRow() const;
    void DG_HourDrawCell(QPainter* painter, int col, int row, QRect rect);
    void DG_MinDrawCell(QPainter* painter, int col, int row, QRect rect);
    void DG_HourMouseDown(Qt::MouseButton button, QPoint p);
    void DG_HourMouseUp(Qt::MouseButton button, QPoint p);
    void DG_MinMouseDown(Qt::MouseButton button, QPoint p);
    void DG_MinMouseUp(Qt::MouseButton button, QPoint p);

    // The design pictures of the skin (generated; their content is free).
    static QImage DesignPicture(const QString& name);

    // Fields of the form.
    bool SelectAllToggle = false;
    std::vector<bool> ChannelChecked;
    int CurrentRow = 0;
    int SelYear = 0, SelMonth = 0, SelDay = 0;
    int TodayYear = 0, TodayMonth = 0, TodayDay = 0;
    kestrel::TDateTime ServerListDay = -1;
    int HourCursorCol = 0, HourCursorX = 0;
    int MinuteCursorCol = 0, MinuteCursorX = 0;
    int ScrollDirection = 0;
    kestrel::TDateTime PlayTime = 0;
    std::vector<std::string> ServerFolders;
    std::vector<std::unique_ptr<kestrel::TRecordList>> ChannelRecords;
    TPlayWindow* SelectedWindow = nullptr;
    bool ZoomShown = false;
    bool SoundOn = false;
    std::unique_ptr<kestrel::TSearch> Search;
    std::unique_ptr<kestrel::TSearchDate> SearchDate;
    std::unique_ptr<TVolume> WaveVolume;
    QRect PlayAreaRect{11, 19, 731, 581};
    // The play windows' container, the zoom window and its rubber band.
    std::unique_ptr<TPlayContainer> Container;
    std::unique_ptr<TZoomForm> ZoomForm;
    std::unique_ptr<TAreaRect> ZoomAreaRect;

    // Non-visual parts of the form: the time-mode timers (500 ms, off at
    // first), the file dialogs of file mode and the picture lists (tool
    // bar; hour-grid check marks 0 off, 1 on; file-list icons).
    QTimer* PlayTimer = nullptr;
    QTimer* ScrollTimer = nullptr;
    QFileDialog* od_File = nullptr;
    QFileDialog* sd_File = nullptr;
    std::vector<QPixmap> ImageList1;
    std::vector<QPixmap> ImgList_TimeBar;
    std::vector<QPixmap> ImgList_FileType;
    // Once FormClose has run.
    bool Closed() const { return closed_; }
    platform::qt::TopLevelWindow* Registration() const { return registration_; }

public slots:
    void ImgBtn_ExitClick();
    void ImgBtn_ChangeModeClick();
    void VolumeBarChanged(int position);
    void ImgBtn_ImgInImgClick();
    void ImgBtn_BurnCDClick();
    void ImgBtn_SoundOpenClick();
    void ImgBtn_SoundCloseClick();
    void FormPaint();
    void MyCalendarChange();
    void ImgBtn_MonthBackClick();
    void ImgBtn_MonthNextClick();
    void lb_YearClick();
    void lb_MonthClick();
    void lb_DayClick();
    void pn_CalendarClick();
    void ud_YearClick(bool up);
    void ud_MonthClick(bool up);
    void cb_NormalClick();
    void cb_AlarmClick();
    void cbx_ServerChange();
    void ImgBtn_HourBackMouseDown();
    void ImgBtn_HourNextMouseDown();
    void ImgBtn_MinBackMouseDown();
    void ImgBtn_MinNextMouseDown();
    void ImgBtn_ScrollMouseUp();
    void ImgBtn_PlayClick();
    void ImgBtn_PauseClick();
    void ImgBtn_StopClick();
    void ImgBtn_SlowClick();
    void ImgBtn_FastClick();
    void ImgBtn_BackFrameClick();
    void ImgBtn_NextFrameClick();
    void ImgBtn_PlayEndClick();
    void ImgBtn_PlayBeginClick();
    void ImgBtn_FullScreenClick();

public:
    // File mode (FileMode.cpp): the file list, play of ticked files through
    // the hidden tool buttons' handlers, the position bar and the backup.
    void FillFileList();
    int CompareFileListItems(QTreeWidgetItem* a, QTreeWidgetItem* b, int column) const;
    int CompareFileListColumns(QTreeWidgetItem* a, QTreeWidgetItem* b, int column) const {
        return CompareFileListItems(a, b, column);
    }
    void SortFileList(int column);
    bool AssignFilesToWindows();
    void UpdatePlayButtons(TPlayWindow* w);
    bool IsFileListed(const std::string& path) const;
    // The full path an item stands for (its hidden last value), as bytes.
    static std::string ItemPath(const QTreeWidgetItem* item);
    // The bytes of a file's name as the toolkit gave it (decoded); none
    // when no file, or more than one, answers to it.
    static std::optional<std::string> NativeFileName(const QString& chosen);
    // True when a listed file whose path decodes to `chosen` is gone.
    bool ListedAndGone(const QString& chosen) const;
    // The backup's save dialog: preset with a file's folder and name, and
    // its choice, a drive path typed into it kept as such.
    void PresetSaveDialog(const QString& preset);
    std::optional<QString> SaveDialogChoice() const;
    void tb_PlayClick();
    void tb_PauseClick();
    void tb_StopClick();
    void tb_PlayBeginClick();
    void tb_PlayEndClick();
    void tb_OneByOneBackClick();
    void tb_OneByOneForwardClick();
    void tb_SlowClick();
    void tb_FastClick();
    void tb_OpenFileClick();
    void tb_SaveFileClick();
    void lv_ReplayFileListColumnClick(int column);
    void lv_ReplayFileListDblClick();
    void clb_ChannelClickCheck();
    void dtp_btChange();
    void dtp_etChange();
    void btn_SelectAllChannelClick();
    void btn_SelectNoneChannelClick();
    void btn_InvertChannelClick();
    void btn_SelectAllFileClick();
    void btn_SelectNoneFileClick();
    void btn_InvertFileClick();
    void btn_ClearFileClick();
    void tbx_PlayPosMouseDown();
    void tbx_PlayPosChange();
    void tbx_PlayPosMouseUp();
    void FilePlayTimerTimer();
    // The bar's clip selection (the marks of the selected window).
    void SetPlayPosSelection(int start, int end);
    int PlayPosSelStart() const { return selStart_; }
    int PlayPosSelEnd() const { return selEnd_; }
    int PlayPosTag = 0;  // 1 while the user drags the bar
    bool BackupRunning() const { return backupRunning_; }

    // The modes' controllers, made with the window: clip marks and the
    // cut (ClipCut.h), snapshots and their browser (Snapshots.h).
    std::unique_ptr<TClipCutController> ClipCut;
    std::unique_ptr<TSnapshotController> Snapshots;

    // The dialogs file mode and the cut ask (tests answer them): the files
    // to open (none: cancelled), the backup target (none: cancelled), an
    // OK/Cancel question, the drive of a cut (none: cancelled).
    std::function<QStringList()> ChooseOpenFiles;
    std::function<std::optional<QString>(const QString& preset)> ChooseSaveFile;
    std::function<bool(const QString& text, const QString& caption)> AskOkCancel;
    std::function<std::optional<char>()> ChooseCutDrive;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The whole-file cut copies with the backup's panel.
    friend class TClipCutController;

    void MyCalendarDrawCell(QPainter* painter, int col, int row, QRect rect, int state);
    void MyCalendarMouseUp(Qt::MouseButton button, QPoint pos);
    void ArrangePanels();
    void SetupFileMode();
    void ArrangeBottomPages();
    void StopFileWork();
    void PositionBarFollowsFile(TPlayWindow* w);
    // A failed copy (not one cancelled) shows text failedText and the reason.
    bool CopyWithPanel(const std::string& source, const std::string& target, int failedText);
    // The refusals both modes' plays share, of `count` ticked entries: none
    // (text `noneText`), more than 32; and of the `windows` they will fill:
    // more than the kMaxLayoutAreas the container lays out. True when refused; the
    // reason is shown.
    bool RefusePlayCount(std::size_t count, int noneText, std::size_t windows);
    // Lays the windows out; false, the layout error shown, when it cannot.
    bool ArrangePlayWindows();
    void MakeImageLists();
    void LoadButtonPictures();
    void SetupTimeGrids();
    void PaintTimeGrid(QTableWidget* grid);
    void ShowCurrentTime();
    void ShowMinuteColumn(int minute);
    void MovePlayToTime();
    void OpenSelectedSound();
    void PositionBarFollows(TPlayWindow* w);
    void TakeSharedSpeed(const std::vector<TPlayWindow*>& list, int change);
    bool TimeModePlaying() const;
    // Steps the calendar's month or year without picking a day.
    template <class F>
    void StepCalendar(F&& step);

    platform::qt::TopLevelWindow* registration_ = nullptr;
    bool shown_ = false;
    bool closed_ = false;
    bool closePending_ = false;
    bool stepping_ = false;
    QImage designBack_, designRight_, designBottom_;
    int selStart_ = 0, selEnd_ = 0;
    QWidget* selBand_ = nullptr;
    bool backupRunning_ = false;
    bool backupCancel_ = false;
    std::vector<int> sortImages_ = std::vector<int>(6, -1);
};
