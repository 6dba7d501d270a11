// Make / decode with a count / free, the same for both builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <cstdint>
#include <vector>

#include "reference_codec.h"
#include "speech_test_util.h"

namespace {

using r26::SpeechDecoder;
using namespace speech_test;

// Each test runs once per build. Coded encodes synthetic speech with the reference encoder into
// that build's form, and Step is that form's bytes per coded frame.
class SpeechDecoderInterface : public ::testing::TestWithParam<SpeechDecoder::Build> {
 protected:
  std::vector<std::uint8_t> Coded(int frames) const {
    const auto f = EncodeWithReference(SyntheticSpeech(frames, 11), false);
    return GetParam() == SpeechDecoder::Build::Packet ? PacketsOf(f) : FramesOf(f);
  }
  std::size_t Step() const { return SpeechDecoder::CodedBytes(GetParam()); }
};

// Decoding two frames in one call must equal two one-frame calls on the same decoder, so state
// carries across calls. The last check keeps a silent second frame from passing trivially.
TEST_P(SpeechDecoderInterface, CountDecodesConsecutiveFrames) {
  const auto coded = Coded(2);
  auto one = MakeDecoder(GetParam());
  auto two = MakeDecoder(GetParam());
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->build(), GetParam());
  std::vector<std::int16_t> a(160);
  std::vector<std::int16_t> b(160);
  one->Decode(coded.data(), a.data(), 1);
  one->Decode(coded.data() + Step(), a.data() + 80, 1);
  two->Decode(coded.data(), b.data(), 2);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(std::any_of(b.begin() + 80, b.end(), [](std::int16_t s) { return s != 0; }));
}

// A count of zero or below, or a null input or output, must write nothing and leave the state as
// made. The second half checks this by comparing against a fresh decoder.
TEST_P(SpeechDecoderInterface, NothingDecodedWithoutCountOrBuffers) {
  const auto coded = Coded(1);
  auto d = MakeDecoder(GetParam());
  std::vector<std::int16_t> out(80, 1234);
  d->Decode(coded.data(), out.data(), 0);
  d->Decode(coded.data(), out.data(), -3);
  d->Decode(coded.data(), nullptr, 1);
  d->Decode(nullptr, out.data(), 1);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 1234; }));

  // Those calls left the state untouched: the frame decodes as on a fresh decoder.
  auto fresh = MakeDecoder(GetParam());
  std::vector<std::int16_t> a(80);
  std::vector<std::int16_t> b(80);
  d->Decode(coded.data(), a.data(), 1);
  fresh->Decode(coded.data(), b.data(), 1);
  EXPECT_EQ(a, b);
}

// Make must place the decoder on a 64-byte boundary less than 64 bytes past the address given, for
// offsets 0, 1 and 7. After Free the same block is reused at the next offset, and Free must accept
// null.
TEST_P(SpeechDecoderInterface, LivesInTheCallersBlockAtAnyAlignment) {
  const auto coded = Coded(20);
  auto own = MakeDecoder(GetParam());
  const auto expected = DecodeAll(*own, coded);
  std::vector<std::uint8_t> block(SpeechDecoder::BlockBytes(GetParam()) + 8);
  for (std::size_t offset : {0, 1, 7}) {
    SpeechDecoder* d = SpeechDecoder::Make(GetParam(), block.data() + offset);
    ASSERT_NE(d, nullptr);
    const auto* at = reinterpret_cast<const std::uint8_t*>(d);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % 64, 0u);
    EXPECT_GE(at, block.data() + offset);
    EXPECT_LT(at, block.data() + offset + 64);
    EXPECT_EQ(DecodeAll(*d, coded), expected);
    SpeechDecoder::Free(d);  // ends the decoder; the block stays the caller's
  }
  SpeechDecoder::Free(nullptr);
}

// Any bytes are coded frames: arbitrary input decodes without fault (the
// sanitizer builds check the arithmetic and the memory accesses).
TEST_P(SpeechDecoderInterface, DecodesArbitraryBytes) {
  // A fixed seed makes any failing input recur on every run.
  std::mt19937 rng(1234);
  std::vector<std::uint8_t> coded(Step() * 3000);
  for (std::size_t i = 0; i < coded.size(); ++i) coded[i] = static_cast<std::uint8_t>(rng());
  if (GetParam() == SpeechDecoder::Build::Packet) {
    // Mostly speech and silence descriptions, some untransmitted frames.
    static constexpr std::uint8_t kTypes[] = {10, 10, 10, 3, 3, 0, 10, 0x55};
    // Overwrites the type byte at the start of every packet; 0x55 is a type that is neither 10, 3
    // nor 0.
    for (std::size_t i = 0; i < coded.size(); i += Step()) coded[i] = kTypes[rng() % 8];
  }
  auto d = MakeDecoder(GetParam());
  const auto out = DecodeAll(*d, coded);
  // 3000 frames yield 80 samples each, whatever the bytes.
  EXPECT_EQ(out.size(), 3000u * 80);
}

INSTANTIATE_TEST_SUITE_P(Builds, SpeechDecoderInterface,
                         ::testing::Values(SpeechDecoder::Build::Packet, SpeechDecoder::Build::Frame),
                         [](const auto& param_info) {
                           return param_info.param == SpeechDecoder::Build::Packet ? "Packet" : "Frame";
                         });

}  // namespace
