/*
 * Produces comfort noise for frames without speech. Generate takes an optional silence descriptor,
 * updates the target gain and noise LSP from it (or, on the first frame after speech, derives the
 * gain from the energy KeepFrameEnergy kept), fills the core decoder's excitation with random
 * adaptive excitation, Gaussian noise and four random pulses, and interpolates LPC from the
 * previous LSP to the noise LSP. It writes into the CoreDecoder it is given: its excitation, its
 * previous LSP and, through DecodeSilenceLsp, its LSF predictor history. seed_, cur_gain_,
 * sid_gain_ and lsp_sid_ persist between frames; Reset sets their starting values.
 */
#include "comfort_noise.h"

#include <algorithm>

#include "fixed_point.h"
#include "g729_tables.h"

namespace r26::g729 {

using namespace fx;

namespace {

constexpr LspVector kInitialSidLsp = {31441, 27566, 21458, 13612, 4663, -4663, -13612, -21458, -27566, -31441};
constexpr i16 kSmoothOld = 28672;     // 7/8
constexpr i16 kSmoothNew = 4096;      // 1/8
constexpr i16 kGaussScale = 19043;    // sqrt(40) * 0.5 / 2 - 1
constexpr i16 kNoiseOnly = 24576;     // 1 - 0.5^2
constexpr i16 kPulseGainMax = 5000;
constexpr i16 kEnergyFactor = 410;

// Quantised energy index of an energy estimate x * 2^-sh.
int QuantizeEnergy(i32 x, int sh) {
  i16 exp = 0;
  i16 frac = 0;
  Log2(x, exp, frac);
  // Exponent and fraction are combined into one fixed-point log value, with sh subtracted from the
  // exponent.
  i16 e = Shl(Sub(exp, static_cast<i16>(sh)), 10);
  e = Add(e, MultR(frac, 1024));
  // Index 0 below the low limit and 31 above the high one; the low range is kept at index 1 or
  // more and the upper range at 6 or more.
  if (Sub(e, -2721) <= 0) return 0;   // below -8 dB
  if (Sub(e, 22111) > 0) return 31;   // above 65 dB
  if (Sub(e, 4762) <= 0) {            // up to 14 dB
    const i16 index = Mult(Add(e, 3401), 24);
    return std::max<int>(index, 1);
  }
  const i16 index = Sub(Shr(Mult(Sub(e, 340), 193), 2), 1);
  return std::max<int>(index, 6);
}

// Square root of x/2 by bisection (x Q0 result Q0 in the reference's scale).
i16 HalfSqrt(i32 x) {
  i16 root = 0;
  i16 bit = 0x4000;
  // Builds the root one bit at a time from the top, keeping each bit whose square still does not
  // exceed the target.
  for (int i = 0; i < 14; ++i) {
    const i16 trial = Add(root, bit);
    if (LSub(x, LMult(trial, trial)) >= 0) root = trial;
    bit = Shr(bit, 1);
  }
  return root;
}

LspVector DecodeSilenceLsp(const SilenceParams& sid, LsfHistory& history) {
  // Each index is masked to its table range (1, 5 and 4 bits) before lookup.
  const int mode = sid.predictor & 1;
  LspVector error{};
  const int row1 = kSidStage1[sid.stage1 & 31];
  const int low = kSidStage2[0][sid.stage2 & 15];
  const int high = kSidStage2[1][sid.stage2 & 15];
  // The stage-one row plus one stage-two row: the low row for the first half of the coefficients,
  // the high row for the second.
  for (int j = 0; j < kOrder; ++j) {
    error[j] = Add(kLspStage1[row1][j], kLspStage2[j < kOrder / 2 ? low : high][j]);
  }
  for (int j = 1; j < kOrder; ++j) {
    i32 acc = LMult(error[j - 1], 16384);
    acc = LMac(acc, error[j], -16384);
    // k = (e[j-1] - e[j] + 10) / 2; when positive, both values move k apart so the gap becomes 10.
    // Example: 100 and 104 give k = 3, hence 97 and 107.
    acc = LMac(acc, 10, 16384);
    const i16 k = ExtractH(acc);
    if (k > 0) {
      error[j - 1] = Sub(error[j - 1], k);
      error[j] = Add(error[j], k);
    }
  }
  // The mode bit chooses the moving-average predictor, and ComposeLsf updates the history shared
  // with the core decoder.
  return LsfToLsp(ComposeLsf(error, kNoiseMaPredictor[mode], kNoiseMaCurrent[mode], history));
}

}  // namespace

void ComfortNoise::Reset() {
  lsp_sid_ = kInitialSidLsp;
  sid_gain_ = kSidGain[0];
  cur_gain_ = 0;
  seed_ = kInitialSeed;
  energy_ = 0;
  energy_shift_ = 1;
}

i16 ComfortNoise::Random() {
  // A 16-bit linear congruential step: LMult doubles the product and the shift by 1 undoes it, so
  // the seed becomes the low 16 bits of seed * 31821 + 13849.
  seed_ = ExtractL(LAdd(LShr(LMult(seed_, 31821), 1), 13849));
  return seed_;
}

i16 ComfortNoise::Gauss() {
  i32 acc = 0;
  // The sum of 12 uniform values approaches a Gaussian; the shift by 7 brings it back into 16
  // bits.
  for (int i = 0; i < 12; ++i) acc = LAdd(acc, Random());
  return ExtractL(LShr(acc, 7));
}

i16 ComfortNoise::GainFromLastSpeech() const {
  // Restores the full frame energy from its kept form and scales it by kEnergyFactor before it is
  // quantised and looked up in kSidGain.
  const i32 energy = LShl(energy_, energy_shift_);
  const i32 x = Mul32x16(Split(energy), kEnergyFactor);
  return kSidGain[QuantizeEnergy(x, 0)];
}

void ComfortNoise::KeepFrameEnergy(const i16* exc) {
  i32 acc = 0;
  for (int i = 0; i < kFrame; ++i) acc = LMac(acc, exc[i], exc[i]);
  // energy_ keeps the rounded top 16 bits of the normalised sum and energy_shift_ = 16 - sh, so
  // shifting energy_ left by energy_shift_ about restores it: sh 4 gives a shift of 12.
  const int sh = Norm32(acc);
  energy_ = Round(LShl(acc, sh));
  energy_shift_ = static_cast<i16>(16 - sh);
}

void ComfortNoise::Generate(const SilenceParams* sid, bool after_speech, CoreDecoder& core,
                            std::array<Lpc, 2>& lpc) {
  // A descriptor sets both gain and LSP; without one, only the first frame after speech derives a
  // gain, and later frames keep sid_gain_.
  if (sid != nullptr) {
    sid_gain_ = kSidGain[sid->energy & 31];
    lsp_sid_ = DecodeSilenceLsp(*sid, core.LsfPredictorHistory());
  } else if (after_speech) {
    sid_gain_ = GainFromLastSpeech();
  }
  // The first noise frame jumps to the target; later ones move 1/8 of the way each frame: current
  // 800, target 1600 gives 700 + 200 = 900.
  if (after_speech) {
    cur_gain_ = sid_gain_;
  } else {
    cur_gain_ = Add(MultR(cur_gain_, kSmoothOld), MultR(sid_gain_, kSmoothNew));
  }
  Excitation(core.Excitation());
  // Interpolation runs before the previous LSP is replaced, so it starts from the last frame's
  // LSP.
  InterpolateLpc(core.PreviousLsp(), lsp_sid_, lpc);
  core.PreviousLsp() = lsp_sid_;
}

void ComfortNoise::Excitation(i16* exc) {
  // Zero gain gives silence and draws no random numbers, so the seed does not advance.
  if (cur_gain_ == 0) {
    std::fill(exc, exc + kFrame, i16{0});
    return;
  }
  for (int sf = 0; sf < 2; ++sf) SubframeExcitation(exc + sf * kSubframe);
}

void ComfortNoise::SubframeExcitation(i16* exc) {
  // Random adaptive-codebook delay and four random pulses.
  i16 r = Random();
  // r & 3 is 0 to 3, minus 1 gives -1 to 2, and 2 is folded to 0, so frac is -1, 0 or 1.
  i16 frac = Sub(static_cast<i16>(r & 3), 1);
  if (frac == 2) frac = 0;
  r = Shr(r, 2);
  // Six bits give a delay of 40 to 103.
  const i16 t0 = Add(static_cast<i16>(r & 0x3F), 40);
  r = Shr(r, 6);
  int pos[4];
  int sign[4];
  // Pulse tracks: positions are multiples of 5 offset by 0, 1 and 2, and the fourth pulse sits at
  // offset 3 or 4 (chosen by t & 1), at most 7 * 5 + 4 = 39.
  pos[0] = (r & 7) * 5;
  r = Shr(r, 3);
  sign[0] = r & 1;
  r = Shr(r, 1);
  pos[1] = (r & 7) * 5 + 1;
  r = Shr(r, 3);
  sign[1] = r & 1;
  r = Random();
  pos[2] = (r & 7) * 5 + 2;
  r = Shr(r, 3);
  sign[2] = r & 1;
  r = Shr(r, 1);
  const int t = r & 0x0F;
  pos[3] = (t & 1) + 3 + ((t >> 1) & 7) * 5;
  r = Shr(r, 4);
  sign[3] = r & 1;
  const i16 gp2 = Shl(static_cast<i16>(Random() & 0x1FFF), 1);  // pitch gain < 0.5

  // Gaussian excitation scaled to 0.5 * cur_gain * sqrt(40 / energy).
  i16 gauss[kSubframe];
  i32 acc = 0;
  for (auto& g : gauss) {
    g = Gauss();
    acc = LMac(acc, g, g);
  }
  acc = InvSqrt(LShr(acc, 1));
  const i16 scale = Add(cur_gain_, MultR(cur_gain_, kGaussScale));
  acc = Mul32x16(Split(acc), scale);
  int sh = Norm32(acc);
  const i16 fact = ExtractH(LShl(acc, sh));
  sh -= 14;
  for (auto& g : gauss) g = ShrR(MultR(g, fact), sh);

  // Random adaptive excitation plus the Gaussian part.
  PredictLongTerm(exc, t0, frac);
  i16 peak = 0;
  for (int i = 0; i < kSubframe; ++i) {
    exc[i] = Add(MultR(exc[i], gp2), gauss[i]);
    peak = std::max(peak, Abs(exc[i]));
  }
  // Shifts the excitation down when the peak has fewer than 3 spare bits, so the energy sum below
  // stays in range; sh is kept to rescale the pulse gain.
  sh = peak == 0 ? 0 : std::max(0, 3 - Norm16(peak));
  i16 scaled[kSubframe];
  for (int i = 0; i < kSubframe; ++i) scaled[i] = Shr(exc[i], sh);

  // Pulse gain g solving 4 g^2 + 2 b g + c = 0 so that the frame reaches the
  // target energy (b: the excitation at the pulses, c: energy difference).
  i32 energy = 0;
  for (i16 v : scaled) energy = LMac(energy, v, v);
  i16 b = 0;
  for (int i = 0; i < 4; ++i) b = sign[i] == 0 ? Sub(b, scaled[pos[i]]) : Add(b, scaled[pos[i]]);
  const i16 k_part = ExtractL(LShr(LMult(cur_gain_, kSubframe), 6));
  const i32 k = LMult(cur_gain_, k_part);
  acc = LShr(k, 1 + 2 * sh);
  acc = LSub(acc, energy);
  b = Shr(b, 1);
  acc = LMac(acc, b, b);
  sh += 1;
  // A negative discriminant has no real root.
  if (acc < 0) {
    // No real root: drop the adaptive part and keep the Gaussian excitation.
    std::copy(gauss, gauss + kSubframe, exc);
    const i16 bits = static_cast<i16>(Abs(gauss[pos[0]]) | Abs(gauss[pos[1]]) | Abs(gauss[pos[2]]) |
                                      Abs(gauss[pos[3]]));
    sh = (bits & 0x4000) == 0 ? 1 : 2;
    b = 0;
    for (int i = 0; i < 4; ++i) {
      const i16 v = Shr(gauss[pos[i]], sh);
      b = sign[i] == 0 ? Sub(b, v) : Add(b, v);
    }
    acc = Mul32x16(Split(k), kNoiseOnly);
    acc = LShr(acc, 2 * sh - 1);
    acc = LMac(acc, b, b);
  }
  const i16 root = HalfSqrt(acc);
  // The roots are -b + root and -b - root; the one smaller in magnitude is taken, shifted back by
  // 2 - sh and limited to plus or minus kPulseGainMax.
  i16 x1 = Sub(root, b);
  const i16 x2 = Negate(Add(b, root));
  if (Abs(x2) < Abs(x1)) x1 = x2;
  i16 g = ShrR(x1, 2 - sh);
  g = std::clamp<i16>(g, -kPulseGainMax, kPulseGainMax);
  // A pulse with sign 1 adds g at its position, and one with sign 0 subtracts it.
  for (int i = 0; i < 4; ++i) exc[pos[i]] = sign[i] != 0 ? Add(exc[pos[i]], g) : Sub(exc[pos[i]], g);
}

}  // namespace r26::g729
