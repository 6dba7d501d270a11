// Damaged files of every kind: whatever a file holds, the open, the index
// walk and the direct reader stay inside it and report only packs that are
// really there. Run under the sanitizer build this also proves no read
// leaves a buffer.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "platform/clock.h"
#include "play_port.h"
#include "recording.h"

using namespace r26;

namespace {

// A file of random packs: true and lying Lengths, cut packs, garbage, stray
// tags, sound packs of every size.
std::vector<std::uint8_t> randomRecording(std::uint32_t seed) {
    // The seed alone decides every choice, so a seed named by the trace in the test below rebuilds
    // the same file.
    std::mt19937 rng(seed);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    recwriter::FileHeadSpec head;
    head.packTime = pick(2) == 0;
    // One file in four puts its data offset anywhere up to 20000, so the opener has to cope with a
    // head that points at no pack.
    head.dataOffset = pick(4) == 0 ? pick(20000) : 64;
    head.width = pick(3) == 0 ? 453 : 352;
    head.audioType = pick(6);
    recwriter::Writer w(head);
    const std::uint32_t packs = 50 + pick(400);
    for (std::uint32_t i = 0; i < packs; ++i) {
        // One pack in ten carries a random frame number instead of its place in the sequence.
        const std::uint32_t frameNum = pick(10) == 0 ? static_cast<std::uint32_t>(rng()) : i;
        // Cases 0 to 4 each come about one time in ten; values 5 to 9 fall to the default, so
        // about half the packs are well-formed video packs.
        switch (pick(10)) {
            case 0:
                w.garbage(pick(300), static_cast<std::uint32_t>(rng()));
                break;
            case 1: {
                // A sound pack of any size from 0 to 2999 bytes, all zero.
                std::vector<std::uint8_t> sound(pick(3000));
                w.soundPack(sound);
                break;
            }
            case 2:
                // The random word gives the pack a Length that need not match the frame it
                // carries.
                w.videoPackRaw(frameNum, static_cast<std::uint32_t>(rng()), recwriter::greyFrame(pick(2) == 0, 8 + 4 * pick(50)));
                break;
            case 3:
                // The cut, chosen as 0 to 69, is applied to a 64-byte grey frame.
                w.cutPack(frameNum, recwriter::greyFrame(pick(2) == 0, 64), pick(70));
                break;
            case 4: {
                // Only a pack tag, four bytes with no pack behind them, which a scanner may take
                // for the start of one.
                const char* tags[] = {"00dc", "00db"};
                std::vector<std::uint8_t> t(4);
                std::memcpy(t.data(), tags[pick(2)], 4);
                w.garbage(t);
                break;
            }
            default:
                w.videoPack(frameNum, recwriter::greyFrame(pick(4) == 0, 8 + 4 * pick(300)));
        }
    }
    return w.bytes();
}

}  // namespace

TEST(Damage, ScannersStayInsideAndReportOnlyRealPacks) {
    platform::clock::TestClock clock;
    // With auto-advance on, waits that read the installed clock see time pass without the test
    // moving it.
    clock.setAutoAdvance(true);
    platform::clock::install(&clock);
    testrec::TempDir dir;
    int opened = 0;
    for (std::uint32_t seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE(seed);
        const auto bytes = randomRecording(seed);
        const std::string path = dir.file("d" + std::to_string(seed) + ".mpg");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        PlayPort port;
        // Some random files cannot be opened. The only failures allowed are no frame found and a
        // bad file tag.
        if (!port.openFile(path)) {
            EXPECT_TRUE(port.lastError() == R26_ERR_NO_FRAME || port.lastError() == R26_ERR_FILE_TAG)
                << port.lastError();
            continue;
        }
        ++opened;
        // Whatever offset the head claimed, the offset the port settles on must lie inside the
        // file and land on a video tag.
        EXPECT_LT(port.dataOffset(), bytes.size());
        EXPECT_EQ(readLe32(bytes.data() + port.dataOffset()), kVideoTag);
        port.waitForIndex();
        std::uint32_t indexBytes = 0;
        if (port.indexInfo(nullptr, indexBytes)) {
            // Index entries are 12 bytes each. The first call, with nullptr, only asks for the
            // size in bytes.
            std::vector<KeyFrameIndexEntry> entries(indexBytes / 12);
            ASSERT_TRUE(port.indexInfo(entries.data(), indexBytes));
            for (const auto& e : entries) {
                // Each entry must leave room for a minimal read and point at a video tag. Its key
                // bit, in the byte after the pack head, must be clear, and it must name the frame
                // number stored 8 bytes into the pack.
                ASSERT_LE(e.FilePos + port.minRead(), bytes.size());
                EXPECT_EQ(readLe32(bytes.data() + e.FilePos), kVideoTag);
                EXPECT_EQ(bytes[e.FilePos + port.headLength()] & kKeyFrameBit, 0);
                EXPECT_EQ(readLe32(bytes.data() + e.FilePos + 8), e.FrameNum);
            }
        }
        std::uint32_t offset = 0, length = 0, kind = 0;
        // seed x 97 gives each file a different starting frame. The walk is capped at 2000 steps,
        // so a reader that never reports the end still stops.
        if (port.keyFramePosQV(static_cast<std::uint32_t>(seed * 97), offset, length)) {
            for (int n = 0; n < 2000 && port.nextFramePosQV(offset, length, kind); ++n) {
                ASSERT_LT(offset + 4, bytes.size());
                // Kind 1 is a video pack; any other kind must be a sound pack.
                EXPECT_EQ(readLe32(bytes.data() + offset), kind == 1 ? kVideoTag : kSoundTag);
            }
        }
        port.closeFile();
    }
    // Uninstalls the test clock before the final check, so it is not left installed for later
    // tests.
    platform::clock::install(nullptr);
    EXPECT_GT(opened, 50);  // the generator makes mostly playable files
}
