// The server management windows offscreen against the simulated recording
// server's UDP port: the address list and its ports from the address book,
// the requests as the server decodes them, the answers listed, the wait
// (window disabled, timer running) and its end by the answer or the timer.
#include "remote_forms.h"

#include "event_loop.h"

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QTimeEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "arithmetic.h"
#include "net_client_set.h"
#include "recserver_process.h"
#include "test_env.h"

using namespace control;
using control::testing::requestField;

namespace {

class RemoteWindows : public control::testing::ControlEnv {
protected:
    void SetUp() override {
        ControlEnv::SetUp();
        platform::registry::install(platform::registry::Registry::openFile((dir_ / "registry.sqlite").string()));
        const auto rec = control::testing::WriteTinyRecording(dir_ / "a.MPG");
        server_ = std::make_unique<sim::RecServer>(std::vector<std::string>{rec}, (dir_ / "requests.jsonl").string(),
                                                   std::vector<std::string>{"--channels", "3", "--names", "A,B,C"});
        ASSERT_TRUE(server_->running());
        // Groups: the server twice, another address, and one with none.
        std::vector<TGroupInfo> groups;
        const std::vector<std::pair<std::string, std::uint32_t>> addresses = {
            {"127.0.0.1", std::uint32_t(server_->udp)}, {"10.0.0.9", 41000}, {"127.0.0.1", 1}, {"", 2}};
        std::uint32_t id = 1;
        for (const auto& [address, port] : addresses) {
            TGroupInfo g;
            g.Name.assign("g" + std::to_string(id));
            g.Address.assign(address);
            LoadDefaultPorts(g.Ports);
            g.Ports.Entries[14] = port;
            g.Id = id++;
            groups.push_back(g);
        }
        ASSERT_EQ(TNetClientSet::WriteAddressBook({}, groups), 0);
        set_ = std::make_unique<TNetClientSet>();
        client_ = std::make_unique<TUDPMessageClient>();
    }
    void TearDown() override {
        client_.reset();
        set_.reset();
        server_.reset();
        ControlEnv::TearDown();
    }
    std::unique_ptr<TRemoteDiskViewForm> diskWindow() {
        auto w = std::make_unique<TRemoteDiskViewForm>(*client_, *set_);
        w->ShowMessage = [this](const QString& m) { messages_.push_back(m); };
        w->show();
        w->cb_MainAddrChange();
        w->ed_UserName->setText(QStringLiteral("admin"));
        w->ed_Password->setText(QStringLiteral("s3cret-pw"));
        return w;
    }
    std::unique_ptr<TRemoteCtrlForm> ctrlWindow() {
        auto w = std::make_unique<TRemoteCtrlForm>(*client_, *set_, "192.168.7.8");
        w->ShowMessage = [this](const QString& m) { messages_.push_back(m); };
        w->show();
        w->cb_MainAddrChange();
        w->ed_UserName->setText(QStringLiteral("admin"));
        w->ed_Password->setText(QStringLiteral("s3cret-pw"));
        return w;
    }
    // Logs in and waits for the channel list.
    void logIn(TRemoteCtrlForm& w) {
        w.sb_ConnectClick();
        ASSERT_FALSE(w.isEnabled());
        ASSERT_TRUE(processUntil([&] { return w.isEnabled(); }));
    }
    std::vector<std::string> logged(const std::string& kind) {
        std::vector<std::string> out;
        for (const auto& line : server_->requests())
            if (line.find("\"port\": \"udp\"") != std::string::npos && requestField(line, "kind") == kind)
                out.push_back(line);
        return out;
    }

    std::unique_ptr<sim::RecServer> server_;
    std::unique_ptr<TNetClientSet> set_;
    std::unique_ptr<TUDPMessageClient> client_;
    std::vector<QString> messages_;
};

TEST_F(RemoteWindows, AddressListHoldsEachServerOnceAndTheTypedAddressPicksItsPort) {
    auto w = diskWindow();
    ASSERT_EQ(w->cb_MainAddr->count(), 2);
    EXPECT_EQ(w->cb_MainAddr->itemText(0), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(w->cb_MainAddr->itemText(1), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(w->se_UDPMessageServerPort->value(), server_->udp);  // the first group of that address
    w->cb_MainAddr->setEditText(QStringLiteral("10.0.0.9"));
    EXPECT_EQ(w->se_UDPMessageServerPort->value(), 41000);
    w->cb_MainAddr->setEditText(QStringLiteral("10.0.0.10"));
    EXPECT_EQ(w->se_UDPMessageServerPort->value(), kDefaultUDPMessagePort);
    EXPECT_EQ(w->se_UDPMessageServerPort->maximum(), 65535);
    EXPECT_EQ(w->tm_ConnectTimer->interval(), 5000);
}

TEST_F(RemoteWindows, DiskAnswerListsDrivesCToZWithShareHalvesToEven) {
    server_->scenario(R"({"udp": [{"kind": "disk", "drives": )"
                      R"({"B": [100, 50], "C": [1000, 250], "D": [8, 1], "E": [8, 3], "F": [0, 0], "Z": [200, 1]}}]})");
    auto w = diskWindow();
    w->sp_ConnectClick();
    EXPECT_FALSE(w->isEnabled());
    EXPECT_TRUE(w->tm_ConnectTimer->isActive());
    ASSERT_TRUE(processUntil([&] { return w->ListView->topLevelItemCount() > 0; }));
    EXPECT_TRUE(w->isEnabled());
    EXPECT_FALSE(w->tm_ConnectTimer->isActive());
    EXPECT_FALSE(w->Waiting());
    const std::vector<std::array<const char*, 4>> want = {
        {"C:\\", "1000", "250, 25%比例", "2 小时/通道"},
        {"D:\\", "8", "1, 12%比例", "0 小时/通道"},   // 12.5 to the even 12
        {"E:\\", "8", "3, 38%比例", "0 小时/通道"},   // 37.5 to the even 38
        {"Z:\\", "200", "1, 0%比例", "0 小时/通道"},  // 0.5 to the even 0
    };
    ASSERT_EQ(w->ListView->topLevelItemCount(), int(want.size()));
    for (int r = 0; r < int(want.size()); ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(w->ListView->topLevelItem(r)->text(c).toStdString(), want[r][c]) << r << "," << c;
    const auto sent = logged("disk");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(requestField(sent[0], "command"), "ViewDiskInfo");
    EXPECT_EQ(requestField(sent[0], "user"), "admin");
    EXPECT_EQ(requestField(sent[0], "password_ok"), "true");
    EXPECT_TRUE(messages_.empty());
}

TEST_F(RemoteWindows, DiskSilenceEndsWithConnectionFailedByTheTimer) {
    server_->scenario(R"({"udp": [{"kind": "disk", "fault": "silence"}]})");
    auto w = diskWindow();
    w->sp_ConnectClick();
    ASSERT_TRUE(processUntil([&] { return logged("disk").size() == 1; }));
    EXPECT_FALSE(w->isEnabled());
    ASSERT_TRUE(w->tm_ConnectTimer->isActive());
    w->tm_ConnectTimerTimer();  // the timer running out
    EXPECT_TRUE(w->isEnabled());
    EXPECT_FALSE(w->tm_ConnectTimer->isActive());
    EXPECT_EQ(messages_, std::vector<QString>{QStringLiteral("连接失败！")});
    EXPECT_EQ(w->ListView->topLevelItemCount(), 0);
}

TEST_F(RemoteWindows, DiskEmptyAddressSendsNothingAndUnknownHostFailsAtOnce) {
    auto w = diskWindow();
    w->cb_MainAddr->setEditText(QString());
    w->sp_ConnectClick();
    EXPECT_TRUE(w->isEnabled());
    EXPECT_FALSE(w->tm_ConnectTimer->isActive());
    EXPECT_TRUE(messages_.empty());
    w->cb_MainAddr->setEditText(QStringLiteral("no-such-host.invalid"));
    w->sp_ConnectClick();
    EXPECT_TRUE(w->isEnabled());
    EXPECT_FALSE(w->tm_ConnectTimer->isActive());
    EXPECT_EQ(messages_, std::vector<QString>{QStringLiteral("连接失败！")});
    EXPECT_TRUE(logged("disk").empty());
}

TEST_F(RemoteWindows, CtrlLogInListsTheNamesAndEnablesAllButThePreviewCommands) {
    auto w = ctrlWindow();
    for (auto* b : w->SystemButtons) EXPECT_FALSE(b->isEnabled());
    for (auto* b : w->ChannelButtons) EXPECT_FALSE(b->isEnabled());
    EXPECT_FALSE(w->dtp_Date->isEnabled());
    logIn(*w);
    ASSERT_EQ(w->lv_Channel->topLevelItemCount(), 3);
    const char* names[] = {"A", "B", "C"};
    for (int r = 0; r < 3; ++r) {
        const auto* row = w->lv_Channel->topLevelItem(r);
        EXPECT_EQ(row->text(0), QString::number(r + 1));
        EXPECT_EQ(row->text(1).toStdString(), names[r]);
        EXPECT_EQ(row->checkState(0), Qt::Unchecked);
    }
    for (auto* b : w->SystemButtons) EXPECT_TRUE(b->isEnabled());
    for (int c = 0; c < 6; ++c) EXPECT_EQ(w->ChannelButtons[c]->isEnabled(), c < 4) << c;
    EXPECT_TRUE(w->dtp_Date->isEnabled() && w->dtp_Time->isEnabled());
    EXPECT_TRUE(w->SystemButtons[2]->isHidden() && w->SystemButtons[6]->isHidden());
    const auto sent = logged("login");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(requestField(sent[0], "command"), "RemoteCtrlConnect");
    EXPECT_EQ(requestField(sent[0], "password_ok"), "true");

    // Select all, then clear all.
    w->sb_SelectChannelAllClick();
    EXPECT_EQ(w->sb_SelectChannelAll->text(), QStringLiteral("全清"));
    for (int r = 0; r < 3; ++r) EXPECT_EQ(w->lv_Channel->topLevelItem(r)->checkState(0), Qt::Checked);
    w->sb_SelectChannelAllClick();
    EXPECT_EQ(w->sb_SelectChannelAll->text(), QStringLiteral("全选"));
    for (int r = 0; r < 3; ++r) EXPECT_EQ(w->lv_Channel->topLevelItem(r)->checkState(0), Qt::Unchecked);
}

TEST_F(RemoteWindows, CtrlChannelCommandSendsTheCheckedRows) {
    auto w = ctrlWindow();
    logIn(*w);
    w->ChannelCommandClick(0);
    EXPECT_EQ(messages_, std::vector<QString>{QStringLiteral("请选择通道。")});
    w->lv_Channel->topLevelItem(0)->setCheckState(0, Qt::Checked);
    w->lv_Channel->topLevelItem(2)->setCheckState(0, Qt::Checked);
    w->ChannelCommandClick(2);
    EXPECT_EQ(messages_.back(), QStringLiteral("控制已成功提交！"));
    ASSERT_TRUE(processUntil([&] { return logged("channels").size() == 1; }));
    const auto line = logged("channels")[0];
    std::string want = "[1, 0, 1";
    for (int i = 0; i < 46; ++i) want += ", 0";
    want += "]";
    EXPECT_NE(line.find("\"channels\": " + want), std::string::npos) << line;
    EXPECT_EQ(requestField(line, "code"), "2");
    EXPECT_EQ(requestField(line, "local_ip"), "192.168.7.8");
    EXPECT_EQ(requestField(line, "password_ok"), "true");
}

TEST_F(RemoteWindows, CtrlSetTimeSendsThePickedDateAndTime) {
    auto w = ctrlWindow();
    logIn(*w);
    w->dtp_Date->setDate(QDate(2026, 3, 4));
    w->dtp_Time->setTime(QTime(5, 6, 7));
    w->SystemCommandClick(3);
    w->SystemCommandClick(4);
    EXPECT_EQ(messages_, (std::vector<QString>{QStringLiteral("控制已成功提交！"), QStringLiteral("控制已成功提交！")}));
    ASSERT_TRUE(processUntil([&] { return logged("system").size() == 2; }));
    const auto sent = logged("system");
    // 2026-03-04 is day 46085 after 1899-12-30.
    EXPECT_NEAR(std::stod(requestField(sent[0], "when")), 46085 + (5 * 3600 + 6 * 60 + 7) / 86400.0, 1e-9);
    EXPECT_EQ(requestField(sent[0], "code"), "3");
    EXPECT_EQ(requestField(sent[0], "local_ip"), "192.168.7.8");
    EXPECT_EQ(requestField(sent[0], "padding_zero"), "true");
    EXPECT_EQ(requestField(sent[1], "code"), "4");
    const double now = QDate(1899, 12, 30).daysTo(QDate::currentDate());
    EXPECT_GE(std::stod(requestField(sent[1], "when")), now);
}

TEST_F(RemoteWindows, CtrlSilenceAndAFailingSendSayConnectionFailed) {
    server_->scenario(R"({"udp": [{"kind": "login", "fault": "silence"}]})");
    auto w = ctrlWindow();
    w->sb_ConnectClick();
    ASSERT_TRUE(processUntil([&] { return logged("login").size() == 1; }));
    ASSERT_TRUE(w->tm_ConnectTimer->isActive());
    w->tm_ConnectTimerTimer();
    EXPECT_TRUE(w->isEnabled());
    EXPECT_EQ(messages_, std::vector<QString>{QStringLiteral("连接失败！")});
    EXPECT_FALSE(w->SystemButtons[0]->isEnabled());

    server_->scenario("{}");
    messages_.clear();
    logIn(*w);
    w->Host = "no-such-host.invalid";  // the server's name stops resolving
    w->SystemCommandClick(1);
    w->lv_Channel->topLevelItem(1)->setCheckState(0, Qt::Checked);
    w->ChannelCommandClick(1);
    EXPECT_EQ(messages_, (std::vector<QString>{QStringLiteral("连接失败！"), QStringLiteral("连接失败！")}));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
