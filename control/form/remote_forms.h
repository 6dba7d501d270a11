// The server management windows that talk to a recording server over the
// UDP message port: the disk window TRemoteDiskViewForm (and the shared
// frame of the management windows, TRemoteWindow). Each is made by the main
// form's menu for one modal use.
//
// A window offers the addresses of the address book and a port; a request
// that awaits an answer disables the window with the wait cursor and starts
// tm_ConnectTimer (5000 ms); the answer, or the timer, ends the wait. The
// window takes answers only while it is shown (its TUDPReceiver lives from
// show to hide), and only from the address its last request went to.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

#include "net_client_set.h"
#include "udp_message_client.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTimer;
class QTreeWidget;

namespace platform::qt {
class WindowWidget;
}

namespace control {

inline constexpr int kDefaultUDPMessagePort = 57000;
inline constexpr int kRemoteAnswerWaitMs = 5000;

class TRemoteWindow : public QDialog {
    Q_OBJECT
public:
    TRemoteWindow(TUDPMessageClient& client, TNetClientSet& set, TAnswerWindow kind, const char* name,
                  const QString& title, QWidget* parent);
    ~TRemoteWindow() override;

    // How messages reach the user (a message box unless a test sets it).
    std::function<void(const QString&)> ShowMessage;

    QComboBox* cb_MainAddr = nullptr;
    QSpinBox* se_UDPMessageServerPort = nullptr;
    QTimer* tm_ConnectTimer = nullptr;
    QLabel* im_Keyboor = nullptr;
    // The address the last request went to.
    std::string Host;
    bool Waiting() const { return waiting_; }

    void cb_MainAddrChange();
    // The window handle answers are posted to (tests).
    platform::window::Handle NotifyHandle() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // One answer message, on the user-interface thread.
    virtual void OnAnswer(std::uint32_t message, std::uint32_t wParam) = 0;

    // Sends a request to Host at the port box's port; false when it could
    // not leave (no such host, no route).
    bool Send(const void* buffer, std::size_t length);
    void BeginWait();
    void EndWait();
    std::optional<TUDPAnswer> Take(std::uint32_t message);
    void Message(const QString& text);
    QLineEdit* edit(const char* name, QWidget* parent, bool password = false);

    TUDPMessageClient& client_;
    TNetClientSet& set_;

private:
    TAnswerWindow kind_;
    platform::qt::WindowWidget* notify_ = nullptr;
    std::unique_ptr<TUDPReceiver> receiver_;
    bool waiting_ = false;
};

class TRemoteDiskViewForm : public TRemoteWindow {
    Q_OBJECT
public:
    TRemoteDiskViewForm(TUDPMessageClient& client, TNetClientSet& set, QWidget* parent = nullptr);

    QLabel *Label1 = nullptr, *lblPort = nullptr, *Label5 = nullptr, *Label6 = nullptr;
    QPushButton *sp_Connect = nullptr, *bt_Exit = nullptr;
    QLineEdit *ed_UserName = nullptr, *ed_Password = nullptr;
    QTreeWidget* ListView = nullptr;

    void sp_ConnectClick();
    void tm_ConnectTimerTimer();
    void bt_ExitClick();

    // The third column's share: free x 100 / capacity to the nearest
    // integer, halves to the even one.
    static long long FreeShare(long long free, long long capacity);

protected:
    void OnAnswer(std::uint32_t message, std::uint32_t wParam) override;
};

}  // namespace control
