// Generated tones as 16-bit samples at 8000 Hz: DTMF keys, call-progress tones described in
// text, and silence, appended one after another.
//
// Level: each sine peaks at 8000 x volume / 100 (volume 0 to 100; about -12 dBFS, -9 dBm0, at
// 100), so the two sines of a DTMF key peak together at 16000 and never clip. Three or more
// summed frequencies are clipped to the 16-bit range.
#pragma once

#include "ptlib/contain.h"
#include "ptlib/pstring.h"

class PTones : public PShortArray {
  PCLASSINFO(PTones, PShortArray);

public:
  static constexpr unsigned SampleRate = 8000;
  static constexpr unsigned MaxVolume = 100;
  static constexpr unsigned SineAmplitude = 8000;

  PTones() = default;

  // Appends a tone described as "<f>[+<f>...]:<on>[-<off>]": the frequencies in Hz (above 0,
  // below 4000) summed for <on> seconds, then <off> seconds of silence ("440+480:2-4" is the
  // ring-back tone). Times may have decimals and are at most 60 s each. False, and nothing
  // appended, for any other text.
  BOOL Generate(const PString& description, unsigned volume = MaxVolume);

  void AddSilence(unsigned ms);

  // Removes every sample.
  void Clear() { RemoveAll(); }

protected:
  // Appends ms of the frequencies summed, each sine starting at phase 0.
  void AddFrequencies(const double* frequencies, size_t count, unsigned ms, unsigned volume);
  static size_t SamplesFor(double ms);
};

class PDTMFEncoder : public PTones {
  PCLASSINFO(PDTMFEncoder, PTones);

public:
  // Each key of `digits` (see AddTone) for ms, followed by ms of silence.
  explicit PDTMFEncoder(const char* digits = "", unsigned ms = 100);

  // Appends the key's tone ("0"-"9", "A"-"D", "*", "#": the row and column frequencies of
  // ITU-T Q.23) for ms. False, and nothing appended, for any other character.
  BOOL AddTone(char key, unsigned ms, unsigned volume = MaxVolume);

  // The key's two frequencies in Hz; false for a character that is not a key.
  static bool KeyFrequencies(char key, double& row, double& column);
};
