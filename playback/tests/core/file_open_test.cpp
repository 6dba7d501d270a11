// Opening recording files on a port: the head, the end scan and the search
// for the first key frame, on good and damaged files.
#include <gtest/gtest.h>

#include <functional>

#include "play_port.h"
#include "recording.h"

using namespace r26;
using recwriter::FileHeadSpec;
using recwriter::greyFrame;
using recwriter::Writer;

namespace {

// The expected outcome of an open. The defaults describe a plain 100-frame PAL recording: it opens
// without error at 352x288, 25 fps, no audio, 16-byte pack heads, frames counted from 0 and a
// total of 98.
struct Expect {
    bool opens = true;
    std::uint32_t error = R26_NOERROR;
    std::int32_t width = 352, height = 288;
    bool halfSize = false;
    std::uint32_t fps = 25;
    std::uint32_t audio = AUDIO_NONE;
    std::uint32_t headLen = 16;
    std::uint32_t first = 0, total = 98;
};

// One row of the table. The name goes to SCOPED_TRACE, head is passed to the Writer's constructor,
// and body then writes the packs into that Writer.
struct OpenCase {
    const char* name;
    std::function<void(Writer&)> body;  // writes the packs
    FileHeadSpec head;
    Expect expect;
};

// A recording with only its frame count set; every other field keeps the testrec default.
testrec::Recording plain(std::uint32_t frames = 100) {
    testrec::Recording r;
    r.frames = frames;
    return r;
}

std::vector<OpenCase> openCases() {
    std::vector<OpenCase> cases;
    // Captures the recording by value, so each case's body writes its own copy when the test runs
    // it, not when the table is built.
    auto frames = [](testrec::Recording r) { return [r](Writer& w) { testrec::writeFrames(w, r); }; };

    cases.push_back({"plain PAL", frames(plain()), {}, {}});

    FileHeadSpec ntsc;
    ntsc.videoStandard = 0;
    ntsc.width = 352;
    ntsc.height = 240;
    // With videoStandard 0 and a height of 240, the port is expected to report 30 fps, which makes
    // frameMillis 1000/30 = 33 by integer division.
    cases.push_back({"NTSC", frames(plain()), ntsc, {.height = 240, .fps = 30}});

    FileHeadSpec half;
    half.width = 453;
    half.height = 245;
    // The head states 453x245, but the port is expected to report 352x144 and set halfSize.
    cases.push_back({"half size", frames(plain()), half, {.width = 352, .height = 144, .halfSize = true}});

    FileHeadSpec oddHeight;
    oddHeight.height = 389;
    // Only the height is changed (to 389); the expected height stays 288.
    cases.push_back({"odd height only", frames(plain()), oddHeight, {.height = 288}});

    // Types 1, 2 and 3 are expected back unchanged; type 7 is expected as 0. soundEvery = 1 puts a
    // sound pack beside every frame.
    for (std::uint32_t type : {1u, 2u, 3u, 7u}) {
        FileHeadSpec h;
        h.audioType = type;
        testrec::Recording r = plain();
        r.soundEvery = 1;
        cases.push_back({"audio type", frames(r), h, {.audio = type == 7 ? 0u : type}});
    }

    FileHeadSpec timed;
    timed.packTime = true;
    // With packTime set, pack heads are 24 bytes long, so minRead is expected to be 28.
    cases.push_back({"24-byte heads", frames(plain()), timed, {.headLen = 24}});

    testrec::Recording numbered = plain();
    numbered.firstFrameNum = 5000;
    // Numbering frames from 5000 moves firstFrameNum but leaves the total at 98.
    cases.push_back({"frame numbers not from 0", frames(numbered), {}, {.first = 5000, .total = 98}});

    FileHeadSpec badTag;
    badTag.tag = {'T', 'O', 'R', 'V', 'A', 'Q', 'L', 'X'};
    // Only the tag bytes differ from a default head; the open must fail with R26_ERR_FILE_TAG
    // rather than a frame error.
    cases.push_back({"bad tag", frames(plain()), badTag, {.opens = false, .error = R26_ERR_FILE_TAG}});

    // 40 frames make a file under 5120 bytes, and the open is expected to find no frame.
    cases.push_back({"shorter than 5120 bytes", frames(plain(40)), {}, {.opens = false, .error = R26_ERR_NO_FRAME}});

    // The end scan reads further windows back until one holds a frame.
    cases.push_back({"long tail of sound and damage",
                     [](Writer& w) {
                         // 100 good frames, then twelve rounds of a 300-byte sound pack and 200
                         // garbage bytes trail after the last frame; every expectation matches the
                         // plain case.
                         testrec::writeFrames(w, plain());
                         std::vector<std::uint8_t> sound(300, 1);
                         for (int i = 0; i < 12; ++i) {
                             w.soundPack(sound);
                             w.garbage(200, static_cast<std::uint32_t>(i));
                         }
                     },
                     {},
                     {}});
    // The same tail with no video pack before it: every window holds no frame, so the open fails
    // with R26_ERR_NO_FRAME.
    cases.push_back({"sound and damage only",
                     [](Writer& w) {
                         std::vector<std::uint8_t> sound(300, 1);
                         for (int i = 0; i < 12; ++i) {
                             w.soundPack(sound);
                             w.garbage(200, static_cast<std::uint32_t>(i));
                         }
                     },
                     {},
                     {.opens = false, .error = R26_ERR_NO_FRAME}});

    cases.push_back({"damage between packs",
                     [](Writer& w) {
                         // Key frames fall at 0, 25, 50 and 75. Garbage follows each frame where i
                         // % 7 == 3, sized 13 + i: 16 bytes after frame 3, 23 after frame 10.
                         for (std::uint32_t i = 0; i < 100; ++i) {
                             w.videoPack(i, greyFrame(i % 25 == 0, 64));
                             if (i % 7 == 3) w.garbage(13 + i, i);
                         }
                     },
                     {},
                     {}});

    cases.push_back({"leading damage before the first pack",
                     [](Writer& w) {
                         // 9000 garbage bytes sit before the first pack, so the key-frame search
                         // must step over them.
                         w.garbage(9000, 7);
                         testrec::writeFrames(w, plain());
                     },
                     {},
                     {}});

    cases.push_back({"first packs predicted, then a key frame",
                     [](Writer& w) {
                         // Frames 0 to 9 are all predicted; after them, key frames are 10, 35, 60
                         // and 85, so the first frame is expected to be 10.
                         for (std::uint32_t i = 0; i < 10; ++i) w.videoPack(i, greyFrame(false, 64));
                         for (std::uint32_t i = 10; i < 110; ++i) w.videoPack(i, greyFrame(i % 25 == 10, 64));
                     },
                     {},
                     {.first = 10, .total = 98}});

    // The sanity test of the first key frame: a control word 256 above the
    // Length passes, 257 does not and the next key frame is taken.
    cases.push_back({"control word 256 above Length",
                     [](Writer& w) {
                         // Length 65 under a word stating 320 + 1 bytes.
                         auto frame = greyFrame(true, 64, 128, 256);
                         // The extra zero byte raises Length from 64 to 65, putting the word 256
                         // above it.
                         frame.push_back(0);
                         w.videoPack(0, frame);
                         for (std::uint32_t i = 1; i < 100; ++i) w.videoPack(i, greyFrame(i % 25 == 0, 64));
                     },
                     {},
                     {}});
    cases.push_back({"control word 257 above Length",
                     [](Writer& w) {
                         // Frame 0 fails the check, so the key frame at 25 is taken: the first
                         // frame is 25 and the total is 98 - 25 = 73.
                         w.videoPack(0, greyFrame(true, 64, 128, 256));  // word 321, Length 64
                         for (std::uint32_t i = 1; i < 100; ++i) w.videoPack(i, greyFrame(i % 25 == 0, 64));
                     },
                     {},
                     {.first = 25, .total = 98 - 25}});

    cases.push_back({"only packs with lying Length",
                     [](Writer& w) {
                         // Every pack is a key frame, but each states a Length of 0x100000; no
                         // frame is accepted and the open fails.
                         for (std::uint32_t i = 0; i < 100; ++i)
                             w.videoPackRaw(i, 0x100000u, greyFrame(true, 64));
                     },
                     {},
                     {.opens = false, .error = R26_ERR_NO_FRAME}});
    return cases;
}

}  // namespace

// Each case is written to its own file, case0.mpg, case1.mpg and so on, and opened on a fresh port
// with the index thread off, so only the open itself (head, end scan and key-frame search) is
// checked.
TEST(FileOpen, TableOfFiles) {
    testrec::TempDir dir;
    int n = 0;
    for (const auto& c : openCases()) {
        SCOPED_TRACE(c.name);
        Writer w(c.head);
        c.body(w);
        const std::string path = testrec::save(w, dir, "case" + std::to_string(n++) + ".mpg");

        PlayPort port;
        port.setPortNum(3);
        // With the index thread off, the open does not start the background index walk.
        port.setIndexThread(false, std::nullopt);
        const bool opened = port.openFile(path);
        // ASSERT ends the test at the first case whose open result differs from the table.
        ASSERT_EQ(opened, c.expect.opens);
        EXPECT_EQ(port.lastError(), c.expect.error);
        EXPECT_EQ(port.fileOpen(), c.expect.opens);
        // For a failed open, only lastError and fileOpen are checked.
        if (!opened) continue;
        std::int32_t width = 0, height = 0;
        ASSERT_TRUE(port.pictureSize(width, height));
        EXPECT_EQ(width, c.expect.width);
        EXPECT_EQ(height, c.expect.height);
        EXPECT_EQ(port.halfSize(), c.expect.halfSize);
        EXPECT_EQ(port.framesPerSecond(), c.expect.fps);
        // Integer division: 40 ms at 25 fps, 33 ms at 30 fps.
        EXPECT_EQ(port.frameMillis(), 1000 / c.expect.fps);
        EXPECT_EQ(port.audioType(), c.expect.audio);
        EXPECT_EQ(port.headLength(), c.expect.headLen);
        // minRead is expected to be the pack-head length plus 4: 20 for 16-byte heads, 28 for
        // 24-byte heads.
        EXPECT_EQ(port.minRead(), c.expect.headLen + 4);
        EXPECT_EQ(port.firstFrameNum(), c.expect.first);
        EXPECT_EQ(port.totalFrames(), c.expect.total);
    }
}

TEST(FileOpen, DataOffsetInsideAPackMovesToTheFirstKeyFrame) {
    testrec::TempDir dir;
    Writer w;
    // keys holds the file offsets of the key frames; keys[1] is frame 25's pack.
    auto keys = testrec::writeFrames(w, plain());
    const auto path = testrec::save(w, dir, "mid.mpg");
    testrec::patchLe32(path, 8, 64 + 5);  // DataOffset inside the first pack's head

    PlayPort port;
    port.setIndexThread(false, std::nullopt);
    ASSERT_TRUE(port.openFile(path));
    // The first key frame at offset 64 lies before DataOffset: the second is taken.
    EXPECT_EQ(port.dataOffset(), keys[1]);
    // Frame 25 is the key frame taken, so counting starts there.
    EXPECT_EQ(port.firstFrameNum(), 25u);
}

TEST(FileOpen, StartTimeComesFromTheFirstKeyFramesPackTime) {
    testrec::TempDir dir;
    FileHeadSpec head;
    head.packTime = true;
    Writer w(head);
    for (std::uint32_t i = 0; i < 100; ++i) {
        // The seventh value is i/25, so the packs of each 25-frame group carry a different time.
        w.videoPack(i, greyFrame(i % 25 == 0, 64),
                    recwriter::makePackTime(2007, 3, 5, 9, 8, 7, static_cast<int>(i / 25), 42));
    }
    const auto path = testrec::save(w, dir, "timed.mpg");
    PlayPort port;
    port.setIndexThread(false, std::nullopt);
    ASSERT_TRUE(port.openFile(path));
    auto t = port.startTime();
    ASSERT_TRUE(t);
    // A seventh field of 0 shows the time comes from frame 0's pack. The 42 passed as the eighth
    // value is expected back as 420.
    EXPECT_EQ(t->fields, (std::array<std::uint16_t, 8>{2007, 3, 5, 9, 8, 7, 0, 420}));
}

TEST(FileOpen, PathRulesAndReopen) {
    testrec::TempDir dir;
    Writer a;
    testrec::writeFrames(a, plain());
    const auto first = testrec::save(a, dir, "a.mpg");
    Writer b;
    testrec::Recording r = plain(200);
    testrec::writeFrames(b, r);
    const auto second = testrec::save(b, dir, "b.mpg");

    PlayPort port;
    port.setIndexThread(false, std::nullopt);
    // An empty path is rejected with R26_ERR_PARA.
    EXPECT_FALSE(port.openFile(""));
    EXPECT_EQ(port.lastError(), R26_ERR_PARA);
    // A 128-character path is also rejected with R26_ERR_PARA.
    EXPECT_FALSE(port.openFile(std::string(128, 'x')));
    EXPECT_EQ(port.lastError(), R26_ERR_PARA);
    // The error is preset so the next line can show that a missing file does not overwrite it.
    port.setError(R26_ERR_CREATE_BMP);
    EXPECT_FALSE(port.openFile(dir.file("missing.mpg")));
    EXPECT_EQ(port.lastError(), R26_ERR_CREATE_BMP);  // a file that cannot be opened leaves it

    ASSERT_TRUE(port.openFile(first));
    EXPECT_EQ(port.totalFrames(), 98u);
    // The 200-frame file reports 198 frames; this shows the second open replaced the first file's
    // state.
    ASSERT_TRUE(port.openFile(second));  // closes the first file
    EXPECT_EQ(port.totalFrames(), 198u);
    port.closeFile();
    EXPECT_FALSE(port.fileOpen());
    std::int32_t w = 0, h = 0;
    // After closeFile, pictureSize fails because no file is open.
    EXPECT_FALSE(port.pictureSize(w, h));
}

// While the port is in stream mode, openFile fails with R26_ERR_STREAM_MODE; once the stream is
// closed, the same file opens.
TEST(FileOpen, AStreamPortRefusesAFile) {
    testrec::TempDir dir;
    Writer a;
    testrec::writeFrames(a, plain());
    const auto path = testrec::save(a, dir, "a.mpg");
    PlayPort port;
    auto head = recwriter::fileHeadBytes({});
    // The stream is opened with the first 64 bytes of a default file head.
    ASSERT_TRUE(port.openStream(head.data(), 64));
    EXPECT_FALSE(port.openFile(path));
    EXPECT_EQ(port.lastError(), R26_ERR_STREAM_MODE);
    port.closeStream();
    EXPECT_TRUE(port.openFile(path));
}

TEST(FileOpen, ATaggedFileTooShortForItsHeadHasNoFrame) {
    // Cut from a good file's head: the tag, and not all of the fields after it.
    testrec::TempDir dir;
    const auto head = recwriter::fileHeadBytes({});
    // Eight bytes hold just the tag; the larger cuts keep more of the head. Every cut keeps the
    // whole tag, so the expected error is R26_ERR_NO_FRAME, not a tag error.
    for (std::size_t bytes : {std::size_t{8}, std::size_t{20}, std::size_t{35}, std::size_t{36}, std::size_t{64}}) {
        SCOPED_TRACE(bytes);
        const std::string path = dir.file("short" + std::to_string(bytes) + ".mpg");
        {
            // The file is written through stdio so the head can be cut at any length, which the
            // Writer does not allow.
            std::FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(head.data(), 1, bytes, f), bytes);
            std::fclose(f);
        }
        PlayPort port;
        port.setIndexThread(false, std::nullopt);
        EXPECT_FALSE(port.openFile(path));
        EXPECT_EQ(port.lastError(), R26_ERR_NO_FRAME);
        EXPECT_FALSE(port.fileOpen());
    }
}
