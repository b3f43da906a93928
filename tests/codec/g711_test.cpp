// G.711 µ-law and A-law coders.
#include <gtest/gtest.h>

#include <cstdlib>

#include <spandsp.h>

#include "codec/g711.h"

namespace {

// The remote-signal level test: the mean absolute sample value, µ-law encoded and inverted to
// a 7-bit magnitude code, counts as signal above 10; with the standard encoder that is a mean
// of 84 or more.
uint8_t MagnitudeCode(int mean) {
  return static_cast<uint8_t>(~G711_Linear2ULaw(mean) & 0x7F);
}

TEST(G711, ULawMagnitudeCodeOfLevels) {
  struct {
    int mean;
    int code;
  } rows[] = {{0, 0}, {1, 0}, {83, 10}, {84, 11}, {100, 13}, {8031, 95}, {32767, 127}};
  for (const auto& r : rows)
    EXPECT_EQ(MagnitudeCode(r.mean), r.code) << "mean " << r.mean;
  // The threshold sits exactly between 83 and 84 for every level up to full scale.
  for (int mean = 0; mean <= 32767; ++mean)
    ASSERT_EQ(MagnitudeCode(mean) > 10, mean >= 84) << "mean " << mean;
}

// spandsp's G.711 is an independent implementation of the same tables.
TEST(G711, DecodersMatchSpandsp) {
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(G711_ULaw2Linear(c), ulaw_to_linear(c)) << "code " << c;
    EXPECT_EQ(G711_ALaw2Linear(c), alaw_to_linear(c)) << "code " << c;
  }
}

// A-law agrees everywhere. Our µ-law encoder is the classic one that negates a negative
// sample after dropping its two low bits; spandsp takes the one's complement first (as the
// ITU's G.191 tools do), so at a few negative inputs the two pick neighbouring codes. Positive
// inputs, where the level test works, agree exactly.
TEST(G711, EncodersMatchSpandsp) {
  int ulawNegativeDiffer = 0;
  for (int x = -32768; x <= 32767; ++x) {
    ASSERT_EQ(G711_Linear2ALaw(x), linear_to_alaw(x)) << "sample " << x;
    uint8_t ours = G711_Linear2ULaw(x), theirs = linear_to_ulaw(x);
    if (x >= 0) {
      ASSERT_EQ(ours, theirs) << "sample " << x;
    } else if (ours != theirs) {
      ++ulawNegativeDiffer;
      ASSERT_EQ(std::abs(int(ours & 0x7F) - int(theirs & 0x7F)), 1) << "sample " << x;
    }
  }
  EXPECT_LT(ulawNegativeDiffer, 400);
}

TEST(G711, EveryCodeSurvivesARoundTrip) {
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(G711_Linear2ALaw(G711_ALaw2Linear(c)), c) << "A-law code " << c;
    // µ-law has two zeros (0x7F and 0xFF); the encoder gives the positive one.
    int expected = c == 0x7F ? 0xFF : c;
    EXPECT_EQ(G711_Linear2ULaw(G711_ULaw2Linear(c)), expected) << "µ-law code " << c;
  }
}

TEST(G711, ExtremesSaturate) {
  EXPECT_EQ(G711_ULaw2Linear(G711_Linear2ULaw(32767)), 32124);
  EXPECT_EQ(G711_ULaw2Linear(G711_Linear2ULaw(-32768)), -32124);
  EXPECT_EQ(G711_ALaw2Linear(G711_Linear2ALaw(32767)), 32256);
  EXPECT_EQ(G711_ALaw2Linear(G711_Linear2ALaw(-32768)), -32256);
}

}  // namespace
