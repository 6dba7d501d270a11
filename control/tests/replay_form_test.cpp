// The replay window offscreen against the simulated server's replay port:
// the list's filter, play in the split area, speeds, snapshots and
// downloads as a user meets them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimeEdit>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QHeaderView>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "event_loop.h"
#include "platform/clock.h"
#include "platform/dialog.h"
#include "extlib/playsdk.h"
#include "platform/tcpcomm.h"
#include "recserver_process.h"
#include "replay.h"
#include "replay_form.h"
#include "replay_text.h"
#include "split_layout.h"
#include "test_env.h"

using namespace control;
namespace fs = std::filesystem;

namespace {

// Joins a name onto DVR_FIXTURES_DIR, the fixtures folder that the build supplies, so the tests
// find their recordings wherever they run.
std::string fixture(const std::string& name) { return std::string(DVR_FIXTURES_DIR) + "/" + name; }

// The boxes the window shows.
std::mutex boxMutex;
// Every message box the form raises lands here through the presenter installed in SetUp instead of
// on screen. Every read, write and clear goes through boxMutex.
std::vector<platform::dialog::MessageBox> boxes;

// Copies only the texts under the lock, so a test can compare or count them without holding the
// mutex while the form keeps adding boxes.
std::vector<std::string> boxTexts() {
    std::lock_guard lock(boxMutex);
    std::vector<std::string> out;
    for (const auto& b : boxes) out.push_back(b.text);
    return out;
}

// The steady clock's ticks and sleeps with a local time that stands still.
class StillLocalTime final : public platform::clock::Clock {
public:
    // Holds a reference, so the steady clock must outlive this object; the snapshot test installs
    // it and uninstalls it before it goes out of scope.
    explicit StillLocalTime(platform::clock::Clock& steady) : steady_(steady) {}
    std::uint32_t tickCount() override { return steady_.tickCount(); }
    // The fixed local time is what gives the snapshot files their "20260104150830" stamp in the
    // snapshot test, however long that test runs.
    platform::clock::LocalTime localTime() override { return {2026, 1, 0, 4, 15, 8, 30, 0}; }
    bool sleepFor(std::uint32_t ms, std::stop_token stop) override { return steady_.sleepFor(ms, std::move(stop)); }

private:
    platform::clock::Clock& steady_;
};

// Counts days from 1899-12-30 plus the time of day as a fraction, the form the record times use.
// For example, 10:00:00 adds 36000 / 86400 ≈ 0.41667, and 0.01 of a day is 864 s, or 14.4 minutes.
double days(int y, int mo, int d, int h, int mi, int s) {
    return static_cast<double>(QDate(1899, 12, 30).daysTo(QDate(y, mo, d))) + (h * 3600 + mi * 60 + s) / 86400.0;
}

// Builds one record as the search would return it. TypeText is copied without a terminator and is
// bounded by TypeLength. FileName is truncated to its buffer. The size is fixed at 98 KB, and kind
// 1 is the default.
TRemoteFileInfo info(std::uint32_t channel, double begin, double end, const char* type, std::uint32_t duration,
                     const char* name, std::uint32_t kind = 1) {
    TRemoteFileInfo r;
    r.Kind = kind;
    r.Channel = channel;
    r.BeginTime = begin;
    r.EndTime = end;
    r.TypeLength = static_cast<std::uint8_t>(std::strlen(type));
    std::memcpy(r.TypeText, type, r.TypeLength);
    r.SizeKB = 98;
    r.Duration = duration;
    std::snprintf(r.FileName, sizeof r.FileName, "%s", name);
    return r;
}

// Each test gets a fresh simulated server and a shown form. Boxes are recorded rather than
// displayed.
class ReplayFormTest : public control::testing::ControlEnv {
protected:
    void SetUp() override {
        ControlEnv::SetUp();
        {
            std::lock_guard lock(boxMutex);
            boxes.clear();
        }
        // With this presenter set, no test blocks on a modal box, and the texts can be checked
        // afterwards.
        platform::dialog::setPresenter([](const platform::dialog::MessageBox& b) {
            std::lock_guard lock(boxMutex);
            boxes.push_back(b);
        });
        // The server serves one fixture recording and logs every request it gets as JSON lines in
        // the test folder; server_->requests() reads that log back to count transfers.
        server_ = std::make_unique<sim::RecServer>(std::vector<std::string>{fixture("cif_pal.MPG")},
                                                   (dir_ / "requests.jsonl").string());
        // Without a running server every later step would only time out, so the test stops here at
        // once.
        ASSERT_TRUE(server_->running());
        form_ = std::make_unique<TReplayForm>();
        form_->show();
        QApplication::processEvents();
    }
    void TearDown() override {
        // The form goes before the server, so its players and connections end while their peer
        // still exists. The presenter is then removed so no box reaches a vector the next test
        // clears.
        form_.reset();
        server_.reset();
        platform::dialog::setPresenter({});
        // Some tests shorten the receive limit or lengthen the connect limit. Both are
        // process-wide, so they go back to their defaults here.
        platform::tcpcomm::setReceiveLimitMs(platform::tcpcomm::kDefaultReceiveLimitMs);
        platform::tcpcomm::setConnectLimitMs(platform::tcpcomm::kConnectLimitMs);
        // The first test appends straight into the shared record list. Clearing it keeps those
        // records out of later searches.
        RemoteFileList().Clear();
        ControlEnv::TearDown();
    }

    // The simulator's records: name, channel and file of each, each listed
    // with its file's size in kilobytes rounded up (98 without a file).
    void serve(const std::vector<std::pair<std::string, std::string>>& files) {
        // Builds the JSON array of records. Record i gets channel i % 4 + 1 and begins at
        // 10:(10+i):00. For example, i = 3 gives channel 4, beginning at 10:13:00. Every record
        // ends at 11:00 and is "Manual" with a 300 s duration.
        std::ostringstream o;
        o << "[";
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::string name;
            // Backslashes are doubled so JSON reads a name such as ..\..\x-0-1.MPG back unchanged
            // and the form sees the name exactly as written.
            for (char c : files[i].first) {
                if (c == '\\') name += '\\';
                name += c;
            }
            o << (i ? ", " : "") << R"({"kind": 1, "channel": )" << (i % 4 + 1)
              << R"(, "begin": "2026-01-04 10:)" << (10 + i) << R"(:00", "end": "2026-01-04 11:00:00", "type": "Manual",)"
              << R"( "size_kb": )" << sizeKB(files[i].second) << R"(, "duration": 300, "name": ")" << name
              << R"(", "path": ")" << files[i].second << "\"}";
        }
        o << "]";
        // The command also tells the simulator to report four channels, which is why searchAll
        // finds four channels.
        server_->command(R"({"cmd": "replay", "channels": 4, "records": )" + o.str() + "}");
    }

    // Rounds up to whole kilobytes: 200000 bytes is 195.3 KB, listed as 196. A path that cannot be
    // read, such as "/nonexistent", is listed as 98, the same as info().
    static std::uintmax_t sizeKB(const std::string& path) {
        std::error_code ec;
        const auto bytes = fs::file_size(path, ec);
        return ec ? 98 : (bytes + 1023) / 1024;
    }

    // The date range covers 2026-01-04 only, the day that every record from serve begins on.
    void typeServer() {
        form_->ComboBox_Remote_IP->setCurrentText("127.0.0.1");
        form_->SpinEdit_Remote_Port->setText(QString::number(server_->replay));
        form_->Edit_UserName->setText("admin");
        form_->Edit_Password->setText("s3cret-pw");
        form_->DateTimePicker_StartDate->setDate(QDate(2026, 1, 4));
        form_->DateTimePicker_EndDate->setDate(QDate(2026, 1, 4));
    }

    // Searches and lists everything found on every channel and type.
    int searchAll() {
        // This helper asserts nothing itself, so a search that lists nothing returns 0 and the
        // caller's ASSERT_EQ reports it.
        typeServer();
        form_->Button_ConnectClick();
        // The channel list fills only once the connect and the channel query have answered.
        // Choosing channels before that would choose none.
        EXPECT_TRUE(processUntil([&] { return form_->CheckListBox_Channel->count() > 0; }));
        form_->Button_SelectChannelClick();
        form_->Button_SelectAllFileTypeClick();
        // The result is not asserted here; a timed-out wait just yields the count as it stands.
        processUntil([&] { return form_->ListView_ReplayFile->topLevelItemCount() > 0; });
        return form_->ListView_ReplayFile->topLevelItemCount();
    }

    // Checks the first rows and unchecks all the others, so checks from an earlier step never
    // carry into the next play or download.
    void check(int rows) {
        for (int i = 0; i < form_->ListView_ReplayFile->topLevelItemCount(); ++i)
            form_->ListView_ReplayFile->topLevelItem(i)->setCheckState(0, i < rows ? Qt::Checked : Qt::Unchecked);
    }

    // Waits until each of the first n windows reports state 1. The states these tests expect are 1
    // while playing, 2 paused, 5 slow, 6 fast and -1 stopped.
    bool playing(int n) {
        return processUntil([&] {
            for (int i = 0; i < n; ++i)
                if (form_->Channel(i).State != 1) return false;
            return true;
        });
    }

    std::unique_ptr<sim::RecServer> server_;
    std::unique_ptr<TReplayForm> form_;
};

}  // namespace

TEST_F(ReplayFormTest, TheListShowsTheRecordsOfTheCheckedChannelsTypesAndRange) {
    // Each case is placed against a 10:00–11:00 window. The offsets are fractions of a day:
    // 0.00001 is about 0.86 s, so case c ends just before the start and is left out, while b,
    // ending exactly at the start, is listed.
    const double start = days(2026, 1, 4, 10, 0, 0), end = days(2026, 1, 4, 11, 0, 0);
    const struct {
        TRemoteFileInfo record;
        const char* shownDuration;  // null: not listed
    } cases[] = {
        {info(1, start + 0.01, start + 0.02, "Manual", 300, "0-0-a.MPG"), "300"},
        {info(2, start - 0.05, start, "Alarm", 200, "1-1-b.MPG"), "200"},  // ends at the start
        {info(3, start - 0.05, start - 0.00001, "Manual", 100, "2-0-c.MPG"), nullptr},
        {info(1, start + 0.001, end, "Manual", 3601, "0-0-d.MPG"), "未知"},
        {info(1, start + 0.002, end, "Manual", 3600, "0-0-e.MPG"), "3600"},
        {info(17, start + 0.01, end, "Manual", 10, "16-0-f.MPG"), nullptr},  // beyond the list
        {info(0, start + 0.01, end, "Manual", 10, "x-0-g.MPG"), nullptr},
        {info(1, start + 0.01, end, "Manual", 10, "0-0-h.MPG", 2), nullptr},
        {info(1, start + 0.01, end, "Schedule", 10, "0-2-i.MPG"), nullptr},
        {info(1, end, end + 0.01, "Manual", 10, "0-0-j.MPG"), nullptr},  // begins at the end
    };
    // The records go straight into the shared list, and the posted WM_SEARCHRESULT with 16
    // channels makes the form list them without any server. The cases include duration 3601, shown
    // as "未知", against 3600, shown as a number, and records filtered out for channel 0 or 17, kind
    // 2, type "Schedule", or beginning at the range's end.
    for (const auto& c : cases) RemoteFileList().Append(c.record);
    platform::window::postMessage(form_->NotifyHandle(), WM_SEARCHRESULT, 16, 0);
    ASSERT_TRUE(processUntil([&] { return form_->CheckListBox_Channel->count() == 16; }));
    form_->Button_SelectChannelClick();
    form_->Button_SelectAllFileTypeClick();
    form_->DateTimePicker_StartDate->setDate(QDate(2026, 1, 4));
    form_->DateTimePicker_EndDate->setDate(QDate(2026, 1, 4));
    form_->DateTimePicker_StartTime->setTime(QTime(10, 0, 0));
    form_->DateTimePicker_EndTime->setTime(QTime(11, 0, 0));
    // Only a, b, d and e pass every filter, so four rows are expected.
    ASSERT_TRUE(processUntil([&] { return form_->ListView_ReplayFile->topLevelItemCount() == 4; }));
    std::map<std::string, std::string> shown;
    for (int i = 0; i < form_->ListView_ReplayFile->topLevelItemCount(); ++i) {
        auto* row = form_->ListView_ReplayFile->topLevelItem(i);
        // The file name is kept on column 0 under Qt::UserRole + 1. Column 5 holds the shown
        // duration, so rows are matched by name rather than by order.
        shown[row->data(0, Qt::UserRole + 1).toByteArray().toStdString()] = row->text(5).toStdString();
        EXPECT_EQ(row->text(0).size(), 3);
    }
    for (const auto& c : cases) {
        if (c.shownDuration) EXPECT_EQ(shown[c.record.fileName()], c.shownDuration) << c.record.fileName();
        else
            EXPECT_EQ(shown.count(c.record.fileName()), 0u) << c.record.fileName();
    }
    // The "Manual" type is shown as its interface text "普通录像".
    EXPECT_EQ(form_->ListView_ReplayFile->topLevelItem(0)->text(3).toStdString(), "普通录像");
    // A range whose start equals its end lists nothing.
    form_->DateTimePicker_EndTime->setTime(QTime(10, 0, 0));
    // The empty range both clears the list and disables it.
    ASSERT_TRUE(processUntil([&] { return form_->ListView_ReplayFile->topLevelItemCount() == 0; }));
    EXPECT_FALSE(form_->ListView_ReplayFile->isEnabled());
}

TEST_F(ReplayFormTest, ConnectChecksAndFailuresAreToldInBoxes) {
    // A blank address and then port 0 each fail the input check before any connection is tried.
    // That gives two identical boxes.
    form_->ComboBox_Remote_IP->setCurrentText("  ");
    form_->Button_ConnectClick();
    form_->ComboBox_Remote_IP->setCurrentText("127.0.0.1");
    form_->SpinEdit_Remote_Port->setText("0");
    form_->Button_ConnectClick();
    // The listener is opened to get a free port and closed again when the lambda returns, so
    // nothing answers there and the connect fails with the third box.
    const int closedPort = [] {
        platform::net::TcpListener l;
        return l.port();
    }();
    form_->SpinEdit_Remote_Port->setText(QString::number(closedPort));
    form_->Button_ConnectClick();
    ASSERT_TRUE(processUntil([&] { return boxTexts().size() == 3; }));
    EXPECT_EQ(boxTexts(), (std::vector<std::string>{"请检查输入的连接参数！", "请检查输入的连接参数！", "连接服务器失败！"}));
    // After every failure the Connect button is usable again.
    EXPECT_TRUE(form_->Button_Connect->isEnabled());
}

TEST_F(ReplayFormTest, PlayLaysOutTheCheckedRowsUpToSixteen) {
    std::vector<std::pair<std::string, std::string>> files;
    // Twenty names such as 0-0-2026010411000.MPG (i = 0) cycle over four channels. All of them
    // serve the same fixture.
    for (int i = 0; i < 20; ++i) files.push_back({std::to_string(i % 4) + "-0-202601041" + std::to_string(1000 + i) + ".MPG", fixture("cif_pal.MPG")});
    serve(files);
    ASSERT_EQ(searchAll(), 20);
    // Three rows: the first three cells of the 2 x 2 grid.
    check(3);
    // Three checked rows take the first three cells of a four-cell grid over the 704 x 576 play
    // area. Each window is one pixel narrower than its cell, and the fourth stays hidden.
    form_->TooButton_PlayClick();
    EXPECT_EQ(form_->LaidOut(), 3);
    const auto cells = CalcWindowLayout({0, 0, 704, 576}, 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(form_->PlayWindow(i)->geometry(),
                  QRect(cells[i].left, cells[i].top, cells[i].right - cells[i].left - 1, cells[i].bottom - cells[i].top));
        EXPECT_TRUE(form_->PlayWindow(i)->isVisible());
    }
    EXPECT_FALSE(form_->PlayWindow(3)->isVisible());
    ASSERT_TRUE(playing(3));
    EXPECT_EQ(form_->Channel(1).Handle, 64 + 1);
    // Stop all returns to the idle four-window layout and stops every channel.
    form_->TooButton_StopAllClick();
    EXPECT_EQ(form_->LaidOut(), 4);
    EXPECT_EQ(form_->Channel(0).State, -1);
    // Twenty rows: sixteen play.
    check(20);
    // Of twenty checked rows only sixteen are laid out and played.
    form_->TooButton_PlayClick();
    EXPECT_EQ(form_->LaidOut(), 16);
    ASSERT_TRUE(playing(16));
    int transfers = 0;
    // The server's request log shows one transfer per played window: three in the first play plus
    // sixteen in the second. The four checked rows left over asked for nothing.
    for (const auto& l : server_->requests()) transfers += l.find(R"("request": "transfer")") != std::string::npos;
    EXPECT_EQ(transfers, 3 + 16);
    form_->TooButton_StopAllClick();
}

// A window closed while a player's "opened" message is still on its way:
// the player is freed all the same, not left playing into a window that is
// gone.
TEST_F(ReplayFormTest, ClosingBeforeTheOpenedMessageFreesThePlayer) {
    serve({{"0-0-20260104101000.MPG", fixture("cif_pal.MPG")}});
    ASSERT_EQ(searchAll(), 1);
    check(1);
    form_->TooButton_PlayClick();
    // A zero from the player library's position query is taken as the player being open. The
    // channel-1 handle checked elsewhere is 64 + 1; this query uses 64.
    const auto isOpen = [] {
        std::uint32_t t = 0, pos = 0, frames = 0;
        return playsdk::GetSetPosTimeFrame(64, 3, &t, &pos, &frames) == 0;
    };
    // No events are processed: the message waits in the queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!isOpen() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(isOpen());
    EXPECT_EQ(form_->Channel(0).State, -1);
    form_->close();
    // close() alone must free the player, because the queued message is never handled before it.
    EXPECT_FALSE(isOpen());
    form_.reset();
    QApplication::processEvents();
}

// Stop all also cancels windows still waiting for their stream: a worker
// whose server has not answered yet, and a player opened whose "opened"
// message is still queued.
TEST_F(ReplayFormTest, StopAllCancelsWindowsStillOpening) {
    serve({{"0-0-20260104101000.MPG", fixture("cif_pal.MPG")}});
    ASSERT_EQ(searchAll(), 1);
    check(1);
    const auto isOpen = [] {
        std::uint32_t t = 0, pos = 0, frames = 0;
        return playsdk::GetSetPosTimeFrame(64, 3, &t, &pos, &frames) == 0;
    };
    // The server takes the request and answers nothing.
    server_->scenario(R"({"replay": [{"fault": "stall", "after": 0}]})");
    const auto transfers = [this] {
        int n = 0;
        for (const auto& l : server_->requests()) n += l.find(R"("request": "transfer")") != std::string::npos;
        return n;
    };
    form_->TooButton_PlayClick();
    // Waiting for the request in the server's log ensures Stop all really meets a worker that is
    // mid-request and not one that has not started yet.
    ASSERT_TRUE(processUntil([&] { return transfers() == 1; }));
    EXPECT_EQ(form_->Channel(0).State, -1);
    form_->TooButton_StopAllClick();
    // No connection may be left open after Stop all, whether a worker still waited on it or not.
    EXPECT_EQ(platform::tcpcomm::openConnections(), 0);
    // The player opens on the worker's thread; the message waits unhandled.
    server_->scenario("{}");
    form_->TooButton_PlayClick();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!isOpen() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(isOpen());
    form_->TooButton_StopAllClick();
    EXPECT_FALSE(isOpen());
    EXPECT_EQ(platform::tcpcomm::openConnections(), 0);
    // The late "opened" message plays nothing.
    QApplication::processEvents();
    EXPECT_EQ(form_->Channel(0).State, -1);
    EXPECT_FALSE(isOpen());
    EXPECT_FALSE(form_->TooButton_Stop->isEnabled());
}

TEST_F(ReplayFormTest, SpeedsStepAndTheirTextsFollow) {
    serve({{"0-0-20260104101000.MPG", fixture("cif_pal.MPG")}});
    ASSERT_EQ(searchAll(), 1);
    check(1);
    form_->TooButton_PlayClick();
    ASSERT_TRUE(playing(1));
    // Each Slow click halves the speed down to 1/16, and a fifth click stays at 1/16.
    // PlayTimerTimer is called directly to refresh status field 6 without waiting for the timer.
    const char* slow[] = {"1/2 X", "1/4 X", "1/8 X", "1/16 X", "1/16 X"};
    for (const char* text : slow) {
        form_->TooButton_SlowClick();
        form_->PlayTimerTimer();
        EXPECT_EQ(form_->StatusText(6).toStdString(), text);
        EXPECT_EQ(form_->Channel(0).State, 5);
    }
    // One Fast click from 1/16 gives "2 X" and state 6, not a halving step back up.
    form_->TooButton_FastClick();
    form_->PlayTimerTimer();
    EXPECT_EQ(form_->StatusText(6).toStdString(), "2 X");
    EXPECT_EQ(form_->Channel(0).State, 6);
    // Play while already playing returns to normal speed.
    form_->TooButton_PlayClick();
    EXPECT_EQ(form_->StatusText(6).toStdString(), "Normal Speed");
    form_->TooButton_PauseClick();
    EXPECT_EQ(form_->Channel(0).State, 2);
    EXPECT_TRUE(form_->TooButton_Play->isEnabled());
    form_->TooButton_StopClick();
    EXPECT_EQ(form_->Channel(0).State, -1);
    // The timer tick after Stop is what disables Pause.
    form_->PlayTimerTimer();
    EXPECT_FALSE(form_->TooButton_Pause->isEnabled());
}

TEST_F(ReplayFormTest, SnapshotsGoToTheDayFolderAndNamesFromTheServerCannotLeaveIt) {
    platform::clock::Clock& steady = platform::clock::current();
    StillLocalTime still(steady);
    // The clock stays installed until the end of the test, where it is replaced with nullptr
    // before `still` is destroyed.
    platform::clock::install(&still);
    // Besides one proper name, the server offers two names that climb out of the folder, one with
    // backslashes and one with slashes. Capturing from them must give boxes and no files.
    serve({{"3-0-20260104101000.MPG", fixture("cif_pal.MPG")},
           {"..\\..\\x-0-1.MPG", fixture("cif_pal.MPG")},
           {"3/../../x-0-1.MPG", fixture("cif_pal.MPG")}});
    const int rows = searchAll();
    ASSERT_EQ(rows, 3);
    // Rows are not in served order, so the proper name's row is found by the file name stored on
    // column 0.
    int good = -1;
    for (int i = 0; i < rows; ++i)
        if (form_->ListView_ReplayFile->topLevelItem(i)->data(0, Qt::UserRole + 1).toByteArray() == "3-0-20260104101000.MPG")
            good = i;
    ASSERT_GE(good, 0);
    // The recording root on C: and D:, today's folder only on D:, which
    // therefore takes the snapshots.
    fs::create_directories(dir_ / "C" / "DVRDat");
    fs::create_directories(dir_ / "D" / "DVRDat" / "20260104");
    check(3);
    form_->TooButton_PlayClick();
    ASSERT_TRUE(playing(3));
    // Pictures are there to take.
    ASSERT_TRUE(processUntil([&] {
        form_->PlayTimerTimer();
        return form_->StatusText(5).toInt() > 0;
    }));
    for (int i = 0; i < 3; ++i) {
        form_->PlayWindow(i)->setFocus();
        // Selecting the window as a click does.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form_->PlayWindow(i), &press);
        ASSERT_EQ(form_->Selected(), i);
        form_->TooButton_CaptureBmpClick();
        // A second capture of the same window in the same second gets the _1 suffix instead of
        // overwriting the first file.
        if (form_->Channel(i).FileName == "3-0-20260104101000.MPG") form_->TooButton_CaptureBmpClick();
    }
    // The expected path is under D:'s day folder, then "4" and "RB".
    const fs::path rb = dir_ / "D" / "DVRDat" / "20260104" / "4" / "RB";
    const fs::path first = rb / "3-3-20260104150830.bmp", second = rb / "3-3-20260104150830_1.bmp";
    // A snapshot that cannot be written whole (a file size limit stands for
    // a full disk) says so and leaves nothing.
    {
        for (int i = 0; i < 3; ++i) {
            if (form_->Channel(i).FileName != "3-0-20260104101000.MPG") continue;
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(form_->PlayWindow(i), &press);
        }
        ASSERT_EQ(form_->Channel(form_->Selected()).FileName, "3-0-20260104101000.MPG");
        const std::size_t boxesBefore = boxTexts().size();
        // With SIGXFSZ ignored, a write past the file size limit fails with an error instead of
        // ending the process.
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &old);
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        // 1000 bytes is far below a 352 x 288 bitmap, so the capture cannot be written whole. Both
        // limits are restored before any assertion can return early.
        small.rlim_cur = 1000;
        ::setrlimit(RLIMIT_FSIZE, &small);
        form_->TooButton_CaptureBmpClick();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::sigaction(SIGXFSZ, &old, nullptr);
        // The failed capture adds exactly one box, naming a path in D:'s day folder. Its partial
        // file must not remain, as the file listing below shows.
        ASSERT_EQ(boxTexts().size(), boxesBefore + 1);
        const std::string failed = boxTexts().back();
        EXPECT_EQ(failed.rfind("抓图 D:\\DVRDat\\20260104\\", 0), 0u) << failed;
        EXPECT_NE(failed.find(" 失败！"), std::string::npos) << failed;
    }
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    // ImageMagick reads the snapshot as the picture size of the recording.
    const std::string cmd = "identify -format '%w %h' " + first.string() + " > " + (dir_ / "id.txt").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream id(dir_ / "id.txt");
    std::string size((std::istreambuf_iterator<char>(id)), {});
    EXPECT_EQ(size, "352 288");
    // Nothing else was made: the hostile names gave boxes, not files.
    std::vector<std::string> made;
    for (const char* drive : {"C", "D"})
        for (const auto& e : fs::recursive_directory_iterator(dir_ / drive))
            if (e.path().filename() != "log.txt") made.push_back(fs::relative(e.path(), dir_).string());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"C/DVRDat", "D/DVRDat", "D/DVRDat/20260104", "D/DVRDat/20260104/4",
                                              "D/DVRDat/20260104/4/RB", "D/DVRDat/20260104/4/RB/3-3-20260104150830.bmp",
                                              "D/DVRDat/20260104/4/RB/3-3-20260104150830_1.bmp"}));
    // Three boxes: one for each hostile name and one for the failed write.
    EXPECT_EQ(boxTexts().size(), 3u);
    form_->TooButton_StopAllClick();
    platform::clock::install(nullptr);
}

TEST_F(ReplayFormTest, DownloadSavesUnderTheChosenNameWithTheMpgRule) {
    const fs::path source = dir_ / "source.bin";
    {
        // A fixed seed gives the same random 200000 bytes every run, so cmp compares real content
        // against a repeatable source.
        std::string bytes(200000, '\0');
        std::mt19937 rng(3);
        for (auto& c : bytes) c = static_cast<char>(rng());
        std::ofstream(source, std::ios::binary) << bytes;
    }
    serve({{"0-0-20260104101000.MPG", source.string()}});
    ASSERT_EQ(searchAll(), 1);
    const struct {
        const char* typed;
        int filter;
        const char* saved;
    } cases[] = {{"clip", 0, "clip.mpg"}, {"clip.MPG", 0, "clip.MPG.mpg"}, {"other.mpg  ", 0, "other.mpg"}, {"raw", 1, "raw"}};
    for (const auto& c : cases) {
        // CutSaveDialog stands in for the save dialog. It fills the name and filter and returns
        // true as if the user had confirmed.
        form_->CutSaveDialog = [&](QString& name, int& filter) {
            name = QString::fromStdString((dir_ / "D").string() + "/" + c.typed);
            filter = c.filter;
            return true;
        };
        check(1);
        const auto before = boxTexts().size();
        form_->ToolButton_SaveClick();
        EXPECT_TRUE(form_->Downloading());
        // Starting a download unchecks its row, so the next case checks it again.
        EXPECT_EQ(form_->ListView_ReplayFile->topLevelItem(0)->checkState(0), Qt::Unchecked);
        ASSERT_TRUE(processUntil([&] { return boxTexts().size() > before; }));
        EXPECT_EQ(boxTexts().back(), "下载录象文件完成。") << c.typed;
        EXPECT_FALSE(form_->Downloading());
        const fs::path saved = dir_ / "D" / c.saved;
        // cmp -s exits with 0 only when the saved file matches the source byte for byte.
        EXPECT_EQ(std::system(("cmp -s " + source.string() + " '" + saved.string() + "'").c_str()), 0) << c.saved;
    }
    // Nothing checked: nothing happens.
    form_->ToolButton_SaveClick();
    EXPECT_FALSE(form_->Downloading());
    // A file that cannot be made: told, and "Downloading" is not left in
    // the status bar.
    form_->CutSaveDialog = [&](QString& name, int& filter) {
        name = QString::fromStdString((dir_ / "no such folder" / "clip").string());
        filter = 0;
        return true;
    };
    check(1);
    const auto before = boxTexts().size();
    // A file that cannot be created fails at once: the box is already there without waiting, and
    // Downloading is false.
    form_->ToolButton_SaveClick();
    EXPECT_FALSE(form_->Downloading());
    ASSERT_EQ(boxTexts().size(), before + 1);
    EXPECT_EQ(boxTexts().back(), "下载录象文件失败！");
    // Every label in the play status bar is checked, so a leftover "Downloading" text anywhere in
    // it fails the test.
    for (auto* label : form_->findChild<QWidget*>("StatusBar_Play")->findChildren<QLabel*>())
        EXPECT_NE(label->text(), QString::fromStdString(TranslateText("Downloading")));
}

// The server closes the connection in order, well before the size the row
// lists: the download is told as failed and leaves no file, the older file
// of that name intact.
TEST_F(ReplayFormTest, ADownloadTheServerEndsShortOfItsListedSizeFails) {
    const fs::path source = dir_ / "source.bin";
    std::ofstream(source, std::ios::binary) << std::string(200000, 'r');
    serve({{"0-0-20260104101000.MPG", source.string()}});
    ASSERT_EQ(searchAll(), 1);
    // 200000 bytes list as 196 KB, the size against which the short transfer is judged.
    EXPECT_EQ(form_->ListView_ReplayFile->topLevelItem(0)->text(4), QStringLiteral("196"));
    // The server closes cleanly after 30000 bytes. Only the size comparison can tell this from a
    // finished download.
    server_->scenario(R"({"replay": [{"fault": "close", "after": 30000}]})");
    fs::create_directories(dir_ / "dl");
    const fs::path target = dir_ / "dl" / "clip.mpg";
    std::ofstream(target) << "older";
    form_->CutSaveDialog = [&](QString& name, int& filter) {
        name = QString::fromStdString(target.string());
        filter = 0;
        return true;
    };
    check(1);
    form_->ToolButton_SaveClick();
    ASSERT_TRUE(processUntil([&] { return !boxTexts().empty(); }));
    EXPECT_EQ(boxTexts(), std::vector<std::string>{"下载录象文件失败！"});
    EXPECT_FALSE(form_->Downloading());
    std::ifstream in(target);
    // The older file keeps its content and stays the only entry, so no part-file was left beside
    // it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "older");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dl"), {}), 1);
}

// A server that trickles its answers, each byte within the idle gap: the
// search ends with its failure box and Connect back instead of
// "connecting" for ever, and a download with its failure box and no file.
TEST_F(ReplayFormTest, TrickledAnswersEndWithTheirFailureBoxes) {
    // A 1000 ms receive limit keeps the failure quick. Each trickled byte arrives well inside any
    // idle gap, so it is the form's handling that must end the exchange.
    platform::tcpcomm::setReceiveLimitMs(1000);
    const fs::path source = dir_ / "source.bin";
    std::ofstream(source, std::ios::binary) << std::string(50000, 't');
    serve({{"0-0-20260104101000.MPG", source.string()}});
    const char* trickle = R"({"replay": [{"fault": "trickle", "bytes": 1, "every": 0.01, "after": 8}]})";
    server_->scenario(trickle);
    typeServer();
    form_->Button_ConnectClick();
    // While connecting, the info panel shows and Connect is disabled. Both must be undone once the
    // failure box appears.
    EXPECT_TRUE(form_->ShowInfoPanel->isVisible());
    EXPECT_FALSE(form_->Button_Connect->isEnabled());
    ASSERT_TRUE(processUntil([&] { return !boxTexts().empty(); }));
    EXPECT_EQ(boxTexts(), std::vector<std::string>{"连接服务器失败！"});
    EXPECT_FALSE(form_->ShowInfoPanel->isVisible());
    EXPECT_TRUE(form_->Button_Connect->isEnabled());

    // Normal answers let the search complete. The trickle is then restored for the download alone.
    server_->scenario("{}");
    ASSERT_EQ(searchAll(), 1);
    server_->scenario(trickle);
    fs::create_directories(dir_ / "dl");
    form_->CutSaveDialog = [&](QString& name, int& filter) {
        name = QString::fromStdString((dir_ / "dl" / "clip").string());
        filter = 0;
        return true;
    };
    check(1);
    form_->ToolButton_SaveClick();
    ASSERT_TRUE(form_->Downloading());
    // The second box belongs to the download; the first is the earlier connect failure.
    ASSERT_TRUE(processUntil([&] { return boxTexts().size() == 2; }));
    EXPECT_EQ(boxTexts().back(), "下载录象文件失败！");
    EXPECT_FALSE(form_->Downloading());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dl"), {}), 0);
}

TEST_F(ReplayFormTest, ClosingDuringAConnectAbortsIt) {
    // Two minutes for the connect, so the time limit cannot be what ends it.
    platform::tcpcomm::setConnectLimitMs(120000);
    // With the backlog switched on, the simulator's replay port leaves new connects waiting
    // unanswered.
    ASSERT_NE(server_->command(R"({"cmd": "backlog", "port": "replay", "on": true})").find("\"ok\": true"),
              std::string::npos);
    const int before = control::testing::unansweredConnects(server_->replay);
    form_->ComboBox_Remote_IP->setCurrentText("127.0.0.1");
    form_->SpinEdit_Remote_Port->setText(QString::number(server_->replay));
    form_->Button_ConnectClick();
    // The count of unanswered connects rising shows the form's connect is in flight.
    ASSERT_TRUE(processUntil([&] { return control::testing::unansweredConnects(server_->replay) > before; }));
    // Only the close can end the connect (ctest's time-out watches it).
    form_->close();
    form_.reset();
    EXPECT_EQ(platform::tcpcomm::openConnections(), 0);
    EXPECT_TRUE(boxTexts().empty());
    // The backlog is switched off again so the server can shut down normally in TearDown.
    server_->command(R"({"cmd": "backlog", "port": "replay", "on": false})");
}

// What an earlier search posted and the window has not handled yet does
// not show once a newer search has begun.
TEST_F(ReplayFormTest, AnEarlierSearchsResultsDoNotShowAfterANewSearch) {
    // A missing file only affects the listed size; the search itself still succeeds.
    serve({{"0-0-20260104101000.MPG", "/nonexistent"}});
    const auto earlier = form_->NotifyHandle();
    // Two results are posted to the current notify handle before the new search, and they stay
    // queued. Since the handle changes with each search, they are ignored when handled later: the
    // channel count stays the server's 4, and no box appears.
    platform::window::postMessage(earlier, WM_SEARCHRESULT, static_cast<std::uint32_t>(-1), 0);
    platform::window::postMessage(earlier, WM_SEARCHRESULT, 16, 0);
    ASSERT_EQ(searchAll(), 1);
    QApplication::processEvents();
    EXPECT_EQ(form_->CheckListBox_Channel->count(), 4);
    EXPECT_TRUE(boxTexts().empty());
    EXPECT_NE(form_->NotifyHandle(), earlier);
}

// A download begun in the normal window and ended in full screen: leaving
// full screen gives back the window as it was before the download.
TEST_F(ReplayFormTest, ADownloadEndedInFullScreenLeavesTheWindowItsHeight) {
    const fs::path source = dir_ / "source.bin";
    std::ofstream(source, std::ios::binary) << std::string(50000, 'x');
    serve({{"0-0-20260104101000.MPG", source.string()}});
    ASSERT_EQ(searchAll(), 1);
    form_->CutSaveDialog = [&](QString& name, int& filter) {
        name = QString::fromStdString((dir_ / "D" / "clip").string());
        filter = 0;
        return true;
    };
    const QRect before = form_->geometry();
    check(1);
    form_->ToolButton_SaveClick();
    ASSERT_TRUE(form_->Downloading());
    // Starting a download in the normal window makes it taller to fit the progress bar.
    EXPECT_GT(form_->height(), before.height());  // room for the bar
    form_->ToolButton_FullScreenClick();
    ASSERT_TRUE(processUntil([&] { return !form_->Downloading(); }));
    // A right-button release on a play window leaves full screen.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::RightButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(form_->PlayWindow(0), &release);
    QApplication::processEvents();
    ASSERT_FALSE(form_->isMaximized());
    // The geometry comes back as it was before the download, not with the bar's extra height.
    EXPECT_EQ(form_->geometry(), before);
    // Begun in full screen, the window never grew: nothing is taken back.
    check(1);
    // Here full screen comes first, so the download never grows the window, and nothing must be
    // taken off when it ends.
    form_->ToolButton_FullScreenClick();
    form_->ToolButton_SaveClick();
    ASSERT_TRUE(processUntil([&] { return !form_->Downloading(); }));
    QApplication::sendEvent(form_->PlayWindow(0), &release);
    QApplication::processEvents();
    EXPECT_EQ(form_->geometry(), before);
}

TEST_F(ReplayFormTest, FullScreenGivesThePlayAreaTheWindowAndTheRightButtonTakesItBack) {
    auto* choose = form_->findChild<QWidget*>("Panel_Choose");
    auto* controls = form_->findChild<QWidget*>("Panel_Control");
    ASSERT_TRUE(choose && controls);
    // Taken before full screen so that leaving it can be checked against this exact rectangle.
    const QRect before = form_->PlayWindow(0)->geometry();
    form_->ToolButton_FullScreenClick();
    QApplication::processEvents();
    EXPECT_TRUE(form_->isMaximized());
    EXPECT_FALSE(choose->isVisible());
    EXPECT_FALSE(controls->isVisible());
    // Full screen keeps the four-window layout and only gives it more room.
    EXPECT_EQ(form_->LaidOut(), 4);
    EXPECT_GT(form_->PlayWindow(0)->width(), before.width());
    // The right button released on a play window leaves full screen.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::RightButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(form_->PlayWindow(0), &release);
    QApplication::processEvents();
    EXPECT_FALSE(form_->isMaximized());
    EXPECT_TRUE(choose->isVisible());
    EXPECT_TRUE(controls->isVisible());
    EXPECT_EQ(form_->PlayWindow(0)->geometry(), before);
    // A double click fills the area with one window, a second puts it back.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
    // A double click makes that window fill the whole 704 x 576 area, hides the others and selects
    // it. A second double click restores the grid.
    QApplication::sendEvent(form_->PlayWindow(2), &dbl);
    EXPECT_EQ(form_->PlayWindow(2)->geometry(), QRect(0, 0, 704, 576));
    EXPECT_FALSE(form_->PlayWindow(0)->isVisible());
    EXPECT_EQ(form_->Selected(), 2);
    QApplication::sendEvent(form_->PlayWindow(2), &dbl);
    EXPECT_NE(form_->PlayWindow(2)->geometry(), QRect(0, 0, 704, 576));
    EXPECT_TRUE(form_->PlayWindow(0)->isVisible());
}

// The toolbar fits beside the play area: no button, nor the volume bar,
// is pushed out of sight into the bar's overflow.
TEST_F(ReplayFormTest, EveryToolbarControlIsInSight) {
    auto* bar = form_->findChild<QToolBar*>("tb_ReplayToolBar");
    ASSERT_TRUE(bar);
    // Each control must be visible, lie wholly inside the bar's rectangle and carry a tooltip. A
    // control moved into the overflow would fail the containment check.
    for (QWidget* w : std::initializer_list<QWidget*>{
             form_->TooButton_Play, form_->TooButton_Pause, form_->TooButton_Stop, form_->TooButton_StopAll,
             form_->TooButton_Frame, form_->TooButton_Slow, form_->TooButton_Fast, form_->TooButton_CaptureBmp,
             form_->TooButton_Sound, form_->TrackBar_Volume, form_->ToolButton_FullScreen, form_->ToolButton_Save,
             form_->TooButton_Exit}) {
        EXPECT_TRUE(w->isVisible()) << w->objectName().toStdString();
        EXPECT_TRUE(bar->rect().contains(w->geometry())) << w->objectName().toStdString();
        EXPECT_FALSE(w->toolTip().isEmpty()) << w->objectName().toStdString();
    }
    EXPECT_GE(form_->TrackBar_Volume->width(), 60);
}

// The result list, the search's answer, shows more than eight rows beside
// the play area, and more in a taller window; the type list takes no more
// room than its two items. Each column is as wide as its texts, so the
// times are whole; in the Chinese interface's own formats the channel and
// both times are in sight together.
TEST_F(ReplayFormTest, TheResultListShowsManyRowsAndWholeTimes) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 20; ++i) files.push_back({std::to_string(i % 4) + "-0-202601041" + std::to_string(1000 + i) + ".MPG", fixture("cif_pal.MPG")});
    serve(files);
    ASSERT_EQ(searchAll(), 20);
    QApplication::processEvents();
    auto* list = form_->ListView_ReplayFile;
    // The first row's height is the unit for the checks below. A zero would make them pass
    // trivially, hence the assertion.
    const int row = list->visualItemRect(list->topLevelItem(0)).height();
    ASSERT_GT(row, 0);
    EXPECT_GE(list->viewport()->height(), 9 * row);
    auto* types = form_->CheckListBox_FileType;
    // The type list may be at most two rows plus its frame and 4 pixels of slack, yet must still
    // show both rows.
    EXPECT_LE(types->height(), 2 * types->sizeHintForRow(0) + 2 * types->frameWidth() + 4);
    EXPECT_GE(types->viewport()->height(), 2 * types->sizeHintForRow(0));
    const int before = list->viewport()->height();
    // Ten more rows of window height must all go to the result list.
    form_->resize(form_->width(), form_->height() + 10 * row);
    QApplication::processEvents();
    EXPECT_GE(list->viewport()->height(), before + 10 * row);

    for (const QLocale& locale : {QLocale(), QLocale(QLocale::Chinese, QLocale::China)}) {
        SCOPED_TRACE(locale.name().toStdString());
        // The default locale decides the date formats. It is set to the system locale again at the
        // end so later tests format as usual.
        QLocale::setDefault(locale);
        // Lists again in the new locale. The wait ends only when the first row's begin time
        // matches one of that locale's short-format texts.
        form_->ChannelTypeTime_Change();
        // Listed again in that locale's formats.
        QStringList begins;
        for (int i = 0; i < 20; ++i) begins << locale.toString(QDateTime(QDate(2026, 1, 4), QTime(10, 10 + i)), QLocale::ShortFormat);
        ASSERT_TRUE(processUntil([&] {
            return list->topLevelItemCount() == 20 && begins.contains(list->topLevelItem(0)->text(1));
        }));
        const QFontMetrics metrics(list->font());
        for (int c = 0; c < list->columnCount(); ++c) {
            int widest = metrics.horizontalAdvance(list->headerItem()->text(c));
            for (int r = 0; r < list->topLevelItemCount(); ++r)
                widest = std::max(widest, metrics.horizontalAdvance(list->topLevelItem(r)->text(c)));
            // Each column must be strictly wider than its widest text, header included, so no time
            // is cut off.
            EXPECT_GT(list->columnWidth(c), widest) << c;
        }
        if (locale.language() == QLocale::Chinese) {
            auto* header = list->header();
            // In the Chinese formats, column 2's right edge must lie within the viewport, keeping
            // the channel and both times in view without scrolling.
            EXPECT_LE(header->sectionViewportPosition(2) + header->sectionSize(2), list->viewport()->width());
        }
    }
    QLocale::setDefault(QLocale::system());
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Unless a platform is already chosen, the window runs offscreen. This must be set before
    // QApplication is constructed, which happens after gtest has taken its own flags.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
