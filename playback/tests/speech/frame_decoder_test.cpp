// The frame decoder (10-byte frames, G.729 main body) against the ITU
// main-body conformance vectors and on its interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "fixed_point.h"
#include "g729_core.h"
#include "reference_codec.h"
#include "speech_test_util.h"

namespace {

using r26::SpeechDecoder;
using namespace speech_test;

struct MainCase {
  const char* name;
  double min_snr;  // segmental SNR floor over the whole sequence (dB)
};

void PrintTo(const MainCase& c, std::ostream* os) { *os << c.name; }

class FrameDecoderVectors : public ::testing::TestWithParam<MainCase> {};

// Bit-exact with the reference decoder up to the first frame the 10-byte
// form cannot carry (an erased frame, or a failed parity check that the
// frame decoder by design does not make); for ALGTHM, FIXED, LSP, PITCH,
// SPEECH and TAME that is the whole sequence. OVERFLOW holds an erased frame
// (19), PARITY parity errors from frame 4, ERASURE erasures from frame 10:
// after those the decoders' states part, and only closeness is asserted.
TEST_P(FrameDecoderVectors, MatchesReference) {
  const MainCase c = GetParam();
  const auto seq = LoadSequence("main", std::string(c.name) + ".BIT", std::string(c.name) + ".PST");
  ASSERT_VECTORS(seq);
  auto d = MakeDecoder(SpeechDecoder::Build::Frame);
  ASSERT_TRUE(d);
  const auto out = DecodeAll(*d, FramesOf(seq->frames));
  ASSERT_EQ(out.size(), seq->reference.size());

  const std::size_t hidden = FirstHiddenFrame(seq->frames, false);
  const std::size_t first = FirstDifference(out, seq->reference);
  EXPECT_GE(first, hidden * 80) << "differs at sample " << first << " (frame " << first / 80
                                << ") before the first frame the form cannot carry (" << hidden << ")";
  const double snr = SegmentalSnr(seq->reference, out);
  RecordProperty("segmental_snr_db", std::to_string(snr));
  EXPECT_GE(snr, c.min_snr);
}

INSTANTIATE_TEST_SUITE_P(MainBody, FrameDecoderVectors,
                         ::testing::Values(MainCase{"ALGTHM", 80}, MainCase{"FIXED", 80}, MainCase{"LSP", 80},
                                           MainCase{"PITCH", 80}, MainCase{"SPEECH", 80}, MainCase{"TAME", 80},
                                           MainCase{"PARITY", 15}, MainCase{"ERASURE", 15},
                                           MainCase{"OVERFLOW", 4}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

std::vector<std::uint8_t> EncodedFrames(int count) {
  return FramesOf(EncodeWithReference(SyntheticSpeech(count, 7), false));
}

TEST(FrameDecoder, ParityBitIsNotRead) {
  auto frames = EncodedFrames(50);
  auto flipped = frames;
  for (std::size_t i = 0; i < flipped.size(); i += 10) flipped[i + 5] ^= 0x04;  // F1 bit 10
  auto a = MakeDecoder(SpeechDecoder::Build::Frame);
  auto b = MakeDecoder(SpeechDecoder::Build::Frame);
  EXPECT_EQ(DecodeAll(*a, frames), DecodeAll(*b, flipped));
}

// The two coded forms are not interchangeable: 10-byte slices of packets
// (type byte dropped) decode to noise, not to the speech.
TEST(FrameDecoder, PacketBytesDecodeToNoise) {
  const auto frames = EncodeWithReference(SyntheticSpeech(300, 5), false);
  const auto packets = PacketsOf(frames);
  std::vector<std::uint8_t> slices;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    slices.insert(slices.end(), packets.begin() + static_cast<std::ptrdiff_t>(11 * i + 1),
                  packets.begin() + static_cast<std::ptrdiff_t>(11 * i + 11));
  }
  auto right = MakeDecoder(SpeechDecoder::Build::Frame);
  auto wrong = MakeDecoder(SpeechDecoder::Build::Frame);
  EXPECT_LT(SegmentalSnr(DecodeAll(*right, FramesOf(frames)), DecodeAll(*wrong, slices)), 5.0);
}

// Speech coded by the reference encoder decodes close to the reference
// decoder's output; the distance is the main-body postfilter's (the
// reference decoder has the Annex A postfilter).
TEST(FrameDecoder, DecodesReferenceEncoderSpeech) {
  const auto frames = EncodeWithReference(SyntheticSpeech(500, 3), false);
  auto d = MakeDecoder(SpeechDecoder::Build::Frame);
  const double snr = SegmentalSnr(DecodeWithReference(frames), DecodeAll(*d, FramesOf(frames)));
  RecordProperty("segmental_snr_db", std::to_string(snr));
  EXPECT_GE(snr, 18.0);
}

// The synthesis filter's overflow: as G.729 prescribes, the excitation and
// its history are scaled down by 4 and the subframe synthesised again, so a
// loud passage saturates instead of wrapping round into clicks.
TEST(SynthesisOverflow, RescalesExcitationAndRedoesSynthesis) {
  using namespace r26::g729;
  CoreDecoder core;
  std::int16_t* exc = core.Excitation();
  for (int i = -kExcHistory; i < kFrame; ++i) exc[i] = static_cast<std::int16_t>(i % 2 == 0 ? 30000 : -30000);
  std::array<Lpc, 2> lpc;
  lpc[0] = {4096, 8000, 4000, 0, 0, 0, 0, 0, 0, 0, 0};  // resonant at half the sampling rate
  lpc[1] = {4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};        // passes the (silent) second subframe
  std::fill(exc + kSubframe, exc + kFrame, std::int16_t{0});
  std::array<std::int16_t, kFrame> synth{};
  core.SynthesizeFrame(lpc, synth.data());

  // The whole history quartered.
  EXPECT_EQ(exc[-kExcHistory], 30000 / 4);
  EXPECT_EQ(exc[kSubframe - 1], -30000 / 4);
  // The output is the saturating synthesis of the scaled excitation.
  std::array<std::int16_t, kOrder> mem{};
  std::array<std::int16_t, kSubframe> expected{};
  std::array<std::int16_t, kSubframe> scaled{};
  for (int i = 0; i < kSubframe; ++i) scaled[i] = static_cast<std::int16_t>((i % 2 == 0 ? 30000 : -30000) >> 2);
  Synthesis(lpc[0], scaled.data(), expected.data(), kSubframe, mem.data(), true);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), synth.begin()));
  // Without overflow nothing is rescaled.
  CoreDecoder quiet;
  quiet.Excitation()[-1] = 100;
  quiet.Excitation()[0] = 100;
  quiet.SynthesizeFrame(lpc, synth.data());
  EXPECT_EQ(quiet.Excitation()[-1], 100);
}

}  // namespace
