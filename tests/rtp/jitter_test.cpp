// The jitter buffer on virtual time: one row per network condition, each driven the way a call
// reads (a frame every 20 ms, 10 ms of concealment after an empty read). The expected figures
// follow from the buffer's rule: a 20 ms packet is the floor of the delay, a jump covers a late
// packet at once, the delay shrinks by one frame at most every 500 ms, a frame behind the
// schedule is dropped.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rtp/jitter.h"
#include "rtp/support/jitter_sim.h"

namespace {

using talvox::test::Arrival;
using talvox::test::Jittered;
using talvox::test::JitterRun;
using talvox::test::RunJitter;
using talvox::test::SteadyStream;
using talvox::test::Without;

std::vector<Arrival> Cat(std::vector<Arrival> a, const std::vector<Arrival>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Range {
  long lo, hi;
};

bool In(long value, Range r) {
  return value >= r.lo && value <= r.hi;
}

TEST(RTPJitterBuffer, NetworkConditionsTable) {
  const std::vector<Arrival> steady = SteadyStream(500);

  std::vector<Arrival> reordered = steady;  // every tenth packet comes 25 ms late, after the next
  for (size_t i = 5; i < reordered.size(); i += 10)
    reordered[i].tick += 25;

  std::vector<Arrival> duplicated = steady;  // every seventh packet twice, 5 ms apart
  for (size_t i = 3; i < steady.size(); i += 7) {
    Arrival copy = steady[i];
    copy.tick += 5;
    duplicated.push_back(copy);
  }

  std::vector<Arrival> stalled = steady;  // 300 ms without packets, then all at once
  for (size_t i = 100; i < 115; ++i)
    stalled[i].tick = steady[115].tick;

  std::vector<Arrival> late = steady;  // one packet 100 ms late: after three later ones played
  late[200].tick += 100;

  const int tenMinutes = 30000;

  // clang-format off
  const struct {
    const char* name;
    unsigned minMs, maxMs;
    std::vector<Arrival> arrivals;
    long played;  // -1: not counted exactly
    Range emptyReads, overruns, tooLate, outOfOrder, delay;
    unsigned flushed = 0;  // frames of an old source left when a new one starts
  } rows[] = {
      // name, min, max, arrivals, played (-1: not exact), empty reads, overruns, too late,
      // out of order, delay range in ms; frames of an old source left uncounted.

      // The first frame waits one packet; nothing else changes.
      {"steady", 0, 200, steady, 500, {2, 2}, {0, 0}, {0, 0}, {0, 0}, {20, 20}},
      // The delay settles near 3·J (J ~ 13 ms) and the worst packets, less than 3/4 of a packet
      // more (shrinking goes by whole or half packets) plus the reader's 10 ms; at most 1% too
      // late.
      {"uniform 0-40 ms", 0, 200, Jittered(steady, 40), -1, {2, 40}, {0, 5}, {0, 5}, {25, 100}, {20, 70}},
      // The first late packet misses one read and raises the delay by 5 ms; the rest are in time.
      {"reorder", 0, 200, reordered, 500, {3, 3}, {0, 0}, {0, 0}, {50, 50}, {20, 30}},
      {"duplicates", 0, 200, duplicated, 500, {2, 2}, {0, 0}, {0, 0}, {0, 0}, {20, 20}},
      // 100 ms of empty reads for the gap, nothing dropped.
      {"5 lost", 0, 200, Without(steady, 100, 5), 495, {12, 12}, {0, 0}, {0, 0}, {0, 0}, {20, 20}},
      // 28 reads find nothing during the stall; the burst raises the delay to the 200 ms maximum,
      // the 3 frames more than a packet and a reader step behind that schedule go (the last one
      // behind plays, up to a packet and a step late), then 9 whole-packet steps bring the delay
      // back to 20 ms as the target falls.
      {"300 ms stall then burst", 0, 200, stalled, 488, {30, 30}, {12, 12}, {0, 0}, {0, 0}, {20, 240}},
      // The late packet comes after three later ones played: too late. It raises the delay to
      // 100 ms at once; the reads 10 ms apart that follow find nothing until one comes a step
      // before the next frame is due and plays it (7 empty reads), so from then on each frame
      // plays a step early; 4 whole-packet steps bring the delay back.
      {"late", 0, 200, late, 495, {11, 11}, {4, 4}, {1, 1}, {0, 0}, {10, 90}},
      // 600 ms more audio than the reader's 10 minutes: about 30 whole frames go, none too
      // late; before the first, the 5 ms the start left over go in a half step (one empty read).
      // Send times are whole milliseconds: 1 ms either way.
      {"drift +0.1% over 10 minutes", 0, 200, SteadyStream(tenMinutes, 0, 1000, 80000, 0x1234, 20, 8, 0.001),
       -1, {2, 3}, {28, 31}, {0, 0}, {0, 0}, {14, 41}},
      // 600 ms less: about 60 empty reads of 10 ms, nothing dropped. The delay may sit up to half
      // a packet below the target before it is raised, and a frame there may play a step early.
      {"drift -0.1% over 10 minutes", 0, 200, SteadyStream(tenMinutes, 0, 1000, 80000, 0x1234, 20, 8, -0.001),
       -1, {55, 70}, {0, 0}, {0, 0}, {0, 0}, {0, 41}},
      {"sequence and timestamp wrap", 0, 200, SteadyStream(1000, 0, 65000, 0xffff0000u), 1000, {2, 2}, {0, 0}, {0, 0}, {0, 0}, {20, 20}},
      // The new source starts afresh: the old one's last frame, not yet due, goes uncounted, and
      // the first new frame waits one packet.
      {"SSRC change", 0, 200, Cat(SteadyStream(100), SteadyStream(100, 2000, 7, 5, 0x9999)), 199, {4, 4}, {0, 0}, {0, 0}, {0, 0}, {20, 20}, 1},
      // A fixed 60 ms: jitter below it never makes a packet late.
      {"min = max", 60, 60, Jittered(steady, 40), 500, {6, 6}, {0, 0}, {0, 0}, {25, 100}, {60, 70}},
      // No maximum still plays with one packet of delay.
      {"max = 0", 0, 0, steady, 500, {2, 2}, {0, 0}, {0, 0}, {0, 0}, {20, 20}},
  };
  // clang-format on

  for (const auto& row : rows) {
    RTP_JitterBuffer buffer(row.minMs * 8, row.maxMs * 8, 8);
    int64_t end = row.arrivals.back().tick + 60000;
    JitterRun run = RunJitter(buffer, row.arrivals, end);
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(run.inOrder);
    if (row.played >= 0) {
      EXPECT_EQ(long(run.played.size()), row.played);
    }
    // Every packet is played, dropped as an overrun, too late, a duplicate, or never came.
    EXPECT_EQ(run.played.size() + buffer.GetOverruns() + buffer.GetTooLate() +
                  buffer.GetDuplicates() + row.flushed,
              row.arrivals.size());
    EXPECT_EQ(run.emptyReads, buffer.GetEmptyReads());
    EXPECT_TRUE(In(run.emptyReads, row.emptyReads)) << "empty reads " << run.emptyReads;
    EXPECT_TRUE(In(buffer.GetOverruns(), row.overruns)) << "overruns " << buffer.GetOverruns();
    EXPECT_TRUE(In(buffer.GetTooLate(), row.tooLate)) << "too late " << buffer.GetTooLate();
    EXPECT_TRUE(In(buffer.GetOutOfOrder(), row.outOfOrder))
        << "out of order " << buffer.GetOutOfOrder();
    EXPECT_TRUE(In(run.minDelay, row.delay) && In(run.maxDelay, row.delay))
        << "delay " << run.minDelay << ".." << run.maxDelay;
    EXPECT_LE(buffer.GetTargetDelay(), std::max(row.maxMs, 20u) * 8);
  }
}

// The reader's timing: its reads follow the sound card's 10 ms steps, so one may come a step
// before or after the next frame is due. Frames 0 to 5 arrive on time, 20 ms apart (frame 0
// plays at 20 ms, frame k is due at 20 + 20k); frame 0 is read on time, then one read at frame
// 1's due time plus `late` (negative: early). A frame goes as behind the schedule only once its
// successor has been due for a packet and a step (a read held up that long while the speaker
// ring plays on); a frame that is not there is missed (and counted late when it comes) a step
// after it was due. The next frame plays up to a step early; a missing one is not skipped.
TEST(RTPJitterBuffer, AReadAStepEarlyOrAPacketLateLosesNothing) {
  const struct {
    PInt64 late;      // ms after frame 1 was due
    bool frame1Held;  // frame 1 comes only after the read
    int played;       // frame the read gets (-1: none)
    unsigned overruns, latePackets;
  } rows[] = {
      {0, false, 1, 0, 0},   {19, false, 1, 0, 0}, {20, false, 1, 0, 0},  {29, false, 1, 0, 0},
      {30, false, 1, 0, 0},  {49, false, 1, 0, 0}, {50, false, 2, 1, 0},  {70, false, 3, 2, 0},
      {9, true, -1, 0, 0},   {10, true, -1, 0, 1}, {-10, false, 1, 0, 0}, {-11, false, -1, 0, 0},
      {-10, true, -1, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("late " + std::to_string(row.late) + (row.frame1Held ? ", frame 1 held" : ""));
    RTP_JitterBuffer buffer(0, 200 * 8, 8);
    auto push = [&](WORD k) {
      RTP_DataFrame frame(160);
      frame.SetSequenceNumber(WORD(1000 + k));
      frame.SetTimestamp(80000 + 160u * k);
      frame.SetSyncSource(0x1234);
      buffer.Push(frame, 20 * k);
    };
    for (WORD k = 0; k < 6; ++k)
      if (k != 1 || !row.frame1Held)
        push(k);
    RTP_DataFrame frame;
    ASSERT_TRUE(buffer.Pop(80000, 20, frame));
    ASSERT_EQ(frame.GetSequenceNumber(), 1000);
    const BOOL got = buffer.Pop(80160, 40 + row.late, frame);
    EXPECT_EQ(got ? int(frame.GetSequenceNumber()) - 1000 : -1, row.played);
    if (row.frame1Held)
      push(1);
    EXPECT_EQ(buffer.GetOverruns(), row.overruns);
    EXPECT_EQ(buffer.GetLatePackets(), row.latePackets);
  }
}

TEST(RTPJitterBuffer, MemoryStaysBoundedWhenNobodyReads) {
  // 20 ms packets for 10 s and no reader: at most max + 1 s of timestamps are kept.
  RTP_JitterBuffer buffer(0, 200 * 8, 8);
  for (const Arrival& a : SteadyStream(500)) {
    RTP_DataFrame frame(160);
    frame.SetSequenceNumber(a.sequence);
    frame.SetTimestamp(a.timestamp);
    frame.SetSyncSource(a.ssrc);
    buffer.Push(frame, a.tick);
  }
  EXPECT_EQ(buffer.GetSize(), (200 + 1000) / 20 + 1);
  EXPECT_EQ(buffer.GetOverruns() + unsigned(buffer.GetSize()), 500u);

  // Packets that hold no time (one timestamp for all): the frame count bounds it.
  RTP_JitterBuffer flat(0, 200 * 8, 8);
  for (int i = 0; i < 2000; ++i) {
    RTP_DataFrame frame(10);
    frame.SetSequenceNumber(WORD(i));
    flat.Push(frame, 0);
  }
  EXPECT_EQ(flat.GetSize(), RTP_JitterBuffer::MaxFrames);
}

TEST(RTPJitterBuffer, AnEmptyReadCarriesTheAskedTimestamp) {
  RTP_JitterBuffer buffer(0, 200 * 8, 8);
  RTP_DataFrame frame(160);
  frame.SetMarker(TRUE);
  EXPECT_FALSE(buffer.Pop(4242, 0, frame));
  EXPECT_EQ(frame.GetPayloadSize(), 0);
  EXPECT_EQ(frame.GetTimestamp(), 4242u);
  EXPECT_FALSE(frame.GetMarker());
}

}  // namespace
