// The video decoder: turns one coded video frame (the payload of a "00dc"
// pack) into a picture that the caller owns, in one of five pixel formats.
//
// A decoder is one block of memory made by CreateVideoDecoder; it carries a
// small table of operations filled by its factory, so that the two processor
// paths share one calling surface. Decoding allocates nothing. One decoder
// serves one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace r26 {

// Output codes: bits 8..10 choose the converter, bits 0..2 give the bytes
// per pixel.
enum VideoOutputCode : int {
    VIDEO_OUT_YUY2 = 258,     // Y0, Cb, Y1, Cr for each pair of pixels
    VIDEO_OUT_RGB32 = 516,    // B, G, R, 0
    VIDEO_OUT_RGB24 = 771,    // B, G, R
    VIDEO_OUT_RGB565 = 1026,  // 16-bit little-endian R 15..11, G 10..5, B 4..0
    VIDEO_OUT_RGB555 = 1282,  // 16-bit little-endian R 14..10, G 9..5, B 4..0
};

// Decode flags (other bits are ignored).
enum VideoDecodeFlag : std::uint32_t {
    DECODE_FAST = 1,        // hand out the decoded picture without the post filter
    DECODE_RAW_PLANAR = 2,  // copy the decoded picture in the internal planar layout
};

// Bit 1 of the first word of a frame: 0 key frame, 1 predicted frame.
inline constexpr std::uint32_t KEY_FRAME_BIT = 2;

// The largest byte count a frame head can state.
inline constexpr std::size_t kMaxFrameBytes = 0x3FFFC;

// The byte count, head included, that a frame's first word states, in
// either byte order; frame must hold at least 4 bytes.
std::uint32_t StatedFrameBytes(const std::uint8_t* frame);

// The two processor paths. They decode the same frames to the same decoded
// pictures; they differ in frame acceptance, the limit on motion vectors, the
// colour conversion and the post filter. CreateVideoDecoder takes the Sse
// path when the processor reports SSE, else the Mmx path.
enum class VideoPath { Sse, Mmx };

struct VideoDecoder;

struct VideoDecoderOps {
    bool (*SetOutputFormat)(VideoDecoder* decoder, int stride, int code);
    std::uint32_t (*DecodeFrame)(VideoDecoder* decoder, const std::uint8_t* frame, std::size_t size,
                                 std::uint8_t* output, std::uint32_t flags);
    void (*FilterPicture)(VideoDecoder* decoder, const std::uint8_t* picture, std::uint8_t* output);
    void (*FreeVideoDecoder)(VideoDecoder* decoder);
};

// What a caller sees of a decoder: its operation table. The rest of the
// block is the decoder's own.
struct VideoDecoder {
    const VideoDecoderOps* ops;
};

// Makes a decoder for pictures of width x height (each 1..4096). Everything
// inside works on the size rounded up to multiples of 16 (W16 x H16); what is
// written to the caller's picture is cropped to width x height. The output
// is nothing until SetOutputFormat. Null when the size is out of range or the
// memory cannot be had.
VideoDecoder* CreateVideoDecoder(int width, int height);

// The same, on a chosen path (tests use it to reach the path that this
// processor would not choose).
VideoDecoder* CreateVideoDecoder(int width, int height, VideoPath path);

// The path that CreateVideoDecoder chooses on this processor.
VideoPath ProcessorVideoPath();

// Sets the output: stride is the distance in bytes between the starts of two
// output rows; negative writes the picture bottom-up (the first row at byte
// (height - 1) x |stride|). Only the five output codes are accepted: any
// other code returns false and leaves the output as it was.
bool SetOutputFormat(VideoDecoder* decoder, int stride, int code);

// Decodes one frame. frame points at the frame's 8-byte head; size is the
// number of bytes the caller really holds there: nothing beyond them is read
// (missing bytes count as zero). output may be null (the frame is decoded,
// nothing written). Otherwise it receives the picture: with
// DECODE_RAW_PLANAR the decoded picture in the internal planar layout
// (RawPlanarSize bytes), else height rows of |stride| bytes in the output
// format, post-filtered unless DECODE_FAST is set.
// Returns the frame's byte count, or 0 when the frame is refused (nothing
// written, decoder unchanged).
std::uint32_t DecodeFrame(VideoDecoder* decoder, const std::uint8_t* frame, std::size_t size,
                          std::uint8_t* output, std::uint32_t flags);

// Post-filters a picture given in the internal planar layout (with the
// quantiser of the last decoded frame; before any frame it is not filtered)
// and converts it into output with the output settings. The decoder's
// current and reference pictures are left untouched.
void FilterPicture(VideoDecoder* decoder, const std::uint8_t* picture, std::uint8_t* output);

// Releases the decoder (null is allowed). It must not be used afterwards.
void FreeVideoDecoder(VideoDecoder* decoder);

// Size in bytes of the internal planar layout for a decoder made for
// width x height: (W16 + 32) x H16 x 3 / 2.
std::size_t RawPlanarSize(int width, int height);

}  // namespace r26
