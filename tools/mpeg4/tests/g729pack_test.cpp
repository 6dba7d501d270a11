// The two G.729 forms of recordings, from one parameter set whose fields all
// differ, against bytes worked out by hand from the forms' field tables.
#include "mpeg4tool/g729pack.h"

#include <gtest/gtest.h>

#include <vector>

using namespace g729pack;

namespace {

// L0 1, L1 0x55, L2 0x0A, L3 0x15, P1 0xC3, P0 1, C1 0x1234, S1 9, GA1 5,
// GB1 0xA, P2 0x11, C2 0x0ABC, S2 6, GA2 3, GB2 5, in the RFC 3551 order.
const std::vector<uint8_t> kRfcSpeech = {0xD5, 0x55, 0x70, 0xF2, 0x34, 0x9B, 0x51, 0x55, 0xE3, 0x35};
// Predictor switch 1, first stage 0x13, second stage 9, energy 0x16.
const std::vector<uint8_t> kRfcSid = {0xCE, 0x6C};

template <size_t N>
std::vector<uint8_t> v(const std::array<uint8_t, N>& a) {
    return {a.begin(), a.end()};
}

}  // namespace

TEST(G729Forms, SpeechParametersFromTheRfcForm) {
    const SpeechParams p = speechFromRfc(kRfcSpeech);
    EXPECT_EQ(p.l0, 1u);
    EXPECT_EQ(p.l1, 0x55u);
    EXPECT_EQ(p.l3, 0x15u);
    EXPECT_EQ(p.p1, 0xC3u);
    EXPECT_EQ(p.c1, 0x1234u);
    EXPECT_EQ(p.gb1, 0xAu);
    EXPECT_EQ(p.c2, 0xABCu);
    EXPECT_EQ(p.gb2, 5u);
    EXPECT_THROW(speechFromRfc(kRfcSid), std::invalid_argument);
}

TEST(G729Forms, PacketsAndFramesByteByByte) {
    const SpeechParams p = speechFromRfc(kRfcSpeech);
    // Type 10; W0 = L1 in bits 8..14, L0 bit 15, P1 16..23, P0 24, GA1 GB1
    // 25..31; W1 = L3 0..4, L2 5..9, C1 10..22, S1 23..26, P2 27..31; W2 =
    // C2 0..12, S2 13..16, GA2 GB2 17..23.
    EXPECT_EQ(v(speechPacket(p)),
              (std::vector<uint8_t>{0x0A, 0xD5, 0xC3, 0xB5, 0x55, 0xD1, 0xC8, 0x8C, 0xBC, 0xCA, 0x6A}));
    // F0 = L1 0..6, L0 7, C1 8..20, S1 21..24, GA1 GB1 25..31; F1 = L3 0..4,
    // L2 5..9, P0 10, P2 11..15; F2 = P1 0..7, C2 8..20, S2 21..24, GA2 GB2
    // 25..31.
    EXPECT_EQ(v(speechFrame(p)), (std::vector<uint8_t>{0xD5, 0x34, 0x32, 0xB5, 0x55, 0x8D, 0xC3, 0xBC, 0xCA, 0x6A}));
    // Type 3; W0 = switch bit 8, first stage 9..13, second stage 14..17,
    // energy 18..22.
    EXPECT_EQ(v(sidPacket(sidFromRfc(kRfcSid))),
              (std::vector<uint8_t>{0x03, 0x67, 0x5A, 0x00, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(untransmittedPacket()[0], kUntransmittedType);
}
