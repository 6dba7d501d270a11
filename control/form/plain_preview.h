// The live-preview grid in its plain form: 49 channel panels on the main form
// that the playback library draws into, their status icons, the selection
// frame, the picture settings of the windows and open/close of all windows
// paced on the user-interface thread. It serves the form until the full grid
// (menus, full screen, rights check, worker threads, mouse PTZ) takes its
// place behind the same TPreviewLink.
#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <array>
#include <memory>

#include "net_client.h"
#include "platform/net.h"
#include "platform/window_widget.h"
#include "preview_link.h"

namespace control {

class TPlainPreview final : public QObject, public TPreviewLink {
    Q_OBJECT

public:
    // Panels and icons are children of form; posts WM_RECONFIGURE to formHandle.
    TPlainPreview(QWidget* form, platform::window::Handle formHandle, TNetClientSet& set, TSystemInfo& info,
                  TNetClient& client);
    ~TPlainPreview() override;

    void PlaceChannelWindows(int channelCount, const std::vector<platform::window::Rect>& rects,
                             int iconCount) override;
    void BindChannelWindows() override;
    void ShowStatusIcons() override;
    void HideStatusIcons() override;
    void ShowSelectionFrame(int window, bool visible) override;
    int Selected() const override { return selected_; }
    bool AudioOn() const override { return audioOn_; }
    void SetAudioOn(bool on) override { audioOn_ = on; }
    void ChannelSoundOn(int window) override { client_.SoundOn(window); }
    void ChannelSoundOff(int window) override { client_.SoundOff(window); }
    bool Opened(int window) const override;
    bool Playing(int window) const override;
    int ClosePreviewChannel(int window) override;
    void SendColorAdjust(int window, const TColorValues& values) override;
    TColorValues Color(int window) const override;
    void SetColor(int window, const TColorValues& values) override;
    void ResetPreviewInfos(bool storeAndReload) override;
    void SavePreviewSet() override;
    void RequestOpenAll(int channel, bool flag) override;
    void RequestCloseAll(int channel, bool flag, bool postAfter, int group) override;
    void StopOpenAll() override;
    void StopCloseAll() override;

    // Selects a window (as a click on it does).
    void SelectPreviewChannel(int window);
    // Opens one window now: 0, or -1 when it cannot be opened.
    int OpenPreviewChannel(int window);
    QWidget* Panel(int window) const;
    QLabel* StatusIcon(int window) const;
    bool OpenAllBusy() const { return openTimer_.isActive(); }
    bool CloseAllBusy() const { return closeTimer_.isActive(); }

    // The form's handler of a selection (WM_CHANNELSELECTED, sent).
    std::function<void(int)> OnChannelSelected;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Channel;
    void loadPreviewSet();
    // channel >= 0 flags that window, < 0 every window below the channel count.
    void setFlags(std::array<bool, kMaxChannels>& flags, int channel) const;
    void openStep();
    void closeStep();
    bool busy() const { return OpenAllBusy() || CloseAllBusy(); }

    QPointer<QWidget> form_;
    platform::window::Handle formHandle_;
    TNetClientSet& set_;
    TSystemInfo& info_;
    TNetClient& client_;
    std::array<std::unique_ptr<Channel>, kMaxChannels> channels_;
    std::array<TColorValues, kMaxChannels> colors_{};
    std::array<QWidget*, 4> frame_{};
    int selected_ = 0;
    bool audioOn_ = false;
    std::array<bool, kMaxChannels> openFlags_{}, closeFlags_{};
    int openNext_ = 0, closeNext_ = 0;
    bool postAfter_ = false;
    int group_ = -1;
    QTimer openTimer_, closeTimer_;
    platform::net::UdpSocket udp_;
};

}  // namespace control
