/*
 * Reads and writes the bit-level pieces the frame formats share: run/level coefficient lists with
 * three escape forms, DC differentials, motion vector differences, and two median vector
 * predictors. Each writer mirrors its reader step by step, so a value written by
 * writeCoefficients, writeDcDifferential or writeVectorDifferenceF2 reads back unchanged.
 * StandardVectorPredictor treats neighbours outside the frame as missing, while
 * SystemVectorPredictor stores packed 16-bit entries with a preset border and takes a plain
 * median.
 */
#include "mpeg4tool/syntax.h"

#include <algorithm>
#include <cstdlib>

namespace mpeg4tool {

namespace {

int signOf(bool negative, int magnitude) { return negative ? -magnitude : magnitude; }

RunLevel readTableCode(BitReader& in, const VlcTable<RunLevel>& table) {
    auto rl = table.read(in);
    if (!rl) throw SyntaxError("no coefficient code matches");
    return *rl;
}

bool hasCode(const VlcTable<RunLevel>& t, int last, int run, int level) {
    return run >= 0 && level > 0 && t.find(RunLevel{last, run, level}).has_value();
}

}  // namespace

std::vector<Coefficient> readCoefficients(BitReader& in, const VlcTable<RunLevel>& table, int first) {
    std::vector<Coefficient> out;
    // pos is the next free scan position: 1 for intra blocks, whose DC is coded apart, 0 for
    // inter. A coefficient lands at pos + run; e.g. first 1 and run 2 place it at 3 and leave pos
    // at 4.
    int pos = first;
    for (;;) {
        RunLevel rl = readTableCode(in, table);
        Coefficient c;
        if (rl != kEscape) {
            c = {rl.last != 0, rl.run, signOf(in.readBit(), rl.level)};
        } else if (!in.readBit()) {  // level escape
            // Level escape: the following code's level is raised by the largest table level for
            // that last and run.
            rl = readTableCode(in, table);
            if (rl == kEscape) throw SyntaxError("escape inside an escape");
            c = {rl.last != 0, rl.run,
                 signOf(in.readBit(), rl.level + tables::maxLevel(table, rl.last, rl.run))};
        } else if (!in.readBit()) {  // run escape
            // Run escape: the following code's run is extended past the largest table run for that
            // last and level, plus one.
            rl = readTableCode(in, table);
            if (rl == kEscape) throw SyntaxError("escape inside an escape");
            c = {rl.last != 0, rl.run + tables::maxRun(table, rl.last, rl.level) + 1,
                 signOf(in.readBit(), rl.level)};
        } else {  // fixed length
            c.last = in.readBit();
            c.run = static_cast<int>(in.read(6));
            if (!in.readBit()) throw SyntaxError("marker bit missing in a coefficient escape");
            auto v = static_cast<int>(in.read(12));
            // The 12-bit level is two's complement; e.g. 4091 reads as -5.
            c.level = v >= 2048 ? v - 4096 : v;
            if (!in.readBit()) throw SyntaxError("marker bit missing in a coefficient escape");
            if (c.level == 0) throw SyntaxError("coefficient escape with level 0");
        }
        pos += c.run;
        if (pos > 63) throw SyntaxError("coefficients run past the end of the block");
        ++pos;
        out.push_back(c);
        if (c.last) return out;
        // Positions run 0..63, so reaching 64 without a last coefficient leaves the next code
        // nowhere to go.
        if (pos == 64) throw SyntaxError("block fills 64 positions without a last coefficient");
    }
}

void writeCoefficients(BitWriter& out, const VlcTable<RunLevel>& table,
                       const std::vector<Coefficient>& coefs) {
    const Code esc = table.code(kEscape);
    for (const Coefficient& c : coefs) {
        const int last = c.last ? 1 : 0;
        const int a = std::abs(c.level);
        const bool neg = c.level < 0;
        // Forms are tried in the order the reader decodes them: plain, level escape, run escape,
        // fixed length. hasCode rejects a run below 0 or a level below 1, so an overshooting
        // subtraction falls through to the next form.
        if (hasCode(table, last, c.run, a)) {
            table.write(out, {last, c.run, a});
            out.putBit(neg);
            continue;
        }
        const int lmax = tables::maxLevel(table, last, c.run);
        if (lmax > 0 && hasCode(table, last, c.run, a - lmax)) {
            out.put(esc.bits, esc.length);
            out.putBit(false);
            table.write(out, {last, c.run, a - lmax});
            out.putBit(neg);
            continue;
        }
        const int rmax = tables::maxRun(table, last, a);
        if (rmax >= 0 && hasCode(table, last, c.run - rmax - 1, a)) {
            out.put(esc.bits, esc.length);
            out.put(0b10, 2);
            table.write(out, {last, c.run - rmax - 1, a});
            out.putBit(neg);
            continue;
        }
        out.put(esc.bits, esc.length);
        out.put(0b11, 2);
        out.putBit(c.last);
        out.put(static_cast<uint32_t>(c.run), 6);
        out.putBit(true);
        // Keeps the low 12 bits of the two's complement level; e.g. -5 is written as 0xFFB.
        out.put(static_cast<uint32_t>(c.level) & 0xFFFu, 12);
        out.putBit(true);
    }
}

int readDcDifferential(BitReader& in, int size) {
    if (size == 0) return 0;
    auto v = static_cast<int>(in.read(size));
    // A set top bit means a positive value as read; otherwise it is negative, e.g. size 3 with
    // bits 010 gives 2 - 7 = -5.
    if (v >> (size - 1)) return v;
    return v - ((1 << size) - 1);
}

// Bit count of the magnitude; 0 gives size 0, for which no differential bits are written or read.
int dcSize(int diff) {
    int a = std::abs(diff), n = 0;
    while (a) {
        ++n;
        a >>= 1;
    }
    return n;
}

void writeDcDifferential(BitWriter& out, int diff) {
    int size = dcSize(diff);
    if (size == 0) return;
    // Inverse of readDcDifferential: -5 has size 3 and is written as -5 + 8 - 1 = 2.
    int v = diff > 0 ? diff : diff + (1 << size) - 1;
    out.put(static_cast<uint32_t>(v), size);
}

int readVectorDifference(BitReader& in, int fcode) {
    auto m = tables::motionCode().read(in);
    if (!m) throw SyntaxError("no motion code matches");
    if (*m == 0) return 0;
    const bool neg = in.readBit();
    int mag = *m;
    if (fcode > 1) {
        const int rsize = fcode - 1;
        // The motion code gives the high part of the magnitude and rsize raw bits the low part;
        // with fcode 2, code 3 and residual 1 give (2 << 1) + 1 + 1 = 6.
        mag = ((mag - 1) << rsize) + static_cast<int>(in.read(rsize)) + 1;
    }
    return neg ? -mag : mag;
}

VectorCode vectorCodeF2(int diff) {
    if (diff == 0) return {};
    const int a = std::abs(diff);
    // Inverse of readVectorDifference for fcode 2: magnitude 6 gives code 3 and residual 1; the
    // sign bit is written before the residual, as the reader expects.
    const int code = ((a - 1) >> 1) + 1;
    return {diff < 0 ? -code : code, (a - 1) & 1};
}

void writeVectorDifferenceF2(BitWriter& out, int diff) {
    if (diff < -64 || diff > 64) throw std::logic_error("vector difference out of range");
    VectorCode vc = vectorCodeF2(diff);
    tables::motionCode().write(out, std::abs(vc.code));
    if (vc.code == 0) return;
    out.putBit(vc.code < 0);
    out.put(static_cast<uint32_t>(vc.residual), 1);
}

// Median of three; e.g. (1, 5, 3) gives min(5, min(5, 3)) = 3.
int median3(int a, int b, int c) {
    return std::min(std::max(a, b), std::min(std::max(b, c), std::max(a, c)));
}

StandardVectorPredictor::StandardVectorPredictor(int cols, int rows)
    : cols_(cols), rows_(rows), mv_(static_cast<size_t>(cols * rows)) {}

void StandardVectorPredictor::set(int x, int y, MotionVector mv) {
    mv_[static_cast<size_t>(y * cols_ + x)] = mv;
}

MotionVector StandardVectorPredictor::predict(int x, int y) const {
    struct Candidate {
        bool valid;
        MotionVector mv;
    };
    auto get = [&](int cx, int cy) -> Candidate {
        // Validity depends only on the frame bounds: an in-frame neighbour always counts, holding
        // what was last set there or its initial value.
        if (cx < 0 || cy < 0 || cx >= cols_ || cy >= rows_) return {false, {}};
        return {true, mv_[static_cast<size_t>(cy * cols_ + cx)]};
    };
    // Left, above and above-right; the above-right one falls outside the frame in the last column.
    Candidate c[3] = {get(x - 1, y), get(x, y - 1), get(x + 1, y - 1)};
    int missing = 0;
    for (const auto& k : c) missing += k.valid ? 0 : 1;
    if (missing == 3) return {};
    if (missing == 2) {
        for (const auto& k : c)
            if (k.valid) return k.mv;
    }
    // One missing neighbour counts as the zero vector.
    return {median3(c[0].mv.h, c[1].mv.h, c[2].mv.h), median3(c[0].mv.v, c[1].mv.v, c[2].mv.v)};
}

SystemVectorPredictor::SystemVectorPredictor(int cols, int rows)
    : stride_(cols + 2), map_(static_cast<size_t>((rows + 1) * (cols + 2) + 1), 256) {
    // The border row: entries alternating 0x91C1 (-63, -56) and 0x7F2F
    // (47, 63), the 32-bit pattern 0x7F2F91C1 stored little-endian, except
    // its last entry, which stands left of the first macroblock.
    for (int i = 0; i + 1 < stride_; ++i) {
        map_[static_cast<size_t>(i)] = static_cast<int16_t>(i % 2 == 0 ? 0x91C1 - 0x10000 : 0x7F2F);
    }
}

MotionVector SystemVectorPredictor::decode(int16_t e) {
    return {static_cast<int8_t>(e & 0xFF), e >> 9};
}

void SystemVectorPredictor::setVector(int x, int y, MotionVector mv) {
    // Packs 256 + 512·v with h in the low byte; e.g. (3, -2) gives -765. decode reads h back as a
    // signed low byte and v by an arithmetic shift by 9, so bit 8 is ignored and the initial 256
    // decodes to (0, 0).
    at(x, y) = static_cast<int16_t>(256 + mv.v * 512 + (mv.h & 255));
}

MotionVector SystemVectorPredictor::predict(int x, int y) const {
    // No missing-neighbour rule here: border and unset positions feed their stored entries
    // straight into the median.
    MotionVector a = decode(at(x - 1, y)), b = decode(at(x, y - 1)), c = decode(at(x + 1, y - 1));
    return {median3(a.h, b.h, c.h), median3(a.v, b.v, c.v)};
}

}  // namespace mpeg4tool
