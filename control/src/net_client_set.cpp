/*
 * Keeps the address book, which is stored as two registry binary values of fixed-size records,
 * ChannelInfo and GroupInfo, together with the in-memory views built from it. Reload reads both
 * arrays, links each channel to its group by id in BuildGroups and counts the enabled channels.
 * Writes go the other way, normalising each record first. Credentials given at run time live in
 * MemoryCredentials by group id and fill groups stored without any. FillGroupTree turns the flat
 * groups into a tree with fresh ids, and CollectAddressBook flattens such a tree back into arrays
 * to write.
 */
#include "net_client_set.h"

#include <functional>

#include <cstring>

#include "arithmetic.h"
#include "debug_log.h"

namespace control {
namespace {

constexpr const char* kChannelValue = "ChannelInfo";
constexpr const char* kGroupValue = "GroupInfo";

// The bytes of a group array as stored: credentials and in-memory fields zero.
std::vector<std::uint8_t> storedGroups(const void* buffer, std::size_t size) {
    std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(buffer),
                                    static_cast<const std::uint8_t*>(buffer) + size);
    // Only whole records are normalised; bytes past the last whole record are written as they
    // came.
    for (std::size_t at = 0; at + sizeof(TGroupInfo) <= bytes.size(); at += sizeof(TGroupInfo)) {
        TGroupInfo g;
        std::memcpy(&g, bytes.data() + at, sizeof g);
        // Zero after every text and in the reserved bytes, whatever the
        // record held when it was read.
        g.Name.assign(g.Name.bytes());
        g.Address.assign(g.Address.bytes());
        g.User.clear();
        g.Password.clear();
        std::memset(g.Reserved, 0, sizeof g.Reserved);
        g.FirstChannel = 0;
        g.TreeNode = 0;
        std::memcpy(bytes.data() + at, &g, sizeof g);
        g.User.wipe();
        g.Password.wipe();
    }
    return bytes;
}

// The bytes of a channel array as stored: zero after every name.
std::vector<std::uint8_t> storedChannels(const void* buffer, std::size_t size) {
    std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(buffer),
                                    static_cast<const std::uint8_t*>(buffer) + size);
    for (std::size_t at = 0; at + sizeof(TChannelInfo) <= bytes.size(); at += sizeof(TChannelInfo)) {
        TChannelInfo c;
        std::memcpy(&c, bytes.data() + at, sizeof c);
        c.Name.assign(c.Name.bytes());
        std::memcpy(bytes.data() + at, &c, sizeof c);
    }
    return bytes;
}

int writeArray(const char* name, const void* buffer, std::size_t size) {
    static const std::uint8_t empty = 0;
    // An empty array is stored as one zero byte. Read back, one byte holds no whole record, so it
    // gives zero records.
    if (size == 0) return TArithmetic::WriteRegBinary(Root::LocalMachine, kClientKey, name, &empty, 1);
    return TArithmetic::WriteRegBinary(Root::LocalMachine, kClientKey, name, buffer, size);
}

}  // namespace

TNetClientSet::TNetClientSet() { Reload(); }

TNetClientSet::~TNetClientSet() {
    emptyArrays();
    WipeCredentials();
    WriteDebugLog("NetClientSet Destroy");
}

void TNetClientSet::emptyArrays() {
    for (auto& g : GroupInfos) {
        g.User.wipe();
        g.Password.wipe();
    }
    for (auto& g : Groups) {
        g.User.wipe();
        g.Password.wipe();
    }
    ChannelInfos.clear();
    GroupInfos.clear();
    GroupChannels.clear();
    Groups.clear();
}

void TNetClientSet::Reload() {
    ReadRegistry();
    CountChannels();
}

void TNetClientSet::ReadRegistry() {
    emptyArrays();
    const long channelBytes = TArithmetic::RegDataSize(Root::LocalMachine, kClientKey, kChannelValue);
    // Integer division drops a trailing partial record: two and a half records' worth of bytes
    // reads as 2.
    const long n = channelBytes > 0 ? channelBytes / static_cast<long>(sizeof(TChannelInfo)) : 0;
    if (n > 0) {
        ChannelInfos.resize(static_cast<std::size_t>(n));
        if (TArithmetic::ReadRegBinary(Root::LocalMachine, kClientKey, kChannelValue, ChannelInfos.data(),
                                       ChannelInfos.size() * sizeof(TChannelInfo)) < 1) {
            // A failed read leaves the set wholly empty rather than half filled.
            emptyArrays();
            return;
        }
    }
    // Every channel starts with no group; BuildGroups sets the index only for channels whose
    // GroupId matches a group.
    for (auto& c : ChannelInfos) c.GroupIndex = -1;

    const long groupBytes = TArithmetic::RegDataSize(Root::LocalMachine, kClientKey, kGroupValue);
    const long m = groupBytes > 0 ? groupBytes / static_cast<long>(sizeof(TGroupInfo)) : 0;
    // With no group records, Groups stays empty and every channel keeps GroupIndex -1.
    if (m < 1) return;
    GroupInfos.resize(static_cast<std::size_t>(m));
    if (TArithmetic::ReadRegBinary(Root::LocalMachine, kClientKey, kGroupValue, GroupInfos.data(),
                                   GroupInfos.size() * sizeof(TGroupInfo)) < 1) {
        emptyArrays();
        return;
    }
    for (auto& g : GroupInfos) {
        g.FirstChannel = 0;
        g.TreeNode = 0;
        // Memory credentials fill only groups stored with neither user nor password. They do so
        // only when their recorded address is empty or equals the group's address, so a group with
        // another address does not get them.
        if (g.User.empty() && g.Password.empty()) {
            if (auto it = MemoryCredentials.find(g.Id);
                it != MemoryCredentials.end() &&
                (it->second.Address.empty() || it->second.Address.bytes() == g.Address.bytes())) {
                g.User = it->second.User;
                g.Password = it->second.Password;
            }
        }
    }
    BuildGroups();
}

void TNetClientSet::BuildGroups() {
    // Groups and GroupChannels run parallel to GroupInfos, index for index.
    Groups.assign(GroupInfos.size(), TNetClientGroup{});
    GroupChannels.assign(GroupInfos.size(), {});
    for (std::size_t i = 0; i < GroupInfos.size(); ++i) {
        const auto& info = GroupInfos[i];
        auto& group = Groups[i];
        group.Valid = 1;
        group.Name.assign(info.Name.bytes());
        group.Address.assign(info.Address.bytes());
        group.User.assign(info.User.bytes());
        group.Password.assign(info.Password.bytes());
        group.Ports = info.Ports;
        group.ChannelCount = 0;
        // When records repeat a group id, a channel is listed under each of them, and its
        // GroupIndex ends at the last one.
        for (auto& channel : ChannelInfos) {
            if (channel.GroupId != info.Id) continue;
            channel.GroupIndex = static_cast<std::int32_t>(i);
            GroupChannels[i].push_back(channel);
            // GroupChannels keeps every matching channel, but the fixed Channels array takes only
            // the first kMaxChannels.
            if (group.ChannelCount < kMaxChannels) {
                TChannelInfo& entry = group.Channels[group.ChannelCount++];
                entry.Enabled = channel.Enabled;
                entry.Name.assign(channel.Name.bytes());
                entry.ServerChannel = channel.ServerChannel;
                entry.StreamLevel = channel.StreamLevel;
                entry.GroupIndex = static_cast<std::int32_t>(i);
                entry.GroupId = 0;
            }
        }
    }
}

void TNetClientSet::CountChannels() {
    ChannelCount = 0;
    for (const auto& c : ChannelInfos) {
        // The count stops at kMaxChannels, the number of slots LoadAllChannels fills.
        if (ChannelCount >= kMaxChannels) break;
        if (c.Enabled == 1) ++ChannelCount;
    }
}

void TNetClientSet::SelectGroup(int g) {
    // An index outside Groups leaves ChannelCount as it was.
    if (g >= 0 && static_cast<std::size_t>(g) < Groups.size()) ChannelCount = Groups[static_cast<std::size_t>(g)].ChannelCount;
}

int TNetClientSet::WriteChannelInfo(const void* buffer, std::size_t size) {
    const auto bytes = storedChannels(buffer, size);
    return writeArray(kChannelValue, bytes.data(), bytes.size());
}

int TNetClientSet::WriteGroupInfo(const void* buffer, std::size_t size) {
    auto bytes = storedGroups(buffer, size);
    const int rc = writeArray(kGroupValue, bytes.data(), bytes.size());
    // The copy is zeroed before it is freed.
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    return rc;
}

int TNetClientSet::WriteAddressBook(const std::vector<TChannelInfo>& channels, const std::vector<TGroupInfo>& groups) {
    auto reg = platform::registry::current();
    // Groups are written before channels, and the && skips the channel write when the group write
    // fails. A missing registry, a failed write or a refused transaction gives -1 and a log line.
    bool ok = reg && reg->transaction([&] {
        return WriteGroupInfo(groups.data(), groups.size() * sizeof(TGroupInfo)) == 0 &&
               WriteChannelInfo(channels.data(), channels.size() * sizeof(TChannelInfo)) == 0;
    });
    if (!ok) {
        WriteDebugLog("Address book not saved");
        return -1;
    }
    return 0;
}

void TNetClientSet::SetMemoryCredentials(std::uint32_t groupId, std::string_view user, std::string_view password,
                                         std::string_view address) {
    // A second call for the same group id replaces its credentials.
    auto& c = MemoryCredentials[groupId];
    c.User.assign(user);
    c.Password.assign(password);
    c.Address.assign(address);
}

void TNetClientSet::WipeCredentials() {
    for (auto& [id, c] : MemoryCredentials) {
        c.User.wipe();
        c.Password.wipe();
    }
    MemoryCredentials.clear();
}

namespace {

// A new group id: 1, 2, ... but never the bootstrap's 65535.
std::uint32_t nextGroupId(std::uint32_t& last) {
    // For example, after 65534 the next id is 65536, because 65535 is kept for the bootstrap
    // group.
    if (++last == 65535) ++last;
    return last;
}

}  // namespace

std::vector<TGroupNode> TNetClientSet::FillGroupTree() const {
    // visited keeps each record from being placed twice, so children are sought only among records
    // not yet taken, and loops of parents end.
    std::vector<bool> visited(GroupInfos.size(), false);
    std::uint32_t lastId = 0;
    const auto firstOfId = [&](std::size_t i) {
        for (std::size_t k = 0; k < i; ++k)
            if (GroupInfos[k].Id == GroupInfos[i].Id) return false;
        return true;
    };
    // Builds the node of group i and, depth first, those below it.
    std::function<TGroupNode(std::size_t, std::uint32_t)> fill = [&](std::size_t i, std::uint32_t parentId) {
        visited[i] = true;
        TGroupNode node;
        node.Info = GroupInfos[i];
        node.Info.FirstChannel = 0;
        node.Info.TreeNode = 0;
        node.Info.ParentId = parentId;
        // Ids are renumbered 1, 2, ... in depth-first order, while children are still found by the
        // records' original ids.
        node.Info.Id = nextGroupId(lastId);
        // Channels name their group by id; when records repeat an id, the
        // channels go with the first group of it only, or confirming the
        // window would store a copy of each under every such group.
        if (i < GroupChannels.size() && firstOfId(i)) node.Channels = GroupChannels[i];
        for (auto& c : node.Channels) {
            c.GroupId = node.Info.Id;
            c.GroupIndex = -1;
        }
        // A record with ParentId 0 is never taken as a child, only as a root.
        for (std::size_t k = 0; k < GroupInfos.size(); ++k)
            if (!visited[k] && GroupInfos[k].ParentId == GroupInfos[i].Id && GroupInfos[k].ParentId != 0)
                node.Children.push_back(fill(k, node.Info.Id));
        return node;
    };
    std::vector<TGroupNode> roots;
    // Only groups with ParentId 0 start a tree; a group whose chain of parents never reaches one
    // is left out.
    for (std::size_t i = 0; i < GroupInfos.size(); ++i)
        if (!visited[i] && GroupInfos[i].ParentId == 0) roots.push_back(fill(i, 0));
    return roots;
}

TAddressBook CollectAddressBook(const std::vector<TGroupNode>& roots) {
    TAddressBook book;
    // Groups come out parent before children, in tree order. Each group keeps its node's id and
    // gets its parent's id from the walk.
    std::function<void(const TGroupNode&, std::uint32_t)> walk = [&](const TGroupNode& node, std::uint32_t parentId) {
        TGroupInfo g = node.Info;
        g.ParentId = parentId;
        g.FirstChannel = 0;
        g.TreeNode = 0;
        book.Groups.push_back(g);
        for (TChannelInfo c : node.Channels) {
            c.GroupId = g.Id;
            // Each channel is tied to its group by the group's id. GroupIndex is 0 here, and
            // ReadRegistry and BuildGroups set it again after a reload.
            c.GroupIndex = 0;
            book.Channels.push_back(c);
        }
        for (const auto& child : node.Children) walk(child, g.Id);
    };
    for (const auto& r : roots) walk(r, 0);
    return book;
}

}  // namespace control
