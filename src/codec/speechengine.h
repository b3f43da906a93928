// The common face of every speech codec engine: one coder state per object, 8000 Hz 16-bit
// mono PCM on one side, the codec's frames on the other. The media-format catalogue's
// transcoders sit on top of this; engines know nothing of RTP or media formats.
#pragma once

#include <cstddef>
#include <cstdint>

class SpeechEngine {
public:
  virtual ~SpeechEngine() = default;

  // Short name used by benchmarks and traces, e.g. "G.726-32k".
  virtual const char* GetName() const = 0;
  // PCM samples in one frame at 8000 Hz (80 for 10 ms, 240 for 30 ms ...).
  virtual unsigned GetSamplesPerFrame() const = 0;
  // Encoded bytes in one full frame as sent.
  virtual unsigned GetBytesPerFrame() const = 0;

  // Encodes exactly GetSamplesPerFrame() samples into out.
  // Returns the number of bytes written, or -1 when the input length or output room is wrong.
  virtual int Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outSize) = 0;

  // Decodes one received frame into pcm. data == nullptr (size 0) asks for a concealment
  // frame where the codec has one. Returns the number of samples written, or -1 when the
  // frame cannot be decoded (wrong size, garbage the codec rejects, no room). Never reads
  // outside [data, data + size).
  virtual int Decode(const uint8_t* data, size_t size, int16_t* pcm, size_t pcmSize) = 0;
};
