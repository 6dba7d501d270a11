// The encoder channel's settings, picture formats, logos, mosaic and grabs
// against the simulated board: the commands the DSP receives are read back
// from the board's log, on the test clock.
#include "manager/dsp_manager.h"
#include "encode/encode_settings.h"
#include "board_env.h"
#include "image/builtin_pictures.h"
#include "helpers.h"
#include "image/osd.h"
#include "link/link.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "r4400.h"
#include "sim_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace sim = sim::capture;
using namespace std::chrono_literals;
using r44test::Eventually;

std::string Hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

class Encoder : public r44test::BoardEnv {
protected:
    // The test clock runs at most at half real speed and waits for every
    // thread due to wake: the DSP's answers, paced on it too, come inside the
    // library's bounded waits (the logo handshake, the replay's patience with
    // a full queue) even while a loaded machine leaves the DSP's thread
    // unscheduled for a long time.
    Encoder() : BoardEnv(2ms, true) {}
    void SetUp() override {
        BoardEnv::SetUp();
        r44::SetVideoStandard(2);
        r44::SubStreamSwitch() = 0;
    }
    void TearDown() override {
        R44_DeInitDSPs();
        r44::SubStreamSwitch() = 0;
        r44::CDspManager::SetThreads({});
        BoardEnv::TearDown();
        r44::SetVideoStandard(2);
    }
    // Starts the library on a simulated board (without the watchdog).
    void start(sim::Knobs k, bool tick = false) {
        board(std::move(k));
        r44::CDspManager::SetThreads({tick, false});
        ASSERT_EQ(R44_InitDSPs(), board_->dspCount());
        // Every DSP's INIT_DSP first: the log then holds only what follows.
        ASSERT_TRUE(Eventually([&] { return board_->grep(" init").size() >= static_cast<std::size_t>(board_->dspCount()); }));
        board_->clearLog();
    }
    // A simulated board for a manager the test makes itself, without the
    // manager's threads.
    void manual(sim::Knobs k) {
        board(std::move(k));
        r44::CDspManager::SetThreads({false, false});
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
        // The sub switch addresses every setting's command to the sub stream.
        {"Audio type sub", 1, 2, [&] { return R44_SetEncodeAudioType(ch1, 0); }, Cmd(0, 0x2A | c1 | sub, 1, 1)},
        {"Stream type sub", 1, 2, [&] { return R44_SetStreamType(ch1, 2); }, Cmd(0, 0x24 | c1 | sub, 2)},
        {"Stream type", 0, 2, [&] { return R44_SetStreamType(ch1, 0x12345); }, Cmd(0, 0x24 | c1, 0x2345)},
        {"Test words", 0, 2, [&] { return R44_TestEncPara(ch1, 1, 2, 3, 4, 5, 6, 7); },
         Cmd(0, 0x62 | c1, 6, 7, 0x04030201, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r44::SubStreamSwitch() = c.subStream;
        board_->clearLog();
        EXPECT_EQ(c.call(), 0);
        auto got = Commands(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.want);
    }
    r44::SubStreamSwitch() = 0;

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
    manual(k);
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
        auto& e = *ref.as<r44::CEncodeChannel>();
        EXPECT_EQ(e.pictureWidth, c.width);
        EXPECT_EQ(e.pictureHeight, c.height);
        // The stream's motion data and heads follow: the format code and
        // the block grid of the picture.
        auto& ring = e.stream->ring;
        EXPECT_EQ(ring.pictureFormat, e.pictureFormat);
        EXPECT_EQ(ring.pictureRule.pictureFormat, e.pictureFormat);
        EXPECT_EQ(ring.motionWidth, static_cast<std::uint32_t>(c.width));
        EXPECT_EQ(ring.motionHeight, static_cast<std::uint32_t>(c.height));
    }
    m.DeInitAllDsps();
}

// The heads' time of day stands once the board is started, before any tick.
TEST_F(Encoder, TimeOfDayIsSetByTheStart) {
    manual(knobs(1));
    r44::Library().setTimeOfDay({});
    r44::CDspManager m;
    ASSERT_EQ(m.InitAllDsps(), 1);
    const auto t = r44::Library().timeOfDay();
    EXPECT_GE(t.year, 2000);
    EXPECT_GE(t.month, 1);
    EXPECT_GE(t.day, 1);
    m.DeInitAllDsps();
}

// On a D1 DSP the encoder's start makes the picture 704 x lines: the motion
// data the stream hands out then has the D1 grid of its format code 3.
TEST_F(Encoder, EncoderStartOnAD1DspTakesTheD1Picture) {
    auto k = knobs(2);
    k.boardTypes = {0x352, 0x704};  // DSP 1 is a D1 DSP (its own pair): channel 4
    k.boardInfo = {sim::BoardInfo{4}, sim::BoardInfo{2}};
    manual(k);
    r44::CDspManager m;
    ASSERT_EQ(m.InitAllDsps(), 1);
    {
        // The reference holds the manager's lock: let it go before the shutdown.
        auto ref = m.LookupChannelObject(4, r44::ObjectKind::Encode);
        ASSERT_TRUE(ref);
        auto& e = *ref.as<r44::CEncodeChannel>();
        ASSERT_TRUE(e.OnD1Dsp());
        r44::StartVideoCapture(e);
        EXPECT_EQ(e.pictureWidth, 704);
        EXPECT_EQ(e.pictureHeight, 576);
        EXPECT_EQ(e.stream->ring.pictureFormat, 3);
        EXPECT_EQ(e.stream->ring.motionWidth, 704u);
        EXPECT_EQ(e.stream->ring.motionHeight, 576u);
    }
    m.DeInitAllDsps();
}

// The status words of an earlier run are not shown after a capture or
// encoder start, nor after the capture stop (the tick thread is off: only the
// capture operations change them here).
TEST_F(Encoder, CaptureStartAndStopClearTheStatusWords) {
    manual(knobs(1));
    r44::CDspManager m;
    ASSERT_EQ(m.InitAllDsps(), 1);
    {
        auto ref = m.LookupChannelObject(0, r44::ObjectKind::Encode);
        ASSERT_TRUE(ref);
        auto& e = *ref.as<r44::CEncodeChannel>();
        const auto fill = [&] { e.videoLost = 1, e.videoFrames = 250, e.audioFrames = 300, e.furtherCount = 9; };
        const auto cleared = [&] {
            return e.videoLost == 0 && e.videoFrames == 0 && e.audioFrames == 0 && e.furtherCount == 0;
        };
        const auto send = [&](std::uint32_t command) { return ref.dsp()->Send(command); };
        struct Step {
            const char* name;
            std::function<void()> run;
        };
        const Step steps[] = {
            {"capture start", [&] { e.stream->StartCapture(false, send); }},
            {"encoder start", [&] { e.stream->StartEncode(false, send); }},
            {"capture stop", [&] { e.stream->StopCapture(false, send); }},
        };
        for (const Step& step : steps) {
            fill();
            step.run();
            EXPECT_TRUE(cleared()) << step.name;
        }
        // The sub stream's operations leave the main stream's words alone.
        fill();
        e.stream->StartCapture(true, send);
        EXPECT_EQ(e.videoFrames, 250u);
        e.stream->StopCapture(true, send);
    }
    m.DeInitAllDsps();
}

// The StreamThread runs above normal priority (where the system lets it),
// and a stop waits 1,000 ms for a thread held up in the application's
// callback, then lets it go: it ends by itself once the callback returns,
// with its object, reading nothing more.
TEST_F(Encoder, StreamThreadPriorityAndBoundedStop) {
    auto k = knobs(1);
    sim::StreamSource source;
    for (int i = 0; i < 8; ++i) source.frames.push_back(r44test::Bytes(200, static_cast<std::uint8_t>(i == 0 ? 0 : 2)));
    k.streams[0] = source;
    manual(k);
    r44::CDspManager m;
    ASSERT_EQ(m.InitAllDsps(), 1);
    static std::atomic<int> entered{0};
    static std::atomic<bool> release{false};
    entered = 0;
    release = false;
    std::weak_ptr<r44::EncodeStream> stream;
    {
        auto ref = m.LookupChannelObject(0, r44::ObjectKind::Encode);
        ASSERT_TRUE(ref);
        auto& e = *ref.as<r44::CEncodeChannel>();
        stream = e.stream;
        ASSERT_TRUE(Eventually([&] { return e.stream->ThreadTid() != 0; }));
        if (geteuid() == 0) {
            errno = 0;
            EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(e.stream->ThreadTid())), -2);
        }
        r44::SetStreamReadCallback([](int, void*) {
            ++entered;
            while (!release) std::this_thread::sleep_for(1ms);
        }, nullptr);
        r44::StartVideoCapture(e);
    }
    ASSERT_TRUE(Eventually([&] { return entered == 1; }, 20s));
    const std::uint32_t before = platform::clock::tickCount();
    m.StopStreams();
    EXPECT_GE(platform::clock::tickCount() - before, 1000u);
    const auto lines = log_.logMessages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("StreamThread did not end in time chn=0") != std::string::npos;
    }));
    // The channels go while the thread is still in the callback: the thread
    // keeps its object until the callback returns.
    m.DeInitAllDsps();
    EXPECT_FALSE(stream.expired());
    // Let go, it reads nothing of the channel that is gone: a poll stops at
    // once (it read the channel's flags, freed memory under AddressSanitizer).
    if (auto held = stream.lock()) {
        EXPECT_FALSE(held->Poll());
    }
    release = true;
    EXPECT_TRUE(Eventually([&] { return stream.expired(); }, 20s));
    EXPECT_EQ(entered, 1);  // no further call after the stop
    r44::SetStreamReadCallback(nullptr, nullptr);
}

// A stream thread held up anywhere but in the application's callback (here
// in its read of the DSP, which the board's held knob lock keeps waiting, as
// a busy machine may keep a thread unscheduled) is waited for past the
// callback's 1,000 ms, not let go: let go, it would go on to the device and
// the clock after the channel, the link and the test that owned them ended.
TEST_F(Encoder, AStopWaitsForAStreamThreadHeldOutsideTheCallback) {
    board(knobs(1));
    ASSERT_EQ(r44::R44Drv_Open(), r44::LINK_OK);
    r44::R44DrvDevice* device = nullptr;
    ASSERT_EQ(r44::R44Drv_GetDevice(0, &device), r44::LINK_OK);
    r44test::Bytes ring(409600);
    std::atomic<bool> capturing{true}, subCapturing{false}, resetting{false};
    std::atomic<int> nulls{0};
    auto stream = std::make_shared<r44::EncodeStream>(device, 0, ring.data(), static_cast<std::uint32_t>(ring.size()),
                                                      0, r44::EncodeFlags{capturing, subCapturing, resetting, nulls});
    std::unique_lock held(board_->knobMutex);
    const std::uint32_t started = clock_.tickCount();
    stream->StartThread();
    // The stream thread is the only one on the clock (no program runs): once
    // it has slept a poll period and sleeps no more, it is in its read.
    ASSERT_TRUE(Eventually([&] {
        return stream->ThreadTid() != 0 && clock_.tickCount() - started >= r44::kStreamPollMs && clock_.sleepers() == 0;
    }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        stream->StopThread();
        stopped = true;
    });
    // The stop's own sleeps move the clock on past its bound for a callback.
    const std::uint32_t from = clock_.tickCount();
    EXPECT_TRUE(Eventually([&] { return stopped || clock_.tickCount() - from > r44::kStreamStopMs + 100; }, 60s));
    EXPECT_FALSE(stopped);
    held.unlock();
    stopper.join();
    EXPECT_FALSE(stream->ring.inCallback);
    const auto lines = log_.logMessages();
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("StreamThread did not end in time") != std::string::npos;
    }));
    // Joined, the thread holds the stream no more.
    std::weak_ptr<r44::EncodeStream> gone = stream;
    stream.reset();
    EXPECT_TRUE(gone.expired());
    r44::R44Drv_Close();
}

// R44_GetFramesStatistics' bit rate is the main video's bytes over the time
// they span: a source of 7,300-byte frames at 25 a second (1,460 kbit/s,
// with sound beside it) reads within a few per cent of that and of what a
// reader of the items counts (the payloads of a key-frame period over the
// Stamps of its key frames).
TEST_F(Encoder, BitRateIsWhatAReaderCounts) {
    auto k = knobs(1);
    sim::StreamSource source;
    for (int i = 0; i < 25; ++i) source.frames.push_back(r44test::Bytes(7300, static_cast<std::uint8_t>(i == 0 ? 0 : 2)));
    source.sound.assign(2200, 0x33);
    source.soundBytesPerFrame = 44;
    k.streams[0] = source;
    start(k);
    struct Video {
        bool key;
        std::uint32_t stamp, payload;
    };
    static std::mutex mutex;
    static std::vector<Video> videos;
    videos.clear();
    R44_RegisterStreamReadCallback([](int, void*) {
        static thread_local r44test::Bytes buffer(300000);
        unsigned length = static_cast<unsigned>(buffer.size()), type = 0;
        R44_ReadStreamData(0xABCD, buffer.data(), &length, &type);
        if (length == 0 || (type != r44::FRAME_I && type != r44::FRAME_P)) return;
        // The head's length (bits 36..49) and the Stamp (bits 104..135).
        auto bits = [&](std::size_t at, int n) {
            std::uint32_t v = 0;
            for (int i = 0; i < n; ++i, ++at) v = v << 1 | ((buffer[at / 8] >> (7 - at % 8)) & 1);
            return v;
        };
        std::lock_guard lock(mutex);
        videos.push_back({type == r44::FRAME_I, bits(104, 32), length - bits(36, 14)});
    }, nullptr);
    ASSERT_EQ(R44_StartVideoCapture(Handle(0)), 0);
    auto count = [&] {
        std::lock_guard lock(mutex);
        return videos.size();
    };
    ASSERT_TRUE(Eventually([&] { return count() >= 25 * 4; }));
    unsigned stats[5] = {};
    ASSERT_EQ(R44_GetFramesStatistics(Handle(0), stats), 0);
    ASSERT_TRUE(Eventually([&] { return count() >= 25 * 6; }));
    ASSERT_EQ(R44_StopVideoCapture(Handle(0)), 0);
    R44_RegisterStreamReadCallback(nullptr, nullptr);
    // What a reader counts for each whole key-frame period.
    std::vector<double> periods;
    {
        std::lock_guard lock(mutex);
        std::size_t last = videos.size();
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < videos.size(); ++i) {
            if (last < videos.size()) bytes += videos[i].payload;
            if (!videos[i].key) continue;
            if (last < videos.size() && videos[i].stamp > videos[last].stamp)
                periods.push_back(8.0 * static_cast<double>(bytes) / (videos[i].stamp - videos[last].stamp));
            last = i;
            bytes = 0;
        }
    }
    ASSERT_GE(periods.size(), 3u);
    for (double r : periods) EXPECT_NEAR(r, 1460, 1460 * 0.03);
    std::sort(periods.begin(), periods.end());
    EXPECT_NEAR(stats[4], periods[periods.size() / 2], 1460 * 0.03);
    EXPECT_NEAR(stats[4], 1460, 1460 * 0.03);
}

// A caller's planar 4:4:4 logo of random samples.
r44test::Bytes RandomLogo(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    r44test::Bytes picture(3 * static_cast<std::size_t>(width) * height);
    for (auto& b : picture) b = static_cast<std::uint8_t>(random());
    return picture;
}

// The three planes of the reference model for a logo cut to w x h.
r44test::Bytes ReferencePlanes(const r44test::TempFolder& folder, const r44test::Bytes& picture, int callerWidth,
                               int callerHeight, int w, int h) {
    const std::string file = folder.file("logo.yuv");
    r44test::WriteBytes(file, picture);
    return r44test::CommandOutput("/usr/bin/python3 '" + std::string(LOGO_PLANES_REFERENCE) + "' '" + file + "' " +
                                  std::to_string(callerWidth) + " " + std::to_string(callerHeight) + " " +
                                  std::to_string(w) + " " + std::to_string(h));
}

// The example: 203 x 100 at x 13 becomes 200 x 45 at x 8 (9,216 / 203 rows,
// the width then rounded down); the DSP receives plane 0 of the cut logo,
// read with the caller's row length, after the handshake in pieces.
TEST_F(Encoder, LogoIsCutKeyedAndUploaded) {
    auto k = knobs(1);
    k.boardInfo = {sim::BoardInfo{4, 0x44004000}};  // plane mode 1: plane 0 only
    start(k);
    const auto picture = RandomLogo(203, 100, 1);
    EXPECT_EQ(R44_SetLogoDisplayMode(Handle(1), 0x00FF00, 5, 0), 0);  // translucent 5 -> 1
    EXPECT_EQ(R44_SetLogo(Handle(1), 13, 5, 203, 100, const_cast<unsigned char*>(picture.data())), 0);
    const std::uint32_t c1 = 1u << 24;
    // Green: Y 16 + 129, U 128 - 74, V 128 - 94.
    const std::uint32_t key = 145u << 16 | 54u << 8 | 34u;
    const std::uint32_t size = 200 * 45 * 2;
    auto got = Commands(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Cmd(0, 0x41 | c1, 8 | 5 << 16, 200 | 45 << 16, key, 1 | size << 16));
    EXPECT_EQ(got[1], Cmd(0, 0x42 | c1, 1, 0));
    const auto want = ReferencePlanes(log_, picture, 203, 100, 200, 45);
    ASSERT_GE(want.size(), size);
    EXPECT_EQ(board_->dsp(0).logoPlane(1, 0, 0), r44test::Bytes(want.begin(), want.begin() + size));
    // Five pieces of at most 4,096 bytes, each answered.
    EXPECT_EQ(board_->grep("event R44Message").size(), 5u);

    struct Case {
        const char* name;
        int x, y, width, height, error;
    };
    const Case outside[] = {{"right edge", 160, 0, 200, 10, 4}, {"bottom edge", 0, 280, 16, 10, 4}};
    for (const auto& c : outside) {
        SCOPED_TRACE(c.name);
        int dspError = 0, error = 0;
        EXPECT_EQ(R44_SetLogo(Handle(1), c.x, c.y, c.width, c.height, const_cast<unsigned char*>(picture.data())), 1);
        R44_GetLastErrorNum(0, &dspError, &error);
        EXPECT_EQ(error, c.error);
    }
    // A width that rounds to nothing fails with a log line.
    EXPECT_EQ(R44_SetLogo(Handle(1), 0, 0, 5, 5, const_cast<unsigned char*>(picture.data())), 1);
    EXPECT_EQ(log_.lastLogMessage(), "SetLogo Error, Channel=2");
    EXPECT_EQ(R44_SetLogo(Handle(1), 0, 0, 16, 16, nullptr), 1);
    EXPECT_EQ(R44_SetLogoEx(Handle(1), 0, 0, 16, 16, const_cast<unsigned char*>(picture.data()), 4), 1);

    // R44_SetLogoEx loads logo 2 and leaves it off; R44_StopLogo turns logo 0 off.
    board_->clearLog();
    EXPECT_EQ(R44_SetLogoEx(Handle(1), 0, 0, 16, 16, const_cast<unsigned char*>(picture.data()), 2), 0);
    EXPECT_EQ(R44_StopLogo(Handle(1)), 0);
    got = Commands(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].substr(0, 22), Cmd(0, 0x41 | c1).substr(0, 22));
    EXPECT_EQ(got[1], Cmd(0, 0x42 | c1, 0, 2));
    EXPECT_EQ(got[2], Cmd(0, 0x42 | c1, 0, 0));
}

// All three planes of a logo wider than the picture against the model: the
// cut keeps the caller's rows (the picture is not sheared).
TEST_F(Encoder, LogoPlanesMatchTheModel) {
    manual(knobs(1));
    r44::CDspManager m;
    ASSERT_EQ(m.InitAllDsps(), 1);
    const auto picture = RandomLogo(400, 30, 2);
    {
        auto ref = m.LookupChannelObject(0, r44::ObjectKind::Encode);
        ASSERT_TRUE(ref);
        auto& encoder = *ref.as<r44::CEncodeChannel>();
        // 352 wide at most; 352 x 30 is above 9,216 pixels: 26 rows.
        ASSERT_EQ(encoder.SetLogo(0, 0, 400, 30, picture.data(), 3, 7), 1);
        EXPECT_EQ(encoder.logo.width, 352);
        EXPECT_EQ(encoder.logo.height, 26);
    }
    const auto want = ReferencePlanes(log_, picture, 400, 30, 352, 26);
    const std::size_t n = 352 * 26;
    ASSERT_EQ(want.size(), 16 * n);
    EXPECT_EQ(board_->dsp(0).logoPlane(0, 3, 0), r44test::Bytes(want.begin(), want.begin() + 2 * n));
    EXPECT_EQ(board_->dsp(0).logoPlane(0, 3, 1), r44test::Bytes(want.begin() + 2 * n, want.begin() + 8 * n));
    EXPECT_EQ(board_->dsp(0).logoPlane(0, 3, 2), r44test::Bytes(want.begin() + 8 * n, want.end()));
    EXPECT_TRUE(board_->grep("bad size").empty());
    m.DeInitAllDsps();
}

// A DSP that stops answering mid-upload: the bounded waits end, the call
// fails with its log line.
TEST_F(Encoder, LogoHandshakeWithoutAnswers) {
    auto k = knobs(1);
    k.boardInfo = {sim::BoardInfo{4, 0x44004000}};
    k.logoAnswers = 2;  // the first piece is answered, the second is not
    start(k);
    const auto picture = RandomLogo(200, 40, 3);
    EXPECT_EQ(R44_SetLogo(Handle(0), 0, 0, 200, 40, const_cast<unsigned char*>(picture.data())), 1);
    EXPECT_EQ(log_.lastLogMessage(), "SetLogo Error, Channel=1");
    EXPECT_TRUE(board_->dsp(0).logoPlane(0, 0, 0).empty());
}

// The mosaic rules as a table of rectangles and the words the DSP gets.
TEST_F(Encoder, MosaicRules) {
    auto k = knobs(2);
    k.boardTypes = {0x352, 0x704};
    k.boardInfo = {sim::BoardInfo{4}, sim::BoardInfo{2}};
    start(k);
    struct Case {
        const char* name;
        int channel, on, left, top, right, bottom, result;
        int dsp;
        std::uint32_t l, t, r, b;
    };
    const Case cases[] = {
        {"200 wide becomes 128", 0, 1, 10, 20, 210, 60, 0, 0, 8, 20, 136, 60},
        {"width rounded down to 8", 0, 1, 16, 0, 37, 10, 0, 0, 16, 0, 32, 10},
        {"no height: 128 rows", 0, 1, 0, 100, 64, 100, 0, 0, 0, 100, 64, 228},
        {"cut at the picture's edge", 0, 0, 300, 250, 352, 288, 0, 0, 296, 250, 352, 288},
        {"right beyond the picture", 0, 1, 0, 0, 353, 10, 1, -1, 0, 0, 0, 0},
        {"D1: doubled", 4, 1, 10, 10, 50, 40, 0, 1, 16, 20, 96, 80},
        {"D1: a doubled width above 128", 4, 1, 0, 0, 100, 30, 0, 1, 0, 0, 128, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board_->clearLog();
        EXPECT_EQ(R44_SetMosaic(Handle(c.channel), c.on, c.left, c.top, c.right, c.bottom), c.result);
        if (c.dsp < 0) {
            int dspError = 0, error = 0;
            R44_GetLastErrorNum(0, &dspError, &error);
            EXPECT_EQ(error, 4);
            continue;
        }
        auto got = Commands(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], Cmd(c.dsp, 0x46 | static_cast<std::uint32_t>(c.channel % 4) << 24,
                              static_cast<std::uint32_t>(c.on), c.l | c.t << 16, c.r | c.b << 16));
    }
}

// ffmpeg's packing of a planar 4:2:2 picture into UYVY.
r44test::Bytes FfmpegUyvy(const r44test::TempFolder& folder, const r44test::Bytes& planar, int width, int height) {
    const std::string file = folder.file("grab.yuv");
    r44test::WriteBytes(file, planar);
    return r44test::CommandOutput("ffmpeg -v error -f rawvideo -pix_fmt yuv422p -s " + std::to_string(width) + "x" +
                                  std::to_string(height) + " -i '" + file +
                                  "' -f rawvideo -pix_fmt uyvy422 -");
}

// Every second row of a planar 4:2:2 picture.
r44test::Bytes Field(const std::uint8_t* planar, int width, int lines) {
    r44test::Bytes out;
    const std::uint8_t* planes[3] = {planar, planar + width * lines, planar + width * lines + width / 2 * lines};
    const int widths[3] = {width, width / 2, width / 2};
    for (int p = 0; p < 3; ++p)
        for (int r = 0; r < lines; r += 2) out.insert(out.end(), planes[p] + r * widths[p], planes[p] + (r + 1) * widths[p]);
    return out;
}

// The grab by picture format against ffmpeg's packing of the DSP's picture;
// the planar layout gives the DSP's picture back.
TEST_F(Encoder, GrabsByPictureFormat) {
    auto k = knobs(4);
    start(k);
    const int formats[4] = {0, 3, 2, 1};
    for (int d = 0; d < 4; ++d) EXPECT_EQ(R44_SetEncoderPictureFormat(Handle(4 * d), formats[d]), 0);
    r44test::Bytes buffer(1408 * 576);
    struct Case {
        int format, width, height;
    };
    const Case cases[] = {{0, 352, 288}, {3, 704, 576}, {2, 704, 288}, {1, 0, 0}};
    for (int d = 0; d < 4; ++d) {
        const Case& c = cases[d];
        SCOPED_TRACE(c.format);
        int size = -1;
        ASSERT_EQ(R44_GetOriginalImage(Handle(4 * d), buffer.data(), &size, 1), 0);
        EXPECT_EQ(size, 2 * c.width * c.height);
        if (c.width == 0) continue;
        const std::uint8_t* area = board_->dsp(d).streamMemory.data() + sim::Dsp::kGrabArea;
        r44test::Bytes planar;
        if (c.format == 2)
            planar = Field(area, 704, 576);
        else
            planar.assign(area, area + 2 * c.width * c.height);
        const auto want = FfmpegUyvy(log_, planar, c.width, c.height);
        ASSERT_EQ(want.size(), static_cast<std::size_t>(size));
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buffer.begin()));
        ASSERT_EQ(R44_GetOriginalImage(Handle(4 * d), buffer.data(), &size, 0), 0);
        EXPECT_TRUE(std::equal(planar.begin(), planar.end(), buffer.begin()));
    }
}

// Time-outs on the test clock: no answer fails with the log line; a late
// answer to a timed-out grab, once it has reached the channel, is not taken
// for the next one.
TEST_F(Encoder, GrabTimeOuts) {
    auto k = knobs(1);
    k.pictureDelayMs = 150;
    manual(k);
    r44::CDspManager m;
    ASSERT_EQ(m.InitAllDsps(), 1);
    {
        auto ref = m.LookupChannelObject(2, r44::ObjectKind::Encode);
        ASSERT_TRUE(ref);
        auto& e = *ref.as<r44::CEncodeChannel>();
        r44::CPreviewChannel* preview = ref.dsp()->channels[ref.localChannel()]->preview.get();
        r44test::Bytes buffer(1408 * 576);
        int size = -1;
        EXPECT_EQ(e.GetPicture(buffer.data(), &size, 1, preview), 0);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(log_.lastLogMessage(), "wait tmmanSendMsg GET_PICTURE timeout, channel=3");
        ASSERT_TRUE(Eventually([&] { return e.pictureReadyCount == 1; }));
        {
            std::lock_guard lock(board_->knobMutex);
            board_->knobs().pictureNoAnswer = true;
        }
        EXPECT_EQ(e.GetPicture(buffer.data(), &size, 1, preview), 0);
        EXPECT_EQ(e.GetPictureEx(buffer.data(), &size, 1, preview), 0);
        {
            std::lock_guard lock(board_->knobMutex);
            board_->knobs().pictureNoAnswer = false;
            board_->knobs().pictureDelayMs = 0;
        }
        EXPECT_EQ(e.GetPicture(buffer.data(), &size, 1, preview), 1);
        EXPECT_EQ(size, 352 * 576);
    }
    m.DeInitAllDsps();
}

// One grab per DSP: a second grab of the same DSP fails at once (the clock
// stands still meanwhile, so the first is surely still waiting).
TEST_F(Encoder, OneGrabPerDsp) {
    auto k = knobs(2);
    k.pictureNoAnswer = true;
    start(k);
    r44test::Bytes first(1408 * 576), second(1408 * 576);
    int size1 = -1, size2 = -1;
    std::thread grab([&] { EXPECT_EQ(R44_GetOriginalImage(Handle(0), first.data(), &size1, 1), 1); });
    ASSERT_TRUE(Eventually([&] { return !board_->grep("grab ch0").empty(); }));
    paused_ = true;
    EXPECT_EQ(R44_GetOriginalImage(Handle(1), second.data(), &size2, 1), 1);
    EXPECT_EQ(R44_GetOriginalImageEx(Handle(1), second.data(), &size2, 1), 1);
    paused_ = false;
    grab.join();
    EXPECT_EQ(board_->grep("grab ch1").size(), 0u);
    EXPECT_EQ(log_.lastLogMessage(), "wait tmmanSendMsg GET_PICTURE timeout, channel=1");
    // Free again once the first grab has ended.
    {
        std::lock_guard lock(board_->knobMutex);
        board_->knobs().pictureNoAnswer = false;
    }
    EXPECT_EQ(R44_GetOriginalImage(Handle(1), second.data(), &size2, 1), 0);
    EXPECT_EQ(size2, 352 * 576);
}

// The full picture: the middle 704 columns of the DSP's 720-wide frame,
// with the preview's mosaic drawn in.
TEST_F(Encoder, FullPictureGrab) {
    start(knobs(1));
    r44test::Bytes buffer(1408 * 576);
    int size = -1;
    ASSERT_EQ(R44_GetOriginalImageEx(Handle(0), buffer.data(), &size, 0), 0);
    ASSERT_EQ(size, 1408 * 576);
    const std::uint8_t* area = board_->dsp(0).streamMemory.data() + sim::Dsp::kGrabArea;
    for (int r : {0, 1, 300, 575}) {
        SCOPED_TRACE(r);
        EXPECT_TRUE(std::equal(buffer.begin() + r * 704, buffer.begin() + r * 704 + 704, area + r * 720 + 8));
        const std::uint8_t* u = area + 720 * 576 + r * 360 + 4;
        EXPECT_TRUE(std::equal(buffer.begin() + 704 * 576 + r * 352, buffer.begin() + 704 * 576 + r * 352 + 352, u));
    }
    // A mosaic of 64 x 32 CIF pixels at 16, 8: 128 x 64 at 32, 16 in the
    // full picture, each 16 x 16 block its first pixel pair repeated.
    ASSERT_EQ(R44_SetMosaic(Handle(0), 1, 16, 8, 80, 40), 0);
    ASSERT_EQ(R44_GetOriginalImageEx(Handle(0), buffer.data(), &size, 1), 0);
    const auto pair = [&](int x, int y) {
        const std::size_t at = static_cast<std::size_t>(y) * 1408 + 2 * static_cast<std::size_t>(x);
        return r44test::Bytes(buffer.begin() + at, buffer.begin() + at + 4);
    };
    int uniform = 0;
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 8; ++bx) {
            const int x0 = 32 + 16 * bx, y0 = 16 + 16 * by;
            bool same = true;
            for (int yy = y0; yy < y0 + 16; ++yy)
                for (int xx = x0; xx < x0 + 16; xx += 2) same = same && pair(xx, yy) == pair(x0, y0);
            uniform += same;
        }
    // Outside it the picture is the DSP's own.
    EXPECT_NE(pair(32 + 128, 16), pair(32 + 128 + 2, 16));
    EXPECT_EQ(uniform, 32);
}

// The video-lost picture in the full grab: drawn (against a numpy model)
// only over a dark picture of a channel whose input is lost while the
// video-lost drawing is on.
TEST_F(Encoder, FullGrabDrawsTheVideoLostPicture) {
    struct Case {
        const char* name;
        std::uint8_t luma;
        bool lost;
        int mode;
        bool drawn;
    };
    const Case cases[] = {
        {"dark, input lost", 20, true, 1, true},
        {"dark, input lost, picture 2", 96, true, 2, true},
        {"dark, input present", 20, false, 1, false},
        {"bright, input lost", 97, true, 1, false},
        {"dark, input lost, drawing off", 20, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto k = knobs(1);
        // 720 x 576 planar 4:2:2 of one colour.
        k.grabPicture.assign(720 * 576, c.luma);
        k.grabPicture.resize(720 * 576 * 2, 128);
        k.videoLost = {c.lost ? 1u : 0u};
        start(std::move(k));
        ASSERT_EQ(R44_SetVideoLostMode(c.mode), 0);
        // The status the flag is read from has been written.
        ASSERT_TRUE(Eventually([&] { return (board_->dsp(0).word(0x3E20) & 0xFFFFFF) > 2; }));
        EXPECT_EQ(R44_GetVideoSignal(Handle(0)), c.lost ? 1 : 0);
        r44test::Bytes buffer(1408 * 576);
        int size = 0;
        ASSERT_EQ(R44_GetOriginalImageEx(Handle(0), buffer.data(), &size, 1), 0);
        ASSERT_EQ(size, 1408 * 576);
        r44test::Bytes want;
        if (c.drawn) {
            const auto& p = r44::GetBuiltinPicture(c.mode == 1 ? r44::Builtin::VideoLost1 : r44::Builtin::VideoLost2);
            const std::string file = log_.file("lost.yuv");
            r44test::WriteBytes(file, p.planes);
            want = r44test::CommandOutput("/usr/bin/python3 '" + std::string(VIDEO_LOST_REFERENCE) + "' '" + file +
                                          "' 576 256 " + std::to_string(c.luma) + " 128 128");
        } else {
            for (int i = 0; i < 352 * 576; ++i) want.insert(want.end(), {128, c.luma, 128, c.luma});
        }
        ASSERT_EQ(want.size(), buffer.size());
        EXPECT_TRUE(buffer == want);
        // Drawn: the picture shows through its key, but not everywhere.
        int changed = 0;
        for (std::size_t i = 1; i < buffer.size(); i += 2) changed += buffer[i] != c.luma;
        EXPECT_EQ(changed > 1000, c.drawn) << changed;
        R44_SetVideoLostMode(0);
        R44_DeInitDSPs();
        platform::devices::unregisterProvider(board_);
        board_.reset();
    }
}

// A reset replay while capturing with the sub stream, a logo, a mosaic and
// the OSD: the encoder's settings go to the new DSP in their order, before
// the video-lost mode and the capture restart.
TEST_F(Encoder, ReplayPutsTheEncoderSettingsBack) {
    auto k = knobs(1);
    k.boardInfo = {sim::BoardInfo{4, 0x44004000}};  // logo plane mode 1
    manual(k);
    r44::CDspManager m;
    ASSERT_EQ(m.InitAllDsps(), 1);
    const auto picture = RandomLogo(64, 32, 4);
    {
        auto ref = m.LookupChannelObject(1, r44::ObjectKind::Encode);
        ASSERT_TRUE(ref);
        auto& e = *ref.as<r44::CEncodeChannel>();
        e.SetEncodePara(1 | 12 << 8 | 2 << 16, 9, 512000, 50, 0);
        e.SetStreamType(5);
        e.SetLogoDisplayMode(0xFF00FF, 0);
        ASSERT_EQ(e.SetLogo(16, 8, 64, 32, picture.data(), 0, 1), 1);
        e.EnableLogo(1, 0);
        e.SetMosaic(1, 0, 0, 32, 16);
        e.SetTimeOsd(true);
        e.stream->ring.notifyThreshold = 9;
        r44::StartVideoCapture(e);
        r44::SubStreamSwitch() = 1;
        e.SetEncodePara(0 | 5 << 8 | 1 << 16, 6, 64000, 25, 0);
        r44::StartVideoCapture(e);
        r44::SubStreamSwitch() = 0;
        // Motion detection with two rectangles and grade 1 every 7 frames.
        auto motion = m.LookupChannelObject(1, r44::ObjectKind::Motion);
        ASSERT_TRUE(motion);
        auto& md = *motion.as<r44::CMotionDetect>();
        const r44::MotionRect rects[] = {{16, 16, 40, 48}, {100, 0, 120, 20}};
        ASSERT_TRUE(md.settings.Setup(rects, 2));
        md.grade = 1;
        md.interval = 7;
        md.running = true;
    }
    ASSERT_TRUE(Eventually([&] { return board_->grep("cmd 41000023 00000000").size() == 1; }));
    board_->clearLog();
    ASSERT_EQ(m.ResetAndRestoreDsp(0, true), 1);
    ASSERT_TRUE(Eventually([&] { return board_->grep(" init").size() == 1; }));
    std::vector<std::string> got;
    for (auto& line : board_->grep(" cmd "))
        if (line.find(" cmd 01") != std::string::npos || line.find(" cmd 41") != std::string::npos ||
            line.find(" cmd 00000002") != std::string::npos)
            got.push_back(line);
    const std::uint32_t c1 = 1u << 24, sub = 0x40000000;
    const std::uint32_t plane = 64 * 32 * 2;
    // Magenta: Y 16 + 65 + 25, U 128 + 112 - 38, V 128 + 112 - 18.
    const std::uint32_t key = 106u << 16 | 202u << 8 | 222u;
    const std::vector<std::string> want = {
        Cmd(0, 0x65 | c1, 0),
        // The video input: parameters, night filter, clip, sharpness.
        Cmd(0, 0x11 | c1, 0, 0, 0, 0),
        Cmd(0, 0x5B | c1, 0),
        Cmd(0, 0x18 | c1, 15, 4),
        Cmd(0, 0x1A | c1, 0),
        Cmd(0, 0x1E | c1, 1 | 12 << 8 | 2 << 16, 9, 512, 50),
        Cmd(0, 0x24 | c1, 5),
        Cmd(0, 0x41 | c1, 16 | 8 << 16, 64 | 32 << 16, key, 0 | plane << 16),
        Cmd(0, 0x42 | c1, 1, 0),
        Cmd(0, 0x46 | c1, 1, 0, 32 | 16 << 16),
        Cmd(0, 0x33 | c1, 7, 12),
        Cmd(0, 0x34 | c1),
        Cmd(0, 0x56 | c1, r44::Library().videoLostMode),
        Cmd(0, 0x1F | c1),
        Cmd(0, 0x23 | c1),
        Cmd(0, 0x1E | c1 | sub, 0 | 5 << 8 | 1 << 16, 6, 64, 25),
        Cmd(0, 0x2B | c1 | sub),
        Cmd(0, 0x23 | c1 | sub),
        Cmd(0, 0x02),
    };
    EXPECT_EQ(got, want);
    // The logo plane reached the new DSP whole.
    EXPECT_EQ(board_->dsp(0).logoPlane(1, 0, 0).size(), plane);
    {
        auto ref = m.LookupChannelObject(1, r44::ObjectKind::Encode);
        EXPECT_TRUE(ref.as<r44::CEncodeChannel>()->timeOsd);
        EXPECT_TRUE(ref.as<r44::CEncodeChannel>()->stream->ring.osdOn);
        EXPECT_EQ(ref.as<r44::CEncodeChannel>()->streamType, 5);
        EXPECT_EQ(ref.as<r44::CEncodeChannel>()->stream->ring.notifyThreshold, 9);
        // The new motion object keeps the rectangles (blocks) and precision.
        auto motion = m.LookupChannelObject(1, r44::ObjectKind::Motion);
        auto& md = *motion.as<r44::CMotionDetect>();
        EXPECT_TRUE(md.running);
        EXPECT_EQ(md.grade, 1);
        EXPECT_EQ(md.interval, 7);
        const auto blocks = md.settings.Blocks();
        ASSERT_EQ(blocks.size(), 2u);
        EXPECT_EQ(std::vector<int>({blocks[0].left, blocks[0].top, blocks[0].right, blocks[0].bottom}),
                  std::vector<int>({1, 1, 3, 3}));
        EXPECT_EQ(std::vector<int>({blocks[1].left, blocks[1].top, blocks[1].right, blocks[1].bottom}),
                  std::vector<int>({6, 0, 8, 2}));
    }
    m.DeInitAllDsps();
}

// OSD lines with CP936 characters and time fields: the CIF set in CIF
// coordinates with small cells, the D1 set doubled with large cells; a line
// at x 700 keeps no cell; the grab draws the CIF set into its picture.
TEST_F(Encoder, OsdLinesAndTheGrab) {
    manual(knobs(1));
    r44::CDspManager m;
    ASSERT_EQ(m.InitAllDsps(), 1);
    {
        auto ref = m.LookupChannelObject(0, r44::ObjectKind::Encode);
        ASSERT_TRUE(ref);
        auto& encoder = *ref.as<r44::CEncodeChannel>();
        auto& preview = *ref.dsp()->channels[0]->preview;
        const std::uint16_t line0[] = {16, 20, 0xD6D0, 0xCEC4, 'A', 1, 0};  // two CP936 characters, the year
        const std::uint16_t line1[] = {700, 600, 'B', 0};
        const std::uint16_t line2[] = {400, 300, 0x143, 0};  // a code's low byte: 'C'
        const std::uint16_t* lines[] = {line0, line1, line2};
        const std::uint16_t* withNull[] = {line0, nullptr};
        EXPECT_EQ(preview.SetOsdLines(0xFF, 0, 1, 2, withNull, false), 0);
        ASSERT_EQ(preview.SetOsdLines(0xFF, 0, 1, 3, lines, false), 1);
        EXPECT_TRUE(preview.osdOn);
        struct Want {
            int set, line, x, y, width;
            std::vector<std::uint16_t> codes;
        };
        const Want wants[] = {
            {0, 0, 16, 20, 8 * 4 + 8 + 4 * 8, {132, 'A', 1, 2, 3, 4}},
            {1, 0, 32, 40, 16 * 4 + 16 + 4 * 16, {132, 'A', 1, 2, 3, 4}},
            {0, 1, 336, 0, 0, {}},
            {1, 1, 672, 0, 0, {}},
            {0, 2, 336, 272, 8, {'C'}},
            {1, 2, 672, 544, 16, {'C'}},
        };
        for (const auto& w : wants) {
            SCOPED_TRACE(std::to_string(w.set) + " " + std::to_string(w.line));
            const r44::OsdLineRecord& r = (w.set ? preview.osdD1 : preview.osdCif)[w.line];
            EXPECT_EQ(r.x, w.x);
            EXPECT_EQ(r.y, w.y);
            EXPECT_EQ(r.lineWidth, w.width);
            EXPECT_EQ(r.cellWidth, w.set ? 16 : 8);
            std::vector<std::uint16_t> codes;
            for (int i = 0; r.codes[i]; ++i) codes.push_back(r.codes[i]);
            EXPECT_EQ(codes, w.codes);
            EXPECT_EQ(r.backgroundMode, 1);
        }
        // The run's glyphs are the font's drawing of the two characters.
        std::uint8_t run[2 * 2 * 16 * 32 / 8] = {};
        const std::uint16_t pair[] = {0xD6D0, 0xCEC4};
        ASSERT_EQ(r44::RenderOsdGlyphRun(pair, 2, run, 8, 16), 1);
        EXPECT_EQ(preview.osdCif[0].bitmapBytes, 64);
        EXPECT_TRUE(std::equal(run, run + 64, preview.osdCif[0].bitmap));
        EXPECT_TRUE(std::any_of(run, run + 64, [](std::uint8_t b) { return b != 0; }));

        r44test::Bytes plain(352 * 576), drawn(352 * 576);
        int size = 0;
        ASSERT_EQ(encoder.GetPicture(plain.data(), &size, 1, &preview), 1) << ::testing::PrintToString(log_.logMessages()) << ::testing::PrintToString(board_->grep("grab"));
        encoder.SetOsdLineCount(3, false);
        encoder.SetTimeOsd(true);
        ASSERT_EQ(encoder.GetPicture(drawn.data(), &size, 1, &preview), 1);
        // Only the lines' boxes changed: rows 20..35 from x 16, and the last line.
        int changedInside = 0, changedOutside = 0;
        for (int y = 0; y < 288; ++y)
            for (int x = 0; x < 352; ++x) {
                const std::size_t at = static_cast<std::size_t>(y) * 704 + 2 * static_cast<std::size_t>(x) + 1;
                const bool inside = (y >= 20 && y < 36 && x >= 16 && x < 88) || (y >= 272 && x >= 336 && x < 344);
                if (plain[at] != drawn[at]) ++(inside ? changedInside : changedOutside);
            }
        EXPECT_GT(changedInside, 100);
        EXPECT_EQ(changedOutside, 0);
    }
    m.DeInitAllDsps();
}

}  // namespace
