// TNetClientSet: the address book (server groups and their channels) as
// stored in the registry, the groups derived from it, and the user names and
// passwords the control holds in memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "records.h"

namespace control {

inline constexpr int kMaxChannels = 49;

// One server group ready for the live view (memory only).
struct TNetClientGroup {
    std::uint8_t Valid = 1;
    PString<20> Name;
    PString<50> Address;
    PString<10> User;
    PString<10> Password;
    TSocketPortTable Ports;
    std::uint8_t ChannelCount = 0;
    TChannelInfo Channels[kMaxChannels];
};

struct TMemoryCredential {
    PString<10> User;
    PString<10> Password;
};

class TNetClientSet {
public:
    TNetClientSet();  // Reload
    ~TNetClientSet();
    TNetClientSet(const TNetClientSet&) = delete;
    TNetClientSet& operator=(const TNetClientSet&) = delete;

    void Reload();
    void ReadRegistry();
    void BuildGroups();
    void CountChannels();
    void SelectGroup(int g);

    // Store size bytes as the value `ChannelInfo` / `GroupInfo` (size 0: the
    // empty array, one zero byte). Group records are stored with user,
    // password and the in-memory fields zeroed. 0, or -1 (logged).
    static int WriteChannelInfo(const void* buffer, std::size_t size);
    static int WriteGroupInfo(const void* buffer, std::size_t size);
    // Both values in one commit: either both change or neither.
    static int WriteAddressBook(const std::vector<TChannelInfo>& channels, const std::vector<TGroupInfo>& groups);

    // Remembers a group's log-on for this run; the next ReadRegistry gives it
    // to the group with that Id.
    void SetMemoryCredentials(std::uint32_t groupId, std::string_view user, std::string_view password);
    // Overwrites and forgets every credential in memory (tear-down).
    void WipeCredentials();

    std::int32_t ChannelCount = 0;
    std::vector<TChannelInfo> ChannelInfos;
    std::vector<TGroupInfo> GroupInfos;
    // Per group (same order as GroupInfos): its channel records, in
    // ChannelInfos order, every one of them (not only the first 49).
    std::vector<std::vector<TChannelInfo>> GroupChannels;
    std::vector<TNetClientGroup> Groups;
    std::map<std::uint32_t, TMemoryCredential> MemoryCredentials;

private:
    void emptyArrays();
};

}  // namespace control
