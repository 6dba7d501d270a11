// libFuzzer target: random decoders, output settings and frames.
//
// Input: byte 0 picks the picture size and the path, byte 1 the output
// format, flags and stride sign; then frames, each led by a 16-bit
// little-endian length. Every frame and the output picture lie in buffers of
// exactly their size, so the sanitiser sees any access beyond them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "video_decoder.h"

namespace {

constexpr int kSizes[][2] = {{16, 16}, {48, 32}, {37, 21}, {176, 144}, {350, 30}, {8, 72}, {112, 96}, {64, 16}};
constexpr int kCodes[] = {r26::VIDEO_OUT_YUY2, r26::VIDEO_OUT_RGB32, r26::VIDEO_OUT_RGB24, r26::VIDEO_OUT_RGB565,
                          r26::VIDEO_OUT_RGB555};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto [width, height] = kSizes[data[0] & 7];
    const r26::VideoPath path = (data[0] & 8) ? r26::VideoPath::Mmx : r26::VideoPath::Sse;
    const int code = kCodes[(data[1] & 7) % 5];
    const std::uint32_t flags = (data[1] >> 3) & 3;
    const int sign = (data[1] & 0x20) ? -1 : 1;
    data += 2;
    size -= 2;

    r26::VideoDecoder* decoder = r26::CreateVideoDecoder(width, height, path);
    if (decoder == nullptr) return 0;
    const int bpp = code & 7;
    r26::SetOutputFormat(decoder, sign * width * bpp, code);
    const std::size_t outBytes = (flags & r26::DECODE_RAW_PLANAR) ? r26::RawPlanarSize(width, height)
                                                                  : static_cast<std::size_t>(width * bpp * height);
    std::vector<std::uint8_t> output(outBytes);

    for (int frames = 0; frames < 4 && size >= 2; ++frames) {
        std::size_t length = data[0] | (std::size_t{data[1]} << 8);
        data += 2;
        size -= 2;
        if (length > size) length = size;
        std::vector<std::uint8_t> frame(data, data + length);
        r26::DecodeFrame(decoder, frame.data(), frame.size(), (frames & 1) ? nullptr : output.data(), flags);
        data += length;
        size -= length;
    }
    // FilterPicture always converts: its output has the converted size.
    std::vector<std::uint8_t> picture(r26::RawPlanarSize(width, height), 0x80);
    std::vector<std::uint8_t> converted(static_cast<std::size_t>(width * bpp * height));
    r26::FilterPicture(decoder, picture.data(), converted.data());
    r26::FreeVideoDecoder(decoder);
    return 0;
}
