/*
 * Builds the pan/tilt/zoom panel as twenty QLabel picture buttons on the owner form, routes their
 * left-button mouse events through eventFilter, and turns them into datagrams. A press calls
 * PtzButtonDown, which starts a command. For direction and lens commands, StartPtzCommand also
 * starts a 20 ms timer whose RepeatTimerTimer resends until the release's PtzButtonUp calls
 * StopPtzCommand. A release inside the button then counts as a click for ImageClick, which handles
 * the toggles. CommandChannel is set on each unlocked press, and every later send, stop, click and
 * auxiliary menu item uses it. While Locked is set, presses and clicks do nothing except toggling
 * the lock itself.
 */
#include "yuntai.h"

#include <QCursor>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include "debug_log.h"
#include "net_client.h"
#include "platform/clock.h"
#include "system_info.h"
#include "udp_message_client.h"

namespace control {

// Top-left corner of each button on the owner form, indexed by tag; the constructor adds the
// picture's size to it. Tags 12..19 form a ring around tag 0 at (812, 490).
const std::array<TYunTaiPlace, kYunTaiButtons> kYunTaiPlaces{{
    {812, 490}, {794, 401}, {841, 401}, {794, 442}, {841, 442}, {865, 524}, {789, 547},
    {865, 547}, {789, 569}, {865, 569}, {789, 592}, {865, 592}, {820, 474}, {843, 483},
    {853, 498}, {844, 522}, {820, 533}, {804, 521}, {794, 499}, {801, 484},
}};

namespace {

// The direction pairs the diagonal repeats alternate between (Param1), by
// repeat mode 1..4.
constexpr std::array<std::array<int, 2>, 5> kDiagonalPairs{{{0, 0}, {2, 0}, {3, 0}, {1, 3}, {1, 2}}};

// A diagonal's press: its repeat mode and the two directions it starts.
struct TDiagonal {
    // Mode is the row of kDiagonalPairs that RepeatTimerTimer reads; First and Second are the
    // commands sent at the press.
    int Mode, First, Second;
};
// Only the odd ring tags 13..19 are diagonals; for example, tag 13 gives mode 2 and sends UP, then
// RIGHT. Any other tag gives nullopt.
std::optional<TDiagonal> diagonal(int tag) {
    switch (tag) {
    case 13: return TDiagonal{2, PTZ_UP, PTZ_RIGHT};
    case 15: return TDiagonal{3, PTZ_RIGHT, PTZ_DOWN};
    case 17: return TDiagonal{4, PTZ_LEFT, PTZ_DOWN};
    case 19: return TDiagonal{1, PTZ_UP, PTZ_LEFT};
    default: return std::nullopt;
    }
}

// Even ring tags 12..18 map to one direction; other tags give -1, which is needed because PTZ_UP
// is 0.
int straight(int tag) {
    switch (tag) {
    case 12: return PTZ_UP;
    case 14: return PTZ_RIGHT;
    case 16: return PTZ_DOWN;
    case 18: return PTZ_LEFT;
    default: return -1;
    }
}

// The mouse, scan and lock buttons show their toggle state, set in ImageClick, so a press or
// release must not redraw them.
bool pressable(int tag) { return tag != ytMouseControl && tag != ytAutoScan && tag != ytLock; }

}  // namespace

// labels is indexed by tag without a check, so tag must be 0..19.
QPixmap YunTaiPicture(int tag, bool down) {
    static const char* const labels[kYunTaiButtons] = {"鼠标", "自动", "辅助", "预置", "速度", "锁",
                                                       "光-",  "光+",  "焦-",  "焦+",  "倍-",  "倍+",
                                                       "↑",    "↗",    "→",    "↘",    "↓",    "↙",
                                                       "←",    "↖"};
    const QColor face = down ? QColor(40, 70, 120) : QColor(80, 120, 180);
    const QColor edge = down ? QColor(20, 30, 50) : QColor(200, 220, 250);
    // The mouse switch is the round middle of the direction ring; the
    // directions are small round buttons around it; the rest are squares.
    const bool round = tag == ytMouseControl || tag >= 12;
    // Tag 5 (lock) is the only tag that keeps this default size; each later rule overrides it for
    // its own range.
    QSize size(20, 18);
    if (tag >= 1 && tag <= 4) size = QSize(44, 38);
    if (tag >= 6 && tag <= 11) size = QSize(24, 20);
    if (tag == ytMouseControl) size = QSize(40, 42);
    if (tag >= 12) size = QSize(17, 17);
    QPixmap p(size);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing, round);
    g.setBrush(face);
    g.setPen(edge);
    // The ellipse is inset by half a pixel and the rectangle drawn one pixel short, so the
    // one-pixel outline stays inside the pixmap.
    if (round)
        g.drawEllipse(QRectF(0.5, 0.5, size.width() - 1.0, size.height() - 1.0));
    else
        g.drawRect(0, 0, size.width() - 1, size.height() - 1);
    g.setPen(Qt::white);
    QFont f = g.font();
    f.setPixelSize(tag >= 12 ? 12 : 10);
    g.setFont(f);
    // The pressed picture shifts the label one pixel right and down.
    g.drawText(QRectF(p.rect()).translated(down ? 1 : 0, down ? 1 : 0), Qt::AlignCenter, QString::fromUtf8(labels[tag]));
    return p;
}

TYunTai::TYunTai(QWidget* owner, TYunTaiContext context) : QObject(owner), Context(std::move(context)), Owner(owner) {
    RepeatTimer = new QTimer(this);
    // At 20 ms, a held button sends fifty datagrams a second.
    RepeatTimer->setInterval(20);
    connect(RepeatTimer, &QTimer::timeout, this, &TYunTai::RepeatTimerTimer);
    for (int t = 0; t < kYunTaiButtons; ++t) {
        const auto i = static_cast<std::size_t>(t);
        UpPictures[i] = YunTaiPicture(t, false);
        DownPictures[i] = YunTaiPicture(t, true);
        auto* image = new QLabel(owner);
        image->setObjectName(QStringLiteral("YunTaiImage%1").arg(t));
        image->setProperty("tag", t);
        image->setPixmap(UpPictures[i]);
        // Both pictures of a tag have the same size, so this geometry also fits the pressed
        // picture.
        image->setGeometry(kYunTaiPlaces[i].Left, kYunTaiPlaces[i].Top, UpPictures[i].width(), UpPictures[i].height());
        // Round buttons take the mouse only on their face: the ring's
        // neighbours overlap at the corners.
        image->setMask(UpPictures[i].mask());
        // Without the filter, presses would never reach PtzButtonDown.
        image->installEventFilter(this);
        image->show();
        Images[i] = image;
    }
    // The mouse-control face is raised above the ring buttons whose corners reach into it.
    Images[0]->raise();
    AuxMenu = new QMenu(owner);
    AuxMenu->setObjectName(QStringLiteral("AuxMenu"));
    // Each item i (0..3) calls AuxMenuItemClick(i); the checks are reset from AuxOn each time the
    // menu opens.
    for (int i = 0; i < 4; ++i) {
        QAction* item = AuxMenu->addAction(QStringLiteral("辅助") + QString::number(i + 1));
        item->setCheckable(true);
        item->setData(i + 1);
        connect(item, &QAction::triggered, this, [this, i] { AuxMenuItemClick(i); });
    }
    // The panel starts covered; the main form uncovers it.
    for (const char* name : {"img_YTCover", "img_YTUnconver"})
        if (auto* cover = owner->findChild<QWidget*>(QString::fromLatin1(name))) cover->raise();
    LoadSpeeds();
}

// The timer is stopped first so that no tick sends after teardown starts. Deleting a child QObject
// detaches it from its parent, so the owner will not delete it again.
TYunTai::~TYunTai() {
    RepeatTimer->stop();
    for (QLabel* image : Images) delete image;
    delete AuxMenu;
}

// For each enabled slot whose dome index has a loaded record, nine record bytes are copied into
// the slot's speed array. For example, record byte 2807 goes to speed byte 0. Speed bytes 4, 5 and
// 11..18 are left unchanged.
void TYunTai::LoadSpeeds() {
    if (!Context.YunTaiSet) return;
    const auto& set = *Context.YunTaiSet;
    for (std::size_t c = 0; c < Speeds.size(); ++c) {
        const TDomeEntry& entry = set.Domes[c];
        if (!entry.Enabled || entry.DomeIndex >= set.Records.size()) continue;
        const TYunTaiInfo& record = set.Records[entry.DomeIndex];
        for (const auto& b : kSpeedBytes) Speeds[c][static_cast<std::size_t>(b.Speed)] = record[b.Record];
    }
}

void TYunTai::SendPtzCommand(int c, int command, int stopFlag, int param1, int param2) {
    // If any shared object is absent, the command is dropped without a log line.
    if (!Context.NetClientSet || !Context.SystemInfo || !Context.NetClient || !Context.YunTaiSet ||
        !Context.UDPMessageClient)
        return;
    auto d = BuildPtzCommand(*Context.NetClientSet, *Context.SystemInfo, *Context.NetClient, *Context.YunTaiSet, c,
                             command, stopFlag, param1, param2);
    if (!d) return;
    try {
        // Sends the packed 130-byte struct as it lies in memory.
        Context.UDPMessageClient->Send(&d->Command, sizeof d->Command, d->Port, d->Host);
        sendFailing_ = false;
    } catch (const std::exception& e) {
        // Only the first failure of a run is logged; a successful send resets this.
        if (!sendFailing_) WriteDebugLogF("SendPtzCommand: %s", e.what());
        sendFailing_ = true;
    }
    // Runs whether or not the send threw, because the exception is caught above.
    d->Command.wipeCredentials();
}

void TYunTai::StartPtzCommand(int c, int command, int param1, int param2) {
    SendPtzCommand(c, command, 0, param1, param2);
    // Only codes 0..9 (directions, iris, focus, zoom) repeat; auto scan and the auxiliary switches
    // are sent once.
    if (command >= PTZ_UP && command <= PTZ_ZOOM_INC) {
        RepeatCommand = command;
        CommandChannel = c;
        RepeatTimer->start();
    }
}

void TYunTai::StopPtzCommand(int c, int command, int param1, int param2) {
    // The timer is stopped before the stop datagram, so no repeat tick follows it. The diagonal
    // mode is also cleared.
    RepeatTimer->stop();
    RepeatMode = 0;
    SendPtzCommand(c, command, 1, param1, param2);
}

void TYunTai::showPicture(int tag, bool down) {
    const auto i = static_cast<std::size_t>(tag);
    Images[i]->setPixmap(down ? DownPictures[i] : UpPictures[i]);
}

void TYunTai::PtzButtonDown(int tag, int c) {
    if (Locked || tag < 0 || tag >= kYunTaiButtons) return;
    CommandChannel = c;
    RepeatMode = 0;
    DiagonalPhase = false;
    if (pressable(tag)) showPicture(tag, true);
    // Lens tags 6..11 map to command tag - 2; for example, tag 6 gives PTZ_IRIS_DEC (4) and tag 11
    // gives PTZ_ZOOM_INC (9).
    if (tag >= 6 && tag <= 11) {
        StartPtzCommand(c, tag - 2, 0, 0);
    } else if (const int direction = straight(tag); direction >= 0) {
        StartPtzCommand(c, direction, 0, 0);
    } else if (const auto d = diagonal(tag)) {
        // For a diagonal, the second StartPtzCommand overwrites RepeatCommand, so the timer
        // resends only Second, with Param1 alternating.
        RepeatMode = d->Mode;
        StartPtzCommand(c, d->First, 0, 0);
        // The second direction follows the first after one repeat period.
        platform::clock::sleepFor(20);
        StartPtzCommand(c, d->Second, 0, 0);
    }
}

// The channel argument is ignored; the stop goes to the channel stored at the press.
void TYunTai::PtzButtonUp(int tag, int /*channel: the press's*/) {
    if (Locked || tag < 0 || tag >= kYunTaiButtons) return;
    if (pressable(tag)) showPicture(tag, false);
    if (tag == ytAux) {
        const auto items = AuxMenu->actions();
        // The checks are refreshed from AuxOn before the menu opens at the cursor.
        for (int i = 0; i < 4 && i < items.size(); ++i) items[i]->setChecked(AuxOn[static_cast<std::size_t>(i)]);
        AuxMenu->popup(QCursor::pos());
    } else if (tag >= 6 && tag <= 11) {
        StopPtzCommand(CommandChannel, tag - 2, 0, 0);
    } else if (tag >= 12 && tag <= 19) {
        // Releasing any direction stops all four.
        for (int command : {PTZ_UP, PTZ_DOWN, PTZ_LEFT, PTZ_RIGHT}) StopPtzCommand(CommandChannel, command, 0, 0);
    }
}

void TYunTai::ImageClick(int tag) {
    // When there is no Playing callback, or the press's channel is not playing, the click does
    // nothing, including the lock toggle.
    if (!Context.Playing || !Context.Playing(CommandChannel)) return;
    if (tag == ytLock) {
        Locked = !Locked;
        showPicture(ytLock, Locked);
    }
    // After a lock toggle this also returns, so no other case can run for ytLock.
    if (Locked) return;
    switch (tag) {
    case ytMouseControl:
        MouseControl = !MouseControl;
        showPicture(ytMouseControl, MouseControl);
        break;
    case ytAutoScan:
        AutoScan = !AutoScan;
        showPicture(ytAutoScan, AutoScan);
        if (AutoScan)
            StartPtzCommand(CommandChannel, PTZ_AUTO_SCAN, 0, 0);
        else
            StopPtzCommand(CommandChannel, PTZ_AUTO_SCAN, 0, 0);
        break;
    case ytDomeSettings:
        if (Context.ShowSpeedDomeForm) Context.ShowSpeedDomeForm();
        break;
    case ytSpeed:
        if (Context.ShowSpeedDialog) Context.ShowSpeedDialog();
        break;
    // The auxiliary button is handled on release in PtzButtonUp; direction and lens buttons act
    // only on press and release.
    default: break;
    }
}

void TYunTai::RepeatTimerTimer() {
    // Mode 0 (a straight or lens command) resends the held command with Param1 0.
    if (RepeatMode <= 0 || RepeatMode > 4) {
        SendPtzCommand(CommandChannel, RepeatCommand, 0, 0, 0);
        return;
    }
    // DiagonalPhase is cleared on each press. With mode 2, for example, the ticks send Param1 2,
    // 0, 2, 0.
    const int param1 = kDiagonalPairs[static_cast<std::size_t>(RepeatMode)][DiagonalPhase ? 1 : 0];
    SendPtzCommand(CommandChannel, RepeatCommand, 0, param1, 0);
    DiagonalPhase = !DiagonalPhase;
}

void TYunTai::AuxMenuItemClick(int i) {
    if (i < 0 || i > 3) return;
    const auto k = static_cast<std::size_t>(i);
    QAction* item = AuxMenu->actions().value(i);
    // The triggered action has already flipped its check, so the check is set explicitly to match
    // AuxOn. A stop also stops any running repeat.
    if (AuxOn[k]) {
        if (item) item->setChecked(false);
        StopPtzCommand(CommandChannel, PTZ_AUX1 + i, 0, 0);
        AuxOn[k] = false;
    } else {
        if (item) item->setChecked(true);
        StartPtzCommand(CommandChannel, PTZ_AUX1 + i, 0, 0);
        AuxOn[k] = true;
    }
}

bool TYunTai::eventFilter(QObject* watched, QEvent* event) {
    auto* image = qobject_cast<QLabel*>(watched);
    const auto type = event->type();
    // The second press of a double click comes as a double-click event and
    // is a press like the first: its release stops what it started. Its
    // release is no click, though: a double click clicks once.
    const bool press = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick;
    // Labels the panel does not own, and events other than press, double-click and release, pass
    // on unfiltered.
    if (!image || (!press && type != QEvent::MouseButtonRelease)) return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const int tag = image->property("tag").toInt();
    if (press) {
        secondPress_ = type == QEvent::MouseButtonDblClick;
        // With no Selected callback, channel 0 is used.
        PtzButtonDown(tag, Context.Selected ? Context.Selected() : 0);
        // Returning true keeps the label from seeing the press.
        return true;
    }
    PtzButtonUp(tag, CommandChannel);
    // The test uses the label's rectangle, not its mask, so a release on a round button's corner
    // still counts as a click.
    const bool click = !secondPress_ && image->rect().contains(mouse->position().toPoint());
    secondPress_ = false;
    if (click) ImageClick(tag);
    return true;
}

}  // namespace control
