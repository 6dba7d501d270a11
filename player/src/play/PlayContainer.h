// The play container: the black panel of the main window in which the play
// windows lie, arranged in split-screen layouts; the selection frame, the
// double click that maximises, the zoom rubber band (TAreaRect) and the zoom
// window (TZoomForm), and the lock-step threads' owner. GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>
#include <vector>

#include "container_rules.h"
#include "datetime.h"
#include "layout.h"
#include "platform/window_widget.h"

class TPlayContainer;
class TPlayWindow;
class TThreadPlayControl;
namespace kestrel {
class SyncShared;
}

// The container's list of windows; entries may be empty between FreeWindow
// and Pack.
class TPlayWindows {
public:
    explicit TPlayWindows(TPlayContainer* container) : Container(container) {}
    ~TPlayWindows();

    // The new window on the lowest free number (none when its creation
    // failed).
    TPlayWindow* AddWindow();
    void Clear();
    void FreeWindow(int index);
    void Pack();
    int Count() const { return int(List.size()); }
    TPlayWindow* GetWindow(int index) const;
    TPlayWindow* NextByNumber(int n) const;
    int IndexOf(const TPlayWindow* w) const;

    TPlayContainer* Container;
    std::vector<TPlayWindow*> List;
};

// The zoom rubber band: four 1-pixel blue edges on a host control.
class TAreaRect {
public:
    explicit TAreaRect(QWidget* mainWindow);
    ~TAreaRect();

    void SetHost(QWidget* host);
    void SetVisible(bool visible);
    void SetRect(int left, int top, int right, int bottom);
    void BringToFront();

    QWidget* Host() const { return host_.data(); }
    bool Visible = false;
    kestrel::ZoomRect Rect{};
    std::array<QPointer<QWidget>, 4> Edges;  // left, top, right, bottom

private:
    QPointer<QWidget> host_;
};

// The zoom window: the library draws a region of a port's picture into it.
class TZoomForm : public platform::qt::WindowWidget {
    Q_OBJECT

public:
    explicit TZoomForm(QWidget* parent = nullptr);
    // Switches the region off.
    void StopZoom();

    int Port = -1;  // the port it shows a region of; -1 when none
    kestrel::ZoomRect Region{};
};

class TPlayContainer : public QWidget {
    Q_OBJECT

public:
    // syncMode: [CheckPerSecond] Check; waitTimeMs: [WaitTime] value.
    TPlayContainer(QWidget* mainWindow, platform::window::Handle mainHandle, bool syncMode, int waitTimeMs = 200);
    ~TPlayContainer() override;

    TPlayWindow* CreateWindow(int number);
    void SelectWindow(TPlayWindow* w);
    TPlayWindow* GetSelectedWindow();
    // Throws kestrel::LayoutFactoryException above 16 windows, changing
    // nothing.
    void ArrangeWindows();
    bool FindEarliestNextRecord(kestrel::TDateTime t, kestrel::TDateTime& begin) const;
    TPlayWindow* FirstPlayingWindow() const;
    // Lock-step: a play from time t starts. The round under way starts
    // again; the windows, held at t by their seeks, are released together
    // at the next whole second once every one has its picture there.
    void SyncStartAt(kestrel::TDateTime t);
    // Lock-step: a window joins the play under way at its common second by
    // a seek (at t when none runs).
    void SyncJoin(TPlayWindow* w, kestrel::TDateTime t);
    // Lock-step after a change of speed: every window that plays goes back
    // into lock-step from where it stands, and all meet at the end of the
    // second they play in (the second of fallback when none is known).
    void SyncRejoin(kestrel::TDateTime fallback);
    // The control thread runs on (the main window's release after it started
    // the windows).
    void ResumeSync();

    // The band and the zoom window of the main window (zoom works only
    // while the zoom window is shown).
    void SetZoom(TAreaRect* band, TZoomForm* zoom);
    // A window plays on another port: the zoom of its picture follows it.
    void WindowPortMoved(int from, int to);

    // Mouse events of the windows.
    void WindowDblClick(TPlayWindow* w);
    void WindowMouseDown(TPlayWindow* w, Qt::MouseButton button, QPoint p);
    void WindowMouseMove(TPlayWindow* w, Qt::MouseButtons buttons, QPoint p);
    void WindowMouseUp(TPlayWindow* w, Qt::MouseButton button, QPoint p);

    TPlayWindows& Windows() { return *windows_; }
    const TPlayWindows& Windows() const { return *windows_; }
    const std::shared_ptr<kestrel::SyncShared>& Sync() const { return sync_; }
    TThreadPlayControl* SyncControl() const { return syncControl_.get(); }
    TAreaRect* Band() const { return band_; }
    TZoomForm* Zoom() const { return zoom_.data(); }
    platform::window::Handle MainHandle() const { return mainHandle_; }

    kestrel::ZoomPoint ZoomStart{}, ZoomEnd{};
    kestrel::ZoomRect ZoomRect{};
    std::vector<kestrel::TLayoutArea> Areas;
    int AreaCount = 0;
    int SpeedStep = 0;
    bool FileMode = false;
    TPlayWindow* SelectedWindow = nullptr;
    std::array<QWidget*, 4> FramePanels{};
    bool SyncMode = false;
    int WaitTime = 200;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // The windows follow a new size of the container (the play area).
    void resizeEvent(QResizeEvent* event) override;

private:
    void HideFrame();
    void PostToMain(std::uint32_t message);

    QWidget* mainWindow_;
    platform::window::Handle mainHandle_;
    std::unique_ptr<TPlayWindows> windows_;
    std::shared_ptr<kestrel::SyncShared> sync_;
    std::unique_ptr<TThreadPlayControl> syncControl_;
    TAreaRect* band_ = nullptr;
    QPointer<TZoomForm> zoom_;
};
