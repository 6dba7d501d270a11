/*
 * Tests that write group and channel records to the registry with TNetClientSet::WriteAddressBook
 * and read them back by constructing a TNetClientSet, checking how channels are attached to
 * groups, capped and counted. Other cases store raw or wrongly typed values, compare the stored
 * bytes with an external Python reader, keep credentials in memory only, and check that a failed
 * write leaves both values as they were and is logged. The last cases cover TArithmetic's registry
 * helpers and how stored port and log-on records overlay the defaults. Each test writes first and
 * then constructs a set, which reads the registry when built.
 */
#include "net_client_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "arithmetic.h"
#include "platform/text.h"
#include "test_env.h"

using namespace control;

namespace {

// Builds one channel record; enabled defaults to 1, so only a passed 0 gives a disabled channel.
TChannelInfo channel(const char* name, std::uint8_t server, std::uint32_t groupId, std::uint8_t enabled = 1) {
    TChannelInfo c;
    c.Enabled = enabled;
    c.Name.assign(name);
    c.ServerChannel = server;
    c.GroupIndex = 77;  // never used when read back
    c.GroupId = groupId;
    return c;
}

// Builds a group record with the default port table loaded; parent defaults to 0.
TGroupInfo group(const char* name, const char* address, std::uint32_t id, std::uint32_t parent = 0) {
    TGroupInfo g;
    g.Name.assign(name);
    g.Address.assign(address);
    LoadDefaultPorts(g.Ports);
    g.Id = id;
    g.ParentId = parent;
    return g;
}

class NetClientSetTest : public control::testing::ControlEnv {};

TEST_F(NetClientSetTest, GroupsTakeTheirChannelsAndShowAtMost49) {
    std::vector<TChannelInfo> channels;
    // Sixty enabled channels for group 7, each with a server channel equal to its index, more than
    // the 49 a group shows.
    for (int i = 0; i < 60; ++i) channels.push_back(channel(("big" + std::to_string(i)).c_str(), std::uint8_t(i), 7));
    channels.push_back(channel("small0", 0, 9));
    // No group with id 1234 is written, so this channel has no group.
    channels.push_back(channel("orphan", 5, 1234));
    // A disabled channel of group 9, stored after the orphan, so group 9's channels are not next
    // to each other in the stored order.
    channels.push_back(channel("small1", 1, 9, 0));
    // Returns 0 on success; groups keep this order, so Big is index 0 and Small is index 1.
    ASSERT_EQ(TNetClientSet::WriteAddressBook(channels, {group("Big", "10.0.0.1", 7), group("Small", "host.example", 9)}), 0);

    TNetClientSet set;
    // All 63 records load, orphan and disabled ones included.
    ASSERT_EQ(set.ChannelInfos.size(), 63u);
    ASSERT_EQ(set.Groups.size(), 2u);
    EXPECT_EQ(set.Groups[0].ChannelCount, 49);
    EXPECT_EQ(set.GroupChannels[0].size(), 60u);  // the list holds every one
    EXPECT_EQ(set.Groups[0].Channels[48].Name.bytes(), "big48");
    // The copy in the group's array has GroupIndex 0, Big's position, in place of the 77 the
    // helper set, and its GroupId is 0 instead of 7.
    EXPECT_EQ(set.Groups[0].Channels[48].GroupIndex, 0);
    EXPECT_EQ(set.Groups[0].Channels[48].GroupId, 0u);
    // Small counts both its channels, the disabled one included.
    EXPECT_EQ(set.Groups[1].ChannelCount, 2);
    EXPECT_EQ(set.Groups[1].Channels[1].Enabled, 0);
    EXPECT_EQ(set.Groups[1].Address.bytes(), "host.example");
    // In the flat list, small0 at index 60 is linked to Small, the second group.
    EXPECT_EQ(set.ChannelInfos[60].GroupIndex, 1);
    EXPECT_EQ(set.ChannelInfos[61].GroupIndex, -1);  // its group does not exist
    // Counted: enabled channels, orphans among them, up to 49.
    EXPECT_EQ(set.ChannelCount, 49);
    // Selecting group 1 sets ChannelCount to that group's count.
    set.SelectGroup(1);
    EXPECT_EQ(set.ChannelCount, 2);
    set.SelectGroup(5);  // no such group: unchanged
    EXPECT_EQ(set.ChannelCount, 2);
}

TEST_F(NetClientSetTest, EmptyAndDamagedValues) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> channels, groups;
        std::size_t channelCount, groupCount;
        int count;
    };
    // Raw values: two 32-byte channel records and one 196-byte group record, all zero apart from
    // the bytes set below.
    std::vector<std::uint8_t> two(64, 0), oneGroup(196, 0);
    // The first byte of each channel record is set to 1, which makes both channels count as
    // enabled.
    two[0] = 1;
    two[32] = 1;
    std::uint32_t id = 5;
    // The same 4-byte value 5 goes at offset 28 of the first channel record and at offset 188 of
    // the group record.
    std::memcpy(&two[28], &id, 4);
    std::memcpy(&oneGroup[188], &id, 4);
    // One extra byte makes the channel value 65 bytes long, which is not a whole number of 32-byte
    // records.
    std::vector<std::uint8_t> twoAndABit = two;
    twoAndABit.push_back(0);
    // A single zero byte reads as empty; a 195-byte group value is dropped while the channels
    // still load and count; a channel value with a leftover byte is rejected whole.
    const std::vector<Case> cases = {
        {"one zero byte each", {0}, {0}, 0, 0, 0},
        {"channels without groups", two, {0}, 2, 0, 2},
        {"channels and a group", two, oneGroup, 2, 1, 2},
        {"a group value shorter than a record", two, std::vector<std::uint8_t>(195, 0), 2, 0, 2},
        {"channel bytes that are no whole record count", twoAndABit, oneGroup, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Both values are written before the set is built, because the constructor reads them.
        TArithmetic::WriteRegBinary(Root::LocalMachine, kClientKey, "ChannelInfo", c.channels.data(), c.channels.size());
        TArithmetic::WriteRegBinary(Root::LocalMachine, kClientKey, "GroupInfo", c.groups.data(), c.groups.size());
        TNetClientSet set;
        EXPECT_EQ(set.ChannelInfos.size(), c.channelCount) << c.what;
        EXPECT_EQ(set.Groups.size(), c.groupCount) << c.what;
        EXPECT_EQ(set.ChannelCount, c.count) << c.what;
    }
    // A value of another type empties the address book.
    platform::registry::current()->setString(Root::LocalMachine, kClientKey, "ChannelInfo", std::string(64, 'x'));
    // The string is 64 bytes, the length of two records, yet its type alone makes the set ignore
    // it.
    TNetClientSet set;
    EXPECT_TRUE(set.ChannelInfos.empty());
}

// The stored records, read by an independent Python reader of the byte
// tables: layout, zeroed credentials, one zero byte for an empty array.
TEST_F(NetClientSetTest, StoredRecordsFollowTheirTables) {
    // A file-backed registry is installed so the Python reader can open the same database file.
    const auto db = (dir_ / "reg.sqlite").string();
    platform::registry::install(platform::registry::Registry::openFile(db));
    auto g = group("", "", 65535);
    // A multibyte name in a two-byte-per-character encoding; at 22 bytes it is longer than the
    // 20-byte name field.
    g.Name.assign(platform::text::toCp936("\xe5\x89\x8d\xe9\x97\xa8\xe5\x89\x8d\xe9\x97\xa8\xe5\x89\x8d\xe9\x97\xa8"
                                          "\xe5\x89\x8d\xe9\x97\xa8\xe5\x89\x8d\xe9\x97\xa8\xe5\x89\x8d"));  // 11 characters
    g.Address.assign("192.168.1.20");
    g.Ports.Entries[0] = 40000;
    g.User.assign("admin");
    g.Password.assign("secret");
    g.FirstChannel = 0x1234;
    g.TreeNode = 0x5678;
    ASSERT_EQ(g.Name.Length, 20);  // ten characters of two bytes: the eleventh is not split
    // Both channels point to the group by id 65535; the second one is disabled.
    ASSERT_EQ(TNetClientSet::WriteAddressBook({channel("door", 3, 65535), channel("yard", 4, 65535, 0)}, {g}), 0);
    ASSERT_EQ(g.User.bytes(), "admin");  // the caller's record keeps them
    const auto out = (dir_ / "records.txt").string();
    // The script reads both values from the database file and writes one line per record to out;
    // it returns 0 on success.
    ASSERT_EQ(control::testing::python("read_records.py", db + " " + out), 0);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string gname;
    // The stored name bytes are hex-encoded, as the reader prints texts, so the expected line does
    // not depend on how this source file is encoded.
    for (char c : g.Name.bytes()) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
        gname += hex;
    }
    // The group line gives the name and the address in hex, then parent, id and all port entries,
    // with entry 0 set to 40000 and the rest at their defaults; each channel line gives the
    // enabled flag, the name in hex, the server channel, the level and the group id.
    EXPECT_EQ(text,
              "group " + gname + " 3139322e3136382e312e3230 parent=0 id=65535 "
              "ports=40000,51000,62000,55000,60001,60000,52100,0,0,0,0,0,54000,56000,57000,59000,0,0,0,0,0\n"
              "channel 1 646f6f72 server=3 level=0 group=65535\n"
              "channel 0 79617264 server=4 level=0 group=65535\n");

    // Empty lists are stored as one zero byte each, which the reader reports as empty.
    ASSERT_EQ(TNetClientSet::WriteAddressBook({}, {}), 0);
    ASSERT_EQ(control::testing::python("read_records.py", db + " " + out), 0);
    std::ifstream again(out);
    std::string empty((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(empty, "empty GroupInfo\nempty ChannelInfo\n");
}

// Records written back as they were read (say, at tear-down) leave no bytes
// of an older writer behind: zero after every text, zero reserved bytes, a
// text no longer than its field.
TEST_F(NetClientSetTest, WrittenRecordsHaveZeroAfterTheirTexts) {
    // The caller's copies get junk after each text and in the reserved bytes.
    auto g = group("Gate", "10.1.2.3", 9);
    std::memset(g.Name.Text + 4, 'x', sizeof g.Name.Text - 4);
    std::memset(g.Address.Text + 8, 'y', sizeof g.Address.Text - 8);
    g.Reserved[0] = 0xAA;
    g.Reserved[1] = 0xBB;
    auto c = channel("Door", 1, 9);
    std::memset(c.Name.Text + 4, 'z', sizeof c.Name.Text - 4);
    auto d = channel("Yard", 2, 9);
    d.Name.Length = 200;  // longer than its field
    ASSERT_EQ(TNetClientSet::WriteAddressBook({c, d}, {g}), 0);

    auto reg = platform::registry::current();
    auto groups = reg->value(platform::registry::Root::LocalMachine, kClientKey, "GroupInfo");
    auto channels = reg->value(platform::registry::Root::LocalMachine, kClientKey, "ChannelInfo");
    ASSERT_TRUE(groups && groups->data.size() == sizeof(TGroupInfo));
    ASSERT_TRUE(channels && channels->data.size() == 2 * sizeof(TChannelInfo));
    const auto* gb = groups->data.data();
    // Group record: byte 0 is the name length, bytes 5 to 20 the unused part of the name field,
    // byte 21 the address length, and bytes 30 to 71 the unused part of the address field; each of
    // these must be zero.
    EXPECT_EQ(gb[0], 4);
    for (std::size_t i = 5; i < 21; ++i) EXPECT_EQ(gb[i], 0) << i;
    EXPECT_EQ(gb[21], 8);
    for (std::size_t i = 30; i < 72; ++i) EXPECT_EQ(gb[i], 0) << i;
    // Bytes 94 and 95 hold the reserved bytes, which are written as zero whatever the caller had.
    EXPECT_EQ(gb[94], 0);
    EXPECT_EQ(gb[95], 0);
    const auto* cb = channels->data.data();
    // Channel record: byte 1 is the name length, and bytes 6 to 21 the unused part of its 20-byte
    // name field.
    EXPECT_EQ(cb[1], 4);
    for (std::size_t i = 6; i < 22; ++i) EXPECT_EQ(cb[i], 0) << i;
    // The second record's length of 200 is stored as 20, the size of the field.
    EXPECT_EQ(cb[32 + 1], 20);
    EXPECT_EQ(cb[32 + 22], 2);  // the fields after the name are kept
    EXPECT_EQ(g.Name.Text[5], 'x');  // the caller's records are left as they are
}

TEST_F(NetClientSetTest, CredentialsComeFromMemoryOnly) {
    ASSERT_EQ(TNetClientSet::WriteAddressBook({channel("a", 0, 3)}, {group("G", "1.2.3.4", 3), group("H", "h", 4)}), 0);
    TNetClientSet set;
    // Credentials are kept per group id and applied to the loaded groups by Reload; the
    // 17-character password keeps its first 10.
    set.SetMemoryCredentials(3, "admin", "pw-123456789-long");
    set.Reload();
    EXPECT_EQ(set.Groups[0].User.bytes(), "admin");
    EXPECT_EQ(set.Groups[0].Password.bytes(), "pw-1234567");  // cut to its field
    EXPECT_TRUE(set.Groups[1].User.empty());
    // Once wiped, the map is empty, and the next reload leaves the group's user blank.
    set.WipeCredentials();
    EXPECT_TRUE(set.MemoryCredentials.empty());
    set.Reload();
    EXPECT_TRUE(set.Groups[0].User.empty());
    // Typed for a server: not given to a group of that id that names another.
    set.SetMemoryCredentials(3, "admin", "pw", "5.6.7.8");
    set.SetMemoryCredentials(4, "guest", "pw", "h");
    set.Reload();
    EXPECT_TRUE(set.Groups[0].User.empty());
    EXPECT_EQ(set.Groups[1].User.bytes(), "guest");
}

TEST_F(NetClientSetTest, FailedWritesChangeNothingAndAreLogged) {
    ASSERT_EQ(TNetClientSet::WriteAddressBook({channel("a", 0, 3)}, {group("G", "1.2.3.4", 3)}), 0);
    auto reg = platform::registry::current();
    // Both values are saved here to compare against after the failing writes.
    const auto groupsBefore = reg->readBinary(Root::LocalMachine, kClientKey, "GroupInfo");
    const auto channelsBefore = reg->readBinary(Root::LocalMachine, kClientKey, "ChannelInfo");
    // The group write fails; then the group write passes and the channel
    // write fails: neither leaves a trace.
    for (int after : {0, 1}) {
        // One write is armed to fail after `after` writes succeed; in both rounds WriteAddressBook
        // returns -1 and both values must read back unchanged.
        reg->failNextWrites(1, after);
        EXPECT_EQ(TNetClientSet::WriteAddressBook({channel("b", 1, 4)}, {group("H", "5.6.7.8", 4)}), -1) << after;
        EXPECT_EQ(reg->readBinary(Root::LocalMachine, kClientKey, "GroupInfo"), groupsBefore) << after;
        EXPECT_EQ(reg->readBinary(Root::LocalMachine, kClientKey, "ChannelInfo"), channelsBefore) << after;
    }
    reg->failNextWrites(1);
    // With one failure armed, writing a null, zero-length channel value returns -1.
    EXPECT_EQ(TNetClientSet::WriteChannelInfo(nullptr, 0), -1);
    TNetClientSet set;
    ASSERT_EQ(set.Groups.size(), 1u);
    EXPECT_EQ(set.Groups[0].Address.bytes(), "1.2.3.4");
    // Each failed write is logged with its full key and value name, followed by the address-book
    // message.
    const auto log = debugLog();
    EXPECT_NE(log.find("Registry write failed: SOFTWARE\\CNKPE\\CLIENT\\GroupInfo\r\n"), std::string::npos);
    EXPECT_NE(log.find("Registry write failed: SOFTWARE\\CNKPE\\CLIENT\\ChannelInfo\r\n"), std::string::npos);
    EXPECT_NE(log.find("Address book not saved"), std::string::npos);
}

TEST_F(NetClientSetTest, RegistryHelpers) {
    std::uint8_t buffer[8];
    // A missing value reports size -1, while ReadRegBinary returns 0 bytes for it.
    EXPECT_EQ(TArithmetic::RegDataSize(Root::LocalMachine, "SOFTWARE\\X", "v"), -1);
    EXPECT_EQ(TArithmetic::ReadRegBinary(Root::LocalMachine, "SOFTWARE\\X", "v", buffer, 8), 0);
    EXPECT_TRUE(platform::registry::current()->keyExists(Root::LocalMachine, "SOFTWARE\\X"));  // opened = made
    ASSERT_EQ(TArithmetic::WriteRegBinary(Root::LocalMachine, "SOFTWARE\\X", "v", "0123456789", 10), 0);
    // Key and value names match regardless of case.
    EXPECT_EQ(TArithmetic::RegDataSize(Root::LocalMachine, "software\\x", "V"), 10);
    EXPECT_EQ(TArithmetic::ReadRegBinary(Root::LocalMachine, "SOFTWARE\\X", "v", buffer, 8), -1);  // too large
    platform::registry::current()->setDword(Root::LocalMachine, "SOFTWARE\\X", "d", 1);
    EXPECT_EQ(TArithmetic::ReadRegBinary(Root::LocalMachine, "SOFTWARE\\X", "d", buffer, 8), -1);  // not binary
    ASSERT_EQ(TArithmetic::WriteRegBinary(Root::LocalMachine, "SOFTWARE\\X", "w", "abc", 3), 0);
    // A value that fits returns its byte count, here 3.
    EXPECT_EQ(TArithmetic::ReadRegBinary(Root::LocalMachine, "SOFTWARE\\X", "w", buffer, 8), 3);
    EXPECT_EQ(std::memcmp(buffer, "abc", 3), 0);
}

TEST_F(NetClientSetTest, PortTableAndLogonRecordOverlayTheDefaults) {
    // With nothing stored, the port table holds the defaults and the log-on host is the address
    // passed in.
    TArithmetic plain("10.1.1.1");
    EXPECT_EQ(plain.SocketPorts.Entries[14], 57000u);
    EXPECT_EQ(plain.LogonServer.Host.bytes(), "10.1.1.1");
    TSocketPortTable ports;
    LoadDefaultPorts(ports);
    ports.Entries[0] = 41000;
    // A port table and a log-on record stored now replace the defaults in an object built later,
    // while DefaultPorts keeps the built-in 50000.
    TArithmetic::WriteRegBinary(Root::LocalMachine, kSocketPortKey, "SocketPort", &ports, sizeof ports);
    TLogonServerInfo logon;
    logon.Host.assign("server.example");
    TArithmetic::WriteRegBinary(Root::LocalMachine, kLogonServerKey, "LOGONSERVER", &logon, sizeof logon);
    TArithmetic stored("10.1.1.1");
    EXPECT_EQ(stored.SocketPorts.Entries[0], 41000u);
    EXPECT_EQ(stored.DefaultPorts.Entries[0], 50000u);
    EXPECT_EQ(stored.LogonServer.Host.bytes(), "server.example");
}

}  // namespace
