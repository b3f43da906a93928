// Linear-prediction helpers of the iLBC engine: LSF <-> predictor conversion, Levinson
// recursion and the direct-form filters (RFC 3951 sections 3.2 and 4.1).
#pragma once

#include "codec/ilbc/ilbctables.h"

namespace ilbc {

constexpr int kLpcLen = kLpcOrder + 1;

// Predictor polynomial a[0..10] (a[0] = 1) from ten LSFs in radians.
void LsfToPoly(const float* lsf, float* a);
// Ten LSFs in radians from a stable predictor polynomial. Returns false (leaving lsf
// untouched) when fewer than ten roots are found.
bool PolyToLsf(const float* a, float* lsf);
// Keeps neighbouring LSFs at least 50 Hz apart and inside (0, pi).
void StabilizeLsf(float* lsf, int count);
// Autocorrelation to predictor; returns false on a degenerate input.
bool Levinson(const float* r, float* a);
// out[k] = a[k] * chirp^k.
void BandwidthExpand(const float* a, float* out, float chirp);

// All-pole filter 1/A(z) in place; mem holds the last ten outputs, mem[0] the newest.
void SynthesisFilter(float* x, int len, const float* a, float* mem);
// FIR filter A(z); mem holds the last ten inputs, mem[0] the newest.
void AnalysisFilter(const float* in, float* out, int len, const float* a, float* mem);

// Sum of x[n] * y[n], accumulated in order from n = 0.
inline float Dot(const float* x, const float* y, int len) {
  float s = 0.0f;
  for (int n = 0; n < len; ++n)
    s += x[n] * y[n];
  return s;
}

// Second-order section y = B(z)/A(z) x with state {x1, x2, y1, y2}.
struct Biquad {
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  float Step(float x, const float* b, const float* a) {
    float y = b[0] * x + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

}  // namespace ilbc
