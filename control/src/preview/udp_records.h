// The records of the UDP message protocol with the recording server: the
// answers the reader hands to the waiting windows, the requests that ask
// for them, and the readers that take an answer apart within its bounds.
//
// A datagram is exactly one record and its kind is its length; integers are
// little-endian, texts are length-prefixed (PString), a date-time is a
// double of days since 1899-12-30.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "records.h"

namespace control {

#pragma pack(push, 1)

// ---- answers ----

struct TRemoteCtrlAnswer {  // 1030, the answer to TRemoteCtrlLogin
    std::uint8_t ChannelCount = 0;
    PString<20> ChannelNames[49];
};

struct TWorkLogCountAnswer {  // 52, the answer to a TWorkLogQuery of page -1
    std::int32_t RecordCount = 0;
    std::uint8_t Unused[48] = {};
};

struct TWorkLogRecord {  // 95, all text
    PString<25> TimeText;
    PString<3> KindText;
    PString<3> SubChannelText;
    PString<3> MainChannelText;
    std::uint8_t Unused[25] = {};
    PString<20> SubAddress;
    PString<10> User;
};

struct TWorkLogPage {  // 47504, the answer to a TWorkLogQuery of a page
    std::int32_t RecordCount = 0;
    TWorkLogRecord Records[500];
};

struct TWorkLogLiveRecord {  // 72, one event (kind 156: the end of an answer)
    double Time = 0;
    std::uint8_t Kind = 0;
    std::int8_t SubChannel = -1;
    std::int8_t MainChannel = -1;
    std::int8_t Probe = -1;
    PString<20> MainAddress;
    PString<20> SubAddress;
    PString<10> User;
    std::uint8_t Padding[7] = {};
};

struct TDiskInfoAnswer {  // 208, megabytes per drive letter A..Z
    std::int32_t Capacity[26] = {};
    std::int32_t Free[26] = {};
};

// ---- requests that ask for them ----

struct TRemoteCtrlLogin {  // 43
    PString<20> Command;   // "RemoteCtrlConnect"
    PString<10> UserName;
    PString<10> Password;
};

struct TWorkLogQuery {  // 52
    std::int32_t Page = -1;  // -1: the day's record count
    PString<25> Date;        // "YYYY-MM-DD"
    PString<10> UserName;
    PString<10> Password;
};

struct TDiskInfoQuery {  // 40
    PString<13> Command;  // "ViewDiskInfo"
    PString<12> UserName;
    PString<12> Password;
};

// Commands that await no answer.

struct TRemoteSystemCommand {  // 72
    std::uint8_t Code = 0;     // 0..6
    std::uint8_t Padding[7] = {};
    double Time = 0;           // the new server time for code 3, now otherwise
    PString<10> UserName;
    PString<10> Password;
    PString<30> LocalIP;
    std::uint8_t Tail[3] = {};
};

struct TRemoteChannelCommand {  // 93
    std::uint8_t Code = 0;      // 0..5
    std::uint8_t Channels[49] = {};  // 1: server channel i selected
    PString<10> UserName;
    PString<10> Password;
    PString<20> LocalIP;
};

#pragma pack(pop)

static_assert(sizeof(TRemoteCtrlAnswer) == 1030);
static_assert(sizeof(TWorkLogCountAnswer) == 52);
static_assert(sizeof(TWorkLogRecord) == 95 && offsetof(TWorkLogRecord, KindText) == 26 &&
              offsetof(TWorkLogRecord, MainChannelText) == 34 && offsetof(TWorkLogRecord, SubAddress) == 63 &&
              offsetof(TWorkLogRecord, User) == 84);
static_assert(sizeof(TWorkLogPage) == 47504);
static_assert(sizeof(TWorkLogLiveRecord) == 72 && offsetof(TWorkLogLiveRecord, Kind) == 8 &&
              offsetof(TWorkLogLiveRecord, MainAddress) == 12 && offsetof(TWorkLogLiveRecord, SubAddress) == 33 &&
              offsetof(TWorkLogLiveRecord, User) == 54);
static_assert(sizeof(TDiskInfoAnswer) == 208);
static_assert(sizeof(TRemoteSystemCommand) == 72 && offsetof(TRemoteSystemCommand, UserName) == 16 &&
              offsetof(TRemoteSystemCommand, LocalIP) == 38);
static_assert(sizeof(TRemoteChannelCommand) == 93 && offsetof(TRemoteChannelCommand, UserName) == 50 &&
              offsetof(TRemoteChannelCommand, LocalIP) == 72);
static_assert(sizeof(TRemoteCtrlLogin) == 43 && sizeof(TWorkLogQuery) == 52 && sizeof(TDiskInfoQuery) == 40);

inline constexpr std::uint8_t kWorkLogEnd = 156;
inline constexpr int kMaxAnswerNames = 49;
inline constexpr int kMaxPageRecords = 500;

// A record from a datagram of exactly its size; nothing for another length.
template <class T>
std::optional<T> ReadRecord(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != sizeof(T)) return std::nullopt;
    T record;
    std::memcpy(&record, bytes.data(), sizeof(T));
    return record;
}

// The channel names of a TRemoteCtrlAnswer (code page 936 bytes): at most
// 49 whatever its ChannelCount.
std::vector<std::string> ReadChannelNames(std::span<const std::uint8_t> answer);
// The records of a TWorkLogPage: at most 500 whatever its RecordCount,
// none for a negative count.
std::vector<TWorkLogRecord> ReadWorkLogPage(std::span<const std::uint8_t> answer);

}  // namespace control
