/*
 * Tests the network layer over loopback: dotted-address parsing and name resolution, TCP connect,
 * send and receive, connect time limits, and Event cancels. Also tests waitFor ending on a cancel
 * or a shutdown, and a UDP receive that a close from another thread wakes. Each connect and wait
 * returns a Wait state rather than a bool, so timeout, cancel, refusal and readiness can be told
 * apart. blockedInPoll and eventually let a test act only once another thread is really blocked in
 * a receive.
 */
#include "platform/net.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace platform::net;

namespace {

// Whether thread `tid` of this process is blocked in poll, as a receive
// waits: the state itself, read from the kernel, not a guess at how long
// reaching it takes.
bool blockedInPoll(pid_t tid) {
    // On Linux this file starts with the number of the system call the thread is in. For a running
    // thread it starts with a word instead, so the read fails and the result is false.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return in >> number && (number == SYS_poll || number == SYS_ppoll);
}

// Spins with yield until done holds. After 30 s it gives up and returns false, so a failed
// condition fails the assertion instead of hanging the test.
template <class F>
bool eventually(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

constexpr Ipv4 kLoopback = 0x7F000001;

TEST(Net, DottedAddresses) {
    EXPECT_EQ(toDotted(0xC0A80007), "192.168.0.7");
    EXPECT_EQ(parseDotted("192.168.0.7"), 0xC0A80007u);
    // Each one fails: no text, three parts, an octet over 255, letters, five parts, a leading
    // blank.
    for (const char* bad : {"", "1.2.3", "1.2.3.256", "a.b.c.d", "1.2.3.4.5", " 1.2.3.4"})
        EXPECT_FALSE(parseDotted(bad)) << bad;
    EXPECT_EQ(resolve("127.0.0.1"), kLoopback);
    EXPECT_EQ(resolve("localhost"), kLoopback);
    EXPECT_FALSE(resolve(""));
    // The .invalid top-level domain never resolves.
    EXPECT_FALSE(resolve("no-such-host.invalid"));
    EXPECT_FALSE(localHostName().empty());
    EXPECT_FALSE(localAddresses().empty());
}

TEST(Net, ConnectSendReceive) {
    TcpListener listener;
    ASSERT_TRUE(listener.valid());
    TcpSocket client;
    ASSERT_EQ(client.connect(kLoopback, listener.port(), 5000, nullptr), Wait::Ready);
    const int server = listener.accept(5000);
    ASSERT_GE(server, 0);
    // One MiB, more than socket buffers hold at once, so sendAll must wait for the reader to drain
    // them.
    std::vector<std::uint8_t> big(1 << 20, 0x5A);
    // The peer reads slowly; sendAll waits for room until everything went.
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(65536);
        std::size_t total = 0;
        while (total < big.size()) {
            const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
            // Zero or an error ends the loop, so a closed socket cannot spin the thread.
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(total, big.size());
        ::send(server, "abc", 3, 0);
        ::shutdown(server, SHUT_WR);
    });
    // The return value is the full byte count only once every byte has gone.
    EXPECT_EQ(client.sendAll(big.data(), big.size(), 10000, nullptr), static_cast<long>(big.size()));
    reader.join();
    // The peer's "abc" and its half-close make the socket readable.
    ASSERT_EQ(waitFor(client.fd(), nullptr, 5000), Wait::Ready);
    char buffer[8];
    EXPECT_EQ(client.receiveNow(buffer, sizeof buffer), 3);
    EXPECT_EQ(client.receiveNow(buffer, sizeof buffer), 0);  // orderly close
    ::close(server);
}

TEST(Net, NothingWaitingAndRefusedConnect) {
    TcpListener listener;
    TcpSocket client;
    ASSERT_EQ(client.connect(kLoopback, listener.port(), 5000, nullptr), Wait::Ready);
    char b;
    // -2 means the connection is open with nothing to read, unlike 0, which means the peer closed.
    EXPECT_EQ(client.receiveNow(&b, 1), -2);
    EXPECT_EQ(client.available(), 0u);
    // Take a port, then let it go: nobody listens there.
    auto gone = std::make_unique<TcpListener>();
    const auto port = gone->port();
    gone.reset();
    TcpSocket other;
    // The released port refuses at once, so the result is Error, not TimedOut.
    EXPECT_EQ(other.connect(kLoopback, port, 5000, nullptr), Wait::Error);
}

// A listener whose backlog is full leaves new connects unanswered: the time
// limit ends them, and so does a cancel from another thread.
TEST(Net, ConnectTimesOutAndIsCancelled) {
    TcpListener listener(0, 0);
    std::vector<std::unique_ptr<TcpSocket>> fill;
    bool full = false;
    // Connects with a 300 ms limit until one goes unanswered, at most 16 times. Every socket is
    // kept in fill so its queued connection stays and the backlog stays full.
    for (int i = 0; i < 16 && !full; ++i) {
        auto s = std::make_unique<TcpSocket>();
        full = s->connect(kLoopback, listener.port(), 300, nullptr) == Wait::TimedOut;
        fill.push_back(std::move(s));
    }
    ASSERT_TRUE(full) << "the backlog never filled";
    TcpSocket late;
    Event cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel.set();
    });
    // The event is set after about 50 ms and ends a 60 s connect early.
    EXPECT_EQ(late.connect(kLoopback, listener.port(), 60000, &cancel), Wait::Cancelled);
    canceller.join();
    // The event is still set, so the result is Cancelled even with a zero time limit.
    EXPECT_EQ(late.connect(kLoopback, listener.port(), 0, &cancel), Wait::Cancelled);
}

TEST(Net, WaitEndsOnCancelAndShutdown) {
    TcpListener listener;
    TcpSocket client;
    ASSERT_EQ(client.connect(kLoopback, listener.port(), 5000, nullptr), Wait::Ready);
    Event cancel;
    EXPECT_EQ(waitFor(client.fd(), &cancel, 10), Wait::TimedOut);
    cancel.set();
    // -1 waits without a limit; the already set event ends it at once.
    EXPECT_EQ(waitFor(client.fd(), &cancel, -1), Wait::Cancelled);
    cancel.reset();
    EXPECT_FALSE(cancel.isSet());
    // The test expects client.shutdown to wake this wait as Ready, not as a cancel.
    std::thread waiter([&] { EXPECT_EQ(waitFor(client.fd(), &cancel, -1), Wait::Ready); });
    client.shutdown();
    waiter.join();
}

TEST(Net, UdpReceiveAndCloseWakesIt) {
    UdpSocket a, b;
    ASSERT_TRUE(a.open(kLoopback, 0, 512000));
    ASSERT_TRUE(b.open(kLoopback, 0));
    ASSERT_EQ(b.sendTo(kLoopback, a.localPort(), "hello", 5), 5);
    auto d = a.receive(5000);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->data.begin(), d->data.end()), "hello");
    // fromPort names the sender's port, here b's.
    EXPECT_EQ(d->fromPort, b.localPort());
    // An empty queue and a 10 ms limit give an empty result.
    EXPECT_FALSE(a.receive(10));
    std::atomic<pid_t> tid{0};
    std::thread receiver([&] {
        tid = gettid();
        EXPECT_FALSE(a.receive(-1));
    });
    // Closing only after the receiver is inside poll proves that close wakes a waiting receive,
    // not one that has not begun.
    ASSERT_TRUE(eventually([&] { return tid.load() && blockedInPoll(tid.load()); })) << "the receive waits";
    a.close();
    receiver.join();
    EXPECT_FALSE(a.isOpen());
}

}  // namespace
