// The decoder against ffmpeg on real streams, in three tiers: streams of DC
// coefficients without diagonal half samples decode exactly to ffmpeg's
// pictures; streams without diagonal half samples within the differences of
// the inverse transforms; unmodified streams within 45 dB over a group of
// 50 frames. Both paths and both word orders give the same pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>

#include "reference_streams.h"
#include "decoder_ptr.h"
#include "decoder_state.h"
#include "test_encoder.h"
#include "video_decoder.h"

using namespace r26;
using namespace r26::test;

namespace {

// VIDEO_REFERENCE_DIR names the folder the streams program fills.
const std::string kFolder = VIDEO_REFERENCE_DIR;

std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The frames of a file, each delimited by the byte count in its first word.
std::vector<std::vector<std::uint8_t>> SplitFrames(const std::vector<std::uint8_t>& bytes, bool byteForm) {
    std::vector<std::vector<std::uint8_t>> frames;
    // A head needs at least 8 bytes, so trailing bytes shorter than that end the loop.
    for (std::size_t pos = 0; pos + 8 <= bytes.size();) {
        const std::uint8_t* p = bytes.data() + pos;
        // The byte form reads the head word high byte first; the word form reads it low byte
        // first.
        std::uint32_t word = byteForm ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | p[2] << 8 | p[3])
                                      : (p[0] | p[1] << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
        // The mask keeps bits 2..17, so a count is a multiple of 4 up to 262140 and the low two
        // bits are ignored. For example, a word of 0x123 gives a count of 0x120 = 288.
        std::size_t count = word & 0x3FFFC;
        // Rejecting counts below 8 also guarantees that pos advances, so a zero count cannot loop
        // forever. A count past the end drops the rest of the file.
        if (count < 8 || pos + count > bytes.size()) break;
        frames.emplace_back(p, p + count);
        pos += count;
    }
    return frames;
}

// Every frame of a stream decoded to the internal planar layout.
std::vector<TestPicture> DecodeAll(const ReferenceStream& s, const std::vector<std::vector<std::uint8_t>>& frames,
                                   VideoPath path) {
    // One decoder serves the whole stream, since its frames are decoded in order through the same
    // decoder.
    DecoderPtr d(CreateVideoDecoder(s.width, s.height, path));
    std::vector<TestPicture> pictures;
    std::vector<std::uint8_t> raw(RawPlanarSize(s.width, s.height));
    for (const auto& f : frames) {
        // A frame is expected to report its whole byte count as consumed.
        EXPECT_EQ(DecodeFrame(d.get(), f.data(), f.size(), raw.data(), DECODE_RAW_PLANAR), f.size());
        pictures.push_back(TestPicture::FromRaw(raw, s.width, s.height));
    }
    return pictures;
}

// ffmpeg's pictures: planar 4:2:0, one after another.
std::vector<TestPicture> ReadReference(const ReferenceStream& s) {
    std::vector<std::uint8_t> yuv = ReadAll(StreamPath(kFolder, s, ".yuv"));
    // For CIF 352x288, luma is 101376 samples, each chroma plane is luma / 4 = 25344, and a frame
    // is 152064 bytes.
    const std::size_t luma = static_cast<std::size_t>(s.width * s.height), frame = luma * 3 / 2;
    std::vector<TestPicture> pictures;
    // A partial frame at the end of the file is ignored.
    for (std::size_t pos = 0; pos + frame <= yuv.size(); pos += frame) {
        TestPicture p(s.width, s.height);
        std::copy_n(yuv.begin() + static_cast<long>(pos), luma, p.y.begin());
        std::copy_n(yuv.begin() + static_cast<long>(pos + luma), luma / 4, p.cb.begin());
        std::copy_n(yuv.begin() + static_cast<long>(pos + luma + luma / 4), luma / 4, p.cr.begin());
        pictures.push_back(std::move(p));
    }
    return pictures;
}

struct Difference {
    int largest = 0;
    double squared = 0;
    std::size_t samples = 0;
    double Psnr() const {
        // Equal pictures report 99 dB instead of dividing by zero. For example, 100 samples with
        // one of them off by 1 give 10 log10(65025 * 100 / 1) ≈ 68.1 dB.
        return squared == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(samples) / squared);
    }
};

void Accumulate(Difference& d, const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The uint8_t operands promote to int, so the difference may be negative before abs. The
        // loop expects b to be at least as long as a.
        int diff = std::abs(a[i] - b[i]);
        d.largest = std::max(d.largest, diff);
        // The sum is held in a double, so large pictures over many frames do not overflow.
        d.squared += diff * diff;
    }
    d.samples += a.size();
}

class ReferenceTier : public ::testing::TestWithParam<ReferenceStream> {};

}  // namespace

TEST_P(ReferenceTier, DecodesLikeFfmpeg) {
    const ReferenceStream& s = GetParam();
    const auto frames = SplitFrames(ReadAll(StreamPath(kFolder, s, ".frames")), false);
    const auto reference = ReadReference(s);
    // The decoded frame count must match the catalogue, and ffmpeg's decode must give as many
    // pictures.
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(s.frames));
    ASSERT_EQ(reference.size(), frames.size());

    const auto pictures = DecodeAll(s, frames, VideoPath::Sse);
    Difference total;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        Difference frame;
        Accumulate(frame, pictures[i].y, reference[i].y);
        Accumulate(frame, pictures[i].cb, reference[i].cb);
        Accumulate(frame, pictures[i].cr, reference[i].cr);
        // Exact allows no difference in any frame and NoDiag at most 3 per sample. Plain has no
        // limit per frame, only on the total PSNR.
        if (s.tier == Tier::Exact) {
            EXPECT_EQ(frame.largest, 0) << "frame " << i;
        } else if (s.tier == Tier::NoDiag) {
            EXPECT_LE(frame.largest, 3) << "frame " << i;
        }
        // The totals combine all frames, so the PSNR is taken over the whole stream, not averaged
        // per frame.
        total.largest = std::max(total.largest, frame.largest);
        total.squared += frame.squared;
        total.samples += frame.samples;
    }
    if (s.tier == Tier::NoDiag) {
        EXPECT_GE(total.Psnr(), 65.0);
    } else if (s.tier == Tier::Plain) {
        EXPECT_GE(total.Psnr(), 45.0);
    }
    RecordProperty("largest_difference", total.largest);
    // Records the PSNR in hundredths of a decibel as an integer, for example 43.6 dB as 4360.
    RecordProperty("psnr_centi_db", static_cast<int>(total.Psnr() * 100));

    // The second path and the byte form give the very same pictures.
    EXPECT_TRUE(DecodeAll(s, frames, VideoPath::Mmx) == pictures);
    const auto byteFrames = SplitFrames(ReadAll(StreamPath(kFolder, s, ".byte.frames")), true);
    ASSERT_EQ(byteFrames.size(), frames.size());
    // The byte form is checked only on the SSE path.
    EXPECT_TRUE(DecodeAll(s, byteFrames, VideoPath::Sse) == pictures);
}

// The vector kernels give the reference kernels' bytes on real streams, on
// both paths, for every kernel set this processor can run: the decoded
// picture and the post-filtered picture in each format, frame by frame.
TEST_P(ReferenceTier, EveryKernelSetGivesTheReferenceKernelsBytes) {
    const ReferenceStream& s = GetParam();
    auto frames = SplitFrames(ReadAll(StreamPath(kFolder, s, ".frames")), false);
    ASSERT_FALSE(frames.empty());
    // Keeps at most the first 8 frames.
    frames.resize(std::min<std::size_t>(frames.size(), 8));  // a key frame and predicted ones
    const video::CpuFeatures cpu = video::DetectCpuFeatures();
    std::vector<video::CpuFeatures> sets;
    // Each set is added only when the processor reports its feature. With none reported, the loops
    // below run no combination.
    if (cpu.sse2) sets.push_back({true, false});
    if (cpu.avx2) sets.push_back({true, true, false});
    if (cpu.avx512) sets.push_back({true, true, true});
    for (VideoPath path : {VideoPath::Sse, VideoPath::Mmx})
        for (const video::CpuFeatures& set : sets)
            for (int code : {0, int{VIDEO_OUT_YUY2}, int{VIDEO_OUT_RGB32}, int{VIDEO_OUT_RGB24}, int{VIDEO_OUT_RGB565},
                             int{VIDEO_OUT_RGB555}}) {
                SCOPED_TRACE(::testing::Message() << (path == VideoPath::Sse ? "SSE path" : "MMX path")
                                                  << (set.avx512 ? ", AVX-512" : set.avx2 ? ", AVX2" : ", SSE2") << ", output " << code);
                // The reference decoder is built with default-constructed features, while the fast
                // one gets the set under test.
                DecoderPtr reference(
                    video::CreateVideoDecoder(s.width, s.height, path, video::CpuFeatures{}));
                DecoderPtr fast(
                    video::CreateVideoDecoder(s.width, s.height, path, set));
                // The width times code & 7 gives the row bytes, as in the fuzzer. For code 0 the
                // stride is 0 and unused.
                const int stride = s.width * (code & 7);
                if (code != 0) {
                    ASSERT_TRUE(SetOutputFormat(reference.get(), stride, code));
                    ASSERT_TRUE(SetOutputFormat(fast.get(), stride, code));
                }
                const std::size_t size = code == 0 ? RawPlanarSize(s.width, s.height)
                                                   : static_cast<std::size_t>(stride) * static_cast<std::size_t>(s.height);
                std::vector<std::uint8_t> want(size), got(size);
                const std::uint32_t flags = code == 0 ? std::uint32_t{DECODE_RAW_PLANAR} : 0u;
                // Both decoders are fed the same frames in the same order. The first frame whose
                // bytes differ ends this combination.
                for (std::size_t i = 0; i < frames.size(); ++i) {
                    const auto& f = frames[i];
                    ASSERT_EQ(DecodeFrame(reference.get(), f.data(), f.size(), want.data(), flags), f.size());
                    ASSERT_EQ(DecodeFrame(fast.get(), f.data(), f.size(), got.data(), flags), f.size());
                    ASSERT_TRUE(got == want) << "frame " << i;
                }
            }
}

// Names each test instance after its stream.
INSTANTIATE_TEST_SUITE_P(Streams, ReferenceTier, ::testing::ValuesIn(ReferenceStreams()),
                         [](const ::testing::TestParamInfo<ReferenceStream>& p) { return p.param.name; });

// Features are summed over all streams, so each one must appear in at least one stream, not in
// every stream.
TEST(ReferenceStreams, CoverTheSyntax) {
    StreamFeatures sum;
    bool lowQuantiser = false, highQuantiser = false;
    for (const ReferenceStream& s : ReferenceStreams()) {
        std::ifstream f(StreamPath(kFolder, s, ".features"));
        StreamFeatures c;
        // A missing or short features file fails the test and names the stream.
        ASSERT_TRUE(f >> c.keyFrames >> c.predictedFrames >> c.skipped >> c.intraInPredicted >> c.acPrediction >>
                    c.escapes)
            << s.name;
        sum.keyFrames += c.keyFrames;
        sum.predictedFrames += c.predictedFrames;
        sum.skipped += c.skipped;
        sum.intraInPredicted += c.intraInPredicted;
        sum.acPrediction += c.acPrediction;
        sum.escapes += c.escapes;
        // Requires at least one quantiser of 4 or below and one above 24. The catalogue meets this
        // with Q 2, 3 and 4 and with Q 26, 28 and 31.
        lowQuantiser = lowQuantiser || s.quantiser <= 4;
        highQuantiser = highQuantiser || s.quantiser > 24;
    }
    EXPECT_GT(sum.keyFrames, 0);
    EXPECT_GT(sum.predictedFrames, 0);
    EXPECT_GT(sum.skipped, 0);
    EXPECT_GT(sum.intraInPredicted, 0);
    EXPECT_GT(sum.acPrediction, 0);
    EXPECT_GT(sum.escapes, 0);
    EXPECT_TRUE(lowQuantiser && highQuantiser);
}
