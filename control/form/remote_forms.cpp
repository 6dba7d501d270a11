#include "remote_forms.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdlib>
#include <set>

#include "form_strings.h"
#include "platform/text.h"
#include "platform/window_widget.h"
#include "udp_records.h"

namespace control {

namespace {

QString fromRecord(const std::string& cp936) { return QString::fromStdString(platform::text::fromCp936(cp936)); }
std::string toRecord(const QString& text) { return platform::text::toCp936(text.toStdString()); }

QLabel* label(const char* name, const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

QPushButton* button(const char* name, const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

// The UDP message port of a group's port table, when it is a port.
int udpPortOf(const TGroupInfo& g) {
    const auto p = g.Ports.Entries[14];
    return p >= 1 && p <= 65535 ? int(p) : kDefaultUDPMessagePort;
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
    se_UDPMessageServerPort->setValue(kDefaultUDPMessagePort);
    im_Keyboor = label("im_Keyboor", QString(), this);
    im_Keyboor->setToolTip(QStringLiteral("屏幕键盘"));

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
    for (const auto& g : set_.GroupInfos) {
        const std::string address = g.Address.bytes();
        if (address.empty() || !seen.insert(address).second) continue;
        cb_MainAddr->addItem(fromRecord(address));
    }
    if (cb_MainAddr->count() > 0) cb_MainAddr->setCurrentIndex(0);
    connect(cb_MainAddr, &QComboBox::editTextChanged, this, [this](const QString&) { cb_MainAddrChange(); });
}

TRemoteWindow::~TRemoteWindow() {
    if (waiting_) QApplication::restoreOverrideCursor();
}

platform::window::Handle TRemoteWindow::NotifyHandle() const { return notify_->handle(); }

void TRemoteWindow::cb_MainAddrChange() {
    const std::string typed = toRecord(cb_MainAddr->currentText());
    int port = kDefaultUDPMessagePort;
    for (const auto& g : set_.GroupInfos)
        if (g.Address.bytes() == typed) {
            port = udpPortOf(g);
            break;
        }
    se_UDPMessageServerPort->setValue(port);
}

void TRemoteWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!receiver_) receiver_ = std::make_unique<TUDPReceiver>(client_, kind_, notify_->handle());
}

void TRemoteWindow::hideEvent(QHideEvent* event) {
    receiver_.reset();
    tm_ConnectTimer->stop();
    if (waiting_) EndWait();
    QDialog::hideEvent(event);
}

bool TRemoteWindow::Send(const void* buffer, std::size_t length) {
    if (!receiver_) return false;
    try {
        receiver_->Send(buffer, length, se_UDPMessageServerPort->value(), Host);
        return true;
    } catch (const TUDPSendError&) {
        return false;
    }
}

void TRemoteWindow::BeginWait() {
    tm_ConnectTimer->start();
    setEnabled(false);
    if (!waiting_) QApplication::setOverrideCursor(Qt::WaitCursor);
    waiting_ = true;
}

void TRemoteWindow::EndWait() {
    tm_ConnectTimer->stop();
    setEnabled(true);
    if (waiting_) QApplication::restoreOverrideCursor();
    waiting_ = false;
}

std::optional<TUDPAnswer> TRemoteWindow::Take(std::uint32_t message) {
    if (!receiver_) return std::nullopt;
    return receiver_->Take(message);
}

void TRemoteWindow::Message(const QString& text) {
    if (ShowMessage)
        ShowMessage(text);
    else
        QMessageBox::information(this, windowTitle(), text);
}

QLineEdit* TRemoteWindow::edit(const char* name, QWidget* parent, bool password) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    if (password) e->setEchoMode(QLineEdit::Password);
    return e;
}

// ---- the disk window -------------------------------------------------------------

TRemoteDiskViewForm::TRemoteDiskViewForm(TUDPMessageClient& client, TNetClientSet& set, QWidget* parent)
    : TRemoteWindow(client, set, TAnswerWindow::DiskView, "TRemoteDiskViewForm",
                    QGuiApplication::applicationDisplayName() + QStringLiteral("   远程磁盘信息"), parent) {
    Label1 = label("Label1", QStringLiteral("主控地址"), this);
    lblPort = label("lblPort", QStringLiteral("端口"), this);
    sp_Connect = button("sp_Connect", QStringLiteral("连接"), this);
    Label5 = label("Label5", QStringLiteral("用户名"), this);
    Label6 = label("Label6", QStringLiteral("密码"), this);
    ed_UserName = edit("ed_UserName", this);
    ed_Password = edit("ed_Password", this, true);
    bt_Exit = button("bt_Exit", QStringLiteral("关闭"), this);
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
    if (cb_MainAddr->currentText().isEmpty()) return;
    ListView->clear();
    Host = toRecord(cb_MainAddr->currentText());
    TDiskInfoQuery q;
    q.Command.assign("ViewDiskInfo");
    q.UserName.assign(toRecord(ed_UserName->text()).substr(0, 12));
    q.Password.assign(toRecord(ed_Password->text()).substr(0, 12));
    const bool sent = Send(&q, sizeof q);
    q.Password.wipe();
    BeginWait();
    // A request that could not leave gets no answer: say so now instead of
    // keeping the window disabled until the timer.
    if (!sent) tm_ConnectTimerTimer();
}

void TRemoteDiskViewForm::tm_ConnectTimerTimer() {
    EndWait();
    Message(QStringLiteral("连接失败！"));
}

void TRemoteDiskViewForm::bt_ExitClick() { close(); }

void TRemoteDiskViewForm::OnAnswer(std::uint32_t message, std::uint32_t) {
    if (message != WM_DISKINFOANSWER) return;
    const auto answer = Take(message);
    if (!answer) return;
    const auto info = ReadRecord<TDiskInfoAnswer>(answer->Bytes);
    if (!info) return;
    EndWait();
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

}  // namespace control
