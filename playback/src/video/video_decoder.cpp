// The decoder object: its one block of memory, the frame head, the copy of
// the frame for the bit reader, the grey frames, the post filter and the
// output.
#include "video_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "decoder_state.h"

namespace r26 {
namespace video {
namespace {

// CreateVideoDecoder rejects a width or height outside 1..4096, which also bounds every part of
// the block planned below.
constexpr int kMaxDimension = 4096;
// Every part of the decoder's block starts on a 64-byte boundary, and the total passed to
// aligned_alloc is a sum of multiples of 64, as aligned_alloc requires.
constexpr std::size_t kAlignment = 64;

// Rounds up by masking, which works because 64 is a power of two: 100 gives 163 & ~63 = 128, and
// 64 stays 64.
std::size_t AlignUp(std::size_t n) { return (n + kAlignment - 1) & ~(kAlignment - 1); }

// A downcast from the public handle: every decoder handed out is a DecoderState built in place by
// CreateVideoDecoder.
DecoderState* State(VideoDecoder* decoder) { return static_cast<DecoderState*>(decoder); }

// ---------------------------------------------------------------------------
// Frame head

struct FrameHead {
    bool wordForm;     // words stored least significant byte first
    bool predicted;    // KEY_FRAME_BIT set
    // The stated length, which the bit reader is given whether or not the caller holds that many
    // bytes.
    std::uint32_t byteCount;
};

// Bytes 01 02 03 04 give 0x04030201 here and 0x01020304 from LoadBig.
std::uint32_t LoadLittle(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint32_t LoadBig(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Bit 0 of the first byte tells the byte order of the frame's words.
bool IsWordForm(const std::uint8_t* frame) { return (frame[0] & 1) != 0; }
// The head word read in the frame's own byte order; StatedFrameBytes uses it too.
std::uint32_t FrameWord(const std::uint8_t* frame) { return IsWordForm(frame) ? LoadLittle(frame) : LoadBig(frame); }

// The SSE path refuses a word form with bit 24 set and a byte form whose
// word-order marker is clear; the MMX path only refuses frames shorter than
// their head.
bool ReadFrameHead(VideoPath path, const std::uint8_t* frame, std::size_t size, FrameHead& head) {
    // The head word needs four bytes, and a stated count below eight is refused anyway.
    if (frame == nullptr || size < 8) return false;
    head.wordForm = IsWordForm(frame);
    const std::uint32_t word = FrameWord(frame);
    // Masking keeps the count at most kMaxFrameBytes, the size the frame buffer was planned for
    // before its padding.
    head.byteCount = word & kMaxFrameBytes;
    head.predicted = (word & KEY_FRAME_BIT) != 0;
    if (head.byteCount < 8) return false;
    if (path == VideoPath::Sse) {
        // The word form is read little-endian, so bit 24 comes from the fourth byte; in the byte
        // form bit 0 also comes from the fourth byte, since the word form's own bit 0 is always
        // set.
        if (head.wordForm && (word & (1u << 24))) return false;
        if (!head.wordForm && !(word & 1)) return false;
    }
    return true;
}

// Copies the frame into the buffer as one big-endian byte stream: the bytes
// the caller holds, zeros for the rest of the stated count, and the reader's
// zero padding.
void CopyFrame(const FrameHead& head, const std::uint8_t* frame, std::size_t size, std::uint8_t* buffer) {
    const std::size_t count = head.byteCount;
    // Bytes beyond the stated count are ignored, and bytes beyond what the caller holds are never
    // read.
    const std::size_t held = std::min(size, count);
    if (!head.wordForm) {
        std::memcpy(buffer, frame, held);
    } else {
        std::size_t i = 0;
        // Each whole word is reversed, so frame bytes a b c d become d c b a for the big-endian
        // reader.
        for (; i + 4 <= held; i += 4) {
            buffer[i] = frame[i + 3];
            buffer[i + 1] = frame[i + 2];
            buffer[i + 2] = frame[i + 1];
            buffer[i + 3] = frame[i];
        }
        if (i < held) {  // a last word the caller holds only in part
            // The held bytes are zero-extended before reversing: with held = 10, bytes x y at 8..9
            // become 0 0 y x at 8..11.
            std::uint8_t word[4] = {};
            std::memcpy(word, frame + i, held - i);
            for (int k = 0; k < 4; ++k) buffer[i + k] = word[3 - k];
        }
    }
    // A partial last word has written all four bytes, so zeroing starts after it: held 10 gives
    // filled 12.
    const std::size_t filled = head.wordForm ? (held + 3) & ~std::size_t{3} : held;
    // Zeros run up to count + kReaderPadding, so unheld bytes read as zero and the reader may run
    // past the count into the padding.
    std::memset(buffer + filled, 0, count + kReaderPadding - filled);
}

// ---------------------------------------------------------------------------
// Output

struct FormatInfo {
    int code;
    OutputFormat format;
};
// Only these five codes are accepted by SetOutputFormat; the table order does not matter.
constexpr FormatInfo kFormats[] = {
    {VIDEO_OUT_YUY2, kYuy2},     {VIDEO_OUT_RGB32, kRgb32},   {VIDEO_OUT_RGB24, kRgb24},
    {VIDEO_OUT_RGB565, kRgb565}, {VIDEO_OUT_RGB555, kRgb555},
};

// The caller's row r of the picture.
std::uint8_t* OutputRow(const DecoderState& d, std::uint8_t* output, int r) {
    const std::ptrdiff_t stride = d.output.stride;
    // A negative stride stores the picture bottom-up: with height 4 and stride -100, start is 300,
    // so row 0 is at 300 and row 3 at 0.
    const std::ptrdiff_t start = stride < 0 ? (d.geometry.height - 1) * -stride : 0;
    return output + start + r * stride;
}

void Convert(const DecoderState& d, const Planes& planes, std::uint8_t* output) {
    // Without a format set, nothing is written.
    if (!d.output.set) return;
    const Geometry& g = d.geometry;
    // Rows 2r and 2r + 1 share chroma row r.
    const ConvertRowPairFn convertPair = d.dsp.convertRowPair[d.output.format];
    int r = 0;
    // Rows are converted two at a time while both exist; a height of 5 gives pairs 0-1 and 2-3,
    // then row 4 alone below.
    for (; r + 1 < g.height; r += 2) {
        // Chroma rows use the full stride because cb and cr lie side by side in each row, cr half
        // a stride to the right.
        const std::ptrdiff_t chromaRow = (r >> 1) * g.stride;
        const std::uint8_t* luma = planes.y + r * g.stride;
        convertPair(OutputRow(d, output, r), OutputRow(d, output, r + 1), luma, luma + g.stride,
                    planes.cb + chromaRow, planes.cr + chromaRow, g.width);
    }
    if (r < g.height) {
        const std::ptrdiff_t chromaRow = (r >> 1) * g.stride;
        d.dsp.convertRow[d.output.format](OutputRow(d, output, r), planes.y + r * g.stride, planes.cb + chromaRow,
                                          planes.cr + chromaRow, g.width);
    }
}

// The internal planar layout: rows of the full stride from each plane's
// sample (0, 0).
void CopyRaw(const DecoderState& d, const Planes& planes, std::uint8_t* output) {
    const Geometry& g = d.geometry;
    const std::size_t lumaBytes = static_cast<std::size_t>(g.stride) * g.h16;
    // The copied rows start at sample (0, 0), so each takes the full stride of bytes.
    std::memcpy(output, planes.y, lumaBytes);
    // Half the luma bytes cover h16 / 2 chroma rows of full stride, each holding a cb half and a
    // cr half, so both chroma planes are copied at once.
    std::memcpy(output + lumaBytes, planes.cb, lumaBytes / 2);
}

// Grey frames: the pixel pattern of level L in each format (YUY2 per pair).
void FillGrey(const DecoderState& d, int level, std::uint8_t* output, bool raw) {
    const Geometry& g = d.geometry;
    if (raw) {
        const std::size_t lumaBytes = static_cast<std::size_t>(g.stride) * g.h16;
        std::memset(output, level, lumaBytes);
        // Chroma 128 gives grey at any luma level.
        std::memset(output + lumaBytes, 128, lumaBytes / 2);
        return;
    }
    if (!d.output.set) return;
    const auto l = static_cast<std::uint8_t>(level);
    // The top five bits of the level: 200 gives 25.
    const auto five = static_cast<unsigned>(level >> 3);
    std::uint8_t pattern[4] = {};
    int patternBytes = d.output.bytesPerPixel;
    switch (d.output.format) {
        case kYuy2:
            pattern[0] = l, pattern[1] = 128, pattern[2] = l, pattern[3] = 128;
            patternBytes = 4;
            break;
        case kRgb32:
            pattern[0] = pattern[1] = pattern[2] = l;
            pattern[3] = d.path == VideoPath::Sse ? l : 0;
            break;
        case kRgb24:
            pattern[0] = pattern[1] = pattern[2] = l;
            break;
        case kRgb565:
        case kRgb555: {
            // With 565, green gets six bits as five * 2: level 200 gives 0xCE59, stored low byte
            // first; 555 gives 0x6739.
            unsigned v = d.output.format == kRgb565 ? (five << 11) | (five * 2 << 5) | five
                                                    : (five << 10) | (five << 5) | five;
            pattern[0] = static_cast<std::uint8_t>(v);
            pattern[1] = static_cast<std::uint8_t>(v >> 8);
            break;
        }
        default: break;
    }
    const int rowBytes = g.width * d.output.bytesPerPixel;
    for (int r = 0; r < g.height; ++r) {
        std::uint8_t* row = OutputRow(d, output, r);
        // The pattern repeats across each row's bytes; YUY2 repeats every four bytes, one pair of
        // pixels.
        for (int i = 0; i < rowBytes; ++i) row[i] = pattern[i % patternBytes];
    }
}

// ---------------------------------------------------------------------------
// Reference borders and post filter

void ExtendPlane(std::uint8_t* origin, std::ptrdiff_t stride, int width, int height, int border) {
    for (int r = 0; r < height; ++r) {
        std::uint8_t* row = origin + r * stride;
        // Columns are filled first so that the rows copied below carry filled corners.
        std::memset(row - border, row[0], static_cast<std::size_t>(border));
        std::memset(row + width, row[width - 1], static_cast<std::size_t>(border));
    }
    const std::size_t rowBytes = static_cast<std::size_t>(width + 2 * border);
    const std::uint8_t* first = origin - border;
    const std::uint8_t* last = origin + (height - 1) * stride - border;
    // Each border row above and below is a copy of the first or last row widened by its filled
    // columns.
    for (int i = 1; i <= border; ++i) {
        std::memcpy(origin - border - i * stride, first, rowBytes);
        std::memcpy(origin + (height - 1 + i) * stride - border, last, rowBytes);
    }
}

// Fills the reference picture's borders, 16 samples for luma and 8 for chroma as PicturePlanes
// lays them out, with the nearest edge samples; DecodeFrameImpl calls it only before a predicted
// frame.
void ExtendEdges(DecoderState& d) {
    const Geometry& g = d.geometry;
    Planes p = PicturePlanes(d.pictures[d.reference], g);
    ExtendPlane(p.y, g.stride, g.w16, g.h16, 16);
    ExtendPlane(p.cb, g.stride, g.w16 / 2, g.h16 / 2, 8);
    ExtendPlane(p.cr, g.stride, g.w16 / 2, g.h16 / 2, 8);
}

// Filters src into the post-filtered picture and returns its planes.
Planes PostFilter(DecoderState& d, const Planes& src) {
    const Geometry& g = d.geometry;
    // The filtered picture goes to a third picture, so the decoded and reference pictures are left
    // unchanged.
    Planes dst = PicturePlanes(d.pictures[2], g);
    // The quantiser of the last decoded non-grey frame, used by FilterPicture as well.
    const int q = d.lastQuantiser;
    struct Plane {
        std::uint8_t* dst;
        const std::uint8_t* src;
        int width, height;
    } planes[3] = {{dst.y, src.y, g.w16, g.h16},
                   {dst.cb, src.cb, g.w16 / 2, g.h16 / 2},
                   {dst.cr, src.cr, g.w16 / 2, g.h16 / 2}};
    for (const Plane& p : planes) {
        // A quantiser of 0 copies each plane unfiltered.
        if (q == 0) {
            for (int r = 0; r < p.height; ++r)
                std::memcpy(p.dst + r * g.stride, p.src + r * g.stride, static_cast<std::size_t>(p.width));
            continue;
        }
        // The vertical pass reads src and writes dst; the horizontal pass then works in place on
        // dst, so it must come second.
        d.dsp.deblockVertical(p.dst, p.src, g.stride, p.width, p.height, q);
        d.dsp.deblockHorizontal(p.dst, g.stride, p.width, p.height, q);
    }
    return dst;
}

// The planes of a picture given in the internal planar layout.
Planes RawPlanes(const Geometry& g, const std::uint8_t* picture) {
    // The inverse of CopyRaw's layout: cb after stride * h16 luma bytes and cr half a stride
    // further on.
    auto* p = const_cast<std::uint8_t*>(picture);
    std::uint8_t* cb = p + static_cast<std::size_t>(g.stride) * g.h16;
    return {p, cb, cb + g.stride / 2};
}

// ---------------------------------------------------------------------------
// Operations

bool SetOutputFormatImpl(VideoDecoder* decoder, int stride, int code) {
    DecoderState& d = *State(decoder);
    for (const FormatInfo& f : kFormats) {
        if (f.code != code) continue;
        // The low three bits of the code are taken as the bytes per pixel.
        d.output = {true, code, f.format, code & 7, stride};
        return true;
    }
    return false;
}

std::uint32_t DecodeFrameImpl(VideoDecoder* decoder, const std::uint8_t* frame, std::size_t size,
                              std::uint8_t* output, std::uint32_t flags) {
    DecoderState& d = *State(decoder);
    FrameHead head;
    // A refused head returns 0 and leaves the decoder's state as it was.
    if (!ReadFrameHead(d.path, frame, size, head)) return 0;
    CopyFrame(head, frame, size, d.frameBuffer);

    BitReader bits(d.frameBuffer, head.byteCount, 32);
    // The first five bits hold the quantiser, and 0 marks a grey frame.
    const int quantiser = static_cast<int>(bits.Read(5));
    const bool raw = (flags & DECODE_RAW_PLANAR) != 0;
    if (quantiser == 0) {
        // A grey frame changes nothing inside the decoder.
        if (output) FillGrey(d, static_cast<int>(bits.Peek(27) >> 16) & 0xFF, output, raw);
        return head.byteCount;
    }

    if (head.predicted) ExtendEdges(d);
    DecodeMacroblocks(d, bits, head.predicted, quantiser);
    // Stored only after decoding, so grey frames leave the post filter's quantiser unchanged.
    d.lastQuantiser = quantiser;

    if (output) {
        Planes decoded = PicturePlanes(d.pictures[d.current], d.geometry);
        if (raw)
            CopyRaw(d, decoded, output);
        else if (flags & DECODE_FAST)
            Convert(d, decoded, output);
        else
            Convert(d, PostFilter(d, decoded), output);
    }
    // Swapped after output: the picture just decoded becomes the reference, and the old reference
    // is overwritten by the next frame.
    std::swap(d.current, d.reference);
    return head.byteCount;
}

void FilterPictureImpl(VideoDecoder* decoder, const std::uint8_t* picture, std::uint8_t* output) {
    DecoderState& d = *State(decoder);
    // A null picture or output does nothing.
    if (picture == nullptr || output == nullptr) return;
    Convert(d, PostFilter(d, RawPlanes(d.geometry, picture)), output);
}

void FreeImpl(VideoDecoder* decoder) {
    DecoderState* d = State(decoder);
    // Pairs with the placement new on aligned_alloc storage: the destructor runs explicitly and
    // the block is returned with free.
    d->~DecoderState();
    std::free(d);
}

constexpr VideoDecoderOps kOps = {SetOutputFormatImpl, DecodeFrameImpl, FilterPictureImpl, FreeImpl};

// The sizes of the parts of the block, each aligned.
struct BlockPlan {
    std::size_t state, frame, picture, map, intra, blocks;
    // Three pictures: the current one, the reference and the post filter's target (index 2).
    std::size_t Total() const { return state + frame + 3 * picture + map + intra + blocks; }
};

BlockPlan PlanBlock(const Geometry& g, std::size_t mapEntries) {
    return {AlignUp(sizeof(DecoderState)),
            AlignUp(kMaxFrameBytes + kReaderPadding),
            AlignUp(g.PictureBytes()),
            AlignUp(mapEntries * sizeof(std::int16_t)),
            AlignUp(2 * static_cast<std::size_t>(g.mbColumns) * 6 * sizeof(IntraBlock)),
            AlignUp(64 * sizeof(std::int16_t))};
}

// The map border: above the first row the 32-bit pattern 0x7F2F91C1 stored
// little-endian (entries alternating between vectors (-63, -56) and (47, 63),
// which make the median of a first-row vector equal its left neighbour's),
// and 256 (vector 0, not intra) at both sides of every row.
void InitMap(DecoderState& d) {
    const Geometry& g = d.geometry;
    // The first mapStride entries form the row above; 0x91C1 - 0x10000 stores the same 16 bits as
    // a negative int16.
    for (std::ptrdiff_t i = 0; i < d.mapStride; ++i)
        d.mapStorage[i] = static_cast<std::int16_t>(i % 2 == 0 ? 0x91C1 - 0x10000 : 0x7F2F);
    for (int r = 0; r < g.mbRows; ++r) {
        d.MapEntry(-1, r) = 256;
        d.MapEntry(g.mbColumns, r) = 256;
        // Each row's two side entries and all its inner entries start at 256.
        for (int c = 0; c < g.mbColumns; ++c) d.MapEntry(c, r) = 256;
    }
}

}  // namespace

Geometry MakeGeometry(int width, int height) {
    Geometry g;
    g.width = width;
    g.height = height;
    // Rounded up to whole macroblocks: width 100 gives w16 112 and 7 columns.
    g.w16 = (width + 15) & ~15;
    g.h16 = (height + 15) & ~15;
    g.mbColumns = g.w16 / 16;
    g.mbRows = g.h16 / 16;
    // A 16-sample border on each side of the luma row; a chroma half of a row is w16 / 2 + 16, an
    // 8-sample border on each side.
    g.stride = g.w16 + 32;
    // 16 border rows above and below the luma plane, and 8 for chroma in the line below.
    g.lumaBytes = static_cast<std::size_t>(g.stride) * static_cast<std::size_t>(g.h16 + 32);
    g.chromaBytes = static_cast<std::size_t>(g.stride) * static_cast<std::size_t>(g.h16 / 2 + 16);
    return g;
}

Planes PicturePlanes(std::uint8_t* picture, const Geometry& g) {
    // Sample (0, 0) of each plane lies past its border rows and columns: 16 for luma, 8 for
    // chroma.
    std::uint8_t* y = picture + 16 * g.stride + 16;
    std::uint8_t* cb = picture + g.lumaBytes + 8 * g.stride + 8;
    return {y, cb, cb + g.stride / 2};
}

}  // namespace video

using video::DecoderState;

VideoPath ProcessorVideoPath() {
    // CPUID leaf 1, EDX bit 25: SSE.
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid returns 0 when leaf 1 is not supported, and that also leads to the MMX path.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (edx & (1u << 25))) return VideoPath::Sse;
#endif
    // Builds for other processors always take the MMX path.
    return VideoPath::Mmx;
}

VideoDecoder* CreateVideoDecoder(int width, int height) {
    return CreateVideoDecoder(width, height, ProcessorVideoPath());
}

VideoDecoder* CreateVideoDecoder(int width, int height, VideoPath path) {
    return video::CreateVideoDecoder(width, height, path, video::LibraryCpuFeatures());
}

VideoDecoder* video::CreateVideoDecoder(int width, int height, VideoPath path, CpuFeatures cpu) {
    if (width < 1 || height < 1 || width > kMaxDimension || height > kMaxDimension) return nullptr;
    const Geometry g = MakeGeometry(width, height);
    // One side entry on each side of every map row, and one extra row above.
    const std::ptrdiff_t mapStride = g.mbColumns + 2;
    const std::size_t mapEntries = static_cast<std::size_t>(mapStride) * static_cast<std::size_t>(g.mbRows + 1);
    const BlockPlan plan = PlanBlock(g, mapEntries);

    // Allocation failure returns null before any state is built.
    void* memory = std::aligned_alloc(kAlignment, plan.Total());
    if (memory == nullptr) return nullptr;
    auto* base = static_cast<std::uint8_t*>(memory);
    // Value-initialised in place at the start of the block.
    auto* d = new (memory) DecoderState{};
    d->ops = &kOps;
    d->path = path;
    InitVideoDsp(d->dsp, path, cpu);
    d->geometry = g;

    std::uint8_t* next = base + plan.state;
    // Hands out consecutive parts after the state; since each size is aligned, each part starts
    // aligned.
    auto take = [&next](std::size_t bytes) {
        std::uint8_t* p = next;
        next += bytes;
        return p;
    };
    d->frameBuffer = take(plan.frame);
    for (auto& picture : d->pictures) {
        picture = take(plan.picture);
        std::memset(picture, 128, plan.picture);  // mid-grey before the first key frame
    }
    d->mapStorage = reinterpret_cast<std::int16_t*>(take(plan.map));
    d->mapStride = mapStride;
    auto* intra = reinterpret_cast<IntraBlock*>(take(plan.intra));
    // The intra rows start zeroed.
    std::memset(static_cast<void*>(intra), 0, plan.intra);
    d->intraRows[0] = intra;
    // The second intra row starts mbColumns * 6 entries after the first.
    d->intraRows[1] = intra + g.mbColumns * 6;
    d->blocks = reinterpret_cast<std::int16_t*>(take(plan.blocks));
    // Must come after the map storage, its stride and the geometry are set.
    InitMap(*d);
    return d;
}

bool SetOutputFormat(VideoDecoder* decoder, int stride, int code) {
    // Each public call dispatches through the ops table set at creation.
    return decoder->ops->SetOutputFormat(decoder, stride, code);
}

std::uint32_t DecodeFrame(VideoDecoder* decoder, const std::uint8_t* frame, std::size_t size, std::uint8_t* output,
                          std::uint32_t flags) {
    return decoder->ops->DecodeFrame(decoder, frame, size, output, flags);
}

void FilterPicture(VideoDecoder* decoder, const std::uint8_t* picture, std::uint8_t* output) {
    decoder->ops->FilterPicture(decoder, picture, output);
}

void FreeVideoDecoder(VideoDecoder* decoder) {
    // A null decoder is accepted and ignored.
    if (decoder != nullptr) decoder->ops->FreeVideoDecoder(decoder);
}

// Computes the raw layout's size from the geometry alone, without creating a decoder.
std::size_t RawPlanarSize(int width, int height) { return video::MakeGeometry(width, height).RawBytes(); }

std::uint32_t StatedFrameBytes(const std::uint8_t* frame) {
    // The caller must supply at least four bytes; the count is masked as ReadFrameHead masks it,
    // without that function's other checks.
    return video::FrameWord(frame) & static_cast<std::uint32_t>(kMaxFrameBytes);
}

}  // namespace r26
