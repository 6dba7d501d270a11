// TPreview: the live-preview grid of the main form. Forty-nine channel
// windows (panels the playback library draws into) with their status icons,
// the windows' context menu (layouts, group switch, channel assignment, full
// screen), selection frame, maximising, mouse control of pan/tilt/zoom
// cameras and the opening and closing of windows through the rights check.
//
// The grid's widgets are children of the owner (the main form), placed in
// the form's own coordinates: what the form calls is the public interface
// below (open/close a window, open all, close all, layouts, the selected
// window, colours, listening). Everything here runs on the user-interface
// thread except what the connection, check and worker threads call, which
// posts to it.
//
// Open-all and close-all run on the workers TThreadOpenAll (80 ms per
// window) and TThreadCloseAll (20 ms), which may post WM_RECONFIGURE 1037
// to the form's window; a click on a window reports it through the
// ChannelSelected callback (1036). Each opening is preceded by the rights
// check on a thread of its own, which the grid cancels and joins at
// tear-down. The form's tear-down frees the workers, then NetClient (after
// CancelClientChecks), then the grid.
#pragma once

#include <QCursor>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QPointer>

#include <array>
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "client_check.h"
#include "net_client.h"
#include "platform/window.h"
#include "platform/window_widget.h"
#include "preview_set.h"
#include "system_info.h"
#include "tcp_client.h"

class QLabel;
class QMenu;
class QRubberBand;
class QWidget;

namespace control {

class TPreview;
class TGridWorker;
class TThreadOpenAll;
class TThreadCloseAll;
class TUDPMessageClient;

inline constexpr std::uint32_t WM_CHANNELSELECTED = 1036;
inline constexpr std::uint32_t WM_RECONFIGURE = 1037;

enum TPreviewState : int { psFullNormal = 141, psFullMax = 142, psNormal = 143, psMax = 144 };

// The whole control and its video area, in form pixels.
inline constexpr Rect kControlRect{0, 0, 896, 644};
inline constexpr Rect kVideoArea{13, 12, 770, 571};

// The layouts the menus offer.
inline constexpr std::array<int, 19> kLayoutNumbers{1, 4, 6, 9, 10, 13, 16, 19, 22, 25, 27, 30, 33, 36, 40, 43, 46, 49, 64};

// Where status icon k (0..48) stands on the form.
QPoint StatusIconPlace(int k);

// The cursor a mouse position over a panel gives with mouse PTZ control on:
// 0 for the centre cell, else the up cursor 1, 3, .. 15 of its direction.
int PtzCursorAt(int width, int height, int x, int y);
// The PTZ panel button a (pressed or unpressed) direction cursor stands for,
// per mouse button; 0 when the cursor has none.
int PtzTagForCursor(int cursor, bool leftButton);

// A panel that also reports the mouse entering and leaving it.
class TQMPanel : public platform::qt::WindowWidget {
    Q_OBJECT
public:
    using WindowWidget::WindowWidget;
    int Tag = 0;
    // A child kept filling the panel (the idle image).
    QWidget* Fill = nullptr;
signals:
    void mouseEnter();
    void mouseLeave();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

// One channel window of the grid: what its connection sees of it.
class TPreviewWindow final : public TPreviewChannel {
public:
    TPreviewWindow(TPreview& grid, int index);
    platform::window::Handle PanelHandle() const override { return handle_.load(); }
    void ShowWorkPicture() override;
    void ShowIdlePicture() override;

    TQMPanel* Panel = nullptr;
    QLabel* StatusIcon = nullptr;
    QLabel* IdleImage = nullptr;
    QPixmap IdlePicture;
    QPixmap WorkPicture;
    int State = psNormal;
    const int Index;

private:
    friend class TPreview;
    std::atomic<platform::window::Handle> handle_{0};
    TPreview* const grid_;
};

// What the grid works with: the main form's shared objects.
struct TPreviewContext {
    TNetClientSet* NetClientSet = nullptr;
    TSystemInfo* SystemInfo = nullptr;
    TNetClient* NetClient = nullptr;
    TPreviewSet* PreviewSet = nullptr;
    TUDPMessageClient* UDPMessageClient = nullptr;
    TThreadOpenAll* OpenAllThread = nullptr;
    TThreadCloseAll* CloseAllThread = nullptr;
};

// Hooks of the pan/tilt/zoom control over a window (filled by the PTZ
// panel; empty, mouse control is off).
struct TPtzHooks {
    std::function<bool()> MouseControl;
    std::function<void(int tag, int window)> PtzButtonDown;
    std::function<void(int tag, int window)> PtzButtonUp;
};

class TPreview final : public QObject {
    Q_OBJECT
public:
    // Creates the grid's widgets on owner (the main form). formHandle is
    // the form's registered window, which WM_RECONFIGURE is posted to.
    TPreview(QWidget* owner, const TPreviewContext& context, platform::window::Handle formHandle = 0);
    ~TPreview() override;

    void BindChannelWindows();
    void PlaceChannelWindows(int channelCount, const std::vector<Rect>& rects, int iconCount);

    // Starts window i's rights check; its grant opens the stream only while
    // the window is neither closed nor bound anew since.
    int OpenPreviewChannel(int i);
    int ClosePreviewChannel(int i);
    void StartChannelStream(int i);
    // A rights check still on its way for window i opens nothing when it is
    // granted (close-all of a window that does not play yet).
    void DropPendingGrant(int i);
    void ChannelSoundOn(int i);
    void ChannelSoundOff(int i);
    // Sends window i's colour values to its server; false when nothing was
    // sent (no group, or the socket refused it: logged).
    bool SendColorAdjust(int i, const TColorValues& values);
    // Window `from`'s values into every window below the channel count,
    // each sent, 10 ms apart.
    void CopyColorsToAll(int from);

    void SelectPreviewChannel(int i);
    void SetWindowState(int i, int state);
    // Back from a maximised window to the layout, so that every window can
    // be closed again (before a reconfiguration).
    void EndMaximised();
    void ShowSelectionFrame(int i, bool visible);
    void ShowStatusIcons();
    void HideStatusIcons();
    void ApplyPreviewLayout(int start, int count, bool full);
    void ToggleFullScreen();
    // The layout item of number n (LayoutMenu or the context menu).
    void LayoutItemClick(int n);

    // The form's open-all and close-all buttons (only with channels).
    bool OpenAll();
    bool CloseAll(bool postAfter = false, int group = -1);
    // Listening to the selected window on or off; the new state.
    bool ToggleListening();

    // A worker that is freed before the grid leaves it.
    void ForgetWorker(const TGridWorker* worker);

    // Ends every rights check under way and starts no more (tear-down,
    // before NetClient goes).
    void CancelClientChecks() { checks_.CancelAll(); }
    // Waits for the rights checks under way (tests).
    void WaitClientChecks() { checks_.WaitIdle(); }

    // Runs f on the user-interface thread and waits until it ran; false
    // when stop came first (f then never runs).
    bool RunOnUi(std::stop_token stop, const std::function<void()>& f);
    // Runs f on the user-interface thread later (from any thread); dropped
    // if the grid is gone by then.
    void PostToUi(std::function<void()> f);
    // The form enabled or disabled (by the workers).
    void SetFormEnabled(bool enabled);
    void PostToForm(std::uint32_t message, std::uint32_t wParam, std::uint32_t lParam);

    int ChannelCount() const;
    TPreviewWindow& Channel(int i) { return *Channels[static_cast<std::size_t>(i)]; }
    TPreviewInfo& Info(int i) { return context_.PreviewSet->Records[static_cast<std::size_t>(i)]; }
    int ScreenCursor() const { return screenCursor_; }

    QWidget* Owner;
    std::array<std::unique_ptr<TPreviewWindow>, kMaxChannels> Channels;
    int Selected = 0;
    int MaxChannel = -1;
    bool AudioOn = false;
    int CurrentLayout = 0;
    std::array<QWidget*, 4> FramePanels{};
    QWidget* BackgroundPanel = nullptr;
    QLabel* BackgroundImage = nullptr;
    QMenu* LayoutMenu = nullptr;
    QMenu* WindowMenu = nullptr;
    int WindowMenuTag = 0;
    std::array<QCursor, 17> Cursors;  // 0 the default, 1..16 the PTZ cursors
    QRect DragRect;
    QPoint DragAnchor;
    TPtzHooks Ptz;
    // WM_CHANNELSELECTED, sent (not posted) to the form.
    std::function<void(int)> ChannelSelected;
    platform::window::Handle FormHandle = 0;

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class TPreviewWindow;
    void onClick(int i);
    void forgetMaximised();
    void onDoubleClick(int i);
    void onMouseMove(int i, QMouseEvent* e);
    void onMouseDown(int i, QMouseEvent* e);
    void onMouseUp(int i, QMouseEvent* e);
    void onStatusIconClick(int i);
    void channelItemClick(int window, const TChannelInfo& channel);
    void setScreenCursor(int i, int cursor);
    bool ptzOn() const { return Ptz.MouseControl && Ptz.MouseControl(); }
    void buildLayoutItems(QMenu* menu);
    void addGroupMenus(QMenu* menu, std::uint32_t parentId, std::vector<bool>& visited);
    // A closed window's look: the idle picture (where its settings show
    // it), the idle status icon and no picture left in the panel.
    void showClosed(int i);
    bool isOpened(int i) const { return Channels[static_cast<std::size_t>(i)]->Opened.load(); }
    bool isPlaying(int i) const { return Channels[static_cast<std::size_t>(i)]->Playing.load(); }
    void showIdleIfWanted(int i);
    std::vector<Rect>& windowRects() { return context_.SystemInfo->WindowRects; }

    // A grant that arrives for its window (from the rights check's thread).
    void grantArrived(int i, std::uint64_t asked);
    std::uint64_t binding(int i);

    TPreviewContext context_;
    // Each window's binding, changed by every close and every rebinding: a
    // grant asked for under another binding opens nothing. A grant holds the
    // mutex while it starts its stream, so that a close or rebinding waits
    // for it or comes wholly before it.
    std::mutex bindingMutex_;
    std::array<std::uint64_t, kMaxChannels> binding_{};
    TClientChecks checks_;
    int screenCursor_ = 0;
    // The mouse button of a mouse PTZ press and the panel button it pressed
    // (0: none), which its release lets go of whatever else was clicked.
    Qt::MouseButton ptzButton_ = Qt::NoButton;
    int ptzTag_ = 0;
    QRubberBand* rubberBand_ = nullptr;
    bool dragging_ = false;
};

// The colour thumbs of the form: left edge for a value, value for a left
// edge (772..865 for 8-pixel thumbs on the 93-pixel bars at 776).
int ThumbLeftForValue(std::uint32_t value, int thumbWidth = 8);
std::uint32_t ValueForThumbLeft(int left, int thumbWidth = 8);

}  // namespace control
