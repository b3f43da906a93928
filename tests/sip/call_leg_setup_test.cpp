// What an outgoing leg takes from its destination and the endpoint before it sends: the route
// through a proxy (the destination's "proxy" parameter, else the outbound proxy, none on the
// destination's own host) and the local party address of its INVITE.
#include <gtest/gtest.h>

#include "opal/call.h"
#include "opal/manager.h"
#include "sip/sipcon.h"
#include "sip/sipep.h"

namespace {

class CallLegSetupTest : public ::testing::Test {
protected:
  void SetUp() override {
    endpoint = new SIPEndPoint(manager);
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
  SIPEndPoint* endpoint = nullptr;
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

}  // namespace
