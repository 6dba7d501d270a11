// MPEG-4 Part 2 elementary streams (simple profile): reading them into frames
// of macroblock data, and writing the "standard twin", the same stream with
// each VOP written anew from given frames.
#pragma once

#include "mpeg4tool/model.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// Reads an elementary stream a VOP at a time; the bytes must outlive the
// reader. Throws Refused as parseStandardStream does.
class StandardStreamReader {
public:
    explicit StandardStreamReader(std::span<const uint8_t> bytes);
    ~StandardStreamReader();
    StandardStreamReader(const StandardStreamReader&) = delete;
    StandardStreamReader& operator=(const StandardStreamReader&) = delete;
    // The next VOP, nullopt after the last one.
    std::optional<StandardFrame> next();
    // The VOL in force for the VOPs read so far.
    const VolInfo& vol() const;

private:
    struct State;
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
    int frames_ = 0;
    std::unique_ptr<State> state_;
};

// Writes the standard twin a VOP at a time: the source's bytes between VOPs
// are copied, each VOP written anew from its frame (same time codes,
// rounding type 0, forward code 2, DC always coded as DC). The source must
// outlive the writer; VOPs come in stream order. Every vector must lie in
// -31..31.
class TwinWriter {
public:
    explicit TwinWriter(std::span<const uint8_t> source) : source_(source) {}
    void add(const VolInfo& vol, const VopInfo& vop, const Frame& frame);
    std::vector<uint8_t> finish();

private:
    std::span<const uint8_t> source_;
    size_t copied_ = 0;
    std::vector<uint8_t> out_;
};

// Reads a whole elementary stream. Throws Refused for anything the
// recordings' framing cannot carry: B- and S-VOPs, not-coded VOPs, four
// vectors, quarter samples, global motion, interlace, data partitioning,
// resync markers, quantiser changes inside a VOP, non-rectangular shapes,
// quantisation matrices, DC sizes above 8, and damaged data.
StandardStream parseStandardStream(std::span<const uint8_t> bytes);

// The stream with every VOP replaced by one written from frames[i] (a
// TwinWriter over the whole stream). frames.size() must equal
// stream.frames.size().
std::vector<uint8_t> writeStandardTwin(const StandardStream& stream, const std::vector<Frame>& frames);

// The stream's own bytes with vop_rounding_type cleared in every predicted
// VOP and nothing else changed.
std::vector<uint8_t> clearRounding(const StandardStream& stream);
// Clears it in one VOP of the stream's bytes.
void clearRounding(std::vector<uint8_t>& bytes, const VopInfo& vop);

}  // namespace mpeg4tool
