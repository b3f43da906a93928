// Tones in the recordings of the interop calls (8000 Hz 16-bit mono WAVs): writing a tone file,
// reading a recording back, and telling in which 20 ms frames a frequency is clearly present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ptlib/ptime.h"

namespace interop {

constexpr size_t kToneFrame = 160;  // 20 ms at 8000 Hz

// A WAV file of one sine (PTones "<hz>:<seconds>").
bool WriteTone(const std::string& path, double hz, unsigned seconds);
// The samples of a WAV file; empty when it cannot be read.
std::vector<int16_t> ReadSamples(const std::string& path);

// Whether the 20 ms frame at `from` carries the frequency: a pure tone puts half of the frame's
// mean square into its Goertzel power, two equal tones a quarter each; leakage of other tones
// stays far below a tenth. Frames quieter than an amplitude of about 100 carry nothing.
bool Carries(const std::vector<int16_t>& s, size_t from, double hz);

// The part of the 20 ms frame's energy that is in the frequency: near 1 for a clean tone, less
// the more noise a coder (or a wrong decoder) added; 0 for a silent frame.
double Purity(const std::vector<int16_t>& s, size_t from, double hz);

struct ToneCount {
  size_t frames = 0, peer = 0, own = 0;
};
// Frames of [fromMs, toMs) that carry the peer's tone, and frames of the whole recording that
// carry the own tone.
ToneCount CountTones(const std::vector<int16_t>& s, double peerHz, double ownHz, PInt64 fromMs,
                     PInt64 toMs);
void Print(const char* what, const ToneCount& count);

// The share of 20 ms frames of [fromMs, toMs) with the frequency clearly in; -1 for none.
double Share(const std::vector<int16_t>& s, double hz, PInt64 fromMs, PInt64 toMs);

}  // namespace interop
