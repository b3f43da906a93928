// What an outgoing leg takes from its destination and the endpoint before it sends: the route
// through a proxy (the destination's "proxy" parameter, else the outbound proxy, none on the
// destination's own host) and the local party address of its INVITE.
#include <gtest/gtest.h>

#include "opal/call.h"
#include "opal/manager.h"
#include "sip/sipcon.h"
#include "sip/sipep.h"
#include "support/free_ports.h"

namespace {

// An endpoint registered under the address a test chooses (none given: as a real endpoint).
class RegisteredEndPoint : public SIPEndPoint {
public:
  using SIPEndPoint::SIPEndPoint;
  SIPURL GetRegisteredPartyName(const PString& host) override {
    return registered.IsEmpty() ? SIPEndPoint::GetRegisteredPartyName(host) : SIPURL(registered);
  }
  PString registered;
};

class CallLegSetupTest : public ::testing::Test {
protected:
  void SetUp() override {
    endpoint = new RegisteredEndPoint(manager);
    ep = PSafePtr<SIPEndPoint>(endpoint, PSafeReference);
    call = PSafePtr<OpalCall>(manager.CreateCall(), PSafeReference);
    call->safeAutoDelete = TRUE;
  }
  void TearDown() override {
    call->Clear();
    call = nullptr;
    manager.DetachEndPoint(endpoint);
    ep = nullptr;
  }
  PSafePtr<SIPConnection> Leg(const char* destination) {
    auto* leg =
        new SIPConnection(*call, *endpoint, "setup-" + PString(++n), SIPURL(destination), nullptr);
    PSafePtr<SIPConnection> hold(leg, PSafeReference);
    endpoint->AddConnection(leg);
    return hold;
  }

  OpalManager manager;
  RegisteredEndPoint* endpoint = nullptr;
  PSafePtr<SIPEndPoint> ep;
  PSafePtr<OpalCall> call;
  int n = 0;
};

TEST_F(CallLegSetupTest, RouteThroughAProxy) {
  const struct {
    const char* name;
    const char* destination;
    const char* outboundProxy;  // "" for none
    const char* route;          // "" for no route
  } rows[] = {
      {"proxy parameter", "sip:bob@example.com;proxy=sip:proxy.example.net:5070", "",
       "sip:proxy.example.net:5070;lr"},
      {"outbound proxy", "sip:bob@example.com", "sip:outbound.example.net",
       "sip:outbound.example.net:5060;lr"},
      {"parameter before outbound proxy", "sip:bob@example.com;proxy=sip:p.example.net",
       "sip:outbound.example.net", "sip:p.example.net:5060;lr"},
      {"proxy on the destination's host", "sip:bob@example.com", "sip:example.com:5070", ""},
      {"no proxy", "sip:bob@example.com", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    endpoint->SetProxy(SIPURL(row.outboundProxy));
    PSafePtr<SIPConnection> leg = Leg(row.destination);
    PStringList route = leg->GetRouteSet();
    if (*row.route == '\0') {
      EXPECT_TRUE(route.IsEmpty());
    } else {
      ASSERT_EQ(route.GetSize(), 1);
      EXPECT_EQ(route[0], PString(row.route));
    }
    // The parameter stays in the request URI, without its value.
    SIPURL target = leg->GetTargetAddress();
    EXPECT_EQ(target.HasParameter("proxy"),
              PString(row.destination).Find(";proxy=") != P_MAX_INDEX);
    EXPECT_TRUE(target.GetParameter("proxy").IsEmpty());
    leg->Release();
  }
}

// The From of each INVITE: the registered address for the called host, its host replaced by
// the interface's address (and port, unless the default) when it names no usable address.
TEST_F(CallLegSetupTest, LocalPartyAddressOfTheInvite) {
  PSafePtr<OpalTransport> transport =
      new OpalTransportUDP(*endpoint, PIPSocket::Address::GetLoopback());
  transport->safeAutoDelete = TRUE;
  ASSERT_TRUE(transport->SetRemoteAddress(
      OpalTransportAddress("udp$127.0.0.1", talvox::test::FreeUdpPort())));
  ASSERT_TRUE(transport->Connect());
  PIPSocket::Address ip;
  WORD port = 0;
  ASSERT_TRUE(transport->GetLocalAddress().GetIpAndPort(ip, port));
  const std::string local = "127.0.0.1:" + std::to_string(port);

  const struct {
    const char* name;
    const char* registered;
    bool portIsDefault;  // the interface's port is the endpoint's default signalling port
    std::string from;    // without the tag
  } rows[] = {
      {"registered host name", "sip:alice@pbx.example.net:5070", false,
       "\"Alice Doe\" <sip:alice@pbx.example.net>"},
      {"registered address", "sip:alice@10.0.0.7", false, "\"Alice Doe\" <sip:alice@10.0.0.7>"},
      {"any address", "sip:alice@0.0.0.0:5060", false, "\"Alice Doe\" <sip:alice@" + local + ">"},
      {"any address, default port", "sip:alice@0.0.0.0", true,
       "\"Alice Doe\" <sip:alice@127.0.0.1>"},
      {"invalid address", "sip:alice@300.1.2.3", false, "\"Alice Doe\" <sip:alice@" + local + ">"},
      {"no user: the leg's own name", "sip:pbx.example.net", false,
       "\"Alice Doe\" <sip:carol@pbx.example.net>"},
  };
  endpoint->SetDefaultDisplayName("Alice Doe");
  endpoint->SetDefaultLocalPartyName("carol");
  const WORD defaultPort = endpoint->GetDefaultSignalPort();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    endpoint->registered = row.registered;
    endpoint->SetDefaultSignalPort(row.portIsDefault ? port : defaultPort);
    auto* leg = new SIPConnection(*call, *endpoint, "from-" + PString(++n),
                                  SIPURL("sip:bob@pbx.example.net"), transport);
    PSafePtr<SIPConnection> hold(leg, PSafeReference);
    endpoint->AddConnection(leg);
    leg->BuildLocalPartyAddress();
    EXPECT_EQ(leg->GetLocalPartyAddress().str(), row.from + ";tag=" + leg->GetTag().str());
    leg->Release();
  }
  endpoint->SetDefaultSignalPort(defaultPort);
  transport->Close();
}

}  // namespace
