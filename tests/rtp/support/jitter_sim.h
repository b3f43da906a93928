// Drives an RTP_JitterBuffer the way a call does, on virtual milliseconds: packets arrive at
// their ticks, and the reader asks as the sound-card sink does, one frame's duration after a
// frame and 10 ms after an empty read (the sink plays 10 ms of concealment for it).
#pragma once

#include <cstdint>
#include <vector>

#include "rtp/jitter.h"

namespace talvox::test {

struct Arrival {
  int64_t tick;      // when it arrives
  int64_t sentTick;  // when it was sent (the delay of a played frame is counted from there)
  WORD sequence;
  DWORD timestamp;
  DWORD ssrc;
};

struct JitterRun {
  std::vector<Arrival> played;  // in the order the reader got them
  std::vector<int64_t> delays;  // per played frame: play tick - sent tick
  unsigned emptyReads = 0;
  bool inOrder = true;  // each source's frames came out in rising sequence
  int64_t minDelay = 0, maxDelay = 0;
  double meanDelay = 0;
};

// Runs from the first arrival until endTick; arrivals of one tick go in before the reader asks.
JitterRun RunJitter(RTP_JitterBuffer& buffer, std::vector<Arrival> arrivals, int64_t endTick,
                    int64_t frameMs = 20);

// A packet stream: one packet every frameMs of the sender's clock (which runs `drift` faster
// than the receiver's: 0.001 is 0.1%), timestamps advancing frameMs * unitsPerMs.
std::vector<Arrival> SteadyStream(int count, int64_t startTick = 0, WORD firstSequence = 1000,
                                  DWORD firstTimestamp = 80000, DWORD ssrc = 0x1234,
                                  int64_t frameMs = 20, unsigned unitsPerMs = 8, double drift = 0);

// The stream with a jitter of 0 to limit ms from a fixed sequence on every packet but the first
// (so that the fastest path is known from the start).
std::vector<Arrival> Jittered(std::vector<Arrival> stream, unsigned limit);
// The stream without `count` packets from `from` on.
std::vector<Arrival> Without(std::vector<Arrival> stream, size_t from, size_t count);

}  // namespace talvox::test
