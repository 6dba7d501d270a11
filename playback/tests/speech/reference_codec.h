// libbcg729 as an independent reference in the tests: its encoder makes
// G.729 bitstreams from PCM, its decoder decodes them (G.729 Annex A/B).
#pragma once

#include <cstdint>
#include <vector>

#include "g729_vectors.h"

namespace speech_test {

// Encodes 80-sample frames; with vad the stream holds silence description
// and untransmitted frames (Annex B) besides speech frames.
std::vector<SerialFrame> EncodeWithReference(const std::vector<std::int16_t>& pcm, bool vad);

// Decodes the frames with the reference decoder.
std::vector<std::int16_t> DecodeWithReference(const std::vector<SerialFrame>& frames);

}  // namespace speech_test
