// Helpers of the sound-channel tests: WAV files of 8000 Hz 16-bit mono samples, threads that
// read or write a channel without end, and a clock moved in device steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ptlib/dsound.h"
#include "ptlib/fakesound.h"
#include "support/manual_clock.h"

namespace talvox::test {

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples,
              unsigned sampleRate = 8000, unsigned channels = 1);
// The samples of a WAV file (empty when it cannot be read).
std::vector<int16_t> ReadWav(const std::string& path);
// n samples: 0, 1, 2, ... (wrapping at 32768), so every position tells where it came from.
std::vector<int16_t> Ramp(size_t n, int16_t first = 0);
// Samples as the bytes a channel moves.
std::vector<uint8_t> Bytes(const std::vector<int16_t>& samples);
std::vector<int16_t> Samples(const uint8_t* bytes, size_t n);

// A thread that reads (Recorder) or writes (Player) blocks of `block` bytes until it has moved
// `limit` bytes, a call fails or Stop. Written blocks come from `source` (called with the block
// number), read ones are kept.
class Pump {
public:
  Pump(PSoundChannel& channel, PSoundChannel::Directions dir, size_t block, size_t limit,
       std::function<std::vector<uint8_t>(size_t)> source = {});
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  size_t Moved() const { return moved_; }
  bool Done() const { return done_; }
  bool Failed() const { return failed_; }
  size_t Calls() const { return calls_; }
  void Join();
  // Read bytes (after Join).
  const std::vector<uint8_t>& Received() const { return received_; }

private:
  void Run();

  PSoundChannel& channel_;
  PSoundChannel::Directions dir_;
  size_t block_;
  size_t limit_;
  std::function<std::vector<uint8_t>(size_t)> source_;
  std::vector<uint8_t> received_;
  std::atomic<size_t> moved_{0};
  std::atomic<size_t> calls_{0};
  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// Moves the manual clock on by ms in steps of 10 ms. After each step the fake devices are
// brought up to the present, and the step ends once every channel's caller waits for a later
// time (or its pump is done) and the watchdog has taken every notification, so that what
// happens depends on the clock alone.
struct Waiter {
  const PSoundChannelDirectSound* channel;
  const Pump* pump = nullptr;
};
void Step(ManualClock& clock, PInt64 ms, const std::vector<Waiter>& waiters);
// The same without moving the clock: waits until the channels are settled now.
void Settle(const std::vector<Waiter>& waiters);

}  // namespace talvox::test
