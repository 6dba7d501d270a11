// The two decoder builds as pipelines over one coded frame each: the packet
// build (11-byte packets, G.729 Annex A with Annex B) and the frame build
// (10-byte frames, G.729 main body).
#pragma once

#include <array>
#include <cstdint>

#include "comfort_noise.h"
#include "g729_core.h"
#include "postfilters.h"

namespace r26::g729 {

// The synthesis of the current frame with the LP order's worth of the
// previous frame before it, which the postfilters' residual needs.
class SynthesisBuffer {
 public:
  std::int16_t* Frame() { return buf_.data() + kOrder; }
  void EndFrame();

 private:
  std::array<std::int16_t, kOrder + kFrame> buf_{};
};

// Where the packet build departs from the G.729 Annex A/B reference decoder.
// The library always runs with all three; the reference form (all off)
// exists so that the rest of the build can be checked sample for sample
// against the reference decoder's output.
struct PacketDepartures {
  bool float_gain_root = true;   // postfilter gain term with a floating-point square root
  bool truncated_output = true;  // high-pass filter at full precision, output truncated
  bool output_guard = true;      // frames with more than three large jumps muted
};

class PacketPipeline {
 public:
  static constexpr std::uint8_t kSpeechType = 10;
  static constexpr std::uint8_t kSilenceType = 3;

  explicit PacketPipeline(PacketDepartures departures = {});
  void Decode(const std::uint8_t* packet, std::int16_t* out);

 private:
  PacketDepartures departures_;
  CoreDecoder core_;
  ComfortNoise noise_;
  AnnexAPostfilter postfilter_;
  OutputFilter output_;
  SynthesisBuffer synth_;
  bool previous_speech_ = true;
};

class FramePipeline {
 public:
  void Decode(const std::uint8_t* frame, std::int16_t* out);

 private:
  CoreDecoder core_;
  MainBodyPostfilter postfilter_;
  OutputFilter output_{true};
  SynthesisBuffer synth_;
};

// Zeroes an 80-sample frame in which neighbouring samples differ by more
// than 45,056 more than three times.
void GuardOutput(std::int16_t* frame);

}  // namespace r26::g729
