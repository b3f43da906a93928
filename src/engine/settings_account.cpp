// Account credentials of the settings store and the stored form of passwords.
#include <vector>

#include "engine/settings.h"
#include "ptlib/config.h"
#include "ptlib/ptrace.h"
#include "ptlibex/blowfish.h"

namespace {

struct CredentialKey {
  const char* section;
  const char* key;
  bool password;
};

// In the order in which they are rewritten when remembering is switched.
const CredentialKey kCredentialKeys[] = {
    {"SIP", "SipRegistrarLogin", false},
    {"SIP", "SipRegistrarPassword", true},
    {"SIP", "SipProxyLogin", false},
    {"SIP", "SipProxyPassword", true},
    {"Web", "Login", false},
    {"Web", "Password", true},
};

// The key under which stored passwords are enciphered. An installation may configure its own
// ("Main"/"PasswordKey"); it must be the key its stored passwords were written with.
constexpr const char kDefaultPasswordKey[] = "dFxs3uHnbtnxSXYb47aynmdsq87BFOPF";

// The provider's outbound proxy address, each byte XORed with kProxyScrambleKey. A provider
// build puts its proxy here; the generic build has none (a single scrambled NUL), so a single
// registrar is reached directly rather than through a proxy that does not exist.
constexpr unsigned char kProxyScrambleKey = 0x5A;
constexpr unsigned char kScrambledProxy[] = {kProxyScrambleKey};

// The stored form: upper-case hex digits, whole 8-byte blocks.
bool IsWellFormedStoredPassword(const PString& hex) {
  if (hex.GetLength() % 16 != 0)
    return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
      return false;
  return true;
}

BlowfishCipher MakeCipher(const PString& key) {
  return BlowfishCipher(reinterpret_cast<const uint8_t*>(key.c_str()),
                        static_cast<unsigned>(key.GetLength()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stored form of passwords

PString EncryptPassword(const PString& plain, const PString& key) {
  size_t n = static_cast<size_t>(plain.GetLength());
  if (n == 0)
    return PString();
  size_t m = (n + 7) / 8 * 8;
  std::vector<uint8_t> in(m, 0), out(m, 0);
  std::copy(plain.begin(), plain.end(), in.begin());
  if (!MakeCipher(key).Encrypt(in.data(), out.data(), m, BlowfishCipher::ECB))
    return PString();
  std::string hex(2 * m + 1, '\0');
  BytesToHex(out.data(), hex.data(), m);
  hex.resize(2 * m);
  return PString(std::move(hex));
}

PString DecryptPassword(const PString& hex, const PString& key) {
  size_t n = static_cast<size_t>(hex.GetLength());
  if (n == 0 || n % 2 != 0)
    return PString();
  size_t m = n / 2;
  std::vector<uint8_t> in(m, 0), out(m, 0);
  HexToBytes(hex.c_str(), in.data(), m);
  if (!MakeCipher(key).Decrypt(in.data(), out.data(), m, BlowfishCipher::ECB))
    return PString();
  size_t length = 0;
  while (length < m && out[length] != 0)
    ++length;
  return PString(reinterpret_cast<const char*>(out.data()), static_cast<PINDEX>(length));
}

PString UnscrambleString(const unsigned char* data, std::size_t count, unsigned char key) {
  std::string text(count, '\0');
  for (std::size_t i = 0; i < count; ++i)
    text[i] = static_cast<char>(data[i] ^ key);
  return PString(text.c_str());  // up to the first NUL
}

// ---------------------------------------------------------------------------------------------
// Settings: credentials

PString Settings::PasswordKey() const {
  PString key = config->GetString("Main", "PasswordKey", kDefaultPasswordKey);
  if (key.IsEmpty()) {
    // An empty key would make every password unreadable and every new one unstorable.
    PTRACE(1, "Settings\tThe configured password key is empty; the built-in key is used");
    return kDefaultPasswordKey;
  }
  return key;
}

bool Settings::GetRememberAccount() const {
  return config->GetBoolean("Main", "RememberAccount", TRUE) != FALSE;
}

PString Settings::GetCredential(Credential which, const PString& defaultValue) const {
  PWaitAndSignal lock(accountMutex);
  PString& cached = credentials[which];
  if (cached.IsEmpty()) {
    const CredentialKey& k = kCredentialKeys[which];
    PString stored = config->GetString(k.section, k.key, defaultValue);
    if (k.password) {
      PTRACE_IF(2, !IsWellFormedStoredPassword(stored),
                "Settings\tStored value of " << k.section << "/" << k.key
                                             << " is not an enciphered password");
      cached = DecryptPassword(stored, PasswordKey());
    } else {
      cached = stored;
    }
  }
  return cached;
}

bool Settings::StoreCredential(Credential which, const PString& value, bool remember) {
  const CredentialKey& k = kCredentialKeys[which];
  PString stored;
  if (remember)
    stored = k.password ? EncryptPassword(value, PasswordKey()) : value;
  return config->SetString(k.section, k.key, stored);
}

bool Settings::SetCredential(Credential which, const PString& value) {
  PWaitAndSignal lock(accountMutex);
  credentials[which] = value;
  return StoreCredential(which, value, GetRememberAccount());
}

bool Settings::SetRememberAccount(bool remember) {
  PWaitAndSignal lock(accountMutex);
  bool stored = config->SetBoolean("Main", "RememberAccount", remember ? TRUE : FALSE);
  for (int i = 0; i < CredentialCount; ++i) {
    Credential which = static_cast<Credential>(i);
    // A credential not read since start-up is read from the store first: when remembering is
    // switched off it is kept in memory, so that switching it on again writes it back.
    PString value = GetCredential(which, PString());
    stored = StoreCredential(which, value, remember) && stored;
  }
  return stored;
}

PString Settings::GetSipRegistrarLogin(const PString& d) const {
  return GetCredential(RegistrarLogin, d);
}
PString Settings::GetSipRegistrarPassword(const PString& d) const {
  return GetCredential(RegistrarPassword, d);
}
PString Settings::GetSipProxyLogin(const PString& d) const {
  return GetCredential(ProxyLogin, d);
}
PString Settings::GetSipProxyPassword(const PString& d) const {
  return GetCredential(ProxyPassword, d);
}
PString Settings::GetWebLogin(const PString& d) const {
  return GetCredential(WebLogin, d);
}
PString Settings::GetWebPassword(const PString& d) const {
  return GetCredential(WebPassword, d);
}

bool Settings::SetSipRegistrarLogin(const PString& v) {
  return SetCredential(RegistrarLogin, v);
}
bool Settings::SetSipRegistrarPassword(const PString& v) {
  return SetCredential(RegistrarPassword, v);
}
bool Settings::SetSipProxyLogin(const PString& v) {
  return SetCredential(ProxyLogin, v);
}
bool Settings::SetSipProxyPassword(const PString& v) {
  return SetCredential(ProxyPassword, v);
}
bool Settings::SetWebLogin(const PString& v) {
  return SetCredential(WebLogin, v);
}
bool Settings::SetWebPassword(const PString& v) {
  return SetCredential(WebPassword, v);
}

bool Settings::SetLogin(const PString& value) {
  bool registrar = SetSipRegistrarLogin(value);
  bool proxy = SetSipProxyLogin(value);
  return registrar && proxy;
}

bool Settings::SetPassword(const PString& value) {
  bool registrar = SetSipRegistrarPassword(value);
  bool proxy = SetSipProxyPassword(value);
  return registrar && proxy;
}

PString Settings::GetNonce() const {
  PWaitAndSignal lock(accountMutex);
  return nonce;
}

void Settings::SetNonce(const PString& value) {
  PWaitAndSignal lock(accountMutex);
  nonce = value;
}

PString Settings::GetDefaultProxy(const PString&) const {
  return UnscrambleString(kScrambledProxy, sizeof(kScrambledProxy), kProxyScrambleKey);
}
