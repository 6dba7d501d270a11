// The clip cut's drive dialog and the program's one cut worker.
#pragma once

#include <QDialog>

#include <memory>

#include "clip_cut.h"

class QComboBox;
class QLabel;
class QPushButton;

// The worker, made after the main window and stopped when it closes.
extern std::unique_ptr<kestrel::TThreadReplayVideoCapture> ReplayVideoCaptureThread;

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
