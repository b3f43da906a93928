#include "opal/transportaddr.h"

#include <gtest/gtest.h>

TEST(OpalTransportAddress, BuildsTextFromParts) {
  struct Case {
    const char* address;
    WORD port;
    const char* proto;
    const char* text;
  } cases[] = {
      {"192.0.2.1", 5060, "udp", "udp$192.0.2.1:5060"},
      {"udp$192.0.2.1:5070", 5060, "tcp", "udp$192.0.2.1:5070"},  // explicit parts win
      {"example.com", 0, "udp", "udp$example.com"},
      {"2001:db8::1", 5060, "udp", "udp$[2001:db8::1]:5060"},
      {"[2001:db8::1]:5062", 5060, "udp", "udp$[2001:db8::1]:5062"},
      {"", 5060, "udp", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OpalTransportAddress(c.address, c.port, c.proto).str(), c.text) << c.address;
}

TEST(OpalTransportAddress, SplitsIntoParts) {
  struct Case {
    const char* text;
    const char* prefix;
    const char* host;
    WORD port;
    bool hasIp;
    const char* ip;
  } cases[] = {
      {"udp$192.0.2.1:5060", "udp$", "192.0.2.1", 5060, true, "192.0.2.1"},
      {"192.0.2.1:5060", "tcp$", "192.0.2.1", 5060, true, "192.0.2.1"},
      {"udp$[2001:db8::1]:5062", "udp$", "[2001:db8::1]", 5062, true, "2001:db8::1"},
      {"udp$*:5060", "udp$", "*", 5060, false, ""},
      {"udp$host:99999", "udp$", "host", 0, true, "host"},
      {"udp$host:5x", "udp$", "host", 0, true, "host"},
      {"", "tcp$", "", 0, false, ""},
  };
  for (const Case& c : cases) {
    OpalTransportAddress a(c.text);
    EXPECT_EQ(a.GetProtoPrefix().str(), c.prefix) << c.text;
    EXPECT_EQ(a.GetHost().str(), c.host) << c.text;
    EXPECT_EQ(a.GetPort(), c.port) << c.text;
    PString ip;
    WORD port = 0;
    EXPECT_EQ(bool(a.GetIpAndPort(ip, port)), c.hasIp) << c.text;
    if (c.hasIp) {
      EXPECT_EQ(ip.str(), c.ip);
    }
  }
}

TEST(OpalTransportAddress, EquivalenceIgnoresHostCaseButNotPortOrProtocol) {
  OpalTransportAddress a("udp$Example.COM:5060");
  EXPECT_TRUE(a.IsEquivalent(OpalTransportAddress("udp$example.com:5060")));
  EXPECT_FALSE(a.IsEquivalent(OpalTransportAddress("tcp$example.com:5060")));
  EXPECT_FALSE(a.IsEquivalent(OpalTransportAddress("udp$example.com:5061")));
  EXPECT_TRUE(OpalTransportAddress("h:1").IsEquivalent(OpalTransportAddress("tcp$h:1")));
}
