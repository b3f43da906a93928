/*
 * Exercises how the settings store keeps SIP and web credentials: their enciphered form, the key
 * setting, the switch that stops remembering them, and failing writes. Each test runs over hives
 * in a temporary directory named by TALVOX_REGISTRY_DIR, acts through the Settings singleton and
 * inspects the same configuration through a separately opened PConfig. Restart() destroys the
 * singletons, so what a getter returns afterwards has to come from the hives and not from memory.
 * Expected cipher texts are computed here with OpenSSL, so the tests do not rely on the code they
 * check.
 */
#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/settings.h"
#include "ptlib/config.h"
#include "ptlib/ptrace.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"

namespace {

// Has to equal the key the store falls back to, because stored passwords are compared with a
// cipher text computed from it.
const char kDefaultKey[] = "dFxs3uHnbtnxSXYb47aynmdsq87BFOPF";

// The stored form computed with OpenSSL's Blowfish, as an independent reference.
std::string ReferenceStoredForm(const std::string& plain, const std::string& key) {
  if (plain.empty())
    return "";
  std::vector<unsigned char> data(plain.begin(), plain.end());
  // Rounds up to whole 8-byte blocks and fills with NULs: 3 bytes give (3 + 7) / 8 * 8 = 8, 9
  // bytes give 16, and 8 bytes stay 8 without an extra block.
  data.resize((data.size() + 7) / 8 * 8, 0);
  BF_KEY bf;
  BF_set_key(&bf, int(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
  std::ostringstream hex;
  // Blocks are enciphered independently (ECB), so there is no IV or chaining to reproduce. Each
  // block yields 16 hex digits.
  for (size_t off = 0; off < data.size(); off += 8) {
    unsigned char out[8];
    BF_ecb_encrypt(data.data() + off, out, &bf, BF_ENCRYPT);
    // High nibble first and in upper case; the comparison with the stored text is exact, so the
    // digit case matters.
    for (unsigned char b : out)
      hex << "0123456789ABCDEF"[b >> 4] << "0123456789ABCDEF"[b & 15];
  }
  return hex.str();
}

class AccountTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    SingletonBase::DeleteAll();
    setenv("TALVOX_REGISTRY_DIR", dir_.c_str(), 1);
  }
  // Runs before tmp_ is destroyed, so the store is gone before its directory is.
  void TearDown() override {
    SingletonBase::DeleteAll();
    unsetenv("TALVOX_REGISTRY_DIR");
  }
  static Settings& Store() { return *Singleton<Settings>::Instance(); }
  // A new run of the program: the credentials held in memory are gone.
  static Settings& Restart() {
    // A Settings reference obtained before this call must not be used after it; take the returned
    // one.
    SingletonBase::DeleteAll();
    return Store();
  }
  static PConfig Raw() { return PConfig(PConfig::Application, "Corrib", "Talvox"); }
  static PString Stored(const char* section, const char* key) {
    // The odd default tells an absent key from one stored as an empty text, which several tests
    // need to distinguish.
    return Raw().GetString(section, key, "<missing>");
  }

  talvox::test::TempDir tmp_{"account"};

  std::string dir_;
};

TEST_F(AccountTest, PasswordsAreStoredEncipheredInWholeBlocksAndReadBack) {
  // Lengths count bytes, not characters: the last text has 9 characters but 11 bytes in UTF-8,
  // hence two blocks and 32 digits.
  struct Case {
    std::string plain;
    int hexLength;
  } cases[] = {{"", 0},
               {"abc", 16},
               {"8 chars!", 16},
               {"9 chars!!", 32},
               {"sixteen chars!!!", 32},
               {"p\xc3\xa4ss w\xc3\xb6rd", 32}};
  for (const Case& c : cases) {
    PString stored = EncryptPassword(c.plain, kDefaultKey);
    EXPECT_EQ(stored.GetLength(), c.hexLength) << c.plain;
    EXPECT_EQ(stored.str(), ReferenceStoredForm(c.plain, kDefaultKey)) << c.plain;
    EXPECT_EQ(DecryptPassword(stored, kDefaultKey), c.plain) << c.plain;

    ASSERT_TRUE(Store().SetSipRegistrarPassword(c.plain));
    EXPECT_EQ(Stored("SIP", "SipRegistrarPassword"), stored) << c.plain;
    // Reading after a restart forces the password to be deciphered from the hive instead of served
    // from memory.
    EXPECT_EQ(Restart().GetSipRegistrarPassword(), c.plain) << c.plain;
  }
}

TEST_F(AccountTest, UnusableStoredPasswordsReadAsEmpty) {
  // Six bytes fill one block, so this has 16 digits; the cases below make it 15 and 18 digits
  // long, or keep the length and change only the digit case.
  PString good = EncryptPassword("secret", kDefaultKey);
  struct Case {
    const char* what;
    PString stored;
    bool readsBack;
  } cases[] = {
      {"odd length", good.Left(15), false},
      {"not whole blocks", good + "00", false},
      {"lower-case digits", good.ToLower(), false},
      {"upper-case digits", good, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Raw().SetString("SIP", "SipProxyPassword", c.stored));
    // Started before the restart, so that whatever the new store traces while reading the password
    // is captured.
    talvox::test::TraceCapture trace(2);
    PString read = Restart().GetSipProxyPassword();
    trace.Stop();
    EXPECT_EQ(read == "secret", c.readsBack) << c.what;
    // An empty result is demanded only for the wrong lengths (15 and 18 are not multiples of 16).
    // The lower-case value has 16 digits, and for it the test asks only that "secret" does not
    // come back.
    if (!c.readsBack && c.stored.GetLength() % 16 != 0) {
      EXPECT_EQ(read, "") << c.what;
    }
    // A garbled value is reported (without the value), a good one is not.
    EXPECT_EQ(trace.Contains("SIP/SipProxyPassword is not an enciphered password"), !c.readsBack)
        << c.what;
    EXPECT_FALSE(trace.Contains(c.stored.c_str())) << c.what;
  }
}

TEST_F(AccountTest, TheKeyIsASettingAndAnEmptyOneFallsBackToTheBuiltInKey) {
  const char otherKey[] = "Q2w3E4r5T6y7U8i9O0p1A2s3D4f5G6h7";
  ASSERT_TRUE(Raw().SetString("Main", "PasswordKey", otherKey));
  ASSERT_TRUE(Store().SetWebPassword("hunter2"));
  EXPECT_EQ(Stored("Web", "Password").str(), ReferenceStoredForm("hunter2", otherKey));
  EXPECT_EQ(Restart().GetWebPassword(), "hunter2");

  talvox::test::TraceCapture trace(10);
  ASSERT_TRUE(Raw().SetString("Main", "PasswordKey", ""));
  // The restart makes a new store meet the empty key; the password is then written again because
  // the stored one was enciphered with otherKey.
  ASSERT_TRUE(Restart().SetWebPassword("hunter2"));
  EXPECT_EQ(Restart().GetWebPassword(), "hunter2");
  trace.Stop();
  EXPECT_EQ(Stored("Web", "Password").str(), ReferenceStoredForm("hunter2", kDefaultKey));
  EXPECT_TRUE(trace.Contains("password key is empty"));
  // Neither a key nor a password ever reaches the trace.
  EXPECT_FALSE(trace.Contains(kDefaultKey));
  EXPECT_FALSE(trace.Contains("hunter2"));
}

TEST_F(AccountTest, WithoutRememberingTheStoreHoldsEmptyTextsWhileTheValuesServe) {
  ASSERT_TRUE(Store().SetLogin("alice"));
  ASSERT_TRUE(Store().SetPassword("secret"));
  ASSERT_TRUE(Store().SetRememberAccount(false));
  EXPECT_FALSE(Store().GetRememberAccount());
  // Stored() would answer "<missing>" for a deleted key, so this shows the keys remain, with empty
  // texts.
  for (const char* key :
       {"SipRegistrarLogin", "SipRegistrarPassword", "SipProxyLogin", "SipProxyPassword"})
    EXPECT_EQ(Stored("SIP", key), "") << key;

  // With remembering off a setter still succeeds and its value serves this run, while the hive
  // keeps the empty text.
  ASSERT_TRUE(Store().SetPassword("changed"));
  EXPECT_EQ(Store().GetPassword(), "changed");
  EXPECT_EQ(Store().GetSipProxyPassword(), "changed");
  EXPECT_EQ(Stored("SIP", "SipRegistrarPassword"), "");
  EXPECT_EQ(Stored("SIP", "SipProxyPassword"), "");

  Settings& next = Restart();
  EXPECT_EQ(next.GetLogin(), "");
  EXPECT_EQ(next.GetPassword(), "");
}

TEST_F(AccountTest, SwitchingRememberingOffAndOnKeepsEveryCredential) {
  // Stored by an earlier run; this run reads none of them before switching.
  {
    // The block ends the use of this reference before Restart() replaces the store.
    Settings& earlier = Store();
    earlier.SetLogin("alice");
    earlier.SetPassword("secret");
    earlier.SetWebLogin("webuser");
    earlier.SetWebPassword("webpass");
  }
  Settings& s = Restart();
  // The store has to load the credentials before it blanks them in the hive, or switching back on
  // would have nothing to write.
  ASSERT_TRUE(s.SetRememberAccount(false));
  EXPECT_EQ(Stored("Web", "Login"), "");
  EXPECT_EQ(Stored("Web", "Password"), "");
  ASSERT_TRUE(s.SetRememberAccount(true));
  EXPECT_EQ(Stored("Web", "Login"), "webuser");
  EXPECT_EQ(Stored("Web", "Password").str(), ReferenceStoredForm("webpass", kDefaultKey));
  EXPECT_EQ(Stored("SIP", "SipProxyLogin"), "alice");

  Settings& next = Restart();
  EXPECT_EQ(next.GetWebLogin(), "webuser");
  EXPECT_EQ(next.GetWebPassword(), "webpass");
  EXPECT_EQ(next.GetSipRegistrarPassword(), "secret");
  EXPECT_EQ(next.GetSipProxyPassword(), "secret");
}

TEST_F(AccountTest, SetLoginSetsBothAndGetLoginAnswersTheRegistrarLogin) {
  Settings& s = Store();
  ASSERT_TRUE(s.SetLogin("alice"));
  // Changing the proxy login alone makes the two differ, which reveals the one GetLogin() answers.
  ASSERT_TRUE(s.SetSipProxyLogin("proxy-only"));
  EXPECT_EQ(s.GetLogin(), "alice");
  EXPECT_EQ(s.GetSipRegistrarLogin(), "alice");
  EXPECT_EQ(s.GetSipProxyLogin(), "proxy-only");
  EXPECT_EQ(Stored("SIP", "SipRegistrarLogin"), "alice");
}

TEST_F(AccountTest, AnEmptyCredentialIsReadAgainUntilItHasAValue) {
  Settings& s = Store();
  EXPECT_EQ(s.GetWebLogin(), "");
  // Written behind the store's back: the empty answer was not kept, so the next read finds this
  // value, whereas the later "ignored" is not seen.
  ASSERT_TRUE(Raw().SetString("Web", "Login", "later"));
  EXPECT_EQ(s.GetWebLogin(), "later");
  ASSERT_TRUE(Raw().SetString("Web", "Login", "ignored"));
  EXPECT_EQ(s.GetWebLogin(), "later");  // held in memory now
}

TEST_F(AccountTest, TheUserHiveWithPasswordsIsPrivate) {
  ASSERT_TRUE(Store().SetPassword("secret"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/user.reg").c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves read and write to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccountTest, FailedWritesAreReportedButTheValueServes) {
  std::string blocker = dir_ + "/not-a-directory";
  std::ofstream(blocker) << "x";
  SingletonBase::DeleteAll();
  setenv("TALVOX_REGISTRY_DIR", (blocker + "/hives").c_str(), 1);
  Settings& s = Store();
  EXPECT_FALSE(s.SetPassword("secret"));
  EXPECT_FALSE(s.SetRememberAccount(true));
  // Both setters report the failed write, yet the password stays available from memory.
  EXPECT_EQ(s.GetPassword(), "secret");
}

TEST_F(AccountTest, DefaultProxyIsUnscrambled) {
  EXPECT_EQ(Store().GetDefaultProxy("ignored"), "");  // the generic build has no proxy
  // The third byte is 7 ^ 7 = 0, so the text ends there and the 'c' after it is dropped.
  const unsigned char data[] = {'a' ^ 7, 'b' ^ 7, 7, 'c' ^ 7};
  const unsigned char proxy[] = {'p' ^ 0x5A, 'x' ^ 0x5A, '.' ^ 0x5A,
                                 'o' ^ 0x5A, 'r' ^ 0x5A, 'g' ^ 0x5A};
  EXPECT_EQ(UnscrambleString(proxy, sizeof proxy, 0x5A), "px.org");
  EXPECT_EQ(UnscrambleString(data, 4, 7), "ab");  // up to the first NUL
  EXPECT_EQ(UnscrambleString(data, 0, 7), "");
}

TEST_F(AccountTest, CredentialsAndNonceFromManyThreads) {
  Settings& s = Store();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 50; ++i) {
        // Even threads write 0 to 49 and 200 to 249, odd ones read. Which writer comes last is
        // open, so only the "user" prefix is checked at the end.
        PString value = PString("user") + PString(t * 100 + i);
        if (t % 2 == 0) {
          s.SetLogin(value);
          s.SetNonce(value);
        } else {
          s.GetSipRegistrarLogin();
          s.GetPassword();
          s.GetNonce();
        }
      }
    });
  for (auto& th : threads)
    th.join();
  PString login = s.GetLogin();
  EXPECT_TRUE(login.Find("user") == 0);
}

}  // namespace
