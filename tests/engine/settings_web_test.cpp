/*
 * Checks how the store fills account data into URL templates, which web settings are expanded and
 * which are handed out as stored, and how EncodeBase64 treats 16-bit text. The fixture freezes the
 * clock in UTC, because one placeholder includes a digest of the current time, and Account()
 * plants a distinct value for each credential. Results are compared with MD5 digests written out
 * below. One process object serves the whole suite, while each test gets a fresh store and
 * directory.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/settings.h"
#include "ptlib/config.h"
#include "ptlib/process.h"
#include "ptlib/ptime.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// MD5 digests of the texts the account below produces (computed independently).
const char kMd5Secret[] = "5eb65d433a752f20d1da4eb86c784c8a";           // "secret"
const char kMd5ProxyPw[] = "9115bc87b0dff5ce4427196617b1b511";          // "proxypw"
// What {PASSWORD_MD5} yields when no password is set.
const char kMd5Empty[] = "d41d8cd98f00b204e9800998ecf8427e";            // ""
const char kMd5SecretNonce[] = "6238a161f430df66133e5accdc71b0b1";      // "secret:::abc123"
// The separator is hashed even when the nonce is empty.
const char kMd5SecretNoNonce[] = "0a49e9fe7c70f76a7d85b74ededad082";    // "secret:::"
const char kMd5SecretHashNonce[] = "772924029230bee63929a126fb0af167";  // "secret###abc123"
// The second half of the nonce placeholder is the digest of this date text; the next constant is
// one second later.
const char kMd5Time44[] = "7015b4c772804b35b2abf196c296437b";  // "Mon, 14 Dec 2026 09:04:44 GMT"
const char kMd5Time45[] = "3c36d7b33f5e1ff3eb419b9cd6044fc4";  // "Mon, 14 Dec 2026 09:04:45 GMT"

std::string ProgramDirectory() {
  char path[PATH_MAX] = {};
  // readlink() adds no terminating NUL, so the string is built from the returned length. On
  // failure the result is empty; otherwise "/opt/app/tests" gives "/opt/app/".
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? fs::path(std::string(path, size_t(n))).parent_path().string() + "/" : "";
}

class TemplateTest : public ::testing::Test {
protected:
  class Process : public PProcess {
  public:
    Process() : PProcess("Marbeck", "Talvox", 2, 4) {}
    void Main() override {}
  };
  // Created before the first test of the suite and deleted after the last.
  static void SetUpTestSuite() { process_ = new Process; }
  static void TearDownTestSuite() {
    delete process_;
    process_ = nullptr;
  }

  void SetUp() override {
    dir_ = tmp_.Path();
    SingletonBase::DeleteAll();
    setenv("TALVOX_REGISTRY_DIR", dir_.c_str(), 1);
    // The time text of the nonce digest, at a fixed moment in a zone without offset.
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed TZ value.
    tzset();
    PClock::SetManual(true);
    // The arguments run from seconds up to the year, so 44, 4, 9 is 09:04:44, the time behind
    // kMd5Time44.
    PClock::SetWallTime(PTime(44, 4, 9, 14, 12, 2026, 0));
  }
  void TearDown() override {
    // Lets the clock run again, so later tests do not see a frozen time.
    PClock::SetManual(false);
    SingletonBase::DeleteAll();
    unsetenv("TALVOX_REGISTRY_DIR");
  }
  static Settings& Store() { return *Singleton<Settings>::Instance(); }
  static PConfig Raw() { return PConfig(PConfig::Application, "Corrib", "Talvox"); }
  static void Account() {
    Settings& s = Store();
    // Written through Raw() because SetSIPRegistrarAddress() stores nothing.
    ASSERT_TRUE(Raw().SetString("SIP", "SIPRegistrarAddress", "sip.example.org"));
    s.SetSipRegistrarLogin("alice");
    s.SetSipRegistrarPassword("secret");
    s.SetSipProxyLogin("proxyuser");
    s.SetSipProxyPassword("proxypw");
    s.SetWebLogin("webuser");
    s.SetWebPassword("webpw");
  }

  talvox::test::TempDir tmp_{"web"};

  std::string dir_;
  static Process* process_;
};

TemplateTest::Process* TemplateTest::process_ = nullptr;

TEST_F(TemplateTest, Expansion) {
  Account();
  // No nonce has been set in this test, so the first half is the digest of "secret:::". Two MD5
  // texts make 64 hex digits.
  const std::string nonceValue = std::string(kMd5SecretNoNonce) + kMd5Time44;
  // The recognised spelling is {WEB_ACOUNT}, with one C; {WEB_ACCOUNT} is left as it stands. The
  // closing brace belongs to the placeholder, so {PASSWORD} does not match inside {PASSWORD_MD5}.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"https://billing.example.org/balance", "https://billing.example.org/balance"},
      {"{PROG_DIR}logo.bmp", ProgramDirectory() + "logo.bmp"},
      {"http://{SERVER}/x", "http://sip.example.org/x"},
      {"{PROXY}", ""},  // the generic build has no default proxy
      {"a={ACCOUNT}&l={LOGIN}&l2={LOGIN}", "a=alice&l=alice&l2=alice"},
      {"{PASSWORD}|{PASSWORD_MD5}", std::string("secret|") + kMd5Secret},
      {"{PROXY_ACCOUNT},{PROXY_LOGIN},{PROXY_PASSWORD},{PROXY_PASSWORD_MD5}",
       std::string("proxyuser,proxyuser,proxypw,") + kMd5ProxyPw},
      {"{WEB_ACOUNT}/{WEB_LOGIN}/{WEB_PASSWORD}", "webuser/webuser/webpw"},
      // Only the exact placeholders: other braces are left for the caller.
      {"{login}{WEB_ACCOUNT}{NUMBER}{PASSWORD", "{login}{WEB_ACCOUNT}{NUMBER}{PASSWORD"},
      {"{PROXY}{PROXY_LOGIN}", "proxyuser"},
      {"{PASSWORD_MD5_NONCE}", nonceValue},
      {"n={PASSWORD_MD5_NONCE}&p={PASSWORD}", "n=" + nonceValue + "&p=secret"},
      // Values go in as they are: no escaping.
      {"{WEB_PASSWORD}?", "webpw?"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Store().ExpandUrlTemplate(c.in).str(), c.out) << c.in;
}

TEST_F(TemplateTest, ALaterPlaceholderInsideAnEarlierValueIsFilledInToo) {
  Account();
  // {SERVER} is replaced first and brings in {LOGIN}, which a later step turns into "alice".
  // Changing the order of replacement would leave it unfilled.
  ASSERT_TRUE(Raw().SetString("SIP", "SIPRegistrarAddress", "{LOGIN}.example.org"));
  EXPECT_EQ(Store().ExpandUrlTemplate("{SERVER}"), "alice.example.org");
}

TEST_F(TemplateTest, NonceDigestFollowsNonceSeparatorAndTime) {
  Account();
  Settings& s = Store();
  EXPECT_EQ(s.GetNonce(), "");
  s.SetNonce("abc123");
  EXPECT_EQ(s.GetNonce(), "abc123");
  EXPECT_EQ(s.ExpandUrlTemplate("{PASSWORD_MD5_NONCE}").str(),
            std::string(kMd5SecretNonce) + kMd5Time44);

  // The clock counts milliseconds, so this moves one second on: only the time half of the result
  // changes.
  PClock::Advance(1000);
  EXPECT_EQ(s.ExpandUrlTemplate("{PASSWORD_MD5_NONCE}").str(),
            std::string(kMd5SecretNonce) + kMd5Time45);

  // The separator is read at each expansion, so the change works without a restart and alters only
  // the first half.
  ASSERT_TRUE(Raw().SetString("Main", "NonceSeparator", "###"));
  EXPECT_EQ(s.ExpandUrlTemplate("{PASSWORD_MD5_NONCE}").str(),
            std::string(kMd5SecretHashNonce) + kMd5Time45);
}

TEST_F(TemplateTest, MissingCredentialsGiveEmptyTextsAndTheDigestOfNothing) {
  EXPECT_EQ(Store().ExpandUrlTemplate("[{LOGIN}][{PASSWORD_MD5}]").str(),
            std::string("[][") + kMd5Empty + "]");
}

TEST_F(TemplateTest, WebServiceGettersExpandOrHandOutAsStored) {
  Account();
  struct Getter {
    const char* key;
    std::function<PString(Settings&)> get;
    bool expanded;
  };
// The flag records whether the getter runs its value through the template expansion; AS_STORED
// marks those that return placeholders untouched.
#define EXPANDED(k)                                                                                \
  Getter {                                                                                         \
#k, [](Settings & s) { return s.Get##k(); }, true                                              \
  }
#define AS_STORED(k)                                                                               \
  Getter {                                                                                         \
#k, [](Settings & s) { return s.Get##k(); }, false                                             \
  }
  const std::vector<Getter> getters = {
      EXPANDED(BalancePage),       EXPANDED(RateUrl),         EXPANDED(NonceUrl),
      EXPANDED(InfoUrl),           EXPANDED(Info2Url),        EXPANDED(Info3Url),
      EXPANDED(Info4Url),          EXPANDED(Info5Url),        EXPANDED(Info6Url),
      EXPANDED(Info7Url),          EXPANDED(Info8Url),        EXPANDED(Info9Url),
      EXPANDED(HelpUrl),           EXPANDED(HistoryUrl),      EXPANDED(EmbeddedFlashUrl),
      EXPANDED(BalanceServer),     AS_STORED(BalancePattern), AS_STORED(RatePattern),
      AS_STORED(BalanceSipHeader), AS_STORED(RateSipHeader),  AS_STORED(CreditTimeSipHeader),
      AS_STORED(NoncePattern),
  };
#undef EXPANDED
#undef AS_STORED
  for (const Getter& g : getters) {
    // Nothing is stored under the key yet, so the answer is empty except for BalanceServer, which
    // falls back to the registrar address. Converting to std::string compares the text, not the
    // pointers.
    EXPECT_EQ(g.get(Store()), g.key == std::string("BalanceServer") ? "sip.example.org" : "")
        << g.key;
    // For HelpUrl this stores "HelpUrl/{LOGIN}" and expects "HelpUrl/alice"; BalancePattern keeps
    // its "{LOGIN}".
    ASSERT_TRUE(Raw().SetString("Main", g.key, PString(g.key) + "/{LOGIN}"));
    EXPECT_EQ(g.get(Store()), PString(g.key) + (g.expanded ? "/alice" : "/{LOGIN}")) << g.key;
  }
}

TEST_F(TemplateTest, BalanceServerFallsBackToTheRegistrarAddressAsStored) {
  Account();
  // The fallback is neither expanded nor cut at the semicolon.
  ASSERT_TRUE(Raw().SetString("SIP", "SIPRegistrarAddress", "{LOGIN}.example.org;backup"));
  EXPECT_EQ(Store().GetBalanceServer(), "{LOGIN}.example.org;backup");
  // A template that expands to nothing falls back as well.
  Store().SetWebPassword("");
  // The key is set, but its expansion is empty because the web password was just blanked, so the
  // choice to fall back has to rest on the expanded text.
  ASSERT_TRUE(Raw().SetString("Main", "BalanceServer", "{WEB_PASSWORD}"));
  EXPECT_EQ(Store().GetBalanceServer(), "{LOGIN}.example.org;backup");
}

TEST_F(TemplateTest, ExpansionWhileTheWindowChangesAccountAndNonce) {
  Account();
  Settings& s = Store();
  std::vector<std::thread> threads;
  threads.emplace_back([&s] {
    for (int i = 0; i < 100; ++i) {
      s.SetPassword(PString("pw") + PString(i));
      s.SetNonce(PString("nonce") + PString(i));
    }
  });
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&s] {
      for (int i = 0; i < 100; ++i) {
        PString url = s.ExpandUrlTemplate("{LOGIN}:{PASSWORD}:{PASSWORD_MD5_NONCE}");
        EXPECT_EQ(url.Find("alice:"), 0);
        // Adds up the parts: for password "pw7" that is 6 for "alice:", 3, 1 for the colon and 64
        // digest digits, 74 in all. A half-written value would break the sum.
        EXPECT_EQ(url.GetLength(),
                  PINDEX(std::string("alice:").size()) + PINDEX(url.Mid(6).Find(':')) + 1 + 64);
      }
    });
  for (auto& th : threads)
    th.join();
  // Only one thread sets nonces and it has been joined, so its last value has to be there.
  EXPECT_EQ(s.GetNonce(), "nonce99");
}

TEST(EncodeBase64, Rfc4648VectorsAndTheLowByteOfEachUnit) {
  // Inputs of one, two and three bytes cover both padding lengths and none. The accented text is
  // 12 bytes when each unit gives one byte, hence 16 digits without padding; as UTF-8 it would be
  // 13 bytes and need some.
  struct Case {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"", u""},
      {u"f", u"Zg=="},
      {u"fo", u"Zm8="},
      {u"foo", u"Zm9v"},
      {u"foob", u"Zm9vYg=="},
      {u"fooba", u"Zm9vYmE="},
      {u"foobar", u"Zm9vYmFy"},
      {u"alice:s\u00e9cret", u"YWxpY2U6c+ljcmV0"},  // ISO 8859-1 byte of U+00E9
      {u"\u0141", u"QQ=="},                         // only the low byte 0x41 counts
  };
  for (const Case& c : cases)
    EXPECT_EQ(EncodeBase64(c.in), c.out);
}

}  // namespace
