/*
 * Writes test tones as WAV files and measures how strongly one frequency sounds in a recording,
 * frame by frame. Carries and Purity both weigh a frame's Goertzel power against its mean square;
 * CountTones and Share apply Carries across a time window. The frame functions don't check bounds:
 * the caller must leave kToneFrame samples from `from` on, as both loops here do.
 */
#include "interop/support/tone_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ptlib/wavfile.h"
#include "ptlibex/dtmf.h"
#include "support/temp_dir.h"

namespace interop {

namespace {

// Goertzel recurrence: a and b hold the last two states, and the closing formula gives the squared
// magnitude over N². A sine of amplitude 8000 on a multiple of 50 Hz gives 16,000,000, half its
// mean square of 32,000,000.
double Power(const std::vector<int16_t>& s, size_t from, double hz) {
  const double k = 2 * std::cos(2 * M_PI * hz / 8000);
  double a = 0, b = 0;
  for (size_t i = 0; i < kToneFrame; ++i) {
    const double c = s[from + i] + k * a - b;
    b = a;
    a = c;
  }
  return (a * a + b * b - k * a * b) / double(kToneFrame * kToneFrame);
}

}  // namespace

bool WriteTone(const std::string& path, double hz, unsigned seconds) {
  PTones tones;
  if (!tones.Generate(psprintf("%u:%u", unsigned(hz), seconds)))
    return false;
  PWAVFile file(path, PFile::WriteOnly);
  std::vector<BYTE> bytes;
  for (PINDEX i = 0; i < tones.GetSize(); ++i) {
    bytes.push_back(BYTE(uint16_t(tones[i]) & 0xFF));
    bytes.push_back(BYTE(uint16_t(tones[i]) >> 8));
  }
  return file.IsOpen() && file.Write(bytes.data(), PINDEX(bytes.size())) && file.Close();
}

std::vector<int16_t> ReadSamples(const std::string& path) {
  std::vector<int16_t> out;
  std::vector<BYTE> bytes;
  PWAVFile file(path, PFile::ReadOnly);
  if (file.IsOpen()) {
    bytes.resize(size_t(file.GetLength()));
    if (!bytes.empty() && !file.ReadBlock(bytes.data(), PINDEX(bytes.size())))
      bytes.clear();
  } else {
    // linphonec's recorder writes a data chunk 44 bytes longer than the samples that follow,
    // which the WAV reader refuses as cut short: the samples are read from the chunk to the end
    // of the file.
    const std::string text = talvox::test::ReadText(path);
    const size_t data = text.find("data");
    if (text.compare(0, 4, "RIFF") == 0 && data != std::string::npos && data + 8 <= text.size())
      bytes.assign(text.begin() + long(data + 8), text.end());
  }
  // Low byte first; an odd last byte is dropped, so 5 bytes give 2 samples.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(int16_t(uint16_t(bytes[i] | (bytes[i + 1] << 8))));
  return out;
}

bool Carries(const std::vector<int16_t>& s, size_t from, double hz) {
  double energy = 0;
  for (size_t i = 0; i < kToneFrame; ++i)
    energy += double(s[from + i]) * s[from + i];
  energy /= double(kToneFrame);
  // 5000 is the mean square of a sine of amplitude 100. Power is half a tone's energy, so 0.1 asks
  // for over a fifth of the frame.
  return energy > 5000 && Power(s, from, hz) > 0.1 * energy;
}

double Purity(const std::vector<int16_t>& s, size_t from, double hz) {
  double energy = 0;
  for (size_t i = 0; i < kToneFrame; ++i)
    energy += double(s[from + i]) * s[from + i];
  energy /= double(kToneFrame);
  // A sine of mean square e has a Goertzel power of e / 2 here.
  return energy == 0 ? 0 : 2 * Power(s, from, hz) / energy;
}

void Print(const char* what, const ToneCount& count) {
  std::printf("%s: peer's tone in %zu of %zu frames, own tone in %zu\n", what, count.peer,
              count.frames, count.own);
}

ToneCount CountTones(const std::vector<int16_t>& s, double peerHz, double ownHz, PInt64 fromMs,
                     PInt64 toMs) {
  ToneCount count;
  for (size_t at = 0; at + kToneFrame <= s.size(); at += kToneFrame) {
    const PInt64 ms = PInt64(at / 8);
    // Counted ahead of the window test, so `own` can exceed `frames`.
    if (Carries(s, at, ownHz))
      ++count.own;
    if (ms < fromMs || ms >= toMs)
      continue;
    ++count.frames;
    if (Carries(s, at, peerHz))
      ++count.peer;
  }
  return count;
}

double Share(const std::vector<int16_t>& s, double hz, PInt64 fromMs, PInt64 toMs) {
  size_t frames = 0, with = 0;
  // Frames start at fromMs and must end by toMs, while CountTones keeps to the recording's 20 ms
  // grid and tests just the start: [0, 30) holds one frame here, two there.
  for (PInt64 ms = std::max<PInt64>(0, fromMs);
       ms + 20 <= toMs && size_t(ms * 8) + kToneFrame <= s.size(); ms += 20) {
    ++frames;
    with += Carries(s, size_t(ms * 8), hz) ? 1 : 0;
  }
  return frames == 0 ? -1 : double(with) / double(frames);
}

}  // namespace interop
