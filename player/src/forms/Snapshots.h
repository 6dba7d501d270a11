// Snapshots: the snapshot button (a picture of the selected play window into
// the recording folders) and the snapshot browser.
#pragma once

#include <QObject>

class TLocalReplayForm;

// TSnapshotController: made with the main window; its buttons are wired to it.
class TSnapshotController : public QObject {
    Q_OBJECT

public:
    explicit TSnapshotController(TLocalReplayForm& form);

    void ImgBtn_CaptureBMPClick();
    // The browser, modal, while the main window is disabled.
    void ImgBtn_BrowsePicClick();
    // A snapshot of a play window was not written: says so and why.
    void SnapshotFailed(const QString& path, int why);

private:
    TLocalReplayForm& form_;
};
