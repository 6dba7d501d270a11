// Writer of recording files, for test fixtures and demos.
//
// A recording file is a 64-byte file head followed by packs without padding:
// video packs ("00dc", a 16-byte head, or 24 bytes when the file head's pack
// time flag is set) and sound packs ("00db", an 8-byte head), each followed by
// its payload. All numbers are little-endian. The writer builds such files in
// memory, byte for byte, including the kinds of damage a reader has to
// survive: bytes that are no pack, packs cut short, control words and Length
// fields that lie.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace recwriter {

enum AudioType : uint32_t { AUDIO_NONE = 0, AUDIO_G729_PACKET = 1, AUDIO_G711_ALAW = 2, AUDIO_G729_FRAME = 3 };

// The 8 time bytes of a 24-byte video head: byte 0 year - 2000; bytes 1..6
// month, day of week (0 Sunday), day, hour, minute, second; byte 7 hundredths.
struct PackTime { uint8_t bytes[8]; };
PackTime makePackTime(int year, int month, int dayOfWeek, int day, int hour, int minute, int second, int hundredths);

// The time a Writer gives frame `frameNum` when none is passed: the base
// 2011-10-12 (a Wednesday) 13:14:15.16 plus frameNum x 40 ms.
PackTime frameTime(uint32_t frameNum);
// The time of frame `frameNum` of a recording that starts at the given local
// calendar time, with `frameMillis` (40 PAL, 33 NTSC) per frame.
PackTime frameTimeFrom(int year, int month, int day, int hour, int minute, int second, uint32_t frameNum,
                       uint32_t frameMillis);

struct FileHeadSpec {
    std::array<char, 8> tag = {'T','O','R','V','A','Q','L','D'};
    uint32_t dataOffset = 64;      // bytes between 64 and dataOffset are written as zeros
    uint32_t frameRate = 25;
    uint32_t videoStandard = 1;    // non-zero PAL
    int32_t width = 352;           // written as given (callers pass 453 for a half-size 352)
    int32_t height = 288;
    uint32_t audioType = AUDIO_NONE;
    bool packTime = false;         // writes 0x34333231 ("1234") at offset 60: 24-byte video heads
};

// 64 bytes exactly as the file head is laid out.
std::array<uint8_t, 64> fileHeadBytes(const FileHeadSpec&);

// The largest byte count a frame's control word can state.
inline constexpr uint32_t kMaxFrameBytes = 0x3FFFC;

// A video payload: a real grey frame that decoders fill with `grey`.
// Word 0 (control word): bit 0 = 1, bit 1 = !key, bits 2..17 = byte count;
// word 1: quantiser 0 in bits 31..27, the grey level in bits 23..16. Padded
// with zero words to `bytes`, rounded up to a multiple of 4 and at least 8.
//
// `sizeSlack` is added to the byte count that the control word states without
// adding bytes, so that the control word, read as a number, exceeds the
// payload size by sizeSlack + 1 (key frame) or sizeSlack + 3 (predicted).
// The count's two low bits hold the marker and the key bit, so sizeSlack must
// be a multiple of 4: the sanity edge of a key frame in a pack whose Length is
// the payload size lies between sizeSlack 252 (difference 253) and 256
// (difference 257); a difference of exactly 256 needs a Length one above the
// payload size, e.g. one zero byte appended to the payload.
// Throws std::invalid_argument when sizeSlack is not a multiple of 4 or the
// stated count exceeds kMaxFrameBytes.
std::vector<uint8_t> greyFrame(bool key, uint32_t bytes, uint8_t grey = 128, uint32_t sizeSlack = 0);

class Writer {
public:
    // Starts the file with its head and, up to spec.dataOffset, zeros.
    explicit Writer(FileHeadSpec spec = {});

    // Each returns the file offset at which it started.

    // A video pack whose Length is the payload size. With the head's packTime
    // set the head is 24 bytes and carries `time`, or frameTime(frameNum) when
    // none is given; otherwise it is 16 bytes and `time` is ignored.
    uint64_t videoPack(uint32_t frameNum, std::span<const uint8_t> payload, std::optional<PackTime> time = {}, uint32_t stamp = 0);
    // As videoPack, but the Length field is written as given (a Length that lies).
    uint64_t videoPackRaw(uint32_t frameNum, uint32_t lengthField, std::span<const uint8_t> payload, std::optional<PackTime> time = {});
    uint64_t soundPack(std::span<const uint8_t> payload);
    // Bytes as given.
    uint64_t garbage(std::span<const uint8_t> bytes);
    // Pseudo-random bytes (the same for the same seed) that contain neither
    // "00dc" nor "00db", and cannot form one with the bytes around them.
    uint64_t garbage(size_t count, uint32_t seed);
    // A video pack cut short after keepBytes of head + payload (the whole pack
    // when keepBytes is larger), as a recording ends when its writer stops.
    uint64_t cutPack(uint32_t frameNum, std::span<const uint8_t> payload, size_t keepBytes);

    uint64_t size() const;
    const std::vector<uint8_t>& bytes() const;
    // Writes the file atomically (a temporary file in the same folder, then a
    // rename); false when it could not be written, and nothing is left behind.
    bool save(const std::filesystem::path&) const;
    const FileHeadSpec& spec() const;

private:
    std::vector<uint8_t> videoHead(uint32_t frameNum, uint32_t stamp, uint32_t lengthField, std::optional<PackTime> time) const;
    uint64_t append(std::span<const uint8_t> bytes);

    FileHeadSpec spec_;
    std::vector<uint8_t> bytes_;
};

// Frame lists: the container in which tools hand coded video frames to the
// writer. A frame list file is a sequence of records, each a u32
// little-endian byte count n (1 <= n <= kMaxFrameBytes) followed by the n
// bytes of one frame (a video payload as a video pack carries it, control
// word first). Nothing else: no head, no padding; an empty file is an empty
// list.

// Throws std::runtime_error naming the file and the offset when the file
// cannot be read, a count is out of range or the file ends inside a record.
std::vector<std::vector<uint8_t>> readFrameList(const std::filesystem::path&);
// Writes a frame list atomically; false when it could not be written or a
// frame's size is out of range.
bool writeFrameList(const std::filesystem::path&, const std::vector<std::vector<uint8_t>>& frames);

}  // namespace recwriter
