#include "codec/ilbc/ilbcdsp.h"

#include <algorithm>
#include <cmath>

namespace ilbc {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Multiplies poly (degree deg) by (1 - 2 cos(w) z^-1 + z^-2).
void MulSecondOrder(double* poly, int deg, double c) {
  for (int k = deg + 2; k >= 0; --k) {
    double v = poly[k];
    if (k >= 1)
      v += -2.0 * c * poly[k - 1];
    if (k >= 2)
      v += poly[k - 2];
    poly[k] = v;
  }
}

// Evaluates the symmetric sum/difference polynomial at z = exp(jw), as a real function.
double EvalHalf(const double* coef, double w) {
  // coef holds c[0..5] of a degree-10 palindromic polynomial stripped of its trivial root;
  // its value is proportional to sum c_k cos((5 - k) w) on the unit circle.
  double s = 0;
  for (int k = 0; k < 5; ++k)
    s += 2.0 * coef[k] * std::cos((5 - k) * w);
  return s + coef[5];
}

}  // namespace

void LsfToPoly(const float* lsfIn, float* a) {
  double lsf[kLpcOrder];
  for (int k = 0; k < kLpcOrder; ++k)
    lsf[k] = lsfIn[k];
  // Guard against vectors outside (0, pi): spread them evenly between safe limits.
  if (lsf[0] <= 0.0 || lsf[kLpcOrder - 1] >= kPi) {
    if (lsf[0] <= 0.0)
      lsf[0] = 0.022 * 2 * kPi;
    if (lsf[kLpcOrder - 1] >= kPi)
      lsf[kLpcOrder - 1] = 0.499 * 2 * kPi;
    double step = (lsf[kLpcOrder - 1] - lsf[0]) / (kLpcOrder - 1);
    for (int k = 1; k < kLpcOrder; ++k)
      lsf[k] = lsf[k - 1] + step;
  }
  double p[kLpcLen + 2] = {1.0};
  double q[kLpcLen + 2] = {1.0};
  int deg = 0;
  for (int k = 0; k < kLpcOrder; k += 2) {
    MulSecondOrder(p, deg, std::cos(lsf[k]));
    MulSecondOrder(q, deg, std::cos(lsf[k + 1]));
    deg += 2;
  }
  // P(z) = (1 + z^-1) p(z), Q(z) = (1 - z^-1) q(z), A = (P + Q) / 2.
  a[0] = 1.0f;
  for (int k = 1; k <= kLpcOrder; ++k) {
    double pk = p[k] + p[k - 1];
    double qk = q[k] - q[k - 1];
    a[k] = static_cast<float>(0.5 * (pk + qk));
  }
}

bool PolyToLsf(const float* a, float* lsfOut) {
  // P(z) = A(z) + z^-11 A(1/z), Q(z) = A(z) - z^-11 A(1/z); divide out (1 + z^-1) and
  // (1 - z^-1) and search the remaining palindromic polynomials on a fine grid.
  double P[kLpcLen + 1], Q[kLpcLen + 1];
  for (int k = 0; k <= kLpcLen; ++k) {
    double ak = k <= kLpcOrder ? a[k] : 0.0;
    double ar = (kLpcLen - k) <= kLpcOrder ? a[kLpcLen - k] : 0.0;
    P[k] = ak + ar;
    Q[k] = ak - ar;
  }
  double p[kLpcLen], q[kLpcLen];
  p[0] = P[0];
  q[0] = Q[0];
  for (int k = 1; k <= kLpcOrder; ++k) {
    p[k] = P[k] - p[k - 1];
    q[k] = Q[k] + q[k - 1];
  }
  const int grid = 1024;
  float lsf[kLpcOrder];
  int found = 0;
  const double* polys[2] = {p, q};
  double prevVal[2] = {EvalHalf(p, 0.0), EvalHalf(q, 0.0)};
  double prevW = 0.0;
  for (int i = 1; i <= grid && found < kLpcOrder; ++i) {
    double w = kPi * i / grid;
    for (int which = 0; which < 2 && found < kLpcOrder; ++which) {
      // Roots alternate between P (even indices) and Q (odd indices).
      if ((found & 1) != which)
        continue;
      double v = EvalHalf(polys[which], w);
      if ((v <= 0.0) != (prevVal[which] <= 0.0)) {
        double lo = prevW, hi = w, vlo = prevVal[which];
        for (int it = 0; it < 30; ++it) {
          double mid = 0.5 * (lo + hi);
          double vm = EvalHalf(polys[which], mid);
          if ((vm <= 0.0) == (vlo <= 0.0)) {
            lo = mid;
            vlo = vm;
          } else {
            hi = mid;
          }
        }
        lsf[found++] = static_cast<float>(0.5 * (lo + hi));
        // Re-evaluate the other polynomial at this point next time around.
      }
    }
    prevVal[0] = EvalHalf(p, w);
    prevVal[1] = EvalHalf(q, w);
    prevW = w;
  }
  if (found < kLpcOrder)
    return false;
  for (int k = 0; k < kLpcOrder; ++k)
    lsfOut[k] = lsf[k];
  return true;
}

void StabilizeLsf(float* lsf, int count) {
  // RFC 3951 section 4.1: two passes over every vector; only the first nine coefficients are
  // bounded, as in the reference decoder, so that both decode to the same filter.
  const float minGap = 0.039f;  // about 50 Hz
  const float half = 0.0195f;
  const float lo = 0.01f, hi = 3.14f;
  for (int pass = 0; pass < 2; ++pass) {
    for (int set = 0; set < count; ++set) {
      float* v = lsf + set * kLpcOrder;
      for (int k = 0; k < kLpcOrder - 1; ++k) {
        if (v[k + 1] - v[k] < minGap) {
          if (v[k + 1] < v[k]) {
            v[k + 1] = v[k] + half;
            v[k] = v[k + 1] - half;
          } else {
            v[k] -= half;
            v[k + 1] += half;
          }
        }
        v[k] = std::clamp(v[k], lo, hi);
      }
    }
  }
}

bool Levinson(const float* r, float* a) {
  double acur[kLpcLen] = {1.0};
  double err = r[0];
  if (!(err > 0.0)) {
    for (int k = 0; k < kLpcLen; ++k)
      a[k] = k == 0 ? 1.0f : 0.0f;
    return false;
  }
  for (int i = 1; i <= kLpcOrder; ++i) {
    double acc = r[i];
    for (int j = 1; j < i; ++j)
      acc += acur[j] * r[i - j];
    double k = -acc / err;
    if (std::fabs(k) >= 1.0)
      break;
    double tmp[kLpcLen];
    for (int j = 1; j < i; ++j)
      tmp[j] = acur[j] + k * acur[i - j];
    for (int j = 1; j < i; ++j)
      acur[j] = tmp[j];
    acur[i] = k;
    err *= (1.0 - k * k);
  }
  for (int k = 0; k < kLpcLen; ++k)
    a[k] = static_cast<float>(acur[k]);
  return true;
}

void BandwidthExpand(const float* a, float* out, float chirp) {
  float f = 1.0f;
  for (int k = 0; k < kLpcLen; ++k) {
    out[k] = a[k] * f;
    f *= chirp;
  }
}

void SynthesisFilter(float* x, int len, const float* a, float* mem) {
  for (int n = 0; n < len; ++n) {
    float y = x[n];
    for (int k = 1; k <= kLpcOrder; ++k)
      y -= a[k] * mem[k - 1];
    for (int k = kLpcOrder - 1; k > 0; --k)
      mem[k] = mem[k - 1];
    mem[0] = y;
    x[n] = y;
  }
}

void AnalysisFilter(const float* in, float* out, int len, const float* a, float* mem) {
  for (int n = 0; n < len; ++n) {
    float y = in[n];
    for (int k = 1; k <= kLpcOrder; ++k)
      y += a[k] * mem[k - 1];
    for (int k = kLpcOrder - 1; k > 0; --k)
      mem[k] = mem[k - 1];
    mem[0] = in[n];
    out[n] = y;
  }
}

}  // namespace ilbc
