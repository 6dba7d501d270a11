// TUDPMessageClient: the one UDP socket all of the control's datagrams
// leave through (picture settings, pan/tilt/zoom, management requests) and
// its answers come back on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/net.h"

namespace control {

class TUDPSendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TUDPMessageClient {
public:
    static constexpr int kBufferSize = 512000;

    // Opens the socket on a free local port, which it keeps for its life
    // (the server answers to the port the requests came from).
    TUDPMessageClient();
    ~TUDPMessageClient();
    TUDPMessageClient(const TUDPMessageClient&) = delete;
    TUDPMessageClient& operator=(const TUDPMessageClient&) = delete;

    // Sends length bytes of buffer as one datagram to host (dotted address
    // or name) at port; awaits nothing. Throws TUDPSendError when the host
    // cannot be resolved, the port is outside 1..65535 or the send fails.
    void Send(const void* buffer, std::size_t length, int port, const std::string& host);

    std::uint16_t LocalPort() const { return socket_.localPort(); }
    platform::net::UdpSocket& Socket() { return socket_; }

private:
    std::mutex sendMutex_;
    platform::net::UdpSocket socket_;
};

}  // namespace control
