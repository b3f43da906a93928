// The settings store: one typed getter per key, taking the default from its caller, and a
// setter for each key the program writes. Values live in the configuration of application
// "Corrib", manufacturer "Talvox"; nothing is cached, nothing is clamped: a reader that needs a
// range applies it itself.
#pragma once

#include <cstddef>
#include <string>

#include "ptlib/mutex.h"
#include "ptlib/pstring.h"
#include "ptlibex/singleton.h"

class PConfig;

// clang-format off
// The keys, one row each: section, key (the accessors are Get<key> and Set<key>), the default
// that every reader passes (the getters' default argument), and RW for the keys the program
// writes itself (RO for those only an installer or administrator provides).
#define TALVOX_TEXT_SETTINGS(X)                                                                  \
  X("Main", AppName, "Ambrel", RO)                                                                \
  X("Main", CompanyName, "Marbeck", RO)                                                           \
  X("Main", ContactDetails, "Visit our web-site for details.", RO)                                \
  X("Main", ContactUrl, "https://www.marbeck.example/", RO)                                       \
  X("Main", PhoneApiWindow, "", RO)                                                               \
  X("Main", InfoButtonTitle, "Info", RO)                                                          \
  X("Main", Skin, "skin", RW)                                                                     \
  X("Main", CheckForUpdateUrl, "", RO)                                                            \
  X("Main", CreditTimeFormat, "Credit Time: {CREDIT-TIME}", RO)                                   \
  X("Main", CallTimeFormat, "Call time: {CALL-TIME}", RO)                                         \
  X("Main", Language, "English", RW)                                                              \
  X("Main", BalanceFormat, "Balance: {BALANCE}", RO)                                              \
  X("Main", BalanceThousandDelimiter, " ", RO)                                                    \
  X("Main", BalanceDecimalPoint, ".", RO)                                                         \
  X("Main", NoncePattern, "", RO)                                                                 \
  X("Main", BalancePattern, "", RO)                                                               \
  X("Main", RatePattern, "", RO)                                                                  \
  X("Main", BalanceSipHeader, "", RO)                                                             \
  X("Main", RateSipHeader, "", RO)                                                                \
  X("Main", CreditTimeSipHeader, "", RO)                                                          \
  X("Main", NonceSeparator, ":::", RO)                                                            \
  X("Main", STUNServer, TALVOX_DEFAULT_STUN_SERVERS, RW)                                          \
  X("SIP", SIPRegistrarAddress, "", RO)                                                           \
  X("SIP", UserAgent, "MarbeckSip", RO)                                                           \
  X("Codecs", CodecsOrderLowBandwidth, "G.729*|G.723*|GSM*|G.726-32*|G.711*", RO)                 \
  X("Codecs", CodecsOrderHighBandwidth, "G.711*|G.726-32*|G.723*|G.729*|GSM*", RO)                \
  X("Codecs", CodecsDisabled, "*", RO)                                                            \
  X("Audio", SoundPlayDevice, "", RW)                                                             \
  X("Audio", SoundRecordDevice, "", RW)                                                           \
  X("Audio", CallStartTone, "callstart.wav", RO)                                                  \
  X("Audio", CallDropTone, "calldrop.wav", RO)                                                    \
  X("Audio", CallRingTone, "ringin.wav", RO)                                                      \
  X("Trace", TraceFile, "trace.txt", RW)

#define TALVOX_BOOL_SETTINGS(X)                                                                  \
  X("Main", ShowAppName, true, RO)                                                                \
  X("Main", AutoStart, false, RW)                                                                 \
  X("Main", MinimizeDuringStart, false, RW)                                                       \
  X("Main", CheckForUpdate, true, RW)                                                             \
  X("Main", MinimizeInsteadClosing, true, RW)                                                     \
  X("Main", WarnAboutMinimize, true, RW)                                                          \
  X("Main", BalanceBasicAuthorization, false, RO)                                                 \
  X("Main", BalanceShowZero, false, RO)                                                           \
  X("Main", DisplayRegisteredAccount, false, RO)                                                  \
  X("Main", ShowDurationOnDisconnect, false, RO)                                                  \
  X("Main", ShowSipPassword, true, RO)                                                            \
  X("Main", AutoAnswer, false, RO)                                                                \
  X("Codecs", UseLowBandwidthCodec, true, RW)                                                     \
  X("Audio", EchoCancelation, true, RW)                                                           \
  X("Audio", SilenceDetect, false, RO)                                                            \
  X("Audio", SimulateRingBackTone, true, RO)                                                      \
  X("Trace", TraceEnable, true, RW)                                                               \
  X("Trace", TraceBlocks, false, RW)                                                              \
  X("Trace", TraceDateAndTime, true, RW)                                                          \
  X("Trace", TraceTimestamp, false, RW)                                                           \
  X("Trace", TraceThreads, true, RW)                                                              \
  X("Trace", TraceThreadAddresss, true, RW)                                                       \
  X("Trace", TraceLevelDisplay, true, RW)                                                         \
  X("Trace", TraceFileAndLine, true, RW)                                                          \
  X("Trace", TraceAppendToFile, false, RW)

#define TALVOX_INT_SETTINGS(X)                                                                   \
  X("Main", WindowTop, 0x7FFFFFFF, RW)                                                            \
  X("Main", WindowLeft, 0x7FFFFFFF, RW)                                                           \
  X("Main", MaxRecentCalls, 15, RO)                                                               \
  X("Main", BalanceRefreshTimeShort, 5, RO)                                                       \
  X("Main", BalanceRefreshTimeLong, 60, RO)                                                       \
  X("Main", BalancePrecision, 2, RO)                                                              \
  X("Main", NonceRefreshTime, 3600000, RO)                                                        \
  X("Main", NatSupport, 0, RW)                                                                    \
  X("main", CallStateTimeout, 15, RO)                                                             \
  X("SIP", SipRegistrarPort, 0, RO)                                                               \
  X("SIP", SipProxyPort, 0, RO)                                                                   \
  X("SIP", RetryTimeoutMin, 3000, RO)                                                             \
  X("SIP", RetryTimeoutMax, 8000, RO)                                                             \
  X("SIP", NonInviteTimeout, 16000, RO)                                                           \
  X("SIP", InviteTimeout, 32000, RO)                                                              \
  X("SIP", AckTimeout, 16000, RO)                                                                 \
  X("SIP", PduCleanUpTimeout, 5000, RO)                                                           \
  X("SIP", MaxRetries, 3, RO)                                                                     \
  X("SIP", RegistrarTimeToLive, 360000, RO)                                                       \
  X("SIP", NotifierTimeToLive, 360000, RO)                                                        \
  X("SIP", NATBindingTimeout, 60000, RO)                                                          \
  X("SIP", NATBindingMethod, 1, RO)                                                               \
  X("SIP", DTMFInputType, 3, RW)                                                                  \
  X("Audio", MinEchoBuffer, 0, RW)                                                                \
  X("Audio", MaxEchoBuffer, 0, RW)                                                                \
  X("Audio", SoundBuffersDepth, 3, RO)                                                            \
  X("Audio", MinJitter, 0, RO)                                                                    \
  X("Audio", MaxJitter, 200, RO)                                                                  \
  X("Trace", TraceLevel, 6, RW)

// Web-service address templates: their getters hand out the text with the placeholders of
// ExpandUrlTemplate filled in. Every reader passes an empty default.
#define TALVOX_TEMPLATE_SETTINGS(X)                                                              \
  X("Main", BalancePage)                                                                          \
  X("Main", RateUrl)                                                                              \
  X("Main", NonceUrl)                                                                             \
  X("Main", InfoUrl)                                                                              \
  X("Main", Info2Url)                                                                             \
  X("Main", Info3Url)                                                                             \
  X("Main", Info4Url)                                                                             \
  X("Main", Info5Url)                                                                             \
  X("Main", Info6Url)                                                                             \
  X("Main", Info7Url)                                                                             \
  X("Main", Info8Url)                                                                             \
  X("Main", Info9Url)                                                                             \
  X("Main", HelpUrl)                                                                              \
  X("Main", HistoryUrl)                                                                           \
  X("Main", EmbeddedFlashUrl)

// Keys whose default is the engine's own current value: every reader passes that value.
#define TALVOX_ENGINE_INT_SETTINGS(X)                                                            \
  X("Main", TCPPortBase)                                                                          \
  X("Main", TCPPortMax)                                                                           \
  X("Main", UDPPortBase)                                                                          \
  X("Main", UDPPortMax)                                                                           \
  X("Main", RtpIpPortBase)                                                                        \
  X("Main", RtpIpPortMax)                                                                         \
  X("Main", IpTos)
// clang-format on

// Four public STUN servers, tried in this order.
#define TALVOX_DEFAULT_STUN_SERVERS                                                                \
  "stun.l.google.com:19302;stun1.l.google.com:19302;stun2.l.google.com:19302;stun.sipgate.net"

#define TALVOX_SETTER_RO(key, type, write, section)
#define TALVOX_SETTER_RW(key, type, write, section)                                                \
  bool Set##key(type value) {                                                                      \
    return write(section, #key, value);                                                            \
  }

class Settings : public Singleton<Settings> {
public:
  Settings();
  ~Settings() override;

#define TALVOX_TEXT_ACCESSORS(section, key, def, rw)                                               \
  PString Get##key(const PString& defaultValue = def) const {                                      \
    return ReadText(section, #key, defaultValue);                                                  \
  }                                                                                                \
  TALVOX_SETTER_##rw(key, const PString&, WriteText, section)
#define TALVOX_BOOL_ACCESSORS(section, key, def, rw)                                               \
  bool Get##key(bool defaultValue = def) const {                                                   \
    return ReadBool(section, #key, defaultValue);                                                  \
  }                                                                                                \
  TALVOX_SETTER_##rw(key, bool, WriteBool, section)
#define TALVOX_INT_ACCESSORS(section, key, def, rw)                                                \
  int Get##key(int defaultValue = def) const {                                                     \
    return ReadInt(section, #key, defaultValue);                                                   \
  }                                                                                                \
  TALVOX_SETTER_##rw(key, int, WriteInt, section)
#define TALVOX_ENGINE_INT_ACCESSORS(section, key)                                                  \
  int Get##key(int defaultValue) const {                                                           \
    return ReadInt(section, #key, defaultValue);                                                   \
  }
#define TALVOX_TEMPLATE_ACCESSORS(section, key)                                                    \
  PString Get##key(const PString& defaultValue = PString()) const {                                \
    return ExpandUrlTemplate(ReadText(section, #key, defaultValue));                               \
  }

  TALVOX_TEXT_SETTINGS(TALVOX_TEXT_ACCESSORS)
  TALVOX_BOOL_SETTINGS(TALVOX_BOOL_ACCESSORS)
  TALVOX_INT_SETTINGS(TALVOX_INT_ACCESSORS)
  TALVOX_ENGINE_INT_SETTINGS(TALVOX_ENGINE_INT_ACCESSORS)
  TALVOX_TEMPLATE_SETTINGS(TALVOX_TEMPLATE_ACCESSORS)

#undef TALVOX_TEMPLATE_ACCESSORS
#undef TALVOX_TEXT_ACCESSORS
#undef TALVOX_BOOL_ACCESSORS
#undef TALVOX_INT_ACCESSORS
#undef TALVOX_ENGINE_INT_ACCESSORS

  // The account always uses a registrar and an outbound proxy; the setup pages cannot change
  // that nor the two addresses, so these setters store nothing.
  bool GetUseSipRegistrar(bool /*defaultValue*/ = true) const {
    return true;
  }
  bool GetUseSipProxy(bool /*defaultValue*/ = true) const {
    return true;
  }
  bool SetUseSipRegistrar(bool) {
    return true;
  }
  bool SetUseSipProxy(bool) {
    return true;
  }
  bool SetSIPRegistrarAddress(const PString&) {
    return true;
  }
  bool SetSipProxyAddress(const PString&) {
    return true;
  }

  // ---- Account credentials (settings_account.cpp) ------------------------------------------
  // Each credential is kept in memory once read or set, and written to the store only while the
  // account is to be remembered ("Main"/"RememberAccount"); passwords are stored enciphered.
  // A getter reads the store while its credential is still empty. Any thread.
  bool GetRememberAccount() const;
  // Stores the switch, then rewrites the six stored credentials (empty texts when off).
  bool SetRememberAccount(bool remember);

  PString GetSipRegistrarLogin(const PString& defaultValue = PString()) const;
  PString GetSipRegistrarPassword(const PString& defaultValue = PString()) const;
  PString GetSipProxyLogin(const PString& defaultValue = PString()) const;
  PString GetSipProxyPassword(const PString& defaultValue = PString()) const;
  PString GetWebLogin(const PString& defaultValue = PString()) const;
  PString GetWebPassword(const PString& defaultValue = PString()) const;
  // The value serves at once; false when it had to be written and could not be.
  bool SetSipRegistrarLogin(const PString& value);
  bool SetSipRegistrarPassword(const PString& value);
  bool SetSipProxyLogin(const PString& value);
  bool SetSipProxyPassword(const PString& value);
  bool SetWebLogin(const PString& value);
  bool SetWebPassword(const PString& value);

  // One login and one password serve registrar and proxy alike.
  PString GetLogin(const PString& defaultValue = PString()) const {
    return GetSipRegistrarLogin(defaultValue);
  }
  PString GetPassword(const PString& defaultValue = PString()) const {
    return GetSipRegistrarPassword(defaultValue);
  }
  bool SetLogin(const PString& value);
  bool SetPassword(const PString& value);

  // The provider's outbound proxy address, built into the program. The argument is ignored.
  PString GetDefaultProxy(const PString& ignored = PString()) const;

  // ---- Web-service addresses (settings_web.cpp) ---------------------------------------------
  // Fills in the placeholders {PROG_DIR}, {SERVER}, {PROXY}, {ACCOUNT}, {LOGIN}, {PASSWORD},
  // {PASSWORD_MD5}, {PROXY_ACCOUNT}, {PROXY_LOGIN}, {PROXY_PASSWORD}, {PROXY_PASSWORD_MD5},
  // {WEB_ACOUNT}, {WEB_LOGIN}, {WEB_PASSWORD} and {PASSWORD_MD5_NONCE}, in this order, every
  // occurrence; values go in as they are. Other braces stay. An empty text is returned at once.
  // {PASSWORD_MD5_NONCE} is MD5Hex of the registrar password, the separator the provider's web
  // service expects ("Main"/"NonceSeparator", default ":::") and the nonce, followed by MD5Hex
  // of the present time in RFC 1123 form.
  PString ExpandUrlTemplate(PString text) const;

  // "BalanceServer" expanded, or the registrar address as stored when that comes out empty.
  PString GetBalanceServer(const PString& defaultValue = PString()) const;

  // The latest nonce of the provider's web service (never stored).
  PString GetNonce() const;
  void SetNonce(const PString& nonce);

private:
  enum Credential {
    RegistrarLogin,
    RegistrarPassword,
    ProxyLogin,
    ProxyPassword,
    WebLogin,
    WebPassword,
    CredentialCount
  };
  PString GetCredential(Credential which, const PString& defaultValue) const;
  bool SetCredential(Credential which, const PString& value);
  // Writes the plain value (enciphered for a password), or the empty text when not remembering.
  bool StoreCredential(Credential which, const PString& value, bool remember);
  PString PasswordKey() const;

  PString ReadText(const char* section, const char* key, const PString& defaultValue) const;
  bool ReadBool(const char* section, const char* key, bool defaultValue) const;
  int ReadInt(const char* section, const char* key, int defaultValue) const;
  // False when the value could not be stored.
  bool WriteText(const char* section, const char* key, const PString& value);
  bool WriteBool(const char* section, const char* key, bool value);
  bool WriteInt(const char* section, const char* key, int value);

  PConfig* config;

  mutable PCriticalSection accountMutex;         // guards the credentials and the nonce
  mutable PString credentials[CredentialCount];  // plain values; empty: not read yet
  PString nonce;
};

// Stored form of a password: the upper-case hex text of its Blowfish ECB encipherment, padded
// with NUL bytes to whole blocks, under the given key. Empty for an empty password (or key).
PString EncryptPassword(const PString& plain, const PString& key);
// The plain password up to its first NUL; empty for a text that is empty, odd in length or not
// whole blocks long.
PString DecryptPassword(const PString& hex, const PString& key);

// MD5 (RFC 1321) of the text's bytes as 32 lower-case hex digits.
PString MD5Hex(const PString& text);
PString DigestToHex(const unsigned char digest[16]);

// Each of count bytes XORed with the key byte, up to the first NUL.
PString UnscrambleString(const unsigned char* data, std::size_t count, unsigned char key);

// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks) of the low byte of each
// UTF-16 unit of the text.
std::u16string EncodeBase64(const std::u16string& text);

#undef TALVOX_SETTER_RO
#undef TALVOX_SETTER_RW

// The lock under which the store is created and deleted.
inline PCriticalSection& SettingsLock() {
  return Singleton<Settings>::Mutex();
}
