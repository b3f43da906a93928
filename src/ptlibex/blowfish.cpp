#include "ptlibex/blowfish.h"

#include <cstring>

namespace {
#include "ptlibex/blowfish_tables.inc"

constexpr unsigned MaxKeyBytes = 56;
constexpr size_t BlockBytes = 8;
}  // namespace

BlowfishCipher::BlowfishCipher(const uint8_t* key, unsigned keyLength, Block chainValue)
    : chain(chainValue), P{}, S{}, ready(false) {
  if (key == nullptr || keyLength == 0)
    return;
  if (keyLength > MaxKeyBytes)
    keyLength = MaxKeyBytes;

  std::memcpy(P, kInitialP, sizeof(P));
  std::memcpy(S, kInitialS, sizeof(S));

  unsigned pos = 0;
  for (uint32_t& p : P) {
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
      word = (word << 8) | key[pos];
      pos = (pos + 1) % keyLength;
    }
    p ^= word;
  }

  Block block{0, 0};
  for (unsigned i = 0; i < 18; i += 2) {
    EncryptBlock(block);
    P[i] = block.left;
    P[i + 1] = block.right;
  }
  for (auto& box : S) {
    for (unsigned i = 0; i < 256; i += 2) {
      EncryptBlock(block);
      box[i] = block.left;
      box[i + 1] = block.right;
    }
  }
  ready = true;
}

uint32_t BlowfishCipher::RoundFunction(uint32_t x) const {
  return ((S[0][x >> 24] + S[1][(x >> 16) & 0xff]) ^ S[2][(x >> 8) & 0xff]) + S[3][x & 0xff];
}

void BlowfishCipher::EncryptBlock(Block& block) const {
  uint32_t L = block.left, R = block.right;
  for (int i = 0; i < 8; ++i) {
    L ^= P[2 * i];
    R ^= RoundFunction(L) ^ P[2 * i + 1];
    L ^= RoundFunction(R);
  }
  block.left = R ^ P[17];
  block.right = L ^ P[16];
}

void BlowfishCipher::DecryptBlock(Block& block) const {
  uint32_t L = block.left, R = block.right;
  for (int i = 0; i < 8; ++i) {
    L ^= P[17 - 2 * i];
    R ^= RoundFunction(L) ^ P[16 - 2 * i];
    L ^= RoundFunction(R);
  }
  block.left = R ^ P[0];
  block.right = L ^ P[1];
}

bool BlowfishCipher::Encrypt(const uint8_t* in, uint8_t* out, size_t length, int mode) const {
  if (!ready || length == 0 || length % BlockBytes != 0)
    return false;

  Block feedback = chain;
  for (size_t off = 0; off < length; off += BlockBytes) {
    Block block = BytesToBlock(in + off);
    switch (mode) {
      case CBC:
        block.left ^= feedback.left;
        block.right ^= feedback.right;
        EncryptBlock(block);
        feedback = block;
        break;
      case CFB:
        EncryptBlock(feedback);
        block.left ^= feedback.left;
        block.right ^= feedback.right;
        feedback = block;
        break;
      default: EncryptBlock(block); break;
    }
    BlockToBytes(block, out + off);
  }
  return true;
}

bool BlowfishCipher::Decrypt(const uint8_t* in, uint8_t* out, size_t length, int mode) const {
  if (!ready || length == 0 || length % BlockBytes != 0)
    return false;

  Block feedback = chain;
  for (size_t off = 0; off < length; off += BlockBytes) {
    const Block input = BytesToBlock(in + off);
    Block block = input;
    switch (mode) {
      case CBC:
        DecryptBlock(block);
        block.left ^= feedback.left;
        block.right ^= feedback.right;
        feedback = input;
        break;
      case CFB:
        EncryptBlock(feedback);
        block.left ^= feedback.left;
        block.right ^= feedback.right;
        feedback = input;
        break;
      default: DecryptBlock(block); break;
    }
    BlockToBytes(block, out + off);
  }
  return true;
}

BlowfishCipher::Block BytesToBlock(const uint8_t b[8]) {
  return {(uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3],
          (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7]};
}

void BlockToBytes(const BlowfishCipher::Block& block, uint8_t b[8]) {
  for (int i = 0; i < 4; ++i) {
    b[i] = uint8_t(block.left >> (24 - 8 * i));
    b[4 + i] = uint8_t(block.right >> (24 - 8 * i));
  }
}

void ByteToHex(uint8_t byte, char* text) {
  static const char digits[] = "0123456789ABCDEF";
  text[0] = digits[byte >> 4];
  text[1] = digits[byte & 0x0f];
  text[2] = '\0';
}

void HexToByte(const char* twoChars, uint8_t& byte) {
  byte = 0;
  for (int i = 0; i < 2; ++i) {
    const char c = twoChars[i];
    unsigned value;
    if (c >= '0' && c <= '9')
      value = unsigned(c - '0');
    else if (c >= 'A' && c <= 'F')
      value = unsigned(c - 'A' + 10);
    else
      return;
    byte = uint8_t(byte * 16 + value);
  }
}

void BytesToHex(const uint8_t* data, char* text, size_t length) {
  text[0] = '\0';
  for (size_t i = 0; i < length; ++i)
    ByteToHex(data[i], text + 2 * i);
}

void HexToBytes(const char* text, uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i)
    HexToByte(text + 2 * i, data[i]);
}
