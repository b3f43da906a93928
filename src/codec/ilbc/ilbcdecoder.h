// iLBC decoder state (RFC 3951 section 4): LSF memory, synthesis and output filters, the
// history used by packet-loss concealment and by the enhancer.
#pragma once

#include <cstdint>

#include "codec/ilbc/ilbccore.h"

namespace ilbc {

class Decoder {
public:
  Decoder(const ModeInfo& mode, bool enhance);

  // Decodes one frame into mode.blockLen samples; p == nullptr conceals a lost frame.
  void Decode(const FrameParams* p, float* out);

private:
  void Conceal(float* residual, float* a);
  void Enhance(float* residual);
  void Synthesize(float* residual, const float* a, float* out);

  const ModeInfo& mode_;
  bool enhance_;
  float lsfOld_[kLpcOrder];
  float synthMem_[kLpcOrder] = {};
  Biquad hp_;
  // Concealment
  float prevResidual_[kMaxBlockLen] = {};
  float prevA_[kLpcLen] = {1.0f};
  int lostCount_ = 0;
  int prevLag_ = 80;
  float prevPeriodicity_ = 0.0f;
  uint32_t seed_ = 777;
  bool havePrev_ = false;
  // Enhancer: history of the decoded (unenhanced) residual, the current frame at its end.
  static constexpr int kEnhBlock = 80;
  static constexpr int kEnhBufLen = 640;
  float enhBuf_[kEnhBufLen] = {};
};

}  // namespace ilbc
