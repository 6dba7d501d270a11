// The fixtures that tools/make_fixtures.sh leaves for later tests: each
// recording holds the file head it should, the rewritten frames in order with
// their times, the sound in its form, and frames that give the twin and the
// reference pictures again.
#include "mpeg4tool/m4v.h"
#include "mpeg4tool/sysframe.h"

#include "support.h"

#include <gtest/gtest.h>

#include <cstring>

#ifndef MPEG4TOOL_FIXTURE_DIR
#error "MPEG4TOOL_FIXTURE_DIR must name the fixture folder"
#endif

using namespace mpeg4tool;
namespace fs = std::filesystem;

namespace {

// Set by the build through MPEG4TOOL_FIXTURE_DIR; every fixture file below is named relative to
// it.
const fs::path kDir = MPEG4TOOL_FIXTURE_DIR;

// One made recording and what it must hold; name is the stem shared by its .MPG, .frames, .m4v,
// .twin.m4v and .yuv files.
struct Fixture {
    const char* name;
    int width, height;
    bool pal;
    // Must equal the 32-bit word at byte 32 of the recording head. It also picks the sound bytes
    // per 10 ms in the first test: 2 gives 80, 1 gives 11, and any other value gives 10.
    uint32_t audioType;
    const char* sound;  // file of the sound form, or nullptr
    int start[6];       // year, month, day, hour, minute, second
};

const Fixture kFixtures[] = {
    {"cif_pal", 352, 288, true, 1, "speech.g729p", {2024, 1, 15, 10, 15, 0}},
    {"cif_pal_exact", 352, 288, true, 1, "speech.g729p", {2024, 1, 15, 10, 15, 0}},
    {"d1_pal", 704, 576, true, 2, "speech.alaw", {2024, 1, 15, 11, 15, 0}},
    {"cif_ntsc", 352, 240, false, 3, "speech.g729f", {2024, 1, 15, 12, 15, 0}},
    {"d1_ntsc", 704, 480, false, 0, nullptr, {2024, 1, 15, 13, 15, 0}},
    {"d1_ntsc_exact", 704, 480, false, 0, nullptr, {2024, 1, 15, 13, 15, 0}},
};

// Reads a little-endian 32-bit word. The top byte is widened to uint32_t first, because a byte of
// 0x80 or more shifted left 24 as a promoted int would overflow. Example: bytes 40 00 00 00 give
// 64.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A .frames file is a run of records, each a 4-byte little-endian length n followed by n payload
// bytes; an empty file gives an empty list.
std::vector<std::vector<uint8_t>> frameList(const fs::path& p) {
    const auto b = testsupport::readFile(p);
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at < b.size();) {
        const uint32_t n = u32(b, at);
        out.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at + 4),
                         b.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
        at += 4 + n;
    }
    return out;
}

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

class Fixtures : public testing::TestWithParam<Fixture> {};

}  // namespace

TEST_P(Fixtures, RecordingHoldsTheRewrittenFramesAndTheSound) {
    const Fixture& fx = GetParam();
    const std::string name = fx.name;
    const auto rec = testsupport::readFile(kDir / (name + ".MPG"));
    const auto frames = frameList(kDir / (name + ".frames"));
    ASSERT_FALSE(frames.empty());

    // The head is 64 bytes, the same count as the word at byte 8 and the offset where the chunk
    // walk below begins.
    ASSERT_GE(rec.size(), 64u);
    EXPECT_EQ(std::string(rec.begin(), rec.begin() + 8), "TORVAQLD");
    EXPECT_EQ(u32(rec, 8), 64u);
    EXPECT_EQ(u32(rec, 20) != 0, fx.pal);
    EXPECT_EQ(static_cast<int>(u32(rec, 24)), fx.width);
    EXPECT_EQ(static_cast<int>(u32(rec, 28)), fx.height);
    EXPECT_EQ(u32(rec, 32), fx.audioType);
    EXPECT_EQ(u32(rec, 60), 0x34333231u);

    std::vector<uint8_t> sound;
    size_t at = 64, video = 0;
    // Chunks follow the head back to back. A "00db" sound chunk has an 8-byte head (tag, length),
    // and these chunks are concatenated in order. A "00dc" video chunk has a 24-byte head with the
    // frame number at +8, the payload length at +12 and the start time at +16. Any other tag
    // fails.
    while (at < rec.size()) {
        ASSERT_LE(at + 8, rec.size());
        const std::string tag(rec.begin() + static_cast<std::ptrdiff_t>(at), rec.begin() + static_cast<std::ptrdiff_t>(at + 4));
        if (tag == "00db") {
            const uint32_t n = u32(rec, at + 4);
            sound.insert(sound.end(), rec.begin() + static_cast<std::ptrdiff_t>(at + 8),
                         rec.begin() + static_cast<std::ptrdiff_t>(at + 8 + n));
            at += 8 + n;
            continue;
        }
        ASSERT_EQ(tag, "00dc") << "at byte " << at;
        ASSERT_LT(video, frames.size());
        EXPECT_EQ(u32(rec, at + 8), video);  // FrameNum
        const uint32_t n = u32(rec, at + 12);
        const std::vector<uint8_t> payload(rec.begin() + static_cast<std::ptrdiff_t>(at + 24),
                                           rec.begin() + static_cast<std::ptrdiff_t>(at + 24 + n));
        EXPECT_EQ(payload, frames[video]) << "frame " << video;
        // Byte 0 is the year less 2000, byte 1 the month, and bytes 3 to 6 the day, hour, minute
        // and second; byte 2 is left unchecked.
        if (video == 0) {
            const uint8_t* t = &rec[at + 16];
            EXPECT_EQ(t[0] + 2000, fx.start[0]);
            EXPECT_EQ(t[1], fx.start[1]);
            EXPECT_EQ(t[3], fx.start[2]);
            EXPECT_EQ(t[4], fx.start[3]);
            EXPECT_EQ(t[5], fx.start[4]);
            EXPECT_EQ(t[6], fx.start[5]);
        }
        at += 24 + n;
        ++video;
    }
    EXPECT_EQ(video, frames.size());

    if (!fx.sound) {
        EXPECT_TRUE(sound.empty());
        return;
    }
    // 40 ms of sound per PAL frame, 100 ms per three NTSC frames, taken from
    // the start of the sound file (which is longer than the recording).
    const auto source = testsupport::readFile(kDir / fx.sound);
    // Example: a PAL fixture of 250 frames in type 1 wants 250 * 4 * 11 = 11000 bytes. An NTSC one
    // of 300 frames in type 3 wants 300 / 3 * 10 * 10 = 10000. The integer division drops any
    // frames past a multiple of three.
    const size_t perMs = fx.audioType == 2 ? 8 * 10 : fx.audioType == 1 ? 11 : 10;  // bytes per 10 ms
    const size_t want = fx.pal ? frames.size() * 4 * perMs : frames.size() / 3 * 10 * perMs;
    ASSERT_EQ(sound.size(), want);
    ASSERT_LE(sound.size(), source.size());
    // The recording's sound must be the head of the source file, byte for byte.
    EXPECT_TRUE(std::equal(sound.begin(), sound.end(), source.begin()));
}

TEST_P(Fixtures, FramesGiveTheTwinAndTheReferencePictures) {
    const Fixture& fx = GetParam();
    const std::string name = fx.name;
    const auto frames = frameList(kDir / (name + ".frames"));
    const StandardStream original = parseStandardStream(testsupport::readFile(kDir / (name + ".m4v")));
    ASSERT_EQ(original.frames.size(), frames.size());
    std::vector<Frame> read;
    // Macroblock columns and rows round up: 352 x 240 gives 22 x 15.
    for (const auto& f : frames) read.push_back(readSystemFrame(f, (fx.width + 15) / 16, (fx.height + 15) / 16));
    const auto twin = testsupport::readFile(kDir / (name + ".twin.m4v"));
    // Writing standard syntax from the parsed original and the read-back frames must give the
    // stored twin exactly.
    EXPECT_TRUE(writeStandardTwin(original, read) == twin);

    const auto yuv = testsupport::readFile(kDir / (name + ".yuv"));
    // 4:2:0 holds 1.5 bytes per pixel, so 352 x 288 gives 152064 bytes a frame.
    EXPECT_EQ(yuv.size(), frames.size() * static_cast<size_t>(fx.width * fx.height * 3 / 2));
    testsupport::TempDir dir;
    EXPECT_TRUE(testsupport::decodeYuv(dir, twin) == yuv);
}

// Each instance is named after its fixture, e.g.
// Made/Fixtures.RecordingHoldsTheRewrittenFramesAndTheSound/cif_pal.
INSTANTIATE_TEST_SUITE_P(Made, Fixtures, testing::ValuesIn(kFixtures),
                         [](const testing::TestParamInfo<Fixture>& i) { return std::string(i.param.name); });
