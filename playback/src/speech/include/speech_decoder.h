// Speech decoders of the playback library: G.729 speech in the two coded
// forms of the recording stream, decoded into 16-bit PCM at 8,000 samples/s.
//
//  - Packet build (AUDIO_G729_PACKET): 11-byte packets whose first byte is
//    the packet type (10 speech, 3 silence description, anything else an
//    untransmitted frame); G.729 Annex A with the Annex B comfort noise.
//  - Frame build (AUDIO_G729_FRAME and every other type): 10-byte speech
//    frames; the G.729 main body with its full postfilter.
//
// Each decoder lives in one block of memory, its own or the caller's, and
// allocates nothing while decoding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace r26 {

class SpeechDecoder {
 public:
  enum class Build { Packet, Frame };

  static constexpr std::size_t kPacketBytes = 11;
  static constexpr std::size_t kFrameBytes = 10;
  static constexpr std::size_t kSamplesPerFrame = 80;
  static constexpr std::size_t kPacketBlockBytes = 3308;
  static constexpr std::size_t kFrameBlockBytes = 4096;

  // Bytes of one coded frame and of the decoder's block in the given build.
  static constexpr std::size_t CodedBytes(Build build) {
    return build == Build::Packet ? kPacketBytes : kFrameBytes;
  }
  static constexpr std::size_t BlockBytes(Build build) {
    return build == Build::Packet ? kPacketBlockBytes : kFrameBlockBytes;
  }

  // Makes a decoder in its initial state. With a block (BlockBytes(build)
  // bytes, any alignment) the decoder lives there and the caller keeps the
  // block; without one the decoder allocates its own. Null when memory fails.
  static SpeechDecoder* Make(Build build, void* block = nullptr) noexcept;

  // Ends the decoder and frees the block it allocated; null is ignored.
  static void Free(SpeechDecoder* decoder) noexcept;

  // Decodes count consecutive coded frames (CodedBytes() each) into
  // count * 80 samples. Nothing happens for a count of 0 or less or without
  // input or output.
  void Decode(const std::uint8_t* coded, std::int16_t* samples, int count) noexcept;

  Build build() const noexcept { return build_; }

  SpeechDecoder(const SpeechDecoder&) = delete;
  SpeechDecoder& operator=(const SpeechDecoder&) = delete;

 protected:
  SpeechDecoder(Build build, void* owned_block) noexcept : build_(build), owned_block_(owned_block) {}
  virtual ~SpeechDecoder() = default;
  virtual void DecodeOne(const std::uint8_t* coded, std::int16_t* samples) noexcept = 0;

 private:
  Build build_;
  void* owned_block_;  // the block to free, null when the caller gave it
};

}  // namespace r26
