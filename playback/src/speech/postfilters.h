// The adaptive postfilters and the output high-pass filters of the two
// speech decoder builds.
#pragma once

#include <array>
#include <cstdint>

#include "g729_core.h"

namespace r26::g729 {

// The postfilter of the G.729 main body: residual through A(z/0.55), harmonic
// filter with a 1/8-sample delay search about the first subframe's delay,
// 1/A(z/0.7) with the gain of its impulse response bounded, tilt compensation
// and a per-sample gain control on the sums of magnitudes.
class MainBodyPostfilter {
 public:
  MainBodyPostfilter() { Reset(); }
  void Reset();
  // synth points at the subframe's 40 samples with 10 samples of history
  // before them; delay is the integer pitch delay of the frame's first subframe.
  void Filter(std::int16_t delay, const std::int16_t* synth, const Lpc& a, std::int16_t* out);

  static constexpr int kResidualHistory = kPitchMax + 1 + 8;

 private:
  void Harmonic(std::int16_t delay, std::int16_t* out);
  std::int16_t ShortTermGain(const Lpc& num, const Lpc& den, std::int16_t* signal);
  void Tilt(const std::int16_t* in, std::int16_t* out, std::int16_t parcor0);
  void ControlGain(const std::int16_t* in, std::int16_t* out);

  std::array<std::int16_t, kResidualHistory + kSubframe> residual_{};
  std::array<std::int16_t, kOrder> mem_short_{};
  std::int16_t gain_ = 16384;  // 1.0 in Q14
};

// The postfilter of G.729 Annex A: harmonic filter on an integer delay
// searched about each subframe's delay (speech frames only), tilt
// compensation, 1/A(z/0.7) and a gain control. The gain control's term
// 0.1 sqrt(E_in / E_out) takes a floating-point square root, truncated, or
// with fixed_root the reference's fixed-point inverse square root.
class AnnexAPostfilter {
 public:
  explicit AnnexAPostfilter(bool fixed_root = false) : fixed_root_(fixed_root) { Reset(); }
  void Reset();
  void Filter(std::int16_t delay, bool speech, const std::int16_t* synth, const Lpc& a, std::int16_t* out);

 private:
  void Harmonic(std::int16_t delay, std::int16_t* out) const;
  void Preemphasis(std::int16_t* signal, std::int16_t g);
  void ControlGain(const std::int16_t* in, std::int16_t* out);

  bool fixed_root_;
  std::array<std::int16_t, kPitchMax + kSubframe> residual_{};
  std::array<std::int16_t, kPitchMax + kSubframe> scaled_{};
  std::array<std::int16_t, kOrder> mem_syn_{};
  std::int16_t mem_pre_ = 0;
  std::int16_t gain_ = 4096;  // 1.0 in Q12
};

// The 100 Hz high-pass filter and up-scaling by 2 of the decoder output.
// Rounded: the reference's arithmetic (32 x 16 products in double precision,
// output rounded). Otherwise: full-precision products, output truncated.
class OutputFilter {
 public:
  explicit OutputFilter(bool rounded) : rounded_(rounded) {}
  void Reset();
  void Filter(std::int16_t* signal, int n);

 private:
  bool rounded_;
  std::int32_t y1_ = 0;
  std::int32_t y2_ = 0;
  std::int16_t x1_ = 0;
  std::int16_t x2_ = 0;
};

}  // namespace r26::g729
