#include "sip/sipauth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <sstream>

#include "sip/sippdu.h"

namespace {

// Independent MD5 for checking the digest responses.
std::string Md5(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), d, &len, EVP_md5(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof(buf), "%02x", d[i]);
    hex += buf;
  }
  return hex;
}

// Parameters of an Authorization header, values without quotes.
std::map<std::string, std::string> Params(const std::string& header) {
  std::map<std::string, std::string> params;
  size_t pos = header.find(' ');
  while (pos != std::string::npos && pos < header.size()) {
    size_t eq = header.find('=', pos);
    if (eq == std::string::npos)
      break;
    std::string name = header.substr(pos + 1, eq - pos - 1);
    while (!name.empty() && name[0] == ' ')
      name.erase(0, 1);
    std::string value;
    size_t end;
    if (header[eq + 1] == '"') {
      end = header.find('"', eq + 2);
      value = header.substr(eq + 2, end - eq - 2);
      end = header.find(',', end);
    } else {
      end = header.find(',', eq);
      value = header.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
    }
    params[name] = value;
    pos = end == std::string::npos ? end : end + 1;
  }
  return params;
}

SIP_PDU Register() {
  SIP_PDU pdu(SIP_PDU::Method_REGISTER, SIPURL("sip:sip.example.com"));
  pdu.GetMIME().SetCSeq("1 REGISTER");
  return pdu;
}

}  // namespace

// RFC 2617 3.5 (qop=auth) and the RFC 2069 form of the same exchange.
TEST(SIPAuthentication, KnownDigestResponses) {
  EXPECT_EQ(SIPAuthentication::MakeResponse("Mufasa", "testrealm@host.com", "Circle Of Life",
                                            "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET",
                                            "/dir/index.html", "auth", "00000001", "0a4f113b")
                .str(),
            "6629fae49393a05397450978507c4ef1");
  std::string ha1 = Md5("Mufasa:testrealm@host.com:Circle Of Life");
  std::string ha2 = Md5("GET:/dir/index.html");
  EXPECT_EQ(SIPAuthentication::MakeResponse("Mufasa", "testrealm@host.com", "Circle Of Life",
                                            "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET",
                                            "/dir/index.html")
                .str(),
            Md5(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + ha2));
}

TEST(SIPAuthentication, ParsesChallenges) {
  struct Case {
    const char* header;
    bool ok;
    const char* realm;
    const char* nonce;
    const char* opaque;
    bool qop;
  } cases[] = {
      {"Digest realm=\"sip.example.com\", nonce=\"abc\", algorithm=MD5", true, "sip.example.com",
       "abc", "", false},
      {"digest REALM=\"r\",NONCE=\"n\",opaque=\"o,p\",qop=\"auth,auth-int\"", true, "r", "n", "o,p",
       true},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", false, "", "", "", false},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess", false, "", "", "", false},
      {"Digest realm=\"r\"", false, "", "", "", false},
      {"Basic realm=\"r\"", false, "", "", "", false},
      {"Digestive realm=\"r\", nonce=\"n\"", false, "", "", "", false},
      {"Digest realm=\"r, nonce=\"n\"", false, "", "", "", false},
      {"", false, "", "", "", false},
  };
  for (const Case& c : cases) {
    SIPAuthentication auth("alice", "pw");
    EXPECT_EQ(bool(auth.Parse(c.header, FALSE)), c.ok) << c.header;
    EXPECT_EQ(auth.GetRealm().str(), c.realm) << c.header;
    EXPECT_EQ(auth.GetNonce().str(), c.nonce) << c.header;
    EXPECT_EQ(auth.GetOpaque().str(), c.opaque) << c.header;
    EXPECT_EQ(bool(auth.HasQopAuth()), c.qop) << c.header;
    EXPECT_EQ(bool(auth.IsValid()), c.ok) << c.header;
    EXPECT_EQ(auth.GetUsername().str(), "alice");
    EXPECT_EQ(auth.GetPassword().str(), "pw");
  }
}

TEST(SIPAuthentication, AuthorisesWithoutQop) {
  SIPAuthentication auth("alice", "secret");
  ASSERT_TRUE(
      auth.Parse("Digest realm=\"sip.example.com\", nonce=\"4f1b2c\", opaque=\"op\"", FALSE));
  SIP_PDU pdu = Register();
  ASSERT_TRUE(auth.Authorise(pdu));
  EXPECT_FALSE(pdu.GetMIME().Contains("Proxy-Authorization"));
  auto p = Params(pdu.GetMIME().GetAuthorization().str());
  EXPECT_EQ(p["username"], "alice");
  EXPECT_EQ(p["realm"], "sip.example.com");
  EXPECT_EQ(p["nonce"], "4f1b2c");
  EXPECT_EQ(p["uri"], "sip:sip.example.com");
  EXPECT_EQ(p["opaque"], "op");
  EXPECT_EQ(p["algorithm"], "MD5");
  EXPECT_EQ(p.count("qop"), 0u);
  std::string ha1 = Md5("alice:sip.example.com:secret"), ha2 = Md5("REGISTER:sip:sip.example.com");
  EXPECT_EQ(p["response"], Md5(ha1 + ":4f1b2c:" + ha2));
}

TEST(SIPAuthentication, AuthorisesWithQopAndCountsNonces) {
  SIPAuthentication auth("alice", "secret");
  ASSERT_TRUE(auth.Parse("Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"", TRUE));
  SIP_PDU pdu(SIP_PDU::Method_INVITE, SIPURL("sip:bob@example.com"));
  std::string ha1 = Md5("alice:r:secret"), ha2 = Md5("INVITE:sip:bob@example.com");
  for (const char* nc : {"00000001", "00000002"}) {
    ASSERT_TRUE(auth.Authorise(pdu));
    auto p = Params(pdu.GetMIME().GetProxyAuthorization().str());
    EXPECT_EQ(p["qop"], "auth");
    EXPECT_EQ(p["nc"], nc);
    EXPECT_EQ(p["cnonce"].size(), 16u);
    EXPECT_EQ(p["response"], Md5(ha1 + ":n1:" + nc + ":" + p["cnonce"] + ":auth:" + ha2));
  }
  EXPECT_EQ(pdu.GetMIME().GetAll("Proxy-Authorization").GetSize(), 1);

  // A new nonce starts the count again; the same one goes on counting.
  ASSERT_TRUE(auth.Parse("Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"", TRUE));
  EXPECT_EQ(auth.GetNonceCount(), 3u);
  ASSERT_TRUE(auth.Parse("Digest realm=\"r\", nonce=\"n2\", qop=\"auth\"", TRUE));
  EXPECT_EQ(auth.GetNonceCount(), 1u);
}

TEST(SIPAuthentication, RefusesWhenNotUsable) {
  SIPAuthentication noChallenge("alice", "pw");
  SIP_PDU pdu = Register();
  EXPECT_FALSE(noChallenge.Authorise(pdu));
  EXPECT_FALSE(pdu.GetMIME().Contains("Authorization"));

  SIPAuthentication noUser;
  ASSERT_TRUE(noUser.Parse("Digest realm=\"r\", nonce=\"n\"", FALSE));
  EXPECT_FALSE(noUser.IsValid());

  SIPAuthentication auth("alice", "pw");
  ASSERT_TRUE(auth.Parse("Digest realm=\"r\", nonce=\"n\"", FALSE));
  SIP_PDU response(pdu, 200);
  EXPECT_FALSE(auth.Authorise(response));

  SIPAuthentication copy(auth);
  auth.Reset();
  EXPECT_FALSE(auth.IsValid());
  EXPECT_TRUE(auth.GetRealm().IsEmpty());
  EXPECT_TRUE(auth.GetUsername().IsEmpty());
  EXPECT_TRUE(auth.GetPassword().IsEmpty());
  EXPECT_TRUE(auth.GetNonce().IsEmpty());
  EXPECT_TRUE(copy.IsValid());
  EXPECT_EQ(copy.GetRealm().str(), "r");
}

TEST(SIPAuthentication, PasswordNeverPrinted) {
  SIPAuthentication auth("alice", "TopSecret");
  ASSERT_TRUE(auth.Parse("Digest realm=\"r\", nonce=\"n\"", FALSE));
  std::ostringstream printed;
  printed << auth;
  EXPECT_EQ(printed.str().find("TopSecret"), std::string::npos);
  EXPECT_NE(printed.str().find("****"), std::string::npos);
  SIP_PDU pdu = Register();
  ASSERT_TRUE(auth.Authorise(pdu));
  EXPECT_EQ(pdu.Build().str().find("TopSecret"), std::string::npos);
}
