// Packet-loss concealment of ITU-T G.711 Appendix I on 16-bit PCM at 8000 Hz in 10 ms frames:
// a lost frame plays the last pitch periods again with overlap-add, fading out over 60 ms;
// good audio is blended back in. Every frame played passes through it, lost or not, and comes
// out 30 samples (3.75 ms) late, which is what lets the start of a loss be blended.
#pragma once

#include <cstdint>

class G711Concealment {
public:
  static constexpr int kFrameSamples = 80;

  G711Concealment() { Reset(); }

  void Reset();
  // Takes a frame of real audio and replaces it, in place, by the audio to play.
  void AddGoodFrame(int16_t* frame);
  // Writes the audio to play for a lost frame.
  void ConcealLostFrame(int16_t* frame);

  int GetLostCount() const { return m_lostCount; }
  int GetPitch() const { return m_pitch; }

private:
  static constexpr int kPitchMin = 40;
  static constexpr int kPitchMax = 120;
  static constexpr int kPitchDiff = kPitchMax - kPitchMin;
  static constexpr int kMaxOverlap = kPitchMax / 4;
  static constexpr int kHistory = 3 * kPitchMax + kMaxOverlap;  // 390
  static constexpr int kCorrLen = 160;
  static constexpr int kCorrBuf = kCorrLen + kPitchMax;  // 280
  static constexpr int kDecimation = 2;
  static constexpr float kMinCorrPower = 250.0f;
  static constexpr int kEndOverlapIncrement = 32;
  static constexpr float kAttenuation = 0.2f;
  static constexpr float kAttenuationStep = kAttenuation / kFrameSamples;

  void Save(int16_t* frame);
  void Synthesize(int16_t* out, int n);
  void Attenuate(int16_t* frame) const;
  int FindPitch() const;
  static void OverlapAdd(const float* a, const float* b, float* out, int n);
  static void OverlapAdd(const int16_t* a, const int16_t* b, int16_t* out, int n);

  int m_lostCount;
  int m_overlap;
  int m_periodOffset;
  int m_pitch;
  int m_periodLength;
  int m_periodsEnd;
  int m_periodsStart;
  float m_pitchBuffer[kHistory];
  float m_lastQuarter[kMaxOverlap];
  int16_t m_history[kHistory];
};
