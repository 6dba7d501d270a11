// The UDP message client against the simulated recording server: each
// answer length to its window and message with its bytes in the window's
// queue, the lengths of no answer ignored, answers from another address or
// after the window closed dropped, counts beyond the record bounded, and
// the client's destruction while its reader waits.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "hostile_udp_peer.h"
#include "recserver_process.h"
#include "test_env.h"
#include "udp_message_client.h"
#include "udp_records.h"

using namespace control;
using control::testing::BytesOf;

namespace {

// Builds the log-in request with a chosen password; the bounds test sends it with the password
// "wrong", and the server then sends nothing back.
TRemoteCtrlLogin login(const std::string& password = "s3cret-pw") {
    TRemoteCtrlLogin r;
    r.Command.assign("RemoteCtrlConnect");
    r.UserName.assign("admin");
    r.Password.assign(password);
    return r;
}

// Builds a work-log query for one page. Page -1 asks for the record count, answered in 52 bytes as
// WM_WORKLOGCOUNT with the count in wParam. Page 0 asks for a page, answered in 47504 bytes as
// WM_WORKLOGPAGE.
TWorkLogQuery query(std::int32_t page) {
    TWorkLogQuery q;
    q.Page = page;
    q.Date.assign("2026-12-15");
    q.UserName.assign("admin");
    q.Password.assign("s3cret-pw");
    return q;
}

// Builds the disk-information query, which gets a 208-byte answer posted to its window as
// WM_DISKINFOANSWER.
TDiskInfoQuery diskQuery() {
    TDiskInfoQuery q;
    q.Command.assign("ViewDiskInfo");
    q.UserName.assign("admin");
    q.Password.assign("s3cret-pw");
    return q;
}

// Before each test, starts a simulated server with one tiny recording and three channels named A,
// B and C, then a new message client. The names the bounds test expects come from these arguments.
class UdpDispatch : public control::testing::ControlEnv {
protected:
    void SetUp() override {
        ControlEnv::SetUp();
        const auto rec = control::testing::WriteTinyRecording(dir_ / "a.MPG");
        // The server writes each request it gets as a line of requests.jsonl; the late-answer test
        // reads those lines back through requests().
        server_ = std::make_unique<sim::RecServer>(std::vector<std::string>{rec}, (dir_ / "requests.jsonl").string(),
                                                   std::vector<std::string>{"--channels", "3", "--names", "A,B,C"});
        // Both checks end the test before any datagram is sent if the server did not start or has
        // no UDP port.
        ASSERT_TRUE(server_->running());
        ASSERT_NE(server_->udp, 0);
        client_ = std::make_unique<TUDPMessageClient>();
    }
    void TearDown() override {
        // Teardown runs in the reverse of SetUp's order: the client first, then the server, then
        // the base environment.
        client_.reset();
        server_.reset();
        ControlEnv::TearDown();
    }

    // Sends a request through the window's receiver and waits until the
    // client has handled `answers` more datagrams.
    template <class T>
    void ask(TUDPReceiver& receiver, const T& request, int answers = 1) {
        // Takes the Handled count before sending, so a datagram handled earlier cannot satisfy
        // this wait.
        const auto before = client_->Received().Handled;
        receiver.Send(request, server_->udp, "127.0.0.1");
        ASSERT_TRUE(client_->WaitHandled(before + answers)) << "no answer came";
    }

    std::unique_ptr<sim::RecServer> server_;
    std::unique_ptr<TUDPMessageClient> client_;
};

TEST_F(UdpDispatch, EachAnswerLengthReachesItsWindowWithItsMessage) {
    // Each case sends one request through a new receiver and says what must reach the window, if
    // anything.
    struct Case {
        const char* what;
        TAnswerWindow window;
        std::vector<std::uint8_t> request;
        TAnswersAsked asked;
        std::string rule;  // the scenario's udp rule for this request, if any
        std::size_t length;  // of the answer; 0: none delivered
        std::uint32_t message;
        std::uint32_t wParam;
    };
    // The rows with length 0 are answers the client must not deliver: a wrong length, an empty
    // datagram, or one from another source address. In the "count -1" row, the count -1 reaches
    // wParam as the unsigned 32-bit value 0xFFFFFFFF.
    const std::vector<Case> cases = {
        {"log-in", TAnswerWindow::RemoteCtrl, BytesOf(login()), AnswersAskedBy(login()), "", 1030, WM_REMOTECTRLANSWER, 0},
        {"record count", TAnswerWindow::WorkLog, BytesOf(query(-1)), AnswersAskedBy(query(-1)), "", 52, WM_WORKLOGCOUNT, 3},
        {"count -1", TAnswerWindow::WorkLog, BytesOf(query(-1)), AnswersAskedBy(query(-1)), R"({"count": -1})", 52, WM_WORKLOGCOUNT, 0xFFFFFFFFu},
        {"page", TAnswerWindow::WorkLog, BytesOf(query(0)), AnswersAskedBy(query(0)), "", 47504, WM_WORKLOGPAGE, 0},
        {"disks", TAnswerWindow::DiskView, BytesOf(diskQuery()), AnswersAskedBy(diskQuery()), "", 208, WM_DISKINFOANSWER, 0},
        {"1031 bytes", TAnswerWindow::RemoteCtrl, BytesOf(login()), AnswersAskedBy(login()), R"({"fault": "wrong_lengths"})", 0, 0, 0},
        {"0 bytes", TAnswerWindow::RemoteCtrl, BytesOf(login()), AnswersAskedBy(login()), R"({"length": 0})", 0, 0, 0},
        {"from 127.0.0.2", TAnswerWindow::RemoteCtrl, BytesOf(login()), AnswersAskedBy(login()), R"({"fault": "other_source"})", 0, 0, 0},
        {"53 bytes", TAnswerWindow::WorkLog, BytesOf(query(-1)), AnswersAskedBy(query(-1)), R"({"fault": "wrong_lengths"})", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty rule gives the scenario "{}". A rule such as {"count": -1} becomes {"udp":
        // [{"count": -1}]}.
        server_->scenario(c.rule.empty() ? "{}" : R"({"udp": [)" + c.rule + "]}");
        // A new window and receiver for each case, so each case starts with an empty message list
        // and an empty queue.
        platform::window::ScopedMemoryWindow window(16, 16);
        TUDPReceiver receiver(*client_, c.window, window.handle());
        const auto before = client_->Received();
        const auto handled = before.Handled;
        receiver.Send(c.request.data(), c.request.size(), server_->udp, "127.0.0.1", c.asked);
        // Waits for exactly one more handled datagram, whether it was delivered, ignored or
        // dropped, so the rejected rows end their wait too.
        ASSERT_TRUE(client_->WaitHandled(handled + 1));
        const auto after = client_->Received();
        const auto messages = window.window().takeAll();
        // For a rejected answer nothing is posted, nothing is queued, and Delivered stays where it
        // was.
        if (c.length == 0) {
            EXPECT_TRUE(messages.empty());
            EXPECT_EQ(receiver.Pending(), 0u);
            EXPECT_EQ(after.Delivered, before.Delivered);
            continue;
        }
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].message, c.message);
        EXPECT_EQ(messages[0].wParam, c.wParam);
        // Take removes the queued answer for this message, which brings Pending back to zero.
        const auto answer = receiver.Take(c.message);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Bytes.size(), c.length);
        EXPECT_EQ(answer->WParam, c.wParam);
        EXPECT_EQ(receiver.Pending(), 0u);
    }
    // The one answer of another sender, of 1031 and of 0 bytes, and of 53.
    EXPECT_EQ(client_->Received().Ignored, 3u);
    // Of those four rejected answers, three count as Ignored and one as Dropped. The three lengths
    // 0, 53 and 1031 are also among the lengths RouteAnswer refuses in the UdpRoute test below.
    EXPECT_EQ(client_->Received().Dropped, 1u);
}

// Reads each answer with the record readers and checks that counts beyond a record's room are cut
// down. A count of 255 gives 49 names, a count of 600 gives 500 records, and counts of -1 or 0
// give none.
TEST_F(UdpDispatch, AnswersAreReadWithinTheirRecordsBounds) {
    platform::window::ScopedMemoryWindow remote(16, 16), worklog(16, 16), disks(16, 16);
    TUDPReceiver remoteReceiver(*client_, TAnswerWindow::RemoteCtrl, remote.handle());
    TUDPReceiver worklogReceiver(*client_, TAnswerWindow::WorkLog, worklog.handle());
    TUDPReceiver diskReceiver(*client_, TAnswerWindow::DiskView, disks.handle());
    // An empty list when no answer came lets the checks that follow fail instead of crashing.
    auto names = [&] {
        const auto a = remoteReceiver.Take(WM_REMOTECTRLANSWER);
        EXPECT_TRUE(a) << "delivered, whatever its count";
        return a ? ReadChannelNames(a->Bytes) : std::vector<std::string>{};
    };
    auto page = [&] {
        const auto a = worklogReceiver.Take(WM_WORKLOGPAGE);
        EXPECT_TRUE(a) << "delivered, whatever its count";
        return a ? ReadWorkLogPage(a->Bytes) : std::vector<TWorkLogRecord>{};
    };

    ask(remoteReceiver, login());
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "C"}));
    server_->scenario(R"({"udp": [{"count": 255}]})");
    ask(remoteReceiver, login());
    const auto many = names();
    // 255 channels asked for, 49 read back; the first names are still the server's own, so index 2
    // is "C".
    ASSERT_EQ(many.size(), 49u);
    EXPECT_EQ(many[2], "C");
    server_->scenario(R"({"udp": [{"count": 0}]})");
    ask(remoteReceiver, login());
    EXPECT_TRUE(names().empty());
    // A wrong password: the server says nothing at all.
    server_->scenario("{}");
    const auto bad = login("wrong");
    // Sent without ask because nothing will come back, so there is nothing to wait for. The next
    // ask shows the client still answers.
    remoteReceiver.Send(bad, server_->udp, "127.0.0.1");

    ask(worklogReceiver, query(0));
    const auto three = page();
    ASSERT_EQ(three.size(), 3u);
    // The first ten characters of a record's time text are the date the query asked for.
    EXPECT_EQ(three[0].TimeText.bytes().substr(0, 10), "2026-12-15");
    // 600 records are cut down to 500, and -1 and 0 both list none.
    for (const auto& [count, listed] : {std::pair{600, 500u}, {-1, 0u}, {0, 0u}}) {
        server_->scenario(R"({"udp": [{"count": )" + std::to_string(count) + "}]}");
        ask(worklogReceiver, query(0));
        EXPECT_EQ(page().size(), listed) << count;
    }

    // A run of live records: two listed, then kind 156 ends the answer.
    server_->scenario(R"({"udp": [{"fault": "live", "kinds": [12, 40]}]})");
    // Three datagrams are awaited: the two records and the end.
    ask(worklogReceiver, query(0), 3);
    const auto posted = worklog.window().takeAll();
    std::vector<std::uint32_t> numbers;
    // The window still holds the page messages of the earlier asks, since only the receiver's
    // queue was taken from. Those are left out here.
    for (const auto& m : posted)
        if (m.message != WM_WORKLOGPAGE) numbers.push_back(m.message);
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{WM_WORKLOGRECORD, WM_WORKLOGRECORD, WM_WORKLOGDONE}));
    std::vector<int> kinds;
    for (const auto message : numbers) {
        const auto a = worklogReceiver.Take(message);
        ASSERT_TRUE(a);
        // Kind comes from each queued record. 156 ends the run; the UdpRoute test sends it at byte
        // 8 of a 72-byte datagram.
        kinds.push_back(ReadRecord<TWorkLogLiveRecord>(a->Bytes)->Kind);
    }
    EXPECT_EQ(kinds, (std::vector<int>{12, 40, 156}));

    server_->scenario("{}");
    ask(diskReceiver, diskQuery());
    const auto d = diskReceiver.Take(WM_DISKINFOANSWER);
    ASSERT_TRUE(d);
    const auto info = ReadRecord<TDiskInfoAnswer>(d->Bytes);
    // Capacity and Free are indexed by drive letter minus 'A', so 'D' is index 3; drive A, index
    // 0, reports 0.
    EXPECT_EQ(info->Capacity['D' - 'A'], 500000);
    EXPECT_EQ(info->Free['D' - 'A'], 123456);
    EXPECT_EQ(info->Capacity[0], 0);
}

TEST_F(UdpDispatch, AnAnswerAfterItsWindowClosedIsDroppedAndTheReaderGoesOn) {
    // The rule holds the answer to the first request until the udp_release command.
    server_->scenario(R"({"udp": [{"request": 1, "fault": "late"}]})");
    const auto before = client_->Received();
    {
        platform::window::ScopedMemoryWindow window(16, 16);
        TUDPReceiver receiver(*client_, TAnswerWindow::DiskView, window.handle());
        const auto q = diskQuery();
        receiver.Send(q, server_->udp, "127.0.0.1");
        // The server has the request and holds its answer.
        for (int i = 0; i < 1000; ++i) {
            const auto lines = server_->requests();
            if (!lines.empty() && lines.back().find("\"held\": true") != std::string::npos) break;
            ::usleep(5000);
        }
    }
    // The release sends the held answer after its window is gone; the reply must report that one
    // answer was released.
    EXPECT_NE(server_->command(R"({"cmd": "udp_release"})").find("\"released\": 1"), std::string::npos);
    ASSERT_TRUE(client_->WaitHandled(before.Handled + 1));
    EXPECT_EQ(client_->Received().Dropped, before.Dropped + 1);
    // The same window kind opened again gets its next answer.
    platform::window::ScopedMemoryWindow again(16, 16);
    TUDPReceiver receiver(*client_, TAnswerWindow::DiskView, again.handle());
    ask(receiver, diskQuery());
    ASSERT_TRUE(again.window().waitFor(WM_DISKINFOANSWER, 0));
    EXPECT_TRUE(receiver.Take(WM_DISKINFOANSWER));
}

TEST_F(UdpDispatch, AnAnswerForAWindowThatSentNothingIsDropped) {
    platform::window::ScopedMemoryWindow asking(16, 16), other(16, 16);
    TUDPReceiver worklog(*client_, TAnswerWindow::WorkLog, asking.handle());
    TUDPReceiver disks(*client_, TAnswerWindow::DiskView, other.handle());
    // The disk window never sent a request: it has no address to hear from.
    const auto before = client_->Received();
    const auto q = diskQuery();
    // The request goes out on the client itself, not through a receiver, so no window waits for
    // its answer.
    client_->Send(&q, sizeof q, server_->udp, "127.0.0.1");
    ASSERT_TRUE(client_->WaitHandled(before.Handled + 1));
    EXPECT_EQ(client_->Received().Dropped, before.Dropped + 1);
    EXPECT_TRUE(other.window().takeAll().empty());
}

TEST_F(UdpDispatch, AFloodOfAnswersIsTakenOnlyAsFarAsItsRequestAskedAndLoggedOncePerRequest) {
    // A peer on the server's address answers each query with thousands of
    // datagrams of every work-log length; the window takes none of them
    // meanwhile, as a busy user-interface thread would not.
    control::testing::HostileUdpPeer peer;
    platform::window::ScopedMemoryWindow window(16, 16);
    TUDPReceiver receiver(*client_, TAnswerWindow::WorkLog, window.handle());
    TWorkLogCountAnswer count;
    count.RecordCount = 1000;
    TWorkLogPage page;
    page.RecordCount = 500;
    TWorkLogLiveRecord live, end;
    live.Kind = 12;
    end.Kind = kWorkLogEnd;
    // Per query the peer sends 3 * 2000 + 50 = 6050 datagrams. The taken ones count as Delivered
    // and all the others as Surplus, including the count answers for page 0 and the pages for page
    // -1.
    const int n = 2000, pages = 50;
    for (const std::int32_t asked : {-1, 0}) {
        SCOPED_TRACE(asked);
        receiver.Send(query(asked), peer.Port(), "127.0.0.1");
        ASSERT_EQ(peer.Request().size(), sizeof(TWorkLogQuery));
        const auto before = client_->Received();
        peer.Flood(*client_, BytesOf(count), n);
        peer.Flood(*client_, BytesOf(page), pages);
        peer.Flood(*client_, BytesOf(live), n);
        peer.Flood(*client_, BytesOf(end), n);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const auto after = client_->Received();
        // The count or the page, a page's worth of events and one end: the
        // earlier query's answers went with the new query.
        const std::size_t taken = 1 + kMaxPageRecords + 1;
        EXPECT_EQ(AnswersAskedBy(query(asked)).Total(), taken);
        EXPECT_EQ(after.Delivered - before.Delivered, taken);
        EXPECT_EQ(after.Surplus - before.Surplus, std::uint64_t(3 * n + pages) - taken);
        // Even in the second pass only this query's answers are queued, because the first query's
        // answers went when the new query was sent.
        EXPECT_EQ(receiver.Pending(), taken);
        // The first answer is the count for page -1 and the page for page 0, followed by
        // kMaxPageRecords live records and one end record.
        EXPECT_EQ(receiver.PendingBytes(),
                  (asked < 0 ? sizeof count : sizeof page) + kMaxPageRecords * sizeof live + sizeof end);
        // One message per answer queued, none for a dropped one.
        EXPECT_EQ(window.window().takeAll().size(), taken);
    }
    const std::string log = debugLog();
    const std::string line = "UDP answers beyond the request of the work-log window dropped";
    std::size_t lines = 0;
    // Counts every occurrence by searching again one character past each hit. The expected two is
    // one line per query, however many datagrams were dropped.
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 2u);
    // What is queued is what was asked: the page first, then the events.
    const auto first = receiver.Take(WM_WORKLOGPAGE);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Bytes.size(), sizeof page);
    EXPECT_FALSE(receiver.Take(WM_WORKLOGCOUNT));
    EXPECT_EQ(receiver.Pending(), std::size_t(kMaxPageRecords) + 1);
}

TEST_F(UdpDispatch, DestroyWithNothingEverReceivedEndsInItsOrder) {
    client_.reset();  // the reader waits in its receive, with no time-out
    const std::string log = debugLog();
    // Log positions order the three lines: the reader is closed before it is destroyed, and
    // destroyed before the client.
    const auto close = log.find("TThreadUDPClientRead.Close");
    const auto reader = log.find("TThreadUDPClientRead.Destroy");
    const auto client = log.find("TUDPMessageClient.Destroy()");
    ASSERT_NE(close, std::string::npos);
    ASSERT_NE(reader, std::string::npos);
    ASSERT_NE(client, std::string::npos);
    EXPECT_LT(close, reader);
    EXPECT_LT(reader, client);
}

TEST(UdpRoute, LengthsAndKinds) {
    // An all-zero 72-byte datagram is routed as a live record; setting byte 8 to 156 routes it as
    // the end.
    std::vector<std::uint8_t> live(72, 0);
    EXPECT_EQ(RouteAnswer(live.data(), live.size())->Message, WM_WORKLOGRECORD);
    live[8] = 156;
    EXPECT_EQ(RouteAnswer(live.data(), live.size())->Message, WM_WORKLOGDONE);
    // The large buffer keeps every length read inside it. Most lengths lie one byte either side of
    // an accepted length (52, 72, 208, 1030, 47504), and 65507 is the largest UDP payload over
    // IPv4.
    std::vector<std::uint8_t> big(512000, 0);
    for (const std::size_t n : {0u, 1u, 51u, 53u, 71u, 73u, 129u, 130u, 207u, 1029u, 1031u, 47503u, 47505u, 65507u})
        EXPECT_FALSE(RouteAnswer(big.data(), n)) << n;
}

}  // namespace
