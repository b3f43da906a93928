// SIP call legs against a raw SIP peer on loopback: an incoming call (100, 180, 200 with the
// answer, ACK, BYE), an outgoing one (offer, ringing, 200, ACK and BYE along the route set),
// the dialogue's tags, INFO both ways, the failures that end a call and those that do not, and
// that nothing of a leg is left after its release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sip/call_leg_fixture.h"
#include "support/blocked_thread.h"
#include "support/trace_capture.h"

namespace {

using siptest::CallLegFixture;
using siptest::RawSipPeer;
using siptest::UdpCounter;
using talvox::test::WaitUntil;

class CallLegTest : public CallLegFixture {};

const SDPMediaDescription* Audio(const SIP_PDU& pdu) {
  const SDPSessionDescription* sdp = pdu.GetSDP();
  return sdp == nullptr ? nullptr : sdp->GetMediaDescription(SDPMediaDescription::Audio);
}

WORD SessionPort(const PSafePtr<SIPConnection>& leg) {
  PSafePtr<RTP_Session> session = leg->GetRTPSessionManager().UseSession(1, PSafeReference);
  RTP_UDP* udp = session.IsNULL() ? nullptr : dynamic_cast<RTP_UDP*>(&*session);
  return udp == nullptr ? 0 : udp->GetLocalDataPort();
}

TEST_F(CallLegTest, IncomingCallIsAnsweredAcknowledgedAndEndedByBye) {
  RawSipPeer peer(AnswerScript());
  UdpCounter rtp;
  std::string callID = Ringing(peer, rtp.Port());
  EXPECT_EQ(ResponseCount(peer, 100), 1u);
  ASSERT_EQ(endpoint->GetConnectionCount(), 1);
  PSafePtr<SIPConnection> leg = endpoint->Leg();
  ASSERT_FALSE(leg.IsNULL());
  // The 180 leaves just before the phase moves on.
  EXPECT_TRUE(WaitUntil([&] { return leg->GetPhase() == OpalConnection::AlertingPhase; }));
  EXPECT_EQ(leg->GetReleaseMethod(), SIPConnection::ReleaseWithResponse);

  party->Party()->SetConnected();
  ASSERT_TRUE(WaitUntil([&] { return ResponseCount(peer, 200, "INVITE") > 0; }));
  SIP_PDU ok = Responses(peer, 200)[0];
  // Exactly one To tag, ours.
  PString to = ok.GetMIME().GetTo();
  EXPECT_EQ(to.Find(";tag="), to.FindLast(";tag="));
  EXPECT_EQ(siptest::CallLegFixture::LegTag(peer), leg->GetTag().str());
  EXPECT_EQ(leg->GetReleaseMethod(), SIPConnection::ReleaseWithBYE);
  EXPECT_FALSE(ok.GetMIME().GetContact().IsEmpty());

  // The answer: PCMU (first of the offer that the party takes) and telephone-event on the
  // offer's 96, on the address and port of the leg's RTP session.
  const SDPMediaDescription* audio = Audio(ok);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->GetPort(), SessionPort(leg));
  EXPECT_EQ(audio->GetTransportAddress().GetHost(), PString("127.0.0.1"));
  ASSERT_GE(audio->GetSDPMediaFormats().size(), 2u);
  EXPECT_EQ(audio->GetSDPMediaFormats()[0].GetPayloadType(), 0u);
  const SDPMediaFormat* nte = audio->FindFormat(96);
  ASSERT_NE(nte, nullptr);
  EXPECT_TRUE(nte->IsTelephoneEvent());
  EXPECT_EQ(nte->GetNTEString(), PString("0-15"));
  EXPECT_EQ(audio->FindFormat(8), nullptr);

  // Media flow towards the port of the offer before and after the ACK.
  EXPECT_TRUE(WaitUntil([&] { return rtp.Count() > 3; }));
  Ack(peer, callID);
  EXPECT_TRUE(WaitUntil([&] { return !leg->IsAckAwaited(); }));
  EXPECT_EQ(endpoint->established.load(), 1);
  // One answer: any further 200 is its retransmission while the ACK was on its way (500 ms on,
  // which a loaded machine reaches), the same bytes.
  for (const SIP_PDU& again : Responses(peer, 200)) {
    if (again.GetMIME().GetCSeq().Find("INVITE") != P_MAX_INDEX) {
      EXPECT_EQ(again.Build().str(), ok.Build().str());
    }
  }

  peer.SendTo(listenPort, Request("BYE", peer, callID, 2, siptest::CallLegFixture::LegTag(peer)));
  EXPECT_TRUE(WaitUntil([&] { return ResponseCount(peer, 200, "BYE") == 1; }));
  leg = nullptr;
  EXPECT_TRUE(AllGone());
  EXPECT_TRUE(endpoint->HasEvent("released EndedByRemoteUser"));
  EXPECT_EQ(peer.Count(SIP_PDU::Method_BYE), 0u);  // the far end ended it: nothing sent
}

TEST_F(CallLegTest, RepeatedInviteGetsTrySoonerAndTheOkLater) {
  // Our 200 is not repeated on its own within the test: every 200 the peer gets answers an
  // INVITE of its own.
  endpoint->SetRetryTimeoutMin(PTimeInterval(0, 30));
  RawSipPeer peer(AnswerScript());
  UdpCounter rtp;
  std::string callID = Ringing(peer, rtp.Port());
  peer.SendTo(listenPort, Request("INVITE", peer, callID, 1, "", Offer(rtp.Port())));
  EXPECT_TRUE(WaitUntil([&] { return ResponseCount(peer, 100) == 2; }));
  EXPECT_EQ(endpoint->GetConnectionCount(), 1);
  EXPECT_EQ(manager.GetActiveCallCount(), 1);

  party->Party()->SetConnected();
  ASSERT_TRUE(WaitUntil([&] { return ResponseCount(peer, 200, "INVITE") == 1; }));
  // A retransmission after our 200: the 200 again, not a 100 after it.
  peer.SendTo(listenPort, Request("INVITE", peer, callID, 1, "", Offer(rtp.Port())));
  EXPECT_TRUE(WaitUntil([&] { return ResponseCount(peer, 200, "INVITE") == 2; }));
  EXPECT_EQ(ResponseCount(peer, 100), 2u);
  std::vector<SIP_PDU> oks = Responses(peer, 200);
  EXPECT_EQ(oks[0].GetEntityBody(), oks[1].GetEntityBody());
  EXPECT_TRUE(HangUp());
  EXPECT_EQ(peer.Requests(SIP_PDU::Method_BYE), 1u);
}

TEST_F(CallLegTest, RequestsWithoutTheDialogueTagsGet481AndChangeNothing) {
  RawSipPeer peer(AnswerScript());
  UdpCounter rtp;
  std::string callID = Answered(peer, rtp.Port());
  std::string tag = LegTag(peer);
  PSafePtr<SIPConnection> leg = endpoint->Leg();
  ASSERT_FALSE(leg.IsNULL());

  // An ACK with a foreign tag is dropped: the 200 still waits for its ACK.
  peer.SendTo(listenPort, Request("ACK", peer, callID, 1, "other", "", "", "bobtag", "a1"));
  peer.SendTo(listenPort, Request("ACK", peer, callID, 1, tag, "", "", "mallory", "a2"));

  const struct {
    const char* method;
    const char* toTag;  // nullptr: ours
    const char* fromTag;
  } rows[] = {
      {"BYE", "other", "bobtag"},  {"BYE", nullptr, "mallory"},  {"BYE", "", "bobtag"},
      {"INFO", "other", "bobtag"}, {"PING", nullptr, "mallory"}, {"INVITE", "other", "bobtag"},
  };
  unsigned cseq = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + (row.toTag ? row.toTag : "ours") + " " +
                 row.fromTag);
    size_t before = ResponseCount(peer, 481);
    peer.SendTo(listenPort, Request(row.method, peer, callID, ++cseq, row.toTag ? row.toTag : tag,
                                    "", "", row.fromTag));
    EXPECT_TRUE(WaitUntil([&] { return ResponseCount(peer, 481) == before + 1; }));
  }
  EXPECT_TRUE(leg->IsAckAwaited());
  EXPECT_EQ(leg->GetPhase() < OpalConnection::ReleasingPhase, true);
  EXPECT_EQ(endpoint->GetConnectionCount(), 1);

  // The right tags end it.
  peer.SendTo(listenPort, Request("BYE", peer, callID, ++cseq, tag));
  EXPECT_TRUE(WaitUntil([&] { return ResponseCount(peer, 200, "BYE") == 1; }));
  leg = nullptr;
  EXPECT_TRUE(AllGone());
}

TEST_F(CallLegTest, InfoDeliversDigitsOrIsRefused) {
  RawSipPeer peer(AnswerScript());
  UdpCounter rtp;
  std::string callID = Answered(peer, rtp.Port());
  Ack(peer, callID);
  std::string tag = LegTag(peer);

  const struct {
    const char* type;
    const char* body;
    int status;
    const char* event;  // "" for none
  } rows[] = {
      {"application/dtmf-relay", "Signal=5\r\nDuration=160\r\n", 200, "tone 5 160"},
      {"application/dtmf-relay", "Signal= 9\r\nDuration=0\r\n", 200, "tone 9 100"},
      {"application/dtmf-relay", "Signal=3\r\n", 200, "tone 3 100"},
      {"application/dtmf-relay", "Signal=4\r\nDuration=-5\r\n", 200, "tone 4 100"},
      {"application/dtmf-relay", "Duration=160\r\n", 200, ""},
      // Event numbers as gateways send them (RFC 4733 3.2), letters in either case.
      {"application/dtmf-relay", "Signal=10\r\nDuration=160\r\n", 200, "tone * 160"},
      {"application/dtmf-relay", "Signal=11\r\nDuration=160\r\n", 200, "tone # 160"},
      {"application/dtmf-relay", "Signal=16\r\nDuration=160\r\n", 200, "tone ! 160"},
      {"application/dtmf-relay", "Signal=12\r\n", 200, "tone A 100"},
      {"application/dtmf-relay", "Signal=d\r\n", 200, "tone D 100"},
      {"application/dtmf-relay", "Signal=#\r\n", 200, "tone # 100"},
      {"application/dtmf-relay", "Signal=17\r\n", 200, ""},
      {"application/dtmf-relay", "Signal=Z\r\n", 200, ""},
      {"application/dtmf-relay", "Signal=1x\r\n", 200, ""},
      {"application/dtmf-relay", "Signal=\r\n", 200, ""},
      {"APPLICATION/DTMF", " 7 ", 200, "string 7"},
      {"text/plain", "5", 415, ""},
  };
  unsigned cseq = 1;
  // The keys received may be a PIN: the trace counts them but never shows one.
  talvox::test::TraceCapture trace(5);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.body);
    endpoint->ClearEvents();
    size_t before = ResponseCount(peer, row.status, "INFO");
    peer.SendTo(listenPort, Request("INFO", peer, callID, ++cseq, tag, row.body, row.type));
    ASSERT_TRUE(WaitUntil([&] { return ResponseCount(peer, row.status, "INFO") == before + 1; }));
    std::vector<std::string> input;
    for (const std::string& e : endpoint->Events())
      if (e.rfind("tone", 0) == 0 || e.rfind("string", 0) == 0)
        input.push_back(e);
    if (*row.event == '\0')
      EXPECT_TRUE(input.empty());
    else
      EXPECT_EQ(input, std::vector<std::string>{row.event});
  }
  trace.Stop();
  EXPECT_EQ(trace.Count("OpalMan\tUser input tone '*' on "), 10u) << trace.Text();
  EXPECT_EQ(trace.Count("OpalMan\tUser input \"*\" on "), 1u) << trace.Text();
  EXPECT_EQ(trace.Count("SIP\tINFO key dropped: its Signal names no key"), 4u) << trace.Text();
  for (const char* key : {"'5'", "'9'", "'3'", "'4'", "'#'", "'A'", "'!'", "\"7\""})
    EXPECT_EQ(trace.Text().find(key), std::string::npos) << key;
  EXPECT_EQ(endpoint->GetConnectionCount(), 1);
  EXPECT_TRUE(HangUp());
}

TEST_F(CallLegTest, ToneGoesOutAsInfoBodyOfTheMode) {
  RawSipPeer peer(AnswerScript());
  UdpCounter rtp;
  std::string callID = Answered(peer, rtp.Port());
  Ack(peer, callID);
  PSafePtr<SIPConnection> leg = endpoint->Leg();
  ASSERT_FALSE(leg.IsNULL());

  const struct {
    OpalConnection::SendUserInputModes mode;
    unsigned duration;
    const char* type;
    const char* body;
  } rows[] = {
      {OpalConnection::SendUserInputAsTone, 160, "application/dtmf-relay",
       "Signal=5\r\nDuration=160\r\n"},
      // A key given no length lasts as long as its tone at the keypad, never 0 ms.
      {OpalConnection::SendUserInputAsTone, 0, "application/dtmf-relay",
       "Signal=5\r\nDuration=120\r\n"},
      {OpalConnection::SendUserInputAsString, 160, "application/dtmf", "5"},
  };
  size_t sent = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(OpalConnection::GetSendUserInputModeName(row.mode));
    leg->SetSendUserInputMode(row.mode);
    EXPECT_TRUE(leg->SendUserInputTone('5', row.duration));
    ++sent;
    ASSERT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_INFO) == sent; }));
    ASSERT_TRUE(WaitUntil([&] { return leg->GetPendingKeyCount() == 0; }));
    std::vector<SIP_PDU> infos = peer.DistinctRequests(SIP_PDU::Method_INFO);
    ASSERT_EQ(infos.size(), sent);
    EXPECT_EQ(infos.back().GetMIME().GetContentType(), PString(row.type));
    EXPECT_EQ(infos.back().GetEntityBody(), PString(row.body));
    // In the dialogue: our tag in From, the far end's in To.
    EXPECT_NE(infos.back().GetMIME().GetFrom().Find(leg->GetTag()), P_MAX_INDEX);
    EXPECT_NE(infos.back().GetMIME().GetTo().Find("tag=bobtag"), P_MAX_INDEX);
  }
  leg->SetSendUserInputMode(OpalConnection::SendUserInputAsTone);
  EXPECT_EQ(leg->GetRealSendUserInputMode(), OpalConnection::SendUserInputAsTone);
  leg->SetSendUserInputMode(OpalConnection::SendUserInputAsQ931);
  EXPECT_EQ(leg->GetRealSendUserInputMode(), OpalConnection::SendUserInputAsRFC2833);
  leg = nullptr;
  EXPECT_TRUE(HangUp());
}

TEST_F(CallLegTest, FailuresOfOurInfoEndTheCallOnlyFor481) {
  const struct {
    int code;
    bool ends;
  } rows[] = {{405, false}, {415, false}, {486, false}, {501, false}, {481, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    RawSipPeer peer(AnswerScript());
    UdpCounter rtp;
    std::string callID = Answered(peer, rtp.Port(), "info-" + std::to_string(row.code));
    Ack(peer, callID);
    PSafePtr<SIPConnection> leg = endpoint->Leg();
    ASSERT_FALSE(leg.IsNULL());
    ASSERT_TRUE(WaitUntil([&] { return !leg->IsAckAwaited(); }));
    SetAnswer("INFO", row.code);
    leg->SetSendUserInputMode(OpalConnection::SendUserInputAsTone);
    // The key is queued at once; its INFO's answer comes later.
    EXPECT_TRUE(leg->SendUserInputTone('1', 100));
    EXPECT_TRUE(WaitUntil([&] { return leg->GetPendingKeyCount() == 0; }));
    if (row.ends) {
      EXPECT_TRUE(WaitUntil([&] { return leg->GetPhase() >= OpalConnection::ReleasingPhase; }));
    } else {
      EXPECT_LT(leg->GetPhase(), OpalConnection::ReleasingPhase);
      EXPECT_EQ(endpoint->GetConnectionCount(), 1);
    }
    leg = nullptr;
    EXPECT_TRUE(HangUp());
    SetAnswer("INFO", 200);
  }
}

TEST_F(CallLegTest, UnansweredCallIsRefusedWithTheStatusOfItsReason) {
  const struct {
    OpalConnection::CallEndReason reason;
    unsigned cause;
    int status;
  } rows[] = {
      {OpalConnection::EndedByLocalBusy, OpalConnection::NoQ931Cause, 486},
      {OpalConnection::EndedByAnswerDenied, OpalConnection::NoQ931Cause, 603},
      {OpalConnection::EndedByNoUser, OpalConnection::NoQ931Cause, 502},
      {OpalConnection::EndedByNoUser, 17, 486},
      {OpalConnection::EndedByLocalBusy, 22, 486},
      {OpalConnection::EndedByLocalBusy, 99, 502},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(OpalConnection::GetCallEndReasonName(row.reason).str() + " " +
                 std::to_string(row.cause));
    RawSipPeer peer(AnswerScript());
    UdpCounter rtp;
    Ringing(peer, rtp.Port(), "refused-" + std::to_string(++n));
    PSafePtr<SIPConnection> leg = endpoint->Leg();
    ASSERT_FALSE(leg.IsNULL());
    leg->SetQ931Cause(row.cause);
    leg->Release(row.reason);
    EXPECT_TRUE(WaitUntil([&] { return ResponseCount(peer, row.status) == 1; }));
    leg = nullptr;
    EXPECT_TRUE(AllGone());
  }
}

TEST_F(CallLegTest, TablesBetweenReasonsCausesAndCodes) {
  const struct {
    unsigned cause;
    int code;
  } q931[] = {{1, 404},  {17, 486},  {18, 408},  {21, 403}, {31, 480},
              {41, 503}, {102, 504}, {127, 500}, {16, 502}, {0x100, 502}};
  for (const auto& row : q931)
    EXPECT_EQ(SIPConnection::Q931CauseToSIPCode(row.cause), row.code) << row.cause;

  const struct {
    int code;
    unsigned cause;
  } sip[] = {{404, 1},  {486, 17}, {503, 41}, {408, 102}, {480, 18}, {603, 21},
             {487, 41}, {488, 41}, {606, 41}, {415, 79},  {502, 38}};
  for (const auto& row : sip)
    EXPECT_EQ(SIPConnection::SIPCodeToQ931Cause(row.code), row.cause) << row.code;

  EXPECT_EQ(SIPConnection::CallEndReasonToSIPCode(OpalConnection::EndedByCallerAbort), 487);
  EXPECT_EQ(SIPConnection::CallEndReasonToSIPCode(OpalConnection::EndedByNoAnswer), 480);
  EXPECT_EQ(SIPConnection::CallEndReasonToSIPCode(OpalConnection::EndedByCallForwarded), 302);
  EXPECT_EQ(SIPConnection::CallEndReasonToSIPCode(OpalConnection::EndedByRemoteUser), 502);
}

// ---------------------------------------------------------------------------------------------
// Outgoing calls: the peer is the called party.

class OutgoingCallTest : public CallLegFixture {
protected:
  // The peer's answer to our INVITE: a list of status codes, the SDP of its 2xx and 183, and
  // extra header lines of its 2xx.
  struct Callee {
    std::vector<int> codes{100, 180, 200};
    std::string extra;
    int repeatOk = 1;
  };

  RawSipPeer::Script CalleeScript(const Callee& callee, WORD rtpPort) {
    auto base = AnswerScript();
    return [callee, rtpPort, base](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
      if (pdu.GetMethod() != SIP_PDU::Method_INVITE) {
        base(p, pdu, from);
        return;
      }
      for (int code : callee.codes) {
        for (int i = 0; i < (code == 200 ? callee.repeatOk : 1); ++i) {
          SIP_PDU response(pdu, code);
          if (code > 100)
            response.GetMIME().SetTo(pdu.GetMIME().GetTo() + ";tag=calleetag");
          if (code == 200 || code == 183) {
            response.GetMIME().SetContact("<sip:callee@127.0.0.1:" + PString(p.Port()) + ">");
            SDPSessionDescription sdp;
            sdp.Decode(PString(("v=0\r\no=callee 5 5 IN IP4 127.0.0.1\r\ns=-\r\n"
                                "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                                std::to_string(rtpPort) +
                                " RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"
                                "a=fmtp:101 0-15\r\n")
                                   .c_str()));
            response.SetSDP(&sdp);
          }
          std::string text = response.Build().str();
          if (code == 200 && !callee.extra.empty())
            text.insert(text.find("\r\n") + 2, callee.extra);
          p.SendTo(from, text);
        }
      }
    };
  }

  PString Call(const RawSipPeer& peer) {
    PString token;
    EXPECT_TRUE(manager.SetUpCall("t:alice", "sip:bob@127.0.0.1:" + PString(peer.Port()), token));
    return token;
  }
};

// The far end's re-INVITE that we refuse (488: no format of ours) is repeated on the call's own
// transport until its ACK, also after the call has ended; once the repeats end, that transport
// closes as any other of a call that has gone.
TEST_F(OutgoingCallTest, RefusedReInviteLetsGoOfTheCallsTransportWhenItsRepeatsEnd) {
  endpoint->SetAckTimeout(PTimeInterval(3000));
  const PINDEX before = endpoint->GetReadingTransportCount();
  UdpCounter rtp;
  RawSipPeer peer(CalleeScript(Callee(), rtp.Port()));
  Call(peer);
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; }));
  EXPECT_GT(endpoint->GetReadingTransportCount(), before);

  const SIPMIMEInfo mime = peer.DistinctRequests(SIP_PDU::Method_INVITE)[0].GetMIME();
  const SIPURL contact(mime.GetContact());
  const std::string offer = "v=0\r\no=callee 5 6 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                            "t=0 0\r\nm=audio " +
                            std::to_string(rtp.Port()) +
                            " RTP/AVP 98\r\na=rtpmap:98 opus/48000/2\r\n";
  const std::string peerAt = "127.0.0.1:" + std::to_string(peer.Port());
  peer.SendTo(contact.GetPort(),
              "INVITE " + contact.AsString().str() + " SIP/2.0\r\nVia: SIP/2.0/UDP " + peerAt +
                  ";branch=z9hG4bK-reinvite\r\nFrom: " + mime.GetTo().str() +
                  ";tag=calleetag\r\nTo: " + mime.GetFrom().str() + "\r\nCall-ID: " +
                  mime.GetCallID().str() + "\r\nCSeq: 7 INVITE\r\nContact: <sip:callee@" + peerAt +
                  ">\r\nContent-Type: application/sdp\r\nContent-Length: " +
                  std::to_string(offer.size()) + "\r\n\r\n" + offer);
  // The 488 came (a held-up test may first look after its first repeat).
  ASSERT_TRUE(WaitUntil([&] { return ResponseCount(peer, 488) >= 1; }));
  // The call goes on; we end it while the 488 still repeats (no ACK comes).
  EXPECT_TRUE(HangUp());
  EXPECT_TRUE(WaitUntil([&] { return ResponseCount(peer, 488) >= 2; }));
  EXPECT_TRUE(WaitUntil([&] { return endpoint->GetReadingTransportCount() == before; }))
      << endpoint->GetReadingTransportCount() << " transports read, " << before << " before";
}

TEST_F(OutgoingCallTest, OfferRingingOkAckAndByeFollowTheRouteSet) {
  UdpCounter rtp;
  Callee callee;
  std::atomic<RawSipPeer*> peerPtr{nullptr};  // set once the script may answer
  RawSipPeer peer([&](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
    if (peerPtr != nullptr)
      CalleeScript(callee, rtp.Port())(p, pdu, from);
  });
  callee.extra = "Record-Route: <sip:a.example;lr>\r\nRecord-Route: <sip:127.0.0.1:" +
                 std::to_string(peer.Port()) + ";lr>\r\n";
  callee.repeatOk = 2;
  peerPtr = &peer;

  Call(peer);
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; }));
  std::vector<SIP_PDU> invites = peer.DistinctRequests(SIP_PDU::Method_INVITE);
  ASSERT_EQ(invites.size(), 1u);
  PSafePtr<SIPConnection> leg = endpoint->Leg();
  ASSERT_FALSE(leg.IsNULL());

  // The offer: the party's formats in their order, telephone-event 101 "0-15", on the RTP
  // session's address and port.
  const SDPMediaDescription* audio = Audio(invites[0]);
  ASSERT_NE(audio, nullptr);
  ASSERT_EQ(audio->GetSDPMediaFormats().size(), 3u);
  EXPECT_EQ(audio->GetSDPMediaFormats()[0].GetPayloadType(), 0u);
  EXPECT_EQ(audio->GetSDPMediaFormats()[1].GetPayloadType(), 8u);
  EXPECT_EQ(audio->GetSDPMediaFormats()[2].GetPayloadType(), 101u);
  EXPECT_EQ(audio->GetSDPMediaFormats()[2].GetNTEString(), PString("0-15"));
  EXPECT_EQ(audio->GetPort(), SessionPort(leg));
  EXPECT_EQ(audio->GetTransportAddress().GetHost(), PString("127.0.0.1"));

  // Each 200 is acknowledged, towards the second Record-Route entry first; one OnEstablished.
  ASSERT_TRUE(WaitUntil([&] { return peer.Count(SIP_PDU::Method_ACK) == 2; }));
  EXPECT_EQ(endpoint->established.load(), 1);
  SIP_PDU ack = peer.Messages(SIP_PDU::Method_ACK)[0];
  PStringList route = ack.GetMIME().GetRoute();
  ASSERT_EQ(route.GetSize(), 2);
  EXPECT_NE(route[0].Find(PString(peer.Port())), P_MAX_INDEX);
  EXPECT_NE(route[1].Find("a.example"), P_MAX_INDEX);
  EXPECT_NE(ack.GetMIME().GetTo().Find("calleetag"), P_MAX_INDEX);
  EXPECT_EQ(ack.GetURI().GetUserName(), PString("callee"));
  EXPECT_TRUE(WaitUntil([&] { return rtp.Count() > 3; }));

  // Our BYE, along the same route; the o= line of the offer is the session's.
  leg = nullptr;
  manager.ClearAllCalls();
  ASSERT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_BYE) == 1; }));
  SIP_PDU bye = peer.Messages(SIP_PDU::Method_BYE)[0];
  EXPECT_EQ(bye.GetMIME().GetRoute().GetSize(), 2);
  EXPECT_EQ(bye.GetMIME().GetCallID(), invites[0].GetMIME().GetCallID());
  EXPECT_TRUE(AllGone());
}

// The callee's 200 repeats until our ACK reaches it, which may be after the INVITE's
// transaction has been cleaned up (an ACK lost on the way, a machine slow to handle the first
// 200): each repeat is acknowledged again, the same ACK to the same place. A 2xx of an INVITE
// that is not ours is not.
TEST_F(OutgoingCallTest, AnOkRepeatedAfterItsTransactionHasGoneIsAcknowledgedAgain) {
  endpoint->SetPduCleanUpTimeout(PTimeInterval(100));
  UdpCounter rtp;
  std::atomic<WORD> legPort{0};
  const auto script = CalleeScript(Callee(), rtp.Port());
  RawSipPeer peer([&](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
    if (pdu.GetMethod() == SIP_PDU::Method_INVITE)
      legPort = from;
    script(p, pdu, from);
  });
  Call(peer);
  ASSERT_TRUE(WaitUntil([&] { return peer.Count(SIP_PDU::Method_ACK) == 1; }));
  PSafePtr<SIPConnection> leg = endpoint->Leg();
  ASSERT_FALSE(leg.IsNULL());
  ASSERT_TRUE(WaitUntil([&] { return leg->GetTransactionCount() == 0; }))
      << "the INVITE's transaction was not cleaned up";

  SIP_PDU invite = peer.DistinctRequests(SIP_PDU::Method_INVITE)[0];
  SIP_PDU other = invite;
  other.GetMIME().SetCSeq("99 INVITE");
  SIP_PDU strange(other, 200);
  strange.GetMIME().SetTo(invite.GetMIME().GetTo() + ";tag=calleetag");
  peer.SendTo(legPort, strange.Build().str());
  Callee again;
  again.codes = {200};
  CalleeScript(again, rtp.Port())(peer, invite, legPort);
  // The leg handles what comes in order: once the repeat's ACK is here, the other 200 was seen.
  ASSERT_TRUE(WaitUntil([&] { return peer.Count(SIP_PDU::Method_ACK) >= 2; }));
  std::vector<SIP_PDU> acks = peer.Messages(SIP_PDU::Method_ACK);
  ASSERT_EQ(acks.size(), 2u) << "the 200 of another INVITE was acknowledged";
  EXPECT_EQ(acks[1].Build(), acks[0].Build());
  EXPECT_EQ(endpoint->established.load(), 1);
  leg = nullptr;
  EXPECT_TRUE(HangUp());
}

// A far end behind a forking proxy answers our INVITE more than once: once the call has kept the
// first 200, a 486 of another branch, or a 200 of another fork, comes on the same INVITE. The 486
// is acknowledged and the call stays up. The other fork's 200 is acknowledged and ended with a BYE
// of its own dialogue (its To tag, its Contact as the request URI, its Record-Route as the route
// set), and no media go to its description. The call keeps its own dialogue: the far end's
// request in it is answered, and our BYE carries its tags and goes to its target.
TEST_F(OutgoingCallTest, AnswersOfOtherBranchesLeaveTheKeptDialogueAlone) {
  const struct Row {
    const char* name;
    int code;  // of the late answer, whose To tag is "othertag"
  } rows[] = {{"a 486 of another branch", 486}, {"a 200 of another fork", 200}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UdpCounter rtp, forkRtp;
    RawSipPeer fork(AnswerScript());  // the first hop of the other fork's route
    std::mutex inviteMutex;
    SIP_PDU invite;
    std::atomic<WORD> legPort{0};
    const auto script = CalleeScript(Callee(), rtp.Port());
    RawSipPeer peer([&](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
      if (pdu.GetMethod() == SIP_PDU::Method_INVITE) {
        std::lock_guard<std::mutex> lock(inviteMutex);
        invite = pdu;
        legPort = from;
      }
      script(p, pdu, from);
    });
    const int established = endpoint->established.load();
    Call(peer);
    ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == established + 1; }));
    ASSERT_TRUE(WaitUntil([&] { return peer.Count(SIP_PDU::Method_ACK) == 1; }));
    PSafePtr<SIPConnection> leg = endpoint->Leg();
    ASSERT_FALSE(leg.IsNULL());
    SIPMIMEInfo mime;
    {
      std::lock_guard<std::mutex> lock(inviteMutex);
      mime = invite.GetMIME();
      SIP_PDU late(invite, row.code);
      late.GetMIME().SetTo(mime.GetTo() + ";tag=othertag");
      if (row.code == 200) {
        late.GetMIME().SetContact(PString("<sip:other@127.0.0.1:9>"));
        PStringList route;
        route.AppendString("<sip:127.0.0.1:" + PString(fork.Port()) + ";lr>");
        late.GetMIME().SetRecordRoute(route);
        SDPSessionDescription sdp;
        sdp.Decode(PString(Offer(forkRtp.Port()).c_str()));
        late.SetSDP(&sdp);
      }
      peer.SendTo(legPort, late.Build().str());
    }
    auto tagged = [](const std::vector<SIP_PDU>& requests, const char* tag) {
      size_t n = 0;
      for (const SIP_PDU& request : requests)
        if (SIPMIMEInfo::GetFieldParameter("tag", request.GetMIME().GetTo()) == tag)
          ++n;
      return n;
    };
    if (row.code == 200) {
      ASSERT_TRUE(WaitUntil([&] { return fork.Requests(SIP_PDU::Method_BYE) == 1; }))
          << "the other fork's dialogue was not ended";
      const std::vector<SIP_PDU> acks = fork.Messages(SIP_PDU::Method_ACK);
      ASSERT_EQ(acks.size(), 1u) << "the other fork's 200 was not acknowledged";
      for (const SIP_PDU& request : {acks[0], fork.Messages(SIP_PDU::Method_BYE)[0]}) {
        SCOPED_TRACE(request.GetMIME().GetCSeq());
        EXPECT_EQ(tagged({request}, "othertag"), 1u);
        EXPECT_EQ(request.GetURI().GetUserName(), PString("other"));
        ASSERT_EQ(request.GetMIME().GetRoute().GetSize(), 1);
        EXPECT_NE(request.GetMIME().GetRoute()[0].Find(PString(fork.Port())), P_MAX_INDEX);
      }
    } else {
      ASSERT_TRUE(WaitUntil([&] {
        return tagged(peer.Messages(SIP_PDU::Method_ACK), "othertag") == 1;
      })) << "the 486 was not acknowledged";
    }

    // The far end's OPTIONS in the kept dialogue: handled after the late answer, and answered.
    const std::string peerAt = "127.0.0.1:" + std::to_string(peer.Port());
    peer.SendTo(legPort,
                "OPTIONS " + SIPURL(mime.GetContact()).AsString().str() +
                    " SIP/2.0\r\nVia: SIP/2.0/UDP " + peerAt + ";branch=z9hG4bK-options\r\nFrom: " +
                    mime.GetTo().str() + ";tag=calleetag\r\nTo: " + mime.GetFrom().str() +
                    "\r\nCall-ID: " + mime.GetCallID().str() +
                    "\r\nCSeq: 5 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return ResponseCount(peer, 200, "OPTIONS") == 1; }))
        << "the request of the kept dialogue was refused";
    EXPECT_LT(leg->GetPhase(), OpalConnection::ReleasingPhase);
    EXPECT_FALSE(endpoint->HasEvent("released"));
    EXPECT_EQ(SIPMIMEInfo::GetFieldParameter("tag", leg->GetRemotePartyAddress()),
              PString("calleetag"));
    EXPECT_EQ(leg->GetTargetAddress().GetUserName(), PString("callee"));
    EXPECT_EQ(leg->GetRouteSet().GetSize(), 0);
    const unsigned sent = rtp.OwnCount();
    EXPECT_TRUE(WaitUntil([&] { return rtp.OwnCount() > sent + 10; })) << "the media stopped";
    EXPECT_EQ(forkRtp.OwnCount(), 0u) << "media went to the other fork";

    leg = nullptr;
    EXPECT_TRUE(HangUp());
    const std::vector<SIP_PDU> byes = peer.Messages(SIP_PDU::Method_BYE);
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(tagged(byes, "calleetag"), 1u);
    EXPECT_EQ(SIPMIMEInfo::GetFieldParameter("tag", byes[0].GetMIME().GetFrom()),
              SIPMIMEInfo::GetFieldParameter("tag", mime.GetFrom()));
    EXPECT_EQ(byes[0].GetURI().GetUserName(), PString("callee"));
    EXPECT_EQ(byes[0].GetMIME().GetRoute().GetSize(), 0);
    EXPECT_EQ(fork.Requests(SIP_PDU::Method_BYE), row.code == 200 ? 1u : 0u);
    endpoint->ClearEvents();
  }
}

// The transport an outgoing call made for itself goes with the call, whatever became of the
// callee's 200 and whoever ended the call: after each call the endpoint reads on as many
// transports, with as many "SIP Transport" threads and open descriptors, as before the first.
TEST_F(OutgoingCallTest, NoTransportOutlivesItsCall) {
  endpoint->SetPduCleanUpTimeout(PTimeInterval(100));
  UdpCounter rtp;
  std::atomic<int> okCopies{1};
  std::atomic<WORD> legPort{0};
  RawSipPeer peer([&](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
    if (pdu.GetMethod() == SIP_PDU::Method_INVITE)
      legPort = from;
    Callee callee;
    callee.repeatOk = okCopies;
    CalleeScript(callee, rtp.Port())(p, pdu, from);
  });
  struct Use {
    PINDEX transports;
    size_t threads;
    size_t descriptors;
    bool operator==(const Use&) const = default;
  };
  auto use = [&] {
    return Use{endpoint->GetReadingTransportCount(),
               talvox::test::ThreadsNamed("SIP Transport").size(), siptest::OpenDescriptorCount()};
  };
  auto text = [](const Use& u) {
    return std::to_string(u.transports) + " transports, " + std::to_string(u.threads) +
           " threads, " + std::to_string(u.descriptors) + " descriptors";
  };
  // The listener's thread makes its wake-up event as it begins to read: counted once it waits.
  std::vector<pid_t> listeners;
  ASSERT_TRUE(WaitUntil([&] {
    listeners = talvox::test::ThreadsNamed("Opal Listener");
    return !listeners.empty();
  }));
  for (pid_t listener : listeners)
    ASSERT_TRUE(talvox::test::WaitUntilBlockedIn(listener, talvox::test::PollCalls()));
  const Use before = use();

  const struct {
    const char* name;
    int okCopies;      // 200s the callee sends at once
    bool repeatLater;  // and one more once the INVITE's transaction has gone
    bool farEndEnds;   // the callee's BYE ends the call, else ours
  } rows[] = {
      {"one 200, our BYE", 1, false, false},
      {"the 200 twice at once", 2, false, false},
      {"the 200 again after its transaction went, the callee's BYE", 1, true, true},
  };
  int calls = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    okCopies = row.okCopies;
    const size_t acks = peer.Count(SIP_PDU::Method_ACK);
    Call(peer);
    ++calls;
    ASSERT_TRUE(WaitUntil([&] { return peer.Count(SIP_PDU::Method_ACK) >= acks + row.okCopies; }));
    ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == calls; }));
    const SIP_PDU invite = peer.DistinctRequests(SIP_PDU::Method_INVITE).back();
    PSafePtr<SIPConnection> leg = endpoint->Leg();
    ASSERT_FALSE(leg.IsNULL());
    if (row.repeatLater) {
      ASSERT_TRUE(WaitUntil([&] { return leg->GetTransactionCount() == 0; }));
      const size_t acked = peer.Count(SIP_PDU::Method_ACK);
      Callee again;
      again.codes = {200};
      CalleeScript(again, rtp.Port())(peer, invite, legPort);
      ASSERT_TRUE(WaitUntil([&] { return peer.Count(SIP_PDU::Method_ACK) > acked; }));
    }
    leg = nullptr;
    if (row.farEndEnds) {
      const SIPMIMEInfo& mime = invite.GetMIME();
      peer.SendTo(legPort,
                  "BYE " + SIPURL(mime.GetContact()).AsString().str() +
                      " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) +
                      ";branch=z9hG4bK-bye\r\nFrom: " + mime.GetTo().str() +
                      ";tag=calleetag\r\nTo: " + mime.GetFrom().str() +
                      "\r\nCall-ID: " + mime.GetCallID().str() +
                      "\r\nCSeq: 2 BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
      EXPECT_TRUE(AllGone());
    } else {
      EXPECT_TRUE(HangUp());
    }
    Use after = before;
    EXPECT_TRUE(WaitUntil([&] { return (after = use()) == before; }))
        << text(after) << " after the call, " << text(before) << " before";
  }
}

// The callee's 200 can be handled before the write that sent the INVITE has returned (a fast
// callee, a loaded machine): the test holds the leg's set-up inside that write until the 200
// has been handled. Hanging up afterwards still ends the dialogue with a BYE, not with a CANCEL
// of the completed INVITE.
TEST_F(OutgoingCallTest, OkHandledBeforeTheInviteWriteReturnsIsStillEndedWithBye) {
  class HeldLeg : public SIPConnection {
  public:
    using SIPConnection::SIPConnection;
    ~HeldLeg() override {
      okHandled = true;
      if (holder.joinable())
        holder.join();
    }
    void OnCreatingINVITE(SIP_PDU& request) override {
      SIPConnection::OnCreatingINVITE(request);
      if (holder.joinable())
        return;
      // The write appends its INVITE to the leg's list once sent: keep that list locked until
      // the answer has been handled (or 5 s have passed).
      std::atomic<bool> locked{false};
      holder = std::thread([this, &locked] {
        PWaitAndSignal lock(invitationsMutex);
        locked = true;
        WaitUntil([&] { return okHandled.load(); }, std::chrono::milliseconds(5000));
      });
      WaitUntil([&] { return locked.load(); });
    }
    void OnReceivedOK(SIPTransaction& transaction, SIP_PDU& response) override {
      SIPConnection::OnReceivedOK(transaction, response);
      okHandled = true;
    }
    std::atomic<bool> okHandled{false};
    std::thread holder;
  };
  endpoint->makeLeg = [this](OpalCall& call, const PString& token, const SIPURL& destination,
                             OpalTransport* transport) -> SIPConnection* {
    return new HeldLeg(call, *endpoint, token, destination, transport);
  };

  UdpCounter rtp;
  Callee callee;
  callee.codes = {200};
  std::atomic<RawSipPeer*> peerPtr{nullptr};
  RawSipPeer peer([&](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
    if (peerPtr != nullptr)
      CalleeScript(callee, rtp.Port())(p, pdu, from);
  });
  peerPtr = &peer;

  Call(peer);
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_ACK) == 1; }));
  manager.ClearAllCalls();
  EXPECT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_BYE) == 1; }));
  EXPECT_EQ(peer.Count(SIP_PDU::Method_CANCEL), 0u);
  EXPECT_TRUE(AllGone());
}

TEST_F(OutgoingCallTest, FailureAnswersEndTheCallWithTheirReasonAndCause) {
  const struct {
    int code;
    const char* event;
  } rows[] = {
      {486, "released EndedByRemoteBusy 17"},
      {503, "released EndedByRefusal 41"},
      {404, "released EndedByNoUser 1"},
      {480, "released EndedByTemporaryFailure 18"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    endpoint->ClearEvents();
    UdpCounter rtp;
    Callee callee;
    callee.codes = {100, 180, row.code};
    std::atomic<RawSipPeer*> peerPtr{nullptr};  // set once the script may answer
    RawSipPeer peer([&](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
      if (peerPtr != nullptr)
        CalleeScript(callee, rtp.Port())(p, pdu, from);
    });
    peerPtr = &peer;
    Call(peer);
    EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent(row.event); })) << row.event;
    EXPECT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_ACK) == 1; }));
    EXPECT_TRUE(AllGone());
    EXPECT_EQ(peer.Count(SIP_PDU::Method_CANCEL), 0u);
  }
}

// An answer that leaves the call without any stream (our side cannot open its end) does not
// connect a silent call: the 200 is acknowledged and the call ends at once with a BYE, as one
// whose formats could not be used.
TEST_F(OutgoingCallTest, AnswerWithoutAnyStreamOfOursEndsTheCallWithBye) {
  party->streamsFail = true;
  UdpCounter rtp;
  Callee callee;
  std::atomic<RawSipPeer*> peerPtr{nullptr};  // set once the script may answer
  RawSipPeer peer([&](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
    if (peerPtr != nullptr)
      CalleeScript(callee, rtp.Port())(p, pdu, from);
  });
  peerPtr = &peer;
  Call(peer);
  EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent("released EndedByCapabilityExchange"); }))
      << ::testing::PrintToString(endpoint->Events());
  EXPECT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_ACK) == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_BYE) == 1; }));
  EXPECT_EQ(endpoint->established.load(), 0);
  EXPECT_TRUE(AllGone());
}

TEST_F(OutgoingCallTest, HangUpWhileRingingCancelsTheInvite) {
  UdpCounter rtp;
  std::atomic<RawSipPeer*> peerPtr{nullptr};  // set once the script may answer
  std::mutex inviteMutex;
  SIP_PDU invite;
  RawSipPeer peer([&](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
    if (peerPtr == nullptr)
      return;
    if (pdu.GetMethod() == SIP_PDU::Method_INVITE) {
      SIP_PDU ringing(pdu, 180);
      ringing.GetMIME().SetTo(pdu.GetMIME().GetTo() + ";tag=calleetag");
      p.SendTo(from, ringing.Build().str());
      std::lock_guard<std::mutex> lock(inviteMutex);
      invite = pdu;
    } else if (pdu.GetMethod() == SIP_PDU::Method_CANCEL) {
      p.Answer(pdu, from, 200);
      std::lock_guard<std::mutex> lock(inviteMutex);
      SIP_PDU terminated(invite, 487);
      terminated.GetMIME().SetTo(invite.GetMIME().GetTo() + ";tag=calleetag");
      p.SendTo(from, terminated.Build().str());
    }
  });
  peerPtr = &peer;
  Call(peer);
  ASSERT_TRUE(WaitUntil([&] {
    PSafePtr<SIPConnection> leg = endpoint->Leg();
    return !leg.IsNULL() && leg->GetPhase() == OpalConnection::AlertingPhase;
  }));
  manager.ClearAllCalls();
  EXPECT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_CANCEL) == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_ACK) == 1; }));
  EXPECT_TRUE(AllGone());
  EXPECT_EQ(peer.Count(SIP_PDU::Method_BYE), 0u);
  EXPECT_TRUE(endpoint->HasEvent("released EndedByLocalUser"));
}

// After a 2xx to our INVITE the leg's local description is what we sent in that INVITE, never
// the far end's answer; our re-INVITEs keep the first o= session id and step its version.
TEST_F(OutgoingCallTest, LocalDescriptionIsOurOwnOfferAndKeepsItsSessionId) {
  UdpCounter rtp;
  std::atomic<RawSipPeer*> peerPtr{nullptr};  // set once the script may answer
  RawSipPeer peer([&](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
    if (peerPtr != nullptr)
      CalleeScript(Callee(), rtp.Port())(p, pdu, from);
  });
  peerPtr = &peer;
  Call(peer);
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; }));
  PSafePtr<SIPConnection> leg = endpoint->Leg();
  ASSERT_FALSE(leg.IsNULL());

  // Each of our offers against what the leg holds once its 2xx came.
  auto expectHeld = [&](const SIP_PDU& invite) {
    ASSERT_NE(invite.GetSDP(), nullptr);
    const SDPSessionDescription& sent = *invite.GetSDP();
    // The ACK of the 2xx leaves before the answer is taken in, so the leg may still hold the
    // offer before this one for a moment.
    WaitUntil([&] { return leg->GetLocalSDP().GetOwnerVersion() == sent.GetOwnerVersion(); });
    SDPSessionDescription held = leg->GetLocalSDP();
    EXPECT_EQ(held.GetOwnerSessionId(), sent.GetOwnerSessionId());
    EXPECT_EQ(held.GetOwnerVersion(), sent.GetOwnerVersion());
    const SDPMediaDescription* audio = held.GetMediaDescription(SDPMediaDescription::Audio);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->GetPort(), SessionPort(leg));
    EXPECT_NE(audio->GetPort(), rtp.Port());
    EXPECT_EQ(audio->GetDirection(), Audio(invite)->GetDirection());
  };

  std::vector<SIP_PDU> invites = peer.DistinctRequests(SIP_PDU::Method_INVITE);
  ASSERT_EQ(invites.size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_ACK) == 1; }));
  expectHeld(invites[0]);

  ASSERT_TRUE(leg->HoldConnection());
  ASSERT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_ACK) == 2; }));
  ASSERT_TRUE(leg->RetrieveConnection());
  ASSERT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_ACK) == 3; }));
  invites = peer.DistinctRequests(SIP_PDU::Method_INVITE);
  ASSERT_EQ(invites.size(), 3u);
  expectHeld(invites[2]);
  const unsigned first = invites[0].GetSDP()->GetOwnerVersion().AsUnsigned();
  for (unsigned i = 1; i < invites.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(invites[i].GetSDP(), nullptr);
    EXPECT_EQ(invites[i].GetSDP()->GetOwnerSessionId(), invites[0].GetSDP()->GetOwnerSessionId());
    EXPECT_EQ(invites[i].GetSDP()->GetOwnerVersion().AsUnsigned(), first + i);
  }
  EXPECT_EQ(Audio(invites[1])->GetDirection(), SDPMediaDescription::SendOnly);

  leg = nullptr;
  EXPECT_TRUE(HangUp());
}

}  // namespace
