// The comfort-noise decoder of G.729 Annex B: silence description frames
// and untransmitted frames turned into a noise excitation and LP filters.
#pragma once

#include <array>
#include <cstdint>

#include "g729_core.h"

namespace r26::g729 {

struct SilenceParams {
  std::uint16_t predictor = 0;  // LSF MA predictor switch (1 bit)
  std::uint16_t stage1 = 0;     // first-stage LSF index (5 bits)
  std::uint16_t stage2 = 0;     // second-stage LSF index (4 bits)
  std::uint16_t energy = 0;     // energy index (5 bits)
};

class ComfortNoise {
 public:
  ComfortNoise() { Reset(); }
  void Reset();

  // A speech frame restarts the noise generator.
  void RestartNoise() { seed_ = kInitialSeed; }

  // Fills the core's excitation of the current frame with comfort noise and
  // gives the frame's LP filters. sid is null for an untransmitted frame.
  void Generate(const SilenceParams* sid, bool after_speech, CoreDecoder& core, std::array<Lpc, 2>& lpc);

  // Keeps the energy of the frame's excitation, from which the first
  // untransmitted frame after speech estimates its gain.
  void KeepFrameEnergy(const std::int16_t* exc);

 private:
  static constexpr std::int16_t kInitialSeed = 11111;

  std::int16_t GainFromLastSpeech() const;
  void Excitation(std::int16_t* exc);
  void SubframeExcitation(std::int16_t* exc);
  std::int16_t Random();
  std::int16_t Gauss();

  LspVector lsp_sid_{};
  std::int16_t sid_gain_ = 0;
  std::int16_t cur_gain_ = 0;
  std::int16_t seed_ = kInitialSeed;
  std::int16_t energy_ = 0;        // mantissa of the last frame's excitation energy
  std::int16_t energy_shift_ = 1;  // its exponent
};

}  // namespace r26::g729
