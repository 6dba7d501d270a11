#include "udp_message_client.h"

#include "debug_log.h"

namespace control {

TUDPMessageClient::TUDPMessageClient() {
    if (!socket_.open(0, 0, kBufferSize)) WriteDebugLog("UDPMessageClient: socket not opened");
}

TUDPMessageClient::~TUDPMessageClient() {
    socket_.close();
    WriteDebugLog("TUDPMessageClient.Destroy()");
}

void TUDPMessageClient::Send(const void* buffer, std::size_t length, int port, const std::string& host) {
    if (port < 1 || port > 65535) throw TUDPSendError("UDP port out of range: " + std::to_string(port));
    const auto address = platform::net::resolve(host);
    if (!address) throw TUDPSendError("UDP host not found: " + host);
    std::lock_guard lock(sendMutex_);
    if (!socket_.isOpen() && !socket_.open(0, 0, kBufferSize)) throw TUDPSendError("UDP socket not open");
    const long sent = socket_.sendTo(*address, static_cast<std::uint16_t>(port), buffer, length);
    if (sent != static_cast<long>(length)) throw TUDPSendError("UDP send failed to " + host);
}

}  // namespace control
