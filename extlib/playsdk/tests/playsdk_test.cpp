// The remote recordings' player on a written recording, fed in the blocks
// of the replay protocol into an in-memory window.
#include "extlib/playsdk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "recwriter/recwriter.h"

using namespace playsdk;
namespace win = platform::window;

namespace {

constexpr int kBlock = 8187;  // the data of one answer block

std::vector<std::uint8_t> recording(int frames, std::uint8_t grey) {
    recwriter::Writer w;
    for (int i = 0; i < frames; ++i) w.videoPack(i, recwriter::greyFrame(i % 25 == 0, 2000, grey));
    return w.bytes();
}

struct Window {
    std::shared_ptr<win::MemoryWindow> target = std::make_shared<win::MemoryWindow>(352, 288);
    win::Handle handle = win::registerWindow(target);
    ~Window() { win::unregisterWindow(handle); }
};

// Offers bytes as the worker does: again while the player is full.
int write(int handle, const std::uint8_t* data, int length) {
    for (;;) {
        const int r = StreamWriteToBuf(handle, data, length);
        if (r != 1) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

TEST(PlaySdk, StreamsBlocksIntoTheWindowOnItsOwnPort) {
    Window w;
    const auto bytes = recording(300, 200);
    int player = 3;
    ASSERT_EQ(OpenStream(&player, bytes.data(), kBlock, w.handle, 0, 0, 352, 288, 0, 0, 1), 0);
    EXPECT_EQ(player, kFirstPort + 3);
    for (std::size_t pos = kBlock; pos < bytes.size(); pos += kBlock) {
        const int n = static_cast<int>(std::min<std::size_t>(kBlock, bytes.size() - pos));
        ASSERT_EQ(write(player, bytes.data() + pos, n), 0) << pos;
    }
    // The pictures reach the window: a light grey (level 200), not black.
    std::uint32_t frames = 0;
    for (int i = 0; i < 500 && frames < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::uint32_t t, p;
        ASSERT_EQ(GetSetPosTimeFrame(player, 3, &t, &p, &frames), 0);
    }
    EXPECT_GE(frames, 20u);
    const std::uint32_t px = w.target->framebuffer()->pixel(176, 144);
    EXPECT_EQ(px & 0xFF, (px >> 8) & 0xFF);
    EXPECT_EQ(px & 0xFF, (px >> 16) & 0xFF);
    EXPECT_GT(px & 0xFF, 180u);
    EXPECT_EQ(PlayControl(player, w.handle, 2, 0), 0);
    EXPECT_EQ(PlayControl(player, w.handle, 3, 0), 0);
    EXPECT_EQ(PlayControl(player, w.handle, 5, 2), 0);
    EXPECT_EQ(PlayControl(player, w.handle, 6, -3), 0);
    EXPECT_NE(PlayControl(player, w.handle, 5, 5), 0);
    EXPECT_EQ(PlayControl(player, w.handle, 1, 0), 0);
    // Stop frees the player: more data is refused as "no player", not "full".
    EXPECT_EQ(PlayControl(player, w.handle, 4, 0), 0);
    EXPECT_EQ(StreamWriteToBuf(player, bytes.data(), 100), -1);
    EXPECT_NE(PlayControl(player, w.handle, 2, 0), 0);
    int h = player;
    EXPECT_NE(CloseStream(&h), 0);
    EXPECT_EQ(h, -1);
}

TEST(PlaySdk, OpenRefusesWhatIsNoRecordingOrNoPlayer) {
    Window w;
    auto bytes = recording(30, 100);
    const struct {
        int index;
        int length;
        bool badTag;
    } cases[] = {{-1, kBlock, false}, {kPlayers, kBlock, false}, {0, 63, false}, {0, kBlock, true}};
    for (const auto& c : cases) {
        auto data = bytes;
        if (c.badTag) data[0] = 'X';
        int player = c.index;
        EXPECT_NE(OpenStream(&player, data.data(), c.length, w.handle, 0, 0, 352, 288, 0, 0, 1), 0) << c.index;
        EXPECT_EQ(player, c.index);
    }
    // A player that is open again on the same window starts afresh.
    int a = 0, b = 0;
    ASSERT_EQ(OpenStream(&a, bytes.data(), kBlock, w.handle, 0, 0, 352, 288, 0, 0, 1), 0);
    ASSERT_EQ(OpenStream(&b, bytes.data(), kBlock, w.handle, 0, 0, 352, 288, 0, 0, 1), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(CloseStream(&b), 0);
    EXPECT_EQ(b, -1);
    EXPECT_EQ(StreamWriteToBuf(a, bytes.data(), 10), -1);
}
