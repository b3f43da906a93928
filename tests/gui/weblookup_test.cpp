#include "gui/web/weblookup.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gui/web/lookupthreads.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += text;
  return out;
}

struct ScanCase {
  ScanKind kind;
  std::string pattern;
  std::string body;
  bool found;
  double number;
  std::string text;  // balance: prefix; nonce: the nonce
};

void ExpectScans(const std::vector<ScanCase>& cases) {
  for (const ScanCase& c : cases) {
    const ScanResult r = ScanWebResponse(c.body, c.pattern, c.kind);
    const std::string what = "pattern \"" + c.pattern + "\" body \"" + c.body.substr(0, 60) + "\"";
    EXPECT_EQ(r.found, c.found) << what;
    if (!r.found)
      continue;
    if (c.kind == ScanKind::Nonce) {
      EXPECT_EQ(r.nonce.str(), c.text) << what;
    } else {
      EXPECT_DOUBLE_EQ(r.number, c.number) << what;
      EXPECT_EQ(r.prefix.str(), c.text) << what;
    }
  }
}

TEST(WebScan, Balance) {
  const ScanKind b = ScanKind::Balance;
  ExpectScans({
      {b, "balance:", "Balance: USD 1,234.50", true, 1234.5, "USD"},
      {b, "BALANCE:", "<p>balance: EUR -3</p>", true, -3, "EUR"},
      // Without a pattern no prefix is split off, so text before the number leaves no value.
      {b, "", "Balance: USD 1,234.50", false, 0, ""},
      {b, "", "<html><body><p>-12.30</p>", true, -12.3, ""},
      {b, "", "<b>404 Not Found</b>", true, 404, ""},
      {b, "balance:", "Balance: 12,50", true, 1250, ""},
      {b, "balance:", "Balance: 0", true, 0, ""},
      {b, "balance:", Repeat("x", 2000) + "Balance: 7.5", true, 7.5, ""},
      {b, "credit:", "Balance: 7.5", false, 0, ""},
      {b, "", "", false, 0, ""},
      // No leading number: no value, never a balance of 0.
      {b, "balance:", "Balance: N/A", false, 0, ""},
      {b, "balance:", "Balance: <b>N/A</b>", false, 0, ""},
      {b, "balance:", std::string("Balance: \0", 10), false, 0, ""},
      {b, "balance:", "Balance: inf", false, 0, ""},
      {b, "balance:", "Balance: 1e999", false, 0, ""},
      {b, "", Repeat("<", 10000), false, 0, ""},
      {b, "", Repeat("<a>", 100000) + "5", true, 5, ""},
      // Letter case is ignored for ASCII only.
      {b, "\xc3\xa4:", "\xc3\x84: 3", false, 0, ""},
  });
}

TEST(WebScan, RateAndNonce) {
  const ScanKind r = ScanKind::Rate;
  const ScanKind n = ScanKind::Nonce;
  ExpectScans({
      {r, "rate:", "Rate: 0.045 USD/min", true, 0.045, ""},
      {r, "", "<td>0.02</td>", true, 0.02, ""},
      {r, "rate:", "Rate: 1,5", true, 1, ""},
      {r, "rate:", "Rate: $0.045/min", false, 0, ""},
      {r, "rate:", "Rate: nan", false, 0, ""},
      {r, "rate:", "no rate here", false, 0, ""},
      {n, "nonce=", "nonce=<b>9f86d0</b>", true, 0, "9f86d0"},
      {n, "nonce", "Your nonce is: deadbeef", true, 0, "deadbeef"},
      {n, "nonce:", "nonce: 0x1f", true, 0, "0"},
      {n, "nonce:", "nonce: Face1", true, 0, "Face1"},
      {n, "nonce:", "nonce: zzz", true, 0, ""},
      {n, "nonce:", std::string("nonce: ab\0cd", 12), true, 0, "ab"},
      {n, "nonce:", "other", false, 0, ""},
      {n, "nonce:", "", false, 0, ""},
  });
}

TEST(WebScan, NumberGrammar) {
  struct Case {
    const char* text;
    bool found;
    double number;
  } cases[] = {
      {"0.045", true, 0.045}, {"-12.30", true, -12.3}, {"+4", true, 4},         {".5", true, 0.5},
      {"5.", true, 5},        {"1e3", true, 1000},     {"2.5E-2", true, 0.025}, {"1e", true, 1},
      {"1e+x", true, 1},      {"12abc", true, 12},     {"1,5", true, 1},        {"00x1", true, 0},
      {"1e-999", true, 0},    {"0x1f", false, 0},      {"0X10", false, 0},      {"inf", false, 0},
      {"-inf", false, 0},     {"nan", false, 0},       {"1e999", false, 0},     {"-", false, 0},
      {".", false, 0},        {"", false, 0},          {"N/A", false, 0},       {" 5", false, 0},
  };
  for (const Case& c : cases) {
    double number = -1;
    EXPECT_EQ(ReadLeadingNumber(c.text, number), c.found) << c.text;
    if (c.found) {
      EXPECT_DOUBLE_EQ(number, c.number) << c.text;
    }
  }
}

// A process whose locale writes numbers with a decimal comma (as Qt sets it up from the
// environment) still reads "0.045" as the web page means it.
TEST(WebScan, NumbersDoNotFollowTheLocale) {
  talvox::test::TempDir dir("locale");
  ASSERT_TRUE(talvox::test::WriteText(dir.File("comma"),
                                      "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
                                      "grouping 3\nEND LC_NUMERIC\n"));
  talvox::test::RunProgram(
      {"localedef", "-c", "-i", dir.File("comma"), "-f", "ANSI_X3.4-1968", dir.File("xx_XX")});
  talvox::test::ScopedEnv path("LOCPATH", dir.Path().c_str());
  ASSERT_NE(setlocale(LC_NUMERIC, "xx_XX"), nullptr) << "localedef made no decimal-comma locale";
  EXPECT_EQ(std::strtod("0.5", nullptr), 0.0) << "the locale should read only \"0,5\"";

  double number = 0;
  const bool found = ReadLeadingNumber("0.045", number);
  const ScanResult balance = ScanWebResponse("Balance: USD 12.75", "balance:", ScanKind::Balance);
  setlocale(LC_NUMERIC, "C");
  EXPECT_TRUE(found);
  EXPECT_DOUBLE_EQ(number, 0.045);
  EXPECT_DOUBLE_EQ(balance.number, 12.75);
}

TEST(WebTargets, BalanceServerEntries) {
  struct Case {
    const char* entry;
    const char* host;
    WORD port;
    bool secure;
  } cases[] = {
      {"https://bal.example", "bal.example", 443, true},
      {"bal.example:443", "bal.example", 443, true},
      {"http://bal.example:8080", "bal.example", 8080, false},
      {"https://bal.example:8443", "bal.example", 8443, true},
      {"bal.example:abc", "bal.example", 80, false},
      {"bal.example:0", "bal.example", 80, false},
      {"bal.example:8080x", "bal.example", 8080, false},
      {"bal.example:65616", "bal.example", 80, false},  // kept to 16 bits
      {"HTTPS://bal.example", "bal.example", 80, false},
      {"  bal.example  ", "bal.example", 80, false},
      {"", "", 80, false},
  };
  for (const Case& c : cases) {
    const WebTarget t = ParseBalanceServer(c.entry);
    EXPECT_EQ(t.host.str(), c.host) << c.entry;
    EXPECT_EQ(t.port, c.port) << c.entry;
    EXPECT_EQ(t.secure, c.secure) << c.entry;
  }
}

TEST(WebTargets, LookupAddresses) {
  struct Case {
    const char* url;
    const char* host;
    WORD port;
    bool secure;
    const char* page;
  } cases[] = {
      {"https://r.example/rate?n=1", "r.example", 443, true, "/rate?n=1"},
      {"http://r.example:443/rate", "r.example", 443, false, "/rate"},
      {"r.example:8080/x/y", "r.example", 8080, false, "/x/y"},
      {"  https://r.example/x  ", "r.example", 443, true, "/x"},
      {"ftp://r.example/x", "r.example", 80, false, "/x"},
      {"http://r.example", "", 80, false, ""},
      {"http://r.example:8080", "", 80, false, ""},
  };
  for (const Case& c : cases) {
    const WebTarget t = ParseLookupUrl(c.url);
    EXPECT_EQ(t.host.str(), c.host) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.secure, c.secure) << c.url;
    EXPECT_EQ(t.page.str(), c.page) << c.url;
  }
}

TEST(WebTargets, RequestAddressIsSafeOrRefused) {
  struct Case {
    const char* host;
    WORD port;
    bool secure;
    std::string page;
    const char* url;  // "" when refused
  } cases[] = {
      {"h.example", 8080, false, "/a b/\xc3\xbc#x?q=1",
       "http://h.example:8080/a%20b/%C3%BC%23x?q=1"},
      {"10.0.0.1", 443, true, "/bal?u={LOGIN}&p=x@y%41",
       "https://10.0.0.1:443/bal?u={LOGIN}&p=x@y%41"},
      {"h.example", 80, false, "bal.php", "http://h.example:80/bal.php"},
      {"user@evil.example", 80, false, "/", ""},
      {"h.example/x", 80, false, "/", ""},
      {"h example", 80, false, "/", ""},
      {"h.example\r", 80, false, "/", ""},
      {"", 80, false, "/", ""},
      {"h.example", 80, false, "/a\r\nX-Injected: 1", ""},
      {"h.example", 80, false, std::string("/a\0b", 4), ""},
      {"h.example", 80, false, "/a\tb", ""},
      {"h.example", 80, false, "/a\x7f", ""},
  };
  for (const Case& c : cases) {
    PString reason;
    const PString url = BuildLookupUrl({c.host, c.port, c.secure, PString(c.page)}, reason);
    EXPECT_EQ(url.str(), c.url) << c.host << " " << c.page;
    EXPECT_EQ(url.IsEmpty(), !reason.IsEmpty()) << c.host << " " << c.page;
  }
}

TEST(WebTargets, NumberAndCredentialEncodings) {
  struct Case {
    std::string in;
    const char* out;
  } numbers[] = {
      {"0123", "0123"},
      {"+1 555#", "%2B1%20555%23"},
      {"a/b?c", "a%2Fb%3Fc"},
      {"\r\n", "%0D%0A"},
      {"a-b.c_d~e", "a-b.c_d~e"},
      {"\xc3\xbc", "%C3%BC"},
      {std::string("1\0"
                   "2",
                   3),
       "1%002"},
  };
  for (const Case& c : numbers)
    EXPECT_EQ(EncodeNumberForUrl(PString(c.in)).str(), c.out) << c.in;

  EXPECT_EQ(BasicAuthorization("", "").str(), "Basic Og==");
  EXPECT_EQ(BasicAuthorization("alice", "secret").str(), "Basic YWxpY2U6c2VjcmV0");
  EXPECT_EQ(BasicAuthorization("\xc3\xbc", "x").str(), "Basic w7w6eA==");
}

TEST(LookupRules, PeriodsAndSchedule) {
  struct Clamp {
    int shortSetting, longSetting, s, l;
  } clamps[] = {
      {1, 10, 3, 30}, {100, 60, 60, 60}, {5, 60, 5, 60}, {-5, 0, 3, 30}, {45, 30, 30, 30}};
  for (const Clamp& c : clamps) {
    const BalancePeriods p = ClampBalancePeriods(c.shortSetting, c.longSetting);
    EXPECT_EQ(p.shortSeconds, c.s) << c.shortSetting << "/" << c.longSetting;
    EXPECT_EQ(p.longSeconds, c.l) << c.shortSetting << "/" << c.longSetting;
  }

  // After a wake-up the pass it causes is followed by 2*L/S + 1 passes at S, then L again.
  struct Run {
    BalancePeriods periods;
    int shortPassesAfterWakeUp;
  } runs[] = {{{5, 60}, 25}, {{3, 30}, 21}, {{30, 90}, 7}};
  for (const Run& r : runs) {
    BalanceSchedule schedule(r.periods);
    EXPECT_EQ(schedule.PeriodSeconds(), r.periods.longSeconds);
    schedule.OnWakeUp();
    schedule.OnPass();  // the wake-up's own pass
    int shortWaits = 0;
    while (schedule.PeriodSeconds() == r.periods.shortSeconds && shortWaits < 1000) {
      ++shortWaits;
      schedule.OnPass();
    }
    EXPECT_EQ(shortWaits, r.shortPassesAfterWakeUp) << r.periods.shortSeconds;
    EXPECT_EQ(schedule.PeriodSeconds(), r.periods.longSeconds);
    schedule.OnPass();
    EXPECT_EQ(schedule.PeriodSeconds(), r.periods.longSeconds);
  }

  struct Nonce {
    int setting, period;
  } nonces[] = {{60000, 3600000}, {7200000, 7200000}, {0, 3600000}, {-1, 3600000}};
  for (const Nonce& c : nonces)
    EXPECT_EQ(ClampNoncePeriod(c.setting), c.period) << c.setting;
}

TEST(LookupRules, ServerRotation) {
  // Each step: entries in the list, whether the pass before answered a balance other than 0,
  // and the entry asked.
  struct Step {
    std::size_t count;
    bool keptBefore;
    std::size_t chosen;
  } steps[] = {
      {3, false, 0},  // the first pass asks the first entry
      {3, false, 1},  // it failed: the next one
      {3, true, 1},   // 7.5 from it: stay
      {3, true, 1},   //
      {3, false, 2},  // a 0 or an error page moves on
      {3, false, 0},  // and wraps
      {3, false, 1},  //
      {1, false, 0},  // the list shrank below the index
      {1, false, 0},
  };
  ServerRotation rotation;
  for (const Step& s : steps) {
    if (s.keptBefore)
      rotation.Keep();
    EXPECT_EQ(rotation.Choose(s.count), s.chosen);
  }
}

}  // namespace
