/*
 * Builds a SpeechDecoder for either build inside one memory block, the caller's or one allocated
 * here, aligned to 64 bytes. Decode runs consecutive fixed-size coded frames through the build's
 * pipeline. Free destroys the decoder and releases the block only when it was allocated here.
 */
#include "speech_decoder.h"

#include <memory>
#include <new>

#include "speech_builds.h"

namespace r26 {

namespace {

constexpr std::size_t kStateAlignment = 64;

template <typename Pipeline, SpeechDecoder::Build kBuild>
class BuildDecoder final : public SpeechDecoder {
 public:
  explicit BuildDecoder(void* owned_block) noexcept : SpeechDecoder(kBuild, owned_block) {}

 private:
  void DecodeOne(const std::uint8_t* coded, std::int16_t* samples) noexcept override {
    pipeline_.Decode(coded, samples);
  }

  Pipeline pipeline_;
};

using PacketDecoder = BuildDecoder<g729::PacketPipeline, SpeechDecoder::Build::Packet>;
using FrameDecoder = BuildDecoder<g729::FramePipeline, SpeechDecoder::Build::Frame>;

// A block must hold the decoder plus the largest padding std::align may add.
static_assert(sizeof(PacketDecoder) + kStateAlignment - 1 <= SpeechDecoder::kPacketBlockBytes);
static_assert(sizeof(FrameDecoder) + kStateAlignment - 1 <= SpeechDecoder::kFrameBlockBytes);

template <typename Decoder>
SpeechDecoder* Construct(void* block, std::size_t bytes, void* owned) {
  void* at = block;
  std::size_t space = bytes;
  // std::align moves at to the first 64-byte boundary and fails when the decoder no longer fits
  // after it.
  if (std::align(kStateAlignment, sizeof(Decoder), at, space) == nullptr) return nullptr;
  return new (at) Decoder(owned);
}

}  // namespace

SpeechDecoder* SpeechDecoder::Make(Build build, void* block) noexcept {
  const std::size_t bytes = BlockBytes(build);
  void* owned = nullptr;
  if (block == nullptr) {
    owned = ::operator new(bytes, std::nothrow);
    if (owned == nullptr) return nullptr;
    block = owned;
  }
  SpeechDecoder* d = build == Build::Packet ? Construct<PacketDecoder>(block, bytes, owned)
                                            : Construct<FrameDecoder>(block, bytes, owned);
  // Releases an allocated block when construction fails; owned is null for a caller's block.
  if (d == nullptr) ::operator delete(owned);
  return d;
}

void SpeechDecoder::Free(SpeechDecoder* decoder) noexcept {
  if (decoder == nullptr) return;
  void* owned = decoder->owned_block_;
  // owned is read before destruction. For a caller's block it is null, and the delete does
  // nothing.
  decoder->~SpeechDecoder();
  ::operator delete(owned);
}

void SpeechDecoder::Decode(const std::uint8_t* coded, std::int16_t* samples, int count) noexcept {
  if (coded == nullptr || samples == nullptr) return;
  const std::size_t step = CodedBytes(build_);
  // Frame i reads coded bytes from i x CodedBytes and writes kSamplesPerFrame samples; a count of
  // 0 or below decodes nothing.
  for (int i = 0; i < count; ++i) {
    DecodeOne(coded + static_cast<std::size_t>(i) * step, samples + static_cast<std::size_t>(i) * kSamplesPerFrame);
  }
}

}  // namespace r26
