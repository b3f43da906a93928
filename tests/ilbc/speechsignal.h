// Speech-like test signal and quality measures for the iLBC tests and benchmark.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace ilbctest {

// Voiced stretches (a glottal pulse train with a gliding pitch through three formant
// resonators, changing from vowel to vowel) alternating with unvoiced noise and short
// pauses, at 8000 Hz with a syllable-rate envelope. Deterministic for a given seed.
inline std::vector<int16_t> SpeechLike(int samples, uint32_t seed = 1) {
  std::vector<int16_t> out(samples);
  const double fs = 8000.0, pi = 3.14159265358979323846;
  struct Vowel {
    double f[3];
  };
  const Vowel vowels[] = {{{730, 1090, 2440}},
                          {{270, 2290, 3010}},
                          {{530, 1840, 2480}},
                          {{300, 870, 2240}},
                          {{640, 1190, 2390}}};
  double y1[3] = {}, y2[3] = {};
  double phase = 0.0;
  uint32_t rng = seed;
  for (int n = 0; n < samples; ++n) {
    double t = n / fs;
    int syllable = static_cast<int>(t / 0.25);
    double within = t - syllable * 0.25;
    bool unvoiced = syllable % 4 == 3;
    bool pause = within > 0.21;
    const Vowel& v = vowels[syllable % 5];
    double pitch = 110.0 + 40.0 * std::sin(2 * pi * 0.7 * t) + 15.0 * (syllable % 3);
    rng = rng * 1664525u + 1013904223u;
    double noise = ((rng >> 8) & 0xFFFF) / 32768.0 - 1.0;
    double src;
    if (unvoiced) {
      src = 0.3 * noise;
    } else {
      phase += pitch / fs;
      double ph = phase - std::floor(phase);
      src = ph < 0.4 ? std::sin(pi * ph / 0.4) * std::sin(pi * ph / 0.4) : 0.0;  // glottal pulse
      src = src - 0.2 + 0.02 * noise;  // zero mean over a period
    }
    double s = 0.0;
    for (int k = 0; k < 3; ++k) {
      double bw = 80.0 + 40.0 * k;
      double r = std::exp(-pi * bw / fs);
      double c = 2.0 * r * std::cos(2 * pi * v.f[k] / fs);
      double y = src + c * y1[k] - r * r * y2[k];
      y2[k] = y1[k];
      y1[k] = y;
      s += y * (k == 0 ? 1.0 : 0.5 / k);
    }
    double env = pause ? 0.02 : std::sin(pi * std::min(within / 0.21, 1.0));
    double v16 = 600.0 * env * s;
    if (v16 > 32767)
      v16 = 32767;
    if (v16 < -32768)
      v16 = -32768;
    out[n] = static_cast<int16_t>(std::lrint(v16));
  }
  return out;
}

// Segmental SNR in dB over frames of `frame` samples: each frame's SNR is clamped to
// [-10, 35] dB and frames of the reference quieter than -50 dBov are skipped. The decoded
// signal is compared at the given delay (decoded[n + delay] against ref[n]).
inline double SegmentalSnr(const std::vector<int16_t>& ref, const std::vector<int16_t>& dec,
                           int delay = 0, int frame = 160) {
  double sum = 0.0;
  int count = 0;
  for (size_t start = 0; start + frame <= ref.size(); start += frame) {
    double e = 0.0, d = 0.0;
    bool ok = true;
    for (int n = 0; n < frame; ++n) {
      size_t i = start + n;
      size_t j = i + delay;
      if (j >= dec.size()) {
        ok = false;
        break;
      }
      double r = ref[i];
      e += r * r;
      d += (r - dec[j]) * (r - dec[j]);
    }
    if (!ok)
      break;
    if (e / frame < 32768.0 * 32768.0 * 1e-5)
      continue;
    double snr = 10.0 * std::log10((e + 1e-9) / (d + 1e-9));
    sum += std::fmax(-10.0, std::fmin(35.0, snr));
    ++count;
  }
  return count ? sum / count : 0.0;
}

}  // namespace ilbctest

namespace ilbctest {

// Plain SNR in dB of dec against ref over the whole signal (energy weighted).
inline double Snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& dec) {
  double e = 0.0, d = 0.0;
  for (size_t i = 0; i < ref.size() && i < dec.size(); ++i) {
    double r = ref[i];
    e += r * r;
    d += (r - dec[i]) * (r - dec[i]);
  }
  return 10.0 * std::log10((e + 1e-9) / (d + 1e-9));
}

}  // namespace ilbctest
