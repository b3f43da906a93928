// Speech engines over the speech-codec kit (platform/codeckit.h): G.729 Annex A and G.723.1
// at 6.3 kbit/s. One kit coder for each direction, set up at construction.
#pragma once

#include <memory>

#include "codec/speechengine.h"

class KitSpeechEngine : public SpeechEngine {
public:
  enum Codec { G729A, G7231 };
  explicit KitSpeechEngine(Codec codec);
  ~KitSpeechEngine() override;
  KitSpeechEngine(const KitSpeechEngine&) = delete;
  KitSpeechEngine& operator=(const KitSpeechEngine&) = delete;

  // False when the kit could not set a coder up; every call then fails.
  bool IsReady() const;
  // The kit status of the last failed call, 0 when none failed.
  int GetLastStatus() const { return m_lastStatus; }

  const char* GetName() const override { return m_codec == G729A ? "G.729A" : "G.723.1"; }
  unsigned GetSamplesPerFrame() const override { return m_codec == G729A ? 80 : 240; }
  unsigned GetBytesPerFrame() const override { return m_codec == G729A ? 10 : 24; }
  int Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outSize) override;
  // G.729: 10-byte speech frames and 2-byte silence descriptions; G.723.1: one frame of the
  // length its first byte's two low bits give (0: 24, 1: 20, 2: 4, 3: 1 byte). A null frame
  // asks for concealment (G.729's erasure handling; G.723.1 goes on as after an
  // untransmitted frame).
  int Decode(const uint8_t* data, size_t size, int16_t* pcm, size_t pcmSize) override;

  // The length of the G.723.1 frame that starts with this byte.
  static unsigned G7231FrameLength(uint8_t firstByte);

private:
  struct Coder;
  Codec m_codec;
  std::unique_ptr<Coder> m_encoder;
  std::unique_ptr<Coder> m_decoder;
  int m_lastStatus = 0;
};
