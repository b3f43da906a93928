#include "ptlib/url.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct ParseCase {
  const char* text;
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  int port;  // GetPort: the written one or the scheme's
  const char* path;
  const char* query;
  const char* full;  // AsString()
};

TEST(PURLTest, PartsOfAddressesAsTheProviderWritesThem) {
  const ParseCase cases[] = {
      {"http://www.example.com/update.php", "http", "", "", "www.example.com", 80, "/update.php",
       "", "http://www.example.com/update.php"},
      {"HTTPS://Host.Example:8443/a/b?x=1&y=2#top", "https", "", "", "Host.Example", 8443, "/a/b",
       "x=1&y=2", "https://Host.Example:8443/a/b?x=1&y=2#top"},
      {"https://bob:s%40cret@billing.example/balance?pin=1234", "https", "bob", "s@cret",
       "billing.example", 443, "/balance", "pin=1234",
       "https://bob:s%40cret@billing.example/balance?pin=1234"},
      // no scheme: the default one, also before a host with a port
      {"www.example.com/check", "http", "", "", "www.example.com", 80, "/check", "",
       "http://www.example.com/check"},
      {"localhost:8080/x?q", "http", "", "", "localhost", 8080, "/x", "q",
       "http://localhost:8080/x?q"},
      {"  http://a.example  ", "http", "", "", "a.example", 80, "/", "", "http://a.example/"},
      {"http://[::1]:5060/p", "http", "", "", "[::1]", 5060, "/p", "", "http://[::1]:5060/p"},
      {"http://user@h.example", "http", "user", "", "h.example", 80, "/", "",
       "http://user@h.example/"},
      {"mailto:someone@example.com", "mailto", "", "", "", 0, "someone@example.com", "",
       "mailto:someone@example.com"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    PURL url;
    ASSERT_TRUE(url.Parse(c.text));
    EXPECT_EQ(url.GetScheme(), c.scheme);
    EXPECT_EQ(url.GetUserName(), c.user);
    EXPECT_EQ(url.GetPassword(), c.password);
    EXPECT_EQ(url.GetHostName(), c.host);
    EXPECT_EQ(url.GetPort(), c.port);
    EXPECT_EQ(url.GetPathStr(), c.path);
    EXPECT_EQ(url.GetQuery(), c.query);
    EXPECT_EQ(url.AsString(), c.full);
  }
}

TEST(PURLTest, TextsThatAreNoURL) {
  for (const char* text : {"", "   ", "http://host:99999/", "http://host:80x/", "http://[::1/",
                           "http://host:1234567/"}) {
    SCOPED_TRACE(text);
    PURL url(text);
    EXPECT_TRUE(url.IsEmpty());
    EXPECT_EQ(url.AsString(), "");
  }
}

TEST(PURLTest, SetQueryVarsReplacesTheQueryAndEncodesEachPart) {
  PURL url("https://updates.example/check?product=old&secret=1#frag");
  PStringToString vars;
  vars.SetAt("version", "2.4.476");
  vars.SetAt("product", "Corrib & Co/1+1=2 ü");
  url.SetQueryVars(vars);
  EXPECT_EQ(url.GetQuery(), "product=Corrib%20%26%20Co%2F1%2B1%3D2%20%C3%BC&version=2.4.476");
  EXPECT_EQ(url.AsString(), "https://updates.example/check?"
                            "product=Corrib%20%26%20Co%2F1%2B1%3D2%20%C3%BC&version=2.4.476#frag");

  PStringToString back = url.GetQueryVars();
  EXPECT_EQ(back.GetSize(), 2);
  EXPECT_EQ(back("product"), "Corrib & Co/1+1=2 ü");
  EXPECT_EQ(back("version"), "2.4.476");

  url.SetQueryVars(PStringToString());
  EXPECT_EQ(url.AsString(), "https://updates.example/check#frag");
}

TEST(PURLTest, PrintedFormsKeepSecretsOut) {
  PURL url("https://alice:hunter2@billing.example:8443/u/alice/balance?md5=0cc175b9&pw=hunter2");
  std::ostringstream printed;
  printed << url;
  EXPECT_EQ(printed.str(),
            "https://alice:****@billing.example:8443/u/alice/balance?md5=0cc175b9&pw=hunter2");
  EXPECT_EQ(url.AsString(PURL::HostPortOnly), "https://billing.example:8443");
  EXPECT_EQ(url.AsString(PURL::LocationOnly), "https://billing.example:8443/u/alice/balance");
  EXPECT_EQ(url.AsString(PURL::PathOnly), "/u/alice/balance?md5=0cc175b9&pw=hunter2");
  EXPECT_EQ(PURL("http://h.example/x").AsString(PURL::HostPortOnly), "http://h.example:80");

  std::ostringstream noPassword;
  noPassword << PURL("http://h.example/x?y");
  EXPECT_EQ(noPassword.str(), "http://h.example/x?y");
}

TEST(PURLTest, PercentDecodingLeavesBrokenEscapesAlone) {
  EXPECT_EQ(PURL::UntranslateString("a%20b%2"), "a b%2");
  EXPECT_EQ(PURL::UntranslateString("%zz%4A+"), "%zzJ+");
  EXPECT_EQ(PURL::UntranslateString("a+b", true), "a b");
  EXPECT_EQ(PURL::TranslateString("A-z_0.9~ /"), "A-z_0.9~%20%2F");
}

}  // namespace
