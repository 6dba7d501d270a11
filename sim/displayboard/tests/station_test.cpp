/*
 * Exercises parseStationDesc, loadStationDesc and Station together. A two-board description is
 * parsed and booted, then checked through the configuration ports, the version query, the
 * registry, an armed fault and a memory window. Other tests cover reading from a file, the line
 * number and reason in each parse error, and whether refused board layouts leave no machine
 * booted.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "sim/station.h"

namespace k = platform::kernel;

namespace {

// The word splitter drops the "# trailing comment", and the quoted text keeps its blank.
constexpr char kTwoBoards[] = R"(# two boards, the second behind a bridge
machine ram=16M buses=2 wdm=1.32 map-registers=0x40
board bus=0 device=4 vector=11 sdram=0xC0000000:4M mmio=0xC8000000:2M xio=0xD0000000:64K
board bus=1 device=6 vector=12 bridge=intel access=0x20000 sdram=0xC1000000:4M mmio=0xC8200000:2M
registry key=\Registry\Machine\Svc\Parameters name=ZRDecDspCount dword=0x2
registry key=\Registry\Machine\Svc\Parameters name=HostTraceName text="a ring"   # trailing comment
fault service=poolAllocate nth=2
)";

// The configuration address sets bit 31, puts the bus from bit 16 and the device from bit 11, then
// adds the offset; bus 1, device 6, offset 0 gives 0x80013000.
std::uint32_t configWord(int bus, int device, std::uint8_t offset) {
    k::writePort32(0xCF8, 0x80000000u | std::uint32_t(bus) << 16 | std::uint32_t(device) << 11 | offset);
    return k::readPort32(0xCFC);
}

TEST(Station, BootsMachineBoardsRegistryAndFaultsFromOneDescription) {
    std::string error;
    auto desc = sim::parseStationDesc(kTwoBoards, &error);
    ASSERT_TRUE(desc) << error;
    ASSERT_EQ(desc->boards.size(), 2u);
    // The 64K suffix scales to 0x10000.
    EXPECT_EQ(desc->boards[0].xioBytes, 0x10000u);
    EXPECT_EQ(desc->boards[1].bridge, sim::BridgeKind::Intel);
    EXPECT_EQ(desc->boards[1].accessAddress, 0x20000u);

    sim::Station station(*desc);
    ASSERT_TRUE(k::booted());
    EXPECT_EQ(&k::machine(), &station.machine());
    ASSERT_EQ(station.boardCount(), 2u);
    EXPECT_EQ(configWord(0, 4, 0), 0x54051131u) << "the direct board";
    EXPECT_EQ(configWord(1, 6, 0), 0xB5558086u) << "the bridge in front of the second";
    // Bus 1 has no board at device 7, and that slot reads back all ones.
    EXPECT_EQ(configWord(1, 7, 0), 0xFFFFFFFFu);
    // wdm=1.32 sets minor 32, which is 0x20, so 0x21 lies beyond it.
    EXPECT_TRUE(k::wdmVersionAvailable(1, 0x20));
    EXPECT_FALSE(k::wdmVersionAvailable(1, 0x21));

    k::RegistryKey key;
    ASSERT_EQ(k::registryOpenKey("\\Registry\\Machine\\Svc\\Parameters", &key), k::kSuccess);
    k::RegistryValue v;
    // The lower-case name finds the value stored as "ZRDecDspCount", so the lookup ignores case.
    ASSERT_EQ(k::registryQueryValue(key, "zrdecdspcount", &v), k::kSuccess);
    EXPECT_EQ(v.dword, 2u);
    ASSERT_EQ(k::registryQueryValue(key, "HostTraceName", &v), k::kSuccess);
    EXPECT_EQ(v.text, "a ring");
    k::registryCloseKey(key);

    // The fault was armed after the boot: the second allocation from now fails.
    void* a = k::poolAllocate(8, k::makeTag("Test"));
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(k::poolAllocate(8, k::makeTag("Test")), nullptr);
    k::poolFree(a);

    // The machine's memory windows are the boards' own.
    auto* mmio = static_cast<std::uint32_t*>(k::mapIoSpace(0xC8200000, k::kPageSize, false));
    ASSERT_NE(mmio, nullptr);
    // mmio + 4 is four 32-bit words in, byte offset 16, which mmioWord(16) reads back on board 1,
    // whose mmio window starts at 0xC8200000.
    k::writeRegister32(mmio + 4, 0x1234);
    EXPECT_EQ(station.board(1).mmioWord(16), 0x1234u);
    k::unmapIoSpace(mmio, k::kPageSize);
}

TEST(Station, ReadsItsDescriptionFromAFile) {
    std::string path = ::testing::TempDir() + "station_desc.txt";
    {
        // A bare board line, so every board field keeps its BoardDesc default.
        std::ofstream(path) << "board\n";
    }
    std::string error;
    auto desc = sim::loadStationDesc(path, &error);
    ASSERT_TRUE(desc) << error;
    ASSERT_EQ(desc->boards.size(), 1u);
    EXPECT_EQ(desc->boards[0].sdramPhysical, sim::BoardDesc{}.sdramPhysical) << "defaults where the line is silent";
    std::remove(path.c_str());
    // The file is gone by now, so loading fails before any parsing.
    EXPECT_FALSE(sim::loadStationDesc(path, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

TEST(Station, BadDescriptionsNameTheLineAndWhy) {
    struct Row {
        const char* text;
        const char* error;
    };
    const Row rows[] = {
        {"machine ram=lots", "line 1: bad number for ram"},
        {"\nboard bridge=pci", "line 2: bridge must be none, dec or intel"},
        {"board colour=red", "line 1: unknown field \"colour\" of board"},
        {"boards", "line 1: unknown line kind \"boards\""},
        {"registry key=K name=N", "line 1: a registry value is either dword= or text="},
        {"registry key=K name=N dword=1 text=x", "line 1: a registry value is either dword= or text="},
        {"registry name=N dword=1", "line 1: a registry value needs key= and name="},
        {"registry key=K name=N dword=0x100000000", "line 1: bad dword"},
        {"registry key=K name=N text=\"open", "line 1: an unclosed quote"},
        {"fault nth=2", "line 1: a fault needs service="},
        {"fault service=x nth=0", "line 1: nth counts from 1"},
        {"board device=32", "line 1: device must be 0 to 31"},
        {"board sdram=0xC0000000:0", "line 1: bad window for sdram"},
        {"machine buses=0", "line 1: buses must be 1 to 256"},
        {"machine wdm=1.x", "line 1: bad wdm version"},
        {"board vector=0x1FFFFFFFF", "line 1: bad number for vector"},
    };
    for (const Row& r : rows) {
        std::string error;
        EXPECT_FALSE(sim::parseStationDesc(r.text, &error)) << r.text;
        // rfind at 0 checks that the error starts with the expected text, so a message may carry
        // more after it, such as the quoted bad value.
        EXPECT_EQ(error.rfind(r.error, 0), 0u) << r.text << " -> " << error;
    }
}

TEST(Station, CollidingBoardsAreRefusedAndLeaveNoMachine) {
    // The second row uses distinct devices and passes the Station constructor's slot check, so its
    // refusal has to come from building the boards. The third row puts a board on bus 1 when only
    // bus 0 exists.
    const char* rows[] = {
        "board\nboard",                                            // same slot
        "board device=4\nboard device=5",                          // same windows
        "machine buses=1\nboard bus=1",                            // a bus the machine lacks
    };
    for (const char* text : rows) {
        auto desc = sim::parseStationDesc(text, nullptr);
        ASSERT_TRUE(desc) << text;
        EXPECT_THROW(sim::Station{*desc}, std::invalid_argument) << text;
        // Checked after each throw, so every refused description must leave the kernel unbooted.
        EXPECT_FALSE(k::booted()) << text;
    }
}

}  // namespace
