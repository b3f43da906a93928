// Blowfish (Schneier, 1993): 64-bit blocks, 16 rounds, keys of 1 to 56 bytes.
// Offered in ECB, CBC and CFB-64 over whole blocks, plus hexadecimal text helpers.
// Stored account passwords are the upper-case hex text of their ECB encipherment.
#pragma once

#include <cstddef>
#include <cstdint>

class BlowfishCipher {
public:
  enum Mode { ECB = 0, CBC = 1, CFB = 2 };  // any other value behaves as ECB

  struct Block {
    uint32_t left;
    uint32_t right;
  };

  // Runs the key schedule over at most the first 56 key bytes. An empty key leaves the
  // cipher not ready: Encrypt and Decrypt then refuse every buffer.
  BlowfishCipher(const uint8_t* key, unsigned keyLength, Block chain = {0, 0});

  // Whole 8-byte blocks only. False, with out untouched, for a length of 0, a length that
  // is not a multiple of 8, or a cipher that is not ready. Each call starts from the chain
  // value given to the constructor.
  bool Encrypt(const uint8_t* in, uint8_t* out, size_t length, int mode) const;
  bool Decrypt(const uint8_t* in, uint8_t* out, size_t length, int mode) const;

  void EncryptBlock(Block& block) const;
  void DecryptBlock(Block& block) const;
  uint32_t RoundFunction(uint32_t x) const;

  bool IsReady() const { return ready; }

private:
  Block chain;
  uint32_t P[18];
  uint32_t S[4][256];
  bool ready;
};

// Big-endian conversions between 8 bytes and the two words of a block.
BlowfishCipher::Block BytesToBlock(const uint8_t bytes[8]);
void BlockToBytes(const BlowfishCipher::Block& block, uint8_t bytes[8]);

// Two upper-case hex digits and a NUL (text holds 3 characters).
void ByteToHex(uint8_t byte, char* text);
// The byte two hex digits give; conversion stops at the first character that is not
// 0-9 or A-F (lower case included), keeping what the digits before it gave.
void HexToByte(const char* twoChars, uint8_t& byte);
// text must hold 2 * length + 1 characters.
void BytesToHex(const uint8_t* data, char* text, size_t length);
// Reads the first 2 * length characters of text.
void HexToBytes(const char* text, uint8_t* data, size_t length);
