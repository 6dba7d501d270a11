// IPv4 sockets for the programs that talk to the recording server: TCP
// connections with a time limit, waits that a cancel ends, UDP receives that
// a close wakes, name look-ups and the local host's addresses.
//
// Addresses are IPv4 in host byte order (127.0.0.1 is 0x7F000001).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

using Ipv4 = std::uint32_t;

// "a.b.c.d" for an address.
std::string toDotted(Ipv4 address);
// A dotted address ("192.168.0.7"); nullopt for anything else.
std::optional<Ipv4> parseDotted(std::string_view text);
// The first IPv4 address of a host name (or dotted text); nullopt when the
// name cannot be resolved.
std::optional<Ipv4> resolve(const std::string& name);
std::string localHostName();
// The host's IPv4 addresses, the interfaces' order; loopback ones only when
// there is no other.
std::vector<Ipv4> localAddresses();

// A signal that stays set until reset, which a wait can watch beside a
// socket (an event file descriptor).
class Event {
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool valid() const { return fd_ >= 0; }
    void set();
    void reset();
    bool isSet() const;
    // Waits until set; false after timeoutMs (negative: no limit).
    bool wait(int timeoutMs) const;
    int fd() const { return fd_; }

private:
    int fd_;
};

enum class Wait { Ready, Cancelled, TimedOut, Error };

// Waits until fd is readable (or, with forWrite, writable), the cancel
// event is set or timeoutMs passes (negative: no limit).
Wait waitFor(int fd, const Event* cancel, int timeoutMs, bool forWrite = false);

// A TCP stream socket. Sends, receives and shutdown() may come from any
// thread; shutdown() ends another thread's wait on the socket, and close()
// releases the descriptor once no other thread uses it any more.
class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Creates a socket and connects it within timeoutMs; a set cancel event
    // gives up at once. Closes a socket held before.
    Wait connect(Ipv4 address, std::uint16_t port, int timeoutMs, const Event* cancel);
    bool isOpen() const { return fd_.load() >= 0; }
    int fd() const { return fd_.load(); }

    // Sends all of data: waits while the peer's window is full, for at most
    // timeoutMs in all. Returns the bytes sent (less than length when it
    // timed out, was cancelled or failed), -1 when nothing could be sent.
    long sendAll(const void* data, std::size_t length, int timeoutMs, const Event* cancel);
    // Reads what is there without waiting: the bytes read, 0 at the peer's
    // orderly close, -1 on an error, -2 when nothing is waiting.
    long receiveNow(void* buffer, std::size_t length);
    // Bytes that can be read at once.
    std::size_t available() const;
    bool setReceiveBuffer(int bytes);
    // Ends sending and receiving without releasing the descriptor (wakes
    // waiters on it).
    void shutdown();
    void close();

private:
    std::atomic<int> fd_{-1};
};

// A TCP listening socket on 127.0.0.1 (tests and tools).
class TcpListener {
public:
    // Port 0 lets the system choose.
    explicit TcpListener(std::uint16_t port = 0, int backlog = 64);
    ~TcpListener();
    bool valid() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    // Accepts one connection within timeoutMs: its descriptor, or -1.
    int accept(int timeoutMs);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

struct Datagram {
    Ipv4 from = 0;
    std::uint16_t fromPort = 0;
    std::vector<std::uint8_t> data;
};

// A UDP socket whose receive a close() from another thread ends.
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Binds to address:port (port 0 lets the system choose); receive buffer
    // of bufferBytes when above 0.
    bool open(Ipv4 address, std::uint16_t port, int bufferBytes = 0);
    bool isOpen() const { return fd_.load() >= 0; }
    std::uint16_t localPort() const;
    long sendTo(Ipv4 address, std::uint16_t port, const void* data, std::size_t length);
    // Waits for a datagram (timeoutMs negative: no limit). nullopt on a
    // timeout, an error or when the socket was closed meanwhile.
    std::optional<Datagram> receive(int timeoutMs);
    // The same into the caller's buffer: the datagram's full length (more
    // than size when it did not fit and was cut), or -1 as above.
    long receiveInto(void* buffer, std::size_t size, int timeoutMs, Ipv4* from = nullptr,
                     std::uint16_t* fromPort = nullptr);
    void close();

private:
    std::atomic<int> fd_{-1};
    Event closed_;
    std::mutex receiveMutex_;  // held by a receive; close() waits for it
};

}  // namespace platform::net
