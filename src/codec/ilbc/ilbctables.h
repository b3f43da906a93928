// Numeric tables of iLBC (RFC 3951).
#pragma once

namespace ilbc {

constexpr int kLpcOrder = 10;
constexpr int kLsfSplits = 3;
constexpr int kLsfCodebookSize = 64 * 3 + 128 * 3 + 128 * 4;
constexpr int kCbFilterLen = 8;

extern const float kLsfMean[kLpcOrder];
extern const int kLsfSplitDim[kLsfSplits];
extern const int kLsfSplitSize[kLsfSplits];
extern const float kLsfCodebook[kLsfCodebookSize];
extern const float kStateScalarLevels[8];
extern const float kStateMaxLevels[64];
extern const float kGain3[8];
extern const float kGain4[16];
extern const float kGain5[32];
extern const float kCbFilter[kCbFilterLen];
extern const float kHpInZeros[3];
extern const float kHpInPoles[3];
extern const float kHpOutZeros[3];
extern const float kHpOutPoles[3];

}  // namespace ilbc
