// The replay transport over platform::net: a table of connections, each a
// socket with a close event that ends the waits of other threads.
#include "platform/tcpcomm.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net.h"

namespace platform::tcpcomm {

namespace {

struct Connection {
    net::TcpSocket socket;
    net::Event closed;
    std::atomic<bool> failed{false};  // a reset or error: every later receive fails
    // The answer since the last send passed the receive limit after its
    // bytes of the time were handed out: every later receive fails so.
    std::atomic<bool> tooLong{false};
    // Bytes of an answer have come since the last send: a receive now ends
    // after the idle gap, not the receive limit.
    std::atomic<bool> answerBegun{false};
    // When the answer since the last send must be whole: set by its first
    // receive (under receiveMutex), cleared by a send.
    std::atomic<bool> answerTimed{false};
    std::chrono::steady_clock::time_point answerDeadline;
    std::mutex receiveMutex;          // one receive at a time
    std::mutex sendMutex;
};

std::mutex tableMutex;
std::map<int, std::shared_ptr<Connection>> table;
int nextNumber = 1;
std::atomic<int> limitMs{kDefaultReceiveLimitMs};
std::atomic<int> connectMs{kConnectLimitMs};

void setError(char* errorText, const char* what) {
    if (!errorText) return;
    std::snprintf(errorText, kErrorTextBytes, "%s", what);
}

std::shared_ptr<Connection> find(int number) {
    std::lock_guard lock(tableMutex);
    auto it = table.find(number);
    return it == table.end() ? nullptr : it->second;
}

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

void setReceiveLimitMs(int ms) { limitMs = ms > 0 ? ms : kDefaultReceiveLimitMs; }
int receiveLimitMs() { return limitMs; }
void setConnectLimitMs(int ms) { connectMs = ms > 0 ? ms : kConnectLimitMs; }
int connectLimitMs() { return connectMs; }

int openConnections() {
    std::lock_guard lock(tableMutex);
    return static_cast<int>(table.size());
}

int TCPConnectServer(const char* address, int port, char* errorText) {
    return TCPConnectServer(address, port, errorText, nullptr);
}

int TCPConnectServer(const char* address, int port, char* errorText, const net::Event* abort) {
    setError(errorText, "");
    if (!address || port < 1 || port > 65535) {
        setError(errorText, "bad address or port");
        return 0;
    }
    const auto ip = net::resolve(address);
    if (!ip) {
        setError(errorText, "unknown host");
        return 0;
    }
    auto c = std::make_shared<Connection>();
    const net::Wait w = c->socket.connect(*ip, static_cast<std::uint16_t>(port), connectMs.load(), abort);
    if (w != net::Wait::Ready) {
        setError(errorText, w == net::Wait::TimedOut    ? "connect timed out"
                            : w == net::Wait::Cancelled ? "connect aborted"
                                                        : "connect refused");
        return 0;
    }
    std::lock_guard lock(tableMutex);
    const int number = nextNumber++;
    if (nextNumber <= 0) nextNumber = 1;
    table.emplace(number, std::move(c));
    return number;
}

int TCPCommSendData(int connection, int, const void* data, int* length, char* errorText) {
    setError(errorText, "");
    auto c = find(connection);
    if (!c || !length || *length < 0 || (!data && *length > 0)) {
        if (length) *length = 0;
        setError(errorText, "bad connection or arguments");
        return 1;
    }
    std::lock_guard lock(c->sendMutex);
    c->answerBegun = false;
    c->answerTimed = false;
    const std::size_t want = static_cast<std::size_t>(*length);
    const long sent = want == 0 ? 0 : c->socket.sendAll(data, want, limitMs, &c->closed);
    *length = sent > 0 ? static_cast<int>(sent) : 0;
    if (c->closed.isSet() || sent < 0 || static_cast<std::size_t>(sent) < want) {
        setError(errorText, "send failed");
        return 1;
    }
    return 0;
}

int TCPCommRecvData(int connection, int, void* buffer, int* length, char* errorText) {
    setError(errorText, "");
    auto c = find(connection);
    if (!c || !length || *length <= 0 || !buffer) {
        if (length) *length = 0;
        setError(errorText, "bad connection or arguments");
        return 1;
    }
    std::lock_guard lock(c->receiveMutex);
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::size_t room = static_cast<std::size_t>(*length);
    std::size_t got = 0;
    *length = 0;
    if (c->tooLong) {
        setError(errorText, "the answer was not whole within the receive limit");
        return kAnswerTooLong;
    }
    // The first byte of an answer may take the receive limit; each later
    // one, in this call or the next, the idle gap; every byte of the answer
    // must have come within the receive limit from its first receive. The
    // idle gap that shows an answer's end may run past that limit: an
    // answer whose last bytes came just before it is whole.
    if (!c->answerTimed) {
        c->answerDeadline = Clock::now() + std::chrono::milliseconds(limitMs.load());
        c->answerTimed = true;
    }
    const auto answerDeadline = c->answerDeadline;
    auto deadline = c->answerBegun ? Clock::now() + std::chrono::milliseconds(kIdleGapMs) : answerDeadline;
    while (got < room) {
        if (c->closed.isSet()) {
            setError(errorText, "connection closed by this side");
            return 1;
        }
        if (c->failed) break;
        const long n = c->socket.receiveNow(out + got, room - got);
        if (n > 0) {
            if (c->answerBegun && Clock::now() > answerDeadline) {
                // Bytes still coming past the limit: the answer can no
                // longer be whole in time, and its rest must not pass for
                // the next one. What this call read before is handed out;
                // the next receive fails.
                c->failed = true;
                c->tooLong = true;
                if (got > 0) break;
                setError(errorText, "the answer was not whole within the receive limit");
                return kAnswerTooLong;
            }
            got += static_cast<std::size_t>(n);
            c->answerBegun = true;
            deadline = Clock::now() + std::chrono::milliseconds(kIdleGapMs);
            continue;
        }
        if (n == 0) break;  // orderly close: what came before it, or 0 bytes
        if (n == -1) {
            c->failed = true;
            break;
        }
        const int left = msLeft(deadline);
        if (left == 0) {
            if (got > 0) break;  // the idle gap ends the answer
            setError(errorText, c->answerBegun ? "the answer ended" : "nothing received within the receive limit");
            return 1;
        }
        const net::Wait w = net::waitFor(c->socket.fd(), &c->closed, left);
        if (w == net::Wait::Error) {
            c->failed = true;
            break;
        }
    }
    if (c->closed.isSet()) {
        setError(errorText, "connection closed by this side");
        return 1;
    }
    if (got == 0 && c->failed) {
        setError(errorText, "connection reset");
        return 1;
    }
    *length = static_cast<int>(got);
    return 0;
}

int TCPCloseSocket(int connection, char* errorText) {
    setError(errorText, "");
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(tableMutex);
        auto it = table.find(connection);
        if (it == table.end()) {
            setError(errorText, "no such connection");
            return 1;
        }
        c = std::move(it->second);
        table.erase(it);
    }
    // Wakes a receive or send of another thread; the descriptor goes with
    // the last holder of the connection.
    c->closed.set();
    c->socket.shutdown();
    return 0;
}

}  // namespace platform::tcpcomm
