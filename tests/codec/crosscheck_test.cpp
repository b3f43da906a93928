// Our encoders' frames decoded by independent decoders: libavcodec's G.726 in RTP's bit order
// ("g726le"), GSM 06.10 ("gsm") and G.729 ("g729"), and Sun's G.72x reference code in sox.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "codec/g726engine.h"
#include "codec/speechengines.h"
#include "codec/support/audio.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <spandsp.h>

namespace {

struct CrossRow {
  const char* engine;
  const char* decoder;
  int bitsPerCodedSample;
  double minCorrelation;
  bool exact;
};

// GSM 06.10 is a bit-exact standard: libavcodec's decoder must agree to the sample.
// libavcodec's G.726 follows the same code-word order but not the reference arithmetic that
// spandsp and Sun's code share (its decoding drifts away from theirs, 0.98 to 0.9999
// correlated), so it checks the bit order: the other order correlates below 0.9; at 40 kbit/s it
// does not interwork with the reference code at all (see the Sun reference test below), so it is
// left out here. libavcodec's G.729 decoder is a full G.729 decoder rather than Annex A: the same
// bit stream, a different post-filter.
const CrossRow kRows[] = {
    {"G.726-16k", "g726le", 2, 0.97, false}, {"G.726-24k", "g726le", 3, 0.97, false},
    {"G.726-32k", "g726le", 4, 0.97, false}, {"GSM-06.10", "gsm", 0, 0.99999, true},
    {"G.729A", "g729", 0, 0.99, false},
};

struct Encoded {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<int16_t> decoded;
};

Encoded EncodeAll(SpeechEngine& engine, const std::vector<int16_t>& in) {
  Encoded e;
  const unsigned n = engine.GetSamplesPerFrame();
  std::vector<uint8_t> bits(engine.GetBytesPerFrame());
  std::vector<int16_t> pcm(n);
  for (size_t pos = 0; pos + n <= in.size(); pos += n) {
    int len = engine.Encode(&in[pos], n, bits.data(), bits.size());
    EXPECT_GT(len, 0);
    if (len <= 0)
      break;
    e.frames.emplace_back(bits.begin(), bits.begin() + len);
    EXPECT_EQ(engine.Decode(bits.data(), len, pcm.data(), pcm.size()), static_cast<int>(n));
    e.decoded.insert(e.decoded.end(), pcm.begin(), pcm.end());
  }
  return e;
}

size_t CountDiffering(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    n += a[i] != b[i];
  return n;
}

class CrossCheckTest : public ::testing::TestWithParam<CrossRow> {};

TEST_P(CrossCheckTest, IndependentDecoderAgrees) {
  const CrossRow& row = GetParam();
  auto engine = CreateSpeechEngine(row.engine);
  ASSERT_NE(engine, nullptr);
  Encoded ours = EncodeAll(*engine, testaudio::SpeechLike(8000 * 2, 3));
  std::vector<int16_t> theirs;
  ASSERT_TRUE(testaudio::AvDecode(row.decoder, row.bitsPerCodedSample, ours.frames, theirs));
  ASSERT_EQ(theirs.size(), ours.decoded.size());
  double corr = testaudio::Correlation(ours.decoded, theirs, 0);
  size_t differing = CountDiffering(ours.decoded, theirs);
  std::printf("%-10s vs %-7s corr %.5f, %zu of %zu samples differ\n", row.engine, row.decoder, corr,
              differing, ours.decoded.size());
  EXPECT_GE(corr, row.minCorrelation);
  if (row.exact) {
    EXPECT_EQ(differing, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, CrossCheckTest, ::testing::ValuesIn(kRows), [](const auto& info) {
  std::string n = info.param.engine;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return n;
});

// Every G.726 rate: the engine's frames are spandsp's code words packed in RFC 3551 order,
// first code word in the least significant bits, octets filled in turn.
TEST(CrossCheck, G726FramesAreRfc3551Packed) {
  for (int rate : {16000, 24000, 32000, 40000}) {
    const int bits = rate / 8000;
    G726Engine engine(rate);
    g726_state_t* unpacked = g726_init(nullptr, rate, G726_ENCODING_LINEAR, G726_PACKING_NONE);
    ASSERT_NE(unpacked, nullptr);
    std::vector<int16_t> in = testaudio::SpeechLike(800, 5);
    for (size_t pos = 0; pos < in.size(); pos += 80) {
      uint8_t codes[80];
      ASSERT_EQ(g726_encode(unpacked, codes, &in[pos], 80), 80);
      std::vector<uint8_t> expected;
      unsigned acc = 0, held = 0;
      for (uint8_t c : codes) {
        acc |= static_cast<unsigned>(c) << held;
        held += bits;
        while (held >= 8) {
          expected.push_back(static_cast<uint8_t>(acc & 0xFF));
          acc >>= 8;
          held -= 8;
        }
      }
      std::vector<uint8_t> got(engine.GetBytesPerFrame());
      ASSERT_EQ(engine.Encode(&in[pos], 80, got.data(), got.size()),
                static_cast<int>(expected.size()));
      EXPECT_EQ(got, expected) << "rate " << rate << " frame " << pos / 80;
    }
    g726_free(unpacked);
  }
}

// Packets of any length: each starts on a fresh byte. Encoding 7 samples at a time, a last
// partial byte is zero-filled; decoding 4 bytes at a time, the bits left over after the last
// whole code word are dropped. The coder state runs on across packets as spandsp's unpacked
// coder's does.
TEST(CrossCheck, G726PacketsOfAnyLengthStartOnAFreshByte) {
  for (int rate : {16000, 24000, 32000, 40000}) {
    const unsigned bits = rate / 8000;
    G726Engine engine(rate);
    g726_state_t* refEnc = g726_init(nullptr, rate, G726_ENCODING_LINEAR, G726_PACKING_NONE);
    g726_state_t* refDec = g726_init(nullptr, rate, G726_ENCODING_LINEAR, G726_PACKING_NONE);
    std::vector<int16_t> in = testaudio::SpeechLike(7 * 60, 3);
    uint32_t seed = 99;
    for (size_t pos = 0; pos < in.size(); pos += 7) {
      uint8_t codes[7];
      ASSERT_EQ(g726_encode(refEnc, codes, &in[pos], 7), 7);
      std::vector<uint8_t> expected((7 * bits + 7) / 8, 0);
      for (unsigned i = 0, at = 0; i < 7; ++i, at += bits)
        for (unsigned b = 0; b < bits; ++b)
          if (codes[i] & (1u << b))
            expected[(at + b) / 8] |= static_cast<uint8_t>(1u << ((at + b) % 8));
      std::vector<uint8_t> got(expected.size() + 4, 0xEE);
      ASSERT_EQ(engine.EncodeSamples(&in[pos], 7, got.data(), got.size()),
                static_cast<int>(expected.size()));
      got.resize(expected.size());
      ASSERT_EQ(got, expected) << "rate " << rate << " packet " << pos / 7;

      // Four random bytes: whole code words from the first bit, the rest ignored.
      uint8_t packet[4];
      for (uint8_t& b : packet) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
      }
      const unsigned words = 32 / bits;
      uint8_t unpacked[16];
      for (unsigned i = 0; i < words; ++i) {
        unpacked[i] = 0;
        for (unsigned b = 0; b < bits; ++b) {
          const unsigned at = i * bits + b;
          if (packet[at / 8] & (1u << (at % 8)))
            unpacked[i] |= static_cast<uint8_t>(1u << b);
        }
      }
      int16_t refPcm[16], pcm[16];
      ASSERT_EQ(g726_decode(refDec, refPcm, unpacked, static_cast<int>(words)),
                static_cast<int>(words));
      ASSERT_EQ(engine.DecodeBytes(packet, 4, pcm, 16), static_cast<int>(words));
      for (unsigned i = 0; i < words; ++i)
        ASSERT_EQ(pcm[i], refPcm[i]) << "rate " << rate << " sample " << i;
    }
    int16_t pcm[8];
    uint8_t one[1] = {0};
    EXPECT_EQ(engine.DecodeBytes(one, 1, pcm, 8 / bits - 1), -1) << "too little room";
    g726_free(refEnc);
    g726_free(refDec);
  }
}

// Sun's public G.721/G.723 reference code (inside sox, reading Sun .au files, whose G.72x
// data is packed low bits first as RTP's) decodes our 24, 32 and 40 kbit/s streams as our
// decoder does: the same samples but for rare, isolated differences of a few steps of the
// 14-bit output in the final reconstruction, which do not feed back into the predictor (a
// predictor that drifted would make every later sample differ). Sun's code has no
// 16 kbit/s coder. (libavcodec's 40 kbit/s G.726 decodes this stream with a correlation of
// only 0.76 against both, while it decodes its own encoder's stream well: it does not
// interwork at that rate.)
TEST(CrossCheck, G726MatchesSunReferenceDecoder) {
  struct {
    int rate;
    uint32_t auEncoding;  // 23 G.721 4-bit, 25 G.723 3-bit, 26 G.723 5-bit
  } rows[] = {{24000, 25}, {32000, 23}, {40000, 26}};
  std::vector<int16_t> in = testaudio::SpeechLike(8000 * 2, 3);
  talvox::test::TempDir dir("crosscheck");
  for (const auto& r : rows) {
    G726Engine engine(r.rate);
    Encoded ours = EncodeAll(engine, in);
    std::vector<uint8_t> data;
    for (const auto& f : ours.frames)
      data.insert(data.end(), f.begin(), f.end());
    const std::string au = dir.File("g726_" + std::to_string(r.rate) + ".au");
    const std::string raw = dir.File("g726_" + std::to_string(r.rate) + ".raw");
    {
      std::ofstream f(au, std::ios::binary);
      for (uint32_t v :
           {0x2e736e64u, 24u, static_cast<uint32_t>(data.size()), r.auEncoding, 8000u, 1u}) {
        const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
        f.write(b, 4);
      }
      f.write(reinterpret_cast<const char*>(data.data()), data.size());
    }
    const talvox::test::ProgramResult sox = talvox::test::RunProgram(
        {"sox", "-D", au, "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", raw});
    ASSERT_TRUE(sox.started) << "sox (Debian package sox) is needed: " << sox.output;
    ASSERT_EQ(sox.exitCode, 0) << sox.output;
    std::ifstream f(raw, std::ios::binary);
    std::vector<int16_t> theirs(ours.decoded.size() + 16);
    f.read(reinterpret_cast<char*>(theirs.data()), theirs.size() * 2);
    theirs.resize(f.gcount() / 2);
    ASSERT_EQ(theirs.size(), ours.decoded.size()) << "rate " << r.rate;
    int maxDiff = 0;
    for (size_t i = 0; i < theirs.size(); ++i)
      maxDiff = std::max(maxDiff, std::abs(theirs[i] - ours.decoded[i]));
    size_t differing = CountDiffering(ours.decoded, theirs);
    std::printf("G.726 %d vs Sun reference: %zu of %zu samples differ, by at most %d\n", r.rate,
                differing, theirs.size(), maxDiff);
    EXPECT_LE(maxDiff, 16) << "rate " << r.rate;
    EXPECT_LE(differing, theirs.size() / 500) << "rate " << r.rate;
  }
}

// The same G.726 frames read in the other bit order ("g726", first code word in the high
// bits) decode to something else entirely: the order check above is not vacuous.
TEST(CrossCheck, G726OtherBitOrderDoesNotMatch) {
  for (auto [rate, bits] : {std::pair{16000, 2}, {24000, 3}, {32000, 4}}) {
    G726Engine engine(rate);
    Encoded ours = EncodeAll(engine, testaudio::SpeechLike(8000, 4));
    std::vector<int16_t> theirs;
    ASSERT_TRUE(testaudio::AvDecode("g726", bits, ours.frames, theirs));
    EXPECT_LT(testaudio::Correlation(ours.decoded, theirs, 0), 0.9) << "rate " << rate;
  }
}

}  // namespace
