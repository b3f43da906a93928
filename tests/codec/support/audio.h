// Test signals and measures for the speech engines: a deterministic speech-like signal,
// alignment, segmental SNR and correlation, and decoding with libavcodec as an independent
// reference.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testaudio {

// Voiced syllables (a glottal pulse train with a gliding pitch through three formant
// resonators, 4 Hz syllable envelope), unvoiced noise bursts and short pauses; 8000 Hz.
// peak scales the loudest sample.
std::vector<int16_t> SpeechLike(size_t samples, unsigned seed = 1, double peak = 12000.0);

// A steady voiced vowel with a fixed pitch period in samples (for concealment tests).
std::vector<int16_t> Vowel(size_t samples, double periodSamples, double peak = 10000.0);

// White Gaussian noise whose RMS lies `dbfs` below (or above) full scale (32768), 8000 Hz.
std::vector<int16_t> WhiteNoise(size_t samples, double dbfs, unsigned seed = 1);

// RMS of samples; and its level in dB below full scale (32768).
double Rms(const int16_t* samples, size_t count);
double RmsDbfs(const int16_t* samples, size_t count);

// Peak amplitude of the sine of `frequency` Hz in the samples (8000 Hz), by the Goertzel
// algorithm over all of them.
double GoertzelAmplitude(const int16_t* samples, size_t count, double frequency);

// The delay (0 .. maxLag samples) of out against ref with the highest correlation.
int BestLag(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, int maxLag);

// Correlation coefficient of ref[i] and out[i + lag] over the overlap.
double Correlation(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, int lag);

// Segmental SNR in dB over 10 ms segments of ref with at least some signal, each segment
// clamped to [-10, 40] dB, comparing ref[i] with out[i + lag].
double SegmentalSnr(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, int lag);

// Correlation of the 20 ms level contours (dB, floored at 20 dB) of ref[i] and out[i + lag]:
// whether the decoded speech keeps the syllables, pauses and bursts of the input.
double EnvelopeCorrelation(const std::vector<int16_t>& ref, const std::vector<int16_t>& out,
                           int lag);

// What a codec's round trip of SpeechLike(8000 * 3, 7) must keep, after aligning for the
// codec's delay: segmental SNR, waveform correlation, and correlation of the 20 ms level
// contours. The figures measured and the reasons for each threshold are in audio.cpp.
struct RoundTripQuality {
  double minSegSnr;
  double minCorrelation;
  double minEnvelope;
};
// By engine name ("G.711-uLaw", "G.726-24k", "G.729A", "iLBC-13k3" ...); null when unknown.
const RoundTripQuality* QualityFor(std::string_view engineName);

// Decodes packets with the named libavcodec decoder (e.g. "g726le", "gsm", "g729").
// bitsPerCodedSample is given to decoders that need it (G.726). Returns false when the
// decoder is missing or fails.
bool AvDecode(const std::string& decoder, int bitsPerCodedSample,
              const std::vector<std::vector<uint8_t>>& packets, std::vector<int16_t>& pcm);

}  // namespace testaudio
