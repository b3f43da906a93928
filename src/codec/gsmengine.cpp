#include "codec/gsmengine.h"

#include <cstring>

#include <gsm.h>

Gsm0610Engine::Gsm0610Engine() : m_encoder(gsm_create()), m_decoder(gsm_create()) {}

Gsm0610Engine::~Gsm0610Engine() {
  if (m_encoder != nullptr)
    gsm_destroy(m_encoder);
  if (m_decoder != nullptr)
    gsm_destroy(m_decoder);
}

int Gsm0610Engine::Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outSize) {
  if (m_encoder == nullptr || pcm == nullptr || out == nullptr || samples != kSamples ||
      outSize < kBytes)
    return -1;
  gsm_signal in[kSamples];  // libgsm takes a non-const buffer
  std::memcpy(in, pcm, sizeof(in));
  gsm_encode(m_encoder, in, out);
  return kBytes;
}

int Gsm0610Engine::Decode(const uint8_t* data, size_t size, int16_t* pcm, size_t pcmSize) {
  if (m_decoder == nullptr || data == nullptr || pcm == nullptr || size != kBytes ||
      pcmSize < kSamples)
    return -1;
  gsm_byte frame[kBytes];
  std::memcpy(frame, data, kBytes);
  gsm_signal out[kSamples];
  if (gsm_decode(m_decoder, frame, out) != 0)
    return -1;
  std::memcpy(pcm, out, sizeof(out));
  return kSamples;
}
