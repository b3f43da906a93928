// The engines over the codec kit: the frame kinds each decoder takes besides full frames.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codec/kitengine.h"
#include "codec/support/audio.h"

namespace {

double Rms(const std::vector<int16_t>& v) {
  double e = 0;
  for (int16_t x : v)
    e += double(x) * x;
  return v.empty() ? 0 : std::sqrt(e / v.size());
}

TEST(KitSpeechEngine, G729FrameKinds) {
  KitSpeechEngine engine(KitSpeechEngine::G729A);
  ASSERT_TRUE(engine.IsReady());
  std::vector<int16_t> in = testaudio::SpeechLike(80 * 20, 9);
  std::vector<uint8_t> frame(10);
  std::vector<int16_t> pcm(80);
  for (size_t pos = 0; pos < in.size(); pos += 80) {
    ASSERT_EQ(engine.Encode(&in[pos], 80, frame.data(), frame.size()), 10);
    ASSERT_EQ(engine.Decode(frame.data(), 10, pcm.data(), pcm.size()), 80);
  }
  // A lost frame after speech continues the speech rather than falling silent.
  ASSERT_EQ(engine.Decode(nullptr, 0, pcm.data(), pcm.size()), 80);
  EXPECT_GT(Rms(pcm), 50.0);
  // A silence description of Annex B.
  const uint8_t sid[2] = {0x5A, 0x3C};
  EXPECT_EQ(engine.Decode(sid, 2, pcm.data(), pcm.size()), 80);
  // Anything else is not one frame.
  std::vector<uint8_t> odd(15, 0x55);
  for (size_t size : {1, 3, 9, 11, 15, 20})
    EXPECT_EQ(engine.Decode(odd.data(), size, pcm.data(), pcm.size()), -1) << size;
  EXPECT_EQ(engine.Decode(nullptr, 10, pcm.data(), pcm.size()), -1);
}

TEST(KitSpeechEngine, G7231FrameKinds) {
  KitSpeechEngine engine(KitSpeechEngine::G7231);
  ASSERT_TRUE(engine.IsReady());
  struct {
    uint8_t first;
    unsigned length;
  } rows[] = {{0x00, 24}, {0x01, 20}, {0x02, 4}, {0x03, 1}};
  std::vector<int16_t> pcm(240);
  for (const auto& r : rows) {
    EXPECT_EQ(KitSpeechEngine::G7231FrameLength(r.first), r.length);
    std::vector<uint8_t> frame(r.length, 0x24);
    frame[0] = static_cast<uint8_t>(0x24 | r.first);
    EXPECT_EQ(engine.Decode(frame.data(), frame.size(), pcm.data(), pcm.size()), 240)
        << "length " << r.length;
    // One byte more or less than the first byte announces is not one frame.
    std::vector<uint8_t> longer(frame);
    longer.push_back(0);
    EXPECT_EQ(engine.Decode(longer.data(), longer.size(), pcm.data(), pcm.size()), -1);
    if (r.length > 1) {
      EXPECT_EQ(engine.Decode(frame.data(), frame.size() - 1, pcm.data(), pcm.size()), -1);
    }
  }
  EXPECT_EQ(engine.Decode(nullptr, 0, pcm.data(), pcm.size()), 240);
}

}  // namespace
