// iLBC decoder state (RFC 3951 section 4): LSF memory, synthesis and output filters, the
// history used by packet-loss concealment, and the enhancer.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/ilbc/ilbccore.h"
#include "codec/ilbc/ilbcenhancer.h"

namespace ilbc {

class Decoder {
public:
  Decoder(const ModeInfo& mode, bool enhance);

  // Decodes one frame into mode.blockLen samples; p == nullptr conceals a lost frame. With the
  // enhancer the output lags the input by Delay() samples.
  void Decode(const FrameParams* p, float* out);
  int Delay() const;

private:
  void Conceal(float* residual, float* a);
  void KeepForConcealment(const float* residual, const float* a);
  int LastPitchLag(const float* residual) const;
  void Synthesize(float* x, const float* a);
  void Output(const float* x, float* out);

  const ModeInfo& mode_;
  std::unique_ptr<Enhancer> enhancer_;
  float lsfOld_[kLpcOrder];
  float synthMem_[kLpcOrder] = {};
  float oldA_[kMaxSub * kLpcLen] = {};  // the previous frame's predictors (enhancer delay)
  Biquad hp_;
  int lastLag_ = 20;
  // Concealment
  float prevResidual_[kMaxBlockLen] = {};
  float prevA_[kLpcLen] = {1.0f};
  int lostCount_ = 0;
  bool prevLost_ = false;
  int prevLag_ = 120;
  float prevPeriodicity_ = 0.0f;
  uint32_t seed_ = 777;
};

}  // namespace ilbc
