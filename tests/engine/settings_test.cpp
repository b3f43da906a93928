/*
 * Checks the ordinary settings: their defaults, the section and key behind each getter, what the
 * setters write, and what happens when a write fails. Hand-written tables pair a key with its
 * section, a callable getter and the expected default, and the tests walk them first over an empty
 * configuration and then over a filled one. Values are planted and inspected through a separately
 * opened PConfig, so a mistake shared by a getter and its setter still shows. The singleton has to
 * be destroyed before the registry directory is switched, which UseRegistryDir() takes care of.
 */
#include "engine/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "ptlib/config.h"
#include "support/temp_dir.h"

namespace {

// Every test gets hives of its own in a fresh directory and a fresh store over them.
class SettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    UseRegistryDir(dir_);
  }
  void TearDown() override {
    SingletonBase::DeleteAll();
    unsetenv("TALVOX_REGISTRY_DIR");
  }
  // Destroys the old store before changing the variable, so that the next Store() call builds one
  // over the new directory. References to the old store must not be used afterwards. A test may
  // call this again in mid-run to move to another directory.
  void UseRegistryDir(const std::string& dir) {
    SingletonBase::DeleteAll();
    setenv("TALVOX_REGISTRY_DIR", dir.c_str(), 1);
  }
  static Settings& Store() { return *Singleton<Settings>::Instance(); }
  // The same configuration, opened independently of the store.
  static PConfig Raw() { return PConfig(PConfig::Application, "Corrib", "Talvox"); }

  talvox::test::TempDir tmp_{"settings"};

  std::string dir_;
};

// The key table, written out independently of the store's own.
struct TextKey {
  // Doubles as the stored key name and as the label printed when an expectation fails.
  const char* key;
  const char* section;
  // Wraps the getter in a common signature, so one loop can call getters of different names.
  std::function<PString(Settings&)> get;  // with the default argument
  const char* defaultValue;
};
// Carries no separate test value: the tests store the opposite of defaultValue.
struct BoolKey {
  const char* key;
  const char* section;
  std::function<bool(Settings&)> get;
  bool defaultValue;
};
// Also used for getters that take the default from their caller; there the lambda passes the same
// number that defaultValue holds.
struct IntKey {
  const char* key;
  const char* section;
  std::function<int(Settings&)> get;
  int defaultValue;
};

// One token supplies both the key text and the getter name: TEXT_KEY(Skin, "Main", "skin") becomes
// {"Skin", "Main", a lambda calling st.GetSkin(), "skin"}. A getter that needs an argument cannot
// use this form and has its entry written out.
#define TEXT_KEY(k, s, d)                                                                          \
  TextKey {                                                                                        \
#k, s, [](Settings & st) { return st.Get##k(); }, d                                            \
  }
#define BOOL_KEY(k, s, d)                                                                          \
  BoolKey {                                                                                        \
#k, s, [](Settings & st) { return st.Get##k(); }, d                                            \
  }
// Calls the getter without arguments; getters that want the caller's default are spelled out at
// the end of IntKeys().
#define INT_KEY(k, s, d)                                                                           \
  IntKey {                                                                                         \
#k, s, [](Settings & st) { return st.Get##k(); }, d                                            \
  }

const std::vector<TextKey>& TextKeys() {
  // Built on the first call and shared from then on. Add a line here for a new text setting with a
  // fixed default, and both table-driven tests cover it.
  static const std::vector<TextKey> keys = {
      TEXT_KEY(AppName, "Main", "Ambrel"),
      TEXT_KEY(CompanyName, "Main", "Marbeck"),
      TEXT_KEY(ContactDetails, "Main", "Visit our web-site for details."),
      TEXT_KEY(PhoneApiWindow, "Main", ""),
      TEXT_KEY(InfoButtonTitle, "Main", "Info"),
      TEXT_KEY(Skin, "Main", "skin"),
      TEXT_KEY(CheckForUpdateUrl, "Main", ""),
      TEXT_KEY(CreditTimeFormat, "Main", "Credit Time: {CREDIT-TIME}"),
      TEXT_KEY(CallTimeFormat, "Main", "Call time: {CALL-TIME}"),
      TEXT_KEY(Language, "Main", "English"),
      TEXT_KEY(BalanceFormat, "Main", "Balance: {BALANCE}"),
      TEXT_KEY(BalanceThousandDelimiter, "Main", " "),
      TEXT_KEY(BalanceDecimalPoint, "Main", "."),
      TEXT_KEY(NoncePattern, "Main", ""),
      TEXT_KEY(BalancePattern, "Main", ""),
      TEXT_KEY(RatePattern, "Main", ""),
      TEXT_KEY(BalanceSipHeader, "Main", ""),
      TEXT_KEY(RateSipHeader, "Main", ""),
      TEXT_KEY(CreditTimeSipHeader, "Main", ""),
      TEXT_KEY(NonceSeparator, "Main", ":::"),
      TEXT_KEY(SIPRegistrarAddress, "SIP", ""),
      TEXT_KEY(UserAgent, "SIP", "MarbeckSip"),
      TEXT_KEY(CodecsOrderLowBandwidth, "Codecs", "G.729*|G.723*|GSM*|G.726-32*|G.711*"),
      TEXT_KEY(CodecsOrderHighBandwidth, "Codecs", "G.711*|G.726-32*|G.723*|G.729*|GSM*"),
      TEXT_KEY(CodecsDisabled, "Codecs", "*"),
      TEXT_KEY(SoundPlayDevice, "Audio", ""),
      TEXT_KEY(SoundRecordDevice, "Audio", ""),
      TEXT_KEY(CallStartTone, "Audio", "callstart.wav"),
      TEXT_KEY(CallDropTone, "Audio", "calldrop.wav"),
      TEXT_KEY(CallRingTone, "Audio", "ringin.wav"),
      TEXT_KEY(TraceFile, "Trace", "trace.txt"),
  };
  return keys;
}

const std::vector<BoolKey>& BoolKeys() {
  // Spellings such as EchoCancelation and TraceThreadAddresss name the stored key as well as the
  // getter, so they have to be kept exactly; correcting one would look up a different key.
  static const std::vector<BoolKey> keys = {
      BOOL_KEY(ShowAppName, "Main", true),
      BOOL_KEY(AutoStart, "Main", false),
      BOOL_KEY(MinimizeDuringStart, "Main", false),
      BOOL_KEY(CheckForUpdate, "Main", true),
      BOOL_KEY(MinimizeInsteadClosing, "Main", true),
      BOOL_KEY(WarnAboutMinimize, "Main", true),
      BOOL_KEY(BalanceBasicAuthorization, "Main", false),
      BOOL_KEY(BalanceShowZero, "Main", false),
      BOOL_KEY(DisplayRegisteredAccount, "Main", false),
      BOOL_KEY(ShowDurationOnDisconnect, "Main", false),
      BOOL_KEY(ShowSipPassword, "Main", true),
      BOOL_KEY(AutoAnswer, "Main", false),
      BOOL_KEY(UseLowBandwidthCodec, "Codecs", true),
      BOOL_KEY(EchoCancelation, "Audio", true),
      BOOL_KEY(SilenceDetect, "Audio", false),
      BOOL_KEY(SimulateRingBackTone, "Audio", true),
      BOOL_KEY(TraceEnable, "Trace", true),
      BOOL_KEY(TraceBlocks, "Trace", false),
      BOOL_KEY(TraceDateAndTime, "Trace", true),
      BOOL_KEY(TraceTimestamp, "Trace", false),
      BOOL_KEY(TraceThreads, "Trace", true),
      BOOL_KEY(TraceThreadAddresss, "Trace", true),
      BOOL_KEY(TraceLevelDisplay, "Trace", true),
      BOOL_KEY(TraceFileAndLine, "Trace", true),
      BOOL_KEY(TraceAppendToFile, "Trace", false),
  };
  return keys;
}

const std::vector<IntKey>& IntKeys() {
  // CallStateTimeout stands under lower-case "main", which the configuration treats as the same
  // section as "Main". The window positions default to the largest 32-bit int. The spelled-out
  // entries use -7, a number no other entry has as its default, so getting it back shows that the
  // caller's argument was returned.
  static const std::vector<IntKey> keys = {
      INT_KEY(WindowTop, "Main", 2147483647),
      INT_KEY(WindowLeft, "Main", 2147483647),
      INT_KEY(MaxRecentCalls, "Main", 15),
      INT_KEY(BalanceRefreshTimeShort, "Main", 5),
      INT_KEY(BalanceRefreshTimeLong, "Main", 60),
      INT_KEY(BalancePrecision, "Main", 2),
      INT_KEY(NonceRefreshTime, "Main", 3600000),
      INT_KEY(NatSupport, "Main", 0),
      INT_KEY(CallStateTimeout, "main", 15),
      INT_KEY(SipRegistrarPort, "SIP", 0),
      INT_KEY(SipProxyPort, "SIP", 0),
      INT_KEY(RetryTimeoutMin, "SIP", 3000),
      INT_KEY(RetryTimeoutMax, "SIP", 8000),
      INT_KEY(NonInviteTimeout, "SIP", 16000),
      INT_KEY(InviteTimeout, "SIP", 32000),
      INT_KEY(AckTimeout, "SIP", 16000),
      INT_KEY(PduCleanUpTimeout, "SIP", 5000),
      INT_KEY(MaxRetries, "SIP", 3),
      INT_KEY(RegistrarTimeToLive, "SIP", 360000),
      INT_KEY(NotifierTimeToLive, "SIP", 360000),
      INT_KEY(NATBindingTimeout, "SIP", 60000),
      INT_KEY(NATBindingMethod, "SIP", 1),
      INT_KEY(DTMFInputType, "SIP", 3),
      INT_KEY(MinEchoBuffer, "Audio", 0),
      INT_KEY(MaxEchoBuffer, "Audio", 0),
      INT_KEY(SoundBuffersDepth, "Audio", 3),
      INT_KEY(MinJitter, "Audio", 0),
      INT_KEY(MaxJitter, "Audio", 200),
      INT_KEY(TraceLevel, "Trace", 6),
      // The engine passes its own current value for these.
      IntKey{"TCPPortBase", "Main", [](Settings& s) { return s.GetTCPPortBase(-7); }, -7},
      IntKey{"TCPPortMax", "Main", [](Settings& s) { return s.GetTCPPortMax(-7); }, -7},
      IntKey{"UDPPortBase", "Main", [](Settings& s) { return s.GetUDPPortBase(-7); }, -7},
      IntKey{"UDPPortMax", "Main", [](Settings& s) { return s.GetUDPPortMax(-7); }, -7},
      IntKey{"RtpIpPortBase", "Main", [](Settings& s) { return s.GetRtpIpPortBase(-7); }, -7},
      IntKey{"RtpIpPortMax", "Main", [](Settings& s) { return s.GetRtpIpPortMax(-7); }, -7},
      IntKey{"IpTos", "Main", [](Settings& s) { return s.GetIpTos(-7); }, -7},
  };
  return keys;
}

TEST_F(SettingsTest, EveryGetterReturnsItsDefaultOnAnEmptyStore) {
  // Nothing has been written yet, so each answer has to be the built-in default.
  Settings& s = Store();
  for (const TextKey& k : TextKeys())
    EXPECT_EQ(k.get(s), k.defaultValue) << k.key;
  for (const BoolKey& k : BoolKeys())
    EXPECT_EQ(k.get(s), k.defaultValue) << k.key;
  for (const IntKey& k : IntKeys())
    EXPECT_EQ(k.get(s), k.defaultValue) << k.key;
  // For these two only a non-empty default is required, so their texts can change without touching
  // this test. They are therefore absent from the tables.
  EXPECT_FALSE(Store().GetSTUNServer().IsEmpty());
  EXPECT_FALSE(Store().GetContactUrl().IsEmpty());
  // Nothing was written by reading.
  EXPECT_EQ(Raw().GetSections().GetSize(), 0);
}

TEST_F(SettingsTest, EveryGetterReadsItsOwnSectionAndKey) {
  // The values are planted before the store is first created, so they are already there when it
  // opens.
  PConfig raw = Raw();
  // Integers get consecutive numbers, 1001 for WindowTop, 1002 for WindowLeft and so on, so a
  // getter that reads a neighbour's key returns the wrong number. Texts carry their key name for
  // the same reason.
  int n = 1000;
  for (const TextKey& k : TextKeys())
    ASSERT_TRUE(raw.SetString(k.section, k.key, PString("stored ") + k.key));
  // The opposite of the default is stored, because a getter that ignored the hive would otherwise
  // go unnoticed.
  for (const BoolKey& k : BoolKeys())
    ASSERT_TRUE(raw.SetBoolean(k.section, k.key, !k.defaultValue));
  for (const IntKey& k : IntKeys())
    ASSERT_TRUE(raw.SetInteger(k.section, k.key, ++n));

  Settings& s = Store();
  for (const TextKey& k : TextKeys())
    EXPECT_EQ(k.get(s), PString("stored ") + k.key) << k.key;
  for (const BoolKey& k : BoolKeys())
    EXPECT_EQ(k.get(s), !k.defaultValue) << k.key;
  // Starts the count again; the second walk has to follow the same table order as the first for
  // the numbers to match.
  n = 1000;
  for (const IntKey& k : IntKeys())
    EXPECT_EQ(k.get(s), ++n) << k.key;
}

TEST_F(SettingsTest, SettersWriteTheirKeyAndTheGetterReturnsItUnchanged) {
  Settings& s = Store();
  // One setter call and its check, kept apart so that all the setters run before anything is
  // verified.
  struct Write {
    const char* section;
    const char* key;
    std::function<bool()> set;
    std::function<bool(PConfig&)> storedAsSet;
  };
  // Builds a Write for a text setting. The inner lambdas copy setter and value because they run
  // long after this helper has returned; only the store is captured by reference. The setter is a
  // generic parameter, so any member function pointer that accepts the value fits.
  auto text = [&](const char* section, const char* key, auto setter, const char* value) {
    return Write{section, key, [&s, setter, value] { return (s.*setter)(value); },
                 [section, key, value](PConfig& c) {
                   // The default differs from every text written below, so a key that was not
                   // stored cannot pass.
                   return c.GetString(section, key, "<missing>") == value;
                 }};
  };
  auto flag = [&](const char* section, const char* key, auto setter, bool value) {
    return Write{section, key, [&s, setter, value] { return (s.*setter)(value); },
                 [section, key, value](PConfig& c) {
                   // Asking with !value as the default makes an absent key fail. Comparing with
                   // FALSE first turns the configuration's BOOL into a plain bool.
                   return (c.GetBoolean(section, key, !value) != FALSE) == value;
                 }};
  };
  auto number = [&](const char* section, const char* key, auto setter, int value) {
    return Write{section, key, [&s, setter, value] { return (s.*setter)(value); },
                 [section, key, value](PConfig& c) {
                   // An absent key yields value + 1 and fails. The value has to stay below the
                   // largest int for this sum; 2000000000 still does.
                   return c.GetInteger(section, key, value + 1) == value;
                 }};
  };
  // Where the tables above list a default, the value written here differs from it: TraceLevel gets
  // 99 instead of 6, for example, and AutoStart true instead of false.
  const std::vector<Write> writes = {
      flag("Main", "AutoStart", &Settings::SetAutoStart, true),
      text("Main", "Skin", &Settings::SetSkin, "blue"),
      flag("Main", "MinimizeDuringStart", &Settings::SetMinimizeDuringStart, true),
      flag("Main", "CheckForUpdate", &Settings::SetCheckForUpdate, false),
      text("Main", "Language", &Settings::SetLanguage, "Deutsch"),
      number("Main", "WindowTop", &Settings::SetWindowTop, -20),  // no clamping
      number("Main", "WindowLeft", &Settings::SetWindowLeft, 0),
      flag("Main", "MinimizeInsteadClosing", &Settings::SetMinimizeInsteadClosing, false),
      flag("Main", "WarnAboutMinimize", &Settings::SetWarnAboutMinimize, false),
      number("Main", "NatSupport", &Settings::SetNatSupport, 1),
      text("Main", "STUNServer", &Settings::SetSTUNServer, "stun.example.org:3478"),
      number("SIP", "DTMFInputType", &Settings::SetDTMFInputType, 1),
      flag("Codecs", "UseLowBandwidthCodec", &Settings::SetUseLowBandwidthCodec, false),
      text("Audio", "SoundPlayDevice", &Settings::SetSoundPlayDevice, "\xe9\x9f\xb3 Speakers"),
      text("Audio", "SoundRecordDevice", &Settings::SetSoundRecordDevice, "Mic"),
      flag("Audio", "EchoCancelation", &Settings::SetEchoCancelation, false),
      number("Audio", "MinEchoBuffer", &Settings::SetMinEchoBuffer, 40),
      number("Audio", "MaxEchoBuffer", &Settings::SetMaxEchoBuffer, 2000000000),
      flag("Trace", "TraceEnable", &Settings::SetTraceEnable, false),
      text("Trace", "TraceFile", &Settings::SetTraceFile, ""),  // empty is stored, not default
      number("Trace", "TraceLevel", &Settings::SetTraceLevel, 99),
      flag("Trace", "TraceBlocks", &Settings::SetTraceBlocks, true),
      flag("Trace", "TraceDateAndTime", &Settings::SetTraceDateAndTime, false),
      flag("Trace", "TraceTimestamp", &Settings::SetTraceTimestamp, true),
      flag("Trace", "TraceThreads", &Settings::SetTraceThreads, false),
      flag("Trace", "TraceThreadAddresss", &Settings::SetTraceThreadAddresss, false),
      flag("Trace", "TraceLevelDisplay", &Settings::SetTraceLevelDisplay, false),
      flag("Trace", "TraceFileAndLine", &Settings::SetTraceFileAndLine, false),
      flag("Trace", "TraceAppendToFile", &Settings::SetTraceAppendToFile, true),
  };
  // All writes come first, so a setter that hit another setting's key would spoil that entry's
  // check below.
  for (const Write& w : writes)
    EXPECT_TRUE(w.set()) << w.key;
  PConfig raw = Raw();
  for (const Write& w : writes)
    EXPECT_TRUE(w.storedAsSet(raw)) << w.section << "/" << w.key;

  // The stored empty text has to win over the default "trace.txt".
  EXPECT_EQ(s.GetTraceFile(), "");
  EXPECT_EQ(s.GetWindowTop(), -20);
  EXPECT_EQ(s.GetMaxEchoBuffer(), 2000000000);
  // The device name starts with a three-byte UTF-8 character, which has to come back byte for
  // byte.
  EXPECT_EQ(s.GetSoundPlayDevice(), "\xe9\x9f\xb3 Speakers");
  EXPECT_FALSE(s.GetCheckForUpdate());
}

TEST_F(SettingsTest, LowerAndUpperCaseMainAreOneSection) {
  ASSERT_TRUE(Raw().SetInteger("Main", "CallStateTimeout", 42));
  EXPECT_EQ(Store().GetCallStateTimeout(), 42);
  // Written under the other spelling, this has to replace the 42 and not create a second section;
  // the getter then answers 43 and the section count stays 1. It also shows that an outside change
  // is seen without a restart.
  ASSERT_TRUE(Raw().SetInteger("main", "CallStateTimeout", 43));
  EXPECT_EQ(Store().GetCallStateTimeout(), 43);
  EXPECT_EQ(Raw().GetSections().GetSize(), 1);
}

TEST_F(SettingsTest, RegistrarAndProxyChoicesAreFixed) {
  Settings& s = Store();
  // The argument false is a default that is disregarded: the answer is fixed to true.
  EXPECT_TRUE(s.GetUseSipRegistrar(false));
  EXPECT_TRUE(s.GetUseSipProxy(false));
  // These setters report success but store nothing, which the empty registrar address and the
  // section count of 0 below confirm. Tests that need a registrar address therefore write it
  // through Raw().
  EXPECT_TRUE(s.SetUseSipRegistrar(false));
  EXPECT_TRUE(s.SetUseSipProxy(false));
  EXPECT_TRUE(s.SetSIPRegistrarAddress("sip.example.org"));
  EXPECT_TRUE(s.SetSipProxyAddress("proxy.example.org"));
  EXPECT_EQ(s.GetSIPRegistrarAddress(), "");
  EXPECT_EQ(Raw().GetSections().GetSize(), 0);
}

TEST_F(SettingsTest, AWriteThatCannotBeStoredReturnsFalse) {
  // The hives would have to live below a plain file: nothing can be created there, not even
  // by root.
  std::string blocker = dir_ + "/not-a-directory";
  // The temporary stream is closed at the end of the statement, so the file exists before the
  // store is pointed below it.
  std::ofstream(blocker) << "x";
  UseRegistryDir(blocker + "/hives");
  Settings& s = Store();
  EXPECT_FALSE(s.SetSkin("blue"));
  EXPECT_FALSE(s.SetAutoStart(true));
  EXPECT_FALSE(s.SetTraceLevel(3));
  // An ordinary setting is not held in memory after a failed write: the getter answers the default
  // "skin", not "blue".
  EXPECT_EQ(s.GetSkin(), "skin");
}

TEST_F(SettingsTest, ADirectlyBuiltSecondStoreIsRefused) {
  // Keeps the address, to show afterwards that the refused construction left the registered store
  // in place.
  Settings* store = &Store();
  EXPECT_THROW(Settings(), std::runtime_error);
  EXPECT_EQ(&Store(), store);
}

}  // namespace
