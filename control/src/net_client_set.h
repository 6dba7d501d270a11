// TNetClientSet: the address book (server groups and their channels) as
// stored in the registry, the groups derived from it, and the user names and
// passwords the control holds in memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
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
    // The group's address when they were typed (empty: any address).
    PString<50> Address;
};

// A group of the settings window's tree: its record (with a new Id, its
// parent's new Id and its credentials), its channel list and its child
// groups.
struct TGroupNode {
    TGroupInfo Info;
    std::vector<TChannelInfo> Channels;
    std::vector<TGroupNode> Children;
};

// The address book a tree stands for: each group depth first, in visiting
// order, with ParentId and the channels' GroupId set from the tree.
struct TAddressBook {
    std::vector<TGroupInfo> Groups;
    std::vector<TChannelInfo> Channels;
};
TAddressBook CollectAddressBook(const std::vector<TGroupNode>& roots);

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
    // to the group with that Id (and, when an address is given, only while
    // the group still names that server: an id reused for another server
    // does not carry the log-on there).
    void SetMemoryCredentials(std::uint32_t groupId, std::string_view user, std::string_view password,
                              std::string_view address = {});
    // Overwrites and forgets every credential in memory (tear-down).
    void WipeCredentials();

    // The settings window's tree: the groups of ParentId 0 in record order,
    // each with the groups that name it as parent below it, depth first;
    // every group at most once, whatever ids the records repeat or loop.
    // Every group gets a new Id (1, 2, ... in visiting order, never 0 or
    // 65535), its children's ParentId and its channels' GroupId follow.
    std::vector<TGroupNode> FillGroupTree() const;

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
