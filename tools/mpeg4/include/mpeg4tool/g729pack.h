// G.729 parameters in the two forms recordings carry them: 11-byte packets
// (a type byte, speech frames and Annex B silence descriptions) and plain
// 10-byte speech frames. The source is the RFC 3551 packing that G.729
// encoders commonly emit (10 bytes speech, 2 bytes silence description,
// nothing for an untransmitted frame).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace g729pack {

struct SpeechParams {
    uint32_t l0, l1, l2, l3, p1, p0, c1, s1, ga1, gb1, p2, c2, s2, ga2, gb2;
};

struct SidParams {
    uint32_t predictor, first, second, energy;
};

inline constexpr uint8_t kSpeechType = 10;
inline constexpr uint8_t kSidType = 3;
inline constexpr uint8_t kUntransmittedType = 0;

// From the RFC 3551 forms; throws std::invalid_argument on a wrong size.
SpeechParams speechFromRfc(std::span<const uint8_t> tenBytes);
SidParams sidFromRfc(std::span<const uint8_t> twoBytes);

std::array<uint8_t, 11> speechPacket(const SpeechParams& p);
std::array<uint8_t, 11> sidPacket(const SidParams& p);
std::array<uint8_t, 11> untransmittedPacket();
std::array<uint8_t, 10> speechFrame(const SpeechParams& p);

}  // namespace g729pack
