// The replay transport against a peer on loopback that answers as a test
// tells it: in pieces, short and silent, closed, reset.
#include "platform/tcpcomm.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

using namespace platform::tcpcomm;

namespace {

// One connection's peer side.
struct Peer {
    platform::net::TcpListener listener;
    int fd = -1;
    int conn = 0;
    char error[kErrorTextBytes] = {};

    Peer() {
        conn = TCPConnectServer("127.0.0.1", listener.port(), error);
        fd = listener.accept(5000);
    }
    ~Peer() {
        if (conn > 0) TCPCloseSocket(conn, nullptr);
        if (fd >= 0) ::close(fd);
    }
    void send(std::size_t n, char fill = 'x') {
        std::string bytes(n, fill);
        ASSERT_EQ(::send(fd, bytes.data(), n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    }
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
        fd = -1;
    }
    void closeOrderly() {
        ::close(fd);
        fd = -1;
    }
    // (result, length) of one receive of up to room bytes.
    std::pair<int, int> receive(int room = 8192) {
        std::vector<char> buffer(room);
        int length = room;
        const int r = TCPCommRecvData(conn, 3, buffer.data(), &length, error);
        return {r, length};
    }
};

class TcpComm : public ::testing::Test {
protected:
    void TearDown() override {
        setReceiveLimitMs(kDefaultReceiveLimitMs);
        setConnectLimitMs(kConnectLimitMs);
        EXPECT_EQ(openConnections(), 0);
    }
};

}  // namespace

TEST_F(TcpComm, ConnectFailuresGiveNoConnection) {
    char error[kErrorTextBytes];
    int port;
    {
        platform::net::TcpListener l;
        port = l.port();
    }  // nobody listens there any more
    const struct {
        const char* address;
        int port;
    } cases[] = {{"127.0.0.1", port}, {"127.0.0.1", 0}, {"127.0.0.1", 65536}, {"", 80}, {nullptr, 80}};
    for (const auto& c : cases) {
        EXPECT_LE(TCPConnectServer(c.address, c.port, error), 0) << (c.address ? c.address : "null") << ":" << c.port;
        EXPECT_NE(error[0], 0);
    }
}

// Connects to port waiting for their SYN to be answered (SYN_SENT in
// /proc/net/tcp).
int waitingConnects(int port) {
    std::FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f) return -1;
    char line[512];
    int n = 0;
    std::fgets(line, sizeof line, f);
    while (std::fgets(line, sizeof line, f)) {
        unsigned remotePort = 0, state = 0;
        if (std::sscanf(line, "%*s %*s %*8x:%x %x", &remotePort, &state) == 2 && state == 2 &&
            remotePort == static_cast<unsigned>(port))
            ++n;
    }
    std::fclose(f);
    return n;
}

// A set abort ends a connect to a server that answers nothing: no
// connection, and the error says why; so does an abort set by another
// thread while the connect waits.
TEST_F(TcpComm, AnAbortedConnectGivesNoConnection) {
    platform::net::TcpListener listener(0, 0);
    std::vector<std::unique_ptr<platform::net::TcpSocket>> fill;
    bool full = false;
    for (int i = 0; i < 16 && !full; ++i) {
        auto s = std::make_unique<platform::net::TcpSocket>();
        full = s->connect(platform::net::Ipv4(0x7F000001), listener.port(), 300, nullptr) == platform::net::Wait::TimedOut;
        fill.push_back(std::move(s));
    }
    ASSERT_TRUE(full) << "the backlog never filled";
    platform::net::Event abort;
    abort.set();
    char error[kErrorTextBytes];
    EXPECT_EQ(TCPConnectServer("127.0.0.1", listener.port(), error, &abort), 0);
    EXPECT_STREQ(error, "connect aborted");
    EXPECT_EQ(openConnections(), 0);

    // Only the abort can end this connect (ctest's time-out watches it).
    setConnectLimitMs(120000);
    platform::net::Event later;
    const int before = waitingConnects(listener.port());
    ASSERT_GE(before, 0);
    char laterError[kErrorTextBytes] = {};
    auto connect = std::async(std::launch::async, [&] {
        return TCPConnectServer("127.0.0.1", listener.port(), laterError, &later);
    });
    while (waitingConnects(listener.port()) <= before &&
           connect.wait_for(std::chrono::seconds(0)) == std::future_status::timeout)
        std::this_thread::yield();
    EXPECT_EQ(connect.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    later.set();
    EXPECT_EQ(connect.get(), 0);
    EXPECT_STREQ(laterError, "connect aborted");
    EXPECT_EQ(openConnections(), 0);
}

TEST_F(TcpComm, FullBufferReturnsAtOnceAndShortAnswerEndsAfterTheIdleGap) {
    Peer p;
    ASSERT_GT(p.conn, 0);
    ASSERT_GE(p.fd, 0);
    // A block sent in two pieces fills the buffer: one receive returns it
    // whole, without waiting for the idle gap.
    p.send(5000);
    p.send(3192);
    auto [r, n] = p.receive(8192);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(n, 8192);
    // A short answer on a connection left open ends with the idle gap, and
    // so does the next receive, with failure, as nothing more comes.
    setReceiveLimitMs(60000);
    int length = 4;
    ASSERT_EQ(TCPCommSendData(p.conn, 3, "next", &length, p.error), 0);
    p.send(100);
    std::tie(r, n) = p.receive(8192);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(n, 100);
    std::tie(r, n) = p.receive(8092);
    EXPECT_NE(r, 0);
    EXPECT_EQ(n, 0);
    // After the next request the first byte may take the receive limit again.
    ASSERT_EQ(TCPCommSendData(p.conn, 3, "next", &length, p.error), 0);
    std::thread answer([&] { p.send(7); });
    std::tie(r, n) = p.receive(8192);
    answer.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(n, 7);
}

TEST_F(TcpComm, OrderlyCloseGivesItsBytesThenZero) {
    Peer p;
    p.send(10);
    p.closeOrderly();
    auto [r, n] = p.receive();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(n, 10);
    std::tie(r, n) = p.receive();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(n, 0);
}

TEST_F(TcpComm, ResetFailsNowAndLater) {
    Peer p;
    p.reset();
    for (int i = 0; i < 2; ++i) {
        auto [r, n] = p.receive();
        EXPECT_NE(r, 0) << i;
        EXPECT_EQ(n, 0) << i;
    }
}

TEST_F(TcpComm, SilenceFailsAtTheReceiveLimit) {
    setReceiveLimitMs(200);
    Peer p;
    auto [r, n] = p.receive();
    EXPECT_NE(r, 0);
    EXPECT_EQ(n, 0);
}

// A peer that sends one byte every 5 ms, well within the idle gap, for
// longer than the receive limit: the answer is not whole in time, the
// receive says so, and the connection stays failed, so that the rest of
// that answer never passes for the next one.
TEST_F(TcpComm, AnAnswerTrickledPastTheReceiveLimitFails) {
    setReceiveLimitMs(500);
    Peer p;
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            if (::send(p.fd, "t", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // A pause of this thread beyond the idle gap (a busy machine) may end a
    // piece early; the answer goes on in the next receive, within the limit
    // counted from the first.
    int r = 0, n = 0;
    for (int pieces = 0; pieces < 100; ++pieces) {
        std::tie(r, n) = p.receive();
        if (r != 0 || n == 0) break;
    }
    EXPECT_EQ(r, kAnswerTooLong);
    EXPECT_EQ(n, 0);
    int length = 4;
    EXPECT_EQ(TCPCommSendData(p.conn, 3, "next", &length, p.error), 0);
    std::tie(r, n) = p.receive();
    EXPECT_NE(r, 0);
    EXPECT_EQ(n, 0);
    stop = true;
    trickle.join();
}

// An answer whose last bytes come within one idle gap of the receive limit
// is whole: the gap that shows its end may close after the limit. Here the
// limit is shorter than the gap, and the answer is there at once.
TEST_F(TcpComm, AnAnswerEndingJustBeforeTheReceiveLimitIsWhole) {
    setReceiveLimitMs(kIdleGapMs / 2);
    Peer p;
    p.send(10);
    auto [r, n] = p.receive();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(n, 10);
    // Nothing more: the answer has ended, it did not take too long.
    std::tie(r, n) = p.receive();
    EXPECT_NE(r, 0);
    EXPECT_NE(r, kAnswerTooLong);
    EXPECT_EQ(n, 0);
}

TEST_F(TcpComm, CloseFromAnotherThreadWakesABlockedReceive) {
    Peer p;  // the default limit: only the close can end the receive soon
    auto blocked = std::async(std::launch::async, [&] { return p.receive(); });
    // The receive is waiting once the peer has nothing to tell; closing
    // before or during the wait must both fail it.
    TCPCloseSocket(p.conn, nullptr);
    const int conn = p.conn;
    p.conn = 0;
    auto [r, n] = blocked.get();
    EXPECT_NE(r, 0);
    EXPECT_EQ(n, 0);
    // The peer sees the end, and the closed number is refused afterwards.
    char c;
    EXPECT_EQ(::recv(p.fd, &c, 1, 0), 0);
    int length = 1;
    EXPECT_NE(TCPCommSendData(conn, 3, "a", &length, nullptr), 0);
}

TEST_F(TcpComm, SendPassesEveryByteAndFailsOnAResetPeer) {
    Peer p;
    std::vector<char> data(200000, 'q');
    std::vector<char> got;
    std::thread reader([&] {
        char b[65536];
        while (got.size() < data.size()) {
            const ssize_t n = ::recv(p.fd, b, sizeof b, 0);
            if (n <= 0) break;
            got.insert(got.end(), b, b + n);
        }
    });
    int length = static_cast<int>(data.size());
    EXPECT_EQ(TCPCommSendData(p.conn, 3, data.data(), &length, p.error), 0);
    EXPECT_EQ(length, static_cast<int>(data.size()));
    reader.join();
    EXPECT_EQ(got, data);
    p.reset();
    // The first send after a reset may still be taken by the system; one
    // of the next few fails, with what went out counted.
    bool failed = false;
    for (int i = 0; i < 20 && !failed; ++i) {
        length = 1000;
        failed = TCPCommSendData(p.conn, 3, data.data(), &length, p.error) != 0;
        if (failed) EXPECT_LT(length, 1000);
        else
            p.receive(1);  // lets the reset be seen
    }
    EXPECT_TRUE(failed);
}
