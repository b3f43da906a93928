// Feeds arbitrary bytes to the iLBC decoder: the first byte picks the frame mode and the
// enhancer, the rest is cut into frames of that mode's size; a frame-sized run of 0xFF
// bytes stands for a lost frame, and a short tail is passed as a wrong-sized frame.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/ilbc/ilbcengine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const int frameMs = (data[0] & 1) ? 20 : 30;
  const bool enhance = (data[0] & 2) != 0;
  ILBCEngine engine(frameMs, enhance);
  const size_t bytes = engine.GetBytesPerFrame();
  int16_t pcm[240];
  size_t pos = 1;
  while (pos < size) {
    size_t n = size - pos < bytes ? size - pos : bytes;
    // Copy so that reads past the frame would be caught as heap overflows.
    uint8_t* frame = new uint8_t[n];
    std::memcpy(frame, data + pos, n);
    bool lost = n == bytes && frame[0] == 0xFF && frame[1] == 0xFF;
    int r = lost ? engine.Decode(nullptr, 0, pcm, sizeof pcm / sizeof pcm[0])
                 : engine.Decode(frame, n, pcm, sizeof pcm / sizeof pcm[0]);
    if (n == bytes && r != static_cast<int>(engine.GetSamplesPerFrame()))
      __builtin_trap();
    if (n != bytes && r != -1)
      __builtin_trap();
    delete[] frame;
    pos += n;
  }
  return 0;
}
