// The server management windows offscreen against the simulated recording
// server's UDP port: the address list and its ports from the address book,
// the requests as the server decodes them, the answers listed, the wait
// (window disabled, timer running) and its end by the answer or the timer.
#include "remote_forms.h"

#include "event_loop.h"

#include <QApplication>
#include <QComboBox>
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

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
