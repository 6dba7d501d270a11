// MPEG-4 Part 2 elementary streams (simple profile): reading them into frames
// of macroblock data, and writing the "standard twin", the same stream with
// each VOP written anew from given frames.
#pragma once

#include "mpeg4tool/model.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace mpeg4tool {

// A stream, or a frame of it, that the recordings' framing cannot express
// or that is damaged. The message names the frame (0-based, counting VOPs).
class Refused : public std::runtime_error {
public:
    Refused(int frame, const std::string& what);
    int frame() const { return frame_; }

private:
    int frame_;
};

struct VolInfo {
    int width = 0;
    int height = 0;
    int timeResolution = 0;
    int timeIncrementBits = 1;
    int mbCols() const { return (width + 15) / 16; }
    int mbRows() const { return (height + 15) / 16; }
};

struct VopInfo {
    bool predicted = false;
    int moduloTimeBase = 0;
    int timeIncrement = 0;
    int rounding = 0;  // predicted VOPs
    int fcode = 0;     // predicted VOPs
    int quant = 0;
    size_t start = 0;  // byte range of the VOP, start code included
    size_t end = 0;
    size_t roundingBit = 0;  // stream bit offset of vop_rounding_type (predicted VOPs)
};

struct StandardFrame {
    VopInfo vop;
    Frame frame;
};

struct StandardStream {
    std::vector<uint8_t> bytes;
    VolInfo vol;
    std::vector<StandardFrame> frames;
};

// Reads a whole elementary stream. Throws Refused for anything the
// recordings' framing cannot carry: B- and S-VOPs, not-coded VOPs, four
// vectors, quarter samples, global motion, interlace, data partitioning,
// resync markers, quantiser changes inside a VOP, non-rectangular shapes,
// quantisation matrices, DC sizes above 8, and damaged data.
StandardStream parseStandardStream(std::span<const uint8_t> bytes);

// The stream with every VOP replaced by one written from frames[i] (same
// time codes, rounding type 0, forward code 2, DC always coded as DC); all
// other bytes (headers, user data) are copied. frames.size() must equal
// stream.frames.size(), and every vector must lie in -31..31.
std::vector<uint8_t> writeStandardTwin(const StandardStream& stream, const std::vector<Frame>& frames);

// The stream's own bytes with vop_rounding_type cleared in every predicted
// VOP and nothing else changed.
std::vector<uint8_t> clearRounding(const StandardStream& stream);

}  // namespace mpeg4tool
