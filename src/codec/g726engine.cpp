#include "codec/g726engine.h"

#include <spandsp.h>

namespace {

// Code words pass through spandsp in chunks of this many samples, one to a byte.
constexpr size_t kChunk = 160;

}  // namespace

G726Engine::G726Engine(unsigned bitRate) {
  if (bitRate != 16000 && bitRate != 24000 && bitRate != 40000)
    bitRate = 32000;
  m_bits = bitRate / 8000;
  m_encoder = g726_init(nullptr, bitRate, G726_ENCODING_LINEAR, G726_PACKING_NONE);
  m_decoder = g726_init(nullptr, bitRate, G726_ENCODING_LINEAR, G726_PACKING_NONE);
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
  if (samples != kSamples)
    return -1;
  return EncodeSamples(pcm, samples, out, outSize);
}

int G726Engine::Decode(const uint8_t* data, size_t size, int16_t* pcm, size_t pcmSize) {
  if (size != GetBytesPerFrame())
    return -1;
  return DecodeBytes(data, size, pcm, pcmSize);
}

int G726Engine::EncodeSamples(const int16_t* pcm, size_t samples, uint8_t* out, size_t outSize) {
  const size_t bytes = (samples * m_bits + 7) / 8;
  if (m_encoder == nullptr || pcm == nullptr || out == nullptr || outSize < bytes)
    return -1;
  uint32_t acc = 0;  // bits not yet written, the oldest in the lowest bits
  unsigned held = 0;
  size_t written = 0;
  uint8_t codes[kChunk];
  for (size_t done = 0; done < samples;) {
    const size_t n = samples - done < kChunk ? samples - done : kChunk;
    g726_encode(m_encoder, codes, pcm + done, static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) {
      acc |= static_cast<uint32_t>(codes[i]) << held;
      held += m_bits;
      while (held >= 8) {
        out[written++] = static_cast<uint8_t>(acc);
        acc >>= 8;
        held -= 8;
      }
    }
    done += n;
  }
  if (held > 0)
    out[written++] = static_cast<uint8_t>(acc);
  return static_cast<int>(written);
}

int G726Engine::DecodeBytes(const uint8_t* data, size_t size, int16_t* pcm, size_t pcmSize) {
  const size_t samples = size * 8 / m_bits;
  if (m_decoder == nullptr || data == nullptr || pcm == nullptr || pcmSize < samples)
    return -1;
  const uint32_t mask = (1u << m_bits) - 1;
  uint32_t acc = 0;
  unsigned held = 0;
  size_t read = 0;
  uint8_t codes[kChunk];
  for (size_t done = 0; done < samples;) {
    const size_t n = samples - done < kChunk ? samples - done : kChunk;
    for (size_t i = 0; i < n; ++i) {
      if (held < m_bits) {
        acc |= static_cast<uint32_t>(data[read++]) << held;
        held += 8;
      }
      codes[i] = static_cast<uint8_t>(acc & mask);
      acc >>= m_bits;
      held -= m_bits;
    }
    if (g726_decode(m_decoder, pcm + done, codes, static_cast<int>(n)) != static_cast<int>(n))
      return -1;
    done += n;
  }
  return static_cast<int>(samples);
}
