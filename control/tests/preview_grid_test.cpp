// The live-preview grid offscreen against the simulated recording server:
// open-all pacing and order, the rights answer, maximising, layouts, icons,
// picture settings, colour datagrams, group switch, listening, the
// credentials after tear-down, and tear-down during an open-all.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>

#include <fstream>
#include <regex>
#include <thread>

#include "arithmetic.h"
#include "bootstrap.h"
#include "platform/clock.h"
#include "platform/sound.h"
#include "preview.h"
#include "recserver_process.h"
#include "test_env.h"
#include "udp_message_client.h"
#include "workers.h"

using namespace control;

namespace {

std::string fixture(const std::string& name) { return std::string(DVR_FIXTURES_DIR) + "/" + name; }

// Pumps the Qt event loop in 5 ms slices until `done()` holds or `ms` milliseconds pass (20 s by
// default). It then evaluates `done()` once more, so a condition that became true during the last
// slice still counts. Predicates that drain a queue, such as `takeAll()`, must keep what they saw
// in outer state, because this final call sees a fresh drain.
template <class F>
bool processUntil(F&& done, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

// Pumps events for a fixed time whatever happens. It lets late answers arrive before a check that
// something did not happen, such as no live request after a refused check.
void processFor(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

std::string field(const std::string& line, const std::string& key) {
    return control::testing::requestField(line, key);
}

// One address-book group: `id` and `parent` become the group's `Id` and `ParentId`. `channels` is
// the number of channel records it gets, where -1 means as many as the server has (see `start`).
struct GroupSpec {
    std::string name;
    std::uint32_t id;
    std::uint32_t parent;
    int channels;
};

class PreviewGrid : public control::testing::ControlEnv {
protected:
    // The fixture file is probed by opening it for reading. Without it every test in this fixture
    // is skipped instead of failing against a server that has nothing to stream.
    void SetUp() override {
        ControlEnv::SetUp();
        if (!std::ifstream(fixture("cif_pal.MPG"))) GTEST_SKIP() << "fixtures missing in " << DVR_FIXTURES_DIR;
    }
    // The control objects go first, while the server still answers their connections; then the
    // server. The installed clock is cleared before `clock_` is destroyed along with the fixture.
    // `tearDownObjects` also runs here after tests that already called it, which is harmless
    // because it checks or resets each pointer.
    void TearDown() override {
        tearDownObjects();
        server_.reset();
        platform::clock::install(nullptr);
        ControlEnv::TearDown();
    }

    // The server with `channels` channels and the address book of its
    // groups (the first group holds the server's channels in order).
    void startServer(int channels) {
        // The server logs every request it sees as one JSON line in `requests.jsonl` under the
        // test directory; `requests()` reads that log back and filters it by port.
        server_ = std::make_unique<sim::RecServer>(std::vector<std::string>{fixture("cif_pal.MPG")},
                                                   (dir_ / "requests.jsonl").string(),
                                                   std::vector<std::string>{"--channels", std::to_string(channels)});
        ASSERT_TRUE(server_->running());
        ASSERT_NE(server_->udp, 0);
    }

    void start(int channels, const std::vector<GroupSpec>& groups = {{"Sim", 1, 0, -1}},
               const std::string& password = "s3cret-pw") {
        // An ASSERT inside `startServer` returns only from `startServer`, so its fatal failure
        // must be checked here to stop before objects are built against a server that did not
        // start.
        startServer(channels);
        if (::testing::Test::HasFatalFailure()) return;
        std::vector<TGroupInfo> infos;
        std::vector<TChannelInfo> records;
        for (const auto& g : groups) {
            TGroupInfo info;
            info.Name.assign(g.name);
            info.Address.assign("127.0.0.1");
            // Every group points at the same local server: the defaults are loaded first, then the
            // live, rights and UDP entries are overwritten with the ports the server actually
            // listens on.
            LoadDefaultPorts(info.Ports);
            info.Ports.Entries[TCPVideoServerPortBase] = std::uint32_t(server_->live);
            info.Ports.Entries[TCPClientPowerCheckPort] = std::uint32_t(server_->rights);
            info.Ports.Entries[UDPMessageServerPort] = std::uint32_t(server_->udp);
            info.Id = g.id;
            info.ParentId = g.parent;
            infos.push_back(info);
            // A spec count of -1 takes the server's channel count. With `{"A", 1, 0, 2}` the group
            // gets two records, named "A-1" and "A-2", on server channels 0 and 1.
            const int n = g.channels < 0 ? channels : g.channels;
            for (int i = 0; i < n; ++i) {
                TChannelInfo c;
                c.Enabled = 1;
                c.Name.assign(g.name + "-" + std::to_string(i + 1));
                c.ServerChannel = std::uint8_t(i);
                c.GroupId = g.id;
                records.push_back(c);
            }
        }
        // A return of 0 is taken as success; the records and groups must be on disk before
        // `makeObjects` reloads them.
        ASSERT_EQ(TNetClientSet::WriteAddressBook(records, infos), 0);
        std::vector<std::uint32_t> ids;
        for (const auto& g : groups) ids.push_back(g.id);
        // Credentials are set for every group id in the book, all with the same password, so a
        // wrong password refuses every group's checks alike.
        makeObjects(ids, password);
    }

    // The address book from the server's own bootstrap answer: its port
    // table and channel names, as the control asks for them.
    void startFromBootstrap(int channels) {
        startServer(channels);
        if (::testing::Test::HasFatalFailure()) return;
        platform::net::TcpSocket web;
        ASSERT_EQ(web.connect(0x7F000001, std::uint16_t(server_->web), 5000, nullptr), platform::net::Wait::Ready);
        const std::string request = BootstrapRequest("127.0.0.1", std::uint16_t(server_->web));
        ASSERT_EQ(web.sendAll(request.data(), request.size(), 5000, nullptr), long(request.size()));
        std::string answer;
        // Reads until the server closes. A return of -2 goes back to waiting instead of failing,
        // and any other negative value fails the test.
        for (;;) {
            ASSERT_EQ(platform::net::waitFor(web.fd(), nullptr, 10000), platform::net::Wait::Ready);
            char buffer[4096];
            const long n = web.receiveNow(buffer, sizeof buffer);
            if (n == -2) continue;
            ASSERT_GE(n, 0);
            if (n == 0) break;  // the server's close ends the answer
            answer.append(buffer, std::size_t(n));
        }
        ASSERT_TRUE(HandleBootstrapAnswer(answer, "127.0.0.1"));
        makeObjects({65535}, "s3cret-pw");
    }

    // The order matters: credentials are set before `Reload`, `TSystemInfo` is built from the
    // loaded set, and `TNetClient` needs both. The open-all and close-all workers point at each
    // other through `Other`; the pacing test shows a close-all request refused while an open-all
    // is busy. The form is 896 x 644, the geometry a full-screen maximised window takes. Messages
    // the grid posts to `formWindow_`'s handle, such as WM_RECONFIGURE, are read back with
    // `takeAll()`.
    void makeObjects(const std::vector<std::uint32_t>& groupIds, const std::string& password) {
        set_ = std::make_unique<TNetClientSet>();
        for (auto id : groupIds) set_->SetMemoryCredentials(id, "admin", password);
        set_->Reload();
        info_ = std::make_unique<TSystemInfo>(*set_);
        previewSet_ = std::make_unique<TPreviewSet>();
        net_ = std::make_unique<TNetClient>(*set_, *info_);
        udp_ = std::make_unique<TUDPMessageClient>();
        openAll_ = std::make_unique<TThreadOpenAll>();
        closeAll_ = std::make_unique<TThreadCloseAll>();
        openAll_->Other = closeAll_.get();
        closeAll_->Other = openAll_.get();
        form_ = std::make_unique<QWidget>();
        form_->resize(896, 644);
        formWindow_ = std::make_unique<platform::window::ScopedMemoryWindow>(16, 16);
        TPreviewContext ctx{set_.get(), info_.get(), net_.get(), previewSet_.get(), udp_.get(), openAll_.get(), closeAll_.get()};
        // The grid is a child of the form but held raw and deleted explicitly in
        // `tearDownObjects`, before the form. A deleted Qt child leaves its parent's list, so the
        // form does not delete it again.
        grid_ = new TPreview(form_.get(), ctx, formWindow_->handle());
        grid_->ChannelSelected = [this](int c) { selectedSent_.push_back(c); };
        // Lays out every channel window on its rectangle from `info_` before the form is shown, so
        // panel geometries are already final when the tests read them.
        grid_->PlaceChannelWindows(set_->ChannelCount, info_->WindowRects, set_->ChannelCount);
        form_->show();
    }

    // The main form's order: workers, checks, connections, the grid, the
    // socket; the credentials wiped and the address book written back.
    void tearDownObjects() {
        // Each group's user and password are wiped, then the set's own copies, and only then is
        // the group info written back. The write therefore carries no credential bytes, which
        // `NoCredentialByteInGroupInfoAfterTearDown` checks in the registry file.
        if (set_) {
            for (auto& g : set_->GroupInfos) {
                g.User.wipe();
                g.Password.wipe();
            }
            set_->WipeCredentials();
            TNetClientSet::WriteGroupInfo(set_->GroupInfos.data(), set_->GroupInfos.size() * sizeof(TGroupInfo));
        }
        // The workers stop first, so no open or close runs during the rest of the tear-down. The
        // grid's client checks are cancelled while `net_` still exists, and the grid is deleted
        // before the UDP client and the form it lives in. Every step tolerates a null member, so
        // calling this twice does nothing the second time.
        openAll_.reset();
        closeAll_.reset();
        if (grid_) grid_->CancelClientChecks();
        net_.reset();
        delete grid_;
        grid_ = nullptr;
        udp_.reset();
        form_.reset();
        formWindow_.reset();
        previewSet_.reset();
        info_.reset();
        set_.reset();
    }

    // Rebuilds from the server's whole log on each call, so the result grows as the server handles
    // more requests. The port names used are "rights", "live" and "udp".
    std::vector<std::string> requests(const std::string& port) {
        std::vector<std::string> out;
        for (const auto& l : server_->requests())
            if (field(l, "port") == port) out.push_back(l);
        return out;
    }

    // The live connections' queries (not their later events).
    std::vector<std::string> liveQueries() {
        std::vector<std::string> out;
        for (const auto& l : requests("live"))
            if (!field(l, "accepted").empty()) out.push_back(l);
        return out;
    }

    // The click goes to whichever widget receives it, the idle picture while it is visible and the
    // panel otherwise. The point (5, 5) lies inside either.
    void click(int window, Qt::MouseButton button = Qt::LeftButton) {
        QWidget* panel = grid_->Channel(window).Panel;
        QWidget* target = grid_->Channel(window).IdleImage->isVisible() ? grid_->Channel(window).IdleImage : panel;
        QTest::mouseClick(target, button, {}, QPoint(5, 5));
    }
    void doubleClick(int window) {
        QWidget* target = grid_->Channel(window).IdleImage->isVisible() ? grid_->Channel(window).IdleImage
                                                                         : static_cast<QWidget*>(grid_->Channel(window).Panel);
        QTest::mouseDClick(target, Qt::LeftButton, {}, QPoint(5, 5));
    }
    // Returns the first action of `menu` that `match` accepts, or nullptr when none does.
    QAction* menuAction(QMenu* menu, const std::function<bool(QAction*)>& match) {
        for (QAction* a : menu->actions())
            if (match(a)) return a;
        return nullptr;
    }
    QRect qr(const Rect& r) { return QRect(r.left, r.top, r.width(), r.height()); }

    // Installs a fresh test clock each call. Time then moves only through `advance()`, and
    // `sleepers()` counts the threads waiting on it, which lets the pacing test step the open-all
    // worker one check at a time.
    platform::clock::TestClock& testClock() {
        clock_ = std::make_unique<platform::clock::TestClock>();
        platform::clock::install(clock_.get());
        return *clock_;
    }

    std::unique_ptr<platform::clock::TestClock> clock_;
    std::unique_ptr<sim::RecServer> server_;
    std::unique_ptr<TNetClientSet> set_;
    std::unique_ptr<TSystemInfo> info_;
    std::unique_ptr<TPreviewSet> previewSet_;
    std::unique_ptr<TNetClient> net_;
    std::unique_ptr<TUDPMessageClient> udp_;
    std::unique_ptr<TThreadOpenAll> openAll_;
    std::unique_ptr<TThreadCloseAll> closeAll_;
    std::unique_ptr<QWidget> form_;
    std::unique_ptr<platform::window::ScopedMemoryWindow> formWindow_;
    // Owned by hand, not by a smart pointer: see `tearDownObjects` for its deletion order.
    TPreview* grid_ = nullptr;
    // Every window index the grid reports through `ChannelSelected`, in order.
    std::vector<int> selectedSent_;
};

TEST_F(PreviewGrid, OpenAllOfSixteenChecksInOrderEightyMsApartAndASecondRequestIsIgnored) {
    // Refused checks leave every window closed, so an accepted second
    // request would check all sixteen again.
    start(16, {{"Sim", 1, 0, -1}}, "wrong-pw");
    // With the test clock, the k-th check must start at tick 80*(k-1): for example the third at
    // 160. Each `advance(80)` wakes the worker for exactly one more check.
    auto& clock = testClock();
    ASSERT_TRUE(grid_->OpenAll());
    for (int k = 1; k <= 16; ++k) {
        // Waits until the worker sleeps again and the server has logged the k-th check, so the
        // tick count is read between two checks.
        ASSERT_TRUE(processUntil([&] { return clock.sleepers() == 1 && requests("rights").size() >= std::size_t(k); }))
            << "check " << k;
        EXPECT_EQ(requests("rights").size(), std::size_t(k));
        EXPECT_EQ(clock.tickCount(), std::uint32_t(80 * (k - 1)));
        EXPECT_FALSE(form_->isEnabled());
        // The busy worker refuses both a second open-all and a close-all; only the first pass
        // checks this, since the state is the same on every pass.
        if (k == 1) {
            EXPECT_TRUE(openAll_->Busy);
            EXPECT_FALSE(grid_->OpenAll());
            EXPECT_FALSE(closeAll_->RequestCloseAll(-1, true, false, -1));
        }
        clock.advance(80);
    }
    // The form stays disabled for the whole open-all and is enabled again only once the worker
    // ends.
    ASSERT_TRUE(processUntil([&] { return !openAll_->Busy; }));
    EXPECT_TRUE(form_->isEnabled());
    // The worker can end before the checks' answers are handled, so the checks are joined and
    // events pumped before counting.
    grid_->WaitClientChecks();
    processFor(200);
    const auto checks = requests("rights");
    ASSERT_EQ(checks.size(), 16u);
    // The checks reach the server in window order, 0 to 15, each as user admin, and every one is
    // refused.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(field(checks[std::size_t(i)], "channel"), std::to_string(i));
        EXPECT_EQ(field(checks[std::size_t(i)], "user"), "admin");
        EXPECT_EQ(field(checks[std::size_t(i)], "granted"), "false");
    }
    EXPECT_TRUE(requests("live").empty());
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(grid_->Channel(i).Opened);
}

TEST_F(PreviewGrid, RightsAnswerThirtyOpensNothingThirtyOneOpensTheWindow) {
    // Each pass runs its own server and objects; only the password differs, and the trace labels
    // follow the test's name.
    for (const bool granted : {false, true}) {
        SCOPED_TRACE(granted ? "31" : "30");
        start(4, {{"Sim", 1, 0, -1}}, granted ? "s3cret-pw" : "bad");
        // Asks for window 2 alone, so the server must see one check and at most one live
        // connection.
        ASSERT_TRUE(openAll_->RequestOpenAll(2, true));
        ASSERT_TRUE(processUntil([&] { return !requests("rights").empty() && !openAll_->Busy; }));
        grid_->WaitClientChecks();
        if (granted) {
            ASSERT_TRUE(processUntil(
                [&] { return grid_->Channel(2).Playing.load() && !grid_->Channel(2).IdleImage->isVisible(); }));
            EXPECT_TRUE(grid_->Channel(2).Opened);
            // While a window plays, its status icon shows the work picture.
            EXPECT_EQ(grid_->Channel(2).StatusIcon->pixmap().toImage(), grid_->Channel(2).WorkPicture.toImage());
            ASSERT_EQ(liveQueries().size(), 1u);
            EXPECT_EQ(field(liveQueries()[0], "channel"), "2");
            // The picture arrives in the panel.
            ASSERT_TRUE(processUntil([&] {
                // A non-zero pixel in the composed framebuffer shows that decoded video reached
                // the panel.
                const auto fb = grid_->Channel(2).Panel->framebuffer()->composed();
                return std::any_of(fb.pixels.begin(), fb.pixels.end(), [](std::uint32_t p) { return p != 0; });
            }));
            // Closing brings the idle picture back.
            EXPECT_EQ(grid_->ClosePreviewChannel(2), -1);
            EXPECT_FALSE(grid_->Channel(2).Opened);
            EXPECT_EQ(grid_->ClosePreviewChannel(2), 0);
            const auto idle = [&] {
                return grid_->Channel(2).StatusIcon->pixmap().toImage() == grid_->Channel(2).IdlePicture.toImage();
            };
            EXPECT_TRUE(processUntil(idle));
        } else {
            processFor(300);
            EXPECT_FALSE(grid_->Channel(2).Opened);
            EXPECT_TRUE(requests("live").empty());
        }
        const auto check = requests("rights");
        ASSERT_EQ(check.size(), 1u);
        EXPECT_EQ(field(check[0], "channel"), "2");
        EXPECT_EQ(field(check[0], "length"), "51");
        // Each pass ends with its own tear-down, and the request log is removed so that the next
        // pass counts from an empty log.
        tearDownObjects();
        server_.reset();
        std::filesystem::remove(dir_ / "requests.jsonl");
    }
}

TEST_F(PreviewGrid, AGrantForAWindowClosedOrBoundAnewSinceItsCheckOpensNothing) {
    // The server holds its grant until the test lets it go; meanwhile the
    // window is closed by close-all, or every window is bound anew (as a
    // reconfiguration does), or nothing happens and the grant opens it.
    struct Case {
        // `meanwhile` runs while the server still holds the grant, and `opens` says whether the
        // grant may open window 2 afterwards.
        const char* what;
        std::function<void()> meanwhile;
        bool opens;
    };
    // The lambdas capture `this`, so they act on the objects `start()` builds inside each pass,
    // not on anything that exists when the list is made.
    const std::vector<Case> cases = {
        {"nothing", [] {}, true},
        {"close-all",
         [&] {
             ASSERT_TRUE(closeAll_->RequestCloseAll(-1, true, false, -1));
             // The worker clears a window's flag as it closes the window.
             ASSERT_TRUE(processUntil([&] { return closeAll_->Flags[2] == 0; }));
         },
         false},
        {"bound anew", [&] { grid_->BindChannelWindows(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(4);
        // The server holds back its rights answer until the `rights_release` command below, so
        // `meanwhile` runs while the check is pending.
        server_->scenario(R"({"rights": [{"fault": "held"}]})");
        ASSERT_TRUE(openAll_->RequestOpenAll(2, true));
        // Waits until the check is held, the open-all worker has ended and the form is enabled
        // again, so whatever `meanwhile` does happens in the window between check and grant.
        ASSERT_TRUE(processUntil([&] {
            const auto checks = requests("rights");
            return checks.size() == 1 && field(checks[0], "held") == "true" && !openAll_->Busy && form_->isEnabled();
        }));
        c.meanwhile();
        server_->command(R"({"cmd": "rights_release"})");
        // Joins the check's thread after the release, so its handling of the grant is complete
        // before the asserts.
        grid_->WaitClientChecks();
        if (c.opens) {
            ASSERT_TRUE(processUntil([&] { return grid_->Channel(2).Playing.load(); }));
            ASSERT_EQ(liveQueries().size(), 1u);
            EXPECT_EQ(field(liveQueries()[0], "channel"), "2");
        } else {
            // The grant was handled on the check's thread, which has ended.
            EXPECT_FALSE(grid_->Channel(2).Opened);
            EXPECT_TRUE(requests("live").empty());
            EXPECT_NE(debugLog().find("NETCLIENTCHECK granted for window 2 after its close or rebinding: dropped"),
                      std::string::npos);
        }
        // The server grants in all three cases, so the only difference lies in how the client
        // handles a grant that arrives late.
        EXPECT_EQ(field(requests("rights")[0], "granted"), "true");
        tearDownObjects();
        server_.reset();
        std::filesystem::remove(dir_ / "requests.jsonl");
        // A fresh debug log for the next pass, so the dropped-grant line from one pass is not
        // found in the next.
        RestartDebugLog();
    }
}

TEST_F(PreviewGrid, DoubleClickMaximisesAndOnlyTheMaximisedWindowOpens) {
    start(16);
    const QRect normal = grid_->Channel(5).Panel->geometry();
    EXPECT_EQ(normal, qr(info_->WindowRects[5]));
    doubleClick(5);
    // The double click makes window 5 the maximised one. It takes the whole video area and hides
    // the first frame panel.
    EXPECT_EQ(grid_->Channel(5).State, psMax);
    EXPECT_EQ(grid_->MaxChannel, 5);
    EXPECT_EQ(grid_->Channel(5).Panel->geometry(), QRect(13, 12, 757, 559));
    EXPECT_FALSE(grid_->FramePanels[0]->isVisible());
    // With a window maximised, open-all checks only that window, which the single check for
    // channel 5 confirms.
    ASSERT_TRUE(grid_->OpenAll());
    ASSERT_TRUE(processUntil([&] { return !openAll_->Busy; }));
    grid_->WaitClientChecks();
    ASSERT_TRUE(processUntil([&] { return grid_->Channel(5).Playing.load(); }));
    const auto checks = requests("rights");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(field(checks[0], "channel"), "5");
    // While maximised, the other windows are not closed either.
    EXPECT_EQ(grid_->ClosePreviewChannel(3), -1);
    // A second double click restores window 5 to its own rectangle and brings the frame panel
    // back, now inside window 5's panel.
    doubleClick(5);
    EXPECT_EQ(grid_->Channel(5).State, psNormal);
    EXPECT_EQ(grid_->MaxChannel, -1);
    EXPECT_EQ(grid_->Channel(5).Panel->geometry(), normal);
    EXPECT_TRUE(grid_->FramePanels[0]->isVisible());
    EXPECT_EQ(grid_->FramePanels[0]->parentWidget(), grid_->Channel(5).Panel);
}

TEST_F(PreviewGrid, PlacingTheWindowsAgainEndsAMaximisedWindow) {
    // A reconfiguration places every window on its rectangle: a window that
    // was maximised before must not keep blocking the others afterwards.
    start(16);
    doubleClick(5);
    ASSERT_EQ(grid_->MaxChannel, 5);
    // Placing all 16 windows clears `MaxChannel` and the maximised state, after which opening
    // another window is accepted.
    grid_->PlaceChannelWindows(16, info_->WindowRects, 16);
    EXPECT_EQ(grid_->MaxChannel, -1);
    EXPECT_EQ(grid_->Channel(5).State, psNormal);
    EXPECT_EQ(grid_->Channel(5).Panel->geometry(), qr(info_->WindowRects[5]));
    EXPECT_EQ(grid_->OpenPreviewChannel(3), 0);
    // Joins the check started by the open, so it does not outlive the objects.
    grid_->WaitClientChecks();
}

TEST_F(PreviewGrid, CloseAllBeforeAReconfigurationClosesEveryWindowEvenWhileOneIsMaximised) {
    // The reconfiguration binds the windows to new channels: a stream left
    // open behind a maximised window would draw under the wrong channel.
    start(4);
    // Every window must be playing before the close-all, so no rights check can still grant a
    // window after the close.
    ASSERT_TRUE(grid_->OpenAll());
    // Every window plays: no rights check is still on its way when the
    // close-all runs.
    ASSERT_TRUE(processUntil([&] {
        for (int i = 0; i < 4; ++i)
            if (!grid_->Channel(i).Playing.load()) return false;
        return true;
    }));
    ASSERT_TRUE(processUntil([&] { return !openAll_->Busy && form_->isEnabled(); }));
    doubleClick(2);
    ASSERT_EQ(grid_->MaxChannel, 2);
    // Unlike the calls elsewhere that pass false as the third argument, this close-all posts
    // WM_RECONFIGURE to the form's window.
    ASSERT_TRUE(closeAll_->RequestCloseAll(-1, true, true, -1));
    // Kept outside the predicate because `takeAll()` drains the queue: a message seen on one pass
    // would be gone by the next.
    bool posted = false;
    ASSERT_TRUE(processUntil([&] {
        for (const auto& msg : formWindow_->window().takeAll())
            if (msg.message == WM_RECONFIGURE) posted = true;
        return posted && !closeAll_->Busy && form_->isEnabled();
    }));
    // Every window is closed, including those hidden behind maximised window 2, and the maximised
    // state is cleared.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(grid_->Channel(i).Opened) << "window " << i;
    EXPECT_EQ(grid_->MaxChannel, -1);
    grid_->WaitClientChecks();
}

TEST_F(PreviewGrid, LayoutFourFromWindowFiveShowsWindowsFiveToEight) {
    start(16);
    // The left click selects index 4 and reports it to the form through `ChannelSelected`.
    click(4);  // window 5
    EXPECT_EQ(grid_->Selected, 4);
    ASSERT_FALSE(selectedSent_.empty());
    EXPECT_EQ(selectedSent_.back(), 4);
    // The context menu: items above the window count are disabled.
    click(4, Qt::RightButton);
    auto* layouts = grid_->WindowMenu->findChild<QMenu*>("LayoutSubmenu");
    ASSERT_NE(layouts, nullptr);
    // The right click pops up the context menu; it is hidden again so that only the actions are
    // tested.
    grid_->WindowMenu->hide();
    // Layout items are found by their numeric data, not their text: 19 is above the 16 windows and
    // disabled, while 16, the current layout, is checked.
    QAction* four = menuAction(layouts, [](QAction* a) { return a->data().toInt() == 4; });
    QAction* nineteen = menuAction(layouts, [](QAction* a) { return a->data().toInt() == 19; });
    QAction* sixteen = menuAction(layouts, [](QAction* a) { return a->data().toInt() == 16; });
    ASSERT_TRUE(four && nineteen && sixteen);
    EXPECT_EQ(four->text(), QString::fromUtf8("4 画面"));
    EXPECT_TRUE(four->isEnabled());
    EXPECT_FALSE(nineteen->isEnabled());
    EXPECT_TRUE(sixteen->isChecked());
    // Choosing 4 from index 4 shows indices 4 to 7 on the four cells `CalcLayout` gives for the
    // video area and hides every other window.
    four->trigger();
    std::vector<Rect> quad(4);
    ASSERT_EQ(TArithmetic::CalcLayout(info_->VideoArea, quad), 4);
    for (int i = 0; i < 16; ++i) {
        const bool shown = i >= 4 && i < 8;
        EXPECT_EQ(grid_->Channel(i).Panel->isVisible(), shown) << i;
        if (shown) {
            EXPECT_EQ(grid_->Channel(i).Panel->geometry(), qr(quad[std::size_t(i - 4)])) << i;
        }
    }
    EXPECT_EQ(grid_->CurrentLayout, 4);
    // The menu's full layout of 64 never applies.
    grid_->LayoutItemClick(64);
    EXPECT_EQ(grid_->CurrentLayout, 4);
}

TEST_F(PreviewGrid, FullScreenFromTheContextMenuAndBack) {
    start(16);
    // The first action of the context menu toggles full screen.
    QAction* full = grid_->WindowMenu->actions().value(0);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->text(), QString::fromUtf8("全屏切换"));
    full->trigger();
    // In full screen the video area becomes the whole control rectangle, the background panel is
    // shown and each window is laid out on its cell with the full-screen normal state.
    EXPECT_EQ(info_->VideoArea, kControlRect);
    EXPECT_TRUE(grid_->BackgroundPanel->isVisible());
    std::vector<Rect> cells(16);
    ASSERT_EQ(TArithmetic::CalcLayout(kControlRect, cells), 16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(grid_->Channel(i).State, psFullNormal) << i;
        EXPECT_EQ(grid_->Channel(i).Panel->geometry(), qr(cells[std::size_t(i)])) << i;
    }
    // A double click in full screen fills the whole control.
    doubleClick(3);
    EXPECT_EQ(grid_->Channel(3).State, psFullMax);
    EXPECT_EQ(grid_->Channel(3).Panel->geometry(), QRect(0, 0, 896, 644));
    doubleClick(3);
    EXPECT_EQ(grid_->Channel(3).State, psFullNormal);
    full->trigger();
    EXPECT_EQ(info_->VideoArea, kVideoArea);
    EXPECT_FALSE(grid_->BackgroundPanel->isVisible());
    EXPECT_EQ(grid_->Channel(0).State, psNormal);
    EXPECT_EQ(grid_->Channel(15).Panel->geometry(), qr(info_->WindowRects[15]));
}

TEST_F(PreviewGrid, StatusIconsStandInTheirPlaces) {
    start(16);
    // Status icons exist for slots beyond the channel count, 48 here with only 16 channels, but
    // only the first 16 are shown.
    EXPECT_EQ(grid_->Channel(48).StatusIcon->geometry().topLeft(), QPoint(784, 306));
    EXPECT_EQ(grid_->Channel(0).StatusIcon->geometry().topLeft(), QPoint(784, 102));
    EXPECT_EQ(grid_->Channel(3).StatusIcon->geometry().topLeft(), QPoint(858, 102));
    EXPECT_EQ(grid_->Channel(6).StatusIcon->geometry().topLeft(), QPoint(834, 119));
    EXPECT_TRUE(grid_->Channel(15).StatusIcon->isVisible());
    EXPECT_FALSE(grid_->Channel(16).StatusIcon->isVisible());
    // Hiding and showing act on every icon at once.
    grid_->HideStatusIcons();
    EXPECT_FALSE(grid_->Channel(0).StatusIcon->isVisible());
    grid_->ShowStatusIcons();
    EXPECT_TRUE(grid_->Channel(0).StatusIcon->isVisible());
}

TEST(PreviewPtz, CellsAndButtonTables) {
    // 3 x 3 cells of a 300 x 240 panel: the centre gives the default cursor.
    const struct {
        int x, y, cursor, left, right;
    } cases[] = {
        {10, 10, 1, 19, 0},   {150, 10, 3, 12, 10},  {290, 10, 5, 13, 0},   {10, 120, 7, 18, 8},
        {150, 120, 0, 0, 0},  {290, 120, 9, 14, 19}, {10, 230, 11, 17, 0},  {150, 230, 13, 16, 11},
        {299, 239, 15, 15, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        EXPECT_EQ(PtzCursorAt(300, 240, c.x, c.y), c.cursor);
        EXPECT_EQ(PtzTagForCursor(c.cursor, true), c.left);
        EXPECT_EQ(PtzTagForCursor(c.cursor, false), c.right);
        // The even cursor just above each odd one is its pressed form, and it maps to the same
        // left tag; the centre has no pressed form.
        if (c.cursor) {
            EXPECT_EQ(PtzTagForCursor(c.cursor + 1, true), c.left);  // the pressed cursor
        }
    }
}

TEST_F(PreviewGrid, MousePtzPressesAndReleasesTheDirectionsButton) {
    start(4);
    std::vector<std::tuple<char, int, int>> calls;
    // Mouse control is forced on, and each button-down and button-up is recorded with its tag and
    // window.
    grid_->Ptz.MouseControl = [] { return true; };
    grid_->Ptz.PtzButtonDown = [&](int tag, int w) { calls.emplace_back('d', tag, w); };
    grid_->Ptz.PtzButtonUp = [&](int tag, int w) { calls.emplace_back('u', tag, w); };
    QWidget* target = nullptr;
    // A move with no button held, which only updates the hover cursor.
    auto move = [&](QPoint p) {
        QMouseEvent e(QEvent::MouseMove, p, target->mapToGlobal(p), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &e);
    };
    // An idle window shows no direction cursor, and a press on it sends
    // nothing and selects nothing.
    for (QPoint at : {QPoint(2, 2), QPoint(2, 40), QPoint(40, 2)}) {
        target = grid_->Channel(2).IdleImage;
        ASSERT_TRUE(target->isVisible());
        move(at);
        EXPECT_EQ(grid_->ScreenCursor(), 0);
        QTest::mousePress(target, Qt::LeftButton, {}, at);
        QTest::mouseRelease(target, Qt::LeftButton, {}, at);
        EXPECT_EQ(grid_->ScreenCursor(), 0);
    }
    EXPECT_TRUE(calls.empty());
    // Leaving a playing window's direction cursor for an idle picture
    // (say the stream ended under the pointer) shows the default one.
    ASSERT_EQ(grid_->OpenPreviewChannel(1), 0);
    ASSERT_TRUE(processUntil([&] { return grid_->Channel(1).Playing.load(); }));
    target = grid_->Channel(1).Panel;
    move(QPoint(2, 2));
    EXPECT_EQ(grid_->ScreenCursor(), 1);
    target = grid_->Channel(2).IdleImage;
    move(QPoint(2, 2));
    EXPECT_EQ(grid_->ScreenCursor(), 0);
    target = grid_->Channel(1).Panel;
    // Right-middle gives cursor 9. A press turns it into 10 and selects window 1, and the release
    // returns it to 9.
    move(QPoint(target->width() - 2, target->height() / 2));  // right
    EXPECT_EQ(grid_->ScreenCursor(), 9);
    QTest::mousePress(target, Qt::LeftButton, {}, QPoint(target->width() - 2, target->height() / 2));
    EXPECT_EQ(grid_->ScreenCursor(), 10);
    EXPECT_EQ(grid_->Selected, 1);
    QTest::mouseRelease(target, Qt::LeftButton, {}, QPoint(target->width() - 2, target->height() / 2));
    EXPECT_EQ(grid_->ScreenCursor(), 9);
    // The double click does nothing while a direction cursor shows.
    QTest::mouseDClick(target, Qt::LeftButton, {}, QPoint(target->width() - 2, target->height() / 2));
    EXPECT_EQ(grid_->Channel(1).State, psNormal);
    ASSERT_GE(calls.size(), 2u);
    // The left tag 14 of cursor 9 goes down and then up once for window 1, as the cell table gives
    // it.
    EXPECT_EQ(calls[0], std::make_tuple('d', 14, 1));
    EXPECT_EQ(calls[1], std::make_tuple('u', 14, 1));
    move(QPoint(target->width() / 2, target->height() / 2));
    EXPECT_EQ(grid_->ScreenCursor(), 0);

    // A second mouse button clicked while one is held: the held button's
    // tag is released, once, by its own release; nothing keeps repeating.
    const QPoint up(target->width() / 2, 2);
    const QPoint down(target->width() / 2, target->height() - 2);
    const struct {
        QPoint at;
        Qt::MouseButton held, other;
        int tag;
    } holds[] = {{up, Qt::LeftButton, Qt::RightButton, 12}, {up, Qt::RightButton, Qt::LeftButton, 10},
                 {down, Qt::RightButton, Qt::LeftButton, 11}};
    for (const auto& h : holds) {
        SCOPED_TRACE(h.tag);
        calls.clear();
        move(h.at);
        const int cursor = grid_->ScreenCursor();
        QTest::mousePress(target, h.held, {}, h.at);
        QTest::mousePress(target, h.other, {}, h.at);
        QTest::mouseRelease(target, h.other, {}, h.at);
        // The second button's press and release change nothing; the cursor stays in its pressed
        // form until the first button is released.
        EXPECT_EQ(grid_->ScreenCursor(), cursor + 1);  // still pressed
        QTest::mouseRelease(target, h.held, {}, h.at);
        EXPECT_EQ(grid_->ScreenCursor(), cursor);
        EXPECT_EQ(calls, (std::vector<std::tuple<char, int, int>>{{'d', h.tag, 1}, {'u', h.tag, 1}}));
    }
}

TEST_F(PreviewGrid, StatusIconClickOpensThenCloses) {
    start(4);
    QLabel* icon = grid_->Channel(1).StatusIcon;
    ASSERT_TRUE(icon->isVisible());
    // A click on a closed window's icon opens it, and a second click on the same icon closes it.
    QTest::mouseClick(icon, Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return grid_->Channel(1).Playing.load() && !openAll_->Busy; }));
    QTest::mouseClick(icon, Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return !grid_->Channel(1).Opened.load() && !closeAll_->Busy; }));
    EXPECT_TRUE(grid_->Channel(1).IdleImage->isVisible());
    // Nothing posted: the close asked for no reconfiguration.
    for (const auto& m : formWindow_->window().takeAll()) EXPECT_NE(m.message, WM_RECONFIGURE);
}

// A stream the server ends (a reset, then an orderly close, mid-stream)
// leaves the window closed to the eye: idle picture, idle icon, no frozen
// picture; and its icon opens it again.
TEST_F(PreviewGrid, AStreamTheServerEndsLooksClosedAndItsIconOpensItAgain) {
    start(4);
    // The first live request ends with a reset and the second with an orderly close, each at the
    // point the scenario's "after" value sets; later requests play on.
    server_->scenario(R"({"live": [{"request": 1, "fault": "reset", "after": 40000}, )"
                      R"({"request": 2, "fault": "close", "after": 40000}]})");
    auto& w = grid_->Channel(1);
    // Counts the occurrences of `text` in the debug log, resuming one character after each hit.
    const auto count = [&](const std::string& text) {
        const std::string log = debugLog();
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    // Counts the live connections whose stream the server logged as ended.
    const auto ended = [&] {
        std::size_t n = 0;
        for (const auto& l : requests("live")) n += field(l, "event") == "end";
        return n;
    };
    // On the k-th pass, k streams have ended and k terminations are logged. Each stream played
    // before it ended, yet the window shows the idle picture and icon, and the panel is cleared to
    // all zero pixels.
    for (std::size_t k = 1; k <= 2; ++k) {
        SCOPED_TRACE(k == 1 ? "reset" : "close");
        QTest::mouseClick(w.StatusIcon, Qt::LeftButton);
        ASSERT_TRUE(processUntil([&] {
            return ended() == k && count("On Terminate procedure") == k && !w.Opened && !w.Playing &&
                   !openAll_->Busy;
        })) << debugLog();
        EXPECT_EQ(count("Port Play OK"), k);  // it played before it ended
        ASSERT_TRUE(processUntil([&] {
            return w.IdleImage->isVisible() && w.StatusIcon->pixmap().toImage() == w.IdlePicture.toImage();
        }));
        const auto fb = w.Panel->framebuffer()->composed();
        EXPECT_TRUE(std::all_of(fb.pixels.begin(), fb.pixels.end(), [](std::uint32_t p) { return p == 0; }));
    }
    EXPECT_TRUE(debugLog().find("Read data error") != std::string::npos);
    EXPECT_TRUE(debugLog().find("Server closed the connection.Port=1") != std::string::npos);
    // The icon opens the window again: a new connection that plays.
    QTest::mouseClick(w.StatusIcon, Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] {
        return w.Playing.load() && !w.IdleImage->isVisible() &&
               w.StatusIcon->pixmap().toImage() == w.WorkPicture.toImage();
    }));
    // Three connections: the two that ended and the reopened one, which plays because the scenario
    // faults only the first two.
    EXPECT_EQ(liveQueries().size(), 3u);
}

TEST_F(PreviewGrid, ShortPreviewValueSetsTheFirstWindowsIdlePictures) {
    TPreviewSet stored;
    // Record 1 is stored with no idle picture, and only three records are saved. Loading the short
    // value applies it to the first windows and leaves the rest, such as record 40, at the default
    // of 1.
    stored.Records[1].ShowIdlePicture = 0;
    ASSERT_EQ(stored.Save(2), 0);  // three records only
    start(16);
    EXPECT_TRUE(grid_->Channel(0).IdleImage->isVisible());
    EXPECT_FALSE(grid_->Channel(1).IdleImage->isVisible());
    EXPECT_TRUE(grid_->Channel(15).IdleImage->isVisible());
    EXPECT_EQ(previewSet_->Records[40].ShowIdlePicture, 1);
}

TEST_F(PreviewGrid, ColourDatagramsAndThumbs) {
    // Thumb positions span 772 to 865, and positions outside that range clamp to 0 or 255. The
    // default 128 lands at 819, close to 772 + 128 * 93 / 255, about 818.7.
    EXPECT_EQ(ThumbLeftForValue(0), 772);
    EXPECT_EQ(ThumbLeftForValue(255), 865);
    EXPECT_EQ(ValueForThumbLeft(772), 0u);
    EXPECT_EQ(ValueForThumbLeft(865), 255u);
    EXPECT_EQ(ValueForThumbLeft(900), 255u);
    EXPECT_EQ(ValueForThumbLeft(700), 0u);
    // Bootstrap answer, port table, datagram: the UDP port is the one the
    // server announces in entry 14.
    startFromBootstrap(16);
    ASSERT_EQ(set_->Groups.size(), 1u);
    EXPECT_EQ(set_->Groups[0].Ports.Entries[UDPMessageServerPort], std::uint32_t(server_->udp));
    EXPECT_EQ(set_->ChannelCount, 16);
    EXPECT_EQ(ThumbLeftForValue(previewSet_->Colors(0).Bright), 819);  // default 128
    EXPECT_TRUE(grid_->SendColorAdjust(0, previewSet_->Colors(0)));
    // The four values set bright 0, contrast 255, saturation 30 and hue 40, as the datagrams below
    // show.
    previewSet_->SetColors(2, {0, 255, 30, 40});
    // Copying window 2's colours sends one datagram per channel, 16 in all, after the single
    // default one: 17 datagrams.
    grid_->CopyColorsToAll(2);
    // A slot of no group sends nothing.
    EXPECT_FALSE(grid_->SendColorAdjust(20, {}));
    ASSERT_TRUE(processUntil([&] { return requests("udp").size() >= 17; }));
    const auto d = requests("udp");
    ASSERT_EQ(d.size(), 17u);
    EXPECT_EQ(field(d[0], "bright"), "128");
    EXPECT_EQ(field(d[0], "hue"), "128");
    for (int i = 0; i < 16; ++i) {
        const auto& l = d[std::size_t(i + 1)];
        EXPECT_EQ(field(l, "length"), "28");
        EXPECT_EQ(field(l, "channel"), std::to_string(i));
        EXPECT_EQ(field(l, "bright"), "0");
        EXPECT_EQ(field(l, "contrast"), "255");
        EXPECT_EQ(field(l, "hue"), "40");
        EXPECT_EQ(field(l, "reserved_zero"), "true");
        EXPECT_EQ(previewSet_->Colors(i).Saturation, 30u);
    }
}

TEST_F(PreviewGrid, GroupSwitchClosesAllAndReconfigures) {
    // B is A's child, C is B's; D and E name each other as parents and F
    // itself: every group shows at most once.
    start(8, {{"A", 1, 0, 2}, {"B", 2, 1, 2}, {"C", 3, 2, 1}, {"D", 4, 5, 1}, {"E", 5, 4, 1}, {"F", 6, 6, 1}});
    auto* groups = grid_->WindowMenu->findChild<QMenu*>("GroupSubmenu");
    ASSERT_NE(groups, nullptr);
    // The group submenu lists all six groups, while the channel tree holds A, B and C once each
    // and never D.
    EXPECT_EQ(groups->actions().size(), 6);
    const auto menus = grid_->WindowMenu->findChildren<QMenu*>();
    std::map<QString, int> seen;
    for (QMenu* m : menus) ++seen[m->title()];
    EXPECT_EQ(seen["A"], 1);
    EXPECT_EQ(seen["B"], 1);
    EXPECT_EQ(seen["C"], 1);
    EXPECT_EQ(seen.count("D"), 0u);
    // A's submenu: its two channels, then B.
    QMenu* a = nullptr;
    for (QMenu* m : menus)
        if (m->title() == "A") a = m;
    ASSERT_NE(a, nullptr);
    ASSERT_GE(a->actions().size(), 3);
    EXPECT_EQ(a->actions()[0]->text(), "A-1");
    EXPECT_EQ(a->actions()[1]->text(), "A-2");
    EXPECT_EQ(a->actions()[2]->menu()->title(), "B");

    // Choosing the second group, B, closes all windows and posts WM_RECONFIGURE. Its lParam is 2,
    // B's id, and its wParam is 1.
    groups->actions()[1]->trigger();
    auto m = formWindow_->window().waitFor(0, 0);
    ASSERT_TRUE(processUntil([&] {
        for (const auto& msg : formWindow_->window().takeAll())
            if (msg.message == WM_RECONFIGURE) m = msg;
        return m.has_value();
    }));
    EXPECT_EQ(m->wParam, 1u);
    EXPECT_EQ(m->lParam, 2u);
    ASSERT_TRUE(processUntil([&] { return !closeAll_->Busy && form_->isEnabled(); }));
}

TEST_F(PreviewGrid, ListeningPutsSamplesOnTheSoundDevice) {
    // The virtual sound device is created before the grid, so the grid's audio goes to it.
    platform::sound::VirtualSound sound;
    start(4);
    ASSERT_TRUE(openAll_->RequestOpenAll(0, true));
    ASSERT_TRUE(processUntil([&] { return grid_->Channel(0).Playing.load(); }));
    EXPECT_FALSE(grid_->AudioOn);
    // `ToggleListening` returns the new state, on and then off. Listening counts as working once
    // the latest PCM buffer holds a non-zero sample.
    EXPECT_TRUE(grid_->ToggleListening());
    ASSERT_TRUE(processUntil([&] {
        if (sound.pcmCount() == 0) return false;
        const auto played = sound.pcmPlayed(sound.pcmCount() - 1);
        return std::any_of(played.begin(), played.end(), [](std::int16_t s) { return s != 0; });
    }));
    EXPECT_FALSE(grid_->ToggleListening());

    // A left drag over the playing window draws a band held inside it.
    QWidget* panel = grid_->Channel(0).Panel;
    ASSERT_FALSE(grid_->Channel(0).IdleImage->isVisible());
    // A left drag from (10, 10) to a point far outside the panel is clamped to the panel. The band
    // runs from x 0 to 10 and from y 10 to the last row, `height() - 1`, and the release clears
    // it.
    QTest::mousePress(panel, Qt::LeftButton, {}, QPoint(10, 10));
    const QPoint outside(-50, panel->height() + 100);
    QMouseEvent drag(QEvent::MouseMove, outside, panel->mapToGlobal(outside), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(panel, &drag);
    EXPECT_EQ(grid_->DragRect, QRect(QPoint(0, 10), QPoint(10, panel->height() - 1)));
    QTest::mouseRelease(panel, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(grid_->DragRect.isNull());
}

TEST_F(PreviewGrid, NoCredentialByteInGroupInfoAfterTearDown) {
    const auto db = (dir_ / "reg.sqlite").string();
    // The registry is backed by a file in the test directory, so what tear-down writes back can be
    // read afterwards. It is uninstalled before the file is read.
    platform::registry::install(platform::registry::Registry::openFile(db));
    start(4);
    ASSERT_TRUE(grid_->OpenAll());
    ASSERT_TRUE(processUntil([&] { return grid_->Channel(3).Playing.load(); }));
    tearDownObjects();
    platform::registry::install(nullptr);
    const auto out = (dir_ / "records.txt").string();
    // The helper script must succeed on the database. The raw database bytes and the debug log
    // must then not contain the password anywhere.
    ASSERT_EQ(control::testing::python("read_records.py", db + " " + out), 0);
    std::ifstream in(db, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(debugLog().find("s3cret-pw"), std::string::npos);
}

TEST_F(PreviewGrid, TearDownDuringOpenAllOfFortyNineEndsCleanly) {
    // Tear-down runs while the open-all over 49 windows is still checking, after at least six
    // checks have reached the server. The log must show both the worker and the grid being
    // destroyed.
    start(49);
    ASSERT_EQ(set_->ChannelCount, 49);
    ASSERT_TRUE(grid_->OpenAll());
    ASSERT_TRUE(processUntil([&] { return requests("rights").size() >= 6; }));
    tearDownObjects();
    EXPECT_NE(debugLog().find("ThreadOpenAll.Destroy."), std::string::npos);
    EXPECT_NE(debugLog().find("TPreview.DestroyObjects;"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);  // headless, the test listing too
    // `QApplication` takes its own arguments out of `argv` first; googletest then parses what is
    // left.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
