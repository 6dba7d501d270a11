/*
 * Implements a Qt widget control that hosts a video preview grid, four colour sliders, a picture
 * toolbar and a PTZ cover, and reports its standard events through an optional event sink. The
 * constructor builds the UI, menus, clock timer and message window, then ActiveFormCreate makes
 * the shared objects in dependency order, publishes each through a namespace-level pointer, builds
 * or receives the grid, and may start a bootstrap exchange whose end is queued back to the GUI
 * thread. Label mouse events reach eventFilter, which drives slider drags, toolbar picture swaps
 * and click handlers. Tear-down wipes credentials, stops the workers and frees the objects roughly
 * in reverse, clearing each global as its owner goes.
 */
#include "corvane_zrie.h"

#include <QApplication>
#include <QDateTime>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

#include "arithmetic.h"
#include "bootstrap_client.h"
#include "debug_log.h"
#include "grid_link.h"
#include "net_client.h"
#include "net_client_set.h"
#include "net_set_form.h"
#include "pictures.h"
#include "replay_form.h"
#include "remote_forms.h"
#include "udp_message_client.h"
#include "workers.h"
#include "speed_dome_form.h"
#include "yuntai.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/text.h"
#include "platform/top_level_window.h"
#include "form_strings.h"
#include "system_info.h"
#include "ui_corvane_zrie.h"

namespace control {

// Namespace-level pointers read by other code; each is set in ActiveFormCreate right after its
// owning unique_ptr (or the form itself) exists, and set back to nullptr during tear-down.
TCorvaneZRIE* ControlForm = nullptr;
TArithmetic* Arithmetic = nullptr;
TNetClientSet* NetClientSet = nullptr;
TSystemInfo* SystemInfo = nullptr;
TDiskManager* DiskManager = nullptr;
TPreviewSet* PreviewSet = nullptr;
TNetClient* NetClient = nullptr;
TYunTaiSet* YunTaiSet = nullptr;
TYunTai* YunTai = nullptr;
TUDPMessageClient* UDPMessageClient = nullptr;
TThreadOpenAll* OpenAllThread = nullptr;
TThreadCloseAll* CloseAllThread = nullptr;
// Set only when the form builds its own TPreview; stays nullptr when a grid maker supplies the
// grid.
TPreview* PreviewGrid = nullptr;
TSpeedDomeForm* SpeedDomeForm = nullptr;

namespace {

using platform::com::DispId;
using platform::com::Variant;

// The standard events of the form, as the event interface numbers them.
constexpr DispId OnActivate = 1, OnClick = 2, OnCreate = 3, OnDblClick = 5, OnDestroy = 6, OnDeactivate = 7,
                 OnKeyPress = 11, OnPaint = 16;

// The colour bars: 93 pixels from x 776; a thumb's centre marks the value.
constexpr int kBarLeft = 776, kBarWidth = 93;

// Runs a step of the tear-down; a failure is dropped and the next step runs.
template <class F>
void guarded(F&& step) {
    try {
        step();
    } catch (...) {
    }
}

// Frees an object and clears its global reference, then logs.
template <class T, class G>
void freeObject(std::unique_ptr<T>& owner, G*& global, const char* logLine) {
    // The global is cleared only when the reset returns normally; the log line is written either
    // way.
    guarded([&] {
        owner.reset();
        global = nullptr;
    });
    WriteDebugLog(logLine);
}

}  // namespace

// The event sink and the grid maker may be empty: fire then does nothing, and ActiveFormCreate
// builds a TPreview itself.
TCorvaneZRIE::TCorvaneZRIE(EventSink events, GridMaker grid, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::TCorvaneZRIE>()), events_(std::move(events)),
      gridMaker_(std::move(grid)) {
    // Must come first: every ui_ widget read below is created here.
    ui_->setupUi(this);
    // Order Bright, Contrast, Saturation, Hue matches the values array in WMChannelSelected.
    thumbs_ = {ui_->img_Bright, ui_->img_Contrast, ui_->img_Saturation, ui_->img_Hue};
    // The thumbs are listed here too, so a press on a thumb goes through toolbarMouseDown, which
    // records LastCursorPos for the drag.
    toolbar_ = {ui_->img_SystemSet, ui_->img_Replay,     ui_->img_PreviewAudio, ui_->img_OtherFunction,
                ui_->img_Bright,    ui_->img_Contrast,   ui_->img_Saturation,   ui_->img_Hue,
                ui_->img_OpenAll,   ui_->img_CloseAll,   ui_->img_SaveColor,    ui_->img_DefaultColor,
                ui_->img_CopyColorToAll};
    // Both menus and the timer have the form as parent, so Qt deletes them with it; the action
    // texts are set later in ActiveFormCreate.
    pm_OtherFunction = new QMenu(this);
    pm_OtherFunction->setObjectName(QStringLiteral("pm_OtherFunction"));
    N14 = pm_OtherFunction->addAction(QString());
    N21 = pm_OtherFunction->addAction(QString());
    N10 = pm_OtherFunction->addSeparator();
    N8 = pm_OtherFunction->addAction(QString());
    connect(N14, &QAction::triggered, this, &TCorvaneZRIE::N14Click);
    connect(N21, &QAction::triggered, this, &TCorvaneZRIE::N21Click);
    connect(N8, &QAction::triggered, this, &TCorvaneZRIE::N8Click);
    pm_ClientSetGoups = new QMenu(this);
    pm_ClientSetGoups->setObjectName(QStringLiteral("pm_ClientSetGoups"));
    // Ticks once a second; ActiveFormCreate first calls the handler directly so the clock shows at
    // once, then starts it.
    CurrentTimeTimer = new QTimer(this);
    CurrentTimeTimer->setInterval(1000);
    connect(CurrentTimeTimer, &QTimer::timeout, this, &TCorvaneZRIE::CurrentTimeTimerTimer);
    ClientSocket = std::make_unique<TBootstrapClient>();
    // Gives the form a native handle (see Handle) to which the grid and others post messages; the
    // lambda routes the two message ids it knows and ignores the rest.
    messages_ = new platform::qt::TopLevelWindow(this);
    connect(messages_, &platform::qt::TopLevelWindow::messageReceived, this,
            [this](quint32 message, quint32 wParam, quint32 lParam) {
                // lParam is read as signed, because WMReconfigure treats only l > 0 as a group
                // number.
                if (message == WM_RECONFIGURE) WMReconfigure(wParam, static_cast<std::int32_t>(lParam));
                if (message == WM_CHANNELSELECTED) WMChannelSelected(static_cast<int>(wParam));
            });
    // Every QLabel that exists now sends its events to eventFilter; labels created later are not
    // hooked.
    for (QLabel* l : findChildren<QLabel*>()) l->installEventFilter(this);
    // Runs last, because it uses the menus, timer, socket and message window made above.
    ActiveFormCreate();
}

TCorvaneZRIE::~TCorvaneZRIE() {
    // DestroyEvent returns at once when it has already run, so an earlier explicit call makes this
    // one a no-op.
    DestroyEvent();
    WriteDebugLog("TCorvaneIE.destroy");
}

// 0 until the message window exists; the TPreview built in ActiveFormCreate receives this handle.
platform::window::Handle TCorvaneZRIE::Handle() const { return messages_ ? messages_->handle() : 0; }

std::string TCorvaneZRIE::GetLocalIPAddress() {
    // Every address in turn: the last one of the list wins.
    std::string ip;
    // With addresses A, B, C the result is C; an empty list gives an empty string.
    for (auto a : platform::net::localAddresses()) ip = platform::net::toDotted(a);
    return ip;
}

void TCorvaneZRIE::ActiveFormCreate() {
    // 1.
    ControlForm = this;
    // 2. Font, texts, bar pictures.
    QFont f(FormFontFace());
    // Set on the form so the child widgets inherit it.
    f.setPointSize(9);
    setFont(f);
    // The menu actions were created empty in the constructor; their texts come from the string
    // table here.
    N14->setText(LoadStr(Str::Remote) + " " + LoadStr(Str::DiskInfo));
    N21->setText(LoadStr(Str::RemoteControl));
    N8->setText(LoadStr(Str::Remote) + " " + LoadStr(Str::LogManagement));
    const std::pair<QLabel*, Str> hints[] = {
        {ui_->img_Bright, Str::Bright},         {ui_->img_BrightBar, Str::Bright},
        {ui_->img_Contrast, Str::Contrast},     {ui_->img_ContrastBar, Str::Contrast},
        {ui_->img_Saturation, Str::Saturation}, {ui_->img_SaturationBar, Str::Saturation},
        {ui_->img_Hue, Str::Hue},               {ui_->img_HueBar, Str::Hue},
        {ui_->img_SystemSet, Str::SystemSet},   {ui_->img_Replay, Str::Replay},
        {ui_->img_PreviewAudio, Str::StartListening}, {ui_->img_OtherFunction, Str::Other},
        {ui_->img_YTUnconver, Str::UncoverHint}, {ui_->img_YTRecover, Str::RecoverHint}};
    // Each slider's thumb and its bar share one hint text.
    for (const auto& [label, id] : hints) label->setToolTip(LoadStr(id));
    ui_->im_FaceImage->setPixmap(FormPicture(QStringLiteral("FACE")));
    ui_->img_PreviewBar->setPixmap(FormPicture(QStringLiteral("PREVIEW")));
    ui_->img_PreviewParaBar->setPixmap(FormPicture(QStringLiteral("COLOR")));
    ui_->img_YTCover->setPixmap(FormPicture(QStringLiteral("YTCOVER")));
    ui_->img_PreviewParaSign->setPixmap(FormPicture(QStringLiteral("SCALE")));
    // All four bars show the same BAR picture.
    for (QLabel* bar : {ui_->img_BrightBar, ui_->img_ContrastBar, ui_->img_SaturationBar, ui_->img_HueBar})
        bar->setPixmap(FormPicture(QStringLiteral("BAR")));
    // 3.
    LocalIP = GetLocalIPAddress();
    // 4. The toolbar pictures: pair t for the image of tag t.
    for (int i = 0; i < 16; ++i) {
        // Pair i loads the resources numbered i + 1, so pair 0 holds Function_Up_1 and
        // Function_Down_1; the mouse handlers accept tags 0 to 15 only.
        FunctionPictures[static_cast<std::size_t>(i)][0] = FormPicture(QStringLiteral("Function_Up_%1").arg(i + 1));
        FunctionPictures[static_cast<std::size_t>(i)][1] = FormPicture(QStringLiteral("Function_Down_%1").arg(i + 1));
    }
    // Each toolbar image starts with the up picture ([0]) of the pair its tag selects.
    for (QLabel* image : toolbar_)
        image->setPixmap(FunctionPictures[static_cast<std::size_t>(image->property("tag").toInt())][0]);
    // 5. The shared objects, in order: later ones use earlier ones.
    arithmetic_ = std::make_unique<TArithmetic>(LocalIP);
    Arithmetic = arithmetic_.get();
    netClientSet_ = std::make_unique<TNetClientSet>();
    NetClientSet = netClientSet_.get();
    systemInfo_ = std::make_unique<TSystemInfo>(*NetClientSet);
    SystemInfo = systemInfo_.get();
    diskManager_ = std::make_unique<TDiskManager>();
    DiskManager = diskManager_.get();
    previewSet_ = std::make_unique<TPreviewSet>();
    PreviewSet = previewSet_.get();
    netClient_ = std::make_unique<TNetClient>(*NetClientSet, *SystemInfo);
    NetClient = netClient_.get();
    yunTaiSet_ = std::make_unique<TYunTaiSet>(SystemInfo->InstallDir);
    YunTaiSet = yunTaiSet_.get();
    {
        // The PTZ context reaches the grid only through lambdas; grid_ is still null here, so
        // until it is made Selected yields 0 and Playing yields false.
        TYunTaiContext ptz;
        ptz.NetClientSet = NetClientSet;
        ptz.SystemInfo = SystemInfo;
        ptz.NetClient = NetClient;
        ptz.YunTaiSet = YunTaiSet;
        ptz.Selected = [this] { return grid_ ? grid_->Selected() : 0; };
        ptz.Playing = [this](int c) { return grid_ && grid_->Playing(c); };
        // SpeedDomeForm is created in step 7; a call before then shows nothing.
        ptz.ShowSpeedDomeForm = [] {
            if (SpeedDomeForm) SpeedDomeForm->show();
        };
        // A modal speed dialog on the current YunTai; exec blocks until it closes.
        ptz.ShowSpeedDialog = [this] {
            TYunTaiSpeedForm dialog(this, *YunTai);
            dialog.exec();
        };
        yunTai_ = std::make_unique<TYunTai>(this, std::move(ptz));
        YunTai = yunTai_.get();
    }
    udpMessageClient_ = std::make_unique<TUDPMessageClient>();
    UDPMessageClient = udpMessageClient_.get();
    // The UDP client is made after YunTai, so it is patched into the context afterwards.
    YunTai->Context.UDPMessageClient = UDPMessageClient;
    openAllThread_ = std::make_unique<TThreadOpenAll>();
    OpenAllThread = openAllThread_.get();
    closeAllThread_ = std::make_unique<TThreadCloseAll>();
    CloseAllThread = closeAllThread_.get();
    // Each worker holds a pointer to the other; both are stopped before either object is
    // destroyed.
    OpenAllThread->Other = CloseAllThread;
    CloseAllThread->Other = OpenAllThread;
    // A grid maker may supply any grid; otherwise a TPreview child is built and wrapped in a
    // TPreviewGridLink, which is what grid_ then holds.
    if (gridMaker_) {
        grid_ = gridMaker_(*this);
    } else {
        auto* grid = new TPreview(this,
                                  TPreviewContext{NetClientSet, SystemInfo, NetClient, PreviewSet, UDPMessageClient,
                                                  OpenAllThread, CloseAllThread},
                                  Handle());
        // A selection made in the grid takes the same path as the WM_CHANNELSELECTED message.
        grid->ChannelSelected = [this](int c) { WMChannelSelected(c); };
        // These read the global YunTai at call time, so once tear-down clears it they return false
        // or do nothing.
        grid->Ptz.MouseControl = [] { return YunTai && YunTai->MouseControl; };
        grid->Ptz.PtzButtonDown = [](int tag, int c) {
            if (YunTai) YunTai->PtzButtonDown(tag, c);
        };
        grid->Ptz.PtzButtonUp = [](int tag, int c) {
            if (YunTai) YunTai->PtzButtonUp(tag, c);
        };
        PreviewGrid = grid;
        grid_ = std::make_unique<TPreviewGridLink>(grid, *PreviewSet, *OpenAllThread, *CloseAllThread);
    }
    // 6.
    grid_->PlaceChannelWindows(SystemInfo->ChannelCount, SystemInfo->WindowRects, SystemInfo->ChannelCount);
    // Filled from NetClientSet->Groups; WMReconfigure rebuilds it after each reload.
    rebuildGroupMenu();
    // 7. Hidden until the PTZ panel shows it.
    speedDomeForm_ = std::make_unique<TSpeedDomeForm>(YunTai, SystemInfo->InstallDir);
    SpeedDomeForm = speedDomeForm_.get();
    // 8.
    img_PreviewBarClick();
    WMChannelSelected(grid_->Selected());
    CurrentTimeTimerTimer();
    CurrentTimeTimer->start();
    fire(OnCreate);
    // 9., 10. The server of the hosting page, if there is one.
    const ServerAddress server = ParsePageAddress(GetBrowserURL());
    if (!server.host.empty()) {
        ServerHost = server.host;
        ServerPort = server.port;
        // The exchange runs in its own thread; its end comes back to this
        // one (and is dropped when the form has gone meanwhile).
        QPointer<TCorvaneZRIE> self(this);
        // The callback runs on the exchange thread; invokeMethod with a queued connection moves
        // the handling to the form's thread.
        ClientSocket->Start(ServerHost, ServerPort, [self](TBootstrapClient::Result result) {
            QMetaObject::invokeMethod(
                self.data(),
                [self, result = std::move(result)] {
                    // The QPointer is null when the form was destroyed before the queued call ran;
                    // the result is then dropped.
                    if (!self) return;
                    // A reset cuts the answer at an unknown point: what came
                    // may hold only some of the channels, and must not
                    // replace the address book, unless it ends whole.
                    if (result.end == TBootstrapClient::End::Lost && !BootstrapAnswerEndsWhole(result.answer)) {
                        if (!result.answer.empty()) WriteDebugLog("socket read data:" + result.answer);
                        self->ClientSocketError();
                    } else if (result.end == TBootstrapClient::End::NotConnected) {
                        self->ClientSocketError();
                    } else {
                        self->ClientSocketDisconnect(result.answer);
                    }
                },
                Qt::QueuedConnection);
        });
    }
}

// ---- the bootstrap exchange ----------------------------------------------------

void TCorvaneZRIE::ClientSocketError() {
    // Refused or unreachable: the address book of an earlier run stays in force.
}

// An empty answer skips the handling, but open channels are still closed one by one.
void TCorvaneZRIE::ClientSocketDisconnect(const std::string& answer) {
    // What came until the connection ended, handled once, whole; an answer
    // that is not well formed changes nothing.
    if (!answer.empty()) handleBootstrap(answer);
    closeNextAfterDisconnect(0);
}

// Closes one opened or playing channel per step and schedules the next scan 50 ms later from the
// channel after it. Example: channels 2 and 5 open; step 0 closes 2, the step from 3 closes 5, and
// the step from 6 finds none and stops.
void TCorvaneZRIE::closeNextAfterDisconnect(int from) {
    if (!grid_) return;
    for (int i = from; i < kMaxChannels; ++i) {
        if (!grid_->Opened(i) && !grid_->Playing(i)) continue;
        grid_->ClosePreviewChannel(i);
        QPointer<TCorvaneZRIE> self(this);
        QTimer::singleShot(50, this, [self, i] {
            // The QPointer and the timer's context object both end the chain once the form is
            // gone.
            if (self) self->closeNextAfterDisconnect(i + 1);
        });
        return;
    }
}

void TCorvaneZRIE::handleBootstrap(const std::string& answer) {
    try {
        // Only a well-formed answer goes on: the group list is reloaded and all channels are
        // closed with group 0, the same call that choosing the first group from the group menu
        // makes.
        if (!HandleBootstrapAnswer(answer, ServerHost)) return;
        NetClientSet->Reload();
        grid_->RequestCloseAll(-1, true, true, 0);
    } catch (...) {
    }
}

// ---- messages -------------------------------------------------------------------

int TCorvaneZRIE::channelCount() const { return SystemInfo ? SystemInfo->ChannelCount : 0; }

// Out-of-range channels are ignored; channelCount is 0 when SystemInfo is gone, so nothing moves
// then.
void TCorvaneZRIE::WMChannelSelected(int c) {
    if (!grid_ || c < 0 || c >= channelCount()) return;
    const TColorValues v = grid_->Color(c);
    const std::uint32_t values[4] = {v.Bright, v.Contrast, v.Saturation, v.Hue};
    // Each thumb is placed so that ThumbLeftForValue turns its stored value into a left edge for
    // its own width.
    for (std::size_t k = 0; k < 4; ++k)
        thumbs_[k]->move(ThumbLeftForValue(values[k], thumbs_[k]->width()), thumbs_[k]->y());
}

// (0, any) reloads all groups and channels; (w >= 1, l > 0) loads group l - 1, so (1, 3) loads
// group 2; (w >= 1, l <= 0) changes nothing. Only the full reload passes true to
// ResetPreviewInfos.
void TCorvaneZRIE::WMReconfigure(std::uint32_t w, std::int32_t l) {
    try {
        if (w < 1) {
            NetClientSet->Reload();
            NetClient->LoadAllChannels();
        } else if (l > 0) {
            NetClientSet->SelectGroup(l - 1);
            NetClient->LoadGroupChannels(l - 1);
        } else {
            return;
        }
        // After the channel data changes: window rectangles first, then the grid's bindings, the
        // PTZ speeds, window placement, the folded colour panel, the selection frame and the group
        // menu.
        SystemInfo->RefreshWindowRects();
        grid_->ResetPreviewInfos(w < 1);
        grid_->BindChannelWindows();
        YunTai->LoadSpeeds();
        grid_->PlaceChannelWindows(SystemInfo->ChannelCount, SystemInfo->WindowRects,
                                         SystemInfo->ChannelCount);
        img_PreviewBarClick();
        grid_->ShowSelectionFrame(grid_->Selected(), true);
        rebuildGroupMenu();
    } catch (...) {
    }
}

// Action g stands for group g; choosing it closes all channels with that group number.
void TCorvaneZRIE::rebuildGroupMenu() {
    pm_ClientSetGoups->clear();
    for (std::size_t g = 0; g < NetClientSet->Groups.size(); ++g) {
        QAction* item = pm_ClientSetGoups->addAction(
            QString::fromStdString(platform::text::fromCp936(NetClientSet->Groups[g].Name.bytes())));
        item->setData(static_cast<int>(g));
        connect(item, &QAction::triggered, this, [this, g] {
            if (grid_) grid_->RequestCloseAll(-1, true, true, static_cast<int>(g));
        });
    }
}

// ---- colour sliders and buttons ---------------------------------------------------

void TCorvaneZRIE::img_BrightMouseMove(QLabel* thumb, QMouseEvent* event) {
    // A drag changes colour only while the selected channel plays and the left button is down.
    const int sel = grid_->Selected();
    if (sel >= channelCount() || !grid_->Playing(sel)) return;
    if (!(event->buttons() & Qt::LeftButton)) return;
    const int x = static_cast<int>(event->position().x());
    // The position is relative to the thumb; moves outside its width are ignored.
    if (x < 0 || x > thumb->width()) return;
    const QPoint now = event->globalPosition().toPoint();
    // The thumb follows the global cursor delta since the last event; a press sets LastCursorPos,
    // so the first move counts from the press point.
    const int dx = now.x() - LastCursorPos.x();
    LastCursorPos = now;
    // For a 10-pixel thumb: from = 771, left stays in 771..864, so its centre stays in 776..869,
    // the 93 pixels of the bar.
    const int from = kBarLeft - thumb->width() / 2;
    const int left = std::clamp(thumb->x() + dx, from, from + kBarWidth);
    thumb->move(left, thumb->y());
    TColorValues v = grid_->Color(sel);
    // The value follows from the thumb's position; the matching field is replaced and the other
    // three keep their values.
    const std::uint32_t value = ValueForThumbLeft(left, thumb->width());
    if (thumb == ui_->img_Bright) v.Bright = value;
    if (thumb == ui_->img_Contrast) v.Contrast = value;
    if (thumb == ui_->img_Saturation) v.Saturation = value;
    if (thumb == ui_->img_Hue) v.Hue = value;
    // Stored on the grid, then sent, on every move event.
    grid_->SetColor(sel, v);
    grid_->SendColorAdjust(sel, v);
}

void TCorvaneZRIE::img_DefaultColorClick() {
    if (channelCount() <= 0) return;
    const int sel = grid_->Selected();
    // A default TColorValues is stored and sent; WMChannelSelected then moves the thumbs to its
    // values.
    grid_->SetColor(sel, TColorValues{});
    grid_->SendColorAdjust(sel, TColorValues{});
    WMChannelSelected(sel);
}

// The selected channel's colours are read once, here, before the copy starts.
void TCorvaneZRIE::img_CopyColorToAllClick() {
    if (channelCount() <= 0) return;
    // One datagram every 10 ms, so that the server takes them one by one.
    CopyColorStep(0, grid_->Color(grid_->Selected()));
}

// With 4 channels, steps 0 to 3 run at about 0, 10, 20 and 30 ms, and step 4 stops. v is captured
// by value, so slider moves during the copy do not change what is copied.
void TCorvaneZRIE::CopyColorStep(int i, TColorValues v) {
    if (!grid_ || i >= channelCount()) return;
    grid_->SetColor(i, v);
    grid_->SendColorAdjust(i, v);
    // The timer belongs to the form: a form closed meanwhile ends the copy.
    QTimer::singleShot(10, this, [this, i, v] { CopyColorStep(i + 1, v); });
}

// Saves the colours stored on the grid; the sliders alone do not persist them.
void TCorvaneZRIE::img_SaveColorClick() { grid_->SavePreviewSet(); }

// Does nothing while there are no channels.
void TCorvaneZRIE::img_OpenAllClick() {
    if (channelCount() > 0) grid_->RequestOpenAll(-1, true);
}

// Like OpenAll: no channels, no request.
void TCorvaneZRIE::img_CloseAllClick() {
    if (channelCount() > 0) grid_->RequestCloseAll(-1, true, false, -1);
}

// ---- toolbar, bars and the rest ------------------------------------------------------

void TCorvaneZRIE::img_PreviewAudioClick() {
    // The down picture ([1]) of pair 4 marks listening on, the up picture ([0]) marks it off; the
    // tooltip names the next action.
    if (channelCount() <= 0) return;
    const auto pair = FunctionPictures[4];
    // Sound is switched for the currently selected channel only.
    if (!grid_->AudioOn()) {
        grid_->ChannelSoundOn(grid_->Selected());
        grid_->SetAudioOn(true);
        ui_->img_PreviewAudio->setToolTip(LoadStr(Str::StopListening));
        ui_->img_PreviewAudio->setPixmap(pair[1]);
    } else {
        grid_->ChannelSoundOff(grid_->Selected());
        grid_->SetAudioOn(false);
        ui_->img_PreviewAudio->setToolTip(LoadStr(Str::StartListening));
        ui_->img_PreviewAudio->setPixmap(pair[0]);
    }
}

// Folds the colour panel: hides its twelve widgets, parks the panel header at y 338, shows the
// open and close buttons and the grid's status icons, and raises both headers over the rest.
void TCorvaneZRIE::img_PreviewBarClick() {
    for (QWidget* w : {static_cast<QWidget*>(ui_->img_Bright), static_cast<QWidget*>(ui_->img_Contrast),
                       static_cast<QWidget*>(ui_->img_Saturation), static_cast<QWidget*>(ui_->img_Hue),
                       static_cast<QWidget*>(ui_->img_BrightBar), static_cast<QWidget*>(ui_->img_ContrastBar),
                       static_cast<QWidget*>(ui_->img_SaturationBar), static_cast<QWidget*>(ui_->img_HueBar),
                       static_cast<QWidget*>(ui_->img_PreviewParaSign), static_cast<QWidget*>(ui_->img_SaveColor),
                       static_cast<QWidget*>(ui_->img_DefaultColor), static_cast<QWidget*>(ui_->img_CopyColorToAll)})
        w->hide();
    ui_->img_PreviewParaBar->move(ui_->img_PreviewParaBar->x(), 338);
    ui_->img_PreviewParaBar->setProperty("tag", 1);
    ui_->img_OpenAll->show();
    ui_->img_CloseAll->show();
    if (grid_) grid_->ShowStatusIcons();
    ui_->img_PreviewBar->raise();
    ui_->img_PreviewParaBar->raise();
}

// Unfolds the colour panel: its header moves 2 pixels below the preview header, the open and close
// buttons give way to the colour widgets.
void TCorvaneZRIE::img_PreviewParaBarClick() {
    if (grid_) grid_->HideStatusIcons();
    ui_->img_PreviewParaBar->move(ui_->img_PreviewParaBar->x(),
                                  ui_->img_PreviewBar->y() + ui_->img_PreviewBar->height() + 2);
    ui_->img_OpenAll->hide();
    ui_->img_CloseAll->hide();
    for (QWidget* w : {static_cast<QWidget*>(ui_->img_Bright), static_cast<QWidget*>(ui_->img_Contrast),
                       static_cast<QWidget*>(ui_->img_Saturation), static_cast<QWidget*>(ui_->img_Hue),
                       static_cast<QWidget*>(ui_->img_BrightBar), static_cast<QWidget*>(ui_->img_ContrastBar),
                       static_cast<QWidget*>(ui_->img_SaturationBar), static_cast<QWidget*>(ui_->img_HueBar),
                       static_cast<QWidget*>(ui_->img_PreviewParaSign), static_cast<QWidget*>(ui_->img_SaveColor),
                       static_cast<QWidget*>(ui_->img_DefaultColor), static_cast<QWidget*>(ui_->img_CopyColorToAll)})
        w->show();
    // The thumbs are raised over the bars shown just before, so they stay visible and receive the
    // mouse.
    for (QLabel* t : thumbs_) t->raise();
    ui_->img_PreviewBar->raise();
    ui_->img_PreviewParaBar->raise();
}

// The cover is removed only while there are channels; img_YTRecoverClick shows it again at any
// time.
void TCorvaneZRIE::img_YTUnconverClick() {
    if (channelCount() <= 0) return;
    ui_->img_YTCover->hide();
    ui_->img_YTUnconver->hide();
}

void TCorvaneZRIE::img_YTRecoverClick() {
    ui_->img_YTCover->show();
    ui_->img_YTUnconver->show();
}

// A settings hook, when present, replaces the built-in dialog; with neither hook nor NetClientSet
// nothing opens. Only an accepted dialog closes all channels.
void TCorvaneZRIE::img_SystemSetClick() {
    bool ok = false;
    if (OpenSettingsWindow) {
        ok = OpenSettingsWindow(this);
    } else if (NetClientSet) {
        TNetSetForm form(*NetClientSet, this);
        ok = form.exec() == QDialog::Accepted;
    }
    if (ok) grid_->RequestCloseAll(-1, true, true, -1);  // then WM_RECONFIGURE (0, 0)
}

// The replay hook, when present, takes the place of the built-in form; both open in mode 2.
void TCorvaneZRIE::img_ReplayClick() {
    if (OpenReplayWindow) {
        OpenReplayWindow(this, 2);
        return;
    }
    TReplayForm form(this);
    form.RemoteMode = 2;
    form.exec();
}

// Delegates to N16Click.
void TCorvaneZRIE::N14Click() { N16Click(); }
void TCorvaneZRIE::N16Click() {
    // The remote-window hook is given the form class name; without it the modal form needs both
    // UDPMessageClient and NetClientSet.
    if (OpenRemoteWindow) {
        OpenRemoteWindow(this, "TRemoteDiskViewForm");
    } else if (UDPMessageClient && NetClientSet) {
        TRemoteDiskViewForm form(*UDPMessageClient, *NetClientSet, this);
        form.exec();
    }
}
void TCorvaneZRIE::N21Click() {
    if (OpenRemoteWindow) {
        OpenRemoteWindow(this, "TRemoteCtrlForm");
    } else if (UDPMessageClient && NetClientSet) {
        // The local address comes from SystemInfo, or is empty when it is gone.
        TRemoteCtrlForm form(*UDPMessageClient, *NetClientSet, SystemInfo ? SystemInfo->LocalIP : std::string(), this);
        form.exec();
    }
}
// Delegates to N27Click.
void TCorvaneZRIE::N8Click() { N27Click(); }
void TCorvaneZRIE::N27Click() {
    if (OpenRemoteWindow) {
        OpenRemoteWindow(this, "TRemoteWorkLogForm");
    } else if (UDPMessageClient && NetClientSet) {
        TRemoteWorkLogForm form(*UDPMessageClient, *NetClientSet, this);
        form.exec();
    }
}

void TCorvaneZRIE::CurrentTimeTimerTimer() {
    const auto t = platform::clock::localTime();
    // The platform clock's fields build a QDateTime, shown in the format from the string table.
    const QDateTime now(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second));
    ui_->lbl_Time->setText(now.toString(LoadStr(Str::TimeFormat)));
}

void TCorvaneZRIE::toolbarMouseDown(QLabel* image, QMouseEvent* event) {
    // Recorded before the tag check, so skipped tags and thumbs still give a drag its starting
    // point.
    LastCursorPos = event->globalPosition().toPoint();
    const int tag = image->property("tag").toInt();
    // Tags 2, 4, 6 and 8, and tags outside 0..15, keep their picture on press.
    if (tag == 2 || tag == 4 || tag == 6 || tag == 8 || tag < 0 || tag >= 16) return;
    image->setPixmap(FunctionPictures[static_cast<std::size_t>(tag)][1]);
}

void TCorvaneZRIE::toolbarMouseUp(QLabel* image) {
    const int tag = image->property("tag").toInt();
    if (tag == 2 || tag == 4 || tag == 6 || tag == 8 || tag < 0 || tag >= 16) return;
    // Tag 7 pops the function menu 60 pixels above the image's top-left corner before its picture
    // returns to up.
    if (tag == 7) pm_OtherFunction->popup(image->mapToGlobal(QPoint(0, 0)) - QPoint(0, 60));
    image->setPixmap(FunctionPictures[static_cast<std::size_t>(tag)][0]);
}

// ---- events ------------------------------------------------------------------------------

bool TCorvaneZRIE::eventFilter(QObject* watched, QEvent* event) {
    auto* label = qobject_cast<QLabel*>(watched);
    // After DestroyEvent, label events go straight to the base class.
    if (!label || destroyed_) return QWidget::eventFilter(watched, event);
    const auto type = event->type();
    auto* mouse = (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
                   type == QEvent::MouseMove || type == QEvent::MouseButtonDblClick)
                      ? static_cast<QMouseEvent*>(event)
                      : nullptr;
    if (!mouse) return QWidget::eventFilter(watched, event);
    const bool isThumb = std::find(thumbs_.begin(), thumbs_.end(), label) != thumbs_.end();
    // Only the toolbar images are buttons with pictures of their tag; a bar
    // header's tag marks its place and keeps its picture.
    const bool isButton = std::find(toolbar_.begin(), toolbar_.end(), label) != toolbar_.end();

    // The face image turns a left release into OnClick and a double click into OnDblClick; it
    // returns false so the label still handles the event.
    if (label == ui_->im_FaceImage) {
        if (type == QEvent::MouseMove && QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
        if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) fire(OnClick);
        if (type == QEvent::MouseButtonDblClick) fire(OnDblClick);
        return false;
    }
    // Only thumbs consume moves; other moves go on to the label.
    if (type == QEvent::MouseMove) {
        if (isThumb) img_BrightMouseMove(label, mouse);
        return isThumb;
    }
    if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
        if (isButton) toolbarMouseDown(label, mouse);
        return isButton;
    }
    // Only left-button releases remain; the toolbar picture returns to up before the click test.
    if (type != QEvent::MouseButtonRelease || mouse->button() != Qt::LeftButton) return false;
    if (isButton) toolbarMouseUp(label);
    // A release outside the label is no click; a toolbar image still consumes it.
    if (!label->rect().contains(mouse->position().toPoint())) return isButton;
    // A click: the handler of the control.
    if (label == ui_->img_SystemSet) img_SystemSetClick();
    else if (label == ui_->img_Replay) img_ReplayClick();
    else if (label == ui_->img_PreviewAudio) img_PreviewAudioClick();
    else if (label == ui_->img_PreviewBar) img_PreviewBarClick();
    else if (label == ui_->img_PreviewParaBar) img_PreviewParaBarClick();
    else if (label == ui_->img_OpenAll) img_OpenAllClick();
    else if (label == ui_->img_CloseAll) img_CloseAllClick();
    else if (label == ui_->img_SaveColor) img_SaveColorClick();
    else if (label == ui_->img_DefaultColor) img_DefaultColorClick();
    else if (label == ui_->img_CopyColorToAll) img_CopyColorToAllClick();
    else if (label == ui_->img_YTUnconver) img_YTUnconverClick();
    else if (label == ui_->img_YTRecover) img_YTRecoverClick();
    else return isButton;
    // Every handled click is consumed.
    return true;
}

void TCorvaneZRIE::keyPressEvent(QKeyEvent* event) {
    const QString text = event->text();
    if (!text.isEmpty()) {
        // The first UTF-16 code unit of the key's text is passed as a 32-bit integer argument.
        const Variant key[1] = {Variant(static_cast<std::int32_t>(text.at(0).unicode()))};
        fire(OnKeyPress, key);
    }
    QWidget::keyPressEvent(event);
}

void TCorvaneZRIE::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    // OnPaint follows the base painting.
    fire(OnPaint);
}

bool TCorvaneZRIE::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate) fire(OnActivate);
    if (e->type() == QEvent::WindowDeactivate) fire(OnDeactivate);
    return QWidget::event(e);
}

void TCorvaneZRIE::fire(DispId id, std::span<const Variant> args) {
    // Both are needed; DestroyEvent clears eventsAttached_ so that only its direct OnDestroy call
    // reaches the sink afterwards.
    if (eventsAttached_ && events_) events_(id, args);
}

// ---- tear-down ---------------------------------------------------------------------------

void TCorvaneZRIE::DestroyEvent() {
    // Runs once; the destructor's call after an explicit one returns here.
    if (destroyed_) return;
    destroyed_ = true;
    // 1. No user name or password outlives the control.
    guarded([&] {
        if (!NetClientSet) return;
        for (auto& g : NetClientSet->GroupInfos) {
            g.User.wipe();
            g.Password.wipe();
        }
        for (auto& g : NetClientSet->Groups) {
            g.User.wipe();
            g.Password.wipe();
        }
        NetClientSet->WipeCredentials();
        // The wiped GroupInfos are written back as one raw block of count * sizeof(TGroupInfo)
        // bytes.
        TNetClientSet::WriteGroupInfo(NetClientSet->GroupInfos.data(),
                                      NetClientSet->GroupInfos.size() * sizeof(TGroupInfo));
    });
    // 2.
    guarded([&] {
        WriteDebugLog("Enter TCorvaneIE.DestroyEvent");
        hide();
    });
    // 3.
    guarded([&] { FreeAllResources(); });
    // 4.
    guarded([&] {
        WriteDebugLog("Leave FreeAllResources");
        if (ControlForm == this) ControlForm = nullptr;
        // The sink is called directly, not through fire, since eventsAttached_ is already false:
        // OnDestroy is the last event delivered.
        const bool sink = static_cast<bool>(events_);
        eventsAttached_ = false;
        if (sink) events_(OnDestroy, {});
    });
}

void TCorvaneZRIE::FreeAllResources() {
    WriteDebugLog("Enter FreeAllResources");
    // The clock and the bootstrap exchange stop first, so neither calls into objects freed below.
    CurrentTimeTimer->stop();
    ClientSocket->Cancel();
    // The workers' threads end here; their objects go after the grid, which
    // may still speak to them while it goes.
    guarded([&] {
        // The thread stops here and the global is cleared, but the object lives on until the grid
        // is gone.
        if (openAllThread_) openAllThread_->Stop();
        OpenAllThread = nullptr;
    });
    WriteDebugLog("OpenAllThread Freeed");
    guarded([&] {
        if (closeAllThread_) closeAllThread_->Stop();
        CloseAllThread = nullptr;
    });
    WriteDebugLog("CloseAllThread Freeed");
    WriteDebugLog("all Thread Freeed");
    // No rights check starts a connection any more and every connection
    // ends and lets go of its window: after that nothing of the grid reaches
    // the connections, so they go first and the grid after them.
    guarded([&] {
        // No rights check may start a connection once the connections are closed and detached from
        // their windows.
        if (grid_) grid_->CancelClientChecks();
        if (netClient_)
            for (auto& client : netClient_->DataClients) {
                client->Close(true);
                client->Channel = nullptr;
            }
    });
    guarded([&] {
        // YunTai loses its NetClient pointer before NetClient is freed.
        if (YunTai) YunTai->Context.NetClient = nullptr;
    });
    freeObject(netClient_, NetClient, "NetClient Freeed");
    guarded([&] {
        speedDomeForm_.reset();
        SpeedDomeForm = nullptr;
    });
    guarded([&] {
        // The grid goes after the connections and before the worker objects it may still use.
        grid_.reset();
        PreviewGrid = nullptr;
    });
    guarded([&] {
        // Likewise, the UDP client is detached from YunTai before it is freed.
        if (YunTai) YunTai->Context.UDPMessageClient = nullptr;
    });
    freeObject(udpMessageClient_, UDPMessageClient, "UDPMessageClient Freeed");
    guarded([&] {
        // YunTai goes before YunTaiSet.
        yunTai_.reset();
        YunTai = nullptr;
        yunTaiSet_.reset();
        YunTaiSet = nullptr;
    });
    guarded([&] {
        // The stopped workers' objects go only now, after the grid.
        openAllThread_.reset();
        closeAllThread_.reset();
    });
    guarded([&] {
        previewSet_.reset();
        PreviewSet = nullptr;
    });
    // The last four go in reverse order of creation: SystemInfo, built from NetClientSet, goes
    // before it.
    freeObject(diskManager_, DiskManager, "DiskManager Freeed");
    freeObject(systemInfo_, SystemInfo, "SystemInfo Freeed");
    freeObject(netClientSet_, NetClientSet, "NetClientSet Freeed");
    freeObject(arithmetic_, Arithmetic, "Arithmetic Freeed");
    WriteDebugLog("All resources Freeed");
}

}  // namespace control
