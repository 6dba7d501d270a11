// The recording stream format: the 64-byte file head, the video and sound
// pack heads and the control word at the start of every video payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "r26dec.h"

namespace r26 {

constexpr std::size_t kFileHeadLength = 64;
constexpr char kFileTag[8] = {'T', 'O', 'R', 'V', 'A', 'Q', 'L', 'D'};

// Tags as they read when four stored bytes are taken as a little-endian word.
constexpr std::uint32_t kVideoTag = 0x63643030;  // "00dc"
constexpr std::uint32_t kSoundTag = 0x62643030;  // "00db"
// "1234" at offset 60: video heads carry an 8-byte pack time.
constexpr std::uint32_t kPackTimeFlag = 0x34333231;

constexpr std::uint32_t kVideoHeadLength = 16;
constexpr std::uint32_t kVideoHeadWithTimeLength = 24;
constexpr std::uint32_t kSoundHeadLength = 8;

// Offsets inside the file head.
namespace head {
constexpr std::size_t DataOffset = 8;
constexpr std::size_t FrameRate = 16;
constexpr std::size_t VideoStandard = 20;
constexpr std::size_t Width = 24;
constexpr std::size_t Height = 28;
constexpr std::size_t AudioType = 32;
constexpr std::size_t PackTimeFlag = 60;
}  // namespace head

// Offsets inside a video pack head.
namespace pack {
constexpr std::size_t Tag = 0;
constexpr std::size_t Stamp = 4;
constexpr std::size_t FrameNum = 8;
constexpr std::size_t Length = 12;
constexpr std::size_t Time = 16;
constexpr std::size_t SoundLength = 4;
}  // namespace pack

// Bit 1 of a video payload's first byte: set for a predicted frame, clear
// for a key frame.
constexpr std::uint8_t kKeyFrameBit = 0x02;

// Largest payload the frame pump takes from a pack.
constexpr std::uint32_t kMaxPackLength = 0x40000;

inline std::uint32_t readLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void writeLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// A video pack is sane when the byte count its control word states is at
// least the pack's Length and at most `bound` above it (the difference taken
// as an unsigned 32-bit number, so upper bits of the word must be clear).
inline bool isSaneVideoPack(std::uint32_t controlWord, std::uint32_t length, std::uint32_t bound = 256) {
    return controlWord - length <= bound;
}

// The calendar time of a key frame: eight 16-bit fields, the shape of a
// Windows SYSTEMTIME when the recorder stores month, day of week, day, hour,
// minute and second in pack-time bytes 1 to 6.
struct StartTime {
    std::array<std::uint16_t, 8> fields{};
};

inline StartTime startTimeFromPackTime(const std::uint8_t* t) {
    StartTime s;
    s.fields[0] = static_cast<std::uint16_t>(t[0] + 2000);
    for (int i = 1; i <= 6; ++i) s.fields[static_cast<std::size_t>(i)] = t[i];
    s.fields[7] = static_cast<std::uint16_t>(t[7] * 10);
    return s;
}

}  // namespace r26
