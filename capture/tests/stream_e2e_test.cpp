// End to end through the exports: the simulated board plays a fixture's
// frame list (with its speech and motion packs) into a channel's ring; the
// caller reads every item, in callback mode or on posted messages, and gets
// each frame once, in order, behind heads that the independent Python reader
// of the output form accepts.
#include "helpers.h"
#include "common/library_state.h"
#include "mpeg4tool/g729pack.h"
#include "platform/sound.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "r26dec.h"
#include "r4400.h"
#include "sim_capture.h"
#include "channel/stream_ring.h"

#include <gtest/gtest.h>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace sim = sim::capture;
using namespace std::chrono_literals;
using r44test::Bytes;

const char* const kVariants[] = {"DspProgram352", "DspProgram704", "DspProgram1352", "DspProgramF704"};
constexpr unsigned kHandle0 = 0xABCD;
// Bit of the Stamp in a video head: after the tag, marks, head length, type,
// extension flag (56 bits) and the 48 bits of the time.
constexpr std::size_t kStampBit = 104;

std::vector<Bytes> ReadFrameList(const std::string& path) {
    const Bytes all = r44test::ReadBytes(path);
    std::vector<Bytes> frames;
    for (std::size_t p = 0; p + 4 <= all.size();) {
        const std::uint32_t n = all[p] | all[p + 1] << 8 | all[p + 2] << 16 | static_cast<std::uint32_t>(all[p + 3]) << 24;
        p += 4;
        if (p + n > all.size()) break;
        frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(p), all.begin() + static_cast<std::ptrdiff_t>(p + n));
        p += n;
    }
    return frames;
}

struct Item {
    std::uint32_t type;
    Bytes bytes;
};

struct Collector {
    std::mutex mutex;
    std::vector<Item> items;
    unsigned handle = kHandle0;
    // Reads one item; whether there was one.
    bool ReadOne() {
        static thread_local Bytes buffer(300000);
        unsigned length = static_cast<unsigned>(buffer.size()), type = 0;
        EXPECT_EQ(R44_ReadStreamData(handle, buffer.data(), &length, &type), 0);
        if (length == 0) return false;
        std::lock_guard lock(mutex);
        items.push_back({type, Bytes(buffer.begin(), buffer.begin() + length)});
        return true;
    }
    std::size_t Videos() {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& it : items) n += (it.type & 0xFFFF) == r44::FRAME_I || (it.type & 0xFFFF) == r44::FRAME_P;
        return n;
    }
};

std::uint32_t Bits(const Bytes& b, std::size_t pos, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) v = v << 1 | ((b[pos / 8] >> (7 - pos % 8)) & 1);
    return v;
}

// Pictures the playback library decodes (post filter off).
std::mutex gPicturesMutex;
std::vector<Bytes> gPictures;
void OnPicture(std::int32_t, const std::uint8_t* data, std::int32_t, const DecFrameInfo* info, std::int32_t,
               std::int32_t) {
    if (info->Type != R26_FORMAT_PLANAR420) return;
    const std::size_t n = static_cast<std::size_t>(info->Width) * static_cast<std::size_t>(info->Height);
    std::lock_guard lock(gPicturesMutex);
    gPictures.emplace_back(data, data + n * 3 / 2);
}

class StreamEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("DVR_IPC_DIR", log_.file("ipc").c_str(), 1);
        platform::registry::install(platform::registry::Registry::inMemory());
        platform::clock::install(&clock_);
        // The test clock runs at five times real time.
        ticker_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(200us);
                clock_.advance(1);
            }
        });
    }
    void TearDown() override {
        R44_DeInitDSPs();
        // The exports register only on a started library: the next test
        // starts with none registered.
        r44::SetStreamReadCallback(nullptr, nullptr);
        r44::SetStreamNotifyWindow(0, 0);
        if (board_) platform::devices::unregisterProvider(board_);
        board_.reset();
        ticker_ = {};
        platform::clock::install(nullptr);
        platform::registry::reset();
        R44_SetDefaultVideoStandard(2);
        unsetenv("DVR_IPC_DIR");
    }
    void Boot(int dsps, std::uint32_t type, int standard, sim::StreamSource source) {
        sim::Knobs k;
        k.dspCount = dsps;
        k.heartbeatMs = 0;
        k.boardTypes.assign(static_cast<std::size_t>(dsps), type);
        k.streamMemoryBytes = 0x800000;
        for (auto v : kVariants) k.images.push_back(r44test::ReadBytes(std::string(DSP_IMAGES_DIR) + "/" + v + ".out"));
        k.streams[0] = std::move(source);
        board_ = std::make_shared<sim::Board>(std::move(k));
        platform::devices::registerProvider(board_);
        ASSERT_EQ(R44_SetDefaultVideoStandard(standard), 0);
        ASSERT_EQ(R44_InitDSPs(), dsps);
    }

    // Every item against the source: the SystemHeader first, each frame once
    // and in order with its running FrameNum, the sound bytes in order, the
    // motion values; then the Python reader on all of them.
    void Check(const std::vector<Item>& items, const sim::StreamSource& source, std::uint32_t width,
               std::uint32_t height) {
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items[0].type, r44::FRAME_SYSTEM_HEADER);
        std::size_t video = 0, soundAt = 0, motions = 0;
        std::uint32_t lastStamp = 0;
        for (std::size_t i = 1; i < items.size(); ++i) {
            const Item& it = items[i];
            if (it.type == r44::FRAME_AUDIO) {
                const Bytes payload(it.bytes.begin() + 12, it.bytes.end());
                ASSERT_EQ(payload.size(), source.soundBytesPerFrame) << i;
                for (std::size_t b = 0; b < payload.size(); ++b, ++soundAt)
                    ASSERT_EQ(payload[b], source.sound[soundAt % source.sound.size()]) << "sound byte " << soundAt;
                continue;
            }
            if (it.type == r44::FRAME_MOTION) {
                ++motions;
                for (std::size_t b = 0; b < 22u * (height / 16 / (width > 352 ? 2 : 1)) && b < source.motion.size() / 4; ++b)
                    ASSERT_EQ(it.bytes[16 + 2 * b], r44::MotionValue(&source.motion[4 * b])) << b;
                continue;
            }
            ASSERT_TRUE(it.type == r44::FRAME_I || it.type == r44::FRAME_P) << it.type;
            const std::uint32_t headLength = Bits(it.bytes, 36, 14);
            const Bytes& expect = source.frames[video % source.frames.size()];
            ASSERT_EQ(it.bytes.size(), headLength + expect.size()) << "frame " << video;
            ASSERT_TRUE(std::equal(expect.begin(), expect.end(), it.bytes.begin() + headLength)) << "frame " << video;
            EXPECT_EQ(it.type, (expect[0] & 2) ? r44::FRAME_P : r44::FRAME_I);
            EXPECT_EQ(Bits(it.bytes, kStampBit + 32, 32), video + 1) << "FrameNum";
            const std::uint32_t stamp = Bits(it.bytes, kStampBit, 32);
            EXPECT_GE(stamp, lastStamp);
            lastStamp = stamp;
            EXPECT_EQ(Bits(it.bytes, kStampBit + 64, 8) * 16, width);
            EXPECT_EQ(Bits(it.bytes, kStampBit + 72, 8) * 16, height);
            ++video;
        }
        EXPECT_GT(video, source.frames.size());
        if (!source.motion.empty()) {
            EXPECT_GT(motions, 0u);
        }
        ReaderAccepts(items, "items.bin");
    }

    // Dumps the items (u32 type, u32 length, bytes) and has the independent
    // reader of the output form check every one.
    void ReaderAccepts(const std::vector<Item>& items, const std::string& name) {
        const std::string path = Dump(items, name);
        const auto bytes = r44test::CommandOutput(std::string("python3 ") + R44_OUTPUT_READER + " " + path + " >/dev/null; echo status=$?");
        const std::string result(bytes.begin(), bytes.end());
        EXPECT_NE(result.find("status=0"), std::string::npos) << result;
    }

    // The items converted into a recording (the recording server's work),
    // played through the playback library: every picture equals ffmpeg's
    // decode of its frame, in order, none lost or repeated.
    void PlayConverted(const std::string& reference, std::size_t width, std::size_t height) {
        std::string recording;
        ASSERT_NO_FATAL_FAILURE(Convert("items.bin", "converted.MPG", recording));
        {
            std::lock_guard lock(gPicturesMutex);
            gPictures.clear();
        }
        platform::window::ScopedMemoryWindow win;
        constexpr std::uint32_t kFileEnd = 0x503;
        ASSERT_EQ(R26_OpenFile(0, recording.c_str()), 1);
        R26_SetEndlessStream(0, 0);
        R26_SetFileEndMsg(0, win.handle(), kFileEnd);
        R26_SetDecCallBack(0, OnPicture, 1);
        R26_SetPicQuality(0, 0);
        ASSERT_EQ(R26_Play(0, win.handle()), 1);
        const bool ended = win.window().waitFor(kFileEnd, 120000).has_value();
        R26_CloseFile(0);
        R26_SetDecCallBack(0, nullptr, 0);
        ASSERT_TRUE(ended);
        ExpectPictures(reference, width, height);
    }

    // The decoded pictures so far against ffmpeg's decode of the fixture's
    // frames: each equals its frame, in order, from the first on.
    void ExpectPictures(const std::string& reference, std::size_t width, std::size_t height) {
        const Bytes ref = r44test::ReadBytes(std::string(FIXTURE_DIR) + "/" + reference + ".yuv");
        const std::size_t frameBytes = width * height * 3 / 2;
        ASSERT_GT(ref.size(), 0u);
        const std::size_t frames = ref.size() / frameBytes;
        std::lock_guard lock(gPicturesMutex);
        ASSERT_GT(gPictures.size(), frames);
        for (std::size_t i = 0; i < gPictures.size(); ++i) {
            ASSERT_EQ(gPictures[i].size(), frameBytes);
            ASSERT_TRUE(std::equal(gPictures[i].begin(), gPictures[i].end(), ref.begin() + (i % frames) * frameBytes))
                << "picture " << i;
        }
    }

    // Writes the items as the reader and the converter take them (u32 type,
    // u32 length, bytes); the file's path.
    std::string Dump(const std::vector<Item>& items, const std::string& name) {
        const std::string path = log_.file(name);
        std::ofstream out(path, std::ios::binary);
        for (const Item& it : items) {
            const std::uint32_t rec[2] = {it.type, static_cast<std::uint32_t>(it.bytes.size())};
            out.write(reinterpret_cast<const char*>(rec), 8);
            out.write(reinterpret_cast<const char*>(it.bytes.data()), static_cast<std::streamsize>(it.bytes.size()));
        }
        return path;
    }

    // The recording server's work: a dump converted into a recording.
    void Convert(const std::string& dump, const std::string& name, std::string& recording) {
        recording = log_.file(name);
        const auto bytes = r44test::CommandOutput(std::string("python3 ") + R44_TO_RECORDING + " " + log_.file(dump) +
                                                  " " + recording + " --recwrite " + RECWRITE + " 2>&1; echo status=$?");
        const std::string result(bytes.begin(), bytes.end());
        ASSERT_NE(result.find("status=0"), std::string::npos) << result;
    }

    // A stream thread stopped from inside its own callback ends on its own,
    // after the test has seen the stop: it may still be inside the clock's
    // sleep when the test ends. So no test's clock is ever destroyed; each
    // is kept for the life of the process, as the real clock is.
    static platform::clock::TestClock& KeptClock() {
        static auto* kept = new std::vector<std::unique_ptr<platform::clock::TestClock>>;
        return *kept->emplace_back(std::make_unique<platform::clock::TestClock>());
    }

    r44test::TempFolder log_;
    platform::clock::TestClock& clock_ = KeptClock();
    std::shared_ptr<sim::Board> board_;
    std::jthread ticker_;
};

sim::StreamSource FixtureSource(const std::string& name, std::uint32_t width, std::uint32_t height, std::uint32_t rate,
                                bool sound) {
    sim::StreamSource s;
    s.frames = ReadFrameList(std::string(FIXTURE_DIR) + "/" + name + ".frames");
    s.width = width;
    s.height = height;
    s.framesPerSecond = rate;
    if (sound) {
        s.sound = r44test::ReadBytes(std::string(FIXTURE_DIR) + "/speech.g729p");
        s.soundBytesPerFrame = 1000 / rate / 10 * 11;  // 11-byte packets of 10 ms
    }
    return s;
}

TEST_F(StreamEndToEnd, CifPalInCallbackModeWithSoundAndMotion) {
    auto source = FixtureSource("cif_pal_exact", 352, 288, 25, true);
    ASSERT_EQ(source.frames.size(), 50u);
    source.motion.assign(4 * 396, 0);
    for (std::size_t b = 0; b < 396; ++b) source.motion[4 * b] = static_cast<std::uint8_t>(b * 37);
    source.motion[4 * 7 + 1] = 40;  // 10,200 + x: 100
    Boot(1, 0x352, 2, source);
    Collector c;
    R44_RegisterStreamReadCallback([](int channel, void* user) {
        auto* col = static_cast<Collector*>(user);
        EXPECT_EQ(channel, 0);
        col->ReadOne();
    }, &c);
    ASSERT_EQ(R44_StartVideoCapture(kHandle0), 0);
    ASSERT_TRUE(r44test::Eventually([&] { return c.Videos() >= 70; }, 60s));
    unsigned stats[5];
    EXPECT_EQ(R44_GetFramesStatistics(kHandle0, stats), 0);
    // The bytes of one key-frame period over its time: the fixture's 25
    // frames a second stay far below 1 Mbit/s.
    EXPECT_GT(stats[4], 0u);
    EXPECT_LT(stats[4], 1000u);
    ASSERT_EQ(R44_StopVideoCapture(kHandle0), 0);
    EXPECT_EQ(R44_GetFramesStatistics(kHandle0, stats), 0);
    EXPECT_EQ(stats[4], 0u);  // not encoding any more
    std::vector<Item> items;
    {
        std::lock_guard lock(c.mutex);
        items = c.items;
    }
    Check(items, source, 352, 288);
    unsigned char* header = nullptr;
    int headerLength = 0;
    ASSERT_EQ(R44_GetSystemHeader(kHandle0, &header, &headerLength), 0);
    ASSERT_EQ(headerLength, 64);
    EXPECT_TRUE(std::equal(header, header + 64, items[0].bytes.begin()));
    R44_DeInitDSPs();
    PlayConverted("cif_pal_exact", 352, 288);
}

TEST_F(StreamEndToEnd, D1NtscPairOnPostedMessages) {
    auto source = FixtureSource("d1_ntsc_exact", 704, 480, 30, false);
    ASSERT_FALSE(source.frames.empty());
    Boot(2, 0x704, 1, source);
    auto window = std::make_shared<platform::window::MemoryWindow>(64, 64);
    const auto handle = platform::window::registerWindow(window);
    R44_RegisterMessageNotifyHandle(handle, 0x4F0);
    Collector c;
    ASSERT_EQ(R44_StartVideoCapture(kHandle0), 0);
    while (c.Videos() < source.frames.size() + 10) {
        auto m = window->waitFor(0x4F0, 20000);
        ASSERT_TRUE(m.has_value()) << "no stream message";
        EXPECT_EQ(m->wParam, 0u);
        while (c.ReadOne()) {
        }
    }
    ASSERT_EQ(R44_StopVideoCapture(kHandle0), 0);
    platform::window::unregisterWindow(handle);
    Check(c.items, source, 704, 480);
    R44_DeInitDSPs();
    PlayConverted("d1_ntsc_exact", 704, 480);
}

// The first key frame after R44_CaptureIFrame is marked and its head says key frame.
TEST_F(StreamEndToEnd, CaptureIFrameMarksTheNextKeyFrame) {
    auto source = FixtureSource("cif_pal_exact", 352, 288, 25, false);
    Boot(1, 0x352, 2, source);
    Collector c;
    R44_RegisterStreamReadCallback([](int, void* user) { static_cast<Collector*>(user)->ReadOne(); }, &c);
    ASSERT_EQ(R44_StartVideoCapture(kHandle0), 0);
    ASSERT_TRUE(r44test::Eventually([&] { return c.Videos() >= 5; }, 60s));
    ASSERT_EQ(R44_CaptureIFrame(kHandle0), 0);
    ASSERT_TRUE(r44test::Eventually([&] {
        std::lock_guard lock(c.mutex);
        return std::any_of(c.items.begin(), c.items.end(), [](const Item& i) { return i.type == r44::FRAME_FIRST_I; });
    }, 60s));
    R44_StopVideoCapture(kHandle0);
    std::lock_guard lock(c.mutex);
    for (const Item& i : c.items) {
        if (i.type == r44::FRAME_FIRST_I) {
            EXPECT_EQ(Bits(i.bytes, 50, 4), 0u);
        }
    }
    EXPECT_EQ(board_->grep("ch0 i frame").size(), 1u);
}

// A channel stopped from inside its own stream callback does not wait for
// itself, and shutdown with a callback inside an export ends.
TEST_F(StreamEndToEnd, ShutdownFromInsideTheCallbackEnds) {
    auto source = FixtureSource("cif_pal_exact", 352, 288, 25, false);
    Boot(1, 0x352, 2, source);
    static std::atomic<int> calls{0};
    static std::atomic<int> stopped{-1};
    calls = 0;
    stopped = -1;
    R44_RegisterStreamReadCallback([](int, void*) {
        if (++calls == 3) stopped = R44_DeInitDSPs();
        unsigned char buffer[300000];
        unsigned length = sizeof buffer, type = 0;
        R44_ReadStreamData(kHandle0, buffer, &length, &type);
    }, nullptr);
    ASSERT_EQ(R44_StartVideoCapture(kHandle0), 0);
    ASSERT_TRUE(r44test::Eventually([&] { return stopped.load() >= 0; }, 60s));
    EXPECT_EQ(stopped.load(), 1);
    EXPECT_FALSE(board_->dsp(0).running());
}

// A callback that resets the DSP returns on its stream thread (which is
// neither joined nor freed under it); the replayed capture goes on and the
// caller keeps reading frames from the new DSP.
TEST_F(StreamEndToEnd, ResetFromInsideTheCallbackGoesOn) {
    auto source = FixtureSource("cif_pal_exact", 352, 288, 25, false);
    Boot(1, 0x352, 2, source);
    // A stream thread may still be inside the callback when the test ends
    // (the one that reset, or one that took the callback before it was
    // taken back): the collector lives on and a late call reads nothing.
    static std::atomic<Collector*> collector{nullptr};
    static std::atomic<int> calls{0};
    static std::atomic<int> reset{-1};
    static std::atomic<std::size_t> videosAtReset{0};
    static Collector c;
    {
        std::lock_guard lock(c.mutex);
        c.items.clear();
    }
    calls = 0;
    reset = -1;
    collector = &c;
    R44_RegisterStreamReadCallback([](int, void*) {
        Collector* into = collector;
        if (!into) return;
        if (++calls == 5) {
            videosAtReset = into->Videos();
            reset = R44_ResetDSP(kHandle0);
        }
        into->ReadOne();
    }, nullptr);
    ASSERT_EQ(R44_StartVideoCapture(kHandle0), 0);
    ASSERT_TRUE(r44test::Eventually([&] { return reset.load() >= 0; }, 60s));
    EXPECT_EQ(reset.load(), 0);
    ASSERT_TRUE(r44test::Eventually([&] { return c.Videos() >= videosAtReset + 10; }, 60s));
    R44_RegisterStreamReadCallback(nullptr, nullptr);
    EXPECT_EQ(R44_StopVideoCapture(kHandle0), 0);
    // The newest pack, held back until the next one, is lost to the reset:
    // the log says so, naming the channel.
    bool dropSaid = false;
    for (const auto& line : log_.logMessages())
        dropSaid = dropSaid || (line.find("Reset drops ") != std::string::npos && line.find("Channel=1") != std::string::npos);
    EXPECT_TRUE(dropSaid);
    std::lock_guard lock(c.mutex);
    // The Stamps of the frames go on from the same time base.
    std::uint32_t last = 0;
    for (const auto& it : c.items) {
        if ((it.type & 0xFFFF) != r44::FRAME_I && (it.type & 0xFFFF) != r44::FRAME_P) continue;
        const std::uint32_t stamp = Bits(it.bytes, kStampBit, 32);
        EXPECT_GE(stamp, last);
        last = stamp;
    }
    collector = nullptr;
}

}  // namespace

namespace {

// Motion through the exports: the start starts the main capture first; the
// precision words; a handed-out motion item analysed; its raw entries kept.
TEST_F(StreamEndToEnd, MotionExportsOnTheStream) {
    auto source = FixtureSource("cif_pal_exact", 352, 288, 25, false);
    source.motion.assign(4 * 396, 0);
    source.motion[4 * (3 * 22 + 4)] = 0x70;  // block (4, 3): 6,997 -> 69
    source.motion[4 * (3 * 22 + 4) + 1] = 0x1B;
    Boot(1, 0x352, 2, source);
    const R44MotionRect rects[] = {{64, 48, 80, 64}, {200, 200, 240, 240}};
    ASSERT_EQ(R44_SetupMotionDetection(kHandle0, rects, 2), 0);
    EXPECT_EQ(R44_SetupMotionDetection(kHandle0, rects, 100), 1);
    ASSERT_EQ(R44_AdjustMotionDetectPrecision(kHandle0, 1, 0, 7), 0);
    ASSERT_EQ(R44_StartMotionDetection(kHandle0), 0);
    ASSERT_EQ(R44_StartVideoCapture(kHandle0), 0);
    ASSERT_TRUE(r44test::Eventually([&] { return board_->grep("cmd 00000034").size() == 1; }));
    const auto lines = board_->logLines();
    const auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_LT(at("cmd 00000033 00000007 0000000c"), at("cmd 0000001f"));
    EXPECT_LT(at("cmd 0000001f"), at("cmd 00000034"));
    Collector c;
    Bytes item;
    ASSERT_TRUE(r44test::Eventually([&] {
        c.ReadOne();
        std::lock_guard lock(c.mutex);
        for (const Item& i : c.items)
            if (i.type == r44::FRAME_MOTION) item = i.bytes;
        return !item.empty();
    }, 60s));
    int results[2] = {-1, -1};
    ASSERT_EQ(R44_MotionAnalyzer(kHandle0, item.data(), 50, results), 0);
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 0);
    ASSERT_EQ(R44_MotionAnalyzer(kHandle0, item.data(), 71, results), 0);
    EXPECT_EQ(results[0], 0);
    Bytes raw(r44::kMotionBufferBytes);
    int length = 0;
    ASSERT_EQ(R44_GetMotionData(kHandle0, raw.data(), &length), 0);
    ASSERT_EQ(length, 4 * 396);
    EXPECT_TRUE(std::equal(source.motion.begin(), source.motion.end(), raw.begin()));
    ASSERT_EQ(R44_StopMotionDetection(kHandle0), 0);
    EXPECT_TRUE(r44test::Eventually([&] { return board_->grep("cmd 00000035 00000000").size() == 1; }));
}

}  // namespace

namespace {

// The board's stream faults: garbage, a FrameNum of 26, a Length beyond the
// ring and a full ring are each logged and survived; everything handed out
// stays well formed and every frame is one of the list's.
TEST_F(StreamEndToEnd, StreamFaultsAreSurvived) {
    auto source = FixtureSource("cif_pal_exact", 352, 288, 25, true);
    Boot(1, 0x352, 2, source);
    Collector c;
    R44_RegisterStreamReadCallback([](int, void* user) { static_cast<Collector*>(user)->ReadOne(); }, &c);
    ASSERT_EQ(R44_StartVideoCapture(kHandle0), 0);
    std::size_t want = 10;
    const auto fault = [&](auto set) {
        ASSERT_TRUE(r44test::Eventually([&] { return c.Videos() >= want; }, 60s));
        {
            std::lock_guard k(board_->knobMutex);
            set(board_->knobs().streamFaults);
        }
        want += 10;
    };
    fault([](sim::StreamFaults& f) { f.garbage = 13; });
    fault([](sim::StreamFaults& f) { f.frameNum26 = 1; });
    fault([](sim::StreamFaults& f) { f.badLength = 1; });
    fault([](sim::StreamFaults& f) { f.ringFull = 1; });
    ASSERT_TRUE(r44test::Eventually([&] { return c.Videos() >= want; }, 60s));
    ASSERT_EQ(R44_StopVideoCapture(kHandle0), 0);
    const auto logged = [&](const std::string& text) {
        for (const auto& l : log_.logMessages())
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(logged("Frame error = 26"));
    EXPECT_TRUE(logged("Bad pack length chn=0"));
    EXPECT_TRUE(logged("StreamBuf is full,chn=0"));
    std::lock_guard lock(c.mutex);
    std::size_t videos = 0;
    for (const Item& it : c.items) {
        if (it.type != r44::FRAME_I && it.type != r44::FRAME_P) continue;
        const std::uint32_t head = Bits(it.bytes, 36, 14);
        const Bytes payload(it.bytes.begin() + head, it.bytes.end());
        EXPECT_TRUE(std::find(source.frames.begin(), source.frames.end(), payload) != source.frames.end()) << videos;
        ++videos;
    }
    EXPECT_GE(videos, want);
    ReaderAccepts(c.items, "faults.bin");
}

}  // namespace

namespace {

// The sub stream beside the main one: the switch makes the capture calls
// address it; its frames come as FRAME_SUB_I / FRAME_SUB_P behind heads with
// mark 1 = 3 and a CIF picture on a D1 DSP; R44_GetSubChannelStreamType maps
// them back.
TEST_F(StreamEndToEnd, SubStreamBesideTheMainStream) {
    auto source = FixtureSource("d1_ntsc_exact", 704, 480, 30, false);
    auto cif = FixtureSource("cif_ntsc", 352, 240, 30, false);
    source.subFrames = cif.frames;
    source.subWidth = 352;
    source.subHeight = 240;
    Boot(2, 0x704, 1, source);
    Collector c;
    R44_RegisterStreamReadCallback([](int, void* user) { static_cast<Collector*>(user)->ReadOne(); }, &c);
    ASSERT_EQ(R44_StartVideoCapture(kHandle0), 0);
    EXPECT_EQ(R44_SetupSubChannel(kHandle0, 2), 1);
    ASSERT_EQ(R44_SetupSubChannel(kHandle0, 1), 0);
    ASSERT_EQ(R44_StartVideoCapture(kHandle0), 0);
    ASSERT_EQ(R44_SetupSubChannel(kHandle0, 0), 0);
    const auto subs = [&] {
        std::lock_guard lock(c.mutex);
        return std::count_if(c.items.begin(), c.items.end(), [](const Item& i) { return i.type & r44::SUB_STREAM_TYPE; });
    };
    ASSERT_TRUE(r44test::Eventually([&] { return subs() >= 40; }, 60s));
    EXPECT_EQ(board_->grep("ch0 sub capture start").size(), 1u);
    ASSERT_EQ(R44_SetupSubChannel(kHandle0, 1), 0);
    ASSERT_EQ(R44_StopVideoCapture(kHandle0), 0);
    ASSERT_EQ(R44_SetupSubChannel(kHandle0, 0), 0);
    ASSERT_EQ(R44_StopVideoCapture(kHandle0), 0);
    std::lock_guard lock(c.mutex);
    std::size_t sub = 0;
    for (Item& it : c.items) {
        if (!(it.type & r44::SUB_STREAM_TYPE)) continue;
        const std::uint32_t head = Bits(it.bytes, 36, 14);
        const Bytes& expect = cif.frames[sub % cif.frames.size()];
        EXPECT_EQ(it.type, (expect[0] & 2) ? r44::FRAME_SUB_P : r44::FRAME_SUB_I);
        EXPECT_EQ(Bits(it.bytes, 32, 2), 3u);  // mark 1
        EXPECT_EQ(Bits(it.bytes, 50, 4), (expect[0] & 2) ? 1u : 0u);
        EXPECT_EQ(Bits(it.bytes, kStampBit + 64, 8) * 16, 352u);
        EXPECT_EQ(Bits(it.bytes, kStampBit + 72, 8) * 16, 240u);
        EXPECT_EQ(Bits(it.bytes, kStampBit + 32, 32), sub + 1) << "sub FrameNum";
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), it.bytes.begin() + head)) << sub;
        ++sub;
    }
    unsigned char pack[4] = {'0', '0', 'd', 'e'};
    EXPECT_EQ(R44_GetSubChannelStreamType(pack, r44::FRAME_SUB_P), r44::FRAME_P);
    EXPECT_EQ(pack[3], 'c');
    EXPECT_EQ(R44_GetSubChannelStreamType(pack, r44::FRAME_P), 0u);
    ReaderAccepts(c.items, "sub.bin");
}

}  // namespace

namespace {

// Pushes bytes into a stream port, waiting while its buffer is full.
void Push(const Bytes& bytes, std::size_t from) {
    constexpr std::size_t kPiece = 32768;
    for (std::size_t at = from; at < bytes.size();) {
        const auto n = static_cast<std::uint32_t>(std::min(kPiece, bytes.size() - at));
        ASSERT_TRUE(r44test::Eventually([&] { return R26_InputData(0, bytes.data() + at, n, 0) == 1; }, 60s))
            << "the stream takes no more at byte " << at;
        at += n;
    }
}

std::size_t PictureCount() {
    std::lock_guard lock(gPicturesMutex);
    return gPictures.size();
}

// Replay while capturing: what the channel has handed out so far is
// converted into the growing recording (the recording server's work) and
// pushed into the playback library, which shows its pictures while the
// capture goes on; after the stop the rest is pushed and the whole recording
// plays to its end, each picture equal to its frame, in order.
TEST_F(StreamEndToEnd, ReplayWhileCapturing) {
    auto source = FixtureSource("cif_pal_exact", 352, 288, 25, false);
    Boot(1, 0x352, 2, source);
    Collector c;
    R44_RegisterStreamReadCallback([](int, void* user) { static_cast<Collector*>(user)->ReadOne(); }, &c);
    {
        std::lock_guard lock(gPicturesMutex);
        gPictures.clear();
    }
    platform::window::ScopedMemoryWindow win;
    // The stream port closes however the test ends, so that its play thread
    // does not outlive the test's clock.
    const std::shared_ptr<void> closeStream(nullptr, [](void*) {
        R26_CloseStream(0);
        R26_SetDecCallBack(0, nullptr, 0);
    });
    Bytes pushed;
    int step = 0;
    // Converts everything read so far and pushes what the recording gained.
    const auto grow = [&] {
        std::vector<Item> items;
        {
            std::lock_guard lock(c.mutex);
            items = c.items;
        }
        const std::string name = "growing" + std::to_string(step++);
        Dump(items, name + ".bin");
        std::string recording;
        ASSERT_NO_FATAL_FAILURE(Convert(name + ".bin", name + ".MPG", recording));
        const Bytes now = r44test::ReadBytes(recording);
        ASSERT_GT(now.size(), pushed.size());
        // The recording grows at its end only: what was pushed stays as it was.
        ASSERT_TRUE(std::equal(pushed.begin(), pushed.end(), now.begin())) << "step " << step;
        if (pushed.empty()) {
            ASSERT_EQ(R26_SetStreamOpenMode(0, STREAM_FILE), 1);
            // The recording still grows: a pause in the data is no end (the
            // file plays before this one left port 0 ending at its end).
            ASSERT_EQ(R26_SetEndlessStream(0, 1), 1);
            ASSERT_EQ(R26_OpenStream(0, now.data(), 64, 0), 1);
            R26_SetDecCallBack(0, OnPicture, 1);
            R26_SetPicQuality(0, 0);
            ASSERT_EQ(R26_Play(0, win.handle()), 1);
            pushed.assign(now.begin(), now.begin() + 64);
        }
        ASSERT_NO_FATAL_FAILURE(Push(now, pushed.size()));
        pushed = now;
    };
    ASSERT_EQ(R44_StartVideoCapture(kHandle0), 0);
    std::size_t shownWhileCapturing = 0;
    for (std::size_t videos : {15u, 35u, 55u}) {
        ASSERT_TRUE(r44test::Eventually([&] { return c.Videos() >= videos; }, 60s));
        ASSERT_NO_FATAL_FAILURE(grow());
        // Pictures of what was just pushed are shown while the channel still records.
        const std::size_t before = shownWhileCapturing;
        ASSERT_TRUE(r44test::Eventually([&] { return PictureCount() > before; }, 60s)) << videos;
        shownWhileCapturing = PictureCount();
        ASSERT_TRUE(board_->dsp(0).running());
    }
    ASSERT_TRUE(r44test::Eventually([&] { return c.Videos() >= 75; }, 60s));
    ASSERT_EQ(R44_StopVideoCapture(kHandle0), 0);
    R44_RegisterStreamReadCallback(nullptr, nullptr);
    const std::uint32_t decodedAtStop = R26_GetPlayedFrames(0);
    ASSERT_NO_FATAL_FAILURE(grow());
    const std::size_t recorded = c.Videos();
    EXPECT_GT(recorded, shownWhileCapturing);
    // A live port that ran dry catches up on its time by decoding without
    // showing, so pictures may be passed over, but never repeated or out of
    // order. The live stream holds its last frames back until more data
    // comes; the finished file plays them all (below).
    const Bytes ref = r44test::ReadBytes(std::string(FIXTURE_DIR) + "/cif_pal_exact.yuv");
    const std::size_t frameBytes = 352 * 288 * 3 / 2, frames = ref.size() / frameBytes;
    ASSERT_EQ(frames, source.frames.size());
    const auto isFrame = [&](const Bytes& picture, std::size_t at) {
        return std::equal(picture.begin(), picture.end(), ref.begin() + static_cast<std::ptrdiff_t>((at % frames) * frameBytes));
    };
    // The rest pushed after the stop is decoded too. Whether any of it shows
    // is up to the catch-up: a port that fell behind by more than the rest
    // (a slow build, a loaded machine) passes over all of it.
    EXPECT_TRUE(r44test::Eventually([&] { return R26_GetPlayedFrames(0) > decodedAtStop; }, 60s));
    R26_CloseStream(0);
    R26_SetDecCallBack(0, nullptr, 0);
    {
        // How many pictures the live port showed depends on how far it fell
        // behind (each push above showed some); what they are must not.
        std::lock_guard lock(gPicturesMutex);
        std::size_t at = 0;
        for (std::size_t i = 0; i < gPictures.size(); ++i) {
            ASSERT_EQ(gPictures[i].size(), frameBytes);
            while (at < recorded && !isFrame(gPictures[i], at)) ++at;
            ASSERT_LT(at, recorded) << "picture " << i << " is no later frame of the recording";
            ++at;
        }
        RecordProperty("stream_pictures", std::to_string(gPictures.size()));
        RecordProperty("stream_last_frame", std::to_string(at));
        RecordProperty("recorded_frames", std::to_string(recorded));
    }
    // The finished recording, opened as a file, plays to its end: every
    // picture, in order.
    std::vector<Item> items;
    {
        std::lock_guard itemsLock(c.mutex);
        items = c.items;
    }
    Dump(items, "items.bin");
    PlayConverted("cif_pal_exact", 352, 288);
}

}  // namespace

namespace {

// One 10 ms frame as libbcg729 codes it (10 bytes speech, 2 silence
// description, none untransmitted).
struct CodedFrame {
    std::uint8_t bits[10] = {};
    std::uint8_t length = 0;
};

// The fixtures' speech coded by libbcg729 with voice activity detection:
// the frames the simulator's packets were made from.
std::vector<CodedFrame> ReferenceFrames() {
    const Bytes raw = r44test::ReadBytes(std::string(FIXTURE_DIR) + "/speech.pcm");
    std::unique_ptr<bcg729EncoderChannelContextStruct, void (*)(bcg729EncoderChannelContextStruct*)> enc(
        initBcg729EncoderChannel(1), closeBcg729EncoderChannel);
    std::vector<CodedFrame> frames;
    for (std::size_t at = 0; at < raw.size(); at += 160) {
        std::int16_t pcm[80] = {};
        for (std::size_t i = 0; i < 80 && at + 2 * i + 1 < raw.size(); ++i)
            pcm[i] = static_cast<std::int16_t>(raw[at + 2 * i] | raw[at + 2 * i + 1] << 8);
        CodedFrame f;
        bcg729Encoder(enc.get(), pcm, f.bits, &f.length);
        frames.push_back(f);
    }
    return frames;
}

// libbcg729's decode of the frames from `first` on, `count` of them, the
// list taken round and round as the simulator plays it.
std::vector<std::int16_t> ReferenceDecode(const std::vector<CodedFrame>& frames, std::size_t first, std::size_t count) {
    std::unique_ptr<bcg729DecoderChannelContextStruct, void (*)(bcg729DecoderChannelContextStruct*)> dec(
        initBcg729DecoderChannel(), closeBcg729DecoderChannel);
    std::vector<std::int16_t> out(count * 80);
    for (std::size_t i = 0; i < count; ++i) {
        const CodedFrame& f = frames[(first + i) % frames.size()];
        // An untransmitted frame continues the comfort noise.
        bcg729Decoder(dec.get(), f.bits, f.length, f.length == 0, f.length != 10, 0, out.data() + 80 * i);
    }
    return out;
}

// Signal to noise ratio (dB) of `played` against `reference` over the speech
// frames (comfort noise is random in any decoder).
double SpeechSnr(const std::vector<std::int16_t>& played, const std::vector<std::int16_t>& reference,
                 const std::vector<CodedFrame>& frames, std::size_t first) {
    double signal = 0, noise = 0;
    for (std::size_t f = 0; 80 * f + 80 <= played.size() && 80 * f + 80 <= reference.size(); ++f) {
        if (frames[(first + f) % frames.size()].length != 10) continue;
        for (std::size_t i = 80 * f; i < 80 * f + 80; ++i) {
            signal += double(reference[i]) * reference[i];
            noise += (double(played[i]) - reference[i]) * (double(played[i]) - reference[i]);
        }
    }
    return noise == 0 ? 200.0 : 10 * std::log10(signal / noise);
}

// The sound: the G.729 packets the channel hands out, converted into the
// recording and played by the playback library to the virtual sound device,
// equal libbcg729's decode of the simulator's source speech.
TEST_F(StreamEndToEnd, ConvertedSoundPlaysAsTheReferenceDecodesTheSpeech) {
    auto source = FixtureSource("cif_pal_exact", 352, 288, 25, true);
    const auto frames = ReferenceFrames();
    // The simulator's packets are the reference coder's frames.
    {
        Bytes packed;
        for (const CodedFrame& f : frames) {
            const auto p = f.length == 10  ? g729pack::speechPacket(g729pack::speechFromRfc({f.bits, 10}))
                           : f.length == 2 ? g729pack::sidPacket(g729pack::sidFromRfc({f.bits, 2}))
                                           : g729pack::untransmittedPacket();
            packed.insert(packed.end(), p.begin(), p.end());
        }
        ASSERT_EQ(packed, source.sound);
    }
    Boot(1, 0x352, 2, source);
    Collector c;
    R44_RegisterStreamReadCallback([](int, void* user) { static_cast<Collector*>(user)->ReadOne(); }, &c);
    ASSERT_EQ(R44_StartVideoCapture(kHandle0), 0);
    ASSERT_TRUE(r44test::Eventually([&] { return c.Videos() >= 150; }, 60s));
    ASSERT_EQ(R44_StopVideoCapture(kHandle0), 0);
    R44_RegisterStreamReadCallback(nullptr, nullptr);
    Check(c.items, source, 352, 288);
    R44_DeInitDSPs();
    std::string recording;
    ASSERT_NO_FATAL_FAILURE(Convert("items.bin", "sound.MPG", recording));

    // Played in step with the clock, moved a tick at a time once the play
    // and sound threads rest, so that neither falls behind the other.
    ticker_ = {};
    platform::sound::VirtualSound device;
    platform::window::ScopedMemoryWindow win;
    R26_SetIndexThread(0, -2, 0);
    clock_.setAutoAdvance(false);
    const auto stepUntil = [&](int threads, auto done) {
        while (!done()) {
            ASSERT_TRUE(clock_.waitForSleepers(threads, 60000)) << "at tick " << clock_.tickCount();
            clock_.advance(1);
        }
    };
    ASSERT_EQ(R26_OpenFile(0, recording.c_str()), 1);
    std::atomic<int32_t> played{-1};
    std::thread caller([&] { played = R26_Play(0, win.handle()); });
    // The call sleeps on the clock too: the clock moves while both it and
    // the play thread rest, and no more once the call woke. Moved while the
    // play thread alone rested, it would run on for as long as the machine
    // kept the woken caller from returning, and sound, opened only then,
    // would start that much later in the file.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (played < 0 && std::chrono::steady_clock::now() < deadline) {
        if (clock_.waitForSleepers(2, 10)) clock_.advance(1);
    }
    if (played < 0) {
        clock_.setAutoAdvance(true);
        clock_.advance(10000);
    }
    caller.join();
    ASSERT_EQ(played.load(), 1) << "at tick " << clock_.tickCount();
    ASSERT_EQ(R26_OpenSound(0), 1);
    constexpr std::size_t kSamples = 4 * 8000;
    stepUntil(2, [&] { return device.pcmCount() != 0 && device.pcmPlayed(0).size() >= kSamples; });
    const auto out = device.pcmPlayed(0);
    clock_.setAutoAdvance(true);
    clock_.advance(10000);
    R26_CloseFile(0);
    R26_SetIndexThread(1, -2, 0);
    ASSERT_GE(out.size(), kSamples);

    // Sound before the first picture is dropped, so the library starts at
    // one of the first sound packs (four packets each): the best match of
    // those starts is the reference's decode.
    double best = -100;
    std::size_t bestFirst = 0;
    for (std::size_t first = 0; first < 40; first += 4) {
        const double snr = SpeechSnr(out, ReferenceDecode(frames, first, kSamples / 80), frames, first);
        if (snr > best) best = snr, bestFirst = first;
    }
    RecordProperty("speech_snr_db", std::to_string(best));
    RecordProperty("first_packet", std::to_string(bestFirst));
    EXPECT_GE(best, 25.0) << "from packet " << bestFirst;
}

}  // namespace
