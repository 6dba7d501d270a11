// The packet decoder (11-byte packets, G.729 Annex A with Annex B) against
// the ITU Annex A and Annex B conformance vectors and libbcg729.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "reference_codec.h"
#include "speech_builds.h"
#include "speech_test_util.h"

namespace {

using r26::SpeechDecoder;
using r26::g729::PacketDepartures;
using r26::g729::PacketPipeline;
using namespace speech_test;

struct VectorCase {
  const char* folder;
  const char* bit;
  const char* pcm;
};

void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.folder << "/" << c.bit; }

std::vector<std::int16_t> DecodeWith(PacketPipeline& p, const std::vector<SerialFrame>& frames) {
  const auto packets = PacketsOf(frames);
  std::vector<std::int16_t> out(frames.size() * 80);
  for (std::size_t i = 0; i < frames.size(); ++i) p.Decode(packets.data() + 11 * i, out.data() + 80 * i);
  return out;
}

class PacketDecoderVectors : public ::testing::TestWithParam<VectorCase> {
 protected:
  void SetUp() override {
    seq_ = LoadSequence(GetParam().folder, GetParam().bit, GetParam().pcm);
    if (seq_) hidden_ = FirstHiddenFrame(seq_->frames, true);
  }
  std::optional<Sequence> seq_;
  std::size_t hidden_ = 0;
};

// Without the three departures (gain term's square root, high-pass
// precision, output guard) the build is the reference Annex A/B decoder:
// bit-exact up to the first erased frame, which the packet form cannot carry
// (ERASURE from frame 10, OVERFLOW 19, tstseq6 74; the others have none).
// This pins every table, the parity test and the comfort noise.
TEST_P(PacketDecoderVectors, ReferenceFormIsBitExact) {
  ASSERT_VECTORS(seq_);
  PacketPipeline reference_form(PacketDepartures{false, false, false});
  const auto out = DecodeWith(reference_form, seq_->frames);
  ASSERT_EQ(out.size(), seq_->reference.size());
  const std::size_t first = FirstDifference(out, seq_->reference);
  EXPECT_GE(first, hidden_ * 80) << "differs at frame " << first / 80 << ", first erased frame " << hidden_;
}

// The library's packet decoder, with the departures: close to the
// reference (segmental SNR measured 37 to 78 dB; the truncated high-pass
// output alone moves about half of the samples by one step).
TEST_P(PacketDecoderVectors, CloseToReference) {
  ASSERT_VECTORS(seq_);
  auto d = MakeDecoder(SpeechDecoder::Build::Packet);
  const auto out = DecodeAll(*d, PacketsOf(seq_->frames));
  ASSERT_EQ(out.size(), seq_->reference.size());
  const double snr = SegmentalSnr(Head(seq_->reference, hidden_), Head(out, hidden_));
  RecordProperty("segmental_snr_db", std::to_string(snr));
  EXPECT_GE(snr, 30.0);
}

INSTANTIATE_TEST_SUITE_P(
    AnnexAB, PacketDecoderVectors,
    ::testing::Values(VectorCase{"annexA", "ALGTHM.BIT", "ALGTHM.PST"}, VectorCase{"annexA", "FIXED.BIT", "FIXED.PST"},
                      VectorCase{"annexA", "LSP.BIT", "LSP.PST"}, VectorCase{"annexA", "PITCH.BIT", "PITCH.PST"},
                      VectorCase{"annexA", "SPEECH.BIT", "SPEECH.PST"}, VectorCase{"annexA", "TAME.BIT", "TAME.PST"},
                      VectorCase{"annexA", "PARITY.BIT", "PARITY.PST"},
                      VectorCase{"annexA", "ERASURE.BIT", "ERASURE.PST"},
                      VectorCase{"annexA", "OVERFLOW.BIT", "OVERFLOW.PST"}, VectorCase{"annexA", "TEST.BIT", "TEST.pst"},
                      VectorCase{"annexB", "tstseq1a.bit", "tstseq1a.out"},
                      VectorCase{"annexB", "tstseq2a.bit", "tstseq2a.out"},
                      VectorCase{"annexB", "tstseq3a.bit", "tstseq3a.out"},
                      VectorCase{"annexB", "tstseq4a.bit", "tstseq4a.out"},
                      VectorCase{"annexB", "tstseq5.bit", "tstseq5a.out"},
                      VectorCase{"annexB", "tstseq6.bit", "tstseq6a.out"}),
    [](const auto& param_info) {
      std::string name = std::string(param_info.param.folder) + "_" + param_info.param.bit;
      std::replace(name.begin(), name.end(), '.', '_');
      return name;
    });

// Every type byte other than 10 and 3 is an untransmitted frame.
TEST(PacketDecoder, AnyOtherTypeIsAnUntransmittedFrame) {
  const auto frames = EncodeWithReference(SyntheticSpeech(400, 9), true);
  ASSERT_TRUE(std::any_of(frames.begin(), frames.end(),
                          [](const SerialFrame& f) { return f.kind == SerialFrame::Kind::Untransmitted; }));
  const auto packets = PacketsOf(frames);
  auto retyped = packets;
  std::uint8_t other = 0;
  for (std::size_t i = 0; i < packets.size(); i += 11) {
    if (packets[i] == 0) {
      static constexpr std::array<std::uint8_t, 4> kOthers = {1, 11, 0x7F, 0xFF};
      retyped[i] = kOthers[other++ % kOthers.size()];
    }
  }
  auto a = MakeDecoder(SpeechDecoder::Build::Packet);
  auto b = MakeDecoder(SpeechDecoder::Build::Packet);
  const auto out = DecodeAll(*a, packets);
  EXPECT_EQ(out, DecodeAll(*b, retyped));
  // The untransmitted frames after speech carry comfort noise, not silence.
  std::size_t noise_frames = 0;
  for (std::size_t f = 1; f < frames.size(); ++f) {
    if (frames[f].kind == SerialFrame::Kind::Untransmitted &&
        std::any_of(out.begin() + static_cast<std::ptrdiff_t>(80 * f),
                    out.begin() + static_cast<std::ptrdiff_t>(80 * f + 80), [](std::int16_t s) { return s != 0; })) {
      ++noise_frames;
    }
  }
  EXPECT_GT(noise_frames, 0u);
}

// A failed parity test takes the first delay as damaged: flipping P0 changes
// the decoded speech (the frame decoder, which makes no test, ignores it).
TEST(PacketDecoder, ParityFailureChangesTheFirstDelay) {
  const auto frames = EncodeWithReference(SyntheticSpeech(100, 4), false);
  auto packets = PacketsOf(frames);
  const auto original = packets;
  for (std::size_t i = 0; i < packets.size(); i += 11) packets[i + 3] ^= 0x01;  // W0 bit 24
  auto a = MakeDecoder(SpeechDecoder::Build::Packet);
  auto b = MakeDecoder(SpeechDecoder::Build::Packet);
  EXPECT_NE(DecodeAll(*a, original), DecodeAll(*b, packets));
}

struct GuardCase {
  int jumps;
  int step;
  bool muted;
};

class OutputGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(OutputGuard, MutesFramesWithMoreThanThreeLargeJumps) {
  const GuardCase c = GetParam();
  std::array<std::int16_t, 80> frame{};
  for (int i = 0; i < 80; ++i) frame[i] = static_cast<std::int16_t>(i);
  for (int j = 0; j < c.jumps; ++j) {
    frame[10 + 20 * j] = static_cast<std::int16_t>(-c.step / 2);
    frame[11 + 20 * j] = static_cast<std::int16_t>(c.step - c.step / 2);
  }
  const auto before = frame;
  r26::g729::GuardOutput(frame.data());
  if (c.muted) {
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](std::int16_t s) { return s == 0; }));
  } else {
    EXPECT_EQ(frame, before);
  }
}

INSTANTIATE_TEST_SUITE_P(Jumps, OutputGuard,
                         ::testing::Values(GuardCase{3, 45057, false}, GuardCase{4, 45057, true},
                                           GuardCase{4, 45056, false}, GuardCase{4, 65534, true},
                                           GuardCase{0, 0, false}));

// On the loud OVERFLOW sequence the guard mutes whole frames; the state keeps
// the decoded frames, so every other frame comes out as without the guard.
TEST(PacketDecoder, GuardKeepsTheDecoderState) {
  const auto seq = LoadSequence("annexA", "OVERFLOW.BIT", "OVERFLOW.PST");
  ASSERT_VECTORS(seq);
  PacketPipeline guarded;
  PacketPipeline unguarded(PacketDepartures{true, true, false});
  const auto a = DecodeWith(guarded, seq->frames);
  const auto b = DecodeWith(unguarded, seq->frames);
  std::size_t muted = 0;
  for (std::size_t f = 0; f < seq->frames.size(); ++f) {
    const auto fa = a.begin() + static_cast<std::ptrdiff_t>(80 * f);
    const auto fb = b.begin() + static_cast<std::ptrdiff_t>(80 * f);
    if (std::equal(fa, fa + 80, fb)) continue;
    ++muted;
    EXPECT_TRUE(std::all_of(fa, fa + 80, [](std::int16_t s) { return s == 0; })) << "frame " << f;
  }
  EXPECT_GT(muted, 0u);
}

// Speech, silence descriptions and untransmitted frames from the reference
// encoder with VAD, decoded by the reference decoder and by ours: close on
// the speech frames (the comfort noise is random in both).
TEST(PacketDecoder, DecodesReferenceEncoderStreams) {
  const auto frames = EncodeWithReference(SyntheticSpeech(500, 3), true);
  const auto reference = DecodeWithReference(frames);
  auto d = MakeDecoder(SpeechDecoder::Build::Packet);
  const auto out = DecodeAll(*d, PacketsOf(frames));
  std::vector<std::int16_t> ref_speech;
  std::vector<std::int16_t> our_speech;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    if (frames[f].kind != SerialFrame::Kind::Speech) continue;
    ref_speech.insert(ref_speech.end(), reference.begin() + static_cast<std::ptrdiff_t>(80 * f),
                      reference.begin() + static_cast<std::ptrdiff_t>(80 * f + 80));
    our_speech.insert(our_speech.end(), out.begin() + static_cast<std::ptrdiff_t>(80 * f),
                      out.begin() + static_cast<std::ptrdiff_t>(80 * f + 80));
  }
  ASSERT_GT(our_speech.size(), 100u * 80);
  const double snr = SegmentalSnr(ref_speech, our_speech);
  RecordProperty("segmental_snr_db", std::to_string(snr));
  EXPECT_GE(snr, 28.0);
}

// The same parameters through the two builds give different samples (Annex A
// against main-body postfilter).
TEST(PacketDecoder, DiffersFromTheFrameDecoder) {
  const auto frames = EncodeWithReference(SyntheticSpeech(100, 2), false);
  auto packet = MakeDecoder(SpeechDecoder::Build::Packet);
  auto frame = MakeDecoder(SpeechDecoder::Build::Frame);
  const auto a = DecodeAll(*packet, PacketsOf(frames));
  const auto b = DecodeAll(*frame, FramesOf(frames));
  EXPECT_NE(a, b);
  EXPECT_GT(SegmentalSnr(a, b), 15.0);  // yet the same speech
}

}  // namespace
