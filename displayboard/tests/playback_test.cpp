// A fixture recording decoded through the playback library's decode callback
// and shown on an output of a simulated two-board station: what the output
// shows equals the decoded pictures, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "boardlink.h"
#include "decode_pictures.h"
#include "machine.h"

namespace {

TEST(Playback, DecodedPicturesAreShownAsDecoded) {
    const auto pictures = boardshow::decodePictures(std::string(FIXTURE_DIR) + "/cif_pal.MPG", 50);
    ASSERT_EQ(pictures.size(), 50u);
    ASSERT_EQ(pictures[0].width, 352);
    ASSERT_EQ(pictures[0].height, 288);

    boardtest::Machine m(2);
    // The start and the open in step with the programs, so that a busy
    // machine cannot time out a step or a reply they answer; then the clock
    // at real time for the doorbell thread.
    ASSERT_EQ(m.startInStep([] { return ZR26_InitCards(); }), 1);
    m.runAtRealTime();
    ASSERT_EQ(m.open(3), 1);
    for (const auto& p : pictures) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ZR26_InputData(3, p.bytes.data(), p.width, p.height, 0) != 1) {
            ASSERT_LT(std::chrono::steady_clock::now(), end);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sim::shownCount(3) < pictures.size() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto shown = sim::shownPictures(3);
    ASSERT_EQ(shown.size(), pictures.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].format, 1);
        ASSERT_EQ(shown[i].bytes, pictures[i].bytes) << "picture " << i;
    }
}

}  // namespace
