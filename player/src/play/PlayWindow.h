// TPlayWindow: one video window of the player, a black panel inside the play
// container bound to one playback port. The playback library draws into it
// and posts to it through its handle (platform::qt::WindowWidget). It owns
// its records, opens one at a time, plays, pauses, steps, changes speed,
// seeks and takes snapshots. Every call into the library goes through the
// PF_ wrappers; everything here runs on the GUI thread.
//
// Going on across a file change in lock-step (Check=1): the play timer opens
// a window's next recording (the one that follows its recording back to
// back) on the window's other port (its number + kAheadPortOffset) some
// kOpenAheadMs before its recording ends, and starts its play there without
// a window, on a thread of its own, 600 ms before its file's last picture is
// due (the library's start of play waits 100 ms; a port started without a
// window decodes and shows nothing). At the file's end the window goes on
// into it at once, from the key frame at its time (R26_SetFilePos) when the
// two files' pictures overlap (a recording's pictures run into the next
// one's first second when its length counts whole seconds), and its
// lock-step step goes on: no play from the play time, no seek, no barrier
// round lost. A window that cannot go on so stops at its end and the play
// timer starts its next recording.
#pragma once

#include <QPointer>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datetime.h"
#include "PlaySync.h"
#include "layout.h"
#include "platform/window_widget.h"
#include "record_list.h"

class TPlayContainer;
class TThreadPlayWindow;

namespace kestrel {

inline constexpr std::uint32_t WM_EXITFULLSCREEN = 0x403;
inline constexpr std::uint32_t WM_WINDOWSELECTED = 0x404;
inline constexpr std::uint32_t WM_WATERMARKFAILED = 0x407;
// Posted by the library's thread to a play window whose snapshot could not
// be written: wParam the port.
inline constexpr std::uint32_t WM_SNAPSHOTFAILED = 0x408;
// Posted to the main window by another program: wParam the index of a play
// window in the container's list, to play at the main window's play time.
inline constexpr std::uint32_t WM_SEEKWINDOW = 0x590;
// How long before its record's end a lock-step window opens its next one.
inline constexpr std::uint32_t kOpenAheadMs = 3000;
// A window's other port (for the record opened ahead) lies this far above
// its number.
inline constexpr int kAheadPortOffset = 64;

// The clip marks of the open file (cut by the main window).
struct TCaptureInfo {
    std::string FileName;
    std::int32_t SelStart = 0, SelEnd = 0;
    std::int32_t BeginFrame = 0, EndFrame = 0;  // BeginFrame 0: no clip
    std::int32_t BeginTime = 0, EndTime = 0;
};

// The snapshot side that runs on the library's play thread: a request per
// port, taken whole by the first picture that arrives.
struct SnapshotRequest {
    int Channel = 1;
    std::string Server;  // the server folder chosen on the GUI thread; empty: none
    bool HasServer = false;
    platform::window::Handle Notify = 0;  // told by WM_SNAPSHOTFAILED when the write fails
};
// Why a snapshot was not written (the library leaves no file behind).
enum class SnapshotFailure : int { FolderFailed = 1, NotWritable, DiskFull, WriteFailed };
// The reason of a failed write of `bytes` bytes to `path` ("C:\..."),
// judged from its folder and the free space there.
SnapshotFailure WhySnapshotFailed(const std::string& path, std::int64_t bytes);
// Registers a request for `port` and the display callback that serves it.
void StartSnapshotRequest(std::int32_t port, SnapshotRequest request);
// Withdraws the request and the callback.
void StopSnapshotRequest(std::int32_t port);
bool SnapshotRequested(std::int32_t port);
// A request still waiting for its picture moves to another port.
void MoveSnapshotRequest(std::int32_t from, std::int32_t to);
// The display callback (library thread): takes the port's request, writes
// the picture as a BMP under a fresh replay-snapshot name and unregisters.
void SnapshotCallback(std::int32_t port, const std::uint8_t* picture, std::int32_t size, std::int32_t width,
                      std::int32_t height, std::uint32_t time, std::int32_t type, std::int32_t reserved);
// Where the snapshot of `port`'s last request went ("C:\..." path), empty
// until it has landed.
std::string LastSnapshotPath(std::int32_t port);

}  // namespace kestrel

class TPlayWindow : public platform::qt::WindowWidget, public kestrel::SyncWindow {
    Q_OBJECT

public:
    TPlayWindow(TPlayContainer* container, int number);
    ~TPlayWindow() override;

    // Fields.
    bool FileMode = false;
    int WindowNo = 0;
    int Port = 0;
    int Channel = -1;
    kestrel::TLayoutArea Cell{};
    bool Maximized = false;
    platform::window::Handle NotifyWnd = 0;
    bool SyncMode = false;
    bool IndexReady = false;
    bool HasNextRecord = false;
    kestrel::TDateTime NextRecordBegin = 0;
    bool ContinuousPlay = false;
    kestrel::TRecordList Records;
    int RecordIndex = -1;
    kestrel::TFileInfo CurrentRecord;
    kestrel::TDateTime CurrentBegin = 0;
    std::int64_t FileTimeMs = 0;
    std::int64_t TimeOffsetMs = 0;
    std::int64_t TotalFrames = 0;
    bool FileOpened = false;
    bool Playing = false;
    bool Paused = false;
    int SpeedStep = 0;
    bool SoundOn = false;
    std::uint16_t Volume = 50000;
    bool HighQuality = false;
    kestrel::TCaptureInfo Clip;
    bool WatermarkReported = false;
    int OpeningIndex = -1;

    TPlayContainer* Container() const { return container_; }
    TThreadPlayWindow* SyncThread() const { return syncThread_.get(); }
    bool SnapshotPending() const;

    // Operations (GUI thread).
    void SetChannel(int channel) { Channel = channel; }
    void SetNotifyWnd(platform::window::Handle wnd) { NotifyWnd = wnd; }
    void SetCell(const kestrel::TLayoutArea& cell) { Cell = cell; }
    void SetRecords(const kestrel::TRecordList& records) { Records.Items = records.Items; }
    int IndexOfRecordAt(kestrel::TDateTime t) const;
    int FindNextRecord(kestrel::TDateTime t, kestrel::TDateTime& begin) const;
    void UpdateNextRecord(kestrel::TDateTime t);
    bool OpenRecord(int index);
    bool CloseRecord();
    bool Play(bool resume, kestrel::TDateTime t);
    // Play (resume, t) of every window, in order; the library's starts of
    // play run at once, so that none waits for the others'. The results in
    // the windows' order.
    static std::vector<char> PlayTogether(const std::vector<TPlayWindow*>& windows, bool resume,
                                          kestrel::TDateTime t);
    bool Pause(bool flag);
    bool Stop();
    bool Slower();
    bool Faster();
    bool GoToStart();
    bool GoToEnd();
    bool StepForward();
    bool StepBack();
    bool OpenSound();
    bool CloseSound();
    bool SetVolume(std::uint16_t volume);
    std::int64_t GetFileTimeMs() const;
    std::int64_t GetTotalFrames() const;
    std::int32_t GetHeadLength() const;
    double GetPlayPos() const;
    std::int64_t GetPlayedTime() const;
    std::int64_t GetCurrentFrame() const;
    bool SetPlayPos(double pos);
    bool SetPlayedTime(std::int64_t ms);
    bool GetPlayTime(kestrel::TDateTime& t) const;
    std::int64_t KeyFrameFilePosByFrame(std::int64_t frame) const;
    std::int64_t KeyFrameFilePosByTime(std::int64_t ms) const;
    // The first key frame after the picture of a frame number (as
    // GetCurrentFrame counts) or of a played time; -1 when none follows.
    std::int64_t NextKeyFrameFilePosByFrame(std::int64_t frame) const;
    std::int64_t NextKeyFrameFilePosByTime(std::int64_t ms) const;
    std::string LastErrorText() const;
    bool RefreshFrame();
    bool SetHighQuality(bool flag);
    void Maximize();
    void ShowInCell();
    void ClearClip();
    // Takes the channel of the open file and the server folder now, on the
    // GUI thread. A paused window's picture on display is written at once;
    // otherwise the next picture, by the library's thread. A snapshot of a
    // second that has one already gets a name of its own (" (2)", ...).
    void StartSnapshot(const std::string* server = nullptr);
    void StopSnapshot();
    // The replay-snapshot path of the open file's channel, stamped now.
    std::string SnapshotFileName(const std::string* server = nullptr) const;
    bool GetPictureSize(std::int32_t& width, std::int32_t& height) const;
    bool SetDisplayRegion(std::uint32_t region, const std::int32_t rect[4], bool enable,
                          platform::window::Handle target);
    bool SeekToTime(kestrel::TDateTime t);
    void SeekToTimeAsync(kestrel::TDateTime t);
    bool SyncHeld() const;
    // True (once) when a speed change took the window out of lock-step
    // while it played in it.
    bool TakeSpeedRejoin();
    // Hidden by Play until its seek puts the picture at the play time.
    bool AwaitingSeek() const { return awaitingSeek_; }
    // Time mode, in lock-step play: once play time t lies within
    // kOpenAheadMs (at the window's speed) of the open record's end, the
    // record that follows it back to back is opened on the window's other
    // port and its play started there without a picture, off the GUI thread.
    // At the open file's end the window goes on into it at once, at its
    // picture time: no stand at the end, no start of play from a time for
    // the others, no wait in the library's start of play. Nothing otherwise.
    void OpenNextAhead(kestrel::TDateTime t);
    // The record opened ahead (-1 when none).
    int RecordOpenedAhead() const;

    // Lock-step play (the window's lock-step thread, on the GUI thread).
    // The window's time: ms of the day count of its picture in time mode,
    // its played ms in file mode; -1 when it does not play.
    std::int64_t SyncTimeMs() const override;
    // Time mode: the windows meet at common seconds of the day.
    bool SyncCommon() const override { return !FileMode; }
    // Played ms per ms at the window's speed.
    double SyncRate() const override;
    // Plays on (at its speed) or pauses, without leaving lock-step.
    bool SyncRun(bool run) override;
    // Paused at `ms` (as SyncTimeMs counts) by a seek to the first picture
    // there, and shown; `wait` when the index is not ready yet (unless
    // `force`). `joins`: the barrier's seek of a window that missed it to the
    // common second ms, which leaves a window already in that second where
    // it stands; sent past its file's last picture, the window ends as at its
    // file's end. The window's time after it; -1 when it does not play.
    std::int64_t SyncSeek(std::int64_t ms, bool force, bool& wait, bool joins = false) override;

    // The handler of every message posted to the window.
    void WndProc(quint32 message, quint32 wParam, quint32 lParam);

signals:
    // A record was dropped or deleted from Records (the main window may
    // redraw its lists).
    void RecordsChanged();
    // A snapshot asked of this window was not written (no file is left):
    // its path ("C:\...") and a SnapshotFailure.
    void SnapshotFailed(const QString& path, int why);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool OpenRecordFile(int index);
    // Play's steps before the library's start of play: false when Play ends
    // there (with `result`), true when the start is to follow.
    bool BeginPlay(bool resume, kestrel::TDateTime t, bool& result);
    // Play's steps after the library's start (`started`: its result).
    bool FinishPlay(bool started);
    void EnterClosedState();
    void HoldSync();
    void LeaveStepForSpeed();
    void ResumeSync();
    void OnFileEnd();
    // The open file's end in lock-step: the window plays on in the record
    // opened ahead; false (nothing changed) when it cannot.
    bool GoOnIntoNextAhead();
    void DropNextAhead();
    // Stop's steps; `toStart`: with its seek to the file's start (which
    // shows the file's first picture).
    bool StopPlay(bool toStart);
    void MarkQueuedFileEndsStale();
    // A seek the library refused with an error: its debug line; false when
    // the library told of no error.
    bool ReportSeekError() const;
    void OnWatermarkFailed(quint32 port);
    void OnSnapshotFailed(quint32 port);
    bool NeedsOpen() const { return FileOpened; }
    bool NeedsPlay() const { return FileOpened && Playing; }
    // In lock-step play: its thread takes part in the barrier.
    bool InLockStep() const;
    void ShowAfterSeek();

    TPlayContainer* container_;
    std::unique_ptr<TThreadPlayWindow> syncThread_;
    // Play is taking the container's shared speed step (no hold meanwhile).
    bool takingSharedSpeed_ = false;
    // Taken out of lock-step by a speed change while the barrier had it
    // paused: that pause is the barrier's, and the rejoin plays it on.
    bool speedLeftStep_ = false;
    // Marks of a stop or close still queued behind the library's file ends:
    // while one is, the ends queued before it are an earlier play's.
    int staleFileEndMarks_ = 0;
    bool awaitingSeek_ = false;
    bool playWasHidden_ = false;  // hidden before Play hid it for its seek
    struct NextAhead;
    std::unique_ptr<NextAhead> ahead_;
};
