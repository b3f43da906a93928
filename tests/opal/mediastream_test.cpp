// Media streams: data sizes and timestamp steps per format, the sound-card sink's gap fill and
// payload-type check, reading and writing a channel, misuse, and the RTP sink's drift
// correction against a manual clock.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "opal/mediafmts.h"
#include "opal/mediastrm.h"
#include "opal/patch.h"
#include "opal/support/media_fixtures.h"
#include "support/manual_clock.h"
#include "support/trace_capture.h"

namespace {

// Formats no transcoder touches are built on first use.
const OpalMediaFormat& kWideband = GetOpalL16_MONO_16KHZ();

using talvox::test::ManualClock;
using talvox::test::TestMediaStream;
using talvox::test::TestRtpSession;
using talvox::test::TestSoundChannel;
using talvox::test::TraceCapture;

// ---- sizes and steps

TEST(MediaStreamSizes, DefaultDataSizePerFormat) {
  const struct {
    const char* format;
    PINDEX size;
  } rows[] = {{"PCM-16", 800}, {"G.711-uLaw-64k", 400}, {"G.729", 50},
              {"G.723.1", 48}, {"GSM-06.10", 99},       {"Linear-16-Mono-16kHz", 16}};
  for (const auto& row : rows) {
    TestMediaStream stream(OpalMediaFormat(row.format), TRUE);
    EXPECT_EQ(stream.GetDataSize(), row.size) << row.format;
  }
}

TEST(MediaStreamSizes, TimestampStep) {
  // A format whose frame holds fewer bytes than it has 10 ms periods (2 bytes, 30 ms).
  static const OpalAudioFormat tiny("Test-Tiny-30ms", RTP_DataFrame::DynamicBase, "tiny", 2, 240, 1,
                                    1);
  const struct {
    const char* format;
    PINDEX bytes;
    DWORD step;
  } rows[] = {
      {"PCM-16", 160, 80},          {"PCM-16", 161, 88},
      {"G.711-uLaw-64k", 160, 160}, {"G.723.1", 24, 240},
      {"G.723.1", 48, 480},         {"G.729", 20, 160},
      {"Test-Tiny-30ms", 3, 480},   {"Linear-16-Mono-16kHz", 320, 80},
  };
  for (const auto& row : rows)
    EXPECT_EQ(OpalMediaStream::TimestampStep(OpalMediaFormat(row.format), row.bytes), row.step)
        << row.format << " " << row.bytes;
}

TEST(MediaStreamSizes, SetDataSize) {
  auto* session = new TestRtpSession(1);
  session->safeAutoDelete = TRUE;
  PSafePtr<RTP_Session> hold(session);
  const OpalMediaFormat g711("G.711-uLaw-64k");
  TestMediaStream plain(g711, FALSE);
  OpalRTPMediaStream source(g711, TRUE, *session, 0, 0);
  OpalRTPMediaStream sink(g711, FALSE, *session, 0, 0);
  for (OpalMediaStream* stream :
       {static_cast<OpalMediaStream*>(&plain), static_cast<OpalMediaStream*>(&source),
        static_cast<OpalMediaStream*>(&sink)}) {
    EXPECT_FALSE(stream->SetDataSize(0));
    EXPECT_FALSE(stream->SetDataSize(-1));
  }
  EXPECT_TRUE(source.SetDataSize(100));
  EXPECT_EQ(source.GetDataSize(), 1444);
  EXPECT_TRUE(sink.SetDataSize(2000));
  EXPECT_EQ(sink.GetDataSize(), 1444);
  EXPECT_TRUE(sink.SetDataSize(500));
  EXPECT_EQ(sink.GetDataSize(), 500);
}

// ---- the sound-card sink

// A PCM-16 sink on a recording channel, written the way the patch writes it.
class SoundSink : public ::testing::Test {
protected:
  void Make(const char* format, TestSoundChannel* device = nullptr) {
    channel = device != nullptr ? device : new TestSoundChannel(false);
    stream = new OpalAudioMediaStream(OpalMediaFormat(format), 1, FALSE, 2, channel);
    stream->safeAutoDelete = TRUE;
    streamRef = stream;
    channelRef = channel;
    ASSERT_TRUE(stream->Open());
  }
  void TearDown() override {
    if (stream != nullptr)
      stream->Close();
  }

  // A packet of `samples` samples of a steady tone.
  static RTP_DataFrame Packet(DWORD timestamp, size_t samples,
                              RTP_DataFrame::PayloadTypes type = RTP_DataFrame::MaxPayloadType) {
    std::vector<int16_t> pcm(samples);
    for (size_t i = 0; i < samples; ++i)
      pcm[i] = int16_t((i % 40 < 20) ? 3000 : -3000);
    RTP_DataFrame frame(PINDEX(samples * 2));
    std::memcpy(frame.GetPayloadPtr(), pcm.data(), samples * 2);
    frame.SetTimestamp(timestamp);
    frame.SetPayloadType(type);
    return frame;
  }
  bool Write(DWORD timestamp, size_t samples = 160) {
    RTP_DataFrame frame = Packet(timestamp, samples);
    return stream->WritePacket(frame) != FALSE;
  }

  TestSoundChannel* channel = nullptr;
  OpalRawMediaStream* stream = nullptr;
  PSafePtr<OpalRawMediaStream> streamRef;
  PSafePtr<TestSoundChannel> channelRef;
};

TEST_F(SoundSink, ALostPacketIsPlayedAsTwoConcealedBlocks) {
  TraceCapture trace(6);
  Make("PCM-16");
  ASSERT_TRUE(Write(0));
  ASSERT_TRUE(Write(160));
  ASSERT_TRUE(Write(480));
  EXPECT_EQ(channel->WriteSizes(), (std::vector<PINDEX>{320, 320, 160, 160, 320}));
  std::vector<int16_t> played = channel->Played();
  ASSERT_EQ(played.size(), 640u);
  for (int block = 0; block < 2; ++block) {
    long energy = 0;
    for (int i = 0; i < 80; ++i)
      energy += std::abs(played[size_t(320 + block * 80 + i)]);
    EXPECT_GT(energy, 80 * 500) << "concealed block " << block << " is (near) silent";
  }
  EXPECT_TRUE(trace.Contains("RTP timestamp (480) is bigger than expected (320)"));
  EXPECT_EQ(stream->GetTimestamp(), 640u);
}

TEST_F(SoundSink, GapsThatAreNotFilled) {
  const struct {
    const char* name;
    std::vector<DWORD> timestamps;
  } rows[] = {
      {"a jump of 8000 units", {0, 160, 8320}},
      {"a jump of more", {0, 160, 20000}},
      {"backwards", {1000, 1160, 500}},
      {"before the first packet", {480}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Make("PCM-16");
    for (DWORD ts : row.timestamps)
      ASSERT_TRUE(Write(ts));
    EXPECT_EQ(channel->WriteSizes(), std::vector<PINDEX>(row.timestamps.size(), 320));
    stream->Close();
  }
  stream = nullptr;
}

// Filling up to a timestamp just below the 32-bit wrap steps past it.
TEST_F(SoundSink, AGapJustBelowTheWrapIsFilledOnce) {
  Make("PCM-16");
  ASSERT_TRUE(Write(0xFFFFFD00));
  ASSERT_TRUE(Write(0xFFFFFFF0));         // 592 units after the first packet's end
  std::vector<PINDEX> expected(10, 160);  // eight 10 ms blocks of 80 units cover the 592
  expected.front() = expected.back() = 320;
  EXPECT_EQ(channel->WriteSizes(), expected);
}

// An overrun of the source's jitter buffer explains one gap (a packet's span), not the next.
TEST_F(SoundSink, AJitterBufferOverrunIsNotFilledTwice) {
  TraceCapture trace(6);
  Make("PCM-16");
  auto* session = new TestRtpSession(1);
  session->safeAutoDelete = TRUE;
  PSafePtr<TestRtpSession> sessionRef(session);
  auto* rtp = new OpalRTPMediaStream(OpalMediaFormat("G.711-uLaw-64k"), TRUE, *session, 0, 0);
  rtp->safeAutoDelete = TRUE;
  PSafePtr<OpalMediaStream> source(rtp);
  ASSERT_TRUE(source->Open());
  auto* patch = new OpalMediaPatch(*source);
  patch->safeAutoDelete = TRUE;
  PSafePtr<OpalMediaPatch> patchRef(patch);
  ASSERT_TRUE(patch->AddSink(stream));

  ASSERT_TRUE(Write(0));
  ASSERT_TRUE(Write(160));
  session->SetOverruns(1);
  ASSERT_TRUE(Write(480));  // explained by the overrun
  ASSERT_TRUE(Write(800));  // a loss
  EXPECT_EQ(channel->WriteSizes(), (std::vector<PINDEX>{320, 320, 320, 160, 160, 320}));
  EXPECT_EQ(trace.Count("Because it was caused by buffer overrun."), 1u);
  source->Close();
}

TEST_F(SoundSink, AtSixteenKilohertzGapsAreZerosAndNothingIsConcealed) {
  Make("Linear-16-Mono-16kHz");
  ASSERT_TRUE(Write(0, 320));
  ASSERT_TRUE(Write(160, 320));
  ASSERT_TRUE(Write(480, 320));
  EXPECT_EQ(channel->WriteSizes(), (std::vector<PINDEX>{640, 640, 320, 320, 640}));
  std::vector<int16_t> played = channel->Played();
  RTP_DataFrame original = Packet(0, 320);
  EXPECT_EQ(0, std::memcmp(played.data(), original.GetPayloadPtr(), 640));  // unchanged
  for (size_t i = 640; i < 960; ++i)
    ASSERT_EQ(played[i], 0) << i;
}

// Nine frames of a foreign type are dropped (each played as one silence block), the tenth is
// taken, and one matching frame starts the count again.
TEST_F(SoundSink, MismatchedPayloadTypes) {
  TraceCapture trace(2);
  Make("G.711-uLaw-64k");
  DWORD ts = 0;
  auto send = [&](RTP_DataFrame::PayloadTypes type) {
    RTP_DataFrame frame = Packet(ts, 160, type);  // 320 bytes; a silence block is 160
    ASSERT_TRUE(stream->WritePacket(frame));
    ts = stream->GetTimestamp();
  };
  for (int i = 0; i < 10; ++i)
    send(RTP_DataFrame::PCMA);
  send(RTP_DataFrame::PCMA);
  send(RTP_DataFrame::PCMU);
  send(RTP_DataFrame::PCMA);

  std::vector<PINDEX> expected(9, 160);
  expected.insert(expected.end(), {320, 320, 320, 160});
  EXPECT_EQ(channel->WriteSizes(), expected);
  EXPECT_EQ(trace.Count("ignoring packet."), 10u);
  EXPECT_EQ(trace.Count("ignoring payload type from now on."), 1u);
  EXPECT_EQ(trace.Count("Payload type matched again 0"), 1u);
}

TEST_F(SoundSink, PausedStreamPlaysSilence) {
  Make("PCM-16");
  stream->SetPaused(TRUE);
  ASSERT_TRUE(Write(0));
  EXPECT_EQ(channel->WriteSizes(), (std::vector<PINDEX>{160}));
}

// Device faults: a channel that takes nothing, or refuses, fails the write instead of looping.
TEST_F(SoundSink, WriteFaultsFailTheWrite) {
  for (auto fault : {TestSoundChannel::WriteFails, TestSoundChannel::WritesNothing}) {
    Make("PCM-16");
    channel->SetFault(fault);
    EXPECT_FALSE(Write(0));
    stream->Close();
  }
  stream = nullptr;
}

// ---- reading a channel

TEST(RawSource, ReadsTheWholeBufferAndMeasuresTheLevel) {
  auto* channel = new TestSoundChannel(false);
  PSafePtr<TestSoundChannel> device(channel);
  channel->SetReadPiece(70);  // the device hands out short pieces
  channel->SetRecording(std::vector<int16_t>(400, -1000));
  OpalAudioMediaStream stream(OpalMediaFormat("PCM-16"), 1, TRUE, 2, channel);
  ASSERT_TRUE(stream.Open());
  EXPECT_EQ(stream.GetAverageSignalLevel(), UINT_MAX);

  RTP_DataFrame frame(0);
  ASSERT_TRUE(stream.ReadPacket(frame));
  EXPECT_EQ(frame.GetPayloadSize(), 800);
  EXPECT_EQ(frame.GetTimestamp(), 0u);
  EXPECT_TRUE(frame.GetMarker());
  EXPECT_EQ(stream.GetTimestamp(), 400u);
  EXPECT_EQ(stream.GetAverageSignalLevel(), 1000u);

  // The last average counts as one sample of the next.
  channel->SetRecording(std::vector<int16_t>(400, 2001));
  ASSERT_TRUE(stream.ReadPacket(frame));
  EXPECT_FALSE(frame.GetMarker());
  EXPECT_EQ(stream.GetAverageSignalLevel(), (1000u + 400u * 2001u) / 401u);
  stream.Close();
}

// A read that succeeds with no bytes would be asked again for ever, holding the channel lock.
TEST(RawSource, ReadFaultsFailTheRead) {
  for (auto fault : {TestSoundChannel::ReadFails, TestSoundChannel::ReadsNothing}) {
    auto* channel = new TestSoundChannel(false);
    PSafePtr<TestSoundChannel> device(channel);
    channel->SetFault(fault);
    OpalAudioMediaStream stream(OpalMediaFormat("PCM-16"), 1, TRUE, 2, channel);
    ASSERT_TRUE(stream.Open());
    RTP_DataFrame frame(0);
    EXPECT_FALSE(stream.ReadPacket(frame));
    stream.Close();
  }
}

TEST(MediaStreamMisuse, WrongDirectionsAreRefused) {
  TraceCapture trace(1);
  auto* session = new TestRtpSession(1);
  session->safeAutoDelete = TRUE;
  PSafePtr<RTP_Session> hold(session);
  auto* channel = new TestSoundChannel(false);
  PSafePtr<TestSoundChannel> device(channel);
  const OpalMediaFormat pcm("PCM-16");
  OpalRTPMediaStream rtpSink(pcm, FALSE, *session, 0, 0);
  OpalRTPMediaStream rtpSource(pcm, TRUE, *session, 0, 0);
  OpalAudioMediaStream rawSink(pcm, 1, FALSE, 2, channel);
  OpalAudioMediaStream rawSource(pcm, 1, TRUE, 2, channel);
  rawSink.Open();
  rawSource.Open();

  RTP_DataFrame frame(160);
  BYTE buffer[160];
  PINDEX n = 0;
  EXPECT_FALSE(rtpSink.ReadPacket(frame));
  EXPECT_FALSE(rtpSource.WritePacket(frame));
  EXPECT_FALSE(rawSink.ReadData(buffer, 160, n));
  EXPECT_FALSE(rawSource.WriteData(buffer, 160, n));
  EXPECT_EQ(trace.Count("Media\tTried to read from sink media stream"), 2u);
  EXPECT_EQ(trace.Count("Media\tTried to write to source media stream"), 2u);
  EXPECT_EQ(session->SentCount(), 0u);
  rawSink.Close();
  rawSource.Close();
}

TEST(MediaStreamMisuse, AFrameLargerThanTheBufferIsCut) {
  TraceCapture trace(1);
  auto* session = new TestRtpSession(1);
  session->safeAutoDelete = TRUE;
  PSafePtr<RTP_Session> hold(session);
  OpalRTPMediaStream source(OpalMediaFormat("G.711-uLaw-64k"), TRUE, *session, 0, 0);
  ASSERT_TRUE(source.Open());
  RTP_DataFrame big(300);
  std::memset(big.GetPayloadPtr(), 0x5a, 300);
  big.SetTimestamp(800);
  session->Push(big);

  BYTE buffer[101] = {};
  PINDEX length = 0;
  ASSERT_TRUE(source.ReadData(buffer, 100, length));
  EXPECT_EQ(length, 100);
  EXPECT_EQ(buffer[99], 0x5a);
  EXPECT_EQ(buffer[100], 0);
  EXPECT_TRUE(trace.Contains("buffer size is too small to hold data. (100 < 300)."));
  EXPECT_EQ(source.GetTimestamp(), 800u);
  source.Close();
}

// ---- drift correction of the RTP sink

// 20 ms G.711 packets written as a sound card with a drifting clock would write them: packet k
// (from 0) at floor(k x num / den) ms of real time.
struct Pace {
  PInt64 num, den;
};
constexpr Pace kFast{2000, 101};  // 1 % fast: 20 ms of card time in 20 / 1.01 ms
constexpr Pace kSlow{2020, 100};  // 1 % slow
const auto kEvent = RTP_DataFrame::PayloadTypes(101);

class Drift : public ::testing::Test {
protected:
  void SetUp() override {
    session = new TestRtpSession(1);
    session->safeAutoDelete = TRUE;
    sessionRef = session;
    stream = new OpalRTPMediaStream(OpalMediaFormat("G.711-uLaw-64k"), FALSE, *session, 0, 0);
    stream->safeAutoDelete = TRUE;
    streamRef = stream;
    ASSERT_TRUE(stream->Open());
    start = PClock::TickMilliseconds();
  }

  // Writes packets first..last-1; returns the numbers (from 1) of those not sent.
  std::vector<int> Run(int first, int last, Pace pace,
                       RTP_DataFrame::PayloadTypes type = RTP_DataFrame::PCMU) {
    std::vector<int> dropped;
    for (int k = first; k < last; ++k) {
      PInt64 due = start + k * pace.num / pace.den;
      PClock::Advance(PTimeInterval(due - PClock::TickMilliseconds()));
      RTP_DataFrame frame(160);
      frame.SetPayloadType(type);
      frame.SetTimestamp(DWORD(160 * k));
      size_t before = session->SentCount();
      EXPECT_TRUE(stream->WritePacket(frame));
      if (session->SentCount() == before)
        dropped.push_back(k + 1);
      else
        offsets.push_back(int(session->Sent().back().GetTimestamp()) - 160 * k);
    }
    return dropped;
  }

  ManualClock clock;
  TestRtpSession* session = nullptr;
  PSafePtr<TestRtpSession> sessionRef;
  OpalRTPMediaStream* stream = nullptr;
  PSafePtr<OpalRTPMediaStream> streamRef;
  PInt64 start = 0;
  std::vector<int> offsets;  // of every packet sent
};

// Packet n = k + 1 is judged by 20k - floor(2000k / 101) > 50 + 10 x (drops so far): the lead is
// ceil(20k / 101) ms, which first passes 50 at k = 253 (50.1) and 60 at k = 304 (60.2).
TEST_F(Drift, AFastCardLosesOnePacketPerTenMillisecondsOfLead) {
  std::vector<int> dropped = Run(0, 360, kFast);
  EXPECT_EQ(dropped, (std::vector<int>{254, 305, 355}));
  EXPECT_EQ(offsets[252], 0);    // packet 253
  EXPECT_EQ(offsets[253], -80);  // packet 255, after the first drop
  EXPECT_EQ(offsets.back(), -240);
}

TEST_F(Drift, ASlowCardGainsTimestampAndLosesNothing) {
  std::vector<int> dropped = Run(0, 400, kSlow);
  EXPECT_TRUE(dropped.empty());
  ASSERT_EQ(offsets.size(), 400u);
  for (size_t i = 1; i < offsets.size(); ++i) {
    EXPECT_GE(offsets[i], offsets[i - 1]);
    EXPECT_LE(offsets[i] - offsets[i - 1], 80);
  }
  EXPECT_EQ(offsets[49], 0);  // nothing before packet 51
  EXPECT_GE(offsets.back(), 160);
}

TEST_F(Drift, AJumpOfMoreThanTwoSecondsResynchronises) {
  Run(0, 300, kSlow);
  ASSERT_GT(offsets.back(), 0);
  start += 2500;  // the card stalled
  Run(300, 301, kSlow);
  EXPECT_EQ(offsets.back(), 0);
}

// Telephone events of type 101 are never judged (never dropped, the offset stays) but carry
// the offset; a negotiated type 96 counts as audio.
TEST_F(Drift, TelephoneEventsCarryTheOffset) {
  EXPECT_EQ(Run(0, 260, kFast), (std::vector<int>{254}));
  offsets.clear();
  EXPECT_TRUE(Run(260, 400, kFast, kEvent).empty());  // audio would lose 305 and 355
  EXPECT_EQ(offsets, std::vector<int>(140, -80));
}

TEST_F(Drift, NegotiatedDynamicEventTypeCountsAsAudio) {
  std::vector<int> dropped = Run(0, 300, kFast, RTP_DataFrame::DynamicBase);
  EXPECT_EQ(dropped, (std::vector<int>{254}));
}

}  // namespace
