// The macroblock data of one coded frame, independent of the syntax that
// carries it. Both the standard syntax and the recordings' own framing code
// exactly this: the rewriter reads one and writes the other.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace mpeg4tool {

// One coded coefficient: the zero run before it, its level (never 0) and
// whether it is the last of its block.
struct Coefficient {
    bool last = false;
    int run = 0;
    int level = 0;
    friend bool operator==(const Coefficient&, const Coefficient&) = default;
};

struct Block {
    // Intra blocks: the DC level minus its prediction (both syntaxes predict
    // the DC alike, so the difference carries over unchanged).
    int dcDiff = 0;
    // Coded coefficients; empty when the block's coded-block bit is clear.
    // Intra blocks start at scan position 1, inter blocks at 0.
    std::vector<Coefficient> coefs;
    friend bool operator==(const Block&, const Block&) = default;
};

enum class MbKind { Skipped, Inter, Intra };

// In half samples.
struct MotionVector {
    int h = 0;
    int v = 0;
    friend bool operator==(const MotionVector&, const MotionVector&) = default;
};

struct Macroblock {
    MbKind kind = MbKind::Skipped;
    bool acPred = false;  // intra: AC prediction on for every block
    MotionVector mv;      // inter: the vector itself, not its difference
    std::array<Block, 6> blocks;  // Y0 Y1 Y2 Y3 Cb Cr

    // Coded block pattern: bit 5 block 0 ... bit 0 block 5.
    int cbp() const {
        int c = 0;
        for (const Block& b : blocks) c = (c << 1) | (b.coefs.empty() ? 0 : 1);
        return c;
    }
    friend bool operator==(const Macroblock&, const Macroblock&) = default;
};

struct Frame {
    bool key = true;  // every macroblock intra
    int quant = 1;    // 1..31, one for the whole frame
    int mbCols = 0;
    int mbRows = 0;
    std::vector<Macroblock> mbs;  // raster order
    friend bool operator==(const Frame&, const Frame&) = default;
};

// The difference vector = target - predictor of one macroblock, in a frame
// with forward code 2 (what the recordings always use): the motion code and
// the residual bit per component.
struct VectorCode {
    int code = 0;      // -32..32
    int residual = 0;  // 0 or 1, present when code is not 0
};
VectorCode vectorCodeF2(int diff);

}  // namespace mpeg4tool
