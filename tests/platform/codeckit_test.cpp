// The speech-codec kit: set-up, status codes and the frame rules of its two codecs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/codeckit.h"

using namespace codeckit;

namespace {

// One coder set up the way the kit's users do it.
struct KitCoder {
  const CodecFxns* fxns;
  CodecInfo info{};
  std::vector<MemBank> banks;
  Handle handle = nullptr;
  int status;

  KitCoder(const char* name, int direction, int bitRate = 0, int vad = 0, int law = 0,
           int shrinkBank = 0) {
    fxns = GetCodecFxns(name);
    status = fxns->GetInfo(nullptr, &info);
    if (status != NoError)
      return;
    Options o = info.defaults;
    o.direction = direction;
    o.bitRate = bitRate != 0 ? bitRate : info.rates[0];
    o.vad = vad;
    o.law = law;
    int count = 0;
    fxns->NumAlloc(&o, &count);
    banks.assign(count, MemBank{nullptr, 0});
    fxns->MemAlloc(&o, banks.data());
    for (auto& b : banks) {
      b.bytes -= shrinkBank;
      b.mem = std::aligned_alloc(64, (b.bytes + 64) / 64 * 64);
    }
    status = fxns->Init(&o, banks.data(), &handle);
  }
  ~KitCoder() {
    if (status == NoError)
      fxns->Release(handle);
    for (auto& b : banks)
      std::free(b.mem);
  }
  int Decode(const void* data, int size, int frameType, int& consumed, int& produced) {
    // A copy of the frame (at least one byte, so that a zero-length frame has an address).
    std::vector<char> in(std::max(size, 1));
    if (size > 0)
      std::memcpy(in.data(), data, size);
    Bitstream bs{data == nullptr ? nullptr : in.data(), size, frameType, 0};
    std::vector<char> pcm(info.framePcmBytes);
    PCMStream out{pcm.data(), 0, {8000, 16, 1}, 0};
    int rc = fxns->Decode(handle, &bs, &out);
    consumed = bs.bytes;
    produced = out.bytes;
    return rc;
  }
};

TEST(CodecKit, StatusNames) {
  struct {
    int status;
    const char* name;
  } rows[] = {{0, "NoError"},
              {1, "StateNotChanged"},
              {-1, "BadDataPointer"},
              {-2, "UnsupportedVADType"},
              {-3, "UnsupportedFrameType"},
              {-4, "UnsupportedBitRate"},
              {-5, "UnsupportedPCMType"},
              {-6, "NoOperation"},
              {-7, "InvalidHandler"},
              {-8, "NotInitialized"},
              {-9, "UnsupportedEchoTail"},
              {2, "UnknownError"},
              {-10, "UnknownError"}};
  for (const auto& r : rows)
    EXPECT_STREQ(GetStatusName(r.status), r.name) << r.status;
}

TEST(CodecKit, CodecsByName) {
  EXPECT_NE(GetCodecFxns("IPP_G729A_FP"), nullptr);
  EXPECT_NE(GetCodecFxns("IPP_G723.1"), nullptr);
  EXPECT_EQ(GetCodecFxns("IPP_G728"), nullptr);
  EXPECT_EQ(GetCodecFxns(nullptr), nullptr);
  CodecInfo info{};
  ASSERT_EQ(GetCodecFxns("IPP_G729A_FP")->GetInfo(nullptr, &info), NoError);
  EXPECT_EQ(info.rates[0], 8000);
  EXPECT_EQ(info.pcmTypes[0].sampleRate, 8000);
  EXPECT_EQ(info.framePcmBytes, 160);
  ASSERT_EQ(GetCodecFxns("IPP_G723.1")->GetInfo(nullptr, &info), NoError);
  EXPECT_EQ(info.rates[0], 6300);
  EXPECT_EQ(info.framePcmBytes, 480);
}

TEST(CodecKit, RefusedSetUps) {
  struct {
    const char* codec;
    int bitRate, vad, law, shrink;
    int status;
  } rows[] = {
      {"IPP_G729A_FP", 6400, 0, 0, 0, UnsupportedBitRate},
      {"IPP_G729A_FP", 0, 0, 1, 0, UnsupportedPCMType},
      {"IPP_G729A_FP", 0, 2, 0, 0, UnsupportedVADType},
      {"IPP_G729A_FP", 0, 0, 0, 1, BadDataPointer},
      {"IPP_G723.1", 5300, 0, 0, 0, UnsupportedBitRate},
      {"IPP_G723.1", 0, 1, 0, 0, UnsupportedVADType},
      {"IPP_G723.1", 0, 0, 0, 8, BadDataPointer},
  };
  for (const auto& r : rows) {
    KitCoder c(r.codec, Decode, r.bitRate, r.vad, r.law, r.shrink);
    EXPECT_EQ(c.status, r.status) << r.codec << " rate " << r.bitRate << " vad " << r.vad;
  }
}

// The failure seam touches only the codec it names and ends when reset.
TEST(CodecKit, InitFailureSeam) {
  SetInitFailure("IPP_G729A_FP", NotInitialized);
  {
    KitCoder g729("IPP_G729A_FP", Encode);
    KitCoder g723("IPP_G723.1", Encode);
    EXPECT_EQ(g729.status, NotInitialized);
    EXPECT_EQ(g729.handle, nullptr);
    EXPECT_EQ(g723.status, NoError);
  }
  SetInitFailure("IPP_G729A_FP", NoError);
  KitCoder again("IPP_G729A_FP", Encode);
  EXPECT_EQ(again.status, NoError);
}
TEST(CodecKit, WrongDirectionOrReleasedHandleIsRefused) {
  KitCoder dec("IPP_G729A_FP", Decode);
  ASSERT_EQ(dec.status, NoError);
  std::vector<char> pcm(160), bits(10);
  PCMStream in{pcm.data(), 160, {8000, 16, 1}, 0};
  Bitstream out{bits.data(), 0, 0, 0};
  EXPECT_EQ(dec.fxns->Encode(dec.handle, &in, &out), InvalidHandler);
  EXPECT_EQ(dec.fxns->Encode(nullptr, &in, &out), InvalidHandler);

  KitCoder enc("IPP_G723.1", Encode);
  ASSERT_EQ(enc.status, NoError);
  ASSERT_EQ(enc.fxns->Release(enc.handle), NoError);
  EXPECT_EQ(enc.fxns->Release(enc.handle), InvalidHandler);
  enc.status = InvalidHandler;  // already released
}

TEST(CodecKit, EncodersTakeOneFrameAtATime) {
  struct {
    const char* codec;
    int pcmBytes, frameBytes;
  } rows[] = {{"IPP_G729A_FP", 160, 10}, {"IPP_G723.1", 480, 24}};
  for (const auto& r : rows) {
    KitCoder enc(r.codec, Encode);
    ASSERT_EQ(enc.status, NoError);
    std::vector<int16_t> pcm(r.pcmBytes);  // two frames
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    std::vector<char> bits(64);
    PCMStream in{reinterpret_cast<char*>(pcm.data()), 2 * r.pcmBytes, {8000, 16, 1}, 0};
    Bitstream out{bits.data(), 0, 0, 0};
    ASSERT_EQ(enc.fxns->Encode(enc.handle, &in, &out), NoError) << r.codec;
    EXPECT_EQ(in.bytes, r.pcmBytes);
    EXPECT_EQ(out.bytes, r.frameBytes);
    in.bytes = r.pcmBytes - 2;  // short of a frame
    EXPECT_EQ(enc.fxns->Encode(enc.handle, &in, &out), BadDataPointer) << r.codec;
    int size = 0;
    Options o = enc.info.defaults;
    ASSERT_EQ(enc.fxns->GetOutStreamSize(&o, o.bitRate, 2 * r.pcmBytes, &size), NoError);
    EXPECT_EQ(size, 2 * r.frameBytes);
  }
}

TEST(CodecKit, G729DecoderFrameRules) {
  KitCoder dec("IPP_G729A_FP", Decode);
  ASSERT_EQ(dec.status, NoError);
  const uint8_t frame[12] = {0x78, 0x52, 0x80, 0xA0, 0x00, 0xFA, 0xC2, 0x00, 0x07, 0xD6, 1, 2};
  struct {
    int size, frameType;
    int status, consumed, produced;
  } rows[] = {
      {10, FrameSpeech, NoError, 10, 160},       // a speech frame
      {12, FrameSpeech, NoError, 10, 160},       // the first of a longer packet
      {9, FrameSpeech, BadDataPointer, 0, 0},    // cut short
      {2, FrameSID, NoError, 2, 160},            // Annex B silence description
      {3, FrameSID, BadDataPointer, 0, 0},       // not a silence description
      {10, 2, UnsupportedFrameType, 0, 0},       // no such frame type
      {0, FrameUntransmitted, NoError, 0, 160},  // nothing arrived: concealment
  };
  for (const auto& r : rows) {
    int consumed = -1, produced = -1;
    int rc = dec.Decode(frame, r.size, r.frameType, consumed, produced);
    EXPECT_EQ(rc, r.status) << "size " << r.size << " type " << r.frameType;
    if (rc == NoError) {
      EXPECT_EQ(consumed, r.consumed);
      EXPECT_EQ(produced, r.produced);
    }
  }
  int consumed, produced;
  EXPECT_EQ(dec.Decode(nullptr, 0, FrameSpeech, consumed, produced), NoError);
  EXPECT_EQ(produced, 160);
}

// G.723.1 frames are as long as the two low bits of their first byte say; a frame cut short
// is refused before the decoder sees it.
TEST(CodecKit, G7231DecoderFrameLengths) {
  KitCoder dec("IPP_G723.1", Decode);
  ASSERT_EQ(dec.status, NoError);
  std::vector<uint8_t> data(30);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 53 + 17);
  struct {
    uint8_t lowBits;
    int length;
  } rows[] = {{0, 24}, {1, 20}, {2, 4}, {3, 1}};
  for (const auto& r : rows) {
    data[0] = static_cast<uint8_t>((data[0] & ~3) | r.lowBits);
    int consumed = -1, produced = -1;
    EXPECT_EQ(dec.Decode(data.data(), static_cast<int>(data.size()), 0, consumed, produced),
              NoError)
        << "low bits " << int(r.lowBits);
    EXPECT_EQ(consumed, r.length);
    EXPECT_EQ(produced, 480);
    EXPECT_EQ(dec.Decode(data.data(), r.length - 1, 0, consumed, produced), BadDataPointer)
        << "low bits " << int(r.lowBits);
  }
}

}  // namespace
