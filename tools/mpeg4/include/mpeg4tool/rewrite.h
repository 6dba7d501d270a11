// The rewrite of a standard simple-profile stream into the recordings' video
// framing, with its standard twin and the options that make exact
// comparison of decoders possible.
#pragma once

#include "mpeg4tool/m4v.h"
#include "mpeg4tool/model.h"
#include "mpeg4tool/sysframe.h"

#include <cstdint>
#include <span>
#include <vector>

namespace mpeg4tool {

struct RewriteOptions {
    // Keep only the DC coefficient of every block: intra blocks keep their
    // DC and lose every AC coefficient (and AC prediction); inter blocks keep
    // their first coefficient when it stands at scan position 0. The inverse
    // transforms of all decoders agree on such blocks.
    bool dcOnly = false;
    // Move every vector whose luma or chroma prediction would interpolate
    // diagonally (both components at half-sample positions) to the nearest
    // vector whose luma and chroma predictions are not diagonal: one
    // component moves to a multiple of 4 half samples, the one that moves
    // less (the vertical on a tie). The recordings' diagonal average differs
    // from the standard's.
    bool noDiag = false;
    // Limit vector components to -31..31 half samples, as the recordings'
    // decoder does, and vector differences to -56..56 (the recordings'
    // decoder holds no motion code above 28, the standard's codes with nine
    // or more leading zeros); a limited component moves towards its
    // predictor (to a multiple of 4 with nodiag). Without clamp a frame that
    // needs either is refused.
    bool clamp = false;
};

// Applies the options to one frame: per macroblock in raster order clamp,
// then nodiag, then the limit of the difference; dconly on every block.
void applyOptions(Frame& f, const RewriteOptions& o);

// Throws Refused when a vector lies outside -31..31 half samples or its
// difference in the recordings' framing outside -56..56.
void checkExpressible(const Frame& f, int frameIndex);

inline constexpr int kMaxVectorDifference = 56;

// One frame: applies the options to it, checks it and returns it in the
// recordings' framing. Throws Refused naming frameIndex.
std::vector<uint8_t> rewriteFrame(Frame& f, int frameIndex, const RewriteOptions& o,
                                  WordOrder order = WordOrder::Word);

struct Rewrite {
    StandardStream source;
    std::vector<Frame> frames;                     // after the options
    std::vector<std::vector<uint8_t>> systemFrames;  // one per frame
    std::vector<uint8_t> twin;                     // standard syntax, rounding type 0
};

// Throws Refused (naming the frame) for what the framing cannot express.
Rewrite rewriteStream(std::span<const uint8_t> m4v, const RewriteOptions& o,
                      WordOrder order = WordOrder::Word);

// True when the luma or chroma prediction of vector (h, v) would
// interpolate diagonally.
bool isDiagonal(MotionVector mv);

}  // namespace mpeg4tool
