#include "rtp/jitter.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ptlib/ptrace.h"

namespace {

const size_t kBaseWindowEntries = 1024;
const PInt64 kDefaultPacketMs = 20;
const PInt64 kHoldBeyondMaxMs = 1000;

}  // namespace

RTP_JitterBuffer::RTP_JitterBuffer(unsigned minDelay_, unsigned maxDelay_, unsigned unitsPerMs_)
    : minDelay(std::min(minDelay_, maxDelay_)), maxDelay(maxDelay_),
      unitsPerMs(std::max(unitsPerMs_, 1u)), packetSpan(kDefaultPacketMs * unitsPerMs) {
  target = fallTarget = double(Floor());
}

PInt64 RTP_JitterBuffer::Floor() const {
  // A buffer cannot play with less than one packet of delay, nor more than its maximum.
  PInt64 floor = std::max<PInt64>(minDelay, packetSpan);
  return std::min<PInt64>(floor, std::max<PInt64>(maxDelay, packetSpan));
}

unsigned RTP_JitterBuffer::GetTargetDelay() const {
  return unsigned(std::lround(target));
}

unsigned RTP_JitterBuffer::GetCurrentDelay() const {
  return playing && offset > base ? unsigned(offset - base) : 0;
}

void RTP_JitterBuffer::Reset() {
  frames.clear();
  Restart();
}

void RTP_JitterBuffer::Restart() {
  started = false;
  seenMask = 0;
  baseWindow.clear();
  jitter = 0;
  haveTransit = false;
  playing = false;
  havePlayed = false;
  shrunk = false;
  missedSequence = -1;
  packetSpan = kDefaultPacketMs * unitsPerMs;
  target = fallTarget = double(Floor());
}

void RTP_JitterBuffer::UpdateBase(PInt64 arrivalTick, PInt64 transit) {
  while (!baseWindow.empty() && baseWindow.back().second >= transit)
    baseWindow.pop_back();
  baseWindow.emplace_back(arrivalTick, transit);
  while (baseWindow.size() > 1 && (baseWindow.front().first < arrivalTick - BaseWindowMs ||
                                   baseWindow.size() > kBaseWindowEntries))
    baseWindow.pop_front();
  base = baseWindow.front().second;
}

void RTP_JitterBuffer::UpdateTarget(PInt64 arrivalTick) {
  double floor = double(Floor());
  double fallTo = std::clamp(JitterMultiple * jitter, floor, std::max(floor, double(maxDelay)));
  fallTarget = fallTo;
  if (target < fallTo)
    target = fallTo;
  else if (target > fallTo) {
    double elapsed = double(std::max<PInt64>(arrivalTick - lastTargetTick, 0));
    target = fallTo + (target - fallTo) * std::exp(-elapsed / TargetFallMs);
    if (target - fallTo < double(packetSpan) / 8)
      target = fallTo;  // close enough for the last shrinking step
  }
  lastTargetTick = arrivalTick;
}

void RTP_JitterBuffer::RaiseOffset(PInt64 wanted) {
  PInt64 limit = base + std::max<PInt64>(maxDelay, packetSpan);
  wanted = std::min(wanted, limit);
  if (wanted > offset)
    offset = wanted;
}

BOOL RTP_JitterBuffer::IsDuplicate(PInt64 sequence) const {
  if (sequence > highestSequence)
    return FALSE;
  PInt64 behind = highestSequence - sequence;
  if (behind < 64)
    return (seenMask >> behind) & 1;
  return std::binary_search(frames.begin(), frames.end(), sequence,
                            [](const auto& a, const auto& b) {
                              if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Entry>)
                                return a.sequence < b;
                              else
                                return a < b.sequence;
                            });
}

void RTP_JitterBuffer::MarkSeen(PInt64 sequence) {
  if (sequence > highestSequence) {
    PInt64 shift = sequence - highestSequence;
    seenMask = shift >= 64 ? 0 : seenMask << shift;
    seenMask |= 1;
    highestSequence = sequence;
  } else if (highestSequence - sequence < 64)
    seenMask |= 1ull << (highestSequence - sequence);
}

void RTP_JitterBuffer::DropFront() {
  frames.pop_front();
  ++overruns;
}

void RTP_JitterBuffer::Push(RTP_DataFrame frame, PInt64 arrivalTick) {
  ++pushed;
  WORD seq = frame.GetSequenceNumber();
  DWORD ts = frame.GetTimestamp();

  // A new source, or a jump no reordering explains, starts the stream afresh; what is held of
  // the old one cannot follow on, so it is not counted as thrown away.
  PInt64 sequence = 0, timestamp = 0;
  if (started) {
    int delta = int16_t(WORD(seq - WORD(highestSequence)));
    if (frame.GetSyncSource() != ssrc || delta > MaxSequenceJump || delta < -MaxSequenceJump) {
      frames.clear();
      Restart();
    } else {
      sequence = highestSequence + delta;
      timestamp = lastTimestamp + int32_t(DWORD(ts - DWORD(lastTimestamp)));
    }
  }
  if (!started) {
    started = true;
    ssrc = frame.GetSyncSource();
    // Numbers well clear of zero, so that reordered ones never go below it.
    sequence = (PInt64(1) << 32) + seq;
    timestamp = (PInt64(1) << 40) + ts;
    highestSequence = sequence - 1;
    lastTimestamp = timestamp;
    lastTargetTick = arrivalTick;
  }

  PInt64 arrival = arrivalTick * unitsPerMs;
  PInt64 transit = arrival - timestamp;
  if (haveTransit) {
    double d = double(transit > lastTransit ? transit - lastTransit : lastTransit - transit);
    jitter += (d - jitter) / 16;
  }
  lastTransit = transit;
  haveTransit = true;
  UpdateBase(arrivalTick, transit);

  if (IsDuplicate(sequence)) {
    ++duplicates;
    return;
  }

  // The target: 3·J at least, a jump to cover this packet, else the slow fall.
  UpdateTarget(arrivalTick);
  PInt64 excess = transit - base;
  if (double(excess) > target)
    target = std::min<double>(double(excess), double(std::max<PInt64>(maxDelay, packetSpan)));
  if (playing) {
    if (transit > offset) {
      PTRACE(4, "RTP\tJitter buffer: a packet came " << (transit - offset) / unitsPerMs
                                                     << " ms after its play time, delay "
                                                     << (offset - base) / unitsPerMs << " ms");
      RaiseOffset(transit);  // it came after its play time: the frames after it must not
    }
    if (base + PInt64(target) - offset >= packetSpan / 2)
      RaiseOffset(base + PInt64(target));
  }

  if (havePlayed && sequence <= lastPlayed) {
    MarkSeen(sequence);
    ++tooLate;
    ++latePackets;
    return;
  }
  if (sequence == missedSequence) {
    ++latePackets;
    missedSequence = -1;
  }
  if (sequence < highestSequence)
    ++outOfOrder;
  else {
    if (sequence == highestSequence + 1 && timestamp > lastTimestamp &&
        timestamp - lastTimestamp <= PInt64(kHoldBeyondMaxMs) * unitsPerMs)
      packetSpan = timestamp - lastTimestamp;
    lastTimestamp = timestamp;
  }
  MarkSeen(sequence);

  auto at = frames.end();
  while (at != frames.begin() && std::prev(at)->sequence > sequence)
    --at;
  frames.insert(at, Entry{sequence, timestamp, std::move(frame)});

  PInt64 holdLimit = PInt64(maxDelay) + kHoldBeyondMaxMs * unitsPerMs;
  while (frames.size() > MaxFrames ||
         (frames.size() > 1 && frames.back().timestamp - frames.front().timestamp > holdLimit))
    DropFront();
}

BOOL RTP_JitterBuffer::Pop(DWORD askedTimestamp, PInt64 nowTick, RTP_DataFrame& frame,
                           RTP_SpareFrames* spares) {
  PInt64 now = nowTick * unitsPerMs;

  if (!frames.empty() && !playing && now >= frames.front().timestamp + base + PInt64(target)) {
    playing = true;
    offset = now - frames.front().timestamp;
  }

  const PInt64 slack = ReaderStepMs * unitsPerMs;
  if (playing && !frames.empty()) {
    // More than the maximum over the fastest path (the fastest path got faster): back to it.
    PInt64 limit = base + std::max<PInt64>(maxDelay, packetSpan);
    if (offset > limit)
      offset = limit;

    // Behind the schedule: the frame after this one has been due for a packet and a step.
    while (frames.size() > 1 && now >= frames[1].timestamp + offset + packetSpan + slack) {
      PTRACE(4, "RTP\tJitter buffer dropped a frame behind the schedule: read "
                    << (now - frames.front().timestamp - offset) / unitsPerMs
                    << " ms after it was due, delay " << (offset - base) / unitsPerMs
                    << " ms, target " << target / unitsPerMs << " ms");
      DropFront();
    }

    // Early by a reader step at most, for the next frame in sequence: the read counts as made
    // when that frame is due. A read that got nothing there would have the sink conceal a block,
    // which puts every later read a block behind the frames, until the behind rule drops real
    // audio to catch up; a missing frame still leaves its gap to conceal.
    PInt64 at = now;
    if (havePlayed && frames.front().sequence == lastPlayed + 1) {
      const PInt64 due = frames.front().timestamp + offset;
      if (due > now && due - now <= slack)
        at = due;
    }

    // Deeper than wanted: take a frame out, now and then. Three quarters of a packet too deep
    // drops the frame due (the next one plays now). A quarter to three quarters, with the target
    // settled and long after the last drop (what is left of the start or of a fall), drops it
    // and lets the next one wait half a packet: one empty read, which the sink conceals.
    if (frames.size() > 1 && at >= frames.front().timestamp + offset &&
        frames[1].sequence == frames.front().sequence + 1 &&
        (!shrunk || nowTick - lastShrinkTick >= ShrinkPaceMs)) {
      PInt64 span = frames[1].timestamp - frames.front().timestamp;
      PInt64 excess = offset - base - PInt64(target);
      PInt64 step = 0;
      if (excess >= span * 3 / 4)
        step = span;
      else if (excess >= span / 4 && target <= fallTarget &&
               (!shrunk || nowTick - lastShrinkTick >= HalfStepPaceMs))
        step = span / 2;
      if (step > 0) {
        PTRACE(4, "RTP\tJitter buffer shrank by "
                      << step / unitsPerMs << " ms: read "
                      << (now - frames.front().timestamp - offset) / unitsPerMs
                      << " ms after the frame was due, delay " << (offset - base) / unitsPerMs
                      << " ms, target " << target / unitsPerMs << " ms");
        offset -= step;
        DropFront();
        lastShrinkTick = nowTick;
        shrunk = true;
      }
    }

    if (at >= frames.front().timestamp + offset) {
      Entry& entry = frames.front();
      if (missedSequence >= 0 && entry.sequence > missedSequence)
        missedSequence = -1;  // lost, or dropped as too late when it comes
      lastPlayed = entry.sequence;
      lastPlayedTimestamp = entry.timestamp;
      havePlayed = true;
      std::swap(frame, entry.frame);
      if (spares != nullptr)
        spares->GiveBack(std::move(entry.frame));
      frames.pop_front();
      ++played;
      return TRUE;
    }
  }

  // Nothing due. When the next frame in sequence should be playing by now, it is missing: should
  // it come after all, it came late.
  if (playing && havePlayed && missedSequence < 0 &&
      now >= lastPlayedTimestamp + packetSpan + offset + slack)
    missedSequence = lastPlayed + 1;
  ++emptyReads;
  frame.SetPayloadSize(0);
  frame.SetTimestamp(askedTimestamp);
  frame.SetMarker(FALSE);
  return FALSE;
}
