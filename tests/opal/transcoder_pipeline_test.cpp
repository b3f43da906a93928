// Each codec's transcoders the way a call uses them, without a call: 3 s of speech-like audio
// through the encoder in packets of the size the media patch gives it, then through the
// decoder. The result must keep the codec's quality, and equal, byte for byte, what its engine
// gives when called directly frame by frame: the transcoders must neither lose, repeat nor
// reorder a frame, whatever the packet size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/g711.h"
#include "codec/speechengines.h"
#include "codec/support/audio.h"
#include "opal/mediafmts.h"
#include "opal/transcoders.h"

namespace {

struct PipelineRow {
  const OpalAudioFormat& (*codec)();
  const char* engine;  // the engine behind it, and the name of its quality thresholds
  PINDEX packetBytes;  // PCM bytes the patch feeds the encoder at a time
};

// Packet sizes: the encoder's optimal input times the patch's frames-per-packet factor, which
// only the static payload types (below 35) get: ceil(frame time × 2 × tx frames / input).
const PipelineRow kRows[] = {
    {GetOpalG711_ULAW_64K, "G.711-uLaw", 320},
    {GetOpalG711_ALAW_64K, "G.711-ALaw", 320},
    {GetOpalG729, "G.729A", 320},
    {GetOpalG7231, "G.723.1", 480},
    {GetOpalGSM0610, "GSM-06.10", 640},
    {GetOpalG726_40K, "G.726-40k", 320},
    {GetOpalG726_32K, "G.726-32k", 640},
    {GetOpalG726_24K, "G.726-24k", 320},
    {GetOpalG726_16K, "G.726-16k", 320},
    {GetOpaliLBC_13k3, "iLBC-13k3", 480},
    {GetOpaliLBC_15k2, "iLBC-15k2", 320},
};

// The media patch's factor for a sink of this format behind an encoder of this optimal input.
PINDEX PatchPacketBytes(const OpalTranscoder& encoder, const OpalMediaFormat& format) {
  const PINDEX optimal = encoder.GetOptimalDataFrameSize(TRUE);
  unsigned factor = 1;
  if (format.GetPayloadType() < 35) {
    const unsigned wanted =
        format.GetFrameTime() * 2 *
        unsigned(format.GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption()));
    factor = (wanted + unsigned(optimal) - 1) / unsigned(optimal);
    if (factor == 0)
      factor = 1;
  }
  return optimal * PINDEX(factor);
}

std::vector<BYTE> AsBytes(const std::vector<int16_t>& pcm) {
  std::vector<BYTE> bytes(pcm.size() * 2);
  std::memcpy(bytes.data(), pcm.data(), bytes.size());
  return bytes;
}

std::vector<int16_t> AsSamples(const std::vector<BYTE>& bytes) {
  std::vector<int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

// Runs packets through a transcoder; every packet must convert into one frame.
std::vector<std::vector<BYTE>> Through(OpalTranscoder& t,
                                       const std::vector<std::vector<BYTE>>& packets) {
  std::vector<std::vector<BYTE>> out;
  RTP_DataFrameList frames;
  DWORD timestamp = 0;
  for (const auto& p : packets) {
    RTP_DataFrame in(PINDEX(p.size()));
    std::memcpy(in.GetPayloadPtr(), p.data(), p.size());
    in.SetTimestamp(timestamp);
    timestamp += DWORD(p.size());
    EXPECT_TRUE(t.ConvertFrames(in, frames)) << t;
    EXPECT_EQ(frames.GetSize(), 1) << t;
    if (frames.GetSize() < 1)
      break;
    out.emplace_back(frames[0].GetPayloadPtr(),
                     frames[0].GetPayloadPtr() + frames[0].GetPayloadSize());
  }
  return out;
}

std::vector<BYTE> Joined(const std::vector<std::vector<BYTE>>& packets) {
  std::vector<BYTE> all;
  for (const auto& p : packets)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<std::vector<BYTE>> Packets(const std::vector<BYTE>& bytes, PINDEX size) {
  std::vector<std::vector<BYTE>> packets;
  for (size_t at = 0; at + size_t(size) <= bytes.size(); at += size_t(size))
    packets.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at) + size);
  return packets;
}

class TranscoderPipeline : public ::testing::TestWithParam<PipelineRow> {};

TEST_P(TranscoderPipeline, KeepsQualityAndMatchesTheEngine) {
  const PipelineRow& row = GetParam();
  const OpalMediaFormat& codec = row.codec();
  std::unique_ptr<OpalTranscoder> encoder(OpalTranscoder::Create(GetOpalPCM16(), codec));
  std::unique_ptr<OpalTranscoder> decoder(OpalTranscoder::Create(codec, GetOpalPCM16()));
  ASSERT_TRUE(encoder && decoder);
  ASSERT_EQ(PatchPacketBytes(*encoder, codec), row.packetBytes);

  const std::vector<int16_t> in = testaudio::SpeechLike(8000 * 3, 7);
  const auto coded = Through(*encoder, Packets(AsBytes(in), row.packetBytes));
  const std::vector<int16_t> out = AsSamples(Joined(Through(*decoder, coded)));
  ASSERT_EQ(out.size(), in.size());

  const int lag = testaudio::BestLag(in, out, 120);
  const double snr = testaudio::SegmentalSnr(in, out, lag);
  const double corr = testaudio::Correlation(in, out, lag);
  const double env = testaudio::EnvelopeCorrelation(in, out, lag);
  std::printf("%-15s packets of %4d bytes: delay %3d segSNR %6.2f dB correlation %.4f level "
              "contour %.4f\n",
              codec.GetName().c_str(), row.packetBytes, lag, snr, corr, env);
  const testaudio::RoundTripQuality* quality = testaudio::QualityFor(row.engine);
  ASSERT_NE(quality, nullptr);
  EXPECT_GE(snr, quality->minSegSnr);
  EXPECT_GE(corr, quality->minCorrelation);
  EXPECT_GE(env, quality->minEnvelope);

  // The engine alone, frame by frame, on the same signal.
  auto engine = CreateSpeechEngine(row.engine);
  ASSERT_NE(engine, nullptr);
  const unsigned n = engine->GetSamplesPerFrame();
  std::vector<BYTE> engineBits;
  std::vector<int16_t> engineOut;
  std::vector<uint8_t> bits(engine->GetBytesPerFrame());
  std::vector<int16_t> pcm(n);
  for (size_t at = 0; at + n <= in.size(); at += n) {
    const int len = engine->Encode(&in[at], n, bits.data(), bits.size());
    ASSERT_GT(len, 0);
    engineBits.insert(engineBits.end(), bits.begin(), bits.begin() + len);
    ASSERT_EQ(engine->Decode(bits.data(), size_t(len), pcm.data(), pcm.size()), int(n));
    engineOut.insert(engineOut.end(), pcm.begin(), pcm.end());
  }
  EXPECT_TRUE(Joined(coded) == engineBits) << "encoded stream differs from the engine's";
  EXPECT_TRUE(out == engineOut) << "decoded audio differs from the engine's";
}

INSTANTIATE_TEST_SUITE_P(Codecs, TranscoderPipeline, ::testing::ValuesIn(kRows),
                         [](const auto& info) {
                           std::string n = info.param.codec().GetName().str();
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return n;
                         });

// G.729 from the network to a G.711 sink: two transcoders through PCM-16, as the patch sets
// them up when no pair joins the two.
TEST(TranscoderPipelineChain, G729ToG711ThroughPcm16) {
  OpalMediaFormat middle;
  ASSERT_TRUE(
      OpalTranscoder::FindIntermediateFormat(GetOpalG729(), GetOpalG711_ULAW_64K(), middle));
  std::unique_ptr<OpalTranscoder> first(OpalTranscoder::Create(GetOpalG729(), middle));
  std::unique_ptr<OpalTranscoder> second(OpalTranscoder::Create(middle, GetOpalG711_ULAW_64K()));
  ASSERT_TRUE(first && second);

  const std::vector<int16_t> in = testaudio::SpeechLike(8000 * 3, 7);
  std::unique_ptr<OpalTranscoder> encoder(OpalTranscoder::Create(GetOpalPCM16(), GetOpalG729()));
  const auto g729 = Through(*encoder, Packets(AsBytes(in), 320));
  const auto ulaw = Through(*second, Through(*first, g729));

  std::vector<int16_t> out;
  for (BYTE code : Joined(ulaw))
    out.push_back(G711_ULaw2Linear(code));
  ASSERT_EQ(out.size(), in.size());
  const int lag = testaudio::BestLag(in, out, 120);
  const testaudio::RoundTripQuality* quality = testaudio::QualityFor("G.729A");
  EXPECT_GE(testaudio::Correlation(in, out, lag), quality->minCorrelation);
  EXPECT_GE(testaudio::EnvelopeCorrelation(in, out, lag), quality->minEnvelope);
}

}  // namespace
