/*
 * Unpacks coded packets and frames into decoder parameters field by field, then runs each build's
 * chain. The chain is core decoding (or comfort noise for non-speech packets), the postfilter per
 * subframe, the high-pass output filter and, for packets, an optional guard. SynthesisBuffer keeps
 * kOrder samples of the previous frame ahead of the current one, so its EndFrame must follow the
 * postfilter of both subframes.
 */
#include "speech_builds.h"

#include <algorithm>
#include <cstdlib>

namespace r26::g729 {

namespace {

constexpr int kJumpLimit = 45056;
constexpr int kMaxJumps = 3;

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Takes count bits of word starting at bit first; Field(w, 8, 8) is bits 8..15.
std::uint16_t Field(std::uint32_t word, int first, int count) {
  return static_cast<std::uint16_t>((word >> first) & ((1u << count) - 1u));
}

SpeechParams ReadPacketSpeech(const std::uint8_t* p) {
  const std::uint32_t w0 = Le32(p);
  const std::uint32_t w1 = Le32(p + 4);
  // Only three bytes remain in the 11-byte packet; they are read as bits 0..23.
  const std::uint32_t w2 = std::uint32_t{p[8]} | std::uint32_t{p[9]} << 8 | std::uint32_t{p[10]} << 16;
  SpeechParams s;
  s.lsf_first = Field(w0, 8, 8);
  s.lsf_second = Field(w1, 0, 10);
  s.delay = {Field(w0, 16, 8), Field(w1, 27, 5)};
  s.pulses = {Field(w1, 10, 13), Field(w2, 0, 13)};
  s.signs = {Field(w1, 23, 4), Field(w2, 13, 4)};
  s.gains = {Field(w0, 25, 7), Field(w2, 17, 7)};
  return s;
}

// The parity bit P0 covers the upper six bits of the first delay; the test
// fails when the exclusive-or of the six bits and the parity bit is 0.
bool PacketParityFails(const std::uint8_t* p) {
  // Counts the ones in bits 18..24; an even count fails.
  std::uint32_t x = Field(Le32(p), 18, 7);
  int ones = 0;
  for (; x != 0; x >>= 1) ones += static_cast<int>(x & 1u);
  return (ones & 1) == 0;
}

SilenceParams ReadPacketSilence(const std::uint8_t* p) {
  const std::uint32_t w0 = Le32(p);
  return {Field(w0, 8, 1), Field(w0, 9, 5), Field(w0, 14, 4), Field(w0, 18, 5)};
}

SpeechParams ReadFrame(const std::uint8_t* p) {
  const std::uint32_t f0 = Le32(p);
  const std::uint32_t f1 = std::uint32_t{p[4]} | std::uint32_t{p[5]} << 8;
  const std::uint32_t f2 = Le32(p + 6);
  SpeechParams s;
  s.lsf_first = Field(f0, 0, 8);
  s.lsf_second = Field(f1, 0, 10);
  s.delay = {Field(f2, 0, 8), Field(f1, 11, 5)};  // F1 bit 10 (the parity) is not read
  s.pulses = {Field(f0, 8, 13), Field(f2, 8, 13)};
  s.signs = {Field(f0, 21, 4), Field(f2, 21, 4)};
  s.gains = {Field(f0, 25, 7), Field(f2, 25, 7)};
  return s;
}

}  // namespace

// Carries the frame's last kOrder samples to the front as history for the next frame.
void SynthesisBuffer::EndFrame() { std::copy(buf_.end() - kOrder, buf_.end(), buf_.begin()); }

void GuardOutput(std::int16_t* frame) {
  int jumps = 0;
  // The difference is taken in int, so it ranges up to 65535 without wrapping. 20000 followed by
  // -26000 differs by 46000 and counts.
  for (int i = 1; i < kFrame; ++i) {
    if (std::abs(frame[i] - frame[i - 1]) > kJumpLimit) ++jumps;
  }
  if (jumps > kMaxJumps) std::fill(frame, frame + kFrame, std::int16_t{0});
}

// Each departure is negated into the filters' reference switch: a floating root means no fixed
// root, and truncation means no rounding.
PacketPipeline::PacketPipeline(PacketDepartures departures)
    : departures_(departures),
      postfilter_(!departures.float_gain_root),
      output_(!departures.truncated_output) {}

void PacketPipeline::Decode(const std::uint8_t* p, std::int16_t* out) {
  std::int16_t* synth = synth_.Frame();
  FrameShape shape;
  const bool speech = p[0] == kSpeechType;
  if (speech) {
    noise_.RestartNoise();
    core_.DecodeSpeech(ReadPacketSpeech(p), PacketParityFails(p), synth, shape);
  } else {
    const SilenceParams sid = ReadPacketSilence(p);
    // Only a silence-type packet supplies parameters; any other non-speech type passes none.
    noise_.Generate(p[0] == kSilenceType ? &sid : nullptr, previous_speech_, core_, shape.lpc);
    core_.SynthesizeFrame(shape.lpc, synth);
    core_.SetSharpening(kSharpMin);
    // Both postfilter delays repeat the core's last delay.
    shape.delay = {core_.LastDelay(), core_.LastDelay()};
  }
  noise_.KeepFrameEnergy(core_.Excitation());
  core_.EndFrame();
  // Tells the comfort noise on the next frame whether this one was speech.
  previous_speech_ = speech;

  for (int sf = 0; sf < 2; ++sf) {
    postfilter_.Filter(shape.delay[sf], speech, synth + sf * kSubframe, shape.lpc[sf], out + sf * kSubframe);
  }
  // Comes after both postfilter calls, which read the history before synth.
  synth_.EndFrame();
  output_.Filter(out, kFrame);
  if (departures_.output_guard) GuardOutput(out);
}

void FramePipeline::Decode(const std::uint8_t* p, std::int16_t* out) {
  std::int16_t* synth = synth_.Frame();
  FrameShape shape;
  core_.DecodeSpeech(ReadFrame(p), false, synth, shape);
  core_.EndFrame();
  // The harmonic postfilter of both subframes searches about the first
  // subframe's delay.
  for (int sf = 0; sf < 2; ++sf) {
    postfilter_.Filter(shape.delay[0], synth + sf * kSubframe, shape.lpc[sf], out + sf * kSubframe);
  }
  synth_.EndFrame();
  output_.Filter(out, kFrame);
}

}  // namespace r26::g729
