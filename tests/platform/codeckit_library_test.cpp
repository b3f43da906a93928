// The G.723.1 coder's library is loaded by the first coder, not by the program's start or by
// asking whether the codec can be used. Its own executable: nothing else here may make a coder
// first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/codeckit.h"

using namespace codeckit;

namespace {

bool Mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/" + library + ".so") != std::string::npos)
      return true;
  return false;
}

// A G.723.1 coder of one direction, set up as the kit's users do; Init's status in `status`.
struct Coder {
  const CodecFxns* fxns = GetCodecFxns("IPP_G723.1");
  MemBank bank{nullptr, 0};
  Handle handle = nullptr;
  int status;

  explicit Coder(int direction) {
    Options o{direction, 0, 6300, 0};
    fxns->MemAlloc(&o, &bank);
    bank.mem = std::aligned_alloc(64, (size_t(bank.bytes) + 63) / 64 * 64);
    status = fxns->Init(&o, &bank, &handle);
  }
  ~Coder() {
    if (status == NoError)
      fxns->Release(handle);
    std::free(bank.mem);
  }
};

}  // namespace

TEST(CodecKitLibrary, ProbedWithoutLoadingAndLoadedByTheFirstCoder) {
  ASSERT_FALSE(Mapped("libavcodec")) << "linked into the program";
  EXPECT_EQ(Probe("IPP_G723.1"), NoError);
  EXPECT_EQ(Probe("IPP_G729A_FP"), NoError);
  EXPECT_EQ(Probe("no such codec"), InvalidHandler);
  EXPECT_EQ(ProbeReason("IPP_G723.1"), "");
  EXPECT_EQ(ProbeReason("no such codec"), "InvalidHandler");
  EXPECT_FALSE(Mapped("libavcodec")) << "loaded by the probe";

  // A tone through the encoder and back: the libraries' functions are bound and work.
  Coder encoder(Encode), decoder(Decode);
  ASSERT_EQ(encoder.status, NoError);
  ASSERT_EQ(decoder.status, NoError);
  EXPECT_TRUE(Mapped("libavcodec"));
  std::vector<int16_t> tone(240);
  std::vector<int16_t> heard(240);
  char bits[24];
  double in = 0, out = 0;
  for (int frame = 0; frame < 10; ++frame) {
    for (size_t i = 0; i < tone.size(); ++i)
      tone[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(frame * 240 + int(i)) / 8000));
    PCMStream pcm{reinterpret_cast<char*>(tone.data()), 480, {8000, 16, 1}, 6300};
    Bitstream bs{bits, 0, 0, 0};
    ASSERT_EQ(encoder.fxns->Encode(encoder.handle, &pcm, &bs), NoError);
    ASSERT_EQ(bs.bytes, 24);
    PCMStream back{reinterpret_cast<char*>(heard.data()), 0, {8000, 16, 1}, 0};
    ASSERT_EQ(decoder.fxns->Decode(decoder.handle, &bs, &back), NoError);
    ASSERT_EQ(back.bytes, 480);
    for (size_t i = 0; frame >= 2 && i < tone.size(); ++i) {
      in += double(tone[i]) * tone[i];
      out += double(heard[i]) * heard[i];
    }
  }
  // A speech coder keeps the level of a steady tone within a few dB.
  EXPECT_GT(out, in / 4);
  EXPECT_LT(out, in * 4);
}
