/*
 * Reads ITU serial conformance files into SerialFrame parameters and PCM words, and repacks the
 * parameters into the 10-byte frame and 11-byte packet layouts the decoders take. ReadBitstream
 * and ReadPcm both go through ReadWords. ReadFields unpacks one frame's bit words, ToFrame and
 * ToPacket lay them out again through Put, and FramesOf and PacketsOf concatenate the results.
 */
#include "g729_vectors.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

namespace speech_test {

namespace {

// The sync check ignores bit 0 of the header word, and a bit word reads as 1 only when it equals
// kOne.
constexpr std::uint16_t kSync = 0x6B21;
constexpr std::uint16_t kOne = 0x0081;
constexpr std::array<int, 11> kSpeechBits = {8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};
constexpr std::array<int, 4> kSilenceBits = {1, 5, 4, 5};

// Returns little-endian 16-bit words. An odd trailing byte is dropped, and nullopt means only that
// the file did not open.
std::optional<std::vector<std::uint16_t>> ReadWords(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::uint16_t> words(bytes.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                          static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
  }
  return words;
}

// Reads fields MSB first. For example, widths {1, 5} over the words kOne, 0, kOne, kOne, kOne,
// kOne give prm[0] = 1 and prm[1] = 15, and the zero word also sets erased.
template <std::size_t N>
void ReadFields(const std::uint16_t* bits, const std::array<int, N>& sizes, SerialFrame& f) {
  int at = 0;
  for (std::size_t p = 0; p < N; ++p) {
    std::uint16_t v = 0;
    for (int b = 0; b < sizes[p]; ++b) {
      const std::uint16_t w = bits[at++];
      if (w == 0) f.erased = true;
      v = static_cast<std::uint16_t>(v << 1 | (w == kOne ? 1 : 0));
    }
    f.prm[p] = v;
  }
}

// Bits are ORed in LSB first, so the buffer must start zeroed. For example, Put(b, 21, 4, v) puts
// v's bits 0 to 2 in bits 5 to 7 of b[2] and its bit 3 in bit 0 of b[3].
void Put(std::uint8_t* bytes, int first, int count, std::uint32_t value) {
  for (int b = 0; b < count; ++b) {
    if ((value >> b) & 1u) bytes[(first + b) / 8] |= static_cast<std::uint8_t>(1u << ((first + b) % 8));
  }
}

}  // namespace

std::filesystem::path TestDataDir() { return DVR_TESTDATA_DIR; }

std::optional<std::vector<SerialFrame>> ReadBitstream(const std::filesystem::path& file) {
  const auto words = ReadWords(file);
  if (!words) return std::nullopt;
  std::vector<SerialFrame> frames;
  std::size_t i = 0;
  // Each frame is a sync word, a size word, then size bit words. A bad sync word, a size running
  // past the end, or a size other than 0, 15, 16 or 80 rejects the whole file. A lone trailing
  // word is ignored.
  while (i + 2 <= words->size()) {
    if (((*words)[i] & 0xFFFE) != (kSync & 0xFFFE)) return std::nullopt;
    const std::size_t size = (*words)[i + 1];
    if (i + 2 + size > words->size()) return std::nullopt;
    SerialFrame f;
    const std::uint16_t* bits = words->data() + i + 2;
    if (size == 80) {
      f.kind = SerialFrame::Kind::Speech;
      ReadFields(bits, kSpeechBits, f);
      // A header that differs from kSync only in bit 0 passes the check above but marks the frame
      // erased.
      f.erased = f.erased || (*words)[i] != kSync;
    } else if (size == 15 || size == 16) {
      f.kind = SerialFrame::Kind::Silence;
      ReadFields(bits, kSilenceBits, f);
    } else if (size != 0) {
      return std::nullopt;
    }
    // Size 0 leaves a default untransmitted frame, so that frame keeps its place in the sequence.
    frames.push_back(f);
    i += 2 + size;
  }
  return frames;
}

std::optional<std::vector<std::int16_t>> ReadPcm(const std::filesystem::path& file) {
  const auto words = ReadWords(file);
  if (!words) return std::nullopt;
  std::vector<std::int16_t> pcm(words->size());
  std::transform(words->begin(), words->end(), pcm.begin(), [](std::uint16_t w) { return static_cast<std::int16_t>(w); });
  return pcm;
}

std::array<std::uint8_t, 10> ToFrame(const SerialFrame& f) {
  std::array<std::uint8_t, 10> b{};
  const auto& p = f.prm;
  Put(b.data(), 0, 8, p[0]);
  Put(b.data(), 8, 13, p[4]);
  Put(b.data(), 21, 4, p[5]);
  Put(b.data(), 25, 7, p[6]);
  Put(b.data(), 32, 10, p[1]);
  Put(b.data(), 42, 1, p[3]);
  Put(b.data(), 43, 5, p[7]);
  Put(b.data(), 48, 8, p[2]);
  Put(b.data(), 56, 13, p[8]);
  Put(b.data(), 69, 4, p[9]);
  Put(b.data(), 73, 7, p[10]);
  return b;
}

// Fields start after the type byte, at bit 8. Speech fills all 88 bits, silence ends at bit 23,
// and an untransmitted frame stays all zeros.
std::array<std::uint8_t, 11> ToPacket(const SerialFrame& f) {
  std::array<std::uint8_t, 11> b{};
  const auto& p = f.prm;
  switch (f.kind) {
    case SerialFrame::Kind::Speech:
      b[0] = 10;
      Put(b.data(), 8, 8, p[0]);
      Put(b.data(), 16, 8, p[2]);
      Put(b.data(), 24, 1, p[3]);
      Put(b.data(), 25, 7, p[6]);
      Put(b.data(), 32, 10, p[1]);
      Put(b.data(), 42, 13, p[4]);
      Put(b.data(), 55, 4, p[5]);
      Put(b.data(), 59, 5, p[7]);
      Put(b.data(), 64, 13, p[8]);
      Put(b.data(), 77, 4, p[9]);
      Put(b.data(), 81, 7, p[10]);
      break;
    case SerialFrame::Kind::Silence:
      b[0] = 3;
      Put(b.data(), 8, 1, p[0]);
      Put(b.data(), 9, 5, p[1]);
      Put(b.data(), 14, 4, p[2]);
      Put(b.data(), 18, 5, p[3]);
      break;
    case SerialFrame::Kind::Untransmitted:
      break;
  }
  return b;
}

std::vector<std::uint8_t> FramesOf(const std::vector<SerialFrame>& frames) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) {
    const auto b = ToFrame(f);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::vector<std::uint8_t> PacketsOf(const std::vector<SerialFrame>& frames) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) {
    const auto b = ToPacket(f);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Counts the ones in bits 2 to 7 of P1 plus bit 0 of P0, and fails on an even count.
bool ParityFails(const SerialFrame& f) {
  int ones = f.prm[3] & 1;
  for (int b = 2; b < 8; ++b) ones += (f.prm[2] >> b) & 1;
  return (ones & 1) == 0;
}

std::size_t FirstHiddenFrame(const std::vector<SerialFrame>& frames, bool parity_tested) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    if (f.erased) return i;
    if (!parity_tested && f.kind == SerialFrame::Kind::Speech && ParityFails(f)) return i;
  }
  return frames.size();
}

// The output is deterministic for a given seed. An LCG adds ±100 of noise to a 4000 pulse at each
// phase wrap, with the pitch swinging between 70 and 150 Hz.
std::vector<std::int16_t> SyntheticSpeech(int frames, unsigned seed) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(frames) * 80);
  constexpr double kPi = 3.14159265358979323846;
  double phase = 0;
  double y1[2] = {0, 0};
  double y2[2] = {0, 0};
  unsigned state = seed;
  for (std::size_t n = 0; n < out.size(); ++n) {
    const double t = static_cast<double>(n) / 8000.0;
    const double pitch = 110.0 + 40.0 * std::sin(2 * kPi * 0.7 * t);
    phase += pitch / 8000.0;
    double x = 0;
    if (phase >= 1.0) {
      phase -= 1.0;
      x = 4000.0;
    }
    state = state * 1103515245u + 12345u;
    x += (static_cast<double>((state >> 16) & 0x7FFF) / 32768.0 - 0.5) * 200.0;
    const double formants[2] = {500.0 + 200.0 * std::sin(2 * kPi * 0.5 * t), 1500.0 + 500.0 * std::cos(2 * kPi * 0.3 * t)};
    double v = x;
    for (int k = 0; k < 2; ++k) {
      const double r = 0.97;
      const double c = 2 * r * std::cos(2 * kPi * formants[k] / 8000.0);
      const double y = v + c * y1[k] - r * r * y2[k];
      y2[k] = y1[k];
      y1[k] = y;
      v = y * 0.05;
    }
    // A sine clipped at zero gives 1.25 s of sound, then 1.25 s of silence.
    const double envelope = std::max(0.0, std::sin(2 * kPi * 0.4 * t));  // syllables and pauses
    out[n] = static_cast<std::int16_t>(std::clamp(v * envelope * 400.0, -32768.0, 32767.0));
  }
  return out;
}

// Counts only whole 80-sample frames of the shorter input. A frame whose reference energy is under
// 320 (mean square under 4) is skipped. Signal 1e6 against noise 1e3 scores 30 dB, and when no
// frame is counted the result is 80.
double SegmentalSnr(const std::vector<std::int16_t>& reference, const std::vector<std::int16_t>& test) {
  const std::size_t n = std::min(reference.size(), test.size()) / 80;
  double sum = 0;
  int counted = 0;
  for (std::size_t f = 0; f < n; ++f) {
    double signal = 0;
    double noise = 0;
    for (std::size_t i = f * 80; i < f * 80 + 80; ++i) {
      const double r = reference[i];
      const double d = r - test[i];
      signal += r * r;
      noise += d * d;
    }
    if (signal < 80.0 * 4.0) continue;  // silent frame
    const double snr = noise == 0 ? 80.0 : 10.0 * std::log10(signal / noise);
    sum += std::clamp(snr, -10.0, 80.0);
    ++counted;
  }
  return counted == 0 ? 80.0 : sum / counted;
}

}  // namespace speech_test
