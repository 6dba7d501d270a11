// The server management windows offscreen against the simulated recording
// server's UDP port: the address list and its ports from the address book,
// the requests as the server decodes them, the answers listed, the wait
// (window disabled, timer running) and its end by the answer or the timer.
#include "remote_forms.h"
#include "net_set_form.h"

#include "event_loop.h"

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QMouseEvent>
#include <QTimeEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "platform/screen_keyboard.h"

#include "arithmetic.h"
#include "hostile_udp_peer.h"
#include "net_client_set.h"
#include "recserver_process.h"
#include "test_env.h"

using namespace control;
using control::testing::requestField;

namespace {

// The texts of a list's first rows, column by column.
template <std::size_t N>
void ExpectRows(const QTreeWidget& list, const std::vector<std::array<const char*, N>>& want) {
    // Only the first want.size() rows are compared and any rows after them pass unchecked, so a
    // caller that needs an exact row count asserts it separately.
    ASSERT_GE(list.topLevelItemCount(), int(want.size()));
    for (int r = 0; r < int(want.size()); ++r)
        for (int c = 0; c < int(N); ++c)
            EXPECT_EQ(list.topLevelItem(r)->text(c).toStdString(), want[r][c]) << r << "," << c;
}

// Every test gets its own registry, a simulated recording server with three channels named A, B
// and C, and an address book of four groups. The client set and the UDP client are built only
// after that book is written.
class RemoteWindows : public control::testing::ControlEnv {
protected:
    void SetUp() override {
        ControlEnv::SetUp();
        // The registry is an SQLite file in the test's own folder, so the settings a window saves
        // stay within this test.
        platform::registry::install(platform::registry::Registry::openFile((dir_ / "registry.sqlite").string()));
        const auto rec = control::testing::WriteTinyRecording(dir_ / "a.MPG");
        // The simulator appends every request it decodes to requests.jsonl, and logged() reads
        // those lines back through server_->requests().
        server_ = std::make_unique<sim::RecServer>(std::vector<std::string>{rec}, (dir_ / "requests.jsonl").string(),
                                                   std::vector<std::string>{"--channels", "3", "--names", "A,B,C"});
        // If the simulator failed to start, SetUp stops here, because every later step needs its
        // UDP port.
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
            // Slot 14 is the one the windows show as the UDP message port; the stored-port test
            // writes 70000 into it and the port box then shows 70000.
            g.Ports.Entries[14] = port;
            // Ids start at 1 and follow the order of the list, so g1 is the first group.
            g.Id = id++;
            groups.push_back(g);
        }
        // A zero result means the book was written; the set created on the next line is the one
        // the windows read their addresses from.
        ASSERT_EQ(TNetClientSet::WriteAddressBook({}, groups), 0);
        set_ = std::make_unique<TNetClientSet>();
        client_ = std::make_unique<TUDPMessageClient>();
    }
    // Objects are released in the reverse order of SetUp: the client, then the set, then the
    // server. The windows are locals of the test body, so they are gone before this runs.
    void TearDown() override {
        client_.reset();
        set_.reset();
        server_.reset();
        ControlEnv::TearDown();
    }
    // Shows a window with its messages recorded, the first address picked
    // and the simulator's user typed into its two boxes.
    template <class Window>
    std::unique_ptr<Window> opened(std::unique_ptr<Window> w, QLineEdit* Window::*user, QLineEdit* Window::*password) {
        // Messages are collected in messages_ instead of being shown, so a test can compare the
        // exact texts and their order.
        w->ShowMessage = [this](const QString& m) { messages_.push_back(m); };
        w->show();
        // The address-change handler is called directly, so the port box follows the first listed
        // address before the test edits anything.
        w->cb_MainAddrChange();
        ((*w).*user)->setText(QStringLiteral("admin"));
        ((*w).*password)->setText(QStringLiteral("s3cret-pw"));
        // The member pointers let one helper fill the user and password boxes of all three window
        // types, whose member names differ (the work log uses ED_UserName).
        return w;
    }
    // The disk window gets the shared client and set, so its requests leave through the same UDP
    // client as those of the other windows.
    std::unique_ptr<TRemoteDiskViewForm> diskWindow() {
        return opened(std::make_unique<TRemoteDiskViewForm>(*client_, *set_), &TRemoteDiskViewForm::ed_UserName,
                      &TRemoteDiskViewForm::ed_Password);
    }
    std::unique_ptr<TRemoteCtrlForm> ctrlWindow() {
        return opened(std::make_unique<TRemoteCtrlForm>(*client_, *set_, "192.168.7.8"), &TRemoteCtrlForm::ed_UserName,
                      &TRemoteCtrlForm::ed_Password);
    }
    // Logs in and waits for the channel list.
    void logIn(TRemoteCtrlForm& w) {
        // The click disables the window at once. processUntil then runs the event loop until the
        // channel-list answer enables it again, and the assertion fails if that never happens.
        w.sb_ConnectClick();
        ASSERT_FALSE(w.isEnabled());
        ASSERT_TRUE(processUntil([&] { return w.isEnabled(); }));
    }
    std::unique_ptr<TRemoteWorkLogForm> logWindow() {
        auto w = opened(std::make_unique<TRemoteWorkLogForm>(*client_, *set_), &TRemoteWorkLogForm::ED_UserName,
                        &TRemoteWorkLogForm::ED_Password);
        // Work-log requests carry this date; the page request is expected to send it as
        // 2026-05-01.
        w->dtp_LogTime->setDate(QDate(2026, 5, 1));
        return w;
    }
    // Returns the page field of every work-log request in the order sent. The count query carries
    // -1, and page queries carry a zero-based page number.
    std::vector<std::string> pagesAsked() {
        std::vector<std::string> out;
        for (const auto& line : logged("worklog")) out.push_back(requestField(line, "page"));
        return out;
    }
    // Keeps only the UDP requests of one kind. The simulator's log holds requests from every
    // earlier step of the test, so callers compare counts or take a count before and after.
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

// The address list comes from the groups with duplicates and empty addresses removed, and typing
// an address looks up that address's port.
TEST_F(RemoteWindows, AddressListHoldsEachServerOnceAndTheTypedAddressPicksItsPort) {
    auto w = diskWindow();
    ASSERT_EQ(w->cb_MainAddr->count(), 2);
    EXPECT_EQ(w->cb_MainAddr->itemText(0), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(w->cb_MainAddr->itemText(1), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(w->se_UDPMessageServerPort->value(), server_->udp);  // the first group of that address
    w->cb_MainAddr->setEditText(QStringLiteral("10.0.0.9"));
    EXPECT_EQ(w->se_UDPMessageServerPort->value(), 41000);
    // An address that is in no group falls back to kDefaultUDPMessagePort.
    w->cb_MainAddr->setEditText(QStringLiteral("10.0.0.10"));
    EXPECT_EQ(w->se_UDPMessageServerPort->value(), kDefaultUDPMessagePort);
    EXPECT_EQ(w->se_UDPMessageServerPort->maximum(), 65535);
    // A request waits 5000 ms for its answer before the timer ends the wait.
    EXPECT_EQ(w->tm_ConnectTimer->interval(), 5000);
}

// The simulator answers with drives B to Z. Only drives C to Z are listed, and a drive with zero
// capacity is skipped, so B and F are missing from the rows.
TEST_F(RemoteWindows, DiskAnswerListsDrivesCToZWithShareHalvesToEven) {
    server_->scenario(R"({"udp": [{"kind": "disk", "drives": )"
                      R"({"B": [100, 50], "C": [1000, 250], "D": [8, 1], "E": [8, 3], "F": [0, 0], "Z": [200, 1]}}]})");
    auto w = diskWindow();
    // Right after the click, before any event has run, the window is disabled and the timer is
    // running.
    w->sp_ConnectClick();
    EXPECT_FALSE(w->isEnabled());
    EXPECT_TRUE(w->tm_ConnectTimer->isActive());
    // The wait ends when the answer's rows are listed: the window is enabled again, the timer is
    // stopped and Waiting() is false.
    ASSERT_TRUE(processUntil([&] { return w->ListView->topLevelItemCount() > 0; }));
    EXPECT_TRUE(w->isEnabled());
    EXPECT_FALSE(w->tm_ConnectTimer->isActive());
    EXPECT_FALSE(w->Waiting());
    // The share is free/capacity×100, rounded half to even: 250/1000 gives 25, 1/8 gives 12.5 and
    // 12, 3/8 gives 37.5 and 38, and 1/200 gives 0.5 and 0.
    const std::vector<std::array<const char*, 4>> want = {
        {"C:\\", "1000", "250, 25%比例", "2 小时/通道"},
        {"D:\\", "8", "1, 12%比例", "0 小时/通道"},   // 12.5 to the even 12
        {"E:\\", "8", "3, 38%比例", "0 小时/通道"},   // 37.5 to the even 38
        {"Z:\\", "200", "1, 0%比例", "0 小时/通道"},  // 0.5 to the even 0
    };
    ASSERT_EQ(w->ListView->topLevelItemCount(), int(want.size()));
    ExpectRows(*w->ListView, want);
    const auto sent = logged("disk");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(requestField(sent[0], "command"), "ViewDiskInfo");
    EXPECT_EQ(requestField(sent[0], "user"), "admin");
    // password_ok is the simulator's own check of the password the request carried.
    EXPECT_EQ(requestField(sent[0], "password_ok"), "true");
    EXPECT_TRUE(messages_.empty());
}

// An empty address sends nothing and shows nothing. A name under the reserved .invalid domain
// never resolves, so the failure is shown during the click itself and no wait begins.
TEST_F(RemoteWindows, DiskEmptyAddressSendsNothingAndUnknownHostFailsAtOnce) {
    auto w = diskWindow();
    w->cb_MainAddr->setEditText(QString());
    w->sp_ConnectClick();
    // The window never became disabled and no timer was started, so there is no wait for the timer
    // to end.
    EXPECT_TRUE(w->isEnabled());
    EXPECT_FALSE(w->tm_ConnectTimer->isActive());
    EXPECT_TRUE(messages_.empty());
    w->cb_MainAddr->setEditText(QStringLiteral("no-such-host.invalid"));
    w->sp_ConnectClick();
    EXPECT_TRUE(w->isEnabled());
    EXPECT_FALSE(w->tm_ConnectTimer->isActive());
    EXPECT_EQ(messages_, std::vector<QString>{QStringLiteral("连接失败！")});
    // Neither click reached the simulator.
    EXPECT_TRUE(logged("disk").empty());
}

// Before log-in, all system buttons, all channel buttons and the date picker are disabled; a
// successful log-in enables them.
TEST_F(RemoteWindows, CtrlLogInListsTheNamesAndEnablesAllButThePreviewCommands) {
    auto w = ctrlWindow();
    for (auto* b : w->SystemButtons) EXPECT_FALSE(b->isEnabled());
    for (auto* b : w->ChannelButtons) EXPECT_FALSE(b->isEnabled());
    EXPECT_FALSE(w->dtp_Date->isEnabled());
    logIn(*w);
    // The three rows match the simulator's --channels 3 and --names A,B,C: column 0 holds the
    // 1-based number, column 1 holds the name, and each row starts unchecked.
    ASSERT_EQ(w->lv_Channel->topLevelItemCount(), 3);
    const char* names[] = {"A", "B", "C"};
    for (int r = 0; r < 3; ++r) {
        const auto* row = w->lv_Channel->topLevelItem(r);
        EXPECT_EQ(row->text(0), QString::number(r + 1));
        EXPECT_EQ(row->text(1).toStdString(), names[r]);
        EXPECT_EQ(row->checkState(0), Qt::Unchecked);
    }
    for (auto* b : w->SystemButtons) EXPECT_TRUE(b->isEnabled());
    // Of the six channel buttons, only the first four are enabled after log-in.
    for (int c = 0; c < 6; ++c) EXPECT_EQ(w->ChannelButtons[c]->isEnabled(), c < 4) << c;
    EXPECT_TRUE(w->dtp_Date->isEnabled() && w->dtp_Time->isEnabled());
    // System buttons 2 and 6 are enabled like the others but hidden.
    EXPECT_TRUE(w->SystemButtons[2]->isHidden() && w->SystemButtons[6]->isHidden());
    const auto sent = logged("login");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(requestField(sent[0], "command"), "RemoteCtrlConnect");
    EXPECT_EQ(requestField(sent[0], "password_ok"), "true");

    // Select all, then clear all.
    w->sb_SelectChannelAllClick();
    // The first click checks every row and switches the button to its clear-all label; the second
    // click unchecks them all and restores the label.
    EXPECT_EQ(w->sb_SelectChannelAll->text(), QStringLiteral("全清"));
    for (int r = 0; r < 3; ++r) EXPECT_EQ(w->lv_Channel->topLevelItem(r)->checkState(0), Qt::Checked);
    w->sb_SelectChannelAllClick();
    EXPECT_EQ(w->sb_SelectChannelAll->text(), QStringLiteral("全选"));
    for (int r = 0; r < 3; ++r) EXPECT_EQ(w->lv_Channel->topLevelItem(r)->checkState(0), Qt::Unchecked);
}

TEST_F(RemoteWindows, CtrlChannelCommandSendsTheCheckedRows) {
    auto w = ctrlWindow();
    logIn(*w);
    // With no row checked, the command shows its choose-a-channel message instead of going out.
    w->ChannelCommandClick(0);
    EXPECT_EQ(messages_, std::vector<QString>{QStringLiteral("请选择通道。")});
    w->lv_Channel->topLevelItem(0)->setCheckState(0, Qt::Checked);
    w->lv_Channel->topLevelItem(2)->setCheckState(0, Qt::Checked);
    w->ChannelCommandClick(2);
    // The success text appears as soon as the command is sent, without waiting for an answer,
    // because channel commands ask for none.
    EXPECT_EQ(messages_.back(), QStringLiteral("控制已成功提交！"));
    ASSERT_TRUE(processUntil([&] { return logged("channels").size() == 1; }));
    const auto line = logged("channels")[0];
    // With rows 1 and 3 checked, the channel field holds 49 flags: 1, 0, 1 followed by 46 zeros.
    std::string want = "[1, 0, 1";
    for (int i = 0; i < 46; ++i) want += ", 0";
    want += "]";
    EXPECT_NE(line.find("\"channels\": " + want), std::string::npos) << line;
    // The command code sent is the index passed to ChannelCommandClick.
    EXPECT_EQ(requestField(line, "code"), "2");
    EXPECT_EQ(requestField(line, "local_ip"), "192.168.7.8");
    EXPECT_EQ(requestField(line, "password_ok"), "true");
}

TEST_F(RemoteWindows, CtrlSetTimeSendsThePickedDateAndTime) {
    auto w = ctrlWindow();
    logIn(*w);
    w->dtp_Date->setDate(QDate(2026, 3, 4));
    w->dtp_Time->setTime(QTime(5, 6, 7));
    // Command 3 sends the picked date and time; command 4 is checked only against today's date.
    w->SystemCommandClick(3);
    w->SystemCommandClick(4);
    EXPECT_EQ(messages_, (std::vector<QString>{QStringLiteral("控制已成功提交！"), QStringLiteral("控制已成功提交！")}));
    ASSERT_TRUE(processUntil([&] { return logged("system").size() == 2; }));
    const auto sent = logged("system");
    // 2026-03-04 is day 46085 after 1899-12-30.
    EXPECT_NEAR(std::stod(requestField(sent[0], "when")), 46085 + (5 * 3600 + 6 * 60 + 7) / 86400.0, 1e-9);
    EXPECT_EQ(requestField(sent[0], "code"), "3");
    EXPECT_EQ(requestField(sent[0], "local_ip"), "192.168.7.8");
    // padding_zero is the simulator's report that the request's unused bytes were zero.
    EXPECT_EQ(requestField(sent[0], "padding_zero"), "true");
    EXPECT_EQ(requestField(sent[1], "code"), "4");
    // now is the whole-day count of today with no fraction. Command 4's time must be at least
    // this, which a time from earlier days would fail.
    const double now = QDate(1899, 12, 30).daysTo(QDate::currentDate());
    EXPECT_GE(std::stod(requestField(sent[1], "when")), now);
}

// A stored message port that is no UDP port shows as stored, and every
// request to it fails with the window's failure instead of leaving for
// another port.
TEST_F(RemoteWindows, AStoredPortBeyond65535ShowsAsStoredAndItsRequestsFail) {
    auto ctrl = ctrlWindow();
    // Logging in while the port is still good fills the channel list, so the failures below come
    // from the port and not from an empty window.
    logIn(*ctrl);  // at the simulator's real port
    ASSERT_EQ(ctrl->lv_Channel->topLevelItemCount(), 3);
    // The set's group is changed in memory to a port above 65535, the spin box's maximum.
    set_->GroupInfos[0].Ports.Entries[14] = 70000;
    auto disk = diskWindow();
    auto log = logWindow();
    for (TRemoteWindow* w : std::initializer_list<TRemoteWindow*>{ctrl.get(), disk.get(), log.get()}) {
        w->cb_MainAddrChange();
        // Each window re-reads the address and shows the stored 70000 as it is, not clipped to
        // 65535.
        EXPECT_EQ(w->se_UDPMessageServerPort->text(), QStringLiteral("70000"));
    }
    disk->sp_ConnectClick();
    EXPECT_TRUE(disk->isEnabled());
    // The disk window stays enabled and shows one failure message, with no wait.
    EXPECT_EQ(messages_, std::vector<QString>{QStringLiteral("连接失败！")});
    messages_.clear();
    log->sp_ConnectClick();
    EXPECT_TRUE(log->isEnabled());
    // The work log fails silently: it shows no message and only sets TimedOut.
    EXPECT_TRUE(log->TimedOut);
    EXPECT_TRUE(messages_.empty());
    ctrl->SystemCommandClick(1);
    ctrl->lv_Channel->topLevelItem(0)->setCheckState(0, Qt::Checked);
    ctrl->ChannelCommandClick(0);
    // The system command and the channel command each show one failure message.
    EXPECT_EQ(messages_, (std::vector<QString>{QStringLiteral("连接失败！"), QStringLiteral("连接失败！")}));
    messages_.clear();
    ctrl->sb_ConnectClick();
    EXPECT_TRUE(ctrl->isEnabled());
    // A new log-in click to the bad port fails the same way.
    EXPECT_EQ(messages_, std::vector<QString>{QStringLiteral("连接失败！")});
    for (const char* kind : {"disk", "worklog", "system", "channels"}) EXPECT_TRUE(logged(kind).empty()) << kind;
    // Of all the requests in this test, only the first log-in reached the simulator.
    EXPECT_EQ(logged("login").size(), 1u);

    // A typed port replaces the stored one and the request leaves again.
    disk->se_UDPMessageServerPort->setValue(server_->udp);
    EXPECT_EQ(disk->se_UDPMessageServerPort->text(), QString::number(server_->udp));
    EXPECT_EQ(disk->se_UDPMessageServerPort->minimum(), 1);
    disk->sp_ConnectClick();
    ASSERT_TRUE(processUntil([&] { return disk->isEnabled() && disk->ListView->topLevelItemCount() > 0; }));
    EXPECT_EQ(logged("disk").size(), 1u);
}

// Each window's request met by silence: the window waits, disabled, until
// its timer runs out, and then says what it says of a failed connection.
TEST_F(RemoteWindows, SilenceKeepsEachWindowWaitingUntilTheTimerEndsIt) {
    const QString failed = QStringLiteral("连接失败！");
    // Each case names the request kind the simulator will not answer, the window that sends it,
    // the messages expected when the timer ends, and a check of what the window shows afterwards.
    struct Case {
        const char* kind;  // the request the server leaves unanswered
        std::function<std::unique_ptr<TRemoteWindow>()> connect;  // opens the window and clicks connect
        std::vector<QString> messages;                             // what the timer's end says
        std::function<void(TRemoteWindow&)> after;                 // what else the window shows then
    };
    // Opens a window and clicks its connect button.
    const auto connecting = [](auto open, auto click) {
        // The returned factory opens the window and calls its connect slot through a member
        // pointer, since each window type names that slot differently.
        return [open, click]() -> std::unique_ptr<TRemoteWindow> {
            auto w = open();
            ((*w).*click)();
            return w;
        };
    };
    // The disk and log-in cases end in the failure message; the work-log case ends silently, with
    // TimedOut set and the status bar cleared of its connecting text.
    const std::vector<Case> cases = {
        {"disk", connecting([&] { return diskWindow(); }, &TRemoteDiskViewForm::sp_ConnectClick), {failed},
         [](TRemoteWindow& w) { EXPECT_EQ(static_cast<TRemoteDiskViewForm&>(w).ListView->topLevelItemCount(), 0); }},
        {"login", connecting([&] { return ctrlWindow(); }, &TRemoteCtrlForm::sb_ConnectClick), {failed},
         [](TRemoteWindow& w) { EXPECT_FALSE(static_cast<TRemoteCtrlForm&>(w).SystemButtons[0]->isEnabled()); }},
        {"worklog", connecting([&] { return logWindow(); }, &TRemoteWorkLogForm::sp_ConnectClick), {},
         [](TRemoteWindow& w) {
             const auto& log = static_cast<TRemoteWorkLogForm&>(w);
             EXPECT_TRUE(log.TimedOut);
             EXPECT_EQ(log.StatusBar->text(), QString());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // The silence scenario is set again for each case, so only that case's request kind goes
        // unanswered.
        server_->scenario(std::string(R"({"udp": [{"kind": ")") + c.kind + R"(", "fault": "silence"}]})");
        messages_.clear();
        const auto w = c.connect();
        // Waiting until the simulator has logged the request makes sure it was really sent before
        // the wait is ended by hand.
        ASSERT_TRUE(processUntil([&] { return logged(c.kind).size() == 1; }));
        EXPECT_FALSE(w->isEnabled());
        ASSERT_TRUE(w->tm_ConnectTimer->isActive());
        // Calling the timer's slot directly stands for the 5 s running out, without making the
        // test wait.
        w->tm_ConnectTimerTimer();  // the timer running out
        EXPECT_TRUE(w->isEnabled());
        EXPECT_FALSE(w->tm_ConnectTimer->isActive());
        EXPECT_EQ(messages_, c.messages);
        c.after(*w);
    }
}

TEST_F(RemoteWindows, CtrlCommandsToAHostThatStopsResolvingSayConnectionFailed) {
    auto w = ctrlWindow();
    logIn(*w);
    // Host is replaced after log-in, and each later command resolves it again; both commands below
    // then fail with the failure message.
    w->Host = "no-such-host.invalid";  // the server's name stops resolving
    w->SystemCommandClick(1);
    w->lv_Channel->topLevelItem(1)->setCheckState(0, Qt::Checked);
    w->ChannelCommandClick(1);
    EXPECT_EQ(messages_, (std::vector<QString>{QStringLiteral("连接失败！"), QStringLiteral("连接失败！")}));
}

// Pages hold 500 records: 1000 records give 2 pages, 1001 give 3, and 0 gives none.
TEST_F(RemoteWindows, WorkLogCountsGivePagesAndTheFirstPageIsListed) {
    struct Case {
        int count;
        std::vector<const char*> pages;
    };
    // The page label shows the number right-aligned in three places, so page 1 is padded with
    // spaces and page 999 is not.
    const Case cases[] = {{1000, {"第   1 页", "第   2 页"}}, {1001, {"第   1 页", "第   2 页", "第   3 页"}}, {0, {}}};
    for (const auto& c : cases) {
        server_->scenario(R"({"udp": [{"kind": "worklog", "count": )" + std::to_string(c.count) + "}]}");
        // The simulator keeps its log across the cases, so each case counts only the requests
        // added after before.
        const auto before = logged("worklog").size();
        auto w = logWindow();
        w->sp_ConnectClick();
        // The status bar shows the connecting text right after the click.
        EXPECT_EQ(w->StatusBar->text(), QStringLiteral("正在连接中，请稍候！"));
        if (c.pages.empty()) {
            // With a count of zero, no page request follows the count query; the test waits only
            // for the count query to be logged.
            ASSERT_TRUE(processUntil([&] { return logged("worklog").size() == before + 1; }));
            // No page to ask for: the wait ends by the timer, silently.
            EXPECT_FALSE(w->isEnabled());
            w->tm_ConnectTimerTimer();
            EXPECT_TRUE(w->isEnabled());
            EXPECT_TRUE(w->TimedOut);
            EXPECT_EQ(w->cb_PageNum->count(), 0);
            EXPECT_EQ(logged("worklog").size(), before + 1);
            continue;
        }
        ASSERT_TRUE(processUntil([&] { return w->isEnabled(); })) << c.count;
        ASSERT_EQ(w->cb_PageNum->count(), int(c.pages.size()));
        for (int i = 0; i < int(c.pages.size()); ++i) EXPECT_EQ(w->cb_PageNum->itemText(i).toStdString(), c.pages[i]);
        // The first page lists 500 rows for both 1000 and 1001 records.
        EXPECT_EQ(w->lv_LogRecordList->topLevelItemCount(), 500);
        EXPECT_EQ(w->StatusBar->text(), QString());
        const auto asked = logged("worklog");
        ASSERT_EQ(asked.size(), before + 2);
        // Each connect sends the count query (page -1) first, then asks for page 0 with the picked
        // date.
        EXPECT_EQ(requestField(asked[before], "page"), "-1");
        EXPECT_EQ(requestField(asked[before + 1], "page"), "0");
        EXPECT_EQ(requestField(asked[before + 1], "date"), "2026-05-01");
        EXPECT_EQ(requestField(asked[before + 1], "password_ok"), "true");
    }
    EXPECT_TRUE(messages_.empty());
}

TEST_F(RemoteWindows, WorkLogPageRowsAndPageButtons) {
    auto w = logWindow();
    w->sp_ConnectClick();  // the simulated day has 3 records
    ASSERT_TRUE(processUntil([&] { return w->isEnabled(); }));
    // The default simulated day has three records, so there is one page.
    ASSERT_EQ(w->lv_LogRecordList->topLevelItemCount(), 3);
    const std::vector<std::array<const char*, 9>> want = {
        {"1", "00:00:00", "启动系统", "admin", "", "1", "0", "", "192.168.0.1"},
        {"2", "00:00:01", "登录系统", "admin", "2", "2", "0", "", "192.168.0.2"},
    };
    ExpectRows(*w->lv_LogRecordList, want);
    // With a single page, every page button is disabled.
    for (auto* b : w->PageButtons) EXPECT_FALSE(b->isEnabled());

    // 1600 records need ceil(1600/500) = 4 pages.
    server_->scenario(R"({"udp": [{"kind": "worklog", "count": 1600}]})");
    w->sp_ConnectClick();
    ASSERT_TRUE(processUntil([&] { return w->isEnabled() && w->lv_LogRecordList->topLevelItemCount() > 0; }));
    ASSERT_EQ(w->cb_PageNum->count(), 4);
    const auto states = [&] {
        std::vector<bool> on;
        for (auto* b : w->PageButtons) on.push_back(b->isEnabled());
        return on;
    };
    // On the first page, the first two page buttons are disabled and the last two are enabled.
    EXPECT_EQ(states(), (std::vector<bool>{false, false, true, true}));
    // Button 3 jumps to the last page (index 3), and button 1 then steps back one page, to index
    // 2. The page requests logged are -1, 0 for each connect, then 3, 2 and 0.
    w->tb_ForeClick(3);
    EXPECT_EQ(w->cb_PageNum->currentIndex(), 3);
    EXPECT_EQ(states(), (std::vector<bool>{true, true, false, false}));
    w->tb_ForeClick(1);
    EXPECT_EQ(states(), (std::vector<bool>{true, true, true, true}));
    w->tb_ForeClick(0);
    EXPECT_EQ(w->cb_PageNum->currentIndex(), 0);
    ASSERT_TRUE(processUntil([&] { return pagesAsked().size() == 7; }));
    EXPECT_EQ(pagesAsked(), (std::vector<std::string>{"-1", "0", "-1", "0", "3", "2", "0"}));
}

// A record count from the network builds at most 999 pages (the page box
// shows three digits), and the longest page text fits the box.
TEST_F(RemoteWindows, WorkLogHugeCountsAreBoundedAndThePageTextFits) {
    // 499501 records would need ceil(499501/500) = 1000 pages; both this count and 2147483647 are
    // cut to kMaxWorkLogPages.
    for (const long long count : {499501LL, 2147483647LL}) {
        server_->scenario(R"({"udp": [{"kind": "worklog", "count": )" + std::to_string(count) + "}]}");
        auto w = logWindow();
        w->sp_ConnectClick();
        ASSERT_TRUE(processUntil([&] { return w->isEnabled() && w->lv_LogRecordList->topLevelItemCount() > 0; }))
            << count;
        ASSERT_EQ(w->cb_PageNum->count(), kMaxWorkLogPages) << count;
        EXPECT_EQ(w->cb_PageNum->itemText(kMaxWorkLogPages - 1), QStringLiteral("第 999 页"));
        // The last-page button asks for zero-based page 998, whose label is 999.
        w->tb_ForeClick(3);
        ASSERT_TRUE(processUntil([&] { return pagesAsked().back() == "998"; }));
        // The text field of the box holds "第 999 页" whole.
        QApplication::processEvents();
        w->cb_PageNum->setCurrentIndex(kMaxWorkLogPages - 1);
        // The edit field's rect is taken from the style, as the combo box draws it, and must be at
        // least as wide as the longest label's advance.
        QStyleOptionComboBox option;
        option.initFrom(w->cb_PageNum);
        option.editable = w->cb_PageNum->isEditable();
        const QRect field = w->cb_PageNum->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                                   QStyle::SC_ComboBoxEditField, w->cb_PageNum);
        EXPECT_GE(field.width(), w->cb_PageNum->fontMetrics().horizontalAdvance(w->cb_PageNum->currentText()));
    }
}

// Each window places its keyboard image where it overlaps nothing else.
TEST_F(RemoteWindows, FloodsOfAnswersStayBoundedAndTheWindowsStillAnswerClicks) {
    // A peer on the server's address floods each request with copies of its
    // answer while the user-interface thread is busy (the test holds it):
    // each window queues what its request asked for, lists one answer's
    // worth, and takes the next click's answer as before.
    control::testing::HostileUdpPeer peer;
    // Each flood sends 2000 copies of the same answer.
    const int n = 2000;
    // Counts the lines in the debug log that report answers dropped beyond a window's request. The
    // test expects one such line per request, however many copies arrive.
    const auto countLines = [&](const std::string& window) {
        const std::string log = debugLog(), line = "beyond the request of the " + window + " window dropped";
        int lines = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
        return lines;
    };

    TDiskInfoAnswer disks;
    // All 26 drives report 1000 capacity with 250 free, but only the 24 from C to Z are listed.
    for (int d = 0; d < 26; ++d) {
        disks.Capacity[d] = 1000;
        disks.Free[d] = 250;
    }
    auto disk = diskWindow();
    // The port box now points at the peer, so this window's requests go to the peer instead of the
    // simulator.
    disk->se_UDPMessageServerPort->setValue(peer.Port());
    for (int click = 1; click <= 2; ++click) {
        disk->sp_ConnectClick();
        // peer.Request() returns the last datagram the peer received; its size identifies which
        // request was sent.
        ASSERT_EQ(peer.Request().size(), sizeof(TDiskInfoQuery));
        peer.Flood(*client_, control::testing::BytesOf(disks), n);
        // Out of 2000 copies only one answer stays queued, and the queued bytes equal one answer's
        // size.
        EXPECT_EQ(disk->PendingAnswers(), 1u);
        EXPECT_EQ(disk->PendingAnswerBytes(), sizeof disks);
        // Once the event loop runs, that single answer is consumed and the window is enabled
        // again.
        ASSERT_TRUE(processUntil([&] { return disk->isEnabled() && disk->PendingAnswers() == 0; }));
        EXPECT_EQ(disk->ListView->topLevelItemCount(), 24);  // C to Z, once
        EXPECT_EQ(countLines("disk"), click);
    }

    TRemoteCtrlAnswer names;
    // 49 channels with the same name; the list then shows 49 rows.
    names.ChannelCount = 49;
    for (auto& name : names.ChannelNames) name.assign("cam");
    auto ctrl = ctrlWindow();
    ctrl->se_UDPMessageServerPort->setValue(peer.Port());
    for (int click = 1; click <= 2; ++click) {
        ctrl->sb_ConnectClick();
        ASSERT_EQ(peer.Request().size(), sizeof(TRemoteCtrlLogin));
        peer.Flood(*client_, control::testing::BytesOf(names), n);
        EXPECT_EQ(ctrl->PendingAnswers(), 1u);
        ASSERT_TRUE(processUntil([&] { return ctrl->isEnabled() && ctrl->PendingAnswers() == 0; }));
        EXPECT_EQ(ctrl->lv_Channel->topLevelItemCount(), 49);
        EXPECT_EQ(countLines("remote-control"), click);
    }
    // The commands ask for nothing: a log-in answer after one is dropped.
    ctrl->lv_Channel->topLevelItem(0)->setCheckState(0, Qt::Checked);
    // A channel command expects no answer, so the log-in answer that arrives after it is not
    // queued and is logged as a third drop.
    ctrl->ChannelCommandClick(0);
    ASSERT_EQ(peer.Request().size(), sizeof(TRemoteChannelCommand));
    peer.Flood(*client_, control::testing::BytesOf(names), 1);
    EXPECT_EQ(ctrl->PendingAnswers(), 0u);
    EXPECT_EQ(countLines("remote-control"), 3);

    // The work log: floods of counts and events for the count query, then of
    // events, pages and ends for the page query it makes.
    TWorkLogCountAnswer count;
    // A count of 1000 records gives 2 pages, which is what the page box is waited for below.
    count.RecordCount = 1000;
    TWorkLogLiveRecord live, end;
    live.Kind = 12;
    // Kind 12 is an ordinary live event; kWorkLogEnd is the end record.
    end.Kind = kWorkLogEnd;
    TWorkLogPage page;
    page.RecordCount = 500;
    for (auto& r : page.Records) {
        r.TimeText.assign("2026-05-01 10:00:00");
        r.KindText.assign("1");
        r.SubChannelText.assign("0");
        r.MainChannelText.assign("0");
    }
    auto log = logWindow();
    log->se_UDPMessageServerPort->setValue(peer.Port());
    log->sp_ConnectClick();
    // The floods take what time the machine gives them: the 5-s wait, whose
    // end would stop the listing of events, is not what is tested here.
    log->tm_ConnectTimer->stop();
    auto query = peer.Request();
    ASSERT_EQ(query.size(), sizeof(TWorkLogQuery));
    // After both floods, one count answer and kMaxPageRecords live events are queued; events
    // beyond one page's worth are dropped.
    peer.Flood(*client_, control::testing::BytesOf(count), n);
    peer.Flood(*client_, control::testing::BytesOf(live), n);
    EXPECT_EQ(log->PendingAnswers(), std::size_t(1 + kMaxPageRecords));
    EXPECT_EQ(log->PendingAnswerBytes(), sizeof count + kMaxPageRecords * sizeof live);
    // The count builds the page box and asks for the first page.
    ASSERT_TRUE(processUntil([&] { return log->cb_PageNum->count() == 2; }));
    query = peer.Request();
    ASSERT_EQ(query.size(), sizeof(TWorkLogQuery));
    EXPECT_EQ(ReadRecord<TWorkLogQuery>(query)->Page, 0);
    peer.Flood(*client_, control::testing::BytesOf(live), n);
    peer.Flood(*client_, control::testing::BytesOf(page), 50);
    peer.Flood(*client_, control::testing::BytesOf(end), n);
    // For the page query, kMaxPageRecords events, one page out of 50 copies and one end record out
    // of 2000 are queued.
    EXPECT_EQ(log->PendingAnswers(), std::size_t(kMaxPageRecords + 2));
    EXPECT_EQ(log->PendingAnswerBytes(), kMaxPageRecords * sizeof live + sizeof page + sizeof end);
    ASSERT_TRUE(processUntil([&] { return log->isEnabled() && log->PendingAnswers() == 0; }));
    // Events first, then the page: one page's worth of rows in all.
    EXPECT_EQ(log->lv_LogRecordList->topLevelItemCount(), kMaxPageRecords);
    // Two drop lines appear, one for the count query and one for the page query.
    EXPECT_EQ(countLines("work-log"), 2);
    // The next page's button still asks, and its answer is listed.
    log->tb_ForeClick(3);
    query = peer.Request();
    ASSERT_EQ(query.size(), sizeof(TWorkLogQuery));
    EXPECT_EQ(ReadRecord<TWorkLogQuery>(query)->Page, 1);
    page.RecordCount = 3;
    peer.Flood(*client_, control::testing::BytesOf(page), 1);
    ASSERT_TRUE(processUntil([&] { return log->lv_LogRecordList->topLevelItemCount() == 3; }));
    // A single answer drops nothing, so the count of drop lines is unchanged.
    EXPECT_EQ(countLines("work-log"), 2);
}

// Each remote window's keyboard image must be visible, non-empty, inside the window, and clear of
// every visible widget that shares its parent.
TEST_F(RemoteWindows, KeyboardImagesOverlapNoOtherControl) {
    auto disk = diskWindow();
    auto ctrl = ctrlWindow();
    auto log = logWindow();
    for (TRemoteWindow* w : std::initializer_list<TRemoteWindow*>{disk.get(), ctrl.get(), log.get()}) {
        // Events are processed first, so showing and laying out are finished before positions are
        // read.
        QApplication::processEvents();
        ASSERT_TRUE(w->im_Keyboor->isVisible()) << w->objectName().toStdString();
        const QRect image(w->im_Keyboor->mapTo(w, QPoint(0, 0)), w->im_Keyboor->size());
        EXPECT_FALSE(image.isEmpty());
        EXPECT_TRUE(w->rect().contains(image)) << w->objectName().toStdString();
        for (auto* other : w->findChildren<QWidget*>()) {
            // Only visible siblings of the image are compared; widgets inside another container
            // are covered by that container's own rectangle.
            if (other == w->im_Keyboor || !other->isVisible() || other->isAncestorOf(w->im_Keyboor) ||
                other->parentWidget() != w->im_Keyboor->parentWidget())
                continue;
            EXPECT_FALSE(image.intersects(QRect(other->mapTo(w, QPoint(0, 0)), other->size())))
                << w->objectName().toStdString() << " overlaps " << other->objectName().toStdString();
        }
    }
}

TEST_F(RemoteWindows, WorkLogPageSkipsUnreadableRecordsAndKindsBeyond78) {
    // Of the six records, only the first and the last are listed. The others are skipped for an
    // unreadable time, a kind of 300, a kind of x, and a third field of 999.
    server_->scenario(R"({"udp": [{"kind": "worklog", "count": 600, "records": [)"
                      R"(["2026-05-01 10:11:12", "5", "3", "-1"], ["not a time", "1", "1", "1"],)"
                      R"(["2026-05-01 10:11:13", "300", "1", "1"], ["2026-05-01 10:11:14", "x", "1", "1"],)"
                      R"(["2026-05-01 10:11:15", "1", "999", "1"], [" 2026-05-01 23:59:59 ", " 77", "-2", "127"]]}]})");
    auto w = logWindow();
    w->sp_ConnectClick();
    ASSERT_TRUE(processUntil([&] { return w->isEnabled() && w->lv_LogRecordList->topLevelItemCount() > 0; }));
    // A count of 600 gives 2 pages.
    EXPECT_EQ(w->cb_PageNum->count(), 2);
    ASSERT_EQ(w->lv_LogRecordList->topLevelItemCount(), 2);
    // The third and fourth fields appear one higher, in columns 5 and 4: 3 shows as 4 and 127 as
    // 128, while -1 and -2 leave their columns empty. The last record's spaces are trimmed.
    const std::vector<std::array<const char*, 9>> want = {
        {"1", "10:11:12", "重启计算机", "op", "", "4", "0", "", "10.1.1.1"},
        {"2", "23:59:59", "发送手机短信失败", "op", "128", "", "0", "", "10.1.1.1"},
    };
    ExpectRows(*w->lv_LogRecordList, want);
}

TEST_F(RemoteWindows, WorkLogPageListsTimesInEveryDesktopForm) {
    // A date alone gives midnight, PM adds 12 hours, a two-digit year is read, and 12 am gives
    // hour 0.
    server_->scenario(R"({"udp": [{"kind": "worklog", "count": 5, "records": [)"
                      R"(["2026-5-1", "0", "-1", "-1"], ["2026/05/01   9:05 PM", "0", "-1", "-1"],)"
                      R"(["26-05-01 7:08", "0", "-1", "-1"], ["2026-05-32 10:00:00", "0", "-1", "-1"],)"
                      R"(["2026-05-01 12:00:01 am", "0", "-1", "-1"]]}]})");
    auto w = logWindow();
    w->sp_ConnectClick();
    ASSERT_TRUE(processUntil([&] { return w->isEnabled() && w->lv_LogRecordList->topLevelItemCount() > 0; }));
    // The 32nd of May is no date: skipped, and the rows are numbered on.
    const std::vector<std::pair<const char*, const char*>> want = {
        {"1", "00:00:00"}, {"2", "21:05:00"}, {"3", "07:08:00"}, {"4", "00:00:01"}};
    ASSERT_EQ(w->lv_LogRecordList->topLevelItemCount(), int(want.size()));
    for (int r = 0; r < int(want.size()); ++r) {
        EXPECT_EQ(w->lv_LogRecordList->topLevelItem(r)->text(0).toStdString(), want[r].first);
        EXPECT_EQ(w->lv_LogRecordList->topLevelItem(r)->text(1).toStdString(), want[r].second);
    }
}

TEST_F(RemoteWindows, WorkLogPrintsItsListAsTextLines) {
    auto w = logWindow();
    // Without a scenario, the simulated day has three records.
    w->sp_ConnectClick();  // the simulated day has 3 records
    ASSERT_TRUE(processUntil([&] { return w->isEnabled() && w->lv_LogRecordList->topLevelItemCount() == 3; }));
    const auto lines = w->PrintLines();
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[1], QStringLiteral(" "));
    EXPECT_EQ(lines[2].toStdString(), "1  00:00:00  启动系统  admin    1  0    192.168.0.1");
    const auto pdf = dir_ / "log.pdf";
    // A set PrintFile makes printing write a PDF to that path.
    w->PrintFile = QString::fromStdString(pdf.string());
    w->bt_PrintClick();
    ASSERT_TRUE(std::filesystem::exists(pdf));
    const auto text = dir_ / "log.txt";
    // The pdftotext tool must be installed; -layout keeps each row's fields on one line, so the
    // texts below can be found.
    ASSERT_EQ(std::system(("pdftotext -layout '" + pdf.string() + "' '" + text.string() + "'").c_str()), 0);
    std::ifstream in(text);
    const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* want : {"00:00:00", "00:00:02", "192.168.0.3", "admin"})
        EXPECT_NE(printed.find(want), std::string::npos) << want << "\n" << printed;
    EXPECT_TRUE(messages_.empty());
    // A printer that cannot start says so, and so does the lack of any
    // printer (this test's print system has none, see main).
    w->PrintFile = QStringLiteral("/nonexistent-folder/x.pdf");
    // A folder that does not exist makes printing fail with its failure message. An empty
    // PrintFile then goes to the default printer, and there is none.
    w->bt_PrintClick();
    w->PrintFile.clear();
    w->bt_PrintClick();
    EXPECT_EQ(messages_, (std::vector<QString>{QStringLiteral("打印失败！"), QStringLiteral("未找到默认打印机，无法打印！")}));
}

TEST_F(RemoteWindows, WorkLogLiveRecordsListKindsUpTo78AndKind156EndsTheWait) {
    // In live mode, kind 79 is not listed, kind 78 is listed with an empty event text, and kind 12
    // is listed with its text.
    server_->scenario(R"({"udp": [{"kind": "worklog", "fault": "live", "kinds": [79, 78, 12]}]})");
    auto w = logWindow();
    w->sp_ConnectClick();
    // The wait ends when the live stream ends, not by the timer, so TimedOut stays false.
    ASSERT_TRUE(processUntil([&] { return w->isEnabled(); }));
    ASSERT_EQ(w->lv_LogRecordList->topLevelItemCount(), 2);
    // Kind 79 was skipped, so the kind-78 record is numbered 1.
    const auto* row = w->lv_LogRecordList->topLevelItem(0);  // kind 78: no text
    EXPECT_EQ(row->text(0), QStringLiteral("1"));
    EXPECT_EQ(row->text(2), QString());
    EXPECT_EQ(row->text(4), QStringLiteral("2"));
    EXPECT_EQ(row->text(5), QStringLiteral("1"));
    EXPECT_EQ(row->text(6), QString());
    EXPECT_EQ(row->text(7), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(row->text(8), QStringLiteral("10.0.0.2"));
    EXPECT_FALSE(row->text(1).isEmpty());
    row = w->lv_LogRecordList->topLevelItem(1);
    EXPECT_EQ(row->text(0), QStringLiteral("2"));
    EXPECT_EQ(row->text(2), QStringLiteral("开始预览"));
    EXPECT_EQ(row->text(6), QStringLiteral("2"));
    EXPECT_FALSE(w->TimedOut);
}

TEST_F(RemoteWindows, WorkLogLiveRecordTimesThatAreNoDateShowNoTime) {
    // None of these four times can be read as a date, but each record is still listed with its
    // event text.
    server_->scenario(
        R"({"udp": [{"kind": "worklog", "fault": "live", "kinds": [12, 12, 12, 12],)"
        R"( "times": ["NaN", "1e300", "-1e300", 2958466.5]}]})");
    auto w = logWindow();
    w->sp_ConnectClick();
    ASSERT_TRUE(processUntil([&] { return w->isEnabled(); }));
    ASSERT_EQ(w->lv_LogRecordList->topLevelItemCount(), 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto* row = w->lv_LogRecordList->topLevelItem(i);
        // A time that is not a date leaves column 1 empty instead of dropping the row.
        EXPECT_EQ(row->text(1), QString());
        EXPECT_EQ(row->text(2), QStringLiteral("开始预览"));
    }
}

TEST_F(RemoteWindows, KeyboardImagesStartTheNamedProgram) {
    const auto script = dir_ / "keyboard.sh";
    // The script writes its first argument into the file named by its second, which shows that the
    // program ran.
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" > \"$2\"\n";
    // The owner gets full permissions, which includes execute, so the script can run.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto disk = diskWindow();
    auto log = logWindow();
    TNetSetForm settings(*set_);
    for (auto* image : {disk->im_Keyboor, log->im_Keyboor, settings.im_Keyboor}) {
        // Each window's mark file is named after that window's objectName, so one image's run
        // cannot satisfy another image's check.
        const auto mark = dir_ / ("started-" + image->window()->objectName().toStdString());
        // The variable holds the whole command line with its arguments, and the image starts it on
        // a mouse release.
        qputenv("DVR_SCREEN_KEYBOARD",
                QString::fromStdString(script.string() + " started \"" + mark.string() + "\"").toUtf8());
        QMouseEvent click(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(image, &click);
        ASSERT_TRUE(processUntil([&] {
            std::ifstream in(mark);
            std::string word;
            return bool(in >> word) && word == "started";
        })) << mark;
    }
    // A program name that is not installed must not be returned; the command falls back to the
    // desktop's keyboard or is empty.
    qputenv("DVR_SCREEN_KEYBOARD", "no-such-keyboard-program");
    // A named program that is not installed falls back to the desktop's, or nothing.
    const auto command = platform::qt::ScreenKeyboardCommand();
    EXPECT_TRUE(command.isEmpty() || !command.first().contains(QStringLiteral("no-such")));
    // The variable is removed so that later tests do not inherit it.
    qunsetenv("DVR_SCREEN_KEYBOARD");
}

// The four windows' password edits show "*", and their keyboard images are
// a picture (drawn in code), not an empty box.
TEST_F(RemoteWindows, PasswordsShowStarsAndKeyboardImagesAreDrawn) {
    auto disk = diskWindow();
    auto ctrl = ctrlWindow();
    auto log = logWindow();
    TNetSetForm settings(*set_);
    // The password edits echo three characters as three stars.
    for (auto* edit : {disk->ed_Password, ctrl->ed_Password, log->ED_Password, settings.edt_Password}) {
        edit->setText(QStringLiteral("ab1"));
        EXPECT_EQ(edit->displayText(), QStringLiteral("***")) << edit->objectName().toStdString();
    }
    for (QLabel* image : {disk->im_Keyboor, ctrl->im_Keyboor, log->im_Keyboor, settings.im_Keyboor}) {
        const QPixmap picture = image->pixmap();
        ASSERT_FALSE(picture.isNull());
        // The picture is 24×24 in device-independent pixels, whatever the screen's scale.
        EXPECT_EQ(picture.deviceIndependentSize().toSize(), QSize(24, 24));
        const QImage bits = picture.toImage();
        // Pixels are sorted into fully transparent, opaque in the text colour, and other opaque;
        // half-transparent edge pixels count toward none of them.
        int clear = 0, ink = 0, paper = 0;
        const QColor text = image->palette().color(QPalette::WindowText);
        for (int y = 0; y < bits.height(); ++y)
            for (int x = 0; x < bits.width(); ++x) {
                const QColor c = bits.pixelColor(x, y);
                if (c.alpha() == 0) ++clear;
                else if (c.alpha() == 255 && c.rgb() == text.rgb()) ++ink;
                else if (c.alpha() == 255) ++paper;
            }
        // Keys and case in the text colour on a filled body, around it nothing.
        EXPECT_GT(clear, 100);
        // More than 30 pixels in the text colour and more than 30 other opaque pixels show that
        // both the keys and the body were drawn.
        EXPECT_GT(ink, 30);
        EXPECT_GT(paper, 30);
    }
}

TEST(RecordTimes, PageTimeTextsReadAsTheDesktopReadsThem) {
    // Two-digit years 00 to 49 read as 20xx and 50 to 99 as 19xx. A time alone falls on
    // 1899-12-30. 12 AM means hour 0. Full-width digits, a bad day, an hour out of range, and
    // AM/PM in the wrong place are all rejected.
    const std::vector<std::pair<const char*, const char*>> table = {
        {"2026-05-01 10:11:12", "2026-05-01 10:11:12.000"},
        {"2026-5-1 9:05:07", "2026-05-01 09:05:07.000"},
        {"2026/5/1 9:05", "2026-05-01 09:05:00.000"},
        {"2026.05.01 10:11:12.5", "2026-05-01 10:11:12.500"},
        {"2026-05-01", "2026-05-01 00:00:00.000"},
        {"  2026-05-01 \t  10:11:12  ", "2026-05-01 10:11:12.000"},
        {"2026-05-01 1:02 PM", "2026-05-01 13:02:00.000"},
        {"2026-05-01 12:30:00AM", "2026-05-01 00:30:00.000"},
        {"2026-05-01 12:30:00 pm", "2026-05-01 12:30:00.000"},
        {"2026-05-01 下午 3:04:05", "2026-05-01 15:04:05.000"},
        {"2026-05-01 上午 12:00:00", "2026-05-01 00:00:00.000"},
        {"06-5-1 10:11:12", "2006-05-01 10:11:12.000"},
        {"49-12-31", "2049-12-31 00:00:00.000"},
        {"50-01-01", "1950-01-01 00:00:00.000"},
        {"99/1/2 3:04", "1999-01-02 03:04:00.000"},
        {"10:11:12", "1899-12-30 10:11:12.000"},
        {"2024-02-29 23:59:59", "2024-02-29 23:59:59.000"},
        // Unreadable.
        {"", ""},
        {"not a time", ""},
        {"2026-13-01", ""},
        {"2025-02-29", ""},
        {"2026-05-01 24:00:00", ""},
        {"2026-05-01 10:60", ""},
        {"2026-05-01 13:00 PM", ""},
        {"2026-05-01 0:10 AM", ""},
        {"AM 2026-05-01 1:00 PM", ""},
        {"2026-05-01 AM 1:00 PM", ""},
        {"2026-05/01", ""},
        {"206-05-01", ""},
        {"2026-05-0110:11:12", ""},
        {"2026-05-01 10", ""},
        {"2026-05-01 10:11:12 x", ""},
        {"２０２６-05-01", ""},
    };
    for (const auto& [text, want] : table) {
        // An unreadable text gives an invalid QDateTime, which the comparison turns into an empty
        // string.
        const auto t = ReadRecordTime(QString::fromUtf8(text));
        EXPECT_EQ(t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toStdString() : std::string(), want)
            << "\"" << text << "\"";
    }
}

TEST(RecordTimes, FormatTextsAndEventTexts) {
    const QDateTime t(QDate(2026, 3, 4), QTime(13, 5, 9));
    // In these format texts, mm after the date means the month and mm after hh means the minutes.
    // AM/PM switches to 12-hour time, so 00:01:02 prints as 12:01:02 AM.
    EXPECT_EQ(FormatRecordTime("yyyy-mm-dd hh:mm:ss", t).toStdString(), "2026-03-04 13:05:09");
    EXPECT_EQ(FormatRecordTime("mm/dd/yy hh:mm:ss AM/PM", t).toStdString(), "03/04/26 01:05:09 PM");
    EXPECT_EQ(FormatRecordTime("MM-DD-YYYY hh:mm:ss AM/PM", QDateTime(QDate(2026, 3, 4), QTime(0, 1, 2))).toStdString(),
              "03-04-2026 12:01:02 AM");
    EXPECT_EQ(FormatRecordTime("yyyy年mm月dd日 hh:mm:ss", t).toStdString(), "2026年03月04日 13:05:09");
    EXPECT_EQ(WorkLogEventText(0), QStringLiteral("启动系统"));
    EXPECT_EQ(WorkLogEventText(72), QStringLiteral("在本地设置里，按了<应用>按钮"));
    EXPECT_EQ(WorkLogEventText(77), QStringLiteral("发送手机短信失败"));
    // Kinds 0 to 77 have event texts; kind 78 gives an empty text.
    EXPECT_EQ(WorkLogEventText(78), QString());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The offscreen platform lets the windows be shown without a display, unless the environment
    // already names a platform.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // A print system without printers, whatever the machine has: a print
    // server that does not exist, and no printer named by the environment.
    qputenv("CUPS_SERVER", "/nonexistent-dvr-print-server.sock");
    qunsetenv("PRINTER");
    qunsetenv("LPDEST");
    // A single QApplication is created before any test runs, because widgets need one, and all
    // tests share it.
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
