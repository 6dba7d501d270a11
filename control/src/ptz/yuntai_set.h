// The pan/tilt/zoom datagram TYunTaiCommand, the dome descriptions of
// "YT.IFO" (TYunTaiSet) and the building of one command for a channel slot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net_client_set.h"
#include "records.h"

namespace control {

class TNetClient;
class TSystemInfo;

// Command codes (the server interprets them).
enum TPtzCommandCode : std::uint8_t {
    PTZ_UP = 0,
    PTZ_DOWN = 1,
    PTZ_LEFT = 2,
    PTZ_RIGHT = 3,
    PTZ_IRIS_DEC = 4,
    PTZ_IRIS_INC = 5,
    PTZ_FOCUS_DEC = 6,
    PTZ_FOCUS_INC = 7,
    PTZ_ZOOM_DEC = 8,
    PTZ_ZOOM_INC = 9,
    PTZ_AUTO_SCAN = 10,
    PTZ_AUX1 = 11,
    PTZ_AUX2 = 12,
    PTZ_AUX3 = 13,
    PTZ_AUX4 = 14,
    PTZ_SET_PRESET = 15,
    PTZ_CALL_PRESET = 16,
    PTZ_DELETE_PRESET = 17,
    PTZ_LINE_SCAN = 18,
};

#pragma pack(push, 1)

// One PTZ action. The server asks for the group's user and password in
// clear in every command; they are in memory only and the datagram is built
// for the send and wiped after it.
struct TYunTaiCommand {
    PString<50> Host;
    PString<50> LocalIP;
    std::uint8_t ServerChannel = 0;
    std::uint8_t Dome = 0;
    std::uint8_t Command = 0;
    std::uint8_t StopFlag = 0;
    std::uint8_t Param1 = 0;
    std::uint8_t Param2 = 0;
    PString<10> User;
    PString<10> Password;

    void wipeCredentials() {
        User.wipe();
        Password.wipe();
    }
};

#pragma pack(pop)

static_assert(sizeof(TYunTaiCommand) == 130);
static_assert(offsetof(TYunTaiCommand, LocalIP) == 51 && offsetof(TYunTaiCommand, ServerChannel) == 102 &&
              offsetof(TYunTaiCommand, Command) == 104 && offsetof(TYunTaiCommand, Param2) == 107 &&
              offsetof(TYunTaiCommand, User) == 108 && offsetof(TYunTaiCommand, Password) == 119);

inline constexpr std::size_t kDomeRecordSize = 2844;
using TYunTaiInfo = std::array<std::uint8_t, kDomeRecordSize>;

// A channel's speed record (19 bytes): the bytes the dome record fills, by
// speed byte and dome record offset.
using TPtzSpeed = std::array<std::uint8_t, 19>;
struct TSpeedByte {
    int Speed;
    std::size_t Record;
};
inline constexpr std::array<TSpeedByte, 9> kSpeedBytes{{{0, 2807}, {1, 2809}, {2, 2811}, {3, 2813}, {6, 2819},
                                                         {7, 2821}, {8, 2823}, {9, 2825}, {10, 2827}}};

struct TDomeEntry {
    bool Enabled = false;
    std::uint8_t DomeIndex = 0;
};

// A dome index is one byte: records beyond the 256th can never be used.
inline constexpr int kMaxDomeRecords = 256;

class TYunTaiSet {
public:
    // Reads the records of installDir + "YT.IFO" (a Windows path through
    // the drive map) that a dome index can reach, opening the file once,
    // then LoadChannelDomes. A larger file's further records are ignored
    // with one line in the debug log.
    explicit TYunTaiSet(std::string installDir);

    // Size of "YT.IFO" div 2844, at most 256; 0 when it is no file that
    // opens.
    int DomeRecordCount() const;
    // Record (index mod 65536); its first byte 0 and nothing more when the
    // file cannot be read.
    void ReadDomeRecord(int index, TYunTaiInfo& record) const;
    // Nothing assigns channels to domes: every entry stays disabled, dome 0.
    void LoadChannelDomes() {}
    std::string FileName() const { return installDir_ + "YT.IFO"; }

    std::vector<TYunTaiInfo> Records;
    std::array<TDomeEntry, kMaxChannels> Domes{};

private:
    std::string installDir_;
};

// Where a channel slot's command goes and what it says; nothing when the
// slot is outside the channel count or belongs to no group.
struct TPtzDatagram {
    TYunTaiCommand Command;
    int Port = 0;
    std::string Host;
};
std::optional<TPtzDatagram> BuildPtzCommand(const TNetClientSet& set, const TSystemInfo& info,
                                            const TNetClient& client, const TYunTaiSet& domes, int channel,
                                            int command, int stopFlag, int param1, int param2);

}  // namespace control
