#include "PlayWindow.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScopedValueRollback>

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "PlayContainer.h"
#include "PlaySync.h"
#include "U_PlayFun.h"
#include "file_mode.h"
#include "globals.h"
#include "record_names.h"
#include "play_window_rules.h"
#include "platform/clock.h"
#include "platform/dialog.h"
#include "platform/drives.h"

namespace kestrel {

namespace {

// One request per port, taken whole by the play thread that serves it.
std::mutex snapshotMutex;
std::map<std::int32_t, SnapshotRequest> snapshotRequests;
std::map<std::int32_t, std::string> snapshotPaths;
// Names chosen for snapshots being written now (any port, any thread).
std::set<std::string> snapshotNamesInUse;
// A port's last snapshot that could not be written, until its window has
// told the user.
std::map<std::int32_t, std::pair<std::string, SnapshotFailure>> snapshotFailures;

// Takes the port's request and unregisters the callback in one step, so that
// a request made meanwhile keeps its callback.
std::optional<SnapshotRequest> TakeSnapshotRequest(std::int32_t port) {
    std::lock_guard lock(snapshotMutex);
    auto it = snapshotRequests.find(port);
    if (it == snapshotRequests.end()) return std::nullopt;
    SnapshotRequest r = std::move(it->second);
    snapshotRequests.erase(it);
    ZR_PLAY_SetDisplayCallBack(port, nullptr);
    return r;
}

// The replay-snapshot name of this second, or, when a snapshot of that name
// exists or is being written, the next free one as cuts take it: every
// snapshot is kept. Held until ReleaseSnapshotPath.
std::string ReserveSnapshotPath(const SnapshotRequest& r) {
    const std::string wanted = BuildCaptureFileName(r.Channel, 3, r.HasServer ? &r.Server : nullptr);
    std::lock_guard lock(snapshotMutex);
    std::string path = FreeFileName(
        wanted, [](const std::string& p) { return snapshotNamesInUse.count(p) != 0 || PathExists(p); });
    snapshotNamesInUse.insert(path);
    return path;
}

// Ends the reservation; a written snapshot becomes the port's last one, a
// failed one leaves the port none.
void ReleaseSnapshotPath(std::int32_t port, const std::string& path, bool written) {
    std::lock_guard lock(snapshotMutex);
    snapshotNamesInUse.erase(path);
    if (written) snapshotPaths[port] = path;
    else snapshotPaths.erase(port);
}

// Notes a failed write for the port's window to report: a picture the user
// asked to keep and that is not on the disk must not pass unseen.
void NoteSnapshotFailed(std::int32_t port, const std::string& path, std::int64_t bytes,
                        platform::window::Handle notify) {
    PF_DebugLine("Port " + std::to_string(port) + " snapshot failed: " + path);
    const SnapshotFailure why = WhySnapshotFailed(path, bytes);
    {
        std::lock_guard lock(snapshotMutex);
        snapshotFailures[port] = {path, why};
    }
    if (notify) platform::window::postMessage(notify, WM_SNAPSHOTFAILED, std::uint32_t(port), 0);
}

// A BMP of 24-bit rows, each padded to four bytes, after its 54-byte head.
std::int64_t BmpBytes(std::int64_t width, std::int64_t height) {
    return 54 + (width * 3 + 3) / 4 * 4 * height;
}

// Its folder with every missing parent; a failure shows as the write's.
void CreateSnapshotFolder(const std::string& path) {
    if (const auto native = platform::drives::toNative(path)) {
        std::error_code ec;
        std::filesystem::create_directories(native->parent_path(), ec);
    }
}

}  // namespace

SnapshotFailure WhySnapshotFailed(const std::string& path, std::int64_t bytes) {
    const auto native = platform::drives::toNative(path);
    if (!native) return SnapshotFailure::FolderFailed;
    const std::filesystem::path folder = native->parent_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return SnapshotFailure::FolderFailed;
    if (::access(folder.c_str(), W_OK) != 0) return SnapshotFailure::NotWritable;
    struct statvfs fs{};
    if (::statvfs(folder.c_str(), &fs) == 0 && std::int64_t(fs.f_bavail) * std::int64_t(fs.f_frsize) < bytes)
        return SnapshotFailure::DiskFull;
    return SnapshotFailure::WriteFailed;
}

void StartSnapshotRequest(std::int32_t port, SnapshotRequest request) {
    std::lock_guard lock(snapshotMutex);
    snapshotRequests[port] = std::move(request);
    // What the last request wrote is no answer to this one.
    snapshotPaths.erase(port);
    ZR_PLAY_SetDisplayCallBack(port, SnapshotCallback);
}

void StopSnapshotRequest(std::int32_t port) {
    std::lock_guard lock(snapshotMutex);
    snapshotRequests.erase(port);
    ZR_PLAY_SetDisplayCallBack(port, nullptr);
}

// A request waiting for a picture follows its window to another port.
void MoveSnapshotRequest(std::int32_t from, std::int32_t to) {
    std::lock_guard lock(snapshotMutex);
    auto it = snapshotRequests.find(from);
    if (it == snapshotRequests.end()) return;
    snapshotRequests[to] = std::move(it->second);
    snapshotRequests.erase(it);
    ZR_PLAY_SetDisplayCallBack(from, nullptr);
    snapshotPaths.erase(to);
    ZR_PLAY_SetDisplayCallBack(to, SnapshotCallback);
}

bool SnapshotRequested(std::int32_t port) {
    std::lock_guard lock(snapshotMutex);
    return snapshotRequests.count(port) != 0;
}

std::string LastSnapshotPath(std::int32_t port) {
    std::lock_guard lock(snapshotMutex);
    auto it = snapshotPaths.find(port);
    return it == snapshotPaths.end() ? std::string() : it->second;
}

void SnapshotCallback(std::int32_t port, const std::uint8_t* picture, std::int32_t size, std::int32_t width,
                      std::int32_t height, std::uint32_t, std::int32_t type, std::int32_t) {
    // A picture of negative size is skipped; the request waits for the next.
    if (width < 0 || height < 0 || !picture || size < 0) return;
    auto request = TakeSnapshotRequest(port);
    if (!request) return;  // another picture took it, or it was withdrawn
    const std::string path = ReserveSnapshotPath(*request);
    CreateSnapshotFolder(path);
    const bool written =
        ZR_PLAY_ConvertToBMPFile(port, picture, std::uint32_t(size), width, height, type, path.c_str()) != 0;
    ReleaseSnapshotPath(port, path, written);
    if (!written) NoteSnapshotFailed(port, path, BmpBytes(width, height), request->Notify);
}

}  // namespace kestrel

using namespace kestrel;

namespace {

constexpr int kSpeedStepMs = 10;
// A frame of the recordings (40 ms PAL).
constexpr std::int64_t kFrameMs = 40;
// How long before the open file's last picture the record opened ahead
// starts its play (which waits some 100 ms in the library).
constexpr std::int64_t kStartAheadMs = 600;

}  // namespace

// The next record, opened on the window's other port ahead of its begin. The
// opener thread opens the file and starts its play without a window (the
// library's start waits some 100 ms; without a window nothing is decoded or
// shown); its results are read once it has been joined.
struct TPlayWindow::NextAhead {
    int port = -1;
    int index = -1;
    TFileInfo record;  // as the list held it, to tell the list changed since
    bool indexReady = false;
    bool opened = false, started = false;
    std::int64_t fileTimeMs = 0;
    std::int64_t totalFrames = 0;
    std::jthread opener;

    // Joins the opener, then stops and closes what it opened.
    void Close() {
        if (opener.joinable()) {
            opener.request_stop();
            opener.join();
        }
        if (started) PF_Stop(port);
        if (opened) PF_CloseFile(port);
        opened = started = false;
    }
};

TPlayWindow::TPlayWindow(TPlayContainer* container, int number)
    : platform::qt::WindowWidget(container), container_(container) {
    setObjectName(QString("PlayWindow_%1").arg(number));
    setAutoFillBackground(false);
    resize(11, 9);
    WindowNo = number;
    Port = number;
    FileMode = container ? container->FileMode : false;
    SyncMode = container ? container->SyncMode : false;
    if (SyncMode && container && container->Sync()) syncThread_ = std::make_unique<TThreadPlayWindow>(this, this, container->Sync());
    connect(this, &platform::qt::WindowWidget::messageReceived, this, &TPlayWindow::WndProc);
    setMouseTracking(true);
    EnterClosedState();
    CurrentBegin = 0;
}

TPlayWindow::~TPlayWindow() {
    // The thread first, so that no step reaches a half-destroyed window.
    if (syncThread_) syncThread_->StopThread();
    syncThread_.reset();
    DropNextAhead();
    StopSnapshot();
    Stop();
    CloseRecord();
}

bool TPlayWindow::SnapshotPending() const { return SnapshotRequested(Port); }

void TPlayWindow::EnterClosedState() {
    FileOpened = false;
    Playing = false;
    Paused = false;
    SpeedStep = 0;
    SoundOn = false;
    Volume = 50000;
    ClearClip();
    HighQuality = false;
    IndexReady = false;
    HoldSync();
    // A window that was waiting for its seek shows again (closed, black).
    if (awaitingSeek_) ShowAfterSeek();
}

void TPlayWindow::HoldSync() {
    if (takingSharedSpeed_) return;
    speedLeftStep_ = false;
    if (SyncMode && syncThread_) syncThread_->HoldSync();
}

void TPlayWindow::ResumeSync() {
    if (SyncMode && syncThread_) syncThread_->ResumeSync();
}

void TPlayWindow::LeaveStepForSpeed() {
    if (takingSharedSpeed_) return;
    const bool left = InLockStep() || speedLeftStep_;
    // A window still hidden for its seek to the play time takes that seek
    // now, as on a pause: the hold drops it, and a window that already
    // stands at the common second (its next recording begins at the play
    // time) rejoins without one and plays on hidden, black, until its file
    // ends.
    const std::int64_t seek = SyncMode && syncThread_ ? syncThread_->TakeSeek() : -1;
    HoldSync();
    if (awaitingSeek_ && seek >= 0) {
        bool wait = false;
        SyncSeek(seek, true, wait);
    }
    speedLeftStep_ = left;
}

bool TPlayWindow::TakeSpeedRejoin() {
    const bool left = speedLeftStep_;
    speedLeftStep_ = false;
    return left;
}

bool TPlayWindow::SyncHeld() const { return SyncMode && syncThread_ && syncThread_->Held(); }

bool TPlayWindow::InLockStep() const { return SyncMode && syncThread_ && !syncThread_->Held(); }

void TPlayWindow::ShowAfterSeek() {
    awaitingSeek_ = false;
    show();
}

int TPlayWindow::IndexOfRecordAt(TDateTime t) const {
    return kestrel::IndexOfRecordAt(Records, FileOpened ? RecordIndex : -1, t);
}

int TPlayWindow::FindNextRecord(TDateTime t, TDateTime& begin) const {
    // After a move back in time the record it had open may begin after t:
    // that one is its next record again.
    return kestrel::FindNextRecord(Records, std::min(CurrentBegin, t), t, begin);
}

void TPlayWindow::UpdateNextRecord(TDateTime t) {
    if (FileMode) {
        HasNextRecord = false;
        return;
    }
    TDateTime begin = 0;
    HasNextRecord = FindNextRecord(t, begin) >= 0;
    if (HasNextRecord) NextRecordBegin = begin;
}

bool TPlayWindow::OpenRecord(int index) {
    if (index < 0 || index >= Records.Count()) return false;
    if (FileOpened && index == RecordIndex) {
        if (!FileMode) HasNextRecord = false;
        return true;
    }
    if (FileOpened) CloseRecord();
    if (!OpenRecordFile(index)) return false;
    // The opened state: as closed, but with the file.
    EnterClosedState();
    FileOpened = true;
    if (!FileMode) HasNextRecord = false;
    RecordIndex = index;
    CurrentRecord = Records.Items[std::size_t(index)];
    CurrentBegin = CurrentRecord.BeginTime;
    return true;
}

bool TPlayWindow::OpenRecordFile(int index) {
    DropNextAhead();
    if (!PF_AttachWindow(Port, handle()) || !PF_SetFileEndMsg(Port, handle())) return false;
    WatermarkReported = false;
    OpeningIndex = index;
    const TFileInfo record = Records.Items[std::size_t(index)];
    if (!PF_OpenFile(Port, record.FilePath)) {
        // In time mode a record whose file will not open is passed over as a
        // gap: kept, the play timer would find it next again and again and
        // start every window anew each tick. The next assignment of the
        // channels (a play or a click on the bars) brings it back to try.
        if (!FileMode) {
            Records.Delete(index);
            emit RecordsChanged();
        }
        return false;
    }
    FileOpened = true;
    TotalFrames = PF_GetFileTotalFrames(Port);
    FileTimeMs = PF_GetFileTimeMs(Port);
    const OpenedRecord checked = CheckOpenedRecord(record, FileTimeMs);
    if (checked.drop) {
        PF_CloseFile(Port);
        FileOpened = false;
        Records.Delete(index);
        emit RecordsChanged();
        return false;
    }
    if (checked.corrected) Records.SetItem(index, checked.record);
    TimeOffsetMs = checked.timeOffsetMs;
    return true;
}

bool TPlayWindow::CloseRecord() {
    DropNextAhead();
    if (!NeedsOpen()) return false;
    if (Playing) Stop();
    if (!PF_CloseFile(Port)) return false;
    MarkQueuedFileEndsStale();
    EnterClosedState();
    update();
    return true;
}

bool TPlayWindow::Play(bool resume, TDateTime t) {
    bool result = false;
    if (!BeginPlay(resume, t, result)) return result;
    return FinishPlay(PF_Play(Port, handle()));
}

std::vector<char> TPlayWindow::PlayTogether(const std::vector<TPlayWindow*>& windows, bool resume, TDateTime t) {
    std::vector<char> result(windows.size(), 0), starts(windows.size(), 0), started(windows.size(), 0);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        bool r = false;
        starts[i] = windows[i]->BeginPlay(resume, t, r);
        result[i] = r;
    }
    // The library's start of a file's play waits some 100 ms before it
    // returns; one after another on this thread, the waits of 16 windows
    // that go on into their next files would hold the GUI thread (and every
    // window in lock-step with them) for over a second and a half. The
    // ports are apart, so the starts run at once, each on a thread of its
    // own, and this thread waits for them all.
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if (!starts[i]) continue;
            const std::int32_t port = windows[i]->Port;
            const auto window = windows[i]->handle();
            const auto start = [&started, i, port, window] { started[i] = PF_Play(port, window); };
            try {
                threads.emplace_back(start);
            } catch (const std::system_error&) {
                start();  // no thread to be had: here, as one alone would
            }
        }
    }
    for (std::size_t i = 0; i < windows.size(); ++i)
        if (starts[i]) result[i] = windows[i]->FinishPlay(started[i] != 0);
    return result;
}

bool TPlayWindow::BeginPlay(bool resume, TDateTime t, bool& result) {
    result = false;
    if (!FileOpened || HasNextRecord) return false;
    // In lock-step play a window stands paused between steps: the barrier's
    // pause, not the user's. It plays already; the barrier plays it on.
    if (Playing && InLockStep()) {
        result = true;
        return false;
    }
    SpeedStep = 0;
    if (Paused) {
        if (!resume) return false;
        if (SyncMode && syncThread_) {
            // Back into lock-step: the barrier resumes it with the others.
            ResumeSync();
            result = true;
            return false;
        }
        if (!Pause(false)) return false;
        ResumeSync();
        result = true;
        return false;
    }
    // Hidden until its seek shows it; a play that fails has no seek to
    // follow and leaves the window as it was.
    playWasHidden_ = isHidden();
    if (t != 0) {
        hide();
        awaitingSeek_ = true;
    }
    return true;
}

bool TPlayWindow::FinishPlay(bool started) {
    if (!started) {
        awaitingSeek_ = false;
        if (!playWasHidden_) show();
        return false;
    }
    Playing = true;
    Paused = false;
    if (!FileMode) {
        // The speed steps below hold the lock-step thread, which the end of
        // Play releases again; while this runs inside a lock-step step, such
        // a hold would report the step done before it is.
        const QScopedValueRollback<bool> noHold(takingSharedSpeed_, true);
        const int shared = container_ ? container_->SpeedStep : 0;
        for (int i = 0; i < shared; ++i) {
            Faster();
            platform::clock::sleepFor(kSpeedStepMs);
        }
        for (int i = 0; i < -shared; ++i) {
            Slower();
            platform::clock::sleepFor(kSpeedStepMs);
        }
    } else {
        SpeedStep = 0;
    }
    // In lock-step the window waits where it stands until the barrier
    // plays it with the others (at its play time once its seek is done).
    if (SyncMode && syncThread_) SyncRun(false);
    ResumeSync();
    if (Maximized && !HighQuality) SetHighQuality(true);
    return true;
}

bool TPlayWindow::Pause(bool flag) {
    if (!NeedsPlay()) return false;
    if (SyncMode && syncThread_) {
        // The user's pause takes the window out of lock-step (the barrier
        // must not play it on); a resume gives it back to the barrier,
        // which plays it with the others.
        if (!flag) {
            if (!Paused || !syncThread_->Held()) return false;
            ResumeSync();
            return true;
        }
        const bool inStep = !syncThread_->Held();
        // A window still hidden for its seek to the play time takes that
        // seek now: paused, it shows the play time, not nothing.
        const std::int64_t seek = syncThread_->TakeSeek();
        HoldSync();
        if (awaitingSeek_ && seek >= 0) {
            bool wait = false;
            SyncSeek(seek, true, wait);
        }
        if (Paused) return inStep;
        return SyncRun(false);
    }
    if (flag && Paused) return false;
    if (!PF_Pause(Port, flag)) return false;
    Paused = flag;
    return true;
}

bool TPlayWindow::Stop() { return StopPlay(true); }

bool TPlayWindow::StopPlay(bool toStart) {
    DropNextAhead();
    if (!NeedsPlay()) return false;
    TDateTime t = 0;
    if (!FileMode && GetPlayTime(t))
        UpdateNextRecord(t);
    else
        HasNextRecord = false;
    if (!HasNextRecord && Maximized) ShowInCell();
    if (awaitingSeek_) ShowAfterSeek();
    if (SoundOn) CloseSound();
    if (toStart) GoToStart();
    if (!PF_Stop(Port)) return false;
    MarkQueuedFileEndsStale();
    Playing = false;
    Paused = false;
    SpeedStep = 0;
    HoldSync();
    update();
    return true;
}

// A step away from normal speed makes the library play on even when it was
// paused; a step back towards normal leaves a pause as it was. Paused says
// what the library does, so that a pause is not refused as already made.
bool TPlayWindow::Slower() {
    if (!NeedsPlay() || SpeedStep == 9 || SpeedStep == -9 || SpeedStep <= -4) return false;
    if (!PF_ChangeSpeed(Port, SpeedStep, SpeedStep - 1)) return false;
    if (SpeedStep <= 0) Paused = false;
    --SpeedStep;
    LeaveStepForSpeed();
    return true;
}

bool TPlayWindow::Faster() {
    if (!NeedsPlay() || SpeedStep == 9 || SpeedStep == -9 || SpeedStep >= 4) return false;
    if (!PF_ChangeSpeed(Port, SpeedStep, SpeedStep + 1)) return false;
    if (SpeedStep >= 0) Paused = false;
    ++SpeedStep;
    LeaveStepForSpeed();
    return true;
}

bool TPlayWindow::GoToStart() {
    if (!NeedsPlay()) return false;
    return IndexReady ? SetPlayedTime(0) : SetPlayPos(0);
}

bool TPlayWindow::GoToEnd() {
    if (!NeedsPlay() || !IndexReady) return false;
    const std::int64_t t = PF_FindKeyFrame(Port, -1, FileTimeMs);
    return t >= 0 && SetPlayedTime(t);
}

bool TPlayWindow::StepForward() {
    if (!NeedsPlay()) return false;
    if (!Paused) Pause(true);
    if (!PF_OneByOne(Port)) return false;
    SpeedStep = 9;
    HoldSync();
    return true;
}

bool TPlayWindow::StepBack() {
    if (!NeedsPlay() || !IndexReady) return false;
    if (!Paused) Pause(true);
    if (!PF_OneByOneBack(Port)) return false;
    SpeedStep = -9;
    HoldSync();
    return true;
}

bool TPlayWindow::OpenSound() {
    if (!NeedsPlay() || !PF_PlaySound(Port)) return false;
    SoundOn = true;
    return true;
}

bool TPlayWindow::CloseSound() {
    if (!NeedsPlay() || !PF_CloseSound(Port)) return false;
    SoundOn = false;
    return true;
}

bool TPlayWindow::SetVolume(std::uint16_t volume) {
    if (!NeedsPlay()) return false;
    Volume = volume;
    return true;
}

std::int64_t TPlayWindow::GetFileTimeMs() const { return NeedsOpen() ? PF_GetFileTimeMs(Port) : 0; }

std::int64_t TPlayWindow::GetTotalFrames() const { return NeedsOpen() ? PF_GetFileTotalFrames(Port) : 0; }

std::int32_t TPlayWindow::GetHeadLength() const {
    std::int32_t length = 0;
    PF_GetFileHeadLength(Port, length);
    return length;
}

double TPlayWindow::GetPlayPos() const { return NeedsPlay() ? PF_GetPlayPos(Port) : 0; }

std::int64_t TPlayWindow::GetPlayedTime() const { return NeedsPlay() ? PF_GetPlayedTime(Port) : 0; }

std::int64_t TPlayWindow::GetCurrentFrame() const { return NeedsPlay() ? PF_GetCurrentFrameNum(Port) : 0; }

bool TPlayWindow::SetPlayPos(double pos) { return NeedsPlay() && PF_SetPlayPos(Port, float(pos)); }

bool TPlayWindow::SetPlayedTime(std::int64_t ms) {
    if (!NeedsPlay()) return false;
    if (ms < 0) ms = 0;
    if (PF_SetPlayedTime(Port, std::uint32_t(ms))) return true;
    return !ReportSeekError();
}

bool TPlayWindow::ReportSeekError() const {
    if (LastErrorText().empty()) return false;
    PF_DebugLine("Port: " + std::to_string(Port) + " 定位到时间点错误");
    return true;
}

bool TPlayWindow::GetPlayTime(TDateTime& t) const {
    const std::int64_t played = GetPlayedTime();
    if (played == 0) return false;
    t = PictureTime(CurrentRecord.BeginTime, played, TimeOffsetMs);
    return true;
}

std::int64_t TPlayWindow::KeyFrameFilePosByFrame(std::int64_t frame) const {
    return NeedsPlay() && IndexReady ? PF_KeyFrameFilePos(Port, frame, -1) : -1;
}

std::int64_t TPlayWindow::KeyFrameFilePosByTime(std::int64_t ms) const {
    return NeedsPlay() && IndexReady ? PF_KeyFrameFilePos(Port, -1, ms) : -1;
}

// The library's current frame number counts the picture shown from 1; its
// key-frame look-ups count from 0 and find the first key frame past the
// frame they are given.
std::int64_t TPlayWindow::NextKeyFrameFilePosByFrame(std::int64_t frame) const {
    return NeedsPlay() && IndexReady && frame >= 1 ? PF_NextKeyFrameFilePos(Port, frame - 1, -1) : -1;
}

std::int64_t TPlayWindow::NextKeyFrameFilePosByTime(std::int64_t ms) const {
    return NeedsPlay() && IndexReady ? PF_NextKeyFrameFilePos(Port, -1, ms) : -1;
}

std::string TPlayWindow::LastErrorText() const { return kestrel::LastErrorText(PF_GetLastError(Port)); }

bool TPlayWindow::RefreshFrame() {
    if (!NeedsPlay() || !Paused || (SpeedStep != 9 && SpeedStep != -9)) return false;
    if (PF_RefreshPlay(Port)) return true;
    platform::dialog::show({"RefreshPlay False", "Error", platform::dialog::Icon::information});
    return false;
}

bool TPlayWindow::SetHighQuality(bool flag) {
    if (!NeedsPlay() || !PF_SetPicQuality(Port, flag)) return false;
    HighQuality = flag;
    return true;
}

void TPlayWindow::Maximize() {
    if (container_) setGeometry(0, 0, container_->width(), container_->height());
    Maximized = true;
    if (!HighQuality) SetHighQuality(true);
}

void TPlayWindow::ShowInCell() {
    setGeometry(Cell.Left, Cell.Top, Cell.Width, Cell.Height);
    Maximized = container_ && Cell.Width == container_->width() && Cell.Height == container_->height();
    if (Maximized != HighQuality) SetHighQuality(Maximized);
}

void TPlayWindow::ClearClip() {
    Clip.SelStart = 0;
    Clip.SelEnd = 0;
    Clip.BeginFrame = 0;
    Clip.EndFrame = 0;
}

std::string TPlayWindow::SnapshotFileName(const std::string* server) const {
    return BuildCaptureFileName(SnapshotChannel(CurrentRecord.FilePath), 3, server);
}

void TPlayWindow::StartSnapshot(const std::string* server) {
    SnapshotRequest r;
    r.Channel = SnapshotChannel(CurrentRecord.FilePath);
    r.Notify = handle();
    if (server) {
        r.Server = *server;
        r.HasServer = true;
    }
    // A paused window decodes no next picture until play or a step: the
    // picture it shows is saved now. One the library has no picture for yet
    // waits for its first, as a playing window's request does.
    if (NeedsPlay() && Paused) {
        StopSnapshotRequest(Port);
        const std::string path = ReserveSnapshotPath(r);
        CreateSnapshotFolder(path);
        const bool written = PF_SnapShot(Port, path);
        ReleaseSnapshotPath(Port, path, written);
        if (written) return;
        if (PF_GetLastError(Port) != R26_ERR_NO_FRAME) {
            std::int32_t width = 0, height = 0;
            PF_GetPictureSize(Port, width, height);
            NoteSnapshotFailed(Port, path, BmpBytes(width, height), 0);
            OnSnapshotFailed(std::uint32_t(Port));
            return;
        }
        PF_DebugLine("Port " + std::to_string(Port) + " snapshot failed: " + path);
    }
    StartSnapshotRequest(Port, std::move(r));
}

void TPlayWindow::StopSnapshot() { StopSnapshotRequest(Port); }

bool TPlayWindow::GetPictureSize(std::int32_t& width, std::int32_t& height) const {
    return PF_GetPictureSize(Port, width, height);
}

bool TPlayWindow::SetDisplayRegion(std::uint32_t region, const std::int32_t rect[4], bool enable,
                                   platform::window::Handle target) {
    return PF_SetDisplayRegion(Port, region, rect, target, enable);
}

bool TPlayWindow::SeekToTime(TDateTime t) {
    if (!NeedsPlay()) return false;
    const std::int64_t ms = SeekTargetMs(CurrentRecord.BeginTime, t, TimeOffsetMs);
    if (ms == 0) {
        ShowAfterSeek();
        return true;
    }
    if (SeekNearEnd(ms, FileTimeMs))
        GoToEnd();
    else
        platform::clock::sleepFor(std::uint32_t(container_ ? container_->WaitTime : 200));
    const bool result = SetPlayedTime(ms);
    // Messages may free this window meanwhile: go on only while it exists.
    QPointer<TPlayWindow> self(this);
    QCoreApplication::processEvents();
    if (!self) return result;
    ShowAfterSeek();
    return result;
}

void TPlayWindow::SeekToTimeAsync(TDateTime t) {
    // In lock-step the window's thread holds it at the time: it waits the
    // configured time there (not on the GUI thread, so that the windows of
    // one play wait together), seeks, and the barrier releases all windows
    // once every one has its picture at the time.
    if (!FileMode && NeedsPlay() && InLockStep()) {
        syncThread_->SeekTo(DayMs(t), std::uint32_t(container_ ? container_->WaitTime : 200));
        return;
    }
    // Queued on the GUI thread; dropped when the window is freed first.
    QMetaObject::invokeMethod(this, [this, t] { SeekToTime(t); }, Qt::QueuedConnection);
}

std::int64_t TPlayWindow::SyncTimeMs() const {
    if (!NeedsPlay()) return -1;
    const std::int64_t played = PF_GetPlayedTime(Port);
    return FileMode ? played : DayMs(CurrentRecord.BeginTime) + played + TimeOffsetMs;
}

double TPlayWindow::SyncRate() const {
    if (SpeedStep > 0 && SpeedStep <= 4) return double(1 << SpeedStep);
    if (SpeedStep < 0 && SpeedStep >= -4) return 1.0 / double(1 << -SpeedStep);
    return 1.0;
}

bool TPlayWindow::SyncRun(bool run) {
    if (!NeedsPlay()) return false;
    if (Paused != run) return true;
    if (!PF_Pause(Port, !run)) return false;
    Paused = !run;
    // The library resumes at normal speed: the window's speed goes on.
    if (run && SpeedStep != 0 && SpeedStep >= -4 && SpeedStep <= 4) PF_ChangeSpeed(Port, 0, SpeedStep);
    return true;
}

std::int64_t TPlayWindow::SyncSeek(std::int64_t ms, bool force, bool& wait, bool joins) {
    wait = false;
    if (!NeedsPlay()) return -1;
    SyncRun(false);
    // A window that missed the barrier but has played into the common second
    // since is where the seek would put it, or past it: seeking would show
    // its pictures going back. It waits there for the others.
    if (joins && SyncCommon()) {
        const std::int64_t now = SyncTimeMs();
        if (now >= ms && now < ms + 1000) {
            ShowAfterSeek();
            return now;
        }
    }
    if (!IndexReady && !force) {
        wait = true;
        return SyncTimeMs();
    }
    std::int64_t played = FileMode ? ms : ms - DayMs(CurrentRecord.BeginTime) - TimeOffsetMs;
    if (played < 0) played = 0;
    // The library lands on the frame that starts at or before the time: a
    // frame's length on (40 ms PAL, 33 NTSC), the first picture at or after
    // it, inside the common second.
    if (played > 0) played += 39;
    // The file's length counts whole seconds only: its pictures go on into
    // the second after it, and the library itself tells a time past its last
    // picture (the seek is refused as out of range).
    if (!PF_SetPlayedTime(Port, std::uint32_t(played))) {
        if (played > FileTimeMs && PF_GetLastError(Port) == R26_ERR_PARA) {
            if (joins && SyncCommon()) {
                // Sent to a second that its file does not reach: nothing of
                // it plays with the others any more. It ends as at its
                // file's end, so that its next record opens (or it waits
                // over the gap) and the play time goes on with the windows
                // still playing.
                OnFileEnd();
                return SyncTimeMs();
            }
            SetPlayedTime(FileTimeMs);
        } else {
            ReportSeekError();
        }
    }
    ShowAfterSeek();
    return SyncTimeMs();
}

void TPlayWindow::WndProc(quint32 message, quint32 wParam, quint32 lParam) {
    switch (message) {
    case WM_FILEEND:
        if (staleFileEndMarks_ == 0) OnFileEnd();
        break;
    case WM_FILEINDEXREADY:
        if (IndexReadyMessage(Port, wParam, lParam)) IndexReady = true;
        else if (ahead_ && IndexReadyMessage(ahead_->port, wParam, lParam)) ahead_->indexReady = true;
        break;
    case WM_WATERMARKFAILED:
        // The record opened ahead is opened again the usual way, which
        // reports it.
        if (ahead_ && wParam == std::uint32_t(ahead_->port)) DropNextAhead();
        OnWatermarkFailed(wParam);
        break;
    case WM_SNAPSHOTFAILED:
        OnSnapshotFailed(wParam);
        break;
    default:
        break;
    }
}

void TPlayWindow::OnFileEnd() {
    const int step = SpeedStep;
    if (!FileMode && GoOnIntoNextAhead()) return;
    // In time mode the window stands at its file's end until the play time
    // reaches its next record: showing the file's first picture there would
    // put a picture 10 or 60 s older than the play time on the screen. The
    // library's stop puts the file back at its start all the same.
    StopPlay(FileMode);
    if (!FileMode) return;
    if (!CloseRecord()) return;
    if (ContinuousPlay && RecordIndex < Records.Count() - 1 && OpenRecord(RecordIndex + 1)) {
        Play(true, 0);
        // Only a speed goes on into the next file; a single step (9 or -9)
        // is none, and the next file plays at normal speed.
        if (step >= -4 && step <= 4 && PF_ChangeSpeed(Port, 0, step)) SpeedStep = step;
    }
}

void TPlayWindow::OpenNextAhead(TDateTime t) {
    if (FileMode || ahead_ || !Playing || !InLockStep() || SpeedStep < -4 || SpeedStep > 4) return;
    if (WindowNo < 0 || WindowNo + kAheadPortOffset > 127) return;
    const auto aheadMs = static_cast<std::int64_t>(double(kOpenAheadMs) * SyncRate());
    const int index = RecordToOpenAhead(Records, RecordIndex, t, aheadMs);
    if (index < 0) return;
    auto a = std::make_unique<NextAhead>();
    a->port = Port == WindowNo ? WindowNo + kAheadPortOffset : WindowNo;
    a->index = index;
    a->record = Records.Items[std::size_t(index)];
    NextAhead* raw = a.get();
    const auto window = handle();
    const std::string path = a->record.FilePath;
    // The library's play thread of a port started without a window looks
    // for work every millisecond: it starts shortly before this file's last
    // picture is due (or at once when told: the file ended sooner).
    const std::int64_t lastPicture = DayMs(CurrentBegin) + TimeOffsetMs + TotalFrames * kFrameMs;
    const double left = double(lastPicture - SyncTimeMs()) / SyncRate() - double(kStartAheadMs);
    const auto startAfter = static_cast<std::uint32_t>(std::clamp(left, 0.0, double(kOpenAheadMs)));
    try {
        a->opener = std::jthread([raw, window, path, startAfter](std::stop_token stop) {
            if (!PF_AttachWindow(raw->port, window) || !PF_SetFileEndMsg(raw->port, window) ||
                !PF_OpenFile(raw->port, path))
                return;
            raw->opened = true;
            raw->fileTimeMs = PF_GetFileTimeMs(raw->port);
            raw->totalFrames = PF_GetFileTotalFrames(raw->port);
            platform::clock::sleepFor(startAfter, stop);
            raw->started = PF_Play(raw->port, 0);
        });
    } catch (const std::system_error&) {
        return;  // no thread to be had: the file end opens it as before
    }
    ahead_ = std::move(a);
}

int TPlayWindow::RecordOpenedAhead() const { return ahead_ ? ahead_->index : -1; }

void TPlayWindow::DropNextAhead() {
    if (!ahead_) return;
    ahead_->Close();
    ahead_.reset();
}

bool TPlayWindow::GoOnIntoNextAhead() {
    if (!ahead_) return false;
    NextAhead& a = *ahead_;
    const bool stillNext = a.index >= 0 && a.index < Records.Count() &&
                           Records.Items[std::size_t(a.index)].FilePath == a.record.FilePath &&
                           Records.Items[std::size_t(a.index)].BeginTime == a.record.BeginTime;
    if (!stillNext || !Playing || Paused || !InLockStep() || SpeedStep < -4 || SpeedStep > 4) {
        DropNextAhead();
        return false;
    }
    if (a.opener.joinable()) {
        a.opener.request_stop();
        a.opener.join();
    }
    const OpenedRecord checked = CheckOpenedRecord(a.record, a.fileTimeMs);
    // The next picture of this window's time, played ms into the next file.
    const std::int64_t now = SyncTimeMs();
    const std::int64_t into = now + kFrameMs - DayMs(checked.record.BeginTime) - checked.timeOffsetMs;
    std::int64_t keyPos = -1, keyMs = 0;
    // Its pictures begin more than a second after this window's (the file
    // is shorter than its record), or the first key frame at the time lies
    // more than a second on: the play timer starts it at the play time, as
    // before.
    bool usable = a.started && !checked.drop && now >= 0 && into >= -1000;
    if (usable && into > kFrameMs)
        usable = a.indexReady && PF_KeyFrameAtOrAfter(a.port, into, keyPos, keyMs) && keyMs - into <= 1000;
    if (!usable || !PF_Play(a.port, handle())) {
        DropNextAhead();
        return false;
    }
    // The files overlap: the first picture shown is the key frame at this
    // window's time.
    if (keyPos >= 0) PF_SetFilePos(a.port, keyPos);
    const int old = Port;
    if (container_) container_->WindowPortMoved(old, a.port);
    if (SoundOn) PF_CloseSound(old);
    PF_Stop(old);
    PF_CloseFile(old);
    MarkQueuedFileEndsStale();
    Port = a.port;
    MoveSnapshotRequest(old, Port);
    if (checked.corrected) Records.SetItem(a.index, checked.record);
    RecordIndex = a.index;
    OpeningIndex = a.index;
    CurrentRecord = Records.Items[std::size_t(a.index)];
    CurrentBegin = CurrentRecord.BeginTime;
    FileTimeMs = a.fileTimeMs;
    TotalFrames = a.totalFrames;
    TimeOffsetMs = checked.timeOffsetMs;
    IndexReady = a.indexReady;
    WatermarkReported = false;
    HasNextRecord = false;
    ClearClip();
    // The port plays; the window takes over its open file and its play.
    a.opened = a.started = false;
    ahead_.reset();
    if (SpeedStep != 0) PF_ChangeSpeed(Port, 0, SpeedStep);
    if (SoundOn) SoundOn = PF_PlaySound(Port);
    if (HighQuality) PF_SetPicQuality(Port, true);
    return true;
}

// Until a play stopped, the library posted its file's end again on each pass
// of the port's play thread, and a window moved on to another time or file
// before its end was handled has that end still queued. Such ends tell of a
// play that is over: acted on, they would stop the next file's play on its
// first picture, or close or skip it. The library's messages and this mark
// travel the same queue, so every end queued before the mark is handled
// before it.
void TPlayWindow::MarkQueuedFileEndsStale() {
    ++staleFileEndMarks_;
    QMetaObject::invokeMethod(this, [this] { --staleFileEndMarks_; }, Qt::QueuedConnection);
}

void TPlayWindow::OnWatermarkFailed(quint32 port) {
    if (port != std::uint32_t(Port) || WatermarkReported) return;
    Stop();
    CloseRecord();
    WatermarkReported = true;
    std::string path;
    if (OpeningIndex >= 0 && OpeningIndex < Records.Count()) {
        path = Records.Items[std::size_t(OpeningIndex)].FilePath;
        Records.Delete(OpeningIndex);
        emit RecordsChanged();
    }
    platform::dialog::show({"Watermark checkout false!\rFilePath: " + path, "Information", platform::dialog::Icon::none});
}

void TPlayWindow::OnSnapshotFailed(quint32 port) {
    std::pair<std::string, SnapshotFailure> failure;
    {
        std::lock_guard lock(snapshotMutex);
        auto it = snapshotFailures.find(std::int32_t(port));
        if (port != std::uint32_t(Port) || it == snapshotFailures.end()) return;
        failure = it->second;
        snapshotFailures.erase(it);
    }
    emit SnapshotFailed(QString::fromStdString(failure.first), int(failure.second));
}

void TPlayWindow::mousePressEvent(QMouseEvent* event) {
    // A click selects the window (WindowClick).
    if (container_) {
        if (event->button() == Qt::LeftButton) container_->SelectWindow(this);
        container_->WindowMouseDown(this, event->button(), event->position().toPoint());
    }
}

void TPlayWindow::mouseMoveEvent(QMouseEvent* event) {
    unsetCursor();
    if (container_) container_->WindowMouseMove(this, event->buttons(), event->position().toPoint());
}

void TPlayWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (container_) container_->WindowMouseUp(this, event->button(), event->position().toPoint());
}

void TPlayWindow::mouseDoubleClickEvent(QMouseEvent*) {
    if (container_) container_->WindowDblClick(this);
}

void TPlayWindow::resizeEvent(QResizeEvent* event) {
    platform::qt::WindowWidget::resizeEvent(event);
    RefreshFrame();
}

void TPlayWindow::paintEvent(QPaintEvent* event) {
    // A closed window is a black panel; the library's picture otherwise.
    if (!FileOpened) {
        QPainter(this).fillRect(rect(), Qt::black);
        return;
    }
    platform::qt::WindowWidget::paintEvent(event);
}
