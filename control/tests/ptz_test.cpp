// The pan/tilt/zoom panel against the simulated recording server: what each
// button sends, read back from the server's request log (its own decoder of
// the 130-byte command). The test fires the repeat timer's ticks itself and
// the diagonals' 20 ms pause runs on a test clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTreeWidget>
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
#include "platform/dialog.h"
#include "speed_dome_form.h"
#include "yuntai.h"

using namespace control;

namespace {

using control::testing::requestField;

// One decoded command: server channel, command, stop flag, Param1, Param2.
using Ptz = std::tuple<int, int, int, int, int>;

// Each test gets a simulated recording server playing one tiny recording, an address book of one
// group with four enabled channels, the client objects the panel needs, and a TYunTai panel on a
// shown 896×644 form. Tests call the panel's handlers directly or send it mouse events, then
// compare sent() with the commands the server decoded, in order.
class PtzPanel : public control::testing::ControlEnv {
protected:
    void SetUp() override {
        ControlEnv::SetUp();
        // With auto-advance on, a wait through the installed clock moves the test clock on, so a
        // diagonal's 20 ms pause shows up as ticks and takes no real time.
        clock_.setAutoAdvance(true);
        platform::clock::install(&clock_);
        const auto rec = control::testing::WriteTinyRecording(dir_ / "a.MPG");
        // The server writes one JSON line per request it decodes to requests.jsonl; sent() reads
        // that log back.
        server_ = std::make_unique<sim::RecServer>(std::vector<std::string>{rec}, (dir_ / "requests.jsonl").string());
        ASSERT_TRUE(server_->running());
        TGroupInfo group;
        group.Name.assign("Sim");
        group.Address.assign("127.0.0.1");
        LoadDefaultPorts(group.Ports);
        // The group's UDP message port is pointed at the simulated server, so PTZ commands and
        // sent()'s colour markers reach the same socket in order.
        group.Ports.Entries[UDPMessageServerPort] = std::uint32_t(server_->udp);
        group.Id = 1;
        std::vector<TChannelInfo> channels;
        for (int i = 0; i < 4; ++i) {
            TChannelInfo c;
            c.Enabled = 1;
            c.Name.assign("C" + std::to_string(i + 1));
            // Slot i therefore decodes with channel i + 4: slot 0 as 4, slot 2 as 6, slot 3 as 7.
            c.ServerChannel = std::uint8_t(i + 4);  // the server's channels 5 to 8
            c.GroupId = 1;
            channels.push_back(c);
        }
        // The address book is written before TNetClientSet is built and reloaded, so the set loads
        // these four channels and this group.
        ASSERT_EQ(TNetClientSet::WriteAddressBook(channels, {group}), 0);
        set_ = std::make_unique<TNetClientSet>();
        // sent() expects every decoded command to carry user admin and a password the server
        // accepts.
        set_->SetMemoryCredentials(1, "admin", "s3cret-pw");
        set_->Reload();
        info_ = std::make_unique<TSystemInfo>(*set_);
        // Four slots, 0 to 3; slot 4 later counts as beyond the channel count.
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
        // These callbacks read the fixture's fields at each call, so a test steers the panel by
        // changing selected_, playing_ or reading domeShown_ between calls.
        ctx.Selected = [this] { return selected_; };
        ctx.Playing = [this](int) { return playing_; };
        ctx.ShowSpeedDomeForm = [this] { ++domeShown_; };
        // The form owns the panel as its parent, but TearDown deletes the panel first, while the
        // context objects it points to still exist.
        panel_ = new TYunTai(form_.get(), ctx);
        form_->show();
    }
    void TearDown() override {
        // Teardown runs in reverse of SetUp: panel, form, the client objects, the server, then the
        // clock is uninstalled last.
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
        // The marker carries channel 200 and all-default colour values; it is sent on the
        // fixture's own UDP client, not the panel's.
        TColorAdjust marker = MakeColorAdjust(200, TColorValues{});
        udp_->Send(&marker, sizeof marker, server_->udp, "127.0.0.1");
        // markers_ counts every marker sent in this test, so the wait below needs the newest one
        // in the log, not just any earlier one.
        ++markers_;
        std::vector<std::string> lines;
        // Polls up to 2000 times, 5 ms apart, about 10 seconds, until the log holds as many colour
        // lines as markers sent.
        for (int i = 0; i < 2000; ++i) {
            lines = server_->requests();
            int seen = 0;
            for (const auto& l : lines) seen += requestField(l, "kind") == "color";
            if (seen >= markers_) break;
            ::usleep(5000);
        }
        std::vector<Ptz> out;
        // Lines before consumed_ were returned by an earlier call; colour lines, markers included,
        // are skipped by the kind check.
        for (std::size_t i = consumed_; i < lines.size(); ++i) {
            const auto& l = lines[i];
            if (requestField(l, "kind") != "ptz") continue;
            EXPECT_EQ(requestField(l, "length"), "130");
            EXPECT_EQ(requestField(l, "host"), "127.0.0.1");
            EXPECT_EQ(requestField(l, "local_ip"), info_->LocalIP.substr(0, 50));
            EXPECT_EQ(requestField(l, "user"), "admin");
            EXPECT_EQ(requestField(l, "password_ok"), "true");
            EXPECT_EQ(requestField(l, "tails_zero"), "true");
            // dome defaults to 0; the dome-record test passes 1 for a slot whose dome entry is
            // record 1.
            EXPECT_EQ(requestField(l, "dome"), std::to_string(dome));
            out.emplace_back(std::stoi(requestField(l, "channel")), std::stoi(requestField(l, "command")), std::stoi(requestField(l, "stop")),
                             std::stoi(requestField(l, "param1")), std::stoi(requestField(l, "param2")));
        }
        // The next call starts after everything read now, so each call returns only the commands
        // since the previous one.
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
    // The slot the Selected callback reports; mouse presses on the images act on it.
    int selected_ = 0;
    // Read by the Playing callback; false makes the panel ignore image clicks.
    bool playing_ = true;
    int domeShown_ = 0;
    int markers_ = 0;
    std::size_t consumed_ = 0;
};

// The four direction stops, commands 0 to 3 each with stop flag 1, in the order a released
// direction button sends them.
const std::vector<Ptz> stopsOfAllDirections(int channel) {
    return {{channel, 0, 1, 0, 0}, {channel, 1, 1, 0, 0}, {channel, 2, 1, 0, 0}, {channel, 3, 1, 0, 0}};
}

// The left list is taken by value, so the caller's vector is copied and the right one appended:
// {a1} + {b1, b2} gives {a1, b1, b2}.
std::vector<Ptz> operator+(std::vector<Ptz> a, const std::vector<Ptz>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One start on the press, one more per tick: 1 + 3 = 4 commands 0 on channel 4, then the release's
// four stops.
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
        // For tag 19 on slot 1 (channel 5): command 0 starts, then after 20 ms command 2; the four
        // ticks resend command 2 with Param1 2, 0, 2, 0.
        panel_->PtzButtonDown(c.tag, 1);
        EXPECT_EQ(clock_.tickCount() - before, 20u);  // the pause between the two starts
        EXPECT_EQ(panel_->RepeatCommand, c.second);
        for (int i = 0; i < 4; ++i) panel_->RepeatTimerTimer();
        panel_->PtzButtonUp(c.tag, 1);
        // After the release the repeat mode is back at 0, so the next case starts from a clear
        // state.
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
    // Tags 6 to 11 map to commands tag − 2, 4 to 9: tag 6 sends 4, tag 11 sends 9.
    for (int tag = 6; tag <= 11; ++tag) {
        SCOPED_TRACE(tag);
        panel_->PtzButtonDown(tag, 2);
        panel_->RepeatTimerTimer();
        panel_->RepeatTimerTimer();
        panel_->PtzButtonUp(tag, 2);
        const int command = tag - 2;
        // A press and two ticks give three starts; the release sends one stop of the same command,
        // not the four direction stops.
        EXPECT_EQ(sent(), (std::vector<Ptz>{{6, command, 0, 0, 0}, {6, command, 0, 0, 0}, {6, command, 0, 0, 0},
                                            {6, command, 1, 0, 0}}));
    }
}

// The expected list below, all sent before the lock: scan start and stop (command 10, slot 0),
// auxiliary 3 start and stop (13), then preset 5 on slot 2 as command 15 with Param1 5.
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
    // While locked, the press starts no timer and, as the empty sent() at the end shows, sends
    // nothing.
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
    // This also covers the locked press and release and the clicks while not playing above:
    // nothing was sent since the previous sent().
    EXPECT_TRUE(sent().empty());
}

TEST_F(PtzPanel, TheImagesAreTheButtons) {
    for (int t = 0; t < kYunTaiButtons; ++t) {
        ASSERT_NE(panel_->Images[std::size_t(t)], nullptr);
        // Each image label sits at its entry of kYunTaiPlaces, so the labels themselves form the
        // panel's layout.
        EXPECT_EQ(panel_->Images[std::size_t(t)]->pos(), QPoint(kYunTaiPlaces[std::size_t(t)].Left,
                                                               kYunTaiPlaces[std::size_t(t)].Top));
    }
    selected_ = 3;
    QLabel* zoomIn = panel_->Images[ytZoomInc];
    const QImage up = zoomIn->pixmap().toImage();
    // A real press acts on the selected slot, 3, which decodes as channel 7.
    QTest::mousePress(zoomIn, Qt::LeftButton);
    EXPECT_NE(zoomIn->pixmap().toImage(), up);  // pressed picture
    EXPECT_EQ(panel_->CommandChannel, 3);
    QTest::mouseRelease(zoomIn, Qt::LeftButton);
    EXPECT_EQ(zoomIn->pixmap().toImage(), up);
    // The mouse-control toggle sends nothing: the expected list holds only the zoom press and
    // release.
    QTest::mouseClick(panel_->Images[ytMouseControl], Qt::LeftButton);
    EXPECT_TRUE(panel_->MouseControl);
    // Command 9 is the zoom-in start from the press, then its stop from the release; no tick fired
    // between them.
    EXPECT_EQ(sent(), (std::vector<Ptz>{{7, 9, 0, 0, 0}, {7, 9, 1, 0, 0}}));
}

TEST_F(PtzPanel, ADoubleClickIsTwoPressesAndTwoReleases) {
    // As Qt delivers a double click to a widget: press, release, then the
    // second press as a double-click event, then its release.
    selected_ = 1;
    QLabel* zoomOut = panel_->Images[ytZoomInc - 1];  // command 8
    QTest::mouseClick(zoomOut, Qt::LeftButton);
    // The double-click event has to count as a press: the repeat timer is running after it until
    // the explicit release.
    QTest::mouseDClick(zoomOut, Qt::LeftButton);
    EXPECT_TRUE(panel_->RepeatTimer->isActive());
    QTest::mouseRelease(zoomOut, Qt::LeftButton);
    EXPECT_FALSE(panel_->RepeatTimer->isActive());
    // Slot 1 decodes as channel 5; two full press–release pairs of command 8.
    EXPECT_EQ(sent(), (std::vector<Ptz>{{5, 8, 0, 0, 0}, {5, 8, 1, 0, 0}, {5, 8, 0, 0, 0}, {5, 8, 1, 0, 0}}));
}

TEST_F(PtzPanel, ADoubleClickOnAClickButtonClicksOnce) {
    selected_ = 1;
    // Each call delivers a click followed by a double click; a click-type button must toggle once,
    // not twice.
    auto doubleClick = [this](int tag) {
        QLabel* image = panel_->Images[std::size_t(tag)];
        QTest::mouseClick(image, Qt::LeftButton);
        QTest::mouseDClick(image, Qt::LeftButton);
        QTest::mouseRelease(image, Qt::LeftButton);
    };
    doubleClick(ytMouseControl);
    EXPECT_TRUE(panel_->MouseControl);
    doubleClick(ytAutoScan);
    EXPECT_TRUE(panel_->AutoScan);
    EXPECT_EQ(sent(), (std::vector<Ptz>{{5, 10, 0, 0, 0}}));  // one start of the scan, no stop
    doubleClick(ytDomeSettings);
    EXPECT_EQ(domeShown_, 1);
    doubleClick(ytLock);
    // Two double clicks on the lock: one lock, then one unlock.
    EXPECT_TRUE(panel_->Locked);
    doubleClick(ytLock);
    EXPECT_FALSE(panel_->Locked);
}

TEST_F(PtzPanel, ARunOfFailedSendsLeavesOneLogLine) {
    auto countFailures = [this] {
        const std::string log = debugLog();
        int n = 0;
        for (auto at = log.find("SendPtzCommand:"); at != std::string::npos; at = log.find("SendPtzCommand:", at + 1)) ++n;
        return n;
    };
    // A reference into the live group the panel uses, so changing it takes effect on the very next
    // send without a reload.
    auto& port = set_->Groups[0].Ports.Entries[UDPMessageServerPort];
    const auto good = port;
    port = 0;  // every send fails: no such port
    panel_->PtzButtonDown(ytUp, 0);
    for (int i = 0; i < 50; ++i) panel_->RepeatTimerTimer();
    panel_->PtzButtonUp(ytUp, 0);
    // The press, 50 ticks and the release's four stops, 55 failed sends, leave one log line.
    EXPECT_EQ(countFailures(), 1);
    // A good send ends the run; the next failure is logged again.
    port = good;
    // One good send ends the failure run; it is the only command the server receives here.
    panel_->SendPtzCommand(0, PTZ_UP, 1, 0, 0);
    port = 0;
    // Five more failures start a new run and add exactly one line: 1 + 1 = 2.
    for (int i = 0; i < 5; ++i) panel_->SendPtzCommand(0, PTZ_UP, 1, 0, 0);
    EXPECT_EQ(countFailures(), 2);
    port = good;
    EXPECT_EQ(sent(), (std::vector<Ptz>{{4, 0, 1, 0, 0}}));
}

TEST_F(PtzPanel, DomeRecordsOfYtIfoGiveTheSpeeds) {
    // Two and a half records: the half is no record.
    std::vector<std::uint8_t> file(2 * kDomeRecordSize + kDomeRecordSize / 2, 0);
    for (const auto& b : kSpeedBytes) {
        // Record 0 holds speed + 1 and record 1 holds 100 + speed at each byte kSpeedBytes names,
        // so the record a value came from can be told apart.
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
    // 65537 wraps to index 1, so the second record is read.
    set.ReadDomeRecord(65536 + 1, record);  // the index wraps at 65536
    EXPECT_EQ(record[2807], 100);
    // Nothing assigns domes: LoadSpeeds copies nothing until an entry is enabled.
    panel_->Context.YunTaiSet = &set;
    panel_->LoadSpeeds();
    EXPECT_EQ(panel_->Speeds[1], TPtzSpeed{});
    set.Domes[1] = {true, 1};
    // Record 7 is not in the two-record file, so slot 2's speeds stay empty.
    set.Domes[2] = {true, 7};  // no such record
    panel_->LoadSpeeds();
    // Slot 1 takes record 1's bytes, 100 + speed index; the two zeros are places no speed byte
    // fills.
    EXPECT_EQ(panel_->Speeds[1], (TPtzSpeed{100, 101, 102, 103, 0, 0, 106, 107, 108, 109, 110}));
    EXPECT_EQ(panel_->Speeds[2], TPtzSpeed{});
    // The dome index goes into the command.
    panel_->SendPtzCommand(1, PTZ_UP, 0, 0, 0);
    panel_->Context.YunTaiSet = domes_.get();
    EXPECT_EQ(sent(1), (std::vector<Ptz>{{5, 0, 0, 0, 0}}));
}

}  // namespace

// The dome settings file as the Python reader of its byte table sees it:
// one line per record; the reader's exit status.
std::pair<int, std::vector<std::string>> readSdset(const std::filesystem::path& file, const std::filesystem::path& out) {
    // The Python reader prints one line per record of the file to out; its exit status is returned
    // alongside the lines.
    const int status = control::testing::python("read_sdset.py", file.string() + " " + out.string());
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return {status, lines};
}

std::string freshLine(int r) {
    // The line the reader prints for an untouched record: no points, cruise and alarm off, empty
    // lists.
    return "record " + std::to_string(r) + " points=0,0 cruise_on=0 alarm_on=0 cruise= alarm=";
}

TEST_F(PtzPanel, DomeWindowEditsItsListsAndSavesTheirFile) {
    std::vector<std::string> boxes;
    // Message boxes are recorded by their text instead of shown, so the test can count them.
    platform::dialog::setPresenter([&](const platform::dialog::MessageBox& b) { boxes.push_back(b.text); });
    const auto file = dir_ / "C" / "Corvane" / "SDSet" / "SDSet.imf";
    auto form = std::make_unique<TSpeedDomeForm>(panel_, info_->InstallDir);
    ASSERT_TRUE(std::filesystem::exists(file)) << "made empty at creation";
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    EXPECT_EQ(form->cb_Channel->count(), 49);
    EXPECT_EQ(form->bt_CallPrevPoint->text(), QString::fromUtf8("调用"));
    EXPECT_FALSE(form->isVisible());

    // Fresh records, written and read back by their table.
    ASSERT_TRUE(form->bt_SaveClick());
    auto [status, lines] = readSdset(file, dir_ / "fresh.txt");
    ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back());
    // The fresh save writes 49 records, one per channel in the combo box.
    ASSERT_EQ(lines.size(), 49u);
    for (int r = 0; r < 49; ++r) EXPECT_EQ(lines[std::size_t(r)], freshLine(r));

    // Slot 2: three cruise entries, the middle one deleted, the first checked.
    form->cb_Channel->setCurrentIndex(2);
    for (const auto& [preset, hold] : {std::pair{1, 10}, {2, 20}, {3, 30}}) {
        form->tb_ScanAddClick();
        EXPECT_TRUE(form->pn_ScanSet->isVisibleTo(form.get()));
        form->se_ScanSetPoint->setValue(preset);
        form->se_ScanSetTime->setValue(hold);
        form->sb_ScanSureClick();
    }
    form->lv_ScanSet->setCurrentItem(form->lv_ScanSet->topLevelItem(1));
    // The middle entry, preset 2, is deleted; the list then holds presets 1 and 3.
    form->tb_ScanDelClick();
    ASSERT_EQ(form->lv_ScanSet->topLevelItemCount(), 2);
    EXPECT_EQ(form->lv_ScanSet->topLevelItem(1)->text(0), "3");
    form->lv_ScanSet->topLevelItem(0)->setCheckState(0, Qt::Checked);
    // Clicking the check turns cruise on for slot 2; the saved line below shows cruise_on=1 and
    // the checked entry as 1:1:10.
    form->cb_ScanCheck->click();
    // Alarm entries: a probe typed as 300 is stored and listed as 44.
    for (const auto& [preset, probe] : {std::pair{7, 300}, {9, 5}, {8, 44}}) {
        form->tb_AlarmAddClick();
        form->se_AlarmSetPoint->setValue(preset);
        form->se_AlarmSetHead->setValue(probe);
        form->sb_AlarmSureClick();
    }
    EXPECT_EQ(form->lv_AlarmSet->topLevelItem(0)->text(1), "44");
    form->se_Point_1->setValue(4);
    form->se_Point_2->setValue(12);
    // Start and stop send command 18 with the two points as Param1 4 and Param2 12.
    form->bt_StartScanClick();
    form->bt_StopScanClick();

    // The messages: a probe calls the preset of its first entry; an unknown
    // probe, or a cruise entry beyond the list, calls nothing.
    form->WMAlarmPreset(2, 44);
    form->WMAlarmPreset(2, 300);
    // Cruise entry 1 is preset 3 and is called; entry 2 is past the two-entry list and calls
    // nothing.
    form->WMCruiseNext(2, 1);
    form->WMCruiseNext(2, 2);
    // A posted message is handled only in the event loop, so the wait below runs the loop until
    // preset 9, probe 5's preset, reaches the server.
    ASSERT_TRUE(platform::window::postMessage(form->Handle(), WM_ALARMPRESET, 2, 5));
    EXPECT_TRUE(QTest::qWaitFor([&] {  // the posted message was handled and its command arrived
        for (const auto& l : server_->requests())
            if (requestField(l, "kind") == "ptz" && requestField(l, "param1") == "9") return true;
        return false;
    }));
    EXPECT_EQ(sent(), (std::vector<Ptz>{{6, 18, 0, 4, 12}, {6, 18, 1, 4, 12}, {6, 16, 0, 7, 0}, {6, 16, 0, 3, 0},
                                        {6, 16, 0, 9, 0}}));

    // Slot 3: a full cruise list takes no 367th entry.
    form->cb_Channel->setCurrentIndex(3);
    for (int i = 0; i < kListEntries; ++i) ASSERT_TRUE(AddCruise(form->Records.Records[3], i % 256, 1));
    // The records were filled behind the list's back; the channel change reloads the list from
    // them.
    form->cb_ChannelChange();
    form->tb_ScanAddClick();
    form->sb_ScanSureClick();
    EXPECT_EQ(form->lv_ScanSet->topLevelItemCount(), kListEntries);
    EXPECT_EQ(CruiseCount(form->Records.Records[3]), kListEntries);
    // The refused entry shows one message box and leaves both list and record at kListEntries.
    EXPECT_EQ(boxes.size(), 1u);

    ASSERT_TRUE(form->bt_SaveClick());
    std::tie(status, lines) = readSdset(file, dir_ / "edited.txt");
    ASSERT_EQ(status, 0) << lines.back();
    EXPECT_EQ(lines[2], "record 2 points=0,0 cruise_on=1 alarm_on=0 cruise=1:1:10,0:3:30 alarm=7:44,9:5,8:44");
    // Only the start of record 3's long cruise list is compared: unchecked entries of preset i mod
    // 256 and hold 1.
    EXPECT_EQ(lines[3].rfind("record 3 points=0,0 cruise_on=0 alarm_on=0 cruise=0:0:1,0:1:1,", 0), 0u);
    EXPECT_EQ(lines[4], freshLine(4));

    // A file of three records: the rest start fresh.
    std::filesystem::resize_file(file, 3 * sizeof(TSpeedDomeSet));
    form = std::make_unique<TSpeedDomeForm>(panel_, info_->InstallDir);
    EXPECT_EQ(CruiseCount(form->Records.Records[2]), 2);
    EXPECT_EQ(CruiseCount(form->Records.Records[3]), 0);
    form->cb_Channel->setCurrentIndex(2);
    EXPECT_EQ(form->lv_AlarmSet->topLevelItemCount(), 3);
    EXPECT_TRUE(form->cb_ScanCheck->isChecked());

    // A save that fails says so and keeps the old file whole.
    const auto before = std::filesystem::file_size(file);
    std::filesystem::path blocker = file;
    blocker += ".tmp";
    // A directory where the save's temporary file would go makes the save fail before the real
    // file is touched.
    std::filesystem::create_directories(blocker);  // the temporary file cannot be made
    // This edit must not reach the file: record 0 still reads fresh afterwards.
    form->Records.Records[0].ScanPoint1 = 99;
    EXPECT_FALSE(form->bt_SaveClick());
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_EQ(std::filesystem::file_size(file), before);
    std::tie(status, lines) = readSdset(file, dir_ / "kept.txt");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], freshLine(0));
    platform::dialog::setPresenter({});
}

TEST_F(PtzPanel, SpeedDialogBarsOverTheSelectedChannelsDome) {
    std::vector<std::uint8_t> file(kDomeRecordSize, 0);
    // Maxima per kSpeedBytes entry, in order; each bar scales the bytes it owns.
    const std::uint8_t maxima[9] = {200, 180, 150, 120, 90, 60, 50, 40, 64};
    for (std::size_t k = 0; k < kSpeedBytes.size(); ++k) file[kSpeedBytes[k].Record] = maxima[k];
    std::filesystem::create_directories(dir_ / "C" / "Corvane");
    std::ofstream((dir_ / "C" / "Corvane" / "YT.IFO").string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    TYunTaiSet set(info_->InstallDir);
    panel_->Context.YunTaiSet = &set;
    selected_ = 1;
    TYunTaiSpeedForm dialog(form_.get(), *panel_);
    EXPECT_EQ(dialog.Button1->text(), QString::fromUtf8("关闭"));
    // The dialog's frame ends one pixel before form point (770, 571), in screen coordinates.
    EXPECT_EQ(dialog.frameGeometry().bottomRight() + QPoint(1, 1), form_->mapToGlobal(QPoint(770, 571)));
    // While the channel has no dome, the bars change nothing.
    dialog.ScrollBars[0]->setValue(60);
    EXPECT_EQ(panel_->Speeds[1], TPtzSpeed{});
    set.Domes[1] = {true, 0};
    const int positions[5] = {50, 33, 100, 7, 25};
    for (int b = 0; b < 5; ++b) dialog.ScrollBars[std::size_t(b)]->setValue(positions[b]);
    // (dome byte x position) div 100, per bar's bytes.
    EXPECT_EQ(panel_->Speeds[1], (TPtzSpeed{100, 90, 49, 39, 0, 0, 90, 60, 3, 2, 16}));
    // Only the selected slot, 1, takes the bars' values.
    EXPECT_EQ(panel_->Speeds[0], TPtzSpeed{});

    // The refresh shows a channel's speeds and changes none of them.
    panel_->Speeds[2] = TPtzSpeed{50, 0, 75, 0, 0, 0, 1, 0, 40, 0, 64};
    set.Domes[2] = {true, 0};
    // The refresh message is posted, so the wait runs the event loop until bar 0 shows 50 × 100 /
    // 200 = 25.
    ASSERT_TRUE(platform::window::postMessage(dialog.Handle(), WM_PTZSPEEDREFRESH, 2, 0));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.ScrollBars[0]->value() == 25; }));
    EXPECT_EQ(dialog.ScrollBars[1]->value(), 50);   // 75 / 150
    EXPECT_EQ(dialog.ScrollBars[2]->value(), 1);    // 1 / 90
    EXPECT_EQ(dialog.ScrollBars[3]->value(), 80);   // 40 / 50
    EXPECT_EQ(dialog.ScrollBars[4]->value(), 100);  // 64 / 64
    // Setting the bars during the refresh writes nothing back: slot 2's speeds are unchanged.
    EXPECT_EQ(panel_->Speeds[2], (TPtzSpeed{50, 0, 75, 0, 0, 0, 1, 0, 40, 0, 64}));
    panel_->Context.YunTaiSet = domes_.get();
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The offscreen platform is the default, so the tests need no display, but a value already set
    // in the environment wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The QApplication has to exist before any fixture builds widgets, and it stays alive for the
    // whole test run.
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
