// What the far end asks of a call leg once the call exists, and what the leg asks of it: CANCEL
// (while ringing and after our 200), requests the leg does not serve, re-INVITEs (remote hold,
// retrieve, new offers, repeated and unanswerable ones), our hold and retrieve with the far
// end's refusals, transfer by REFER both ways and forwarding of an unanswered call.
#include <gtest/gtest.h>

#include "sip/call_leg_fixture.h"
#include "support/trace_capture.h"

namespace {

using siptest::CallLegFixture;
using siptest::RawSipPeer;
using siptest::UdpCounter;
using talvox::test::WaitUntil;

// The request with extra header lines ("Name: value\r\n" each) after its first line.
std::string WithHeaders(std::string request, const std::string& headers) {
  request.insert(request.find("\r\n") + 2, headers);
  return request;
}

// An audio offer on port with the o= version, the media-level direction line (may be empty) and
// a session-level one before the m= line (may be empty).
std::string Description(WORD port, unsigned version, const std::string& mediaDirection,
                        const std::string& sessionDirection = std::string(),
                        const std::string& payloads = "0 8 96") {
  std::string v = std::to_string(version);
  std::string text = "v=0\r\no=bob 1000 " + v +
                     " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n" + "t=0 0\r\n" +
                     sessionDirection + "m=audio " + std::to_string(port) + " RTP/AVP " + payloads +
                     "\r\n";
  if (payloads.find("96") != std::string::npos)
    text += "a=rtpmap:96 telephone-event/8000\r\na=fmtp:96 0-15\r\n";
  return text + mediaDirection;
}

SDPMediaDescription::Direction AudioDirection(const SIP_PDU& pdu) {
  const SDPSessionDescription* sdp = pdu.GetSDP();
  return sdp == nullptr ? SDPMediaDescription::Undefined : sdp->GetDirection(1);
}

class CallLegMidCallTest : public CallLegFixture {
protected:
  // The far end of an incoming call: answers the leg's requests by method as set (AnswerScript);
  // a 200 to the leg's re-INVITE carries an answer on rtpPort with answerDirection.
  RawSipPeer::Script FarEnd(WORD rtpPort) {
    auto base = AnswerScript();
    return [this, base, rtpPort](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
      if (pdu.GetMethod() != SIP_PDU::Method_INVITE) {
        base(p, pdu, from);
        return;
      }
      int code;
      {
        std::lock_guard<std::mutex> lock(answersMutex);
        code = answers.count("INVITE") ? answers["INVITE"] : 200;
      }
      if (code != 0)
        AnswerInvite(p, pdu, from, code, rtpPort);
    };
  }
  void AnswerInvite(RawSipPeer& p, const SIP_PDU& invite, WORD to, int code, WORD rtpPort) {
    SIP_PDU response(invite, code);
    if (code == 200) {
      SDPSessionDescription sdp;
      sdp.Decode(PString(Description(rtpPort, ++farVersion, answerDirection).c_str()));
      response.SetSDP(&sdp);
      response.GetMIME().SetContact("<sip:bob@127.0.0.1:" + PString(p.Port()) + ">");
    }
    p.SendTo(to, response.Build().str());
  }

  // An incoming call, answered and acknowledged.
  std::string Established(RawSipPeer& peer, WORD rtpPort) {
    std::string callID = Answered(peer, rtpPort);
    Ack(peer, callID);
    PSafePtr<SIPConnection> leg = endpoint->Leg();
    EXPECT_TRUE(!leg.IsNULL() && WaitUntil([&] { return !leg->IsAckAwaited(); }));
    return callID;
  }

  // A re-INVITE of the far end with the body (none when empty): its final response (status 0
  // when none came). A 200 is acknowledged, with ackBody.
  SIP_PDU ReInvite(RawSipPeer& peer, const std::string& callID, unsigned cseq,
                   const std::string& body, const std::string& ackBody = std::string()) {
    auto finals = [&] {
      size_t n = 0;
      for (SIP_PDU& r : peer.Messages(SIP_PDU::NumMethods))
        if (r.GetStatusCode() >= 200 && r.GetMIME().GetCSeq() == PString(cseq) + " INVITE")
          ++n;
      return n;
    };
    peer.SendTo(listenPort, Request("INVITE", peer, callID, cseq, LegTag(peer), body));
    if (!WaitUntil([&] { return finals() > 0; }))
      return SIP_PDU();
    SIP_PDU final;
    for (SIP_PDU& r : peer.Messages(SIP_PDU::NumMethods))
      if (r.GetStatusCode() >= 200 && r.GetMIME().GetCSeq() == PString(cseq) + " INVITE")
        final = r;
    if (final.GetStatusCode() == 200) {
      peer.SendTo(listenPort, Request("ACK", peer, callID, cseq, LegTag(peer), ackBody,
                                      "application/sdp", "bobtag", "ack-" + std::to_string(cseq)));
      PSafePtr<SIPConnection> leg = endpoint->Leg();
      EXPECT_TRUE(!leg.IsNULL() && WaitUntil([&] { return !leg->IsAckAwaited(); }));
    }
    return final;
  }

  // Whether our RTP towards the counter flows: more packets come within a few seconds.
  static bool Flows(UdpCounter& rtp) {
    unsigned before = rtp.OwnCount();
    return WaitUntil([&] { return rtp.OwnCount() > before + 3; });
  }
  // Whether our RTP stays stopped: after the packets on their way, none for a while.
  static bool Stopped(UdpCounter& rtp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    unsigned before = rtp.OwnCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return rtp.OwnCount() == before;
  }

  std::atomic<unsigned> farVersion{2000};
  std::string answerDirection = "a=recvonly\r\n";
};

// ---------------------------------------------------------------------------------------------
// CANCEL

TEST_F(CallLegMidCallTest, CancelWhileRingingEndsTheCallWith487AndOnlyTheMatchingOne) {
  const struct {
    const char* name;
    bool ourTag;         // the CANCEL's To carries our tag
    unsigned cseq;       // of the CANCEL
    bool answeredFirst;  // our 200 went out before the CANCEL
    bool matches;
  } rows[] = {
      {"plain", false, 1, false, true},
      {"with our tag", true, 1, false, true},
      {"other CSeq", false, 2, false, false},
      {"after our 200", true, 1, true, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    endpoint->ClearEvents();
    talvox::test::TraceCapture trace(1);
    RawSipPeer peer(AnswerScript());
    UdpCounter rtp;
    // A call of its own each time: the 487 of the last one still stands for its Call-ID.
    const std::string id = "cancel-" + std::to_string(++n);
    std::string callID =
        row.answeredFirst ? Answered(peer, rtp.Port(), id) : Ringing(peer, rtp.Port(), id);
    std::string cancel = Request("CANCEL", peer, callID, row.cseq, row.ourTag ? LegTag(peer) : "",
                                 "", "", "bobtag", callID + "-1INVITE");
    peer.SendTo(listenPort, cancel);
    if (!row.matches) {
      EXPECT_TRUE(WaitUntil([&] { return ResponseCount(peer, 481, "CANCEL") == 1; }));
      EXPECT_TRUE(trace.Contains("cancelCSeq != origCSeq (2 != 1)"));
      EXPECT_EQ(endpoint->GetConnectionCount(), 1);
      EXPECT_EQ(ResponseCount(peer, 487), 0u);
      EXPECT_TRUE(HangUp());
      continue;
    }
    EXPECT_TRUE(WaitUntil([&] { return ResponseCount(peer, 200, "CANCEL") == 1; }));
    EXPECT_TRUE(AllGone());
    EXPECT_TRUE(endpoint->HasEvent("released EndedByCallerAbort"));
    if (row.answeredFirst) {
      // The dialogue exists: it ends with BYE, the INVITE keeps its 200.
      EXPECT_EQ(peer.Requests(SIP_PDU::Method_BYE), 1u);
      EXPECT_EQ(ResponseCount(peer, 487), 0u);
    } else {
      EXPECT_TRUE(WaitUntil([&] { return ResponseCount(peer, 487, "INVITE") >= 1; }));
      EXPECT_EQ(peer.Count(SIP_PDU::Method_BYE), 0u);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Requests the leg does not serve still get an answer; the call goes on.

TEST_F(CallLegMidCallTest, EveryRequestInTheCallIsAnswered) {
  RawSipPeer peer(FarEnd(0));
  UdpCounter rtp;
  std::string callID = Established(peer, rtp.Port());
  const struct {
    const char* method;
    const char* headers;
    int code;
  } rows[] = {
      {"OPTIONS", "", 200},
      {"REGISTER", "", 405},
      {"SUBSCRIBE", "Event: presence\r\n", 405},
      {"MESSAGE", "", 405},
      // No REFER of ours is in progress.
      {"NOTIFY", "Event: refer\r\nSubscription-State: terminated\r\n", 481},
  };
  unsigned cseq = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    ++cseq;
    peer.SendTo(listenPort,
                WithHeaders(Request(row.method, peer, callID, cseq, LegTag(peer)), row.headers));
    EXPECT_TRUE(WaitUntil([&] { return ResponseCount(peer, row.code, row.method) == 1; }));
  }
  EXPECT_FALSE(Responses(peer, 405)[0].GetMIME().GetAllow().IsEmpty());
  EXPECT_EQ(endpoint->GetConnectionCount(), 1);
  EXPECT_TRUE(Flows(rtp));
  EXPECT_TRUE(HangUp());
}

// ---------------------------------------------------------------------------------------------
// Re-INVITEs of the far end, one after the other in one call.

TEST_F(CallLegMidCallTest, ReInvitesHoldRetrieveAndChangeTheSession) {
  RawSipPeer peer(FarEnd(0));
  UdpCounter rtp;
  std::string callID = Established(peer, rtp.Port());
  PSafePtr<SIPConnection> leg = endpoint->Leg();
  ASSERT_FALSE(leg.IsNULL());
  ASSERT_TRUE(Flows(rtp));
  unsigned cseq = 1;

  // Audio-only sendonly: remote hold, our answer recvonly, our RTP paused.
  SIP_PDU ok = ReInvite(peer, callID, ++cseq, Description(rtp.Port(), 1001, "a=sendonly\r\n"));
  ASSERT_EQ(ok.GetStatusCode(), 200);
  EXPECT_EQ(AudioDirection(ok), SDPMediaDescription::RecvOnly);
  EXPECT_TRUE(leg->IsRemoteHold());
  EXPECT_TRUE(leg->IsConnectionOnHold());
  EXPECT_EQ(endpoint->holdEvents.load(), 1);
  EXPECT_TRUE(Stopped(rtp));

  // sendrecv: retrieved, media flow again.
  ok = ReInvite(peer, callID, ++cseq, Description(rtp.Port(), 1002, ""));
  ASSERT_EQ(ok.GetStatusCode(), 200);
  EXPECT_FALSE(leg->IsRemoteHold());
  EXPECT_EQ(endpoint->holdEvents.load(), 2);
  EXPECT_TRUE(Flows(rtp));

  // A session-level sendonly holds as well.
  ok = ReInvite(peer, callID, ++cseq, Description(rtp.Port(), 1003, "", "a=sendonly\r\n"));
  ASSERT_EQ(ok.GetStatusCode(), 200);
  EXPECT_TRUE(leg->IsRemoteHold());

  // No description: retrieved; our offer in the 200, the answer in the ACK.
  ok = ReInvite(peer, callID, ++cseq, "", Description(rtp.Port(), 1004, ""));
  ASSERT_EQ(ok.GetStatusCode(), 200);
  ASSERT_NE(ok.GetSDP(), nullptr);
  EXPECT_NE(ok.GetSDP()->GetMediaDescription(SDPMediaDescription::Audio), nullptr);
  EXPECT_FALSE(leg->IsRemoteHold());
  EXPECT_TRUE(WaitUntil([&] { return leg->GetRemoteSDP().GetOwnerVersion() == "1004"; }));
  EXPECT_TRUE(Flows(rtp));

  // The same o= version again: our last description byte for byte, the media untouched.
  SIP_PDU changed = ReInvite(peer, callID, ++cseq, Description(rtp.Port(), 1005, ""));
  ASSERT_EQ(changed.GetStatusCode(), 200);
  PString previousVersion = ok.GetSDP()->GetOwnerVersion();
  EXPECT_EQ(changed.GetSDP()->GetOwnerVersion().AsUnsigned(), previousVersion.AsUnsigned() + 1);
  EXPECT_EQ(changed.GetSDP()->GetOwnerSessionId(), ok.GetSDP()->GetOwnerSessionId());
  SIP_PDU same = ReInvite(peer, callID, ++cseq, Description(rtp.Port(), 1005, ""));
  ASSERT_EQ(same.GetStatusCode(), 200);
  EXPECT_EQ(same.GetEntityBody(), changed.GetEntityBody());

  // A disabled audio line before the live one: the live one is answered in its place.
  std::string disabledFirst = Description(rtp.Port(), 1006, "");
  disabledFirst.insert(disabledFirst.find("m=audio"), "m=audio 0 RTP/AVP 8\r\n");
  SIP_PDU second = ReInvite(peer, callID, ++cseq, disabledFirst);
  ASSERT_EQ(second.GetStatusCode(), 200);
  ASSERT_NE(second.GetSDP(), nullptr);
  const auto& lines = second.GetSDP()->GetMediaDescriptions();
  ASSERT_EQ(lines.size(), 2u) << second.GetEntityBody();
  EXPECT_EQ(lines[0].GetPort(), 0);
  EXPECT_NE(lines[1].GetPort(), 0);
  EXPECT_TRUE(Flows(rtp));

  // Offers we cannot take get an answer and change nothing.
  const struct {
    const char* name;
    std::string body;
    int code;
  } bad[] = {
      {"no format of ours", Description(rtp.Port(), 1007, "", "", "9"), 488},
      {"port 0 only", Description(0, 1008, ""), 488},
      {"unreadable", "v=0\r\nthis is no description\r\n", 400},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ReInvite(peer, callID, ++cseq, row.body).GetStatusCode(), row.code);
    EXPECT_EQ(leg->GetRemoteSDP().GetOwnerVersion(), PString("1006"));
  }
  EXPECT_TRUE(Flows(rtp));
  EXPECT_EQ(endpoint->GetConnectionCount(), 1);
  leg = nullptr;
  EXPECT_TRUE(HangUp());
  EXPECT_EQ(peer.Requests(SIP_PDU::Method_BYE), 1u);
}

// ---------------------------------------------------------------------------------------------
// Our hold and retrieve

TEST_F(CallLegMidCallTest, HoldAndRetrieveSendReInvitesAndPauseTheMedia) {
  RawSipPeer peer(FarEnd(0));
  UdpCounter rtp;
  Established(peer, rtp.Port());
  PSafePtr<SIPConnection> leg = endpoint->Leg();
  ASSERT_FALSE(leg.IsNULL());
  ASSERT_TRUE(Flows(rtp));

  EXPECT_TRUE(leg->HoldConnection());
  ASSERT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_INVITE) == 1; }));
  SIP_PDU hold = peer.DistinctRequests(SIP_PDU::Method_INVITE)[0];
  EXPECT_EQ(AudioDirection(hold), SDPMediaDescription::SendOnly);
  EXPECT_NE(hold.GetMIME().GetTo().Find("bobtag"), P_MAX_INDEX);
  EXPECT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_ACK) == 1; }));
  EXPECT_TRUE(leg->IsConnectionOnHold());
  EXPECT_TRUE(Stopped(rtp));
  // A second hold sends nothing.
  EXPECT_TRUE(leg->HoldConnection());

  EXPECT_TRUE(leg->RetrieveConnection());
  ASSERT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_INVITE) == 2; }));
  EXPECT_EQ(AudioDirection(peer.DistinctRequests(SIP_PDU::Method_INVITE)[1]),
            SDPMediaDescription::Undefined);
  EXPECT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_ACK) == 2; }));
  EXPECT_FALSE(leg->IsConnectionOnHold());
  EXPECT_TRUE(Flows(rtp));
  EXPECT_EQ(endpoint->holdEvents.load(), 2);
  leg = nullptr;
  EXPECT_TRUE(HangUp());
}

TEST_F(CallLegMidCallTest, ReInvitesCrossingOursGet491) {
  SetAnswer("INVITE", 0);
  RawSipPeer peer(FarEnd(0));
  UdpCounter rtp;
  std::string callID = Established(peer, rtp.Port());
  PSafePtr<SIPConnection> leg = endpoint->Leg();
  ASSERT_FALSE(leg.IsNULL());
  EXPECT_TRUE(leg->HoldConnection());
  ASSERT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_INVITE) == 1; }));
  peer.SendTo(listenPort,
              Request("INVITE", peer, callID, 2, LegTag(peer), Description(rtp.Port(), 1001, "")));
  EXPECT_TRUE(WaitUntil([&] { return ResponseCount(peer, 491, "INVITE") == 1; }));
  // Ours completes; the far end's next one is taken.
  SIP_PDU ours = peer.DistinctRequests(SIP_PDU::Method_INVITE)[0];
  AnswerInvite(peer, ours, listenPort, 200, 0);
  EXPECT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_ACK) == 1; }));
  EXPECT_EQ(ReInvite(peer, callID, 3, Description(rtp.Port(), 1002, "")).GetStatusCode(), 200);
  leg = nullptr;
  EXPECT_TRUE(HangUp());
}

TEST_F(CallLegMidCallTest, RefusedHoldOrRetrieveLeavesTheCallAsItWas) {
  for (int code : {488, 491, 503, 486, 415, 404}) {
    SCOPED_TRACE(code);
    endpoint->ClearEvents();
    SetAnswer("INVITE", 200);
    RawSipPeer peer(FarEnd(0));
    UdpCounter rtp;
    Established(peer, rtp.Port());
    PSafePtr<SIPConnection> leg = endpoint->Leg();
    ASSERT_FALSE(leg.IsNULL());

    // A refused hold: media resume, the flag clears.
    SetAnswer("INVITE", code);
    EXPECT_TRUE(leg->HoldConnection());
    EXPECT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_ACK) == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return !leg->IsLocalHold(); }));
    EXPECT_TRUE(Flows(rtp));

    // A refused retrieve: still on hold, media stay paused.
    SetAnswer("INVITE", 200);
    EXPECT_TRUE(leg->HoldConnection());
    EXPECT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_ACK) == 2; }));
    SetAnswer("INVITE", code);
    EXPECT_TRUE(leg->RetrieveConnection());
    EXPECT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_ACK) == 3; }));
    EXPECT_TRUE(WaitUntil([&] { return leg->IsLocalHold(); }));
    EXPECT_TRUE(Stopped(rtp));
    EXPECT_EQ(endpoint->GetConnectionCount(), 1);
    EXPECT_FALSE(endpoint->HasEvent("released"));
    leg = nullptr;
    EXPECT_TRUE(HangUp());
  }
}

TEST_F(CallLegMidCallTest, HoldRefusedBecauseTheDialogueIsGoneEndsTheCall) {
  for (int code : {481, 408}) {
    SCOPED_TRACE(code);
    endpoint->ClearEvents();
    SetAnswer("INVITE", code);
    RawSipPeer peer(FarEnd(0));
    UdpCounter rtp;
    Established(peer, rtp.Port());
    PSafePtr<SIPConnection> leg = endpoint->Leg();
    ASSERT_FALSE(leg.IsNULL());
    EXPECT_TRUE(leg->HoldConnection());
    leg = nullptr;
    EXPECT_TRUE(AllGone());
    EXPECT_EQ(peer.Requests(SIP_PDU::Method_BYE), 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Transfer

TEST_F(CallLegMidCallTest, FailedTransfersKeepTheCallAndTheNextOneSendsRefer) {
  RawSipPeer peer(FarEnd(0));
  UdpCounter rtp;
  std::string callID = Established(peer, rtp.Port());
  PSafePtr<SIPConnection> leg = endpoint->Leg();
  ASSERT_FALSE(leg.IsNULL());
  const PString carol = "sip:carol@127.0.0.1:5999";
  unsigned cseq = 10;
  auto notify = [&](const char* state, const char* fragment) {
    std::string request =
        Request("NOTIFY", peer, callID, ++cseq, LegTag(peer),
                std::string("SIP/2.0 ") + fragment + "\r\n", "message/sipfrag;version=2.0");
    peer.SendTo(
        listenPort,
        WithHeaders(request, std::string("Event: refer\r\nSubscription-State: ") + state + "\r\n"));
    return WaitUntil([&] { return ResponseCount(peer, 200, "NOTIFY") == cseq - 10; });
  };

  // A refused REFER.
  SetAnswer("REFER", 603);
  EXPECT_TRUE(leg->TransferConnection(carol));
  ASSERT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_REFER) == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return !leg->IsReferPending(); }));
  SIP_PDU refer = peer.DistinctRequests(SIP_PDU::Method_REFER)[0];
  EXPECT_EQ(refer.GetMIME().GetReferTo(), carol);

  // Accepted, then reported failed: the call stays.
  SetAnswer("REFER", 202);
  EXPECT_TRUE(leg->TransferConnection(carol));
  ASSERT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_REFER) == 2; }));
  EXPECT_FALSE(leg->TransferConnection(carol));  // one at a time
  EXPECT_TRUE(notify("active", "100 Trying"));
  EXPECT_TRUE(leg->IsReferPending());
  EXPECT_TRUE(notify("terminated;reason=noresource", "486 Busy Here"));
  EXPECT_TRUE(WaitUntil([&] { return !leg->IsReferPending(); }));
  EXPECT_EQ(endpoint->GetConnectionCount(), 1);

  // The next transfer succeeds: our leg ends.
  EXPECT_TRUE(leg->TransferConnection(carol));
  ASSERT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_REFER) == 3; }));
  EXPECT_TRUE(notify("terminated;reason=noresource", "200 OK"));
  leg = nullptr;
  EXPECT_TRUE(AllGone());
  EXPECT_TRUE(endpoint->HasEvent("released EndedByCallForwarded"));
  EXPECT_EQ(peer.Requests(SIP_PDU::Method_BYE), 1u);
}

TEST_F(CallLegMidCallTest, ReferCallsTheSipTargetOnlyWithoutProxyOrHeaders) {
  // The transfer target rings; our hang-up cancels it.
  std::mutex inviteMutex;
  SIP_PDU carolInvite;
  RawSipPeer carol([&](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
    std::lock_guard<std::mutex> lock(inviteMutex);
    if (pdu.GetMethod() == SIP_PDU::Method_INVITE) {
      carolInvite = pdu;
      p.Reply(pdu, from, 180);
    } else if (pdu.GetMethod() == SIP_PDU::Method_CANCEL) {
      p.Answer(pdu, from, 200);
      p.Reply(carolInvite, from, 487);
    }
  });
  RawSipPeer peer(FarEnd(0));
  UdpCounter rtp;
  std::string callID = Established(peer, rtp.Port());
  SetAnswer("NOTIFY", 200);

  const struct {
    const char* referTo;
    int code;
  } refused[] = {{nullptr, 489}, {"<tel:+15551234>", 400}, {"<http://example.com/>", 400}};
  unsigned cseq = 10;
  for (const auto& row : refused) {
    SCOPED_TRACE(row.referTo ? row.referTo : "none");
    std::string request = Request("REFER", peer, callID, ++cseq, LegTag(peer));
    if (row.referTo != nullptr)
      request = WithHeaders(request, std::string("Refer-To: ") + row.referTo + "\r\n");
    size_t before = ResponseCount(peer, row.code, "REFER");
    peer.SendTo(listenPort, request);
    EXPECT_TRUE(WaitUntil([&] { return ResponseCount(peer, row.code, "REFER") == before + 1; }));
  }
  EXPECT_EQ(endpoint->GetConnectionCount(), 1);

  std::string referTo = "Refer-To: <sip:carol@127.0.0.1:" + std::to_string(carol.Port()) +
                        ";proxy=sip:10.1.2.3?X-Evil=1>\r\n";
  peer.SendTo(listenPort,
              WithHeaders(Request("REFER", peer, callID, ++cseq, LegTag(peer)), referTo));
  EXPECT_TRUE(WaitUntil([&] { return ResponseCount(peer, 202, "REFER") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return carol.Requests(SIP_PDU::Method_INVITE) == 1; }));
  SIP_PDU invite = carol.DistinctRequests(SIP_PDU::Method_INVITE)[0];
  EXPECT_EQ(invite.GetURI().GetUserName(), PString("carol"));
  EXPECT_FALSE(invite.GetURI().HasParameter("proxy"));
  EXPECT_FALSE(invite.GetMIME().Contains("X-Evil"));
  EXPECT_TRUE(invite.GetMIME().GetRoute().IsEmpty());
  // The referrer hears that its REFER was taken; its leg ends, sending nothing more.
  EXPECT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_NOTIFY) == 1; }));
  SIP_PDU notify = peer.DistinctRequests(SIP_PDU::Method_NOTIFY)[0];
  EXPECT_NE(notify.GetMIME().GetEvent().Find("refer"), P_MAX_INDEX);
  EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent("released EndedByCallForwarded"); }));
  EXPECT_EQ(peer.Count(SIP_PDU::Method_BYE), 0u);
  EXPECT_TRUE(HangUp());
}

TEST_F(CallLegMidCallTest, ForwardedCallIsRefusedWithItsNewParty) {
  RawSipPeer peer(AnswerScript());
  UdpCounter rtp;
  Ringing(peer, rtp.Port());
  PSafePtr<SIPConnection> leg = endpoint->Leg();
  ASSERT_FALSE(leg.IsNULL());
  EXPECT_FALSE(leg->ForwardCall(PString()));
  EXPECT_TRUE(leg->ForwardCall("sip:carol@example.com"));
  ASSERT_TRUE(WaitUntil([&] { return ResponseCount(peer, 302, "INVITE") == 1; }));
  EXPECT_EQ(SIPURL(Responses(peer, 302)[0].GetMIME().GetContact()).GetUserName(), PString("carol"));
  leg = nullptr;
  EXPECT_TRUE(AllGone());
  EXPECT_TRUE(endpoint->HasEvent("released EndedByCallForwarded"));
}

}  // namespace
