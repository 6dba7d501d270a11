/*
 * Implements the play container together with its window list, the blue selection frame and zoom
 * band edges, and the zoom window. TPlayWindows holds raw window pointers and deletes them; before
 * a window goes, the band and the selection are detached from it. Window mouse events flow through
 * WindowMouseDown, Move and Up, which build ZoomRect and hand the matching picture region to the
 * zoom window; WindowPortMoved keeps that region on a window's new port. The Sync* methods set the
 * shared barrier's time under sync_->mutex, then seek or release the window threads and the
 * control thread.
 */
#include "PlayContainer.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "PlaySync.h"
#include "PlayWindow.h"
#include "U_PlayFun.h"
#include "datetime.h"
#include "play_window_rules.h"
#include "platform/clock.h"

using namespace kestrel;

namespace {

// Builds one hidden, blue-filled edge widget. The selection frame and the zoom band each use four
// of these, sized by their callers.
QWidget* MakeEdge(QWidget* parent) {
    auto* edge = new QWidget(parent);
    edge->setAutoFillBackground(true);
    QPalette pal = edge->palette();
    pal.setColor(QPalette::Window, Qt::blue);
    edge->setPalette(pal);
    edge->hide();
    return edge;
}

}  // namespace

// ----------------------------------------------------------------- TPlayWindows

TPlayWindows::~TPlayWindows() { Clear(); }

// Numbers are gathered only from live windows; slots emptied by FreeWindow are skipped, so their
// numbers are free again.
TPlayWindow* TPlayWindows::AddWindow() {
    std::vector<int> taken;
    for (auto* w : List)
        if (w) taken.push_back(w->WindowNo);
    TPlayWindow* w = Container->CreateWindow(LowestFreeNumber(taken));
    // A failed creation leaves the list unchanged and returns null.
    if (w) List.push_back(w);
    return w;
}

void TPlayWindows::Clear() {
    // The band and the selection are cleared first, so neither still points at a window once the
    // deletes below run.
    if (TAreaRect* band = Container->Band()) {
        band->SetVisible(false);
        band->SetHost(nullptr);
    }
    if (TZoomForm* zoom = Container->Zoom()) zoom->update();
    Container->SelectWindow(nullptr);
    Container->SelectedWindow = nullptr;
    // The list is moved out before deleting, so List is already empty while any window is being
    // destroyed.
    auto list = std::move(List);
    List.clear();
    for (auto* w : list) delete w;
}

void TPlayWindows::FreeWindow(int index) {
    // An out-of-range index or an already-freed slot is ignored, so freeing twice does nothing.
    if (index < 0 || index >= Count() || !List[std::size_t(index)]) return;
    TPlayWindow* w = List[std::size_t(index)];
    if (TAreaRect* band = Container->Band(); band && band->Host() == w) {
        band->SetVisible(false);
        band->SetHost(nullptr);
    }
    if (Container->SelectedWindow == w) {
        Container->SelectWindow(nullptr);
        Container->SelectedWindow = nullptr;
    }
    // The slot is nulled rather than erased, so the indices of the other windows stay valid until
    // Pack.
    List[std::size_t(index)] = nullptr;
    delete w;
}

void TPlayWindows::Pack() { List.erase(std::remove(List.begin(), List.end(), nullptr), List.end()); }

TPlayWindow* TPlayWindows::GetWindow(int index) const {
    return index >= 0 && index < Count() ? List[std::size_t(index)] : nullptr;
}

// Gives the window with the smallest number above n, or null. For example, numbers 1, 4 and 2 with
// n = 1 give window 2.
TPlayWindow* TPlayWindows::NextByNumber(int n) const {
    TPlayWindow* best = nullptr;
    for (auto* w : List)
        if (w && w->WindowNo > n && (!best || w->WindowNo < best->WindowNo)) best = w;
    return best;
}

int TPlayWindows::IndexOf(const TPlayWindow* w) const {
    auto it = std::find(List.begin(), List.end(), w);
    // Returns -1 when w is absent; a null w finds the first empty slot.
    return it == List.end() ? -1 : int(it - List.begin());
}

// -------------------------------------------------------------------- TAreaRect

TAreaRect::TAreaRect(QWidget* mainWindow) : host_(mainWindow) {
    for (auto& e : Edges) e = MakeEdge(mainWindow);
}

TAreaRect::~TAreaRect() {
    // A QPointer whose edge was already destroyed along with its parent yields null, and deleting
    // null does nothing.
    for (auto& e : Edges) delete e.data();
}

void TAreaRect::SetHost(QWidget* host) {
    if (host == host_.data()) return;
    host_ = host;
    for (auto& e : Edges) {
        if (!e) continue;
        // Qt hides a widget when it is reparented, so an edge has to be shown again while the band
        // is Visible.
        e->setParent(host);
        if (Visible && host) e->show();
    }
}

void TAreaRect::SetVisible(bool visible) {
    if (visible == Visible) return;
    Visible = visible;
    for (auto& e : Edges)
        if (e) e->setVisible(visible && host_);
}

void TAreaRect::SetRect(int left, int top, int right, int bottom) {
    const ZoomRect r{left, top, right, bottom};
    if (r == Rect) return;
    Rect = r;
    // Width and height are kept at least 1, so a drag with no extent still draws. For example,
    // left 10 and right 10 give w = 1.
    const int w = std::max(right - left, 1), h = std::max(bottom - top, 1);
    if (Edges[0]) Edges[0]->setGeometry(left, top, 1, h);
    if (Edges[1]) Edges[1]->setGeometry(left, top, w, 1);
    if (Edges[2]) Edges[2]->setGeometry(right, top, 1, h);
    if (Edges[3]) Edges[3]->setGeometry(left, bottom, w, 1);
}

void TAreaRect::BringToFront() {
    for (auto& e : Edges)
        if (e) e->raise();
}

// -------------------------------------------------------------------- TZoomForm

TZoomForm::TZoomForm(QWidget* parent) : platform::qt::WindowWidget(parent) {
    setObjectName("ZoomForm");
    setWindowTitle("Zoom Window");
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(352, 288);
}

void TZoomForm::StopZoom() {
    // Port -1 means nothing is zoomed, so a second StopZoom does nothing.
    if (Port < 0) return;
    const std::int32_t rect[4] = {Region.Left, Region.Top, Region.Right, Region.Bottom};
    ZR_PLAY_SetDisplayRegion(Port, 1, rect, handle(), 0);
    Port = -1;
}

// --------------------------------------------------------------- TPlayContainer

TPlayContainer::TPlayContainer(QWidget* mainWindow, platform::window::Handle mainHandle, bool syncMode,
                               int waitTimeMs)
    : QWidget(mainWindow), mainWindow_(mainWindow), mainHandle_(mainHandle) {
    setObjectName("PlayContainer");
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    setGeometry(11, 19, 731, 581);
    windows_ = std::make_unique<TPlayWindows>(this);
    for (auto& p : FramePanels) p = MakeEdge(this);
    SyncMode = syncMode;
    WaitTime = waitTimeMs;
    sync_ = std::make_shared<SyncShared>();
    // Only sync mode starts a control thread. Its callback gathers the lanes of windows that have
    // a thread that is not held.
    if (SyncMode)
        syncControl_ = std::make_unique<TThreadPlayControl>(
            this,
            [this](SyncLanes& lanes) {
                for (auto* w : windows_->List)
                    if (w && w->SyncThread() && !w->SyncHeld()) lanes.push_back(w->SyncThread()->Lane());
            },
            sync_);
    show();
}

TPlayContainer::~TPlayContainer() {
    // The control thread first: it must not look for windows being freed.
    syncControl_.reset();
    // The frame panels may be children of a window; HideFrame reparents them to the container
    // before windows_ deletes the windows, so they are deleted only by the loop below.
    HideFrame();
    windows_.reset();
    for (auto*& p : FramePanels) {
        delete p;
        p = nullptr;
    }
}

TPlayWindow* TPlayContainer::CreateWindow(int number) {
    auto* w = new TPlayWindow(this, number);
    w->SetNotifyWnd(mainHandle_);
    return w;
}

void TPlayContainer::HideFrame() {
    for (auto* p : FramePanels) {
        if (!p) continue;
        p->hide();
        // The panels return to the container, so deleting the window they framed does not destroy
        // them.
        p->setParent(this);
        p->hide();
    }
}

void TPlayContainer::PostToMain(std::uint32_t message) {
    if (mainHandle_) platform::window::postMessage(mainHandle_, message, 0, 0);
}

void TPlayContainer::SelectWindow(TPlayWindow* w) {
    // A null window only hides the frame; SelectedWindow keeps its value.
    if (!w) {
        HideFrame();
        return;
    }
    // Compared with the field, not with GetSelectedWindow: with nothing
    // selected yet, a click on the first window would otherwise be taken as
    // a click on the selected one and the main window would never learn it.
    if (w != SelectedWindow) {
        HideFrame();
        SelectedWindow = w;
        PostToMain(WM_WINDOWSELECTED);
    }
    // A maximised window is still selected, but it gets no frame.
    if (w->Maximized) {
        HideFrame();
        return;
    }
    const int ww = w->width(), wh = w->height();
    // The four edges are left, top, right and bottom, inside the window. For example, a 320×240
    // window has its right edge at x 319 and its bottom edge at y 239.
    const QRect edges[4] = {{0, 0, 1, wh}, {0, 0, ww, 1}, {ww - 1, 0, 1, wh}, {0, wh - 1, ww, 1}};
    for (int i = 0; i < 4; ++i) {
        FramePanels[std::size_t(i)]->setParent(w);
        FramePanels[std::size_t(i)]->setGeometry(edges[i]);
        FramePanels[std::size_t(i)]->show();
        FramePanels[std::size_t(i)]->raise();
    }
}

TPlayWindow* TPlayContainer::GetSelectedWindow() {
    // With nothing selected, the first live window in list order becomes selected.
    if (!SelectedWindow) {
        for (auto* w : windows_->List)
            if (w) {
                // Without a message: every caller that starts play takes the
                // answer as the main window's selected window itself.
                SelectedWindow = w;
                break;
            }
    }
    return SelectedWindow;
}

void TPlayContainer::ArrangeWindows() {
    std::vector<TPlayWindow*> list;
    for (auto* w : windows_->List)
        if (w) list.push_back(w);
    const int n = int(list.size());
    if (n == 0) {
        Areas.clear();
        AreaCount = 0;
        update();
        return;
    }
    const int size = LayoutSizeFor(n);
    // Throws above 16 before anything changed.
    auto layout = TLayoutFactory::CreateLayout(size, width(), height());
    // The sole window of a one-cell layout fills it; when others join, it
    // goes into its cell like them.
    const bool fromOneCell = AreaCount == 1 && size > 1;
    // Only the first `size` areas are kept. Windows take them in WindowNo order; for example,
    // windows 3 and 1 put 1 in area 0 and 3 in area 1.
    Areas.assign(layout->Areas.begin(), layout->Areas.begin() + size);
    AreaCount = size;
    update();
    std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->WindowNo < b->WindowNo; });
    for (int i = 0; i < n; ++i) {
        TPlayWindow* w = list[std::size_t(i)];
        w->SetCell(Areas[std::size_t(i)]);
        // A one-cell layout always maximises its window. Leaving a one-cell layout clears
        // Maximized; otherwise each window keeps its own flag.
        if (size == 1)
            w->Maximized = true;
        else if (fromOneCell)
            w->Maximized = false;
    }
    for (auto* w : list) {
        if (w->Maximized) {
            w->Maximize();
            w->raise();
        } else {
            w->ShowInCell();
        }
        // A window that Play hid until its seek shows its picture at the
        // play time, not its file's start.
        if (!w->AwaitingSeek()) w->show();
    }
}

bool TPlayContainer::FindEarliestNextRecord(TDateTime t, TDateTime& begin) const {
    // Begins later than this limit are never reported.
    TDateTime best = EncodeDateTime(2100, 1, 1, 23, 59, 59);
    bool found = false;
    for (auto* w : windows_->List) {
        if (!w) continue;
        TDateTime b = 0;
        // A negative result means the window has no next record after t.
        if (w->FindNextRecord(t, b) >= 0 && b <= best) {
            best = b;
            found = true;
        }
    }
    if (found) begin = best;
    return found;
}

TPlayWindow* TPlayContainer::FirstPlayingWindow() const {
    for (auto* w : windows_->List)
        if (w && w->Playing) return w;
    return nullptr;
}

void TPlayContainer::SyncStartAt(TDateTime t) {
    std::vector<Lane*> lanes;
    for (auto* w : windows_->List)
        if (w && w->SyncThread()) lanes.push_back(w->SyncThread()->Lane().get());
    std::lock_guard lock(sync_->mutex);
    // Every window with a thread is listed here, held or not, while the control thread's own list
    // leaves held windows out.
    sync_->StartAt(DayMs(t), platform::clock::tickCount(), lanes);
}

void TPlayContainer::SyncJoin(TPlayWindow* w, TDateTime t) {
    // Windows without a thread, or with a held thread, are not joined.
    if (!w || !w->SyncThread() || w->SyncHeld()) return;
    std::int64_t ms = -1;
    {
        std::lock_guard lock(sync_->mutex);
        // The others meet next at commonMs; when the round that waits for
        // them there was under way before this window came, it meets them
        // at the barrier after.
        for (auto* o : windows_->List)
            if (o && o != w && o->SyncThread() && !o->SyncThread()->Lane()->held && sync_->commonMs >= 0)
                ms = sync_->commonMs + (sync_->roundOpen ? 1000 : 0);
    }
    // If no other active window has a common second, the play starts afresh at t and this window
    // seeks to t's whole second.
    if (ms < 0) {
        SyncStartAt(t);
        ms = WholeSecondMs(DayMs(t));
    }
    // With no delay the seek is due at once; SeekTo ignores it if the lane became held meanwhile.
    w->SyncThread()->SeekTo(ms, 0);
}

void TPlayContainer::SyncRejoin(TDateTime fallback) {
    std::vector<TPlayWindow*> rejoin;
    for (auto* w : windows_->List) {
        if (!w || !w->SyncThread() || !w->Playing) continue;
        // A pause of the user's stays; the barrier's (a speed change took
        // the window out between steps) does not.
        if (!w->TakeSpeedRejoin() && w->Paused) continue;
        // Windows with a speed step beyond ±4 stay out of lock-step.
        if (w->SpeedStep < -4 || w->SpeedStep > 4) continue;
        rejoin.push_back(w);
    }
    // The windows were playing through one second (or waiting at its end):
    // they meet at the end of it, each playing on from where it stands.
    // Sending them to the second they were heading to would skip the rest of
    // this one; a window behind the others (it missed a barrier) does not
    // hold them back, it joins as at any barrier.
    std::int64_t ms = -1;
    for (auto* w : rejoin) {
        const std::int64_t t = w->SyncTimeMs();
        // ms becomes the smallest WholeSecondMs of the known times; windows whose time is unknown
        // (-1) do not count.
        if (t >= 0) ms = ms < 0 ? WholeSecondMs(t) : std::min(ms, WholeSecondMs(t));
    }
    {
        std::lock_guard lock(sync_->mutex);
        // A known common second keeps ms at most one second behind it. For example, commonMs 10000
        // with ms 7000 gives 9000.
        if (sync_->commonMs >= 0) ms = ms < 0 ? sync_->commonMs : std::max(ms, sync_->commonMs - 1000);
    }
    if (ms < 0) ms = WholeSecondMs(DayMs(fallback));
    SyncStartAt(FromDayMs(ms));
    // Lanes are released before the control thread, whose list of taking-part windows leaves out
    // held ones.
    for (auto* w : rejoin) w->SyncThread()->ResumeSync();
    ResumeSync();
}

void TPlayContainer::ResumeSync() {
    if (syncControl_) syncControl_->ResumeSync();
}

void TPlayContainer::SetZoom(TAreaRect* band, TZoomForm* zoom) {
    band_ = band;
    zoom_ = zoom;
}

void TPlayContainer::WindowPortMoved(int from, int to) {
    // Only a zoom that shows the old port moves.
    if (!zoom_ || zoom_->Port != from) return;
    const kestrel::ZoomRect& r = zoom_->Region;
    const std::int32_t rect[4] = {r.Left, r.Top, r.Right, r.Bottom};
    // The old port's region would outlive its close and come back when the
    // number plays again.
    ZR_PLAY_SetDisplayRegion(from, 1, rect, zoom_->handle(), 0);
    // If the region fails on the new port, no zoom is left (Port -1).
    zoom_->Port = ZR_PLAY_SetDisplayRegion(to, 1, rect, zoom_->handle(), 1) != 0 ? to : -1;
}

void TPlayContainer::WindowDblClick(TPlayWindow* w) {
    // A maximised window returns to its cell and gets its frame back. A playing window in a cell
    // is maximised without a frame. An idle window in a cell is only refreshed.
    if (w->Maximized) {
        w->ShowInCell();
        SelectWindow(w);
    } else if (w->Playing) {
        w->Maximize();
        w->raise();
        HideFrame();
    }
    w->RefreshFrame();
}

void TPlayContainer::WindowMouseDown(TPlayWindow* w, Qt::MouseButton button, QPoint p) {
    // A band starts only on a left press while the zoom window is shown.
    if (button != Qt::LeftButton || !band_ || !zoom_ || !zoom_->isVisible()) return;
    // When the band moves to another window, the zoom of the old window is stopped first.
    if (band_->Host() != w) {
        band_->SetVisible(false);
        band_->SetHost(w);
        zoom_->StopZoom();
    }
    ZoomStart = {p.x(), p.y()};
    ZoomEnd = {0, 0};
    band_->SetVisible(true);
    band_->BringToFront();
}

void TPlayContainer::WindowMouseMove(TPlayWindow* w, Qt::MouseButtons buttons, QPoint p) {
    // The band follows only on its host window, with the left button held.
    if (!(buttons & Qt::LeftButton) || !band_ || !zoom_ || !zoom_->isVisible() || band_->Host() != w) return;
    ZoomEnd = ClampZoomEnd({p.x(), p.y()}, w->width(), w->height());
    ZoomRect = NormaliseZoom(ZoomStart, ZoomEnd);
    band_->SetRect(ZoomRect.Left, ZoomRect.Top, ZoomRect.Right, ZoomRect.Bottom);
}

void TPlayContainer::WindowMouseUp(TPlayWindow* w, Qt::MouseButton button, QPoint) {
    // A right release asks the main window to leave full screen whether or not zoom is active.
    if (button == Qt::RightButton) {
        PostToMain(WM_EXITFULLSCREEN);
        return;
    }
    if (button != Qt::LeftButton || !band_ || !zoom_ || !zoom_->isVisible() || !w->Playing) return;
    std::int32_t pw = 0, ph = 0;
    w->GetPictureSize(pw, ph);
    const auto region = ZoomRegion(ZoomRect, w->width(), w->height(), pw, ph);
    // With no region from ZoomRegion, the band is hidden and the zoom window keeps what it showed.
    if (!region) {
        band_->SetVisible(false);
        return;
    }
    const std::int32_t rect[4] = {region->Left, region->Top, region->Right, region->Bottom};
    // Port and Region are set only when the window accepts the region, so StopZoom and
    // WindowPortMoved act on what is actually shown.
    if (w->SetDisplayRegion(1, rect, true, zoom_->handle())) {
        zoom_->Region = *region;
        zoom_->Port = w->Port;
    }
}

void TPlayContainer::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    QPainter painter(this);
    painter.setPen(QColor(0, 128, 128));  // teal
    for (const auto& a : Areas) {
        // The right and bottom lines lie at Left + Width and Top + Height, one pixel past the
        // area's last column and row.
        const QPoint pts[5] = {{a.Left, a.Top},
                               {a.Left + a.Width, a.Top},
                               {a.Left + a.Width, a.Top + a.Height},
                               {a.Left, a.Top + a.Height},
                               {a.Left, a.Top}};
        painter.drawPolyline(pts, 5);
    }
}

void TPlayContainer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    TPlayWindow* framed = nullptr;
    // The frame is restored only if it was on the selected window and visible there, so a
    // maximised window does not gain a frame.
    if (SelectedWindow && FramePanels[0] && FramePanels[0]->parentWidget() == SelectedWindow &&
        FramePanels[0]->isVisibleTo(SelectedWindow))
        framed = SelectedWindow;
    try {
        ArrangeWindows();
    } catch (const LayoutFactoryException&) {
        // More than 16 windows: they stay as they were; the error was shown
        // when they were assigned.
        return;
    }
    // The frame goes onto the selected window's new edges.
    if (framed) SelectWindow(framed);
}

void TPlayContainer::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    // A right release on the container itself also asks to leave full screen, as a right release
    // on a window does.
    if (event->button() == Qt::RightButton) PostToMain(WM_EXITFULLSCREEN);
}
