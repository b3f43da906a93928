// G.726 ADPCM at 16, 24, 32 and 40 kbit/s over spandsp, in 10 ms frames packed as RTP's
// "G726-xx" payloads (RFC 3551 section 4.5.4): code words are put into each octet from the
// least significant bit up, the first code word in the lowest bits.
//
// The packing is done here rather than by spandsp, whose packer keeps the bits of a cut-off
// byte for its next call: an RTP packet must start on a fresh byte whatever the last one held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/speechengine.h"

struct g726_state_s;

class G726Engine : public SpeechEngine {
public:
  // bitRate: 16000, 24000, 32000 or 40000; any other is taken as 32000.
  explicit G726Engine(unsigned bitRate);
  ~G726Engine() override;
  G726Engine(const G726Engine&) = delete;
  G726Engine& operator=(const G726Engine&) = delete;

  const char* GetName() const override;
  unsigned GetSamplesPerFrame() const override { return kSamples; }
  unsigned GetBytesPerFrame() const override { return kSamples * m_bits / 8; }
  int Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outSize) override;
  // No concealment: a null frame fails.
  int Decode(const uint8_t* data, size_t size, int16_t* pcm, size_t pcmSize) override;

  // Bits of one code word: 2, 3, 4 or 5.
  unsigned GetBitsPerSample() const { return m_bits; }

  // Any number of samples, for streams cut into packets of any length. Encode writes
  // ceil(samples * bits / 8) bytes, the unused bits of a last partial byte zero; Decode reads
  // floor(size * 8 / bits) code words and drops the bits left over. Both share the coder state
  // of the frame calls. Return the bytes or samples written, -1 for missing buffers or too
  // little room.
  int EncodeSamples(const int16_t* pcm, size_t samples, uint8_t* out, size_t outSize);
  int DecodeBytes(const uint8_t* data, size_t size, int16_t* pcm, size_t pcmSize);

private:
  static constexpr unsigned kSamples = 80;
  unsigned m_bits;
  g726_state_s* m_encoder;
  g726_state_s* m_decoder;
};
