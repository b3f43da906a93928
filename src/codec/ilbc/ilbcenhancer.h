// Pitch-synchronous enhancer of the iLBC decoder (RFC 3951 section 4.6). It works on the
// decoded residual and delays it by 80 samples (30 ms frames) or 40 samples (20 ms frames):
// every 80-sample block is replaced by a smoothed version built from the pitch-period-long
// segments around it, three before and three after.
#pragma once

#include "codec/ilbc/ilbcframe.h"
#include "codec/ilbc/ilbctables.h"

namespace ilbc {

class Enhancer {
public:
  static constexpr int kBlock = 80;
  static constexpr int kBufferLen = kEnhPlocCount * kBlock;

  explicit Enhancer(const ModeInfo& mode);

  // Takes this frame's residual (mode.blockLen samples) and writes as many enhanced samples,
  // delayed as above. afterConcealment: the previous frame was concealed; its last samples are
  // then blended with a backward continuation of this frame. Returns the pitch lag found at
  // the end of the frame, which concealment starts from.
  int Process(const float* in, bool afterConcealment, float* out);

  // Samples of delay the enhancer adds.
  int Delay() const;

private:
  void BlendAfterConcealment(const float* in);
  void EnhanceBlock(int centreStart, float* out) const;
  void Refine(int centreStart, float estimatedStart, float* segment, float* updatedStart) const;

  const ModeInfo& mode_;
  float buf_[kBufferLen] = {};
  float period_[kEnhPlocCount];  // pitch period of every block of buf_, in samples
};

}  // namespace ilbc
