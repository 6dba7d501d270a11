// Reading the ITU G.729 conformance vectors and converting their frames to
// the recording stream's 10-byte frame and 11-byte packet forms.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace speech_test {

// One frame of the ITU serial bitstream, as its parameters.
struct SerialFrame {
  enum class Kind { Speech, Silence, Untransmitted };
  Kind kind = Kind::Untransmitted;
  bool erased = false;                 // some bit of a speech frame was marked 0
  std::array<std::uint16_t, 11> prm{};  // speech: L0L1, L2L3, P1, P0, C1, S1, G1, P2, C2, S2, G2
                                        // silence: predictor, stage 1, stage 2, energy
};

std::filesystem::path TestDataDir();
std::optional<std::vector<SerialFrame>> ReadBitstream(const std::filesystem::path& file);
std::optional<std::vector<std::int16_t>> ReadPcm(const std::filesystem::path& file);

// The 10-byte frame of a speech frame (P0 goes into the unread bit 10 of F1).
std::array<std::uint8_t, 10> ToFrame(const SerialFrame& f);
// The 11-byte packet of any frame (type 10, 3 or 0).
std::array<std::uint8_t, 11> ToPacket(const SerialFrame& f);

std::vector<std::uint8_t> FramesOf(const std::vector<SerialFrame>& frames);
std::vector<std::uint8_t> PacketsOf(const std::vector<SerialFrame>& frames);

// Index of the first frame that a form cannot carry as the reference decoder
// saw it: an erased frame, and for the 10-byte form (no parity test) also a
// speech frame whose parity check fails. frames.size() when there is none.
std::size_t FirstHiddenFrame(const std::vector<SerialFrame>& frames, bool parity_tested);
bool ParityFails(const SerialFrame& f);

// Speech-like test signal: a pitch pulse train with varying pitch through two
// moving formant resonators, with an amplitude envelope, pauses and noise.
std::vector<std::int16_t> SyntheticSpeech(int frames, unsigned seed);

// Segmental SNR in dB of test against reference over 80-sample frames
// (frames of silent reference are skipped; each frame bounded to [-10, 80]).
double SegmentalSnr(const std::vector<std::int16_t>& reference, const std::vector<std::int16_t>& test);

}  // namespace speech_test
