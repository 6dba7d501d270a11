/*
 * Tests for TNetClient, which fills its slots from a TNetClientSet, either with the enabled
 * channels of the whole address book or with one group's channels, and builds a fixed-layout
 * connect query for a slot. The fixture stores each group with address 10.0.0.<id>, first port
 * 40000 + id and channels named g<id>c<i>, so every expected name and byte follows from the
 * arguments. After a new write, the set must be reloaded before the slots are.
 */
#include "net_client.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_env.h"

using namespace control;

namespace {

class NetClientTest : public control::testing::ControlEnv {
protected:
    // Each (id, count) pair becomes one group with count enabled channels, whose server channels
    // run from 0 to count - 1.
    void write(const std::vector<std::pair<std::uint32_t, int>>& groupsAndCounts) {
        std::vector<TGroupInfo> groups;
        std::vector<TChannelInfo> channels;
        for (const auto& [id, count] : groupsAndCounts) {
            TGroupInfo g;
            g.Name.assign("G" + std::to_string(id));
            g.Address.assign("10.0.0." + std::to_string(id));
            LoadDefaultPorts(g.Ports);
            g.Ports.Entries[0] = 40000 + id;
            g.Id = id;
            groups.push_back(g);
            for (int i = 0; i < count; ++i) {
                TChannelInfo c;
                c.Enabled = 1;
                c.Name.assign("g" + std::to_string(id) + "c" + std::to_string(i));
                c.ServerChannel = static_cast<std::uint8_t>(i);
                c.GroupId = id;
                channels.push_back(c);
            }
        }
        ASSERT_EQ(TNetClientSet::WriteAddressBook(channels, groups), 0);
    }
};

TEST_F(NetClientTest, SlotsFromTheAddressBookAndFromOneGroup) {
    // 53 channels in all: the slots take group 1's 10, group 2's 3, then group 3's first 36, so
    // slot 48 holds g3c35 of group index 2.
    write({{1, 10}, {2, 3}, {3, 40}});
    TNetClientSet set;
    TSystemInfo info(set);
    TNetClient client(set, info);
    // All channels: the first 49 enabled ones.
    EXPECT_EQ(client.Slots[0].Name.bytes(), "g1c0");
    EXPECT_EQ(client.Slots[12].Name.bytes(), "g2c2");
    EXPECT_EQ(client.Slots[48].Name.bytes(), "g3c35");
    EXPECT_EQ(client.Slots[48].GroupIndex, 2);

    // Only 13 channels are left, so slots from 13 on are cleared instead of keeping the earlier
    // names.
    write({{1, 10}, {2, 3}});
    set.Reload();
    client.LoadAllChannels();
    EXPECT_EQ(client.Slots[12].Name.bytes(), "g2c2");
    EXPECT_EQ(client.Slots[13].Enabled, 0);  // cleared
    EXPECT_EQ(client.Slots[13].GroupIndex, -1);
    EXPECT_TRUE(client.Slots[13].Name.empty());

    // Loading group index 1, with 3 channels, after group index 0 overwrites only slots 0 to 2;
    // slots 3 to 9 keep group 0's channels.
    client.LoadGroupChannels(0);
    client.LoadGroupChannels(1);
    EXPECT_EQ(client.Slots[0].Name.bytes(), "g2c0");
    EXPECT_EQ(client.Slots[2].Name.bytes(), "g2c2");
    for (int i = 3; i < 10; ++i) EXPECT_EQ(client.Slots[std::size_t(i)].Name.bytes(), "g1c" + std::to_string(i)) << i;
    client.LoadGroupChannels(7);  // no such group: nothing changes
    EXPECT_EQ(client.Slots[0].Name.bytes(), "g2c0");
}

TEST_F(NetClientTest, ConnectQueryFollowsItsTable) {
    // Slot 7 comes after group 1's two channels, so it is group 2's sixth: server channel 5, port
    // 40002, address 10.0.0.2.
    write({{1, 2}, {2, 6}});
    TNetClientSet set;
    set.SetMemoryCredentials(2, "operator", "pa55word");
    set.Reload();
    TSystemInfo info(set);
    info.LocalIP = "192.168.7.9";
    TNetClient client(set, info);
    TConnectQuery q;
    // Each text is a length byte followed by its bytes: the address at 0, the port at 52, the
    // local address at 56, the channel at 108, the user at 163 and the password at 174, with the
    // padding bytes left zero.
    ASSERT_TRUE(client.BuildQuery(7, q));
    const auto* b = reinterpret_cast<const std::uint8_t*>(&q);
    EXPECT_EQ(b[0], 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 1), 8), "10.0.0.2");
    std::uint32_t port, channel;
    std::memcpy(&port, b + 52, 4);
    std::memcpy(&channel, b + 108, 4);
    EXPECT_EQ(port, 40002u);
    EXPECT_EQ(channel, 5u);
    EXPECT_EQ(b[56], 11);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 57), 11), "192.168.7.9");
    EXPECT_EQ(b[163], 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 164), 8), "operator");
    EXPECT_EQ(b[174], 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 175), 8), "pa55word");
    for (std::size_t i : {51u, 107u, 185u, 186u, 187u}) EXPECT_EQ(b[i], 0) << i;
    for (std::size_t i = 112; i < 163; ++i) EXPECT_EQ(b[i], 0) << i;
    // wipeCredentials zeroes the user and password length bytes in place.
    q.wipeCredentials();
    EXPECT_EQ(b[163], 0);
    EXPECT_EQ(b[175], 0);

    // A slot that belongs to no group is never opened.
    client.Slots[20] = TChannelInfo{};
    // An emptied slot has no group, so it yields neither a query nor an open; index 49 is refused
    // as well.
    EXPECT_FALSE(client.BuildQuery(20, q));
    EXPECT_FALSE(client.OpenChannel(20));
    EXPECT_FALSE(client.OpenChannel(49));
    // Nor one without a window.
    EXPECT_FALSE(client.OpenChannel(0));
}

}  // namespace
