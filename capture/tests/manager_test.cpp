// The board manager and the board exports against the simulated board on
// the test clock: parallel boots, numbering, pairing, the tick and the
// watchdog's reset replay, shutdown, and the exports' common rules.
#include "image/builtin_pictures.h"
#include "manager/dsp_boot.h"
#include "manager/dsp_manager.h"
#include "board_env.h"
#include "helpers.h"
#include "link/link.h"
#include "image/picture.h"
#include "platform/clock.h"
#include "platform/disks.h"
#include "platform/drives.h"
#include "platform/ipc.h"
#include "platform/registry.h"
#include "r4400.h"
#include "sim_capture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

namespace sim = sim::capture;
using namespace std::chrono_literals;

using r44test::Eventually;

class Manager : public r44test::BoardEnv {
protected:
    // The test clock runs steadily at five times real time: every wait of
    // the library and the simulated board is on it, none races ahead.
    Manager() : BoardEnv(200us) {}
    void SetUp() override {
        BoardEnv::SetUp();
        r44::SetVideoStandard(2);
    }
    void TearDown() override {
        R44_DeInitDSPs();
        manager_.reset();
        r44::CDspManager::SetThreads({});
        BoardEnv::TearDown();
    }
    r44::CDspManager& start(bool threads = false) {
        r44::CDspManager::SetThreads({threads, threads});
        manager_ = std::make_unique<r44::CDspManager>();
        const int ok = manager_->InitAllDsps();
        EXPECT_EQ(ok, 1);
        if (!ok)
            for (auto& l : log_.logMessages()) ADD_FAILURE() << l;
        return *manager_;
    }
    std::vector<std::string> hostConfigs() { return board_->grep("host config"); }
    std::string hostConfig(int dsp) {
        for (auto& l : hostConfigs())
            if (l.rfind("dsp" + std::to_string(dsp) + " ", 0) == 0) return l.substr(l.find("config") + 7);
        return "";
    }
    bool logged(const std::string& text) {
        auto lines = log_.logMessages();
        return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
    }
    std::size_t count(const std::string& text) { return board_->grep(text).size(); }

    std::unique_ptr<r44::CDspManager> manager_;
};

// One, two and four DSPs of each program type: all boot, each told its
// first channel, each sent INIT_DSP once; the shutdown stops every one.
TEST_F(Manager, BootsOneTwoAndFourDspsOfEveryProgramType) {
    for (std::uint32_t type : {0x352u, 0x704u, 0x1352u, 0xF704u}) {
        for (int dsps : {1, 2, 4}) {
            SCOPED_TRACE(std::to_string(type) + " x" + std::to_string(dsps));
            board(knobs(dsps, type));
            EXPECT_EQ(R44_InitDSPs(), dsps);
            EXPECT_EQ(R44_GetTotalChannels(), 4 * dsps);
            for (int i = 0; i < dsps; ++i) {
                EXPECT_EQ(hostConfig(i).substr(18, 8), (std::array<const char*, 4>{"00000000", "00000004", "00000008",
                                                                                   "0000000c"}[i]));
                EXPECT_TRUE(Eventually([&] { return board_->dsp(i).initCount() == 1; }));
            }
            EXPECT_EQ(R44_DeInitDSPs(), dsps);
            for (int i = 0; i < dsps; ++i) EXPECT_FALSE(board_->dsp(i).running()) << i;
            EXPECT_TRUE(logged("R44 init success dsp = " + std::to_string(dsps)));
            platform::devices::unregisterProvider(board_);
            board_.reset();
        }
    }
}

// The boots run side by side: DSP 1 loads and starts its program while DSP
// 0 still waits for its running word, and tells its first channel only
// once DSP 0's boot has ended (failed: DSP 1 numbers from 0).
TEST_F(Manager, BootsRunSideBySide) {
    auto k = knobs(2);
    k.bootNeverRunning = 1;
    board(k);
    start();
    auto lines = board_->logLines();
    auto first = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; }) -
               lines.begin();
    };
    auto last = [&](const std::string& text) {
        auto it = std::find_if(lines.rbegin(), lines.rend(), [&](auto& l) { return l.find(text) != std::string::npos; });
        return lines.rend() - it - 1;
    };
    EXPECT_LT(first("dsp1 start"), last("dsp0 read 00003e08"));
    EXPECT_GT(first("dsp1 write 00004000"), last("dsp0 read 00003e08"));
    EXPECT_EQ(hostConfig(1).substr(18, 8), "00000000");
    EXPECT_TRUE(logged("dsp timeout3 "));
}

// An unknown board type does not start; the others do and the numbering
// skips it; the start completes at once.
TEST_F(Manager, UnknownBoardTypeIsSkippedInTheNumbering) {
    auto k = knobs(3);
    k.boardTypes = {0x352, 0x999, 0x352};
    board(k);
    const std::uint32_t t0 = platform::clock::tickCount();
    auto& m = start();
    EXPECT_LT(platform::clock::tickCount() - t0, 10000u);
    EXPECT_TRUE(m.dspStarted(0));
    EXPECT_FALSE(m.dspStarted(1));
    EXPECT_TRUE(m.dspStarted(2));
    EXPECT_EQ(m.channelCount(), 8);
    EXPECT_EQ(hostConfig(2).substr(18, 8), "00000004");
    EXPECT_TRUE(logged("Dsp Init Fail, Dsp=1"));
    EXPECT_TRUE(m.LookupChannelObject(4, r44::ObjectKind::Encode));
    EXPECT_EQ(m.LookupChannelObject(4, r44::ObjectKind::Encode).dsp()->index, 2);
    EXPECT_FALSE(m.LookupChannelObject(8, r44::ObjectKind::Encode));
    EXPECT_FALSE(m.LookupChannelObject(0, static_cast<r44::ObjectKind>(4)));
    EXPECT_EQ(r44::Library().lastError, r44::LASTERR_BAD_CHANNEL);
}

// A DSP whose loaded word never comes fails after 2,001 polls with
// "dsp timeout2 "; the DSP after it numbers from 0.
TEST_F(Manager, ADspThatNeverLoadsTimesOut) {
    auto k = knobs(2);
    k.bootNeverLoaded = 1;
    board(k);
    auto& m = start();
    EXPECT_FALSE(m.dspStarted(0));
    EXPECT_TRUE(m.dspStarted(1));
    EXPECT_EQ(count("dsp0 read 00003e08"), static_cast<std::size_t>(r44::kBootPolls));
    EXPECT_TRUE(logged("dsp timeout2 "));
    EXPECT_EQ(hostConfig(1).substr(18, 8), "00000000");
    EXPECT_EQ(m.channelCount(), 4);
}

// Three 0x704 DSPs pair 1, 2, 1; the others stay unpaired.
TEST_F(Manager, D1Pairing) {
    auto k = knobs(4, 0x704);
    k.boardTypes[2] = 0x352;
    board(k);
    start();
    const char* flags[] = {"00000001", "00000002", "00000000", "00000001"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(hostConfig(i).substr(36, 8), flags[i]) << i;
}

// The HostConfigBlock's words and the default logos, packed from the
// built-in 4:4:4 pictures as planar 4:2:2 (checked against a numpy packing):
// small ones on a plain DSP, large ones on a D1 DSP.
TEST_F(Manager, HostConfigAndDefaultLogos) {
    auto k = knobs(2);
    k.boardTypes = {0x352, 0x704};
    board(k);
    auto& m = start();
    auto ref = m.HoldDsp(0);
    const std::uint32_t bus = ref.dsp()->streamBus;
    char want[64];
    std::snprintf(want, sizeof want, "%08x %08x 00000000 00000002 00000000", bus, bus + 0x320000);
    EXPECT_EQ(hostConfig(0), want);
    const r44::Builtin pictures[2][2] = {{r44::Builtin::SmallLogo0, r44::Builtin::SmallLogo1},
                                         {r44::Builtin::LargeLogo0, r44::Builtin::LargeLogo1}};
    for (int dsp = 0; dsp < 2; ++dsp) {
        for (int n = 0; n < 2; ++n) {
            const auto& p = r44::GetBuiltinPicture(pictures[dsp][n]);
            const std::string planes = log_.file("planes");
            r44test::WriteBytes(planes, p.planes);
            const r44test::Bytes expected = r44test::CommandOutput("/usr/bin/python3 '" + std::string(LOGO_REFERENCE) + "' '" +
                                                                   planes + "' " + std::to_string(p.width) + " " +
                                                                   std::to_string(p.height));
            EXPECT_EQ(expected.size(), dsp ? 0x8000u : 8192u);
            r44test::Bytes got(expected.size());
            board_->dsp(dsp).read(n ? 0xF000 : 0x6000, got.data(), got.size());
            EXPECT_EQ(got, expected) << dsp << " " << n;
        }
    }
}

// Audio levels on four ticks of five, SYNC_VIDEO_STATUS on every 24th.
TEST_F(Manager, TickReadsLevelsAndSyncsTheVideoStatus) {
    auto k = knobs(1);
    k.audioLevels = {7001, 7002, 7003, 7004, 0, 0, 0, 0};
    board(k);
    auto& m = start();
    ASSERT_TRUE(Eventually([&] { return board_->dsp(0).word(0x3FA0) != 0; }));
    board_->clearLog();
    for (std::uint32_t t = 1; t <= 48; ++t) m.Tick(t);
    EXPECT_EQ(count("dsp0 read 00003fa0 bytes=32"), 48u - 9u);
    EXPECT_TRUE(Eventually([&] { return count("sync video status 0 0") == 2; }));
    auto ref = m.LookupChannelObject(3, r44::ObjectKind::Encode);
    EXPECT_EQ(ref.as<r44::CEncodeChannel>()->rawAudioLevel, 7004u);
}

// A D1 pair: the first DSP's status records 2 and 3 carry its partner's
// inputs; the second DSP takes its flags from the table and is sent them
// with SYNC_VIDEO_STATUS.
TEST_F(Manager, D1PairVideoStatus) {
    auto k = knobs(2, 0x704);
    k.boardInfo = {sim::BoardInfo{2}, sim::BoardInfo{2}};
    board(k);
    auto& m = start();
    ASSERT_TRUE(Eventually([&] { return board_->dsp(1).word(0x3E20) != 0; }));
    board_->dsp(0).setWord(0x3E20 + 16 * 2, 1u << 24);  // partner's channel 0 lost
    m.HoldDsp(0).dsp()->ReadStatus();
    m.HoldDsp(1).dsp()->ReadStatus();
    EXPECT_EQ(m.videoLost(2), 1);
    EXPECT_EQ(m.videoLost(3), 0);
    EXPECT_EQ(m.LookupChannelObject(2, r44::ObjectKind::Encode).as<r44::CEncodeChannel>()->videoLost, 1u);
    board_->clearLog();
    m.Tick(24);
    EXPECT_TRUE(Eventually([&] { return count("dsp1 sync video status 1 0") == 1; }));
    EXPECT_TRUE(Eventually([&] { return count("dsp0 sync video status 0 0") == 1; }));
}

// The watchdog: a DSP that stalls after a heartbeat is reset on the sixth
// pass without a tick; its replay fails while it stalls and is retried by
// the next pass with the settings saved before, once the DSP answers.
TEST_F(Manager, WatchdogResetsAStalledDspAndRetriesAFailedReplay) {
    auto k = knobs(1);
    k.heartbeatMs = 10;
    board(k);
    auto& m = start();
    // A watchdog pass every second, as its thread makes them.
    auto pass = [&] {
        platform::clock::sleepFor(1000);
        m.MonitorPass();
    };
    pass();
    m.LookupChannelObject(1, r44::ObjectKind::Encode).as<r44::CEncodeChannel>()->capturing = true;
    {
        std::lock_guard g(board_->knobMutex);
        board_->knobs().stallDsps = 1;
    }
    // A read of the DSP's memory waits for a pass of its program that read
    // the knobs before the stall: no tick comes after this.
    board_->dsp(0).word(0x3E20);
    // The tick stands from the first pass after the stall on.
    for (int n = 1; n <= 5; ++n) {
        pass();
        EXPECT_FALSE(logged("Dsp Message Fail")) << n;
    }
    board_->clearLog();
    pass();  // sixth pass without a tick: reset, whose boot fails
    EXPECT_TRUE(logged("Dsp Message Fail, Channel = 1, Count = 6"));
    EXPECT_TRUE(logged("Reset Dsp Start, Channel = 1"));
    EXPECT_TRUE(logged("dsp timeout3 "));
    EXPECT_TRUE(logged("Dsp fail nDsp = 0"));
    EXPECT_EQ(count("cmd 0100001f"), 0u);
    {
        std::lock_guard g(board_->knobMutex);
        board_->knobs().stallDsps = 0;
    }
    pass();  // the forced retry
    EXPECT_TRUE(logged("Force reset dsp = 0"));
    EXPECT_TRUE(logged("Reset Dsp End, Channel = 1"));
    EXPECT_TRUE(Eventually([&] { return count("cmd 0100001f") == 1 && count("cmd 01000023") == 1; }));
    EXPECT_EQ(count("cmd 0000001f"), 0u);  // channel 0 did not capture
    EXPECT_TRUE(m.LookupChannelObject(1, r44::ObjectKind::Encode).as<r44::CEncodeChannel>()->capturing);
    EXPECT_FALSE(m.resetting(0));
}

// A replay keeps the numbering of the start even while an earlier DSP's
// own replay failed and left it without channels: the DSP is told the same
// first channel, and its watchdog resets its own channel 0, not another's.
TEST_F(Manager, ReplayKeepsTheNumberingBesideAFailedDsp) {
    board(knobs(2));
    auto& m = start();
    const std::string before = hostConfigs().back();
    ASSERT_EQ(before.rfind("dsp1 ", 0), 0u);
    {
        std::lock_guard g(board_->knobMutex);
        board_->knobs().bootNeverLoaded = 1;
    }
    EXPECT_EQ(m.ResetAndRestoreDsp(0, true), 0);
    board_->clearLog();
    EXPECT_EQ(m.ResetAndRestoreDsp(1, true), 1);
    ASSERT_FALSE(hostConfigs().empty());
    EXPECT_EQ(hostConfigs().back(), before);
    auto ref = m.HoldDsp(1);
    EXPECT_EQ(ref.dsp()->firstGlobalChannel, 4);
}

// The second DSP of a D1 pair sends its video-input commands to its
// partner, also with the channels a replay made anew.
TEST_F(Manager, D1PartnerDeviceSurvivesAReplay) {
    board(knobs(2, 0x704));
    auto& m = start();
    auto partner = [&] {
        return m.LookupChannelObject(4, r44::ObjectKind::Preview).as<r44::CPreviewChannel>()->inputDevice;
    };
    r44::R44DrvDevice* first = nullptr;
    ASSERT_EQ(r44::R44Drv_GetDevice(0, &first), r44::LINK_OK);
    EXPECT_EQ(partner(), first);
    EXPECT_EQ(m.ResetAndRestoreDsp(1, true), 1);
    EXPECT_EQ(partner(), first);
}

TEST_F(Manager, NoResetWithoutAHeartbeat) {
    board(knobs(1));
    auto& m = start();
    ASSERT_TRUE(m.dspStarted(0));
    {
        std::lock_guard g(board_->knobMutex);
        board_->knobs().stallDsps = 1;
    }
    for (int pass = 0; pass < 8; ++pass) {
        platform::clock::sleepFor(1000);
        m.MonitorPass();
    }
    EXPECT_GT(m.HoldDsp(0).dsp()->missedTicks, 5);  // the tick stood all along
    EXPECT_FALSE(logged("Dsp Message Fail"));
    EXPECT_FALSE(logged("Reset Dsp Start"));
}

// A capturing channel whose stream brings nothing for more than five passes
// has its DSP reset and replayed.
TEST_F(Manager, ACapturingChannelWithoutDataIsReset) {
    board(knobs(1));
    auto& m = start();
    m.LookupChannelObject(2, r44::ObjectKind::Encode).as<r44::CEncodeChannel>()->capturing = true;
    for (int pass = 1; pass <= 5; ++pass) {
        platform::clock::sleepFor(1000);
        m.MonitorPass();
    }
    EXPECT_FALSE(logged("Encode Null"));
    platform::clock::sleepFor(1000);
    m.MonitorPass();
    EXPECT_TRUE(logged("Encode Null = 0 channel = 2"));
    EXPECT_TRUE(logged("Reset Dsp End, Channel = 3"));
    EXPECT_TRUE(Eventually([&] { return count("cmd 0200001f") == 1; }));  // capture replayed
}

// Shutdown with every thread running, heartbeats and messages flowing
// (run under ThreadSanitizer too).
TEST_F(Manager, ShutdownWithThreadsRunning) {
    auto k = knobs(2);
    k.heartbeatMs = 5;
    board(k);
    r44::CDspManager::SetThreads({true, true});
    ASSERT_EQ(R44_InitDSPs(), 2);
    board_->dsp(0).postMessage(r44::IMAGE_STREAM_READY | 1u << 24, 3, 0);
    board_->dsp(1).postMessage(r44::PREVIEW_FRAME_READY, 5, 0);
    // The threads' sleeps move the clock: on a loaded machine, or under a
    // sanitizer, 7 s of it can take longer than the default wait.
    EXPECT_TRUE(Eventually([&] { return log_.logMessages().size() > 0 && clock_.tickCount() > 7000; }, 60s));
    EXPECT_TRUE(Eventually([&] { return count("sync video status") >= 2; }, 60s));
    EXPECT_EQ(R44_DeInitDSPs(), 2);
    EXPECT_TRUE(logged("DspMonitor start"));
    EXPECT_TRUE(logged("exit DspMonitor = 0"));
    EXPECT_TRUE(logged("R4400 SDK End="));
}

// A shutdown while the watchdog replays a stalled DSP ends the replay (its
// boot does not wait out its limit) before the DSP's streams are stopped, so
// that the replay swaps no objects under the shutdown.
TEST_F(Manager, ShutdownWhileTheWatchdogReplays) {
    auto k = knobs(1);
    k.heartbeatMs = 10;
    board(k);
    r44::CDspManager::SetThreads({true, true});
    ASSERT_EQ(R44_InitDSPs(), 1);
    // The watchdog starts 5 s after the start; it resets a DSP whose status
    // tick stood still over more than five of its 1 s passes.
    EXPECT_TRUE(EventuallyWithin(r44::kWatchdogDelayMs + 2000,
                                 [&] { return logged("DspMonitor start") && count("sync video status") >= 1; }));
    {
        std::lock_guard g(board_->knobMutex);
        board_->knobs().stallDsps = 1;  // the replay's boot waits out its limit
    }
    ASSERT_TRUE(EventuallyWithin(9000, [&] { return logged("Reset Dsp Start, Channel = 1"); }));
    EXPECT_EQ(R44_DeInitDSPs(), 1);
    EXPECT_TRUE(logged("exit DspMonitor = 0"));
    EXPECT_TRUE(logged("R4400 SDK End="));
    EXPECT_FALSE(logged("Reset Dsp End"));
}

// Exports in a loop on other threads while the DSP is reset and replayed
// (run under AddressSanitizer too).
TEST_F(Manager, ExportsDuringReplays) {
    auto k = knobs(2);
    k.heartbeatMs = 5;
    board(k);
    ASSERT_EQ(R44_InitDSPs(), 2);
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&, t] {
            unsigned char serial[8];
            unsigned int type = 0, word = 0;
            while (!done) {
                const unsigned int handle = 0xABCD + 4 * static_cast<unsigned>((t * 3) % 8);
                R44_GetVideoSignal(handle);
                R44_GetBoardInfo(handle, &type, serial);
                R44_TestDSP(handle, 170, 0x5000, &word);
                R44_TestDSP(handle, 34, 1, nullptr);
            }
        });
    }
    for (int r = 0; r < 3; ++r) EXPECT_EQ(R44_ResetDSP(0xABCD + 4 * static_cast<unsigned>(r)), 0) << r;
    done = true;
    for (auto& c : callers) c.join();
    EXPECT_EQ(board_->grep("boot running").size(), 2u + 3u);
    EXPECT_EQ(R44_GetTotalChannels(), 8);
}

// The common rules of the board exports, before and after the start.
TEST_F(Manager, ExportRules) {
    auto k = knobs(2);
    k.boardInfo = {sim::BoardInfo{4, 0x44008000, 0, 1234567}, sim::BoardInfo{}};
    board(k);
    unsigned int type = 0, word = 0, words[6] = {};
    unsigned char serial[8] = {};
    int dspError = 9, error = 9, state = 0;
    struct Case {
        const char* name;
        int got, want;
    };
    const Case before[] = {
        {"DeInit", R44_DeInitDSPs(), 0},
        {"ChannelClose", R44_ChannelClose(0xABCD), 1},
        {"ChannelOpen", R44_ChannelOpen(0), -1},
        {"GetBoardNum", R44_GetBoardNum(), 1},
        {"GetBoardChannel", R44_GetBoardChannel(1), 1},
        {"GetVideoSignal", R44_GetVideoSignal(0xABCD), 1},
        {"ResetDSP", R44_ResetDSP(0xABCD), 1},
        {"TestDSP", R44_TestDSP(0xABCD, 17, 0, &word), 1},
        {"SetVideoLostMode", R44_SetVideoLostMode(1), 1},
        {"SetD1VerticalFilterMode", R44_SetD1VerticalFilterMode(1), 1},
        {"GetBoardInfo", R44_GetBoardInfo(0xABCD, &type, serial), 1},
        {"InitDisk", R44_InitDisk(&state), 1},
        {"SetVideoStandard NTSC", R44_SetVideoStandard(0, 1), 0},
        {"SetDefaultVideoStandard PAL", R44_SetDefaultVideoStandard(7), 0},
        {"GetSDKVersion", R44_GetSDKVersion(words), 0},
    };
    for (auto& c : before) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(words[0], 0x250u);
    EXPECT_EQ(words[1], 0x20080701u);
    EXPECT_EQ(words[2], 0x160u);
    EXPECT_EQ(words[3], 0x20070709u);
    EXPECT_EQ(words[5], 0x20080701u);

    ASSERT_EQ(R44_InitDSPs(), 2);
    EXPECT_EQ(R44_InitDSPs(), 2);  // a second call: the count
    EXPECT_EQ(hostConfig(0).substr(27, 8), "00000002");
    const Case after[] = {
        {"SetVideoStandard", R44_SetVideoStandard(0, 1), 1},
        {"ChannelOpen 7", R44_ChannelOpen(7), 0xABCD + 28},
        {"ChannelOpen 8", R44_ChannelOpen(8), -1},
        {"ChannelClose", R44_ChannelClose(0), 0},
        {"handle below the base", R44_TestDSP(0xABCC, 34, 0, nullptr), 1},
        {"handle beyond the channels", R44_TestDSP(0xABCD + 32, 34, 0, nullptr), 1},
        {"GetVideoSignal beyond", R44_GetVideoSignal(0xABCD + 32), 0},
        {"TestDSP 17", R44_TestDSP(0xABCD + 4 * 6, 17, 5, &(word = 9)), 0},
        {"TestDSP 187", R44_TestDSP(0xABCD, 187, 0x7000, &(word = 0x55AA)), 0},
        {"TestDSP 99", R44_TestDSP(0xABCD, 99, 0, nullptr), 0},
        {"GetBoardInfo", R44_GetBoardInfo(0xABCD + 4, &type, serial), 0},
        {"GetBoardNum", R44_GetBoardNum(), 2},
        {"GetBoardChannel 2", R44_GetBoardChannel(2), 8},
        {"SetVideoLostMode", R44_SetVideoLostMode(2), 0},
        {"SetD1VerticalFilterMode", R44_SetD1VerticalFilterMode(3), 0},
        {"GetLastErrorNum", R44_GetLastErrorNum(0, &dspError, &error), 0},
    };
    for (auto& c : after) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(error, 3);
    EXPECT_EQ(dspError, 0);
    EXPECT_EQ(type, 0x44008u);
    EXPECT_EQ((std::vector<int>(serial, serial + 8)), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(board_->dsp(0).word(0x7000), 0x55AAu);
    EXPECT_EQ(R44_TestDSP(0xABCD, 170, 0x5000, &word), 0);
    EXPECT_EQ(word, 4u);
    EXPECT_TRUE(Eventually([&] { return count("dsp1 test ch6 17 00000005 00000009") == 1; }));
    EXPECT_TRUE(Eventually([&] {
        return board_->dsp(0).videoLostMode() == 2 && board_->dsp(1).videoLostMode() == 2 &&
               count("d1 vertical filter 0") == 2;
    }));
    EXPECT_TRUE(r44::Library().videoLostDrawing);
    // A refused command is logged and the call still returns 0: the mode is
    // kept for the replay; the host stops drawing the video-lost picture.
    {
        std::lock_guard g(board_->knobMutex);
        board_->knobs().failingRequest = static_cast<std::uint32_t>(platform::devices::Request::WriteDsp);
    }
    const Case refused[] = {
        {"SetD1VerticalFilterMode", R44_SetD1VerticalFilterMode(1), 0},
        {"SetVideoLostMode", R44_SetVideoLostMode(1), 0},
    };
    for (auto& c : refused) {
        EXPECT_EQ(c.got, c.want) << c.name;
        EXPECT_TRUE(logged(std::string("R44_") + c.name + " error dsp = 0")) << c.name;
    }
    EXPECT_EQ(r44::Library().d1VerticalFilter, 1u);
    EXPECT_EQ(r44::Library().videoLostMode, 1u);
    EXPECT_FALSE(r44::Library().videoLostDrawing);
}

// The video-lost flag of a channel from the DSP's status.
TEST_F(Manager, VideoSignal) {
    auto k = knobs(1);
    k.videoLost = {0b0100};
    board(k);
    ASSERT_EQ(R44_InitDSPs(), 1);
    ASSERT_TRUE(Eventually([&] { return (board_->dsp(0).word(0x3E20) & 0xFFFFFF) > 2; }));
    EXPECT_EQ(R44_GetVideoSignal(0xABCD + 8), 1);
    EXPECT_EQ(R44_GetVideoSignal(0xABCD + 4), 0);
}

// Board counts over the board-type table.
TEST_F(Manager, BoardCounts) {
    auto k = knobs(5);
    k.boardInfo = {sim::BoardInfo{8, 0x44016000}, sim::BoardInfo{8, 0x44016000}, sim::BoardInfo{4, 0x44004000},
                   sim::BoardInfo{8, 0x12345000}, sim::BoardInfo{4, 0x12304000}};
    board(k);
    ASSERT_EQ(R44_InitDSPs(), 5);
    EXPECT_EQ(R44_GetBoardNum(), 4);
    EXPECT_EQ(R44_GetBoardChannel(1), 0);
    EXPECT_EQ(R44_GetBoardChannel(2), 16);
    EXPECT_EQ(R44_GetBoardChannel(3), 20);
    EXPECT_EQ(R44_GetBoardChannel(4), 28);
}

// A second start while another process holds the boards' lock fails.
TEST_F(Manager, AnotherProcessHoldsTheBoards) {
    board(knobs(1));
    r44test::OtherProcessHolds other("*#R4400DLL#*");
    ASSERT_TRUE(other.held());
    EXPECT_EQ(R44_InitDSPs(), 0);
    EXPECT_EQ(R44_GetTotalDSPs(), 0);
    other.release();
    EXPECT_EQ(R44_InitDSPs(), 1);
}

// The disk exports on fake disks: 'd' acts on drive D's disk.
TEST_F(Manager, DiskExports) {
    namespace pd = platform::disks;
    pd::FakeDisks disks{3};
    pd::install(&disks);
    platform::drives::DriveMap map;
    map.set('D', "/srv/d");
    platform::drives::install(map);
    disks.mapFolder("/srv/d", 2);
    board(knobs(1));
    ASSERT_EQ(R44_InitDSPs(), 1);
    int opened = 0, state = 0;
    EXPECT_EQ(R44_InitDisk(&opened), 0);
    EXPECT_EQ(opened, 3);
    EXPECT_EQ(R44_TurnOffDiskEx('d'), 0);
    EXPECT_EQ(disks.power(2), pd::FakeDisks::Power::Standby);
    EXPECT_EQ(disks.power(0), pd::FakeDisks::Power::Active);
    EXPECT_EQ(R44_GetDiskStateEx('D', &state), 0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(R44_TurnOnDisk(2), 0);
    EXPECT_EQ(R44_GetDiskState(2, &state), 0);
    EXPECT_EQ(state, 0xFF);
    // A character outside C..Z, or a letter without a volume, fails for all
    // three letter forms and no disk is acted on in its place.
    struct Case {
        const char* name;
        int got, want;
    };
    const auto commands = disks.log().size();
    for (char letter : {'B', 'e', 'Q', '['}) {
        const Case refused[] = {
            {"TurnOffDiskEx", R44_TurnOffDiskEx(letter), 1},
            {"TurnOnDiskEx", R44_TurnOnDiskEx(letter), 1},
            {"GetDiskStateEx", R44_GetDiskStateEx(letter, &(state = -1)), 1},
        };
        for (auto& c : refused) EXPECT_EQ(c.got, c.want) << c.name << " " << letter;
        EXPECT_EQ(state, -1) << letter;
    }
    EXPECT_EQ(disks.log().size(), commands);
    EXPECT_EQ(disks.power(0), pd::FakeDisks::Power::Active);
    EXPECT_EQ(R44_TurnOffDisk(16), 1);
    EXPECT_EQ(R44_DeInitDisk(), 0);
    R44_DeInitDSPs();
    pd::install(nullptr);
    platform::drives::install({});
}

// One registry value "console" read as both switches: 1 turns on the
// verbose log and the console, 2 only the verbose log.
TEST_F(Manager, ConsoleValueIsBothSwitches) {
    board(knobs(1));
    for (std::uint32_t value : {1u, 2u, 0u}) {
        registry_->setDword(platform::registry::Root::LocalMachine, "SOFTWARE\\QLD", "console", value);
        ASSERT_EQ(R44_InitDSPs(), 1);
        EXPECT_EQ(r44::Library().verbose, value != 0) << value;
        EXPECT_EQ(r44::ConsoleRunning(), value == 1) << value;
        R44_DeInitDSPs();
    }
}

}  // namespace
