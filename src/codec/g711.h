// G.711 µ-law and A-law (ITU-T G.711), the classic segment encoders on 16-bit linear PCM, and
// the engine that carries them in 10 ms frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/speechengine.h"

uint8_t G711_Linear2ULaw(int16_t sample);
int16_t G711_ULaw2Linear(uint8_t code);
uint8_t G711_Linear2ALaw(int16_t sample);
int16_t G711_ALaw2Linear(uint8_t code);

// Runs of samples kept as host-order 16-bit values in a byte buffer (an RTP payload, of no
// particular alignment): the coder functions above in one loop, where they are inlined.
void G711_Linear2ULaw(const uint8_t* pcmBytes, size_t samples, uint8_t* codes);
void G711_ULaw2Linear(const uint8_t* codes, size_t samples, uint8_t* pcmBytes);
void G711_Linear2ALaw(const uint8_t* pcmBytes, size_t samples, uint8_t* codes);
void G711_ALaw2Linear(const uint8_t* codes, size_t samples, uint8_t* pcmBytes);

class G711Engine : public SpeechEngine {
public:
  enum Law { ULaw, ALaw };
  explicit G711Engine(Law law) : m_law(law) {}

  const char* GetName() const override { return m_law == ULaw ? "G.711-uLaw" : "G.711-ALaw"; }
  unsigned GetSamplesPerFrame() const override { return kSamples; }
  unsigned GetBytesPerFrame() const override { return kSamples; }
  int Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outSize) override;
  // No concealment of its own: lost G.711 audio is concealed on the played PCM.
  int Decode(const uint8_t* data, size_t size, int16_t* pcm, size_t pcmSize) override;

private:
  static constexpr unsigned kSamples = 80;
  Law m_law;
};
