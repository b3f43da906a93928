// Call legs against sipp, as caller and as callee. sipp checks what it receives (the answer's
// SDP, the ACK's and BYE's routes, the status codes); the test checks what the endpoint and the
// test party saw.
#include <gtest/gtest.h>

#include <string>

#include "interop/support/sipp_peer.h"
#include "interop/support/sipp_scenarios.h"
#include "sip/call_leg_fixture.h"

namespace {

using interop::SippPeer;
using interop::SippRequest;
using siptest::CallLegFixture;
using siptest::TestPartyEndPoint;
using siptest::UdpCounter;
using talvox::test::WaitUntil;

const char* const kAnswerChecks = R"xml(
      <ereg regexp="m=audio [0-9]+ RTP/AVP 0 101" search_in="body" check_it="true" assign_to="m"/>
      <ereg regexp="a=fmtp:101 0-15" search_in="body" check_it="true" assign_to="f"/>
      <ereg regexp="c=IN IP4 127.0.0.1" search_in="body" check_it="true" assign_to="c"/>)xml";

class CallLegSippTest : public CallLegFixture {
protected:
  void RunCaller(SippPeer& sipp, const std::string& scenario, UdpCounter& rtp) {
    std::string error;
    ASSERT_TRUE(sipp.StartCaller(scenario, {{"rtp", std::to_string(rtp.Port())}},
                                 "127.0.0.1:" + std::to_string(listenPort), error))
        << error;
  }
  void ExpectThrough(SippPeer& sipp) {
    EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(30)), 0) << sipp.Errors();
  }
};

TEST_F(CallLegSippTest, CallerGetsAnswerSendsDigitsAndHangsUp) {
  party->answerMode = TestPartyEndPoint::Answer;
  UdpCounter rtp;
  std::string middle =
      interop::SippInfo(2, "application/dtmf-relay", "Signal=5\nDuration=160\n", 200) +
      interop::SippInfo(3, "application/dtmf", " 7 ", 200) +
      interop::SippInfo(4, "text/plain", "5", 415) +
      // Star and hook flash as gateways write them: their event numbers.
      interop::SippInfo(5, "application/dtmf-relay", "Signal=10\nDuration=160\n", 200) +
      interop::SippInfo(6, "application/dtmf-relay", "Signal=16\nDuration=500\n", 200) +
      "  <pause milliseconds=\"300\"/>\n" +
      SippRequest("BYE", 7, "To: <sip:alice@[remote_ip]:[remote_port]>;tag=wrong",
                  "      Content-Length: 0\n") +
      "  <recv response=\"481\"/>\n" +
      SippRequest("BYE", 8, interop::kSippTaggedTo, "      Content-Length: 0\n") +
      "  <recv response=\"200\"/>\n";
  SippPeer sipp;
  RunCaller(sipp, interop::SippCallerScenario(kAnswerChecks, middle), rtp);
  ExpectThrough(sipp);
  EXPECT_TRUE(AllGone());
  EXPECT_EQ(endpoint->established.load(), 1);
  EXPECT_TRUE(endpoint->HasEvent("tone 5 160"));
  EXPECT_TRUE(endpoint->HasEvent("string 7"));
  EXPECT_TRUE(endpoint->HasEvent("tone * 160"));
  EXPECT_TRUE(endpoint->HasEvent("tone ! 500"));
  EXPECT_TRUE(endpoint->HasEvent("released EndedByRemoteUser"));
  EXPECT_GT(rtp.Count(), 0u);
}

TEST_F(CallLegSippTest, CallerWithoutAckGetsTheOkAgainThenBye) {
  endpoint->SetRetryTimeoutMin(PTimeInterval(100));
  endpoint->SetRetryTimeoutMax(PTimeInterval(400));
  endpoint->SetMaxRetries(4);
  endpoint->SetAckTimeout(PTimeInterval(0, 10));
  party->answerMode = TestPartyEndPoint::Answer;
  UdpCounter rtp;
  // sipp takes the repeated 200s as retransmissions; its log counts them.
  std::string middle = R"xml(  <recv request="BYE"/>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0
    ]]>
  </send>
)xml";
  SippPeer sipp;
  RunCaller(sipp, interop::SippCallerScenario(kAnswerChecks, middle, false), rtp);
  ExpectThrough(sipp);
  EXPECT_TRUE(AllGone());
  EXPECT_TRUE(endpoint->HasEvent("released EndedByConnectFail"));
  // 200s at 0, 0.1, 0.3 and 0.7 s, the BYE at 1.1 s.
  std::string log = sipp.Messages();
  size_t oks = 0;
  for (size_t at = log.find("SIP/2.0 200 OK"); at != std::string::npos;
       at = log.find("SIP/2.0 200 OK", at + 1))
    ++oks;
  EXPECT_EQ(oks, 4u + 1u) << log;  // and sipp's own 200 for the BYE
}

// The refused caller's CANCEL, sent once the leg has gone, still finds its INVITE answered: 200
// (RFC 3261 9.2), and the refusal stands.
TEST_F(CallLegSippTest, CallerIsRefused) {
  const struct {
    TestPartyEndPoint::AnswerMode mode;
    int status;
  } rows[] = {{TestPartyEndPoint::Busy, 486}, {TestPartyEndPoint::Refuse, 603}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    party->answerMode = row.mode;
    UdpCounter rtp;
    std::string scenario = interop::SippCallerScenario("", "");
    scenario.replace(scenario.find("<recv response=\"200\">"), 21,
                     "<recv response=\"" + std::to_string(row.status) + "\">");
    scenario.replace(scenario.find("check_it=\"true\""), 15, "check_it=\"false\"");
    scenario.insert(scenario.rfind("  <send>", scenario.find("ACK sip:")),
                    "  <pause milliseconds=\"300\"/>\n" +
                        SippRequest("CANCEL", 1, "To: <sip:alice@[remote_ip]:[remote_port]>",
                                    "      Content-Length: 0\n") +
                        "  <recv response=\"200\"/>\n");
    SippPeer sipp;
    RunCaller(sipp, scenario, rtp);
    ExpectThrough(sipp);
    EXPECT_TRUE(AllGone());
  }
}

// sipp offers audio and a T.38 fax line: the answer keeps both lines in their places, audio
// answered and the image line declined on port 0, and the call goes on with the audio.
TEST_F(CallLegSippTest, CallerOfferingAudioAndFaxGetsTheImageLineDeclined) {
  party->answerMode = TestPartyEndPoint::Answer;
  UdpCounter rtp;
  const char* const checks = R"xml(
      <ereg regexp="m=audio [1-9][0-9]* RTP/AVP 0 101.*m=image 0 udptl t38" search_in="body" check_it="true" assign_to="lines"/>)xml";
  std::string scenario = interop::SippCallerScenario(
      checks, SippRequest("BYE", 2, interop::kSippTaggedTo, "      Content-Length: 0\n") +
                  "  <recv response=\"200\"/>\n");
  const std::string audioEnd = "a=fmtp:101 0-15\n";
  scenario.insert(scenario.find(audioEnd) + audioEnd.size(),
                  "      m=image [rtp] udptl t38\n      a=T38FaxVersion:0\n"
                  "      a=T38FaxRateManagement:transferredTCF\n");
  SippPeer sipp;
  RunCaller(sipp, scenario, rtp);
  ExpectThrough(sipp);
  EXPECT_TRUE(AllGone());
  EXPECT_EQ(endpoint->established.load(), 1);
  EXPECT_TRUE(endpoint->HasEvent("released EndedByRemoteUser"));
}

// sipp offers a disabled audio line first and its live one second: the answer takes the live
// line in its place, declines the other in its own, and the call's audio goes to the live line.
TEST_F(CallLegSippTest, CallerOfferingADisabledAudioLineFirstIsAnsweredOnTheLiveOne) {
  party->answerMode = TestPartyEndPoint::Answer;
  UdpCounter rtp;
  SippPeer sipp;
  std::string error;
  ASSERT_TRUE(sipp.Start(
      SippPeer::Scenario("uac_offer_first_audio_disabled.xml"),
      {"-key", "rtp", std::to_string(rtp.Port()), "127.0.0.1:" + std::to_string(listenPort)}, error,
      false))
      << error;
  ExpectThrough(sipp);
  EXPECT_TRUE(AllGone());
  EXPECT_EQ(endpoint->established.load(), 1);
  EXPECT_TRUE(endpoint->HasEvent("released EndedByRemoteUser"));
  EXPECT_GT(rtp.Count(), 0u);
}

// The caller's INVITE, then `rest` in place of the answer and the ACK.
std::string CallerInviteThen(const std::string& rest) {
  std::string s = interop::SippCallerScenario("", "");
  s = s.substr(0, s.find("  <recv response=\"200\">")) + rest + "</scenario>\n";
  // The call rings before sipp sends again.
  const std::string ringing = "<recv response=\"180\" optional=\"true\"/>";
  s.replace(s.find(ringing), ringing.size(), "<recv response=\"180\"/>");
  return s;
}

const char* const kUntaggedTo = "To: <sip:alice@[remote_ip]:[remote_port]>";

// A description of sipp's with the o= version and extra lines (a direction).
std::string SippSDP(int version, const std::string& extra) {
  return "      Content-Type: application/sdp\n      Content-Length: [len]\n\n"
         "      v=0\n      o=bob 5365 " +
         std::to_string(version) +
         " IN IP4 [local_ip]\n      s=-\n      c=IN IP4 [local_ip]\n      t=0 0\n"
         "      m=audio [rtp] RTP/AVP 0 101\n      a=rtpmap:101 telephone-event/8000\n"
         "      a=fmtp:101 0-15\n" +
         extra;
}

TEST_F(CallLegSippTest, CallerCancelsWhileRinging) {
  UdpCounter rtp;
  // A CANCEL of another CSeq matches nothing (481); the right one gets 200 and the INVITE 487.
  std::string rest = SippRequest("CANCEL", 2, kUntaggedTo, "      Content-Length: 0\n") +
                     "  <recv response=\"481\"/>\n" +
                     SippRequest("CANCEL", 1, kUntaggedTo, "      Content-Length: 0\n") +
                     R"xml(  <recv response="200"/>
  <recv response="487">
    <action>
      <ereg regexp=";tag=([^;> ]*)" search_in="hdr" header="To:" check_it="true" assign_to="junk,totag"/>
    </action>
  </recv>
)xml" + SippRequest("ACK", 1, interop::kSippTaggedTo, "      Content-Length: 0\n");
  SippPeer sipp;
  RunCaller(sipp, CallerInviteThen(rest), rtp);
  ExpectThrough(sipp);
  EXPECT_TRUE(AllGone());
  EXPECT_TRUE(endpoint->HasEvent("released EndedByCallerAbort"));
}

TEST_F(CallLegSippTest, CallerOptionsAndReInvitesHoldRetrieveAndRepeat) {
  party->answerMode = TestPartyEndPoint::Answer;
  UdpCounter rtp;
  // Each re-INVITE a transaction of sipp's, so that a 200 of ours repeated late is acknowledged
  // again rather than taken for the next answer.
  auto reinvite = [](int cseq, const std::string& body, const std::string& checks,
                     const std::string& ackBody) {
    const std::string txn = "\"reinvite" + std::to_string(cseq) + "\"";
    return SippRequest("INVITE", cseq, interop::kSippTaggedTo,
                       body.empty() ? "      Content-Length: 0\n" : body, "start_txn=" + txn) +
           "  <recv response=\"100\" optional=\"true\" response_txn=" + txn +
           "/>\n  <recv response=\"200\" response_txn=" + txn + ">\n    <action>\n" + checks +
           "\n    </action>\n  </recv>\n" +
           SippRequest("ACK", cseq, interop::kSippTaggedTo,
                       ackBody.empty() ? "      Content-Length: 0\n" : ackBody, "ack_txn=" + txn);
  };
  const std::string recvonly =
      R"(      <ereg regexp="a=recvonly" search_in="body" check_it="true" assign_to="d1"/>)";
  const std::string notRecvonly =
      R"(      <ereg regexp="a=recvonly" search_in="body" check_it_inverse="true" assign_to="d2"/>)";
  const std::string offer =
      R"(      <ereg regexp="m=audio [0-9]+ RTP/AVP" search_in="body" check_it="true" assign_to="d3"/>)";
  std::string middle =
      SippRequest("OPTIONS", 2, interop::kSippTaggedTo, "      Content-Length: 0\n") +
      "  <recv response=\"200\"/>\n" +
      // Audio-only sendonly: hold, answered recvonly; sendrecv: retrieve.
      reinvite(3, SippSDP(2354, "      a=sendonly\n"), recvonly, "") +
      reinvite(4, SippSDP(2355, ""), notRecvonly, "") +
      // No offer: ours in the 200, the answer in the ACK; the same version again: our last.
      reinvite(5, "", offer, SippSDP(2356, "")) + reinvite(6, SippSDP(2356, ""), offer, "") +
      SippRequest("BYE", 7, interop::kSippTaggedTo, "      Content-Length: 0\n") +
      "  <recv response=\"200\"/>\n";
  SippPeer sipp;
  RunCaller(sipp, interop::SippCallerScenario(kAnswerChecks, middle), rtp);
  ExpectThrough(sipp);
  EXPECT_TRUE(AllGone());
  EXPECT_EQ(endpoint->holdEvents.load(), 2);
  EXPECT_TRUE(endpoint->HasEvent("released EndedByRemoteUser"));
}

// The transfer target: answers, takes the ACK, then the BYE of our hang-up.
std::string TargetScenario() {
  return interop::SippCalleeScenario(
      R"xml(
      <ereg regexp="m=audio [0-9]+ RTP/AVP 0" search_in="body" check_it="true" assign_to="m"/>)xml",
      interop::SippReply("180 Ringing", "", false) + interop::SippReply("200 OK", "", true) +
          "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n  <send>\n    <![CDATA[" +
          interop::kSippOk + "    ]]>\n  </send>\n");
}

TEST_F(CallLegSippTest, ReferredCallGoesToTheTargetAndTheReferrerHearsOfIt) {
  party->answerMode = TestPartyEndPoint::Answer;
  UdpCounter carolRtp;
  SippPeer carol;
  std::string error;
  ASSERT_TRUE(
      carol.StartCallee(TargetScenario(), {{"rtp", std::to_string(carolRtp.Port())}}, error))
      << error;
  std::string middle = SippRequest("REFER", 2, interop::kSippTaggedTo,
                                   "      Refer-To: <sip:carol@" + carol.HostPort() +
                                       ">\n      Referred-By: <sip:bob@[local_ip]:[local_port]>\n"
                                       "      Content-Length: 0\n") +
                       R"xml(  <recv response="202"/>
  <recv request="NOTIFY">
    <action>
      <ereg regexp="refer" search_in="hdr" header="Event:" check_it="true" assign_to="e"/>
      <ereg regexp="terminated" search_in="hdr" header="Subscription-State:" check_it="true" assign_to="s"/>
      <ereg regexp="message/sipfrag" search_in="hdr" header="Content-Type:" check_it="true" assign_to="t"/>
      <ereg regexp="^SIP/2.0 2[0-9][0-9]" search_in="body" check_it="true" assign_to="b"/>
    </action>
  </recv>
  <pause milliseconds="4000"/>
  <send>
    <![CDATA[)xml" + interop::kSippOk +
                       "    ]]>\n  </send>\n";
  UdpCounter rtp;
  SippPeer bob;
  RunCaller(bob, interop::SippCallerScenario(kAnswerChecks, middle), rtp);
  // Our new leg reaches the target; the referrer's leg ends without a BYE, and at once: bob holds
  // his answer to the NOTIFY for 4 s, which nothing of ours waits for.
  EXPECT_TRUE(WaitUntil([&] { return endpoint->established.load() == 2; },
                        std::chrono::milliseconds(10000)))
      << carol.Errors();
  EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent("released EndedByCallForwarded"); },
                        std::chrono::milliseconds(2000)));
  ExpectThrough(bob);
  for (const SIP_PDU& pdu : bob.Received())
    EXPECT_NE(pdu.GetMethod(), SIP_PDU::Method_BYE);
  EXPECT_TRUE(WaitUntil([&] { return endpoint->GetConnectionCount() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return carolRtp.Count() > 3; }));
  EXPECT_TRUE(HangUp());
  EXPECT_EQ(carol.WaitForEnd(std::chrono::seconds(10)), 0) << carol.Errors();
}

// ---------------------------------------------------------------------------------------------
// sipp as the called party.

const char* const kOfferChecks = R"xml(
      <ereg regexp="m=audio [0-9]+ RTP/AVP 0 8 101" search_in="body" check_it="true" assign_to="m"/>
      <ereg regexp="a=fmtp:101 0-15" search_in="body" check_it="true" assign_to="f"/>)xml";

std::string CalleeScenario(const std::string& body) {
  return interop::SippCalleeScenario(kOfferChecks, body);
}

class CallLegSippCalleeTest : public CallLegFixture {
protected:
  PString Call(SippPeer& sipp, const std::string& scenario, UdpCounter& rtp,
               const std::vector<std::string>& extra = {}) {
    std::string error;
    EXPECT_TRUE(sipp.StartCallee(scenario, {{"rtp", std::to_string(rtp.Port())}}, error, extra))
        << error;
    PString token;
    EXPECT_TRUE(manager.SetUpCall("t:alice", "sip:bob@" + PString(sipp.HostPort().c_str()), token));
    return token;
  }
  // Calls sipp with the scenario and waits until the call is established: its leg.
  PSafePtr<SIPConnection> Established(SippPeer& sipp, const std::string& scenario,
                                      UdpCounter& rtp) {
    Call(sipp, scenario, rtp);
    EXPECT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; },
                          std::chrono::milliseconds(10000)))
        << sipp.Errors();
    return endpoint->Leg();
  }
  // The same with one of the scenario files and its arguments; a null leg when the call did not
  // stand.
  PSafePtr<SIPConnection> EstablishedByFile(SippPeer& sipp, const char* file,
                                            const std::vector<std::string>& arguments) {
    std::string error;
    if (!sipp.Start(SippPeer::Scenario(file), arguments, error)) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    PString token;
    EXPECT_TRUE(manager.SetUpCall("t:alice", "sip:bob@" + PString(sipp.HostPort().c_str()), token));
    EXPECT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; },
                          std::chrono::milliseconds(10000)))
        << sipp.Errors();
    return endpoint->Leg();
  }
};

TEST_F(CallLegSippCalleeTest, ProgressOkAcksAndByeAlongTheRouteSet) {
  UdpCounter rtp;
  const std::string routes = "      Record-Route: <sip:a.invalid;lr>\n      Record-Route: "
                             "<sip:[local_ip]:[local_port];lr>\n";
  const std::string routeCheck = R"xml(
    <action>
      <ereg regexp="Route: .sip:127.0.0.1:[0-9]+;lr.[^R]*Route: .sip:a.invalid;lr." search_in="msg" check_it="true" assign_to="r"/>
    </action>
)xml";
  // The 200 again, from the INVITE's headers (the last message is the ACK by then).
  std::string repeated = interop::SippReply("200 OK", routes, true);
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"[last_Via:]", "Via: [$via]"},
                                                        {"[last_From:]", "From: [$from]"},
                                                        {"[last_To:]", "To: [$to]"},
                                                        {"[last_CSeq:]", "CSeq: [$cseq]"}})
    repeated.replace(repeated.find(from), from.size(), to);
  std::string body = interop::SippReply("180 Ringing", "", false) +
                     interop::SippReply("183 Session Progress", "", true) +
                     "  <pause milliseconds=\"300\"/>\n" +
                     interop::SippReply("200 OK", routes, true) + "  <recv request=\"ACK\">" +
                     routeCheck + "  </recv>\n" + repeated + "  <recv request=\"ACK\"/>\n" +
                     "  <recv request=\"BYE\">" + routeCheck + "  </recv>\n" +
                     "  <send>\n    <![CDATA[" + interop::kSippOk + "    ]]>\n  </send>\n";
  SippPeer sipp;
  // The repeated 200 gets the same ACK again (RFC 3261 13.2.2.4), which sipp would take for a
  // copy of the one it had, answered with its last message again, unless told not to (-nr).
  Call(sipp, CalleeScenario(body), rtp, {"-nr"});
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; },
                        std::chrono::milliseconds(10000)))
      << sipp.Errors();
  EXPECT_TRUE(WaitUntil([&] { return rtp.Count() > 3; }));
  // The repeated 200 is acknowledged too, with the same ACK, without a second OnEstablished.
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<SIP_PDU> acks;
    for (const SIP_PDU& pdu : sipp.Received())
      if (pdu.GetMethod() == SIP_PDU::Method_ACK)
        acks.push_back(pdu);
    return acks.size() >= 2 && acks[1].Build() == acks[0].Build();
  })) << sipp.Errors()
      << sipp.Messages();
  EXPECT_TRUE(HangUp());
  EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(10)), 0) << sipp.Errors();
  EXPECT_EQ(endpoint->established.load(), 1);
}

TEST_F(CallLegSippCalleeTest, FailuresEndTheCallWithTheirReasonAndCause) {
  const struct {
    const char* status;
    const char* event;
  } rows[] = {{"486 Busy Here", "released EndedByRemoteBusy 17"},
              {"503 Service Unavailable", "released EndedByRefusal 41"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    endpoint->ClearEvents();
    UdpCounter rtp;
    std::string body = interop::SippReply("180 Ringing", "", false) +
                       interop::SippReply(row.status, "", false) + "  <recv request=\"ACK\"/>\n";
    SippPeer sipp;
    Call(sipp, CalleeScenario(body), rtp);
    EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent(row.event); })) << sipp.Errors();
    EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(10)), 0) << sipp.Errors();
    EXPECT_TRUE(AllGone());
  }
}

TEST_F(CallLegSippCalleeTest, HangUpWhileRingingCancels) {
  UdpCounter rtp;
  std::string body = interop::SippReply("180 Ringing", "", false) + R"xml(  <recv request="CANCEL">
    <action>
      <ereg regexp="([0-9]+)" search_in="hdr" header="CSeq:" assign_to="junk,n"/>
    </action>
  </recv>
  <send>
    <![CDATA[)xml" + std::string(interop::kSippOk) +
                     R"xml(    ]]>
  </send>
  <send>
    <![CDATA[
      SIP/2.0 487 Request Terminated
      [last_Via:]
      [last_From:]
      [last_To:];tag=sippcallee
      [last_Call-ID:]
      CSeq: [$n] INVITE
      Content-Length: 0
    ]]>
  </send>
  <recv request="ACK"/>
)xml";
  SippPeer sipp;
  Call(sipp, CalleeScenario(body), rtp);
  ASSERT_TRUE(WaitUntil([&] {
    PSafePtr<SIPConnection> leg = endpoint->Leg();
    return !leg.IsNULL() && leg->GetPhase() == OpalConnection::AlertingPhase;
  })) << sipp.Errors();
  EXPECT_TRUE(HangUp());
  EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(10)), 0) << sipp.Errors();
}

// sipp answers our INVITE with 200 just as our CANCEL reaches it (RFC 3261 9.2: the CANCEL gets
// 200 too, and has no effect): the 200 that crossed the CANCEL is acknowledged and its dialogue
// ended with a BYE, both with the 200's To tag, so that sipp is not left holding a call.
TEST_F(CallLegSippCalleeTest, AnOkThatCrossesOurCancelIsAcknowledgedAndEndedWithBye) {
  UdpCounter rtp;
  // The 200 of the INVITE, from the INVITE's headers (the last message is the CANCEL by then).
  std::string ok = interop::SippReply("200 OK", "", true);
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"[last_Via:]", "Via: [$via]"},
                                                        {"[last_From:]", "From: [$from]"},
                                                        {"[last_To:]", "To: [$to]"},
                                                        {"[last_CSeq:]", "CSeq: [$cseq]"}})
    ok.replace(ok.find(from), from.size(), to);
  const std::string tagged = R"xml(
    <action>
      <ereg regexp=";tag=sippcallee" search_in="hdr" header="To:" check_it="true" assign_to="t"/>
    </action>
)xml";
  std::string body = interop::SippReply("180 Ringing", "", false) +
                     "  <recv request=\"CANCEL\"/>\n" + "  <send>\n    <![CDATA[" +
                     interop::kSippOk + "    ]]>\n  </send>\n" + ok + "  <recv request=\"ACK\">" +
                     tagged + "  </recv>\n" + "  <recv request=\"BYE\">" + tagged + "  </recv>\n" +
                     "  <send>\n    <![CDATA[" + interop::kSippOk + "    ]]>\n  </send>\n";
  SippPeer sipp;
  Call(sipp, CalleeScenario(body), rtp);
  ASSERT_TRUE(WaitUntil([&] {
    PSafePtr<SIPConnection> leg = endpoint->Leg();
    return !leg.IsNULL() && leg->GetPhase() == OpalConnection::AlertingPhase;
  })) << sipp.Errors();
  EXPECT_TRUE(HangUp());
  EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(10)), 0) << sipp.Errors() << sipp.Messages();
  EXPECT_EQ(endpoint->established.load(), 0);
  EXPECT_TRUE(endpoint->HasEvent("released EndedByLocalUser"));
}

TEST_F(CallLegSippCalleeTest, RefusedInfoLeavesTheCallUp) {
  UdpCounter rtp;
  std::string body = interop::SippReply("200 OK", "", true) + "  <recv request=\"ACK\"/>\n" +
                     "  <recv request=\"INFO\"/>\n" + R"xml(  <send>
    <![CDATA[
      SIP/2.0 501 Not Implemented
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0
    ]]>
  </send>
  <recv request="BYE"/>
  <send>
    <![CDATA[)xml" + interop::kSippOk +
                     "    ]]>\n  </send>\n";
  SippPeer sipp;
  PSafePtr<SIPConnection> leg = Established(sipp, CalleeScenario(body), rtp);
  ASSERT_FALSE(leg.IsNULL());
  leg->SetSendUserInputMode(OpalConnection::SendUserInputAsTone);
  EXPECT_TRUE(leg->SendUserInputTone('4', 100));  // queued: the refusal comes later
  EXPECT_TRUE(WaitUntil([&] { return leg->GetPendingKeyCount() == 0; }));
  EXPECT_LT(leg->GetPhase(), OpalConnection::ReleasingPhase);
  leg = nullptr;
  EXPECT_TRUE(HangUp());
  EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(10)), 0) << sipp.Errors();
}

// Keys as SIP INFO to a callee that holds its answer to the first for a second: the second INFO
// leaves only once that answer is in (sipp's scenario fails on an INFO it does not expect yet),
// and each carries the key's length, also when none was given.
TEST_F(CallLegSippCalleeTest, KeysAsInfoGoOneAtATimeWithTheirLength) {
  UdpCounter rtp;
  SippPeer sipp;
  PSafePtr<SIPConnection> leg = EstablishedByFile(sipp, "uas_info_answer_held.xml",
                                                  {"-key", "rtp", std::to_string(rtp.Port())});
  ASSERT_FALSE(leg.IsNULL());
  leg->SetSendUserInputMode(OpalConnection::SendUserInputAsTone);
  EXPECT_TRUE(leg->SendUserInputTone('1', 0));
  EXPECT_TRUE(leg->SendUserInputTone('2', 0));
  EXPECT_EQ(leg->GetPendingKeyCount(), 2) << "the first waits for its answer, the second for it";
  EXPECT_TRUE(WaitUntil([&] { return leg->GetPendingKeyCount() == 0; }, std::chrono::seconds(10)))
      << sipp.Errors();
  leg = nullptr;
  EXPECT_TRUE(HangUp());
  EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(10)), 0) << sipp.Errors();
}

// sipp answers our audio offer with an audio line and a T.38 fax line: the image line's formats
// are none of the catalogue's, so no stream opens for it, but the leg's image transport is aimed
// at it; the call goes on with its audio.
TEST_F(CallLegSippCalleeTest, AnswerWithAnImageLineAimsTheImageTransportAndTheAudioGoesOn) {
  UdpCounter rtp, fax;
  SippPeer sipp;
  PSafePtr<SIPConnection> leg = EstablishedByFile(
      sipp, "uas_answer_with_image_line.xml",
      {"-key", "rtp", std::to_string(rtp.Port()), "-key", "image", std::to_string(fax.Port())});
  ASSERT_FALSE(leg.IsNULL());
  EXPECT_TRUE(WaitUntil([&] { return rtp.Count() > 3; }));
  EXPECT_EQ(leg->GetImageTransport()->GetRemoteAddress(),
            OpalTransportAddress("udp$127.0.0.1", fax.Port()));
  EXPECT_TRUE(leg->GetMediaStream(OpalMediaFormat::DefaultDataSessionID, TRUE).IsNULL());
  EXPECT_TRUE(leg->GetMediaStream(OpalMediaFormat::DefaultDataSessionID, FALSE).IsNULL());
  EXPECT_LT(leg->GetPhase(), OpalConnection::ReleasingPhase);
  leg = nullptr;
  EXPECT_TRUE(HangUp());
  EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(10)), 0) << sipp.Errors();
}

// An answer inside the dialogue: the To of the request keeps its tag.
std::string ReplyInDialog(const std::string& status) {
  std::string s = interop::kSippOk;
  s.replace(s.find("200 OK"), 6, status);
  return "  <send>\n    <![CDATA[" + s + "    ]]>\n  </send>\n";
}

// sipp's challenge of the INVITE with the code; the next INVITE's credentials are checked with
// sipp's own digest (user alice, password secret): wrong ones get 403.
std::string ChallengeThenVerify(int code, int label) {
  // sipp's digest check reads Authorization only: a 407's answer is checked by its fields.
  std::string verify =
      code == 401
          ? "      <verifyauth assign_to=\"ok" + std::to_string(label) +
                "\" username=\"alice\" password=\"secret\"/>\n"
          : "      <ereg regexp=\"Digest .*username=.alice.*realm=.talvox.test.*response=\" "
            "search_in=\"hdr\" header=\"Proxy-Authorization:\" assign_to=\"ok" +
                std::to_string(label) + "\"/>\n";
  std::string header = code == 401 ? "WWW-Authenticate" : "Proxy-Authenticate";
  std::string status = code == 401 ? "401 Unauthorized" : "407 Proxy Authentication Required";
  std::string n = std::to_string(label);
  return interop::SippReply(status,
                            "      " + header + ": Digest realm=\"talvox.test\", nonce=\"n" + n +
                                "\", algorithm=MD5\n",
                            false) +
         "  <recv request=\"ACK\"/>\n  <recv request=\"INVITE\">\n    <action>\n" + verify +
         "    </action>\n  </recv>\n" + "  <nop test=\"ok" + n + "\" next=\"" + n + "\"/>\n" +
         interop::SippReply("403 Forbidden", "", false) +
         "  <recv request=\"ACK\" next=\"99\"/>\n" + "  <label id=\"" + n + "\"/>\n";
}

TEST_F(CallLegSippCalleeTest, ChallengedInviteCarriesTheDigestAndCompletes) {
  UdpCounter rtp;
  std::string body = ChallengeThenVerify(401, 1) + ChallengeThenVerify(407, 2) +
                     interop::SippReply("200 OK", "", true) + "  <recv request=\"ACK\"/>\n" +
                     "  <recv request=\"BYE\"/>\n  <send>\n    <![CDATA[" + interop::kSippOk +
                     "    ]]>\n  </send>\n  <label id=\"99\"/>\n";
  SippPeer sipp;
  std::string error;
  ASSERT_TRUE(sipp.StartCallee(CalleeScenario(body), {{"rtp", std::to_string(rtp.Port())}}, error))
      << error;
  // The outbound proxy's credentials, on the host of the called party (no Route).
  endpoint->SetProxy(SIPURL(PString("sip:alice:secret@") + sipp.HostPort().c_str()));
  PString token;
  EXPECT_TRUE(manager.SetUpCall("t:alice", "sip:bob@" + PString(sipp.HostPort().c_str()), token));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; },
                        std::chrono::milliseconds(10000)))
      << sipp.Errors();
  EXPECT_TRUE(HangUp());
  EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(10)), 0) << sipp.Errors();
}

TEST_F(CallLegSippCalleeTest, RefusedHoldAndFailedTransferLeaveTheCallUp) {
  UdpCounter rtp;
  std::string body = interop::SippReply("200 OK", "", true) + R"xml(  <recv request="ACK"/>
  <recv request="INVITE">
    <action>
      <ereg regexp="a=sendonly" search_in="body" check_it="true" assign_to="h"/>
    </action>
  </recv>
)xml" + ReplyInDialog("488 Not Acceptable Here") +
                     R"xml(  <recv request="ACK"/>
  <recv request="REFER">
    <action>
      <ereg regexp="carol" search_in="hdr" header="Refer-To:" check_it="true" assign_to="r"/>
      <ereg regexp="(sip:[^>]*)" search_in="hdr" header="Contact:" check_it="true" assign_to="junk,contact"/>
    </action>
  </recv>
)xml" + ReplyInDialog("202 Accepted") +
                     R"xml(  <send>
    <![CDATA[
      NOTIFY [$contact] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: [$to];tag=sippcallee
      To: [$from]
      Call-ID: [call_id]
      CSeq: 1 NOTIFY
      Event: refer
      Subscription-State: terminated;reason=noresource
      Contact: <sip:callee@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: message/sipfrag;version=2.0
      Content-Length: [len]

      SIP/2.0 486 Busy Here
    ]]>
  </send>
  <recv response="200"/>
  <recv request="BYE"/>
  <send>
    <![CDATA[)xml" + interop::kSippOk +
                     "    ]]>\n  </send>\n";
  SippPeer sipp;
  PSafePtr<SIPConnection> leg = Established(sipp, CalleeScenario(body), rtp);
  ASSERT_FALSE(leg.IsNULL());
  EXPECT_TRUE(leg->HoldConnection());
  // Refused: not on hold, media flow again.
  EXPECT_TRUE(WaitUntil([&] { return sipp.Messages().find("SIP/2.0 488") != std::string::npos; }))
      << sipp.Errors();
  EXPECT_TRUE(WaitUntil([&] { return !leg->IsLocalHold(); }));
  unsigned before = rtp.Count();
  EXPECT_TRUE(WaitUntil([&] { return rtp.Count() > before + 3; }));

  EXPECT_TRUE(leg->TransferConnection("sip:carol@127.0.0.1:5999"));
  EXPECT_TRUE(WaitUntil([&] { return sipp.Messages().find("486 Busy Here") != std::string::npos; }))
      << sipp.Errors();
  EXPECT_TRUE(WaitUntil([&] { return !leg->IsReferPending(); }));
  EXPECT_LT(leg->GetPhase(), OpalConnection::ReleasingPhase);
  leg = nullptr;
  EXPECT_TRUE(HangUp());
  EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(10)), 0) << sipp.Errors();
}

TEST_F(CallLegSippCalleeTest, RedirectedCallCompletesAtTheContact) {
  UdpCounter carolRtp;
  SippPeer carol;
  std::string error;
  ASSERT_TRUE(
      carol.StartCallee(TargetScenario(), {{"rtp", std::to_string(carolRtp.Port())}}, error))
      << error;
  std::string moved = interop::SippReply("302 Moved Temporarily", "", false);
  const std::string contact = "Contact: <sip:callee@[local_ip]:[local_port]>";
  moved.replace(moved.find(contact), contact.size(),
                "Contact: <sip:carol@" + carol.HostPort() + ">");
  UdpCounter rtp;
  SippPeer bob;
  Call(bob, CalleeScenario(moved + "  <recv request=\"ACK\"/>\n"), rtp);
  EXPECT_EQ(bob.WaitForEnd(std::chrono::seconds(10)), 0) << bob.Errors();
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; },
                        std::chrono::milliseconds(10000)))
      << carol.Errors();
  EXPECT_TRUE(WaitUntil([&] { return carolRtp.OwnCount() > 3; }));
  EXPECT_EQ(rtp.OwnCount(), 0u) << "media went to the party that redirected the call";
  EXPECT_TRUE(HangUp());
  EXPECT_EQ(carol.WaitForEnd(std::chrono::seconds(10)), 0) << carol.Errors();
}

TEST_F(CallLegSippCalleeTest, EndlessChallengesEndTheCallAfterTheRetryLimit) {
  endpoint->SetMaxRetries(3);
  const std::string challenge = interop::SippReply(
      "401 Unauthorized",
      "      WWW-Authenticate: Digest realm=\"talvox.test\", nonce=\"n1\", algorithm=MD5\n", false);
  // The first INVITE and three with credentials, each challenged and acknowledged; a fifth, or
  // anything else, within the last two seconds fails the scenario as an unexpected message.
  std::string body;
  for (int i = 1; i <= 3; ++i)
    body += challenge + "  <recv request=\"ACK\"/>\n  <recv request=\"INVITE\">\n    <action>\n" +
            "      <ereg regexp=\"Digest .*username=.alice.*response=\" search_in=\"hdr\" "
            "header=\"Authorization:\" check_it=\"true\" assign_to=\"a" +
            std::to_string(i) + "\"/>\n    </action>\n  </recv>\n";
  body += challenge + "  <recv request=\"ACK\"/>\n" + "  <pause milliseconds=\"2000\"/>\n";
  UdpCounter rtp;
  SippPeer sipp;
  std::string error;
  ASSERT_TRUE(sipp.StartCallee(CalleeScenario(body), {{"rtp", std::to_string(rtp.Port())}}, error))
      << error;
  endpoint->SetProxy(SIPURL(PString("sip:alice:secret@") + sipp.HostPort().c_str()));
  PString token;
  EXPECT_TRUE(manager.SetUpCall("t:alice", "sip:bob@" + PString(sipp.HostPort().c_str()), token));
  EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent("released EndedBySecurityDenial"); }))
      << sipp.Errors();
  EXPECT_TRUE(AllGone());
  EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(10)), 0) << sipp.Errors();
  size_t invites = 0;
  for (const SIP_PDU& pdu : sipp.Received())
    invites += pdu.GetMethod() == SIP_PDU::Method_INVITE ? 1 : 0;
  EXPECT_EQ(invites, 4u);
  EXPECT_EQ(endpoint->established.load(), 0);
}

}  // namespace
