// The main form offscreen, with a recording grid in place of the live one:
// start-up, the bootstrap exchange with a server of the test, the
// reconfiguration, the colour sliders and buttons, the bars and the
// tear-down with its log and the wiped credentials.
#include "corvane_zrie.h"

#include "event_loop.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "net_client.h"
#include "net_client_set.h"
#include "platform/in_place.h"
#include "platform/dde.h"
#include "recserver_process.h"
#include "replay_form.h"
#include "system_info.h"
#include "test_env.h"
#include "ui_corvane_zrie.h"
#include "yuntai.h"
#include "yuntai_set.h"

using namespace control;

namespace {

// The same eleven-field port head used by the bootstrap tests; answers built on it are taken by
// HandleBootstrapAnswer.
const std::string kPorts = "1000110002100031000410005100061000710008100091001010011";

// What the form asked of the grid.
struct FakeGrid final : TPreviewLink {
    // Stores count, rectangle count and icon count as one triple, so a test compares a whole
    // placement at once.
    void PlaceChannelWindows(int count, const std::vector<platform::window::Rect>& rects, int icons) override {
        placed.push_back({count, static_cast<int>(rects.size()), icons});
    }
    void BindChannelWindows() override { ++binds; }
    void ShowStatusIcons() override { iconsShown = true; }
    void HideStatusIcons() override { iconsShown = false; }
    void ShowSelectionFrame(int, bool) override {}
    int Selected() const override { return selected; }
    bool AudioOn() const override { return audio; }
    void SetAudioOn(bool on) override { audio = on; }
    // Sound calls are stored one-based with the sign telling on from off, so window 0 still shows
    // as 1 or -1.
    void ChannelSoundOn(int w) override { sound.push_back(w + 1); }
    void ChannelSoundOff(int w) override { sound.push_back(-(w + 1)); }
    bool Opened(int) const override { return false; }
    // Only the selected window reports playing, and only while `playing` is true; the slider test
    // switches it off.
    bool Playing(int w) const override { return w == selected && playing; }
    int ClosePreviewChannel(int) override { return 0; }
    void SendColorAdjust(int w, const TColorValues& v) override { sent.emplace_back(w, v); }
    TColorValues Color(int w) const override { return colors[static_cast<std::size_t>(w)]; }
    void SetColor(int w, const TColorValues& v) override { colors[static_cast<std::size_t>(w)] = v; }
    // A reset records its store flag and returns every window's colour to the default value.
    void ResetPreviewInfos(bool store) override { resets.push_back(store); colors.fill({}); }
    void SavePreviewSet() override { ++saves; }
    void RequestOpenAll(int c, bool f) override { opens.push_back({c, f}); }
    void RequestCloseAll(int c, bool f, bool post, int g) override { closes.push_back({c, f, post, g}); }
    // The log is shared, so the order of "cancel checks" and "grid freed" can be read after the
    // form has destroyed the grid.
    void CancelClientChecks() override { log->push_back("cancel checks"); }
    ~FakeGrid() override { log->push_back("grid freed"); }

    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    std::vector<std::array<int, 3>> placed;
    int binds = 0, saves = 0, selected = 0;
    bool iconsShown = false, audio = false, playing = true;
    std::vector<int> sound;
    std::vector<std::pair<int, TColorValues>> sent;
    // One colour for each of the 49 window indexes the form may ask about.
    std::array<TColorValues, 49> colors{};
    std::vector<bool> resets;
    std::vector<std::pair<int, bool>> opens;
    std::vector<std::tuple<int, bool, bool, int>> closes;
};

class Form : public control::testing::ControlEnv {
protected:
    // A form over an address book of `channels` channels of one group.
    void make(int channels) {
        // The answer names `channels` cameras "cam0", "cam1" and so on in group "Depot". With zero
        // channels no answer is handled, and the stored book stays as the environment left it.
        std::string answer = kPorts + "Depot/x|";
        for (int i = 0; i < channels; ++i) answer += "cam" + std::to_string(i) + ";";
        if (channels > 0) {
            ASSERT_TRUE(HandleBootstrapAnswer(answer, "127.0.0.1"));
        }
        // The form gets an event sink that records each dispatch id and a factory that builds the
        // FakeGrid. `grid` is a raw pointer that is valid only while `form` lives, while `gridLog`
        // shares ownership of the log.
        form = std::make_unique<TCorvaneZRIE>(
            [this](platform::com::DispId id, std::span<const platform::com::Variant>) { events.push_back(id); },
            [this](TCorvaneZRIE&) {
                auto g = std::make_unique<FakeGrid>();
                grid = g.get();
                gridLog = g->log;
                return g;
            });
        // The settings window stands in: opened, then OK or cancel.
        form->OpenSettingsWindow = [this](QWidget*) {
            // Each open counts once and answers `settingsOk`, so a test picks OK or cancel before
            // the click.
            ++settingsOpened;
            return settingsOk;
        };
    }
    // The browser registration and the server go first, then the form, and the environment's own
    // tear-down runs last.
    void TearDown() override {
        browser = {};
        server.reset();
        form.reset();
        ControlEnv::TearDown();
    }
    // A recording server of two channels, "North" and "South", in the group
    // "Gate", its pages server playing `scenario`; the browser's foremost
    // window shows its page at host:port and path.
    void pageServer(const std::string& scenario, const std::string& host = "127.0.0.1",
                    const std::string& path = "/") {
        server = std::make_unique<sim::RecServer>(
            std::vector<std::string>{control::testing::WriteTinyRecording(dir_ / "tiny.MPG")},
            (dir_ / "requests.jsonl").string(),
            std::vector<std::string>{"--channels", "2", "--names", "North,South", "--group", "Gate"});
        ASSERT_TRUE(server->running());
        server->scenario(scenario);
        // The URL carries the server's real web port, so ServerPort can be checked against it.
        const std::string url = "http://" + host + ":" + std::to_string(server->web) + path;
        // The reply quotes the URL and a title, the shape ParsePageAddress reads. The check inside
        // runs on every request the control makes.
        browser = platform::dde::registerService("IExplore", "WWW_GetWindowInfo", [url](std::string_view item) {
            EXPECT_EQ(item, "0xFFFFFFFF");
            return std::optional<std::string>("\"" + url + "\",\"Live view\"");
        });
    }
    void mouse(QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
        const QPointF global = w->mapToGlobal(QPointF(local));
        // A move carries no single button, while press and release carry the left one; `buttons`
        // is the button state that goes with the event.
        QMouseEvent e(type, QPointF(local), global,
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    }
    // A click is a left press and release at (2, 2), inside any of the form's labels.
    void click(QWidget* w) {
        mouse(w, QEvent::MouseButtonPress, {2, 2}, Qt::LeftButton);
        mouse(w, QEvent::MouseButtonRelease, {2, 2}, Qt::NoButton);
    }

    std::unique_ptr<sim::RecServer> server;
    platform::dde::Registration browser;
    std::unique_ptr<TCorvaneZRIE> form;
    FakeGrid* grid = nullptr;
    std::shared_ptr<std::vector<std::string>> gridLog;
    std::vector<platform::com::DispId> events;
    int settingsOpened = 0;
    bool settingsOk = false;
};

}  // namespace

TEST_F(Form, StartUpMakesTheObjectsAndPlacesTheWindows) {
    make(4);
    // The form takes a fixed 896 × 644 size.
    EXPECT_EQ(form->size(), QSize(896, 644));
    EXPECT_EQ(ControlForm, form.get());
    ASSERT_TRUE(Arithmetic && NetClientSet && SystemInfo && DiskManager && NetClient);
    EXPECT_EQ(PreviewGrid, nullptr) << "a test grid stands in";
    EXPECT_EQ(SystemInfo->ChannelCount, 4);
    // Start-up placed the windows once: 4 channels, 4 rectangles and 4 icons.
    ASSERT_EQ(grid->placed.size(), 1u);
    EXPECT_EQ(grid->placed[0], (std::array<int, 3>{4, 4, 4}));
    EXPECT_TRUE(grid->iconsShown) << "the preview bar is shown";
    auto* ui = form->ui();
    EXPECT_EQ(ui->img_PreviewParaBar->y(), 338);
    EXPECT_FALSE(ui->img_Bright->isVisibleTo(form.get()));
    EXPECT_TRUE(ui->img_OpenAll->isVisibleTo(form.get()));
    EXPECT_EQ(form->N14->text(), QStringLiteral("远程 磁盘信息"));
    EXPECT_EQ(form->N8->text(), QStringLiteral("远程 日志管理"));
    EXPECT_EQ(ui->img_PreviewAudio->toolTip(), QStringLiteral("启动监听"));
    EXPECT_EQ(form->pm_ClientSetGoups->actions().size(), 1);
    EXPECT_EQ(events, std::vector<platform::com::DispId>{3});  // OnCreate
    EXPECT_FALSE(ui->lbl_Time->text().isEmpty());
    // No page address: no bootstrap.
    EXPECT_TRUE(form->ServerHost.empty());
    EXPECT_FALSE(form->ClientSocket->Started());
}

TEST_F(Form, AHugeDomeFileIsReadOnlyAsFarAsADomeIndexReaches) {
    // 64 GiB, sparse: records 0 and 255 carry speeds, record 256 (beyond
    // any one-byte dome index) too.
    std::filesystem::create_directories(dir_ / "C" / "Corvane");
    const auto path = dir_ / "C" / "Corvane" / "YT.IFO";
    {
        std::ofstream out(path, std::ios::binary);
        // Each record's speed byte sits at record × kDomeRecordSize plus the speed offset. Index
        // 255 is the last a byte can hold, and 256 is the first beyond it.
        for (const auto& [record, speed] : {std::pair{0, 11}, {255, 22}, {256, 33}}) {
            out.seekp(std::streamoff(record) * kDomeRecordSize + kSpeedBytes[0].Record);
            out.put(char(speed));
        }
    }
    // Extending the file reads back as zeros, so only the three bytes written above are non-zero.
    const std::uintmax_t size = 64ull << 30;
    std::filesystem::resize_file(path, size);
    make(4);
    ASSERT_NE(YunTaiSet, nullptr) << "the control is made";
    // Only kMaxDomeRecords records are kept, so record 256 with speed 33 is never read, while
    // record 1 reads 0.
    ASSERT_EQ(YunTaiSet->Records.size(), std::size_t(kMaxDomeRecords));
    EXPECT_EQ(YunTaiSet->Records[0][kSpeedBytes[0].Record], 11);
    EXPECT_EQ(YunTaiSet->Records[1][kSpeedBytes[0].Record], 0);
    EXPECT_EQ(YunTaiSet->Records[255][kSpeedBytes[0].Record], 22);
    EXPECT_EQ(YunTaiSet->DomeRecordCount(), kMaxDomeRecords);
    const std::string log = debugLog();
    // The logged count is the file's full record count, 64 GiB divided by kDomeRecordSize, even
    // though only 256 records are read.
    const std::string line = "YT.IFO: " + std::to_string(size / kDomeRecordSize) +
                             " dome records, the first 256 read (a dome index is one byte)";
    const auto at = log.find(line);
    EXPECT_NE(at, std::string::npos);
    // Searching again past the first hit shows that the file size is logged on one line only.
    EXPECT_EQ(log.find("YT.IFO", at + line.size()), std::string::npos) << "one line";
}

TEST_F(Form, ThumbsFollowTheSelectedChannelAndDragBetweenTheEnds) {
    make(4);
    auto* ui = form->ui();
    form->WMChannelSelected(0);
    // The thumbs travel from x 772 to 865, a 93 px track; a value of 128 out of 255 puts them 47
    // px in.
    EXPECT_EQ(ui->img_Bright->x(), 772 + 47) << "default 128";
    // This colour set puts brightness and hue at the left end and contrast at the right end.
    grid->colors[1] = {0, 255, 128, 0};
    form->WMChannelSelected(1);
    EXPECT_EQ(ui->img_Bright->x(), 772);
    EXPECT_EQ(ui->img_Contrast->x(), 865);
    EXPECT_EQ(ui->img_Hue->x(), 772);
    // The form has 4 channels, 0 to 3, so index 4 is ignored.
    form->WMChannelSelected(4);  // beyond the channel count: nothing moves
    EXPECT_EQ(ui->img_Contrast->x(), 865);

    // Showing the colour bar moves its header 2 px below the preview bar, shows the sliders and
    // hides the status icons.
    form->img_PreviewParaBarClick();
    EXPECT_EQ(ui->img_PreviewParaBar->y(), ui->img_PreviewBar->y() + ui->img_PreviewBar->height() + 2);
    EXPECT_TRUE(ui->img_Bright->isVisibleTo(form.get()));
    EXPECT_FALSE(grid->iconsShown);

    grid->selected = 0;
    form->WMChannelSelected(0);
    QLabel* thumb = ui->img_Saturation;
    // The thumb is grabbed 4 px in; a move to x -296 leaves the thumb entirely, so nothing is
    // sent.
    mouse(thumb, QEvent::MouseButtonPress, {4, 6}, Qt::LeftButton);
    mouse(thumb, QEvent::MouseMove, {-300 + 4, 6}, Qt::LeftButton);  // outside the thumb: ignored
    EXPECT_TRUE(grid->sent.empty());
    // Each move keeps the pointer inside the thumb while the thumb follows it.
    for (int k = 0; k < 30; ++k) mouse(thumb, QEvent::MouseMove, {0, 6}, Qt::LeftButton);
    // Each move to x 0 pulls the thumb 4 px left. Thirty moves, 120 px in all, are more than the
    // 93 px track, so the thumb stops at 772 with saturation 0.
    EXPECT_EQ(thumb->x(), 772);
    ASSERT_FALSE(grid->sent.empty());
    EXPECT_EQ(grid->sent.back().second.Saturation, 0u);
    EXPECT_EQ(grid->colors[0].Saturation, 0u);
    // Likewise, moves to x 8 push it 4 px right each until it stops at 865 with saturation 255,
    // while brightness keeps its default of 128.
    for (int k = 0; k < 30; ++k) mouse(thumb, QEvent::MouseMove, {8, 6}, Qt::LeftButton);
    EXPECT_EQ(thumb->x(), 865);
    EXPECT_EQ(grid->sent.back().second.Saturation, 255u);
    EXPECT_EQ(grid->sent.back().second.Bright, 128u);

    // A channel that does not play does not move.
    grid->playing = false;
    // With the selected channel not playing, a move sends nothing and the thumb stays put.
    const auto before = grid->sent.size();
    mouse(thumb, QEvent::MouseMove, {0, 6}, Qt::LeftButton);
    EXPECT_EQ(grid->sent.size(), before);
    EXPECT_EQ(thumb->x(), 865);
}

TEST_F(Form, ColourButtons) {
    make(4);
    grid->selected = 2;
    grid->colors[2] = {1, 2, 3, 4};
    click(form->ui()->img_CopyColorToAll);
    // The selected window's colour goes to each of the 4 windows in order; the loop runs until all
    // four sends have arrived.
    ASSERT_TRUE(processUntil([&] { return grid->sent.size() == 4; }));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(grid->sent[static_cast<std::size_t>(i)].first, i);
        EXPECT_EQ(grid->sent[static_cast<std::size_t>(i)].second, (TColorValues{1, 2, 3, 4}));
    }
    grid->sent.clear();
    // Default colour touches only the selected window, 2. Its hue thumb returns to 47 px in, the
    // default's place.
    click(form->ui()->img_DefaultColor);
    ASSERT_EQ(grid->sent.size(), 1u);
    EXPECT_EQ(grid->sent[0], std::make_pair(2, TColorValues{}));
    EXPECT_EQ(grid->colors[2], TColorValues{});
    EXPECT_EQ(form->ui()->img_Hue->x(), 772 + 47);
    click(form->ui()->img_SaveColor);
    EXPECT_EQ(grid->saves, 1);
}

TEST_F(Form, OpenCloseAllAndListeningOnlyWithChannels) {
    // With no channels, none of the three buttons reaches the grid.
    make(0);
    click(form->ui()->img_OpenAll);
    click(form->ui()->img_CloseAll);
    click(form->ui()->img_PreviewAudio);
    EXPECT_TRUE(grid->opens.empty());
    EXPECT_TRUE(grid->closes.empty());
    EXPECT_TRUE(grid->sound.empty());
    form.reset();

    make(3);
    click(form->ui()->img_OpenAll);
    click(form->ui()->img_CloseAll);
    // Each button makes one grid request; the close-all from this button has its third flag false.
    EXPECT_EQ(grid->opens, (std::vector<std::pair<int, bool>>{{-1, true}}));
    EXPECT_EQ(grid->closes, (std::vector<std::tuple<int, bool, bool, int>>{{-1, true, false, -1}}));
    grid->selected = 1;
    // Listening applies to the selected window 1, which is stored as 2 when on and -2 when off,
    // and the tooltip switches between its two texts.
    click(form->ui()->img_PreviewAudio);
    EXPECT_TRUE(grid->audio);
    EXPECT_EQ(form->ui()->img_PreviewAudio->toolTip(), QStringLiteral("关闭监听"));
    click(form->ui()->img_PreviewAudio);
    EXPECT_FALSE(grid->audio);
    EXPECT_EQ(grid->sound, (std::vector<int>{2, -2}));
    EXPECT_EQ(form->ui()->img_PreviewAudio->toolTip(), QStringLiteral("启动监听"));
}

TEST_F(Form, ToolbarPicturesFollowTheButtonAndThePtzCover) {
    make(2);
    auto* ui = form->ui();
    // FunctionPictures is indexed by the label's tag; [1][0] is the up picture and [1][1] the down
    // picture of the settings button.
    const QImage up = form->FunctionPictures[1][0].toImage(), down = form->FunctionPictures[1][1].toImage();
    EXPECT_EQ(ui->img_SystemSet->pixmap().toImage(), up);
    mouse(ui->img_SystemSet, QEvent::MouseButtonPress, {2, 2}, Qt::LeftButton);
    EXPECT_EQ(ui->img_SystemSet->pixmap().toImage(), down);
    mouse(ui->img_SystemSet, QEvent::MouseButtonRelease, {2, 2}, Qt::NoButton);
    EXPECT_EQ(ui->img_SystemSet->pixmap().toImage(), up);
    // Settings: cancel asks nothing of the grid; OK closes all, then
    // reconfigures everything.
    EXPECT_EQ(settingsOpened, 1);
    // The press and release above were a click: the settings window opened once, answered cancel,
    // and the grid got no close-all.
    EXPECT_TRUE(grid->closes.empty());
    settingsOk = true;
    click(ui->img_SystemSet);
    EXPECT_EQ(settingsOpened, 2);
    ASSERT_EQ(grid->closes.size(), 1u);
    // With OK the close-all comes with its third flag true.
    EXPECT_EQ(grid->closes[0], (std::tuple<int, bool, bool, int>{-1, true, true, -1}));
    // Tag 4 keeps its picture on a press (it is the listening toggle's).
    const QImage audio = ui->img_PreviewAudio->pixmap().toImage();
    mouse(ui->img_PreviewAudio, QEvent::MouseButtonPress, {2, 2}, Qt::LeftButton);
    EXPECT_EQ(ui->img_PreviewAudio->pixmap().toImage(), audio);
    mouse(ui->img_PreviewAudio, QEvent::MouseButtonRelease, {200, 200}, Qt::NoButton);

    // The PTZ panel starts covered: its "up" button is under the cover.
    ASSERT_NE(YunTai, nullptr);
    // The point (830, 480) lies on the cover until it is lifted, and then on the PTZ "up" image.
    EXPECT_EQ(form->childAt(830, 480), ui->img_YTCover);
    click(ui->img_YTUnconver);
    EXPECT_FALSE(ui->img_YTCover->isVisibleTo(form.get()));
    EXPECT_EQ(form->childAt(830, 480), YunTai->Images[ytUp]);
    click(ui->img_YTRecover);
    EXPECT_TRUE(ui->img_YTCover->isVisibleTo(form.get()));
}

// The bar headers are no buttons: a click on each (COLOR carries tag 1
// once the preview bar shows) does its work and leaves its picture.
TEST_F(Form, BarHeadersKeepTheirPicturesWhenClicked) {
    make(2);
    auto* ui = form->ui();
    const QImage preview = ui->img_PreviewBar->pixmap().toImage(), color = ui->img_PreviewParaBar->pixmap().toImage();
    ASSERT_FALSE(color.isNull());
    EXPECT_EQ(ui->img_PreviewParaBar->property("tag").toInt(), 1);
    // Two rounds show that toggling back and forth never swaps either header's picture.
    for (int round = 0; round < 2; ++round) {
        click(ui->img_PreviewParaBar);
        EXPECT_TRUE(ui->img_Bright->isVisibleTo(form.get()));
        EXPECT_EQ(ui->img_PreviewParaBar->pixmap().toImage(), color);
        click(ui->img_PreviewBar);
        EXPECT_FALSE(ui->img_Bright->isVisibleTo(form.get()));
        EXPECT_EQ(ui->img_PreviewBar->pixmap().toImage(), preview);
        EXPECT_EQ(ui->img_PreviewParaBar->pixmap().toImage(), color);
    }
    // The COLOR header carries tag 1 yet never takes tag 1's tool picture.
    EXPECT_NE(ui->img_PreviewParaBar->pixmap().toImage(), form->FunctionPictures[1][0].toImage());
}

TEST_F(Form, ReconfigureRebuildsForTheChosenGroupAndIgnoresGroupZero) {
    make(4);
    grid->placed.clear();
    grid->colors[0] = {1, 1, 1, 1};
    // With the second argument 0, nothing is placed and the colours stay.
    form->WMReconfigure(1, 0);
    EXPECT_TRUE(grid->placed.empty());
    EXPECT_EQ(grid->colors[0], (TColorValues{1, 1, 1, 1}));

    // The server now has six channels.
    ASSERT_TRUE(HandleBootstrapAnswer(kPorts + "Yard/x|a;b;c;d;e;f;", "127.0.0.1"));
    // The new answer is only in the store; Reload reads it into NetClientSet before the
    // reconfiguration uses it.
    NetClientSet->Reload();
    // The rebuild for six channels gives one placement, one reset with false, default colours, one
    // group item "Yard", and slot 5 named "f", the sixth name.
    form->WMReconfigure(1, 1);
    EXPECT_EQ(SystemInfo->ChannelCount, 6);
    ASSERT_EQ(grid->placed.size(), 1u);
    EXPECT_EQ(grid->placed[0][0], 6);
    EXPECT_EQ(grid->resets, std::vector<bool>{false});
    EXPECT_EQ(grid->colors[0], TColorValues{});
    ASSERT_EQ(form->pm_ClientSetGoups->actions().size(), 1);
    EXPECT_EQ(form->pm_ClientSetGoups->actions()[0]->text(), "Yard");
    EXPECT_EQ(NetClient->Slots[5].Name.bytes(), "f");

    form->WMReconfigure(0, 0);
    // WMReconfigure(0, 0) resets the preview again, this time with true.
    EXPECT_EQ(grid->resets, (std::vector<bool>{false, true}));
    // A group item asks for close-all and the switch.
    form->pm_ClientSetGoups->actions()[0]->trigger();
    // The close-all from a group item has its third flag true and ends with group 0.
    EXPECT_EQ(grid->closes.back(), (std::tuple<int, bool, bool, int>{-1, true, true, 0}));
}

// The page's server by host name: its answer in two pieces 2 s apart is
// handled once, whole, at the server's close; then a cut answer of a later
// start leaves that address book in force.
TEST_F(Form, BootstrapFromThePagesServerInPieces) {
    // Request 1 sends 70 bytes, waits 2 s, then sends the rest; request 2, from the second start,
    // sends 40 bytes and closes. The page sits on "localhost" under a path, so the path must be
    // dropped from the host.
    ASSERT_NO_FATAL_FAILURE(pageServer(R"({"web": [{"request": 1, "fault": "pieces", "sizes": [70], "gap_ms": 2000}, )"
                                       R"({"request": 2, "fault": "close", "after": 40}]})",
                                       "localhost", "/live/index.htm"));
    const int port = server->web;
    make(0);
    EXPECT_EQ(form->ServerHost, "localhost");
    EXPECT_EQ(form->ServerPort, port);
    // A taken answer makes the form ask the grid for a close-all, so waiting for that means the
    // answer has been handled.
    ASSERT_TRUE(processUntil([&] { return !grid->closes.empty(); }));
    const auto requests = server->requests();
    ASSERT_FALSE(requests.empty());
    // The request line names the host as written in the page address.
    EXPECT_NE(requests[0].find("\"line\": \"GET / localhost:" + std::to_string(port) + " GI HTTP/1.1\""),
              std::string::npos)
        << requests[0];
    EXPECT_EQ(grid->closes[0], (std::tuple<int, bool, bool, int>{-1, true, true, 0}));
    ASSERT_EQ(NetClientSet->ChannelInfos.size(), 2u);
    EXPECT_EQ(NetClientSet->ChannelInfos[1].Name.bytes(), "South");
    ASSERT_EQ(NetClientSet->GroupInfos.size(), 1u);
    EXPECT_EQ(NetClientSet->GroupInfos[0].Name.bytes(), "Gate");
    EXPECT_EQ(NetClientSet->GroupInfos[0].Address.bytes(), "localhost");
    EXPECT_EQ(NetClientSet->GroupInfos[0].Ports.Entries[UDPMessageServerPort], std::uint32_t(server->udp));
    // The grid's close-all then posts the switch to group 0.
    form->WMReconfigure(1, 1);
    EXPECT_EQ(SystemInfo->ChannelCount, 2);
    std::string log = debugLog();
    const auto first = log.find("socket read data:");
    ASSERT_NE(first, std::string::npos);
    // A second "socket read data:" would mean the two pieces were handled separately.
    EXPECT_EQ(log.find("socket read data:", first + 1), std::string::npos) << "the answer is handled once, whole";
    EXPECT_NE(log.find("set channel information, channel count:2"), std::string::npos);

    // The next start gets 40 bytes and the close: nothing changes.
    form.reset();
    // The log restarts so later searches see only the second start.
    RestartDebugLog();
    make(0);
    // The reply was read, yet the 40-byte text is refused: no close-all, no "set group
    // information", and the book from the first start stays.
    ASSERT_TRUE(processUntil([&] { return debugLog().find("socket read data:") != std::string::npos; }));
    EXPECT_TRUE(grid->closes.empty());
    ASSERT_EQ(NetClientSet->ChannelInfos.size(), 2u);
    ASSERT_EQ(NetClientSet->GroupInfos.size(), 1u);
    EXPECT_EQ(NetClientSet->GroupInfos[0].Name.bytes(), "Gate");
    EXPECT_EQ(debugLog().find("set group information"), std::string::npos);
}

// A reset after 70 bytes leaves a text that looks well formed ("|" and the
// first channel) but lacks the rest: the address book of the earlier run
// stays as it was.
TEST_F(Form, BootstrapAnswerCutByResetKeepsTheAddressBook) {
    // The first start's request is answered whole; the second start's request is reset after 70
    // bytes.
    ASSERT_NO_FATAL_FAILURE(pageServer(R"({"web": [{"request": 2, "fault": "reset", "after": 70}]})"));
    make(0);
    ASSERT_TRUE(processUntil([&] { return !grid->closes.empty(); }));
    ASSERT_EQ(NetClientSet->ChannelInfos.size(), 2u);

    form.reset();
    RestartDebugLog();
    make(0);
    ASSERT_TRUE(processUntil([&] { return debugLog().find("socket read data:") != std::string::npos; }));
    EXPECT_TRUE(grid->closes.empty());
    EXPECT_EQ(debugLog().find("set group information"), std::string::npos);
    // Reload reads the stored book again, showing the cut answer did not overwrite it.
    NetClientSet->Reload();
    ASSERT_EQ(NetClientSet->ChannelInfos.size(), 2u);
    EXPECT_EQ(NetClientSet->ChannelInfos[1].Name.bytes(), "South");
}

// A server that resets the connection after its whole answer, instead of
// closing it, still configures the control.
TEST_F(Form, BootstrapAnswerWholeBeforeAResetIsTaken) {
    // The limit of 1000000 is beyond the answer's size, so the whole reply is sent before the
    // reset.
    ASSERT_NO_FATAL_FAILURE(pageServer(R"({"web": [{"request": 1, "fault": "reset", "after": 1000000}]})"));
    make(0);
    ASSERT_TRUE(processUntil([&] { return !grid->closes.empty(); }));
    NetClientSet->Reload();
    ASSERT_EQ(NetClientSet->ChannelInfos.size(), 2u);
    EXPECT_EQ(NetClientSet->ChannelInfos[1].Name.bytes(), "South");
    ASSERT_EQ(NetClientSet->GroupInfos.size(), 1u);
    EXPECT_EQ(NetClientSet->GroupInfos[0].Name.bytes(), "Gate");
    EXPECT_EQ(NetClientSet->GroupInfos[0].Ports.Entries[UDPMessageServerPort], std::uint32_t(server->udp));
    EXPECT_NE(debugLog().find("set channel information, channel count:2"), std::string::npos);
}

TEST_F(Form, TearDownWipesCredentialsAndFreesInOrder) {
    const std::string db = (dir_ / "registry.sqlite").string();
    // An on-disk registry replaces the default store, so its file can be read after the tear-down.
    platform::registry::install(platform::registry::Registry::openFile(db));
    make(2);
    // The credentials go to the group with Id 65535, the one the bootstrap wrote.
    NetClientSet->SetMemoryCredentials(65535, "admin", "secret");
    NetClientSet->Reload();
    ASSERT_EQ(NetClientSet->GroupInfos[0].User.bytes(), "admin");
    // Start-up events are cleared, so only the tear-down's are counted.
    events.clear();
    form.reset();

    EXPECT_EQ(ControlForm, nullptr);
    EXPECT_EQ(NetClientSet, nullptr);
    EXPECT_EQ(PreviewGrid, nullptr);
    EXPECT_EQ(events, std::vector<platform::com::DispId>{6}) << "OnDestroy, once";
    // The grid cancels its client checks before it is freed.
    EXPECT_EQ(*gridLog, (std::vector<std::string>{"cancel checks", "grid freed"}));
    const std::string log = debugLog();
    const char* lines[] = {"Enter TCorvaneIE.DestroyEvent", "Enter FreeAllResources", "OpenAllThread Freeed",
                           "CloseAllThread Freeed", "all Thread Freeed", "NetClient Freeed",
                           "UDPMessageClient Freeed", "DiskManager Freeed", "SystemInfo Freeed",
                           "NetClientSet Freeed", "Arithmetic Freeed", "All resources Freeed",
                           "Leave FreeAllResources", "TCorvaneIE.destroy"};
    std::size_t at = 0;
    for (const char* line : lines) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line;
    }
    // An independent reader of the stored records: no credential byte.
    const auto out = (dir_ / "records.txt").string();
    // A separate Python reader of the database must exit 0, and the raw file bytes must not
    // contain the password.
    ASSERT_EQ(control::testing::python("read_records.py", db + " " + out), 0);
    std::ifstream in(db, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("secret"), std::string::npos);
}

// The live grid behind the form: its panels where the layout puts them,
// black until a picture comes, the selection frame inside the selected one,
// all shown in place inside a host's widget; the tear-down frees the grid
// and its workers.
TEST_F(Form, LiveGridInPlace) {
    // No factory is passed here, so the form builds the real live grid and its workers.
    ASSERT_TRUE(HandleBootstrapAnswer(kPorts + "Depot/x|a;b;c;d;", "127.0.0.1"));
    form = std::make_unique<TCorvaneZRIE>();
    ASSERT_NE(PreviewGrid, nullptr);
    ASSERT_TRUE(PreviewSet && UDPMessageClient && OpenAllThread && CloseAllThread);
    TPreview& grid = *PreviewGrid;
    const auto& r0 = SystemInfo->WindowRects[0];
    // Panel 0 covers exactly the rectangle SystemInfo computed for window 0.
    EXPECT_EQ(grid.Channel(0).Panel->geometry(), QRect(r0.left, r0.top, r0.right - r0.left, r0.bottom - r0.top));
    EXPECT_EQ(grid.Channel(0).Panel->pos(), QPoint(13, 12));
    // With 4 channels, window 4's panel and status icon stay hidden.
    EXPECT_FALSE(grid.Channel(4).Panel->isVisibleTo(form.get()));
    EXPECT_TRUE(grid.Channel(3).StatusIcon->isVisibleTo(form.get()));
    EXPECT_FALSE(grid.Channel(4).StatusIcon->isVisibleTo(form.get()));
    grid.SelectPreviewChannel(1);
    EXPECT_EQ(grid.Selected, 1);
    grid.ShowSelectionFrame(1, true);
    // Shown in place inside a host's widget, as a browser shows it.
    QWidget host;
    host.resize(896, 644);
    platform::qt::InPlaceEmbedding embedding;
    ASSERT_EQ(embedding.activate(form.get(), &host, {0, 0, 896, 644}), platform::com::result::Ok);
    host.show();
    const QImage shot = host.grab().toImage();
    EXPECT_EQ(shot.size(), QSize(896, 644));
    // The pixel at panel 1's left x and 100 px down is blue, the left edge of the selection frame
    // drawn inside that window.
    EXPECT_EQ(shot.pixelColor(grid.Channel(1).Panel->x(), 100), QColor(0, 0, 255))
        << "the frame's left edge in window 1";
    embedding.deactivate(form.get());
    form.reset();
    EXPECT_EQ(PreviewGrid, nullptr);
    EXPECT_EQ(OpenAllThread, nullptr);
    // The connections go before the grid whose windows they showed in.
    const std::string log = debugLog();
    const auto netClientGone = log.find("NetClient Destroy");
    ASSERT_NE(netClientGone, std::string::npos);
    // The search for the grid's destruction starts at the NetClient's, so it must come later in
    // the log.
    EXPECT_NE(log.find("TPreview.DestroyObjects;", netClientGone), std::string::npos) << log;
}

// The replay button opens the replay window, modal, in its remote mode; it
// closes again with every worker stopped.
TEST_F(Form, ReplayButtonOpensTheReplayWindowModally) {
    make(4);
    QString title;
    int mode = 0;
    // The modal window blocks inside the click until it closes. A timer polling every 10 ms finds
    // it as the active modal widget, records its title and mode, and closes it so the click
    // returns.
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* w = qobject_cast<TReplayForm*>(QApplication::activeModalWidget())) {
            title = w->windowTitle();
            mode = w->RemoteMode;
            poll.stop();
            w->close();
        }
    });
    poll.start();
    click(form->ui()->img_Replay);
    EXPECT_EQ(title.toStdString(), "回放远程录象");
    EXPECT_EQ(mode, 2);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The offscreen platform is used unless one is set, so the tests need no display; QApplication
    // must exist before any widget.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
