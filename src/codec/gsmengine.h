// GSM 06.10 full rate over libgsm: 160 samples (20 ms) in 33-byte frames as RTP carries them
// (RFC 3551 section 4.5.8), never the 65-byte WAV49 pairs.
#pragma once

#include "codec/speechengine.h"

struct gsm_state;

class Gsm0610Engine : public SpeechEngine {
public:
  Gsm0610Engine();
  ~Gsm0610Engine() override;
  Gsm0610Engine(const Gsm0610Engine&) = delete;
  Gsm0610Engine& operator=(const Gsm0610Engine&) = delete;

  const char* GetName() const override { return "GSM-06.10"; }
  unsigned GetSamplesPerFrame() const override { return kSamples; }
  unsigned GetBytesPerFrame() const override { return kBytes; }
  int Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outSize) override;
  // Frames must carry the 0xD signature in their first four bits. No concealment.
  int Decode(const uint8_t* data, size_t size, int16_t* pcm, size_t pcmSize) override;

private:
  static constexpr unsigned kSamples = 160;
  static constexpr unsigned kBytes = 33;
  gsm_state* m_encoder;
  gsm_state* m_decoder;
};
