// A connection's socket calls through their interfaces against a local
// listener (no server behind it, no playback).
#include "tcp_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "arithmetic.h"
#include "test_env.h"

using namespace control;

namespace {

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

}  // namespace
