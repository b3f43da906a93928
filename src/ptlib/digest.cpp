#include "ptlib/digest.h"

// OpenSSL's plain MD5 functions, not its EVP layer: EVP brings up its provider and configuration
// machinery (about 2 MB resident for the life of the program) for a digest that SIP
// authentication and RTP need only in this plain form. OpenSSL 3 marks them deprecated; they stay
// in its 3.x interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <cstdio>

PString PMessageDigest::Result::AsHex() const {
  std::string out;
  char buf[4];
  for (BYTE b : GetVector()) {
    std::snprintf(buf, sizeof(buf), "%02x", b);
    out += buf;
  }
  return PString(out);
}

PString PMessageDigest::Result::AsBase64() const {
  return PBase64::Encode(*this);
}

void PMessageDigest::Process(const char* cstr) {
  if (cstr != nullptr)
    Process(cstr, PINDEX(std::strlen(cstr)));
}

PString PMessageDigest::CompleteDigest() {
  Result result;
  CompleteDigest(result);
  return result.AsBase64();
}

// ---------------------------------------------------------------------------------------------

PMessageDigest5::PMessageDigest5() : context_(new MD5_CTX) {
  Start();
}

PMessageDigest5::~PMessageDigest5() {
  delete static_cast<MD5_CTX*>(context_);
}

void PMessageDigest5::Start() {
  MD5_Init(static_cast<MD5_CTX*>(context_));
}

void PMessageDigest5::Process(const void* data, PINDEX length) {
  if (data != nullptr && length > 0)
    MD5_Update(static_cast<MD5_CTX*>(context_), data, size_t(length));
}

void PMessageDigest5::CompleteDigest(Result& result) {
  Code code;
  Complete(code);
  result.SetSize(16);
  for (int i = 0; i < 16; ++i)
    result[i] = code.value[i];
}

void PMessageDigest5::Complete(Code& result) {
  MD5_Final(result.value, static_cast<MD5_CTX*>(context_));
  Start();
}

void PMessageDigest5::Complete(PBYTEArray& result) {
  Code code;
  Complete(code);
  result = PBYTEArray(code.value, 16);
}

PString PMessageDigest5::Complete() {
  Code code;
  Complete(code);
  return PBase64::Encode(code.value, 16);
}

PString PMessageDigest5::Encode(const PString& str) {
  Code code;
  Encode(str, code);
  return PBase64::Encode(code.value, 16);
}

void PMessageDigest5::Encode(const PString& str, Code& result) {
  Encode(str.c_str(), str.GetLength(), result);
}

void PMessageDigest5::Encode(const void* data, PINDEX length, Code& result) {
  PMessageDigest5 md5;
  md5.Process(data, length);
  md5.Complete(result);
}

// ---------------------------------------------------------------------------------------------

namespace {
const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}
}  // namespace

PString PBase64::Encode(const void* data, PINDEX length) {
  const auto* p = static_cast<const BYTE*>(data);
  std::string out;
  if (p == nullptr || length <= 0)
    return PString();
  out.reserve(size_t(length + 2) / 3 * 4);
  PINDEX i = 0;
  for (; i + 2 < length; i += 3) {
    unsigned v = unsigned(p[i]) << 16 | unsigned(p[i + 1]) << 8 | p[i + 2];
    out += Alphabet[v >> 18 & 63];
    out += Alphabet[v >> 12 & 63];
    out += Alphabet[v >> 6 & 63];
    out += Alphabet[v & 63];
  }
  if (length - i == 1) {
    unsigned v = unsigned(p[i]) << 16;
    out += Alphabet[v >> 18 & 63];
    out += Alphabet[v >> 12 & 63];
    out += "==";
  } else if (length - i == 2) {
    unsigned v = unsigned(p[i]) << 16 | unsigned(p[i + 1]) << 8;
    out += Alphabet[v >> 18 & 63];
    out += Alphabet[v >> 12 & 63];
    out += Alphabet[v >> 6 & 63];
    out += '=';
  }
  return PString(std::move(out));
}

BOOL PBase64::Decode(const PString& str, PBYTEArray& data) {
  std::vector<BYTE> out;
  unsigned acc = 0;
  int bits = 0;
  int padding = 0;
  int count = 0;
  for (char c : str.str()) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
      continue;
    if (c == '=') {
      ++padding;
      ++count;
      continue;
    }
    int v = DecodeChar(c);
    if (v < 0 || padding > 0)
      return FALSE;  // bad character, or data after the padding
    ++count;
    acc = acc << 6 | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(BYTE(acc >> bits & 0xff));
    }
  }
  if (count % 4 != 0 || padding > 2)
    return FALSE;
  data = PBYTEArray(out.data(), PINDEX(out.size()));
  return TRUE;
}

PString PBase64::Decode(const PString& str) {
  PBYTEArray data;
  if (!Decode(str, data))
    return PString();
  return PString(reinterpret_cast<const char*>(data.GetPointer()), data.GetSize());
}
