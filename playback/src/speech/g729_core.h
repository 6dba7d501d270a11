// The parameter decoding and synthesis shared by the two speech decoder
// builds: LSP decoding with MA prediction, LP interpolation, the adaptive and
// algebraic codebooks, the gain decoding and the synthesis filter, all in the
// fixed-point steps of ITU-T G.729 (identical in its main body and Annex A).
#pragma once

#include <array>
#include <cstdint>

namespace r26::g729 {

inline constexpr int kOrder = 10;                       // LP order
inline constexpr int kSubframe = 40;                    // samples per subframe
inline constexpr int kFrame = 80;                       // samples per frame
inline constexpr int kPitchMin = 20;
inline constexpr int kPitchMax = 143;
inline constexpr int kInterpTaps = 11;                  // half length + 1 of the pitch interpolation
inline constexpr int kExcHistory = kPitchMax + kInterpTaps;
inline constexpr std::int16_t kSharpMin = 3277;         // 0.2 in Q14
inline constexpr std::int16_t kSharpMax = 13017;        // 0.8 in Q14

using Lpc = std::array<std::int16_t, kOrder + 1>;       // A(z), Q12, a[0] = 4096
using LspVector = std::array<std::int16_t, kOrder>;     // Q15 cosine domain
using LsfHistory = std::array<LspVector, 4>;            // MA predictor memory (Q13)

// The coded parameters of one speech frame, as G.729 numbers them.
struct SpeechParams {
  std::uint16_t lsf_first = 0;   // L0 (bit 7) and L1 (bits 0..6)
  std::uint16_t lsf_second = 0;  // L2 (bits 5..9) and L3 (bits 0..4)
  std::array<std::uint16_t, 2> delay{};   // P1 (8 bits), P2 (5 bits, relative to the first)
  std::array<std::uint16_t, 2> pulses{};  // C1, C2 (13 bits)
  std::array<std::uint16_t, 2> signs{};   // S1, S2 (4 bits)
  std::array<std::uint16_t, 2> gains{};   // GA (3 bits) above GB (4 bits)
};

// LP filters and integer pitch delays of the two subframes of a frame.
struct FrameShape {
  std::array<Lpc, 2> lpc{};
  std::array<std::int16_t, 2> delay{};
};

// Fixed-point elementary functions of the reference.
void Log2(std::int32_t x, std::int16_t& exponent, std::int16_t& fraction);
std::int32_t Pow2(std::int16_t exponent, std::int16_t fraction);
std::int32_t InvSqrt(std::int32_t x);

// LSF (Q13, radians) to LSP (Q15 cosine) conversion.
LspVector LsfToLsp(const LspVector& lsf);
// A(z) from an LSP vector.
Lpc LspToLpc(const LspVector& lsp);
// A(z) of both subframes: the mean of the old and new LSPs, then the new.
void InterpolateLpc(const LspVector& old_lsp, const LspVector& new_lsp, std::array<Lpc, 2>& out);

// The MA-predicted LSF from an error vector: composes, updates the history
// and enforces the ordering and minimum distances.
LspVector ComposeLsf(const LspVector& error, const std::int16_t (&ma)[4][kOrder],
                     const std::int16_t (&current)[kOrder], LsfHistory& history);

// A(z/gamma) with the powers of gamma rounded step by step.
Lpc WeightLpc(const Lpc& a, std::int16_t gamma);

// y = x filtered by A(z); x[-10..-1] must be readable.
void Residual(const Lpc& a, const std::int16_t* x, std::int16_t* y, int n);

// y = x filtered by 1/A(z) with memory mem (the last 10 outputs). Returns true
// when any step saturated. mem is updated when update is set. In-place
// filtering (x == y) is allowed.
bool Synthesis(const Lpc& a, const std::int16_t* x, std::int16_t* y, int n, std::int16_t* mem,
               bool update);

// Adaptive codebook: exc[0..39] from exc[-delay..] with 1/3-sample resolution.
void PredictLongTerm(std::int16_t* exc, int delay, int frac);

// The decoder state and steps shared by the two builds.
class CoreDecoder {
 public:
  CoreDecoder() { Reset(); }
  void Reset();

  // Decodes one speech frame into synth[0..79] (synth[-10..-1] untouched).
  // With first_delay_damaged the first subframe repeats the last delay, as
  // G.729 prescribes after a failed parity test.
  void DecodeSpeech(const SpeechParams& params, bool first_delay_damaged, std::int16_t* synth,
                    FrameShape& shape);

  // Synthesises the frame's excitation (already in place) with the two LP
  // filters, with the reference's overflow rescaling.
  void SynthesizeFrame(const std::array<Lpc, 2>& lpc, std::int16_t* synth);

  // The excitation of the current frame (80 samples) with its history before it.
  std::int16_t* Excitation() { return old_exc_.data() + kExcHistory; }
  LspVector& PreviousLsp() { return lsp_old_; }
  LsfHistory& LsfPredictorHistory() { return lsf_history_; }
  std::int16_t LastDelay() const { return old_t0_; }
  void SetSharpening(std::int16_t sharp) { sharp_ = sharp; }
  // Moves the excitation history on by one frame.
  void EndFrame();

 private:
  void DecodeLsp(const SpeechParams& params, LspVector& lsp);
  void DecodeSubframe(int subframe, const SpeechParams& params, bool delay_damaged, const Lpc& a,
                      std::int16_t* synth, std::int16_t& t0);
  void DecodeGains(std::uint16_t index, const std::int16_t* code, std::int16_t& gain_pitch,
                   std::int16_t& gain_code);
  void SynthesizeSubframe(const Lpc& a, int offset, std::int16_t* synth);

  std::array<std::int16_t, kExcHistory + kFrame> old_exc_{};
  std::array<std::int16_t, kOrder> mem_syn_{};
  LspVector lsp_old_{};
  LsfHistory lsf_history_{};
  std::array<std::int16_t, 4> past_energy_{};  // past quantised code energies (Q10)
  std::int16_t sharp_ = kSharpMin;
  std::int16_t old_t0_ = 60;
};

}  // namespace r26::g729
