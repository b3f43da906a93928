#include "sip/sipurl.h"

#include <gtest/gtest.h>

#include <sstream>

TEST(SIPURL, ParsesForms) {
  struct Case {
    const char* text;
    const char* defaultScheme;
    const char* scheme;
    const char* display;
    const char* user;
    const char* host;
    WORD port;
  } cases[] = {
      {"sip:alice@example.com", nullptr, "sip", "", "alice", "example.com", 0},
      {"alice@example.com:5070", nullptr, "sip", "", "alice", "example.com", 5070},
      {"alice@example.com", "sips", "sips", "", "alice", "example.com", 0},
      {"\"Alice \\\"A\\\" Smith\" <sip:alice@example.com>;tag=1", nullptr, "sip",
       "Alice \"A\" Smith", "alice", "example.com", 0},
      {"Bob <sips:bob@example.com:5061>", nullptr, "sips", "Bob", "bob", "example.com", 5061},
      {"<sip:[2001:db8::1]:5070;transport=udp>", nullptr, "sip", "", "", "[2001:db8::1]", 5070},
      {"sip:%61lice@example.com", nullptr, "sip", "", "alice", "example.com", 0},
      {"SIP:carol@EXAMPLE.com", nullptr, "sip", "", "carol", "EXAMPLE.com", 0},
      {"sip:example.com", nullptr, "sip", "", "", "example.com", 0},
      {"tel:+1-201-555-0123", nullptr, "tel", "", "+1-201-555-0123", "", 0},
      {"sip:user;par=u%40example.net@example.com", nullptr, "sip", "", "user;par=u@example.net",
       "example.com", 0},
  };
  for (const Case& c : cases) {
    SIPURL url;
    ASSERT_TRUE(url.Parse(c.text, c.defaultScheme)) << c.text;
    EXPECT_EQ(url.GetScheme().str(), c.scheme) << c.text;
    EXPECT_EQ(url.GetDisplayName().str(), c.display) << c.text;
    EXPECT_EQ(url.GetUserName().str(), c.user) << c.text;
    EXPECT_EQ(url.GetHostName().str(), c.host) << c.text;
    EXPECT_EQ(url.GetPort(), c.port) << c.text;
  }
}

TEST(SIPURL, RefusesMalformedText) {
  const char* bad[] = {
      "",
      "   ",
      "sip:alice@",                       // no host
      "sip:alice@example.com:99999",      // port out of range
      "sip:alice@example.com:",           // empty port
      "sip:alice@[2001:db8::1",           // IPv6 reference without ]
      "sip:alice@[zz::1]",                // not an IPv6 reference
      "\"Alice <sip:alice@example.com>",  // unterminated quote
      "<sip:alice@example.com",           // no >
      "<sip:alice@exa mple.com>",         // blank inside the URI
      "<sip:alice@example.com>junk",      // text after > that is not a parameter
      "sip:alice@example.com;\"x\"",      // quote as a parameter name
      "sip:alice@example.com/path",       // character not allowed after the host
      "sip:@example.com",                 // empty user before @
      "@exymr;pp@exya",                   // '@' inside a parameter name
      "<sip:a@h>;ta g=1",                 // blank inside a field parameter name
  };
  for (const char* text : bad) {
    SIPURL url;
    EXPECT_FALSE(url.Parse(text)) << text;
    EXPECT_TRUE(url.IsEmpty()) << text;
  }
}

TEST(SIPURL, ParametersInsideAndOutsideTheBrackets) {
  SIPURL url("\"A\" <sip:a@h;transport=TCP;lr;maddr=192.0.2.9>;tag=xyz;expires=120");
  EXPECT_EQ(url.GetParameter("transport").str(), "TCP");
  EXPECT_EQ(url.GetParameter("TAG").str(), "xyz");
  EXPECT_EQ(url.GetParameter("expires").str(), "120");
  EXPECT_TRUE(url.HasParameter("lr"));
  EXPECT_EQ(url.GetParameter("lr").str(), "");
  EXPECT_FALSE(url.HasParameter("proxy"));
  EXPECT_EQ(url.GetParamVars().GetSize(), 3);
  EXPECT_EQ(url.GetFieldParamVars().GetSize(), 2);

  url.SetParameter("tag", "new");
  url.SetParameter("proxy", "noanswer");
  url.RemoveParameter("lr");
  EXPECT_EQ(url.AsQuotedString().str(),
            "\"A\" <sip:a@h;transport=TCP;maddr=192.0.2.9;proxy=noanswer>;tag=new;expires=120");

  SIPURL fresh("sip:b@h");
  fresh.SetParameter("tag", "t1");
  fresh.SetParameter("lr");
  EXPECT_EQ(fresh.AsQuotedString().str(), "<sip:b@h;lr>;tag=t1");
}

TEST(SIPURL, TextFormsRoundTrip) {
  const char* texts[] = {
      "<sip:alice@example.com>",
      "\"Alice\" <sip:alice@example.com:5070;transport=udp>;tag=abc",
      "<sip:%20x%22@example.com?subject=hi&priority=urgent>",
      "<sip:[2001:db8::1]:5070>",
      "<tel:+12015550123;phone-context=example.com>",
      "<tel:+1-201-555-01%3B>",  // an escaped ';' stays escaped: bare, it would start a parameter
  };
  for (const char* text : texts) {
    SIPURL url(text);
    ASSERT_FALSE(url.IsEmpty()) << text;
    EXPECT_EQ(url.AsQuotedString().str(), text);
    SIPURL again(url.AsQuotedString());
    EXPECT_EQ(again.AsQuotedString(), url.AsQuotedString());
    EXPECT_TRUE(again == url) << text;
  }
  EXPECT_EQ(SIPURL("Bob <sip:bob@h:5062;lr>;tag=1").AsString().str(), "sip:bob@h:5062;lr");
}

TEST(SIPURL, PasswordNeverShown) {
  SIPURL url("sip:alice:secret@example.com");
  EXPECT_EQ(url.GetPassword().str(), "secret");
  std::ostringstream printed;
  printed << url;
  EXPECT_EQ(printed.str().find("secret"), std::string::npos);
  EXPECT_NE(printed.str().find("****"), std::string::npos);
  EXPECT_EQ(url.AsString().str(), "sip:alice@example.com");
  EXPECT_EQ(url.AsQuotedString().str().find("secret"), std::string::npos);
}

// RFC 3261 19.1.4.
TEST(SIPURL, ComparesAsRfc3261) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"sip:%61lice@atlanta.com;transport=TCP", "sip:alice@AtLanTa.CoM;Transport=tcp", true},
      {"sip:carol@chicago.com", "sip:carol@chicago.com;newparam=5", true},
      {"sip:carol@chicago.com;security=on", "sip:carol@chicago.com;newparam=5", true},
      {"sip:biloxi.com;transport=tcp;method=REGISTER?to=sip:bob%40biloxi.com",
       "sip:biloxi.com;method=REGISTER;transport=tcp?to=sip:bob%40biloxi.com", true},
      {"sip:alice@atlanta.com?subject=project%20x&priority=urgent",
       "sip:alice@atlanta.com?priority=urgent&subject=project%20x", true},
      {"\"A\" <sip:a@h>;tag=1", "sip:a@h", true},
      {"SIP:ALICE@AtLanTa.CoM;Transport=udp", "sip:alice@AtLanTa.CoM;Transport=UDP", false},
      {"sip:bob@biloxi.com", "sip:bob@biloxi.com:5060", false},
      {"sip:bob@biloxi.com", "sip:bob@biloxi.com;transport=udp", false},
      {"sip:bob@biloxi.com", "sips:bob@biloxi.com", false},
      {"sip:carol@chicago.com;security=on", "sip:carol@chicago.com;security=off", false},
      {"sip:carol@chicago.com", "sip:carol@chicago.com?Subject=next%20meeting", false},
      {"sip:bob@phone21.boxesbybob.com", "sip:bob@192.0.2.4", false},
  };
  for (const Case& c : cases) {
    SIPURL a(c.a), b(c.b);
    ASSERT_FALSE(a.IsEmpty()) << c.a;
    ASSERT_FALSE(b.IsEmpty()) << c.b;
    EXPECT_EQ(a == b, c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(b == a, c.equal) << c.b << " vs " << c.a;
  }
}

TEST(SIPURL, HostAddress) {
  struct Case {
    const char* url;
    const char* address;
  } cases[] = {
      {"sip:alice@example.com", "udp$example.com:5060"},
      {"sip:alice@example.com:5070;transport=TCP", "tcp$example.com:5070"},
      {"sips:alice@example.com", "udp$example.com:5061"},
      {"sip:alice@example.com;maddr=192.0.2.7", "udp$192.0.2.7:5060"},
      {"<sip:[2001:db8::1]>", "udp$[2001:db8::1]:5060"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SIPURL(c.url).GetHostAddress().str(), c.address) << c.url;
}

TEST(SIPURL, AdjustForRequestURIKeepsOnlyTheTarget) {
  SIPURL url(
      "\"Bob\" <sip:bob@192.0.2.20:5062;transport=udp;method=INVITE?Subject=x>;tag=77;expires=60");
  url.AdjustForRequestURI();
  EXPECT_EQ(url.AsQuotedString().str(), "<sip:bob@192.0.2.20:5062;transport=udp>");
  SIPURL bare("sip:bob@h;tag=1");
  bare.AdjustForRequestURI();
  EXPECT_EQ(bare.AsString().str(), "sip:bob@h");
}

TEST(SIPURL, FromUserAndTransportAddress) {
  EXPECT_EQ(SIPURL("alice", OpalTransportAddress("udp$192.0.2.1:5070")).AsString().str(),
            "sip:alice@192.0.2.1:5070");
  EXPECT_EQ(SIPURL("alice", OpalTransportAddress("udp$192.0.2.1:5070"), 5080).AsString().str(),
            "sip:alice@192.0.2.1:5080");
  EXPECT_EQ(
      SIPURL("alice@example.com", OpalTransportAddress("udp$192.0.2.1:5070")).AsString().str(),
      "sip:alice@example.com:5070");
}
