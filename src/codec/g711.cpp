#include "codec/g711.h"

#include <cstring>

namespace {

constexpr int kSignBit = 0x80;
constexpr int kQuantMask = 0x0F;
constexpr int kSegShift = 4;
constexpr int kSegMask = 0x70;
constexpr int kULawBias = 0x84;
constexpr int kULawClip = 8159;  // in the 14-bit domain

// Segment end points: µ-law on 14-bit magnitudes (plus bias), A-law on 13-bit magnitudes.
constexpr int kULawSegEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
constexpr int kALawSegEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

int Segment(int value, const int* ends) {
  for (int i = 0; i < 8; ++i)
    if (value <= ends[i])
      return i;
  return 8;
}

}  // namespace

uint8_t G711_Linear2ULaw(int16_t sample) {
  int pcm = sample >> 2;
  int mask = 0xFF;
  if (pcm < 0) {
    pcm = -pcm;
    mask = 0x7F;
  }
  if (pcm > kULawClip)
    pcm = kULawClip;
  pcm += kULawBias >> 2;
  int seg = Segment(pcm, kULawSegEnd);
  if (seg >= 8)
    return static_cast<uint8_t>(0x7F ^ mask);
  int code = (seg << kSegShift) | ((pcm >> (seg + 1)) & kQuantMask);
  return static_cast<uint8_t>(code ^ mask);
}

int16_t G711_ULaw2Linear(uint8_t code) {
  int u = ~code & 0xFF;
  int t = ((u & kQuantMask) << 3) + kULawBias;
  t <<= (u & kSegMask) >> kSegShift;
  return static_cast<int16_t>((u & kSignBit) ? (kULawBias - t) : (t - kULawBias));
}

uint8_t G711_Linear2ALaw(int16_t sample) {
  int pcm = sample >> 3;
  int mask = 0xD5;
  if (pcm < 0) {
    mask = 0x55;
    pcm = -pcm - 1;
  }
  int seg = Segment(pcm, kALawSegEnd);
  if (seg >= 8)
    return static_cast<uint8_t>(0x7F ^ mask);
  int code = seg << kSegShift;
  code |= seg < 2 ? (pcm >> 1) & kQuantMask : (pcm >> seg) & kQuantMask;
  return static_cast<uint8_t>(code ^ mask);
}

int16_t G711_ALaw2Linear(uint8_t code) {
  int a = code ^ 0x55;
  int t = (a & kQuantMask) << 4;
  int seg = (a & kSegMask) >> kSegShift;
  if (seg == 0)
    t += 8;
  else
    t = (t + 0x108) << (seg - 1);
  return static_cast<int16_t>((a & kSignBit) ? t : -t);
}

namespace {

template <uint8_t (*Encode)(int16_t)>
void EncodeRun(const uint8_t* pcmBytes, size_t samples, uint8_t* codes) {
  for (size_t i = 0; i < samples; ++i) {
    int16_t s;
    std::memcpy(&s, pcmBytes + 2 * i, sizeof(s));
    codes[i] = Encode(s);
  }
}

template <int16_t (*Decode)(uint8_t)>
void DecodeRun(const uint8_t* codes, size_t samples, uint8_t* pcmBytes) {
  for (size_t i = 0; i < samples; ++i) {
    const int16_t s = Decode(codes[i]);
    std::memcpy(pcmBytes + 2 * i, &s, sizeof(s));
  }
}

}  // namespace

void G711_Linear2ULaw(const uint8_t* pcmBytes, size_t samples, uint8_t* codes) {
  EncodeRun<G711_Linear2ULaw>(pcmBytes, samples, codes);
}

void G711_ULaw2Linear(const uint8_t* codes, size_t samples, uint8_t* pcmBytes) {
  DecodeRun<G711_ULaw2Linear>(codes, samples, pcmBytes);
}

void G711_Linear2ALaw(const uint8_t* pcmBytes, size_t samples, uint8_t* codes) {
  EncodeRun<G711_Linear2ALaw>(pcmBytes, samples, codes);
}

void G711_ALaw2Linear(const uint8_t* codes, size_t samples, uint8_t* pcmBytes) {
  DecodeRun<G711_ALaw2Linear>(codes, samples, pcmBytes);
}

int G711Engine::Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outSize) {
  if (pcm == nullptr || out == nullptr || samples != kSamples || outSize < kSamples)
    return -1;
  for (unsigned i = 0; i < kSamples; ++i)
    out[i] = m_law == ULaw ? G711_Linear2ULaw(pcm[i]) : G711_Linear2ALaw(pcm[i]);
  return kSamples;
}

int G711Engine::Decode(const uint8_t* data, size_t size, int16_t* pcm, size_t pcmSize) {
  if (data == nullptr || pcm == nullptr || size != kSamples || pcmSize < kSamples)
    return -1;
  for (unsigned i = 0; i < kSamples; ++i)
    pcm[i] = m_law == ULaw ? G711_ULaw2Linear(data[i]) : G711_ALaw2Linear(data[i]);
  return kSamples;
}
