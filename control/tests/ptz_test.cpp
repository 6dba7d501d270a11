// The pan/tilt/zoom panel against the simulated recording server: what each
// button sends, read back from the server's request log (its own decoder of
// the 130-byte command). The test fires the repeat timer's ticks itself and
// the diagonals' 20 ms pause runs on a test clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <cstring>
#include <fstream>
#include <regex>
#include <tuple>

#include "net_client.h"
#include "net_client_set.h"
#include "platform/clock.h"
#include "preview_set.h"
#include "recserver_process.h"
#include "system_info.h"
#include "test_env.h"
#include "udp_message_client.h"
#include "yuntai.h"

using namespace control;

namespace {

using control::testing::requestField;

// One decoded command: server channel, command, stop flag, Param1, Param2.
using Ptz = std::tuple<int, int, int, int, int>;

class PtzPanel : public control::testing::ControlEnv {
protected:
    void SetUp() override {
        ControlEnv::SetUp();
        clock_.setAutoAdvance(true);
        platform::clock::install(&clock_);
        const auto rec = control::testing::WriteTinyRecording(dir_ / "a.MPG");
        server_ = std::make_unique<sim::RecServer>(std::vector<std::string>{rec}, (dir_ / "requests.jsonl").string());
        ASSERT_TRUE(server_->running());
        TGroupInfo group;
        group.Name.assign("Sim");
        group.Address.assign("127.0.0.1");
        LoadDefaultPorts(group.Ports);
        group.Ports.Entries[UDPMessageServerPort] = std::uint32_t(server_->udp);
        group.Id = 1;
        std::vector<TChannelInfo> channels;
        for (int i = 0; i < 4; ++i) {
            TChannelInfo c;
            c.Enabled = 1;
            c.Name.assign("C" + std::to_string(i + 1));
            c.ServerChannel = std::uint8_t(i + 4);  // the server's channels 5 to 8
            c.GroupId = 1;
            channels.push_back(c);
        }
        ASSERT_EQ(TNetClientSet::WriteAddressBook(channels, {group}), 0);
        set_ = std::make_unique<TNetClientSet>();
        set_->SetMemoryCredentials(1, "admin", "s3cret-pw");
        set_->Reload();
        info_ = std::make_unique<TSystemInfo>(*set_);
        ASSERT_EQ(info_->ChannelCount, 4);
        net_ = std::make_unique<TNetClient>(*set_, *info_);
        domes_ = std::make_unique<TYunTaiSet>(info_->InstallDir);
        udp_ = std::make_unique<TUDPMessageClient>();
        form_ = std::make_unique<QWidget>();
        form_->resize(896, 644);
        TYunTaiContext ctx;
        ctx.NetClientSet = set_.get();
        ctx.SystemInfo = info_.get();
        ctx.NetClient = net_.get();
        ctx.YunTaiSet = domes_.get();
        ctx.UDPMessageClient = udp_.get();
        ctx.Selected = [this] { return selected_; };
        ctx.Playing = [this](int) { return playing_; };
        ctx.ShowSpeedDomeForm = [this] { ++domeShown_; };
        panel_ = new TYunTai(form_.get(), ctx);
        form_->show();
    }
    void TearDown() override {
        delete panel_;
        form_.reset();
        udp_.reset();
        domes_.reset();
        net_.reset();
        info_.reset();
        set_.reset();
        server_.reset();
        platform::clock::install(nullptr);
        ControlEnv::TearDown();
    }

    // The commands the server decoded since the last call: a colour datagram
    // sent after them marks the end, since the server reads one socket in order.
    std::vector<Ptz> sent(int dome = 0) {
        TColorAdjust marker = MakeColorAdjust(200, TColorValues{});
        udp_->Send(&marker, sizeof marker, server_->udp, "127.0.0.1");
        ++markers_;
        std::vector<std::string> lines;
        for (int i = 0; i < 2000; ++i) {
            lines = server_->requests();
            int seen = 0;
            for (const auto& l : lines) seen += requestField(l, "kind") == "color";
            if (seen >= markers_) break;
            ::usleep(5000);
        }
        std::vector<Ptz> out;
        for (std::size_t i = consumed_; i < lines.size(); ++i) {
            const auto& l = lines[i];
            if (requestField(l, "kind") != "ptz") continue;
            EXPECT_EQ(requestField(l, "length"), "130");
            EXPECT_EQ(requestField(l, "host"), "127.0.0.1");
            EXPECT_EQ(requestField(l, "local_ip"), info_->LocalIP.substr(0, 50));
            EXPECT_EQ(requestField(l, "user"), "admin");
            EXPECT_EQ(requestField(l, "password_ok"), "true");
            EXPECT_EQ(requestField(l, "tails_zero"), "true");
            EXPECT_EQ(requestField(l, "dome"), std::to_string(dome));
            out.emplace_back(std::stoi(requestField(l, "channel")), std::stoi(requestField(l, "command")), std::stoi(requestField(l, "stop")),
                             std::stoi(requestField(l, "param1")), std::stoi(requestField(l, "param2")));
        }
        consumed_ = lines.size();
        return out;
    }

    platform::clock::TestClock clock_;
    std::unique_ptr<sim::RecServer> server_;
    std::unique_ptr<TNetClientSet> set_;
    std::unique_ptr<TSystemInfo> info_;
    std::unique_ptr<TNetClient> net_;
    std::unique_ptr<TYunTaiSet> domes_;
    std::unique_ptr<TUDPMessageClient> udp_;
    std::unique_ptr<QWidget> form_;
    TYunTai* panel_ = nullptr;
    int selected_ = 0;
    bool playing_ = true;
    int domeShown_ = 0;
    int markers_ = 0;
    std::size_t consumed_ = 0;
};

const std::vector<Ptz> stopsOfAllDirections(int channel) {
    return {{channel, 0, 1, 0, 0}, {channel, 1, 1, 0, 0}, {channel, 2, 1, 0, 0}, {channel, 3, 1, 0, 0}};
}

std::vector<Ptz> operator+(std::vector<Ptz> a, const std::vector<Ptz>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(PtzPanel, UpPressedRepeatsAndItsReleaseStopsAllFourDirections) {
    panel_->PtzButtonDown(ytUp, 0);
    EXPECT_TRUE(panel_->RepeatTimer->isActive());
    EXPECT_EQ(panel_->RepeatTimer->interval(), 20);
    for (int i = 0; i < 3; ++i) panel_->RepeatTimerTimer();
    panel_->PtzButtonUp(ytUp, 0);
    EXPECT_FALSE(panel_->RepeatTimer->isActive());
    EXPECT_EQ(sent(), (std::vector<Ptz>{{4, 0, 0, 0, 0}, {4, 0, 0, 0, 0}, {4, 0, 0, 0, 0}, {4, 0, 0, 0, 0}} +
                       stopsOfAllDirections(4)));
}

TEST_F(PtzPanel, DiagonalsStartTwoDirectionsAndAlternateTheSecond) {
    const struct {
        int tag, first, second, a, b;
    } cases[] = {{19, 0, 2, 2, 0}, {13, 0, 3, 3, 0}, {15, 3, 1, 1, 3}, {17, 2, 1, 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const auto before = clock_.tickCount();
        panel_->PtzButtonDown(c.tag, 1);
        EXPECT_EQ(clock_.tickCount() - before, 20u);  // the pause between the two starts
        EXPECT_EQ(panel_->RepeatCommand, c.second);
        for (int i = 0; i < 4; ++i) panel_->RepeatTimerTimer();
        panel_->PtzButtonUp(c.tag, 1);
        EXPECT_EQ(panel_->RepeatMode, 0);
        EXPECT_EQ(sent(), (std::vector<Ptz>{{5, c.first, 0, 0, 0},
                                            {5, c.second, 0, 0, 0},
                                            {5, c.second, 0, c.a, 0},
                                            {5, c.second, 0, c.b, 0},
                                            {5, c.second, 0, c.a, 0},
                                            {5, c.second, 0, c.b, 0}} +
                           stopsOfAllDirections(5)));
    }
}

TEST_F(PtzPanel, LensButtonsRepeatTheirCommandAndStopIt) {
    for (int tag = 6; tag <= 11; ++tag) {
        SCOPED_TRACE(tag);
        panel_->PtzButtonDown(tag, 2);
        panel_->RepeatTimerTimer();
        panel_->RepeatTimerTimer();
        panel_->PtzButtonUp(tag, 2);
        const int command = tag - 2;
        EXPECT_EQ(sent(), (std::vector<Ptz>{{6, command, 0, 0, 0}, {6, command, 0, 0, 0}, {6, command, 0, 0, 0},
                                            {6, command, 1, 0, 0}}));
    }
}

TEST_F(PtzPanel, SwitchesPresetsAndWhatSendsNothing) {
    // Automatic scan on, then off.
    panel_->ImageClick(ytAutoScan);
    EXPECT_TRUE(panel_->AutoScan);
    panel_->ImageClick(ytAutoScan);
    EXPECT_FALSE(panel_->AutoScan);
    // Auxiliary switch 3 on, then off; no repeat for single commands.
    panel_->AuxMenuItemClick(2);
    EXPECT_TRUE(panel_->AuxMenu->actions()[2]->isChecked());
    EXPECT_FALSE(panel_->RepeatTimer->isActive());
    panel_->AuxMenuItemClick(2);
    // Preset 5 stored on slot 2.
    panel_->StartPtzCommand(2, PTZ_SET_PRESET, 5, 0);
    EXPECT_FALSE(panel_->RepeatTimer->isActive());
    EXPECT_EQ(sent(), (std::vector<Ptz>{{4, 10, 0, 0, 0}, {4, 10, 1, 0, 0}, {4, 13, 0, 0, 0}, {4, 13, 1, 0, 0},
                                        {6, 15, 0, 5, 0}}));

    // Locked, the panel ignores presses and releases; the lock's click undoes it.
    panel_->ImageClick(ytLock);
    EXPECT_TRUE(panel_->Locked);
    panel_->PtzButtonDown(ytUp, 0);
    EXPECT_FALSE(panel_->RepeatTimer->isActive());
    panel_->PtzButtonUp(ytUp, 0);
    panel_->ImageClick(ytAutoScan);
    EXPECT_FALSE(panel_->AutoScan);
    panel_->ImageClick(ytLock);
    EXPECT_FALSE(panel_->Locked);
    // Clicks need the command channel's window to play.
    playing_ = false;
    panel_->ImageClick(ytAutoScan);
    panel_->ImageClick(ytDomeSettings);
    EXPECT_FALSE(panel_->AutoScan);
    EXPECT_EQ(domeShown_, 0);
    playing_ = true;
    panel_->ImageClick(ytDomeSettings);
    EXPECT_EQ(domeShown_, 1);
    // A slot beyond the channel count, and a slot of no group.
    panel_->SendPtzCommand(4, PTZ_UP, 0, 0, 0);
    panel_->SendPtzCommand(-1, PTZ_UP, 0, 0, 0);
    net_->Slots[3].GroupIndex = -1;
    panel_->SendPtzCommand(3, PTZ_UP, 0, 0, 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(PtzPanel, TheImagesAreTheButtons) {
    for (int t = 0; t < kYunTaiButtons; ++t) {
        ASSERT_NE(panel_->Images[std::size_t(t)], nullptr);
        EXPECT_EQ(panel_->Images[std::size_t(t)]->pos(), QPoint(kYunTaiPlaces[std::size_t(t)].Left,
                                                               kYunTaiPlaces[std::size_t(t)].Top));
    }
    selected_ = 3;
    QLabel* zoomIn = panel_->Images[ytZoomInc];
    const QImage up = zoomIn->pixmap().toImage();
    QTest::mousePress(zoomIn, Qt::LeftButton);
    EXPECT_NE(zoomIn->pixmap().toImage(), up);  // pressed picture
    EXPECT_EQ(panel_->CommandChannel, 3);
    QTest::mouseRelease(zoomIn, Qt::LeftButton);
    EXPECT_EQ(zoomIn->pixmap().toImage(), up);
    QTest::mouseClick(panel_->Images[ytMouseControl], Qt::LeftButton);
    EXPECT_TRUE(panel_->MouseControl);
    EXPECT_EQ(sent(), (std::vector<Ptz>{{7, 9, 0, 0, 0}, {7, 9, 1, 0, 0}}));
}

TEST_F(PtzPanel, DomeRecordsOfYtIfoGiveTheSpeeds) {
    // Two and a half records: the half is no record.
    std::vector<std::uint8_t> file(2 * kDomeRecordSize + kDomeRecordSize / 2, 0);
    for (const auto& b : kSpeedBytes) {
        file[b.Record] = std::uint8_t(b.Speed + 1);
        file[kDomeRecordSize + b.Record] = std::uint8_t(100 + b.Speed);
    }
    std::filesystem::create_directories(dir_ / "C" / "Corvane");
    std::ofstream((dir_ / "C" / "Corvane" / "YT.IFO").string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    TYunTaiSet set(info_->InstallDir);
    EXPECT_EQ(set.DomeRecordCount(), 2);
    ASSERT_EQ(set.Records.size(), 2u);
    TYunTaiInfo record{};
    set.ReadDomeRecord(65536 + 1, record);  // the index wraps at 65536
    EXPECT_EQ(record[2807], 100);
    // Nothing assigns domes: LoadSpeeds copies nothing until an entry is enabled.
    panel_->Context.YunTaiSet = &set;
    panel_->LoadSpeeds();
    EXPECT_EQ(panel_->Speeds[1], TPtzSpeed{});
    set.Domes[1] = {true, 1};
    set.Domes[2] = {true, 7};  // no such record
    panel_->LoadSpeeds();
    EXPECT_EQ(panel_->Speeds[1], (TPtzSpeed{100, 101, 102, 103, 0, 0, 106, 107, 108, 109, 110}));
    EXPECT_EQ(panel_->Speeds[2], TPtzSpeed{});
    // The dome index goes into the command.
    panel_->SendPtzCommand(1, PTZ_UP, 0, 0, 0);
    panel_->Context.YunTaiSet = domes_.get();
    EXPECT_EQ(sent(1), (std::vector<Ptz>{{5, 0, 0, 0, 0}}));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
