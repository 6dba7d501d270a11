/*
 * Implements the plain preview grid. The constructor builds one Channel (panel plus status icon)
 * per window and binds each to the client's data client of the same index. PlaceChannelWindows
 * lays the panels out. Open-all and close-all are paced by two timers on the user-interface
 * thread: they handle one flagged window per tick and keep the form disabled until the flags run
 * out. Picture settings live in colors_, which is read from and written to the registry value
 * Preview as fixed 76-byte records. Clicks reach the grid through this object's event filter on
 * every panel and icon.
 */
#include "plain_preview.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

#include <cstring>

#include "arithmetic.h"
#include "debug_log.h"

namespace control {

namespace {

constexpr std::uint32_t kReconfigure = 1037;
constexpr int kIconX[4] = {784, 810, 834, 858};
constexpr std::size_t kPreviewInfoSize = 76;

// A 14×12 badge showing the window number counted from 1: green while the window works, grey when
// idle.
QPixmap iconPicture(int window, bool work) {
    QPixmap p(14, 12);
    p.fill(work ? QColor(40, 200, 90) : QColor(110, 110, 120));
    QPainter g(&p);
    g.setPen(Qt::white);
    QFont f = g.font();
    f.setPixelSize(9);
    g.setFont(f);
    g.drawText(p.rect(), Qt::AlignCenter, QString::number(window + 1));
    return p;
}

// One window's stored record, with the defaults of the fields the control
// does not use.
std::array<std::uint8_t, kPreviewInfoSize> previewRecord(int window, const TColorValues& c) {
    // Starts all zero, so every byte not set below is 0 in the stored record.
    std::array<std::uint8_t, kPreviewInfoSize> r{};
    // Values are copied in the machine's own byte order, four bytes each.
    auto put32 = [&r](std::size_t at, std::uint32_t v) { std::memcpy(r.data() + at, &v, 4); };
    put32(0, c.Bright);
    put32(4, c.Contrast);
    put32(8, c.Saturation);
    put32(12, c.Hue);
    // The caption is a length byte at offset 16 followed by its text. For window 11 the caption is
    // "12", so r[16] = 2 and bytes 17–18 hold '1' and '2'.
    const std::string caption = std::to_string(window + 1);
    r[16] = static_cast<std::uint8_t>(caption.size());
    std::memcpy(r.data() + 17, caption.data(), caption.size());
    r[54] = 1;
    r[55] = 1;
    r[56] = 1;  // ShowIdlePicture
    put32(58, 7);
    put32(62, 1);
    put32(66, 8);
    put32(70, 23);
    return r;
}

}  // namespace

class TPlainPreview::Channel final : public TPreviewChannel {
public:
    // Panels start hidden and disabled until PlaceChannelWindows shows them. Icons sit four to a
    // row: window 5 goes to x = kIconX[1] = 810 and y = 102 + 17·1 = 119.
    Channel(TPlainPreview* owner, QWidget* form, int index) : owner_(owner), index_(index) {
        panel = new platform::qt::WindowWidget(form);
        // The tag property is how eventFilter learns which window a clicked panel or icon belongs
        // to.
        panel->setProperty("tag", index);
        panel->setObjectName(QStringLiteral("Panel%1").arg(index));
        panel->setAutoFillBackground(true);
        QPalette pal = panel->palette();
        pal.setColor(QPalette::Window, Qt::black);
        panel->setPalette(pal);
        panel->setEnabled(false);
        panel->hide();
        icon = new QLabel(form);
        icon->setProperty("tag", index);
        icon->setObjectName(QStringLiteral("StatusIcon%1").arg(index));
        icon->setPixmap(iconPicture(index, false));
        icon->setGeometry(kIconX[index % 4], 102 + 17 * (index / 4), 14, 12);
        icon->hide();
    }
    // 0 once the panel widget has been deleted, which the QPointer reveals.
    platform::window::Handle PanelHandle() const override { return panel ? panel->handle() : 0; }
    // Called from the connection's threads: the change is made on the
    // user-interface thread, if the grid still stands then.
    void ShowWorkPicture() override { showPicture(true); }
    void ShowIdlePicture() override { showPicture(false); }

    QPointer<platform::qt::WindowWidget> panel;
    QPointer<QLabel> icon;

private:
    // The pixmap change is queued to the owner's thread. The QPointer copies let a late call do
    // nothing when the grid or the icon has gone by the time it runs.
    void showPicture(bool work) {
        QPointer<TPlainPreview> owner(owner_);
        QPointer<QLabel> target(icon);
        const int i = index_;
        QMetaObject::invokeMethod(
            owner_,
            [owner, target, i, work] {
                if (owner && target) target->setPixmap(iconPicture(i, work));
            },
            Qt::QueuedConnection);
    }
    TPlainPreview* owner_;
    int index_;
};

TPlainPreview::TPlainPreview(QWidget* form, platform::window::Handle formHandle, TNetClientSet& set,
                             TSystemInfo& info, TNetClient& client)
    : form_(form), formHandle_(formHandle), set_(set), info_(info), client_(client) {
    for (int i = 0; i < kMaxChannels; ++i) {
        // Each Channel is created before its widgets get the filter: eventFilter reads the tag and
        // name set by the Channel constructor.
        channels_[static_cast<std::size_t>(i)] = std::make_unique<Channel>(this, form, i);
        channels_[static_cast<std::size_t>(i)]->panel->installEventFilter(this);
        channels_[static_cast<std::size_t>(i)]->icon->installEventFilter(this);
    }
    // The four strips of the selection frame are built hidden. ShowSelectionFrame re-parents them
    // onto whichever panel is selected.
    for (auto& f : frame_) {
        f = new QWidget(form);
        f->setAutoFillBackground(true);
        QPalette pal = f->palette();
        pal.setColor(QPalette::Window, QColor(0, 0, 255));
        f->setPalette(pal);
        f->hide();
    }
    loadPreviewSet();
    // Opening is paced at 80 ms per window and closing at 20 ms per window.
    openTimer_.setInterval(80);
    closeTimer_.setInterval(20);
    connect(&openTimer_, &QTimer::timeout, this, &TPlainPreview::openStep);
    connect(&closeTimer_, &QTimer::timeout, this, &TPlainPreview::closeStep);
    udp_.open(0, 0);
    // Done last, once every Channel exists, because the data clients keep raw pointers to them.
    BindChannelWindows();
}

TPlainPreview::~TPlainPreview() {
    // The owner ends the connections (NetClient) before the grid goes.
    openTimer_.stop();
    closeTimer_.stop();
    WriteDebugLog("TPreview.DestroyObjects;");
    // The frame lives inside a panel: it goes first.
    for (auto* f : frame_) delete f;
    // The panels and icons are children of the form, so they are deleted here explicitly. The
    // QPointer data is null if the form has already deleted them.
    for (auto& c : channels_) {
        delete c->panel.data();
        delete c->icon.data();
    }
}

QWidget* TPlainPreview::Panel(int window) const {
    // Out-of-range windows give nullptr; callers such as ShowSelectionFrame check for it.
    return window >= 0 && window < kMaxChannels ? channels_[static_cast<std::size_t>(window)]->panel.data() : nullptr;
}

QLabel* TPlainPreview::StatusIcon(int window) const {
    return window >= 0 && window < kMaxChannels ? channels_[static_cast<std::size_t>(window)]->icon.data() : nullptr;
}

// Panel i takes rects[i] when there is one, else it is hidden. Only the first channelCount panels
// are enabled, and only the first iconCount icons are shown. A rect {10, 20, 110, 100} places the
// panel at (10, 20) with size 100×80.
void TPlainPreview::PlaceChannelWindows(int channelCount, const std::vector<platform::window::Rect>& rects,
                                        int iconCount) {
    for (int i = 0; i < kMaxChannels; ++i) {
        QWidget* panel = Panel(i);
        if (static_cast<std::size_t>(i) < rects.size()) {
            const auto& r = rects[static_cast<std::size_t>(i)];
            panel->setGeometry(r.left, r.top, r.right - r.left, r.bottom - r.top);
            panel->show();
            // raise keeps a shown panel above the form's other children.
            panel->raise();
        } else {
            panel->hide();
        }
        panel->setEnabled(i < channelCount);
        StatusIcon(i)->setVisible(i < iconCount);
    }
}

void TPlainPreview::BindChannelWindows() {
    // Ties data client i to Channel i, so its picture and status callbacks land on the same window
    // index.
    for (int i = 0; i < kMaxChannels; ++i)
        client_.DataClients[static_cast<std::size_t>(i)]->Channel = channels_[static_cast<std::size_t>(i)].get();
}

void TPlainPreview::ShowStatusIcons() {
    // Visibility follows the live channel count in info_, not the count last passed to
    // PlaceChannelWindows.
    for (int i = 0; i < kMaxChannels; ++i) StatusIcon(i)->setVisible(i < info_.ChannelCount);
}

void TPlainPreview::HideStatusIcons() {
    for (int i = 0; i < kMaxChannels; ++i) StatusIcon(i)->hide();
}

void TPlainPreview::ShowSelectionFrame(int window, bool visible) {
    QWidget* panel = Panel(window);
    if (!panel) return;
    const int w = panel->width(), h = panel->height();
    // The left, top, right and bottom lines, one pixel wide, inside the panel. For a 100×80 panel
    // the right strip is at x = 99 and the bottom strip at y = 79.
    const QRect places[4] = {{0, 0, 1, h}, {0, 0, w, 1}, {w - 1, 0, 1, h}, {0, h - 1, w, 1}};
    for (int k = 0; k < 4; ++k) {
        frame_[static_cast<std::size_t>(k)]->setParent(panel);
        frame_[static_cast<std::size_t>(k)]->setGeometry(places[k]);
        frame_[static_cast<std::size_t>(k)]->setVisible(visible);
    }
}

void TPlainPreview::SelectPreviewChannel(int window) {
    if (window < 0 || window >= kMaxChannels) return;
    // With sound on, listening moves from the old window to the newly chosen one. Choosing the
    // same window again leaves the sound alone.
    if (window != selected_ && audioOn_) {
        ChannelSoundOff(selected_);
        ChannelSoundOn(window);
    }
    selected_ = window;
    // The form's handler runs before the frame is drawn on the new window.
    if (OnChannelSelected) OnChannelSelected(window);
    ShowSelectionFrame(window, true);
}

bool TPlainPreview::Opened(int window) const {
    return window >= 0 && window < kMaxChannels && channels_[static_cast<std::size_t>(window)]->Opened.load();
}

bool TPlainPreview::Playing(int window) const {
    return window >= 0 && window < kMaxChannels && channels_[static_cast<std::size_t>(window)]->Playing.load();
}

int TPlainPreview::OpenPreviewChannel(int window) {
    if (window < 0 || window >= kMaxChannels) return -1;
    if (Opened(window)) return 0;
    // A window is opened only when its panel is shown and its slot belongs to a group; otherwise
    // the result is -1 and nothing is asked of the client.
    const auto& slot = client_.Slots[static_cast<std::size_t>(window)];
    if (!Panel(window)->isVisible() || slot.GroupIndex < 0) return -1;
    return client_.OpenChannel(window) ? 0 : -1;
}

int TPlainPreview::ClosePreviewChannel(int window) {
    if (window < 0 || window >= kMaxChannels || window > info_.ChannelCount) return -1;
    if (!Opened(window)) return 0;
    client_.CloseChannel(window);
    // The flag is cleared here as well as by the client, and the icon goes back to idle at once.
    channels_[static_cast<std::size_t>(window)]->Opened = false;
    StatusIcon(window)->setPixmap(iconPicture(window, false));
    Panel(window)->update();
    return -1;
}

void TPlainPreview::SendColorAdjust(int window, const TColorValues& v) {
    if (window < 0 || window >= kMaxChannels) return;
    const auto& slot = client_.Slots[static_cast<std::size_t>(window)];
    // Slots whose group index falls outside the address book send nothing.
    if (slot.GroupIndex < 0 || static_cast<std::size_t>(slot.GroupIndex) >= set_.Groups.size()) return;
    const auto& group = set_.Groups[static_cast<std::size_t>(slot.GroupIndex)];
    const auto address = platform::net::resolve(std::string(group.Address.bytes()));
    if (!address) return;
    // Layout: byte 0 holds the server channel and bytes 4–19 hold brightness, contrast, saturation
    // and hue as four 32-bit values. The remaining bytes stay zero.
    std::uint8_t datagram[28] = {};
    datagram[0] = slot.ServerChannel;
    const std::uint32_t values[4] = {v.Bright, v.Contrast, v.Saturation, v.Hue};
    std::memcpy(datagram + 4, values, sizeof values);
    // The port table entry is cast to 16 bits as it is.
    udp_.sendTo(*address, static_cast<std::uint16_t>(group.Ports.Entries[UDPMessageServerPort]), datagram,
                sizeof datagram);
}

TColorValues TPlainPreview::Color(int window) const {
    return window >= 0 && window < kMaxChannels ? colors_[static_cast<std::size_t>(window)] : TColorValues{};
}

void TPlainPreview::SetColor(int window, const TColorValues& values) {
    if (window >= 0 && window < kMaxChannels) colors_[static_cast<std::size_t>(window)] = values;
}

void TPlainPreview::loadPreviewSet() {
    colors_.fill(TColorValues{});
    // The buffer holds kMaxChannels records. Only whole 76-byte records that were actually read
    // are used; with n = 160, records 0 and 1 (152 bytes) load and the rest keep their defaults.
    std::vector<std::uint8_t> bytes(kMaxChannels * kPreviewInfoSize);
    const long n = TArithmetic::ReadRegBinary(Root::LocalMachine, kPreviewKey, "Preview", bytes.data(), bytes.size());
    for (long i = 0; n > 0 && (i + 1) * static_cast<long>(kPreviewInfoSize) <= n; ++i) {
        std::uint32_t v[4];
        // Only the first 16 bytes of each record, the four colour values, are read back;
        // previewRecord rebuilds the other fields on save.
        std::memcpy(v, bytes.data() + i * static_cast<long>(kPreviewInfoSize), sizeof v);
        colors_[static_cast<std::size_t>(i)] = {v[0], v[1], v[2], v[3]};
    }
}

void TPlainPreview::SavePreviewSet() {
    std::vector<std::uint8_t> bytes;
    // Every window's record is written, kMaxChannels × 76 bytes, whatever the channel count.
    for (int i = 0; i < kMaxChannels; ++i) {
        const auto r = previewRecord(i, colors_[static_cast<std::size_t>(i)]);
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    TArithmetic::WriteRegBinary(Root::LocalMachine, kPreviewKey, "Preview", bytes.data(), bytes.size());
}

void TPlainPreview::ResetPreviewInfos(bool storeAndReload) {
    colors_.fill(TColorValues{});
    if (!storeAndReload) return;
    // Reloading after the save makes colors_ equal to what the registry now holds.
    SavePreviewSet();
    loadPreviewSet();
}

void TPlainPreview::setFlags(std::array<bool, kMaxChannels>& flags, int channel) const {
    // Flags add to any already set. A channel at or above kMaxChannels sets nothing.
    if (channel >= 0 && channel < kMaxChannels)
        flags[static_cast<std::size_t>(channel)] = true;
    else if (channel < 0)
        for (int i = 0; i < info_.ChannelCount && i < kMaxChannels; ++i) flags[static_cast<std::size_t>(i)] = true;
}

// With flag false, only windows flagged by earlier requests are opened. The first window is
// handled at once and the rest at each timer tick.
void TPlainPreview::RequestOpenAll(int channel, bool flag) {
    if (busy()) return;
    if (flag) setFlags(openFlags_, channel);
    openNext_ = 0;
    if (form_) form_->setEnabled(false);
    openTimer_.start();
    openStep();
}

void TPlainPreview::openStep() {
    // Each tick opens at most one flagged window and resumes from openNext_. A flag at or above
    // the channel count is left set.
    for (int i = openNext_; i < info_.ChannelCount && i < kMaxChannels; ++i) {
        if (!openFlags_[static_cast<std::size_t>(i)]) continue;
        openFlags_[static_cast<std::size_t>(i)] = false;
        if (!Opened(i)) OpenPreviewChannel(i);
        openNext_ = i + 1;
        return;  // the next one at the next tick
    }
    openTimer_.stop();
    if (form_) form_->setEnabled(true);
}

void TPlainPreview::RequestCloseAll(int channel, bool flag, bool postAfter, int group) {
    if (busy()) return;
    if (flag) setFlags(closeFlags_, channel);
    postAfter_ = postAfter;
    group_ = group;
    closeNext_ = 0;
    if (form_) form_->setEnabled(false);
    closeTimer_.start();
    closeStep();
}

void TPlainPreview::closeStep() {
    // Unlike opening, flagged windows that are neither open nor playing are passed over within the
    // same tick, so only real closes cost a tick.
    for (int i = closeNext_; i < info_.ChannelCount && i < kMaxChannels; ++i) {
        if (!closeFlags_[static_cast<std::size_t>(i)]) continue;
        closeFlags_[static_cast<std::size_t>(i)] = false;
        closeNext_ = i + 1;
        if (Opened(i) || Playing(i)) {
            ClosePreviewChannel(i);
            return;  // the next one at the next tick
        }
    }
    closeTimer_.stop();
    // Leftover flags, including those at or above the channel count, are cleared, so a later
    // request starts fresh.
    closeFlags_.fill(false);
    // The message carries wParam 1 and lParam group+1 when a group was given, else 0 and 0. Group
    // 2 posts (1, 3).
    if (postAfter_)
        platform::window::postMessage(formHandle_, kReconfigure, group_ >= 0 ? 1u : 0u,
                                      group_ >= 0 ? static_cast<std::uint32_t>(group_ + 1) : 0u);
    if (form_) form_->setEnabled(true);
}

void TPlainPreview::StopOpenAll() {
    openTimer_.stop();
    openFlags_.fill(false);
}

void TPlainPreview::StopCloseAll() {
    closeTimer_.stop();
    closeFlags_.fill(false);
}

bool TPlainPreview::eventFilter(QObject* watched, QEvent* event) {
    // Only a left-button release acts, whether on a panel or on an icon.
    if (event->type() != QEvent::MouseButtonRelease) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const int i = watched->property("tag").toInt();
    // A click on an icon toggles that window: it opens when neither open nor playing, else it
    // closes. The click is consumed, and dropped entirely while either worker runs.
    if (watched->objectName().startsWith(QLatin1String("StatusIcon"))) {
        if (busy()) return true;
        if (!Opened(i) && !Playing(i))
            RequestOpenAll(i, true);
        else
            RequestCloseAll(i, true, false, -1);
        return true;
    }
    // A click on a panel selects that window and still reaches the panel.
    SelectPreviewChannel(i);
    return false;
}

}  // namespace control
