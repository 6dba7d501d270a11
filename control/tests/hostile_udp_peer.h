// A hostile recording server's UDP port for the control's tests: it sits on
// the server's address (127.0.0.1), takes the control's requests and floods
// the control with as many copies of an answer as a test asks for. Each copy
// leaves once the control's reader has handled the one before, so none is
// lost in a full socket buffer and a test knows exactly what arrived.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/net.h"
#include "udp_message_client.h"

namespace control::testing {

template <class T>
std::vector<std::uint8_t> BytesOf(const T& record) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
    return {p, p + sizeof record};
}

class HostileUdpPeer {
public:
    HostileUdpPeer() { EXPECT_TRUE(socket_.open(0x7F000001, 0)); }

    int Port() const { return socket_.localPort(); }

    // The next request the control sent here (empty when none came within
    // 10 s).
    std::vector<std::uint8_t> Request() {
        std::vector<std::uint8_t> buffer(65536);
        const long n = socket_.receiveInto(buffer.data(), buffer.size(), 10000);
        buffer.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return buffer;
    }

    // Sends answer `count` times to the client's port, each once the client
    // has handled the datagram before it.
    void Flood(TUDPMessageClient& client, std::span<const std::uint8_t> answer, int count) {
        for (int i = 0; i < count; ++i) {
            const auto handled = client.Received().Handled;
            ASSERT_EQ(socket_.sendTo(0x7F000001, client.LocalPort(), answer.data(), answer.size()),
                      static_cast<long>(answer.size()));
            ASSERT_TRUE(client.WaitHandled(handled + 1)) << "datagram " << i << " never handled";
        }
    }

private:
    platform::net::UdpSocket socket_;
};

}  // namespace control::testing
