// An outgoing call from a desktop with several addresses (support/desktop_network.h: a LAN card
// whose far end is another namespace, an idle container bridge with Docker's masquerading rule,
// a VPN's link): the INVITE leaves once, from the interface routed to the far end, and names
// that interface in its Via, Contact, From and session description; to an address the host has
// no route to, the call ends at once and says why. The program runs in a network of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "call_leg_fixture.h"
#include "support/desktop_network.h"
#include "support/own_network.h"
#include "support/trace_capture.h"

namespace {

using namespace siptest;
using talvox::test::DesktopNetwork;

::testing::Environment* const ownNetwork =
    ::testing::AddGlobalTestEnvironment(new talvox::test::NetworkOfItsOwn(/*netnsFolder=*/true));

// The call's last status when its leg was released.
class StatusRecordingEndPoint : public CallLegEndPoint {
public:
  using CallLegEndPoint::CallLegEndPoint;
  void OnReleased(OpalConnection& connection) override {
    Add("status " + std::to_string(connection.GetCall().lastSIPStatusCode.load()) + " " +
        connection.GetCall().GetLastStatusText().str());
    CallLegEndPoint::OnReleased(connection);
  }
};

class CallLegInterfacesTest : public CallLegFixture {
protected:
  // As the fixture's, but listening on every interface, as the program does.
  void SetUp() override {
    ASSERT_EQ(network.Error(), "");
    manager.AddRouteEntry("t:.* = sip:<da>");
    manager.AddRouteEntry("sip:.* = t:<da>");
    party = new TestPartyEndPoint(manager, FormatList({"G.711-uLaw-64k", "G.711-ALaw-64k"}));
    endpoint = new StatusRecordingEndPoint(manager);
    ep = PSafePtr<CallLegEndPoint>(endpoint, PSafeReference);
    listenPort = talvox::test::FreeUdpPort();
    ASSERT_TRUE(endpoint->StartListener(OpalTransportAddress("udp$*", listenPort)));
  }

  DesktopNetwork network;
};

// The top Via's branch of a request: one per transaction, the same in its retransmissions.
std::string Branch(const SIP_PDU& request) {
  const PString via = request.GetMIME().GetViaList()[0];
  const PINDEX at = via.Find("branch=");
  return at == P_MAX_INDEX ? std::string() : via.Mid(at + 7).str();
}

TEST_F(CallLegInterfacesTest, OneInviteFromTheRoutedInterface) {
  // The far end answers every INVITE (as a softphone answers every copy it gets) at the address
  // and port its Via names.
  std::unique_ptr<RawSipPeer> peer;
  ASSERT_TRUE(network.RunInFarEnd([&] {
    peer = std::make_unique<RawSipPeer>(
        [](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
          const PString via = pdu.GetViaAddress().GetHost();
          if (pdu.GetMethod() == SIP_PDU::Method_BYE) {
            p.SendTo(via, from, SIP_PDU(pdu, 200).Build().str());
            return;
          }
          if (pdu.GetMethod() != SIP_PDU::Method_INVITE)
            return;
          SIP_PDU ok(pdu, 200);
          ok.GetMIME().SetTo(pdu.GetMIME().GetTo() + ";tag=" + Branch(pdu).c_str());
          ok.GetMIME().SetContact("<sip:callee@" + PString(DesktopNetwork::kFarEnd) + ":" +
                                  PString(p.Port()) + ">");
          SDPSessionDescription sdp;
          sdp.Decode(PString(Offer(40000).c_str()));
          ok.SetSDP(&sdp);
          p.SendTo(via, from, ok.Build().str());
        },
        DesktopNetwork::kFarEnd);
  }));
  PString token;
  ASSERT_TRUE(manager.SetUpCall("t:alice", "sip:bob@" + peer->HostPort(), token));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; }));
  // Room for a copy of the INVITE sent from another interface to arrive.
  WaitUntil([] { return false; }, std::chrono::milliseconds(1000));

  std::set<std::string> branches;
  for (const SIP_PDU& invite : peer->Messages(SIP_PDU::Method_INVITE)) {
    branches.insert(Branch(invite));
    EXPECT_EQ(invite.GetViaAddress().GetHost().str(), DesktopNetwork::kLan);
    EXPECT_EQ(SIPURL(invite.GetMIME().GetContact()).GetHostName().str(), DesktopNetwork::kLan);
    EXPECT_EQ(SIPURL(invite.GetMIME().GetFrom()).GetHostName().str(), DesktopNetwork::kLan);
    ASSERT_TRUE(invite.HasSDP());
    EXPECT_EQ(invite.GetSDP()->GetDefaultConnectAddress().GetHost().str(), DesktopNetwork::kLan);
  }
  EXPECT_EQ(branches.size(), 1u) << "INVITE transactions at the far end";
  EXPECT_EQ(peer->Count(SIP_PDU::Method_ACK), peer->Count(SIP_PDU::Method_INVITE))
      << "every 200 acknowledged";
  EXPECT_TRUE(HangUp());
  EXPECT_TRUE(WaitUntil([&] { return peer->Requests(SIP_PDU::Method_BYE) == 1; }));
  for (const RawSipPeer::Datagram& d : peer->Received())
    EXPECT_EQ(d.data.find(DesktopNetwork::kBridge), std::string::npos)
        << "the bridge's address reached the far end: " << d.data;
}

TEST_F(CallLegInterfacesTest, NoRouteEndsTheCallAtOnceSayingSo) {
  talvox::test::TraceCapture trace(2);
  PString token;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager.SetUpCall("t:alice", "sip:bob@" + PString(DesktopNetwork::kNoRoute), token));
  EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent("released EndedByUnreachable"); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
      << "the call waited for an answer that cannot come";
  EXPECT_TRUE(endpoint->HasEvent("status 704 " + std::string(DesktopNetwork::kNoRoute)));
  EXPECT_TRUE(AllGone());
  trace.Stop();
  EXPECT_TRUE(trace.Contains("No route from this host to " + std::string(DesktopNetwork::kNoRoute) +
                             ":5060 - Network is unreachable"))
      << trace.Text();
}

}  // namespace
