// RTP and RTCP frames: what a received datagram must be before anything reads it, and what the
// builders and setters put on the wire.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ptlib/object.h"
#include "rtp/rtcpframe.h"
#include "rtp/rtpframe.h"

namespace {

typedef std::vector<BYTE> Bytes;

RTP_DataFrame Received(const Bytes& bytes, BOOL& valid) {
  RTP_DataFrame frame(PINDEX(bytes.size()));  // a buffer at least as long as the datagram
  if (!bytes.empty())
    std::memcpy(frame.GetPointer(), bytes.data(), bytes.size());
  valid = frame.SetPacketSize(PINDEX(bytes.size()));
  return frame;
}

// A 12-byte header: version 2, the first byte's other bits as given, PT 0, SN 0x1234,
// TS 0x01020304, SSRC 0xaabbccdd.
Bytes Header(BYTE first = 0x80) {
  return {first, 0x00, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xaa, 0xbb, 0xcc, 0xdd};
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RTPDataFrame, ReceivedDatagramsAreCheckedBeforeUse) {
  const Bytes payload(20, 0x55);
  const struct {
    const char* name;
    Bytes datagram;
    bool valid;
    PINDEX header, payload, padding;
  } cases[] = {
      {"plain", Cat(Header(), payload), true, 12, 20, 0},
      {"12 bytes: header only", Header(), true, 12, 0, 0},
      {"11 bytes", Bytes{0x80, 0x00, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xaa, 0xbb, 0xcc}, false,
       0, 0, 0},
      {"empty", Bytes(), false, 0, 0, 0},
      {"version 1", Cat(Header(0x40), payload), false, 0, 0, 0},
      {"version 3", Cat(Header(0xc0), payload), false, 0, 0, 0},
      {"version 0", Cat(Header(0x00), payload), false, 0, 0, 0},
      {"two sources", Cat(Cat(Header(0x82), Bytes(8, 1)), payload), true, 20, 20, 0},
      {"15 sources past the end", Cat(Header(0x8f), Bytes(56, 1)), false, 0, 0, 0},
      {"sources fill the datagram exactly", Cat(Header(0x81), Bytes(4, 1)), true, 16, 0, 0},
      {"extension of 1 word", Cat(Cat(Header(0x90), {0xbe, 0xde, 0x00, 0x01, 1, 2, 3, 4}), payload),
       true, 20, 20, 0},
      {"extension header cut", Cat(Header(0x90), {0xbe, 0xde}), false, 0, 0, 0},
      {"extension length past the end", Cat(Cat(Header(0x90), {0xbe, 0xde, 0x00, 0x09}), payload),
       false, 0, 0, 0},
      {"padding 4", Cat(Cat(Header(0xa0), payload), {0, 0, 0, 4}), true, 12, 20, 4},
      {"padding 0", Cat(Cat(Header(0xa0), payload), {0, 0, 0, 0}), false, 0, 0, 0},
      {"padding as big as the body", Cat(Header(0xa0), {0, 0, 0, 4}), true, 12, 0, 4},
      {"padding bigger than the body", Cat(Header(0xa0), {0, 0, 0, 5}), false, 0, 0, 0},
      {"padding reaching into the header", Cat(Header(0xa0), {0xff}), false, 0, 0, 0},
      {"padding on a bare header", Header(0xa0), false, 0, 0, 0},
  };
  // Each datagram in a fresh frame, and all of them in turn in one frame that keeps its buffer
  // (as the receive thread's do): nothing of the datagram before may count.
  RTP_DataFrame reused(0);
  for (const auto& c : cases) {
    BOOL fresh;
    RTP_DataFrame first = Received(c.datagram, fresh);
    reused.SetReceived(c.datagram.data(), PINDEX(c.datagram.size()));
    const BOOL again = reused.SetPacketSize(PINDEX(c.datagram.size()));
    for (auto [frame, valid] : {std::pair{&first, fresh}, std::pair{&reused, again}}) {
      SCOPED_TRACE(frame == &first ? "fresh" : "reused");
      EXPECT_EQ(bool(valid), c.valid) << c.name;
      if (!valid || !c.valid)
        continue;
      EXPECT_EQ(frame->GetHeaderSize(), c.header) << c.name;
      EXPECT_EQ(frame->GetPayloadSize(), c.payload) << c.name;
      EXPECT_EQ(frame->GetPaddingSize(), c.padding) << c.name;
      EXPECT_EQ(frame->GetPacketSize(), PINDEX(c.datagram.size())) << c.name;
      EXPECT_EQ(frame->GetSequenceNumber(), 0x1234) << c.name;
      EXPECT_EQ(frame->GetTimestamp(), 0x01020304u) << c.name;
      EXPECT_EQ(frame->GetSyncSource(), 0xaabbccddu) << c.name;
      if (c.payload > 0) {
        EXPECT_EQ(frame->GetPayloadPtr()[0], 0x55) << c.name;
      }
    }
  }
}

TEST(RTPDataFrame, ADatagramLongerThanTheBufferIsRefused) {
  RTP_DataFrame frame(4);
  EXPECT_FALSE(frame.SetPacketSize(frame.GetSize() + 1));
  EXPECT_TRUE(frame.SetPacketSize(frame.GetSize()));
}

TEST(RTPDataFrame, HeaderFieldsGoWhereRFC3550PutsThem) {
  RTP_DataFrame frame(3);
  frame.SetMarker(TRUE);
  frame.SetPayloadType(RTP_DataFrame::PayloadTypes(101));
  frame.SetSequenceNumber(0xfedc);
  frame.SetTimestamp(0x89abcdef);
  frame.SetSyncSource(0x01234567);
  std::memcpy(frame.GetPayloadPtr(), "abc", 3);
  const Bytes expected = {0x80, 0xe5, 0xfe, 0xdc, 0x89, 0xab, 0xcd, 0xef,
                          0x01, 0x23, 0x45, 0x67, 'a',  'b',  'c'};
  ASSERT_EQ(frame.GetPacketSize(), PINDEX(expected.size()));
  EXPECT_EQ(Bytes(frame.GetPointer(), frame.GetPointer() + frame.GetPacketSize()), expected);

  frame.SetMarker(FALSE);
  EXPECT_EQ(frame.GetPayloadType(), 101);
  EXPECT_FALSE(frame.GetMarker());
}

TEST(RTPDataFrame, APayloadTypeAbove127IsRefusedAndLeavesTheField) {
  RTP_DataFrame frame(0);
  frame.SetPayloadType(RTP_DataFrame::PCMA);
  frame.SetMarker(TRUE);
  PAssertCapture asserts;
  frame.SetPayloadType(RTP_DataFrame::IllegalPayloadType);
  EXPECT_EQ(asserts.Count(), 1u);
  EXPECT_EQ(frame.GetPayloadType(), RTP_DataFrame::PCMA);
  EXPECT_TRUE(frame.GetMarker());
}

TEST(RTPDataFrame, SourcesExtensionAndPaddingMoveThePayloadAlong) {
  RTP_DataFrame frame(4);
  std::memcpy(frame.GetPayloadPtr(), "wxyz", 4);
  auto payload = [&] {
    return std::string(reinterpret_cast<const char*>(frame.GetPayloadPtr()), 4);
  };

  EXPECT_TRUE(frame.SetContribSource(0, 0x11111111));
  EXPECT_TRUE(frame.SetContribSource(1, 0x22222222));
  EXPECT_FALSE(frame.SetContribSource(3, 0x33333333));  // not next
  EXPECT_EQ(frame.GetContribSrcCount(), 2);
  EXPECT_EQ(frame.GetContribSource(1), 0x22222222u);
  EXPECT_EQ(frame.GetContribSource(2), 0u);
  EXPECT_EQ(payload(), "wxyz");

  frame.SetExtensionType(0xbede);
  EXPECT_TRUE(frame.SetExtensionSizeDWORDs(2));
  std::memset(frame.GetExtensionPtr(), 0x77, 8);
  EXPECT_EQ(frame.GetHeaderSize(), 12 + 8 + 4 + 8);
  EXPECT_EQ(frame.GetExtensionType(), 0xbede);
  EXPECT_EQ(payload(), "wxyz");

  // A source added after the extension pushes the extension along too.
  EXPECT_TRUE(frame.SetContribSource(2, 0x33333333));
  EXPECT_EQ(frame.GetExtensionType(), 0xbede);
  EXPECT_EQ(frame.GetExtensionPtr()[7], 0x77);
  EXPECT_EQ(payload(), "wxyz");

  EXPECT_TRUE(frame.SetPaddingSize(3));
  EXPECT_TRUE(frame.SetPayloadSize(6));
  EXPECT_EQ(payload(), "wxyz");
  EXPECT_EQ(frame.GetPacketSize(), frame.GetHeaderSize() + 6 + 3);
  EXPECT_EQ(frame.GetPointer()[frame.GetPacketSize() - 1], 3);

  // What was built reads back the same when received.
  Bytes wire(frame.GetPointer(), frame.GetPointer() + frame.GetPacketSize());
  BOOL valid;
  RTP_DataFrame copy = Received(wire, valid);
  ASSERT_TRUE(valid);
  EXPECT_EQ(copy.GetContribSrcCount(), 3);
  EXPECT_EQ(copy.GetExtensionSizeDWORDs(), 2);
  EXPECT_EQ(copy.GetPayloadSize(), 6);
  EXPECT_EQ(copy.GetPaddingSize(), 3);

  frame.RemoveExtension();
  EXPECT_FALSE(frame.GetExtension());
  EXPECT_EQ(frame.GetExtensionType(), -1);
  EXPECT_EQ(payload(), "wxyz");
  EXPECT_TRUE(frame.SetPaddingSize(0));
  EXPECT_FALSE(frame.GetPadding());
  EXPECT_EQ(frame.GetPacketSize(), 12 + 12 + 6);
}

TEST(RTPDataFrame, PrintsOneLine) {
  RTP_DataFrame frame(160);
  frame.SetSequenceNumber(7);
  frame.SetTimestamp(1120);
  frame.SetSyncSource(0xbeef);
  std::ostringstream text;
  text << frame;
  EXPECT_EQ(text.str(), "RTP V=2 M=0 PT=0 SN=7 TS=1120 SSRC=0x0000beef CC=0 X=0 P=0 payload=160");
}

// ---------------------------------------------------------------------------------------------
// RTCP

void Put32(Bytes& b, DWORD v) {
  b.insert(b.end(), {BYTE(v >> 24), BYTE(v >> 16), BYTE(v >> 8), BYTE(v)});
}

// A packet: common header with the length computed from the body (whole words).
Bytes Packet(BYTE first, BYTE type, const Bytes& body) {
  Bytes p = {first, type, 0, 0};
  p.insert(p.end(), body.begin(), body.end());
  size_t words = p.size() / 4 - 1;
  p[2] = BYTE(words >> 8);
  p[3] = BYTE(words);
  return p;
}

Bytes SenderReportBody(int reports) {
  Bytes b;
  Put32(b, 0x11111111);
  for (DWORD v : {0xe0000000u, 0x80000000u, 8000u, 50u, 8000u})
    Put32(b, v);
  for (int i = 0; i < reports; ++i)
    for (DWORD v : {0x22222222u, 0x01000005u, 0x10010u, 12u, 0x12345678u, 65536u})
      Put32(b, v);
  return b;
}

Bytes SdesBody(const std::string& cname) {
  Bytes b;
  Put32(b, 0x11111111);
  b.push_back(1);
  b.push_back(BYTE(cname.size()));
  b.insert(b.end(), cname.begin(), cname.end());
  do
    b.push_back(0);
  while (b.size() % 4 != 0);
  return b;
}

Bytes ByeBody(const std::string& reason) {
  Bytes b;
  Put32(b, 0x11111111);
  if (!reason.empty()) {
    b.push_back(BYTE(reason.size()));
    b.insert(b.end(), reason.begin(), reason.end());
  }
  while (b.size() % 4 != 0)
    b.push_back(0);
  return b;
}

BOOL Check(RTP_ControlFrame& frame, const Bytes& bytes) {
  frame.SetSize(PINDEX(bytes.size()));
  if (!bytes.empty())
    std::memcpy(frame.GetPointer(), bytes.data(), bytes.size());
  return frame.SetPacketSize(PINDEX(bytes.size()));
}

TEST(RTPControlFrame, CompoundsAreCheckedAsRFC3550AppendixA2) {
  const Bytes sr = Packet(0x81, 200, SenderReportBody(1));
  const Bytes rr = Packet(0x80, 201, Bytes{0x11, 0x11, 0x11, 0x11});
  const Bytes sdes = Packet(0x81, 202, SdesBody("talvox"));
  const Bytes bye = Packet(0x81, 203, ByeBody("done"));
  Bytes srPadded = Packet(0xa1, 200, Cat(SenderReportBody(1), {0, 0, 0, 4}));
  Bytes lengthPastEnd = Cat(sr, sdes);
  lengthPastEnd[3] += 1;
  Bytes sdesPadded = Packet(0xa1, 202, Cat(SdesBody("talvox"), {0, 0, 0, 4}));

  const struct {
    const char* name;
    Bytes compound;
    bool valid;
    std::vector<unsigned> types;
  } cases[] = {
      {"SR + SDES", Cat(sr, sdes), true, {200, 202}},
      {"RR + SDES + BYE", Cat(Cat(rr, sdes), bye), true, {201, 202, 203}},
      {"RR + SDES, padding on the last", Cat(rr, sdesPadded), true, {201, 202}},
      {"first is SDES", Cat(sdes, rr), false, {}},
      {"first is BYE", bye, false, {}},
      {"first is padded", Cat(srPadded, sdes), false, {}},
      {"padding not last", Cat(Cat(rr, sdesPadded), bye), false, {}},
      {"length past the end", lengthPastEnd, false, {}},
      {"a byte short of the last packet", Bytes(sdes.begin(), sdes.end() - 1), false, {}},
      {"second packet of version 1", Cat(rr, Packet(0x41, 202, SdesBody("x"))), false, {}},
      {"three bytes", Bytes{0x80, 201, 0}, false, {}},
      {"empty", Bytes(), false, {}},
      {"APP packets are walked over", Cat(rr, Packet(0x80, 204, Bytes(8, 'a'))), true, {201, 204}},
  };
  for (const auto& c : cases) {
    RTP_ControlFrame frame;
    EXPECT_EQ(bool(Check(frame, c.compound)), c.valid) << c.name;
    if (!c.valid)
      continue;
    std::vector<unsigned> types;
    while (frame.ReadNextPacket())
      types.push_back(frame.GetPayloadType());
    EXPECT_EQ(types, c.types) << c.name;
  }
}

TEST(RTPControlFrame, CountsThatDoNotFitTheirPacketAreRefused) {
  // The compound's lengths are right, but a count claims more than its packet holds.
  Bytes srShort = Packet(0x82, 200, SenderReportBody(1));  // says 2 reports, holds 1
  Bytes rrShort = Packet(0x83, 201, Bytes(28, 0));         // says 3, holds 1
  Bytes sdesShort = Cat(Packet(0x80, 201, Bytes(4, 0)), Packet(0x82, 202, SdesBody("x")));
  Bytes byeShort = Cat(Packet(0x80, 201, Bytes(4, 0)), Packet(0x83, 203, ByeBody("")));
  Bytes reasonLong = Cat(Packet(0x80, 201, Bytes(4, 0)), Packet(0x81, 203, ByeBody("ab")));
  reasonLong[reasonLong.size() - 4] = 9;  // the reason's length runs past the packet
  Bytes itemLong = Cat(Packet(0x80, 201, Bytes(4, 0)), Packet(0x81, 202, SdesBody("abc")));
  itemLong[8 + 4 + 4 + 1] = 200;

  RTP_ControlFrame frame;
  DWORD ssrc;
  RTP_ControlFrame::SenderInfo info;
  RTP_ControlFrame::ReceiverReportArray reports;
  RTP_ControlFrame::SourceDescriptionArray chunks;
  std::vector<DWORD> sources;
  PString reason;

  ASSERT_TRUE(Check(frame, srShort));
  ASSERT_TRUE(frame.ReadNextPacket());
  EXPECT_FALSE(frame.ParseSenderReport(ssrc, info, reports));
  ASSERT_TRUE(Check(frame, rrShort));
  ASSERT_TRUE(frame.ReadNextPacket());
  EXPECT_FALSE(frame.ParseReceiverReport(ssrc, reports));
  for (const Bytes* compound : {&sdesShort, &itemLong}) {
    ASSERT_TRUE(Check(frame, *compound));
    frame.ReadNextPacket();
    ASSERT_TRUE(frame.ReadNextPacket());
    EXPECT_FALSE(frame.ParseSourceDescription(chunks));
  }
  for (const Bytes* compound : {&byeShort, &reasonLong}) {
    ASSERT_TRUE(Check(frame, *compound));
    frame.ReadNextPacket();
    ASSERT_TRUE(frame.ReadNextPacket());
    EXPECT_FALSE(frame.ParseGoodbye(sources, reason));
  }
}

TEST(RTPControlFrame, BuiltCompoundsReadBackTheirValues) {
  RTP_ControlFrame::SenderInfo info{0xe1234567, 0x80000000, 123456, 500, 80000};
  RTP_ControlFrame::ReceiverReport report;
  report.ssrc = 0x5555aaaa;
  report.fractionLost = 25;
  report.totalLost = -3;  // duplicates can make it negative
  report.highestSequence = 0x1ffff;
  report.jitter = 42;
  report.lastSR = 0x45678000;
  report.delaySinceLastSR = 32768;
  RTP_ControlFrame::ReceiverReport saturated = report;
  saturated.totalLost = 0x7fffffff;

  RTP_ControlFrame built;
  built.AddSenderReport(0x01020304, info, {report, saturated});
  built.AddSourceDescription(0x01020304, "abcde");  // 5 bytes: the chunk pads to whole words
  built.AddGoodbye({0x01020304}, "bye");
  ASSERT_EQ(built.GetCompoundSize() % 4, 0);

  RTP_ControlFrame frame;
  Bytes wire(built.GetPointer(), built.GetPointer() + built.GetCompoundSize());
  ASSERT_TRUE(Check(frame, wire));

  ASSERT_TRUE(frame.ReadNextPacket());
  DWORD ssrc = 0;
  RTP_ControlFrame::SenderInfo readInfo;
  RTP_ControlFrame::ReceiverReportArray reports;
  ASSERT_TRUE(frame.ParseSenderReport(ssrc, readInfo, reports));
  EXPECT_EQ(ssrc, 0x01020304u);
  EXPECT_EQ(readInfo, info);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], report);
  EXPECT_EQ(reports[1].totalLost, 0x7fffff);

  ASSERT_TRUE(frame.ReadNextPacket());
  RTP_ControlFrame::SourceDescriptionArray chunks;
  ASSERT_TRUE(frame.ParseSourceDescription(chunks));
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].items.size(), 1u);
  EXPECT_EQ(chunks[0].items[0].type, RTP_ControlFrame::e_CNAME);
  EXPECT_EQ(chunks[0].items[0].text, "abcde");

  ASSERT_TRUE(frame.ReadNextPacket());
  std::vector<DWORD> sources;
  PString reason;
  ASSERT_TRUE(frame.ParseGoodbye(sources, reason));
  EXPECT_EQ(sources, std::vector<DWORD>{0x01020304});
  EXPECT_EQ(reason, "bye");
  EXPECT_FALSE(frame.ReadNextPacket());
}

}  // namespace
