// Known properties of the transcribed G.729 tables (the conformance vectors
// decoding bit-exactly check their values in use).
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "g729_tables.h"

namespace {

using namespace r26::g729;

// The fractional-delay filters are one windowed sinc sampled at eighths:
// phase p is phase 8 - p reversed, and the taps sum to about 1.0 (Q15).
TEST(G729Tables, FractionalDelayFiltersAreMirroredPhases) {
  for (int p = 1; p < 8; ++p) {
    EXPECT_TRUE(std::equal(std::begin(kFracDelayShort[p - 1]), std::end(kFracDelayShort[p - 1]),
                           std::rbegin(kFracDelayShort[7 - p])));
    EXPECT_TRUE(std::equal(std::begin(kFracDelayLong[p - 1]), std::end(kFracDelayLong[p - 1]),
                           std::rbegin(kFracDelayLong[7 - p])));
    int sum_short = 0;
    int sum_long = 0;
    for (int v : kFracDelayShort[p - 1]) sum_short += v;
    for (int v : kFracDelayLong[p - 1]) sum_long += v;
    EXPECT_NEAR(sum_short, 32768, 1200) << p;
    EXPECT_NEAR(sum_long, 32768, 600) << p;
  }
}

TEST(G729Tables, ElementaryFunctionTablesSpanTheirRanges) {
  EXPECT_EQ(kPow2Table[0], 16384);  // 2^0 in Q14
  EXPECT_EQ(kPow2Table[32], 32767);
  EXPECT_EQ(kLog2Table[0], 0);
  EXPECT_EQ(kLog2Table[32], 32767);
  EXPECT_EQ(kInvSqrtTable[0], 32767);
  EXPECT_TRUE(std::is_sorted(std::begin(kPow2Table), std::end(kPow2Table)));
  EXPECT_TRUE(std::is_sorted(std::begin(kLog2Table), std::end(kLog2Table)));
  EXPECT_TRUE(std::is_sorted(std::rbegin(kInvSqrtTable), std::rend(kInvSqrtTable)));
  EXPECT_TRUE(std::is_sorted(std::rbegin(kCosTable), std::rend(kCosTable)));
}

TEST(G729Tables, MaPredictorWeightsSumToOne) {
  // The current error's weight plus the four predictor weights is 1.0 (Q15).
  for (int mode = 0; mode < 2; ++mode) {
    for (int j = 0; j < 10; ++j) {
      int sum = kLspMaCurrent[mode][j];
      int noise_sum = kNoiseMaCurrent[mode][j];
      for (int k = 0; k < 4; ++k) {
        sum += kLspMaPredictor[mode][k][j];
        noise_sum += kNoiseMaPredictor[mode][k][j];
      }
      EXPECT_NEAR(sum, 32768, 8) << mode << "," << j;
      EXPECT_NEAR(noise_sum, 32768, 8) << mode << "," << j;
    }
  }
}

TEST(G729Tables, IndexTablesArePermutationsOrInRange) {
  EXPECT_TRUE(std::is_permutation(std::begin(kGainIndex1), std::end(kGainIndex1), std::begin({0, 1, 2, 3, 4, 5, 6, 7})));
  int rows[16];
  for (int i = 0; i < 16; ++i) rows[i] = i;
  EXPECT_TRUE(std::is_permutation(std::begin(kGainIndex2), std::end(kGainIndex2), std::begin(rows)));
  for (int v : kSidStage1) EXPECT_LT(v, 128);
  for (const auto& row : kSidStage2) {
    for (int v : row) EXPECT_LT(v, 32);
  }
  EXPECT_TRUE(std::is_sorted(std::begin(kSidGain), std::end(kSidGain)));
}

}  // namespace
