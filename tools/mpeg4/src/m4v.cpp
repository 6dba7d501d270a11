/*
 * Parses a standard MPEG-4 simple-profile elementary stream into Frames and writes its standard
 * twin. StandardStreamReader walks the stream from one start code to the next, keeping VOL state;
 * each VOP goes through parseVopHeader, then VopParser for its macroblocks, then checkVopEnd,
 * which allows only stuffing after them. Every feature the model cannot hold is thrown as Refused
 * naming the frame. TwinWriter rebuilds a stream by copying the bytes between VOPs and writing
 * each VOP again with rounding type 0 and forward code 2, predicting vectors in the same raster
 * order as the parser, and clearRounding clears the rounding bit in place.
 */
#include "mpeg4tool/m4v.h"

#include "mpeg4tool/bitio.h"
#include "mpeg4tool/syntax.h"
#include "mpeg4tool/vlc.h"

#include <memory>
#include <optional>

namespace mpeg4tool {

// The message starts with "frame N: " so that every refusal names its frame.
Refused::Refused(int frame, const std::string& what)
    : std::runtime_error("frame " + std::to_string(frame) + ": " + what), frame_(frame) {}

namespace {

constexpr uint8_t kVosStart = 0xB0;
constexpr uint8_t kVosEnd = 0xB1;
constexpr uint8_t kUserData = 0xB2;
constexpr uint8_t kGovStart = 0xB3;
constexpr uint8_t kVisualObject = 0xB5;
constexpr uint8_t kVopStart = 0xB6;

// Position of the next start code prefix 00 00 01 at or after `from`.
std::optional<size_t> nextStartCode(std::span<const uint8_t> b, size_t from) {
    // i + 2 < size keeps all three prefix bytes inside the span; the result is the offset of the
    // first 00.
    for (size_t i = from; i + 2 < b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return i;
    }
    return std::nullopt;
}

// Smallest n of at least 1 with 2^n not below the resolution: 25 gives 5, 16 gives 4 and 1 gives
// 1.
int bitsFor(int resolution) {
    int n = 1;
    while ((1 << n) < resolution) ++n;
    return n;
}

// Header fields are read through this wrapper so that a missing marker bit or an unsupported
// feature becomes Refused with the frame index; an OutOfData from read passes through to next,
// which turns it into Refused.
class HeaderReader {
public:
    HeaderReader(BitReader& in, int frame) : in_(in), frame_(frame) {}
    uint32_t read(int n) { return in_.read(n); }
    bool bit() { return in_.readBit(); }
    void marker(const char* where) {
        if (!in_.readBit()) throw Refused(frame_, std::string("marker bit missing in ") + where);
    }
    [[noreturn]] void refuse(const std::string& what) const { throw Refused(frame_, what); }

private:
    BitReader& in_;
    int frame_;
};

// verid carries the visual object's version into the VOL parse; seen records that a VOL was
// parsed, which every VOP needs.
struct VolState {
    int verid = 1;  // from the visual object header, when it names one
    bool seen = false;
    VolInfo info;
};

// The reader is taken by value, so parsing never moves a reader the caller holds; a set identifier
// bit is followed by the 4-bit version and 3 more bits.
void parseVisualObject(BitReader in, VolState& st) {
    if (in.readBit()) {
        st.verid = static_cast<int>(in.read(4));
        in.read(3);
    }
}

// Walks the VOL fields in stream order and refuses each feature outside what the model and the
// recordings' framing hold; a version named by the VOL itself overrides the visual object's for
// this header only.
void parseVol(BitReader in, VolState& st, int frame) {
    HeaderReader h(in, frame);
    const char* where = "the VOL header";
    h.read(1);                 // random_accessible_vol
    h.read(8);                 // video_object_type_indication
    int verid = st.verid;
    if (h.bit()) {             // is_object_layer_identifier
        verid = static_cast<int>(h.read(4));
        h.read(3);
    }
    // Aspect ratio code 15 is followed by 16 bits of extended pixel aspect ratio.
    if (h.read(4) == 15) h.read(16);  // extended pixel aspect ratio
    if (h.bit()) {                    // vol_control_parameters
        h.read(2);
        h.read(1);
        if (h.bit()) {  // vbv parameters
            h.read(15); h.marker(where); h.read(15); h.marker(where);
            h.read(15); h.marker(where); h.read(3); h.read(11); h.marker(where);
            h.read(15); h.marker(where);
        }
    }
    if (h.read(2) != 0) h.refuse("the VOL has a non-rectangular shape");
    h.marker(where);
    VolInfo v;
    v.timeResolution = static_cast<int>(h.read(16));
    if (v.timeResolution == 0) h.refuse("the VOL has a time resolution of 0");
    // Every VOP header reads its time increment with this many bits.
    v.timeIncrementBits = bitsFor(v.timeResolution);
    h.marker(where);
    if (h.bit()) h.read(v.timeIncrementBits);  // fixed_vop_time_increment
    h.marker(where);
    v.width = static_cast<int>(h.read(13));
    h.marker(where);
    v.height = static_cast<int>(h.read(13));
    h.marker(where);
    if (v.width == 0 || v.height == 0) h.refuse("the VOL has an empty picture");
    if (h.bit()) h.refuse("interlaced coding (the VOL sets interlaced)");
    if (!h.bit()) h.refuse("overlapped block motion compensation (obmc_disable is 0)");
    // The sprite field is 1 bit wide for version 1 and 2 bits wide otherwise; either way it must
    // be 0.
    if (h.read(verid == 1 ? 1 : 2) != 0) h.refuse("sprites or global motion compensation");
    if (h.bit()) h.refuse("a quantiser precision other than 5 bits (not_8_bit)");
    if (h.bit()) h.refuse("MPEG quantisation matrices (quant_type 1)");
    // The quarter-sample bit exists only for versions other than 1.
    if (verid != 1 && h.bit()) h.refuse("quarter-sample motion compensation");
    if (!h.bit()) h.refuse("complexity estimation headers");
    if (!h.bit()) h.refuse("resync markers (resync_marker_disable is 0)");
    if (h.bit()) h.refuse("data partitioning");
    if (verid != 1) {
        if (h.bit()) h.refuse("NEWPRED");
        if (h.bit()) h.refuse("reduced-resolution VOPs");
    }
    if (h.bit()) h.refuse("scalability");
    // A repeated VOL must keep the size and time resolution of the first, as every frame is parsed
    // with them.
    if (st.seen && (v.width != st.info.width || v.height != st.info.height ||
                    v.timeResolution != st.info.timeResolution)) {
        h.refuse("a later VOL header changes the picture size or time resolution");
    }
    st.info = v;
    st.seen = true;
}

// Reads the macroblock layer of one VOP.
class VopParser {
public:
    VopParser(BitReader& in, const VolInfo& vol, const VopInfo& vop)
        : in_(in), vop_(vop), pred_(vol.mbCols(), vol.mbRows()) {
        frame_.key = !vop.predicted;
        frame_.quant = vop.quant;
        frame_.mbCols = vol.mbCols();
        frame_.mbRows = vol.mbRows();
    }

    // Throws SyntaxError (with the macroblock named) or Refused.
    Frame parse(int frameIndex) {
        for (int y = 0; y < frame_.mbRows; ++y) {
            for (int x = 0; x < frame_.mbCols; ++x) {
                try {
                    frame_.mbs.push_back(macroblock(x, y));
                } catch (const SyntaxError& e) {
                    throw Refused(frameIndex, where(x, y) + ": " + e.what());
                } catch (const OutOfData&) {
                    throw Refused(frameIndex, where(x, y) + ": the VOP ends inside the macroblock");
                } catch (const Unsupported& e) {
                    throw Refused(frameIndex, where(x, y) + ": " + e.what);
                }
            }
        }
        return std::move(frame_);
    }

private:
    // Unsupported does not derive from std::exception and is caught only in parse.
    struct Unsupported {
        std::string what;
    };

    static std::string where(int x, int y) {
        return "macroblock (" + std::to_string(x) + ", " + std::to_string(y) + ")";
    }

    // 4MV and dquant are refused because a Macroblock holds a single vector and a Frame a single
    // quantiser.
    Mcbpc readMcbpc(const VlcTable<Mcbpc>& t) {
        auto m = t.read(in_);
        if (!m) throw SyntaxError("no mcbpc code matches");
        if (m->type == MbType::Inter4V) throw Unsupported{"four motion vectors (4MV)"};
        if (m->type == MbType::InterQ || m->type == MbType::IntraQ)
            throw Unsupported{"a quantiser change inside the VOP (dquant)"};
        return *m;
    }

    Macroblock macroblock(int x, int y) {
        Macroblock mb;
        Mcbpc m{};
        // Stuffing mcbpc codes are skipped; in a predicted VOP each one is followed by a fresh
        // not_coded bit.
        for (;;) {
            if (vop_.predicted && in_.readBit()) {  // not_coded
                mb.kind = MbKind::Skipped;
                pred_.set(x, y, {});
                return mb;
            }
            m = readMcbpc(vop_.predicted ? tables::mcbpcInterVop() : tables::mcbpcIntraVop());
            if (m.type != MbType::Stuffing) break;
        }
        const bool intra = m.type == MbType::Intra;
        if (intra) mb.acPred = in_.readBit();
        auto cbpy = tables::cbpy().read(in_);
        if (!cbpy) throw SyntaxError("no cbpy code matches");
        // Inter cbpy codes the inverted luma pattern: inter cbpy 12 gives 3, blocks 2 and 3, and
        // with cbpc 2 the pattern is 14, so blocks 2, 3 and 4 are coded.
        const int cbp = ((intra ? *cbpy : 15 - *cbpy) << 2) | m.cbpc;
        if (intra) {
            mb.kind = MbKind::Intra;
            pred_.set(x, y, {});
            // Every intra block carries a DC differential; coefficients follow only when its
            // pattern bit is set.
            for (int b = 0; b < 6; ++b) intraBlock(mb.blocks[static_cast<size_t>(b)], b, (cbp >> (5 - b)) & 1);
            return mb;
        }
        mb.kind = MbKind::Inter;
        MotionVector p = pred_.predict(x, y);
        // Horizontal before vertical: each component is predictor plus difference, wrapped back
        // into the range of the forward code.
        mb.mv = {wrap(p.h + readVectorDifference(in_, vop_.fcode)),
                 wrap(p.v + readVectorDifference(in_, vop_.fcode))};
        pred_.set(x, y, mb.mv);
        for (int b = 0; b < 6; ++b) {
            if ((cbp >> (5 - b)) & 1)
                mb.blocks[static_cast<size_t>(b)].coefs = readCoefficients(in_, tables::coefInter(), 0);
        }
        return mb;
    }

    // Blocks 0 to 3 take their DC size from the luma table and blocks 4 and 5 from the chroma
    // table; sizes above 8 are refused because the system framing holds none.
    void intraBlock(Block& blk, int index, int coded) {
        const auto& sizes = index < 4 ? tables::dcSizeLuma() : tables::dcSizeChroma();
        auto size = sizes.read(in_);
        if (!size) throw SyntaxError("no dct_dc_size code matches");
        if (*size > 8) throw Unsupported{"a DC size above 8"};
        blk.dcDiff = readDcDifferential(in_, *size);
        if (coded) blk.coefs = readCoefficients(in_, tables::coefIntra(), 1);
    }

    // For forward code f the range is -32*2^(f-1) to 32*2^(f-1)-1: with code 2, 70 wraps to -58,
    // -70 to 58 and -64 stays.
    int wrap(int v) const {
        const int high = (32 << (vop_.fcode - 1)) - 1, range = 64 << (vop_.fcode - 1);
        if (v < -high - 1) v += range;
        if (v > high) v -= range;
        return v;
    }

    BitReader& in_;
    const VopInfo& vop_;
    StandardVectorPredictor pred_;
    Frame frame_;
};

// Checks the stuffing that ends a VOP: one 0 bit, then 1 bits up to the byte
// boundary, and nothing more before the next start code.
void checkVopEnd(BitReader& in, size_t endByte, int frame) {
    const size_t endBit = endByte * 8;
    const size_t pos = in.position();
    auto fail = [&] {
        throw Refused(frame, std::to_string((endBit > pos ? endBit - pos : 0)) +
                                 " bits after the last macroblock are not the VOP's stuffing"
                                 " (resync markers or damaged data)");
    };
    if (pos >= endBit || in.readBit()) fail();
    while (!in.byteAligned()) {
        if (!in.readBit()) fail();
    }
    if (in.position() != endBit) fail();
}

// Only predicted VOPs carry a rounding type and a forward code; roundingBit is the absolute bit
// offset in the stream that clearRounding later clears.
VopInfo parseVopHeader(BitReader& in, const VolInfo& vol, int frame) {
    HeaderReader h(in, frame);
    VopInfo v;
    const uint32_t type = h.read(2);
    if (type == 2) h.refuse("B-VOP (bidirectional prediction)");
    if (type == 3) h.refuse("S-VOP (sprite or global motion compensation)");
    v.predicted = type == 1;
    while (h.bit()) ++v.moduloTimeBase;
    h.marker("the VOP header");
    v.timeIncrement = static_cast<int>(h.read(vol.timeIncrementBits));
    h.marker("the VOP header");
    if (!h.bit()) h.refuse("a not-coded VOP (vop_coded 0)");
    if (v.predicted) {
        v.roundingBit = in.position();
        v.rounding = static_cast<int>(h.read(1));
    }
    if (h.read(3) != 0) h.refuse("intra DC coded among the AC coefficients (intra_dc_vlc_thr not 0)");
    v.quant = static_cast<int>(h.read(5));
    if (v.quant == 0) h.refuse("quantiser 0");
    if (v.predicted) {
        v.fcode = static_cast<int>(h.read(3));
        if (v.fcode == 0) h.refuse("vop_fcode_forward 0");
    }
    return v;
}

}  // namespace

struct StandardStreamReader::State {
    VolState vol;
};

// Bytes before the first start code are skipped; the span is only viewed, so its bytes must
// outlive the reader.
StandardStreamReader::StandardStreamReader(std::span<const uint8_t> bytes)
    : bytes_(bytes), state_(std::make_unique<State>()) {
    auto sc = nextStartCode(bytes_, 0);
    if (!sc) throw Refused(0, "no start code in the stream");
    pos_ = *sc;
}

StandardStreamReader::~StandardStreamReader() = default;

const VolInfo& StandardStreamReader::vol() const { return state_->vol.info; }

// Each pass parses one segment from a start code up to the next and returns at the first VOP; the
// frame index used in refusals is the number of VOPs already returned.
std::optional<StandardFrame> StandardStreamReader::next() {
    const std::span<const uint8_t> b = bytes_;
    VolState& vol = state_->vol;
    // pos_ + 3 < size makes sure the start code value byte exists.
    while (pos_ + 3 < b.size()) {
        const size_t at = pos_;
        const uint8_t code = b[at + 3];
        const auto next = nextStartCode(b, at + 4);
        const size_t end = next ? *next : b.size();
        // The position moves past the segment before it is parsed, so the next call resumes after
        // a returned VOP.
        pos_ = end;
        const int frame = frames_;
        // The reader sees only this segment, but its positions count from the start of the stream,
        // which is why roundingBit and checkVopEnd use absolute offsets.
        BitReader in(b.first(end), (at + 4) * 8);
        try {
            if (code == kVopStart) {
                if (!vol.seen) throw Refused(frame, "a VOP before any VOL header");
                VopInfo vop = parseVopHeader(in, vol.info, frame);
                vop.start = at;
                vop.end = end;
                VopParser parser(in, vol.info, vop);
                Frame f = parser.parse(frame);
                checkVopEnd(in, end, frame);
                ++frames_;
                return StandardFrame{vop, std::move(f)};
            } else if (code >= 0x20 && code <= 0x2F) {
                parseVol(in, vol, frame);
            } else if (code == kVisualObject) {
                parseVisualObject(in, vol);
            } else if (code <= 0x1F || code == kVosStart || code == kVosEnd || code == kUserData ||
                       code == kGovStart) {
                // video object, sequence, user data and GOV headers carry
                // nothing the macroblocks depend on
            } else {
                static const char* hex = "0123456789ABCDEF";
                throw Refused(frame, std::string("unexpected start code 0x") + hex[code >> 4] + hex[code & 15]);
            }
        } catch (const OutOfData&) {
            throw Refused(frame, "a header ends before its last field");
        }
    }
    // The end of the stream is checked only here, so a stream without a VOL or without a VOP is
    // refused instead of yielding an empty result.
    if (!vol.seen) throw Refused(0, "no VOL header in the stream");
    if (frames_ == 0) throw Refused(0, "no VOP in the stream");
    return std::nullopt;
}

StandardStream parseStandardStream(std::span<const uint8_t> bytes) {
    StandardStream s;
    s.bytes.assign(bytes.begin(), bytes.end());
    // The reader views s.bytes, the copy the result keeps, not the caller's span.
    StandardStreamReader reader(s.bytes);
    while (auto f = reader.next()) s.frames.push_back(std::move(*f));
    s.vol = reader.vol();
    return s;
}

namespace {

// Mirrors VopParser::macroblock bit for bit, updating the predictor in the same order; a key frame
// must hold only intra macroblocks since an intra VOP has no not_coded bit.
void writeStandardMacroblock(BitWriter& out, const Frame& f, const Macroblock& mb, int x, int y,
                             StandardVectorPredictor& pred) {
    const int cbp = mb.cbp();
    if (!f.key) {
        out.putBit(mb.kind == MbKind::Skipped);  // not_coded
        if (mb.kind == MbKind::Skipped) {
            pred.set(x, y, {});
            return;
        }
    } else if (mb.kind != MbKind::Intra) {
        throw std::logic_error("a key frame holds a macroblock that is not intra");
    }
    const bool intra = mb.kind == MbKind::Intra;
    const auto& mcbpc = f.key ? tables::mcbpcIntraVop() : tables::mcbpcInterVop();
    mcbpc.write(out, {intra ? MbType::Intra : MbType::Inter, cbp & 3});
    if (intra) out.putBit(mb.acPred);
    // Luma bits are the pattern's high four bits, inverted for inter macroblocks just as the
    // reader inverts them.
    tables::cbpy().write(out, intra ? cbp >> 2 : 15 - (cbp >> 2));
    if (intra) {
        pred.set(x, y, {});
        for (int b = 0; b < 6; ++b) {
            const Block& blk = mb.blocks[static_cast<size_t>(b)];
            (b < 4 ? tables::dcSizeLuma() : tables::dcSizeChroma()).write(out, dcSize(blk.dcDiff));
            writeDcDifferential(out, blk.dcDiff);
            writeCoefficients(out, tables::coefIntra(), blk.coefs);
        }
        return;
    }
    MotionVector p = pred.predict(x, y);
    // checkVectors keeps vectors within -31..31 and the predictor is a median of such vectors or
    // 0, so each difference stays within -62..62, inside the -64..64 of forward code 2.
    writeVectorDifferenceF2(out, mb.mv.h - p.h);
    writeVectorDifferenceF2(out, mb.mv.v - p.v);
    pred.set(x, y, mb.mv);
    for (const Block& blk : mb.blocks) writeCoefficients(out, tables::coefInter(), blk.coefs);
}

void checkVectors(const Frame& f) {
    for (const Macroblock& mb : f.mbs) {
        if (mb.kind == MbKind::Inter && (mb.mv.h < -31 || mb.mv.h > 31 || mb.mv.v < -31 || mb.mv.v > 31))
            throw std::logic_error("vector outside -31..31 given to a writer");
    }
}

// Rebuilds the VOP header with the source's time fields, rounding type 0, intra_dc_vlc_thr 0 and
// forward code 2, then ends with a 0 and 1s up to the byte boundary, the stuffing checkVopEnd
// accepts.
std::vector<uint8_t> writeVop(const VolInfo& vol, const VopInfo& vop, const Frame& f) {
    checkVectors(f);
    BitWriter out;
    out.put(0x000001B6, 32);
    out.put(f.key ? 0 : 1, 2);
    for (int i = 0; i < vop.moduloTimeBase; ++i) out.putBit(true);
    out.putBit(false);
    out.putBit(true);
    out.put(static_cast<uint32_t>(vop.timeIncrement), vol.timeIncrementBits);
    out.putBit(true);
    out.putBit(true);  // vop_coded
    if (!f.key) out.putBit(false);  // rounding type 0
    out.put(0, 3);                  // intra_dc_vlc_thr
    out.put(static_cast<uint32_t>(f.quant), 5);
    if (!f.key) out.put(2, 3);      // vop_fcode_forward
    StandardVectorPredictor pred(f.mbCols, f.mbRows);
    for (int y = 0; y < f.mbRows; ++y)
        for (int x = 0; x < f.mbCols; ++x)
            writeStandardMacroblock(out, f, f.mbs[static_cast<size_t>(y * f.mbCols + x)], x, y, pred);
    out.putBit(false);  // stuffing
    while (!out.byteAligned()) out.putBit(true);
    return out.bytes();
}

}  // namespace

// VOPs must arrive in stream order: the bytes from the end of the last VOP up to this one's start,
// such as VOL, GOV and user data, are copied unchanged; with copied_ 40 and start 100, bytes 40 to
// 99 go out.
void TwinWriter::add(const VolInfo& vol, const VopInfo& vop, const Frame& frame) {
    if (vop.start < copied_ || vop.end > source_.size()) throw std::logic_error("VOPs out of order");
    out_.insert(out_.end(), source_.begin() + static_cast<std::ptrdiff_t>(copied_),
                source_.begin() + static_cast<std::ptrdiff_t>(vop.start));
    auto v = writeVop(vol, vop, frame);
    out_.insert(out_.end(), v.begin(), v.end());
    copied_ = vop.end;
}

// The bytes after the last VOP are copied and the output is moved out, so the writer is finished
// after this call.
std::vector<uint8_t> TwinWriter::finish() {
    out_.insert(out_.end(), source_.begin() + static_cast<std::ptrdiff_t>(copied_), source_.end());
    copied_ = source_.size();
    return std::move(out_);
}

// Frames are paired with the stream's VOPs by index, so both lists must have the same length.
std::vector<uint8_t> writeStandardTwin(const StandardStream& stream, const std::vector<Frame>& frames) {
    if (frames.size() != stream.frames.size()) throw std::logic_error("frame count differs");
    TwinWriter twin(stream.bytes);
    for (size_t i = 0; i < frames.size(); ++i) twin.add(stream.vol, stream.frames[i].vop, frames[i]);
    return twin.finish();
}

// roundingBit counts from the most significant bit of byte 0: bit 83 clears mask 0x10 in byte 10;
// intra VOPs have no rounding bit and change nothing.
void clearRounding(std::vector<uint8_t>& bytes, const VopInfo& vop) {
    if (!vop.predicted) return;
    bytes.at(vop.roundingBit / 8) &= static_cast<uint8_t>(~(0x80u >> (vop.roundingBit % 8)));
}

// Clears the rounding type of every predicted VOP in a copy of the stream's bytes and changes no
// other bit.
std::vector<uint8_t> clearRounding(const StandardStream& stream) {
    std::vector<uint8_t> out = stream.bytes;
    for (const StandardFrame& f : stream.frames) clearRounding(out, f.vop);
    return out;
}

}  // namespace mpeg4tool
