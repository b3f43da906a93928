#include "codec/ilbc/ilbcdecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ilbc {

Decoder::Decoder(const ModeInfo& mode, bool enhance) : mode_(mode) {
  if (enhance)
    enhancer_ = std::make_unique<Enhancer>(mode);
  std::copy(kLsfMean, kLsfMean + kLpcOrder, lsfOld_);
  for (int s = 0; s < kMaxSub; ++s)
    oldA_[s * kLpcLen] = 1.0f;
}

int Decoder::Delay() const {
  return enhancer_ ? enhancer_->Delay() : 0;
}

void Decoder::Decode(const FrameParams* p, float* out) {
  float residual[kMaxBlockLen];
  float a[kMaxSub * kLpcLen];
  if (p) {
    float lsf[kMaxLsfSets * kLpcOrder];
    DequantizeLsf(mode_, p->lsf, lsf);
    InterpolateLsf(mode_, lsfOld_, lsf, a);
    std::copy(lsf + (mode_.lsfSets - 1) * kLpcOrder, lsf + mode_.lsfSets * kLpcOrder, lsfOld_);
    DecodeResidual(mode_, *p, a, residual);
    KeepForConcealment(residual, a + (mode_.nsub - 1) * kLpcLen);
  } else {
    Conceal(residual, a);
  }

  float x[kMaxBlockLen];
  if (enhancer_) {
    lastLag_ = enhancer_->Process(residual, prevLost_, x);
    // The enhanced residual is late by one or two sub-blocks, which are synthesised with the
    // previous frame's last predictors.
    const int late = enhancer_->Delay() / kSubLen;
    float a2[kMaxSub * kLpcLen];
    std::copy(oldA_ + (mode_.nsub - late) * kLpcLen, oldA_ + mode_.nsub * kLpcLen, a2);
    std::copy(a, a + (mode_.nsub - late) * kLpcLen, a2 + late * kLpcLen);
    Synthesize(x, a2);
  } else {
    std::copy(residual, residual + mode_.blockLen, x);
    Synthesize(x, a);
  }
  Output(x, out);
  std::copy(a, a + mode_.nsub * kLpcLen, oldA_);
  prevLost_ = p == nullptr;
}

// Lag (20 to 119, 80 for 20 ms frames) at which the last 80 residual samples correlate best with
// their past; the concealment of a following loss searches around it. Without the enhancer (which
// finds it as a by-product) it is computed only when a loss comes.
int Decoder::LastPitchLag(const float* residual) const {
  const int block = 80;
  const float* target = residual + mode_.blockLen - block;
  auto measure = [&](int lag) {
    float c = Dot(target, target - lag, block);
    float e = Dot(target - lag, target - lag, block);
    return c > 0.0f ? c * c / e : 0.0f;
  };
  int lag = 20;
  float best = measure(lag);
  // A 20 ms frame holds only 80 samples ahead of the compared ones (the reference decoder
  // reads past its frame there).
  const int maxLag = std::min(119, mode_.blockLen - block);
  for (int l = 21; l <= maxLag; ++l) {
    float m = measure(l);
    if (m > best) {
      best = m;
      lag = l;
    }
  }
  return lag;
}

void Decoder::Synthesize(float* x, const float* a) {
  for (int s = 0; s < mode_.nsub; ++s)
    SynthesisFilter(x + s * kSubLen, kSubLen, a + s * kLpcLen, synthMem_);
}

void Decoder::Output(const float* x, float* out) {
  for (int n = 0; n < mode_.blockLen; ++n)
    out[n] = hp_.Step(x[n], kHpOutZeros, kHpOutPoles);
  // Garbage frames can describe filters that ring up without bound; never let the filter
  // memories carry an overflow into the following frames.
  bool finite = std::isfinite(hp_.y1) && std::isfinite(hp_.y2);
  for (const float memory : synthMem_)
    finite = finite && std::fabs(memory) < 1e9f;
  if (!finite) {
    std::fill(synthMem_, synthMem_ + kLpcOrder, 0.0f);
    hp_ = Biquad{};
    for (int n = 0; n < mode_.blockLen; ++n)
      if (!std::isfinite(out[n]))
        out[n] = 0.0f;
  }
}

void Decoder::KeepForConcealment(const float* residual, const float* a) {
  std::copy(residual, residual + mode_.blockLen, prevResidual_);
  std::copy(a, a + kLpcLen, prevA_);
  lostCount_ = 0;
}

namespace {

// Correlation c^2 / e of the last `range` samples of buf with the samples lag earlier, with
// the gain |c| / e and the periodicity |c| / sqrt(e * e_target).
struct LagFit {
  float measure = 0.0f;
  float periodicity = 0.0f;
};

LagFit FitLag(const float* buf, int len, int lag, int range) {
  if (len - range - lag < 0)
    range = len - lag;
  float c = 0.0f, e = 0.0f, et = 0.0f;
  for (int i = 0; i < range; ++i) {
    const float x = buf[len - range + i], y = buf[len - range + i - lag];
    c += x * y;
    e += y * y;
    et += x * x;
  }
  LagFit f;
  if (e > 0.0f) {
    f.measure = c * c / e;
    f.periodicity = std::fabs(c) / (std::sqrt(e) * std::sqrt(et));
  }
  return f;
}

}  // namespace

// Packet-loss concealment (RFC 3951 section 4.5): the last residual is continued with its
// pitch period (searched around the last lag, doubled below 80 samples so that one cycle is
// not repeated over and over), mixed with residual samples picked at random lags (50 to 119)
// as the periodicity drops; each concealed frame fades towards its end and repeated losses
// lower the level in steps, to silence after 1280 lost samples. The last predictor is kept.
void Decoder::Conceal(float* residual, float* a) {
  const int len = mode_.blockLen;
  ++lostCount_;
  int lag = prevLag_;
  float periodicity = prevPeriodicity_;
  if (!prevLost_) {
    if (!enhancer_)
      lastLag_ = LastPitchLag(prevResidual_);
    const int from = std::max(lastLag_ - 3, 1), to = std::min(lastLag_ + 3, len - 1);
    LagFit best = FitLag(prevResidual_, len, from, 60);
    lag = from;
    for (int l = from + 1; l <= to; ++l) {
      LagFit f = FitLag(prevResidual_, len, l, 60);
      if (f.measure > best.measure) {
        best = f;
        lag = l;
      }
    }
    periodicity = best.periodicity;
  }

  // The reference decoder tests these steps from the smallest up, so that only the first can
  // ever apply; they are taken here from the largest down, as the fade is meant to work.
  const int lost = lostCount_ * len;
  float gain = 1.0f;
  if (lost > 4 * 320)
    gain = 0.0f;
  else if (lost > 3 * 320)
    gain = 0.5f;
  else if (lost > 2 * 320)
    gain = 0.7f;
  else if (lost > 320)
    gain = 0.9f;

  const float root = std::sqrt(periodicity);
  float pitchFact = 0.0f;
  if (root > 0.7f)
    pitchFact = 1.0f;
  else if (root > 0.4f)
    pitchFact = (root - 0.4f) / (0.7f - 0.4f);
  const int useLag = lag < 80 ? 2 * lag : lag;

  float noise[kMaxBlockLen];
  float energy = 0.0f;
  for (int i = 0; i < len; ++i) {
    seed_ = (seed_ * 69069u + 1u) & 0x7fffffffu;
    const int pick = i - (50 + static_cast<int>(seed_ % 70u));
    noise[i] = pick < 0 ? prevResidual_[len + pick] : noise[pick];
    const int back = i - useLag;
    const float periodic = back < 0 ? prevResidual_[len + back] : residual[back];
    const float ramp = i < 80 ? 1.0f : (i < 160 ? 0.95f : 0.9f);
    residual[i] = ramp * gain * (pitchFact * periodic + (1.0f - pitchFact) * noise[i]);
    energy += residual[i] * residual[i];
  }
  // Below about 30 dB only noise is used (faded like the rest, so that a long loss stays
  // muted).
  if (std::sqrt(energy / len) < 30.0f)
    for (int i = 0; i < len; ++i)
      residual[i] = gain * noise[i];

  for (int s = 0; s < mode_.nsub; ++s)
    std::copy(prevA_, prevA_ + kLpcLen, a + s * kLpcLen);
  prevLag_ = lag;
  prevPeriodicity_ = periodicity;
  std::copy(residual, residual + len, prevResidual_);
}

}  // namespace ilbc
