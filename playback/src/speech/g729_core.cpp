/*
 * Decodes the parameters of G.729 frames and synthesises speech from them. Elementary functions
 * come from interpolated tables, the LSPs from two codebook stages plus MA prediction, and the
 * pitch delay, pulses and gains from their coded indices. All of these meet in the excitation
 * buffer and the 1/A(z) synthesis filter. CoreDecoder keeps the excitation history, synthesis
 * memory, previous LSPs, MA history, past energies, sharpening and last delay between frames. Each
 * frame needs either DecodeSpeech, or an excitation already placed in Excitation() followed by
 * SynthesizeFrame, and then EndFrame.
 */
#include "g729_core.h"

#include <algorithm>

#include "fixed_point.h"
#include "g729_tables.h"

namespace r26::g729 {

using namespace fx;

namespace {

// Evenly falling cosine-domain values; Reset installs them as the previous LSPs, so the first
// frame interpolates against them.
constexpr LspVector kInitialLsp = {30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};
constexpr i16 kInitialEnergy = -14336;  // -14 dB in Q10
constexpr i16 kLsfLowLimit = 40;        // 0.005 rad in Q13
constexpr i16 kLsfHighLimit = 25681;    // 3.135 rad in Q13
constexpr i16 kLsfMinGap = 321;         // 0.0392 rad in Q13

// Interpolates one of the 33-entry tables of the elementary functions at the
// index and 15-bit fraction held in x.
i32 TableInterpolate(const std::int16_t* table, int index, i16 fraction) {
  // The result is table[index] in the upper half minus step times fraction, doubled. Example:
  // entries 1000 and 1200 with fraction 16384 give 1100 in the upper half. The entry index+1 must
  // exist.
  const i16 step = Sub(table[index], table[index + 1]);
  return LMsu(DepositH(table[index]), step, fraction);
}

// Pushes neighbouring LSF values apart until they are gap/2 apart.
void SpreadPairs(LspVector& v, i16 gap) {
  for (int j = 1; j < kOrder; ++j) {
    // half is positive only when the pair is closer than gap or out of order. Example: 100 and 104
    // with gap 10 give half 3, so the pair becomes 97 and 107. Each step sees the already moved
    // v[j-1].
    const i16 half = Shr(Add(Sub(v[j - 1], v[j]), gap), 1);
    if (half > 0) {
      v[j - 1] = Sub(v[j - 1], half);
      v[j] = Add(v[j], half);
    }
  }
}

// One forward pass swaps inverted neighbours. The first LSF is then raised to the low limit, each
// gap is widened to kLsfMinGap, and the last LSF is capped at the high limit.
void StabilizeLsf(LspVector& v) {
  for (int j = 0; j < kOrder - 1; ++j) {
    if (i32{v[j + 1]} - v[j] < 0) std::swap(v[j], v[j + 1]);
  }
  if (v[0] < kLsfLowLimit) v[0] = kLsfLowLimit;
  for (int j = 0; j < kOrder - 1; ++j) {
    if (i32{v[j + 1]} - v[j] - kLsfMinGap < 0) v[j + 1] = Add(v[j], kLsfMinGap);
  }
  if (v[kOrder - 1] > kLsfHighLimit) v[kOrder - 1] = kLsfHighLimit;
}

// Coefficients (Q24) of the symmetric or antisymmetric LSP polynomial from
// every second LSP starting at lsp[0].
void LspPolynomial(const std::int16_t* lsp, i32 (&f)[6]) {
  // f[0] is 1.0 in Q24 (4096*2048*2 = 2^24). f[1] is -2*lsp[0] in Q24.
  f[0] = LMult(4096, 2048);
  f[1] = LMsu(0, lsp[0], 512);
  for (int i = 2; i <= 5; ++i) {
    const i16 q = lsp[2 * (i - 1)];
    f[i] = f[i - 2];
    for (int j = i; j > 1; --j) {
      // This step multiplies by (1 - 2q z^-1 + z^-2). t is 2*q*f[j-1] in Q24, and j runs downward
      // so f[j-2] is still the old value.
      const i32 t = LShl(Mul32x16(Split(f[j - 1]), q), 1);
      f[j] = LSub(LAdd(f[j], f[j - 2]), t);
    }
    f[1] = LMsu(f[1], q, 512);
  }
}

// Algebraic codebook vector (Q13): four signed unit pulses.
void DecodePulses(std::uint16_t positions, std::uint16_t signs, i16* code) {
  // Tracks 0 to 2 each take a 3-bit index at positions index*5+track. The next bit picks track 3
  // or 4, and the last 3 bits give the index in it. Example: fields 2, 1, 0, bit 1, 3 give
  // positions 10, 6, 2 and 19.
  int pos[4];
  int p = positions;
  for (int track = 0; track < 3; ++track) {
    pos[track] = (p & 7) * 5 + track;
    p >>= 3;
  }
  const int extra = p & 1;
  pos[3] = ((p >> 1) & 7) * 5 + 3 + extra;
  std::fill(code, code + kSubframe, i16{0});
  for (int j = 0; j < 4; ++j) {
    // A set sign bit gives +8191, about +1 in Q13; a clear bit gives -8192.
    code[pos[j]] = ((signs >> j) & 1) != 0 ? i16{8191} : i16{-8192};
  }
}

// Integer delay and fraction (-1, 0, 1) from the coded delay; the second
// subframe's index is relative to the first subframe's delay t0.
void DecodeDelay(int subframe, i16 index, i16& t0, i16& frac) {
  if (subframe == 0) {
    if (index < 197) {
      // This is (index+2)/3 + 19. Example: index 100 gives t0 53 and frac 100-159+58 = -1.
      t0 = Add(Mult(Add(index, 2), 10923), 19);
      const i16 t3 = Add(Add(t0, t0), t0);
      frac = Add(Sub(index, t3), 58);
    } else {
      // Indices 197 to 255 give integer delays 85 to 143.
      t0 = Sub(index, 112);
      frac = 0;
    }
    return;
  }
  // A 10-delay window around the first subframe's t0, shifted to stay inside [20, 143].
  i16 t0_min = Sub(t0, 5);
  if (t0_min < kPitchMin) t0_min = kPitchMin;
  i16 t0_max = Add(t0_min, 9);
  if (t0_max > kPitchMax) {
    t0_max = kPitchMax;
    t0_min = Sub(t0_max, 9);
  }
  // i is (index+2)/3 - 1. Example: index 4 gives i 1, so t0 is t0_min+1 and frac is 4-2-3 = -1.
  const i16 i = Sub(Mult(Add(index, 2), 10923), 1);
  t0 = Add(i, t0_min);
  frac = Sub(Sub(index, 2), Add(Add(i, i), i));
}

// Predicted fixed-codebook gain gcode0 (mantissa and exponent) from the code
// energy and the past quantised energies.
void PredictCodeGain(const std::array<i16, 4>& past, const i16* code, i16& gcode0, i16& exp_gcode0) {
  i32 energy = 0;
  for (int i = 0; i < kSubframe; ++i) energy = LMac(energy, code[i], code[i]);
  i16 exp = 0;
  i16 frac = 0;
  Log2(energy, exp, frac);
  // In the log domain, the code energy is removed, the constant mean energy is added, and the MA
  // prediction over past energies follows. The sum is then turned into a power of two.
  i32 t = Mul32x16({exp, frac}, -24660);  // -3.0103 in Q13
  t = LMac(t, 32588, 32);                // 127.298 in Q14
  t = LShl(t, 10);
  for (int i = 0; i < 4; ++i) t = LMac(t, kGainPredictor[i], past[i]);
  gcode0 = ExtractH(t);
  t = LMult(gcode0, 5439);  // log2(10)/20 in Q15
  t = LShr(t, 8);
  const Split32 s = Split(t);
  gcode0 = ExtractL(Pow2(14, s.lo));
  exp_gcode0 = Sub(14, s.hi);
}

void UpdatePastEnergy(std::array<i16, 4>& past, i32 gain_factor) {
  for (int i = 3; i > 0; --i) past[i] = past[i - 1];
  i16 exp = 0;
  i16 frac = 0;
  Log2(gain_factor, exp, frac);
  const i32 l = Join({Sub(exp, 13), frac});
  const i16 t = ExtractH(LShl(l, 13));
  // Each entry is 20*log10 of the gain factor (Q13, hence the exponent minus 13). The older
  // entries are shifted first.
  past[0] = Mult(t, 24660);  // 20 log10(2) in Q12
}

}  // namespace

void Log2(i32 x, i16& exponent, i16& fraction) {
  // A zero or negative x gives exponent 0 and fraction 0.
  if (x <= 0) {
    exponent = 0;
    fraction = 0;
    return;
  }
  const int n = Norm32(x);
  x = LShl(x, n);
  exponent = static_cast<i16>(30 - n);
  x = LShr(x, 9);
  // After normalising, bits 30..25 give 32..63, so the index runs 0..31. Example: x = 1 gives n
  // 30, exponent 0 and index 0.
  const int index = ExtractH(x) - 32;
  const i16 a = static_cast<i16>(ExtractL(LShr(x, 1)) & 0x7FFF);
  fraction = ExtractH(TableInterpolate(kLog2Table, index, a));
}

i32 Pow2(i16 exponent, i16 fraction) {
  // The fraction's top 5 bits pick the table segment and the next 15 bits interpolate. The
  // rounding shift by 30-exponent scales the result.
  i32 x = LMult(fraction, 32);
  const int index = ExtractH(x);
  x = LShr(x, 1);
  const i16 a = static_cast<i16>(ExtractL(x) & 0x7FFF);
  return LShrR(TableInterpolate(kPow2Table, index, a), 30 - exponent);
}

i32 InvSqrt(i32 x) {
  if (x <= 0) return 0x3FFFFFFF;
  const int n = Norm32(x);
  x = LShl(x, n);
  int exp = 30 - n;
  // An even exponent halves the mantissa so the square root's exponent stays whole. The normalised
  // value then gives upper halves 16..63, so the index runs 0..47.
  if ((exp & 1) == 0) x = LShr(x, 1);
  exp = (exp >> 1) + 1;
  x = LShr(x, 9);
  const int index = ExtractH(x) - 16;
  const i16 a = static_cast<i16>(ExtractL(LShr(x, 1)) & 0x7FFF);
  return LShr(TableInterpolate(kInvSqrtTable, index, a), exp);
}

LspVector LsfToLsp(const LspVector& lsf) {
  LspVector lsp{};
  for (int i = 0; i < kOrder; ++i) {
    const i16 freq = Mult(lsf[i], 20861);  // 1/(2 pi) in Q17
    // The upper bits select one of 64 cosine segments, and the low 8 bits interpolate along
    // kCosSlope. At the high limit 25681, freq is 16349, which gives index 63.
    int index = freq >> 8;
    const i16 offset = static_cast<i16>(freq & 0xFF);
    if (index > 63) index = 63;
    const i32 t = LMult(kCosSlope[index], offset);
    lsp[i] = Add(kCosTable[index], ExtractL(LShr(t, 13)));
  }
  return lsp;
}

Lpc LspToLpc(const LspVector& lsp) {
  i32 f1[6];
  i32 f2[6];
  // Even LSPs feed f1 and odd ones feed f2. The loop then multiplies f1 by (1+z^-1) and f2 by
  // (1-z^-1).
  LspPolynomial(&lsp[0], f1);
  LspPolynomial(&lsp[1], f2);
  for (int i = 5; i > 0; --i) {
    f1[i] = LAdd(f1[i], f1[i - 1]);
    f2[i] = LSub(f2[i], f2[i - 1]);
  }
  Lpc a{};
  a[0] = 4096;
  for (int i = 1, j = 10; i <= 5; ++i, --j) {
    // The shift by 13 converts Q24 to Q12 and also halves the sum and the difference.
    a[i] = ExtractL(LShrR(LAdd(f1[i], f2[i]), 13));
    a[j] = ExtractL(LShrR(LSub(f1[i], f2[i]), 13));
  }
  return a;
}

void InterpolateLpc(const LspVector& old_lsp, const LspVector& new_lsp, std::array<Lpc, 2>& out) {
  LspVector mid{};
  // Each LSP is halved before the add, so the sum cannot saturate.
  for (int i = 0; i < kOrder; ++i) mid[i] = Add(Shr(new_lsp[i], 1), Shr(old_lsp[i], 1));
  out[0] = LspToLpc(mid);
  out[1] = LspToLpc(new_lsp);
}

LspVector ComposeLsf(const LspVector& error, const std::int16_t (&ma)[4][kOrder],
                     const std::int16_t (&current)[kOrder], LsfHistory& history) {
  LspVector lsf{};
  for (int j = 0; j < kOrder; ++j) {
    i32 acc = LMult(error[j], current[j]);
    // The prediction reads the history before it is shifted. The history then stores the
    // unpredicted error vector, not the LSF.
    for (int k = 0; k < 4; ++k) acc = LMac(acc, history[k][j], ma[k][j]);
    lsf[j] = ExtractH(acc);
  }
  for (int k = 3; k > 0; --k) history[k] = history[k - 1];
  history[0] = error;
  StabilizeLsf(lsf);
  return lsf;
}

Lpc WeightLpc(const Lpc& a, i16 gamma) {
  Lpc ap{};
  ap[0] = a[0];
  i16 fac = gamma;
  for (int i = 1; i < kOrder; ++i) {
    ap[i] = Round(LMult(a[i], fac));
    // The power of gamma is rounded at every step, as the reference does, so the coefficients stay
    // bit-exact.
    fac = Round(LMult(fac, gamma));
  }
  ap[kOrder] = Round(LMult(a[kOrder], fac));
  return ap;
}

void Residual(const Lpc& a, const i16* x, i16* y, int n) {
  for (int i = 0; i < n; ++i) {
    i32 s = LMult(x[i], a[0]);
    // This reads x[i-1] down to x[i-10], so the ten samples before x must be valid.
    for (int j = 1; j <= kOrder; ++j) s = LMac(s, a[j], x[i - j]);
    y[i] = Round(LShl(s, 3));
  }
}

namespace {

// The filter's saturating steps, remembering whether any of them saturated.
struct TrackedArithmetic {
  bool saturated = false;
  // saturated is set when clipping changed a value, and it stays set for the rest of the call.
  i32 Check(i64 exact) {
    const i32 v = Sat32(exact);
    if (v != exact) saturated = true;
    return v;
  }
  i32 Product(i16 a, i16 b) { return Check(i64{a} * b * 2); }
  i32 Subtract(i32 a, i32 b) { return Check(i64{a} - b); }
  i32 ShiftLeft3(i32 a) { return Check(i64{a} * 8); }
  i16 RoundHigh(i32 a) { return ExtractH(Check(i64{a} + 0x8000)); }
};

}  // namespace

bool Synthesis(const Lpc& a, const i16* x, i16* y, int n, i16* mem, bool update) {
  constexpr int kMaxLength = 2 * kSubframe;
  // buf holds the memory and then the outputs. out[i-j] reaches into the memory for i < 10, and n
  // may not exceed 80. Outputs are copied to y only at the end, so x may equal y.
  i16 buf[kOrder + kMaxLength];
  std::copy(mem, mem + kOrder, buf);
  i16* out = buf + kOrder;
  TrackedArithmetic t;
  for (int i = 0; i < n; ++i) {
    i32 s = t.Product(x[i], a[0]);
    for (int j = 1; j <= kOrder; ++j) s = t.Subtract(s, t.Product(a[j], out[i - j]));
    out[i] = t.RoundHigh(t.ShiftLeft3(s));
  }
  std::copy(out, out + n, y);
  if (update) std::copy(y + n - kOrder, y + n, mem);
  return t.saturated;
}

void PredictLongTerm(i16* exc, int delay, int frac) {
  const i16* x0 = exc - delay;
  // Example: frac +1 becomes phase 2 one sample further back (exc-54 for delay 53). x1 walks
  // backwards and x2 walks forwards through kPitchInterp taps spaced 3 apart.
  frac = -frac;
  if (frac < 0) {
    frac += 3;
    --x0;
  }
  for (int j = 0; j < kSubframe; ++j) {
    const i16* x1 = x0 + j;
    const i16* x2 = x1 + 1;
    const std::int16_t* c1 = &kPitchInterp[frac];
    const std::int16_t* c2 = &kPitchInterp[3 - frac];
    i32 s = 0;
    for (int i = 0, k = 0; i < kInterpTaps - 1; ++i, k += 3) {
      s = LMac(s, x1[-i], c1[k]);
      s = LMac(s, x2[i], c2[k]);
    }
    // Writing in place lets delays shorter than 40 reuse samples produced earlier in this
    // subframe.
    exc[j] = Round(s);
  }
}

void CoreDecoder::Reset() {
  old_exc_.fill(0);
  mem_syn_.fill(0);
  lsp_old_ = kInitialLsp;
  for (auto& row : lsf_history_) std::copy(std::begin(kLsfHistoryReset), std::end(kLsfHistoryReset), row.begin());
  past_energy_.fill(kInitialEnergy);
  sharp_ = kSharpMin;
  old_t0_ = 60;
}

void CoreDecoder::DecodeLsp(const SpeechParams& params, LspVector& lsp) {
  // Bit 7 picks the MA predictor. L2 serves the lower five coefficients and L3 the upper five.
  const int mode = (params.lsf_first >> 7) & 1;
  const int first = params.lsf_first & 0x7F;
  const int low = (params.lsf_second >> 5) & 0x1F;
  const int high = params.lsf_second & 0x1F;
  LspVector error{};
  for (int j = 0; j < kOrder; ++j) {
    const int second = j < kOrder / 2 ? low : high;
    error[j] = Add(kLspStage1[first][j], kLspStage2[second][j]);
  }
  // Two passes with gaps 10 and 5 (Q13) precede the MA prediction.
  SpreadPairs(error, 10);
  SpreadPairs(error, 5);
  lsp = LsfToLsp(ComposeLsf(error, kLspMaPredictor[mode], kLspMaCurrent[mode], lsf_history_));
}

void CoreDecoder::DecodeGains(std::uint16_t index, const i16* code, i16& gain_pitch, i16& gain_code) {
  const int row1 = kGainIndex1[(index >> 4) & 7];
  const int row2 = kGainIndex2[index & 15];
  gain_pitch = Add(kGainBook1[row1][0], kGainBook2[row2][0]);
  i16 gcode0 = 0;
  i16 exp_gcode0 = 0;
  PredictCodeGain(past_energy_, code, gcode0, exp_gcode0);
  const i32 factor = LAdd(kGainBook1[row1][1], kGainBook2[row2][1]);  // Q13
  const i16 half = ExtractL(LShr(factor, 1));                          // Q12
  i32 acc = LMult(half, gcode0);
  // A shift count of 4 - exp_gcode0 that is negative shifts right.
  acc = LShl(acc, Add(Negate(exp_gcode0), 4));
  gain_code = ExtractH(acc);
  // The energy history is updated only after the prediction has used the old entries.
  UpdatePastEnergy(past_energy_, factor);
}

void CoreDecoder::SynthesizeSubframe(const Lpc& a, int offset, i16* synth) {
  i16* exc = Excitation() + offset;
  // The first pass leaves mem_syn_ unchanged, so the retry starts from the same state. On
  // overflow, the whole buffer is quartered, history included.
  if (Synthesis(a, exc, synth + offset, kSubframe, mem_syn_.data(), false)) {
    // Overflow: scale the whole excitation history down and redo the
    // synthesis rather than let the output wrap into loud clicks.
    for (auto& e : old_exc_) e = Shr(e, 2);
    Synthesis(a, exc, synth + offset, kSubframe, mem_syn_.data(), true);
  } else {
    std::copy(synth + offset + kSubframe - kOrder, synth + offset + kSubframe, mem_syn_.begin());
  }
}

void CoreDecoder::DecodeSubframe(int subframe, const SpeechParams& params, bool delay_damaged, const Lpc& a,
                                 i16* synth, i16& t0) {
  const int offset = subframe * kSubframe;
  i16 frac = 0;
  if (delay_damaged) {
    // The lost delay repeats with fraction 0, and old_t0_ grows by one up to 143 for the next
    // loss.
    t0 = old_t0_;
    old_t0_ = std::min<i16>(Add(old_t0_, 1), kPitchMax);
  } else {
    DecodeDelay(subframe, static_cast<i16>(params.delay[subframe]), t0, frac);
    old_t0_ = t0;
  }
  i16* exc = Excitation() + offset;
  PredictLongTerm(exc, t0, frac);

  i16 code[kSubframe];
  DecodePulses(params.pulses[subframe], params.signs[subframe], code);
  const i16 sharp_q15 = Shl(sharp_, 1);
  // This applies only when t0 < 40. It reads code[i-t0] after that sample was sharpened, so the
  // repeats compound.
  for (int i = t0; i < kSubframe; ++i) code[i] = Add(code[i], Mult(code[i - t0], sharp_q15));

  i16 gain_pitch = 0;
  i16 gain_code = 0;
  DecodeGains(params.gains[subframe], code, gain_pitch, gain_code);
  // The clamped pitch gain sharpens the next subframe.
  sharp_ = std::clamp(gain_pitch, kSharpMin, kSharpMax);

  for (int i = 0; i < kSubframe; ++i) {
    i32 s = LMult(exc[i], gain_pitch);
    s = LMac(s, code[i], gain_code);
    exc[i] = Round(LShl(s, 1));
  }
  SynthesizeSubframe(a, offset, synth);
}

void CoreDecoder::DecodeSpeech(const SpeechParams& params, bool first_delay_damaged, i16* synth,
                               FrameShape& shape) {
  LspVector lsp_new{};
  DecodeLsp(params, lsp_new);
  InterpolateLpc(lsp_old_, lsp_new, shape.lpc);
  lsp_old_ = lsp_new;
  // The second subframe's delay is coded relative to the first one's.
  i16 t0 = old_t0_;
  for (int sf = 0; sf < 2; ++sf) {
    DecodeSubframe(sf, params, sf == 0 && first_delay_damaged, shape.lpc[sf], synth, t0);
    shape.delay[sf] = t0;
  }
}

void CoreDecoder::SynthesizeFrame(const std::array<Lpc, 2>& lpc, i16* synth) {
  // This takes the same path as speech, including the overflow rescaling and the memory update.
  for (int sf = 0; sf < 2; ++sf) SynthesizeSubframe(lpc[sf], sf * kSubframe, synth);
}

void CoreDecoder::EndFrame() {
  // Drops the oldest 80 samples, so the end of this frame becomes the next frame's 154-sample
  // history.
  std::copy(old_exc_.begin() + kFrame, old_exc_.end(), old_exc_.begin());
}

}  // namespace r26::g729
