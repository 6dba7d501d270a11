/*
 * Wraps POSIX sockets for IPv4: address text conversion and name lookup, a cancel event built on
 * an eventfd, and TCP client, TCP listener and UDP sockets. Blocking calls wait through waitFor,
 * which polls the socket together with an optional Event, so another thread can end a wait by
 * setting that event. Timeouts are in milliseconds and a negative limit waits without end;
 * remaining keeps one overall limit across retries. Descriptors are held atomically, so close from
 * another thread swaps the descriptor out while a call in flight keeps its own copy.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace platform::net {
namespace {

sockaddr_in makeAddress(Ipv4 address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

using SteadyClock = std::chrono::steady_clock;

// The time left of a limit that began at start; negative limits stay.
int remaining(SteadyClock::time_point start, int timeoutMs) {
    if (timeoutMs < 0) return -1;
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
    // Example: a 500 ms limit begun 620 ms ago gives 0, which makes poll return at once.
    return used >= timeoutMs ? 0 : static_cast<int>(timeoutMs - used);
}

}  // namespace

std::string toDotted(Ipv4 a) {
    char text[16];
    // Ipv4 holds the first dotted part in its top byte, so 0x0A000001 prints as 10.0.0.1.
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return text;
}

std::optional<Ipv4> parseDotted(std::string_view text) {
    // Longer text cannot be a dotted quad, and the string copy adds the terminator that inet_pton
    // needs.
    if (text.empty() || text.size() > 15) return std::nullopt;
    std::string s(text);
    in_addr addr{};
    if (::inet_pton(AF_INET, s.c_str(), &addr) != 1) return std::nullopt;
    return ntohl(addr.s_addr);
}

std::optional<Ipv4> resolve(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // Dotted text is used as is without a lookup; otherwise only the first IPv4 result of the
    // resolver is taken.
    if (auto a = parseDotted(name)) return a;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list) return std::nullopt;
    const Ipv4 a = ntohl(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(list);
    return a;
}

std::string localHostName() {
    char name[256] = {};
    // One byte is held back and the buffer starts zeroed, so the name stays terminated even if the
    // system truncates it.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::vector<Ipv4> localAddresses() {
    std::vector<Ipv4> out, loopback;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* i = list; i; i = i->ifa_next) {
        // Only interfaces that are up and carry an IPv4 address count.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        const Ipv4 a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        ((i->ifa_flags & IFF_LOOPBACK) ? loopback : out).push_back(a);
    }
    ::freeifaddrs(list);
    // Loopback addresses are returned only when no other address was found.
    return out.empty() ? loopback : out;
}

// --- Event -------------------------------------------------------------

Event::Event() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Event::~Event() {
    if (fd_ >= 0) ::close(fd_);
}

// Each set adds one to the eventfd counter, and the event stays readable until reset.
void Event::set() {
    const std::uint64_t one = 1;
    if (fd_ >= 0) [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

// One read returns and clears the whole counter, so several sets are undone by a single reset; on
// an unset event the non-blocking read fails and changes nothing.
void Event::reset() {
    std::uint64_t value = 0;
    if (fd_ >= 0) [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
}

bool Event::isSet() const { return wait(0); }

// Returns true once the event is readable, and false on timeout, on poll error or when the eventfd
// could not be made; after a signal interrupt, the wait restarts with the full timeout.
bool Event::wait(int timeoutMs) const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

Wait waitFor(int fd, const Event* cancel, int timeoutMs, bool forWrite) {
    // The second slot is polled only when a valid cancel event is given; otherwise count stays 1.
    pollfd p[2] = {{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    if (cancel && cancel->valid()) {
        p[1].fd = cancel->fd();
        count = 2;
    }
    const auto start = SteadyClock::now();
    for (;;) {
        // The limit is recomputed on each round, so interrupted polls keep to the one overall
        // timeout.
        const int n = ::poll(p, count, remaining(start, timeoutMs));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Wait::Error;
        }
        if (n == 0) return Wait::TimedOut;
        // Cancel wins over readiness when both show up in the same poll.
        if (count == 2 && (p[1].revents & POLLIN)) return Wait::Cancelled;
        if (p[0].revents & POLLNVAL) return Wait::Error;
        // Errors and hang-ups count as ready: the next call reports them.
        return Wait::Ready;
    }
}

// --- TcpSocket ----------------------------------------------------------

TcpSocket::~TcpSocket() { close(); }

Wait TcpSocket::connect(Ipv4 address, std::uint16_t port, int timeoutMs, const Event* cancel) {
    // Any earlier connection is closed first. The new descriptor is published before connecting,
    // so close or shutdown from another thread can abort the attempt.
    close();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Wait::Error;
    fd_.store(fd);
    // An event that is already set returns before any connect, and the socket stays open until
    // close or the next connect.
    if (cancel && cancel->isSet()) return Wait::Cancelled;
    const sockaddr_in sa = makeAddress(address, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return Wait::Ready;
    // A non-blocking connect normally reports EINPROGRESS; its real result is read from SO_ERROR
    // once the socket turns writable.
    if (errno != EINPROGRESS) return Wait::Error;
    const Wait w = waitFor(fd, cancel, timeoutMs, true);
    if (w != Wait::Ready) return w;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return Wait::Error;
    return Wait::Ready;
}

// Returns the bytes sent, which may be short after a timeout, cancel or error, or -1 when nothing
// of a non-empty buffer went out. MSG_NOSIGNAL turns a closed peer into an error return instead of
// a SIGPIPE.
long TcpSocket::sendAll(const void* data, std::size_t length, int timeoutMs, const Event* cancel) {
    const int fd = fd_.load();
    if (fd < 0) return -1;
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t sent = 0;
    const auto start = SteadyClock::now();
    while (sent < length) {
        const ssize_t n = ::send(fd, p + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The wait gets only what is left of the whole limit: with 1000 ms given and 700 used,
            // it waits at most 300 ms, and at 0 the send stops.
            const int left = remaining(start, timeoutMs);
            if (left == 0 || waitFor(fd, cancel, left, true) != Wait::Ready) break;
            continue;
        }
        break;
    }
    return sent == 0 && length > 0 ? -1 : static_cast<long>(sent);
}

// Never blocks. Returns the bytes read, 0 when the peer has closed, -2 when nothing is waiting,
// and -1 on error or when there is no socket.
long TcpSocket::receiveNow(void* buffer, std::size_t length) {
    const int fd = fd_.load();
    if (fd < 0) return -1;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, length, MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
        return -1;
    }
}

std::size_t TcpSocket::available() const {
    int n = 0;
    const int fd = fd_.load();
    if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
}

bool TcpSocket::setReceiveBuffer(int bytes) {
    const int fd = fd_.load();
    return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

// Shutting down wakes a thread blocked on this socket without freeing the descriptor it uses;
// close then releases it.
void TcpSocket::shutdown() {
    const int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TcpSocket::close() {
    // The exchange lets only one caller close a given descriptor, even when close and the
    // destructor race.
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// --- TcpListener --------------------------------------------------------

TcpListener::TcpListener(std::uint16_t port, int backlog) {
    // The listening socket is blocking; accept waits in waitFor first so that it can time out.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = makeAddress(0x7F000001, port);
    socklen_t len = sizeof sa;
    // Any setup failure leaves fd_ at -1, which makes accept return -1.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // getsockname reports the port that was really bound, so a requested port 0 yields the one the
    // system picked.
    port_ = ntohs(sa.sin_port);
}

TcpListener::~TcpListener() {
    if (fd_ >= 0) ::close(fd_);
}

int TcpListener::accept(int timeoutMs) {
    // Returns a new connected descriptor, which the caller owns, or -1 on timeout or error.
    if (fd_ < 0 || waitFor(fd_, nullptr, timeoutMs) != Wait::Ready) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

// --- UdpSocket ----------------------------------------------------------

UdpSocket::~UdpSocket() { close(); }

// Reopening closes the old socket first. The closed event is cleared under the receive lock, so a
// new receive is not cancelled by the earlier close.
bool UdpSocket::open(Ipv4 address, std::uint16_t port, int bufferBytes) {
    close();
    std::lock_guard lock(receiveMutex_);
    closed_.reset();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A failed buffer-size request is ignored, and the socket still opens with the default size.
    if (bufferBytes > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    const sockaddr_in sa = makeAddress(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return false;
    }
    // The descriptor is published only after bind succeeds, so other calls never see a half-set
    // socket.
    fd_.store(fd);
    return true;
}

std::uint16_t UdpSocket::localPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const int fd = fd_.load();
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

long UdpSocket::sendTo(Ipv4 address, std::uint16_t port, const void* data, std::size_t length) {
    const int fd = fd_.load();
    if (fd < 0) return -1;
    const sockaddr_in sa = makeAddress(address, port);
    return static_cast<long>(::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
}

// Also waits on the closed event, so a close from another thread ends a blocked receive.
std::optional<Datagram> UdpSocket::receive(int timeoutMs) {
    std::lock_guard lock(receiveMutex_);
    const int fd = fd_.load();
    if (fd < 0 || waitFor(fd, &closed_, timeoutMs) != Wait::Ready) return std::nullopt;
    Datagram d;
    // 65536 bytes holds any UDP payload, so nothing is cut; the vector is then shrunk to the real
    // size.
    d.data.resize(65536);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t n = ::recvfrom(fd, d.data.data(), d.data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return std::nullopt;
    d.data.resize(static_cast<std::size_t>(n));
    d.from = ntohl(sa.sin_addr.s_addr);
    d.fromPort = ntohs(sa.sin_port);
    return d;
}

long UdpSocket::receiveInto(void* buffer, std::size_t size, int timeoutMs, Ipv4* from, std::uint16_t* fromPort) {
    std::lock_guard lock(receiveMutex_);
    const int fd = fd_.load();
    if (fd < 0 || waitFor(fd, &closed_, timeoutMs) != Wait::Ready) return -1;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // MSG_TRUNC makes the return value the datagram's full length, so a result larger than size
    // tells the caller the buffer was too small and the rest was dropped.
    const ssize_t n = ::recvfrom(fd, buffer, size, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return -1;
    if (from) *from = ntohl(sa.sin_addr.s_addr);
    if (fromPort) *fromPort = ntohs(sa.sin_port);
    return static_cast<long>(n);
}

void UdpSocket::close() {
    // Setting the event first wakes a receive that is waiting in waitFor while holding
    // receiveMutex_; only then can this thread take the lock and close the descriptor.
    closed_.set();
    std::lock_guard lock(receiveMutex_);
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

}  // namespace platform::net
