/*
 * Drives the preview grid of up to 49 channel windows on the form: their layout, menus, selection
 * frame, mouse dragging and camera steering, and the opening and closing of their streams. Opening
 * a window first runs a rights check in checks_. The grant comes back on a check thread and starts
 * the stream only if the window's binding counter still holds the value read when the check began.
 * Connection threads reach the user-interface thread through PostToUi, whose events event() runs;
 * RunOnUi waits on that hand-over, and a stop token can end the wait.
 */
#include "preview.h"

#include <QActionGroup>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QEnterEvent>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>
#include <QRubberBand>
#include <QWidget>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "debug_log.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/text.h"
#include "system_info.h"
#include "udp_message_client.h"
#include "workers.h"

// Calls handed to the user-interface thread travel in events of our own,
// so that ThreadSanitizer, which does not see inside the toolkit's queue,
// is told where the hand-over happens.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define DVR_HANDOVER_RELEASE(p) __tsan_release(p)
#define DVR_HANDOVER_ACQUIRE(p) __tsan_acquire(p)
#else
#define DVR_HANDOVER_RELEASE(p) ((void)(p))
#define DVR_HANDOVER_ACQUIRE(p) ((void)(p))
#endif

namespace control {
namespace {

// Carries one call. The event type is registered once, on first use, so every UiCallEvent shares
// the one number that event() tests for.
class UiCallEvent final : public QEvent {
public:
    explicit UiCallEvent(std::function<void()> f) : QEvent(type()), call(std::move(f)) {}
    static QEvent::Type type() {
        static const auto t = static_cast<QEvent::Type>(QEvent::registerEventType());
        return t;
    }
    std::function<void()> call;
};

constexpr const char* kLayoutWord = "画面";
// This pause follows the closing of an open window in channelItemClick, before the window is bound
// to a new channel.
constexpr std::uint32_t kChannelCloseWaitMs = 50;
constexpr std::uint32_t kCopyColorPaceMs = 10;

QRect qrect(const Rect& r) { return QRect(r.left, r.top, r.width(), r.height()); }

// Status icons: a small numbered plate, grey when idle, green at work.
QPixmap statusPicture(int number, bool work) {
    QPixmap p(22, 15);
    p.fill(work ? QColor(0x20, 0xA0, 0x30) : QColor(0x70, 0x70, 0x70));
    QPainter painter(&p);
    painter.setPen(Qt::white);
    QFont f = painter.font();
    f.setPixelSize(10);
    painter.setFont(f);
    painter.drawText(p.rect(), Qt::AlignCenter, QString::number(number));
    return p;
}

// The PTZ cursors: an arrow in the direction of the cell (index 0..7: up-left,
// up, up-right, left, right, down-left, down, down-right), filled when pressed.
QCursor ptzCursor(int direction, bool pressed) {
    // These are the unit steps for the eight directions in the order above. atan2 turns each step
    // into the arrow's angle, with y growing downward as on screen.
    static constexpr int dx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
    static constexpr int dy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
    QPixmap p(32, 32);
    p.fill(Qt::transparent);
    QPainter painter(&p);
    painter.setRenderHint(QPainter::Antialiasing);
    const double angle = std::atan2(dy[direction], dx[direction]);
    auto at = [&](double r, double a) {
        return QPoint(16 + int(std::lround(r * std::cos(angle + a))), 16 + int(std::lround(r * std::sin(angle + a))));
    };
    QPolygon arrow;
    // Each point is a radius and an angle offset around the centre (16, 16): the tip lies 14
    // pixels out along the direction and the tail 11 pixels opposite it.
    arrow << at(14, 0) << at(9, 2.4) << at(4, 2.0) << at(11, 3.14159) << at(4, -2.0) << at(9, -2.4);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(pressed ? QColor(Qt::red) : QColor(Qt::white));
    painter.drawPolygon(arrow);
    const QPoint tip = at(14, 0);
    return QCursor(p, tip.x(), tip.y());
}

QPixmap backgroundPicture(const std::string& installDir) {
    // BG.BMP is tried before BG.JPG. When neither loads, the picture is empty.
    for (const char* name : {"BG.BMP", "BG.JPG"}) {
        if (auto native = platform::drives::toNative(installDir + name)) {
            QPixmap p;
            if (QFile::exists(QString::fromStdString(native->string())) && p.load(QString::fromStdString(native->string())))
                return p;
        }
    }
    return {};
}

}  // namespace

// Places four icons to a row at fixed x positions, with rows 17 pixels apart. Example: k = 5 gives
// x 810 and y 102 + 17 = 119.
QPoint StatusIconPlace(int k) {
    static constexpr int xs[4] = {784, 810, 834, 858};
    return QPoint(xs[k % 4], 102 + 17 * (k / 4));
}

// Splits the window into 3 by 3 cells. The centre cell gives cursor 0 (the arrow) and each other
// cell gives the up cursor of its direction. Example: a 300 by 150 window with the point (250, 20)
// has cells of 100 by 50, so column 2, row 0, and cursor 5 (up-right). Points past the edge clamp
// into the last cell.
int PtzCursorAt(int width, int height, int x, int y) {
    const int cw = std::max(width / 3, 1), ch = std::max(height / 3, 1);
    const int col = std::clamp(x / cw, 0, 2), row = std::clamp(y / ch, 0, 2);
    static constexpr int cursors[9] = {1, 3, 5, 7, 0, 9, 11, 13, 15};
    return cursors[col + 3 * row];
}

// Tag 0 means no command. The right button has tags only for up, left, right and down. Cursor 0
// becomes -1 and gives 0.
int PtzTagForCursor(int cursor, bool leftButton) {
    if (cursor % 2 == 0) --cursor;  // a pressed cursor stands for its unpressed one
    if (leftButton) {
        switch (cursor) {
        case 1: return 19;
        case 3: return 12;
        case 5: return 13;
        case 7: return 18;
        case 9: return 14;
        case 11: return 17;
        case 13: return 16;
        case 15: return 15;
        default: return 0;
        }
    }
    switch (cursor) {
    case 3: return 10;
    case 7: return 8;
    case 9: return 19;
    case 13: return 11;
    default: return 0;
    }
}

// Scales 0..255 onto 93 pixels starting at x 776, centring the thumb there; larger values count as
// 255. Example: value 255 with width 10 gives 776 - 5 + 93 = 864.
int ThumbLeftForValue(std::uint32_t value, int thumbWidth) {
    return 776 - thumbWidth / 2 + static_cast<int>(std::lround(double(std::min<std::uint32_t>(value, 255)) / 255.0 * 93.0));
}

// Works as the inverse of ThumbLeftForValue. Example: width 10 and left 817 give (817 - 771) / 93
// * 255 = 126.1, rounded to 126, and 126 maps back to 817.
std::uint32_t ValueForThumbLeft(int left, int thumbWidth) {
    const int low = 776 - thumbWidth / 2;
    left = std::clamp(left, low, low + 93);
    return static_cast<std::uint32_t>(std::lround(double(left - low) / 93.0 * 255.0));
}

void TQMPanel::enterEvent(QEnterEvent* event) {
    WindowWidget::enterEvent(event);
    emit mouseEnter();
}

void TQMPanel::leaveEvent(QEvent* event) {
    WindowWidget::leaveEvent(event);
    emit mouseLeave();
}

void TQMPanel::resizeEvent(QResizeEvent* event) {
    WindowWidget::resizeEvent(event);
    // Keeps the idle image covering the whole panel whenever the panel changes size.
    if (Fill) Fill->setGeometry(rect());
}

TPreviewWindow::TPreviewWindow(TPreview& grid, int index) : Index(index), grid_(&grid) {}

// Called by the connection's threads: the change is made on the grid's.
// The grid outlives the connections (the form frees them first).
void TPreviewWindow::ShowWorkPicture() {
    TPreview* grid = grid_;
    // The call captures the grid and the index, not this window, and looks the window up again
    // when it runs on the user-interface thread.
    const int i = Index;
    grid->PostToUi([grid, i] {
        auto& w = grid->Channel(i);
        if (!w.Opened) return;  // closed meanwhile
        w.IdleImage->hide();
        w.StatusIcon->setPixmap(w.WorkPicture);
    });
}

void TPreviewWindow::ShowIdlePicture() {
    TPreview* grid = grid_;
    const int i = Index;
    grid->PostToUi([grid, i] {
        auto& w = grid->Channel(i);
        // A stream that ended by itself leaves no frozen picture behind; a
        // window opened again meanwhile keeps its new one.
        if (!w.Opened) grid->showClosed(i);
    });
}

void TPreview::PostToUi(std::function<void()> f) {
    // Once posted, the event belongs to Qt's queue. The release marks the hand-over for
    // ThreadSanitizer, and event() acquires it on the other side.
    auto* e = new UiCallEvent(std::move(f));
    DVR_HANDOVER_RELEASE(e);
    QCoreApplication::postEvent(this, e);
}

bool TPreview::event(QEvent* e) {
    DVR_HANDOVER_ACQUIRE(e);  // before the event's first byte is read
    if (e->type() == UiCallEvent::type()) {
        static_cast<UiCallEvent*>(e)->call();
        return true;
    }
    return QObject::event(e);
}

TPreview::TPreview(QWidget* owner, const TPreviewContext& context, platform::window::Handle formHandle)
    : QObject(owner), Owner(owner), FormHandle(formHandle), context_(context) {
    // 1. Fields (initialised above).
    // 2. The cursors: pair k is the up cursor 2k + 1 and the down cursor 2k + 2.
    Cursors[0] = QCursor(Qt::ArrowCursor);
    // Example: k = 0 (up-left) fills slots 1 and 2, and k = 7 (down-right) fills slots 15 and 16.
    for (int k = 0; k < 8; ++k) {
        Cursors[static_cast<std::size_t>(2 * k + 1)] = ptzCursor(k, false);
        Cursors[static_cast<std::size_t>(2 * k + 2)] = ptzCursor(k, true);
    }
    // 3. The layout items.
    LayoutMenu = new QMenu(owner);
    buildLayoutItems(LayoutMenu);
    // 4. Background panel and picture.
    BackgroundPanel = new QWidget(owner);
    // ToggleFullScreen shows this panel behind the windows in full-screen layout and hides it
    // again on return.
    BackgroundPanel->setGeometry(0, 0, 1024, 768);
    BackgroundPanel->setAutoFillBackground(true);
    {
        QPalette pal = BackgroundPanel->palette();
        pal.setColor(QPalette::Window, QColor(0xA6, 0xCA, 0xF0));  // 0xF0CAA6 blue-green-red
        BackgroundPanel->setPalette(pal);
    }
    BackgroundPanel->hide();
    BackgroundImage = new QLabel(owner);
    BackgroundImage->setScaledContents(true);
    BackgroundImage->setPixmap(backgroundPicture(context_.SystemInfo->InstallDir));
    BackgroundImage->setGeometry(qrect(context_.SystemInfo->VideoArea));
    BackgroundImage->hide();
    // Every window's idle image shares this one picture.
    const QPixmap background = BackgroundImage->pixmap();
    // 5. The windows.
    for (int i = 0; i < kMaxChannels; ++i) {
        auto w = std::make_unique<TPreviewWindow>(*this, i);
        w->Panel = new TQMPanel(owner);
        // eventFilter finds the window of a panel event through this tag; idle images carry the
        // same index in dvrTag.
        w->Panel->Tag = i;
        w->Panel->setEnabled(false);
        w->Panel->setMouseTracking(true);
        w->Panel->installEventFilter(this);
        w->Panel->hide();
        // Leaving a panel in PTZ mode puts screenCursor_ back to 0, so a later press sends no
        // direction command.
        connect(w->Panel, &TQMPanel::mouseLeave, this, [this, i] {
            if (ptzOn()) setScreenCursor(i, 0);
        });
        w->handle_ = w->Panel->handle();
        w->State = psNormal;
        w->IdleImage = new QLabel(w->Panel);
        w->IdleImage->setScaledContents(true);
        w->IdleImage->setPixmap(background);
        w->IdleImage->setMouseTracking(true);
        w->IdleImage->setProperty("dvrTag", i);
        w->IdleImage->installEventFilter(this);
        w->IdleImage->hide();
        w->Panel->Fill = w->IdleImage;
        w->IdlePicture = statusPicture(i + 1, false);
        w->WorkPicture = statusPicture(i + 1, true);
        w->StatusIcon = new QLabel(owner);
        w->StatusIcon->setPixmap(w->IdlePicture);
        w->StatusIcon->setGeometry(QRect(StatusIconPlace(i), w->IdlePicture.size()));
        // The property marks this label as window i's status icon, and eventFilter checks it
        // before anything else.
        w->StatusIcon->setProperty("dvrStatusIcon", i);
        w->StatusIcon->installEventFilter(this);
        w->StatusIcon->hide();
        Channels[static_cast<std::size_t>(i)] = std::move(w);
    }
    // 6. The selection frame: left, top, right, bottom.
    for (auto& f : FramePanels) {
        f = new QWidget(owner);
        f->setAutoFillBackground(true);
        QPalette pal = f->palette();
        pal.setColor(QPalette::Window, QColor(0, 0, 0xFF));  // 0xFF0000 blue-green-red
        f->setPalette(pal);
        f->setAttribute(Qt::WA_TransparentForMouseEvents);
        f->hide();
    }
    rubberBand_ = new QRubberBand(QRubberBand::Rectangle, owner);
    rubberBand_->hide();
    if (context_.OpenAllThread) context_.OpenAllThread->SetGrid(this);
    if (context_.CloseAllThread) context_.CloseAllThread->SetGrid(this);
    // 7.
    BindChannelWindows();
    // The starting layout is the count of window rectangles, so that the layout item of that size
    // shows checked in the window menu.
    CurrentLayout = static_cast<int>(windowRects().size());
}

TPreview::~TPreview() {
    // The form frees the workers and the connections first; a worker still
    // here is stopped so that nothing calls into the grid once it is gone.
    for (TGridWorker* worker : {static_cast<TGridWorker*>(context_.OpenAllThread),
                                static_cast<TGridWorker*>(context_.CloseAllThread)}) {
        if (!worker) continue;
        worker->Stop();
        worker->SetGrid(nullptr);
    }
    // Pending rights checks are cancelled and joined before the windows go, because a grant calls
    // grantArrived on this grid.
    checks_.CancelAll();
    // The widgets it made on the form; the frame and the rubber band may
    // lie on a panel, so they go first.
    for (QWidget*& f : FramePanels) delete std::exchange(f, nullptr);
    delete std::exchange(rubberBand_, nullptr);
    for (auto& w : Channels) {
        delete w->StatusIcon;
        delete w->Panel;  // with its idle image
    }
    delete BackgroundImage;
    delete BackgroundPanel;
    delete WindowMenu;
    delete LayoutMenu;
    WriteDebugLog("TPreview.DestroyObjects;");
}

void TPreview::ForgetWorker(const TGridWorker* worker) {
    // Clears whichever worker pointer matches, so that the destructor and the menus skip that
    // worker.
    if (context_.OpenAllThread == worker) context_.OpenAllThread = nullptr;
    if (context_.CloseAllThread == worker) context_.CloseAllThread = nullptr;
}

// The windows the grid was laid out for: this count changes only at the
// reconfiguration, so a close-all asked after a reload of the address book
// still reaches every window that was open before it.
int TPreview::ChannelCount() const { return context_.SystemInfo ? context_.SystemInfo->ChannelCount : 0; }

void TPreview::buildLayoutItems(QMenu* menu) {
    // The exclusive group unchecks the other layout items when one is checked.
    auto* group = new QActionGroup(menu);
    group->setExclusive(true);
    for (int n : kLayoutNumbers) {
        auto* a = menu->addAction(QString::number(n) + " " + QString::fromUtf8(kLayoutWord));
        a->setCheckable(true);
        // onMouseUp reads this size to enable only the items that fit the window rectangles and to
        // check the current layout.
        a->setData(n);
        group->addAction(a);
        connect(a, &QAction::triggered, this, [this, n] { LayoutItemClick(n); });
    }
}

// Adds a submenu for each group whose ParentId is parentId, in record order, with an action for
// each channel, then recurses for that group's children. A group already visited is skipped, and a
// group naming itself as parent is not entered again.
void TPreview::addGroupMenus(QMenu* menu, std::uint32_t parentId, std::vector<bool>& visited) {
    auto& set = *context_.NetClientSet;
    for (std::size_t g = 0; g < set.GroupInfos.size(); ++g) {
        const auto& info = set.GroupInfos[g];
        // Each group once, whatever ids the stored records repeat or loop.
        if (visited[g] || info.ParentId != parentId) continue;
        visited[g] = true;
        QMenu* sub = menu->addMenu(QString::fromStdString(platform::text::fromCp936(info.Name.bytes())));
        if (g < set.GroupChannels.size()) {
            for (const auto& channel : set.GroupChannels[g]) {
                TChannelInfo record = channel;
                // The copy keeps its group's index g, which OpenPreviewChannel and SendColorAdjust
                // later look up in Groups.
                record.GroupIndex = static_cast<std::int32_t>(g);
                auto* a = sub->addAction(QString::fromStdString(platform::text::fromCp936(channel.Name.bytes())));
                // WindowMenuTag is read when the action fires, so the channel opens in the window
                // the menu was last opened over.
                connect(a, &QAction::triggered, this, [this, record] { channelItemClick(WindowMenuTag, record); });
            }
        }
        if (info.Id != parentId) addGroupMenus(sub, info.Id, visited);
    }
}

// Rebinds the windows from the current address book. Every binding counter is bumped first, so
// grants asked under the old book start nothing. Data clients at or past ChannelCount() get no
// window. The window menu is then rebuilt.
void TPreview::BindChannelWindows() {
    auto& net = *context_.NetClient;
    const int count = ChannelCount();
    for (int i = 0; i < kMaxChannels; ++i) DropPendingGrant(i);
    for (int i = 0; i < kMaxChannels; ++i) {
        auto* client = net.DataClients[static_cast<std::size_t>(i)].get();
        client->Channel = i < count ? Channels[static_cast<std::size_t>(i)].get() : nullptr;
    }
    delete WindowMenu;
    WindowMenu = new QMenu(Owner);
    connect(WindowMenu->addAction(QStringLiteral("全屏切换")), &QAction::triggered, this, [this] { ToggleFullScreen(); });
    WindowMenu->addAction(QStringLiteral("局部放大"));
    auto* mute = WindowMenu->addAction(QStringLiteral("报警静音"));
    mute->setCheckable(true);
    mute->setChecked(false);
    WindowMenu->addSeparator();
    QMenu* layouts = WindowMenu->addMenu(QStringLiteral("画面分割"));
    layouts->setObjectName("LayoutSubmenu");
    buildLayoutItems(layouts);
    WindowMenu->addSeparator();
    QMenu* groups = WindowMenu->addMenu(QStringLiteral("切换到组"));
    groups->setObjectName("GroupSubmenu");
    const auto& set = *context_.NetClientSet;
    for (std::size_t g = 0; g < set.GroupInfos.size(); ++g) {
        const int index = static_cast<int>(g);
        auto* a = groups->addAction(QString::fromStdString(platform::text::fromCp936(set.GroupInfos[g].Name.bytes())));
        a->setData(index);
        connect(a, &QAction::triggered, this, [this, index] {
            if (context_.CloseAllThread) context_.CloseAllThread->RequestCloseAll(-1, true, true, index);
        });
    }
    WindowMenu->addSeparator();
    // Groups of ParentId 0 are the roots, and one set of visited flags serves the whole walk.
    std::vector<bool> visited(set.GroupInfos.size(), false);
    addGroupMenus(WindowMenu, 0, visited);
}

// The idle picture shows only on a window that wants it and is not open; otherwise it is hidden so
// the stream shows.
void TPreview::showIdleIfWanted(int i) {
    auto& w = Channel(i);
    if (Info(i).ShowIdlePicture && !isOpened(i)) {
        w.IdleImage->setGeometry(w.Panel->rect());
        w.IdleImage->setEnabled(true);
        w.IdleImage->show();
    } else {
        w.IdleImage->hide();
    }
}

// Example: with 9 rectangles and channelCount 4, windows 0..3 are enabled and show their idle
// picture as wanted, 4..8 are disabled and always show it, and 9..48 are hidden.
void TPreview::PlaceChannelWindows(int channelCount, const std::vector<Rect>& rects, int iconCount) {
    const int n = std::min(static_cast<int>(rects.size()), kMaxChannels);
    for (int i = 0; i < kMaxChannels; ++i) {
        auto& w = Channel(i);
        if (i < n) {
            w.Panel->setGeometry(qrect(rects[static_cast<std::size_t>(i)]));
            w.Panel->show();
        } else {
            w.Panel->hide();
        }
    }
    for (int i = 0; i < std::min(channelCount, kMaxChannels); ++i) {
        Channel(i).Panel->setEnabled(true);
        showIdleIfWanted(i);
    }
    for (int i = std::max(channelCount, 0); i < n; ++i) {
        auto& w = Channel(i);
        w.Panel->setEnabled(false);
        w.IdleImage->setGeometry(w.Panel->rect());
        w.IdleImage->show();
    }
    for (int i = 0; i < kMaxChannels; ++i) Channel(i).StatusIcon->setVisible(i < iconCount);
    // Every window now stands on its own rectangle: none is maximised any
    // more, or opening and closing the others would stay blocked.
    forgetMaximised();
}

void TPreview::forgetMaximised() {
    MaxChannel = -1;
    for (auto& w : Channels) {
        if (w->State == psMax) w->State = psNormal;
        if (w->State == psFullMax) w->State = psFullNormal;
    }
}

// The maximised window goes back to normal or full-normal, whichever matches its mode.
void TPreview::EndMaximised() {
    if (MaxChannel >= 0 && MaxChannel < kMaxChannels) {
        const int state = Channel(MaxChannel).State;
        SetWindowState(MaxChannel, state == psFullMax ? psFullNormal : psNormal);
    }
    forgetMaximised();
}

// Returns 0 without waiting; the stream opens later in grantArrived if the check grants. Returns
// -1 for an index out of range, a hidden panel, or a slot without a valid group. It also returns
// -1 for a window in a normal state while another window is maximised.
int TPreview::OpenPreviewChannel(int i) {
    if (i < 0 || i >= kMaxChannels) return -1;
    auto& w = Channel(i);
    if (isOpened(i)) return 0;
    const auto& slot = context_.NetClient->Slots[static_cast<std::size_t>(i)];
    auto& set = *context_.NetClientSet;
    if (!w.Panel->isVisible() || slot.GroupIndex < 0 || static_cast<std::size_t>(slot.GroupIndex) >= set.Groups.size())
        return -1;
    if (MaxChannel >= 0 && (w.State == psNormal || w.State == psFullNormal)) return -1;
    const auto& group = set.Groups[static_cast<std::size_t>(slot.GroupIndex)];
    std::string line = BuildClientCheckLine(group.User.bytes(), group.Password.bytes(), slot.ServerChannel);
    const int port = static_cast<int>(group.Ports.Entries[TCPClientPowerCheckPort]);
    checks_.Start(std::move(line), group.Address.bytes(), port,
                  [this, i, asked = binding(i)] { grantArrived(i, asked); });
    return 0;
}

void TPreview::StartChannelStream(int i) { context_.NetClient->OpenChannel(i); }

// The counter is read under the mutex because check threads compare it.
std::uint64_t TPreview::binding(int i) {
    std::lock_guard lock(bindingMutex_);
    return binding_[static_cast<std::size_t>(i)];
}

void TPreview::DropPendingGrant(int i) {
    if (i < 0 || i >= kMaxChannels) return;
    std::lock_guard lock(bindingMutex_);
    ++binding_[static_cast<std::size_t>(i)];
}

// Runs on a check thread. The comparison and StartChannelStream both happen under bindingMutex_,
// so no close or rebinding can come between them.
void TPreview::grantArrived(int i, std::uint64_t asked) {
    std::lock_guard lock(bindingMutex_);
    if (binding_[static_cast<std::size_t>(i)] != asked) {
        WriteDebugLogF("NETCLIENTCHECK granted for window %d after its close or rebinding: dropped", i);
        return;
    }
    StartChannelStream(i);
}

// Returns 0 when the window was not open and -1 otherwise, a completed close included. A pending
// grant is dropped even for a window that is not yet open.
int TPreview::ClosePreviewChannel(int i) {
    if (i < 0 || i > ChannelCount() || i >= kMaxChannels) return -1;
    auto& w = Channel(i);
    if (MaxChannel >= 0 && (w.State == psNormal || w.State == psFullNormal)) return -1;
    DropPendingGrant(i);
    if (!isOpened(i)) return 0;
    context_.NetClient->CloseChannel(i);
    w.Opened = false;
    showClosed(i);
    return -1;
}

// Shows the idle picture when wanted and the panel is visible, and sets the idle status icon. The
// frame buffer is cleared to zeros, so the last frame does not stay on the panel.
void TPreview::showClosed(int i) {
    auto& w = Channel(i);
    if (Info(i).ShowIdlePicture && w.Panel->isVisible()) {
        w.IdleImage->setGeometry(w.Panel->rect());
        w.IdleImage->show();
    }
    w.StatusIcon->setPixmap(w.IdlePicture);
    w.Panel->framebuffer()->modify([](platform::window::Framebuffer::Pixels& p) {
        std::fill(p.data, p.data + std::size_t(p.width) * std::size_t(p.height), 0u);
    });
    w.Panel->update();
}

void TPreview::ChannelSoundOn(int i) { context_.NetClient->SoundOn(i); }
void TPreview::ChannelSoundOff(int i) { context_.NetClient->SoundOff(i); }

// Returns false when there is no UDP client, when the slot has no valid group, or when the send
// throws TUDPSendError.
bool TPreview::SendColorAdjust(int i, const TColorValues& values) {
    if (i < 0 || i >= kMaxChannels || !context_.UDPMessageClient) return false;
    const auto& slot = context_.NetClient->Slots[static_cast<std::size_t>(i)];
    const auto& set = *context_.NetClientSet;
    if (slot.GroupIndex < 0 || static_cast<std::size_t>(slot.GroupIndex) >= set.Groups.size()) return false;
    const auto& group = set.Groups[static_cast<std::size_t>(slot.GroupIndex)];
    const TColorAdjust adjust = MakeColorAdjust(slot.ServerChannel, values);
    try {
        context_.UDPMessageClient->Send(&adjust, sizeof adjust, static_cast<int>(group.Ports.Entries[UDPMessageServerPort]),
                                        group.Address.bytes());
    } catch (const TUDPSendError& e) {
        WriteDebugLogF("SendColorAdjust: %s", e.what());
        return false;
    }
    return true;
}

// Copies the colors to every laid-out window, the source window included, storing and sending each
// in turn. Example: 4 windows take three 10 ms pauses.
void TPreview::CopyColorsToAll(int from) {
    const int count = ChannelCount();
    if (from < 0 || from >= kMaxChannels || count <= 0) return;
    const TColorValues values = context_.PreviewSet->Colors(from);
    for (int i = 0; i < std::min(count, kMaxChannels); ++i) {
        if (i > 0) platform::clock::sleepFor(kCopyColorPaceMs);
        context_.PreviewSet->SetColors(i, values);
        SendColorAdjust(i, values);
    }
}

void TPreview::SelectPreviewChannel(int i) {
    Selected = i;
    if (ChannelSelected) ChannelSelected(i);
}

// Normal states take back the window's layout rectangle and clear MaxChannel. psFullMax fills
// kControlRect and psMax fills kVideoArea, and either one makes this window the maximised one.
void TPreview::SetWindowState(int i, int state) {
    if (i < 0 || i >= kMaxChannels) return;
    auto& w = Channel(i);
    w.State = state;
    if (state == psFullNormal || state == psNormal) {
        const auto& rects = windowRects();
        if (static_cast<std::size_t>(i) < rects.size()) w.Panel->setGeometry(qrect(rects[static_cast<std::size_t>(i)]));
        MaxChannel = -1;
    } else if (state == psFullMax) {
        w.Panel->setGeometry(qrect(kControlRect));
        MaxChannel = i;
    } else if (state == psMax) {
        w.Panel->setGeometry(qrect(kVideoArea));
        MaxChannel = i;
    }
    if (w.IdleImage->isVisible()) w.IdleImage->setGeometry(w.Panel->rect());
    w.Panel->raise();
}

// Example: a 200 by 100 panel gets the strips (0,0,1,100), (0,0,200,1), (199,0,1,100) and
// (0,99,200,1).
void TPreview::ShowSelectionFrame(int i, bool visible) {
    if (i < 0 || i >= kMaxChannels) return;
    QWidget* panel = Channel(i).Panel;
    const int w = panel->width(), h = panel->height();
    const QRect places[4] = {{0, 0, 1, h}, {0, 0, w, 1}, {w - 1, 0, 1, h}, {0, h - 1, w, 1}};
    for (int k = 0; k < 4; ++k) {
        QWidget* f = FramePanels[static_cast<std::size_t>(k)];
        // The strips are reparented onto the panel, which is why the destructor deletes them
        // before the panels.
        if (f->parentWidget() != panel) f->setParent(panel);
        f->setGeometry(places[k]);
        f->setVisible(visible);
        f->raise();
    }
}

void TPreview::ShowStatusIcons() {
    const int n = std::min(ChannelCount(), kMaxChannels);
    for (int i = 0; i < kMaxChannels; ++i) Channel(i).StatusIcon->setVisible(i < n);
}

void TPreview::HideStatusIcons() {
    for (auto& w : Channels) w->StatusIcon->hide();
}

// Hides the windows before start and after the run, and gives the run CalcLayout's rectangles,
// which are also written into WindowRects. Windows from ChannelCount() up to k that have
// rectangles show their idle picture. Nothing changes when count or k is below 1.
void TPreview::ApplyPreviewLayout(int start, int count, bool full) {
    auto& info = *context_.SystemInfo;
    if (count < 1) return;
    std::vector<Rect> rects(static_cast<std::size_t>(count));
    const int k = TArithmetic::CalcLayout(info.VideoArea, rects);
    if (k < 1) return;
    auto& windowRects = info.WindowRects;
    for (int i = 0; i < std::min(start, kMaxChannels); ++i) {
        Channel(i).IdleImage->hide();
        Channel(i).Panel->hide();
    }
    for (int j = 0; j < count && start + j < kMaxChannels; ++j) {
        const int i = start + j;
        auto& w = Channel(i);
        w.Panel->setGeometry(qrect(rects[static_cast<std::size_t>(j)]));
        // WindowRects grows to hold index i, so that lookups by window index stay in range.
        if (windowRects.size() <= static_cast<std::size_t>(i)) windowRects.resize(static_cast<std::size_t>(i) + 1);
        windowRects[static_cast<std::size_t>(i)] = rects[static_cast<std::size_t>(j)];
        showIdleIfWanted(i);
        w.Panel->show();
        w.State = full ? psFullNormal : psNormal;
    }
    const int last = std::min(static_cast<int>(windowRects.size()), kMaxChannels);
    for (int i = start + count; i < last; ++i) {
        Channel(i).IdleImage->hide();
        Channel(i).Panel->hide();
    }
    const int channels = ChannelCount();
    for (int i = std::max(channels, 0); i < std::min(k, kMaxChannels); ++i) {
        if (static_cast<std::size_t>(i) >= windowRects.size()) break;
        auto& w = Channel(i);
        w.Panel->setGeometry(qrect(windowRects[static_cast<std::size_t>(i)]));
        w.IdleImage->setGeometry(w.Panel->rect());
        w.IdleImage->show();
        w.Panel->show();
    }
    ShowSelectionFrame(Selected, true);
}

// The mode is judged by the first visible laid-out window. Going full screen sets the video area
// to kControlRect and raises the windows over the background panel; going back restores
// kVideoArea. When no window is visible, nothing happens.
void TPreview::ToggleFullScreen() {
    auto& info = *context_.SystemInfo;
    const int count = ChannelCount();
    int first = -1;
    for (int i = 0; i < std::min(count, kMaxChannels); ++i) {
        if (Channel(i).Panel->isVisible()) {
            first = i;
            break;
        }
    }
    if (first < 0) return;
    MaxChannel = -1;
    const int state = Channel(first).State;
    if (state != psFullNormal && state != psFullMax) {
        info.VideoArea = kControlRect;
        info.RefreshWindowRects();
        BackgroundPanel->show();
        BackgroundPanel->raise();
        ApplyPreviewLayout(0, count, true);
        for (int i = 0; i < count; ++i) Channel(i).Panel->raise();
    } else {
        info.VideoArea = kVideoArea;
        info.RefreshWindowRects();
        BackgroundPanel->hide();
        ApplyPreviewLayout(0, count, false);
    }
}

// Keeps the selected window first unless the run would pass the channel count. Example: 16
// channels, selected 14 and n 4 give 14 + 4 >= 16, so start becomes 12 and windows 12..15 show.
// Sizes above the rectangle count are ignored.
void TPreview::LayoutItemClick(int n) {
    const int count = ChannelCount();
    int start = Selected;
    if (start + n >= count) start = std::max(count - n, 0);
    MaxChannel = -1;
    if (n <= static_cast<int>(windowRects().size())) {
        n = std::min(n, count);
        const int state = (start >= 0 && start < kMaxChannels) ? Channel(start).State : psNormal;
        ApplyPreviewLayout(start, n, state == psFullNormal || state == psFullMax);
        CurrentLayout = n;
    }
}

bool TPreview::OpenAll() {
    if (ChannelCount() <= 0 || !context_.OpenAllThread) return false;
    return context_.OpenAllThread->RequestOpenAll(-1, true);
}

bool TPreview::CloseAll(bool postAfter, int group) {
    if (ChannelCount() <= 0 || !context_.CloseAllThread) return false;
    return context_.CloseAllThread->RequestCloseAll(-1, true, postAfter, group);
}

// Turns the selected window's sound on or off and returns the new state. Without channels, AudioOn
// stays as it is.
bool TPreview::ToggleListening() {
    if (ChannelCount() <= 0) return AudioOn;
    if (!AudioOn) {
        ChannelSoundOn(Selected);
        AudioOn = true;
    } else {
        ChannelSoundOff(Selected);
        AudioOn = false;
    }
    return AudioOn;
}

// An open window is closed and given 50 ms first. The open-all worker then opens the window with
// the new channel.
void TPreview::channelItemClick(int window, const TChannelInfo& channel) {
    if (window < 0 || window >= kMaxChannels) return;
    if (isOpened(window)) {
        ClosePreviewChannel(window);
        platform::clock::sleepFor(kChannelCloseWaitMs);
    }
    {
        // Bound anew: a grant asked for the window's earlier channel (which
        // reads the slot when it opens) opens nothing.
        std::lock_guard lock(bindingMutex_);
        ++binding_[static_cast<std::size_t>(window)];
        context_.NetClient->Slots[static_cast<std::size_t>(window)] = channel;
    }
    if (context_.OpenAllThread) context_.OpenAllThread->RequestOpenAll(window, true);
}

void TPreview::onStatusIconClick(int i) {
    auto* open = context_.OpenAllThread;
    auto* close = context_.CloseAllThread;
    // Ignored while either worker is busy. An idle window is opened, and an open or playing one is
    // closed.
    if ((open && open->Busy) || (close && close->Busy)) return;
    if (!isOpened(i) && !isPlaying(i)) {
        if (open) open->RequestOpenAll(i, true);
    } else if (close) {
        close->RequestCloseAll(i, true, false, -1);
    }
}

// While listening, the sound follows the selection to the new window. The frame shows only on a
// window in a normal state.
void TPreview::onClick(int i) {
    if (i != Selected && AudioOn) {
        ChannelSoundOff(Selected);
        ChannelSoundOn(i);
    }
    SelectPreviewChannel(i);
    const int state = Channel(i).State;
    ShowSelectionFrame(i, state == psNormal || state == psFullNormal);
}

// Toggles between normal and maximised within the current mode. In PTZ mode a double click under a
// direction cursor is ignored.
void TPreview::onDoubleClick(int i) {
    if (ptzOn() && screenCursor_ != 0) return;
    int state = Channel(i).State;
    switch (state) {
    case psFullNormal: state = psFullMax; break;
    case psFullMax: state = psFullNormal; break;
    case psNormal: state = psMax; break;
    case psMax: state = psNormal; break;
    default: break;
    }
    SetWindowState(i, state);
    ShowSelectionFrame(i, state == psFullNormal || state == psNormal);
}

void TPreview::setScreenCursor(int i, int cursor) {
    screenCursor_ = cursor;
    auto& w = Channel(i);
    w.Panel->setCursor(Cursors[static_cast<std::size_t>(cursor)]);
    w.IdleImage->setCursor(Cursors[static_cast<std::size_t>(cursor)]);
}

// Example: with the anchor at (50, 40) and the mouse at (-10, 90) on a 200 by 100 panel, the point
// clamps to (0, 90) and the band spans (0, 40) to (50, 90).
void TPreview::onMouseMove(int i, QMouseEvent* e) {
    auto& w = Channel(i);
    if (ptzOn()) {
        if (e->buttons() != Qt::NoButton) return;
        const QPoint p = w.Panel->mapFromGlobal(e->globalPosition().toPoint());
        setScreenCursor(i, PtzCursorAt(w.Panel->width(), w.Panel->height(), p.x(), p.y()));
        return;
    }
    if (dragging_ && (e->buttons() & Qt::LeftButton)) {
        const QPoint p = w.Panel->mapFromGlobal(e->globalPosition().toPoint());
        const QPoint clamped(std::clamp(p.x(), 0, w.Panel->width() - 1), std::clamp(p.y(), 0, w.Panel->height() - 1));
        DragRect = QRect(QPoint(std::min(DragAnchor.x(), clamped.x()), std::min(DragAnchor.y(), clamped.y())),
                         QPoint(std::max(DragAnchor.x(), clamped.x()), std::max(DragAnchor.y(), clamped.y())));
        rubberBand_->setParent(w.Panel);
        rubberBand_->setGeometry(DragRect);
        rubberBand_->show();
    }
}

// In PTZ mode only an up direction cursor reacts: it becomes its pressed cursor (+1), the window
// is selected, and the button is remembered. Only left and right send a tag to PtzButtonDown.
// Outside PTZ mode, a left press on a playing window starts a drag.
void TPreview::onMouseDown(int i, QMouseEvent* e) {
    auto& w = Channel(i);
    const bool left = e->button() == Qt::LeftButton;
    if (ptzOn()) {
        if (screenCursor_ == 0 || screenCursor_ % 2 == 0) return;
        setScreenCursor(i, screenCursor_ + 1);
        SelectPreviewChannel(i);
        ptzButton_ = e->button();
        ptzTag_ = 0;
        if (e->button() != Qt::LeftButton && e->button() != Qt::RightButton) return;
        ptzTag_ = PtzTagForCursor(screenCursor_, left);
        if (ptzTag_ && Ptz.PtzButtonDown) Ptz.PtzButtonDown(ptzTag_, i);
        return;
    }
    if (left && isPlaying(i)) {
        dragging_ = true;
        DragAnchor = w.Panel->mapFromGlobal(e->globalPosition().toPoint());
        DragRect = QRect(DragAnchor, QSize(0, 0));
    }
}

void TPreview::onMouseUp(int i, QMouseEvent* e) {
    auto& w = Channel(i);
    const bool left = e->button() == Qt::LeftButton;
    if (ptzOn()) {
        if (screenCursor_ == 0 || screenCursor_ % 2 != 0) return;
        // Another mouse button let go while one is held: the held button's
        // command goes on until its own release, which stops that command
        // (releasing the other button's tag would leave it repeating).
        if (e->button() != ptzButton_) return;
        SelectPreviewChannel(i);
        setScreenCursor(i, screenCursor_ - 1);
        // The tag is cleared before the callback, so a second release sends no stop.
        const int tag = std::exchange(ptzTag_, 0);
        ptzButton_ = Qt::NoButton;
        if (tag && Ptz.PtzButtonUp) Ptz.PtzButtonUp(tag, i);
        return;
    }
    if (left && dragging_) {
        dragging_ = false;
        rubberBand_->hide();
        DragRect = QRect();
    }
    // Layout items larger than the rectangle count are disabled, and the current layout's item is
    // checked.
    if (e->button() == Qt::RightButton) {
        WindowMenuTag = i;
        if (auto* layouts = WindowMenu->findChild<QMenu*>("LayoutSubmenu")) {
            const int rects = static_cast<int>(windowRects().size());
            for (QAction* a : layouts->actions()) {
                a->setEnabled(a->data().toInt() <= rects);
                a->setChecked(a->data().toInt() == CurrentLayout);
            }
        }
        WindowMenu->popup(w.Panel->mapToGlobal(e->position().toPoint()));
    }
}

// Status-icon events are never consumed. A left release runs onMouseUp and then onClick. Panel
// events go on to the panel.
bool TPreview::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (const QVariant icon = watched->property("dvrStatusIcon"); icon.isValid()) {
        if (type == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            onStatusIconClick(icon.toInt());
        return false;
    }
    int i = -1;
    bool idleImage = false;
    if (auto* panel = qobject_cast<TQMPanel*>(watched)) {
        i = panel->Tag;
    } else if (const QVariant tag = watched->property("dvrTag"); tag.isValid()) {
        i = tag.toInt();
        idleImage = true;
    }
    if (i < 0 || i >= kMaxChannels) return false;
    switch (type) {
    case QEvent::MouseButtonPress: onMouseDown(i, static_cast<QMouseEvent*>(event)); break;
    case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        onMouseUp(i, e);
        if (e->button() == Qt::LeftButton) onClick(i);
        break;
    }
    case QEvent::MouseButtonDblClick: onDoubleClick(i); break;
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        // Mouse PTZ steers the camera whose picture shows: over an idle
        // picture no direction cursor is shown, so no press sends a command.
        if (!idleImage)
            onMouseMove(i, e);
        else if (ptzOn() && e->buttons() == Qt::NoButton && screenCursor_ != 0)
            setScreenCursor(i, 0);
        break;
    }
    default: return false;
    }
    // The idle image's mouse events end here: the panel under it would
    // otherwise take them a second time.
    return idleImage;
}

// Returns true once f has run. When stop comes before the call has started, the call is marked
// abandoned, so it never runs, and false is returned. A call already started is waited out. Call
// is shared so that the posted call outlives this method.
bool TPreview::RunOnUi(std::stop_token stop, const std::function<void()>& f) {
    struct Call {
        std::mutex mutex;
        std::condition_variable_any cv;
        bool started = false, done = false, abandoned = false;
    };
    auto call = std::make_shared<Call>();
    PostToUi([call, f] {
        {
            std::lock_guard lock(call->mutex);
            if (call->abandoned) return;
            call->started = true;
        }
        f();
        std::lock_guard lock(call->mutex);
        call->done = true;
        call->cv.notify_all();
    });
    std::unique_lock lock(call->mutex);
    if (call->cv.wait(lock, stop, [&] { return call->done; })) return true;
    if (!call->started) {
        call->abandoned = true;
        return false;
    }
    // Under way on the user-interface thread, which needs nothing of us.
    call->cv.wait(lock, [&] { return call->done; });
    return true;
}

void TPreview::SetFormEnabled(bool enabled) {
    if (Owner) Owner->setEnabled(enabled);
}

void TPreview::PostToForm(std::uint32_t message, std::uint32_t wParam, std::uint32_t lParam) {
    if (FormHandle) platform::window::postMessage(FormHandle, message, wParam, lParam);
}

}  // namespace control
