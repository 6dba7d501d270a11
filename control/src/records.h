// The control's fixed-layout records: the server port table, the address
// book's channel and group records, the log-on record. They are stored as
// raw registry values and sent on the wire byte for byte, so each is a
// packed little-endian struct whose size and offsets are checked here.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace control {

// A length-prefixed text of at most N bytes of code page 936: the length
// byte, then N bytes of which the first `Length` are the text; the rest zero
// when this control writes it.
template <std::size_t N>
struct PString {
    std::uint8_t Length = 0;
    char Text[N] = {};

    // The text as stored (code page 936 bytes); a length byte above N is
    // taken as N.
    std::string bytes() const { return std::string(Text, Length > N ? N : Length); }
    // Stores code page 936 bytes, cut to N bytes without splitting a
    // character; the bytes after the text are zeroed.
    void assign(std::string_view cp936);
    bool empty() const { return Length == 0; }
    void clear() {
        Length = 0;
        std::memset(Text, 0, N);
    }
    // Overwrites the bytes in memory, for credentials that must not linger.
    void wipe() {
        volatile char* p = Text;
        for (std::size_t i = 0; i < N; ++i) p[i] = 0;
        *static_cast<volatile std::uint8_t*>(&Length) = 0;
    }
};

// The longest prefix of a code page 936 text that fits in n bytes and ends
// on a character boundary.
std::string_view cutCp936(std::string_view text, std::size_t n);

template <std::size_t N>
void PString<N>::assign(std::string_view cp936) {
    const auto cut = cutCp936(cp936, N);
    clear();
    if (!cut.empty()) std::memcpy(Text, cut.data(), cut.size());  // an empty view may hold no pointer
    Length = static_cast<std::uint8_t>(cut.size());
}

#pragma pack(push, 1)

enum PortEntry : std::size_t {
    TCPVideoServerPortBase = 0,
    TCPRemotePlayServerPortBase = 1,
    TCPRemoteUpgradePort = 2,
    TCPClientPowerCheckPort = 3,
    TCPSendFilePort = 4,
    TCPChatRoomPort = 5,
    TCPDS_DCtrlPort = 6,
    UDPMessageClientPort = 13,
    UDPMessageServerPort = 14,
    UDPNetTalkPort = 15,
};

struct TSocketPortTable {
    std::uint32_t Entries[21] = {};
};

struct TChannelInfo {
    std::uint8_t Enabled = 0;
    PString<20> Name;
    std::uint8_t ServerChannel = 0;
    std::uint8_t StreamLevel = 0;
    std::int32_t GroupIndex = -1;
    std::uint32_t GroupId = 0;
};

struct TGroupInfo {
    PString<20> Name;
    PString<50> Address;
    PString<10> User;
    PString<10> Password;
    std::uint8_t Reserved[2] = {};
    TSocketPortTable Ports;
    std::uint32_t FirstChannel = 0;  // in memory only; zero in the registry
    std::uint32_t ParentId = 0;
    std::uint32_t Id = 0;
    std::uint32_t TreeNode = 0;      // in memory only; zero in the registry
};

struct TLogonServerInfo {
    PString<30> Host;
    PString<10> User;
    PString<10> Password;
};

// The query that opens a live-video connection.
struct TConnectQuery {
    PString<50> ServerAddress;
    std::uint8_t Reserved1 = 0;
    std::uint32_t ServerPort = 0;
    PString<50> ClientIP;
    std::uint8_t Reserved2 = 0;
    std::uint32_t ServerChannel = 0;
    std::uint8_t Reserved3[51] = {};
    PString<10> User;
    PString<10> Password;
    std::uint8_t Reserved4[3] = {};

    void wipeCredentials() {
        User.wipe();
        Password.wipe();
    }
};

#pragma pack(pop)

static_assert(sizeof(TSocketPortTable) == 84);
static_assert(sizeof(TChannelInfo) == 32);
static_assert(offsetof(TChannelInfo, ServerChannel) == 22 && offsetof(TChannelInfo, GroupIndex) == 24 &&
              offsetof(TChannelInfo, GroupId) == 28);
static_assert(sizeof(TGroupInfo) == 196);
static_assert(offsetof(TGroupInfo, Address) == 21 && offsetof(TGroupInfo, User) == 72 &&
              offsetof(TGroupInfo, Password) == 83 && offsetof(TGroupInfo, Ports) == 96 &&
              offsetof(TGroupInfo, FirstChannel) == 180 && offsetof(TGroupInfo, ParentId) == 184 &&
              offsetof(TGroupInfo, Id) == 188 && offsetof(TGroupInfo, TreeNode) == 192);
static_assert(sizeof(TLogonServerInfo) == 53);
static_assert(offsetof(TLogonServerInfo, User) == 31 && offsetof(TLogonServerInfo, Password) == 42);
static_assert(sizeof(TConnectQuery) == 188);
static_assert(offsetof(TConnectQuery, ServerPort) == 52 && offsetof(TConnectQuery, ClientIP) == 56 &&
              offsetof(TConnectQuery, ServerChannel) == 108 && offsetof(TConnectQuery, User) == 163 &&
              offsetof(TConnectQuery, Password) == 174);
static_assert(std::endian::native == std::endian::little, "records are stored little-endian as they lie");

// The default port table.
void LoadDefaultPorts(TSocketPortTable& table);

}  // namespace control
