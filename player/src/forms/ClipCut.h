// The clip cut: its controller (the marks on the selected window's file, the
// cut of the marked piece or the copy of the whole file into "CaptureCut" of
// a chosen drive, and the worker that cuts) and its drive dialog.
#pragma once

#include <QDialog>

#include <memory>
#include <string>

#include "clip_cut.h"

class QComboBox;
class QLabel;
class QPushButton;
class TLocalReplayForm;

// TClipCutController: the clip cut of the main window's play, made with the
// window; its buttons and the worker's done message are wired to it.
class TClipCutController {
public:
    explicit TClipCutController(TLocalReplayForm& form);
    ~TClipCutController();

    void ImgBtn_ClipBeginClick();
    void ImgBtn_ClipEndClick();
    void ImgBtn_CaptureRecClick();
    void ImgBtn_CaptureClearClick();
    void WMClipCutDone(int code);
    // A cut at hand stops and leaves no partial file (the window closing).
    void Stop();
    // The program's one cut worker.
    kestrel::TThreadReplayVideoCapture* Worker() const { return worker_.get(); }

private:
    TLocalReplayForm& form_;
    std::unique_ptr<kestrel::TThreadReplayVideoCapture> worker_;
    // The target of a whole-file copy while it runs: it exists only under a
    // temporary name until the copy ends, so a cut started meanwhile must not
    // take its name (the later of the two would replace the other's file).
    std::string wholeCopyDest_;
};

// TReplayVideoCaptureForm: picks the drive a cut is saved to.
class TReplayVideoCaptureForm : public QDialog {
    Q_OBJECT

public:
    explicit TReplayVideoCaptureForm(QWidget* parent);
    void FormCreate();
    void FormShow();
    void bt_OKClick() { accept(); }
    void bt_CancelClick() { reject(); }
    // The drive list's chosen letter (upper case), 0 when it is empty.
    char ChosenDrive() const;

    QLabel* Label1;
    QComboBox* dcb_Driver;
    QPushButton* bt_OK;
    QPushButton* bt_Cancel;

protected:
    void showEvent(QShowEvent* event) override;
};
