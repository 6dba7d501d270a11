/*
 * Tests the bootstrap path of the control. The browser's page address is asked for over DDE and
 * parsed into a host and port. A one-line request goes to that host's web port, and the answer
 * text is parsed into a port table, a group name and channel names. BootstrapGroup and
 * BootstrapChannels turn a parsed answer into address-book records, and HandleBootstrapAnswer
 * writes them; a refused write leaves the stored book unchanged. The exchange tests run
 * TBootstrapClient against a simulated recording server whose scenario rules cut, pause, reset or
 * stall the reply, and compare what was collected with one full reply.
 */
#include "bootstrap.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bootstrap_client.h"
#include "net_client_set.h"
#include "platform/dde.h"
#include "recserver_process.h"
#include "test_env.h"

using namespace control;

// Each answer is a quoted URL followed by a quoted window title. Port 80 is used whenever the port
// text is absent, is no number, or is 99999, 0 or -5. The host is kept even without a scheme, and
// empty input gives an empty host.
TEST(PageAddress, HostAndPortFromTheBrowsersAnswer) {
    struct Case {
        const char* answer;
        const char* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"\"http://10.1.2.3:8080/live/index.htm\",\"Live view\"", "10.1.2.3", 8080},
        {"\"http://10.1.2.3/\",\"Live view\"", "10.1.2.3", 80},            // trailing slash, no port
        {"\"http://10.1.2.3\",\"t\"", "10.1.2.3", 80},                     // no path at all
        {"\"http://10.1.2.3:web/\",\"t\"", "10.1.2.3", 80},                // port no number
        {"\"https://dvr.example:8443/a/b\",\"t\"", "dvr.example", 8443},
        {"\"http://10.1.2.3:99999/\",\"t\"", "10.1.2.3", 80},              // no port: default
        {"\"http://10.1.2.3:0/\",\"t\"", "10.1.2.3", 80},
        {"\"http://10.1.2.3:-5/\",\"t\"", "10.1.2.3", 80},
        {"\"10.1.2.3\",\"t\"", "10.1.2.3", 80},                            // no scheme
        {"", "", 80},
        {"\"\",\"\"", "", 80},
        {"\"http://\",\"t\"", "", 80},
    };
    for (const auto& c : cases) {
        // All cases share one loop, so the trace tags each failure with the answer that caused it.
        SCOPED_TRACE(c.answer);
        const auto s = ParsePageAddress(c.answer);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
    }
}

// With no "IExplore" service registered, GetBrowserURL gives an empty string, which parses to an
// empty host. Once a service is registered, the control asks it for an item and parses its reply.
TEST(PageAddress, AskedOfTheHostingBrowser) {
    EXPECT_EQ(GetBrowserURL(), "");  // no browser: no address
    EXPECT_EQ(ParsePageAddress(GetBrowserURL()).host, "");
    std::string item;
    // The service stays registered while `browser` lives; the lambda records the requested item so
    // the test can check what the control asked for.
    auto browser = platform::dde::registerService("IExplore", "WWW_GetWindowInfo", [&](std::string_view i) {
        item = i;
        return std::string("\"http://127.0.0.1:8080/\",\"Live\"");
    });
    const auto s = ParsePageAddress(GetBrowserURL());
    EXPECT_EQ(item, "0xFFFFFFFF");
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, 8080);
}

TEST(Bootstrap, RequestLine) {
    EXPECT_EQ(BootstrapRequest("10.1.2.3", 8080), "GET / 10.1.2.3:8080 GI HTTP/1.1\r\n\r\n");
}

namespace {
// Eleven five-digit fields, 10001 to 10011, make the 55-byte port head of an answer; the group and
// channel text follows it directly.
const std::string kPorts = "1000110002100031000410005100061000710008100091001010011";
}

// The eleven fields fill entries 0 to 6 and 12 to 15 of the 21-entry table in order, so 10008
// lands in entry 12. Every other entry keeps what LoadDefaultPorts gives.
TEST(Bootstrap, PortsGroupAndChannelsOfAnAnswer) {
    const auto a = ParseBootstrapAnswer(kPorts + "Depot/12 cameras|Gate;Yard;");
    ASSERT_TRUE(a);
    const std::uint32_t expected[21] = {10001, 10002, 10003, 10004, 10005, 10006, 10007, 0, 0, 0, 0, 0,
                                        10008, 10009, 10010, 10011, 0, 0, 0, 0, 0};
    TSocketPortTable defaults;
    LoadDefaultPorts(defaults);
    for (int i = 0; i < 21; ++i) {
        const bool fromAnswer = i <= 6 || (i >= 12 && i <= 15);
        EXPECT_EQ(a->ports.Entries[i], fromAnswer ? expected[i] : defaults.Entries[i]) << i;
    }
    EXPECT_EQ(a->groupName, "Depot");
    EXPECT_EQ(a->channelNames, (std::vector<std::string>{"Gate", "Yard"}));

    // The group gets the address passed in, empty credentials, Id 65535 and ParentId 0; each
    // channel carries the same 65535 as its GroupId.
    const TGroupInfo g = BootstrapGroup(*a, "10.1.2.3");
    EXPECT_EQ(g.Name.bytes(), "Depot");
    EXPECT_EQ(g.Address.bytes(), "10.1.2.3");
    EXPECT_TRUE(g.User.empty());
    EXPECT_TRUE(g.Password.empty());
    EXPECT_EQ(g.Id, 65535u);
    EXPECT_EQ(g.ParentId, 0u);
    EXPECT_EQ(g.Ports.Entries[13], 10009u);
    const auto ch = BootstrapChannels(*a);
    ASSERT_EQ(ch.size(), 2u);
    for (std::uint8_t i = 0; i < 2; ++i) {
        EXPECT_EQ(ch[i].Enabled, 1);
        // ServerChannel is the name's position in the answer, here 0 and 1.
        EXPECT_EQ(ch[i].ServerChannel, i);
        EXPECT_EQ(ch[i].StreamLevel, 0);
        EXPECT_EQ(ch[i].GroupIndex, 0);
        EXPECT_EQ(ch[i].GroupId, 65535u);
    }
    EXPECT_EQ(ch[1].Name.bytes(), "Yard");
}

TEST(Bootstrap, AnswerTable) {
    TSocketPortTable d;
    LoadDefaultPorts(d);
    struct Case {
        std::string text;
        bool taken;
        std::uint32_t entry0, entry13;  // two ports as read
        std::string group;
        std::vector<std::string> channels;
    };
    // With this head, entry 0 reads 50000 and entry 13, fed by the ninth field, reads 56000.
    const std::string defaults = "5000051000620005500060001600005210054000560005700059000";
    // The ninth field, at bytes 40 to 44, feeds entry 13, so 99999 is kept and -1234 is stored as
    // its unsigned 32-bit wrap. A leading space still reads as 4321, while "12 34" counts as no
    // number. The 53-byte text is refused, but kPorts + "|tail", exactly 60 bytes, is taken with
    // no channels.
    const Case cases[] = {
        {defaults + "G/x|A;B;", true, 50000, 56000, "G", {"A", "B"}},
        {"abcde" + kPorts.substr(5) + "G/x|A;", true, d.Entries[0], 10009, "G", {"A"}},      // non-numeric field
        // Any number is stored, also one that is no port; only no number
        // gives the default.
        {kPorts.substr(0, 5 * 8) + "99999" + kPorts.substr(45) + "G/x|A;", true, 10001, 99999, "G", {"A"}},
        {"00000" + kPorts.substr(5, 5 * 7) + "-1234" + kPorts.substr(45) + "G/x|A;", true, 0,
         static_cast<std::uint32_t>(-1234), "G", {"A"}},
        {" 4321" + kPorts.substr(5, 5 * 7) + "12 34" + kPorts.substr(45) + "G/x|A;", true, 4321, d.Entries[13], "G",
         {"A"}},
        {kPorts + "G/x|A;B;tail", true, 10001, 10009, "G", {"A", "B"}},                        // after the last ";"
        {kPorts + "NoSlash|A;", true, 10001, 10009, "", {"A"}},                                // group without "/"
        {kPorts + "G/x|\xC9\xE3\xCF\xF1\xBB\xFA;", true, 10001, 10009, "G", {"\xC9\xE3\xCF\xF1\xBB\xFA"}},
        {kPorts + "G/x;A;B;", false, 0, 0, "", {}},                                            // no "|"
        {kPorts.substr(0, 50) + "|A;", false, 0, 0, "", {}},                                   // under 60
        {kPorts + "|tail", true, 10001, 10009, "", {}},  // no channel at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto a = ParseBootstrapAnswer(c.text);
        // ASSERT ends the test at the first case whose acceptance differs, before the fields of an
        // empty optional are read.
        ASSERT_EQ(a.has_value(), c.taken);
        if (!a) continue;
        EXPECT_EQ(a->ports.Entries[0], c.entry0);
        EXPECT_EQ(a->ports.Entries[13], c.entry13);
        EXPECT_EQ(a->groupName, c.group);
        EXPECT_EQ(a->channelNames, c.channels);
    }
}

TEST(Bootstrap, NamesAreCutAtCharacterBoundariesAndChannelsBounded) {
    // "A" and ten two-byte characters: 21 bytes, cut to 19 without splitting one.
    std::string longName = "A";
    // "A" plus ten two-byte characters is 21 bytes. Whole-character lengths are odd here, so the
    // expected 19 bytes keep "A" and nine characters intact.
    for (int i = 0; i < 10; ++i) longName += "\xC9\xE3";
    const auto a = ParseBootstrapAnswer(kPorts + longName + "/x|" + longName + ";");
    ASSERT_TRUE(a);
    EXPECT_EQ(BootstrapGroup(*a, "h").Name.bytes(), longName.substr(0, 19));
    EXPECT_EQ(BootstrapChannels(*a)[0].Name.bytes(), longName.substr(0, 19));

    std::string many = kPorts + "G/x|";
    for (int i = 0; i < 300; ++i) many += "c" + std::to_string(i) + ";";
    const auto b = ParseBootstrapAnswer(many);
    ASSERT_TRUE(b);
    const auto ch = BootstrapChannels(*b);
    // The last kept channel is position 255, named "c255", so the names past it are dropped.
    ASSERT_EQ(ch.size(), kMaxBootstrapChannels);
    EXPECT_EQ(ch.back().ServerChannel, 255);  // every position still fits its byte
    EXPECT_EQ(ch.back().Name.bytes(), "c255");
}

namespace {

// The exchange against the simulated server's web port.
class BootstrapExchange : public control::testing::ControlEnv {
protected:
    // Starts the simulated server over one tiny recording and logs its requests to requests.jsonl
    // in the test directory; `extra` goes to the server process as arguments.
    void start(const std::vector<std::string>& extra = {}) {
        server_ = std::make_unique<sim::RecServer>(
            std::vector<std::string>{control::testing::WriteTinyRecording(dir_ / "tiny.MPG")},
            (dir_ / "requests.jsonl").string(), extra);
        ASSERT_TRUE(server_->running());
    }
    // Runs one exchange to its end.
    TBootstrapClient::Result exchange(const std::string& host, int limitMs = kBootstrapAnswerMs) {
        TBootstrapClient client(limitMs);
        // The promise turns the client's callback into a blocking wait, so each call returns only
        // after the client has reported an end.
        std::promise<TBootstrapClient::Result> done;
        client.Start(host, std::uint16_t(server_->web), [&](TBootstrapClient::Result r) { done.set_value(std::move(r)); });
        return done.get_future().get();
    }
    void TearDown() override {
        server_.reset();
        ControlEnv::TearDown();
    }
    std::unique_ptr<sim::RecServer> server_;
};

}  // namespace

// One plain exchange gives the whole answer that every fault case is compared against. Its 16
// channel names and the server's UDP port show it was read in full.
TEST_F(BootstrapExchange, CollectedUntilTheServerCloses) {
    start();
    const auto whole = exchange("localhost");  // the name is resolved by the platform
    ASSERT_EQ(whole.end, TBootstrapClient::End::Closed);
    const auto parsed = ParseBootstrapAnswer(whole.answer);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->channelNames.size(), 16u);
    EXPECT_EQ(parsed->ports.Entries[UDPMessageServerPort], std::uint32_t(server_->udp));

    // Each case gives one web rule, the end expected, the bytes kept (npos meaning the whole
    // answer), the time limit and whether the collected text counts as whole.
    struct Case {
        const char* rule;
        TBootstrapClient::End end;
        std::size_t bytes;  // of the whole answer when npos
        int limitMs;
        bool endsWhole;  // BootstrapAnswerEndsWhole: taken even after a reset
    } cases[] = {
        // Pauses of 2 s between pieces end nothing: the close does.
        {R"({"fault": "pieces", "sizes": [70, 30], "gap_ms": 2000})", TBootstrapClient::End::Closed, std::string::npos,
         kBootstrapAnswerMs, true},
        {R"({"fault": "close", "after": 40})", TBootstrapClient::End::Closed, 40, kBootstrapAnswerMs, false},
        {R"({"fault": "reset", "after": 70})", TBootstrapClient::End::Lost, 70, kBootstrapAnswerMs, false},
        // The whole answer, then a reset instead of the close.
        {R"({"fault": "reset", "after": 1000000})", TBootstrapClient::End::Lost, std::string::npos, kBootstrapAnswerMs,
         true},
        // A server that never closes: the whole-answer limit ends it.
        {R"({"fault": "stall", "after": 70})", TBootstrapClient::End::TimedOut, 70, 1500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        server_->scenario(std::string(R"({"web": [)") + c.rule + "]}");
        const auto r = exchange("127.0.0.1", c.limitMs);
        EXPECT_EQ(r.end, c.end);
        // Worked example: the "close after 40" case keeps exactly the first 40 bytes, ends Closed
        // because the server closed normally, and is not whole.
        if (c.bytes == std::string::npos)
            EXPECT_EQ(r.answer, whole.answer);
        else
            EXPECT_EQ(r.answer, whole.answer.substr(0, c.bytes));
        EXPECT_EQ(BootstrapAnswerEndsWhole(r.answer), c.endsWhole);
    }
    // Well formed but for the last name's ";": a name was cut.
    EXPECT_FALSE(BootstrapAnswerEndsWhole(whole.answer.substr(0, whole.answer.size() - 1)));
}

// Nine thousand names exceed kMaxBootstrapAnswer. The client collects exactly that many bytes and
// ends TimedOut.
TEST_F(BootstrapExchange, BoundedTo64KiBAndNoNameNoConnection) {
    start({"--channels", "9000"});  // some 80 KB of names
    const auto r = exchange("127.0.0.1");
    EXPECT_EQ(r.end, TBootstrapClient::End::TimedOut);
    EXPECT_EQ(r.answer.size(), kMaxBootstrapAnswer);
    // The reserved .invalid domain never resolves, so the exchange ends NotConnected.
    EXPECT_EQ(exchange("no-such-host.invalid").end, TBootstrapClient::End::NotConnected);
}

// Under the "silence" rule the server logs the request and sends nothing, so only Cancel can end
// the exchange.
TEST_F(BootstrapExchange, CancelEndsAnExchangeWithoutAnAnswer) {
    start();
    server_->scenario(R"({"web": [{"fault": "silence"}]})");
    std::atomic<bool> called{false};
    {
        TBootstrapClient client;
        client.Start("127.0.0.1", std::uint16_t(server_->web), [&](TBootstrapClient::Result) { called = true; });
        // Waits up to 1000 × 10 ms for the request to reach the server, so Cancel hits an exchange
        // that is already connected.
        for (int i = 0; i < 1000 && server_->requests().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(server_->requests().empty());
        client.Cancel();  // returns once the thread has ended
    }
    // A cancelled exchange never calls back.
    EXPECT_FALSE(called);
}

namespace {
class BootstrapSave : public control::testing::ControlEnv {};
}  // namespace

// The stored book starts with two copies of an "Old" group. A taken answer leaves exactly one
// group, the answer's, at the address given.
TEST_F(BootstrapSave, AnAnswerReplacesTheAddressBookWithThePagesServer) {
    TGroupInfo old;
    old.Name.assign("Old");
    old.Address.assign("10.9.9.9");
    old.Id = 3;
    ASSERT_EQ(TNetClientSet::WriteAddressBook({}, {old, old}), 0);

    ASSERT_TRUE(HandleBootstrapAnswer(kPorts + "Depot/x|Gate;Yard;", "10.1.2.3"));
    // This set is made after the write, so its checks see the stored book.
    TNetClientSet set;
    ASSERT_EQ(set.GroupInfos.size(), 1u);
    EXPECT_EQ(set.GroupInfos[0].Name.bytes(), "Depot");
    EXPECT_EQ(set.GroupInfos[0].Address.bytes(), "10.1.2.3");
    EXPECT_EQ(set.GroupInfos[0].Id, 65535u);
    EXPECT_EQ(set.GroupInfos[0].Ports.Entries[15], 10011u);
    ASSERT_EQ(set.ChannelInfos.size(), 2u);
    EXPECT_EQ(set.ChannelInfos[1].Name.bytes(), "Yard");
    EXPECT_EQ(set.ChannelInfos[1].ServerChannel, 1);

    const std::string log = debugLog();
    const char* lines[] = {"socket read data:", "set group information", "end set group information",
                           "set channel information, channel count:2", "end set channel information"};
    // Each search starts at the previous hit, so the log lines must appear in this order.
    std::size_t at = 0;
    for (const char* line : lines) {
        at = log.find(line, at);
        EXPECT_NE(at, std::string::npos) << line;
    }
}

TEST_F(BootstrapSave, ARefusedWriteOrAShortAnswerLeavesTheAddressBook) {
    TGroupInfo old;
    old.Name.assign("Old");
    old.Id = 3;
    ASSERT_EQ(TNetClientSet::WriteAddressBook({}, {old}), 0);
    // Even though the group write passed, HandleBootstrapAnswer reports false and the book still
    // holds "Old".
    platform::registry::current()->failNextWrites(1, 1);  // the group passes, the channels fail
    EXPECT_FALSE(HandleBootstrapAnswer(kPorts + "Depot/x|Gate;", "10.1.2.3"));
    // An answer without "|" and one under 60 bytes are both refused.
    EXPECT_FALSE(HandleBootstrapAnswer(kPorts + "no bar;", "10.1.2.3"));
    EXPECT_FALSE(HandleBootstrapAnswer("short|", "10.1.2.3"));
    TNetClientSet set;
    ASSERT_EQ(set.GroupInfos.size(), 1u);
    EXPECT_EQ(set.GroupInfos[0].Name.bytes(), "Old");
    EXPECT_NE(debugLog().find("bootstrap answer not saved"), std::string::npos);
}
