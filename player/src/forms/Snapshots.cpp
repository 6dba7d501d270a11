/*
 * Wires the main window's capture and browse buttons to a controller that starts snapshots, runs
 * the snapshot browser and reports snapshots that were not written. A capture click connects the
 * selected play window's SnapshotFailed signal to this controller with Qt::UniqueConnection, so
 * repeated clicks on the same window add no second report. The browse click keeps the main window
 * disabled, with its Tag property set to 100, for as long as the browser's exec loop runs.
 */
#include "Snapshots.h"

#include <QApplication>

#include "LocalReplayForm.h"
#include "PlayWindow.h"
#include "PlayerResources.h"
#include "ShowBMPForm.h"
#include "globals.h"
#include "platform/dialog.h"

namespace {

// Cuts the path at whichever separator comes last, backslash or slash, so "a/b\c.bmp" gives "a/b";
// a path with neither separator gives an empty string.
QString FolderOf(const QString& path) {
    const int slash = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
    return slash < 0 ? QString() : path.left(slash);
}

}  // namespace

TSnapshotController::TSnapshotController(TLocalReplayForm& form) : form_(form) {
    connect(form.ImgBtn_CaptureBMP, &TImgBtn::Click, &form, [this] { ImgBtn_CaptureBMPClick(); });
    connect(form.ImgBtn_BrowsePic, &TImgBtn::Click, &form, [this] { ImgBtn_BrowsePicClick(); });
}

void TSnapshotController::ImgBtn_CaptureBMPClick() {
    // With no selected play window an info message is shown and no snapshot is started.
    if (!form_.SelectedWindow) {
        form_.ShowInfo(LoadStr(65258));
        return;
    }
    connect(form_.SelectedWindow, &TPlayWindow::SnapshotFailed, this, &TSnapshotController::SnapshotFailed,
            Qt::UniqueConnection);
    // Only with the embed setting on and a combo index inside ServerFolders does the snapshot go
    // to that server's folder; an index of -1 (nothing chosen) or one past the list falls back to
    // the plain StartSnapshot.
    const int chosen = form_.cbx_Server->currentIndex();
    if (kestrel::Settings().UseEmbed && chosen >= 0 && std::size_t(chosen) < form_.ServerFolders.size())
        form_.SelectedWindow->StartSnapshot(&form_.ServerFolders[std::size_t(chosen)]);
    else
        form_.SelectedWindow->StartSnapshot();
}

// The main window's browse button: the browser, modal, while the main window is disabled.
void TSnapshotController::ImgBtn_BrowsePicClick() {
    // The browser lives in the inner scope, so it is destroyed before Tag goes back to 0 and the
    // main window is enabled again.
    form_.setEnabled(false);
    form_.setProperty("Tag", 100);
    {
        // Not a child: a disabled main window would disable it too.
        TShowBMPForm form(TShowBMPContext::FromMainWindow());
        form.exec();
    }
    form_.setProperty("Tag", 0);
    form_.setEnabled(true);
}

void TSnapshotController::SnapshotFailed(const QString& path, int why) {
    const QString folder = FolderOf(path);
    QString text;
    // An unknown failure code gets the generic message; the folder and full-path texts fill "%s"
    // with the folder or the path.
    switch (kestrel::SnapshotFailure(why)) {
    case kestrel::SnapshotFailure::FolderFailed: text = LoadStr(65279).replace(QLatin1String("%s"), folder); break;
    case kestrel::SnapshotFailure::NotWritable: text = LoadStr(65248).replace(QLatin1String("%s"), path); break;
    case kestrel::SnapshotFailure::DiskFull: text = LoadStr(65293); break;
    default: text = LoadStr(65253); break;
    }
    // The heading text and the reason are joined with "\r" in one error dialog.
    platform::dialog::show({(LoadStr(65296) + QStringLiteral("\r") + text).toStdString(), LoadStr(65295).toStdString(),
                            platform::dialog::Icon::error});
}
