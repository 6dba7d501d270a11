// The macroblock layer: headers, intra blocks with DC and AC prediction,
// motion vectors, prediction from the reference and residual blocks.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "coefficients.h"
#include "decoder_state.h"
#include "vlc_tables.h"

namespace r26::video {
namespace {

// Gives -1, 0 or 1. PredictAc uses it to strip and restore the dequantiser offset, and
// ReadMotionDifference uses it to set the vector sign.
int Sign(int v) { return (v > 0) - (v < 0); }

// DC scalers for luma and chroma blocks.
int LumaDcScaler(int q) {
    // The scaler rises without a jump: 8 up to q 4, then 2q (q 8 gives 16), then q + 8 (q 9 gives
    // 17, q 24 gives 32), then 2q - 16 (q 25 gives 34).
    if (q <= 4) return 8;
    if (q <= 8) return 2 * q;
    if (q <= 24) return q + 8;
    return 2 * q - 16;
}

int ChromaDcScaler(int q) {
    // Up to q 4 the scaler is 8; q 5 gives (5 + 13) >> 1 = 9, q 24 gives 18 and q 25 gives 19.
    if (q <= 4) return 8;
    if (q <= 24) return (q + 13) >> 1;
    return q - 6;
}

// Stands in for a neighbour that is missing or not intra: value 1024, and level 1024 divided by
// the scaler and rounded, e.g. scaler 8 gives (1024 + 4) / 8 = 128.
IntraBlock DefaultPredictor(int scaler) {
    IntraBlock b{};
    b.level = (1024 + scaler / 2) / scaler;
    b.value = 1024;
    return b;
}

// Map entries hold 256 + v * 512 + (h & 255): the low byte read as signed gives h, and an
// arithmetic shift by 9 gives v. Example h -3, v 2: 1533, whose low byte 253 is -3 and 1533 >> 9 =
// 2.
int HorizontalOf(std::int16_t entry) { return static_cast<std::int8_t>(entry & 0xFF); }
int VerticalOf(std::int16_t entry) { return entry >> 9; }

// Whether an area read for prediction lies within a plane and its border.
[[maybe_unused]] bool InsideBorders(int x, int y, int width, int height, int planeWidth, int planeHeight, int border) {
    // Used only inside assert, which is why it is marked maybe_unused for builds where asserts
    // vanish.
    return x >= -border && y >= -border && x + width <= planeWidth + border && y + height <= planeHeight + border;
}

// The smallest of the three pairwise maxima is the median; (3, -1, 5) gives min(3, 5, 5) = 3.
int Median(int a, int b, int c) { return std::min({std::max(a, b), std::max(b, c), std::max(a, c)}); }

// Where the left (A), above-left (B) and above (C) neighbours of each block
// lie: the macroblock offset and the block within it.
struct NeighbourPlace {
    int dx, dy, block;
};
struct BlockNeighbours {
    NeighbourPlace a, b, c;
};
// Luma blocks 0..3 lie in a 2 x 2 grid (row b >> 1, column b & 1). Every neighbour with dx and dy
// both 0 is a block decoded earlier in the same macroblock. Chroma blocks 4 and 5 use the same
// block of the neighbouring macroblocks.
constexpr BlockNeighbours kNeighbours[6] = {
    {{-1, 0, 1}, {-1, -1, 3}, {0, -1, 2}},
    {{0, 0, 0}, {0, -1, 2}, {0, -1, 3}},
    {{-1, 0, 3}, {-1, 0, 1}, {0, 0, 0}},
    {{0, 0, 2}, {0, 0, 0}, {0, 0, 1}},
    {{-1, 0, 4}, {-1, -1, 4}, {0, -1, 4}},
    {{-1, 0, 5}, {-1, -1, 5}, {0, -1, 5}},
};

// Decodes one picture in raster order. Each macroblock leaves a map entry and, when intra, six
// stored predictors, which later macroblocks read.
class FrameDecoder {
public:
    FrameDecoder(DecoderState& d, BitReader& bits, bool predicted, int quantiser)
        : d_(d),
          g_(d.geometry),
          bits_(bits),
          predicted_(predicted),
          dequantise_(quantiser),
          offset_(dequantise_.offset),
          lumaScaler_(LumaDcScaler(quantiser)),
          chromaScaler_(ChromaDcScaler(quantiser)),
          lumaDefault_(DefaultPredictor(lumaScaler_)),
          chromaDefault_(DefaultPredictor(chromaScaler_)),
          cur_(PicturePlanes(d.pictures[d.current], g_)),
          ref_(PicturePlanes(d.pictures[d.reference], g_)),
          block_(d.blocks) {}

    // After the swap, intraRows[1] holds the previous row's predictors and intraRows[0] is
    // overwritten by this row.
    void Run() {
        for (int mby = 0; mby < g_.mbRows; ++mby) {
            std::swap(d_.intraRows[0], d_.intraRows[1]);
            for (int mbx = 0; mbx < g_.mbColumns; ++mbx) Macroblock(mbx, mby);
        }
    }

private:
    void Macroblock(int mbx, int mby) {
        std::int16_t& entry = d_.MapEntry(mbx, mby);
        // A set first bit in a predicted picture skips the macroblock: a copy of the reference
        // with a zero vector, marked as an inter entry.
        if (predicted_ && bits_.ReadBit()) {
            entry = 256;
            Predict(mbx, mby, 0, 0);
            return;
        }
        int mcbpc = predicted_ ? ReadVlc(bits_, kPredictedFrameMcbpcTable) : ReadVlc(bits_, kKeyFrameMcbpcTable);
        bool intra = mcbpc >= kMcbpcIntra;
        int cbpy = ReadVlc(bits_, kCbpyTable);
        // cbp bit 5 - b flags block b. Example cbpy 9 with mcbpc & 3 = 2 gives 100110: blocks 0, 3
        // and 4 are coded.
        if (!intra) cbpy = 15 - cbpy;
        int cbp = (cbpy << 2) | (mcbpc & 3);
        if (intra) {
            // Must be set before the blocks are decoded, so that Neighbour accepts blocks of this
            // same macroblock.
            entry = 0;
            IntraMacroblock(mbx, mby, cbp);
        } else {
            InterMacroblock(mbx, mby, cbp, entry);
        }
    }

    // Block b's samples in the current picture.
    std::uint8_t* BlockSamples(const Planes& p, int mbx, int mby, int b) const {
        const std::ptrdiff_t s = g_.stride;
        // Example: block 3 of macroblock (1, 0) starts 8 rows down and 24 columns in. Chroma
        // shares the luma stride.
        if (b < 4) return p.y + (mby * 16 + (b >> 1) * 8) * s + mbx * 16 + (b & 1) * 8;
        return (b == 4 ? p.cb : p.cr) + mby * 8 * s + mbx * 8;
    }

    // ---- intra ----

    const IntraBlock& Neighbour(int mbx, int mby, const NeighbourPlace& at, const IntraBlock& fallback) const {
        // A non-zero entry (inter, skipped or outside the picture) yields the fallback predictor.
        if (d_.MapEntry(mbx + at.dx, mby + at.dy) != 0) return fallback;  // outside the picture or not intra
        const IntraBlock* row = at.dy == 0 ? d_.intraRows[0] : d_.intraRows[1];
        return row[(mbx + at.dx) * 6 + at.block];
    }

    int ReadDcDifferential() {
        int size = ReadVlc(bits_, kDcSizeTable);
        // The AC prediction flag sits between the size code and the magnitude bits, so it is read
        // even when size is 0.
        acPrediction_ = bits_.ReadBit();
        if (size == 0) return 0;
        int v = static_cast<int>(bits_.Read(size));
        // A leading 1 means a positive value, otherwise the value is negative: size 3 reads 101 as
        // 5 and 010 as 2 - 7 = -5.
        return (v >> (size - 1)) ? v : v - ((1 << size) - 1);
    }

    // AC prediction works on quantised levels although both sides are kept
    // dequantised: each side loses its offset, the sum regains it.
    std::int16_t PredictAc(int own, int neighbour) const {
        // Example offset 3, own -8, neighbour 13: s = -5 + 10 = 5, and the result is 5 + 3 = 8.
        int s = own - Sign(own) * offset_ + neighbour - Sign(neighbour) * offset_;
        return static_cast<std::int16_t>(std::clamp(s + Sign(s) * offset_, -32768, 32767));
    }

    void IntraMacroblock(int mbx, int mby, int cbp) {
        for (int b = 0; b < 6; ++b) {
            const bool luma = b < 4;
            const IntraBlock& fallback = luma ? lumaDefault_ : chromaDefault_;
            const int scaler = luma ? lumaScaler_ : chromaScaler_;
            int differential = ReadDcDifferential();

            const BlockNeighbours& n = kNeighbours[b];
            const IntraBlock& a = Neighbour(mbx, mby, n.a, fallback);
            const IntraBlock& bb = Neighbour(mbx, mby, n.b, fallback);
            const IntraBlock& c = Neighbour(mbx, mby, n.c, fallback);
            // Predicts from above when the left to above-left gradient is smaller; ties predict
            // from the left.
            const bool fromAbove = std::abs(a.value - bb.value) < std::abs(bb.value - c.value);
            const IntraBlock& from = fromAbove ? c : a;

            IntraBlock& stored = d_.intraRows[0][mbx * 6 + b];
            stored.level = from.level + differential;
            // The value stays unclamped for later gradient tests; only the coefficient copy is
            // clamped.
            stored.value = stored.level * scaler;

            std::memset(block_, 0, 64 * sizeof *block_);
            block_[0] = static_cast<std::int16_t>(std::clamp(stored.value, -32768, 32767));
            // Any AC prediction forces the full transform, since it may change entries 1..7.
            bool dcOnly = !acPrediction_;
            if (cbp & (32 >> b)) {
                const auto& scan = !acPrediction_ ? kZigzagScan
                                   : fromAbove    ? kAlternateHorizontalScan
                                                  : kAlternateVerticalScan;
                if (ReadBlockCoefficients(bits_, kIntraCoefficientTable, scan, 1, dequantise_, block_) > 1)
                    dcOnly = false;
            }
            if (acPrediction_) {
                if (fromAbove)
                    for (int i = 1; i < 8; ++i) block_[i] = PredictAc(block_[i], from.row[i]);
                else
                    for (int i = 1; i < 8; ++i) block_[8 * i] = PredictAc(block_[8 * i], from.column[i]);
            }
            // Saved after AC prediction, so later neighbours see the predicted coefficients.
            for (int i = 1; i < 8; ++i) {
                stored.row[i] = block_[i];
                stored.column[i] = block_[8 * i];
            }
            if (dcOnly)
                d_.dsp.idctPutDc(BlockSamples(cur_, mbx, mby, b), g_.stride, block_[0]);
            else
                d_.dsp.idctPut(BlockSamples(cur_, mbx, mby, b), g_.stride, block_);
        }
    }

    // ---- inter ----

    int ReadMotionDifference() {
        int m = ReadVlc(bits_, kMotionCodeTable);
        if (m == 0) return 0;
        int r = bits_.ReadBit();
        // Each code covers two magnitudes picked by the extra bit: m -2 with bit 1 gives -(2 + 1 +
        // 1) = -4.
        return Sign(m) * ((std::abs(m) - 1) * 2 + r + 1);
    }

    // The SSE path limits a component to -31..31; the MMX path sets one
    // that leaves the range to 0.
    int LimitComponent(int v) const {
        // Example 34: the SSE path gives 31, the MMX path 0.
        if (v >= -31 && v <= 31) return v;
        if (d_.path == VideoPath::Mmx) return 0;
        return v > 0 ? 31 : -31;
    }

    void InterMacroblock(int mbx, int mby, int cbp, std::int16_t& entry) {
        std::int16_t left = d_.MapEntry(mbx - 1, mby);
        std::int16_t above = d_.MapEntry(mbx, mby - 1);
        std::int16_t aboveRight = d_.MapEntry(mbx + 1, mby - 1);
        // Entries of intra macroblocks are 0 and so count as a zero vector. Example horizontal
        // components 2, -1 and 4 give 2.
        int h = Median(HorizontalOf(left), HorizontalOf(above), HorizontalOf(aboveRight));
        int v = Median(VerticalOf(left), VerticalOf(above), VerticalOf(aboveRight));
        h = LimitComponent(h + ReadMotionDifference());
        v = LimitComponent(v + ReadMotionDifference());
        // Written before the next macroblock reads it as its left neighbour. The residual below is
        // added onto the prediction, so Predict must come first.
        entry = static_cast<std::int16_t>(256 + v * 512 + (h & 255));
        Predict(mbx, mby, h, v);
        for (int b = 0; b < 6; ++b) {
            if (!(cbp & (32 >> b))) continue;
            std::memset(block_, 0, 64 * sizeof *block_);
            const int end = ReadBlockCoefficients(bits_, kInterCoefficientTable, kZigzagScan, 0, dequantise_, block_);
            // No coefficient adds nothing; the DC alone adds one value.
            if (end == 1)
                d_.dsp.idctAddDc(BlockSamples(cur_, mbx, mby, b), g_.stride, block_[0]);
            else if (end > 1)
                d_.dsp.idctAdd(BlockSamples(cur_, mbx, mby, b), g_.stride, block_);
        }
    }

    // Prediction of the macroblock from the reference with vector (h, v) in
    // half samples; chroma takes (c >> 1) | (c & 1) of each component.
    void Predict(int mbx, int mby, int h, int v) {
        assert(InsideBorders(mbx * 16 + (h >> 1), mby * 16 + (v >> 1), 16 + (h & 1), 16 + (v & 1), g_.w16, g_.h16, 16));
        const std::ptrdiff_t s = g_.stride;
        // An arithmetic shift floors, so h -3 means -2 whole samples plus a half. Bit 0 of the
        // table index marks a horizontal half, bit 1 a vertical half.
        const std::ptrdiff_t lumaAt = (mby * 16 + (v >> 1)) * s + mbx * 16 + (h >> 1);
        d_.dsp.predict16[(h & 1) | ((v & 1) << 1)](cur_.y + mby * 16 * s + mbx * 16, ref_.y + lumaAt, s, 16);
        // Examples: h 5 gives 2 | 1 = 3 (one sample and a half), h 4 gives 2 (one sample), and h
        // -3 gives -1 (half a sample left).
        const int ch = (h >> 1) | (h & 1), cv = (v >> 1) | (v & 1);
        const std::ptrdiff_t chromaAt = (mby * 8 + (cv >> 1)) * s + mbx * 8 + (ch >> 1);
        assert(InsideBorders(mbx * 8 + (ch >> 1), mby * 8 + (cv >> 1), 8 + (ch & 1), 8 + (cv & 1), g_.w16 / 2,
                             g_.h16 / 2, 8));
        const PredictFn predict = d_.dsp.predict8[(ch & 1) | ((cv & 1) << 1)];
        const std::ptrdiff_t dst = mby * 8 * s + mbx * 8;
        predict(cur_.cb + dst, ref_.cb + chromaAt, s, 8);
        predict(cur_.cr + dst, ref_.cr + chromaAt, s, 8);
    }

    DecoderState& d_;
    const Geometry& g_;
    BitReader& bits_;
    const bool predicted_;
    const Dequantiser dequantise_;
    const int offset_;
    const int lumaScaler_, chromaScaler_;
    const IntraBlock lumaDefault_, chromaDefault_;
    const Planes cur_, ref_;
    // One buffer of 64 coefficients, cleared before each block that uses it.
    std::int16_t* const block_;
    // Set by ReadDcDifferential and read later in the same block.
    bool acPrediction_ = false;
};

}  // namespace

void DecodeMacroblocks(DecoderState& d, BitReader& bits, bool predicted, int quantiser) {
    // Each picture gets a fresh decoder, so the state of one picture is never carried into the
    // next.
    FrameDecoder(d, bits, predicted, quantiser).Run();
}

}  // namespace r26::video
