/*
 * Runs libbcg729 on the test frame type. Encoding cuts PCM into 80-sample frames, encodes each one
 * and unpacks the packed bytes into SerialFrame parameters. Decoding packs each frame's parameters
 * back into bytes for the library decoder. A 10-byte output is a speech frame and a 2-byte output
 * a silence description; any other length leaves a default SerialFrame. Each call opens its own
 * channel and closes it through the unique_ptr deleter, so calls share no codec state.
 */
#include "reference_codec.h"

#include <array>
#include <memory>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace speech_test {

namespace {

// Eleven speech parameter widths totalling 80 bits, exactly the 10 bytes of a speech frame.
constexpr std::array<int, 11> kSpeechBits = {8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};
// Four silence parameter widths totalling 15 bits, held in the 2-byte frame with the last bit not
// read.
constexpr std::array<int, 4> kSilenceBits = {1, 5, 4, 5};

// The reference codec's byte form: the parameters' bits in the G.729 order,
// most significant bit first.
template <std::size_t N>
void Unpack(const std::uint8_t* bytes, const std::array<int, N>& sizes, SerialFrame& f) {
  int bit = 0;
  for (std::size_t p = 0; p < N; ++p) {
    std::uint16_t v = 0;
    for (int b = 0; b < sizes[p]; ++b, ++bit) {
      // Bit n sits in byte n / 8 under mask 0x80 >> n % 8; for n = 10 that is byte 1, mask 0x20.
      v = static_cast<std::uint16_t>(v << 1 | ((bytes[bit / 8] >> (7 - bit % 8)) & 1));
    }
    f.prm[p] = v;
  }
}

template <std::size_t N>
void Pack(const SerialFrame& f, const std::array<int, N>& sizes, std::uint8_t* bytes) {
  int bit = 0;
  for (std::size_t p = 0; p < N; ++p) {
    for (int b = sizes[p] - 1; b >= 0; --b, ++bit) {
      // Only ORs ones in, so the byte buffer must start zeroed.
      if ((f.prm[p] >> b) & 1) bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] | (0x80 >> (bit % 8)));
    }
  }
}

}  // namespace

std::vector<SerialFrame> EncodeWithReference(const std::vector<std::int16_t>& pcm, bool vad) {
  std::unique_ptr<bcg729EncoderChannelContextStruct, void (*)(bcg729EncoderChannelContextStruct*)> enc(
      initBcg729EncoderChannel(vad ? 1 : 0), closeBcg729EncoderChannel);
  std::vector<SerialFrame> frames;
  // A trailing partial frame is dropped: 250 samples give 3 frames.
  for (std::size_t i = 0; i + 80 <= pcm.size(); i += 80) {
    std::uint8_t bytes[10] = {};
    std::uint8_t length = 0;
    bcg729Encoder(enc.get(), pcm.data() + i, bytes, &length);
    SerialFrame f;
    if (length == 10) {
      f.kind = SerialFrame::Kind::Speech;
      Unpack(bytes, kSpeechBits, f);
    } else if (length == 2) {
      f.kind = SerialFrame::Kind::Silence;
      Unpack(bytes, kSilenceBits, f);
    }
    frames.push_back(f);
  }
  return frames;
}

std::vector<std::int16_t> DecodeWithReference(const std::vector<SerialFrame>& frames) {
  std::unique_ptr<bcg729DecoderChannelContextStruct, void (*)(bcg729DecoderChannelContextStruct*)> dec(
      initBcg729DecoderChannel(), closeBcg729DecoderChannel);
  // Every frame, an untransmitted one included, takes 80 output samples at offset i * 80.
  std::vector<std::int16_t> out(frames.size() * 80);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::uint8_t bytes[10] = {};
    std::uint8_t length = 0;
    std::uint8_t sid = 0;
    if (frames[i].kind == SerialFrame::Kind::Speech) {
      Pack(frames[i], kSpeechBits, bytes);
      length = 10;
    } else if (frames[i].kind == SerialFrame::Kind::Silence) {
      Pack(frames[i], kSilenceBits, bytes);
      length = 2;
      sid = 1;
    }
    // An untransmitted frame goes in as an erased silence frame, which the
    // reference decoder takes as continuing the comfort noise.
    const std::uint8_t erased = length == 0 ? 1 : 0;
    bcg729Decoder(dec.get(), bytes, length, erased, length == 0 ? 1 : sid, 0, out.data() + i * 80);
  }
  return out;
}

}  // namespace speech_test
