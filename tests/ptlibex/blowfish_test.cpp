#include "ptlibex/blowfish.h"

#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  HexToBytes(hex.c_str(), out.data(), out.size());
  return out;
}

std::string ToHex(const std::vector<uint8_t>& data) {
  std::string text(data.size() * 2 + 1, '?');
  BytesToHex(data.data(), text.data(), data.size());
  text.resize(data.size() * 2);
  return text;
}

// Published ECB test vectors (key, plain, cipher), big-endian blocks.
struct Vector {
  const char* key;
  const char* plain;
  const char* cipher;
};
const Vector kVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
};

TEST(Blowfish, PublishedVectors) {
  for (const auto& v : kVectors) {
    const auto key = FromHex(v.key);
    BlowfishCipher cipher(key.data(), unsigned(key.size()));
    const auto plain = FromHex(v.plain);
    std::vector<uint8_t> out(8), back(8);
    ASSERT_TRUE(cipher.Encrypt(plain.data(), out.data(), 8, BlowfishCipher::ECB));
    EXPECT_EQ(ToHex(out), v.cipher) << "key " << v.key;
    ASSERT_TRUE(cipher.Decrypt(out.data(), back.data(), 8, BlowfishCipher::ECB));
    EXPECT_EQ(back, plain);
  }
}

// OpenSSL's Blowfish is the independent reference for all three modes on random data.
TEST(Blowfish, MatchesOpenSSLInEveryMode) {
  std::mt19937 rng(1234);
  auto bytes = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v)
      b = uint8_t(rng());
    return v;
  };
  for (int round = 0; round < 50; ++round) {
    const auto key = bytes(1 + rng() % 56);
    const auto data = bytes(8 * (1 + rng() % 16));
    const auto iv = bytes(8);

    BF_KEY ref;
    BF_set_key(&ref, int(key.size()), key.data());
    BlowfishCipher ours(key.data(), unsigned(key.size()), BytesToBlock(iv.data()));

    for (int mode :
         {int(BlowfishCipher::ECB), int(BlowfishCipher::CBC), int(BlowfishCipher::CFB)}) {
      std::vector<uint8_t> expected(data.size()), got(data.size()), back(data.size());
      std::array<uint8_t, 8> ivec;
      std::memcpy(ivec.data(), iv.data(), 8);
      if (mode == BlowfishCipher::ECB) {
        for (size_t off = 0; off < data.size(); off += 8)
          BF_ecb_encrypt(data.data() + off, expected.data() + off, &ref, BF_ENCRYPT);
      } else if (mode == BlowfishCipher::CBC) {
        BF_cbc_encrypt(data.data(), expected.data(), long(data.size()), &ref, ivec.data(),
                       BF_ENCRYPT);
      } else {
        int num = 0;
        BF_cfb64_encrypt(data.data(), expected.data(), long(data.size()), &ref, ivec.data(), &num,
                         BF_ENCRYPT);
      }
      ASSERT_TRUE(ours.Encrypt(data.data(), got.data(), data.size(), mode));
      EXPECT_EQ(got, expected) << "mode " << mode << " key length " << key.size();
      ASSERT_TRUE(ours.Decrypt(got.data(), back.data(), got.size(), mode));
      EXPECT_EQ(back, data) << "mode " << mode;
    }
  }
}

TEST(Blowfish, KeyLongerThan56BytesIsCut) {
  std::vector<uint8_t> key57(57);
  for (size_t i = 0; i < key57.size(); ++i)
    key57[i] = uint8_t(i * 7 + 1);
  BlowfishCipher c56(key57.data(), 56), c57(key57.data(), 57);
  const uint8_t plain[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t a[16], b[16];
  ASSERT_TRUE(c56.Encrypt(plain, a, 16, BlowfishCipher::ECB));
  ASSERT_TRUE(c57.Encrypt(plain, b, 16, BlowfishCipher::ECB));
  EXPECT_EQ(0, std::memcmp(a, b, 16));
}

TEST(Blowfish, RefusedBuffersLeaveOutputUntouched) {
  const uint8_t key[] = {'k', 'e', 'y'};
  BlowfishCipher ready(key, 3);
  BlowfishCipher empty(key, 0);
  EXPECT_FALSE(empty.IsReady());

  struct Row {
    const BlowfishCipher* cipher;
    size_t length;
    bool ok;
  } rows[] = {
      {&ready, 0, false}, {&ready, 12, false}, {&ready, 7, false},
      {&ready, 16, true}, {&empty, 8, false},  {&empty, 16, false},
  };
  const uint8_t in[24] = {};
  for (const auto& r : rows) {
    for (bool encrypt : {true, false}) {
      uint8_t out[24];
      std::memset(out, 0xAA, sizeof out);
      const bool ok = encrypt ? r.cipher->Encrypt(in, out, r.length, BlowfishCipher::CBC)
                              : r.cipher->Decrypt(in, out, r.length, BlowfishCipher::CBC);
      EXPECT_EQ(ok, r.ok) << "length " << r.length;
      size_t touched = 0;
      for (uint8_t b : out)
        touched += (b != 0xAA);
      if (!r.ok)
        EXPECT_EQ(touched, 0u) << "length " << r.length;
      else
        EXPECT_GT(touched, 0u);
      EXPECT_EQ(out[r.length == 16 ? 16 : 23], 0xAA) << "no write past the buffer";
    }
  }
}

TEST(Blowfish, ChainingModesHideRepeatedBlocks) {
  const uint8_t key[] = "0123456789abcdef0123456789abcdef";
  BlowfishCipher c(key, 32, {0x01020304, 0x05060708});
  uint8_t plain[16];
  std::memset(plain, 'x', sizeof plain);
  for (int mode : {0, 1, 2, 7}) {
    uint8_t out[16];
    ASSERT_TRUE(c.Encrypt(plain, out, 16, mode));
    const bool equal = std::memcmp(out, out + 8, 8) == 0;
    EXPECT_EQ(equal, mode == 0 || mode == 7) << "mode " << mode << " (unknown modes act as ECB)";
  }
  // Each call starts again from the constructor's chain value.
  uint8_t first[16], second[16];
  c.Encrypt(plain, first, 16, BlowfishCipher::CBC);
  c.Encrypt(plain, second, 16, BlowfishCipher::CBC);
  EXPECT_EQ(0, std::memcmp(first, second, 16));
}

TEST(Hex, Conversions) {
  char text[3];
  ByteToHex(10, text);
  EXPECT_STREQ(text, "0A");
  ByteToHex(0xFF, text);
  EXPECT_STREQ(text, "FF");

  char empty[1] = {'?'};
  BytesToHex(nullptr, empty, 0);
  EXPECT_STREQ(empty, "");

  struct Row {
    const char* text;
    uint8_t byte;
  } rows[] = {{"1G", 1}, {"G1", 0}, {"ab", 0}, {"7f", 7}, {"00", 0}, {"A5", 0xA5}, {"9F", 0x9F}};
  for (const auto& r : rows) {
    uint8_t b = 0x55;
    HexToByte(r.text, b);
    EXPECT_EQ(b, r.byte) << r.text;
  }
  EXPECT_EQ(ToHex(FromHex("00FF10A5")), "00FF10A5");
}

}  // namespace
