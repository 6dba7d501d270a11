// The recordings' own video framing: an 8-byte frame head (FrameWord with
// the word-order marker, the key-frame bit and the byte count; QuantWord
// with the 5-bit quantiser), then the macroblocks with the system's mcbpc
// codes, a DC size from the luminance table for every block and an
// AC-prediction bit per intra block, vectors coded for forward code 2.
// The frame is a sequence of 32-bit words, each read from its most
// significant bit; the word form stores them little-endian (as recordings
// hold them), the byte form big-endian.
#pragma once

#include "mpeg4tool/model.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace mpeg4tool {

enum class WordOrder { Word, Byte };

inline constexpr uint32_t kMaxSystemFrameBytes = 0x3FFFC;

// Thrown when a frame cannot be written (too large) or read (damaged).
class SystemFrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every vector must lie in -31..31 and every DC size be at most 8.
std::vector<uint8_t> writeSystemFrame(const Frame& f, WordOrder order = WordOrder::Word);

// Reads one frame (either word order) of a picture of cols x rows
// macroblocks. Throws SystemFrameError on a damaged frame.
Frame readSystemFrame(std::span<const uint8_t> data, int mbCols, int mbRows);

// The byte count a frame's FrameWord states (0 when data is too short or
// not a frame head).
uint32_t systemFrameSize(std::span<const uint8_t> data);

}  // namespace mpeg4tool
