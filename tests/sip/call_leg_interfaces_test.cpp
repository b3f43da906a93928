// An outgoing call from a host with two interfaces: the leg sends its INVITE from each, and the
// call fails only when no interface got an answer. The test program runs in a network of its
// own with two more addresses on its loopback device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "call_leg_fixture.h"
#include "support/own_network.h"

namespace {

using namespace siptest;

::testing::Environment* const ownNetwork =
    ::testing::AddGlobalTestEnvironment(new talvox::test::NetworkOfItsOwn());

class CallLegInterfacesTest : public CallLegFixture {
protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(std::system("ip addr add 10.1.0.1/24 dev lo && ip addr add 10.2.0.1/24 dev lo"), 0);
  }
  // As the fixture's, but listening on every interface: then the leg's transport sends from
  // each.
  void SetUp() override {
    manager.AddRouteEntry("t:.* = sip:<da>");
    manager.AddRouteEntry("sip:.* = t:<da>");
    party = new TestPartyEndPoint(manager, FormatList({"G.711-uLaw-64k", "G.711-ALaw-64k"}));
    endpoint = new CallLegEndPoint(manager);
    ep = PSafePtr<CallLegEndPoint>(endpoint, PSafeReference);
    listenPort = talvox::test::FreeUdpPort();
    ASSERT_TRUE(endpoint->StartListener(OpalTransportAddress("udp$*", listenPort)));
    // Short transaction timers, so an unanswered INVITE gives up within seconds.
    endpoint->SetRetryTimeoutMin(PTimeInterval(100));
  }
};

TEST_F(CallLegInterfacesTest, OneInvitePerInterfaceAndFailureOnlyWhenAllFail) {
  const struct {
    const char* name;
    const char* answeredFrom;  // the interface whose INVITE the peer answers, "" for none
    bool established;
  } rows[] = {
      {"the second interface answered", "10.2.0.1", true},
      {"no answer on either", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    endpoint->ClearEvents();
    const std::string answeredFrom = row.answeredFrom;
    // The peer listens on the first interface's address and answers to the Via's.
    RawSipPeer peer(
        [answeredFrom](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
          const PString via = pdu.GetViaAddress().GetHost();
          if (pdu.GetMethod() == SIP_PDU::Method_BYE) {
            p.SendTo(via, from, SIP_PDU(pdu, 200).Build().str());
            return;
          }
          if (pdu.GetMethod() != SIP_PDU::Method_INVITE || answeredFrom.empty() ||
              via != answeredFrom.c_str())
            return;
          SIP_PDU ok(pdu, 200);
          ok.GetMIME().SetTo(pdu.GetMIME().GetTo() + ";tag=calleetag");
          ok.GetMIME().SetContact("<sip:callee@10.1.0.1:" + PString(p.Port()) + ">");
          SDPSessionDescription sdp;
          sdp.Decode(PString(Offer(40000).c_str()));
          ok.SetSDP(&sdp);
          p.SendTo(via, from, ok.Build().str());
        },
        "10.1.0.1");
    PString token;
    ASSERT_TRUE(manager.SetUpCall("t:alice", "sip:bob@" + peer.HostPort(), token));

    // One INVITE from each interface, with one Call-ID and tag; each From names its interface.
    ASSERT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_INVITE) >= 2; }));
    std::vector<SIP_PDU> invites = peer.DistinctRequests(SIP_PDU::Method_INVITE);
    std::set<std::string> hosts;
    for (const SIP_PDU& invite : invites) {
      hosts.insert(invite.GetViaAddress().GetHost().str());
      EXPECT_EQ(invite.GetMIME().GetCallID(), invites[0].GetMIME().GetCallID());
      const PString from = invite.GetMIME().GetFrom();
      EXPECT_EQ(from.Mid(from.Find(";tag=")),
                invites[0].GetMIME().GetFrom().Mid(invites[0].GetMIME().GetFrom().Find(";tag=")));
      EXPECT_NE(from.Find("@" + invite.GetViaAddress().GetHost() + ":"), P_MAX_INDEX) << from;
    }
    EXPECT_TRUE(hosts.count("10.1.0.1") == 1 && hosts.count("10.2.0.1") == 1)
        << invites.size() << " INVITEs";

    if (row.established) {
      ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; }));
      // The other interface's INVITE times out meanwhile: the call stays.
      WaitUntil([] { return false; }, std::chrono::milliseconds(8000));
      EXPECT_FALSE(endpoint->HasEvent("released"));
      EXPECT_EQ(endpoint->GetConnectionCount(), 1);
      EXPECT_TRUE(HangUp());
    } else {
      EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent("released EndedByConnectFail"); },
                            std::chrono::milliseconds(20000)));
      EXPECT_TRUE(AllGone());
    }
  }
}

}  // namespace
