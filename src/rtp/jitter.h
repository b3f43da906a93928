// The receive jitter buffer: frames go in as they arrive and come out at their play-out time.
// A plain class: the session's receive thread pushes, the reader pops, under the session's lock;
// tables drive it directly with PClock ticks (milliseconds).
//
// The rule. Times are timestamp units (U per millisecond), 32-bit timestamps and 16-bit
// sequence numbers extended as they come.
//   transit    = arrival·U − timestamp of each packet
//   base       = the smallest transit of the last 2 s: the fastest path seen lately
//   J          = the RFC 3550 A.8 jitter of the transits
//   target     = the wanted delay over base, kept within [floor, max], floor = max(min, one
//                packet): it starts at floor, never stays below 3·J, jumps at once to cover a
//                packet that arrives more than target after base, and otherwise falls back to
//                max(floor, 3·J) with a time constant of 2 s (the last eighth of a packet at
//                once).
//   play-out   = the first frame plays once base + target has passed since its timestamp; that
//                fixes the offset O (play time·U = timestamp + O) for the frames after it. O rises
//                at once to cover a packet that arrives after its play time and to reach
//                base + target (when half a packet or more short of it), never above base + max;
//                the reader gets empty reads meanwhile, which the sink conceals.
//   shrinking  = when O − base is 3/4 of a packet or more above target and the next frame is
//                there, the frame due is dropped and O falls by its span (the next frame plays at
//                once): at most one drop every 500 ms. Between 1/4 and 3/4 above a settled target,
//                30 s after the last drop (what is left of the start or of a fall), the frame due
//                is dropped and O falls by half a packet: the reader gets one empty read first.
//                Both end within a quarter packet of target, less than what would raise O again.
//   behind     = a due frame whose successor has been due for a packet and one reader step
//                (10 ms, the sound card's block) is dropped (a reader that stalled for longer
//                than its speaker ring holds). The reader is paced by the device: its reads
//                wander by a step either way, and a read held up by the scheduler comes up to a
//                packet later still while the speaker ring, which holds at least two packets,
//                plays on; such a read still plays the older frame, and the reads after it catch
//                up as the ring takes them, so nothing is lost. Likewise a frame is only missed
//                (and counted late when it comes) one step after it was due, and the next frame
//                in sequence plays when a read comes up to a step before it is due.
// Every frame thrown away unplayed counts one overrun: the sink fills one frame's gap less for
// each (the reader relies on exactly this). A packet at or behind one already played is dropped
// as too late (no overrun); duplicates are dropped; reordered packets are put back in order while
// in time. At most 500 frames and max + 1 s of timestamps are held: the oldest go first
// (overruns). A new SSRC, or a sequence jump of more than 3000, starts the buffer afresh.
#pragma once

#include <deque>
#include <utility>

#include "rtp/rtpframe.h"

class RTP_JitterBuffer {
public:
  enum { MaxFrames = 500, MaxSequenceJump = 3000 };
  // The numbers of the rule above.
  static constexpr double JitterMultiple = 3.0;
  static constexpr PInt64 ShrinkPaceMs = 500;
  static constexpr PInt64 HalfStepPaceMs = 30000;
  static constexpr double TargetFallMs = 2000.0;
  static constexpr PInt64 BaseWindowMs = 2000;
  static constexpr PInt64 ReaderStepMs = 10;

  // Delays in timestamp units; unitsPerMs of at least 1. A minimum above the maximum is taken as
  // the maximum.
  RTP_JitterBuffer(unsigned minDelay, unsigned maxDelay, unsigned unitsPerMs = 8);

  // The frame is kept (moved in when the caller lets go of it).
  void Push(RTP_DataFrame frame, PInt64 arrivalTick);
  // The next frame once its play-out time has come (TRUE); otherwise the frame gets an empty
  // payload and the asked timestamp (FALSE). The buffer the frame had goes to `spares` when given.
  BOOL Pop(DWORD askedTimestamp, PInt64 nowTick, RTP_DataFrame& frame,
           RTP_SpareFrames* spares = nullptr);
  // Forgets the frames and the timing of the stream (nothing counted); the counters stay.
  void Reset();

  unsigned GetMinDelay() const { return minDelay; }
  unsigned GetMaxDelay() const { return maxDelay; }
  unsigned GetUnitsPerMs() const { return unitsPerMs; }
  PINDEX GetSize() const { return PINDEX(frames.size()); }

  // Frames thrown away unplayed.
  unsigned GetOverruns() const { return overruns; }
  // Packets that came after a later one had been played (dropped).
  unsigned GetTooLate() const { return tooLate; }
  // Packets that came after the reader had asked for them: played late or too late.
  unsigned GetLatePackets() const { return latePackets; }
  unsigned GetOutOfOrder() const { return outOfOrder; }
  unsigned GetDuplicates() const { return duplicates; }
  unsigned GetPushed() const { return pushed; }
  unsigned GetPlayed() const { return played; }
  unsigned GetEmptyReads() const { return emptyReads; }
  // The wanted delay over the fastest path, and the one the frames play with now (0 before the
  // first frame played); timestamp units.
  unsigned GetTargetDelay() const;
  unsigned GetCurrentDelay() const;
  // J of RFC 3550 A.8, timestamp units.
  double GetJitter() const { return jitter; }

private:
  struct Entry {
    PInt64 sequence;   // extended
    PInt64 timestamp;  // extended
    RTP_DataFrame frame;
  };

  void Restart();
  void UpdateBase(PInt64 arrival, PInt64 transit);
  void UpdateTarget(PInt64 arrivalTick);
  void RaiseOffset(PInt64 wanted);
  BOOL IsDuplicate(PInt64 sequence) const;
  void MarkSeen(PInt64 sequence);
  void DropFront();
  PInt64 Floor() const;

  unsigned minDelay, maxDelay, unitsPerMs;
  std::deque<Entry> frames;  // ordered by sequence

  // The stream.
  bool started = false;
  DWORD ssrc = 0;
  PInt64 highestSequence = 0;
  unsigned long long seenMask = 0;  // bit i: highestSequence − i was received
  PInt64 lastTimestamp = 0;         // of the highest sequence: reference for extending
  PInt64 packetSpan;                // timestamp units between consecutive packets

  // Timing.
  std::deque<std::pair<PInt64, PInt64>> baseWindow;  // (arrival tick, transit), rising transits
  PInt64 base = 0;
  double jitter = 0;
  PInt64 lastTransit = 0;
  bool haveTransit = false;
  double target = 0;
  double fallTarget = 0;  // what the target falls back to: max(floor, 3·J)
  PInt64 lastTargetTick = 0;
  bool playing = false;
  PInt64 offset = 0;
  PInt64 lastPlayed = 0;  // sequence
  PInt64 lastPlayedTimestamp = 0;
  bool havePlayed = false;
  PInt64 lastShrinkTick = 0;
  bool shrunk = false;
  PInt64 missedSequence = -1;  // asked for while due but not there

  unsigned overruns = 0, tooLate = 0, latePackets = 0, outOfOrder = 0, duplicates = 0;
  unsigned pushed = 0, played = 0, emptyReads = 0;
};
