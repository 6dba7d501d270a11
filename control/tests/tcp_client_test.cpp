// A connection's socket calls through their interfaces against a local
// listener (no server behind it, no playback).
#include "tcp_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "arithmetic.h"
#include "test_env.h"

using namespace control;

namespace {

class IdleChannel : public TPreviewChannel {
public:
    platform::window::Handle PanelHandle() const override { return 0; }
    void ShowWorkPicture() override {}
    void ShowIdlePicture() override {}
};

bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) ::usleep(5000);
    return done();
}

class TcpClientTest : public control::testing::ControlEnv {
protected:
    platform::net::TcpListener listener_;
};

TEST_F(TcpClientTest, OpenAfterACloseConnectsAgain) {
    ASSERT_TRUE(listener_.valid());
    TTCPDataClient client(0, std::make_shared<TVideoClient>());
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(client.Open("", "127.0.0.1", listener_.port(), 102400)) << round;
        EXPECT_TRUE(client.IsOpen());
        EXPECT_FALSE(client.Closed.load());
        const int peer = listener_.accept(5000);
        ASSERT_GE(peer, 0);
        client.Close();
        EXPECT_FALSE(client.IsOpen());
        EXPECT_TRUE(client.Closed.load());
        ::close(peer);
    }
}

// A failed open logs its line exactly as it stands and the reason on the
// line after it.
TEST_F(TcpClientTest, AFailedOpenLogsItsLineThenTheReason) {
    std::uint16_t closedPort = 0;
    {
        platform::net::TcpListener gone;
        ASSERT_TRUE(gone.valid());
        closedPort = gone.port();
    }
    TTCPDataClient client(4, std::make_shared<TVideoClient>());
    EXPECT_FALSE(client.Open("", "127.0.0.1", closedPort, 102400));
    const std::string log = debugLog();
    const std::string line = "TCPClient.Open Failed.-->HSocket = INVALID_SOCKET--->fOpened =False\r\n";
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    const auto next = log.find("\r\n", at + line.size());
    ASSERT_NE(next, std::string::npos) << log;
    const std::string reason = log.substr(at + line.size(), next - at - line.size());
    EXPECT_NE(reason.find(" -- TCPClient.Open reason: refused"), std::string::npos) << reason;
}

// A stored port outside 1..65535 is refused with a log line, never cut to
// its low 16 bits (which here would reach the listener).
TEST_F(TcpClientTest, APortOutOfRangeFailsClearly) {
    ASSERT_TRUE(listener_.valid());
    TTCPDataClient client(5, std::make_shared<TVideoClient>());
    for (const int port : {listener_.port() + 65536, 0, static_cast<int>(static_cast<std::uint32_t>(-1234))}) {
        EXPECT_FALSE(client.Open("", "127.0.0.1", port, 102400)) << port;
        EXPECT_NE(debugLog().find("Port out of range: " + std::to_string(port)), std::string::npos) << port;
    }
    EXPECT_LT(listener_.accept(0), 0);
    client.Close();
}

// Parts with leading zeros pass the address check and are read as decimal
// numbers, as the check reads them.
TEST_F(TcpClientTest, DottedAddressWithLeadingZerosConnects) {
    ASSERT_TRUE(TArithmetic::IsValidIPv4("127.000.000.001"));
    TTCPDataClient client(1, std::make_shared<TVideoClient>());
    ASSERT_TRUE(client.Open("", "127.000.000.001", listener_.port(), 102400));
    const int peer = listener_.accept(5000);
    EXPECT_GE(peer, 0);
    client.Close();
    if (peer >= 0) ::close(peer);
}

TEST_F(TcpClientTest, SendTextTellsAnErrorFromAFullBuffer) {
    TTCPDataClient client(2, std::make_shared<TVideoClient>());
    ASSERT_TRUE(client.Open("", "127.0.0.1", listener_.port(), 102400));
    const int peer = listener_.accept(5000);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(client.SendText("C"), 1);
    // The peer resets the connection: a later send is an error, not a wait.
    linger hard{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(peer);
    long last = 0;
    for (int i = 0; i < 50 && last >= 0; ++i) {
        last = client.SendText("C");
        ::usleep(1000);
    }
    EXPECT_EQ(last, -1);
    client.Close();
}

// A refusal ends the connection as a close does: the next Open connects
// anew instead of finding a socket that only looks open.
TEST_F(TcpClientTest, RefusalEndsTheConnection) {
    IdleChannel channel;
    TTCPDataClient client(3, std::make_shared<TVideoClient>());
    client.Channel = &channel;
    channel.Opened = true;
    ASSERT_TRUE(client.Open("", "127.0.0.1", listener_.port(), 102400));
    const int peer = listener_.accept(5000);
    ASSERT_GE(peer, 0);
    const std::uint8_t refusal[10] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(::send(peer, refusal, sizeof refusal, MSG_NOSIGNAL), 10);
    // The reader marks the slot closed last: wait for that, not only for
    // the open flag it drops just before.
    EXPECT_TRUE(waitUntil([&] { return !client.IsOpen() && client.Closed.load(); }));
    EXPECT_FALSE(channel.Opened.load());
    char stop = 0;
    EXPECT_EQ(::recv(peer, &stop, 1, 0), 1);
    EXPECT_EQ(stop, 'C');
    ::close(peer);

    ASSERT_TRUE(client.Open("", "127.0.0.1", listener_.port(), 102400));
    const int again = listener_.accept(5000);
    EXPECT_GE(again, 0);
    client.Close();
    if (again >= 0) ::close(again);
    EXPECT_NE(debugLog().find("Error Data "), std::string::npos);
}

}  // namespace
