/*
 * Postfilters one decoded speech subframe. Filter builds the residual through A(z/0.55), runs the
 * harmonic filter on it for speech, applies tilt compensation, synthesises through 1/A(z/0.7) and
 * then scales the result by adaptive gain control against the unfiltered synthesis. residual_ and
 * scaled_ keep kPitchMax past samples before the current subframe, so delayed samples are read at
 * negative indices, and both are shifted at the end of every call. mem_syn_, mem_pre_ and gain_
 * carry filter memory between subframes, so calls must come in subframe order; Reset sets the
 * starting state.
 */
#include <algorithm>
#include <cmath>

#include "fixed_point.h"
#include "g729_tables.h"
#include "postfilters.h"

namespace r26::g729 {

using namespace fx;

namespace {

constexpr i16 kGammaNum = 18022;      // 0.55
constexpr i16 kGammaDen = 22938;      // 0.7
constexpr i16 kTiltFactor = 26214;    // 0.8
constexpr i16 kAgcFactor = 29491;     // 0.9
constexpr i16 kAgcComplement = 3276;  // 1 - 0.9
constexpr i16 kHarmonicOne = 21845;   // 1 / (1 + 0.5)
constexpr i16 kHarmonicDelayed = 10923;  // 0.5 / (1 + 0.5)
constexpr i16 kHarmonicWeight = 16384;   // 0.5
constexpr int kImpulseLength = 22;

}  // namespace

void AnnexAPostfilter::Reset() {
  residual_.fill(0);
  scaled_.fill(0);
  mem_syn_.fill(0);
  mem_pre_ = 0;
  gain_ = 4096;
}

void AnnexAPostfilter::Harmonic(i16 delay, i16* out) const {
  const i16* res = residual_.data() + kPitchMax;
  const i16* sig = scaled_.data() + kPitchMax;
  // Seven integer delays, delay-3 to delay+3, are searched, moved down when needed so that the
  // highest is kPitchMax, since no older samples are kept.
  i16 t_min = Sub(delay, 3);
  i16 t_max = Add(t_min, 6);
  if (t_max > kPitchMax) {
    t_max = kPitchMax;
    t_min = Sub(t_max, 6);
  }
  // Integer delay of highest correlation on the residual divided by 4.
  i32 best = kMin32;
  int t0 = t_min;
  for (int t = t_min; t <= t_max; ++t) {
    i32 corr = 0;
    for (int j = 0; j < kSubframe; ++j) corr = LMac(corr, sig[j], sig[j - t]);
    if (LSub(corr, best) > 0) {
      best = corr;
      t0 = t;
    }
  }
  // The energies start at 1 so that the normalisation below never sees zero.
  i32 energy_delayed = 1;
  i32 energy = 1;
  for (int i = 0; i < kSubframe; ++i) {
    energy_delayed = LMac(energy_delayed, sig[i - t0], sig[i - t0]);
    energy = LMac(energy, sig[i], sig[i]);
  }
  // A negative best correlation counts as zero, so the 3 dB test below switches the filter off.
  if (best < 0) best = 0;
  // One shared shift normalises all three values, so their rounded 16-bit forms compare on one
  // scale.
  const int sh = Norm32(std::max({best, energy_delayed, energy}));
  i16 cmax = Round(LShl(best, sh));
  i16 en = Round(LShl(energy_delayed, sh));
  const i16 en0 = Round(LShl(energy, sh));

  // Off below a prediction gain of 3 dB: cmax^2 < en * en0 / 2.
  if (LSub(LMult(cmax, cmax), LShr(LMult(en, en0), 1)) < 0) {
    std::copy(res, res + kSubframe, out);
    return;
  }
  // Defaults when cmax > en: 2/3 of the current and 1/3 of the delayed residual. Otherwise gain =
  // (cmax/4) / (cmax/4 + en/2); cmax equal to en also gives 1/3.
  i16 g0 = kHarmonicOne;
  i16 gain = kHarmonicDelayed;
  if (cmax <= en) {
    cmax = Shr(Mult(cmax, kHarmonicWeight), 1);
    en = Shr(en, 1);
    const i16 sum = Add(cmax, en);
    if (sum > 0) {
      gain = Div(cmax, sum);
      g0 = Sub(32767, gain);
    } else {
      g0 = 32767;
      gain = 0;
    }
  }
  for (int i = 0; i < kSubframe; ++i) out[i] = Add(Mult(g0, res[i]), Mult(gain, res[i - t0]));
}

// Applies 1 - g z^-1 in place, walking backwards so each sample subtracts the unfiltered sample
// before it; mem_pre_ carries the last unfiltered sample into the next subframe.
void AnnexAPostfilter::Preemphasis(i16* signal, i16 g) {
  const i16 last = signal[kSubframe - 1];
  for (int i = kSubframe - 1; i > 0; --i) signal[i] = Sub(signal[i], Mult(g, signal[i - 1]));
  signal[0] = Sub(signal[0], Mult(g, mem_pre_));
  mem_pre_ = last;
}

void AnnexAPostfilter::ControlGain(const i16* in, i16* out) {
  auto energy = [](const i16* s) {
    i32 acc = 0;
    for (int i = 0; i < kSubframe; ++i) {
      const i16 v = Shr(s[i], 2);
      acc = LMac(acc, v, v);
    }
    return acc;
  };
  const i32 e_out = energy(out);
  // Silent output zeroes gain_, so the next subframe's gain climbs again from g0.
  if (e_out == 0) {
    gain_ = 0;
    return;
  }
  const i32 e_in = energy(in);
  i16 g0 = 0;
  // Either path gives g0 = 0.1 * sqrt(E_in / E_out) in Q12: the fixed-point one through InvSqrt of
  // E_out / E_in, the other in double precision.
  if (e_in != 0 && fixed_root_) {
    const int sh_out = Norm32(e_out) - 1;
    const i16 m_out = Round(LShl(e_out, sh_out));
    const int sh_in = Norm32(e_in);
    const i16 m_in = Round(LShl(e_in, sh_in));
    i32 ratio = LShl(Div(m_out, m_in), 7);  // E_out / E_in in Q22
    ratio = LShr(ratio, sh_out - sh_in);
    g0 = Mult(Round(LShl(InvSqrt(ratio), 9)), kAgcComplement);
  } else if (e_in != 0) {
    // 0.1 * sqrt(E_in / E_out) in Q12, truncated.
    const double term = 0.1 * std::sqrt(static_cast<double>(e_in) / static_cast<double>(e_out)) * 4096.0;
    g0 = static_cast<i16>(std::min(term, static_cast<double>(kMax16)));
  }
  i16 gain = gain_;
  // Each sample sets gain = 0.9 * gain + g0, which settles at 10 * g0 = sqrt(E_in / E_out); a gain
  // of 4096 (1.0 in Q12) leaves a sample unchanged.
  for (int i = 0; i < kSubframe; ++i) {
    gain = Add(Mult(gain, kAgcFactor), g0);
    out[i] = ExtractH(LShl(LMult(out[i], gain), 3));
  }
  gain_ = gain;
}

void AnnexAPostfilter::Filter(i16 delay, bool speech, const i16* synth, const Lpc& a, i16* out) {
  const Lpc num = WeightLpc(a, kGammaNum);
  const Lpc den = WeightLpc(a, kGammaDen);
  i16* res = residual_.data() + kPitchMax;
  Residual(num, synth, res, kSubframe);
  i16* scaled = scaled_.data() + kPitchMax;
  // The quarter-scale copy is read only for the delay search and its energies; the output is built
  // from the unscaled residual.
  for (int j = 0; j < kSubframe; ++j) scaled[j] = Shr(res[j], 2);

  i16 filtered[kSubframe];
  if (speech) {
    Harmonic(delay, filtered);
  } else {
    std::copy(res, res + kSubframe, filtered);
  }

  // Tilt compensation from the first correlation of the impulse response
  // of A(z/0.55) / A(z/0.7).
  i16 h[kImpulseLength] = {};
  // h starts as the numerator coefficients followed by zeros and is filtered through 1/den with
  // zero memory, giving 22 samples of the combined impulse response.
  std::copy(num.begin(), num.end(), h);
  i16 zero_mem[kOrder] = {};
  Synthesis(den, h, h, kImpulseLength, zero_mem, false);
  i32 acc = LMult(h[0], h[0]);
  for (int i = 1; i < kImpulseLength; ++i) acc = LMac(acc, h[i], h[i]);
  const i16 r0 = ExtractH(acc);
  acc = LMult(h[0], h[1]);
  for (int i = 1; i < kImpulseLength - 1; ++i) acc = LMac(acc, h[i], h[i + 1]);
  i16 r1 = ExtractH(acc);
  // A non-positive first correlation gives no tilt compensation; otherwise g = 0.8 * r1 / r0.
  r1 = r1 <= 0 ? i16{0} : Div(Mult(r1, kTiltFactor), r0);
  Preemphasis(filtered, r1);

  Synthesis(den, filtered, out, kSubframe, mem_syn_.data(), true);
  ControlGain(synth, out);

  // Moving both buffers back by one subframe keeps the newest kPitchMax samples as history for the
  // next call.
  std::copy(residual_.begin() + kSubframe, residual_.end(), residual_.begin());
  std::copy(scaled_.begin() + kSubframe, scaled_.end(), scaled_.begin());
}

}  // namespace r26::g729
