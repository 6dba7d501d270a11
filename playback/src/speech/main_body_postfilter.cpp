/*
 * Runs the G.729 main-body postfilter on one 40-sample subframe at a time. Filter takes the
 * residual of the synthesis through the weighted numerator into residual_, after its pitch
 * history. Harmonic mixes that residual with a delayed copy chosen by SearchDelay and, for
 * fractional delays, LongFilter. ShortTermGain bounds the gain ahead of 1/A(z/0.7), Tilt adds the
 * first-order tilt, and ControlGain matches the output's magnitude to the synthesis. residual_,
 * mem_short_ and gain_ carry state from one subframe to the next, so subframes must be filtered in
 * order.
 */
#include <algorithm>
#include <cstdlib>

#include "fixed_point.h"
#include "g729_tables.h"
#include "postfilters.h"

namespace r26::g729 {

using namespace fx;

namespace {

constexpr i16 kGammaNum = 18022;    // 0.55
constexpr i16 kGammaDen = 22938;    // 0.7
constexpr i16 kTiltPlus = 6554;     // 0.2
constexpr i16 kTiltMinus = 29491;   // 0.9
constexpr i16 kAgcFactor = 32358;   // 0.9875
constexpr i16 kAgcComplement = 410; // 1 - 0.9875
constexpr i16 kMinHarmonicGain = 21845;  // 1 / (1 + 0.5)
constexpr int kPhases = 8;               // fractional resolution
constexpr int kImpulseLength = 20;
constexpr int kHistory = MainBodyPostfilter::kResidualHistory;
constexpr int kShortSpan = kSubframe + 1;  // one delayed signal holds delays d and d - 1

// Outcome of the delay search: the delayed signal is taken at
// delay - phase/8; num/den is its gain, each justified by a shift.
struct DelayChoice {
  i16 delay = 0;
  i16 phase = 0;
  i16 num = 0;
  i16 den = 1;
  i16 sh_num = 0;
  i16 sh_den = 0;
  int offset = 0;  // which of the two delays a short-filter signal holds
};

i32 Dot(const i16* a, const i16* b, int n) {
  i32 acc = 0;
  for (int i = 0; i < n; ++i) acc = LMac(acc, a[i], b[i]);
  return acc;
}

// Compares num1^2/den1 against num2^2/den2 with the common scale of both
// criteria (each number carries its own justification shift). True when the
// second is larger.
bool SecondCriterionLarger(i16 num1, i16 den1, int sh_num1, int sh_den1, i16 num2, i16 den2, int sh_num2,
                           int sh_den2) {
  // Cross-multiplies to avoid division: num1^2/den1 < num2^2/den2 exactly when num1^2 x den2 <
  // num2^2 x den1. Each product is its true value shifted right by s1 or s2, so the one with the
  // smaller shift is shifted further by the difference. With s1 = 4 and s2 = 6, c1 is shifted
  // right by 2.
  i32 c1 = Mul32x16(Split(LMult(num1, num1)), den2);
  i32 c2 = Mul32x16(Split(LMult(num2, num2)), den1);
  const int s1 = 2 * sh_num1 + sh_den2;
  const int s2 = 2 * sh_num2 + sh_den1;
  if (s2 > s1) {
    c1 = LShr(c1, s2 - s1);
  } else if (s1 > s2) {
    c2 = LShr(c2, s1 - s2);
  }
  return LSub(c2, c1) > 0;
}

// Best delay about t0 in 1/8 samples with the 4-tap filters. sig points at the
// current subframe of the 13-bit justified residual (history before it);
// delayed receives the seven interpolated signals of kShortSpan samples.
bool SearchDelay(i16 t0, const i16* sig, i16 (&delayed)[kPhases - 1][kShortSpan], DelayChoice& best) {
  const i32 energy_acc = Dot(sig, sig, kSubframe);
  // A silent subframe turns the harmonic filter off, and Harmonic then passes the residual through
  // unchanged.
  if (energy_acc == 0) return false;
  // Brings the energy into 16 bits and keeps the shift for the final on/off test. An energy that
  // already fits keeps shift 0.
  int sh_ener = 16 - Norm32(energy_acc);
  i16 energy = 0;
  if (sh_ener > 0) {
    energy = ExtractL(LShr(energy_acc, sh_ener));
  } else {
    sh_ener = 0;
    energy = ExtractL(energy_acc);
  }

  // Integer delays t0 - 1, t0, t0 + 1: the first highest correlation wins.
  const i16 first = Sub(t0, 1);
  i32 num_int = -1;
  int best_i = 0;
  for (int i = 0; i < 3; ++i) {
    i32 c = Dot(sig, sig - (first + i), kSubframe);
    // Negative correlations count as 0. num_int starts at -1, so delay t0 - 1 is taken when all
    // three correlations are 0, and the strict comparison keeps the earliest of equal
    // correlations.
    if (c < 0) c = 0;
    if (LSub(c, num_int) > 0) {
      num_int = c;
      best_i = i;
    }
  }
  // No positive correlation at any integer delay turns the filter off.
  if (num_int == 0) return false;
  const i16 lambda = Add(first, static_cast<i16>(best_i));
  const i32 den_int = Dot(sig - lambda, sig - lambda, kSubframe);
  if (den_int == 0) return false;

  // Interpolated signals at lambda + 1 - phi/8 (samples 0..39) and, one
  // sample on, at lambda - phi/8 (samples 1..40), with their energies.
  i32 den0[kPhases - 1];
  i32 den1[kPhases - 1];
  i32 den_max = den_int;
  // Each phase's signal spans 41 samples, so one filtering pass gives both neighbouring delays:
  // samples 0..39 and samples 1..40.
  const i16* base = sig - (lambda - 1);
  for (int phi = 1; phi < kPhases; ++phi) {
    const std::int16_t* h = kFracDelayShort[phi - 1];
    i16* y = delayed[phi - 1];
    for (int n = 0; n < kShortSpan; ++n) {
      i32 acc = 0;
      for (int k = 0; k < 4; ++k) acc = LMac(acc, h[k], base[n - k]);
      y[n] = Round(acc);
    }
    // The energy of samples 1..39 is shared; adding y[0]^2 or y[40]^2 gives the energy of each
    // 40-sample window.
    const i32 common = Dot(y + 1, y + 1, kSubframe - 1);
    den0[phi - 1] = LMac(common, y[0], y[0]);
    den1[phi - 1] = LMac(common, y[kSubframe], y[kSubframe]);
    // den_max fixes the common shift sh_den. For each phase it takes the window whose end sample
    // has the larger magnitude.
    const i32 candidate = Abs(y[0]) > Abs(y[kSubframe]) ? den0[phi - 1] : den1[phi - 1];
    if (LSub(candidate, den_max) > 0) den_max = candidate;
  }
  if (den_max == 0) return false;
  const int sh_den = 16 - Norm32(den_max);
  if (sh_den <= 0) return false;
  // The numerator takes the larger shift, so that it and the energy share one scale in the final
  // test.
  const int sh_num = std::max(sh_den, sh_ener);

  // Criterion num^2/den over the integer delay and the 14 fractional ones.
  i16 best_den = ExtractL(LShr(den_int, sh_den));
  i16 best_num = ExtractL(LShr(num_int, sh_num));
  Split32 best_sq = Split(LMult(best_num, best_num));
  int best_phi = 0;
  // Offset 1 with phase 0 stands for the integer delay lambda itself (delay = lambda + 1 -
  // offset). For example, lambda 60, phi 3, side 0 is taken at 61 - 3/8.
  int offset = 1;
  for (int phi = 1; phi < kPhases; ++phi) {
    for (int side = 0; side < 2; ++side) {
      const i32 c = LShr(Dot(sig, delayed[phi - 1] + side, kSubframe), sh_num);
      const i16 num = c < 0 ? i16{0} : ExtractL(c);
      const Split32 sq = Split(LMult(num, num));
      const i16 den = ExtractL(LShr(side == 0 ? den0[phi - 1] : den1[phi - 1], sh_den));
      // Tests num^2/den > best_num^2/best_den by cross-multiplication. The test is strict, so on
      // ties the integer delay wins, then lower phases, then side 0.
      if (LSub(Mul32x16(sq, best_den), Mul32x16(best_sq, den)) > 0) {
        best_num = num;
        best_sq = sq;
        best_den = den;
        offset = side;
        best_phi = phi;
      }
    }
  }
  if (best_num == 0 || best_den <= 1) return false;

  // Off when num^2 < energy * den / 2.
  i32 lhs = Join(best_sq);
  i32 rhs = LMult(best_den, energy);
  // Aligns both sides: lhs carries 2 x sh_num and rhs carries sh_den + sh_ener, and the extra 1
  // gives the factor 1/2.
  const int shift = 2 * sh_num - sh_den - sh_ener + 1;
  if (shift < 0) {
    lhs = LShr(lhs, -shift);
  } else if (shift > 0) {
    rhs = LShr(rhs, shift);
  }
  if (LSub(lhs, rhs) < 0) return false;

  best.delay = Sub(Add(lambda, 1), static_cast<i16>(offset));
  best.phase = static_cast<i16>(best_phi);
  best.num = best_num;
  best.den = best_den;
  best.sh_num = static_cast<i16>(sh_num);
  best.sh_den = static_cast<i16>(sh_den);
  best.offset = offset;
  return true;
}

// The delayed signal through the 16-tap filter, with its gain num/den.
void LongFilter(const i16* sig, const DelayChoice& c, i16* y, DelayChoice& out) {
  const std::int16_t* h = kFracDelayLong[c.phase - 1];
  // Tap k reads sig[n + 8 - delay - k], so the filter reaches delay + 7 samples back into the
  // history.
  const i16* base = sig + 8 - c.delay;
  for (int n = 0; n < kSubframe; ++n) {
    i32 acc = 0;
    for (int k = 0; k < 16; ++k) acc = LMac(acc, h[k], base[n - k]);
    y[n] = Round(acc);
  }
  out = c;
  const i32 num = Dot(y, sig, kSubframe);
  // A negative correlation gives a zero numerator, so this choice loses in SecondCriterionLarger.
  if (num < 0) {
    out.num = 0;
    out.sh_num = 0;
  } else {
    const int sh = std::max(0, 16 - Norm32(num));
    out.num = ExtractL(LShr(num, sh));
    out.sh_num = static_cast<i16>(sh);
  }
  const i32 den = Dot(y, y, kSubframe);
  const int sh = std::max(0, 16 - Norm32(den));
  out.den = ExtractL(LShr(den, sh));
  out.sh_den = static_cast<i16>(sh);
}

}  // namespace

void MainBodyPostfilter::Reset() {
  residual_.fill(0);
  mem_short_.fill(0);
  gain_ = 16384;
}

void MainBodyPostfilter::Harmonic(i16 t0, i16* out) {
  const i16* res = residual_.data() + kHistory;
  // Justify the residual and its history to 13 bits for the search.
  int bits = 0;
  // The OR of all magnitudes has the top bit of the largest one. shift = 3 - Norm16 leaves that
  // value with 13 significant bits; a largest magnitude of 32767 gives shift 3.
  for (i16 v : residual_) bits |= Abs(v);
  const int shift = 3 - Norm16(static_cast<i16>(bits));
  std::array<i16, kHistory + kSubframe> justified;
  std::transform(residual_.begin(), residual_.end(), justified.begin(), [shift](i16 v) { return Shr(v, shift); });
  const i16* sig = justified.data() + kHistory;

  i16 delayed[kPhases - 1][kShortSpan];
  DelayChoice c;
  if (!SearchDelay(t0, sig, delayed, c)) {
    std::copy(res, res + kSubframe, out);
    return;
  }
  // For an integer delay, the unjustified residual is read directly at res - delay.
  const i16* y = res - c.delay;
  if (c.phase != 0) {
    DelayChoice long_choice;
    LongFilter(sig, c, out, long_choice);
    i16* chosen = out;
    // The long filter is used only when its criterion is strictly larger. Otherwise the stored
    // 4-tap signal at the chosen phase and offset is used.
    if (long_choice.den == 0 || !SecondCriterionLarger(c.num, c.den, c.sh_num, c.sh_den, long_choice.num,
                                                       long_choice.den, long_choice.sh_num, long_choice.sh_den)) {
      chosen = delayed[c.phase - 1] + c.offset;
    } else {
      c = long_choice;
    }
    // Returns the justified signal to the residual's scale. When out holds it, the last loop still
    // reads y[n] before writing out[n] at the same index.
    for (int i = 0; i < kSubframe; ++i) chosen[i] = Shl(chosen[i], shift);
    y = chosen;
  }

  i16 num = c.num;
  i16 den = c.den;
  // Puts num and den on one scale, so num < den means a gain below 1.
  const int d = c.sh_num - c.sh_den;
  if (d >= 0) {
    den = Shr(den, d);
  } else {
    num = Shl(num, d);
  }
  // For num/den >= 1 the weight stays at 1/1.5. Otherwise num/4 over den/2 gives g = 1/(1 + 0.5
  // num/den), and out = g x res + (1 - g) x delayed.
  i16 g = kMinHarmonicGain;
  if (num < den) {
    num = Shr(num, 2);
    den = Shr(den, 1);
    g = Div(den, Add(den, num));
  }
  // 1 - g in Q15, formed as 32767 - g + 1.
  const i16 g1 = Add(Sub(32767, g), 1);
  for (int n = 0; n < kSubframe; ++n) out[n] = Round(LMac(LMult(g, res[n]), g1, y[n]));
}

i16 MainBodyPostfilter::ShortTermGain(const Lpc& num, const Lpc& den, i16* signal) {
  // Impulse response of A(z/0.55) / A(z/0.7), 20 samples.
  i16 h[kImpulseLength] = {};
  // h starts as the numerator coefficients followed by zeros. Filtering it through 1/den with zero
  // memory gives the impulse response truncated to 20 samples.
  std::copy(num.begin(), num.end(), h);
  i16 zero_mem[kOrder] = {};
  Synthesis(den, h, h, kImpulseLength, zero_mem, false);

  // First reflection coefficient of h.
  i32 acc = Dot(h, h, kImpulseLength);
  const int sh = Norm32(acc);
  const i16 acf0 = ExtractH(LShl(acc, sh));
  acc = Dot(h, h + 1, kImpulseLength - 1);
  const i16 acf1 = ExtractH(LShl(acc, sh));
  i16 parcor0 = 0;
  // The reflection coefficient -acf1/acf0 is formed only when its magnitude does not exceed 1;
  // otherwise parcor0 stays 0.
  if (acf0 >= Abs(acf1)) {
    parcor0 = Div(Abs(acf1), acf0);
    if (acf1 > 0) parcor0 = Negate(parcor0);
  }

  // Bound the filter's gain: divide the input by the sum of |h| when above 1.
  i32 sum = 0;
  for (i16 v : h) sum = LAdd(sum, Abs(v));
  // g0 is the sum shifted right by 2 (left by 14, then the high half). A sum of 8192 gives g0 =
  // 2048, which is above 1024, so the input is scaled by 1024/2048.
  const i16 g0 = ExtractH(LShl(sum, 14));
  if (g0 > 1024) {
    const i16 inv = Div(1024, g0);
    for (int i = 0; i < kSubframe; ++i) signal[i] = MultR(signal[i], inv);
  }
  return parcor0;
}

void MainBodyPostfilter::Tilt(const i16* in, i16* out, i16 parcor0) {
  i16 mu = 0;
  int sh_fact1 = 0;
  i16 fact = 0;
  // Positive and non-positive parcor0 take different tilt factors and different output scalings
  // (fact and sh_fact1).
  if (parcor0 > 0) {
    mu = MultR(parcor0, kTiltPlus);
    sh_fact1 = 15;
    fact = 0x4000;
  } else {
    mu = MultR(parcor0, kTiltMinus);
    sh_fact1 = 12;
    fact = 0x0800;
  }
  // 1 - |mu| in Q15; ga = fact / (1 - |mu|) makes up for the tilt's gain.
  const i16 one_minus = Add(32767, Sub(1, Abs(mu)));
  const i16 ga = Div(fact, one_minus);
  mu = Shr(mu, 1);
  for (int n = 0; n < kSubframe; ++n) {
    // in[0] is the previous subframe's last synthesis output, so each in[n + 1] pairs with the
    // sample before it.
    i32 t = LShl(in[n + 1], 15);
    t = LMac(t, mu, in[n]);
    t = LAdd(t, 0x4000);
    const i16 v = ExtractL(LShr(t, 15));
    t = LShr(LAdd(LMult(v, ga), fact), sh_fact1);
    out[n] = Sat16(t);
  }
}

void MainBodyPostfilter::ControlGain(const i16* in, i16* out) {
  auto magnitude = [](const i16* s) {
    i32 acc = 0;
    for (int i = 0; i < kSubframe; ++i) acc = LAdd(acc, LAbs(s[i]));
    return acc;
  };
  // g0 stays 0 for a silent input, so the gain only decays.
  i16 g0 = 0;
  const i32 in_sum = magnitude(in);
  if (in_sum != 0) {
    const int scal_in = Norm32(in_sum);
    const i16 g_in = ExtractH(LShl(in_sum, scal_in));
    const i32 out_sum = magnitude(out);
    // A silent output zeroes the held gain and leaves out unchanged.
    if (out_sum == 0) {
      gain_ = 0;
      return;
    }
    const int scal_out = Norm32(out_sum);
    const i16 g_out = ExtractH(LShl(out_sum, scal_out));
    int sh = scal_in + 1 - scal_out;
    // Div only yields fractions below 1. A ratio of 1 or more is therefore formed as (g_in -
    // g_out)/g_out halved plus 1/2, with one less shift.
    if (g_in < g_out) {
      g0 = Div(g_in, g_out);
    } else {
      g0 = Add(Shr(Div(Sub(g_in, g_out), g_out), 1), 0x4000);
      --sh;
    }
    // g0 is (1 - 0.9875) x in/out, so the per-sample step gain = 0.9875 gain + g0 moves gain
    // toward the ratio of magnitudes.
    g0 = MultR(Shr(g0, sh), kAgcComplement);
  }
  i16 gain = gain_;
  for (int i = 0; i < kSubframe; ++i) {
    gain = Add(MultR(kAgcFactor, gain), g0);
    // The gain is in Q14, hence the extra left shift.
    out[i] = Round(LShl(LMult(gain, out[i]), 1));
  }
  gain_ = gain;
}

void MainBodyPostfilter::Filter(i16 delay, const i16* synth, const Lpc& a, i16* out) {
  const Lpc den = WeightLpc(a, kGammaDen);
  const Lpc num = WeightLpc(a, kGammaNum);
  // Writes this subframe's residual after the kHistory samples of earlier residual that the delay
  // search reads.
  Residual(num, synth, residual_.data() + kHistory, kSubframe);

  i16 harmonic[kSubframe + 1];
  Harmonic(delay, harmonic + 1);
  // Must be read before Synthesis updates mem_short_; Tilt uses it as the sample before the
  // subframe.
  harmonic[0] = mem_short_[kOrder - 1];  // last output of 1/A(z/0.7)
  // Scales the harmonic output in place before it enters the synthesis filter.
  const i16 parcor0 = ShortTermGain(num, den, harmonic + 1);
  Synthesis(den, harmonic + 1, harmonic + 1, kSubframe, mem_short_.data(), true);
  Tilt(harmonic, out, parcor0);
  ControlGain(synth, out);
  // Drops the oldest subframe, so the next call finds this subframe in its history.
  std::copy(residual_.begin() + kSubframe, residual_.end(), residual_.begin());
}

}  // namespace r26::g729
