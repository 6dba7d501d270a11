/*
 * Reads the dome records of YT.IFO (2844 bytes each, at most 256) and builds one PTZ datagram for
 * a channel slot. The constructor loads Records once, while DomeRecordCount and ReadDomeRecord
 * look at the file again on every call. BuildPtzCommand combines the slot's group address,
 * credentials and message port with the slot's dome index and the command bytes.
 */
#include "yuntai_set.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "debug_log.h"
#include "net_client.h"
#include "platform/drives.h"
#include "system_info.h"

namespace control {

namespace {

// The records "YT.IFO" holds: size div 2844 (0 for anything but a regular
// file, whose opening might block or whose reading might never end).
std::uint64_t fileRecords(const std::filesystem::path& path) {
    // The error_code overloads keep a missing or unreadable file from throwing. The division
    // rounds down; for example, 5700 bytes gives 2 records and ignores the trailing 12 bytes.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return 0;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size / kDomeRecordSize;
}

}  // namespace

TYunTaiSet::TYunTaiSet(std::string installDir) : installDir_(std::move(installDir)) {
    const auto path = platform::drives::toNative(FileName());
    // A path the drive map cannot translate counts as an empty file.
    const std::uint64_t held = path ? fileRecords(*path) : 0;
    if (held > kMaxDomeRecords)
        WriteDebugLogF("YT.IFO: %llu dome records, the first %d read (a dome index is one byte)",
                       static_cast<unsigned long long>(held), kMaxDomeRecords);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(held, kMaxDomeRecords));
    std::ifstream in;
    // The file is opened only when it holds at least one record, so Records stays empty otherwise.
    if (n > 0) in.open(*path, std::ios::binary);
    if (in.is_open()) {
        Records.resize(n);
        std::size_t read = 0;
        while (read < n && in.read(reinterpret_cast<char*>(Records[read].data()), kDomeRecordSize)) ++read;
        // A file cut meanwhile keeps the whole records read.
        Records.resize(read);
    }
    LoadChannelDomes();
}

// The file is examined again on each call, so the result can differ from Records.size().
int TYunTaiSet::DomeRecordCount() const {
    const auto path = platform::drives::toNative(FileName());
    if (!path) return 0;
    const auto held = fileRecords(*path);
    if (held == 0 || !std::ifstream(*path, std::ios::binary)) return 0;
    return static_cast<int>(std::min<std::uint64_t>(held, kMaxDomeRecords));
}

void TYunTaiSet::ReadDomeRecord(int index, TYunTaiInfo& record) const {
    // Zeroing the first byte marks a failed read; the bytes the read does not reach keep their
    // previous values.
    record[0] = 0;
    const auto path = platform::drives::toNative(FileName());
    if (!path) return;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return;
    // Casting to unsigned before the modulo maps -1 to record 65535.
    in.seekg(static_cast<std::streamoff>(static_cast<std::uint32_t>(index) % 65536u) *
             static_cast<std::streamoff>(kDomeRecordSize));
    in.read(reinterpret_cast<char*>(record.data()), static_cast<std::streamsize>(record.size()));
}

std::optional<TPtzDatagram> BuildPtzCommand(const TNetClientSet& set, const TSystemInfo& info,
                                            const TNetClient& client, const TYunTaiSet& domes, int c, int command,
                                            int stopFlag, int param1, int param2) {
    // A slot index at or beyond the channel count or kMaxChannels yields nothing.
    if (info.ChannelCount < 1 || c < 0 || c >= info.ChannelCount || c >= kMaxChannels) return std::nullopt;
    const TChannelInfo& slot = client.Slots[static_cast<std::size_t>(c)];
    // A slot of no group has no server to steer.
    if (slot.GroupIndex < 0 || static_cast<std::size_t>(slot.GroupIndex) >= set.Groups.size()) return std::nullopt;
    const TNetClientGroup& group = set.Groups[static_cast<std::size_t>(slot.GroupIndex)];
    TPtzDatagram d;
    d.Command.Host.assign(group.Address.bytes());
    d.Command.LocalIP.assign(info.LocalIP);
    d.Command.ServerChannel = slot.ServerChannel;
    // The slot's dome entry is used whether or not it is enabled.
    d.Command.Dome = domes.Domes[static_cast<std::size_t>(c)].DomeIndex;
    // Each value is narrowed to one byte, so 256 becomes 0.
    d.Command.Command = static_cast<std::uint8_t>(command);
    d.Command.StopFlag = static_cast<std::uint8_t>(stopFlag);
    d.Command.Param1 = static_cast<std::uint8_t>(param1);
    d.Command.Param2 = static_cast<std::uint8_t>(param2);
    d.Command.User.assign(group.User.bytes());
    d.Command.Password.assign(group.Password.bytes());
    d.Host = group.Address.bytes();
    d.Port = static_cast<int>(group.Ports.Entries[UDPMessageServerPort]);
    // The first group of the same address gives the port (normally this one).
    for (const auto& g : set.Groups) {
        if (g.Address.bytes() == d.Host) {
            d.Port = static_cast<int>(g.Ports.Entries[UDPMessageServerPort]);
            break;
        }
    }
    return d;
}

}  // namespace control
