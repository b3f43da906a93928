// Web-service address templates of the settings store, and the encodings they use.
#include <utility>

#include "engine/settings.h"
#include "ptlib/digest.h"
#include "ptlib/process.h"
#include "ptlib/ptime.h"

namespace {

PString ProgramDirectory() {
  return PProcess::Current().GetFile().GetDirectory();
}

}  // namespace

PString MD5Hex(const PString& text) {
  PMessageDigest5 md5;
  md5.Process(text.c_str(), text.GetLength());
  PMessageDigest5::Code code;
  md5.Complete(code);
  return DigestToHex(code.value);
}

PString DigestToHex(const unsigned char digest[16]) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (int i = 0; i < 16; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0x0F];
  }
  return PString(std::move(hex));
}

std::u16string EncodeBase64(const std::u16string& text) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::u16string out;
  out.reserve((text.size() + 2) / 3 * 4);
  for (size_t i = 0; i < text.size(); i += 3) {
    size_t left = text.size() - i;
    unsigned b0 = text[i] & 0xFF;
    unsigned b1 = left > 1 ? text[i + 1] & 0xFF : 0;
    unsigned b2 = left > 2 ? text[i + 2] & 0xFF : 0;
    unsigned group = (b0 << 16) | (b1 << 8) | b2;
    out += char16_t(alphabet[(group >> 18) & 0x3F]);
    out += char16_t(alphabet[(group >> 12) & 0x3F]);
    out += left > 1 ? char16_t(alphabet[(group >> 6) & 0x3F]) : u'=';
    out += left > 2 ? char16_t(alphabet[group & 0x3F]) : u'=';
  }
  return out;
}

PString Settings::ExpandUrlTemplate(PString text) const {
  if (text.IsEmpty())
    return text;

  PString password = GetSipRegistrarPassword(PString());
  PString proxyPassword = GetSipProxyPassword(PString());

  // The provider checks the digest of password, separator and nonce, and of the time of asking.
  PString timeText = PTime().AsString(PTime::RFC1123);
  PString passwordNonce = MD5Hex(password + GetNonceSeparator() + GetNonce());

  const std::pair<const char*, PString> steps[] = {
      {"{PROG_DIR}", ProgramDirectory()},
      {"{SERVER}", GetSIPRegistrarAddress(PString())},
      {"{PROXY}", GetDefaultProxy(PString())},
      {"{ACCOUNT}", GetSipRegistrarLogin(PString())},
      {"{LOGIN}", GetSipRegistrarLogin(PString())},
      {"{PASSWORD}", password},
      {"{PASSWORD_MD5}", MD5Hex(password)},
      {"{PROXY_ACCOUNT}", GetSipProxyLogin(PString())},
      {"{PROXY_LOGIN}", GetSipProxyLogin(PString())},
      {"{PROXY_PASSWORD}", proxyPassword},
      {"{PROXY_PASSWORD_MD5}", MD5Hex(proxyPassword)},
      {"{WEB_ACOUNT}", GetWebLogin(PString())},
      {"{WEB_LOGIN}", GetWebLogin(PString())},
      {"{WEB_PASSWORD}", GetWebPassword(PString())},
      {"{PASSWORD_MD5_NONCE}", passwordNonce + MD5Hex(timeText)},
  };
  for (const auto& [placeholder, value] : steps)
    text.Replace(placeholder, value, TRUE, 0);
  return text;
}

PString Settings::GetBalanceServer(const PString& defaultValue) const {
  PString server = ExpandUrlTemplate(ReadText("Main", "BalanceServer", defaultValue));
  if (server.IsEmpty())
    return GetSIPRegistrarAddress(PString());
  return server;
}
