/*
 * Provides a small drive-picking dialog and a controller that turns the replay form's clip buttons
 * into file cuts. Begin and end clicks store marks in the selected play window's Clip, taken from
 * its current frame, played time and the position slider. The capture click checks the index, the
 * file size and the marks. With no marks it copies the whole file through the form's copy panel.
 * With marks it turns them into key-frame byte positions and passes a CutJob to the worker thread.
 * The worker reports back with a WM_CLIPCUTDONE message, whose code WMClipCutDone turns into a
 * text.
 */
#include "ClipCut.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "LocalReplayForm.h"
#include "PlayWindow.h"
#include "PlayerResources.h"
#include "drives.h"
#include "file_mode.h"
#include "globals.h"
#include "platform/drives.h"
#include "platform/top_level_window.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Key-frame positions reach only 4 GiB.
constexpr std::int64_t kMarkedCutLimit = std::int64_t(1) << 32;

QString FolderOf(const QString& path) {
    // The later of the two separators wins, so "D:\cuts/a.mp4" gives "D:\cuts". A path with no
    // separator gives an empty folder.
    const int slash = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
    return slash < 0 ? QString() : path.left(slash);
}

}  // namespace

// ------------------------------------------------------------ the dialog

TReplayVideoCaptureForm::TReplayVideoCaptureForm(QWidget* parent) : QDialog(parent) {
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(240, 96);
    Label1 = new QLabel(this);
    Label1->setGeometry(12, 14, 64, 18);
    dcb_Driver = new QComboBox(this);
    dcb_Driver->setGeometry(80, 12, 148, 22);
    bt_OK = new QPushButton(this);
    bt_OK->setGeometry(52, 56, 80, 26);
    bt_OK->setDefault(true);
    bt_Cancel = new QPushButton(this);
    bt_Cancel->setGeometry(140, 56, 80, 26);
    connect(bt_OK, &QPushButton::clicked, this, [this] { bt_OKClick(); });
    connect(bt_Cancel, &QPushButton::clicked, this, [this] { bt_CancelClick(); });
    FormCreate();
}

void TReplayVideoCaptureForm::FormCreate() {
    setWindowTitle(QApplication::applicationName() + QStringLiteral("    ") + LoadStr(65172));
    setFont(QFont(QStringLiteral("宋体"), 9));
    Label1->setText(LoadStr(65173));
    bt_OK->setText(LoadStr(65174));
    bt_Cancel->setText(LoadStr(65175));
    // Each drive is listed as "X:"; ChosenDrive reads the letter back from the first character.
    for (const auto& d : platform::drives::current()->drives())
        dcb_Driver->addItem(QStringLiteral("%1:").arg(QLatin1Char(d.letter)));
}

void TReplayVideoCaptureForm::FormShow() {
    if (parentWidget()) move(parentWidget()->geometry().center() - rect().center());
}

void TReplayVideoCaptureForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormShow();
}

// Empty text gives 0, which callers treat as no drive; "d:" gives 'D'.
char TReplayVideoCaptureForm::ChosenDrive() const {
    const QString t = dcb_Driver->currentText();
    return t.isEmpty() ? 0 : char(t.at(0).toUpper().toLatin1());
}

// ------------------------------------------------------------ the controller

TClipCutController::TClipCutController(TLocalReplayForm& form)
    : form_(form), worker_(std::make_unique<kestrel::TThreadReplayVideoCapture>()) {
    // Yields nullopt both when the dialog is cancelled and when no drive was listed or chosen.
    form.ChooseCutDrive = [&form]() -> std::optional<char> {
        TReplayVideoCaptureForm dialog(&form);
        if (dialog.exec() != QDialog::Accepted || !dialog.ChosenDrive()) return std::nullopt;
        return dialog.ChosenDrive();
    };
    QObject::connect(form.ImgBtn_ClipBegin, &TImgBtn::Click, &form, [this] { ImgBtn_ClipBeginClick(); });
    QObject::connect(form.ImgBtn_ClipEnd, &TImgBtn::Click, &form, [this] { ImgBtn_ClipEndClick(); });
    QObject::connect(form.ImgBtn_CaptureRec, &TImgBtn::Click, &form, [this] { ImgBtn_CaptureRecClick(); });
    QObject::connect(form.ImgBtn_CaptureClear, &TImgBtn::Click, &form, [this] { ImgBtn_CaptureClearClick(); });
    // wParam goes through int32 so that negative result codes survive: 0xFFFFFFFB arrives as -5.
    // Messages after the form reports Closed are dropped.
    QObject::connect(form.Registration(), &platform::qt::TopLevelWindow::messageReceived, &form,
                     [this](quint32 message, quint32 wParam, quint32) {
                         if (!form_.Closed() && message == kestrel::WM_CLIPCUTDONE)
                             WMClipCutDone(int(std::int32_t(wParam)));
                     });
}

TClipCutController::~TClipCutController() = default;

void TClipCutController::Stop() {
    if (worker_) worker_->StopThread();
}

// A begin click also resets the end to the file's end (total frames, slider maximum, file time).
// This is what lets a begin mark alone run to the end, and what toTheEnd later recognises.
void TClipCutController::ImgBtn_ClipBeginClick() {
    TPlayWindow* w = form_.SelectedWindow;
    if (!w || !w->FileOpened || !w->Playing) return;
    const std::int64_t f = w->GetCurrentFrame();
    const std::int64_t t = w->GetPlayedTime();
    if (f <= 0) return;
    w->Clip.FileName = w->CurrentRecord.FilePath;
    w->Clip.SelStart = form_.tbx_PlayPos->value();
    w->Clip.SelEnd = form_.tbx_PlayPos->maximum();
    w->Clip.BeginFrame = std::int32_t(f);
    w->Clip.EndFrame = std::int32_t(w->GetTotalFrames());
    w->Clip.BeginTime = std::int32_t(t);
    w->Clip.EndTime = std::int32_t(w->GetFileTimeMs());
    form_.SetPlayPosSelection(w->Clip.SelStart, w->Clip.SelEnd);
}

void TClipCutController::ImgBtn_ClipEndClick() {
    TPlayWindow* w = form_.SelectedWindow;
    if (!w || !w->FileOpened || !w->Playing) return;
    const std::int64_t f = w->GetCurrentFrame();
    const std::int64_t t = w->GetPlayedTime();
    // An end is refused at frame 0, before the begin frame, or on a file other than the one the
    // begin mark was set on.
    if (f == 0 || f < w->Clip.BeginFrame || w->CurrentRecord.FilePath != w->Clip.FileName) return;
    w->Clip.SelEnd = form_.tbx_PlayPos->value();
    w->Clip.EndFrame = std::int32_t(f);
    w->Clip.EndTime = std::int32_t(t);
    form_.SetPlayPosSelection(w->Clip.SelStart, w->Clip.SelEnd);
}

void TClipCutController::ImgBtn_CaptureClearClick() {
    if (!form_.SelectedWindow) return;
    // The selection 0..0 hides the marked range on the slider.
    form_.SelectedWindow->ClearClip();
    form_.SetPlayPosSelection(0, 0);
}

void TClipCutController::ImgBtn_CaptureRecClick() {
    TPlayWindow* w = form_.SelectedWindow;
    if (!w || !w->FileOpened || w->CurrentRecord.FilePath != w->Clip.FileName) return;
    const QString source = Q(w->Clip.FileName);
    // 1.
    if (!w->IndexReady) {
        form_.ShowInfo(LoadStr(65276));
        return;
    }
    // 2.
    const std::int64_t size = kestrel::GetFileSize64(w->Clip.FileName);
    if (size < 0) {
        form_.ShowInfo(LoadStr(65278).replace(QLatin1String("%s"), source));
        return;
    }
    // A name of this second already taken (an earlier cut, or the one the
    // worker writes now) gives the next free one.
    auto cutName = [this](char drive) {
        // The worker's current destination and a whole-file copy in progress count as taken. Two
        // captures in the same second therefore get different free names.
        const std::string busy = worker_ ? worker_->CurrentDest() : std::string();
        return Q(kestrel::FreeFileName(kestrel::CutFileName(drive, kestrel::Now()), [&](const std::string& p) {
            return p == busy || p == wholeCopyDest_ || kestrel::PathExists(p);
        }));
    };
    // 3. No marks: the whole file.
    if (w->Clip.BeginFrame == 0 && w->Clip.EndFrame == 0) {
        if (form_.BackupRunning()) {
            form_.ShowInfo(LoadStr(65275));
            return;
        }
        const std::optional<char> drive = form_.ChooseCutDrive ? form_.ChooseCutDrive() : std::nullopt;
        if (!drive) return;
        const QString dest = cutName(*drive);
        const QString folder = FolderOf(dest);
        const auto native = platform::drives::toNative(folder.toStdString());
        std::error_code ec;
        // With a non-directory, create_directories is tried and its result ignored; only the
        // second is_directory check decides. Error codes keep the filesystem calls from throwing.
        if (!native || (!std::filesystem::is_directory(*native, ec) &&
                        (std::filesystem::create_directories(*native, ec), !std::filesystem::is_directory(*native, ec)))) {
            form_.ShowInfo(LoadStr(65279).replace(QLatin1String("%s"), folder));
            return;
        }
        // Held only while CopyWithPanel runs, so cutName, if called in that time, skips this name.
        // It is cleared whether or not the copy succeeded.
        wholeCopyDest_ = dest.toStdString();
        const bool copied = form_.CopyWithPanel(w->Clip.FileName, dest.toStdString(), 65291);
        wholeCopyDest_.clear();
        if (copied) form_.ShowInfo(LoadStr(65273) + dest);
        return;
    }
    // 4.
    if (w->Clip.EndFrame <= w->Clip.BeginFrame) {
        form_.ShowInfo(LoadStr(65277));
        return;
    }
    // 5.
    if (worker_ && worker_->Busy()) {
        form_.ShowInfo(LoadStr(65275));
        return;
    }
    // Key-frame positions are 32-bit: a marked piece of a larger file
    // cannot be found.
    if (size >= kMarkedCutLimit) {
        form_.ShowInfo(LoadStr(65277));
        return;
    }
    // 6. With a begin mark alone the piece runs to the file's end.
    const std::int64_t head = w->GetHeadLength();
    // The time lookup is tried first; the frame lookup is used only when it gives -1. The same
    // order is used for the end.
    std::int64_t start = w->KeyFrameFilePosByTime(w->Clip.BeginTime);
    if (start == -1) start = w->KeyFrameFilePosByFrame(w->Clip.BeginFrame);
    // True only while the end values still equal the defaults the begin click set. In that case
    // end stays -1.
    const bool toTheEnd =
        w->Clip.EndFrame == std::int32_t(w->GetTotalFrames()) && w->Clip.SelEnd == form_.tbx_PlayPos->maximum();
    // The piece holds the picture at the end mark: it ends before the first
    // key frame after that picture, or at the file's end when none follows.
    std::int64_t end = -1;
    if (!toTheEnd) {
        end = w->NextKeyFrameFilePosByTime(w->Clip.EndTime);
        if (end == -1) end = w->NextKeyFrameFilePosByFrame(w->Clip.EndFrame);
    }
    // An end key frame not after the begin's would leave the head alone.
    if (start == -1 || (end != -1 && end <= start)) {
        form_.ShowInfo(LoadStr(65277));
        return;
    }
    // 7.
    const std::optional<char> drive = form_.ChooseCutDrive ? form_.ChooseCutDrive() : std::nullopt;
    if (!drive) return;
    kestrel::CutJob job;
    job.DestFile = cutName(*drive).toStdString();
    job.SourceFile = w->Clip.FileName;
    // The head length goes with the job alongside the byte range.
    job.HeaderSize = head;
    job.StartPos = start;
    // EndPos -1 stands for a piece that runs to the end of the file.
    job.EndPos = end;
    // A refused start shows the same busy text as a worker that is already running.
    if (!worker_ || !worker_->StartCut(job, form_.Registration()->handle()))
        form_.ShowInfo(LoadStr(65275));
}

// Code 0 is success, and -1 to -4 insert a file or folder name into their text. The codes in
// kTexts show fixed texts, and any other code shows nothing.
void TClipCutController::WMClipCutDone(int code) {
    // The job's file names are the worker's last job: kept in the texts.
    static const struct {
        int code, text;
    } kTexts[] = {{-5, 65274}, {-6, 65250}, {-7, 65251}, {-8, 65252}, {-9, 65253}};
    // The message carries only the code, so the names are read from the worker's last job. Without
    // a worker they are empty.
    const std::string dest = worker_ ? worker_->LastJob().DestFile : std::string();
    const std::string source = worker_ ? worker_->LastJob().SourceFile : std::string();
    switch (code) {
    case 0:
        form_.ShowInfo(LoadStr(65273) + Q(dest));
        return;
    case -1:
        form_.ShowInfo(LoadStr(65278).replace(QLatin1String("%s"), Q(source)));
        return;
    case -2:
        form_.ShowInfo(LoadStr(65279).replace(QLatin1String("%s"), FolderOf(Q(dest))));
        return;
    case -3:
        form_.ShowInfo(LoadStr(65249).replace(QLatin1String("%s"), Q(dest)));
        return;
    case -4:
        form_.ShowInfo(LoadStr(65248).replace(QLatin1String("%s"), Q(dest)));
        return;
    default:
        for (const auto& t : kTexts)
            if (t.code == code) form_.ShowInfo(LoadStr(t.text));
    }
}
