// The grid's records and lines: the picture settings and their registry
// value, the colour datagram on a real socket, the rights-check line and
// answer, the thumbs' arithmetic.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "arithmetic.h"
#include "client_check.h"
#include "platform/registry.h"
#include "preview_set.h"
#include "test_env.h"
#include "udp_message_client.h"

using namespace control;

namespace {

class PreviewRecords : public control::testing::ControlEnv {};

TEST_F(PreviewRecords, DefaultsFollowTheByteTable) {
    TPreviewInfo r;
    TPreviewSet::SetDefaults(48, r);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&r);
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, b + at, 4);
        return v;
    };
    EXPECT_EQ(u32(0), 128u);
    EXPECT_EQ(u32(12), 128u);
    EXPECT_EQ(b[16], 2);  // "49"
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 17), 2), "49");
    for (std::size_t i = 19; i < 54; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[54], 1);
    EXPECT_EQ(b[55], 1);
    EXPECT_EQ(b[56], 1);
    EXPECT_EQ(b[57], 0);
    EXPECT_EQ(u32(58), 7u);
    EXPECT_EQ(u32(62), 1u);
    EXPECT_EQ(u32(66), 8u);
    EXPECT_EQ(u32(70), 23u);
    EXPECT_EQ(b[74] | b[75], 0);
}

TEST_F(PreviewRecords, ShortValueFillsTheFirstRecordsOnly) {
    TPreviewSet written;
    written.SetColors(0, {1, 2, 3, 4});
    written.SetColors(1, {5, 6, 7, 8});
    written.Records[1].ShowIdlePicture = 0;
    written.SetColors(2, {9, 9, 9, 9});
    ASSERT_EQ(written.Save(1), 0);  // two records, 152 bytes
    EXPECT_EQ(TArithmetic::RegDataSize(Root::LocalMachine, kPreviewKey, "Preview"), 152);
    TPreviewSet read;
    EXPECT_EQ(read.Colors(0).Hue, 4u);
    EXPECT_EQ(read.Colors(1).Bright, 5u);
    EXPECT_EQ(read.Records[1].ShowIdlePicture, 0);
    EXPECT_EQ(read.Colors(2).Bright, 128u);
    EXPECT_EQ(read.Records[48].Caption.bytes(), "49");

    // A value longer than 49 records is not taken.
    std::vector<std::uint8_t> big(TPreviewSet::kValueSize + 1, 0x33);
    ASSERT_EQ(TArithmetic::WriteRegBinary(Root::LocalMachine, kPreviewKey, "Preview", big.data(), big.size()), 0);
    TPreviewSet again;
    EXPECT_EQ(again.Colors(0).Bright, 128u);
}

TEST_F(PreviewRecords, SaveWritesAllFortyNineAndReadsBack) {
    TPreviewSet set;
    set.SetColors(48, {0, 255, 17, 200});
    ASSERT_EQ(set.Save(), 0);
    EXPECT_EQ(TArithmetic::RegDataSize(Root::LocalMachine, kPreviewKey, "Preview"), 3724);
    TPreviewSet read;
    EXPECT_EQ(read.Colors(48).Contrast, 255u);
    EXPECT_EQ(read.Colors(48).Hue, 200u);
}

TEST_F(PreviewRecords, ColourAdjustGoesOutAsOneDatagram) {
    platform::net::UdpSocket server;
    ASSERT_TRUE(server.open(0x7F000001, 0));
    TUDPMessageClient client;
    const auto a = MakeColorAdjust(7, {0, 128, 255, 64});
    client.Send(&a, sizeof a, server.localPort(), "127.0.0.1");
    auto d = server.receive(5000);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->data.size(), 28u);
    const std::uint8_t expected[28] = {7, 0, 0, 0, 0, 0, 0, 0, 128, 0, 0, 0, 255, 0, 0, 0, 64};
    EXPECT_EQ(std::memcmp(d->data.data(), expected, 28), 0);
    // Answers come back to the port the requests left from, which stays.
    EXPECT_EQ(d->fromPort, client.LocalPort());
    client.Send(&a, sizeof a, server.localPort(), "localhost");
    auto d2 = server.receive(5000);
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2->fromPort, client.LocalPort());

    EXPECT_THROW(client.Send(&a, sizeof a, 0, "127.0.0.1"), TUDPSendError);
    EXPECT_THROW(client.Send(&a, sizeof a, 70000, "127.0.0.1"), TUDPSendError);
    // A stored port that would wrap onto the listening one, or a negative
    // one, is refused: nothing reaches the server.
    EXPECT_THROW(client.Send(&a, sizeof a, server.localPort() + 65536, "127.0.0.1"), TUDPSendError);
    EXPECT_THROW(client.Send(&a, sizeof a, static_cast<int>(static_cast<std::uint32_t>(-1234)), "127.0.0.1"),
                 TUDPSendError);
    EXPECT_FALSE(server.receive(0));
    EXPECT_THROW(client.Send(&a, sizeof a, 57000, "no-such-host.invalid"), TUDPSendError);
}

TEST_F(PreviewRecords, StoredValueReadsBackByItsByteTable) {
    const auto db = (dir_ / "reg.sqlite").string();
    platform::registry::install(platform::registry::Registry::openFile(db));
    TPreviewSet set;
    set.SetColors(0, {0, 255, 7, 128});
    set.Records[3].ShowIdlePicture = 0;
    set.Records[48].Caption.assign("\xc7\xb0\xc3\xc5");  // two characters of code page 936
    ASSERT_EQ(set.Save(), 0);
    platform::registry::install(nullptr);
    const auto out = (dir_ / "preview.txt").string();
    ASSERT_EQ(control::testing::python("read_preview.py", db + " " + out), 0);
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 49u);
    EXPECT_EQ(lines[0], "record 0 bright=0 contrast=255 saturation=7 hue=128 caption=31 idle=1");
    EXPECT_EQ(lines[3], "record 3 bright=128 contrast=128 saturation=128 hue=128 caption=34 idle=0");
    EXPECT_EQ(lines[48], "record 48 bright=128 contrast=128 saturation=128 hue=128 caption=c7b0c3c5 idle=1");
}

TEST(ClientCheck, LineLayout) {
    const std::string line = BuildClientCheckLine("admin", "pw", 12);
    ASSERT_EQ(line.size(), 51u);
    EXPECT_EQ(line.substr(0, 20), "NETCLIENTCHECK      ");
    EXPECT_EQ(line.substr(20, 1), "3");
    EXPECT_EQ(line.substr(21, 10), "admin     ");
    EXPECT_EQ(line.substr(31, 10), "pw        ");
    EXPECT_EQ(line.substr(41, 10), "12        ");
    // Longer fields go whole.
    EXPECT_EQ(BuildClientCheckLine("averylongname", "", 0).size(), 54u);
}

TEST(ClientCheck, Answers) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view answer;
        bool granted;
    } cases[] = {
        // Fields padded with NUL bytes or other control characters read as
        // their text: everything up to the blank is trimmed.
        {"NETCLIENTCHECK\0\0\0\0\0\0" "31"sv, true},
        {"NETCLIENTCHECK\0\0\0\0\0\0" "30"sv, false},
        {"\tNETCLIENTCHECK\x01\x1f\0\0\0" "\0" "32\0\0"sv, true},
        {"NETCLIENTCHECK\x7f\0\0\0\0\0" "31"sv, false},  // DEL is no blank
        {"NETCLIENTCHECK      31", true},
        {"NETCLIENTCHECK      30", false},
        {"NETCLIENTCHECK        31  ", true},
        {"  NETCLIENTCHECK    32", true},
        {"NETCLIENTCHECK      40", false},
        {"NETCLIENTCHECK      41", false},
        {"NETCLIENTCHECK      3", false},
        {"NETCLIENTCHECK", false},
        {"NETCLIENTCHECK31", false},  // keyword field not 20 wide
        {"OTHERKEYWORD        31", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ClientCheckGranted(c.answer), c.granted) << '"' << c.answer << '"';
}

// A stored rights port outside 1..65535 fails the check with a log line: it
// does not wrap onto another port.
TEST_F(PreviewRecords, ARightsPortOutOfRangeFailsClearly) {
    platform::net::TcpListener listener;
    ASSERT_TRUE(listener.valid());
    std::atomic<bool> granted{false};
    TClientChecks checks;
    ASSERT_TRUE(checks.Start(BuildClientCheckLine("admin", "pw", 0), "127.0.0.1", listener.port() + 65536,
                             [&] { granted = true; }));
    checks.WaitIdle();
    EXPECT_FALSE(granted.load());
    EXPECT_LT(listener.accept(0), 0);
    EXPECT_NE(debugLog().find("NETCLIENTCHECK port out of range: " + std::to_string(listener.port() + 65536)),
              std::string::npos);
}

// The whole check against a peer that pads the keyword with NUL bytes: the
// answer ended by CR LF grants; one ended by LF alone is no line (the peer
// then closes, so nothing waits for the 5-second limit).
TEST_F(PreviewRecords, ARightsPeerPaddingWithNulBytesGrants) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view answer;
        bool granted;
    } cases[] = {
        {"NETCLIENTCHECK\0\0\0\0\0\0" "31\r\n"sv, true},
        {"NETCLIENTCHECK\0\0\0\0\0\0" "30\r\n"sv, false},
        {"NETCLIENTCHECK\0\0\0\0\0\0" "31\n"sv, false},
    };
    for (const auto& c : cases) {
        platform::net::TcpListener listener;
        ASSERT_TRUE(listener.valid());
        std::string received;
        std::thread peer([&] {
            const int fd = listener.accept(10000);
            if (fd < 0) return;
            char buffer[256];
            while (received.find("\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                received.append(buffer, static_cast<std::size_t>(n));
            }
            ::send(fd, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
            ::close(fd);
        });
        std::atomic<bool> granted{false};
        TClientChecks checks;
        ASSERT_TRUE(checks.Start(BuildClientCheckLine("admin", "pw", 5), "127.0.0.1", listener.port(),
                                 [&] { granted = true; }));
        checks.WaitIdle();
        peer.join();
        EXPECT_EQ(received, BuildClientCheckLine("admin", "pw", 5) + "\r\n");
        EXPECT_EQ(granted.load(), c.granted) << c.answer.size();
    }
}

}  // namespace
