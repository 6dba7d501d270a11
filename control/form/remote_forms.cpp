/*
 * Implements the three remote windows over one UDP message client. TRemoteWindow holds what they
 * share: the server address box filled from the address book, the port box, a hidden notify window
 * to which a TUDPReceiver posts answers while the dialog is shown, and the wait state driven by a
 * repeating timer. Each window sends a signed request through ConnectClick, which starts the wait.
 * OnAnswer takes the matching answer from the receiver and ends the wait; if no answer comes, the
 * window's timer handler ends it instead. The work-log window also pages through records and
 * prints them. The remote-control window sends system and channel commands that expect no answer.
 */
#include "remote_forms.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QDateEdit>
#include <QDateTime>
#include <QTimeEdit>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "form_strings.h"
#include "form_widgets.h"
#include "helpers.h"
#include "platform/screen_keyboard.h"
#include "platform/window_widget.h"
#include "udp_records.h"

namespace control {

namespace {

// A date-time of the protocol: days since 1899-12-30.
double toDays(const QDate& date, const QTime& time) {
    // Whole days plus the fraction of the day. For example, 1900-01-01 at 12:00 gives 2 + 0.5 =
    // 2.5.
    return double(QDate(1899, 12, 30).daysTo(date)) + time.msecsSinceStartOfDay() / 86400000.0;
}


}  // namespace

// ---- the shared frame ------------------------------------------------------------

TRemoteWindow::TRemoteWindow(TUDPMessageClient& client, TNetClientSet& set, TAnswerWindow kind, const char* name,
                             const QString& title, QWidget* parent)
    : QDialog(parent), client_(client), set_(set), kind_(kind) {
    setObjectName(QString::fromLatin1(name));
    setWindowTitle(title);
    QFont f(FormFontFace());
    f.setPointSize(9);
    setFont(f);

    cb_MainAddr = new QComboBox(this);
    cb_MainAddr->setObjectName(QStringLiteral("cb_MainAddr"));
    cb_MainAddr->setEditable(true);
    // Ports above 65535 would reach another port modulo 65536.
    se_UDPMessageServerPort = new QSpinBox(this);
    se_UDPMessageServerPort->setObjectName(QStringLiteral("se_UDPMessageServerPort"));
    se_UDPMessageServerPort->setRange(1, 65535);
    // The value 0 is not in range here; cb_MainAddrChange lowers the minimum to 0 only to show a
    // stored entry that is no port.
    se_UDPMessageServerPort->setValue(kDefaultUDPMessagePort);
    // A typed port ends the showing of a stored one that is no port.
    connect(se_UDPMessageServerPort, &QSpinBox::valueChanged, this, [this](int value) {
        // When the user steps away from 0, the special text goes and the minimum returns to 1, so
        // 0 cannot be chosen again.
        if (value == 0) return;
        se_UDPMessageServerPort->setSpecialValueText(QString());
        se_UDPMessageServerPort->setMinimum(1);
    });
    im_Keyboor = KeyboardImage(this);

    // Repeating, but each window's timeout handler calls EndWait, which stops it on the first
    // tick.
    tm_ConnectTimer = new QTimer(this);
    tm_ConnectTimer->setObjectName(QStringLiteral("tm_ConnectTimer"));
    tm_ConnectTimer->setInterval(kRemoteAnswerWaitMs);
    tm_ConnectTimer->setSingleShot(false);

    // Answers arrive as messages to a window of our own.
    notify_ = new platform::qt::WindowWidget(this);
    notify_->setFixedSize(1, 1);
    notify_->hide();
    connect(notify_, &platform::qt::WindowWidget::messageReceived, this,
            [this](quint32 message, quint32 wParam, quint32) { OnAnswer(message, wParam); });

    // FormCreate: every server address of the address book once, the first
    // selected; the port stays as it is until the text is changed.
    std::set<std::string> seen;
    // Duplicate and empty addresses are skipped; the set keeps the first position of each address.
    for (const auto& g : set_.GroupInfos) {
        const std::string address = g.Address.bytes();
        if (address.empty() || !seen.insert(address).second) continue;
        cb_MainAddr->addItem(RecordText(address));
    }
    // Selecting an item does not touch the port box, because the editTextChanged connection is
    // made only after this line.
    if (cb_MainAddr->count() > 0) cb_MainAddr->setCurrentIndex(0);
    connect(cb_MainAddr, &QComboBox::editTextChanged, this, [this](const QString&) { cb_MainAddrChange(); });
}

TRemoteWindow::~TRemoteWindow() {
    if (waiting_) QApplication::restoreOverrideCursor();
}

void TRemoteWindow::im_KeyboorClick() { platform::qt::StartScreenKeyboard(); }

platform::window::Handle TRemoteWindow::NotifyHandle() const { return notify_->handle(); }

// The port comes from entry 14 of the first group whose address equals the typed text exactly.
// With no match, the default message port is used.
void TRemoteWindow::cb_MainAddrChange() {
    const std::string typed = ToRecordText(cb_MainAddr->currentText());
    std::uint32_t port = kDefaultUDPMessagePort;
    for (const auto& g : set_.GroupInfos)
        if (g.Address.bytes() == typed) {
            port = g.Ports.Entries[14];
            break;
        }
    auto* box = se_UDPMessageServerPort;
    if (port >= 1 && port <= 65535) {
        box->setSpecialValueText(QString());
        box->setMinimum(1);
        box->setValue(int(port));
        return;
    }
    // A stored entry that is no UDP port shows as it is stored (the box's
    // value 0 stands for it); a request to it fails instead of going to
    // another port.
    box->setMinimum(0);
    // A stored 70000, for example, shows as "70000" with value 0; Send then refuses, because the
    // value is below 1.
    box->setSpecialValueText(QString::number(port));
    box->setValue(0);
}

void TRemoteWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // One receiver per showing, tied to the notify window's handle. hideEvent drops it, so answers
    // that arrive while hidden are not kept.
    if (!receiver_) receiver_ = std::make_unique<TUDPReceiver>(client_, kind_, notify_->handle());
}

void TRemoteWindow::hideEvent(QHideEvent* event) {
    receiver_.reset();
    tm_ConnectTimer->stop();
    // Ends a wait cut short by hiding, so the cursor and the enabled state are restored.
    if (waiting_) EndWait();
    QDialog::hideEvent(event);
}

// Zero when no receiver exists, for example before the first show.
std::size_t TRemoteWindow::PendingAnswers() const { return receiver_ ? receiver_->Pending() : 0; }
std::size_t TRemoteWindow::PendingAnswerBytes() const { return receiver_ ? receiver_->PendingBytes() : 0; }

bool TRemoteWindow::Send(const void* buffer, std::size_t length, const TAnswersAsked& asked) {
    // Nothing leaves without a receiver or with the port box on the stored non-port value 0. A
    // send error becomes a false return.
    if (!receiver_ || se_UDPMessageServerPort->value() < 1) return false;
    try {
        receiver_->Send(buffer, length, se_UDPMessageServerPort->value(), Host, asked);
        return true;
    } catch (const TUDPSendError&) {
        return false;
    }
}

void TRemoteWindow::BeginWait() {
    tm_ConnectTimer->start();
    setEnabled(false);
    // waiting_ keeps the override cursor to one push per wait, matching the single restore in
    // EndWait and in the destructor.
    if (!waiting_) QApplication::setOverrideCursor(Qt::WaitCursor);
    waiting_ = true;
}

void TRemoteWindow::EndWait() {
    tm_ConnectTimer->stop();
    setEnabled(true);
    if (waiting_) QApplication::restoreOverrideCursor();
    waiting_ = false;
}

// Gives nothing when no receiver exists or when no answer of that message is pending.
std::optional<TUDPAnswer> TRemoteWindow::Take(std::uint32_t message) {
    if (!receiver_) return std::nullopt;
    return receiver_->Take(message);
}

// A test can set ShowMessage to capture the text instead of opening a box.
void TRemoteWindow::Message(const QString& text) {
    if (ShowMessage)
        ShowMessage(text);
    else
        QMessageBox::information(this, windowTitle(), text);
}

template <class Request>
bool TRemoteWindow::SendSigned(Request& request, const QLineEdit& user, const QLineEdit& password) {
    // User name and password are cut to the byte size of their record fields.
    request.UserName.assign(ToRecordText(user.text()).substr(0, sizeof request.UserName.Text));
    request.Password.assign(ToRecordText(password.text()).substr(0, sizeof request.Password.Text));
    const bool sent = Send(&request, sizeof request, AnswersAskedBy(request));
    // The password is wiped from the request right after sending, whether or not the send worked.
    request.Password.wipe();
    return sent;
}

template <class Start>
void TRemoteWindow::ConnectClick(Start start) {
    // An empty address sends nothing and starts no wait.
    if (cb_MainAddr->currentText().isEmpty()) return;
    Host = ToRecordText(cb_MainAddr->currentText());
    BeginWait();
    // A request that cannot leave will get no answer, so the timeout handler runs at once instead
    // of making the user wait out the timer.
    if (!start() && Waiting()) tm_ConnectTimerTimer();
}

// ---- the disk window -------------------------------------------------------------

TRemoteDiskViewForm::TRemoteDiskViewForm(TUDPMessageClient& client, TNetClientSet& set, QWidget* parent)
    : TRemoteWindow(client, set, TAnswerWindow::DiskView, "TRemoteDiskViewForm",
                    QGuiApplication::applicationDisplayName() + QStringLiteral("   远程磁盘信息"), parent) {
    Label1 = NamedLabel("Label1", QStringLiteral("主控地址"), this);
    lblPort = NamedLabel("lblPort", QStringLiteral("端口"), this);
    sp_Connect = NamedButton("sp_Connect", QStringLiteral("连接"), this);
    Label5 = NamedLabel("Label5", QStringLiteral("用户名"), this);
    Label6 = NamedLabel("Label6", QStringLiteral("密码"), this);
    ed_UserName = NamedEdit("ed_UserName", this);
    ed_Password = NamedEdit("ed_Password", this, true);
    bt_Exit = NamedButton("bt_Exit", QStringLiteral("关闭"), this);
    bt_Exit->hide();
    ListView = new QTreeWidget(this);
    ListView->setObjectName(QStringLiteral("ListView"));
    ListView->setColumnCount(4);
    ListView->setHeaderLabels(
        {QStringLiteral("磁盘"), QStringLiteral("容量(MB)"), QStringLiteral("剩余空间(MB)"), QStringLiteral("剩余录像时间")});
    ListView->setRootIsDecorated(false);

    auto* top = new QGridLayout;
    top->addWidget(Label1, 0, 0);
    top->addWidget(cb_MainAddr, 0, 1);
    top->addWidget(lblPort, 0, 2);
    top->addWidget(se_UDPMessageServerPort, 0, 3);
    top->addWidget(sp_Connect, 0, 4);
    top->addWidget(Label5, 1, 0);
    top->addWidget(ed_UserName, 1, 1);
    top->addWidget(Label6, 1, 2);
    top->addWidget(ed_Password, 1, 3);
    top->addWidget(im_Keyboor, 1, 4);
    auto* box = new QVBoxLayout(this);
    box->addLayout(top);
    box->addWidget(ListView);
    box->addWidget(bt_Exit, 0, Qt::AlignRight);
    resize(560, 320);

    connect(sp_Connect, &QPushButton::clicked, this, &TRemoteDiskViewForm::sp_ConnectClick);
    connect(tm_ConnectTimer, &QTimer::timeout, this, &TRemoteDiskViewForm::tm_ConnectTimerTimer);
    connect(bt_Exit, &QPushButton::clicked, this, &TRemoteDiskViewForm::bt_ExitClick);
}

// Rounds free × 100 / capacity half to even. free = 1 and capacity = 8 give 12.5, which becomes
// 12; free = 3 gives 37.5, which becomes 38. A capacity of 0 or less gives 0, and a negative free
// gives the negative of the rounded share.
long long TRemoteDiskViewForm::FreeShare(long long free, long long capacity) {
    if (capacity <= 0) return 0;
    const bool negative = free < 0;
    const long long n = (negative ? -free : free) * 100;
    long long q = n / capacity;
    const long long twice = 2 * (n % capacity);
    if (twice > capacity || (twice == capacity && (q & 1))) ++q;
    return negative ? -q : q;
}

void TRemoteDiskViewForm::sp_ConnectClick() {
    ConnectClick([this] {
        // Old rows are cleared before sending, so a failed connect leaves the list empty.
        ListView->clear();
        TDiskInfoQuery q;
        q.Command.assign("ViewDiskInfo");
        return SendSigned(q, *ed_UserName, *ed_Password);
    });
}

void TRemoteDiskViewForm::tm_ConnectTimerTimer() {
    EndWait();
    Message(QStringLiteral("连接失败！"));
}

void TRemoteDiskViewForm::bt_ExitClick() { close(); }

void TRemoteDiskViewForm::OnAnswer(std::uint32_t message, std::uint32_t) {
    // Only disk answers are handled; other messages stay with the receiver.
    if (message != WM_DISKINFOANSWER) return;
    const auto answer = Take(message);
    if (!answer) return;
    const auto info = ReadRecord<TDiskInfoAnswer>(answer->Bytes);
    // An answer that does not read as a disk record is taken and dropped, and the wait keeps
    // running.
    if (!info) return;
    EndWait();
    // Drives A and B are never listed; from C to Z, only drives with a positive capacity get a
    // row.
    for (int d = 'C' - 'A'; d < 26; ++d) {
        const long long capacity = info->Capacity[d], free = info->Free[d];
        if (capacity <= 0) continue;
        auto* row = new QTreeWidgetItem(ListView);
        row->setText(0, QString(QChar('A' + d)) + QStringLiteral(":\\"));
        row->setText(1, QString::number(capacity));
        row->setText(2, QStringLiteral("%1, %2%比例").arg(free).arg(FreeShare(free, capacity)));
        row->setText(3, QStringLiteral("%1 小时/通道").arg(free / 100));
    }
}

// ---- the work-log window ---------------------------------------------------------

namespace {

// The event texts indexed by log kind. WorkLogEventText gives an empty text for kinds outside
// 0..77.
const char* const kEventTexts[78] = {
    "启动系统",
    "登录系统",
    "锁定系统",
    "退出系统",
    "关闭系统",
    "重启计算机",
    "进入通用设置",
    "退出并保存通用设置",
    "退出不保存通用设置",
    "进入副控设置",
    "退出并保存副控设置",
    "退出不保存副控设置",
    "开始预览",
    "停止预览",
    "预览失败",
    "开始录像",
    "停止录像",
    "录像失败",
    "打开报警侦测",
    "开始视频丢失报警",
    "开始视频移动报警",
    "开始探头报警",
    "停止报警",
    "打开自动工作",
    "关闭自动工作",
    "控制摄像机",
    "进入本地回放",
    "退出本地回放",
    "进入远程回放",
    "退出远程回放",
    "进入远程控制",
    "退出远程控制",
    "预览抓帧",
    "回放抓帧",
    "进入日志管理",
    "退出日志管理",
    "打开声音监听",
    "关闭声音监听",
    "进入用户管理",
    "退出并保存用户管理",
    "退出不保存用户管理",
    "进入语音广播",
    "退出语音广播",
    "进入矩阵控制",
    "退出矩阵控制",
    "进入聊天室",
    "退出聊天室",
    "进入视频切换",
    "退出并开始视频切换",
    "退出不开始视频切换",
    "进入网络巡更",
    "退出网络巡更",
    "开始网络巡更",
    "停止网络巡更",
    "查看远程连接信息",
    "退出查看客户连接",
    "查看本地磁盘状况",
    "查看远程磁盘状况",
    "进入报警输出控制",
    "退出报警输出控制",
    "进入电子地图",
    "退出电子地图",
    "锁定云台",
    "解锁云台",
    "连接失败",
    "通信失败",
    "验证失败，客户自动关闭连接",
    "客户申请连接，验证失败，拒绝连接",
    "客户申请连接，验证成功，允许连接",
    "客户连接终止",
    "查看远程报警信息",
    "盘满，开始清盘",
    "在本地设置里，按了<应用>按钮",
    "开始检测磁盘",
    "未知",
    "系统文件 smslib.dll 不存在",
    "发送手机短信成功",
    "发送手机短信失败",

};

// A trimmed decimal text as a signed byte; nothing when it is not one.
std::optional<int> smallNumber(const std::string& text, int low = -128, int high = 127) {
    // Surrounding blanks are trimmed, and only base-10 text in low..high passes. " 12 " gives 12;
    // "300" and "x" give nothing.
    bool ok = false;
    const int v = QString::fromLatin1(text.data(), int(text.size())).trimmed().toInt(&ok, 10);
    if (!ok || v < low || v > high) return std::nullopt;
    return v;
}

// Channels are shown counted from 1; a negative value shows nothing.
QString channelText(int value) { return value < 0 ? QString() : QString::number(value + 1); }

}  // namespace

QString WorkLogEventText(int kind) {
    return kind >= 0 && kind < 78 ? QString::fromUtf8(kEventTexts[kind]) : QString();
}

QString FormatRecordTime(const std::string& format, const QDateTime& time) {
    // When AM/PM appears anywhere, every hh token prints a 12-hour clock: 0 shows as 12, and 13 as
    // 01.
    const bool halfDay = format.find("AM/PM") != std::string::npos;
    QString out;
    bool afterHour = false;
    for (std::size_t i = 0; i < format.size();) {
        // Tokens match case-insensitively, because the format is lowered against lower-case
        // tokens, while the AM/PM check below is exact.
        auto at = [&](const char* token) {
            const std::size_t n = std::strlen(token);
            if (format.size() - i < n) return false;
            for (std::size_t k = 0; k < n; ++k)
                if (std::tolower(static_cast<unsigned char>(format[i + k])) != token[k]) return false;
            return true;
        };
        auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
        if (format.compare(i, 5, "AM/PM") == 0) {
            out += time.time().hour() < 12 ? QStringLiteral("AM") : QStringLiteral("PM");
            i += 5;
        } else if (at("yyyy")) {
            out += QString::number(time.date().year());
            i += 4;
        } else if (at("yy")) {
            out += two(time.date().year() % 100);
            i += 2;
        } else if (at("hh")) {
            int h = time.time().hour();
            if (halfDay) h = h % 12 == 0 ? 12 : h % 12;
            out += two(h);
            afterHour = true;
            i += 2;
        } else if (at("mm")) {
            // mm means minutes once an hour token has been printed, and month before that. For
            // "yyyy-mm-dd hh:mm:ss", the first mm is the month and the second is the minute.
            out += two(afterHour ? time.time().minute() : time.date().month());
            i += 2;
        } else if (at("dd")) {
            out += two(time.date().day());
            i += 2;
        } else if (at("ss")) {
            out += two(time.time().second());
            i += 2;
        } else {
            // A literal byte run up to the next ASCII letter (texts may be UTF-8).
            std::size_t j = i + 1;
            while (j < format.size() && !std::isalpha(static_cast<unsigned char>(format[j]))) ++j;
            out += QString::fromUtf8(format.data() + i, int(j - i));
            i = j;
        }
    }
    return out;
}

QDateTime ReadRecordTime(const QString& raw) {
    // Runs of blanks count as one, so "2024-01-05   7:30" matches like "2024-01-05 7:30".
    const QString text = raw.simplified();  // runs of blanks count as one
    // The same separator must appear twice, through the backreference \2, so "2024-01/05" is not a
    // date.
    static const QRegularExpression dateForm(QStringLiteral(R"(^([0-9]{1,4})([-/.])([0-9]{1,2})\2([0-9]{1,2})(?=\s|$))"));
    static const QRegularExpression timeForm(
        QStringLiteral(R"(^(?:(AM|PM|上午|下午) ?)?([0-9]{1,2}):([0-9]{1,2})(?::([0-9]{1,2})(?:\.([0-9]{1,3}))?)?(?: ?(AM|PM|上午|下午))?$)"),
        QRegularExpression::CaseInsensitiveOption);
    // With no date part, times fall on day zero of the protocol's calendar.
    QDate date(1899, 12, 30);
    QString rest = text;
    if (const auto d = dateForm.match(text); d.hasMatch()) {
        const QString yearText = d.captured(1);
        int year = yearText.toInt();
        // A three-digit year is refused. One or two digits below 50 mean 20xx, and 50 or more mean
        // 19xx: 49 gives 2049, 50 gives 1950.
        if (yearText.size() == 3) return {};
        if (yearText.size() <= 2) year += year < 50 ? 2000 : 1900;
        date = QDate(year, d.captured(3).toInt(), d.captured(4).toInt());
        if (!date.isValid()) return {};
        rest = text.mid(d.capturedLength()).trimmed();
        if (rest.isEmpty()) return QDateTime(date, QTime(0, 0));
    }
    // A half-day marker is allowed before or after the time, but not both.
    if (const auto t = timeForm.match(rest); t.hasMatch() && !(t.hasCaptured(1) && t.hasCaptured(6))) {
        int hour = t.captured(2).toInt();
        const QString half = (t.hasCaptured(1) ? t.captured(1) : t.captured(6)).toUpper();
        if (!half.isEmpty()) {
            if (hour < 1 || hour > 12) return {};
            const bool afternoon = half == QStringLiteral("PM") || half == QStringLiteral("下午");
            // 12 AM becomes hour 0 and 12 PM becomes hour 12, because hour % 12 gives 0 before the
            // afternoon adds 12.
            hour = hour % 12 + (afternoon ? 12 : 0);
        }
        const QString fraction = t.captured(5);
        // The fraction is read as milliseconds by right-padding it to three digits: ".5" gives 500
        // ms and ".05" gives 50 ms.
        const int ms = fraction.isEmpty() ? 0 : (fraction + QStringLiteral("00")).left(3).toInt();
        const QTime time(hour, t.captured(3).toInt(), t.hasCaptured(4) ? t.captured(4).toInt() : 0, ms);
        if (time.isValid()) return QDateTime(date, time);
        return {};
    }
    // The desktop's own forms, whatever its language.
    const QLocale locale = QLocale::system();
    // Reached only when the text has no time in the forms above. Date-time forms are tried before
    // date-only forms, short forms before long.
    for (const auto form : {QLocale::ShortFormat, QLocale::LongFormat}) {
        if (const auto dt = locale.toDateTime(text, form); dt.isValid()) return dt;
        if (const auto d = locale.toDate(text, form); d.isValid()) return QDateTime(d, QTime(0, 0));
    }
    return {};
}

// The page number is padded to three characters, so page 7 shows two spaces before the 7.
QString WorkLogPageText(int page) { return QStringLiteral("第 %1 页").arg(QString::number(page), 3); }

TRemoteWorkLogForm::TRemoteWorkLogForm(TUDPMessageClient& client, TNetClientSet& set, QWidget* parent)
    : TRemoteWindow(client, set, TAnswerWindow::WorkLog, "TRemoteWorkLogForm",
                    QGuiApplication::applicationDisplayName() + QStringLiteral("   远程日志"), parent) {
    Label1 = NamedLabel("Label1", QStringLiteral("远程主控"), this);
    Label2 = NamedLabel("Label2", QStringLiteral("端口"), this);
    Label3 = NamedLabel("Label3", QStringLiteral("用户名"), this);
    Label4 = NamedLabel("Label4", QStringLiteral("密码"), this);
    Label5 = NamedLabel("Label5", QStringLiteral("时间"), this);
    ED_UserName = NamedEdit("ED_UserName", this);
    ED_Password = NamedEdit("ED_Password", this, true);
    dtp_LogTime = new QDateEdit(QDate::currentDate(), this);
    dtp_LogTime->setObjectName(QStringLiteral("dtp_LogTime"));
    dtp_LogTime->setCalendarPopup(true);
    sp_Connect = NamedButton("sp_Connect", QStringLiteral("查看记录"), this);
    bt_Print = NamedButton("bt_Print", QStringLiteral("打印"), this);
    cb_PageNum = new QComboBox(this);
    cb_PageNum->setObjectName(QStringLiteral("cb_PageNum"));
    // Wide enough for the longest page text whether or not the box is filled.
    {
        QStyleOptionComboBox option;
        option.initFrom(cb_PageNum);
        const QFontMetrics metrics(cb_PageNum->font());
        const QSize text(metrics.horizontalAdvance(WorkLogPageText(kMaxWorkLogPages)), metrics.height());
        cb_PageNum->setMinimumWidth(
            cb_PageNum->style()->sizeFromContents(QStyle::CT_ComboBox, &option, text, cb_PageNum).width());
    }
    const char* const pageNames[4] = {"tb_Fore", "tb_Previous", "tb_Next", "tb_Last"};
    const char* const pageCaptions[4] = {"|<", "<", ">", ">|"};
    for (int tag = 0; tag < 4; ++tag) {
        PageButtons[tag] = NamedButton(pageNames[tag], QString::fromLatin1(pageCaptions[tag]), this);
        PageButtons[tag]->setProperty("tag", tag);
        PageButtons[tag]->setEnabled(false);
        // Each page button passes its tag: 0 first, 1 previous, 2 next, 3 last.
        connect(PageButtons[tag], &QPushButton::clicked, this, [this, tag] { tb_ForeClick(tag); });
    }
    lv_LogRecordList = new QTreeWidget(this);
    lv_LogRecordList->setObjectName(QStringLiteral("lv_LogRecordList"));
    lv_LogRecordList->setColumnCount(9);
    lv_LogRecordList->setHeaderLabels({QStringLiteral("编号"), QStringLiteral("时间"), QStringLiteral("描述"),
                                       QStringLiteral("用户"), QStringLiteral("主控通道"), QStringLiteral("分控通道"),
                                       QStringLiteral("探头号"), QStringLiteral("主控地址"), QStringLiteral("分控地址")});
    lv_LogRecordList->setRootIsDecorated(false);
    StatusBar = NamedLabel("StatusBar", QString(), this);

    auto* top = new QGridLayout;
    top->addWidget(Label1, 0, 0);
    top->addWidget(cb_MainAddr, 0, 1);
    top->addWidget(Label2, 0, 2);
    top->addWidget(se_UDPMessageServerPort, 0, 3);
    top->addWidget(Label5, 0, 4);
    top->addWidget(dtp_LogTime, 0, 5);
    top->addWidget(Label3, 1, 0);
    top->addWidget(ED_UserName, 1, 1);
    top->addWidget(Label4, 1, 2);
    // The keyboard image beside the password, as in the other windows.
    auto* password = new QHBoxLayout;
    password->addWidget(ED_Password, 1);
    password->addWidget(im_Keyboor);
    top->addLayout(password, 1, 3);
    top->addWidget(sp_Connect, 1, 4);
    top->addWidget(bt_Print, 1, 5);
    auto* pages = new QHBoxLayout;
    pages->addWidget(cb_PageNum);
    for (auto* b : PageButtons) pages->addWidget(b);
    pages->addStretch();
    auto* box = new QVBoxLayout(this);
    box->addLayout(top);
    box->addLayout(pages);
    box->addWidget(lv_LogRecordList);
    box->addWidget(StatusBar);
    resize(760, 480);

    connect(sp_Connect, &QPushButton::clicked, this, &TRemoteWorkLogForm::sp_ConnectClick);
    connect(bt_Print, &QPushButton::clicked, this, &TRemoteWorkLogForm::bt_PrintClick);
    // filling_ keeps changes made by the code from sending a query; only user picks and the
    // explicit calls below do.
    connect(cb_PageNum, &QComboBox::currentIndexChanged, this, [this](int) {
        if (!filling_) cb_PageNumChange();
    });
    connect(tm_ConnectTimer, &QTimer::timeout, this, &TRemoteWorkLogForm::tm_ConnectTimerTimer);
}

bool TRemoteWorkLogForm::query(std::int32_t page) {
    TWorkLogQuery q;
    q.Page = page;
    // The chosen day is sent as yyyy-MM-dd text.
    q.Date.assign(dtp_LogTime->date().toString(QStringLiteral("yyyy-MM-dd")).toStdString());
    return SendSigned(q, *ED_UserName, *ED_Password);
}

void TRemoteWorkLogForm::sp_ConnectClick() {
    ConnectClick([this] {
        lv_LogRecordList->clear();
        // filling_ is set so that clearing the box does not fire a page query.
        filling_ = true;
        cb_PageNum->clear();
        filling_ = false;
        updatePageButtons();
        TimedOut = false;
        StatusBar->setText(QStringLiteral("正在连接中，请稍候！"));
        // Sent before any page count is known; the count answer then fills the page box.
        return query(-1);
    });
}

void TRemoteWorkLogForm::cb_PageNumChange() {
    // Nothing is asked while the box is empty or has no selection.
    if (cb_MainAddr->currentText().isEmpty() || cb_PageNum->currentIndex() < 0) return;
    Host = ToRecordText(cb_MainAddr->currentText());
    lv_LogRecordList->clear();
    // The first page is asked for while the connect click still waits: a
    // query that cannot leave gets no answer, so that wait ends at once.
    if (!query(cb_PageNum->currentIndex()) && Waiting()) tm_ConnectTimerTimer();
    updatePageButtons();
}

void TRemoteWorkLogForm::tb_ForeClick(int tag) {
    const int count = cb_PageNum->count();
    // An empty page box does nothing.
    if (count == 0) return;
    const int current = cb_PageNum->currentIndex();
    int page = 0;
    switch (tag) {
        case 0: page = 0; break;
        case 1: page = std::max(0, current - 1); break;
        case 2: page = std::min(count - 1, current + 1); break;
        default: page = count - 1; break;
    }
    // The index changes silently and cb_PageNumChange is then called once by hand, so the page is
    // asked for even when the index did not change.
    filling_ = true;
    cb_PageNum->setCurrentIndex(page);
    filling_ = false;
    cb_PageNumChange();
}

QStringList TRemoteWorkLogForm::PrintLines() const {
    // The printout starts with the current local date-time and a blank line, then one line per row
    // with its nine columns joined by two spaces.
    QStringList lines{QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat), QStringLiteral(" ")};
    for (int r = 0; r < lv_LogRecordList->topLevelItemCount(); ++r) {
        const auto* row = lv_LogRecordList->topLevelItem(r);
        QStringList texts;
        for (int c = 0; c < 9; ++c) texts << row->text(c);
        lines << texts.join(QStringLiteral("  "));
    }
    return lines;
}

void TRemoteWorkLogForm::bt_PrintClick() {
    // Told, never a click that seems to do nothing.
    if (PrintFile.isEmpty() && QPrinterInfo::defaultPrinter().isNull()) {
        Message(QStringLiteral("未找到默认打印机，无法打印！"));
        return;
    }
    QPrinter printer;
    if (!PrintFile.isEmpty()) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(PrintFile);
    }
    QPainter painter;
    if (!painter.begin(&printer)) {
        Message(QStringLiteral("打印失败！"));
        return;
    }
    painter.setFont(QFont(lv_LogRecordList->font(), &printer));
    const QFontMetrics metrics(painter.font(), &printer);
    const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
    const int step = metrics.lineSpacing();
    int y = metrics.ascent();
    for (const auto& line : PrintLines()) {
        // A new page starts once the next baseline would leave too little room for the descent; y
        // starts again at the ascent.
        if (y > page.height() - metrics.descent()) {
            if (!printer.newPage()) {
                painter.end();
                Message(QStringLiteral("打印失败！"));
                return;
            }
            y = metrics.ascent();
        }
        painter.drawText(0, y, line);
        y += step;
    }
    // A failing end is reported too, since a printout may fail only when it is finished.
    if (!painter.end()) Message(QStringLiteral("打印失败！"));
}

void TRemoteWorkLogForm::updatePageButtons() {
    // With count = 3 and current = 0, first and previous are disabled while next and last are
    // enabled. One page or none disables all four.
    const int count = cb_PageNum->count(), current = cb_PageNum->currentIndex();
    const bool many = count > 1;
    const bool first = current <= 0, last = current >= count - 1;
    PageButtons[0]->setEnabled(many && !first);
    PageButtons[1]->setEnabled(many && !first);
    PageButtons[2]->setEnabled(many && !last);
    PageButtons[3]->setEnabled(many && !last);
}

void TRemoteWorkLogForm::tm_ConnectTimerTimer() {
    EndWait();
    // From now on, live records are ignored until a page or done answer clears TimedOut.
    TimedOut = true;
    StatusBar->clear();
}

void TRemoteWorkLogForm::OnAnswer(std::uint32_t message, std::uint32_t wParam) {
    // Every answer is taken first, so messages of kinds handled by no case below are taken too and
    // then dropped.
    const auto answer = Take(message);
    if (!answer) return;
    switch (message) {
        case WM_WORKLOGCOUNT: {
            const auto count = static_cast<std::int32_t>(wParam);
            // The count comes from the network: a huge one must not build
            // millions of items. The box shows page numbers in three places.
            const int pages = count <= 0 ? 0 : int(std::min<std::int64_t>((std::int64_t(count) + 499) / 500, kMaxWorkLogPages));
            filling_ = true;
            cb_PageNum->clear();
            for (int p = 1; p <= pages; ++p)
                cb_PageNum->addItem(WorkLogPageText(p));
            // Index -1 first: the first addItem already selected index 0, so setting 0 below would
            // otherwise be no change and ask for nothing.
            cb_PageNum->setCurrentIndex(-1);
            filling_ = false;
            if (pages >= 1) cb_PageNum->setCurrentIndex(0);  // asks for the first page
            updatePageButtons();
            break;
        }
        case WM_WORKLOGPAGE:
            EndWait();
            TimedOut = false;
            StatusBar->clear();
            // A page answer ends the wait and lists its records.
            listPage(ReadWorkLogPage(answer->Bytes));
            break;
        case WM_WORKLOGRECORD:
            // Live records that arrive after a timeout are dropped, and the status text is left
            // alone.
            if (TimedOut) break;
            StatusBar->clear();
            if (const auto r = ReadRecord<TWorkLogLiveRecord>(answer->Bytes)) listLive(*r);
            break;
        case WM_WORKLOGDONE:
            EndWait();
            TimedOut = false;
            StatusBar->clear();
            break;
        default: break;
    }
}

void TRemoteWorkLogForm::listPage(const std::vector<TWorkLogRecord>& records) {
    for (const auto& r : records) {
        // One page's worth of rows, however the query's answers come.
        if (lv_LogRecordList->topLevelItemCount() >= kMaxPageRecords) return;
        const auto time = ReadRecordTime(RecordText(r.TimeText.bytes()).trimmed());
        // A kind or channel text beyond its range is as unreadable as one
        // that is no number: it would otherwise wrap to another kind.
        const auto kind = smallNumber(r.KindText.bytes(), 0, 78);
        const auto sub = smallNumber(r.SubChannelText.bytes());
        const auto main = smallNumber(r.MainChannelText.bytes());
        // A record with an unreadable time, kind or channel is skipped without a row, so the row
        // numbers stay consecutive.
        if (!time.isValid() || !kind || !sub || !main) continue;
        new QTreeWidgetItem(lv_LogRecordList,
                            {QString::number(lv_LogRecordList->topLevelItemCount() + 1),
                             time.toString(QStringLiteral("HH:mm:ss")), WorkLogEventText(*kind),
                             RecordText(r.User.bytes()).trimmed(), channelText(*main), channelText(*sub),
                             QStringLiteral("0"), QString(), RecordText(r.SubAddress.bytes()).trimmed()});
    }
}

void TRemoteWorkLogForm::listLive(const TWorkLogLiveRecord& r) {
    if (r.Kind > 78 || lv_LogRecordList->topLevelItemCount() >= kMaxPageRecords) return;
    // The time is the server's double: one that is no number or lies outside
    // the years 100 to 9999 shows no time (converting it to whole days would
    // be undefined).
    QString timeText;
    if (std::isfinite(r.Time) && r.Time >= -657434.0 && r.Time < 2958466.0) {
        // floor takes the day below even for negative values: -1.25 gives day -2 (1899-12-28) plus
        // 0.75 of a day, which is 18:00. 2.25 gives 1900-01-01 at 06:00.
        const double whole = std::floor(r.Time);
        const auto time = QDateTime(QDate(1899, 12, 30).addDays(qint64(whole)), QTime(0, 0))
                              .addMSecs(qint64(std::llround((r.Time - whole) * 86400000.0)));
        // Printed in the form of DateTimeFormat() through FormatRecordTime.
        timeText = FormatRecordTime(DateTimeFormat(), time);
    }
    new QTreeWidgetItem(lv_LogRecordList,
                        {QString::number(lv_LogRecordList->topLevelItemCount() + 1),
                         timeText, WorkLogEventText(r.Kind),
                         RecordText(r.User.bytes()), channelText(r.MainChannel), channelText(r.SubChannel),
                         r.Probe < 0 ? QString() : QString::number(r.Probe), RecordText(r.MainAddress.bytes()),
                         RecordText(r.SubAddress.bytes())});
}

// ---- the remote-control window ---------------------------------------------------

namespace {

struct CommandButton {
    const char* name;
    const char* caption;
    bool hidden;
};

// The index in this table is the command code sent; code 3 is the one that sends the date and time
// chosen in the pickers.
const std::array<CommandButton, 7> kSystemButtons = {{
    {"bt_ShutRemoteMain", "关闭计算机", false},
    {"bt_RebootRemoteMain", "重启计算机", false},
    {"bt_CloseSystemRemoteMain", "关闭监控软件", true},
    {"bt_SetTimeRemoteMain", "设置时间", false},
    {"bt_StartAutoWorkRemoteMain", "启动工作计划", false},
    {"bt_StopAutoWordRemoteMain", "关闭工作计划", false},
    {"bt_RebootSystemRemoteMain", "重启监控软件", true},
}};

const std::array<CommandButton, 6> kChannelButtons = {{
    {"bt_StartCaptureRemoteMain", "启动录像", false},
    {"bt_StopCaptureRemoteMain", "关闭录像", false},
    {"bt_StartDetectRemoteMain", "启动侦测", false},
    {"bt_StopDetectRemoteMain", "关闭侦测", false},
    {"bt_StartPreviewRemoteMain", "启动预览", false},
    {"bt_StopPreviewRemoteMain", "关闭预览", false},
}};

// The preview commands have no use on the server yet: they stay disabled.
bool isPreview(int code) { return code == 4 || code == 5; }

}  // namespace

TRemoteCtrlForm::TRemoteCtrlForm(TUDPMessageClient& client, TNetClientSet& set, std::string localIP, QWidget* parent)
    : TRemoteWindow(client, set, TAnswerWindow::RemoteCtrl, "TRemoteCtrlForm",
                    QGuiApplication::applicationDisplayName() + QStringLiteral("    远程控制"), parent),
      localIP_(std::move(localIP)) {
    lb_MainAddr_Title = NamedLabel("lb_MainAddr_Title", QStringLiteral("主控地址"), this);
    Label1 = NamedLabel("Label1", QStringLiteral("端口"), this);
    sb_Connect = NamedButton("sb_Connect", QStringLiteral("连接"), this);
    Label2 = NamedLabel("Label2", QStringLiteral("通道选择"), this);
    sb_SelectChannelAll = NamedButton("sb_SelectChannelAll", QStringLiteral("全选"), this);
    // The tag records what the next click does: 0 checks every channel and 1 clears them.
    sb_SelectChannelAll->setProperty("tag", 0);
    lv_Channel = new QTreeWidget(this);
    lv_Channel->setObjectName(QStringLiteral("lv_Channel"));
    lv_Channel->setColumnCount(2);
    lv_Channel->setHeaderLabels({QStringLiteral("通道"), QStringLiteral("名称")});
    lv_Channel->setRootIsDecorated(false);
    bt_Close = NamedButton("bt_Close", QStringLiteral("关闭"), this);
    bt_Close->hide();
    Label5 = NamedLabel("Label5", QStringLiteral("用户名"), this);
    Label6 = NamedLabel("Label6", QStringLiteral("密码"), this);
    ed_UserName = NamedEdit("ed_UserName", this);
    ed_Password = NamedEdit("ed_Password", this, true);
    const auto now = QDateTime::currentDateTime();
    dtp_Date = new QDateEdit(now.date(), this);
    dtp_Date->setObjectName(QStringLiteral("dtp_Date"));
    dtp_Time = new QTimeEdit(now.time(), this);
    dtp_Time->setObjectName(QStringLiteral("dtp_Time"));

    auto* commands = new QGridLayout;
    for (int c = 0; c < int(kSystemButtons.size()); ++c) {
        auto* b = NamedButton(kSystemButtons[c].name, QString::fromUtf8(kSystemButtons[c].caption), this);
        SystemButtons[c] = b;
        if (kSystemButtons[c].hidden) b->hide();
        commands->addWidget(b, c, 0);
        connect(b, &QPushButton::clicked, this, [this, c] { SystemCommandClick(c); });
    }
    commands->addWidget(dtp_Date, 7, 0);
    commands->addWidget(dtp_Time, 8, 0);
    for (int c = 0; c < int(kChannelButtons.size()); ++c) {
        auto* b = NamedButton(kChannelButtons[c].name, QString::fromUtf8(kChannelButtons[c].caption), this);
        ChannelButtons[c] = b;
        commands->addWidget(b, c, 1);
        connect(b, &QPushButton::clicked, this, [this, c] { ChannelCommandClick(c); });
    }

    auto* top = new QGridLayout;
    top->addWidget(lb_MainAddr_Title, 0, 0);
    top->addWidget(cb_MainAddr, 0, 1);
    top->addWidget(Label1, 0, 2);
    top->addWidget(se_UDPMessageServerPort, 0, 3);
    top->addWidget(sb_Connect, 0, 4);
    top->addWidget(Label5, 1, 0);
    top->addWidget(ed_UserName, 1, 1);
    top->addWidget(Label6, 1, 2);
    top->addWidget(ed_Password, 1, 3);
    top->addWidget(im_Keyboor, 1, 4);
    auto* channels = new QVBoxLayout;
    auto* channelsHead = new QHBoxLayout;
    channelsHead->addWidget(Label2);
    channelsHead->addStretch();
    channelsHead->addWidget(sb_SelectChannelAll);
    channels->addLayout(channelsHead);
    channels->addWidget(lv_Channel);
    auto* middle = new QHBoxLayout;
    middle->addLayout(channels, 1);
    middle->addLayout(commands);
    auto* box = new QVBoxLayout(this);
    box->addLayout(top);
    box->addLayout(middle);
    box->addWidget(bt_Close, 0, Qt::AlignRight);
    resize(600, 420);

    // Commands stay disabled until a connect answer arrives.
    setCommandsEnabled(false);
    connect(sb_Connect, &QPushButton::clicked, this, &TRemoteCtrlForm::sb_ConnectClick);
    connect(sb_SelectChannelAll, &QPushButton::clicked, this, &TRemoteCtrlForm::sb_SelectChannelAllClick);
    connect(tm_ConnectTimer, &QTimer::timeout, this, &TRemoteCtrlForm::tm_ConnectTimerTimer);
    connect(bt_Close, &QPushButton::clicked, this, &TRemoteCtrlForm::bt_CloseClick);
}

void TRemoteCtrlForm::setCommandsEnabled(bool on) {
    for (auto* b : SystemButtons) b->setEnabled(on);
    for (int c = 0; c < int(ChannelButtons.size()); ++c) ChannelButtons[c]->setEnabled(on && !isPreview(c));
    dtp_Date->setEnabled(on);
    dtp_Time->setEnabled(on);
}

void TRemoteCtrlForm::sb_ConnectClick() {
    ConnectClick([this] {
        lv_Channel->clear();
        setCommandsEnabled(false);
        TRemoteCtrlLogin q;
        q.Command.assign("RemoteCtrlConnect");
        return SendSigned(q, *ed_UserName, *ed_Password);
    });
}

void TRemoteCtrlForm::tm_ConnectTimerTimer() {
    EndWait();
    Message(QStringLiteral("连接失败！"));
}

void TRemoteCtrlForm::OnAnswer(std::uint32_t message, std::uint32_t) {
    if (message != WM_REMOTECTRLANSWER) return;
    const auto answer = Take(message);
    if (!answer) return;
    // The answer record is kept only when it reads. Commands are still enabled and channel names
    // still listed either way.
    if (const auto a = ReadRecord<TRemoteCtrlAnswer>(answer->Bytes)) Answer = *a;
    EndWait();
    setCommandsEnabled(true);
    int number = 0;
    // Rows are numbered from 1 and start unchecked; each row's position is its channel index in a
    // channel command.
    for (const auto& name : ReadChannelNames(answer->Bytes)) {
        auto* row = new QTreeWidgetItem(lv_Channel, {QString::number(++number), RecordText(name)});
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        row->setCheckState(0, Qt::Unchecked);
    }
}

void TRemoteCtrlForm::sb_SelectChannelAllClick() {
    // Each click flips between checking all and clearing all, and the caption names the next
    // action.
    const bool all = sb_SelectChannelAll->property("tag").toInt() != 1;
    sb_SelectChannelAll->setProperty("tag", all ? 1 : 0);
    sb_SelectChannelAll->setText(all ? QStringLiteral("全清") : QStringLiteral("全选"));
    for (int r = 0; r < lv_Channel->topLevelItemCount(); ++r)
        lv_Channel->topLevelItem(r)->setCheckState(0, all ? Qt::Checked : Qt::Unchecked);
}

// A command awaits no answer: the message says whether it left.
void TRemoteCtrlForm::SystemCommandClick(int code) {
    TRemoteSystemCommand c;
    c.Code = std::uint8_t(code);
    const auto now = QDateTime::currentDateTime();
    // Code 3 sends the picked date and time; every other code sends the current time.
    c.Time = code == 3 ? toDays(dtp_Date->date(), dtp_Time->time()) : toDays(now.date(), now.time());
    c.LocalIP.assign(localIP_);
    const bool sent = SendSigned(c, *ed_UserName, *ed_Password);
    Message(sent ? QStringLiteral("控制已成功提交！") : QStringLiteral("连接失败！"));
}

void TRemoteCtrlForm::ChannelCommandClick(int code) {
    TRemoteChannelCommand c;
    c.Code = std::uint8_t(code);
    bool any = false;
    // Only the first kMaxChannels rows can be sent. Checked row r sets Channels[r] to 1.
    for (int r = 0; r < lv_Channel->topLevelItemCount() && r < kMaxChannels; ++r)
        if (lv_Channel->topLevelItem(r)->checkState(0) == Qt::Checked) {
            c.Channels[r] = 1;
            any = true;
        }
    if (!any) {
        Message(QStringLiteral("请选择通道。"));
        return;
    }
    c.LocalIP.assign(localIP_);
    // As with system commands, success means only that the request left.
    const bool sent = SendSigned(c, *ed_UserName, *ed_Password);
    Message(sent ? QStringLiteral("控制已成功提交！") : QStringLiteral("连接失败！"));
}

void TRemoteCtrlForm::bt_CloseClick() { close(); }

}  // namespace control
