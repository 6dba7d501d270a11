// Helpers shared by the speech decoder tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "g729_vectors.h"
#include "speech_decoder.h"

namespace speech_test {

struct DecoderDeleter {
  void operator()(r26::SpeechDecoder* d) const { r26::SpeechDecoder::Free(d); }
};
using DecoderPtr = std::unique_ptr<r26::SpeechDecoder, DecoderDeleter>;

inline DecoderPtr MakeDecoder(r26::SpeechDecoder::Build build) {
  return DecoderPtr(r26::SpeechDecoder::Make(build));
}

// Decodes every whole coded frame of coded in one call.
inline std::vector<std::int16_t> DecodeAll(r26::SpeechDecoder& d, const std::vector<std::uint8_t>& coded) {
  const std::size_t frames = coded.size() / r26::SpeechDecoder::CodedBytes(d.build());
  std::vector<std::int16_t> out(frames * r26::SpeechDecoder::kSamplesPerFrame);
  d.Decode(coded.data(), out.data(), static_cast<int>(frames));
  return out;
}

// Index of the first differing sample, or the shorter length.
inline std::size_t FirstDifference(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

inline std::vector<std::int16_t> Head(const std::vector<std::int16_t>& v, std::size_t frames) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), frames * 80))};
}

// A conformance sequence: its frames and the reference decoder's output.
struct Sequence {
  std::vector<SerialFrame> frames;
  std::vector<std::int16_t> reference;
};

inline std::optional<Sequence> LoadSequence(const std::string& folder, const std::string& bit, const std::string& pcm) {
  const auto dir = TestDataDir() / "g729" / folder;
  auto frames = ReadBitstream(dir / bit);
  auto reference = ReadPcm(dir / pcm);
  if (!frames || !reference) return std::nullopt;
  return Sequence{std::move(*frames), std::move(*reference)};
}

}  // namespace speech_test

// A missing or unreadable vector fails its test: a conformance test that
// does not run must never count as passed.
#define ASSERT_VECTORS(v)                                                                     \
  ASSERT_TRUE(v) << "G.729 conformance vector missing or unreadable under " \
                 << speech_test::TestDataDir().string() << "/g729"
