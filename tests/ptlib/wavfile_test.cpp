// WAV files: writing and reading back, the format handlers and their factories, the two-channel
// PCM format, headers that lie, and what sox makes of the files we write.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ptlib/wavfile.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

// The files of this run, in a folder of its own that goes at exit, also after a failure.
std::string TempPath(const std::string& name) {
  static talvox::test::TempDir dir("wavfile");
  return dir.File(name);
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A little-endian byte builder for hand-made headers.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& Tag(const char* t) {
    for (int i = 0; i < 4; ++i)  // not a range insert: GCC 12 warns falsely about its memmove
      b.push_back(uint8_t(t[i]));
    return *this;
  }
  Bytes& U16(uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
    return *this;
  }
  Bytes& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b.push_back((v >> (8 * i)) & 0xFF);
    return *this;
  }
  Bytes& Fill(size_t n, uint8_t v = 0) {
    b.insert(b.end(), n, v);
    return *this;
  }
  Bytes& Fmt(uint16_t channels = 1, uint32_t rate = 8000, uint16_t bits = 16,
             uint32_t length = 16) {
    uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    Tag("fmt ").U32(length).U16(1).U16(channels).U32(rate).U32(rate * align).U16(align).U16(bits);
    return Fill(length > 16 ? length - 16 : 0);
  }
};

// RIFF header around the given chunks, with a correct RIFF length.
std::vector<uint8_t> Riff(const std::vector<uint8_t>& chunks) {
  Bytes r;
  r.Tag("RIFF").U32(static_cast<uint32_t>(chunks.size() + 4)).Tag("WAVE");
  r.b.insert(r.b.end(), chunks.begin(), chunks.end());
  return r.b;
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr)
    return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p) != nullptr)
    out += buf;
  pclose(p);
  return out;
}

std::vector<int16_t> Ramp(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<int16_t>((i * 131) % 20000 - 10000);
  return v;
}

TEST(PWAVFile, WriteThenReadMonoPcm) {
  const std::string path = TempPath("mono.wav");
  const std::vector<int16_t> samples = Ramp(8000);
  {
    PWAVFile out(path, PFile::WriteOnly);
    ASSERT_TRUE(out.IsOpen()) << out.GetErrorText();
    EXPECT_EQ(out.GetHeaderLength(), 44);
    // Written in pieces of odd sizes, as a sound channel would hand them over.
    size_t done = 0;
    for (size_t piece : {1000u, 3000u, 12000u}) {
      ASSERT_TRUE(out.Write(reinterpret_cast<const char*>(samples.data()) + done, piece));
      EXPECT_EQ(out.GetLastWriteCount(), static_cast<PINDEX>(piece));
      done += piece;
    }
    EXPECT_EQ(out.GetLength(), 16000);
    EXPECT_TRUE(out.Close());
  }
  std::vector<uint8_t> bytes = ReadAll(path);
  ASSERT_EQ(bytes.size(), 44u + 16000u);
  Bytes expected;
  expected.Tag("RIFF").U32(36 + 16000).Tag("WAVE").Fmt(1, 8000, 16).Tag("data").U32(16000);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 44), expected.b);

  PWAVFile in;
  ASSERT_TRUE(in.Open(path, PFile::ReadOnly)) << in.GetErrorText();
  EXPECT_EQ(in.GetSampleRate(), 8000u);
  EXPECT_EQ(in.GetChannels(), 1u);
  EXPECT_EQ(in.GetSampleSize(), 16u);
  EXPECT_EQ(in.GetFormat(), 1u);
  EXPECT_EQ(in.GetLength(), 16000);
  std::vector<int16_t> back(samples.size() + 100);
  ASSERT_TRUE(in.Read(back.data(), 3200));
  EXPECT_EQ(in.GetLastReadCount(), 3200);
  PINDEX total = 3200;
  while (in.Read(reinterpret_cast<char*>(back.data()) + total, 3200))
    total += in.GetLastReadCount();
  EXPECT_EQ(total, 16000);
  EXPECT_EQ(in.GetLastReadCount(), 0);
  back.resize(samples.size());
  EXPECT_EQ(back, samples);
  // A looping player goes back to the first sample; positions count sample bytes.
  ASSERT_TRUE(in.SetPosition(0));
  EXPECT_EQ(in.GetPosition(), 0);
  EXPECT_FALSE(in.IsEndOfFile());
  int16_t first = 0;
  ASSERT_TRUE(in.Read(&first, 2));
  EXPECT_EQ(first, samples[0]);
  EXPECT_EQ(in.GetPosition(), 2);
  // Through the file base class too, as a player holding a PFile would see it.
  PFile& asFile = in;
  EXPECT_EQ(asFile.GetLength(), 16000);
  ASSERT_TRUE(asFile.SetPosition(-2, PFile::End));
  EXPECT_EQ(asFile.GetPosition(), 15998);
  int16_t last = 0;
  ASSERT_TRUE(asFile.Read(&last, 2));
  EXPECT_EQ(last, samples.back());
  EXPECT_TRUE(asFile.IsEndOfFile());
  EXPECT_FALSE(in.SetLength(0)) << "read-only";
  in.Close();

  // Cutting the data of a file being written.
  {
    PWAVFile rw(path, PFile::ReadWrite);
    ASSERT_TRUE(rw.IsOpen()) << rw.GetErrorText();
    ASSERT_TRUE(rw.SetLength(1000));
  }
  PWAVFile cut(path);
  ASSERT_TRUE(cut.IsOpen()) << cut.GetErrorText();
  EXPECT_EQ(cut.GetLength(), 1000);
  EXPECT_EQ(ReadAll(path).size(), 44u + 1000u);
  std::remove(path.c_str());
}

TEST(PWAVFile, FormatFactories) {
  struct {
    unsigned code;
    const char* name;
    bool stereo;
  } rows[] = {{1, "PCM-16", false}, {0xFFFF, "PCM-16-Stereo", true}};
  for (const auto& r : rows) {
    std::unique_ptr<PWAVFileFormat> byId(PWAVFileFormatByIDFactory::CreateInstance(r.code));
    std::unique_ptr<PWAVFileFormat> again(PWAVFileFormatByIDFactory::CreateInstance(r.code));
    std::unique_ptr<PWAVFileFormat> byName(
        PWAVFileFormatByFormatFactory::CreateInstance(PCaselessString(r.name)));
    ASSERT_NE(byId, nullptr);
    ASSERT_NE(byName, nullptr);
    EXPECT_NE(byId.get(), again.get()) << "a new handler on every request";
    for (PWAVFileFormat* f : {byId.get(), byName.get()}) {
      EXPECT_EQ(dynamic_cast<PWAVFileFormatPCMStereo*>(f) != nullptr, r.stereo) << r.name;
      EXPECT_EQ(f->GetFormat(), 1u);
      EXPECT_EQ(f->GetFormatString(), "PCM-16");
      EXPECT_EQ(f->GetDescription(), "PCM");
    }
  }
  EXPECT_EQ(PWAVFileFormatByIDFactory::CreateInstance(7), nullptr);
  EXPECT_EQ(PWAVFileFormatByFormatFactory::CreateInstance(PCaselessString("G.729")), nullptr);
  std::unique_ptr<PWAVFileFormat> caseless(
      PWAVFileFormatByFormatFactory::CreateInstance(PCaselessString("pcm-16-STEREO")));
  EXPECT_NE(dynamic_cast<PWAVFileFormatPCMStereo*>(caseless.get()), nullptr);
}

// The two-channel handler writes a 16-byte fmt chunk: 2 channels, 8000 Hz, 32000 bytes per
// second, block align 4, 16 bits; reading the file back picks the mono handler (code 1) and
// reports the header's two channels.
TEST(PWAVFile, StereoByNameInAnyCase) {
  const std::string path = TempPath("stereo.wav");
  const std::vector<int16_t> frames = Ramp(1600);  // 800 left/right pairs
  {
    PWAVFile out("pcm-16-STEREO", path);
    ASSERT_TRUE(out.IsOpen()) << out.GetErrorText();
    EXPECT_EQ(out.GetChannels(), 2u);
    ASSERT_TRUE(out.Write(frames.data(), frames.size() * 2));
  }
  std::vector<uint8_t> bytes = ReadAll(path);
  Bytes fmt;
  fmt.Tag("fmt ").U32(16).U16(1).U16(2).U32(8000).U32(32000).U16(4).U16(16);
  ASSERT_GE(bytes.size(), 36u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 36), fmt.b);
  EXPECT_EQ(std::memcmp(&bytes[36], "data", 4), 0);
  EXPECT_EQ(std::memcmp(&bytes[44], frames.data(), frames.size() * 2), 0);

  PWAVFile in(path);
  ASSERT_TRUE(in.IsOpen()) << in.GetErrorText();
  EXPECT_EQ(in.GetChannels(), 2u);
  EXPECT_EQ(in.GetBytesPerSecond(), 32000u);
  EXPECT_NE(dynamic_cast<const PWAVFileFormatPCM*>(in.GetFormatHandler()), nullptr);
  EXPECT_EQ(dynamic_cast<const PWAVFileFormatPCMStereo*>(in.GetFormatHandler()), nullptr);
  std::remove(path.c_str());
}

TEST(PWAVFile, UnknownFormatNameIsRefused) {
  const std::string path = TempPath("unknown.wav");
  PWAVFile out("G.723.1", path);
  EXPECT_FALSE(out.IsOpen());
  EXPECT_NE(out.GetErrorText().Find("G.723.1"), P_MAX_INDEX) << out.GetErrorText();
  PWAVFile f;
  EXPECT_FALSE(f.SetFormat(PString("nonsense")));
  EXPECT_FALSE(f.SetFormat(12345u));
  EXPECT_TRUE(f.SetFormat(PString("PCM-16-stereo")));
  std::remove(path.c_str());
}

// Header fields of a file being written change until its first sample.
TEST(PWAVFile, HeaderSettersBeforeTheFirstSample) {
  const std::string path = TempPath("setters.wav");
  {
    PWAVFile out(path, PFile::WriteOnly);
    ASSERT_TRUE(out.SetSampleRate(16000));
    ASSERT_TRUE(out.SetChannels(2));
    int16_t s[4] = {1, 2, 3, 4};
    ASSERT_TRUE(out.Write(s, sizeof(s)));
    EXPECT_FALSE(out.SetSampleRate(8000));
  }
  PWAVFile in(path);
  ASSERT_TRUE(in.IsOpen()) << in.GetErrorText();
  EXPECT_EQ(in.GetSampleRate(), 16000u);
  EXPECT_EQ(in.GetChannels(), 2u);
  EXPECT_EQ(in.GetBytesPerSecond(), 64000u);
  EXPECT_EQ(in.GetFMTChunk().blockAlign, 4);
  EXPECT_EQ(in.GetLength(), 8);
  std::remove(path.c_str());
}

// Appending to an existing file whose fmt chunk is not the first chunk: the lengths are
// rewritten, every other header byte stays.
TEST(PWAVFile, AppendKeepsAForeignHeader) {
  const std::string path = TempPath("append.wav");
  Bytes chunks;
  chunks.Tag("LIST").U32(4).Fill(4, 0x55).Fmt(1, 8000, 16).Tag("data").U32(100).Fill(100, 0x11);
  std::vector<uint8_t> original = Riff(chunks.b);
  WriteAll(path, original);
  {
    PWAVFile f(path, PFile::ReadWrite);
    ASSERT_TRUE(f.IsOpen()) << f.GetErrorText();
    ASSERT_TRUE(f.SetPosition(0, PFile::End));
    const std::vector<uint8_t> more(10, 0x22);
    ASSERT_TRUE(f.Write(more.data(), more.size()));
    EXPECT_EQ(f.GetLength(), 110);
  }
  std::vector<uint8_t> now = ReadAll(path);
  ASSERT_EQ(now.size(), original.size() + 10);
  std::vector<uint8_t> expected = original;
  expected[4] += 10;                 // RIFF length
  expected[12 + 12 + 24 + 4] = 110;  // data length
  expected.insert(expected.end(), 10, 0x22);
  EXPECT_EQ(now, expected);
  std::remove(path.c_str());
}

struct HeaderRow {
  const char* name;
  std::vector<uint8_t> bytes;
  bool opens;
  const char* reason;  // part of the error text when refused
  off_t dataLength;    // when it opens
};

std::vector<HeaderRow> HeaderRows() {
  std::vector<uint8_t> data(100, 0x11);
  auto with = [](Bytes b, const std::vector<uint8_t>& tail) {
    b.b.insert(b.b.end(), tail.begin(), tail.end());
    return b.b;
  };
  return {
      {"empty", {}, false, "shorter than a RIFF header", 0},
      {"not_riff", Bytes().Tag("RIFX").U32(4).Tag("WAVE").b, false, "not a RIFF WAVE", 0},
      {"not_wave", Bytes().Tag("RIFF").U32(4).Tag("AVI ").b, false, "not a RIFF WAVE", 0},
      {"no_fmt", Riff(with(Bytes().Tag("data").U32(100), data)), false, "no fmt chunk", 0},
      {"no_data", Riff(Bytes().Fmt().b), false, "no data chunk", 0},
      {"short_fmt", Riff(with(Bytes().Tag("fmt ").U32(14).Fill(14).Tag("data").U32(100), data)),
       false, "fmt chunk is too short", 0},
      {"data_longer_than_file", Riff(with(Bytes().Fmt().Tag("data").U32(1000), data)), false,
       "data chunk runs past the end", 0},
      {"data_length_all_ones", Riff(with(Bytes().Fmt().Tag("data").U32(0xFFFFFFFF), data)), false,
       "data chunk runs past the end", 0},
      {"chunk_past_end", Riff(Bytes().Fmt().Tag("LIST").U32(5000).Fill(10).b), false,
       "chunk runs past the end", 0},
      {"zero_channels", Riff(with(Bytes().Fmt(0).Tag("data").U32(100), data)), false, "no channels",
       0},
      {"plain", Riff(with(Bytes().Fmt().Tag("data").U32(100), data)), true, "", 100},
      {"extended_fmt_and_odd_chunk",
       Riff(with(Bytes().Fmt(1, 8000, 16, 18).Tag("fact").U32(3).Fill(4).Tag("data").U32(100),
                 data)),
       true, "", 100},
      {"data_before_fmt", Riff(with(Bytes().Tag("data").U32(100), with(Bytes(), data))), false,
       "no fmt chunk", 0},
      {"data_then_fmt",
       Riff(with(Bytes().Tag("data").U32(100), with(Bytes(),
                                                    [&] {
                                                      std::vector<uint8_t> t = data;
                                                      Bytes f;
                                                      f.Fmt();
                                                      t.insert(t.end(), f.b.begin(), f.b.end());
                                                      return t;
                                                    }()))),
       true, "", 100},
      {"trailing_chunk_after_data",
       Riff(with(Bytes().Fmt().Tag("data").U32(100), with(Bytes(),
                                                          [&] {
                                                            std::vector<uint8_t> t = data;
                                                            Bytes l;
                                                            l.Tag("LIST").U32(8).Fill(8, 0x77);
                                                            t.insert(t.end(), l.b.begin(),
                                                                     l.b.end());
                                                            return t;
                                                          }()))),
       true, "", 100},
  };
}

class PWAVFileHeaderTest : public ::testing::TestWithParam<HeaderRow> {};

// A truncated or lying header is refused with a reason; a good one reads exactly its data.
TEST_P(PWAVFileHeaderTest, OpensOrRefusesWithAReason) {
  const HeaderRow& row = GetParam();
  const std::string path = TempPath(std::string("hdr_") + row.name + ".wav");
  WriteAll(path, row.bytes);
  PWAVFile f;
  BOOL opened = f.Open(path, PFile::ReadOnly);
  EXPECT_EQ(bool(opened), row.opens) << f.GetErrorText();
  if (!row.opens) {
    EXPECT_FALSE(f.IsOpen());
    EXPECT_NE(f.GetErrorText().Find(row.reason), P_MAX_INDEX) << f.GetErrorText();
    char b[16];
    EXPECT_FALSE(f.Read(b, sizeof(b)));
  } else {
    EXPECT_EQ(f.GetLength(), row.dataLength);
    std::vector<uint8_t> got(row.dataLength + 64);
    PINDEX total = 0;
    while (f.Read(got.data() + total, 37))
      total += f.GetLastReadCount();
    EXPECT_EQ(total, row.dataLength);
    got.resize(total);
    EXPECT_EQ(got, std::vector<uint8_t>(row.dataLength, 0x11));
  }
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Headers, PWAVFileHeaderTest, ::testing::ValuesIn(HeaderRows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The files we write are what sox reads; the ring tones sox makes are what we read.
TEST(PWAVFile, AgreesWithSox) {
  for (const char* tool : {"sox", "soxi"}) {
    const talvox::test::ProgramResult version = talvox::test::RunProgram({tool, "--version"});
    ASSERT_TRUE(version.started) << tool << " (Debian package sox) is needed: " << version.output;
  }
  const std::string mono = TempPath("sox_mono.wav"), stereo = TempPath("sox_stereo.wav");
  {
    PWAVFile a(mono, PFile::WriteOnly);
    std::vector<int16_t> s = Ramp(4000);
    ASSERT_TRUE(a.Write(s.data(), s.size() * 2));
    PWAVFile b("PCM-16-Stereo", stereo);
    ASSERT_TRUE(b.Write(s.data(), s.size() * 2));
  }
  EXPECT_EQ(Shell("soxi -r '" + mono + "'"), "8000\n");
  EXPECT_EQ(Shell("soxi -c '" + mono + "'"), "1\n");
  EXPECT_EQ(Shell("soxi -b '" + mono + "'"), "16\n");
  EXPECT_EQ(Shell("soxi -s '" + mono + "'"), "4000\n");
  EXPECT_EQ(Shell("soxi -c '" + stereo + "'"), "2\n");
  EXPECT_EQ(Shell("soxi -s '" + stereo + "'"), "2000\n");
  EXPECT_EQ(Shell("soxi -e '" + stereo + "'"), "Signed Integer PCM\n");
  // sox's own decoding of our samples: the same bytes back out.
  const std::string raw = TempPath("sox_mono.raw");
  ASSERT_EQ(std::system(("sox '" + mono + "' -t raw '" + raw + "'").c_str()), 0);
  std::vector<uint8_t> rawBytes = ReadAll(raw), wavBytes = ReadAll(mono);
  EXPECT_EQ(rawBytes, std::vector<uint8_t>(wavBytes.begin() + 44, wavBytes.end()));

  // A ring tone as sox writes it (with its own header layout).
  const std::string ring = TempPath("ringin.wav");
  ASSERT_EQ(std::system(("sox -n -r 8000 -b 16 -c 1 '" + ring + "' synth 0.25 sine 440").c_str()),
            0);
  PWAVFile tone(ring);
  ASSERT_TRUE(tone.IsOpen()) << tone.GetErrorText();
  EXPECT_EQ(tone.GetSampleRate(), 8000u);
  EXPECT_EQ(tone.GetSampleSize(), 16u);
  EXPECT_EQ(tone.GetChannels(), 1u);
  EXPECT_EQ(tone.GetLength(), 4000);
  for (const std::string& p : {mono, stereo, raw, ring})
    std::remove(p.c_str());
}

}  // namespace
