/*
 * Rewrites each frame of a parsed standard stream into system frames and keeps the rewritten
 * frames beside the source. Per frame, applyOptions adjusts vectors and coefficients as the
 * options ask, checkExpressible refuses what the system syntax cannot carry, and writeSystemFrame
 * encodes the rest. Both passes replay a SystemVectorPredictor in raster order with the same
 * updates writeMacroblock makes, so the predictions they test are the ones the writer uses.
 * writeStandardTwin then builds a standard stream from the source and the rewritten frames.
 */
#include "mpeg4tool/rewrite.h"

#include "mpeg4tool/syntax.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace mpeg4tool {

namespace {

// Largest vector component, in half samples, that writeMacroblock accepts; clamping targets it and
// checkExpressible refuses anything beyond it.
constexpr int kMaxVector = 31;

// Chroma vector component in chroma half samples, from a luma one.
int chroma(int c) { return (c >> 1) | (c & 1); }

// The multiple of 4 nearest to c within -31..31 (towards 0 on a tie).
int nearestMultipleOf4(int c) {
    // down is c rounded towards minus infinity to a multiple of 4, up the next one; e.g. -6 gives
    // -8 and -4, a tie broken towards -4, while 31 picks 32, which the range step pulls back to
    // 28.
    const int down = c >= 0 ? c / 4 * 4 : -((-c + 3) / 4 * 4);
    const int up = down + 4;
    int best = (c - down < up - c || (c - down == up - c && std::abs(down) <= std::abs(up))) ? down : up;
    if (best > kMaxVector) best -= 4;
    if (best < -kMaxVector) best += 4;
    return best;
}

MotionVector removeDiagonal(MotionVector mv) {
    // Only the component that moves less (v on a tie) is rounded to a multiple of 4, which is even
    // in luma and chroma, so the vector stops being diagonal; e.g. (3, 5) becomes (3, 4).
    if (!isDiagonal(mv)) return mv;
    const int h = nearestMultipleOf4(mv.h), v = nearestMultipleOf4(mv.v);
    if (std::abs(h - mv.h) < std::abs(v - mv.v)) return {h, mv.v};
    return {mv.h, v};
}

// Moves component c towards its predictor p until the difference is within
// the limit.
int limitDifference(int c, int p) {
    if (std::abs(c - p) <= kMaxVectorDifference) return c;
    return c > p ? p + kMaxVectorDifference : p - kMaxVectorDifference;
}

// Limits both differences; when that makes the vector diagonal and nodiag is
// on, a limited component moves on towards its predictor to a multiple of 4.
MotionVector limitDifferences(MotionVector mv, MotionVector p, bool noDiag) {
    MotionVector out{limitDifference(mv.h, p.h), limitDifference(mv.v, p.v)};
    if (!noDiag || !isDiagonal(out)) return out;
    // The moved component is h whenever limiting changed h, else v; stepping towards the predictor
    // keeps the difference shrinking while it reaches a multiple of 4.
    int& c = out.h != mv.h ? out.h : out.v;
    const int towards = out.h != mv.h ? p.h : p.v;
    while (c % 4 != 0) c += c > towards ? -1 : 1;
    return out;
}

// Column and row from the raster index; e.g. with 22 columns index 45 is (1, 2).
std::string where(const Frame& f, size_t i) {
    return "macroblock (" + std::to_string(i % static_cast<size_t>(f.mbCols)) + ", " +
           std::to_string(i / static_cast<size_t>(f.mbCols)) + ")";
}

}  // namespace

// Diagonal means both luma parts odd or both chroma parts odd; e.g. (2, 6) has even luma parts but
// chroma parts 1 and 3, so it counts.
bool isDiagonal(MotionVector mv) {
    const bool luma = (mv.h & 1) && (mv.v & 1);
    const bool chromaDiag = (chroma(mv.h) & 1) && (chroma(mv.v) & 1);
    return luma || chromaDiag;
}

void applyOptions(Frame& f, const RewriteOptions& o) {
    SystemVectorPredictor pred(f.mbCols, f.mbRows);
    for (size_t i = 0; i < f.mbs.size(); ++i) {
        Macroblock& mb = f.mbs[i];
        const int x = static_cast<int>(i % static_cast<size_t>(f.mbCols));
        const int y = static_cast<int>(i / static_cast<size_t>(f.mbCols));
        if (mb.kind == MbKind::Intra) pred.setIntra(x, y);
        if (mb.kind == MbKind::Skipped) pred.setVector(x, y, {});
        if (mb.kind == MbKind::Inter) {
            // Clamping and diagonal removal run before the difference limit, because limiting
            // depends on the prediction and can make the vector diagonal again, which
            // limitDifferences then resolves.
            if (o.clamp) {
                mb.mv.h = std::clamp(mb.mv.h, -kMaxVector, kMaxVector);
                mb.mv.v = std::clamp(mb.mv.v, -kMaxVector, kMaxVector);
            }
            if (o.noDiag) mb.mv = removeDiagonal(mb.mv);
            if (o.clamp) {
                mb.mv = limitDifferences(mb.mv, pred.predict(x, y), o.noDiag);
            }
            pred.setVector(x, y, mb.mv);
        }
        if (!o.dcOnly) continue;
        // Intra blocks keep only their DC, carried in dcDiff, so AC prediction is switched off and
        // all coefficients go.
        if (mb.kind == MbKind::Intra) mb.acPred = false;
        for (Block& b : mb.blocks) {
            // An inter block keeps its first coefficient only when its run is 0, i.e. scan
            // position 0, and marks it last; other blocks are emptied.
            if (mb.kind == MbKind::Intra || b.coefs.empty() || b.coefs.front().run != 0) {
                b.coefs.clear();
            } else {
                b.coefs.resize(1);
                b.coefs.front().last = true;
            }
        }
    }
}

void checkExpressible(const Frame& f, int frameIndex) {
    SystemVectorPredictor pred(f.mbCols, f.mbRows);
    for (size_t i = 0; i < f.mbs.size(); ++i) {
        const Macroblock& mb = f.mbs[i];
        const int x = static_cast<int>(i % static_cast<size_t>(f.mbCols));
        const int y = static_cast<int>(i / static_cast<size_t>(f.mbCols));
        if (mb.kind == MbKind::Intra) pred.setIntra(x, y);
        if (mb.kind == MbKind::Skipped) pred.setVector(x, y, {});
        if (mb.kind != MbKind::Inter) continue;
        std::string v = "(";
        v += std::to_string(mb.mv.h);
        v += ", ";
        v += std::to_string(mb.mv.v);
        v += ")";
        // Checks the adjusted frame, so a vector still out of range or too far from its prediction
        // is refused with its position instead of reaching the writer.
        if (std::abs(mb.mv.h) > kMaxVector || std::abs(mb.mv.v) > kMaxVector)
            throw Refused(frameIndex, where(f, i) + ": vector " + v +
                                          " lies outside -31..31 half samples (the clamp option limits it)");
        const MotionVector p = pred.predict(x, y);
        if (std::abs(mb.mv.h - p.h) > kMaxVectorDifference || std::abs(mb.mv.v - p.v) > kMaxVectorDifference)
            throw Refused(frameIndex, where(f, i) + ": vector " + v + " lies more than " +
                                          std::to_string(kMaxVectorDifference) +
                                          " half samples from its prediction (the clamp option limits it)");
        pred.setVector(x, y, mb.mv);
    }
}

std::vector<uint8_t> rewriteFrame(Frame& f, int frameIndex, const RewriteOptions& o, WordOrder order) {
    applyOptions(f, o);
    checkExpressible(f, frameIndex);
    try {
        // Writer failures such as a frame too large for its head become Refused carrying the frame
        // index.
        return writeSystemFrame(f, order);
    } catch (const SystemFrameError& e) {
        throw Refused(frameIndex, e.what());
    }
}

Rewrite rewriteStream(std::span<const uint8_t> m4v, const RewriteOptions& o, WordOrder order) {
    Rewrite r;
    r.source = parseStandardStream(m4v);
    for (size_t i = 0; i < r.source.frames.size(); ++i) {
        // A copy, so r.source keeps the parsed frames unchanged while r.frames collects the
        // rewritten ones.
        Frame f = r.source.frames[i].frame;
        r.systemFrames.push_back(rewriteFrame(f, static_cast<int>(i), o, order));
        r.frames.push_back(std::move(f));
    }
    r.twin = writeStandardTwin(r.source, r.frames);
    return r;
}

}  // namespace mpeg4tool
