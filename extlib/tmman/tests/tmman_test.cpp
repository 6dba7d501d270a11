// The manager and CRT server stand-ins against the driver in a simulated
// station: each call as its driver request, the windows' translation, the
// program load with its stand-in image, the CRT servers' events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "extlib/tmman.h"
#include "extlib/tmman_host.h"
#include "sim/display_program.h"
#include "sim/station.h"
#include "station_text.h"

namespace {

// Boots a simulated station of `boards` boards for one test on an auto-advancing test clock. The
// destructor resets the station before uninstalling the clock, so the station's teardown still
// runs with the test clock installed.
struct Booted {
    explicit Booted(int boards) {
        clock.setAutoAdvance(true);
        platform::clock::install(&clock);
        std::string error;
        auto desc = sim::parseStationDesc(tmmantest::stationText(boards), &error);
        // If the parser rejects the station text, its error text is printed with the failure.
        EXPECT_TRUE(desc) << error;
        station = tmmanhost::bootStation(*desc);
    }
    ~Booted() {
        station.reset();
        platform::clock::install(nullptr);
    }
    // Reaches the simulated board in slot i of the booted station.
    sim::DisplayBoard& board(int i) { return station->station().board(std::size_t(i)); }
    platform::clock::TestClock clock;
    std::unique_ptr<tmmanhost::BootedStation> station;
};

// With DVR_DISPLAY_STATION unset there is no description to boot from, so init reports 0, no DSPs
// are counted and every open fails.
TEST(Tmman, WithoutMachineOrDescriptionThereIsNoDevice) {
    unsetenv("DVR_DISPLAY_STATION");
    EXPECT_EQ(tmmanInitNew(), 0);
    EXPECT_EQ(tmmanDSPGetNum(), 0u);
    // h starts non-zero so that the check below shows a failed open writes 0 into it.
    std::uint32_t h = 99;
    EXPECT_NE(tmmanDSPOpen(0, &h), 0);
    EXPECT_EQ(h, 0u);
}

TEST(Tmman, FirstOpenBootsTheStationTheEnvironmentNames) {
    // The process id in the file name keeps test processes running side by side from sharing one
    // station file.
    const std::string path = ::testing::TempDir() + "/station-" + std::to_string(getpid()) + ".txt";
    std::ofstream(path) << tmmantest::stationText(2);
    setenv("DVR_DISPLAY_STATION", path.c_str(), 1);
    platform::clock::TestClock clock;
    clock.setAutoAdvance(true);
    platform::clock::install(&clock);
    // Nothing is booted before init: the first open is what boots the described station.
    EXPECT_FALSE(platform::kernel::booted());
    EXPECT_EQ(tmmanInitNew(), 1);
    EXPECT_TRUE(platform::kernel::booted());
    EXPECT_EQ(tmmanDSPGetNum(), 2u);
    const std::uint32_t first = tmmanhost::deviceHandle();
    EXPECT_NE(first, 0u);
    // A second init neither reopens nor reboots; it keeps the handle of the first.
    EXPECT_EQ(tmmanInitNew(), 1);
    EXPECT_EQ(tmmanhost::deviceHandle(), first) << "one open per process";
    // Closing the device also shuts the kernel down, so the next test can boot afresh.
    tmmanhost::closeDevice();
    EXPECT_FALSE(platform::kernel::booted());
    EXPECT_EQ(tmmanhost::deviceHandle(), 0u);
    unsetenv("DVR_DISPLAY_STATION");
    std::remove(path.c_str());
    platform::clock::install(nullptr);
}

TEST(Tmman, BadDescriptionLeavesNoDevice) {
    const std::string path = ::testing::TempDir() + "/bad-" + std::to_string(getpid()) + ".txt";
    // A description the parser refuses, so the first open finds nothing to boot.
    std::ofstream(path) << "machine ram=lots\n";
    setenv("DVR_DISPLAY_STATION", path.c_str(), 1);
    EXPECT_EQ(tmmanInitNew(), 0);
    EXPECT_FALSE(platform::kernel::booted());
    unsetenv("DVR_DISPLAY_STATION");
    std::remove(path.c_str());
}

// Settings the driver takes but with which a board cannot start: the first
// open fails and leaves no machine, instead of waiting for ever.
TEST(Tmman, AStationWhoseBoardDoesNotStartLeavesNoDevice) {
    const std::string path = ::testing::TempDir() + "/nostart-" + std::to_string(getpid()) + ".txt";
    platform::clock::TestClock clock;
    clock.setAutoAdvance(true);
    platform::clock::install(&clock);
    // Each setting is appended as a registry line to an otherwise good one-board station.
    // std::ofstream truncates on open, so every round's file holds only that round's setting.
    for (const char* setting : {"VIntrCount dword=1", "MailboxCount dword=0xFFF"}) {
        std::ofstream(path) << tmmantest::stationText(1) << "registry key=" << tmmantest::kParameters
                            << " name=" << setting << "\n";
        setenv("DVR_DISPLAY_STATION", path.c_str(), 1);
        EXPECT_EQ(tmmanInitNew(), 0) << setting;
        EXPECT_FALSE(platform::kernel::booted()) << setting;
        EXPECT_EQ(tmmanhost::deviceHandle(), 0u) << setting;
    }
    // The same process boots a good station afterwards.
    std::ofstream(path) << tmmantest::stationText(1);
    // The file was just rewritten without the registry line and DVR_DISPLAY_STATION still names
    // it, so the next init boots it.
    EXPECT_EQ(tmmanInitNew(), 1);
    EXPECT_EQ(tmmanDSPGetNum(), 1u);
    tmmanhost::closeDevice();
    EXPECT_FALSE(platform::kernel::booted());
    unsetenv("DVR_DISPLAY_STATION");
    std::remove(path.c_str());
    platform::clock::install(nullptr);
}

TEST(Tmman, ObjectsWindowsAndMemoriesThroughTheDriver) {
    Booted b(2);
    // Init still returns 1 when Booted has already booted the station.
    ASSERT_EQ(tmmanInitNew(), 1);
    ASSERT_EQ(tmmanDSPGetNum(), 2u);
    std::uint32_t dsp = 0;
    ASSERT_EQ(tmmanDSPOpen(1, &dsp), 0);
    // Index 32 names no board of a two-board station, so the open fails.
    EXPECT_NE(tmmanDSPOpen(32, &dsp), 0);
    // A second open of the same DSP also succeeds.
    ASSERT_EQ(tmmanDSPOpen(1, &dsp), 0);

    tmmanDSPInfo info{};
    ASSERT_EQ(tmmanDSPGetInfo(dsp, &info), 0);
    EXPECT_EQ(info.words[4], b.board(1).desc().behindMmio) << "MMIO physical, as the bridge forwards it";
    // 2u << 20 is 0x200000, a 2 MiB MMIO window.
    EXPECT_EQ(info.words[5], 2u << 20);
    // An offset of 0x100030 is inside the 0x200000-byte window, so it maps to a non-zero host
    // address; base plus length is the first byte past the window and maps to 0.
    const std::uint32_t mmio = tmmanPhysicalToMapped(info.words + 3, info.words[4] + 0x100030);
    ASSERT_NE(mmio, 0u);
    EXPECT_EQ(tmmanPhysicalToMapped(info.words + 3, info.words[4] + info.words[5]), 0u);

    // A host event handed to both the DSP event and the message channel below.
    const std::uint32_t ev = tmmanhost::createEvent(false, false);
    std::uint32_t e = 0, m = 0, shm = 0, mapped = 0;
    EXPECT_EQ(tmmanEventCreate(dsp, "Message", ev, 2, &e), 0);
    EXPECT_NE(tmmanEventCreate(dsp, "Message", ev, 2, &m), 0) << "a name taken";
    EXPECT_EQ(tmmanEventSignal(e), 0);
    // A message channel named like the event created above is still accepted: the name clash at
    // the line before refused a second event only.
    EXPECT_EQ(tmmanMessageCreate(dsp, "Message", ev, 2, &m), 0);
    std::uint8_t packet[24] = {1, 2, 3};
    EXPECT_EQ(tmmanMessageSend(m, packet), 0);
    // With nothing sent from the DSP, receive answers 97 instead of 0.
    EXPECT_EQ(tmmanMessageReceive(m, packet), 97) << "nothing from the DSP";
    ASSERT_EQ(tmmanSharedMemoryCreate(dsp, "264_MEM1", 0xD000, &mapped, &shm), 0);
    ASSERT_NE(mapped, 0u);
    // Filling all 0xD000 (53248) bytes shows that the mapping covers the whole requested size.
    std::memset(reinterpret_cast<void*>(std::uintptr_t(mapped)), 0x5A, 0xD000);  // the whole memory is writable
    EXPECT_EQ(tmmanSharedMemoryDestroy(shm), 0);
    EXPECT_EQ(tmmanMessageDestroy(m), 0);
    EXPECT_EQ(tmmanEventDestroy(e), 0);
    EXPECT_NE(tmmanEventDestroy(e), 0) << "gone";

    // Windows: the DSP-side address is the bus address seen through the
    // DSP's system base; the P window is the driver's 0xE0000 bytes.
    std::uint32_t vd = 0, p = 0, vp = 0, at = 0;
    ASSERT_EQ(tmmanDSPGetVdAddr(dsp, &vd), 0);
    ASSERT_EQ(tmmanDSPGetPAddr(dsp, &p), 0);
    ASSERT_EQ(tmmanDSPGetVpAddr(dsp, &vp), 0);
    std::uint32_t again = 0;
    // A second query gives the same Vd address.
    EXPECT_EQ(tmmanDSPGetVdAddr(dsp, &again), 0);
    EXPECT_EQ(again, vd) << "the library answers from the window it holds";
    // A range translates only when it lies wholly inside a window. Here vd+0x10 over 0x400000
    // bytes runs past the Vd window, p+1 over 0xE0000 bytes ends one byte past the P window,
    // vp+0x3FFFFF with 1 byte is accepted, and 0x1000 is in no window.
    struct Case {
        std::uint32_t host, length;
        bool ok;
    } cases[] = {{vd, 0x400000, true},    {vd + 0x10, 0x400000, false}, {p, 0xC6000, true},
                 {p, 0xE0000, true},      {p + 1, 0xE0000, false},      {vp + 0x3FFFFF, 1, true},
                 {0x1000, 0x10, false}};
    for (const Case& c : cases) {
        at = 0;
        EXPECT_EQ(tmmanTranslateAdapterAddress(c.host, c.length, &at) == 0, c.ok) << std::hex << c.host;
    }
    // The translated address of the start of P is used as the DSP-side address for the view below.
    ASSERT_EQ(tmmanTranslateAdapterAddress(p, 0xC6000, &at), 0);
    // The board behind the bridge sees host memory above its system base.
    auto* view = b.board(1).dspView(at, 16);
    ASSERT_NE(view, nullptr);
    // The host writes through its own P address; the check then reads the same 16 bytes through
    // board 1's view of the translated address.
    std::memset(reinterpret_cast<void*>(std::uintptr_t(p)), 0x77, 16);
    EXPECT_EQ(view[0], 0x77) << "the DSP reads what the host wrote at the translated address";

    EXPECT_EQ(tmmanDSPClose(dsp), 0);
    // Closing an already closed DSP handle also reports success.
    EXPECT_EQ(tmmanDSPClose(dsp), 0);
    EXPECT_TRUE(tmmanhost::closeEvent(ev));
}

TEST(Tmman, LoadWritesTheImageAndTheProgramSignalsFirst) {
    Booted b(1);
    std::uint32_t dsp = 0;
    ASSERT_EQ(tmmanDSPOpen(0, &dsp), 0);
    const std::uint32_t ev = tmmanhost::createEvent(false, false);
    std::uint32_t e = 0;
    ASSERT_EQ(tmmanEventCreate(dsp, "Message", ev, 2, &e), 0);
    sim::DisplayKnobs knobs;
    knobs.boardId = 42;
    // A display-program image built from the knobs, including board id 42.
    auto image = sim::makeDisplayImage(knobs, 1000);
    // The host library swaps every word before loading.
    for (std::size_t i = 0; i + 4 <= image.size(); i += 4) std::reverse(image.begin() + long(i), image.begin() + long(i) + 4);
    ASSERT_EQ(tmmanDSPLoadM(dsp, 0xFFFFFFFF, image.data(), std::uint32_t(image.size())), 0);
    // Only bytes from offset 64 onward are compared with the loaded SDRAM.
    EXPECT_EQ(std::memcmp(b.board(0).sdram() + 64, image.data() + 64, image.size() - 64), 0);
    std::uint32_t endianness = 0;
    EXPECT_EQ(tmmanDSPGetEndianess(dsp, &endianness), 0);
    // The same load whose program logs "little-endian" at start reports 1 here.
    EXPECT_EQ(endianness, 1u);
    ASSERT_EQ(tmmanDSPStart(dsp), 0);
    // Waits up to 5000 for the event the DSP signals; 0 means it was signalled.
    EXPECT_EQ(tmmanhost::waitEvent(ev, 5000), 0u) << "the program's first signal";
    const auto log = sim::displayProgramLog(b.board(0));
    // At least the start line, something in between and the final "first signal" line.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "start: board code 7304d123, board id 46, little-endian") << "the header's id plus the slot";
    EXPECT_EQ(log.back(), "first signal");
    EXPECT_EQ(tmmanDSPStop(dsp), 0);
    // After stop, the board's core no longer runs.
    EXPECT_FALSE(b.board(0).coreRunning());
    tmmanEventDestroy(e);
    tmmanDSPClose(dsp);
    tmmanhost::closeEvent(ev);
}

TEST(Crt, OneServerPerDspEachEndingSetsItsEvent) {
    Booted b(1);
    const std::uint32_t ev0 = tmmanhost::createEvent(false, false), ev1 = tmmanhost::createEvent(false, false);
    const char* argv[] = {"aa.out"};
    // Entry 6 carries the host event the server sets when it ends; entries 6 and 7 are the only
    // ones changed for the second server.
    std::uint32_t params[8] = {0x12, 0, 1, 2, 0, 1, ev0, 0};
    std::uint32_t s0 = 0, s1 = 0, dup = 0;
    // The cruntime calls report success as 1 and failure as 0, the opposite of the tmman calls, so
    // this 0 is a refusal because init has not run.
    EXPECT_EQ(cruntimeCreate(0, 1, argv, params, &s0), 0) << "before init";
    ASSERT_EQ(cruntimeInit(), 1);
    ASSERT_EQ(cruntimeCreate(0, 1, argv, params, &s0), 1);
    // A second server for a DSP that already has one is refused.
    EXPECT_EQ(cruntimeCreate(0, 1, argv, params, &dup), 0) << "DSP 0 has its server";
    params[6] = ev1;
    params[7] = 1;
    ASSERT_EQ(cruntimeCreate(1, 1, argv, params, &s1), 1);
    EXPECT_EQ(tmmanhost::crtServerCount(), 2);
    std::uint32_t code = 7;
    // Destroying s0 sets ev0 at once, so a wait with timeout 0 returns 0.
    EXPECT_EQ(cruntimeDestroy(s0, &code), 1);
    EXPECT_EQ(tmmanhost::waitEvent(ev0, 0), 0u);
    EXPECT_EQ(tmmanhost::waitEvent(ev1, 0), tmmanhost::kWaitTimeout) << "the other server runs on";
    // s0 is already gone, so a second destroy fails.
    EXPECT_EQ(cruntimeDestroy(s0, &code), 0);
    // Exit ends the server still running, sets ev1 and leaves no servers.
    EXPECT_EQ(cruntimeExit(), 1);
    EXPECT_EQ(tmmanhost::waitEvent(ev1, 0), 0u);
    EXPECT_EQ(tmmanhost::crtServerCount(), 0);
    tmmanhost::closeEvent(ev0);
    tmmanhost::closeEvent(ev1);
}

}  // namespace
