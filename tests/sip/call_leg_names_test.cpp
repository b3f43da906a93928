// Outgoing calls whose far end names the hops of its dialogues by names that the name server is
// slow to answer, or never answers (through the stand-in for the system's look-up,
// support/name_stand_in.h): each fork of a forked answer gets its own ACK once its name is in,
// and the fork the call does not keep its BYE; a look-up that fails for a name that is no longer
// the call's hop ends nothing, and what waited for it goes to the hop the call has now; a hop
// whose name is never found still has the ACK and the BYE reach the far end, at the address its
// answer came from.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ptlib/resolver.h"
#include "sip/call_leg_fixture.h"
#include "support/name_stand_in.h"

namespace {

using siptest::CallLegFixture;
using siptest::RawSipPeer;
using siptest::UdpCounter;
using talvox::test::NameStandIn;
using talvox::test::WaitUntil;
using namespace std::chrono_literals;

// The stand-in answers this program's own look-ups: it is in place before the first.
const bool kStandInLoaded = NameStandIn::LoadIntoThisProgram();

constexpr int kLookUpMs = 1000;  // how long a name server that does not answer takes to fail

// A far end's 200 to `invite`: To tag `tag`, the Contact and Record-Route given (none when empty),
// and an answer with its audio on rtpPort.
std::string Ok(const SIP_PDU& invite, const std::string& tag, const std::string& contact,
               const std::string& recordRoute, WORD rtpPort) {
  SIP_PDU ok(invite, 200);
  ok.GetMIME().SetTo(invite.GetMIME().GetTo() + ";tag=" + tag);
  ok.GetMIME().SetContact(PString(contact.c_str()));
  if (!recordRoute.empty()) {
    PStringList route;
    route.AppendString(recordRoute.c_str());
    ok.GetMIME().SetRecordRoute(route);
  }
  SDPSessionDescription sdp;
  sdp.Decode(PString(("v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                      "m=audio " +
                      std::to_string(rtpPort) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")
                         .c_str()));
  ok.SetSDP(&sdp);
  return ok.Build().str();
}

std::string ToTag(const SIP_PDU& pdu) {
  return SIPMIMEInfo::GetFieldParameter("tag", pdu.GetMIME().GetTo()).str();
}

class CallLegNamesTest : public CallLegFixture {
protected:
  void SetUp() override {
    ASSERT_TRUE(kStandInLoaded && NameStandIn::IsLoaded())
        << "the stand-in for the name look-ups could not be loaded";
    names_.Clear();
    PNameResolver::Instance().ForgetAll();  // the answers an earlier test (or repeat) kept
    CallLegFixture::SetUp();
  }

  // A far end that answers our INVITE with Ok(...) from `ok` and every request in the call with
  // 200, and that keeps the INVITE and the port it came from.
  class FarEnd {
  public:
    using MakeOk = std::function<std::vector<std::string>(const SIP_PDU& invite, WORD port)>;
    explicit FarEnd(MakeOk ok)
        : ok_(std::move(ok)), peer_([this](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
            switch (pdu.GetMethod()) {
              case SIP_PDU::Method_INVITE: {
                std::vector<std::string> answers;
                {
                  std::lock_guard<std::mutex> lock(mutex_);
                  invite_ = pdu;
                  legPort_ = from;
                  answers = oks_ = ok_(pdu, p.Port());
                }
                for (const std::string& answer : answers)
                  p.SendTo(from, answer);
                break;
              }
              case SIP_PDU::Method_BYE:
              case SIP_PDU::Method_INFO: p.Answer(pdu, from, 200); break;
              default: break;
            }
          }) {}

    RawSipPeer& Peer() { return peer_; }
    SIP_PDU Invite() {
      std::lock_guard<std::mutex> lock(mutex_);
      return invite_;
    }
    WORD LegPort() {
      std::lock_guard<std::mutex> lock(mutex_);
      return legPort_;
    }
    // The far end's 200s again, as a far end sends them until the ACK reaches it.
    void RepeatOks() {
      std::vector<std::string> answers;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answers = oks_;
      }
      for (const std::string& answer : answers)
        peer_.SendTo(LegPort(), answer);
    }

  private:
    MakeOk ok_;
    std::mutex mutex_;
    SIP_PDU invite_;
    WORD legPort_ = 0;
    std::vector<std::string> oks_;
    RawSipPeer peer_;  // last: its thread ends before the members above go
  };

  PString Call(RawSipPeer& peer) {
    PString token;
    EXPECT_TRUE(manager.SetUpCall("t:alice", "sip:bob@" + peer.HostPort(), token));
    return token;
  }

  NameStandIn& names_ = NameStandIn::InThisProgram();
};

// A proxy forks our INVITE and passes on the 200 of two far ends, each with a Contact that names
// it by a name found a while later (the second fork's sooner). Each fork gets its own ACK once its
// name is in, and each repeat of its 200 that ACK again; the second fork's dialogue, which the
// call does not keep, is ended with a BYE. The call keeps the first fork's: our BYE goes there.
TEST_F(CallLegNamesTest, EachForkWithANamedContactGetsItsOwnAck) {
  const std::string nameA = "fork-a.names.test", nameB = "fork-b.names.test";
  names_.Answer(nameA, "127.0.0.1", 2 * kLookUpMs / 3);
  names_.Answer(nameB, "127.0.0.1", kLookUpMs / 3);
  UdpCounter rtpA, rtpB;
  RawSipPeer forkA(AnswerScript()), forkB(AnswerScript());
  FarEnd proxy([&](const SIP_PDU& invite, WORD) {
    return std::vector<std::string>{
        Ok(invite, "atag", "<sip:a@" + nameA + ":" + std::to_string(forkA.Port()) + ">", "",
           rtpA.Port()),
        Ok(invite, "btag", "<sip:b@" + nameB + ":" + std::to_string(forkB.Port()) + ">", "",
           rtpB.Port())};
  });
  Call(proxy.Peer());
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    return forkA.Count(SIP_PDU::Method_ACK) == 1 && forkB.Count(SIP_PDU::Method_ACK) == 1;
  })) << forkA.Count(SIP_PDU::Method_ACK)
      << " and " << forkB.Count(SIP_PDU::Method_ACK) << " ACKs";
  ASSERT_TRUE(WaitUntil([&] { return forkB.Requests(SIP_PDU::Method_BYE) == 1; }))
      << "the fork the call does not keep was not ended";
  const SIP_PDU ackA = forkA.Messages(SIP_PDU::Method_ACK)[0];
  const SIP_PDU ackB = forkB.Messages(SIP_PDU::Method_ACK)[0];
  const SIP_PDU byeB = forkB.Messages(SIP_PDU::Method_BYE)[0];
  EXPECT_EQ(ToTag(ackA), "atag");
  EXPECT_EQ(ackA.GetURI().GetUserName(), PString("a"));
  EXPECT_EQ(ToTag(ackB), "btag");
  EXPECT_EQ(ackB.GetURI().GetUserName(), PString("b"));
  EXPECT_EQ(ToTag(byeB), "btag");
  EXPECT_EQ(byeB.GetURI().GetUserName(), PString("b"));
  EXPECT_EQ(forkA.Count(SIP_PDU::Method_BYE), 0u);

  proxy.RepeatOks();
  ASSERT_TRUE(WaitUntil([&] {
    return forkA.Count(SIP_PDU::Method_ACK) == 2 && forkB.Count(SIP_PDU::Method_ACK) == 2;
  })) << "a repeated 200 was not acknowledged again";
  EXPECT_EQ(forkA.Messages(SIP_PDU::Method_ACK)[1].Build(), ackA.Build());
  EXPECT_EQ(forkB.Messages(SIP_PDU::Method_ACK)[1].Build(), ackB.Build());
  EXPECT_EQ(forkB.Requests(SIP_PDU::Method_BYE), 1u);
  EXPECT_EQ(endpoint->established.load(), 1);

  EXPECT_TRUE(HangUp());
  ASSERT_EQ(forkA.Requests(SIP_PDU::Method_BYE), 1u);
  EXPECT_EQ(ToTag(forkA.Messages(SIP_PDU::Method_BYE)[0]), "atag");
  EXPECT_EQ(forkB.Requests(SIP_PDU::Method_BYE), 1u);
  EXPECT_EQ(names_.LookUps(nameA), 1u);
  EXPECT_EQ(names_.LookUps(nameB), 1u);
}

// The far end's Contact names it by a name the name server never answers: the ACK and a key wait
// for it. Meanwhile the far end's re-INVITE names it by an address, which becomes the call's hop;
// the look-up's failure then ends nothing. The ACK and the key that waited go to that address,
// and so does the BYE.
TEST_F(CallLegNamesTest, ALookUpThatFailsForANameNoLongerTheHopEndsNothing) {
  const std::string name = "stale.names.test";
  names_.Silent(name, kLookUpMs);
  UdpCounter rtp;
  FarEnd far([&](const SIP_PDU& invite, WORD port) {
    return std::vector<std::string>{Ok(
        invite, "fartag", "<sip:far@" + name + ":" + std::to_string(port) + ">", "", rtp.Port())};
  });
  Call(far.Peer());
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; }));
  PSafePtr<SIPConnection> leg = endpoint->Leg();
  ASSERT_FALSE(leg.IsNULL());
  leg->SetSendUserInputMode(OpalConnection::SendUserInputAsTone);
  ASSERT_TRUE(leg->SendUserInputTone('5', 100));
  ASSERT_TRUE(WaitUntil([&] { return names_.LookUps(name) == 1; }));

  // The far end's re-INVITE, from its new address; our 200 to it is acknowledged.
  const SIPMIMEInfo mime = far.Invite().GetMIME();
  const std::string farAt = far.Peer().HostPort().str();
  const std::string offer = "v=0\r\no=far 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                            "t=0 0\r\nm=audio " +
                            std::to_string(rtp.Port()) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  const std::string head = " " + SIPURL(mime.GetContact()).AsString().str() +
                           " SIP/2.0\r\nVia: SIP/2.0/UDP " + farAt + ";branch=z9hG4bK-reinvite";
  const std::string dialogue =
      "\r\nFrom: " + mime.GetTo().str() + ";tag=fartag\r\nTo: " + mime.GetFrom().str() +
      "\r\nCall-ID: " + mime.GetCallID().str() + "\r\nMax-Forwards: 70\r\n";
  far.Peer().SendTo(far.LegPort(),
                    "INVITE" + head + dialogue + "CSeq: 2 INVITE\r\nContact: <sip:far@" + farAt +
                        ">\r\nContent-Type: application/sdp\r\n" +
                        "Content-Length: " + std::to_string(offer.size()) + "\r\n\r\n" + offer);
  ASSERT_TRUE(WaitUntil([&] { return ResponseCount(far.Peer(), 200, "INVITE") >= 1; }));
  far.Peer().SendTo(far.LegPort(),
                    "ACK" + head + "-ack" + dialogue + "CSeq: 2 ACK\r\nContent-Length: 0\r\n\r\n");

  ASSERT_TRUE(WaitUntil([&] { return far.Peer().Requests(SIP_PDU::Method_INFO) == 1; }, 3 * 1000ms))
      << "the key that waited for the name was not sent";
  const std::vector<SIP_PDU> acks = far.Peer().Messages(SIP_PDU::Method_ACK);
  ASSERT_EQ(acks.size(), 1u) << "the ACK that waited for the name was not sent";
  EXPECT_EQ(ToTag(acks[0]), "fartag");
  EXPECT_TRUE(WaitUntil([&] { return leg->GetPendingKeyCount() == 0; })) << "the key got no answer";
  EXPECT_LT(leg->GetPhase(), OpalConnection::ReleasingPhase);
  EXPECT_NE(leg->GetLastStatusCode(), SIP_PDU::Local_NameNotFound);

  leg = nullptr;
  EXPECT_TRUE(HangUp());
  EXPECT_EQ(far.Peer().Requests(SIP_PDU::Method_BYE), 1u);
  EXPECT_TRUE(endpoint->HasEvent("released EndedByLocalUser"))
      << ::testing::PrintToString(endpoint->Events());
  EXPECT_EQ(names_.LookUps(name), 1u);
}

// The call's hop is a name that is never found: the Record-Route of the far end's 200 names its
// proxy by it, or its Contact names the far end by it. The ACK, and the BYE that ends the call
// (saying the name was not found), or the BYE of a hang-up that came while the ACK waited, go to
// the address the 200 came from, so that the far end ends the call too.
TEST_F(CallLegNamesTest, AHopWhoseNameIsNeverFoundIsReachedWhereItsAnswerCameFrom) {
  const struct Row {
    const char* name;
    const char* host;  // the name never found
    bool route;        // the Record-Route names it; else the Contact
    bool hangUp;       // the user hangs up while the ACK waits
    const char* end;
  } rows[] = {
      {"a Record-Route", "proxy-gone.names.test", true, false, "released EndedByUnreachable"},
      {"a Contact", "far-gone.names.test", false, false, "released EndedByUnreachable"},
      {"hung up meanwhile", "proxy-late.names.test", true, true, "released EndedByLocalUser"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    endpoint->ClearEvents();
    names_.Silent(row.host, kLookUpMs);
    UdpCounter rtp;
    const std::string host = row.host;
    const bool route = row.route;
    FarEnd far([&](const SIP_PDU& invite, WORD port) {
      const std::string at = ":" + std::to_string(port);
      return std::vector<std::string>{Ok(invite, "fartag",
                                         "<sip:far@" + (route ? "127.0.0.1" : host) + at + ">",
                                         route ? "<sip:" + host + at + ";lr>" : "", rtp.Port())};
    });
    const int established = endpoint->established.load();
    Call(far.Peer());
    ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == established + 1; }));
    if (row.hangUp)
      manager.ClearAllCalls();
    ASSERT_TRUE(
        WaitUntil([&] { return far.Peer().Requests(SIP_PDU::Method_BYE) == 1; }, 3 * 1000ms))
        << "no BYE reached the far end";
    const std::vector<SIP_PDU> acks = far.Peer().Messages(SIP_PDU::Method_ACK);
    ASSERT_EQ(acks.size(), 1u) << "the ACK did not reach the far end";
    const SIP_PDU bye = far.Peer().Messages(SIP_PDU::Method_BYE)[0];
    for (const SIP_PDU& request : {acks[0], bye}) {
      SCOPED_TRACE(request.GetMIME().GetCSeq());
      EXPECT_EQ(ToTag(request), "fartag");
      EXPECT_EQ(request.GetURI().GetUserName(), PString("far"));
      const PStringList routes = request.GetMIME().GetRoute();
      ASSERT_EQ(routes.GetSize(), row.route ? 1 : 0);
      if (row.route) {
        EXPECT_NE(routes[0].Find(row.host), P_MAX_INDEX);
      }
    }
    EXPECT_LT(far.Peer().Arrivals(SIP_PDU::Method_ACK)[0].when,
              far.Peer().Arrivals(SIP_PDU::Method_BYE)[0].when);
    EXPECT_TRUE(AllGone());
    EXPECT_TRUE(endpoint->HasEvent(row.end)) << ::testing::PrintToString(endpoint->Events());
    EXPECT_EQ(names_.LookUps(row.host), 1u);
  }
}

// An incoming call whose caller's Contact names it by a name that is never found: the hang-up's
// BYE waits for the name, and once its look-up has failed goes to where the caller's INVITE came
// from.
TEST_F(CallLegNamesTest, ACallersContactNeverFoundStillGetsTheBye) {
  const std::string name = "caller-gone.names.test";
  names_.Silent(name, kLookUpMs);
  RawSipPeer caller(AnswerScript());
  UdpCounter rtp;
  std::string invite = Request("INVITE", caller, "named-caller", 1, "", Offer(rtp.Port()));
  const std::string address = "<sip:bob@127.0.0.1:" + std::to_string(caller.Port()) + ">";
  invite.replace(invite.find("Contact: " + address), 9 + address.size(),
                 "Contact: <sip:bob@" + name + ":" + std::to_string(caller.Port()) + ">");
  caller.SendTo(listenPort, invite);
  ASSERT_TRUE(WaitUntil([&] { return ResponseCount(caller, 180) > 0; }));
  party->Party()->SetConnected();
  ASSERT_TRUE(WaitUntil([&] { return ResponseCount(caller, 200, "INVITE") > 0; }));
  Ack(caller, "named-caller");
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return names_.LookUps(name) == 1; }));

  EXPECT_TRUE(HangUp());
  const std::vector<SIP_PDU> byes = caller.DistinctRequests(SIP_PDU::Method_BYE);
  ASSERT_EQ(byes.size(), 1u) << "the caller got no BYE";
  EXPECT_EQ(ToTag(byes[0]), "bobtag");
  EXPECT_EQ(byes[0].GetURI().GetHostName(), PString(name.c_str()));
  EXPECT_EQ(names_.LookUps(name), 1u);
}

}  // namespace
