#include "codec/g726engine.h"

#include <spandsp.h>

G726Engine::G726Engine(unsigned bitRate) {
  if (bitRate != 16000 && bitRate != 24000 && bitRate != 40000)
    bitRate = 32000;
  m_bits = bitRate / 8000;
  // spandsp's "right" packing is RFC 3551's order: the first code word in the low bits.
  m_encoder = g726_init(nullptr, bitRate, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
  m_decoder = g726_init(nullptr, bitRate, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
}

G726Engine::~G726Engine() {
  if (m_encoder != nullptr)
    g726_free(m_encoder);
  if (m_decoder != nullptr)
    g726_free(m_decoder);
}

const char* G726Engine::GetName() const {
  switch (m_bits) {
    case 2: return "G.726-16k";
    case 3: return "G.726-24k";
    case 5: return "G.726-40k";
    default: return "G.726-32k";
  }
}

int G726Engine::Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outSize) {
  if (m_encoder == nullptr || pcm == nullptr || out == nullptr || samples != kSamples ||
      outSize < GetBytesPerFrame())
    return -1;
  int n = g726_encode(m_encoder, out, pcm, kSamples);
  return n == static_cast<int>(GetBytesPerFrame()) ? n : -1;
}

int G726Engine::Decode(const uint8_t* data, size_t size, int16_t* pcm, size_t pcmSize) {
  if (m_decoder == nullptr || data == nullptr || pcm == nullptr || size != GetBytesPerFrame() ||
      pcmSize < kSamples)
    return -1;
  int n = g726_decode(m_decoder, pcm, data, static_cast<int>(size));
  return n == static_cast<int>(kSamples) ? n : -1;
}
