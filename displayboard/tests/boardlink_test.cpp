// The card set's start-up end to end: ZR26_InitCards through the manager
// stand-in and the driver in a simulated station, against the display
// program on each simulated DSP; its log and "hwlog.txt" are the oracles.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boardlink.h"
#include "card_set.h"
#include "hwlog.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "extlib/tmman.h"
#include "extlib/tmman_host.h"
#include "sim/display_program.h"
#include "sim/station.h"
#include "sim/tmman_dsp.h"
#include "station_text.h"
#include "machine.h"

namespace k = platform::kernel;
namespace fs = std::filesystem;
using boardlink::CardSet;
using boardtest::Machine;
using boardtest::threadCount;

namespace {

// ---------------------------------------------------------------------------

class StartUp : public ::testing::TestWithParam<int> {};

TEST_P(StartUp, EveryDspStartsInParallelAndReleaseLeavesNothing) {
    const int n = GetParam();
    Machine m(n);
    ASSERT_EQ(tmmanInitNew(), 1);
    const std::size_t blocks = m.poolBlocks();
    const int threads = threadCount();

    // Every step is answered: the clock stands while the DSPs start, so no
    // wait can time out however slowly a busy machine runs the programs.
    m.stopClock();
    ASSERT_EQ(ZR26_InitCards(), 1);
    m.runClockWhile(nullptr);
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
        const auto log = sim::displayProgramLog(m.board(i));
        std::string all;
        for (const auto& l : log) all += l + "\n";
        EXPECT_EQ(log.back(), "CMD_STOP") << all;
        EXPECT_FALSE(m.board(i).coreRunning());
    }
    EXPECT_EQ(m.poolBlocks(), blocks) << "no driver object of the process remains";
    EXPECT_EQ(threadCount(), threads);
    EXPECT_EQ(tmmanhost::crtServerCount(), 0);
    EXPECT_EQ(m.count("R2600DE V1.0 Exit!"), 1);

    // A second start-up after release works the same and maps no further
    // view: the windows the library holds serve it again.
    const std::size_t views = tmmanhost::process().mappingCount();
    m.stopClock();
    ASSERT_EQ(ZR26_InitCards(), 1);
    m.runClockWhile(nullptr);
    ZR26_ReleaseCards();
    EXPECT_EQ(m.poolBlocks(), blocks);
    EXPECT_EQ(tmmanhost::process().mappingCount(), views);
}

INSTANTIATE_TEST_SUITE_P(Dsps, StartUp, ::testing::Values(1, 2, 4));

// Boards on one PCI interrupt line, as many machines wire them: every start
// handshake still comes through, and nothing is left to the wrong board.
class SharedLine : public ::testing::TestWithParam<int> {};

TEST_P(SharedLine, EveryDspOnOneVectorStartsAndReleases) {
    const int n = GetParam();
    Machine m(n, {}, 11);
    for (int i = 0; i < n; ++i) ASSERT_EQ(m.board(i).desc().vector, 11u);
    ASSERT_EQ(tmmanInitNew(), 1);
    const std::size_t blocks = m.poolBlocks();
    for (int round = 0; round < 2; ++round) {
        m.stopClock();
        ASSERT_EQ(ZR26_InitCards(), 1) << "round " << round;
        m.runClockWhile(nullptr);
        for (int i = 0; i < n; ++i) {
            const boardlink::CDspUnit* u = CardSet()->unit(i);
            ASSERT_NE(u, nullptr);
            EXPECT_TRUE(u->started()) << "DSP " << i;
            EXPECT_EQ(u->boardId(), 1u + 4u + unsigned(i));
            auto log = sim::displayProgramLog(m.board(i));
            EXPECT_NE(std::find(log.begin(), log.end(), "step 24: DecoderEvent found"), log.end()) << "DSP " << i;
        }
        ASSERT_EQ(ZR26_ReleaseCards(), 1);
        for (int i = 0; i < n; ++i) EXPECT_EQ(sim::displayProgramLog(m.board(i)).back(), "CMD_STOP") << "DSP " << i;
    }
    for (const auto& line : m.hwlog()) EXPECT_EQ(line.find("init dsp error code"), std::string::npos) << line;
    EXPECT_EQ(m.poolBlocks(), blocks);
    EXPECT_FALSE(k::machine().lineAsserted(11)) << "no board holds the line once all are stopped";
}

INSTANTIATE_TEST_SUITE_P(Dsps, SharedLine, ::testing::Values(2, 4));

// ---------------------------------------------------------------------------

// ZR26_InitCards where no unit is left from before and every program
// answers each step it is asked: the clock stands, so no wait can time out
// however slowly a busy machine runs the programs.
int initFresh(Machine& m) {
    m.stopClock();
    const int result = ZR26_InitCards();
    m.runClockWhile(nullptr);
    return result;
}

// ZR26_InitCards with a program on DSP 0 that answers every step it is
// asked: a unit a failed start left is stopped first, and its stop waits on
// the clock; from the new program's start on the clock stands, so no
// answered step can time out however slowly a busy machine runs it. Sleeps
// wait for the ticker meanwhile: a silent program left running would
// otherwise push the clock on with each of its sleeps until its stop, as
// far as the end of the whole start's wait on a busy machine.
int initAnswered(Machine& m) {
    const int starts = m.board(0).coreStarts();
    m.runClockWhile([&m, starts] { return m.board(0).coreStarts() == starts; });
    m.clock.setAutoAdvance(false);
    const int result = ZR26_InitCards();
    m.clock.setAutoAdvance(true);
    m.runClockWhile(nullptr);
    return result;
}

// Whether the program has stopped answering: at a step, or, without a reply
// to the first CMD_INIT, once it has answered the step after it.
bool goneSilent(const std::vector<std::string>& log) {
    return std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.starts_with("stops answering at step") || l == "step 12 answered without a reply";
    });
}

// The start-up codes hwlog.txt holds, for a failure's message.
std::string loggedCodes(Machine& m) {
    std::string out;
    for (const auto& line : m.hwlog())
        if (line.find("init dsp error code") != std::string::npos) out += line + "\n";
    return out;
}

TEST(Handshake, EachStepLeftUnansweredFailsWithItsCodeAndTheNextStartSucceeds) {
    Machine m(1);
    ASSERT_EQ(tmmanInitNew(), 1);
    const std::size_t blocks = m.poolBlocks();
    sim::DisplayBoard& board = m.board(0);
    for (std::uint32_t code : {5u, 7u, 9u, 11u, 12u, 13u, 15u, 17u, 54u, 56u, 20u, 22u, 24u}) {
        SCOPED_TRACE(code);
        sim::DisplayKnobs knobs;
        knobs.stopAt = code;
        m.image(knobs);
        // Time runs only once the program has gone silent: the steps before
        // are answered however slowly, and only the silent one times out.
        sim::clearDisplayProgramLog(board);
        m.runClockWhile([&] { return goneSilent(sim::displayProgramLog(board)); });
        EXPECT_EQ(ZR26_InitCards(), 0);
        EXPECT_EQ(m.count("dsp num : 0, init dsp error code: " + std::to_string(code)), 1) << loggedCodes(m);
        m.image(sim::DisplayKnobs{});
        // The failed unit is stopped by the next start: its objects are gone.
        const int startsBefore = board.coreStarts();
        EXPECT_EQ(initAnswered(m), 1) << loggedCodes(m) << "core starts " << startsBefore << " -> "
                                      << board.coreStarts() << "; program:\n"
                                      << ::testing::PrintToString(sim::displayProgramLog(board));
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
    // Time runs once DSP 1 has gone silent and DSP 0 has seen its last step.
    m.runClockWhile([&m] {
        return goneSilent(sim::displayProgramLog(m.board(1))) &&
               Machine::has(sim::displayProgramLog(m.board(0)), "step 24: DecoderEvent found");
    });
    EXPECT_EQ(ZR26_InitCards(), 0);
    m.runClockWhile(nullptr);
    EXPECT_EQ(m.count("dsp num : 1, init dsp error code: 13"), 1) << loggedCodes(m);
    EXPECT_TRUE(CardSet()->unit(0)->started()) << "DSP 0 runs on";
    ZR26_ReleaseCards();
    EXPECT_EQ(sim::displayProgramLog(m.board(0)).back(), "CMD_STOP");
    EXPECT_FALSE(m.board(0).coreRunning());
    EXPECT_FALSE(m.board(1).coreRunning());
    EXPECT_EQ(m.poolBlocks(), blocks);
    EXPECT_EQ(tmmanhost::crtServerCount(), 0);
}

}  // namespace

namespace {

// The messages as the independent Python reader finds them in hwlog.txt
// files, a JSON list per file and line.
std::string readerOutput(const std::vector<fs::path>& logs) {
    std::string command = std::string("'") + DVR_PYTHON + "' " + HWLOG_READER;
    for (const auto& log : logs) command += " '" + log.string() + "'";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "popen failed";
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    const int rc = pclose(p);
    return rc == 0 ? out : "reader failed: " + out;
}

TEST(EdgeCases, TheStartUpTable) {
    struct Row {
        const char* name;
        int boards;
        std::uint32_t boardCode, firstSignalMs;
        bool equalIds;
        int result;
        std::uint32_t storedCode;  // 0: refused
        const char* logged;        // a message hwlog.txt must hold
    } rows[] = {
        {"first family", 1, 0x7304D123, 0, false, 1, 0x2604D123, nullptr},
        {"second family keeps bit 21", 1, 0x7324DE01, 0, false, 1, 0x2624DE01, nullptr},
        {"foreign code", 1, 0x7305D000, 0, false, 0, 0, "dsp num : 0, init dsp error code: 25"},
        {"first signal after 3 s", 1, 0x7304D000, 3000, false, 1, 0x2604D000, nullptr},
        {"first signal after 7 s", 1, 0x7304D000, 7000, false, 0, 0, "dsp num : 0, init dsp error code: 5"},
        {"equal board ids", 2, 0x7304D000, 0, true, 0, 0x2604D000, "card type error!"},
    };
    const fs::path kept = fs::temp_directory_path() / ("boardlink-table-" + std::to_string(getpid()));
    fs::create_directories(kept);
    std::vector<fs::path> logs;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Machine m(r.boards);
        sim::DisplayKnobs knobs;
        knobs.boardCode = r.boardCode;
        knobs.firstSignalMs = r.firstSignalMs;
        m.image(knobs);
        if (r.equalIds)
            for (int i = 0; i < r.boards; ++i) sim::setBoardKnobs(m.board(i), knobs);
        // A program that answers at once gets a standing clock: no answered
        // step can time out on a busy machine. A late first signal needs the
        // host's waits to run out meanwhile: there the clock runs in step
        // with the host and the program.
        if (r.firstSignalMs) {
            EXPECT_EQ(m.startInStep([] { return ZR26_InitCards(); }), r.result) << loggedCodes(m);
        } else {
            EXPECT_EQ(initFresh(m), r.result) << loggedCodes(m);
        }
        if (r.storedCode) {
            for (int i = 0; i < r.boards; ++i) {
                ASSERT_NE(CardSet()->unit(i), nullptr);
                EXPECT_TRUE(CardSet()->unit(i)->started()) << "the DSPs run";
                EXPECT_EQ(CardSet()->unit(i)->boardCode(), r.storedCode);
            }
        }
        if (r.logged) {
            EXPECT_EQ(m.count(r.logged), 1);
        }
        ZR26_ReleaseCards();
        if (r.boardCode == 0x7305D000) {
            const auto log = sim::displayProgramLog(m.board(0));
            EXPECT_TRUE(Machine::has(log, "CMD_STOP")) << "a refused board is stopped";
        }
        logs.push_back(kept / ("row" + std::to_string(logs.size()) + ".txt"));
        fs::copy_file(m.folder / "hwlog.txt", logs.back());
    }
    // The reader's view of each row's log: start, the row's message, exit.
    std::istringstream lines(readerOutput(logs));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string messages;
        ASSERT_TRUE(std::getline(lines, messages));
        std::string expected = "[\"R2600DE V1.0 Start!\", ";
        if (r.logged) expected += std::string("\"") + r.logged + "\", ";
        expected += "\"R2600DE V1.0 Exit!\"]";
        EXPECT_EQ(messages, expected);
    }
    fs::remove_all(kept);
}

TEST(EdgeCases, SecondInitLogsAndLeavesTheDspsAlone) {
    Machine m(1);
    ASSERT_EQ(initFresh(m), 1);
    const auto before = sim::displayProgramLog(m.board(0));
    const int starts = m.board(0).coreStarts();
    EXPECT_EQ(ZR26_InitCards(), 1);
    EXPECT_EQ(m.count("R2600DE V1.0 Start!"), 2);
    EXPECT_EQ(sim::displayProgramLog(m.board(0)), before);
    EXPECT_EQ(m.board(0).coreStarts(), starts);
}

TEST(EdgeCases, MissingImageReturnsBeforeAnyDspIsTouched) {
    Machine m(1);
    fs::remove(m.folder / "r2600de.img");
    EXPECT_EQ(ZR26_InitCards(), 0);
    EXPECT_EQ(m.board(0).mmioWord(0x70FF0), 0u) << "no MMIO write";
    EXPECT_EQ(m.board(0).coreStarts(), 0);
    EXPECT_EQ(m.count("R2600DE V1.0 Start!"), 1);
}

TEST(EdgeCases, ImageCutAt4MBAndSwappedByWholeWords) {
    Machine m(1);
    m.image(sim::DisplayKnobs{}, 0x400001);
    ASSERT_EQ(initFresh(m), 1);
    EXPECT_EQ(CardSet()->imageLength(), 0x400000u);

    const fs::path ten = m.folder / "ten.img";
    std::ofstream(ten, std::ios::binary).write("0123456789", 10);
    boardlink::CCardSet set;
    ASSERT_TRUE(set.LoadImage(ten.string()));
    EXPECT_EQ(set.imageLength(), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(set.image()), 10), "3210765489");
    EXPECT_FALSE(set.LoadImage((m.folder / "none.img").string()));
}

TEST(EdgeCases, ReleaseWithoutCardSetStillLogsTheExit) {
    Machine m(1);
    EXPECT_EQ(ZR26_ReleaseCards(), 1);
    EXPECT_EQ(m.count("R2600DE V1.0 Exit!"), 1);
    EXPECT_EQ(readerOutput({m.folder / "hwlog.txt"}), "[\"R2600DE V1.0 Exit!\"]\n");
}

TEST(EdgeCases, TimedOutStartStopsAndJoinsItsThreads) {
    Machine m(1);
    ASSERT_EQ(tmmanInitNew(), 1);
    const std::size_t blocks = m.poolBlocks();
    const int threads = threadCount();
    sim::DisplayKnobs silent;
    silent.stopAt = 5;  // no first signal: the start would take 20 s
    m.image(silent);
    boardlink::CCardSet::initWaitMs = 2000;
    EXPECT_EQ(ZR26_InitCards(), 0);
    boardlink::CCardSet::initWaitMs = boardlink::kInitWaitMs;
    EXPECT_EQ(threadCount(), threads + 1) << "no start thread outlives the wait; the DSP's core runs";
    EXPECT_EQ(m.count("dsp num : 0, init dsp error code: 5"), 1);
    ZR26_ReleaseCards();
    EXPECT_EQ(threadCount(), threads);
    EXPECT_EQ(m.poolBlocks(), blocks);
    EXPECT_FALSE(m.board(0).coreRunning());
}

TEST(Reset, WritesTheRegisterListAndClearsSdram) {
    Machine m(1);
    ASSERT_EQ(tmmanInitNew(), 1);
    sim::DisplayBoard& b = m.board(0);
    std::uint8_t* mmio = b.mmio();
    const std::uint32_t offsets[] = {0x100030, 0x70FF0, 0x106000, 0x111004, 0x10C000, 0x40808, 0x40FD8,
                                     0x45FE4,  0x45FE8, 0x100C08, 0x100C28, 0x100C48, 0x100C68};
    for (std::uint32_t o : offsets) std::memset(mmio + o - 8, 0xA5, 24);
    std::memset(b.sdram(), 0x5A, b.desc().sdramBytes);

    boardlink::CCardSet set;
    set.setLoader(new boardlink::CDspLoader);
    set.ResetDsp(0, 1, 1);
    EXPECT_NE(set.mmio(0), 0u);
    const std::pair<std::uint32_t, std::uint32_t> expected[] = {
        {0x100030, 0x40000000}, {0x70FF0, 1},  {0x106000, 0x10000}, {0x111004, 0x80000000}, {0x10C000, 0x10000},
        {0x40808, 0},           {0x40FD8, 0x5236}, {0x45FE4, 0},    {0x45FE8, 1},           {0x100C08, 0},
        {0x100C28, 0},          {0x100C48, 0}, {0x100C68, 0},
    };
    for (const auto& [o, v] : expected) {
        std::uint32_t got;
        std::memcpy(&got, mmio + o, 4);
        EXPECT_EQ(got, v) << std::hex << o;
    }
    // The 32-bit write at 0x40FDA reaches 0x40FDD and no further.
    EXPECT_EQ(mmio[0x40FDC], 0);
    EXPECT_EQ(mmio[0x40FDD], 0);
    EXPECT_EQ(mmio[0x40FDE], 0xA5);
    EXPECT_EQ(mmio[0x40FDF], 0xA5);
    EXPECT_EQ(mmio[0x70FF0 + 4], 0xA5) << "neighbours stay";
    const std::uint8_t* sdram = b.sdram();
    EXPECT_TRUE(std::all_of(sdram, sdram + b.desc().sdramBytes, [](std::uint8_t c) { return c == 0; }));
    set.Release();
    EXPECT_EQ(tmmanhost::crtServerCount(), 0);
}

// A table of formats through WriteHwLog's formatter.
std::pair<bool, std::string> format(const char* f, ...) {
    std::string out;
    va_list args;
    va_start(args, f);
    const bool ok = boardlink::FormatHwLog(out, f, args);
    va_end(args);
    return {ok, out};
}

TEST(HwLog, FormatterRules) {
    const std::string l249(249, 'a'), l250(250, 'b'), l300(300, 'c');
    struct Row {
        std::pair<bool, std::string> got;
        bool ok;
        std::string text;
    } rows[] = {
        {format("dsp num : %d, init dsp error code: %d", 1, 13), true, "dsp num : 1, init dsp error code: 13"},
        {format("%x|%d", 0xABC0u, 0), true, "abc0|0"},
        {format("%d", -5), true, "-5"},
        {format("100%"), false, ""},
        {format("%s", "text"), false, ""},
        {format(l300.c_str()), true, std::string(255, 'c')},
        {format((l249 + "%d").c_str(), 12345), true, l249 + "12345"},
        {format((l250 + "%d").c_str(), 12345), false, ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.got.first, r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(r.got.second, r.text);
        }
    }
}

TEST(HwLog, LinesGoToTheCurrentFolderWhateverItsLength) {
    Machine m(1);
    fs::path deep = m.folder;
    while (deep.string().size() < 400) deep /= std::string(60, 'd');
    fs::create_directories(deep);
    fs::current_path(deep);
    boardlink::WriteHwLog("dsp num : %d, init dsp error code: %d", 1, 13);
    boardlink::WriteHwLog("");
    boardlink::WriteHwLog("bad %q");
    fs::current_path(m.folder);
    EXPECT_EQ(readerOutput({deep / "hwlog.txt"}), "[\"dsp num : 1, init dsp error code: 13\"]\n");
    std::ifstream in(deep / "hwlog.txt");
    std::string line;
    std::getline(in, line);
    ASSERT_EQ(line.size(), 24u + 36u);
    EXPECT_EQ(line.substr(0, 12), "2026/01/15  ") << "the test clock's date";
    EXPECT_EQ(line.substr(20), "    dsp num : 1, init dsp error code: 13");
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The big-endian program, a failed load among parallel starts, and the
// DSP's name space after release.

TEST(StartAndRelease, BigEndianProgramStartsEndToEnd) {
    Machine m(2);
    sim::DisplayKnobs knobs;
    knobs.bigEndian = true;
    m.image(knobs);
    ASSERT_EQ(initFresh(m), 1);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const boardlink::CDspUnit* u = CardSet()->unit(i);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->boardCode(), 0x2604D123u);
        EXPECT_EQ(u->boardId(), 1u + 4u + unsigned(i));
        const auto log = sim::displayProgramLog(m.board(i));
        char windows[96];
        std::snprintf(windows, sizeof windows, "CMD_INIT Vd %08x P %08x Vp %08x", u->windowDsp(0), u->windowDsp(1),
                      u->windowDsp(2));
        EXPECT_TRUE(Machine::has(log, windows));
        EXPECT_TRUE(Machine::has(log, "step 24: DecoderEvent found"));
        EXPECT_EQ(log.front().find("big-endian") != std::string::npos, true) << log.front();
    }
    ZR26_ReleaseCards();
    EXPECT_EQ(sim::displayProgramLog(m.board(0)).back(), "CMD_STOP");
}

TEST(StartAndRelease, FailedLoadEndsOnlyItsOwnCrtServer) {
    Machine m(2);
    ASSERT_EQ(tmmanInitNew(), 1);
    // A server already serves DSP 1: its load fails at cruntimeCreate.
    ASSERT_EQ(cruntimeInit(), 1);
    const std::uint32_t params[8] = {0x12, 0, 1, 2, 0, 1, 0, 1};
    const char* const argv[] = {"aa.out"};
    std::uint32_t taken = 0;
    ASSERT_EQ(cruntimeCreate(1, 1, argv, params, &taken), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(initFresh(m), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("HOST: Downloading or Initiating CRT Server:FAILED at Line "), std::string::npos) << out;
    EXPECT_EQ(m.count("dsp num : 1, init dsp error code: 4"), 1);
    ASSERT_NE(CardSet()->unit(0), nullptr);
    EXPECT_TRUE(CardSet()->unit(0)->started()) << "DSP 0 started beside the failed load";
    EXPECT_EQ(tmmanhost::crtServerCount(), 2) << "DSP 0's server and the one taken here live on";
    std::uint32_t code = 0;
    EXPECT_EQ(cruntimeDestroy(taken, &code), 1);
    // DSP 0's unit is stopped first, and its stop waits on the clock.
    EXPECT_EQ(m.startInStep([] { return ZR26_InitCards(); }), 1) << "DSP 1 starts once its server is free";
    ZR26_ReleaseCards();
    EXPECT_EQ(tmmanhost::crtServerCount(), 0);
}

TEST(StartAndRelease, ReleaseLeavesNoNameInTheDspsNameSpace) {
    Machine m(1);
    ASSERT_EQ(initFresh(m), 1);
    sim::DspCore core(m.board(0));
    std::uint32_t shared;
    std::memcpy(&shared, core.sdram() + 4 * sim::image::kWordShared, 4);
    const auto params = sim::readHostParameters(core, shared);
    ASSERT_TRUE(params);
    sim::TmmanDsp side(core, sim::layoutFrom(*params));
    const std::pair<std::uint32_t, const char*> names[] = {
        {7, "hidden123"}, {7, "Message"},      {7, "Communication"}, {7, "MonitorMsg"}, {3, "Message"},
        {3, "PictureEvent"}, {3, "DecoderEvent"}, {4, "264_MEM1"},  {4, "264_MEM2"},   {4, "264_MEM3"},
        {4, "264_MEM4"},
    };
    for (const auto& [type, name] : names) EXPECT_TRUE(side.findEntry(type, name)) << name << " while started";
    ZR26_ReleaseCards();
    for (const auto& [type, name] : names) EXPECT_FALSE(side.findEntry(type, name)) << name << " after release";
}

}  // namespace

namespace {

// Every object the start makes, refused by the manager in turn: the step's
// code is logged with the failed call's line, and the next start succeeds
// (the failed unit's objects are all undone).
TEST(Handshake, EachRefusedCallFailsWithItsCodeAndTheNextStartSucceeds) {
    struct Row {
        const char* call;
        const char* name;
        int nth;
        int code;
        const char* printed;  // the HOST line on standard output, or null
    } rows[] = {
        {"tmmanDSPOpen", "", 2, 2, "HOST: tmmanDSPOpen:FAILED at Line "},  // the first is the reset's
        {"tmmanMessageCreate", "hidden123", 2, 2, "HOST: tmmanCreateMsgChn:FAILED at Line "},
        {"tmmanEventCreate", "Message", 1, 3, "HOST: tmmanEventCreate:FAILED at Line "},
        {"tmmanDSPLoadM", "", 1, 4, "HOST: Downloading or Initiating CRT Server:FAILED at Line "},
        {"tmmanDSPGetEndianess", "", 1, 4, "HOST: Downloading or Initiating CRT Server:FAILED at Line "},
        {"tmmanDSPStart", "", 1, 4, "HOST: Downloading or Initiating CRT Server:FAILED at Line "},
        {"tmmanMessageCreate", "Message", 1, 6, "HOST: tmmanMessageCreate:FAILED at Line "},
        {"tmmanMessageCreate", "Communication", 1, 8, "HOST: tmmanMessageCreate:FAILED at Line "},
        {"tmmanMessageCreate", "MonitorMsg", 1, 10, "HOST: tmmanMessageCreate:FAILED at Line "},
        {"tmmanSharedMemoryCreate", "264_MEM1", 1, 14, "HOST: tmmanSharedMemoryCreate:FAILED at Line "},
        {"tmmanSharedMemoryCreate", "264_MEM2", 1, 16, "HOST: tmmanSharedMemoryCreate:FAILED at Line "},
        {"tmmanSharedMemoryCreate", "264_MEM3", 1, 53, "HOST: tmmanSharedMemoryCreate:FAILED at Line "},
        {"tmmanSharedMemoryCreate", "264_MEM4", 1, 55, "HOST: tmmanSharedMemoryCreate:FAILED at Line "},
        {"tmmanTranslateAdapterAddress", "Vd", 1, 18, nullptr},
        {"tmmanTranslateAdapterAddress", "P", 1, 19, nullptr},
        {"tmmanTranslateAdapterAddress", "Vp", 1, 57, nullptr},
        {"tmmanEventCreate", "PictureEvent", 1, 21, "HOST: tmmanEventCreate:FAILED at Line "},
        {"tmmanEventCreate", "DecoderEvent", 1, 23, "HOST: tmmanEventCreate:FAILED at Line "},
    };
    Machine m(1);
    ASSERT_EQ(tmmanInitNew(), 1);
    const std::size_t blocks = m.poolBlocks();
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.call) + " " + r.name);
        const std::string line = "dsp num : 0, init dsp error code: " + std::to_string(r.code);
        const int before = m.count(line);
        tmmanhost::failCall(r.call, r.name, r.nth);
        testing::internal::CaptureStdout();
        EXPECT_EQ(initAnswered(m), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        tmmanhost::clearFailedCalls();
        EXPECT_EQ(m.count(line), before + 1) << loggedCodes(m);
        if (r.printed) {
            EXPECT_NE(out.find(std::string(r.printed)), std::string::npos) << out;
        }
        EXPECT_EQ(tmmanhost::crtServerCount(), r.code <= 4 ? 0 : 1) << "only a started program keeps its server";
        EXPECT_EQ(initAnswered(m), 1) << loggedCodes(m);
        ZR26_ReleaseCards();
        EXPECT_EQ(m.poolBlocks(), blocks);
        EXPECT_EQ(tmmanhost::crtServerCount(), 0);
    }
}

}  // namespace

namespace {

// Each DSP, also the one behind the bridge, reaches all three windows at the
// addresses CMD_INIT gave it: a byte the host puts through its view is the
// byte the DSP reads there. The P window's DSP address is 0xE0000 bytes into
// the Vd window's.
TEST(StartAndRelease, EveryDspSeesTheHostsThreeWindows) {
    Machine m(3);
    ASSERT_EQ(initFresh(m), 1);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const boardlink::CDspUnit* u = CardSet()->unit(i);
        ASSERT_NE(u, nullptr);
        const std::uint32_t lengths[3] = {boardlink::kWindowBytes, boardlink::kPBytes, boardlink::kWindowBytes};
        for (int w = 0; w < 3; ++w) {
            SCOPED_TRACE(w);
            for (std::uint32_t at : {0u, lengths[w] - 1}) {
                auto* dsp = m.board(i).dspView(u->windowDsp(w) + at, 1);
                ASSERT_NE(dsp, nullptr);
                auto* host = reinterpret_cast<volatile std::uint8_t*>(std::uintptr_t(u->windowHost(w)) + at);
                const std::uint8_t mark = std::uint8_t(0x40 + 16 * i + 4 * w + (at ? 1 : 0));
                *host = mark;
                EXPECT_EQ(*dsp, mark);
            }
        }
        EXPECT_EQ(u->windowDsp(1), u->windowDsp(0) + 0xE0000u);
    }
}

}  // namespace

namespace {

// The next nothrow allocation of this size fails (0: none): an allocation
// failure where the library allocates with std::nothrow.
std::atomic<std::size_t> g_failNothrowSize{0};

}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    std::size_t want = size;
    if (size && g_failNothrowSize.compare_exchange_strong(want, 0)) return nullptr;
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

TEST(StartAndRelease, UnitWithoutLoaderFailsWithCodeOne) {
    Machine m(1);
    boardlink::CDspUnit unit(0, nullptr, nullptr, 0);
    EXPECT_EQ(unit.Start(), 0);
    EXPECT_EQ(m.count("dsp num : 0, init dsp error code: 1"), 1);
    unit.Shutdown();
}

TEST(StartAndRelease, UnitAllocationFailureReportsAtOnce) {
    Machine m(1);
    ASSERT_EQ(tmmanInitNew(), 1);
    const std::uint32_t start = platform::clock::tickCount();
    g_failNothrowSize = sizeof(boardlink::CDspUnit);
    EXPECT_EQ(ZR26_InitCards(), 0);
    EXPECT_EQ(g_failNothrowSize.load(), 0u) << "the unit's allocation was the one refused";
    EXPECT_EQ(CardSet()->unit(0), nullptr);
    EXPECT_LT(platform::clock::tickCount() - start, boardlink::kInitWaitMs) << "no wait for the whole start's time-out";
    EXPECT_EQ(initFresh(m), 1);
}

TEST(StartAndRelease, ShutdownClosesBothSubChannelsThenStopsTheProgram) {
    Machine m(1);
    ASSERT_EQ(initFresh(m), 1);
    ZR26_ReleaseCards();
    const auto log = sim::displayProgramLog(m.board(0));
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3], "CMD_CLOSE_CHANNEL sub 0: 64");
    EXPECT_EQ(log[log.size() - 2], "CMD_CLOSE_CHANNEL sub 1: 64");
    EXPECT_EQ(log.back(), "CMD_STOP");
}

}  // namespace

namespace {

TEST(StartAndRelease, ReleaseFromAnotherThreadWaitsForTheStartUnderWay) {
    Machine m(2);
    sim::DisplayKnobs slow;
    slow.firstSignalMs = 1500;
    m.image(slow);
    std::atomic<int> started{-1};
    std::thread init([&] { started = m.startInStep([] { return ZR26_InitCards(); }); });
    while (!CardSet()) std::this_thread::yield();
    EXPECT_EQ(ZR26_ReleaseCards(), 1);
    init.join();
    EXPECT_EQ(started, 1) << "the release came after the whole start";
    EXPECT_EQ(CardSet(), nullptr);
    EXPECT_FALSE(m.board(0).coreRunning());
    EXPECT_FALSE(m.board(1).coreRunning());
    EXPECT_EQ(tmmanhost::crtServerCount(), 0);
}

// A start that keeps a thread busy holds the stepped clock: once the gate
// has stayed shut for the bound, the clock runs free, the start's waits end
// and the test is told, instead of hanging until the suite's time-out.
TEST(StartAndRelease, AStartThatNeverRestsFailsInsteadOfHanging) {
    Machine m(1);
    m.stallBound = std::chrono::milliseconds(300);
    const auto busy = [&m] {
        const std::uint32_t from = m.clock.tickCount();
        while (m.clock.tickCount() == from) std::this_thread::yield();
        return 7;
    };
    int result = 0;
    EXPECT_NONFATAL_FAILURE(result = m.startInStep(busy), "a thread of the start never rested");
    EXPECT_EQ(result, 7) << "the start ended once the clock moved";
    EXPECT_EQ(initFresh(m), 1) << "and the machine starts in step again";
}

TEST(StartAndRelease, ImageFoundInAFolderOfAnyLength) {
    Machine m(1);
    fs::path deep = m.folder;
    while (deep.string().size() < 400) deep /= std::string(60, 'i');
    fs::create_directories(deep);
    fs::copy_file(m.folder / "r2600de.img", deep / "r2600de.img");
    fs::current_path(deep);
    EXPECT_EQ(initFresh(m), 1);
    ZR26_ReleaseCards();
    fs::current_path(m.folder);
}

}  // namespace

namespace {

// With "MapSDRAM" 0 the driver maps no SDRAM at open, only on request: the
// start still loads the program and clears the SDRAM at reset.
TEST(StartAndRelease, SdramMappedOnRequestWhenTheDriverMapsNoneAtOpen) {
    Machine m(1, std::string("registry key=") + tmmantest::kParameters + " name=MapSDRAM dword=0\n");
    ASSERT_EQ(tmmanInitNew(), 1);
    std::memset(m.board(0).sdram() + 0x200000, 0x5A, 64);
    EXPECT_EQ(initFresh(m), 1);
    EXPECT_EQ(m.board(0).sdram()[0x200000], 0) << "the reset cleared the SDRAM";
    ZR26_ReleaseCards();
    const std::size_t views = tmmanhost::process().mappingCount();
    EXPECT_EQ(initFresh(m), 1);
    ZR26_ReleaseCards();
    EXPECT_EQ(tmmanhost::process().mappingCount(), views) << "the SDRAM is mapped once";
}

}  // namespace

namespace {

// Three DSPs with one board id make three equal pairs: three lines.
TEST(StartAndRelease, EqualBoardIdsAreLoggedOncePerPair) {
    Machine m(3);
    sim::DisplayKnobs same;
    for (int i = 0; i < 3; ++i) sim::setBoardKnobs(m.board(i), same);
    EXPECT_EQ(initFresh(m), 0);
    EXPECT_EQ(m.count("card type error!"), 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(CardSet()->unit(i)->started());
}

}  // namespace
