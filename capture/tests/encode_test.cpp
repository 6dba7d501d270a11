// The encoder channel's settings, picture formats, logos, mosaic and grabs
// against the simulated board: the commands the DSP receives are read back
// from the board's log, on the test clock.
#include "dsp_manager.h"
#include "encode_settings.h"
#include "helpers.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "r4400.h"
#include "sim_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {

namespace sim = sim::capture;
using namespace std::chrono_literals;
using r44test::Eventually;

const char* const kVariants[] = {"DspProgram352", "DspProgram704", "DspProgram1352", "DspProgramF704"};

std::string Hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

class Encoder : public ::testing::Test {
protected:
    void SetUp() override {
        ipcDir_ = log_.file("ipc");
        setenv("DVR_IPC_DIR", ipcDir_.c_str(), 1);
        registry_ = platform::registry::Registry::inMemory();
        platform::registry::install(registry_);
        platform::clock::install(&clock_);
        ticker_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(200us);
                clock_.advance(1);
            }
        });
        r44::SetVideoStandard(2);
        r44::Library().subStream = 0;
    }
    void TearDown() override {
        R44_DeInitDSPs();
        r44::Library().subStream = 0;
        r44::CDspManager::SetThreads({});
        if (board_) platform::devices::unregisterProvider(board_);
        board_.reset();
        ticker_ = {};
        platform::clock::install(nullptr);
        platform::registry::reset();
        r44::SetVideoStandard(2);
        unsetenv("DVR_IPC_DIR");
    }
    static sim::Knobs knobs(int dsps, std::uint32_t type = 0x352) {
        sim::Knobs k;
        k.dspCount = dsps;
        k.heartbeatMs = 0;
        k.boardTypes.assign(static_cast<std::size_t>(dsps), type);
        k.streamMemoryBytes = 0x400000;
        for (auto v : kVariants)
            k.images.push_back(r44test::ReadBytes(std::string(DSP_IMAGES_DIR) + "/" + v + ".out"));
        return k;
    }
    // Starts the library on a simulated board (without the watchdog).
    void start(sim::Knobs k, bool tick = false) {
        board_ = std::make_shared<sim::Board>(std::move(k));
        platform::devices::registerProvider(board_);
        r44::CDspManager::SetThreads({tick, false});
        ASSERT_EQ(R44_InitDSPs(), board_->dspCount());
        // The start's last command (INIT_DSP) reaches each DSP's log when the
        // DSP takes it, which may be after the start returned: the tests'
        // own commands come after it.
        ASSERT_TRUE(Eventually(
            [&] { return board_->grep(" cmd 00000002 ").size() >= std::size_t(board_->dspCount()); }));
        board_->clearLog();
    }
    static unsigned int Handle(int channel) { return 0xABCD + 4 * static_cast<unsigned int>(channel); }
    // The command line the DSP logs for these words.
    static std::string Cmd(int dsp, std::uint32_t w0, std::uint32_t w1 = 0, std::uint32_t w2 = 0,
                           std::uint32_t w3 = 0, std::uint32_t w4 = 0) {
        return "dsp" + std::to_string(dsp) + " cmd " + Hex(w0) + " " + Hex(w1) + " " + Hex(w2) + " " + Hex(w3) +
               " " + Hex(w4);
    }
    // The DSP's command lines, once `n` of them have arrived.
    std::vector<std::string> Commands(std::size_t n) {
        std::vector<std::string> got;
        Eventually([&] {
            got = board_->grep(" cmd ");
            return got.size() >= n;
        });
        return got;
    }

    r44test::TempFolder log_;
    std::string ipcDir_;
    std::shared_ptr<platform::registry::Registry> registry_;
    platform::clock::TestClock clock_;
    std::shared_ptr<sim::Board> board_;
    std::jthread ticker_;
};

// Every setting's clamps and the words it sends, as one table: each call is
// made alone and the one command the DSP receives is compared.
TEST_F(Encoder, SettingsAreClampedAndSent) {
    auto k = knobs(2);
    k.boardTypes = {0x352, 0x704};  // DSP 1 is a D1 DSP (its own pair)
    k.boardInfo = {sim::BoardInfo{4}, sim::BoardInfo{2}};
    start(k);
    const unsigned int ch1 = Handle(1), d1 = Handle(4);
    const std::uint32_t c1 = 1u << 24, sub = 0x40000000;
    struct Case {
        const char* name;
        int subStream;
        int standard;
        std::function<int()> call;
        std::string want;
    };
    const Case cases[] = {
        {"IBP interval 0 -> 64", 0, 2, [&] { return R44_SetIBPMode(ch1, 0, 0, 0, 12); }, Cmd(0, 0x26 | c1, 64, 12)},
        {"IBP interval 257 -> 64", 0, 2, [&] { return R44_SetIBPMode(ch1, 257, 0, 0, 25); }, Cmd(0, 0x26 | c1, 64, 25)},
        {"IBP 256 kept", 0, 2, [&] { return R44_SetIBPMode(ch1, 256, 0, 0, 0); }, Cmd(0, 0x26 | c1, 256, 0)},
        {"IBP PAL rate 30 -> 25", 0, 2, [&] { return R44_SetIBPMode(ch1, 50, 0, 0, 30); }, Cmd(0, 0x26 | c1, 50, 25)},
        {"IBP PAL rate -1 -> 25", 0, 2, [&] { return R44_SetIBPMode(ch1, 50, 0, 0, -1); }, Cmd(0, 0x26 | c1, 50, 25)},
        {"IBP sub CIF rate 10 -> 5", 1, 2, [&] { return R44_SetIBPMode(ch1, 50, 0, 0, 10); },
         Cmd(0, 0x26 | c1 | sub, 50, 5)},
        {"IBP sub D1 rate 10 kept", 1, 2, [&] { return R44_SetIBPMode(d1, 50, 0, 0, 10); },
         Cmd(1, 0x26 | sub, 50, 10)},
        {"Quant 32 -> 8", 0, 2, [&] { return R44_SetDefaultQuant(ch1, 32, 0, 0); }, Cmd(0, 0x27 | c1, 8)},
        {"Quant -1 -> 8", 0, 2, [&] { return R44_SetDefaultQuant(ch1, -1, 0, 0); }, Cmd(0, 0x27 | c1, 8)},
        {"Quant 31 sub", 1, 2, [&] { return R44_SetDefaultQuant(ch1, 31, 0, 0); }, Cmd(0, 0x27 | c1 | sub, 31)},
        {"Bitrate mode low byte", 0, 2, [&] { return R44_SetBitrateControlMode(ch1, 0x102); }, Cmd(0, 0x28 | c1, 2)},
        {"Bitrate above limit", 0, 2, [&] { return R44_SetupBitrateControl(ch1, 0x2000000); },
         Cmd(0, 0x29 | c1, 33554)},
        {"Bitrate 0xFFFFFFFF", 0, 2, [&] { return R44_SetupBitrateControl(ch1, 0xFFFFFFFF); },
         Cmd(0, 0x29 | c1, 33554)},
        {"Bitrate 1999 / 1000", 0, 2, [&] { return R44_SetupBitrateControl(ch1, 1999); }, Cmd(0, 0x29 | c1, 1)},
        {"Audio type 7", 0, 2, [&] { return R44_SetEncodeAudioType(ch1, 7); }, Cmd(0, 0x2A | c1, 1, 1)},
        {"Stream type", 0, 2, [&] { return R44_SetStreamType(ch1, 0x12345); }, Cmd(0, 0x24 | c1, 0x2345)},
        {"Test words", 0, 2, [&] { return R44_TestEncPara(ch1, 1, 2, 3, 4, 5, 6, 7); },
         Cmd(0, 0x62 | c1, 6, 7, 0x04030201, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r44::Library().subStream = c.subStream;
        board_->clearLog();
        EXPECT_EQ(c.call(), 0);
        auto got = Commands(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.want);
    }
    r44::Library().subStream = 0;

    unsigned short type = 0;
    EXPECT_EQ(R44_GetStreamType(ch1, &type), 0);
    EXPECT_EQ(type, 0x2345);
    EXPECT_EQ(R44_GetStreamType(0xAB00, &type), 1);  // below the handle base
}

// The same settings fail on a handle without a channel and before a start.
TEST_F(Encoder, SettingsNeedAChannel) {
    EXPECT_EQ(R44_SetIBPMode(Handle(0), 1, 0, 0, 1), 1);
    start(knobs(1));
    int error = 0, dspError = 0;
    EXPECT_EQ(R44_SetDefaultQuant(Handle(4), 1, 0, 0), 1);
    R44_GetLastErrorNum(0, &dspError, &error);
    EXPECT_EQ(error, 3);
    EXPECT_EQ(R44_GetRawAudioVolume(Handle(0), nullptr), 1);
}

TEST_F(Encoder, RawAudioVolumeIsTheDistanceFrom7000) {
    auto k = knobs(1);
    // The level is the low 16 bits of the DSP's word.
    k.audioLevels = {7000, 0, 9000, 0x10000 + 6000};
    start(k, true);
    const int want[4] = {0, 7000, 2000, 1000};
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        int level = -1;
        EXPECT_TRUE(Eventually([&] { return R44_GetRawAudioVolume(Handle(c), &level) == 0 && level == want[c]; }));
        EXPECT_EQ(level, want[c]);
    }
}

// Picture formats by the DSP's class: the set path once per channel, the
// format per DSP, the workers of the board-wide call.
TEST_F(Encoder, PictureFormatsByClass) {
    auto k = knobs(3);
    // Classes 0, 2 (a large board: default format 4) and 3.
    k.boardInfo = {sim::BoardInfo{2, 0x44004000}, sim::BoardInfo{2, 0x39204000}, sim::BoardInfo{2, 0x352000}};
    start(k);
    struct Case {
        const char* name;
        int channel, code;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"class 0 takes only 0", 0, 3, {Cmd(0, 0x25, 0)}},
        {"a second call changes nothing", 0, 0, {}},
        {"class 2: channel 1 follows channel 0 and sends nothing", 3, 9, {}},
        {"class 2: 5 is not in the set, default 3", 2, 5, {Cmd(1, 0x25, 3)}},
        {"class 3 takes any code", 4, 10, {Cmd(2, 0x25, 10)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board_->clearLog();
        EXPECT_EQ(R44_SetEncoderPictureFormat(Handle(c.channel), c.code), 0);
        // A marker command after it: what came before it is the call's.
        R44_SetStreamType(Handle(c.channel), 0x77);
        auto got = Commands(c.want.size() + 1);
        ASSERT_EQ(got.size(), c.want.size() + 1);
        for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(got[i], c.want[i]);
    }
    for (int ch : {0, 2, 3, 4}) EXPECT_TRUE(r44::PictureFormatLocked(ch)) << ch;
    EXPECT_FALSE(r44::PictureFormatLocked(1));
    EXPECT_FALSE(r44::PictureFormatLocked(5));

    // The board-wide call takes only DSPs whose first channel is not set
    // yet: here none, so the channels set alone stay as they are.
    board_->clearLog();
    const int codes[6] = {3, 3, 3, 3, 2, 9};
    EXPECT_EQ(R44_SetAllEncoderPictureFormat(codes), 0);
    EXPECT_FALSE(r44::PictureFormatLocked(1));
    EXPECT_FALSE(r44::PictureFormatLocked(5));
    R44_SetStreamType(Handle(0), 0x77);
    auto got = Commands(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Cmd(0, 0x24, 0x77));
}

TEST_F(Encoder, BoardWideFormatsStartOneWorkerPerDsp) {
    auto k = knobs(2);
    k.boardInfo = {sim::BoardInfo{2, 0x4410A000}, sim::BoardInfo{2, 0x352000}};  // classes 1 and 3
    start(k);
    const int codes[4] = {3, 0, 4, 4};
    EXPECT_EQ(R44_SetAllEncoderPictureFormat(codes), 0);
    for (int ch = 0; ch < 4; ++ch) EXPECT_TRUE(r44::PictureFormatLocked(ch)) << ch;
    auto got = Commands(2);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{Cmd(0, 0x25, 2), Cmd(1, 0x25, 4)}));
    EXPECT_EQ(R44_SetAllEncoderPictureFormat(nullptr), 0);
}

// The switch on a running channel: stop, switch, key frame, start; a DSP
// that cannot switch gets its capture back and the call fails.
TEST_F(Encoder, FormatSwitchRestartsTheCapture) {
    auto k = knobs(2);
    k.boardInfo = {sim::BoardInfo{2, 0x44004000}, sim::BoardInfo{2, 0x39204000}};  // classes 0 and 2
    board_ = std::make_shared<sim::Board>(k);
    platform::devices::registerProvider(board_);
    r44::CDspManager::SetThreads({false, false});
    r44::CDspManager m;
    ASSERT_EQ(m.InitAllDsps(), 1);
    for (int global : {0, 2}) {
        auto ref = m.LookupChannelObject(global, r44::ObjectKind::Encode);
        ASSERT_TRUE(ref);
        r44::StartVideoCapture(*ref.as<r44::CEncodeChannel>());
    }
    ASSERT_EQ(Commands(6).size(), 6u);  // INIT_DSP to each, then the two starts
    const std::uint32_t c1 = 1u << 24;
    struct Case {
        const char* name;
        int channel, code, result;
        std::vector<std::string> want;
        int width, height;
    };
    const Case cases[] = {
        {"class 2 switches to half D1", 2, 4, 1,
         {Cmd(1, 0x20), Cmd(1, 0x65, 4), Cmd(1, 0x21), Cmd(1, 0x1F), Cmd(1, 0x23)}, 704, 288},
        {"class 2: 10 becomes 3", 3, 10, 1, {Cmd(1, 0x65 | c1, 3), Cmd(1, 0x21 | c1), Cmd(1, 0x1F | c1), Cmd(1, 0x23 | c1)},
         704, 576},
        {"class 0 off D1 refuses and restarts", 0, 2, 0, {Cmd(0, 0x20), Cmd(0, 0x21), Cmd(0, 0x1F), Cmd(0, 0x23)}, 352,
         288},
        {"class 0, not capturing: nothing restarts", 1, 2, 0, {Cmd(0, 0x21 | c1)}, 352, 288},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board_->clearLog();
        EXPECT_EQ(r44::SetEncoderFormat(m, c.channel, c.code), c.result);
        auto got = Commands(c.want.size());
        EXPECT_EQ(got, c.want);
        auto ref = m.LookupChannelObject(c.channel, r44::ObjectKind::Encode);
        EXPECT_EQ(ref.as<r44::CEncodeChannel>()->pictureWidth, c.width);
        EXPECT_EQ(ref.as<r44::CEncodeChannel>()->pictureHeight, c.height);
    }
    m.DeInitAllDsps();
}

}  // namespace
