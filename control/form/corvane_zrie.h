// TCorvaneZRIE: the control's one window (896 x 644), shown inside the
// hosting page. It makes the process's shared objects, finds its recording
// server from the page's address, fills the address book from the server's
// bootstrap answer, rebuilds the live view on WM_RECONFIGURE, carries the
// toolbar and the colour sliders of the selected channel, and frees
// everything in order when it goes.
#pragma once

#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "bootstrap.h"
#include "bootstrap_client.h"
#include "platform/com.h"
#include "preview.h"
#include "preview_link.h"

namespace Ui {
class TCorvaneZRIE;
}

namespace platform::qt {
class TopLevelWindow;
}

namespace control {

class TArithmetic;
class TNetClientSet;
class TSystemInfo;
class TDiskManager;
class TNetClient;
class TYunTaiSet;
class TYunTai;
class TSpeedDomeForm;
class TCorvaneZRIE;

// The process-wide objects, made by ActiveFormCreate in this order and freed
// by FreeAllResources.
extern TCorvaneZRIE* ControlForm;
extern TArithmetic* Arithmetic;
extern TNetClientSet* NetClientSet;
extern TSystemInfo* SystemInfo;
extern TDiskManager* DiskManager;
extern TPreviewSet* PreviewSet;
extern TNetClient* NetClient;
extern TYunTaiSet* YunTaiSet;
extern TYunTai* YunTai;
extern TUDPMessageClient* UDPMessageClient;
extern TThreadOpenAll* OpenAllThread;
extern TThreadCloseAll* CloseAllThread;
extern TPreview* PreviewGrid;
extern TSpeedDomeForm* SpeedDomeForm;  // none while a test's grid stands in

class TCorvaneZRIE : public QWidget {
    Q_OBJECT

public:
    // Makes the grid's link once the objects it uses exist (tests give their own).
    using GridMaker = std::function<std::unique_ptr<TPreviewLink>(TCorvaneZRIE& form)>;
    // Where the form's standard events go (the control's event sink).
    using EventSink = std::function<void(platform::com::DispId, std::span<const platform::com::Variant>)>;

    explicit TCorvaneZRIE(EventSink events = {}, GridMaker grid = {}, QWidget* parent = nullptr);
    ~TCorvaneZRIE() override;

    // The form's handle for posted messages.
    platform::window::Handle Handle() const;

    void ActiveFormCreate();
    static std::string GetLocalIPAddress();

    // Window messages (1036 is sent: a direct call).
    void WMChannelSelected(int channel);
    void WMReconfigure(std::uint32_t wParam, std::int32_t lParam);

    // Handlers.
    void img_PreviewBarClick();
    void img_PreviewParaBarClick();
    void img_DefaultColorClick();
    void img_CopyColorToAllClick();
    void img_SaveColorClick();
    void img_OpenAllClick();
    void img_CloseAllClick();
    void img_PreviewAudioClick();
    void img_YTUnconverClick();
    void img_YTRecoverClick();
    void img_SystemSetClick();
    void img_ReplayClick();
    void N14Click();
    void N16Click();
    void N21Click();
    void N8Click();
    void N27Click();
    void CurrentTimeTimerTimer();
    void DestroyEvent();
    void FreeAllResources();

    // Windows of later work (settings, replay, remote management): opened
    // by these when set. The settings window returns whether it closed with OK.
    std::function<bool(QWidget*)> OpenSettingsWindow;
    std::function<void(QWidget*, int remoteMode)> OpenReplayWindow;
    std::function<void(QWidget*, const char* form)> OpenRemoteWindow;

    Ui::TCorvaneZRIE* ui() const { return ui_.get(); }
    QMenu* pm_OtherFunction = nullptr;
    QMenu* pm_ClientSetGoups = nullptr;
    QAction *N14 = nullptr, *N21 = nullptr, *N10 = nullptr, *N8 = nullptr;
    QTimer* CurrentTimeTimer = nullptr;
    // The bootstrap exchange with the page's server.
    std::unique_ptr<TBootstrapClient> ClientSocket;

    std::array<std::array<QPixmap, 2>, 16> FunctionPictures;
    QPoint LastCursorPos;
    std::string LocalIP;
    std::string ServerHost;
    std::uint16_t ServerPort = 80;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    // One step of copy-to-all: channel i takes the colours, the next follows 10 ms later.
    void CopyColorStep(int i, TColorValues v);
    void ClientSocketError();
    void ClientSocketDisconnect(const std::string& answer);
    void handleBootstrap(const std::string& answer);
    void closeNextAfterDisconnect(int from);
    void img_BrightMouseMove(QLabel* thumb, QMouseEvent* event);
    void toolbarMouseDown(QLabel* image, QMouseEvent* event);
    void toolbarMouseUp(QLabel* image);
    void rebuildGroupMenu();
    void fire(platform::com::DispId id, std::span<const platform::com::Variant> args = {});
    int channelCount() const;
    std::array<QLabel*, 4> thumbs_{};
    std::array<QLabel*, 13> toolbar_{};

    std::unique_ptr<Ui::TCorvaneZRIE> ui_;
    EventSink events_;
    bool eventsAttached_ = true;
    GridMaker gridMaker_;
    std::unique_ptr<TPreviewLink> grid_;
    std::unique_ptr<TArithmetic> arithmetic_;
    std::unique_ptr<TNetClientSet> netClientSet_;
    std::unique_ptr<TSystemInfo> systemInfo_;
    std::unique_ptr<TDiskManager> diskManager_;
    std::unique_ptr<TPreviewSet> previewSet_;
    std::unique_ptr<TNetClient> netClient_;
    std::unique_ptr<TYunTaiSet> yunTaiSet_;
    std::unique_ptr<TYunTai> yunTai_;
    std::unique_ptr<TSpeedDomeForm> speedDomeForm_;
    std::unique_ptr<TUDPMessageClient> udpMessageClient_;
    std::unique_ptr<TThreadOpenAll> openAllThread_;
    std::unique_ptr<TThreadCloseAll> closeAllThread_;
    platform::qt::TopLevelWindow* messages_ = nullptr;
    bool destroyed_ = false;
};

}  // namespace control
