// iLBC encoder state (RFC 3951 section 3).
#pragma once

#include "codec/ilbc/ilbccore.h"

namespace ilbc {

class Encoder {
public:
  explicit Encoder(const ModeInfo& mode);
  // Encodes mode.blockLen samples into the frame's indices.
  void Encode(const float* pcm, FrameParams& p);

private:
  void AnalyzeLpc(const float* block, float* lsf);
  void QuantizeLsf(const float* lsf, int* idx, float* lsfq);
  int ClassifyFrame(const float* residual) const;

  const ModeInfo& mode_;
  Biquad hp_;
  float lpcBuffer_[60 + kMaxBlockLen] = {};
  float lsfOld_[kLpcOrder];     // unquantised, for the weighting filter
  float lsfDeqOld_[kLpcOrder];  // quantised, as the decoder sees it
  float anaMem_[kLpcOrder] = {};
};

}  // namespace ilbc
