// Outgoing calls whose far end names the hops of its dialogues by names that the name server is
// slow to answer (through the stand-in for the system's look-up, support/name_stand_in.h): each
// fork of a forked answer gets its own ACK once its name is in, and the fork the call does not
// keep its BYE.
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

}  // namespace
