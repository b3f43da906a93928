// Every speech engine: round-trip quality on a speech-like signal, frame sizes, and the
// inputs each must refuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "codec/kitengine.h"
#include "codec/speechengines.h"
#include "codec/support/audio.h"

namespace {

struct EngineRow {
  const char* name;
  unsigned samples;
  unsigned bytes;
};

// The round-trip thresholds of each engine are testaudio::QualityFor's.
const EngineRow kEngines[] = {
    {"G.711-uLaw", 80, 80}, {"G.711-ALaw", 80, 80}, {"G.726-16k", 80, 20},
    {"G.726-24k", 80, 30},  {"G.726-32k", 80, 40},  {"G.726-40k", 80, 50},
    {"GSM-06.10", 160, 33}, {"G.729A", 80, 10},     {"G.723.1", 240, 24},
};

class SpeechEngineTest : public ::testing::TestWithParam<EngineRow> {};

// Runs the signal through a fresh engine frame by frame; returns the decoded PCM.
std::vector<int16_t> RoundTrip(SpeechEngine& engine, const std::vector<int16_t>& in,
                               std::vector<std::vector<uint8_t>>* frames = nullptr) {
  const unsigned n = engine.GetSamplesPerFrame();
  std::vector<int16_t> out;
  std::vector<uint8_t> bits(engine.GetBytesPerFrame());
  std::vector<int16_t> pcm(n);
  for (size_t pos = 0; pos + n <= in.size(); pos += n) {
    int len = engine.Encode(&in[pos], n, bits.data(), bits.size());
    EXPECT_EQ(len, static_cast<int>(engine.GetBytesPerFrame()));
    if (len <= 0)
      break;
    if (frames != nullptr)
      frames->emplace_back(bits.begin(), bits.begin() + len);
    int got = engine.Decode(bits.data(), len, pcm.data(), pcm.size());
    EXPECT_EQ(got, static_cast<int>(n));
    if (got <= 0)
      break;
    out.insert(out.end(), pcm.begin(), pcm.begin() + got);
  }
  return out;
}

TEST_P(SpeechEngineTest, RoundTripQuality) {
  const EngineRow& row = GetParam();
  auto engine = CreateSpeechEngine(row.name);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->GetSamplesPerFrame(), row.samples);
  EXPECT_EQ(engine->GetBytesPerFrame(), row.bytes);

  std::vector<int16_t> in = testaudio::SpeechLike(8000 * 3, 7);
  std::vector<int16_t> out = RoundTrip(*engine, in);
  ASSERT_EQ(out.size(), in.size() / row.samples * row.samples);
  int lag = testaudio::BestLag(in, out, 120);
  double snr = testaudio::SegmentalSnr(in, out, lag);
  double corr = testaudio::Correlation(in, out, lag);
  double env = testaudio::EnvelopeCorrelation(in, out, lag);
  std::printf("%-10s delay %3d segSNR %6.2f dB correlation %.4f level contour %.4f\n", row.name,
              lag, snr, corr, env);
  const testaudio::RoundTripQuality* quality = testaudio::QualityFor(row.name);
  ASSERT_NE(quality, nullptr);
  EXPECT_GE(snr, quality->minSegSnr);
  EXPECT_GE(corr, quality->minCorrelation);
  EXPECT_GE(env, quality->minEnvelope);
}

TEST_P(SpeechEngineTest, RefusesWrongLengths) {
  const EngineRow& row = GetParam();
  auto engine = CreateSpeechEngine(row.name);
  ASSERT_NE(engine, nullptr);
  std::vector<int16_t> pcm(row.samples * 2, 100);
  std::vector<uint8_t> bits(row.bytes * 2, 0);

  // Encoder: exactly one frame of samples, room for one frame.
  EXPECT_EQ(engine->Encode(pcm.data(), row.samples - 1, bits.data(), bits.size()), -1);
  EXPECT_EQ(engine->Encode(pcm.data(), row.samples + 1, bits.data(), bits.size()), -1);
  EXPECT_EQ(engine->Encode(pcm.data(), 0, bits.data(), bits.size()), -1);
  EXPECT_EQ(engine->Encode(pcm.data(), row.samples, bits.data(), row.bytes - 1), -1);
  EXPECT_EQ(engine->Encode(nullptr, row.samples, bits.data(), bits.size()), -1);
  ASSERT_EQ(engine->Encode(pcm.data(), row.samples, bits.data(), row.bytes),
            static_cast<int>(row.bytes));

  // Decoder: a frame one byte short or long, and too little room for the samples. The
  // frame is copied to a buffer of exactly its size, so a read past it shows under ASan.
  for (size_t size : {size_t{row.bytes - 1}, size_t{row.bytes + 1}, size_t{3}}) {
    if (std::string(row.name) == "G.723.1" && size == 3)
      continue;  // a 3-byte G.723.1 frame is checked with its frame types
    std::vector<uint8_t> frame(bits.begin(), bits.begin() + std::min(size, bits.size()));
    frame.resize(size, 0);
    EXPECT_EQ(engine->Decode(frame.data(), frame.size(), pcm.data(), pcm.size()), -1)
        << "size " << size;
  }
  EXPECT_EQ(engine->Decode(bits.data(), row.bytes, pcm.data(), row.samples - 1), -1);
  EXPECT_EQ(engine->Decode(bits.data(), row.bytes, nullptr, pcm.size()), -1);
  EXPECT_EQ(engine->Decode(bits.data(), row.bytes, pcm.data(), row.samples),
            static_cast<int>(row.samples));
}

// One state per object: two engines fed different signals interleaved give what each gives
// alone.
TEST_P(SpeechEngineTest, StatesAreIndependent) {
  const EngineRow& row = GetParam();
  std::vector<int16_t> a = testaudio::SpeechLike(row.samples * 30, 1);
  std::vector<int16_t> b = testaudio::SpeechLike(row.samples * 30, 2);
  auto alone = CreateSpeechEngine(row.name);
  std::vector<int16_t> expected = RoundTrip(*alone, a);

  auto e1 = CreateSpeechEngine(row.name);
  auto e2 = CreateSpeechEngine(row.name);
  std::vector<int16_t> got;
  std::vector<uint8_t> bits(row.bytes);
  std::vector<int16_t> pcm(row.samples);
  for (size_t pos = 0; pos + row.samples <= a.size(); pos += row.samples) {
    int len = e2->Encode(&b[pos], row.samples, bits.data(), bits.size());
    ASSERT_GT(len, 0);
    ASSERT_GT(e2->Decode(bits.data(), len, pcm.data(), pcm.size()), 0);
    len = e1->Encode(&a[pos], row.samples, bits.data(), bits.size());
    ASSERT_GT(len, 0);
    ASSERT_GT(e1->Decode(bits.data(), len, pcm.data(), pcm.size()), 0);
    got.insert(got.end(), pcm.begin(), pcm.end());
  }
  EXPECT_EQ(got, expected);
}

// Random frames of the right size either decode to a whole frame or fail, and the decoder's
// state survives them: a good stream afterwards decodes, once the first second has settled the
// adaptive state, as well as through a fresh engine.
TEST_P(SpeechEngineTest, GarbageFramesDecodeOrFail) {
  const EngineRow& row = GetParam();
  auto engine = CreateSpeechEngine(row.name);
  uint32_t seed = 12345;
  std::vector<int16_t> pcm(row.samples);
  int decoded = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> frame(row.bytes);
    for (auto& b : frame) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(seed >> 24);
    }
    if (std::string(row.name) == "G.723.1")
      frame.resize(KitSpeechEngine::G7231FrameLength(frame[0]));  // its announced length
    int got = engine->Decode(frame.data(), frame.size(), pcm.data(), pcm.size());
    ASSERT_TRUE(got == static_cast<int>(row.samples) || got == -1) << got;
    (got > 0 ? decoded : refused) += 1;
  }
  std::printf("%-10s garbage frames: %d decoded, %d refused\n", row.name, decoded, refused);
  std::vector<int16_t> in = testaudio::SpeechLike(8000 * 3, 5);
  std::vector<int16_t> out = RoundTrip(*engine, in);
  ASSERT_EQ(out.size(), in.size() / row.samples * row.samples);
  const std::vector<int16_t> inLater(in.begin() + 8000, in.begin() + out.size());
  const std::vector<int16_t> outLater(out.begin() + 8000, out.end());
  const int lag = testaudio::BestLag(inLater, outLater, 120);
  const testaudio::RoundTripQuality* quality = testaudio::QualityFor(row.name);
  ASSERT_NE(quality, nullptr);
  EXPECT_GE(testaudio::Correlation(inLater, outLater, lag), quality->minCorrelation);
  EXPECT_GE(testaudio::SegmentalSnr(inLater, outLater, lag), quality->minSegSnr);
}

INSTANTIATE_TEST_SUITE_P(Engines, SpeechEngineTest, ::testing::ValuesIn(kEngines),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return n;
                         });

// A lost frame (no data) is concealed by the coders that have concealment of their own; the
// waveform coders leave it to the G.711 concealment on the played audio and refuse.
TEST(SpeechEngines, ConcealmentOnlyWhereTheCoderHasIt) {
  for (auto name : GetSpeechEngineNames()) {
    auto e = CreateSpeechEngine(name);
    std::vector<int16_t> pcm(e->GetSamplesPerFrame());
    const bool conceals = name == "G.729A" || name == "G.723.1" || name.substr(0, 4) == "iLBC";
    EXPECT_EQ(e->Decode(nullptr, 0, pcm.data(), pcm.size()),
              conceals ? static_cast<int>(pcm.size()) : -1)
        << name;
  }
}

TEST(SpeechEngines, UnknownNameGivesNothing) {
  EXPECT_EQ(CreateSpeechEngine("G.728"), nullptr);
  EXPECT_EQ(CreateSpeechEngine(""), nullptr);
  for (auto name : GetSpeechEngineNames()) {
    auto e = CreateSpeechEngine(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(std::string(e->GetName()), std::string(name));
  }
}

}  // namespace
