// Damaged, truncated and random frames: the decoder reads only the bytes it
// is given, writes only inside the caller's picture and never allocates
// while decoding. Run under the sanitizer build these tests also catch any
// access outside the buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>

#include "decoder_ptr.h"
#include "test_encoder.h"
#include "video_decoder.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<int> gAllocations{0};

}  // namespace

// Every allocation of this test program passes through here.
void* operator new(std::size_t size) {
    if (gCounting) ++gAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace r26;
using namespace r26::test;

namespace {

// A key frame and a predicted frame that use most of the syntax: intra
// blocks with AC prediction and escapes, inter blocks, skips, vectors.
std::vector<std::vector<std::uint8_t>> SampleFrames(int w, int h) {
    std::mt19937 rng(7);
    FrameBits key;
    key.quantiser = 3;
    FrameBits predicted;
    predicted.predicted = true;
    predicted.quantiser = 17;
    for (int m = 0; m < (w / 16) * (h / 16); ++m) {
        key.data.Put("01" "11");  // intra, Cb and Cr coded, cbpy 15
        for (int b = 0; b < 6; ++b) {
            PutIntraDc(key.data, static_cast<int>(rng() % 40) - 20, rng() % 2 != 0);
            key.data.Put("0000011 11 0 000011 1 000000011111 1");  // escape, run 3, level 31
            key.data.Put("0000011 0 1110 1");                      // escape with LMAX raise
            key.data.Put("0111 0");                                // last
        }
        if (m % 3 == 0) {
            predicted.data.Put("1");
            continue;
        }
        predicted.data.Put("0" "0010" "1001");  // inter, chroma coded, cbpy (15 - 3): blocks 0, 1
        PutMotion(predicted.data, static_cast<int>(rng() % 129) - 64);
        PutMotion(predicted.data, static_cast<int>(rng() % 129) - 64);
        for (int b = 0; b < 4; ++b) PutInterDcOnly(predicted.data, static_cast<int>(rng() % 400) - 200);
    }
    return {key.Build(), predicted.Build()};
}

}  // namespace

TEST(VideoRobustness, TruncatedFramesReadOnlyTheBytesGiven) {
    auto frames = SampleFrames(48, 32);
    for (VideoPath path : {VideoPath::Sse, VideoPath::Mmx}) {
        DecoderPtr d(CreateVideoDecoder(48, 32, path));
        ASSERT_TRUE(SetOutputFormat(d.get(), 48 * 4, VIDEO_OUT_RGB32));
        std::vector<std::uint8_t> out(48 * 4 * 32);
        for (const auto& frame : frames) {
            const auto count = static_cast<std::uint32_t>(frame.size());
            for (std::size_t held = 0; held <= frame.size(); ++held) {
                // Exactly `held` bytes on the heap: a read beyond them is an error.
                auto bytes = std::make_unique<std::uint8_t[]>(held + (held == 0));
                std::copy_n(frame.begin(), held, bytes.get());
                std::uint32_t r = DecodeFrame(d.get(), bytes.get(), held, out.data(), static_cast<std::uint32_t>(held % 3));
                ASSERT_EQ(r, held < 8 ? 0u : count) << "held " << held;
            }
        }
    }
}

TEST(VideoRobustness, RandomFramesStayInsideTheCallersPicture) {
    std::mt19937 rng(8);
    const std::pair<int, int> sizes[] = {{16, 16}, {37, 21}, {64, 48}, {350, 30}, {8, 70}};
    const int codes[] = {VIDEO_OUT_YUY2, VIDEO_OUT_RGB32, VIDEO_OUT_RGB24, VIDEO_OUT_RGB565, VIDEO_OUT_RGB555};
    for (auto [w, h] : sizes) {
        for (VideoPath path : {VideoPath::Sse, VideoPath::Mmx}) {
            DecoderPtr d(CreateVideoDecoder(w, h, path));
            for (int i = 0; i < 150; ++i) {
                const int code = codes[rng() % 5];
                const int bpp = code & 7;
                const int sign = rng() % 2 ? 1 : -1;
                ASSERT_TRUE(SetOutputFormat(d.get(), sign * w * bpp, code));
                const std::uint32_t flags = rng() % 4;
                const std::size_t outBytes = flags & DECODE_RAW_PLANAR ? RawPlanarSize(w, h)
                                                                       : static_cast<std::size_t>(w * bpp * h);
                std::vector<std::uint8_t> out(outBytes + 64, 0xEE);

                const std::size_t held = 8 + rng() % 3000;
                std::vector<std::uint8_t> frame(held);
                for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
                // Mostly well-formed heads (word form, sane count), sometimes not.
                std::uint32_t count = static_cast<std::uint32_t>(rng() % 4 ? held & ~3u : rng() & 0x3FFFC);
                std::uint32_t frameWord = count | 1 | (rng() % 2 ? 2u : 0u);
                if (rng() % 8) {
                    for (int k = 0; k < 4; ++k) frame[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(frameWord >> (8 * k));
                }
                std::uint32_t r = DecodeFrame(d.get(), frame.data(), frame.size(), out.data() + 32, flags);
                if (r != 0) {
                    ASSERT_GE(r, 8u);
                    ASSERT_EQ(r % 4, 0u);
                }
                for (int k = 0; k < 32; ++k) ASSERT_EQ(out[static_cast<std::size_t>(k)], 0xEE);
                for (std::size_t k = out.size() - 32; k < out.size(); ++k) ASSERT_EQ(out[k], 0xEE);
            }
        }
    }
}

TEST(VideoRobustness, ALargeStatedCountWithFewBytesReadsZeros) {
    DecoderPtr d(CreateVideoDecoder(64, 64));
    // Byte count 0x3FFFC, key frame, quantiser 9, then nothing but zeros.
    const std::uint8_t frame[8] = {0xFD, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00, 0x48};
    std::vector<std::uint8_t> raw(RawPlanarSize(64, 64));
    EXPECT_EQ(DecodeFrame(d.get(), frame, sizeof frame, raw.data(), DECODE_RAW_PLANAR), 0x3FFFCu);
}

TEST(VideoRobustness, DecodingAllocatesNothing) {
    auto frames = SampleFrames(64, 32);
    DecoderPtr d(CreateVideoDecoder(64, 32));
    ASSERT_TRUE(SetOutputFormat(d.get(), 64 * 3, VIDEO_OUT_RGB24));
    std::vector<std::uint8_t> out(std::max<std::size_t>(RawPlanarSize(64, 32), 64 * 3 * 32));
    std::vector<std::uint8_t> picture(RawPlanarSize(64, 32), 100);
    gAllocations = 0;
    gCounting = true;
    for (std::uint32_t flags : {0u, 1u, 2u})
        for (const auto& f : frames) DecodeFrame(d.get(), f.data(), f.size(), out.data(), flags);
    FilterPicture(d.get(), picture.data(), out.data());
    gCounting = false;
    EXPECT_EQ(gAllocations, 0);
    // The counter does see allocations.
    gCounting = true;
    auto probe = std::make_unique<int>(1);
    gCounting = false;
    EXPECT_EQ(gAllocations, 1);
}
