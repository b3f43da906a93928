// RFC 2833 telephone events: what the transmit filter puts on the wire for queued tones, and
// what the receive filter takes out of the incoming stream and reports, on the manual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/rfc2833.h"
#include "codec/support/pcmframe.h"
#include "codec/support/rfc2833wire.h"
#include "support/manual_clock.h"
#include "support/trace_capture.h"

namespace {

using talvox::test::ManualClock;
using talvox::test::TraceCapture;
using testaudio::Rfc2833Wire;
using testaudio::SentPacket;

// Drives an OpalRFC2833Proto handler in both directions and checks exact packets and reports. The
// send tests queue tones with SendTone, pull frames through Rfc2833Wire, and walk the captured
// packets with ExpectTone and AudioRun, which use a running index to split them into events and
// audio. The receive tests build event packets by hand, push them through the receive handler, and
// read what it reported back from Reports. Time moves only when a test pulls frames or advances
// the manual clock, so timeouts can be checked to the millisecond. Both fixtures set the payload
// type first, because a handler without one neither sends nor recognises events.
constexpr auto kEventType = RTP_DataFrame::PayloadTypes(101);

// Collects the handler's reports.
class Reports : public PObject {
  PCLASSINFO(Reports, PObject);

public:
  PNotifier Notifier() { return PCREATE_NOTIFIER(OnReport); }
  struct Report {
    char tone;
    unsigned duration, timestamp;
  };
  // Returns a copy made under the lock, so a caller can walk the result while further reports are
  // appended.
  std::vector<Report> Get() {
    PWaitAndSignal lock(mutex);
    return reports;
  }
  // Tells ends from starts by duration alone: a start is reported with duration 0. An end of
  // duration 0 would therefore not be counted.
  size_t Ends() {
    size_t n = 0;
    for (const Report& r : Get())
      n += r.duration != 0 ? 1 : 0;
    return n;
  }

private:
  PDECLARE_NOTIFIER(OpalRFC2833Info, Reports, OnReport) {
    static_cast<void>(extra);
    PWaitAndSignal lock(mutex);
    reports.push_back({note.GetTone(), note.GetDuration(), note.GetTimestamp()});
  }
  PCriticalSection mutex;
  std::vector<Report> reports;
};

// Checks one tone on the wire from packets[first]: the start packet, continuations every 20 ms,
// then three end packets. Returns the index after the last end packet.
size_t ExpectTone(const std::vector<SentPacket>& packets, size_t first, BYTE code,
                  int continuations) {
  // at() throws when the capture is too short, so a missing packet fails the test instead of
  // reading past the vector.
  const SentPacket& start = packets.at(first);
  EXPECT_TRUE(start.event && start.marker) << "start of event " << int(code) << " at " << first;
  EXPECT_EQ(start.code, code);
  // The low six bits are the volume, here 10, and the top bit marks the end of the event: 0x0A
  // while the tone lasts, 0x8A in the end packets.
  EXPECT_EQ(start.flags, 0x0A);
  EXPECT_EQ(start.duration, 0u);
  EXPECT_EQ(start.frame.GetPayloadType(), kEventType);
  size_t i = first + 1;
  for (int c = 1; c <= continuations; ++c, ++i) {
    const SentPacket& p = packets.at(i);
    EXPECT_TRUE(p.event && !p.marker) << i;
    EXPECT_EQ(p.flags, 0x0A) << i;
    // Duration is in timestamp units, 160 for each 20 ms at 8 kHz, and counts from the start of
    // the event. The third continuation therefore carries 480.
    EXPECT_EQ(p.duration, unsigned(160 * c)) << i;
    // The timestamp stays at the event's start while the duration grows; a receiver uses it to
    // recognise packets of the same event.
    EXPECT_EQ(p.timestamp, start.timestamp) << i;
  }
  // One step past the last continuation: with 5 continuations, 160 * 6 = 960 units, which is 120
  // ms. The three end packets all carry this same value.
  const unsigned final = unsigned(160 * (continuations + 1));
  for (int e = 0; e < 3; ++e, ++i) {
    const SentPacket& p = packets.at(i);
    EXPECT_TRUE(p.event && !p.marker) << i;
    EXPECT_EQ(p.code, code) << i;
    EXPECT_EQ(p.flags, 0x8A) << "end packet " << e << " at " << i;
    EXPECT_EQ(p.duration, final) << i;
    EXPECT_EQ(p.timestamp, start.timestamp) << i;
  }
  return i;
}

// Counts the packets from the given index up to the next event or the end of the capture. It gives
// 0 when that index already holds an event or lies past the end.
size_t AudioRun(const std::vector<SentPacket>& packets, size_t from) {
  size_t n = 0;
  while (from + n < packets.size() && !packets[from + n].event)
    ++n;
  return n;
}

class RFC2833Send : public ::testing::Test {
protected:
  // The empty notifier is enough here, since the send tests look only at packets and traces.
  RFC2833Send() : handler(PNotifier()) { handler.SetPayloadType(kEventType); }
  ManualClock clock;
  OpalRFC2833Proto handler;
};

// Three tones asked for at once: each 120 ms of events, three end packets, then 120 ms of audio
// (the next start comes six frames after the last end packet), and idle at the end.
TEST_F(RFC2833Send, QueuedTonesFollowOneAnotherWithAPause) {
  TraceCapture trace(3);
  ASSERT_TRUE(handler.SendTone('1', 120));
  ASSERT_TRUE(handler.SendTone('2', 120));
  ASSERT_TRUE(handler.SendTone('3', 120));
  // The first tone starts at once and only the other two have to wait, hence two traces for three
  // calls.
  EXPECT_EQ(trace.Count("RFC2833\tAdded DTMF char to pending list for trasmitting '*'"), 2u);

  Rfc2833Wire wire(handler, clock, 0);  // the first tone starts on timestamp 0
  std::vector<SentPacket> packets = wire.Next(50);
  size_t at = 0;
  for (BYTE code : {1, 2, 3}) {
    // Only the first tone may start without audio before it. Five audio packets between events put
    // the next start six frames after the last end packet.
    ASSERT_EQ(AudioRun(packets, at), at == 0 ? 0u : 5u) << "before event " << int(code);
    at += AudioRun(packets, at);
    at = ExpectTone(packets, at, code, 5);
  }
  EXPECT_EQ(AudioRun(packets, at), packets.size() - at) << "idle once the queue is empty";
  // A tone takes 1 start, 5 continuations and 3 end packets, so the first fills 0 to 8, audio
  // fills 9 to 13, and the second starts at 14.
  EXPECT_EQ(packets[14].timestamp, 14u * 160) << "each tone its own start timestamp";
  EXPECT_FALSE(trace.Contains("Attempt to"));
  EXPECT_FALSE(trace.Contains("'1'") || trace.Contains("'2'")) << "digits never traced";
}

TEST_F(RFC2833Send, RefusedTones) {
  struct Row {
    const char* why;
    char tone;
    const char* events;  // the set the peer accepts
    RTP_DataFrame::PayloadTypes type;
    const char* trace;
  } rows[] = {
      {"lower-case letter", 'a', "0-16", kEventType, "RFC2833\tInvalid tone character."},
      {"no tone at all", 'x', "0-16", kEventType, "RFC2833\tInvalid tone character."},
      {"payload type not set", '5', "0-16", RTP_DataFrame::IllegalPayloadType,
       "RFC2833\tNo payload type for telephone events"},
      {"flash outside the offered 0-15", '!', nullptr, kEventType,
       "RFC2833\tEvent 16 not accepted"},
      {"key outside the peer's 0-9", '#', "0-9", kEventType, "RFC2833\tEvent 11 not accepted"},
  };
  for (const Row& row : rows) {
    // A fresh handler for each row keeps one row's event set and payload type from deciding the
    // next row's result.
    OpalRFC2833Proto refusing{PNotifier()};
    refusing.SetPayloadType(row.type);
    // A null set leaves the handler's default in force, which is how the flash row shows that
    // event 16 is not accepted unless the peer asks for it.
    if (row.events != nullptr) {
      ASSERT_TRUE(refusing.SetTxEvents(row.events));
    }
    TraceCapture trace(3);
    EXPECT_FALSE(refusing.SendTone(row.tone, 120)) << row.why;
    EXPECT_TRUE(trace.Contains(row.trace)) << row.why << ": " << trace.Text();
    Rfc2833Wire wire(refusing, clock, 1000);
    // A refused tone must leave nothing queued either, so the frames that follow stay plain audio.
    for (const SentPacket& p : wire.Next(3))
      EXPECT_FALSE(p.event) << row.why;
  }
}

TEST_F(RFC2833Send, FlashIsEventSixteenWhenThePeerTakesIt) {
  ASSERT_TRUE(handler.SetTxEvents("0-15,16"));
  ASSERT_TRUE(handler.SendTone('!', 60));
  Rfc2833Wire wire(handler, clock, 555);
  std::vector<SentPacket> packets = wire.Next(8);
  // 60 ms is 480 units: a start, continuations at 160 and 320, then three ends at 480, six of the
  // eight packets captured.
  ExpectTone(packets, 0, 16, 2);
}

TEST_F(RFC2833Send, EventSetsAsTheFmtpLineWritesThem) {
  for (const char* valid : {"0-15", "0-11,16", "0-15,16,32-63", "5", "0-255"})
    EXPECT_TRUE(handler.SetTxEvents(valid)) << valid;
  // Narrows the set after the wide ones above, so the last two checks can tell whether a refused
  // text changed it: '9' is inside, '*' is event 10 and outside.
  ASSERT_TRUE(handler.SetTxEvents("0-9"));
  for (const char* invalid : {"", "0-", "-5", "a-b", "0-15,", "9-3", "0-256", "1 2", "0--15"})
    EXPECT_FALSE(handler.SetTxEvents(invalid)) << invalid;
  EXPECT_TRUE(handler.SendTone('9', 60)) << "the set stays after a refused text";
  EXPECT_FALSE(handler.SendTone('*', 60));
}

// The tone's timer runs out before the microphone sends a frame: the tone still ends on the wire,
// three end packets of duration 0.
TEST_F(RFC2833Send, ATimerThatRanOutBeforeAnyFrame) {
  ASSERT_TRUE(handler.SendTone('7', 120));
  // 200 ms is beyond the 120 ms tone, and no frame has been pulled yet, so no start packet has
  // gone out.
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(200)));
  Rfc2833Wire wire(handler, clock, 8000);
  std::vector<SentPacket> packets = wire.Next(10);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(packets[size_t(i)].event);
    EXPECT_EQ(packets[size_t(i)].code, 7);
    EXPECT_EQ(packets[size_t(i)].flags, 0x8A);
    EXPECT_EQ(packets[size_t(i)].duration, 0u);
  }
  EXPECT_EQ(AudioRun(packets, 3), 7u);
}

// A tone of no length is sent with the default 120 ms rather than for ever.
TEST_F(RFC2833Send, ADurationOfZeroIsTheDefault) {
  ASSERT_TRUE(handler.SendTone('4', 0));
  Rfc2833Wire wire(handler, clock, 320);
  std::vector<SentPacket> packets = wire.Next(20);
  const size_t end = ExpectTone(packets, 0, 4, 5);
  EXPECT_EQ(AudioRun(packets, end), packets.size() - end);
}

// ---- receiving

class RFC2833Receive : public ::testing::Test {
protected:
  // The notifier is taken from reports, so reports must stay declared before handler: members are
  // built in that order and destroyed in reverse.
  RFC2833Receive() : handler(reports.Notifier()) { handler.SetPayloadType(kEventType); }

  // An event packet; returns whether the chain went on (the frame reached the decoder).
  BOOL Receive(BYTE code, bool end, unsigned duration, DWORD timestamp, PINDEX size = 4,
               RTP_DataFrame::PayloadTypes type = kEventType) {
    RTP_DataFrame frame(size);
    // The duration goes high byte first: 480 is 0x01E0, sent as 0x01 then 0xE0.
    BYTE bytes[4] = {code, BYTE((end ? 0x80 : 0) | 10), BYTE(duration >> 8), BYTE(duration)};
    // The copy is cut to the payload size, which lets a test send an event that is too short
    // without writing past the frame.
    std::copy(bytes, bytes + std::min<PINDEX>(size, 4), frame.GetPayloadPtr());
    frame.SetPayloadType(type);
    frame.SetTimestamp(timestamp);
    frame.SetSequenceNumber(sequence++);
    return testaudio::RunFilter(handler.GetReceiveHandler(), frame);
  }

  ManualClock clock;
  Reports reports;
  OpalRFC2833Proto handler;
  WORD sequence = 100;
};

TEST_F(RFC2833Receive, OneStartAndOneEndPerEventRepeatsDropped) {
  TraceCapture trace(3);
  int reachedDecoder = 0;
  reachedDecoder += Receive(5, false, 0, 4000);
  reachedDecoder += Receive(5, false, 160, 4000);
  reachedDecoder += Receive(5, false, 320, 4000);
  reachedDecoder += Receive(5, true, 480, 4000);
  reachedDecoder += Receive(5, true, 480, 4000);
  reachedDecoder += Receive(5, true, 480, 4000);
  EXPECT_EQ(reachedDecoder, 0);
  const auto got = reports.Get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].tone, '5');
  EXPECT_EQ(got[0].duration, 0u);
  EXPECT_EQ(got[1].tone, '5');
  EXPECT_EQ(got[1].duration, 480u);
  EXPECT_EQ(got[1].timestamp, 4000u);
  // Of the six packets, the start and the first end are reported, the two continuations pass
  // silently, and the two repeated ends are the duplicates counted here.
  EXPECT_EQ(trace.Count("RFC2833\tIgnoring duplicate packet. Timestamp=4000"), 2u);
  EXPECT_EQ(trace.Count("RFC2833\tReceived start tone=*. Timestamp=4000 seqnum=100"), 1u);
  EXPECT_FALSE(trace.Contains("tone=5"));
  // The repeats restarted the timer; its end finds the event complete.
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(200)));
  EXPECT_EQ(reports.Get().size(), 2u);
}

TEST_F(RFC2833Receive, AStartThenNothingEndsAfter150ms) {
  TraceCapture trace(3);
  Receive(11, false, 0, 9000);
  Receive(11, false, 320, 9000);
  // The clock has not moved since the second packet, so 149 ms and then 1 ms more test the limit
  // from both sides.
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(149)));
  EXPECT_EQ(reports.Ends(), 0u);
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(1)));
  ASSERT_EQ(reports.Ends(), 1u);
  EXPECT_EQ(reports.Get().back().tone, '#');
  EXPECT_EQ(reports.Get().back().duration, 320u) << "the last duration received";
  EXPECT_TRUE(trace.Contains("RFC2833\tTimeout tone=* duration=320"));
}

// Zero is a valid timestamp, so it must not be mistaken for having no event in progress.
TEST_F(RFC2833Receive, AnEventAtTimestampZeroIsReported) {
  EXPECT_FALSE(Receive(0, false, 0, 0));
  EXPECT_FALSE(Receive(0, true, 800, 0));
  ASSERT_EQ(reports.Get().size(), 2u);
  EXPECT_EQ(reports.Get()[1].tone, '0');
  EXPECT_EQ(reports.Get()[1].duration, 800u);
}

TEST_F(RFC2833Receive, WhatPassesToTheDecoder) {
  struct Row {
    const char* what;
    BYTE code;
    PINDEX size;
    RTP_DataFrame::PayloadTypes type;
    const char* trace;
  } rows[] = {
      {"3-byte payload", 1, 3, kEventType, "RFC2833\tIgnoring packet, too small."},
      {"event 17", 17, 4, kEventType, "RFC2833\tIgnoring packet, unsupported event."},
      {"another payload type", 1, 4, RTP_DataFrame::PCMU, nullptr},
  };
  for (const Row& row : rows) {
    TraceCapture trace(2);
    // The true result means the frame went on along the chain; a recognised event returns false
    // and stops there.
    EXPECT_TRUE(Receive(row.code, true, 160, 7000, row.size, row.type)) << row.what;
    if (row.trace != nullptr) {
      EXPECT_TRUE(trace.Contains(row.trace)) << row.what;
    }
  }
  EXPECT_TRUE(reports.Get().empty());

  // This handler reports to the same collector as the fixture's, so the final check covers both.
  OpalRFC2833Proto unset(reports.Notifier());
  RTP_DataFrame frame(4);
  frame.SetPayloadType(RTP_DataFrame::PCMU);  // 0: what 128 would look like in 7 bits
  EXPECT_TRUE(testaudio::RunFilter(unset.GetReceiveHandler(), frame));
  EXPECT_TRUE(reports.Get().empty()) << "with the type unset nothing is taken for an event";
}

}  // namespace
