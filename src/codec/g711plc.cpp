#include "codec/g711plc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

float Clip(float v) {
  return v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v;
}

}  // namespace

void G711Concealment::Reset() {
  m_lostCount = 0;
  m_overlap = 0;
  m_periodOffset = 0;
  m_pitch = 0;
  m_periodLength = 0;
  m_periodsEnd = kHistory;
  m_periodsStart = kHistory;
  std::fill(std::begin(m_pitchBuffer), std::end(m_pitchBuffer), 0.0f);
  std::fill(std::begin(m_lastQuarter), std::end(m_lastQuarter), 0.0f);
  std::fill(std::begin(m_history), std::end(m_history), int16_t{0});
}

// Shifts the frame into the history and hands back the history's samples from 30 samples
// before the new frame.
void G711Concealment::Save(int16_t* frame) {
  std::memmove(m_history, m_history + kFrameSamples, (kHistory - kFrameSamples) * sizeof(int16_t));
  std::memcpy(m_history + kHistory - kFrameSamples, frame, kFrameSamples * sizeof(int16_t));
  std::memcpy(frame, m_history + kHistory - kFrameSamples - kMaxOverlap,
              kFrameSamples * sizeof(int16_t));
}

void G711Concealment::Synthesize(int16_t* out, int n) {
  while (n > 0) {
    int count = std::min(n, m_periodLength - m_periodOffset);
    const float* src = m_pitchBuffer + m_periodsStart + m_periodOffset;
    for (int i = 0; i < count; ++i)
      out[i] = static_cast<int16_t>(src[i]);
    m_periodOffset += count;
    if (m_periodOffset == m_periodLength)
      m_periodOffset = 0;
    out += count;
    n -= count;
  }
}

void G711Concealment::Attenuate(int16_t* frame) const {
  float g = 1.0f - kAttenuation * static_cast<float>(m_lostCount - 1);
  for (int i = 0; i < kFrameSamples; ++i) {
    frame[i] = static_cast<int16_t>(static_cast<float>(frame[i]) * g);
    g -= kAttenuationStep;
  }
}

void G711Concealment::OverlapAdd(const float* a, const float* b, float* out, int n) {
  float step = 1.0f / static_cast<float>(n);
  float wa = 1.0f - step;
  float wb = step;
  for (int i = 0; i < n; ++i) {
    out[i] = Clip(wa * a[i] + wb * b[i]);
    wa -= step;
    wb += step;
  }
}

void G711Concealment::OverlapAdd(const int16_t* a, const int16_t* b, int16_t* out, int n) {
  float step = 1.0f / static_cast<float>(n);
  float wa = 1.0f - step;
  float wb = step;
  for (int i = 0; i < n; ++i) {
    out[i] =
        static_cast<int16_t>(Clip(wa * static_cast<float>(a[i]) + wb * static_cast<float>(b[i])));
    wa -= step;
    wb += step;
  }
}

// Normalised cross-correlation of the last 20 ms against the 80 earlier lags, coarse on every
// second sample, then refined around the best coarse lag.
int G711Concealment::FindPitch() const {
  const float* l = m_pitchBuffer + m_periodsEnd - kCorrLen;
  const float* r = m_pitchBuffer + m_periodsEnd - kCorrBuf;

  float energy = 0.0f;
  float corr = 0.0f;
  for (int i = 0; i < kCorrLen; i += kDecimation) {
    energy += r[i] * r[i];
    corr += r[i] * l[i];
  }
  float best = corr / std::sqrt(std::max(energy, kMinCorrPower));
  int bestLag = 0;
  for (int j = kDecimation; j <= kPitchDiff; j += kDecimation) {
    energy -= r[j - kDecimation] * r[j - kDecimation];
    energy += r[j - kDecimation + kCorrLen] * r[j - kDecimation + kCorrLen];
    corr = 0.0f;
    for (int i = 0; i < kCorrLen; i += kDecimation)
      corr += r[j + i] * l[i];
    float score = corr / std::sqrt(std::max(energy, kMinCorrPower));
    if (score >= best) {
      best = score;
      bestLag = j;
    }
  }

  int first = std::max(bestLag - (kDecimation - 1), 0);
  int last = std::min(bestLag + (kDecimation - 1), kPitchDiff);
  energy = 0.0f;
  corr = 0.0f;
  for (int i = 0; i < kCorrLen; ++i) {
    energy += r[first + i] * r[first + i];
    corr += r[first + i] * l[i];
  }
  best = corr / std::sqrt(std::max(energy, kMinCorrPower));
  bestLag = first;
  for (int j = first + 1; j <= last; ++j) {
    energy -= r[j - 1] * r[j - 1];
    energy += r[j - 1 + kCorrLen] * r[j - 1 + kCorrLen];
    corr = 0.0f;
    for (int i = 0; i < kCorrLen; ++i)
      corr += r[j + i] * l[i];
    float score = corr / std::sqrt(std::max(energy, kMinCorrPower));
    if (score > best) {
      best = score;
      bestLag = j;
    }
  }
  return kPitchMax - bestLag;
}

void G711Concealment::ConcealLostFrame(int16_t* frame) {
  m_periodsEnd = kHistory;
  if (m_lostCount == 0) {
    for (int i = 0; i < kHistory; ++i)
      m_pitchBuffer[i] = static_cast<float>(m_history[i]);
    m_pitch = FindPitch();
    m_overlap = m_pitch / 4;
    std::memcpy(m_lastQuarter, m_pitchBuffer + m_periodsEnd - m_overlap, m_overlap * sizeof(float));
    m_periodOffset = 0;
    m_periodLength = m_pitch;
    m_periodsStart = m_periodsEnd - m_periodLength;
    OverlapAdd(m_lastQuarter, m_pitchBuffer + m_periodsStart - m_overlap,
               m_pitchBuffer + m_periodsEnd - m_overlap, m_overlap);
    for (int i = 0; i < m_overlap; ++i)
      m_history[kHistory - m_overlap + i] =
          static_cast<int16_t>(m_pitchBuffer[m_periodsEnd - m_overlap + i]);
    Synthesize(frame, kFrameSamples);
  } else if (m_lostCount == 1 || m_lostCount == 2) {
    int16_t tail[kMaxOverlap];
    int saved = m_periodOffset;
    Synthesize(tail, m_overlap);
    m_periodOffset = saved;
    while (m_periodOffset > m_pitch)
      m_periodOffset -= m_pitch;
    m_periodLength += m_pitch;
    m_periodsStart = m_periodsEnd - m_periodLength;
    OverlapAdd(m_lastQuarter, m_pitchBuffer + m_periodsStart - m_overlap,
               m_pitchBuffer + m_periodsEnd - m_overlap, m_overlap);
    Synthesize(frame, kFrameSamples);
    OverlapAdd(tail, frame, frame, m_overlap);
    Attenuate(frame);
  } else if (m_lostCount <= 5) {
    Synthesize(frame, kFrameSamples);
    Attenuate(frame);
  } else {
    std::fill(frame, frame + kFrameSamples, int16_t{0});
  }
  ++m_lostCount;
  Save(frame);
}

void G711Concealment::AddGoodFrame(int16_t* frame) {
  if (m_lostCount > 0) {
    int n = std::min(m_overlap + kEndOverlapIncrement * (m_lostCount - 1), kFrameSamples);
    int16_t synth[kFrameSamples];
    Synthesize(synth, n);
    float g = std::max(0.0f, 1.0f - kAttenuation * static_cast<float>(m_lostCount - 1));
    float step = 1.0f / static_cast<float>(n);
    float w1 = (1.0f - step) * g;
    float w2 = step;
    for (int i = 0; i < n; ++i) {
      frame[i] = static_cast<int16_t>(
          Clip(w1 * static_cast<float>(synth[i]) + w2 * static_cast<float>(frame[i])));
      w1 -= step * g;
      w2 += step;
    }
    m_lostCount = 0;
  }
  Save(frame);
}
