// A loudspeaker and a microphone in the test room (codec/support/room.h) as two sound channels,
// run in step with the manual process clock, for a whole call over the room without real time.
//
// The devices share one time line that starts when the object is made: at t ms the loudspeaker
// has played up to sample 8t and the microphone recorded up to sample 8t. A write hands its
// samples to the room and returns once the clock reaches the end of what has been played; a read
// returns once the clock reaches the end of the samples it asks for. A loudspeaker not fed in
// time plays silence (counted as underrun); a microphone opened late starts at the present.
//
// Step moves the clock on, to the earliest time a device waits for, only once every open device
// is waiting: between two steps each patch thread runs until it waits on its device again, so a
// run gives the same pairing of played and recorded audio however the threads are scheduled and
// however slow they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/support/room.h"
#include "ptlib/sound.h"

namespace talvox::test {

class RoomSound {
public:
  // A loudspeaker given a lead returns from a write that long before the write's last sample is
  // heard (a player with a buffer of its own), and tells how long its last write's first sample
  // has yet to wait; without one, a write's samples have all been heard when it returns.
  explicit RoomSound(testaudio::Room room, int64_t loudspeakerLeadMs = 0);
  ~RoomSound();
  RoomSound(const RoomSound&) = delete;
  RoomSound& operator=(const RoomSound&) = delete;

  // New open channels, 8000 Hz 16-bit mono, owned by the caller (a sound-card stream deletes
  // its own); they may outlive this object.
  PSoundChannel* NewLoudspeaker();
  PSoundChannel* NewMicrophone();

  // Moves the clock on once every open device waits; false when that did not happen within the
  // limit (a thread blocked elsewhere) or no device is open.
  bool Step(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

  // One write or read: its first sample on the time line, its length, and the time (ms from the
  // start) at which it returned to its caller.
  struct Block {
    size_t start = 0;
    size_t samples = 0;
    int64_t returnedMs = 0;
  };
  std::vector<Block> Writes() const;
  std::vector<Block> Reads() const;
  // Everything the loudspeaker played, and the microphone recorded, from the start.
  std::vector<int16_t> Played() const;
  std::vector<int16_t> Recorded() const;
  size_t UnderrunSamples() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace talvox::test
