/*
 * Converts between a Frame and the system frame layout: a head word with the byte count and flags,
 * then 32-bit words carrying a 5-bit quantiser and each macroblock in raster order.
 * writeMacroblock and readSystemFrame walk the macroblocks with a SystemVectorPredictor updated in
 * the same order, so each inter vector is coded as a difference from the same prediction on both
 * sides. Words are stored low byte first (Word) or high byte first (Byte), and readers tell which
 * from the first byte.
 */
#include "mpeg4tool/sysframe.h"

#include "mpeg4tool/bitio.h"
#include "mpeg4tool/syntax.h"
#include "mpeg4tool/vlc.h"

#include <algorithm>
#include <string>

namespace mpeg4tool {

namespace {

void writeIntraBlocks(BitWriter& out, const Macroblock& mb) {
    for (const Block& blk : mb.blocks) {
        // Each block repeats the macroblock's AC prediction flag, which the reader requires to
        // agree. Coefficients are written for each block; an empty list writes nothing, and the
        // reader reads them only for blocks whose cbp bit is set.
        const int size = dcSize(blk.dcDiff);
        if (size > 8) throw std::logic_error("DC size above 8 given to the system writer");
        tables::dcSizeLuma().write(out, size);
        out.putBit(mb.acPred);
        writeDcDifferential(out, blk.dcDiff);
        writeCoefficients(out, tables::coefIntra(), blk.coefs);
    }
}

void writeMacroblock(BitWriter& out, const Frame& f, const Macroblock& mb, int x, int y,
                     SystemVectorPredictor& pred) {
    const int cbp = mb.cbp();
    if (f.key) {
        if (mb.kind != MbKind::Intra) throw std::logic_error("a key frame holds a macroblock that is not intra");
        // Key frames have no skip bit: the low 2 bits of cbp go in the mcbpc code and the high 4
        // in cbpy.
        tables::systemMcbpcKey().write(out, cbp & 3);
        tables::cbpy().write(out, cbp >> 2);
        pred.setIntra(x, y);
        writeIntraBlocks(out, mb);
        return;
    }
    out.putBit(mb.kind == MbKind::Skipped);
    if (mb.kind == MbKind::Skipped) {
        pred.setVector(x, y, {});
        return;
    }
    const bool intra = mb.kind == MbKind::Intra;
    tables::systemMcbpcPredicted().write(out, {intra, cbp & 3});
    // For inter macroblocks cbpy is stored inverted, e.g. 13 is written as 2; the reader undoes it
    // with the same 15 - value.
    tables::cbpy().write(out, intra ? cbp >> 2 : 15 - (cbp >> 2));
    if (intra) {
        pred.setIntra(x, y);
        writeIntraBlocks(out, mb);
        return;
    }
    // checkExpressible refuses such vectors before rewriteFrame calls the writer.
    if (mb.mv.h < -31 || mb.mv.h > 31 || mb.mv.v < -31 || mb.mv.v > 31)
        throw std::logic_error("vector outside -31..31 given to the system writer");
    MotionVector p = pred.predict(x, y);
    // fcode 2 coding, matching readVectorDifference(in, 2) in the reader.
    writeVectorDifferenceF2(out, mb.mv.h - p.h);
    writeVectorDifferenceF2(out, mb.mv.v - p.v);
    pred.setVector(x, y, mb.mv);
    for (const Block& blk : mb.blocks) writeCoefficients(out, tables::coefInter(), blk.coefs);
}

void putWord(std::vector<uint8_t>& out, uint32_t w, WordOrder order) {
    for (int i = 0; i < 4; ++i) {
        // Word puts the low byte first, Byte the high byte first.
        const int shift = order == WordOrder::Word ? 8 * i : 24 - 8 * i;
        out.push_back(static_cast<uint8_t>(w >> shift));
    }
}

uint32_t getWord(std::span<const uint8_t> d, size_t at, WordOrder order) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
        const int shift = order == WordOrder::Word ? 8 * i : 24 - 8 * i;
        w |= static_cast<uint32_t>(d[at + static_cast<size_t>(i)]) << shift;
    }
    return w;
}

// A valid head has bit 0 set and bits 18 and up clear, so its first byte is odd only when the low
// byte comes first.
WordOrder orderOf(std::span<const uint8_t> d) { return (d[0] & 1) ? WordOrder::Word : WordOrder::Byte; }

}  // namespace

std::vector<uint8_t> writeSystemFrame(const Frame& f, WordOrder order) {
    if (f.quant < 1 || f.quant > 31) throw std::logic_error("quantiser outside 1..31");
    BitWriter bits;
    bits.put(static_cast<uint32_t>(f.quant), 5);
    SystemVectorPredictor pred(f.mbCols, f.mbRows);
    for (int y = 0; y < f.mbRows; ++y)
        for (int x = 0; x < f.mbCols; ++x)
            writeMacroblock(bits, f, f.mbs[static_cast<size_t>(y * f.mbCols + x)], x, y, pred);
    while (bits.size() % 32 != 0) bits.putBit(false);

    // The buffer was padded to whole words, so count is a multiple of 4 and its low two bits are
    // free for flags; e.g. 37 bits pad to 8 bytes, giving count 12.
    const size_t count = 4 + bits.bytes().size();
    if (count > kMaxSystemFrameBytes)
        throw SystemFrameError("the frame needs " + std::to_string(count) + " bytes, more than the " +
                               std::to_string(kMaxSystemFrameBytes) + " a frame head can state");
    std::vector<uint8_t> out;
    out.reserve(count);
    // Bit 0 is always set and bit 1 marks a non-key frame; the example's non-key head is 15.
    putWord(out, static_cast<uint32_t>(count) | (f.key ? 0u : 2u) | 1u, order);
    const auto& b = bits.bytes();
    for (size_t i = 0; i < b.size(); i += 4) {
        // Each 4 buffer bytes become one word whose most significant bit is the first bit written;
        // readSystemFrame reverses this.
        putWord(out, static_cast<uint32_t>(b[i]) << 24 | static_cast<uint32_t>(b[i + 1]) << 16 |
                         static_cast<uint32_t>(b[i + 2]) << 8 | b[i + 3],
                order);
    }
    return out;
}

uint32_t systemFrameSize(std::span<const uint8_t> data) {
    if (data.size() < 4) return 0;
    const uint32_t w = getWord(data, 0, orderOf(data));
    // Returns 0 for anything that is not a head: under 4 bytes, bit 0 clear, or bits above 17 set;
    // otherwise the count from bits 2..17.
    if (!(w & 1) || (w >> 18) != 0) return 0;
    return w & 0x3FFFC;
}

Frame readSystemFrame(std::span<const uint8_t> data, int mbCols, int mbRows) {
    const uint32_t count = systemFrameSize(data);
    // The head plus at least one word are needed to hold the quantiser.
    if (count < 8) throw SystemFrameError("not a frame head");
    if (count > data.size()) throw SystemFrameError("the frame head states more bytes than there are");
    const WordOrder order = orderOf(data);
    // Put the words into reading order: most significant byte first.
    std::vector<uint8_t> words;
    for (size_t i = 4; i < count; i += 4) {
        const uint32_t w = getWord(data, i, order);
        for (int s = 24; s >= 0; s -= 8) words.push_back(static_cast<uint8_t>(w >> s));
    }
    BitReader in(words);
    Frame f;
    f.key = !(getWord(data, 0, order) & 2);
    f.quant = static_cast<int>(in.read(5));
    if (f.quant == 0) throw SystemFrameError("grey frame (quantiser 0)");
    f.mbCols = mbCols;
    f.mbRows = mbRows;
    SystemVectorPredictor pred(mbCols, mbRows);
    auto intraBlocks = [&](Macroblock& mb, int cbp) {
        for (int b = 0; b < 6; ++b) {
            Block& blk = mb.blocks[static_cast<size_t>(b)];
            auto size = tables::dcSizeLuma().read(in);
            if (!size || *size > 8) throw SyntaxError("no DC size code matches");
            const bool ac = in.readBit();
            // The first block sets the macroblock's AC prediction flag and later ones must match
            // it.
            if (b > 0 && ac != mb.acPred) throw SyntaxError("blocks of one macroblock differ in AC prediction");
            mb.acPred = ac;
            blk.dcDiff = readDcDifferential(in, *size);
            // Intra coefficients start at scan position 1 since the DC comes from the
            // differential; block b is coded when bit 5 - b of cbp is set, so block 0 uses the top
            // bit.
            if ((cbp >> (5 - b)) & 1) blk.coefs = readCoefficients(in, tables::coefIntra(), 1);
        }
    };
    for (int y = 0; y < mbRows; ++y) {
        for (int x = 0; x < mbCols; ++x) {
            Macroblock mb;
            try {
                if (f.key) {
                    auto cbpc = tables::systemMcbpcKey().read(in);
                    auto cbpy = tables::cbpy().read(in);
                    if (!cbpc || !cbpy) throw SyntaxError("no mcbpc or cbpy code matches");
                    mb.kind = MbKind::Intra;
                    pred.setIntra(x, y);
                    // E.g. cbpy 9 and cbpc 2 give cbp 0b100110, coding blocks 0, 3 and 4.
                    intraBlocks(mb, *cbpy << 2 | *cbpc);
                } else if (in.readBit()) {
                    mb.kind = MbKind::Skipped;
                    pred.setVector(x, y, {});
                } else {
                    auto m = tables::systemMcbpcPredicted().read(in);
                    auto cbpy = tables::cbpy().read(in);
                    if (!m || !cbpy) throw SyntaxError("no mcbpc or cbpy code matches");
                    const int cbp = (m->intra ? *cbpy : 15 - *cbpy) << 2 | m->cbpc;
                    if (m->intra) {
                        mb.kind = MbKind::Intra;
                        pred.setIntra(x, y);
                        intraBlocks(mb, cbp);
                    } else {
                        mb.kind = MbKind::Inter;
                        MotionVector p = pred.predict(x, y);
                        const int dh = readVectorDifference(in, 2);
                        const int dv = readVectorDifference(in, 2);
                        // The rebuilt vector is clamped to the -31..31 range writeMacroblock
                        // accepts.
                        mb.mv = {std::clamp(p.h + dh, -31, 31), std::clamp(p.v + dv, -31, 31)};
                        pred.setVector(x, y, mb.mv);
                        for (int b = 0; b < 6; ++b) {
                            if ((cbp >> (5 - b)) & 1)
                                mb.blocks[static_cast<size_t>(b)].coefs =
                                    readCoefficients(in, tables::coefInter(), 0);
                        }
                    }
                }
            } catch (const SyntaxError& e) {
                // Syntax errors and running out of data are rethrown as SystemFrameError with the
                // macroblock position.
                throw SystemFrameError("macroblock (" + std::to_string(x) + ", " + std::to_string(y) +
                                       "): " + e.what());
            } catch (const OutOfData&) {
                throw SystemFrameError("macroblock (" + std::to_string(x) + ", " + std::to_string(y) +
                                       "): the frame ends inside the macroblock");
            }
            f.mbs.push_back(std::move(mb));
        }
    }
    // The writer pads less than one word, so a whole word left over means data beyond the last
    // macroblock.
    if (in.bitsLeft() >= 32) throw SystemFrameError("whole words left after the last macroblock");
    return f;
}

}  // namespace mpeg4tool
