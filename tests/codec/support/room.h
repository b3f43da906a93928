// A test room at 8000 Hz: what the loudspeaker plays reaches the microphone through a recorded
// impulse response (tests/data/sound/room_ir.wav, made by room_ir.sh beside it), with white
// noise added, sample for sample in step with the playing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testaudio {

// The mono 16-bit samples of a WAV file, scaled to -1 .. 1; empty when it cannot be read.
std::vector<double> ReadWavSamples(const std::string& path);

// Echo before and after cancelling, over the 10 ms frames from `settleSamples` on whose
// microphone audio carries echo (an RMS 10 dB above the room's noise).
struct EchoMeasure {
  double micEnergy = 0;
  double outEnergy = 0;
  void Add(const std::vector<int16_t>& mic, const std::vector<int16_t>& out, size_t settleSamples);
  // 10 log10(mic / out): the echo return loss enhancement.
  double ErleDb() const;
};

// An echo-kit engine alone on a recording: each 10 ms microphone frame with the far frame
// played `lag` samples before it (the frames before that stay as recorded).
std::vector<int16_t> CancelWithEngine(const char* engine, const std::vector<int16_t>& mic,
                                      const std::vector<int16_t>& far, size_t lag);

class Room {
public:
  // The response scaled so that its energy is `echoGainDb` (the echo that much below the far
  // end); noise at `noiseDbfs`.
  Room(const std::vector<double>& impulseResponse, double echoGainDb, double noiseDbfs,
       unsigned seed = 9);

  // The loudspeaker plays these samples next.
  void Play(const int16_t* samples, size_t count);
  // The microphone's next samples; at most as many as have been played so far.
  std::vector<int16_t> Record(size_t count);
  size_t Played() const { return played_.size(); }
  size_t Recorded() const { return recorded_; }

private:
  std::vector<double> response_;
  size_t firstTap_ = 0;  // the response's leading zeros (its delay) are skipped
  std::vector<int16_t> played_;
  std::vector<int16_t> noise_;
  size_t recorded_ = 0;
};

// The room response of tests/data/sound, echo 6 dB below the far end, noise at -50 dBFS.
Room StandardRoom(const std::string& testDataDir);

}  // namespace testaudio
