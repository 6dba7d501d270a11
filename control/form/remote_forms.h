// The server management windows that talk to a recording server over the
// UDP message port: the remote-control window TRemoteCtrlForm, the work-log
// window TRemoteWorkLogForm, the disk window TRemoteDiskViewForm, and their
// shared frame TRemoteWindow. Each is made by the main
// form's menu for one modal use.
//
// A window offers the addresses of the address book and a port; a request
// that awaits an answer disables the window with the wait cursor and starts
// tm_ConnectTimer (5000 ms); the answer, or the timer, ends the wait. The
// window takes answers only while it is shown (its TUDPReceiver lives from
// show to hide), and only from the address its last request went to.
#pragma once

#include <QDialog>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "net_client_set.h"
#include "udp_message_client.h"
#include "udp_records.h"

class QComboBox;
class QDateTime;
class QDateEdit;
class QTimeEdit;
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
    // The wait for an answer ended without one (the timer ran out, or the
    // request could not leave).
    virtual void tm_ConnectTimerTimer() = 0;
    // Starts the on-screen keyboard (nothing when none is installed).
    void im_KeyboorClick();
    // The window handle answers are posted to (tests).
    platform::window::Handle NotifyHandle() const;
    // Answers queued for the window and their bytes (tests).
    std::size_t PendingAnswers() const;
    std::size_t PendingAnswerBytes() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // One answer message, on the user-interface thread.
    virtual void OnAnswer(std::uint32_t message, std::uint32_t wParam) = 0;

    // Sends a request to Host at the port box's port; from then on the
    // window takes the answers `asked` and no others. False when it could
    // not leave (no such host, no route).
    bool Send(const void* buffer, std::size_t length, const TAnswersAsked& asked);
    // Sends a request that carries the user name and password of the two
    // boxes (each cut to its field); the password is wiped from the request
    // once it has left. False when it could not leave.
    template <class Request>
    bool SendSigned(Request& request, const QLineEdit& user, const QLineEdit& password);
    // A click on the connect button: nothing without an address; else the
    // address becomes Host, the window waits for an answer and `start`
    // clears what the last answer showed and sends the request (false when
    // it could not leave). A request that could not leave gets no answer:
    // the wait ends at once, as when it times out.
    template <class Start>
    void ConnectClick(Start start);
    void BeginWait();
    void EndWait();
    std::optional<TUDPAnswer> Take(std::uint32_t message);
    void Message(const QString& text);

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
    void tm_ConnectTimerTimer() override;
    void bt_ExitClick();

    // The third column's share: free x 100 / capacity to the nearest
    // integer, halves to the even one.
    static long long FreeShare(long long free, long long capacity);

protected:
    void OnAnswer(std::uint32_t message, std::uint32_t wParam) override;
};

// The text of a work-log event kind (0..77; empty for any other).
QString WorkLogEventText(int kind);
// The page box holds at most this many pages (500 records each): the page
// number is shown in three places, and a larger count from the server would
// otherwise build an item per page without bound.
inline constexpr int kMaxWorkLogPages = 999;
// The page box's text of a page (from 1): "第 %s 页", the number
// right-aligned in three characters.
QString WorkLogPageText(int page);
// A time in a record time format text (yyyy, yy, mm, dd, hh, mm, ss and
// AM/PM; "mm" after "hh" is minutes, else the month).
QString FormatRecordTime(const std::string& format, const QDateTime& time);
// A work-log page record's time text, read as a desktop date-time reader
// reads one: a date "Y-M-D" (or with '/' or '.'), a time "H:M" or "H:M:S"
// (optionally ".zzz"), or a date, blanks and a time; one- or two-digit
// fields; "AM"/"PM" (or "上午"/"下午") before or after the time; a one- or
// two-digit year counted in 2000-2049 (0-49) or 1950-1999 (50-99); a date
// alone is its midnight, a time alone lies on 1899-12-30. Failing those, the
// system locale's short and long forms. Invalid when none reads it.
QDateTime ReadRecordTime(const QString& text);

class TRemoteWorkLogForm : public TRemoteWindow {
    Q_OBJECT
public:
    TRemoteWorkLogForm(TUDPMessageClient& client, TNetClientSet& set, QWidget* parent = nullptr);

    QLabel *Label1 = nullptr, *Label2 = nullptr, *Label3 = nullptr, *Label4 = nullptr, *Label5 = nullptr;
    QLineEdit *ED_UserName = nullptr, *ED_Password = nullptr;
    QDateEdit* dtp_LogTime = nullptr;
    QPushButton *sp_Connect = nullptr, *bt_Print = nullptr;
    QComboBox* cb_PageNum = nullptr;
    // By tag: first, previous, next, last.
    std::array<QPushButton*, 4> PageButtons{};
    QTreeWidget* lv_LogRecordList = nullptr;
    QLabel* StatusBar = nullptr;
    bool TimedOut = false;
    // Printing goes to this PDF file instead of the default printer when set.
    QString PrintFile;

    // The printed lines: the date and time, a line of one blank, then each
    // row's nine texts joined by two blanks.
    QStringList PrintLines() const;
    void bt_PrintClick();
    void sp_ConnectClick();
    void cb_PageNumChange();
    void tb_ForeClick(int tag);
    void tm_ConnectTimerTimer() override;

protected:
    void OnAnswer(std::uint32_t message, std::uint32_t wParam) override;

private:
    // False when the query could not leave.
    bool query(std::int32_t page);
    void listPage(const std::vector<TWorkLogRecord>& records);
    void listLive(const TWorkLogLiveRecord& r);
    void updatePageButtons();
    bool filling_ = false;
};

class TRemoteCtrlForm : public TRemoteWindow {
    Q_OBJECT
public:
    // localIP: this computer's address, which the commands carry.
    TRemoteCtrlForm(TUDPMessageClient& client, TNetClientSet& set, std::string localIP, QWidget* parent = nullptr);

    QLabel *lb_MainAddr_Title = nullptr, *Label1 = nullptr, *Label2 = nullptr, *Label5 = nullptr, *Label6 = nullptr;
    QPushButton *sb_Connect = nullptr, *sb_SelectChannelAll = nullptr, *bt_Close = nullptr;
    QLineEdit *ed_UserName = nullptr, *ed_Password = nullptr;
    QTreeWidget* lv_Channel = nullptr;
    QDateEdit* dtp_Date = nullptr;
    QTimeEdit* dtp_Time = nullptr;
    // By command code: the system commands 0..6 and the channel commands 0..5.
    std::array<QPushButton*, 7> SystemButtons{};
    std::array<QPushButton*, 6> ChannelButtons{};
    QPushButton*& bt_SetTimeRemoteMain = SystemButtons[3];
    QPushButton*& bt_StartCaptureRemoteMain = ChannelButtons[0];
    QPushButton*& bt_StartPreviewRemoteMain = ChannelButtons[4];
    QPushButton*& bt_StopPreviewRemoteMain = ChannelButtons[5];
    TRemoteCtrlAnswer Answer{};

    void sb_ConnectClick();
    void sb_SelectChannelAllClick();
    void tm_ConnectTimerTimer() override;
    void SystemCommandClick(int code);
    void ChannelCommandClick(int code);
    void bt_CloseClick();

protected:
    void OnAnswer(std::uint32_t message, std::uint32_t wParam) override;

private:
    void setCommandsEnabled(bool on);
    std::string localIP_;
};

}  // namespace control
