// The card set's start-up end to end: ZR26_InitCards through the manager
// stand-in and the driver in a simulated station, against the display
// program on each simulated DSP; its log and "hwlog.txt" are the oracles.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "boardlink.h"
#include "card_set.h"
#include "hwlog.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/tmman.h"
#include "platform/tmman_host.h"
#include "sim/display_program.h"
#include "sim/station.h"
#include "station_text.h"

namespace k = platform::kernel;
namespace fs = std::filesystem;
using boardlink::CardSet;

namespace {

int threadCount() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

struct Machine {
    explicit Machine(int boards) {
        folder = fs::temp_directory_path() / ("boardlink-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
        fs::create_directories(folder);
        previous = fs::current_path();
        fs::current_path(folder);
        clock.setAutoAdvance(true);
        platform::clock::install(&clock);
        std::string error;
        auto desc = sim::parseStationDesc(tmmantest::stationText(boards), &error);
        EXPECT_TRUE(desc) << error;
        booted = tmmanhost::bootStation(*desc);
        image(sim::DisplayKnobs{});
        // Timed waits end only as the clock moves: it runs at four times
        // real time (sleeps still jump to their end).
        ticker = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                clock.advance(4);
            }
        });
    }
    ~Machine() {
        ZR26_ReleaseCards();
        ticker.request_stop();
        ticker.join();
        booted.reset();
        fs::current_path(previous);
        std::error_code ec;
        fs::remove_all(folder, ec);
        platform::clock::install(nullptr);
    }
    sim::DisplayBoard& board(int i) { return booted->station().board(std::size_t(i)); }
    void image(const sim::DisplayKnobs& knobs, std::size_t bytes = 4096) {
        writeFile(sim::makeDisplayImage(knobs, bytes));
    }
    void writeFile(const std::vector<std::uint8_t>& bytes) {
        std::ofstream(folder / "r2600de.img", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // hwlog.txt's messages, without their time prefix.
    std::vector<std::string> hwlog() {
        std::vector<std::string> out;
        std::ifstream in(folder / "hwlog.txt");
        for (std::string line; std::getline(in, line);) out.push_back(line.size() >= 24 ? line.substr(24) : line);
        return out;
    }
    int count(const std::string& message) {
        const auto lines = hwlog();
        return int(std::count(lines.begin(), lines.end(), message));
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::size_t poolBlocks() { return k::machine().poolBlocks(k::makeTag("Wdm ")); }

    static inline int serial = 0;
    fs::path folder, previous;
    platform::clock::TestClock clock;
    std::unique_ptr<tmmanhost::BootedStation> booted;
    std::jthread ticker;
};

// ---------------------------------------------------------------------------

class StartUp : public ::testing::TestWithParam<int> {};

TEST_P(StartUp, EveryDspStartsInParallelAndReleaseLeavesNothing) {
    const int n = GetParam();
    Machine m(n);
    ASSERT_EQ(tmmanInitNew(), 1);
    const std::size_t blocks = m.poolBlocks();
    const int threads = threadCount();

    ASSERT_EQ(ZR26_InitCards(), 1);
    ASSERT_NE(CardSet(), nullptr);
    EXPECT_EQ(CardSet()->dspCount(), n);
    for (int i = 0; i < n; ++i) {
        const boardlink::CDspUnit* u = CardSet()->unit(i);
        ASSERT_NE(u, nullptr);
        EXPECT_TRUE(u->started());
        EXPECT_EQ(u->boardCode(), 0x2604D123u);
        EXPECT_EQ(u->boardId(), 1u + 4u + unsigned(i));
        char windows[96];
        std::snprintf(windows, sizeof windows, "CMD_INIT Vd %08x P %08x Vp %08x", u->windowDsp(0), u->windowDsp(1),
                      u->windowDsp(2));
        const std::vector<std::string> expected = {
            "first signal",
            "step 7: Message found",
            "step 9: Communication found",
            "step 11: MonitorMsg found",
            "CMD_INIT",
            "reply 7304d123 " + std::to_string(5 + i),
            "step 12",
            "step 15: 264_MEM1 found",
            "step 17: 264_MEM2 found",
            "step 54: 264_MEM3 found",
            "step 56: 264_MEM4 found",
            windows,
            "step 20: 264_MEM1 word 0 = " + std::to_string(i),
            "step 22: PictureEvent found",
            "step 24: DecoderEvent found",
        };
        auto log = sim::displayProgramLog(m.board(i));
        // The program's lines in the host's order (its first lines name the
        // image and the event).
        auto at = log.begin();
        for (const auto& line : expected) {
            at = std::find(at, log.end(), line);
            ASSERT_NE(at, log.end()) << "DSP " << i << " lacks, in order: " << line;
        }
        // The windows the DSP got are the driver's, seen from that DSP: its
        // view at the Vd address is the host's Vd window.
        auto* vd = m.board(i).dspView(u->windowDsp(0), 16);
        ASSERT_NE(vd, nullptr);
        reinterpret_cast<volatile std::uint8_t*>(std::uintptr_t(u->windowHost(0)))[40] = 0x3C;
        EXPECT_EQ(vd[40], 0x3C);
        // Frame slots and pending words cleared.
        for (int s = 0; s < boardlink::kSlots; ++s) EXPECT_EQ(u->frameSlot(s), u->windowHost(0) + std::uint32_t(s) * 0x97E10);
    }
    EXPECT_EQ(m.count("R2600DE V1.0 Start!"), 1);
    EXPECT_EQ(threadCount(), threads + n) << "the start threads ended; each DSP's core runs";

    ASSERT_EQ(ZR26_ReleaseCards(), 1);
    EXPECT_EQ(CardSet(), nullptr);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(sim::displayProgramLog(m.board(i)).back(), "CMD_STOP");
        EXPECT_FALSE(m.board(i).coreRunning());
    }
    EXPECT_EQ(m.poolBlocks(), blocks) << "no driver object of the process remains";
    EXPECT_EQ(threadCount(), threads);
    EXPECT_EQ(tmmanhost::crtServerCount(), 0);
    EXPECT_EQ(m.count("R2600DE V1.0 Exit!"), 1);

    // A second start-up after release works the same.
    ASSERT_EQ(ZR26_InitCards(), 1);
    ZR26_ReleaseCards();
    EXPECT_EQ(m.poolBlocks(), blocks);
}

INSTANTIATE_TEST_SUITE_P(Dsps, StartUp, ::testing::Values(1, 2, 4));

// ---------------------------------------------------------------------------

TEST(Handshake, EachStepLeftUnansweredFailsWithItsCodeAndTheNextStartSucceeds) {
    Machine m(1);
    ASSERT_EQ(tmmanInitNew(), 1);
    const std::size_t blocks = m.poolBlocks();
    for (std::uint32_t code : {5u, 7u, 9u, 11u, 12u, 13u, 15u, 17u, 54u, 56u, 20u, 22u, 24u}) {
        SCOPED_TRACE(code);
        sim::DisplayKnobs knobs;
        knobs.stopAt = code;
        m.image(knobs);
        EXPECT_EQ(ZR26_InitCards(), 0);
        EXPECT_EQ(m.count("dsp num : 0, init dsp error code: " + std::to_string(code)), 1);
        m.image(sim::DisplayKnobs{});
        // The failed unit is stopped by the next start: its objects are gone.
        EXPECT_EQ(ZR26_InitCards(), 1);
        ZR26_ReleaseCards();
        EXPECT_EQ(m.poolBlocks(), blocks);
    }
}

TEST(Handshake, ReleaseAfterAFailedStartStopsTheUnitsItLeft) {
    Machine m(2);
    ASSERT_EQ(tmmanInitNew(), 1);
    const std::size_t blocks = m.poolBlocks();
    sim::DisplayKnobs bad;
    bad.boardId = 77;
    bad.stopAt = 13;
    sim::setBoardKnobs(m.board(1), bad);
    EXPECT_EQ(ZR26_InitCards(), 0);
    EXPECT_EQ(m.count("dsp num : 1, init dsp error code: 13"), 1);
    EXPECT_TRUE(CardSet()->unit(0)->started()) << "DSP 0 runs on";
    ZR26_ReleaseCards();
    EXPECT_EQ(sim::displayProgramLog(m.board(0)).back(), "CMD_STOP");
    EXPECT_FALSE(m.board(0).coreRunning());
    EXPECT_FALSE(m.board(1).coreRunning());
    EXPECT_EQ(m.poolBlocks(), blocks);
    EXPECT_EQ(tmmanhost::crtServerCount(), 0);
}

}  // namespace
