// iLBC speech engine (RFC 3951): 30 ms frames of 50 bytes ("iLBC-13k3") or 20 ms frames of
// 38 bytes ("iLBC-15k2"), 8000 Hz 16-bit mono PCM.
#pragma once

#include <memory>

#include "codec/speechengine.h"

namespace ilbc {
class Encoder;
class Decoder;
}  // namespace ilbc

class ILBCEngine : public SpeechEngine {
public:
  // frameMs is 20 or 30 (anything else is taken as 30). With the decoder's enhancer (RFC 3951
  // section 4.6) the decoded speech lags by 80 samples (30 ms) or 40 (20 ms); it can be
  // switched off to compare against decoders that do not have one.
  explicit ILBCEngine(int frameMs, bool enhance = true);
  ~ILBCEngine() override;

  const char* GetName() const override;
  unsigned GetSamplesPerFrame() const override;
  unsigned GetBytesPerFrame() const override;
  int Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outSize) override;
  int Decode(const uint8_t* data, size_t size, int16_t* pcm, size_t pcmSize) override;

private:
  int frameMs_;
  std::unique_ptr<ilbc::Encoder> encoder_;
  std::unique_ptr<ilbc::Decoder> decoder_;
};
