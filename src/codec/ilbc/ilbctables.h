// Numeric tables of iLBC as published in RFC 3951 (appendix A). The definitions are generated
// at build time from the data files in tables/ (tables.cmake); the sizes below are checked
// against them by the compiler.
#pragma once

namespace ilbc {

constexpr int kLpcOrder = 10;
constexpr int kLsfSplits = 3;
constexpr int kLsfCodebookSize = 64 * 3 + 128 * 3 + 128 * 4;
constexpr int kCbFilterLen = 8;
constexpr int kPolyphaseLen = 7;   // taps of one up-sampling phase
constexpr int kUpsampling = 4;     // phases of the up-sampling filter
constexpr int kDownsampleLen = 7;  // taps of the down-sampling filter
constexpr int kEnhPlocCount = 8;   // enhancer blocks whose pitch is kept
constexpr int kWindowLen = 240;    // LPC analysis windows
constexpr int kSearchTargets = 5;  // rows of the search-range table
constexpr int kUlpParams = 40;     // rows of a bit-allocation table
constexpr int kUlpColumns = 5;     // protection classes per row (the first three are used)

// LSF split vector quantiser: mean, split sizes, codebook (radians), interpolation weights.
extern const float kLsfMean[kLpcOrder];
extern const int kLsfSplitDim[kLsfSplits];
extern const int kLsfSplitSize[kLsfSplits];
extern const float kLsfCodebook[kLsfCodebookSize];
extern const float kLsfWeight20[4];
extern const float kLsfWeight30[6];
// Start state: scalar levels and log10 maximum amplitudes.
extern const float kStateScalarLevels[8];
extern const float kStateMaxLevels[64];
// Codebook gains of stages 1 (5 bits), 2 (4 bits) and 3 (3 bits).
extern const float kGain3[8];
extern const float kGain4[16];
extern const float kGain5[32];
// Adaptive codebook: expansion filter, search lengths per target and stage, memory lengths.
extern const float kCbFilter[kCbFilterLen];
extern const int kSearchRange[kSearchTargets * 3];
extern const int kCbMemLengths[4];
extern const int kStateMemLength[1];
// Enhancer: up-sampling phases, block centres, down-sampling filter.
extern const float kPolyphaser[kUpsampling * kPolyphaseLen];
extern const float kEnhPlocs[kEnhPlocCount];
extern const float kDownsampleFilter[kDownsampleLen];
// LPC analysis windows and lag window.
extern const float kLpcWindow[kWindowLen];
extern const float kLpcAsymWindow[kWindowLen];
extern const float kLpcLagWindow[kLpcOrder + 1];
// Input (encoder) and output (decoder) high-pass filters, {b0 b1 b2} and {1 a1 a2}.
extern const float kHpInZeros[3];
extern const float kHpInPoles[3];
extern const float kHpOutZeros[3];
extern const float kHpOutPoles[3];
// Bit allocation over the protection classes, one row of kUlpColumns per parameter.
extern const int kUlp20[kUlpParams * kUlpColumns];
extern const int kUlp30[kUlpParams * kUlpColumns];

}  // namespace ilbc
