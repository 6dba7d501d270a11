// The form with the live grid against the simulated recording server: the
// page's server fills the grid, open-all opens the windows one by one, and
// closing the control in the middle of opening all 49 ends cleanly (run
// under ThreadSanitizer by scripts/test).
#include "corvane_zrie.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <QLabel>
#include <QMouseEvent>
#include <QTest>

#include <fstream>
#include <regex>

#include "event_loop.h"
#include "net_client.h"
#include "workers.h"
#include "yuntai.h"
#include "platform/dde.h"
#include "recserver_process.h"
#include "system_info.h"
#include "test_env.h"

using namespace control;

namespace {

std::string fixture(const std::string& name) { return std::string(DVR_FIXTURES_DIR) + "/" + name; }

class FormLive : public control::testing::ControlEnv {
protected:
    void start(int channels) {
        if (!std::ifstream(fixture("cif_pal.MPG"))) GTEST_SKIP() << "fixtures missing in " << DVR_FIXTURES_DIR;
        server = std::make_unique<sim::RecServer>(
            std::vector<std::string>{fixture("cif_pal.MPG")}, (dir_ / "requests.jsonl").string(),
            std::vector<std::string>{"--user", ":", "--channels", std::to_string(channels)});
        ASSERT_GT(server->web, 0);
        const std::string page = "\"http://127.0.0.1:" + std::to_string(server->web) + "/\",\"Live\"";
        browser = platform::dde::registerService("IExplore", "WWW_GetWindowInfo",
                                                 [page](std::string_view) { return std::optional<std::string>(page); });
        form = std::make_unique<TCorvaneZRIE>();
        form->show();
        ASSERT_TRUE(processUntil([&] { return SystemInfo->ChannelCount == channels; }))
            << "the bootstrap switches the grid to the server's group";
    }
    void TearDown() override {
        form.reset();
        browser.reset();
        server.reset();
        ControlEnv::TearDown();
    }
    int opened() const {
        int n = 0;
        for (int i = 0; i < kMaxChannels; ++i) n += PreviewGrid->Channel(i).Opened.load() ? 1 : 0;
        return n;
    }
    std::unique_ptr<sim::RecServer> server;
    platform::dde::Registration browser;
    std::unique_ptr<TCorvaneZRIE> form;
};

}  // namespace

TEST_F(FormLive, OpenAllPlaysEveryWindowOfThePagesServer) {
    start(4);
    form->img_OpenAllClick();
    ASSERT_TRUE(processUntil([&] {
        for (int i = 0; i < 4; ++i)
            if (!PreviewGrid->Channel(i).Playing.load()) return false;
        return true;
    }));
    // A close-all while open-all still runs is dropped; after it, it runs.
    ASSERT_TRUE(processUntil([&] { return !OpenAllThread->Busy.load(); }));
    form->img_CloseAllClick();
    ASSERT_TRUE(processUntil([&] { return opened() == 0; }));
}

TEST_F(FormLive, ClosedDuringOpenAllOf49EndsCleanly) {
    start(49);
    form->img_OpenAllClick();
    ASSERT_TRUE(processUntil([&] { return opened() >= 3; }));
    EXPECT_LT(opened(), 49) << "still opening when the control goes";
    form.reset();
    EXPECT_EQ(PreviewGrid, nullptr);
    const std::string log = debugLog();
    EXPECT_NE(log.find("All resources Freeed"), std::string::npos);
    EXPECT_NE(log.find("TCorvaneIE.destroy"), std::string::npos);
}

// The address book of the last run names 49 channels; windows past the
// 16th are open when the server's answer names only 16: the close-all asked
// before the reconfiguration still closes every window that was open, and
// the server has no stream left.
TEST_F(FormLive, ABootstrapAnswerWithFewerChannelsClosesEveryOpenWindow) {
    start(49);
    form.reset();
    server->scenario(R"({"web": [{"request": 2, "fault": "held", "channels": 16}]})");
    form = std::make_unique<TCorvaneZRIE>();
    form->show();
    ASSERT_EQ(SystemInfo->ChannelCount, 49);
    const int open[] = {3, 20, 48};
    for (int i : open) ASSERT_EQ(PreviewGrid->OpenPreviewChannel(i), 0);
    ASSERT_TRUE(processUntil([&] {
        for (int i : open)
            if (!PreviewGrid->Channel(i).Playing.load()) return false;
        return true;
    }));
    auto liveStreams = [&] {
        const std::string stats = server->command(R"({"cmd": "stats"})");
        const std::regex active(R"re("active": \{[^}]*"live": (\d+))re");
        std::smatch m;
        return std::regex_search(stats, m, active) ? std::stoi(m[1].str()) : -1;
    };
    ASSERT_EQ(liveStreams(), 3);
    server->command(R"({"cmd": "web_release"})");
    ASSERT_TRUE(processUntil([&] { return SystemInfo->ChannelCount == 16; }));
    ASSERT_TRUE(processUntil([&] { return opened() == 0; }));
    ASSERT_TRUE(processUntil([&] { return liveStreams() == 0; })) << "every stream was closed";
}

TEST_F(FormLive, PtzPanelAndMousePtzMoveTheSelectedCamera) {
    start(4);
    PreviewGrid->SelectPreviewChannel(2);
    ASSERT_EQ(PreviewGrid->OpenPreviewChannel(2), 0);  // the rights check starts
    ASSERT_TRUE(processUntil([&] { return PreviewGrid->Channel(2).Playing.load(); }));
    form->img_YTUnconverClick();
    QLabel* up = YunTai->Images[ytUp];
    ASSERT_TRUE(up->isVisible());
    QTest::mousePress(up, Qt::LeftButton);
    QTest::mouseRelease(up, Qt::LeftButton);
    QTest::mouseClick(YunTai->Images[ytMouseControl], Qt::LeftButton);
    ASSERT_TRUE(YunTai->MouseControl);
    // Mouse PTZ: the left cell of the window is "left".
    QWidget* panel = PreviewGrid->Channel(2).Panel;
    const QPoint left(2, panel->height() / 2);
    QMouseEvent move(QEvent::MouseMove, left, panel->mapToGlobal(left), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(panel, &move);
    EXPECT_EQ(PreviewGrid->ScreenCursor(), 7);
    QTest::mousePress(panel, Qt::LeftButton, {}, left);
    QTest::mouseRelease(panel, Qt::LeftButton, {}, left);

    // The server's request log: channel, command, stop flag of each command.
    auto commands = [&] {
        std::vector<std::string> out;
        const std::regex ptz(R"re("kind": "ptz".*"channel": (\d+), "dome": 0, "command": (\d+), "stop": (\d+))re");
        for (const auto& l : server->requests()) {
            std::smatch m;
            if (std::regex_search(l, m, ptz)) out.push_back(m[1].str() + "/" + m[2].str() + "/" + m[3].str());
        }
        return out;
    };
    ASSERT_TRUE(processUntil([&] { return commands().size() >= 10; }));
    EXPECT_EQ(commands(), (std::vector<std::string>{"2/0/0", "2/0/1", "2/1/1", "2/2/1", "2/3/1",
                                                    "2/2/0", "2/0/1", "2/1/1", "2/2/1", "2/3/1"}));
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
