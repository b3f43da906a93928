// A call's two patches with real codecs: 3 s of speech-like audio from a paced microphone
// through the microphone patch into RTP packets, checked by an independent decoder
// (libavcodec) against the codec's quality thresholds; then those packets, one of them lost,
// through the speaker patch onto the sound card, where the loss must be concealed, not silent.
// One row sends the packets over two RTP sessions on loopback instead.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/support/audio.h"
#include "opal/mediafmts.h"
#include "opal/mediastrm.h"
#include "opal/patch.h"
#include "opal/support/media_fixtures.h"
#include "rtp/support/rtp_peer.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace {

using talvox::test::ClockDriver;
using talvox::test::ManualClock;
using talvox::test::Own;
using talvox::test::TestRtpSession;
using talvox::test::TestSoundChannel;
using talvox::test::WaitUntil;

constexpr size_t kSamples = 8000 * 3;

struct AudioRow {
  const char* name;
  const OpalAudioFormat& (*format)();
  const char* engine;     // quality thresholds
  const char* avDecoder;  // the independent decoder
  PINDEX packetBytes;
  DWORD packetUnits;
};

const AudioRow kRows[] = {
    {"G711", GetOpalG711_ULAW_64K, "G.711-uLaw", "pcm_mulaw", 160, 160},
    {"GSM", GetOpalGSM0610, "GSM-06.10", "gsm", 66, 320},
};

class PatchAudio : public ::testing::TestWithParam<AudioRow> {
protected:
  // The microphone patch: paced sound card -> encoder -> RTP. Returns the payloads sent.
  std::vector<std::vector<uint8_t>> Microphone(const std::vector<int16_t>& speech) {
    const AudioRow& row = GetParam();
    ManualClock clock;
    auto* session = new TestRtpSession(1);
    PSafePtr<TestRtpSession> sessionRef = Own(session);
    auto* channel = new TestSoundChannel(true);
    channel->SetRecording(speech);
    PSafePtr<TestSoundChannel> device(channel);
    PSafePtr<OpalMediaStream> source =
        Own<OpalMediaStream>(new OpalAudioMediaStream(GetOpalPCM16(), 1, TRUE, 2, channel));
    PSafePtr<OpalMediaStream> sink =
        Own<OpalMediaStream>(new OpalRTPMediaStream(row.format(), FALSE, *session, 0, 0));
    EXPECT_TRUE(source->Open());
    EXPECT_TRUE(sink->Open());
    PSafePtr<OpalMediaPatch> patch = Own(new OpalMediaPatch(*source));
    EXPECT_TRUE(patch->AddSink(sink));
    EXPECT_EQ(channel->GetBufferSize(), source->GetDataSize());  // the device sized to match
    const size_t packets = kSamples * 2 / size_t(source->GetDataSize());
    // The clock moves on by one read's time each time the card's read waits for its time, so
    // the patch thread is never behind the clock however loaded the machine: its packets keep
    // the pace the sending side expects of a sound card.
    const PInt64 readMs = PInt64(source->GetDataSize()) / 16;
    unsigned advancedAt = ~0u;
    EXPECT_TRUE(source->Start());
    EXPECT_TRUE(sink->Start());
    EXPECT_TRUE(WaitUntil(
        [&] {
          const unsigned reads = channel->GetReads();
          if (channel->IsReadWaiting() && reads != advancedAt) {
            advancedAt = reads;
            clock.Advance(readMs);
          }
          return session->SentCount() >= packets;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(0)));
    talvox::test::CloseDriven(*source);
    std::vector<std::vector<uint8_t>> payloads;
    for (const RTP_DataFrame& frame : session->Sent()) {
      EXPECT_EQ(frame.GetPayloadSize(), row.packetBytes);
      EXPECT_EQ(frame.GetPayloadType(), row.format().GetPayloadType());
      if (payloads.size() < packets)
        payloads.emplace_back(frame.GetPayloadPtr(),
                              frame.GetPayloadPtr() + frame.GetPayloadSize());
    }
    return payloads;
  }

  // The speaker patch: RTP (through the jitter buffer) -> decoder -> sound card, with the
  // packet `lost` missing. Returns what the card played.
  std::vector<int16_t> Speaker(const std::vector<std::vector<uint8_t>>& payloads, size_t lost) {
    const AudioRow& row = GetParam();
    auto* session = new TestRtpSession(1);
    PSafePtr<TestRtpSession> sessionRef = Own(session);
    auto* channel = new TestSoundChannel(false);
    PSafePtr<TestSoundChannel> device(channel);
    PSafePtr<OpalMediaStream> source =
        Own<OpalMediaStream>(new OpalRTPMediaStream(row.format(), TRUE, *session, 40, 120));
    PSafePtr<OpalMediaStream> sink =
        Own<OpalMediaStream>(new OpalAudioMediaStream(GetOpalPCM16(), 1, FALSE, 2, channel));
    // Opened before the patch starts, as a connection opens its streams: the patch thread,
    // started with the source, gives up a sink whose write fails because it is not open yet.
    EXPECT_TRUE(source->Open());
    EXPECT_TRUE(sink->Open());
    PSafePtr<OpalMediaPatch> patch = Own(new OpalMediaPatch(*source));
    EXPECT_TRUE(patch->AddSink(sink));
    for (size_t i = 0; i < payloads.size(); ++i) {
      if (i == lost)
        continue;
      RTP_DataFrame frame(PINDEX(payloads[i].size()));
      std::memcpy(frame.GetPayloadPtr(), payloads[i].data(), payloads[i].size());
      frame.SetPayloadType(row.format().GetPayloadType());
      frame.SetTimestamp(DWORD(i) * row.packetUnits);
      session->Push(frame);
    }
    // Neither end waits, so the patch keeps the pace of the process clock: it is driven fast.
    ManualClock clock;
    const size_t expected = payloads.size() * row.packetUnits;
    EXPECT_TRUE(source->Start());
    EXPECT_TRUE(sink->Start());
    {
      ClockDriver driver(5);
      EXPECT_TRUE(WaitUntil([&] { return channel->Played().size() >= expected; }));
    }
    source->Close();
    std::vector<int16_t> played = channel->Played();
    played.resize(expected);
    return played;
  }
};

TEST_P(PatchAudio, MicrophoneToRtpAndBackWithALostPacket) {
  const AudioRow& row = GetParam();
  const testaudio::RoundTripQuality* quality = testaudio::QualityFor(row.engine);
  ASSERT_NE(quality, nullptr);
  std::vector<int16_t> speech = testaudio::SpeechLike(kSamples, 7);

  std::vector<std::vector<uint8_t>> payloads = Microphone(speech);
  ASSERT_FALSE(payloads.empty());
  std::vector<int16_t> reference;
  ASSERT_TRUE(testaudio::AvDecode(row.avDecoder, 0, payloads, reference));
  const int lag = testaudio::BestLag(speech, reference, 400);
  EXPECT_GE(testaudio::SegmentalSnr(speech, reference, lag), quality->minSegSnr);
  EXPECT_GE(testaudio::Correlation(speech, reference, lag), quality->minCorrelation);

  const size_t lost = 40;
  std::vector<int16_t> played = Speaker(payloads, lost);
  // Everything the card plays has passed the concealment: 30 samples late.
  EXPECT_EQ(testaudio::BestLag(reference, played, 100), 30);
  // The lost packet's place holds concealed speech in each of its 10 ms blocks.
  const size_t begin = lost * row.packetUnits + 30;
  for (DWORD block = 0; block < row.packetUnits / 80; ++block) {
    long energy = 0;
    for (size_t i = 0; i < 80; ++i)
      energy += std::abs(played[begin + block * 80 + i]);
    long around = 0;
    for (size_t i = 0; i < 80; ++i)
      around += std::abs(reference[begin - 30 - 80 + i]);
    EXPECT_GT(energy, around / 20) << "block " << block << " of the lost packet is silent";
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, PatchAudio, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The same microphone patch over real RTP sessions on loopback: what the far session reads is
// what the patch encoded.
TEST(PatchAudioLoopback, G711PacketsArriveOverUdp) {
  auto local = talvox::test::OpenLoopbackSession(1);
  auto remote = talvox::test::OpenLoopbackSession(1);
  ASSERT_TRUE(local && remote);
  talvox::test::Link(*local, *remote);
  ManualClock clock;
  ClockDriver driver;
  auto* channel = new TestSoundChannel(true);
  std::vector<int16_t> speech = testaudio::SpeechLike(1600, 3);
  channel->SetRecording(speech);
  PSafePtr<OpalMediaStream> source =
      Own<OpalMediaStream>(new OpalAudioMediaStream(GetOpalPCM16(), 1, TRUE, 2, channel));
  PSafePtr<OpalMediaStream> sink =
      Own<OpalMediaStream>(new OpalRTPMediaStream(GetOpalG711_ULAW_64K(), FALSE, *local, 0, 0));
  ASSERT_TRUE(source->Open());
  ASSERT_TRUE(sink->Open());
  PSafePtr<OpalMediaPatch> patch = Own(new OpalMediaPatch(*source));
  ASSERT_TRUE(patch->AddSink(sink));
  ASSERT_TRUE(source->Start());
  ASSERT_TRUE(sink->Start());

  std::vector<std::vector<uint8_t>> received;
  while (received.size() < 10) {
    RTP_DataFrame frame;
    ASSERT_TRUE(remote->ReadBufferedData(0, frame));
    received.emplace_back(frame.GetPayloadPtr(), frame.GetPayloadPtr() + frame.GetPayloadSize());
  }
  source->Close();
  sink->Close();
  std::vector<int16_t> decoded;
  ASSERT_TRUE(testaudio::AvDecode("pcm_mulaw", 0, received, decoded));
  speech.resize(decoded.size());
  EXPECT_GE(testaudio::SegmentalSnr(speech, decoded, 0),
            testaudio::QualityFor("G.711-uLaw")->minSegSnr);
}

}  // namespace
